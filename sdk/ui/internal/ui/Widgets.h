// The two widgets the factories make beyond Qt's own: a button with per-state titles colours and nine-patch
// backgrounds (the normal and the pressed state), and a plain panel with a background, rounded corners and
// a border that may cut its children to its corners.
#pragma once

#include "ui/Assets.h"

#include <quillon/ui/Appearance.h>

#include <QtWidgets/QAbstractButton>

namespace quillon::ui {

class Button : public QAbstractButton {
public:
    enum class State { normal, highlighted };

    explicit Button(QWidget *parent = nullptr);

    void setTitleColor(std::optional<QColor> color, State state);
    std::optional<QColor> titleColor(State state) const;
    void setBackgroundImage(std::optional<StretchableImage> image, State state);
    const std::optional<StretchableImage> &backgroundImage(State state) const;
    // The picture for the normal state, recoloured by the tint when there is one.
    void setImage(std::optional<QImage> image);
    const std::optional<QImage> &image() const { return image_; }
    void setTintColor(std::optional<QColor> color);
    const std::optional<QColor> &tintColor() const { return tint_; }
    void setTag(int tag) { tag_ = tag; }
    int tag() const { return tag_; }
    // The state whose title colour and background show now: pressed shows highlighted, all else normal.
    State shownState() const { return isDown() ? State::highlighted : State::normal; }
    // Where the image is drawn: at its own size, shrunk to fit the button when larger (as the platform's
    // button does), and beside the title when there is one. Empty without an image.
    QRectF imageRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static int index(State state) { return state == State::normal ? 0 : 1; }

    std::optional<QColor> titleColors_[2];
    std::optional<StretchableImage> backgrounds_[2];
    std::optional<QImage> image_;
    std::optional<QColor> tint_;
    int tag_ = 0;
};

class View : public QWidget {
public:
    View(const Quillon::Appearance::ViewAppearance &appearance, bool clipToBounds, QWidget *parent = nullptr);

    const Quillon::Appearance::ViewAppearance &style() const { return style_; }
    bool clipsToBounds() const { return clips_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    const Quillon::Appearance::ViewAppearance style_;
    const bool clips_;
};

}  // namespace quillon::ui
