// Screens over QWidget: the lifecycle from Qt's show, hide and resize events, modal presentation in the
// window, and the navigation controller's stack and bar.
#include "ui/Screens.h"

#include "ui/Widgets.h"

#include <QtCore/QPropertyAnimation>
#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

namespace quillon::ui {
namespace {

constexpr int kTransitionMilliseconds = 300;

// The widget that presented screens become children of.
QWidget *containerOf(const Screen &screen) {
    if (WindowHost *host = screen.windowHost()) return host;
    return screen.window();
}

// The screen, or the screen around it, that lies directly in the container: what a full-screen
// presentation covers.
QWidget *coveredBy(Screen &presenter, QWidget *container) {
    QWidget *widget = &presenter;
    while (widget->parentWidget() && widget->parentWidget() != container) widget = widget->parentWidget();
    return widget == container ? nullptr : widget;
}

// The screens among the widget's children. Screen has no meta-object of its own, so findChildren<Screen *>
// would answer every child widget.
std::vector<Screen *> ScreensIn(const QWidget &widget, Qt::FindChildOptions options) {
    std::vector<Screen *> screens;
    for (QWidget *child : widget.findChildren<QWidget *>(options))
        if (auto *screen = dynamic_cast<Screen *>(child)) screens.push_back(screen);
    return screens;
}

// Slides the screen between the container's bottom and its place; `done` runs when it stops.
void slide(Screen *screen, QWidget *container, bool in, std::function<void()> done) {
    const QRect place = container->rect();
    const QRect below = place.translated(0, place.height());
    auto *animation = new QPropertyAnimation(screen, "geometry", screen);
    animation->setDuration(kTransitionMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(in ? below : place);
    animation->setEndValue(in ? place : below);
    QObject::connect(animation, &QAbstractAnimation::finished, screen, std::move(done));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The platform's back arrow: a chevron pointing to the leading edge, drawn at the screen's pixel ratio and
// recoloured by the bar's tint like any item's image.
QImage backIndicator() {
    constexpr int kWidth = 20, kHeight = 24;
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QImage image(QSize(kWidth, kHeight) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF chevron[] = {{14, 3}, {5, 12}, {14, 21}};
    painter.drawPolyline(chevron, 3);
    return image;
}

class Transition final : public TransitionContext {
public:
    Transition(QWidget *container, Screen *from, Screen *to, bool presenting,
               std::shared_ptr<TransitionAnimator> animator, std::function<void(bool)> done)
        : container_(container),
          from_(from),
          to_(to),
          presenting_(presenting),
          animator_(std::move(animator)),
          done_(std::move(done)) {}

    QWidget *containerView() const override { return container_; }
    Screen *from() const override { return from_; }
    Screen *to() const override { return to_; }
    bool isPresenting() const override { return presenting_; }
    // The context lives until it is completed.
    void completeTransition(bool didComplete) override {
        std::function<void(bool)> done = std::move(done_);
        delete this;
        if (done) done(didComplete);
    }
    void run() { animator_->animateTransition(*this); }

private:
    QPointer<QWidget> container_;
    QPointer<Screen> from_;
    QPointer<Screen> to_;
    const bool presenting_;
    std::shared_ptr<TransitionAnimator> animator_;
    std::function<void(bool)> done_;
};

}  // namespace

WindowHost::WindowHost(QWidget *parent) : QWidget(parent) {}

void WindowHost::setSafeAreaInsets(QMargins insets) {
    insets_ = insets;
    for (Screen *screen : ScreensIn(*this, Qt::FindDirectChildrenOnly)) screen->layoutScreens();
}

void WindowHost::setRootScreen(Screen *screen) {
    root_ = screen;
    screen->setParent(this);
    screen->setGeometry(rect());
    screen->show();
}

void WindowHost::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    for (Screen *screen : ScreensIn(*this, Qt::FindDirectChildrenOnly)) screen->setGeometry(rect());
}

Screen::Screen(QWidget *parent) : QWidget(parent) {}

Screen::~Screen() = default;

void Screen::loadViewIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    viewDidLoad();
}

NavigationController *Screen::navigationController() const {
    for (QWidget *widget = parentWidget(); widget; widget = widget->parentWidget())
        if (auto *controller = dynamic_cast<NavigationController *>(widget)) return controller;
    return nullptr;
}

WindowHost *Screen::windowHost() const {
    for (QWidget *widget = parentWidget(); widget; widget = widget->parentWidget())
        if (auto *host = dynamic_cast<WindowHost *>(widget)) return host;
    return nullptr;
}

QMargins Screen::safeAreaInsets() const {
    const WindowHost *host = windowHost();
    QMargins insets = host ? host->safeAreaInsets() : QMargins();
    // Inside a navigation controller the opaque bar holds the top.
    if (navigationController()) insets.setTop(0);
    return insets;
}

void Screen::layoutScreens() {
    if (loaded_) viewDidLayoutSubviews();
    for (Screen *screen : ScreensIn(*this, Qt::FindChildrenRecursively))
        if (screen->loaded_) screen->viewDidLayoutSubviews();
}

void Screen::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    if (!loaded_) {
        loadViewIfNeeded();
        viewDidLayoutSubviews();
    }
    const bool animated = animatedAppearance_;
    viewWillAppear(animated);
    // It has appeared once the event loop has drawn it; an animated presentation says so at its end.
    if (!animated)
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isVisible()) viewDidAppear(false);
            },
            Qt::QueuedConnection);
}

void Screen::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous() && loaded_) viewWillDisappear(animatedAppearance_);
}

void Screen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (loaded_) viewDidLayoutSubviews();
}

void Screen::present(Screen *screen, bool animated, std::function<void()> completion) {
    if (!screen || presented_) return;  // one presented screen at a time
    QWidget *container = containerOf(*this);
    presented_ = screen;
    screen->presenting_ = this;
    screen->animatedAppearance_ = animated;
    screen->setParent(container);
    screen->setGeometry(container->rect());
    auto finish = [this, screen, animated, completion = std::move(completion)]() mutable {
        finishPresentation(screen, animated, std::move(completion));
    };
    std::shared_ptr<TransitionAnimator> animator;
    if (screen->style_ != PresentationStyle::fullScreen && screen->delegate_)
        animator = screen->delegate_->animatorForPresented(screen, this);
    screen->show();
    screen->raise();
    if (animator) {
        (new Transition(container, this, screen, true, std::move(animator), [finish = std::move(finish)](bool) mutable {
            finish();
        }))->run();
    } else if (animated) {
        slide(screen, container, true, std::move(finish));
    } else {
        finish();
    }
}

void Screen::finishPresentation(Screen *screen, bool animated, std::function<void()> completion) {
    if (animated) screen->viewDidAppear(true);
    screen->animatedAppearance_ = false;
    if (screen->style_ == PresentationStyle::fullScreen) {
        if (QWidget *covered = coveredBy(*this, containerOf(*this)); covered && covered != screen) covered->hide();
    }
    if (completion) completion();
}

void Screen::removePresented() {
    Screen *screen = presented_;
    if (!screen) return;
    screen->removePresented();
    presented_ = nullptr;
    screen->presenting_ = nullptr;
    screen->hide();
    screen->deleteLater();
}

void Screen::dismiss(bool animated, std::function<void()> completion) {
    // A screen inside a presented navigation controller, presenting nothing, dismisses that controller.
    if (!presented_ && !presenting_)
        if (NavigationController *navigation = navigationController())
            return navigation->dismiss(animated, std::move(completion));
    Screen *target = presented_ ? presented_.data() : this;
    Screen *presenter = target->presenting_;
    if (!presenter) {
        if (completion) completion();
        return;
    }
    target->removePresented();
    QWidget *container = containerOf(*presenter);
    if (QWidget *covered = coveredBy(*presenter, container); covered && !covered->isVisible()) {
        covered->show();
        target->raise();
    }
    auto finish = [presenter = QPointer<Screen>(presenter), target = QPointer<Screen>(target),
                   completion = std::move(completion)](bool) {
        if (presenter) presenter->presented_ = nullptr;
        if (target) {
            target->presenting_ = nullptr;
            target->hide();
            target->deleteLater();
        }
        if (completion) completion();
    };
    std::shared_ptr<TransitionAnimator> animator;
    if (target->style_ != PresentationStyle::fullScreen && target->delegate_)
        animator = target->delegate_->animatorForDismissed(target);
    target->animatedAppearance_ = animated;
    if (animator)
        (new Transition(container, target, presenter, false, std::move(animator), std::move(finish)))->run();
    else if (animated)
        slide(target, container, false, [finish = std::move(finish)] { finish(true); });
    else
        finish(true);
}

class NavigationController::Bar : public QWidget {
public:
    explicit Bar(NavigationController &owner) : QWidget(&owner), owner_(owner), title_(new QLabel(this)) {
        setObjectName(QStringLiteral("navigationBar"));
        title_->setObjectName(QStringLiteral("navigationTitle"));
        title_->setTextFormat(Qt::PlainText);
        title_->setAlignment(Qt::AlignCenter);
        QFont font = title_->font();
        font.setPixelSize(17);
        font.setWeight(QFont::DemiBold);
        title_->setFont(font);
    }

    void show(Screen *top, Screen *previous) {
        const BarStyle &style = owner_.barStyle();
        QPalette palette = title_->palette();
        palette.setColor(QPalette::WindowText, style.tintColor.value_or(palette.color(QPalette::WindowText)));
        title_->setPalette(palette);
        fullTitle_ = top ? top->navigationItem().title : QString();
        std::optional<BarItem> left = top ? top->navigationItem().leftItem : std::nullopt;
        if (!left && previous) {
            // The arrow always shows, so that a blank back title still leaves a way back in sight.
            const NavigationItem &item = previous->navigationItem();
            left = BarItem{item.backTitle.value_or(item.title).trimmed(), backIndicator(),
                           [this] { owner_.popViewController(true); }, QStringLiteral("backBarItem")};
        }
        place(left_, left, QStringLiteral("leftBarItem"));
        place(right_, top ? top->navigationItem().rightItem : std::nullopt, QStringLiteral("rightBarItem"));
        arrange();
        update();
    }

    void arrange() {
        const int top = height() - kBarHeight;
        const int side = 8;
        int leftWidth = 0, rightWidth = 0;
        if (left_) {
            leftWidth = left_->sizeHint().width();
            left_->setGeometry(side, top, leftWidth, kBarHeight);
        }
        if (right_) {
            rightWidth = right_->sizeHint().width();
            right_->setGeometry(width() - side - rightWidth, top, rightWidth, kBarHeight);
        }
        // Centred on the bar when it fits between insets as wide as the wider item; else in the whole space
        // between the items, and cut at its end when it does not fit there either. A centred label too narrow
        // for its text would lose both ends.
        const int inset = side + std::max(leftWidth, rightWidth) + side;
        const int titleWidth = title_->fontMetrics().horizontalAdvance(fullTitle_);
        QRect place(inset, top, std::max(0, width() - 2 * inset), kBarHeight);
        if (titleWidth > place.width()) {
            const int leftEdge = left_ ? side + leftWidth + side : side;
            const int rightEdge = width() - (right_ ? side + rightWidth + side : side);
            place = QRect(leftEdge, top, std::max(0, rightEdge - leftEdge), kBarHeight);
        }
        const QString shown = title_->fontMetrics().elidedText(fullTitle_, Qt::ElideRight, place.width());
        title_->setText(shown);
        title_->setToolTip(shown == fullTitle_ ? QString() : fullTitle_);
        title_->setGeometry(place);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        const BarStyle &style = owner_.barStyle();
        painter.fillRect(rect(), style.barTintColor.value_or(QColor(0xF9, 0xF9, 0xF9)));
        if (style.backgroundImage && !style.backgroundImage->isNull())
            painter.drawImage(rect(), *style.backgroundImage);
        // No shadow image draws the default line; an empty one draws none.
        const QRect line(0, height() - 1, width(), 1);
        if (!style.shadowImage)
            painter.fillRect(line, QColor(0, 0, 0, 77));
        else if (!style.shadowImage->isNull())
            painter.drawImage(line, *style.shadowImage);
    }

    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        arrange();
    }

private:
    void place(Button *&button, const std::optional<BarItem> &item, const QString &name) {
        delete button;
        button = nullptr;
        if (!item) return;
        button = new Button(this);
        button->setObjectName(item->objectName.isEmpty() ? name : item->objectName);
        button->setText(item->title);
        button->setImage(item->image);
        button->setTintColor(item->tintColor ? item->tintColor : owner_.barStyle().tintColor);
        button->setTitleColor(owner_.barStyle().tintColor, Button::State::normal);
        QObject::connect(button, &QAbstractButton::clicked, button, [action = item->action] {
            if (action) action();
        });
        button->show();
    }

    NavigationController &owner_;
    QLabel *title_;
    QString fullTitle_;
    Button *left_ = nullptr;
    Button *right_ = nullptr;
};

NavigationController::NavigationController(QWidget *parent) : Screen(parent), bar_(new Bar(*this)) {}

QWidget *NavigationController::navigationBar() const { return bar_; }

void NavigationController::setBarStyle(BarStyle style) {
    barStyle_ = std::move(style);
    updateBar();
}

void NavigationController::updateBar() {
    bar_->show(topViewController(), stack_.size() > 1 ? stack_[stack_.size() - 2] : nullptr);
}

// The stack changes at once, with no motion whose end would say so: a screen that a push or a pop brings on
// top has appeared once the event loop has drawn it, animated or not.
static void reveal(Screen *screen, bool animated) {
    screen->show();
    if (animated)
        QMetaObject::invokeMethod(
            screen,
            [screen] {
                if (screen->isVisible()) screen->viewDidAppear(true);
            },
            Qt::QueuedConnection);
}

void NavigationController::pushViewController(Screen *screen, bool animated) {
    if (!screen) return;
    if (Screen *top = topViewController()) top->hide();
    stack_.push_back(screen);
    screen->setParent(this);
    screen->animatedAppearance_ = animated;
    placeTop();
    reveal(screen, animated);
    screen->animatedAppearance_ = false;
    bar_->raise();
    updateBar();
    stackChanged();
}

Screen *NavigationController::popViewController(bool animated) {
    if (stack_.size() < 2) return nullptr;
    Screen *popped = stack_.back();
    stack_.pop_back();
    popped->animatedAppearance_ = animated;
    popped->hide();
    popped->deleteLater();
    placeTop();
    Screen *top = stack_.back();
    top->animatedAppearance_ = animated;
    reveal(top, animated);
    top->animatedAppearance_ = false;
    updateBar();
    stackChanged();
    return popped;
}

void NavigationController::placeTop() {
    const int barBottom = safeAreaInsets().top() + kBarHeight;
    bar_->setGeometry(0, 0, width(), barBottom);
    if (Screen *top = topViewController()) top->setGeometry(0, barBottom, width(), std::max(0, height() - barBottom));
}

void NavigationController::viewDidLayoutSubviews() { placeTop(); }

}  // namespace quillon::ui
