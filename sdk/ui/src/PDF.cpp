// The PDF page viewer, the continuous viewer and the page preview over Qt PDF.
#include "ui/PDF.h"

#include "ui/ConfirmingNavigationController.h"
#include "ui/Factories.h"

#include <dispatch/dispatch_queue.h>

#include <QtCore/QAbstractListModel>
#include <QtCore/QBuffer>
#include <QtCore/QParallelAnimationGroup>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtPdf/QPdfDocument>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyledItemDelegate>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillon::ui {
namespace {

constexpr int kContentInsetVertical = 4, kContentInsetHorizontal = 8;
constexpr double kPreviewMaximumSide = 8192, kPreviewMaximumPixels = 64e6;
constexpr int kRestoreMilliseconds = 300;

bool Positive(double value) { return std::isfinite(value) && value > 0; }

// A PDF starts with its header and ends with its end-of-file marker, each within 1024 bytes of its end of the
// file. Bytes without them are refused here: Qt PDF keeps part of every failed load for good.
bool LooksLikePdf(const QByteArray &bytes) {
    constexpr qsizetype kWindow = 1024;
    return bytes.left(kWindow).contains("%PDF-") && bytes.right(kWindow).contains("%%EOF");
}

QByteArray Copy(const Data &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

}  // namespace

QSizeF pageSizeAtWidth(QSizeF pagePoints, double width) {
    if (!Positive(pagePoints.width()) || !std::isfinite(pagePoints.height()) || pagePoints.height() < 0 ||
        !Positive(width))
        return {};
    return {width, pagePoints.height() * (width / pagePoints.width())};
}

QSize previewBitmapSize(QSizeF pagePoints) {
    const double width = pagePoints.width(), height = pagePoints.height();
    if (!Positive(width) || !Positive(height)) return {};
    const double scale = std::min({PDFPagePreviewViewController::kMaximumZoomScale, kPreviewMaximumSide / width,
                                   kPreviewMaximumSide / height, std::sqrt(kPreviewMaximumPixels / (width * height))});
    // A hair of slack, so that a side scaled exactly to the limit is not floored one pixel short.
    return {std::max(1, int(std::floor(width * scale + 1e-6))), std::max(1, int(std::floor(height * scale + 1e-6)))};
}

// The loading cell -----------------------------------------------------------------------------------------

PDFLoadingCell::PDFLoadingCell(QWidget *parent) : QWidget(parent), timer_(new QTimer(this)) {
    setObjectName(QString::fromLatin1(reuseIdentifier));
    // A tap on the loading cell reaches the list, which ignores it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_->setInterval(100);
    QObject::connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 8;
        update();
    });
}

void PDFLoadingCell::setActive(bool active) {
    active_ = active;
    if (active)
        timer_->start();
    else
        timer_->stop();
    update();
}

bool PDFLoadingCell::isAnimating() const { return timer_->isActive(); }

void PDFLoadingCell::paintEvent(QPaintEvent *) {
    // Stopped, the indicator hides.
    if (!isAnimating()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect().center());
    for (int spoke = 0; spoke < 8; ++spoke) {
        QColor grey(Qt::gray);
        grey.setAlphaF(0.25 + 0.75 * ((spoke + 8 - step_) % 8) / 7.0);
        painter.setPen(QPen(grey, 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -5), QPointF(0, -9));
        painter.rotate(45);
    }
}

std::vector<int> PagesCollectionView::visibleRows() {
    executeDelayedItemsLayout();
    std::vector<int> rows;
    if (!model()) return rows;
    for (int row = 0; row < model()->rowCount(); ++row)
        if (visualRect(model()->index(row, 0)).intersects(viewport()->rect())) rows.push_back(row);
    return rows;
}

// The page viewer ------------------------------------------------------------------------------------------

// Draws a page row: the page's picture from its document, white first, at the cell's size in device pixels,
// every time the row is painted. Nothing is rendered ahead and no picture is kept.
class PDFViewController::PageCell : public QStyledItemDelegate {
public:
    static constexpr char reuseIdentifier[] = "PDFPageCell";

    explicit PageCell(PDFViewController &owner) : QStyledItemDelegate(&owner), owner_(owner) {}

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override {
        const auto [section, item] = owner_.indexPath(index.row());
        const auto [above, below] = spacing(section, item);
        const QSizeF size = owner_.sizeForItem(section, item);
        return {int(std::lround(owner_.collectionViewContentWidth())), above + int(std::lround(size.height())) + below};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const auto [section, item] = owner_.indexPath(index.row());
        if (section == owner_.loadingIndicatorSection()) return;  // the loading cell draws itself
        const QRect rect = cellIn(option.rect, section, item);
        if (rect.isEmpty()) return;
        const Appearance::ViewAppearance &style = Quillon::appearance().views().pdfPage;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        outline.addRoundedRect(QRectF(rect), style.cornerRadius, style.cornerRadius);
        painter->setClipPath(outline, Qt::IntersectClip);
        painter->fillRect(rect, Qt::white);
        const std::shared_ptr<QPdfDocument> &document = owner_.pdfDocuments_[size_t(section)];
        const qreal ratio = painter->device()->devicePixelRatioF();
        QImage page = document->render(item, (QSizeF(rect.size()) * ratio).toSize());
        owner_.rendered_.emplace_back(section, item);
        page.setDevicePixelRatio(ratio);
        painter->drawImage(rect.topLeft(), page);
        if (style.borderColor && style.borderWidth > 0) {
            painter->setPen(QPen(*style.borderColor, style.borderWidth));
            painter->setBrush(Qt::NoBrush);
            const double half = style.borderWidth / 2;
            painter->drawRoundedRect(QRectF(rect).adjusted(half, half, -half, -half), style.cornerRadius,
                                     style.cornerRadius);
        }
        painter->restore();
    }

    // The spacing above and below the item inside its row.
    std::pair<int, int> spacing(int section, int item) const {
        const int above = item == 0 ? kSectionInsetTop : kLineSpacing;
        const int below = item == owner_.numberOfItems(section) - 1 ? kSectionInsetBottom : 0;
        return {above, below};
    }

    QRect cellIn(const QRect &row, int section, int item) const {
        const QSizeF size = owner_.sizeForItem(section, item);
        return QRect(row.left(), row.top() + spacing(section, item).first, int(std::lround(size.width())),
                     int(std::lround(size.height())));
    }

private:
    PDFViewController &owner_;
};

// The sections flattened into rows. A row holds its item and the section's spacing around it: the top inset
// above a section's first item, the line spacing above every other, the bottom inset below its last.
class PDFViewController::Model : public QAbstractListModel {
public:
    explicit Model(PDFViewController &owner) : QAbstractListModel(&owner), owner_(owner) {}
    void reset() {
        beginResetModel();
        endResetModel();
    }
    void relayout() { emit layoutChanged(); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        if (parent.isValid()) return 0;
        int rows = 0;
        for (int section = 0; section < owner_.numberOfSections(); ++section) rows += owner_.numberOfItems(section);
        return rows;
    }

    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid() || role != kCellIdentifierRole) return {};
        return QString::fromLatin1(owner_.indexPath(index.row()).first == owner_.loadingIndicatorSection()
                                       ? PDFLoadingCell::reuseIdentifier
                                       : PageCell::reuseIdentifier);
    }

private:
    PDFViewController &owner_;
};

PDFViewController::PDFViewController(QWidget *parent)
    : Screen(parent),
      pagesCollectionView_(new PagesCollectionView(this)),
      model_(new Model(*this)),
      pageCell_(new PageCell(*this)),
      self_(std::make_shared<QPointer<PDFViewController>>(this)) {}

PDFViewController::~PDFViewController() { *self_ = nullptr; }

void PDFViewController::add(const Data &bytes) {
    DispatchQueue::main().async([self = self_, bytes = Copy(bytes)] {
        if (*self) (*self)->append(bytes);
    });
}

void PDFViewController::append(const QByteArray &bytes) {
    // Bytes that cannot be shown end the wait all the same: an indicator turning for them would never stop.
    if (!LooksLikePdf(bytes)) return stopLoading();
    auto document = std::make_shared<QPdfDocument>();
    auto *buffer = new QBuffer(document.get());
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    document->load(buffer);
    if (document->status() != QPdfDocument::Status::Ready) return stopLoading();
    pdfDocuments_.push_back(std::move(document));
    processing_ = false;
    reloadData();
}

int PDFViewController::numberOfItems(int section) const {
    if (section == loadingIndicatorSection()) return 1;
    if (section < 0 || section > loadingIndicatorSection()) return 0;
    return std::max(0, pdfDocuments_[size_t(section)]->pageCount());
}

QSizeF PDFViewController::sizeForItem(int section, int item) const {
    if (section == loadingIndicatorSection()) return {collectionViewContentWidth_, kLoadingIndicatorCellHeight};
    if (item < 0 || item >= numberOfItems(section)) return {};
    return pageSizeAtWidth(pdfDocuments_[size_t(section)]->pagePointSize(item), collectionViewContentWidth_);
}

int PDFViewController::row(int section, int item) const {
    int row = 0;
    for (int before = 0; before < section; ++before) row += numberOfItems(before);
    return row + item;
}

std::pair<int, int> PDFViewController::indexPath(int row) const {
    for (int section = 0; section < numberOfSections(); ++section) {
        if (row < numberOfItems(section)) return {section, row};
        row -= numberOfItems(section);
    }
    return {-1, -1};
}

QRect PDFViewController::cellRect(int section, int item) const {
    pagesCollectionView_->visibleRows();  // lays the list out first
    const QRect rowRect = pagesCollectionView_->visualRect(model_->index(row(section, item), 0));
    return pageCell_->cellIn(rowRect, section, item);
}

const std::vector<std::pair<int, int>> &PDFViewController::renderedPages() const { return rendered_; }

void PDFViewController::viewDidLoad() { configureViews(); }

void PDFViewController::configureViews() {
    PagesCollectionView *list = pagesCollectionView_;
    list->setObjectName(QStringLiteral("pagesCollectionView"));
    list->setFrameShape(QFrame::NoFrame);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setUniformItemSizes(false);
    list->setSpacing(0);
    list->setContentInsets(
        {kContentInsetHorizontal, kContentInsetVertical, kContentInsetHorizontal, kContentInsetVertical});
    QPalette palette = list->palette();
    if (const auto &color = Quillon::appearance().views().pdfDocument.backgroundColor) {
        palette.setColor(QPalette::Base, *color);
        palette.setColor(QPalette::Window, *color);
    }
    list->setPalette(palette);
    list->setAutoFillBackground(true);
    list->setItemDelegate(pageCell_);
    list->setModel(model_);
    QObject::connect(list, &QAbstractItemView::clicked, this, [this](const QModelIndex &index) {
        const auto [section, item] = indexPath(index.row());
        didSelectItem(section, item);
    });
    QObject::connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { displayVisibleCells(); });
    reloadData();
}

void PDFViewController::viewDidLayoutSubviews() {
    const QMargins safe = safeAreaInsets();
    pagesCollectionView_->setGeometry(rect().marginsRemoved(safe));
    if (auto *confirming = dynamic_cast<ConfirmingNavigationController *>(navigationController())) {
        QMargins insets = pagesCollectionView_->contentInsets();
        insets.setBottom(int(std::lround(confirming->buttonsOverlayHeight())));
        pagesCollectionView_->setContentInsets(insets);
    }
    const QMargins insets = pagesCollectionView_->contentInsets();
    const double width = std::max(0, pagesCollectionView_->width() - insets.left() - insets.right());
    // The items' sizes follow the width, so a new width lays the list out again.
    if (width != collectionViewContentWidth_) {
        collectionViewContentWidth_ = width;
        model_->relayout();
        QMetaObject::invokeMethod(
            this, [this] { displayVisibleCells(); }, Qt::QueuedConnection);
    }
}

void PDFViewController::reloadData() {
    model_->reset();
    displayed_.clear();
    loadingCell_ = new PDFLoadingCell;
    pagesCollectionView_->setIndexWidget(model_->index(model_->rowCount() - 1, 0), loadingCell_);
    reloadLoadingSection();
    QMetaObject::invokeMethod(
        this, [this] { displayVisibleCells(); }, Qt::QueuedConnection);
}

void PDFViewController::setProcessing(bool processing) { processing_ = processing; }

void PDFViewController::stopLoading() {
    setProcessing(false);
    reloadLoadingSection();
}

void PDFViewController::reloadLoadingSection() {
    if (loadingCell_) loadingCell_->setActive(processing_);
}

void PDFViewController::displayVisibleCells() {
    if (!isVisible()) return;
    const std::vector<int> rows = pagesCollectionView_->visibleRows();
    const std::vector<int> before = std::exchange(displayed_, rows);
    for (const int row : rows)
        if (std::find(before.begin(), before.end(), row) == before.end()) {
            const auto [section, item] = indexPath(row);
            willDisplayCell(section, item);
        }
}

void PDFViewController::didSelectItem(int section, int item) {
    if (section < 0 || section >= loadingIndicatorSection() || item >= numberOfItems(section)) return;
    const QRect cell = cellRect(section, item);
    if (cell.isEmpty()) return;
    const QRectF bounds(pagesCollectionView_->viewport()->mapToGlobal(QPointF(cell.topLeft())), QSizeF(cell.size()));
    present(new PDFPagePreviewViewController(pdfDocuments_[size_t(section)], item, bounds), true);
}

// The continuous viewer ------------------------------------------------------------------------------------

ContinuousPDFViewController::ContinuousPDFViewController(QWidget *parent) : PDFViewController(parent) {}

void ContinuousPDFViewController::add(const VessaRawPDFData &data) {
    const long long total = std::max<long long>(0, data.totalPageCount);
    DispatchQueue::main().async([self = guard(), bytes = Copy(data.data), total] {
        auto *screen = static_cast<ContinuousPDFViewController *>(self->data());
        if (!screen) return;
        screen->totalPagesCount_ = total;
        screen->requested_ = false;
        screen->append(bytes);
    });
}

void ContinuousPDFViewController::viewDidAppear(bool animated) {
    PDFViewController::viewDidAppear(animated);
    requestData(0);
}

void ContinuousPDFViewController::willDisplayCell(int section, int) {
    const long long held = static_cast<long long>(pdfDocuments().size());
    if (section != held - 1 || held >= totalPagesCount_ || requested_) return;
    requestData(held);
    setProcessing(true);
    reloadLoadingSection();
}

void ContinuousPDFViewController::requestData(long long offset) {
    requested_ = true;
    if (onRequestData) onRequestData(offset);
}

// The page preview -----------------------------------------------------------------------------------------

PanGestureRecognizer::PanGestureRecognizer(QWidget *view) : QObject(view), view_(view) {
    view->installEventFilter(this);
}

bool PanGestureRecognizer::eventFilter(QObject *, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        start_ = last_ = mouse->globalPosition();
        lastTime_ = mouse->timestamp();
        velocity_ = {};
        began_ = false;
        return true;
    }
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
        if (!start_) return false;
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF at = mouse->globalPosition();
        if (mouse->timestamp() > lastTime_) velocity_ = (at - last_) * 1000.0 / double(mouse->timestamp() - lastTime_);
        last_ = at;
        lastTime_ = mouse->timestamp();
        const QPointF translation = at - *start_;
        if (event->type() == QEvent::MouseMove) {
            if (handler) handler(began_ ? PanState::changed : PanState::began, translation, velocity_);
            began_ = true;
        } else {
            if (began_ && handler) handler(PanState::ended, translation, velocity_);
            start_.reset();
        }
        return true;
    }
    default:
        return false;
    }
}

// The page bitmap, fitted into the view with its aspect kept, zoomed about the middle and moved by a drag.
class PDFPagePreviewViewController::PageImageView : public QWidget {
public:
    explicit PageImageView(PDFPagePreviewViewController &owner) : QWidget(&owner), owner_(owner) {
        setObjectName(QStringLiteral("pageImageView"));
    }
    QImage image;
    double zoom = 1;
    double translation = 0;

    void setTranslation(double value) {
        translation = value;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        if (image.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(size()) * zoom, Qt::KeepAspectRatio);
        const QPointF centre = QRectF(rect()).center() + QPointF(0, translation);
        painter.drawImage(QRectF(centre - QPointF(fitted.width(), fitted.height()) / 2, fitted), image);
    }
    void wheelEvent(QWheelEvent *event) override {
        owner_.setZoomScale(owner_.zoomScale() * std::pow(1.0015, event->angleDelta().y()));
        event->accept();
    }
    bool event(QEvent *event) override {
        if (event->type() == QEvent::NativeGesture) {
            const auto *gesture = static_cast<QNativeGestureEvent *>(event);
            if (gesture->gestureType() == Qt::ZoomNativeGesture) {
                owner_.setZoomScale(owner_.zoomScale() * (1 + gesture->value()));
                return true;
            }
        }
        return QWidget::event(event);
    }

private:
    PDFPagePreviewViewController &owner_;
};

namespace {
class PreviewTransitions final : public TransitioningDelegate {
public:
    std::shared_ptr<TransitionAnimator> animatorForPresented(Screen *, Screen *) override {
        return std::make_shared<PDFPagePreviewAnimationController>(true);
    }
    std::shared_ptr<TransitionAnimator> animatorForDismissed(Screen *) override {
        return std::make_shared<PDFPagePreviewAnimationController>(false);
    }
};
}  // namespace

PDFPagePreviewViewController::PDFPagePreviewViewController(std::shared_ptr<QPdfDocument> document, int pageIndex,
                                                           QRectF pageBounds, QWidget *parent)
    : Screen(parent),
      document_(std::move(document)),
      pageIndex_(pageIndex),
      pageBounds_(pageBounds),
      overlayView_(makeDimmingView()),
      overlayOpacity_(new QGraphicsOpacityEffect(overlayView_)),
      pageImageView_(nullptr),
      panGestureRecognizer_(new PanGestureRecognizer(this)) {
    // Over the current context: the list stays beneath, and this screen animates itself in and out.
    setModalPresentationStyle(PresentationStyle::custom);
    setTransitioningDelegate(std::make_shared<PreviewTransitions>());
    overlayView_->setParent(this);
    overlayView_->setObjectName(QStringLiteral("overlayView"));
    overlayView_->setGraphicsEffect(overlayOpacity_);
    pageImageView_ = new PageImageView(*this);
    panGestureRecognizer_->handler = [this](PanState state, QPointF translation, QPointF velocity) {
        pan(state, translation, velocity);
    };
}

double PDFPagePreviewViewController::zoomScale() const { return pageImageView_->zoom; }

void PDFPagePreviewViewController::setZoomScale(double scale) {
    pageImageView_->zoom = std::clamp(scale, kMinimumZoomScale, kMaximumZoomScale);
    pageImageView_->update();
}

double PDFPagePreviewViewController::overlayAlpha() const { return overlayOpacity_->opacity(); }
void PDFPagePreviewViewController::setOverlayAlpha(double alpha) { overlayOpacity_->setOpacity(alpha); }
QWidget *PDFPagePreviewViewController::overlayView() const { return overlayView_; }
QWidget *PDFPagePreviewViewController::pageImageView() const { return pageImageView_; }
double PDFPagePreviewViewController::pageTranslation() const { return pageImageView_->translation; }
const QImage &PDFPagePreviewViewController::pageImage() const { return pageImageView_->image; }

void PDFPagePreviewViewController::viewDidLoad() {
    renderImage();
    maxTranslation_ = 0.25 * height();
}

void PDFPagePreviewViewController::viewDidLayoutSubviews() {
    overlayView_->setGeometry(rect());
    if (!transitioning_) pageImageView_->setGeometry(rect());
}

void PDFPagePreviewViewController::renderImage() {
    const QSize pixels = previewBitmapSize(document_->pagePointSize(pageIndex_));
    if (pixels.isEmpty()) return;
    QImage image(pixels, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QImage page = document_->render(pageIndex_, pixels);
    ++renders_;
    QPainter(&image).drawImage(0, 0, page);
    pageImageView_->image = std::move(image);
}

void PDFPagePreviewViewController::pan(PanState state, QPointF translation, QPointF velocity) {
    if (zoomScale() != 1.0) return;
    switch (state) {
    case PanState::began:
    case PanState::changed: {
        const double t = translation.y();
        const double share = maxTranslation_ > 0 ? std::abs(t / maxTranslation_) : (t == 0 ? 0 : 1);
        pageImageView_->setTranslation(t);
        setOverlayAlpha(1 - std::min(share, 1.0));
        break;
    }
    case PanState::ended: {
        if (std::abs(velocity.y()) > kDismissVelocity) {
            dismiss(true);
            return;
        }
        auto *restore = new QParallelAnimationGroup(this);
        auto *slide = new QVariantAnimation(restore);
        slide->setDuration(kRestoreMilliseconds);
        slide->setEasingCurve(QEasingCurve::InOutQuad);
        slide->setStartValue(pageImageView_->translation);
        slide->setEndValue(0.0);
        QObject::connect(slide, &QVariantAnimation::valueChanged, pageImageView_,
                         [view = pageImageView_](const QVariant &value) { view->setTranslation(value.toDouble()); });
        auto *fade = new QPropertyAnimation(overlayOpacity_, "opacity", restore);
        fade->setDuration(kRestoreMilliseconds);
        fade->setEasingCurve(QEasingCurve::InOutQuad);
        fade->setEndValue(1.0);
        restore->addAnimation(slide);
        restore->addAnimation(fade);
        restore->start(QAbstractAnimation::DeleteWhenStopped);
        break;
    }
    case PanState::cancelled:
        break;
    }
}

void PDFPagePreviewAnimationController::animateTransition(TransitionContext &context) {
    auto *screen = dynamic_cast<PDFPagePreviewViewController *>(presenting_ ? context.to() : context.from());
    if (!screen) return;
    if (screen->parentWidget() != context.containerView()) screen->setParent(context.containerView());
    screen->show();
    QWidget *image = screen->pageImageView();
    const QRect inList =
        QRectF(screen->mapFromGlobal(screen->pageBounds().topLeft()), screen->pageBounds().size()).toAlignedRect();
    // A dragged page shrinks from where the drag left it.
    const QRect start =
        presenting_ ? inList : image->geometry().translated(0, int(std::lround(screen->pageTranslation())));
    const QRect end = presenting_ ? screen->rect() : inList;
    screen->pageImageView_->setTranslation(0);
    image->setGeometry(start);
    if (presenting_) screen->setOverlayAlpha(0);
    screen->transitioning_ = true;

    auto *group = new QParallelAnimationGroup(screen);
    auto *grow = new QPropertyAnimation(image, "geometry", group);
    grow->setDuration(kDurationMilliseconds);
    grow->setEasingCurve(QEasingCurve::InOutQuad);
    grow->setStartValue(start);
    grow->setEndValue(end);
    auto *dim = new QPropertyAnimation(screen->overlayOpacity_, "opacity", group);
    dim->setDuration(kDurationMilliseconds);
    dim->setEasingCurve(QEasingCurve::InOutQuad);
    dim->setEndValue(presenting_ ? 1.0 : 0.0);
    group->addAnimation(grow);
    group->addAnimation(dim);
    QObject::connect(group, &QAbstractAnimation::finished, screen, [screen, &context] {
        screen->transitioning_ = false;
        context.completeTransition(true);
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace quillon::ui
