// The factories: labels, buttons (their pressed and disabled looks read from grabs), panels, fades, the shake
// and the navigation controllers.
#include "ui/ConfirmingNavigationController.h"
#include "ui/Factories.h"

#include <scripted_user.h>

#include <QtCore/QPropertyAnimation>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace quillon::ui;
using quillon::Quillon;
using ql::ui_testing::ScriptedUser;

// Restores the process's appearance after a test that changes it.
class FactoriesTest : public ::testing::Test {
protected:
    void TearDown() override { Quillon::appearance() = saved_; }

private:
    const Appearance saved_ = Quillon::appearance();
};

QColor TextColor(const QLabel &label) { return label.palette().color(QPalette::WindowText); }

TEST_F(FactoriesTest, LabelsTakeTheirStyleAlignmentAndLines) {
    const Appearance::Labels &styles = Quillon::appearance().labels();
    Quillon::appearance().labels().dotsFilled.color = QColor(Qt::red);
    const struct {
        std::unique_ptr<QLabel> label;
        const Appearance::LabelAppearance &style;
        Qt::Alignment alignment;
        bool wraps;
    } cases[] = {
        {std::unique_ptr<QLabel>(makeH1("h1", Qt::AlignLeft)), styles.h1, Qt::AlignLeft, true},
        {std::unique_ptr<QLabel>(makeH2("h2", Qt::AlignHCenter)), styles.h2, Qt::AlignHCenter, true},
        {std::unique_ptr<QLabel>(makeSubtitle("s", Qt::AlignHCenter)), styles.subtitle, Qt::AlignHCenter, true},
        {std::unique_ptr<QLabel>(makeValue("v", Qt::AlignLeft)), styles.value, Qt::AlignLeft, true},
        {std::unique_ptr<QLabel>(makeDots(std::nullopt)), styles.dotsUnfilled, Qt::AlignLeft, false},
        {std::unique_ptr<QLabel>(makeScannerMessage("m")), styles.scannerMessage, Qt::AlignHCenter, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TextColor(*c.label), *c.style.color) << c.label->text().toStdString();
        EXPECT_EQ(c.label->font(), *c.style.font);
        EXPECT_EQ(c.label->alignment() & Qt::AlignHorizontal_Mask, c.alignment);
        EXPECT_EQ(c.label->wordWrap(), c.wraps);
        EXPECT_EQ(c.label->textFormat(), Qt::PlainText);
    }
    EXPECT_NE(TextColor(*cases[4].label), QColor(Qt::red)) << "dots are in the unfilled style";
    EXPECT_TRUE(cases[4].label->text().isEmpty());
}

TEST_F(FactoriesTest, AStyleWithoutFontOrColourLeavesQtsDefaultsAndChangesReachOnlyNewLabels) {
    std::unique_ptr<QLabel> before(makeH1("x", Qt::AlignLeft));
    const QColor oldColor = TextColor(*before);
    Quillon::appearance().labels().h1 = {};
    std::unique_ptr<QLabel> after(makeH1("x", Qt::AlignLeft));
    QLabel plain;
    EXPECT_EQ(after->font(), plain.font());
    EXPECT_EQ(TextColor(*after), TextColor(plain));
    EXPECT_EQ(TextColor(*before), oldColor);
    EXPECT_EQ(before->font().pixelSize(), 24);
}

TEST_F(FactoriesTest, ALabelShowsMarkupAsText) {
    std::unique_ptr<QLabel> label(makeValue("<b>x</b>", Qt::AlignLeft));
    label->resize(200, 40);
    EXPECT_EQ(label->text(), "<b>x</b>");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_GT(label->sizeHint().width(), label->fontMetrics().horizontalAdvance("x") * 3);
}

// The colour at the button's centre row, beside its title: the background there.
QColor BackgroundAt(QWidget &widget) { return widget.grab().toImage().pixelColor(4, widget.height() / 2); }

TEST_F(FactoriesTest, PressedButtonsShowThePressedStyleAndDisabledOnesTheNormal) {
    Appearance::ButtonAppearance &style = Quillon::appearance().buttons().primary;
    style.backgroundColor = QColor(Qt::blue);
    style.backgroundColorPressed = QColor(Qt::red);
    style.titleColor = QColor(Qt::white);
    style.titleColorPressed = QColor(Qt::yellow);
    std::unique_ptr<Button> button(makePrimary("Подтвердить"));
    button->resize(200, 50);
    button->show();
    EXPECT_EQ(BackgroundAt(*button), QColor(Qt::blue));
    QTest::mousePress(button.get(), Qt::LeftButton, {}, button->rect().center());
    ASSERT_TRUE(button->isDown());
    EXPECT_EQ(button->shownState(), Button::State::highlighted);
    EXPECT_EQ(BackgroundAt(*button), QColor(Qt::red));
    const QImage pressed = button->grab().toImage();
    bool yellowTitle = false;
    for (int x = 0; x < pressed.width() && !yellowTitle; ++x)
        yellowTitle = pressed.pixelColor(x, pressed.height() / 2) == QColor(Qt::yellow);
    EXPECT_TRUE(yellowTitle) << "the pressed title colour over the pressed background";
    ql::ui_testing::saveGrab(button.get(), "pressed");
    QTest::mouseRelease(button.get(), Qt::LeftButton, {}, button->rect().center());

    button->setEnabled(false);
    EXPECT_EQ(BackgroundAt(*button), QColor(Qt::blue));
    EXPECT_EQ(button->titleColor(button->shownState()), QColor(Qt::white));
}

TEST_F(FactoriesTest, NoBackgroundColourGivesNoNormalBackground) {
    Quillon::appearance().buttons().secondary.backgroundColor = std::nullopt;
    std::unique_ptr<Button> button(makeSecondary("Отказать"));
    EXPECT_FALSE(button->backgroundImage(Button::State::normal));
    EXPECT_TRUE(button->backgroundImage(Button::State::highlighted));
}

TEST_F(FactoriesTest, ImageButtonsTintOnlyWithATint) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::green);
    std::unique_ptr<Button> plain(makeImageButton(image, std::nullopt, -2));
    std::unique_ptr<Button> tinted(makeImageButton(image, QColor(Qt::magenta), 0));
    EXPECT_EQ(plain->tag(), -2);
    for (Button *button : {plain.get(), tinted.get()}) {
        button->resize(8, 8);
        EXPECT_EQ(button->contentsMargins(), QMargins());
    }
    EXPECT_EQ(plain->grab().toImage().pixelColor(4, 4), QColor(Qt::green));
    EXPECT_EQ(tinted->grab().toImage().pixelColor(4, 4), QColor(Qt::magenta));
}

TEST_F(FactoriesTest, ViewsDrawABorderOnlyWithAColourAndClipAsTheirKindSays) {
    Appearance::ViewAppearance style{QColor(Qt::white), std::nullopt, 4, 0};
    std::unique_ptr<View> borderless(makeView(style, false));
    borderless->resize(20, 20);
    EXPECT_EQ(borderless->grab().toImage().pixelColor(0, 10), QColor(Qt::white));
    style.borderColor = QColor(Qt::black);
    std::unique_ptr<View> bordered(makeView(style, false));
    bordered->resize(20, 20);
    EXPECT_EQ(bordered->grab().toImage().pixelColor(0, 10), QColor(Qt::black));

    const struct {
        std::unique_ptr<View> view;
        bool clips;
    } kinds[] = {{std::unique_ptr<View>(makeDimmingView()), false},
                 {std::unique_ptr<View>(makeModalView()), true},
                 {std::unique_ptr<View>(makeSlideUpView()), true},
                 {std::unique_ptr<View>(makeDocumentPreviewView()), true},
                 {std::unique_ptr<View>(makeScannerOverlayView()), false}};
    for (const auto &kind : kinds) {
        EXPECT_EQ(kind.view->clipsToBounds(), kind.clips);
        kind.view->resize(100, 100);
        kind.view->show();
        // A clipping view with rounded corners cuts its children there.
        EXPECT_EQ(!kind.view->mask().isEmpty(), kind.clips);
        if (kind.clips) {
            EXPECT_FALSE(kind.view->mask().contains(QPoint(0, 0)));
        }
    }
}

TEST_F(FactoriesTest, TheFadesTakeTheirStopsFromTheMainBackground) {
    QColor base(0x10, 0x20, 0x30);
    base.setAlphaF(0.5f);
    Quillon::appearance().views().main.backgroundColor = base;
    const GradientLayer overlay = makeButtonsOverlayLayer();
    ASSERT_EQ(overlay.stops.size(), 2u);
    EXPECT_EQ(overlay.stops[0].first, 0.0);
    EXPECT_EQ(overlay.stops[1].first, 0.3);
    EXPECT_EQ(overlay.stops[0].second.alphaF(), 0.0f);
    EXPECT_NEAR(overlay.stops[1].second.alphaF(), 0.95, 0.001);
    for (const auto &[location, color] : overlay.stops) EXPECT_LE(color.alphaF(), 0.95f + 1e-6f);
    const GradientLayer header = makeHeaderLayer();
    ASSERT_EQ(header.stops.size(), 3u);
    EXPECT_EQ(header.stops[0].second, base) << "the header starts with the base's own alpha";
    EXPECT_EQ(header.stops[1].first, 0.8);
    EXPECT_EQ(header.stops[2].second.alphaF(), 0.0f);
    EXPECT_EQ(header.stops[2].second.rgb(), base.rgb());

    Quillon::appearance().views().main.backgroundColor = std::nullopt;
    EXPECT_TRUE(makeButtonsOverlayLayer().stops.empty());
    EXPECT_TRUE(makeHeaderLayer().stops.empty());
}

TEST_F(FactoriesTest, AShakeEndsWhereItStartedAndASecondReplacesTheFirst) {
    QWidget parent;
    parent.resize(200, 100);
    auto *widget = new QWidget(&parent);
    widget->setGeometry(50, 10, 20, 20);
    parent.show();
    shake(widget);
    auto *first = widget->findChild<QPropertyAnimation *>("shake");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->duration(), 300);
    EXPECT_EQ(first->easingCurve().type(), QEasingCurve::Linear);
    EXPECT_EQ(first->keyValueAt(0).toPoint(), QPoint(42, 10));
    EXPECT_EQ(first->keyValueAt(0.25).toPoint(), QPoint(58, 10));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return widget->pos() != QPoint(50, 10); }));
    shake(widget);
    const QList<QPropertyAnimation *> running = widget->findChildren<QPropertyAnimation *>("shake");
    ASSERT_EQ(running.size(), 1);
    EXPECT_NE(running.front(), first);
    EXPECT_EQ(running.front()->keyValueAt(1).toPoint(), QPoint(50, 10)) << "the second starts from the first's origin";
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return widget->findChildren<QPropertyAnimation *>("shake").empty(); }));
    EXPECT_EQ(widget->pos(), QPoint(50, 10));
}

TEST_F(FactoriesTest, NavigationControllersAreOpaqueFullScreenAndStyled) {
    auto *root = new Screen();
    root->navigationItem().title = "Корень";
    std::unique_ptr<NavigationController> main(makeMainNC(root));
    EXPECT_EQ(main->viewControllers(), std::vector<Screen *>{root});
    EXPECT_EQ(main->modalPresentationStyle(), PresentationStyle::fullScreen);
    EXPECT_FALSE(main->isBarTranslucent());
    EXPECT_EQ(main->barStyle().barTintColor, Quillon::appearance().navigationControllers().main.barTintColor);
    main->resize(320, 480);
    main->show();
    EXPECT_EQ(root->geometry().top(), main->navigationBar()->geometry().bottom() + 1) << "content starts below the bar";

    auto *ignored = new Screen();
    std::unique_ptr<Screen> owner(ignored);
    for (const bool signMode : {false, true}) {
        std::unique_ptr<ConfirmingNavigationController> confirming(makeConfirmingNC(ignored, signMode));
        EXPECT_TRUE(confirming->viewControllers().empty());
        EXPECT_EQ(confirming->signMode(), signMode);
        EXPECT_EQ(confirming->modalPresentationStyle(), PresentationStyle::fullScreen);
        EXPECT_FALSE(confirming->isBarTranslucent());
    }
}

}  // namespace
