#include "keyboard_inset.h"

#include <zentaro-screens/helpers.h>

#include <QtCore/QVariantAnimation>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethod>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>

namespace zentaro::screens {

namespace {
constexpr int kKeyboardAnimationMilliseconds = 300;
}  // namespace

double keyboardAdjustedHeight(bool showing, bool portrait, QSizeF keyboard, double tableHeight) {
    const double sign = showing ? -1.0 : 1.0;
    if (portrait) return tableHeight + sign * keyboard.height();
    const double width = keyboard.width();
    if (width < tableHeight) return tableHeight + sign * width;
    const double covered = std::min(keyboard.height(), width);
    if (tableHeight > covered) return tableHeight + sign * covered;
    return showing ? tableHeight * 0.5 : tableHeight * 2.0;
}

KeyboardInset::KeyboardInset(QWidget *table, std::function<void()> reveal)
    : QObject(table), table_(table), reveal_(std::move(reveal)), animation_(new QVariantAnimation(this)) {
    animation_->setDuration(kKeyboardAnimationMilliseconds);
    connect(animation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { table_->setFixedHeight(value.toInt()); });
    QInputMethod *input = QGuiApplication::inputMethod();
    // The rectangle may be reported empty once the keyboard has gone: the last one seen is its size.
    connect(input, &QInputMethod::keyboardRectangleChanged, this, [this, input] {
        if (!input->keyboardRectangle().isEmpty()) lastKeyboard_ = input->keyboardRectangle();
    });
    connect(input, &QInputMethod::visibleChanged, this, [this, input] {
        if (!input->keyboardRectangle().isEmpty()) lastKeyboard_ = input->keyboardRectangle();
        if (input->isVisible()) {
            keyboardWillShow(lastKeyboard_);
        } else {
            keyboardWillHide(lastKeyboard_);
        }
    });
}

void KeyboardInset::resizeTo(double height) {
    target_ = std::max(0, static_cast<int>(std::lround(height)));
    // From the current state, as a running animation may have left it.
    animation_->stop();
    animation_->setStartValue(table_->height());
    animation_->setEndValue(target_);
    animation_->start();
}

void KeyboardInset::keyboardWillShow(const QRectF &keyboard) {
    if (visible_) return;
    resizeTo(keyboardAdjustedHeight(true, isPortrait(), keyboard.size(), table_->height()));
    if (reveal_) reveal_();
    visible_ = true;
}

void KeyboardInset::keyboardWillHide(const QRectF &keyboard) {
    if (!visible_) return;
    resizeTo(keyboardAdjustedHeight(false, isPortrait(), keyboard.size(), table_->height()));
    visible_ = false;
}

}  // namespace zentaro::screens
