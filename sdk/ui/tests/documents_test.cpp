// Documents and PDF pages on screen: the document preview and the documents list, the page viewer over PDFs
// written by Qt's own PDF writer (a code base apart from the reader), the continuous viewer's requests, and
// the page preview's transition, drag and bitmap. Each screen and state is saved as a PNG.
#include "ui/ConfirmingNavigationController.h"
#include "ui/Documents.h"
#include "ui/PDF.h"
#include "ui/Widgets.h"

#include <dispatch/dispatch_queue.h>
#include <scripted_user.h>

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPdfWriter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextLayout>
#include <QtPdf/QPdfDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtTest/QSpontaneKeyEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

namespace pdf_screens_test {
namespace {

using namespace quillon;
using namespace quillon::ui;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

// A PDF of the given pages (sizes in points), each with a red rectangle 100 × 50 points at (20, 30).
Data WritePdf(const std::vector<QSizeF> &pages) {
    QByteArray bytes;
    {
        QBuffer out(&bytes);
        out.open(QIODevice::WriteOnly);
        QPdfWriter writer(&out);
        writer.setResolution(72);  // a device unit is a point
        writer.setPageMargins(QMarginsF());
        writer.setPageSize(QPageSize(pages.at(0), QPageSize::Point));
        QPainter painter(&writer);
        for (size_t i = 0; i < pages.size(); ++i) {
            if (i > 0) {
                writer.setPageSize(QPageSize(pages[i], QPageSize::Point));
                writer.newPage();
            }
            painter.fillRect(QRectF(20, 30, 100, 50), Qt::red);
        }
    }
    return Data(bytes.begin(), bytes.end());
}

const QSizeF kLetter(612, 792), kA4(595, 842), kBand(612, 100);
// A page whose 5× bitmap is quick to render, for the tests of the preview's motion.
const QSizeF kSmall(60, 80);
constexpr int kSmallPage = 2;

Data NotAPdf() {
    const std::string text = "%PDF? no: plain text";
    return Data(text.begin(), text.end());
}

Data CutInHalf(Data pdf) {
    pdf.resize(pdf.size() / 2);
    return pdf;
}

// The main queue has run everything queued so far, and so has the event loop behind it.
void Settle() {
    bool queued = false, posted = false;
    DispatchQueue::main().async([&] { queued = true; });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return queued; }));
    QMetaObject::invokeMethod(
        qApp, [&] { posted = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return posted; }));
}

struct Stage {
    WindowHost host;
    Screen *root = new Screen();
    Stage() {
        host.resize(375, 667);
        host.setRootScreen(root);
        host.show();
    }
    // Presents the screen in a plain navigation controller and waits until it has appeared.
    template <class S>
    QPointer<S> show(S *screen) {
        root->present(makeMainNC(screen), false);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return screen->isVisible(); }));
        Settle();
        return screen;
    }
};

QString CellIdentifier(PDFViewController &viewer, int section, int item) {
    return viewer.pagesCollectionView()
        ->model()
        ->index(viewer.row(section, item), 0)
        .data(PDFViewController::kCellIdentifierRole)
        .toString();
}

// The page viewer ------------------------------------------------------------------------------------------

TEST(PDFViewer, DocumentsBecomeSectionsInCallOrderAndBytesThatAreNoPDFOnlyStopTheIndicator) {
    Stage stage;
    QPointer<PDFViewController> viewer = stage.show(new PDFViewController());
    saveGrab(&stage.host, "empty");
    EXPECT_EQ(viewer->numberOfSections(), 1);
    EXPECT_EQ(viewer->sizeForItem(0, 0).height(), 40);
    EXPECT_EQ(CellIdentifier(*viewer, 0, 0), "PDFLoadingCell");
    EXPECT_TRUE(viewer->loadingCell()->isAnimating());

    // Bytes that cannot be shown add nothing, and nothing more is awaited for them.
    for (const Data &bad : {NotAPdf(), CutInHalf(WritePdf({kLetter, kLetter}))}) {
        viewer->add(bad);
        Settle();
        EXPECT_EQ(viewer->numberOfSections(), 1);
        EXPECT_FALSE(viewer->processing());
        EXPECT_FALSE(viewer->loadingCell()->isAnimating());
    }

    viewer->add(WritePdf({kLetter, kLetter, kLetter}));
    viewer->add(WritePdf({kA4}));
    Settle();
    ASSERT_EQ(viewer->numberOfSections(), 3);
    EXPECT_EQ(viewer->numberOfItems(0), 3);
    EXPECT_EQ(viewer->numberOfItems(1), 1);
    EXPECT_EQ(CellIdentifier(*viewer, 0, 2), "PDFPageCell");
    EXPECT_EQ(CellIdentifier(*viewer, 2, 0), "PDFLoadingCell");
    EXPECT_FALSE(viewer->processing());
    EXPECT_FALSE(viewer->loadingCell()->isAnimating());
    EXPECT_EQ(viewer->pdfDocuments()[1]->pagePointSize(0).toSize(), kA4.toSize()) << "in call order";

    // Letter on a list 375 wide: 359 × 792 · 359 / 612.
    EXPECT_EQ(viewer->collectionViewContentWidth(), 359);
    EXPECT_EQ(viewer->sizeForItem(0, 0).width(), 359);
    EXPECT_NEAR(viewer->sizeForItem(0, 0).height(), 464.59, 0.01);
    // Ten points between pages, two section insets of four between sections.
    EXPECT_EQ(viewer->cellRect(0, 1).top() - viewer->cellRect(0, 0).bottom() - 1, 10);
    EXPECT_EQ(viewer->cellRect(1, 0).top() - viewer->cellRect(0, 2).bottom() - 1, 8);
    EXPECT_EQ(viewer->cellRect(0, 0).top(), 4);
    saveGrab(&stage.host, "pages");
}

TEST(PDFViewer, ABadMediaBoxOrANarrowListGivesAZeroSizeAndNeverANegativeOne) {
    struct Row {
        QSizeF page;
        double width;
        QSizeF size;
    };
    const double nan = std::nan("");
    for (const Row &row : std::vector<Row>{{kLetter, 359, {359, 792 * 359 / 612.0}},
                                           {{0, 792}, 359, {}},
                                           {{-612, 792}, 359, {}},
                                           {{nan, 792}, 359, {}},
                                           {{612, nan}, 359, {}},
                                           {kLetter, 0, {}}}) {
        SCOPED_TRACE(row.page.width());
        EXPECT_EQ(pageSizeAtWidth(row.page, row.width), row.size);
    }
    WindowHost host;
    host.resize(12, 300);
    auto *viewer = new PDFViewController();
    host.setRootScreen(viewer);
    host.show();
    EXPECT_EQ(viewer->collectionViewContentWidth(), 0);
}

TEST(PDFViewer, AddsFromEightThreadsAreAllAppendedEachThreadsInCallOrder) {
    Stage stage;
    QPointer<PDFViewController> viewer = stage.show(new PDFViewController());
    constexpr int kThreads = 8, kEach = 3;
    // Thread t's k-th document has k + 1 pages of width 100 + t.
    std::vector<std::vector<Data>> documents(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kEach; ++k) documents[t].push_back(WritePdf(std::vector<QSizeF>(k + 1, {100.0 + t, 50})));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (const Data &pdf : documents[t]) viewer->add(pdf);
        });
    for (std::thread &thread : threads) thread.join();
    Settle();
    ASSERT_EQ(viewer->pdfDocuments().size(), size_t(kThreads * kEach));
    std::vector<int> seen(kThreads, 0);
    for (const auto &document : viewer->pdfDocuments()) {
        const int t = int(document->pagePointSize(0).width()) - 100;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(document->pageCount(), ++seen[size_t(t)]) << "thread " << t << " out of order";
    }
}

TEST(PDFViewer, OnlyThePagesInViewAreRendered) {
    Stage stage;
    QPointer<PDFViewController> viewer = stage.show(new PDFViewController());
    viewer->add(WritePdf(std::vector<QSizeF>(50, kLetter)));
    Settle();
    PagesCollectionView *list = viewer->pagesCollectionView();
    const auto drawn = [&] {
        list->viewport()->repaint();
        std::set<int> pages;
        for (const auto &[section, item] : viewer->renderedPages()) pages.insert(item);
        return pages;
    };
    const std::set<int> atTop = drawn();
    EXPECT_EQ(atTop, (std::set<int>{0, 1})) << "two pages of 465 points fill 659";
    list->scrollTo(list->model()->index(viewer->row(0, 25), 0), QAbstractItemView::PositionAtTop);
    const std::set<int> after = drawn();
    EXPECT_TRUE(after.count(25));
    EXPECT_LE(after.size(), 5u);
    EXPECT_EQ(*after.rbegin(), 26) << "nothing below the view is drawn ahead";
}

TEST(PDFViewer, ATapOnAPagePresentsItsPreviewFromThePageAndATapOnTheLoadingCellDoesNothing) {
    Stage stage;
    QPointer<PDFViewController> viewer = stage.show(new PDFViewController());
    viewer->add(WritePdf({kBand}));
    Settle();
    QWidget *viewport = viewer->pagesCollectionView()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, viewer->cellRect(1, 0).center());
    EXPECT_EQ(viewer->presentedScreen(), nullptr);
    const QRect page = viewer->cellRect(0, 0);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, page.center());
    auto *preview = dynamic_cast<PDFPagePreviewViewController *>(viewer->presentedScreen());
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->pageBounds(), QRectF(viewport->mapToGlobal(QPointF(page.topLeft())), QSizeF(page.size())));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return preview->overlayAlpha() == 1.0; }));
    saveGrab(&stage.host, "preview");
}

TEST(PDFViewer, InsideAConfirmingControllerTheBottomInsetIsTheBarsHeight) {
    Stage stage;
    ConfirmingNavigationController *confirming = makeConfirmingNC(nullptr, false);
    QPointer<PDFViewController> viewer = new PDFViewController();
    confirming->pushViewController(viewer, false);
    stage.root->present(confirming, false);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return viewer && viewer->isVisible(); }));
    viewer->layoutScreens();
    EXPECT_EQ(viewer->pagesCollectionView()->contentInsets(),
              QMargins(8, 4, 8, int(std::lround(confirming->buttonsOverlayHeight()))));
}

// The continuous viewer ------------------------------------------------------------------------------------

TEST(ContinuousPDFViewer, ThePageAtTheOffsetOfThePagesHeldIsAskedForWhenTheLastComesIntoView) {
    // Each step adds one page (a PDF or not) with the total the service reported, or scrolls the list to
    // its end and back while a request is outstanding.
    struct Step {
        long long total;
        bool pdf = true;
        bool scroll = false;
    };
    struct Row {
        const char *name;
        std::vector<Step> steps;
        std::vector<long long> offsets;
        size_t pages;
    };
    const Step scroll{0, false, true};
    const std::vector<Row> rows = {
        {"three pages", {{3}, {3}, {3}}, {0, 1, 2}, 3},
        {"one page", {{1}}, {0}, 1},
        {"five held of five", {{5}, {5}, {5}, {5}, {5}}, {0, 1, 2, 3, 4}, 5},
        {"scrolling while asking", {{9}, scroll, scroll}, {0, 1}, 1},
        {"a total of 0", {{0}, {0}}, {0}, 2},
        {"a negative total", {{-4}}, {0}, 1},
        {"not a PDF", {{3, false}}, {0}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Stage stage;
        auto *created = new ContinuousPDFViewController();
        std::vector<long long> offsets;
        created->onRequestData = [&](long long offset) { offsets.push_back(offset); };
        QPointer<ContinuousPDFViewController> viewer = stage.show(created);
        EXPECT_EQ(offsets, std::vector<long long>{0}) << "asked at the appearance";
        EXPECT_TRUE(viewer->requested());
        for (const Step &step : row.steps) {
            if (step.scroll) {
                QScrollBar *bar = viewer->pagesCollectionView()->verticalScrollBar();
                bar->setValue(bar->maximum());
                bar->setValue(0);
                bar->setValue(bar->maximum());
                Settle();
                continue;
            }
            viewer->add(VessaRawPDFData{step.total, step.pdf ? WritePdf({kBand}) : NotAPdf()});
            Settle();
            EXPECT_EQ(viewer->totalPagesCount(), std::max(0LL, step.total));
        }
        EXPECT_EQ(offsets, row.offsets);
        EXPECT_EQ(viewer->pdfDocuments().size(), row.pages);
        EXPECT_EQ(viewer->loadingCell()->isAnimating(), viewer->processing());
        if (std::string(row.name) == "three pages") saveGrab(&stage.host, "three-pages");
    }
}

TEST(ContinuousPDFViewer, EveryAppearanceAsksForTheFirstPageAgain) {
    Stage stage;
    auto *created = new ContinuousPDFViewController();
    std::vector<long long> offsets;
    created->onRequestData = [&](long long offset) { offsets.push_back(offset); };
    QPointer<ContinuousPDFViewController> viewer = stage.show(created);
    auto *over = new Screen();
    viewer->navigationController()->present(over, false);
    over->dismiss(false);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return offsets.size() == 2; }));
    EXPECT_EQ(offsets, (std::vector<long long>{0, 0}));
}

// The page preview -----------------------------------------------------------------------------------------

struct PreviewStage : Stage {
    // One document for every preview of the process (writing the 14,400-point page costs), never destroyed:
    // it would outlive the application object.
    std::shared_ptr<QPdfDocument> document = [] {
        static const auto *shared = new std::shared_ptr<QPdfDocument>([] {
            auto document = std::make_shared<QPdfDocument>();
            auto *buffer = new QBuffer(document.get());
            const Data pdf = WritePdf({kLetter, {14400, 100}, kSmall});
            buffer->setData(QByteArray(reinterpret_cast<const char *>(pdf.data()), qsizetype(pdf.size())));
            buffer->open(QIODevice::ReadOnly);
            document->load(buffer);
            return document;
        }());
        return *shared;
    }();
    const QRect local{20, 100, 200, 259};
    QPointer<PDFPagePreviewViewController> present(int page = kSmallPage) {
        auto *preview = new PDFPagePreviewViewController(
            document, page, QRectF(host.mapToGlobal(QPointF(local.topLeft())), QSizeF(local.size())));
        root->present(preview, true);
        return preview;
    }
};

TEST(PDFPagePreview, ThePageGrowsFromItsPlaceInTheListAndShrinksBackToIt) {
    PreviewStage stage;
    QPointer<PDFPagePreviewViewController> preview = stage.present();
    EXPECT_EQ(preview->pageImageView()->geometry(), stage.local);
    EXPECT_EQ(preview->overlayAlpha(), 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return stage.root->presentedScreen() && preview->overlayAlpha() == 1; }));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return preview->pageImageView()->geometry() == preview->rect(); }));
    EXPECT_EQ(preview->maxTranslation(), 0.25 * 667);
    // Zoomed twice about its centre, the small page shows the corner of its red rectangle.
    preview->setZoomScale(2);
    const QImage zoomed = stage.host.grab().toImage();
    EXPECT_EQ(zoomed.pixelColor(30, 100), QColor(Qt::white));
    EXPECT_EQ(zoomed.pixelColor(300, 500), QColor(Qt::red));
    saveGrab(zoomed, "zoomed");
    preview->setZoomScale(1);

    std::optional<std::pair<QRect, double>> atEnd;
    preview->dismiss(true, [&] {
        if (preview) atEnd = {preview->pageImageView()->geometry(), preview->overlayAlpha()};
    });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return atEnd.has_value(); }));
    EXPECT_EQ(atEnd->first, stage.local);
    EXPECT_EQ(atEnd->second, 0);
}

TEST(PDFPagePreview, ADragMovesThePageOnlyUnzoomedAndOnlyAFastFlickCloses) {
    struct Row {
        const char *name;
        double zoom;
        double drag;  // the vertical translation while dragging
        double velocity;  // at the release
        double translationWhileDragging, alphaWhileDragging;
        bool closes;
    };
    const double quarter = 0.25 * 667;
    const std::vector<Row> rows = {
        {"zoomed", 2.0, 100, 5000, 0, 1, false},
        {"slow and long", 1.0, 600, 100, 600, 0, false},
        {"1499", 1.0, 50, 1499, 50, 1 - 50 / quarter, false},
        {"1500", 1.0, -50, 1500, -50, 1 - 50 / quarter, false},
        {"1501", 1.0, 50, 1501, 50, 1 - 50 / quarter, true},
        {"-1501", 1.0, -50, -1501, -50, 1 - 50 / quarter, true},
        {"half the height", 1.0, 333.5, 0, 333.5, 0, false},
    };
    // All rows at once, each in a window of its own, so that their animations run together.
    std::vector<std::unique_ptr<PreviewStage>> stages;
    std::vector<QPointer<PDFPagePreviewViewController>> previews;
    for (size_t i = 0; i < rows.size(); ++i) {
        stages.push_back(std::make_unique<PreviewStage>());
        previews.push_back(stages.back()->present());
    }
    ASSERT_TRUE(ScriptedUser::waitFor([&] {
        return std::all_of(previews.begin(), previews.end(), [](const auto &p) { return p->overlayAlpha() == 1; });
    }));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        PDFPagePreviewViewController *preview = previews[i];
        preview->setZoomScale(row.zoom);
        preview->pan(PanState::began, {0, row.drag / 2}, {});
        preview->pan(PanState::changed, {0, row.drag}, {});
        EXPECT_EQ(preview->pageTranslation(), row.translationWhileDragging);
        EXPECT_NEAR(preview->overlayAlpha(), row.alphaWhileDragging, 1e-9);
        preview->pan(PanState::ended, {0, row.drag}, {0, row.velocity});
    }
    // Closed, or back in 0.3 s.
    const auto settled = [&](size_t i) {
        if (rows[i].closes) return stages[i]->root->presentedScreen() == nullptr;
        return previews[i]->pageTranslation() == 0 && previews[i]->overlayAlpha() == 1;
    };
    ScriptedUser::waitFor(
        [&] {
            for (size_t i = 0; i < rows.size(); ++i)
                if (!settled(i)) return false;
            return true;
        },
        1000);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_TRUE(settled(i));
        if (!rows[i].closes) {
            EXPECT_EQ(stages[i]->root->presentedScreen(), previews[i].data());
        }
    }
}

TEST(PDFPagePreview, AMouseDragPassesThroughTheRecognizerWithItsTranslationAndSpeed) {
    PreviewStage stage;
    QPointer<PDFPagePreviewViewController> preview = stage.present();
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return preview->overlayAlpha() == 1; }));
    std::vector<std::tuple<PanState, QPointF, QPointF>> seen;
    PanGestureRecognizer::Handler original = preview->panGestureRecognizer()->handler;
    preview->panGestureRecognizer()->handler = [&](PanState state, QPointF translation, QPointF velocity) {
        seen.emplace_back(state, translation, velocity);
        original(state, translation, velocity);
    };
    // The events go where the window system would send them, 100 ms apart: the image, which passes them on.
    QWidget *target = preview->childAt(187, 300);
    ASSERT_NE(target, nullptr);
    const auto send = [&](QEvent::Type type, QPointF at, ulong time) {
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        event.setTimestamp(time);
        QApplication::sendEvent(target, &event);
    };
    send(QEvent::MouseButtonPress, {187, 300}, 1000);
    send(QEvent::MouseMove, {187, 350}, 1100);
    send(QEvent::MouseMove, {187, 400}, 1200);
    EXPECT_EQ(preview->pageTranslation(), 100);
    send(QEvent::MouseButtonRelease, {187, 400}, 1300);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::get<0>(seen[0]), PanState::began);
    EXPECT_EQ(std::get<0>(seen[1]), PanState::changed);
    EXPECT_EQ(std::get<0>(seen[2]), PanState::ended);
    EXPECT_EQ(std::get<1>(seen[2]), QPointF(0, 100));
    EXPECT_EQ(std::get<2>(seen[1]), QPointF(0, 500)) << "50 points in 100 ms";
    EXPECT_EQ(stage.root->presentedScreen(), preview.data()) << "500 points a second keeps the preview";
}

TEST(PDFPagePreview, ThePageIsRenderedOnceAtFiveTimesItsSizeWithinTheBitmapBounds) {
    PreviewStage stage;
    QPointer<PDFPagePreviewViewController> preview = stage.present(0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return preview->overlayAlpha() == 1; }));
    EXPECT_EQ(preview->pageImage().size(), QSize(3060, 3960));
    EXPECT_EQ(preview->pageImage().pixelColor(5 * 70, 5 * 55), QColor(Qt::red));
    EXPECT_EQ(preview->pageImage().pixelColor(5 * 300, 5 * 300), QColor(Qt::white));
    preview->setZoomScale(5);
    preview->setZoomScale(9);
    EXPECT_EQ(preview->zoomScale(), 5);
    preview->pageImageView()->repaint();
    EXPECT_EQ(preview->pageRenders(), 1);

    QPointer<PDFPagePreviewViewController> wide = new PDFPagePreviewViewController(stage.document, 1, {});
    wide->loadViewIfNeeded();
    EXPECT_EQ(wide->pageImage().size(), QSize(8192, 56)) << "14,400 points wide";
    delete wide;

    for (const auto &[points, pixels] : std::vector<std::pair<QSizeF, QSize>>{
             {{14400, 14400}, {8000, 8000}}, {{100, 14400}, {56, 8192}}, {{0, 792}, {}}, {{612, -1}, {}}}) {
        SCOPED_TRACE(points.width());
        EXPECT_EQ(previewBitmapSize(points), pixels);
    }
}

// The document preview and the documents list --------------------------------------------------------------

VessaDocument Document(std::string id, std::string snippet) {
    VessaDocument document;
    document.id = std::move(id);
    document.documentInfo = "info of " + document.id;
    document.snippet = std::move(snippet);
    return document;
}

std::string Block(int height) {
    return R"(<table height=")" + std::to_string(height) +
           R"(" width="100%" cellspacing="0" cellpadding="0" border="0"><tr><td>Договор</td></tr></table>)";
}

class MoreDelegate : public QObject, public DocumentPreviewViewDelegate {
public:
    void didTapMore(const VessaDocument &document) override { seen.push_back(document); }
    std::vector<VessaDocument> seen;
};

TEST(DocumentPreview, ItIsZeroHighUntilMeasuredThenAsHighAsItsSnippetAndAGoneViewGetsNothing) {
    {
        QPointer<DocumentPreviewView> gone = new DocumentPreviewView(Document("a", Block(250)));
        gone->resize(375, 10);
        delete gone;
        Settle();  // the queued measurement finds no view
    }
    auto *preview = new DocumentPreviewView(Document("a", Block(250)));
    preview->resize(375, 0);
    preview->show();
    EXPECT_EQ(preview->sizeHint(), QSize(375, 0));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return preview->contentHeigth() > 0; }));
    // The body's margins, which a browser's measure of the body includes, lie around the snippet.
    EXPECT_EQ(preview->contentHeigth(), 8 + 250 + 8);
    EXPECT_EQ(preview->sizeHint(), QSize(375, 266));
    delete preview;
}

TEST(DocumentPreview, MoreHandsTheVeryDocumentToALiveDelegateOnly) {
    const VessaDocument document = Document("x", "<p>text</p>");
    DocumentPreviewView preview(document);
    preview.resize(375, 100);
    preview.show();
    preview.didTapMore();  // no delegate: nothing happens
    {
        MoreDelegate gone;
        preview.setDelegate(&gone);
    }
    preview.didTapMore();
    MoreDelegate delegate;
    preview.setDelegate(&delegate);
    QTest::mouseClick(preview.moreButton(), Qt::LeftButton);
    ASSERT_EQ(delegate.seen.size(), 1u);
    EXPECT_EQ(delegate.seen[0], document);
    EXPECT_EQ(preview.moreButton()->geometry(), QRect(343 - 8 - 32, 8, 32, 32));
    EXPECT_EQ(preview.documentBackgroundView()->geometry(), QRect(16, 0, 343, 100));
}

TEST(DocumentPreview, ImagesComeOnlyFromRegularFilesInsideTheResourcesFolder) {
    QTemporaryDir dir;
    const QString resources = dir.filePath("resources"), outside = dir.filePath("outside.png");
    ASSERT_TRUE(QDir().mkpath(resources));
    QImage picture(8, 120, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(resources + "/pic.png"));
    ASSERT_TRUE(picture.save(outside));
    ASSERT_TRUE(QFile::link(outside, resources + "/link.png"));
    // A loopback listener that a fetch would reach.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::vector<std::pair<QString, bool>> rows = {
        {"pic.png", true},   {"../outside.png", false},
        {outside, false},    {QUrl::fromLocalFile(outside).toString(), false},
        {"link.png", false}, {QString("http://127.0.0.1:%1/pic.png").arg(ntohs(address.sin_port)), false},
    };
    for (const auto &[source, loads] : rows) {
        SCOPED_TRACE(source.toStdString());
        DocumentPreviewView preview(Document("i", "<img src=\"" + source.toStdString() + "\">"),
                                    resources.toStdString());
        preview.resize(375, 10);
        preview.show();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return preview.contentHeigth() > 0; }));
        EXPECT_EQ(preview.contentHeigth() >= 120, loads) << preview.contentHeigth();
    }
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "no connection came";
    close(listener);
}

TEST(DocumentsList, ClicksOnTheSnippetsScrollTheListAndOnlyMoreReportsItsOwnDocument) {
    Stage stage;
    std::vector<VessaDocument> documents = {Document("1", Block(400)), Document("2", Block(300)),
                                            Document("3", Block(250))};
    std::vector<DocumentsViewController::Action> actions;
    QPointer<DocumentsViewController> list = stage.show(
        new DocumentsViewController(documents, QStringLiteral("Предпросмотр документов"),
                                    [&](const DocumentsViewController::Action &action) { actions.push_back(action); }));
    const std::vector<DocumentPreviewView *> previews = list->previews();
    ASSERT_EQ(previews.size(), 3u);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return previews[2]->height() == 266; })) << "the entry grows";
    EXPECT_EQ(previews[1]->y() - previews[0]->geometry().bottom() - 1, 10);
    saveGrab(&stage.host, "documents");

    // The snippet lets clicks and the wheel through to the list.
    QWidget *window = &stage.host;
    const QPoint onSnippet = previews[0]->mapTo(window, QPoint(100, 200));
    QWidget *under = window->childAt(onSnippet);
    ASSERT_NE(under, nullptr);
    EXPECT_NE(under, previews[0]->documentView());
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window, onSnippet));
    EXPECT_TRUE(actions.empty());
    QScrollBar *bar = list->scrollView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    QWheelEvent wheel(under->mapFrom(window, onSnippet), window->mapToGlobal(onSnippet), {}, {0, -120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // As the window system delivers it (QTest's way): a spontaneous event travels up to the list.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(under, &wheel);
    EXPECT_GT(bar->value(), 0);

    list->scrollView()->ensureWidgetVisible(previews[2]->moreButton());
    QTest::mouseClick(previews[2]->moreButton(), Qt::LeftButton);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, DocumentsViewController::Action::Kind::more);
    EXPECT_EQ(actions[0].vc, list.data());
    EXPECT_EQ(actions[0].document, documents[2]);
}

TEST(DocumentsList, AnEmptyListStillClosesWithCanceledAndAPushedScreenShowsABackArrowWithoutText) {
    Stage stage;
    std::vector<DocumentsViewController::Action> actions;
    QPointer<DocumentsViewController> list = stage.show(
        new DocumentsViewController({}, QStringLiteral("Предпросмотр документов"),
                                    [&](const DocumentsViewController::Action &action) { actions.push_back(action); }));
    saveGrab(&stage.host, "empty");
    ScriptedUser user(&stage.host);
    user.click(QStringLiteral("Закрыть"));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, DocumentsViewController::Action::Kind::canceled);
    EXPECT_EQ(actions[0].vc, list.data());

    list->navigationController()->pushViewController(new Screen(), false);
    auto *back = dynamic_cast<Button *>(user.button(QStringLiteral("backBarItem")));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->text().isEmpty());
    // The way back is in sight: the arrow's pixels stand out from the bar's.
    EXPECT_GT(ql::ui_testing::inkPixels(back), 20);
    saveGrab(&stage.host, "pushed");
}

TEST(DocumentsList, TheBottomInsetIsZeroInAPlainControllerAndTheBarsHeightInAConfirmingOne) {
    {
        Stage stage;
        QPointer<DocumentsViewController> list =
            stage.show(new DocumentsViewController({Document("1", Block(100))}, "t", [](const auto &) {}));
        EXPECT_EQ(list->contentInsets().bottom(), 0);
    }
    Stage stage;
    stage.host.setSafeAreaInsets({0, 0, 0, 34});
    ConfirmingNavigationController *confirming = makeConfirmingNC(nullptr, true);
    auto *list = new DocumentsViewController({Document("1", Block(100))}, "t", [](const auto &) {});
    confirming->pushViewController(list, false);
    stage.root->present(confirming, false);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return list->contentInsets().bottom() > 0; }));
    EXPECT_EQ(list->contentInsets().bottom(), int(std::lround(confirming->buttonsOverlayHeight())));
    EXPECT_EQ(list->contentInsets().bottom(), 110 + 34);
    saveGrab(&stage.host, "confirming");
}


// Each line a person reads of a snippet: its rectangle in the preview's panel.
std::vector<QRectF> SnippetLines(const DocumentPreviewView &preview) {
    std::vector<QRectF> lines;
    QTextDocument *document = preview.documentView()->document();
    const QPointF origin = preview.documentView()->viewport()->mapTo(preview.documentBackgroundView(), QPoint());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QPointF at = document->documentLayout()->blockBoundingRect(block).topLeft() + origin;
        for (int i = 0; i < block.layout()->lineCount(); ++i)
            lines.push_back(block.layout()->lineAt(i).naturalTextRect().translated(at));
    }
    return lines;
}

TEST(DocumentsList, TheMoreButtonAndEveryLineOfTheSnippetLieWholeInsideTheVisiblePanelAtEveryWidth) {
    std::string tenLines;
    for (int i = 1; i <= 10; ++i) tenLines += (i > 1 ? "<br>" : "") + std::string("Строка ") + std::to_string(i);
    const std::vector<VessaDocument> documents = {
        Document("one", "<p>invoice-1</p>"),
        Document("ten", "<p>" + tenLines + "</p>"),
        Document("wrapped", "<p>Платёжное поручение № 1. Сумма: 100 ₽. Получатель: ООО Ромашка, ИНН 7701234567, "
                            "счёт 40702810900000001234, назначение: оплата по договору поставки № 15</p>"),
    };
    for (const int width : {320, 390, 1000}) {
        SCOPED_TRACE(width);
        Stage stage;
        stage.host.resize(width, 844);
        QPointer<DocumentsViewController> list =
            stage.show(new DocumentsViewController(documents, QStringLiteral("Предпросмотр платежа"), {}));
        const std::vector<DocumentPreviewView *> previews = list->previews();
        ASSERT_EQ(previews.size(), documents.size());
        ASSERT_TRUE(ScriptedUser::waitFor([&] {
            return std::all_of(previews.begin(), previews.end(), [](DocumentPreviewView *preview) {
                return preview->contentHeigth() > 0 && preview->height() == int(std::ceil(preview->contentHeigth()));
            });
        }));
        for (DocumentPreviewView *preview : previews) {
            SCOPED_TRACE(preview->document().id);
            list->scrollView()->ensureWidgetVisible(preview->moreButton(), 0, 0);
            // The panel cuts its children to its rounded outline.
            const View *panel = preview->documentBackgroundView();
            QPainterPath outline;
            outline.addRoundedRect(QRectF(panel->rect()), panel->style().cornerRadius, panel->style().cornerRadius);
            Button *more = preview->moreButton();
            EXPECT_EQ(more->visibleRegion(), QRegion(more->rect())) << "the button is in sight whole";
            EXPECT_TRUE(outline.contains(QRectF(more->geometry())));
            const std::vector<QRectF> lines = SnippetLines(*preview);
            ASSERT_FALSE(lines.empty());
            for (const QRectF &line : lines) {
                EXPECT_TRUE(outline.contains(line)) << "a line at " << line.x() << "," << line.y() << " of "
                                                    << line.width() << " in a panel " << panel->width() << " wide";
                EXPECT_LE(line.height(), panel->height());
            }
            if (preview->document().id == "ten") {
                EXPECT_EQ(lines.size(), 10u);
            }
        }
        if (width == 390) saveGrab(&stage.host, "snippets");
    }
}

}  // namespace
}  // namespace pdf_screens_test
