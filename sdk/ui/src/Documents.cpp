// The document preview (a snippet shown inertly on a panel with a more button) and the documents list.
#include "ui/Documents.h"

#include "ui/ConfirmingNavigationController.h"
#include "ui/Factories.h"

#include <host/HostEnvironment.h>

#include <QtCore/QFile>
#include <QtGui/QTextDocument>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace quillon::ui {
namespace {

constexpr int kBackgroundInset = 16;
constexpr int kMoreButtonSide = 32;
constexpr int kMoreButtonInset = 8;
// A browser's default margin of the body, which the height it measures includes: it also keeps the text
// clear of the panel's rounded corners.
constexpr int kBodyMargin = 8;
// The panel is the document's only way in: however short the snippet, the more button fits whole.
constexpr int kMinimumHeight = kMoreButtonInset + kMoreButtonSide + kMoreButtonInset;

// A scroll area whose content insets the screen sets: a confirmation bar keeps its content clear.
class InsetScrollArea : public QScrollArea {
public:
    using QAbstractScrollArea::setViewportMargins;
    using QAbstractScrollArea::viewportMargins;
    using QScrollArea::QScrollArea;
};

// The regular file the reference names inside the folder, with every link resolved; none for anything
// that leads out of it, does not exist, or is no regular file.
std::optional<std::filesystem::path> InsideFolder(const std::filesystem::path &folder, const QUrl &reference) {
    std::filesystem::path path;
    if (reference.isLocalFile())
        path = reference.toLocalFile().toStdString();
    else if (reference.scheme().isEmpty())
        path = folder / reference.path().toStdString();
    else
        return std::nullopt;
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error || folder.empty()) return std::nullopt;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error || !std::filesystem::is_regular_file(target, error)) return std::nullopt;
    const auto [rootEnd, targetAt] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (rootEnd != root.end() || targetAt == target.end()) return std::nullopt;
    return target;
}

}  // namespace

SnippetBrowser::SnippetBrowser(std::filesystem::path resources, QWidget *parent)
    : QTextBrowser(parent), resources_(std::move(resources)) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list beneath takes every click and wheel turn; only the more button above reacts.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setTextInteractionFlags(Qt::NoTextInteraction);
    viewport()->setAutoFillBackground(false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    setPalette(palette);
    document()->setDocumentMargin(kBodyMargin);
    // The viewport script's effect: the layout width is the view's, at scale 1.0, not scalable.
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    if (!resources_.empty()) document()->setBaseUrl(QUrl::fromLocalFile(QString::fromStdString(resources_) + '/'));
}

QVariant SnippetBrowser::loadResource(int type, const QUrl &name) {
    // A refused image is answered with an empty picture, never with none: with none, the document and its
    // image handler would read the path themselves, wherever it leads.
    QImage nothing(1, 1, QImage::Format_ARGB32);
    nothing.fill(Qt::transparent);
    if (type != QTextDocument::ImageResource) return QByteArray();
    const std::optional<std::filesystem::path> file = InsideFolder(resources_, name);
    QImage image;
    if (!file || !image.load(QString::fromStdString(*file))) return nothing;
    return image;
}

DocumentPreviewView::DocumentPreviewView(VessaDocument document, QWidget *parent)
    : DocumentPreviewView(std::move(document), host::environment().resources, parent) {}

DocumentPreviewView::DocumentPreviewView(VessaDocument document, std::filesystem::path resources, QWidget *parent)
    : QWidget(parent),
      documentBackgroundView_(makeDocumentPreviewView()),
      moreButton_(makeImageButton(Quillon::appearance().images().documentCellMore(),
                                  Quillon::appearance().buttons().documentCellMore.tintColor, 0)),
      documentView_(new SnippetBrowser(std::move(resources))),
      document_(std::move(document)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    configureViews();
    loadContent();
}

void DocumentPreviewView::configureViews() {
    documentBackgroundView_->setParent(this);
    documentBackgroundView_->setObjectName(QStringLiteral("documentBackgroundView"));
    documentView_->setParent(documentBackgroundView_);
    documentView_->setObjectName(QStringLiteral("documentView"));
    moreButton_->setParent(documentBackgroundView_);
    moreButton_->setObjectName(QStringLiteral("moreButton"));
    moreButton_->raise();
    QObject::connect(moreButton_, &QAbstractButton::clicked, this, [this] { didTapMore(); });
}

void DocumentPreviewView::loadContent() {
    documentView_->setHtml(QString::fromStdString(document_.snippet));
    QPointer<DocumentPreviewView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->didFinish();
        },
        Qt::QueuedConnection);
}

void DocumentPreviewView::didFinish() {
    finished_ = true;
    measure();
}

void DocumentPreviewView::measure() {
    if (documentView_->width() <= 0) return;  // laid out later: the resize measures
    const double laidOut = documentView_->document()->size().height();
    if (!std::isfinite(laidOut)) return;
    const double height = std::max<double>(laidOut, kMinimumHeight);
    if (height == contentHeigth_) return;
    contentHeigth_ = height;
    updateGeometry();
}

QSize DocumentPreviewView::sizeHint() const { return {width(), int(std::ceil(contentHeigth_))}; }

void DocumentPreviewView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    const int previousWidth = documentView_->width();
    documentBackgroundView_->setGeometry(kBackgroundInset, 0, std::max(0, width() - 2 * kBackgroundInset), height());
    documentView_->setGeometry(documentBackgroundView_->rect());
    documentView_->setLineWrapColumnOrWidth(documentView_->width());
    moreButton_->setGeometry(documentBackgroundView_->width() - kMoreButtonInset - kMoreButtonSide, kMoreButtonInset,
                             kMoreButtonSide, kMoreButtonSide);
    // The snippet flows again at a new width, so its height is taken again.
    if (finished_ && documentView_->width() != previousWidth) measure();
}

void DocumentPreviewView::didTapMore() {
    if (auto *delegate = dynamic_cast<DocumentPreviewViewDelegate *>(delegate_.data())) delegate->didTapMore(document_);
}

DocumentsViewController::DocumentsViewController(std::vector<VessaDocument> documents, const QString &title,
                                                 Callback callback)
    : containerView_(new QWidget),
      scrollView_(new InsetScrollArea(this)),
      previewsStackView_(new QVBoxLayout),
      documents_(std::move(documents)),
      callback_(std::move(callback)) {
    navigationItem().title = title;
    scrollView_->setObjectName(QStringLiteral("scrollView"));
    containerView_->setObjectName(QStringLiteral("containerView"));
}

std::vector<DocumentPreviewView *> DocumentsViewController::previews() const {
    std::vector<DocumentPreviewView *> previews;
    for (int i = 0; i < previewsStackView_->count(); ++i)
        if (auto *preview = dynamic_cast<DocumentPreviewView *>(previewsStackView_->itemAt(i)->widget()))
            previews.push_back(preview);
    return previews;
}

QMargins DocumentsViewController::contentInsets() const {
    return static_cast<InsetScrollArea *>(scrollView_)->viewportMargins();
}

void DocumentsViewController::viewDidLoad() {
    configureViews();
    configureNavigationBar();
    if (NavigationController *navigation = navigationController()) navigation->updateBar();
}

void DocumentsViewController::configureViews() {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    if (const auto &color = Quillon::appearance().views().main.backgroundColor)
        palette.setColor(QPalette::Window, *color);
    setPalette(palette);
    QPalette white = containerView_->palette();
    white.setColor(QPalette::Window, Qt::white);
    containerView_->setPalette(white);
    containerView_->setAutoFillBackground(true);
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setWidgetResizable(true);
    previewsStackView_->setContentsMargins(0, 0, 0, 0);
    previewsStackView_->setSpacing(10);
    for (const VessaDocument &document : documents_) {
        auto *preview = new DocumentPreviewView(document);
        preview->setDelegate(this);
        previewsStackView_->addWidget(preview);
    }
    previewsStackView_->addStretch();
    containerView_->setLayout(previewsStackView_);
    scrollView_->setWidget(containerView_);
}

void DocumentsViewController::configureNavigationBar() {
    navigationItem().leftItem =
        BarItem{QStringLiteral("Закрыть"), std::nullopt, [this] { cancel(); }, QStringLiteral("closeItem")};
    // A screen pushed over this one shows its back arrow without text.
    navigationItem().backTitle = QStringLiteral(" ");
}

void DocumentsViewController::viewDidLayoutSubviews() {
    const QMargins safe = safeAreaInsets();
    scrollView_->setGeometry(rect().adjusted(safe.left(), safe.top(), -safe.right(), 0));
}

void DocumentsViewController::viewDidAppear(bool animated) {
    Screen::viewDidAppear(animated);
    if (auto *confirming = dynamic_cast<ConfirmingNavigationController *>(navigationController())) {
        QMargins insets = contentInsets();
        insets.setBottom(int(std::lround(confirming->buttonsOverlayHeight())));
        static_cast<InsetScrollArea *>(scrollView_)->setViewportMargins(insets);
    }
}

void DocumentsViewController::cancel() { callback_({Action::Kind::canceled, this, std::nullopt}); }

void DocumentsViewController::didTapMore(const VessaDocument &document) {
    callback_({Action::Kind::more, this, document});
}

}  // namespace quillon::ui
