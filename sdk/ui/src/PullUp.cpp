// The root screen with its busy indicator, the pull-up panel and its animator.
#include "ui/PullUp.h"

#include "ui/Factories.h"
#include "ui/PDF.h"

#include <host/HostEnvironment.h>
#include <logging/Logger.h>

#include <QtCore/QParallelAnimationGroup>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace quillon::ui {
namespace {

constexpr int kLegacySystemVersion = 11;  // before it, no safe area: fixed insets

// A CGFloat as the platform prints it: "20.0", "20.5".
std::string DecimalText(double value) {
    QString text = QString::number(value, 'g', 15);
    if (std::isfinite(value) && !text.contains('.') && !text.contains('e')) text += QStringLiteral(".0");
    return text.toStdString();
}

}  // namespace

OverlayViewController::OverlayViewController() : activityIndicatorView_(new QProgressBar(this)) {
    activityIndicatorView_->setObjectName(QStringLiteral("activityIndicatorView"));
    activityIndicatorView_->setTextVisible(false);
    // The grey indicator of the platform's root screen.
    QPalette grey = activityIndicatorView_->palette();
    grey.setColor(QPalette::Highlight, QColor(0x8E, 0x8E, 0x93));
    activityIndicatorView_->setPalette(grey);
    activityIndicatorView_->hide();
}

void OverlayViewController::viewDidLoad() {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    // An empty range is Qt's busy mode: the bar moves on its own for as long as it is shown.
    activityIndicatorView_->setRange(0, 0);
    activityIndicatorView_->show();
}

void OverlayViewController::viewDidLayoutSubviews() {
    QRect place(QPoint(), activityIndicatorView_->sizeHint());
    place.moveCenter(rect().center());
    activityIndicatorView_->setGeometry(place);
}

PullUpViewController::PullUpViewController()
    : dimmingView_(makeDimmingView()),
      modalView_(makeSlideUpView()),
      panIndicatorImageView_(new QLabel),
      contentView_(new QWidget),
      dimmingOpacity_(new QGraphicsOpacityEffect(dimmingView_)),
      panGestureRecognizer_(new PanGestureRecognizer(panIndicatorImageView_)) {
    dimmingView_->setObjectName(QStringLiteral("dimmingView"));
    modalView_->setObjectName(QStringLiteral("modalView"));
    panIndicatorImageView_->setObjectName(QStringLiteral("panIndicator"));
    contentView_->setObjectName(QStringLiteral("contentView"));
    if (const auto &image = Quillon::appearance().images().panIndicator(); image && !image->isNull())
        panIndicatorImageView_->setPixmap(QPixmap::fromImage(*image));
    panIndicatorImageView_->setAlignment(Qt::AlignCenter);
    dimmingView_->setGraphicsEffect(dimmingOpacity_);
    setModalPresentationStyle(PresentationStyle::overCurrentContext);
    // The panel is its own delegate: a pointer that owns nothing, as the panel's lifetime is Qt's.
    setTransitioningDelegate(std::shared_ptr<TransitioningDelegate>(std::shared_ptr<void>(), this));
    panGestureRecognizer_->handler = [this](PanState state, QPointF translation, QPointF) {
        handlePan(state, translation, mapFromGlobal(panGestureRecognizer_->globalPosition()));
    };
}

PullUpViewController::~PullUpViewController() {
    // The views not yet in the tree (before the view loaded) are the panel's to free.
    for (QWidget *view : {static_cast<QWidget *>(dimmingView_), static_cast<QWidget *>(modalView_),
                          static_cast<QWidget *>(panIndicatorImageView_), contentView_})
        if (!view->parent()) delete view;
}

void PullUpViewController::viewDidLoad() {
    configureViews();
    configureLayout();
}

void PullUpViewController::configureViews() {
    dimmingView_->setParent(this);
    modalView_->setParent(this);
    panIndicatorImageView_->setParent(modalView_);
    contentView_->setParent(modalView_);
    dimmingView_->installEventFilter(this);
    dimmingView_->show();
    modalView_->show();
    panIndicatorImageView_->show();
    contentView_->show();
}

void PullUpViewController::configureLayout() {
    dimmingView_->setGeometry(rect());
    // Before version 11 there is no safe area: the panel starts at the view's top.
    const int top = host::systemMajorVersion() < kLegacySystemVersion ? 0 : safeAreaInsets().top();
    modalView_->setGeometry(0, top + int(std::lround(modalTransform_)), width(), std::max(0, height() - top));
    const int strip = int(std::lround(panIndicatorHeight()));
    panIndicatorImageView_->setGeometry(0, 0, modalView_->width(), strip);
    contentView_->setGeometry(0, strip, modalView_->width(), std::max(0, modalView_->height() - strip));
}

void PullUpViewController::viewDidLayoutSubviews() {
    if (isViewLoaded()) configureLayout();
}

void PullUpViewController::setModalTransform(double offset) {
    if (!std::isfinite(offset)) return;
    modalTransform_ = offset;
    configureLayout();
}

double PullUpViewController::dimmingAlpha() const { return dimmingOpacity_->opacity(); }

void PullUpViewController::setDimmingAlpha(double alpha) { dimmingOpacity_->setOpacity(alpha); }

QVariantAnimation *PullUpViewController::animateTransform(double offset, int milliseconds) {
    if (motion_) motion_->stop();
    auto *motion = new QVariantAnimation(this);
    motion->setDuration(milliseconds);
    motion->setEasingCurve(QEasingCurve::InOutQuad);
    motion->setStartValue(modalTransform_);
    motion->setEndValue(offset);
    // The animation dies with the panel, so a panel that is gone is never moved.
    QObject::connect(motion, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant &value) { setModalTransform(value.toDouble()); });
    motion_ = motion;
    motion->start(QAbstractAnimation::DeleteWhenStopped);
    return motion;
}

void PullUpViewController::handlePan(PanState state, QPointF translation, QPointF location) {
    switch (state) {
    case PanState::began:
    case PanState::changed:
        // The panel's top follows the finger, never above the safe-area top.
        if (const double offset = location.y() - topInset(); offset > 0) animateTransform(offset, kPanMilliseconds);
        break;
    case PanState::ended:
        if (translation.y() > availableHeight() * kDismissShare)
            tryToDismiss();
        else
            animateTransform(anchorTransform(), kPanMilliseconds);
        break;
    case PanState::cancelled:
        break;
    }
}

void PullUpViewController::handleTap() { tryToDismiss(); }

bool PullUpViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched != dimmingView_) return Screen::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        tapPressed_ = static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
        return true;
    case QEvent::MouseButtonRelease: {
        const QPointF at = static_cast<QMouseEvent *>(event)->position();
        if (std::exchange(tapPressed_, false) && dimmingView_->rect().contains(at.toPoint())) handleTap();
        return true;
    }
    default:
        return false;
    }
}

std::shared_ptr<TransitionAnimator> PullUpViewController::animatorForPresented(Screen *, Screen *) {
    return std::make_shared<PullUpAnimationController>(true);
}

std::shared_ptr<TransitionAnimator> PullUpViewController::animatorForDismissed(Screen *) {
    return std::make_shared<PullUpAnimationController>(false);
}

double PullUpAnimationController::restingOffset(double H, double T, double contentHeight, double total) {
    // A subclass's measurement that is no length puts the panel at its highest, not at a NaN place.
    if (!std::isfinite(contentHeight) || contentHeight < 0 || !std::isfinite(total)) return T;
    return std::min(H, std::max(H - T - total, T));
}

void PullUpAnimationController::animateTransition(TransitionContext &context) {
    auto *panel = dynamic_cast<PullUpViewController *>(presenting_ ? context.to() : context.from());
    QWidget *container = context.containerView();
    if (!panel || !container) {
        // Only a pull-up panel vends this animator, but a transition must always end.
        context.completeTransition(true);
        return;
    }
    if (panel->parentWidget() != container) panel->setParent(container);
    panel->loadViewIfNeeded();
    panel->show();
    panel->setDimmingAlpha(presenting_ ? 0 : 1);

    double T = kLegacyTopInset, B = kLegacyBottomInset;
    if (host::systemMajorVersion() >= kLegacySystemVersion) {
        const auto *window = dynamic_cast<WindowHost *>(container);
        const QMargins insets = window ? window->safeAreaInsets() : QMargins();
        T = insets.top();
        B = insets.bottom();
    }
    Logger::print([T] { return "topInset " + DecimalText(T); }, Logger::unmanaged(), Logger::MessageType::debug);

    const double H = container->height();
    const double Y = H;  // the container's bounds start at 0
    double start, end;
    if (presenting_) {
        const double content = panel->contentHeight();
        const double total = content + panel->panIndicatorHeight() + panel->contentBottomInset();
        start = Y;
        end = restingOffset(H, T, content, total);
    } else {
        start = panel->modalTransform();
        end = Y;
    }
    panel->setModalTransform(start);
    panel->setAnchorTransform(end);
    panel->setTopInset(T);
    panel->setAvailableHeight(Y - T - B);

    const QEasingCurve curve(presenting_ ? QEasingCurve::OutQuad : QEasingCurve::InQuad);
    auto *group = new QParallelAnimationGroup(panel);
    // A drag's move still under way would fight the transition's.
    if (QVariantAnimation *dragging = panel->runningMotion()) dragging->stop();
    auto *motion = new QVariantAnimation(group);
    motion->setDuration(kDurationMilliseconds);
    motion->setEasingCurve(curve);
    motion->setStartValue(start);
    motion->setEndValue(end);
    QObject::connect(motion, &QVariantAnimation::valueChanged, panel,
                     [panel](const QVariant &value) { panel->setModalTransform(value.toDouble()); });
    auto *fade = new QVariantAnimation(group);
    fade->setDuration(kDurationMilliseconds);
    fade->setEasingCurve(curve);
    fade->setStartValue(presenting_ ? 0.0 : 1.0);
    fade->setEndValue(presenting_ ? 1.0 : 0.0);
    QObject::connect(fade, &QVariantAnimation::valueChanged, panel,
                     [panel](const QVariant &value) { panel->setDimmingAlpha(value.toDouble()); });
    group->addAnimation(motion);
    group->addAnimation(fade);
    QObject::connect(group, &QAbstractAnimation::finished, panel, [&context] { context.completeTransition(true); });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace quillon::ui
