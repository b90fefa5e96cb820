// PDF pages on screen over Qt PDF: the page viewer (documents appended as they arrive, one section each,
// then a loading cell), the continuous viewer that asks its owner for one page at a time, and the
// full-screen page preview that grows out of the tapped page and closes when flicked.
#pragma once

#include "ui/Screens.h"

#include <quillon/Foundation.h>
#include <quillon/VessaOperation.h>

#include <QtCore/QPointer>
#include <QtWidgets/QListView>

#include <functional>
#include <memory>
#include <vector>

class QGraphicsOpacityEffect;
class QPdfDocument;
class QTimer;

namespace quillon::ui {

class View;

// A page's size in points at the given width, with its aspect kept. A width that is zero, negative or not
// finite, or a height that is not, gives a zero size: such a page shows white.
QSizeF pageSizeAtWidth(QSizeF pagePoints, double width);
// The preview bitmap of a page: five pixels a point, but never more than 8192 pixels a side or 64 million
// pixels, where the scale is lowered to fit.
QSize previewBitmapSize(QSizeF pagePoints);

// The loading cell: a busy indicator in the middle that turns while active and hides when stopped.
class PDFLoadingCell : public QWidget {
public:
    static constexpr char reuseIdentifier[] = "PDFLoadingCell";
    explicit PDFLoadingCell(QWidget *parent = nullptr);
    bool isActive() const { return active_; }
    void setActive(bool active);
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer *timer_;
    bool active_ = true;
    int step_ = 0;
};

// The list of pages: its content insets keep the pages off the edges and clear of a confirmation bar.
class PagesCollectionView : public QListView {
public:
    using QListView::QListView;
    QMargins contentInsets() const { return viewportMargins(); }
    void setContentInsets(QMargins insets) { setViewportMargins(insets); }
    // The rows that lie in the viewport now, once the list is laid out.
    std::vector<int> visibleRows();
};

class PDFViewController : public Screen {
public:
    static constexpr int kSectionInsetTop = 4, kSectionInsetBottom = 4, kLineSpacing = 10;
    static constexpr double kLoadingIndicatorCellHeight = 40;
    // Which cell a row of the list shows (its cell's identifier, "PDFPageCell" or "PDFLoadingCell").
    static constexpr int kCellIdentifierRole = Qt::UserRole + 1;

    explicit PDFViewController(QWidget *parent = nullptr);
    ~PDFViewController() override;

    // From any thread: the bytes are copied and appended on the main queue, in call order. Bytes that do not
    // load as a PDF are dropped, and the loading cell stops.
    void add(const Data &bytes);
    // Nothing more is coming (the owner has shown why): the loading cell stops and stays, empty.
    void stopLoading();

    PagesCollectionView *pagesCollectionView() const { return pagesCollectionView_; }
    const std::vector<std::shared_ptr<QPdfDocument>> &pdfDocuments() const { return pdfDocuments_; }
    int loadingIndicatorSection() const { return int(pdfDocuments_.size()); }
    double collectionViewContentWidth() const { return collectionViewContentWidth_; }
    bool processing() const { return processing_; }
    // The loading cell of the list as it is now.
    PDFLoadingCell *loadingCell() const { return loadingCell_; }

    // The list as sections of items: one section per document, then the loading section.
    int numberOfSections() const { return loadingIndicatorSection() + 1; }
    int numberOfItems(int section) const;
    QSizeF sizeForItem(int section, int item) const;
    int row(int section, int item) const;
    std::pair<int, int> indexPath(int row) const;
    // Where an item's cell lies in the list's viewport.
    QRect cellRect(int section, int item) const;
    // The pages drawn from their documents (section, item), in order: one entry per drawing.
    const std::vector<std::pair<int, int>> &renderedPages() const;

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    void didSelectItem(int section, int item);

protected:
    void setProcessing(bool processing);
    // The loading cell takes `processing` again.
    void reloadLoadingSection();
    // Before a cell comes into view (after each reload, for every cell then in view).
    virtual void willDisplayCell(int section, int item) {
        (void)section;
        (void)item;
    }
    // The main-queue half of add: on the GUI thread.
    void append(const QByteArray &bytes);
    // What add's blocks hold instead of the screen, which may be gone when they run.
    const std::shared_ptr<QPointer<PDFViewController>> &guard() const { return self_; }

private:
    class Model;
    class PageCell;
    void configureViews();
    void reloadData();
    void displayVisibleCells();

    PagesCollectionView *pagesCollectionView_;
    Model *model_;
    PageCell *pageCell_;
    PDFLoadingCell *loadingCell_ = nullptr;
    std::vector<std::shared_ptr<QPdfDocument>> pdfDocuments_;
    double collectionViewContentWidth_ = 0;
    bool processing_ = true;
    std::vector<int> displayed_;  // the rows in view at the last look
    std::vector<std::pair<int, int>> rendered_;
    std::shared_ptr<QPointer<PDFViewController>> self_;
};

// Shows a document one page at a time: each answer of the owner's handler is one more section, and the
// next page is asked for when the last one comes into view.
class ContinuousPDFViewController : public PDFViewController {
public:
    explicit ContinuousPDFViewController(QWidget *parent = nullptr);

    long long totalPagesCount() const { return totalPagesCount_; }
    bool requested() const { return requested_; }
    // Called on the GUI thread with the page offset to fetch; the owner answers with add.
    std::function<void(long long offset)> onRequestData;

    // From any thread. The total and the end of the request take effect on the GUI thread, just before the
    // page is appended; a negative total counts as 0.
    void add(const VessaRawPDFData &data);

    void viewDidAppear(bool animated) override;

protected:
    void willDisplayCell(int section, int item) override;

private:
    void requestData(long long offset);

    long long totalPagesCount_ = 0;
    bool requested_ = false;
};

enum class PanState { began, changed, ended, cancelled };

// Turns mouse drags over a widget into a pan: began at the first move, changed at each later one, ended at
// the release, each with the translation from the press and the latest velocity, in points a second.
class PanGestureRecognizer : public QObject {
public:
    using Handler = std::function<void(PanState, QPointF translation, QPointF velocity)>;
    explicit PanGestureRecognizer(QWidget *view);
    Handler handler;
    // Where the pointer was at the latest event, in global coordinates.
    QPointF globalPosition() const { return last_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *view_;
    std::optional<QPointF> start_;
    bool began_ = false;
    QPointF last_;
    quint64 lastTime_ = 0;
    QPointF velocity_;
};

// One page of a shared document, full screen over a dimmed background; zoomable from 1 to 5 times, and
// closed by a flick up or down.
class PDFPagePreviewViewController : public Screen {
public:
    static constexpr double kMinimumZoomScale = 1.0, kMaximumZoomScale = 5.0;
    static constexpr double kDismissVelocity = 1500;  // points a second

    // pageBounds: the tapped page's rectangle in global coordinates.
    PDFPagePreviewViewController(std::shared_ptr<QPdfDocument> document, int pageIndex, QRectF pageBounds,
                                 QWidget *parent = nullptr);

    QRectF pageBounds() const { return pageBounds_; }
    double maxTranslation() const { return maxTranslation_; }
    double zoomScale() const;
    void setZoomScale(double scale);
    double overlayAlpha() const;
    void setOverlayAlpha(double alpha);
    QWidget *overlayView() const;
    QWidget *pageImageView() const;
    // The vertical translation of the page image (a drag moves it).
    double pageTranslation() const;
    const QImage &pageImage() const;
    // How many times a page was drawn into a bitmap.
    int pageRenders() const { return renders_; }
    PanGestureRecognizer *panGestureRecognizer() const { return panGestureRecognizer_; }

    void pan(PanState state, QPointF translation, QPointF velocity);

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    class PageImageView;
    friend class PDFPagePreviewAnimationController;
    void renderImage();

    std::shared_ptr<QPdfDocument> document_;
    int pageIndex_;
    QRectF pageBounds_;
    View *overlayView_;
    QGraphicsOpacityEffect *overlayOpacity_;
    PageImageView *pageImageView_;
    PanGestureRecognizer *panGestureRecognizer_;
    double maxTranslation_ = 0;
    int renders_ = 0;
    bool transitioning_ = false;
};

// Grows the page image from its place in the list to the whole screen while the background dims in, or
// shrinks it back there while the background fades out: 0.2 s, easing in and out.
class PDFPagePreviewAnimationController : public TransitionAnimator {
public:
    static constexpr int kDurationMilliseconds = 200;
    explicit PDFPagePreviewAnimationController(bool presenting) : presenting_(presenting) {}
    bool presenting() const { return presenting_; }
    void animateTransition(TransitionContext &context) override;

private:
    const bool presenting_;
};

}  // namespace quillon::ui
