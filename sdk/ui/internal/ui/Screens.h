// The view controllers of the SDK's screens, over QWidget: the lifecycle a screen's code hooks
// into, modal presentation with its styles and completions, and the navigation controller, a stack of
// screens under an opaque bar. No widget kit and no layout solver: a screen builds its children itself.
#pragma once

#include <QtCore/QMargins>
#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace quillon::ui {

class Button;
class NavigationController;
class Screen;

enum class PresentationStyle {
    fullScreen,          // the presented screen covers the presenter, which goes away until dismissal
    overCurrentContext,  // the presenter stays visible under it; a transitioning delegate's animators move it
    custom,              // the transitioning delegate's animators move the screens
};

// The window that screens are presented in, with the insets of the areas its content keeps clear of.
// A desktop has none; hosts and tests may set them.
class WindowHost : public QWidget {
public:
    explicit WindowHost(QWidget *parent = nullptr);
    QMargins safeAreaInsets() const { return insets_; }
    // Lays out every screen in the window again.
    void setSafeAreaInsets(QMargins insets);
    // The screen that fills the window and presents the others.
    void setRootScreen(Screen *screen);
    Screen *rootScreen() const { return root_; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QMargins insets_;
    QPointer<Screen> root_;
};

// What an animator of a custom presentation works with.
class TransitionContext {
public:
    virtual ~TransitionContext() = default;
    virtual QWidget *containerView() const = 0;
    virtual Screen *from() const = 0;
    virtual Screen *to() const = 0;
    virtual bool isPresenting() const = 0;
    // Ends the transition; the presentation's completion runs now.
    virtual void completeTransition(bool didComplete) = 0;
};

class TransitionAnimator {
public:
    virtual ~TransitionAnimator() = default;
    virtual void animateTransition(TransitionContext &context) = 0;
};

class TransitioningDelegate {
public:
    virtual ~TransitioningDelegate() = default;
    virtual std::shared_ptr<TransitionAnimator> animatorForPresented(Screen *presented, Screen *presenting) = 0;
    virtual std::shared_ptr<TransitionAnimator> animatorForDismissed(Screen *dismissed) = 0;
};

// A bar button: a title or an image, and what a tap does.
struct BarItem {
    QString title;
    std::optional<QImage> image;
    std::function<void()> action;
    QString objectName;  // for tests and scripted users
    std::optional<QColor> tintColor = std::nullopt;  // the item's own; else the bar's
};

struct NavigationItem {
    QString title;
    std::optional<BarItem> leftItem;
    std::optional<BarItem> rightItem;
    std::optional<QString> backTitle;  // what the back item shows over the next screen; else the title
};

class Screen : public QWidget {
public:
    explicit Screen(QWidget *parent = nullptr);
    ~Screen() override;

    // The lifecycle: viewDidLoad once before the first show (or on loadViewIfNeeded), the appearance calls
    // around each show and hide, viewDidLayoutSubviews after each resize or change of the safe area.
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) { (void)animated; }
    virtual void viewDidAppear(bool animated) { (void)animated; }
    virtual void viewWillDisappear(bool animated) { (void)animated; }
    virtual void viewDidLayoutSubviews() {}
    void loadViewIfNeeded();
    bool isViewLoaded() const { return loaded_; }

    PresentationStyle modalPresentationStyle() const { return style_; }
    void setModalPresentationStyle(PresentationStyle style) { style_ = style; }
    void setTransitioningDelegate(std::shared_ptr<TransitioningDelegate> delegate) { delegate_ = std::move(delegate); }

    // Shows the screen over this one in the window, which then owns it; a dismissed screen is deleted later
    // in the event loop, so holders keep a QPointer. The completion runs once the screen is in place (at
    // the end of the animation when animated).
    void present(Screen *screen, bool animated, std::function<void()> completion = {});
    // Dismisses what this screen presented, or this screen when it presents nothing, together with every
    // screen presented above it; a screen on the stack of a navigation controller dismisses the controller.
    void dismiss(bool animated, std::function<void()> completion = {});
    Screen *presentedScreen() const { return presented_; }
    Screen *presentingScreen() const { return presenting_; }

    NavigationItem &navigationItem() { return item_; }
    const NavigationItem &navigationItem() const { return item_; }
    NavigationController *navigationController() const;

    // The window's insets, 0 outside a window host.
    QMargins safeAreaInsets() const;
    WindowHost *windowHost() const;
    // Runs viewDidLayoutSubviews for this screen and the screens inside it.
    void layoutScreens();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class NavigationController;
    void finishPresentation(Screen *screen, bool animated, std::function<void()> completion);
    void removePresented();

    bool loaded_ = false;
    bool animatedAppearance_ = false;
    PresentationStyle style_ = PresentationStyle::fullScreen;
    std::shared_ptr<TransitioningDelegate> delegate_;
    QPointer<Screen> presented_;
    QPointer<Screen> presenting_;
    NavigationItem item_;
};

// A stack of screens under a bar with the top screen's title, its left and right items, and a back item
// with the previous screen's back title. The bar is opaque: the top screen starts below it.
class NavigationController : public Screen {
public:
    static constexpr int kBarHeight = 44;

    explicit NavigationController(QWidget *parent = nullptr);

    // The controller owns the screens on its stack; a popped screen is deleted later in the event loop.
    void pushViewController(Screen *screen, bool animated);
    Screen *popViewController(bool animated);
    const std::vector<Screen *> &viewControllers() const { return stack_; }
    Screen *topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }

    QWidget *navigationBar() const;
    // The bar's look: its colour, the colour of its items, a background and a shadow image (an empty image
    // draws none; absent leaves the default line).
    struct BarStyle {
        std::optional<QColor> barTintColor;
        std::optional<QColor> tintColor;
        std::optional<QImage> backgroundImage;
        std::optional<QImage> shadowImage;
    };
    void setBarStyle(BarStyle style);
    const BarStyle &barStyle() const { return barStyle_; }
    bool isBarTranslucent() const { return false; }
    // Shows the top screen's items again after the screen changed them.
    void updateBar();

    void viewDidLayoutSubviews() override;

protected:
    // After a push or a pop, with the new top screen in place.
    virtual void stackChanged() {}

private:
    class Bar;
    void placeTop();

    Bar *bar_;
    std::vector<Screen *> stack_;
    BarStyle barStyle_;
};

}  // namespace quillon::ui
