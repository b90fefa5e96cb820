// The biometry suggestion: its card, texts and layout, and the animator that slides it in and out.
#include "flows/BiometrySuggestion.h"

#include "ui/Factories.h"
#include "ui/Widgets.h"

#include <quillon/ui/Appearance.h>

#include <QtCore/QVariantAnimation>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>

#include <cmath>

namespace quillon::flows {
namespace {

class SuggestionTransitions final : public ui::TransitioningDelegate {
public:
    std::shared_ptr<ui::TransitionAnimator> animatorForPresented(ui::Screen *, ui::Screen *) override {
        return std::make_shared<BiometrySuggestionAnimationController>(true);
    }
    std::shared_ptr<ui::TransitionAnimator> animatorForDismissed(ui::Screen *) override {
        return std::make_shared<BiometrySuggestionAnimationController>(false);
    }
};

QGraphicsOpacityEffect *fadeable(QWidget *widget) {
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1);
    widget->setGraphicsEffect(effect);
    return effect;
}

}  // namespace

BiometrySuggestionViewController::BiometrySuggestionViewController(BiometryType biometryType, Callback callback)
    : biometryType_(biometryType),
      callback_(std::move(callback)),
      modalButton_(ui::makePrimary(QStringLiteral("Да, это удобно"))),
      dimmingButton_(ui::makeTertiary(QStringLiteral("Не сейчас"))) {
    // Owned from the start, placed when the view loads.
    modalButton_->setParent(this);
    modalButton_->setObjectName(QStringLiteral("modalButton"));
    dimmingButton_->setParent(this);
    dimmingButton_->setObjectName(QStringLiteral("dimmingButton"));
    setModalPresentationStyle(ui::PresentationStyle::custom);
    setTransitioningDelegate(std::make_shared<SuggestionTransitions>());
}

void BiometrySuggestionViewController::viewDidLoad() {
    configureViews();
    configureLayout();
}

void BiometrySuggestionViewController::configureViews() {
    dimmingView_ = ui::makeDimmingView();
    dimmingView_->setObjectName(QStringLiteral("dimmingView"));
    dimmingView_->setParent(this);
    dimmingOpacity_ = fadeable(dimmingView_);

    modalView_ = ui::makeModalView();
    modalView_->setObjectName(QStringLiteral("modalView"));
    modalView_->setParent(this);
    modalOpacity_ = fadeable(modalView_);

    const QString name = QString::fromUtf8(rawValue(biometryType_).data(),
                                           static_cast<int>(rawValue(biometryType_).size()));
    modalTitleLabel_ = ui::makeH1(QStringLiteral("Использовать ") + name + QStringLiteral(" для подписи?"),
                                  Qt::AlignHCenter);
    modalTitleLabel_->setObjectName(QStringLiteral("modalTitleLabel"));
    modalTitleLabel_->setParent(modalView_);

    const auto &images = Quillon::appearance().images();
    const auto &image = biometryType_ == BiometryType::faceID ? images.faceIDSuggestionImage()
                                                              : images.touchIDSuggestionImage();
    modalImageView_ = new QLabel(modalView_);
    modalImageView_->setObjectName(QStringLiteral("modalImageView"));
    modalImageView_->setAlignment(Qt::AlignCenter);
    if (image && !image->isNull()) picture_ = QPixmap::fromImage(*image);

    modalButton_->setParent(modalView_);
    QObject::connect(modalButton_, &QAbstractButton::clicked, this, [this] { confirm(); });
    // Above everything else.
    dimmingButton_->raise();
    QObject::connect(dimmingButton_, &QAbstractButton::clicked, this, [this] { decline(); });

    // Children made while the screen is being shown stay hidden unless shown themselves.
    for (QWidget *child : std::initializer_list<QWidget *>{dimmingView_, modalView_, modalTitleLabel_,
                                                           modalImageView_, modalButton_, dimmingButton_})
        child->show();
}

void BiometrySuggestionViewController::configureLayout() { viewDidLayoutSubviews(); }

void BiometrySuggestionViewController::viewDidLayoutSubviews() {
    if (!dimmingView_) return;
    const QMargins safe = safeAreaInsets();
    const QRect area = rect().marginsRemoved(safe);
    dimmingView_->setGeometry(rect());
    dimmingButton_->setGeometry(area.left() + 16, area.bottom() + 1 - 44, area.width() - 32, 44);

    const QRect card(area.left() + 24, area.top() + 44, area.width() - 48, area.height() - 44 - 52);
    modalView_->setGeometry(card.translated(0, static_cast<int>(std::lround(modalOffset_))));
    const int inner = card.width() - 32;
    const int titleHeight = modalTitleLabel_->hasHeightForWidth() ? modalTitleLabel_->heightForWidth(inner)
                                                                   : modalTitleLabel_->sizeHint().height();
    modalTitleLabel_->setGeometry(16, 32, inner, titleHeight);
    const int side = static_cast<int>(std::lround(0.44 * width()));
    modalImageView_->setGeometry((card.width() - side) / 2, (card.height() - side) / 2, side, side);
    if (!picture_.isNull() && side > 0 && modalImageView_->pixmap().width() != side &&
        modalImageView_->pixmap().height() != side)
        modalImageView_->setPixmap(picture_.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    modalButton_->setGeometry(16, card.height() - 16 - 44, inner, 44);
}

void BiometrySuggestionViewController::confirm() {
    if (callback_) callback_(Action{Action::Kind::confirmed, this});
}

void BiometrySuggestionViewController::decline() {
    if (callback_) callback_(Action{Action::Kind::declined, this});
}

double BiometrySuggestionViewController::dimmingAlpha() const { return dimmingOpacity_ ? dimmingOpacity_->opacity() : 1; }
double BiometrySuggestionViewController::modalAlpha() const { return modalOpacity_ ? modalOpacity_->opacity() : 1; }

void BiometrySuggestionViewController::setTransitionState(double dimmingAlpha, double modalAlpha, double modalOffset) {
    loadViewIfNeeded();
    dimmingOpacity_->setOpacity(dimmingAlpha);
    modalOpacity_->setOpacity(modalAlpha);
    modalOffset_ = modalOffset;
    viewDidLayoutSubviews();
}

void BiometrySuggestionAnimationController::animateTransition(ui::TransitionContext &context) {
    auto *screen = dynamic_cast<BiometrySuggestionViewController *>(presenting_ ? context.to() : context.from());
    if (!screen) return;
    QWidget *container = context.containerView();
    if (screen->parentWidget() != container) screen->setParent(container);
    screen->setGeometry(container->rect());
    screen->show();
    screen->raise();

    // 0 is the screen out of sight (faded, 25 points low), 1 in place.
    const double from = presenting_ ? 0 : 1;
    const auto apply = [screen](double shown) { screen->setTransitionState(shown, shown, kOffset * (1 - shown)); };
    apply(from);
    auto *animation = new QVariantAnimation(screen);
    animation->setDuration(kDurationMilliseconds);
    animation->setStartValue(from);
    animation->setEndValue(1 - from);
    QObject::connect(animation, &QVariantAnimation::valueChanged, screen,
                     [apply](const QVariant &value) { apply(value.toDouble()); });
    // The platform's transition may be cancelled interactively; this one never is.
    QObject::connect(animation, &QAbstractAnimation::finished, screen,
                     [&context] { context.completeTransition(true); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace quillon::flows
