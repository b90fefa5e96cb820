#include "flows/DocumentViews.h"

#include "flows/ErrorText.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/PDF.h"

#include <dispatch/dispatch_queue.h>
#include <quillon/VessaOperationsManagerNonQual.h>

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <utility>

namespace quillon::flows {

DocumentViews::DocumentViews(VessaUser user) : user_(std::move(user)) {}

ui::DocumentsViewController::Callback DocumentViews::actions(std::function<void()> canceled) {
    std::weak_ptr<DocumentViews> weak = weak_from_this();
    return [weak, canceled = std::move(canceled)](const ui::DocumentsViewController::Action &action) {
        const auto self = weak.lock();
        if (!self) return;
        switch (action.kind) {
        case ui::DocumentsViewController::Action::Kind::more:
            if (!action.document) return;
            DispatchQueue::main().async([weak, document = *action.document] {
                if (const auto self = weak.lock()) self->showMore(document);
            });
            break;
        case ui::DocumentsViewController::Action::Kind::canceled:
            if (self->navigation_) self->navigation_->dismiss(true, canceled);
            break;
        }
    };
}

void DocumentViews::showError(const std::string &text) {
    if (!navigation_) return;
    // Opened, not run: a nested event loop would let the flow's other steps run under the dialog.
    auto *alert = new QMessageBox(navigation_);
    alert->setObjectName(QStringLiteral("errorAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(QString());
    alert->setTextFormat(Qt::PlainText);  // the service's text, never markup
    alert->setText(QString::fromStdString(text));
    alert->addButton(QString::fromUtf8(kCloseTitle), QMessageBox::AcceptRole);
    alert->open();
}

void DocumentViews::showErrorLater(const std::exception_ptr &error, std::function<void()> first) {
    std::weak_ptr<DocumentViews> weak = weak_from_this();
    DispatchQueue::main().async([weak, first = std::move(first), text = errorText(error)] {
        if (first) first();
        if (const auto self = weak.lock()) self->showError(text);
    });
}

namespace {

// A viewer whose data failed stays open and empty: with the reason on show, it has nothing more to wait for.
template <class Viewer>
std::function<void()> StopLoading(const QPointer<Viewer> &viewer) {
    return [viewer] {
        if (viewer) viewer->stopLoading();
    };
}

}  // namespace

void DocumentViews::showMore(const VessaDocument &document) {
    if (!navigation_) return;
    std::weak_ptr<DocumentViews> weak = weak_from_this();
    // Opened, not run, as the error alert.
    auto *sheet = new QMessageBox(navigation_);
    sheet->setObjectName(QStringLiteral("moreSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(QString());
    QAbstractButton *printable = sheet->addButton(QString::fromUtf8(kPrintableTitle), QMessageBox::ActionRole);
    QAbstractButton *original = sheet->addButton(QString::fromUtf8(kOriginalTitle), QMessageBox::ActionRole);
    sheet->addButton(QString::fromUtf8(kCancelTitle), QMessageBox::RejectRole);
    QObject::connect(sheet, &QMessageBox::buttonClicked, sheet,
                     [weak, document, printable, original](QAbstractButton *button) {
                         const auto self = weak.lock();
                         if (!self) return;
                         if (button == printable) self->showPreview(document);
                         if (button == original) self->showRaw(document);
                     });
    sheet->open();
}

void DocumentViews::showPreview(const VessaDocument &document) {
    if (!navigation_) return;
    auto *viewer = new ui::PDFViewController();
    viewer->navigationItem().title = QString::fromStdString(document.documentInfo);
    navigation_->pushViewController(viewer, true);
    std::weak_ptr<DocumentViews> weak = weak_from_this();
    // The viewer may be gone by the time the bytes come: it is reached on the GUI thread only.
    VessaOperationsManagerNonQual::getDocumentPreview(
        document.id, user_, [weak, viewer = QPointer<ui::PDFViewController>(viewer)](Result<Data> result) {
            if (!result.isSuccess()) {
                if (const auto self = weak.lock()) self->showErrorLater(result.error(), StopLoading(viewer));
                return;
            }
            DispatchQueue::main().async([viewer, bytes = result.value()] {
                if (viewer) viewer->add(bytes);
            });
        });
}

void DocumentViews::showRaw(const VessaDocument &document) {
    if (!navigation_) return;
    auto *viewer = new ui::ContinuousPDFViewController();
    viewer->navigationItem().title = QString::fromStdString(document.documentInfo);
    std::weak_ptr<DocumentViews> weak = weak_from_this();
    viewer->onRequestData = [weak, user = user_, id = document.id,
                             guarded = QPointer<ui::ContinuousPDFViewController>(viewer)](long long offset) {
        if (!weak.lock()) return;
        // One page a request: the viewer asks for the next one as the user reaches the end.
        VessaOperationsManagerNonQual::getDocumentRawPDF(
            id, offset, 1, user, [weak, guarded](Result<VessaRawPDFData> result) {
                if (!result.isSuccess()) {
                    if (const auto self = weak.lock()) self->showErrorLater(result.error(), StopLoading(guarded));
                    return;
                }
                DispatchQueue::main().async([guarded, page = result.value()] {
                    if (guarded) guarded->add(page);
                });
            });
    };
    navigation_->pushViewController(viewer, true);
}

}  // namespace quillon::flows
