// The profile screen: a header on its fade over the rows, insets that follow the header and the bar.
#include "ui/Profile.h"

#include "ui/ConfirmingNavigationController.h"

#include <QtGui/QPainter>
#include <QtWidgets/QLabel>

#include <algorithm>
#include <cmath>

namespace quillon::ui {

// The header paints its fade under the title; the fade is fitted to the header at each layout.
class ProfileViewController::Header : public QWidget {
public:
    Header() : gradient(makeHeaderLayer()) { setObjectName(QStringLiteral("headerView")); }
    GradientLayer gradient;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        gradient.paint(painter);
    }
};

ProfileViewController::ProfileViewController(std::vector<KeyValueRow> dictionary)
    : titleLabel_(makeH2(QStringLiteral("Подтвердите изменение учетной записи"), Qt::AlignLeft)),
      headerView_(new Header),
      tableView_(new KeyValueTableView(std::move(dictionary), this)) {
    // Held from the start (hidden until the tree is built), so a screen that never loaded frees them too.
    headerView_->setParent(this);
    titleLabel_->setParent(headerView_);
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    tableView_->setObjectName(QStringLiteral("tableView"));
}

QWidget *ProfileViewController::headerView() const { return headerView_; }

void ProfileViewController::viewDidLoad() {
    configureViews();
    configureNavigationBar();
    if (NavigationController *navigation = navigationController()) navigation->updateBar();
}

void ProfileViewController::configureViews() {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    if (const auto &color = Quillon::appearance().views().main.backgroundColor)
        palette.setColor(QPalette::Window, *color);
    setPalette(palette);
    // Above the table, so the header lies over the rows that scroll under it.
    headerView_->raise();
    headerView_->show();
    titleLabel_->show();
}

void ProfileViewController::configureNavigationBar() {
    navigationItem().leftItem =
        BarItem{QStringLiteral("Закрыть"), std::nullopt, [this] { cancel(); }, QStringLiteral("closeItem")};
}

void ProfileViewController::viewDidLayoutSubviews() {
    const QMargins safe = safeAreaInsets();
    const int width = std::max(0, this->width() - safe.left() - safe.right());
    const int titleWidth = std::max(0, width - kTitleLeading - kTitleTrailing);
    const int titleHeight = titleLabel_->text().isEmpty() ? 0 : titleLabel_->heightForWidth(std::max(1, titleWidth));
    headerView_->setGeometry(safe.left(), safe.top(), width, titleHeight + 2 * kTitleVertical);
    titleLabel_->setGeometry(kTitleLeading, kTitleVertical, titleWidth, titleHeight);
    headerView_->gradient.frame = headerView_->rect();
    headerView_->update();
    tableView_->setGeometry(0, safe.top(), this->width(), std::max(0, height() - safe.top()));
    QMargins insets = tableView_->contentInsets();
    insets.setTop(headerView_->height());
    tableView_->setContentInsets(insets);
}

void ProfileViewController::viewDidAppear(bool animated) {
    Screen::viewDidAppear(animated);
    if (auto *confirming = dynamic_cast<ConfirmingNavigationController *>(navigationController())) {
        QMargins insets = tableView_->contentInsets();
        insets.setBottom(int(std::lround(confirming->buttonsOverlayHeight())));
        tableView_->setContentInsets(insets);
    }
}

void ProfileViewController::cancel() {
    if (const auto action = cancelAction()) action();
}

}  // namespace quillon::ui
