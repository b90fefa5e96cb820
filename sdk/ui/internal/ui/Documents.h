// The documents of an operation on screen: one preview per document, its snippet shown inertly on a
// panel with a more button, stacked in a scrolling list whose every action goes to the owner's callback.
#pragma once

#include "ui/Screens.h"

#include <quillon/VessaOperation.h>

#include <QtCore/QPointer>
#include <QtWidgets/QTextBrowser>

#include <filesystem>
#include <functional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace quillon::ui {

class Button;
class View;

// What a preview reports; the documents list adopts it.
class DocumentPreviewViewDelegate {
public:
    virtual ~DocumentPreviewViewDelegate() = default;
    virtual void didTapMore(const VessaDocument &document) = 0;
};

// The service's HTML, shown with nothing active: no script (there is no engine), no link followed, no
// network fetch, and images only from regular files inside the resources folder (after resolving links).
class SnippetBrowser : public QTextBrowser {
public:
    SnippetBrowser(std::filesystem::path resources, QWidget *parent = nullptr);
    const std::filesystem::path &resources() const { return resources_; }

protected:
    QVariant loadResource(int type, const QUrl &name) override;

private:
    std::filesystem::path resources_;
};

class DocumentPreviewView : public QWidget {
public:
    // Relative references in the snippet resolve against the host's resources folder.
    explicit DocumentPreviewView(VessaDocument document, QWidget *parent = nullptr);
    DocumentPreviewView(VessaDocument document, std::filesystem::path resources, QWidget *parent = nullptr);

    const VessaDocument &document() const { return document_; }
    // The snippet's height at the view's width, 0 until measured (the original's spelling).
    double contentHeigth() const { return contentHeigth_; }
    // Held weakly: the object must be a DocumentPreviewViewDelegate.
    void setDelegate(QObject *delegate) { delegate_ = delegate; }

    View *documentBackgroundView() const { return documentBackgroundView_; }
    Button *moreButton() const { return moreButton_; }
    SnippetBrowser *documentView() const { return documentView_; }

    QSize sizeHint() const override;
    void didTapMore();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void configureViews();
    void loadContent();
    // The loaded snippet's height, taken in a later turn of the event loop as a finished load reports it.
    void didFinish();
    void measure();

    View *documentBackgroundView_;
    Button *moreButton_;
    SnippetBrowser *documentView_;
    const VessaDocument document_;
    double contentHeigth_ = 0;
    bool finished_ = false;  // a load has finished: a new width measures again
    QPointer<QObject> delegate_;
};

class DocumentsViewController : public Screen, public DocumentPreviewViewDelegate {
public:
    struct Action {
        enum class Kind { canceled, more };
        Kind kind;
        DocumentsViewController *vc;
        std::optional<VessaDocument> document;  // with more
    };
    using Callback = std::function<void(const Action &)>;

    DocumentsViewController(std::vector<VessaDocument> documents, const QString &title, Callback callback);

    const std::vector<VessaDocument> &documents() const { return documents_; }
    QScrollArea *scrollView() const { return scrollView_; }
    QWidget *containerView() const { return containerView_; }
    QVBoxLayout *previewsStackView() const { return previewsStackView_; }
    std::vector<DocumentPreviewView *> previews() const;
    // The scroll view's content insets: the bottom one keeps the last preview clear of a confirmation bar.
    QMargins contentInsets() const;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidLayoutSubviews() override;
    void cancel();
    void didTapMore(const VessaDocument &document) override;

protected:
    // The bar's items; the operation screen adds its own.
    virtual void configureNavigationBar();

private:
    void configureViews();

    QWidget *containerView_;
    QScrollArea *scrollView_;
    QVBoxLayout *previewsStackView_;
    const std::vector<VessaDocument> documents_;
    const Callback callback_;
};

}  // namespace quillon::ui
