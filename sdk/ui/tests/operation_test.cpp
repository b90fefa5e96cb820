// The operation's screens and the profile: the key-value cell and list, the details panel that pulls up with
// them, the documents screen with its information item, and the profile above the confirmation bar. Each
// screen is saved as a PNG inside its confirming controller.
#include "ui/ConfirmingNavigationController.h"
#include "ui/Operation.h"
#include "ui/PDF.h"
#include "ui/Profile.h"

#include <scripted_user.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariantAnimation>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <vector>

namespace operation_screens_test {
namespace {

using namespace quillon;
using namespace quillon::ui;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

struct Window {
    WindowHost host;
    Screen *root = new Screen();
    explicit Window(QMargins insets = {0, 20, 0, 0}, QSize size = {375, 667}) {
        host.resize(size);
        host.setSafeAreaInsets(insets);
        host.setRootScreen(root);
        host.show();
    }
};

const std::vector<KeyValueRow> kRows = {
    {"Тип операции", "Платёжное поручение"},
    {"Сумма", "1 250 000,00 ₽"},
    {"Назначение платежа",
     "Оплата по договору поставки № 17/2026 от 1 декабря 2026 года за оборудование, монтаж и пусконаладочные "
     "работы, в том числе НДС 20 %"},
    {"<b>Получатель</b>", "ООО «Ромашка» & <i>партнёры</i>"},
};

// The panel presented over the window's root, at rest.
QPointer<OperationInfoViewController> PresentDetails(Screen &presenter, std::vector<KeyValueRow> rows,
                                                     OperationInfoViewController::DismissHandler handler = {}) {
    QPointer<OperationInfoViewController> panel = new OperationInfoViewController(std::move(rows), std::move(handler));
    bool presented = false;
    presenter.present(panel, true, [&] { presented = true; });
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return presented; }));
    return panel;
}

// How high the label's text is at its width, as the cell measures it.
int TextHeight(const QLabel *label) { return label->heightForWidth(label->width()); }

TEST(KeyValueCell, ShowsTheRowAsPlainTextAndNoRowClearsBoth) {
    KeyValueCell cell;
    EXPECT_TRUE(cell.captionLabel()->text().isEmpty()) << "made without a row";
    EXPECT_TRUE(cell.valueLabel()->text().isEmpty());
    cell.setData(kRows[3]);
    EXPECT_EQ(cell.captionLabel()->text(), "<b>Получатель</b>");
    EXPECT_EQ(cell.valueLabel()->text(), "ООО «Ромашка» & <i>партнёры</i>");
    for (const QLabel *label : {cell.captionLabel(), cell.valueLabel()}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << "the service's texts are never markup";
        EXPECT_TRUE(label->wordWrap());
        EXPECT_TRUE(label->alignment() & Qt::AlignLeft);
    }
    cell.setData(std::nullopt);
    EXPECT_FALSE(cell.data());
    EXPECT_TRUE(cell.captionLabel()->text().isEmpty());
    EXPECT_TRUE(cell.valueLabel()->text().isEmpty());
}

TEST(OperationInfo, RowsTakeTheirContentsHeightInTheGivenOrderBelowTheHeading) {
    Window window;
    QPointer<OperationInfoViewController> panel = PresentDetails(*window.root, kRows);
    KeyValueTableView *table = panel->infoTableView();
    ASSERT_EQ(table->model()->rowCount(), int(kRows.size()));
    EXPECT_EQ(table->contentInsets(), QMargins(0, 0, 0, 40));
    EXPECT_EQ(table->model()->index(0, 0).data(PDFViewController::kCellIdentifierRole).toString(), "KeyValueCell");
    int sum = 0;
    for (int row = 0; row < int(kRows.size()); ++row) {
        SCOPED_TRACE(row);
        KeyValueCell *cell = table->cell(row);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->data(), kRows[size_t(row)]);
        // 16 inside the cell's sides, caption 16 below the top, value 8 below it, 14 under the value.
        EXPECT_EQ(cell->textContainer()->geometry(), QRect(16, 0, cell->width() - 32, cell->height()));
        EXPECT_EQ(cell->captionLabel()->y(), 16);
        EXPECT_EQ(cell->valueLabel()->y(), cell->captionLabel()->geometry().bottom() + 1 + 8);
        EXPECT_EQ(cell->height(), 16 + TextHeight(cell->captionLabel()) + 8 + TextHeight(cell->valueLabel()) + 14);
        EXPECT_EQ(table->visualRect(table->model()->index(row, 0)).top(), sum) << "rows follow each other";
        sum += cell->height();
    }
    // The purpose wraps over several lines and its cell grows with it.
    const QLabel *purpose = table->cell(2)->valueLabel();
    EXPECT_GE(TextHeight(purpose), 3 * purpose->fontMetrics().lineSpacing());
    EXPECT_GT(table->cell(2)->height(), table->cell(1)->height());

    // The panel shows the section, the heading and their spacing, with the strip and the room under them.
    QLabel *title = panel->titleLabel();
    EXPECT_EQ(title->text(), "Подробнее об операции");
    EXPECT_EQ(table->sectionHeight(), sum);
    EXPECT_EQ(panel->contentHeight(), sum + title->height() + 20);
    EXPECT_EQ(title->geometry().topLeft(), QPoint(16, 12));
    EXPECT_EQ(table->y(), title->geometry().bottom() + 1 + 12);
    const int shown = window.host.height() - panel->modalView()->y();
    EXPECT_EQ(shown, std::min<int>(sum + title->height() + 80, window.host.height() - 40));
    saveGrab(&window.host, "details");
}

TEST(OperationInfo, NoRowsShowTheHeadingOverAnEmptyTableAndTheHeadingRunsPastTheEdge) {
    Window window;
    QPointer<OperationInfoViewController> panel = PresentDetails(*window.root, {});
    const QLabel *title = panel->titleLabel();
    EXPECT_EQ(panel->infoTableView()->model()->rowCount(), 0);
    EXPECT_EQ(panel->contentHeight(), title->height() + 20);
    EXPECT_EQ(window.host.height() - panel->modalView()->y(), title->height() + 80);
    // Kept as designed: 40 points wider than its container, so its end lies beyond the screen's edge.
    EXPECT_EQ(title->geometry().right(), panel->contentView()->width() - 1 + 40);
    EXPECT_GT(title->mapTo(&window.host, QPoint(title->width(), 0)).x(), window.host.width());
    saveGrab(&window.host, "empty");
}

TEST(OperationInfo, ATapOnTheDimmedAreaHandsThePanelToTheHandlerOnce) {
    Window window;
    std::vector<OperationInfoViewController *> handed;
    QPointer<OperationInfoViewController> panel =
        PresentDetails(*window.root, kRows, [&](OperationInfoViewController &from) { handed.push_back(&from); });
    ScriptedUser(panel).click(panel->dimmingView());
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], panel.data());
    EXPECT_EQ(window.root->presentedScreen(), panel.data()) << "the panel never closes itself";
}

VessaOperation Payment() {
    VessaOperation operation;
    operation.description = {"payment", "Платёж", std::nullopt};
    operation.transactionId = "tx-17";
    for (const char *id : {"doc-1", "doc-2"}) {
        VessaDocument document;
        document.id = id;
        document.documentInfo = std::string("Документ ") + id;
        document.snippet = std::string("<h3>Платёжное поручение ") + id + "</h3><p>Сумма: 1 250 000,00 ₽</p>";
        operation.documents.push_back(document);
    }
    return operation;
}

TEST(Operation, TheInformationItemAsksTheOwnerOnlyWhenThereIsAHandler) {
    Window window;
    std::vector<DocumentsViewController::Action::Kind> actions;
    auto *screen = new OperationViewController(
        Payment(), "Предпросмотр платежа",
        [&](const DocumentsViewController::Action &action) { actions.push_back(action.kind); });
    ConfirmingNavigationController *controller = makeConfirmingNC(nullptr, false);
    controller->pushViewController(screen, false);
    window.root->present(controller, false);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return screen->contentInsets().bottom() > 0; }));
    EXPECT_EQ(screen->operation(), Payment());
    EXPECT_EQ(screen->previews().size(), 2u);

    ScriptedUser user(controller);
    QAbstractButton *info = user.button("operationInfoButton");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->parentWidget(), controller->navigationBar());
    EXPECT_GT(info->x(), controller->width() / 2) << "on the right";
    user.click(info);  // no handler: nothing
    int requests = 0;
    screen->setRequestInfoHandler([&] { ++requests; });
    user.click(info);
    EXPECT_EQ(requests, 1);
    // The rest is the documents screen's.
    user.click("closeItem");
    EXPECT_EQ(actions,
              std::vector<DocumentsViewController::Action::Kind>{DocumentsViewController::Action::Kind::canceled});
}

TEST(Operation, TheDetailsPanelPullsUpOverTheOperationInItsConfirmingController) {
    Window window({0, 44, 0, 34}, {390, 844});
    auto *screen = new OperationViewController(Payment(), "Предпросмотр платежа", [](const auto &) {});
    ConfirmingNavigationController *controller = makeConfirmingNC(nullptr, false);
    controller->pushViewController(screen, false);
    window.root->present(controller, false);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return screen->contentInsets().bottom() > 0; }));
    // As the operation flow does: the item asks, the owner presents the panel from the controller and
    // dismisses it when the panel hands itself over.
    QPointer<OperationInfoViewController> panel;
    screen->setRequestInfoHandler([&] {
        panel = new OperationInfoViewController(kRows, [](OperationInfoViewController &from) { from.dismiss(true); });
        controller->present(panel, true);
    });
    saveGrab(&window.host, "operation");
    ScriptedUser(controller).click("operationInfoButton");
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return panel && panel->dimmingAlpha() == 1; }));
    EXPECT_TRUE(controller->isVisible());
    saveGrab(&window.host, "details-pulled-up");
    ScriptedUser(panel).click(panel->dimmingView());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return panel.isNull(); }));
    EXPECT_EQ(controller->presentedScreen(), nullptr);
}

// The profile pushed onto a confirming controller presented over the window's root, once it has appeared.
ProfileViewController *PresentProfile(Window &window, std::vector<KeyValueRow> rows,
                                      ConfirmingNavigationController **confirming = nullptr) {
    auto *profile = new ProfileViewController(std::move(rows));
    ConfirmingNavigationController *controller = makeConfirmingNC(nullptr, false);
    controller->pushViewController(profile, false);
    window.root->present(controller, false);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return profile->tableView()->contentInsets().bottom() > 0; }));
    if (confirming) *confirming = controller;
    return profile;
}

// The profile's rows: enough to scroll, the last one a long one.
std::vector<KeyValueRow> ProfileRows() {
    std::vector<KeyValueRow> rows;
    for (int i = 1; i <= 12; ++i) rows.push_back({"Поле " + QString::number(i), "Значение " + QString::number(i)});
    rows.push_back({"Адрес", "г. Москва, ул. Новая Басманная, д. 19, стр. 2, подъезд 3, этаж 5, офис 512"});
    return rows;
}

TEST(Profile, NoRowsShowOnlyTheHeaderAndTheTableStartsBelowIt) {
    Window window;
    ProfileViewController *profile = PresentProfile(window, {});
    const QLabel *title = profile->titleLabel();
    EXPECT_EQ(title->text(), "Подтвердите изменение учетной записи");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_TRUE(title->wordWrap());
    EXPECT_EQ(profile->tableView()->model()->rowCount(), 0);
    const QWidget *header = profile->headerView();
    EXPECT_TRUE(header->isVisible());
    EXPECT_EQ(header->geometry(), QRect(0, 0, profile->width(), TextHeight(title) + 24));
    EXPECT_EQ(title->geometry(), QRect(16, 12, profile->width() - 48, TextHeight(title)));
    EXPECT_EQ(profile->tableView()->contentInsets().top(), header->height());
    EXPECT_EQ(profile->tableView()->geometry().top(), 0) << "the header lies over the table's top";
    saveGrab(&window.host, "empty");
}

TEST(Profile, AWrappingTitleMakesTheHeaderTallerAndTheTopInsetFollowsAtTheNextLayout) {
    Window window({0, 20, 0, 0}, {900, 667});
    ProfileViewController *profile = PresentProfile(window, ProfileRows());
    const int wide = profile->headerView()->height();
    EXPECT_EQ(TextHeight(profile->titleLabel()), profile->titleLabel()->fontMetrics().lineSpacing()) << "one line";
    window.host.resize(260, 667);
    const int narrow = profile->headerView()->height();
    EXPECT_GT(narrow, wide);
    EXPECT_EQ(narrow, TextHeight(profile->titleLabel()) + 24);
    EXPECT_EQ(profile->tableView()->contentInsets().top(), narrow);
    // The first row starts below the header.
    EXPECT_GE(profile->tableView()->cell(0)->mapTo(profile, QPoint()).y(), narrow);
    saveGrab(&window.host, "narrow");
}

TEST(Profile, AfterAppearingInItsConfirmingControllerTheLastRowScrollsClearOfTheBar) {
    Window window({0, 44, 0, 34}, {390, 600});
    ConfirmingNavigationController *controller = nullptr;
    const std::vector<KeyValueRow> rows = ProfileRows();
    ProfileViewController *profile = PresentProfile(window, rows, &controller);
    KeyValueTableView *table = profile->tableView();
    EXPECT_EQ(table->contentInsets().bottom(), controller->buttonsOverlayHeight());
    for (int row = 0; row < int(rows.size()); ++row) EXPECT_EQ(table->cell(row)->data(), rows[size_t(row)]) << row;
    table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const KeyValueCell *last = table->cell(int(rows.size()) - 1);
    const int lastBottom = last->mapTo(controller, QPoint(0, last->height())).y();
    EXPECT_LE(lastBottom, controller->height() - controller->buttonsOverlayHeight());
    EXPECT_GT(table->verticalScrollBar()->maximum(), 0) << "the rows do not all fit";
    saveGrab(&window.host, "scrolled-to-the-end");
}

TEST(Profile, CloseCallsTheCancelActionOnlyWhenOneIsSet) {
    Window window;
    ConfirmingNavigationController *controller = nullptr;
    ProfileViewController *profile = PresentProfile(window, ProfileRows(), &controller);
    ScriptedUser user(controller);
    ASSERT_NE(user.button("closeItem"), nullptr);
    EXPECT_EQ(user.button("closeItem")->text(), "Закрыть");
    EXPECT_LT(user.button("closeItem")->x(), controller->width() / 2) << "on the left";
    user.click("closeItem");
    int cancels = 0;
    profile->setCancelAction([&] { ++cancels; });
    user.click("closeItem");
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(controller->topViewController(), profile) << "the screen closes nothing itself";
    saveGrab(&window.host, "profile");
}

}  // namespace
}  // namespace operation_screens_test
