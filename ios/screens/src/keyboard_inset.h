// The form screens' answer to a virtual keyboard: the form's table gives up the keyboard's room while it shows
// and takes it back when it goes, the field being edited kept in view. The keyboard is the rectangle the
// platform's input method reports; a desktop shows none, so there the adjustment never runs.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <functional>

class QVariantAnimation;
class QWidget;

namespace zentaro::screens {

// The table's new height when the keyboard comes (showing) or goes. In landscape a keyboard at least as wide
// as the table is high covers it by the smaller of its sides; a table no higher than that is halved on
// showing and doubled on hiding, so the two are not always inverse.
double keyboardAdjustedHeight(bool showing, bool portrait, QSizeF keyboard, double tableHeight);

class KeyboardInset : public QObject {
public:
    // reveal scrolls the field being edited, if any, into view.
    KeyboardInset(QWidget *table, std::function<void()> reveal);

    // Each acts only when the keyboard is not (show) or is (hide) already allowed for.
    void keyboardWillShow(const QRectF &keyboard);
    void keyboardWillHide(const QRectF &keyboard);
    bool isKeyboardVisible() const { return visible_; }
    // The height the table is being brought to; -1 before any adjustment.
    int targetHeight() const { return target_; }

private:
    void resizeTo(double height);

    QWidget *table_;
    std::function<void()> reveal_;
    QVariantAnimation *animation_;
    QRectF lastKeyboard_;
    bool visible_ = false;
    int target_ = -1;
};

}  // namespace zentaro::screens
