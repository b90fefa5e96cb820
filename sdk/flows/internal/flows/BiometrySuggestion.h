// The offer, after a new PIN, to keep it behind Face ID or Touch ID: a card over a dimmed background that
// reports the user's answer and does nothing else. It slides in and out through its own animator.
#pragma once

#include "ui/Screens.h"

#include <security/Biometry.h>

#include <QtGui/QPixmap>

#include <functional>

class QGraphicsOpacityEffect;
class QLabel;

namespace quillon::ui {
class Button;
class View;
}  // namespace quillon::ui

namespace quillon::flows {

class BiometrySuggestionViewController : public ui::Screen {
public:
    struct Action {
        enum class Kind { confirmed, declined };
        Kind kind;
        BiometrySuggestionViewController *vc;
    };
    using Callback = std::function<void(Action)>;

    BiometrySuggestionViewController(BiometryType biometryType, Callback callback);

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

    // The buttons' actions: each tap sends one action when there is a callback.
    void confirm();
    void decline();

    BiometryType biometryType() const { return biometryType_; }
    ui::View *dimmingView() const { return dimmingView_; }
    ui::View *modalView() const { return modalView_; }
    QLabel *modalTitleLabel() const { return modalTitleLabel_; }
    QLabel *modalImageView() const { return modalImageView_; }
    // The picture the image view fits, as the appearance gave it.
    QImage modalImage() const { return picture_.toImage(); }
    ui::Button *modalButton() const { return modalButton_; }
    ui::Button *dimmingButton() const { return dimmingButton_; }

    // What the animator moves: the two alphas and the card's downward offset from its place.
    double dimmingAlpha() const;
    double modalAlpha() const;
    double modalOffset() const { return modalOffset_; }
    void setTransitionState(double dimmingAlpha, double modalAlpha, double modalOffset);

private:
    void configureViews();
    void configureLayout();

    BiometryType biometryType_;
    Callback callback_;
    ui::View *dimmingView_ = nullptr;
    ui::View *modalView_ = nullptr;
    QLabel *modalTitleLabel_ = nullptr;
    QLabel *modalImageView_ = nullptr;
    ui::Button *modalButton_;
    ui::Button *dimmingButton_;
    QGraphicsOpacityEffect *dimmingOpacity_ = nullptr;
    QGraphicsOpacityEffect *modalOpacity_ = nullptr;
    double modalOffset_ = 0;
    QPixmap picture_;  // as the appearance gives it; fitted to the image view at each layout
};

class BiometrySuggestionAnimationController : public ui::TransitionAnimator {
public:
    static constexpr int kDurationMilliseconds = 300;
    static constexpr double kOffset = 25;

    explicit BiometrySuggestionAnimationController(bool presenting) : presenting_(presenting) {}
    bool presenting() const { return presenting_; }
    void animateTransition(ui::TransitionContext &context) override;

private:
    const bool presenting_;
};

}  // namespace quillon::flows
