// The SDK window's root screen (white, with a busy indicator that never stops), and the panels that slide
// up from the bottom over the screen that presents them: a dimmed background that a tap answers, a pan
// strip that drags the panel, and below it the content a subclass fills and measures.
#pragma once

#include "ui/Screens.h"

#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QVariantAnimation>

class QGraphicsOpacityEffect;
class QLabel;
class QProgressBar;

namespace quillon::ui {

class PanGestureRecognizer;
enum class PanState;
class View;

class OverlayViewController : public Screen {
public:
    OverlayViewController();

    // A progress bar in busy mode: it moves as long as it is shown.
    QProgressBar *activityIndicatorView() const { return activityIndicatorView_; }

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    QProgressBar *activityIndicatorView_;
};

// A panel presented over the current context and animated by PullUpAnimationController, which the panel
// vends for itself. Its "transform" is a vertical offset of the modal view from its laid-out place (from
// the safe-area top to the bottom); the animator sets it at rest and off screen, a drag moves it. The
// base class never dismisses itself: a subclass decides in tryToDismiss.
class PullUpViewController : public Screen, public TransitioningDelegate {
public:
    static constexpr int kPanMilliseconds = 100;
    static constexpr double kDismissShare = 0.25;  // of availableHeight, for a release to dismiss

    PullUpViewController();
    ~PullUpViewController() override;

    virtual QWidget *dimmingView() const { return dimmingView_; }
    virtual QWidget *modalView() const { return modalView_; }
    virtual QWidget *contentView() const { return contentView_; }
    QLabel *panIndicatorImageView() const { return panIndicatorImageView_; }
    PanGestureRecognizer *panGestureRecognizer() const { return panGestureRecognizer_; }

    // What the content needs, and the room kept under it; the base has none.
    virtual double contentHeight() { return 0; }
    virtual double contentBottomInset() { return 0; }
    virtual double panIndicatorHeight() const { return panIndicatorHeight_; }
    virtual void setPanIndicatorHeight(double height) { panIndicatorHeight_ = height; }
    // The geometry the animator records at each transition and the pan handler reads.
    virtual double anchorTransform() const { return anchorTransform_; }
    virtual void setAnchorTransform(double offset) { anchorTransform_ = offset; }
    virtual double topInset() const { return topInset_; }
    virtual void setTopInset(double inset) { topInset_ = inset; }
    virtual double availableHeight() const { return availableHeight_; }
    virtual void setAvailableHeight(double height) { availableHeight_ = height; }

    // The modal view's vertical offset now, and a change of it without animation.
    double modalTransform() const { return modalTransform_; }
    void setModalTransform(double offset);
    double dimmingAlpha() const;
    void setDimmingAlpha(double alpha);
    // Moves the modal view to the offset over the time given, from where it is now; a move still running is
    // replaced. The animation belongs to the panel.
    QVariantAnimation *animateTransform(double offset, int milliseconds);
    // The move under way, if any (a drag's or a snap back's).
    QVariantAnimation *runningMotion() const { return motion_; }

    // A drag of the pan strip: the translation from where it began and the pointer's place, both in this
    // screen's coordinates.
    virtual void handlePan(PanState state, QPointF translation, QPointF location);
    // A tap on the dimmed area.
    virtual void handleTap();
    virtual void tryToDismiss() {}

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

    std::shared_ptr<TransitionAnimator> animatorForPresented(Screen *presented, Screen *presenting) override;
    std::shared_ptr<TransitionAnimator> animatorForDismissed(Screen *dismissed) override;

protected:
    // The view tree, built once when the view loads; overrides call the base first, then add to contentView.
    virtual void configureViews();
    // Places the views at each layout pass (there is no layout solver); overrides call the base first, then
    // place what they added to contentView, whose geometry is then set.
    virtual void configureLayout();

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    View *dimmingView_;
    View *modalView_;
    QLabel *panIndicatorImageView_;
    QWidget *contentView_;
    QGraphicsOpacityEffect *dimmingOpacity_;
    PanGestureRecognizer *panGestureRecognizer_;
    QPointer<QVariantAnimation> motion_;
    bool tapPressed_ = false;
    double panIndicatorHeight_ = 20;
    double anchorTransform_ = 0;
    double topInset_ = 0;
    double availableHeight_ = 0;
    double modalTransform_ = 0;
};

// Lays the panel out at its resting place and slides it up while the dimming fades in, or slides it from
// wherever it is to below the screen while the dimming fades out; 0.2 s.
class PullUpAnimationController : public TransitionAnimator {
public:
    static constexpr int kDurationMilliseconds = 200;
    // The top and bottom insets used before system version 11.
    static constexpr double kLegacyTopInset = 20, kLegacyBottomInset = 0;

    explicit PullUpAnimationController(bool presenting) : presenting_(presenting) {}
    bool presenting() const { return presenting_; }
    void animateTransition(TransitionContext &context) override;

    // The panel's resting offset below the safe-area top in a container H high with top inset T: the
    // content's total height shows, but the panel's top never rises above 2T nor sinks below the screen.
    // A total that is not finite, or a negative content height, gives the highest place, T.
    static double restingOffset(double H, double T, double contentHeight, double total);

private:
    const bool presenting_;
};

}  // namespace quillon::ui
