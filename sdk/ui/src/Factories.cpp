// The label, button, panel, fade and navigation-controller factories and the two widgets they make.
#include "ui/Factories.h"

#include "ui/ConfirmingNavigationController.h"
#include "ui/Screens.h"

#include <QtCore/QPropertyAnimation>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>
#include <QtWidgets/QLabel>

#include <cmath>

namespace quillon::ui {
namespace {

// The outline that a rounded panel fills and cuts its children to.
QPainterPath roundedOutline(const QRectF &rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QImage tinted(const QImage &image, const QColor &tint) {
    QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), tint);
    return result;
}

GradientLayer fade(std::initializer_list<std::pair<double, std::optional<double>>> stops) {
    GradientLayer layer;
    const std::optional<QColor> &base = Quillon::appearance().views().main.backgroundColor;
    if (!base) return layer;
    for (const auto &[location, alpha] : stops) {
        QColor color = *base;
        if (alpha) color.setAlphaF(static_cast<float>(*alpha));
        layer.stops.emplace_back(location, color);
    }
    return layer;
}

}  // namespace

Button::Button(QWidget *parent) : QAbstractButton(parent) {}

void Button::setTitleColor(std::optional<QColor> color, State state) {
    titleColors_[index(state)] = std::move(color);
    update();
}

std::optional<QColor> Button::titleColor(State state) const { return titleColors_[index(state)]; }

void Button::setBackgroundImage(std::optional<StretchableImage> image, State state) {
    backgrounds_[index(state)] = std::move(image);
    update();
}

const std::optional<StretchableImage> &Button::backgroundImage(State state) const {
    return backgrounds_[index(state)];
}

void Button::setImage(std::optional<QImage> image) {
    image_ = std::move(image);
    updateGeometry();
    update();
}

void Button::setTintColor(std::optional<QColor> color) {
    tint_ = std::move(color);
    update();
}

namespace {

constexpr int kTitlePadding = 16, kTitlePaddingVertical = 8, kImageToTitle = 6;

QSizeF pointSize(const QImage &image) { return QSizeF(image.size()) / image.devicePixelRatio(); }

}  // namespace

QRectF Button::imageRect() const {
    if (!image_ || image_->isNull()) return {};
    QSizeF size = pointSize(*image_);
    if (text().isEmpty()) {
        if (size.width() > width() || size.height() > height()) size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
        return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    }
    // The image leads the title, the pair centred in the button.
    const double group = size.width() + kImageToTitle + fontMetrics().horizontalAdvance(text());
    return QRectF(QPointF(std::max(0.0, (width() - group) / 2), (height() - size.height()) / 2), size);
}

QSize Button::sizeHint() const {
    QSize size;
    const bool pictured = image_ && !image_->isNull();
    if (pictured) size = pointSize(*image_).toSize();
    if (!text().isEmpty()) {
        const QSize title = fontMetrics().size(Qt::TextSingleLine, text());
        const int imageWidth = pictured ? size.width() + kImageToTitle : 0;
        size = size.expandedTo(
            QSize(imageWidth + title.width() + 2 * kTitlePadding, title.height() + 2 * kTitlePaddingVertical));
    }
    return size;
}

void Button::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const State state = shownState();
    if (const auto &background = backgrounds_[index(state)]) drawStretchable(painter, rect(), *background);
    const QRectF picture = imageRect();
    if (!picture.isEmpty()) painter.drawImage(picture, tint_ ? tinted(*image_, *tint_) : *image_);
    if (!text().isEmpty()) {
        painter.setPen(titleColors_[index(state)].value_or(palette().color(QPalette::ButtonText)));
        painter.setFont(font());
        QRect title = rect();
        if (!picture.isEmpty()) title.setLeft(int(std::ceil(picture.right())) + kImageToTitle);
        painter.drawText(title, (picture.isEmpty() ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter) |
                                    Qt::TextSingleLine,
                         text());
    }
}

View::View(const Quillon::Appearance::ViewAppearance &appearance, bool clipToBounds, QWidget *parent)
    : QWidget(parent), style_(appearance), clips_(clipToBounds) {}

void View::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath outline = roundedOutline(rect(), style_.cornerRadius);
    if (style_.backgroundColor) painter.fillPath(outline, *style_.backgroundColor);
    // A border is drawn only when it has a colour; it lies inside the bounds, as a layer's border does.
    if (style_.borderColor && style_.borderWidth > 0) {
        const double half = style_.borderWidth / 2;
        painter.setPen(QPen(*style_.borderColor, style_.borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedOutline(QRectF(rect()).adjusted(half, half, -half, -half),
                                        std::max(0.0, style_.cornerRadius - half)));
    }
}

void View::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Children are always cut to the rectangle; a clipping panel cuts them to its rounded corners too.
    if (clips_ && style_.cornerRadius > 0)
        setMask(QRegion(roundedOutline(rect(), style_.cornerRadius).toFillPolygon().toPolygon()));
}

QLabel *makeLabel(const std::optional<QString> &text, const Appearance::LabelAppearance &appearance,
                  Qt::Alignment aligment, bool multiline) {
    auto *label = new QLabel();
    label->setTextFormat(Qt::PlainText);
    if (text) label->setText(*text);
    if (appearance.color) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *appearance.color);
        label->setPalette(palette);
    }
    if (appearance.font) label->setFont(*appearance.font);
    label->setAlignment(aligment | Qt::AlignVCenter);
    label->setWordWrap(multiline);
    return label;
}

QLabel *makeH1(const std::optional<QString> &text, Qt::Alignment aligment) {
    return makeLabel(text, Quillon::appearance().labels().h1, aligment, true);
}

QLabel *makeH2(const std::optional<QString> &text, Qt::Alignment aligment) {
    return makeLabel(text, Quillon::appearance().labels().h2, aligment, true);
}

QLabel *makeSubtitle(const std::optional<QString> &text, Qt::Alignment aligment) {
    return makeLabel(text, Quillon::appearance().labels().subtitle, aligment, true);
}

QLabel *makeValue(const std::optional<QString> &text, Qt::Alignment aligment) {
    return makeLabel(text, Quillon::appearance().labels().value, aligment, true);
}

QLabel *makeDots(const std::optional<QString> &text) {
    return makeLabel(text, Quillon::appearance().labels().dotsUnfilled, Qt::AlignLeft, false);
}

QLabel *makeScannerMessage(const std::optional<QString> &text) {
    return makeLabel(text, Quillon::appearance().labels().scannerMessage, Qt::AlignHCenter, true);
}

Button *makeButton(const QString &title, const Appearance::ButtonAppearance &appearance) {
    auto *button = new Button();
    button->setText(title);
    if (appearance.titleFont) button->setFont(*appearance.titleFont);
    button->setTitleColor(appearance.titleColor, Button::State::normal);
    button->setTitleColor(appearance.titleColorPressed, Button::State::highlighted);
    const QColor clear(Qt::transparent);
    button->setBackgroundImage(createImage(appearance.backgroundColor, clear, 0, allCorners, appearance.cornerRadius),
                               Button::State::normal);
    button->setBackgroundImage(
        createImage(appearance.backgroundColorPressed, clear, 0, allCorners, appearance.cornerRadius),
        Button::State::highlighted);
    return button;
}

Button *makePrimary(const QString &title) { return makeButton(title, Quillon::appearance().buttons().primary); }

Button *makeSecondary(const QString &title) { return makeButton(title, Quillon::appearance().buttons().secondary); }

Button *makeTertiary(const QString &title) { return makeButton(title, Quillon::appearance().buttons().tertiary); }

Button *makeImageButton(std::optional<QImage> image, std::optional<QColor> tintColor, int tag) {
    auto *button = new Button();
    button->setContentsMargins(0, 0, 0, 0);
    button->setImage(std::move(image));
    if (tintColor) button->setTintColor(std::move(tintColor));
    button->setTag(tag);
    return button;
}

View *makeView(const Appearance::ViewAppearance &appearance, bool clipToBounds) {
    return new View(appearance, clipToBounds);
}

View *makeDocumentPreviewView() { return makeView(Quillon::appearance().views().documentPreview, true); }
View *makeDimmingView() { return makeView(Quillon::appearance().views().dimmingView, false); }
View *makeModalView() { return makeView(Quillon::appearance().views().modal, true); }
View *makeSlideUpView() { return makeView(Quillon::appearance().views().slideUpView, true); }
View *makeScannerOverlayView() { return makeView(Quillon::appearance().views().scannerOverlay, false); }

void GradientLayer::paint(QPainter &painter) const {
    if (stops.empty() || frame.isEmpty()) return;
    QLinearGradient gradient(frame.topLeft(), frame.bottomLeft());
    for (const auto &[location, color] : stops) gradient.setColorAt(location, color);
    painter.fillRect(frame, gradient);
}

GradientLayer makeButtonsOverlayLayer() { return fade({{0.0, 0.0}, {0.3, 0.95}}); }

GradientLayer makeHeaderLayer() { return fade({{0.0, std::nullopt}, {0.8, 0.95}, {1.0, 0.0}}); }

void shake(QWidget *widget) {
    static const char *const kKey = "shake";
    QPoint origin = widget->pos();
    if (auto *running = widget->findChild<QPropertyAnimation *>(kKey, Qt::FindDirectChildrenOnly)) {
        origin = running->property("origin").toPoint();
        running->setObjectName(QString());
        running->stop();  // deleted later, as it was started
        widget->move(origin);
    }
    auto *animation = new QPropertyAnimation(widget, "pos", widget);
    animation->setObjectName(kKey);
    animation->setProperty("origin", origin);
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::Linear);
    const int offsets[] = {-8, 8, -4, 4, 0};
    for (int i = 0; i < 5; ++i) animation->setKeyValueAt(i / 4.0, origin + QPoint(offsets[i], 0));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void apply(NavigationController &controller, const Appearance::NavigationControllerAppearance &appearance,
           PresentationStyle presentationStyle) {
    controller.setBarStyle({appearance.barTintColor, appearance.tintColor, appearance.backgroundImage,
                            appearance.shadowImage});
    controller.setModalPresentationStyle(presentationStyle);
}

NavigationController *make(Screen *rootVC, const Appearance::NavigationControllerAppearance &appearance,
                           PresentationStyle presentationStyle) {
    auto *controller = new NavigationController();
    if (rootVC) controller->pushViewController(rootVC, false);
    apply(*controller, appearance, presentationStyle);
    return controller;
}

NavigationController *makeMainNC(Screen *rootVC) {
    return make(rootVC, Quillon::appearance().navigationControllers().main, PresentationStyle::fullScreen);
}

NavigationController *makeCameraNC(Screen *rootVC) {
    return make(rootVC, Quillon::appearance().navigationControllers().camera, PresentationStyle::fullScreen);
}

ConfirmingNavigationController *makeConfirmingNC(Screen *, bool signMode) {
    auto *controller = new ConfirmingNavigationController();
    apply(*controller, Quillon::appearance().navigationControllers().main, PresentationStyle::fullScreen);
    controller->setSignMode(signMode);
    return controller;
}

}  // namespace quillon::ui
