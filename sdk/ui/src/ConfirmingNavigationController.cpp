// The confirming navigation controller: its bottom bar, the reports of its two buttons, and sign mode.
#include "ui/ConfirmingNavigationController.h"

#include <QtGui/QPainter>

namespace quillon::ui {

// The bar: the fade is painted under the buttons and fitted to the bar after each layout.
class ConfirmingNavigationController::Overlay : public QWidget {
public:
    explicit Overlay(QWidget *parent) : QWidget(parent), gradient(makeButtonsOverlayLayer()) {
        setObjectName(QStringLiteral("buttonsOverlay"));
        setGeometry(0, 0, 0, 0);
    }

    GradientLayer gradient;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        gradient.paint(painter);
    }
};

ConfirmingNavigationController::ConfirmingNavigationController(QWidget *parent) : NavigationController(parent) {}

ConfirmingNavigationController::Overlay *ConfirmingNavigationController::buttonsOverlay() {
    if (!buttonsOverlay_) buttonsOverlay_ = new Overlay(this);
    return buttonsOverlay_;
}

Button *ConfirmingNavigationController::confirmButton() {
    if (!confirmButton_) {
        confirmButton_ = makePrimary(QStringLiteral("Подтвердить"));
        confirmButton_->setObjectName(QStringLiteral("confirmButton"));
        confirmButton_->setParent(buttonsOverlay());
        QObject::connect(confirmButton_, &QAbstractButton::clicked, confirmButton_,
                         [this] { report(Action::confirm); });
    }
    return confirmButton_;
}

Button *ConfirmingNavigationController::declineButton() {
    if (!declineButton_) {
        declineButton_ = makeSecondary(QStringLiteral("Отказать"));
        declineButton_->setObjectName(QStringLiteral("declineButton"));
        declineButton_->setParent(buttonsOverlay());
        QObject::connect(declineButton_, &QAbstractButton::clicked, declineButton_,
                         [this] { report(Action::decline); });
    }
    return declineButton_;
}

double ConfirmingNavigationController::buttonsOverlayHeight() { return buttonsOverlay()->height(); }

void ConfirmingNavigationController::setSignMode(bool signMode) {
    signMode_ = signMode;
    // Once signing, always signing: false restores neither the title nor decline.
    if (!signMode) return;
    confirmButton()->setText(QStringLiteral("Подписать"));
    declineButton()->hide();
}

void ConfirmingNavigationController::viewDidLoad() {
    NavigationController::viewDidLoad();
    // Above the screens and the navigation bar.
    Overlay *overlay = buttonsOverlay();
    confirmButton()->show();
    if (!signMode_) declineButton()->show();
    overlay->show();
    overlay->raise();
}

void ConfirmingNavigationController::viewDidLayoutSubviews() {
    Overlay *overlay = buttonsOverlay();
    const int bottomInset = safeAreaInsets().bottom();
    const int height = kMargin + kConfirmHeight + kDeclineHeight + bottomInset;
    overlay->setGeometry(0, this->height() - height, width(), height);
    const int buttonWidth = std::max(0, width() - 2 * kMargin);
    confirmButton()->setGeometry(kMargin, kMargin, buttonWidth, kConfirmHeight);
    declineButton()->setGeometry(kMargin, kMargin + kConfirmHeight, buttonWidth, kDeclineHeight);
    overlay->gradient.frame = overlay->rect();
    // The stack is laid out after the bar, so that the top screen's layout reads the bar's new height.
    NavigationController::viewDidLayoutSubviews();
    overlay->raise();
    overlay->update();
}

void ConfirmingNavigationController::stackChanged() {
    if (buttonsOverlay_) buttonsOverlay_->raise();
}

void ConfirmingNavigationController::report(Action action) {
    // Without a callback a press does nothing.
    if (Callback callback = this->callback()) callback(*this, action);
}

}  // namespace quillon::ui
