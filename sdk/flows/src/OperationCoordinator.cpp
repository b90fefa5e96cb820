// The operation flow: load the operation, show it, take the PIN, then build and (online) send the approval.
#include "flows/OperationCoordinator.h"

#include "flows/ErrorText.h"
#include "flows/PasswordsService.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/Factories.h"
#include "ui/Operation.h"
#include "ui/PDF.h"

#include <dispatch/dispatch_queue.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>

#include <json/reader.h>

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <cctype>
#include <utility>

namespace quillon {
namespace flows {
namespace {

// Reads the JSON string literal at `at`, leaving `at` past it.
std::optional<std::string> readString(const std::string &text, size_t &at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    const std::string literal = text.substr(at, end + 1 - at);
    at = end + 1;
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(literal.data(), literal.data() + literal.size(), &value, &errors) || !value.isString())
        return std::nullopt;
    return value.asString();
}

void skipSpace(const std::string &text, size_t &at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
}

bool expect(const std::string &text, size_t &at, char wanted) {
    skipSpace(text, at);
    if (at >= text.size() || text[at] != wanted) return false;
    ++at;
    skipSpace(text, at);
    return true;
}

}  // namespace

OperationCoordinator::OperationCoordinator(VessaOperation operation, VessaUser user, VessaSignMode signMode,
                                           Callback<VessaApproveRequest> callback)
    : operation_(std::move(operation)), user_(std::move(user)), signMode_(signMode), callback_(std::move(callback)) {}

std::vector<std::pair<QString, QString>> OperationCoordinator::parseCaption(const std::string &caption) {
    // A JSON parser keeps no member order, and the caption's order is the one its author meant; so the
    // object is read member by member (a value that is not a text refuses the whole caption).
    std::vector<std::pair<QString, QString>> rows;
    size_t at = 0;
    if (!expect(caption, at, '{')) return {};
    if (at < caption.size() && caption[at] == '}') {
        ++at;
    } else {
        for (;;) {
            const std::optional<std::string> key = readString(caption, at);
            if (!key || !expect(caption, at, ':')) return {};
            const std::optional<std::string> value = readString(caption, at);
            if (!value) return {};
            rows.emplace_back(QString::fromStdString(*key), QString::fromStdString(*value));
            if (expect(caption, at, '}')) break;
            if (!expect(caption, at, ',')) return {};
        }
    }
    skipSpace(caption, at);
    if (at != caption.size()) return {};
    return rows;
}

void OperationCoordinator::start() {
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    VessaOperationsManager::getOperationsList(
        user_, operation_.description.type, operation_.transactionId,
        [weak](Result<std::vector<VessaOperation>> result) {
            DispatchQueue::main().async([weak, result = std::move(result)] {
                const auto self = weak.lock();
                if (!self) return;
                if (!result.isSuccess())
                    self->report(Result<VessaApproveRequest>::failure(result.error()));
                else if (result.value().empty())
                    self->report(Result<VessaApproveRequest>::failure(std::make_exception_ptr(VessaError::canceled())));
                else
                    self->show(result.value().front());
            });
        });
}

void OperationCoordinator::show(VessaOperation operation) {
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    shown_ = operation;
    auto *screen = new ui::OperationViewController(
        std::move(operation), QString::fromUtf8(kTitle), [weak](const ui::DocumentsViewController::Action &action) {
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
                if (!self->navigation_) return;
                self->navigation_->dismiss(true, [weak] {
                    if (const auto self = weak.lock())
                        self->report(
                            Result<VessaApproveRequest>::failure(std::make_exception_ptr(VessaError::canceled())));
                });
                break;
            }
        });
    operationVC_ = screen;
    screen->setRequestInfoHandler([weak] {
        if (const auto self = weak.lock()) self->showInfo();
    });
    navigation_ = ui::makeConfirmingNC(rootViewController, false);
    navigation_->pushViewController(screen, false);
    rootViewController->present(navigation_, true);
    navigation_->setCallback(
        [weak](ui::ConfirmingNavigationController &, ui::ConfirmingNavigationController::Action action) {
            if (const auto self = weak.lock())
                self->process(action == ui::ConfirmingNavigationController::Action::confirm);
        });
}

void OperationCoordinator::showInfo() {
    if (!navigation_ || !shown_) return;
    auto *info = new ui::OperationInfoViewController(
        parseCaption(shown_->description.caption), [](ui::OperationInfoViewController &panel) { panel.dismiss(true); });
    navigation_->present(info, true);
}

void OperationCoordinator::showError(const std::string &text) {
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

void OperationCoordinator::showErrorLater(const std::exception_ptr &error) {
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    DispatchQueue::main().async([weak, text = describe(error)] {
        if (const auto self = weak.lock()) self->showError(text);
    });
}

void OperationCoordinator::showMore(const VessaDocument &document) {
    if (!navigation_) return;
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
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

void OperationCoordinator::showPreview(const VessaDocument &document) {
    if (!navigation_) return;
    auto *viewer = new ui::PDFViewController();
    viewer->navigationItem().title = QString::fromStdString(document.documentInfo);
    navigation_->pushViewController(viewer, true);
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    // The viewer may be gone by the time the bytes come: it is reached on the GUI thread only.
    VessaOperationsManagerNonQual::getDocumentPreview(
        document.id, user_, [weak, viewer = QPointer<ui::PDFViewController>(viewer)](Result<Data> result) {
            if (!result.isSuccess()) {
                if (const auto self = weak.lock()) self->showErrorLater(result.error());
                return;
            }
            DispatchQueue::main().async([viewer, bytes = result.value()] {
                if (viewer) viewer->add(bytes);
            });
        });
}

void OperationCoordinator::showRaw(const VessaDocument &document) {
    if (!navigation_) return;
    auto *viewer = new ui::ContinuousPDFViewController();
    viewer->navigationItem().title = QString::fromStdString(document.documentInfo);
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    viewer->onRequestData = [weak, user = user_, id = document.id,
                             guarded = QPointer<ui::ContinuousPDFViewController>(viewer)](long long offset) {
        if (!weak.lock()) return;
        // One page a request: the viewer asks for the next one as the user reaches the end.
        VessaOperationsManagerNonQual::getDocumentRawPDF(
            id, offset, 1, user, [weak, guarded](Result<VessaRawPDFData> result) {
                if (!result.isSuccess()) {
                    if (const auto self = weak.lock()) self->showErrorLater(result.error());
                    return;
                }
                DispatchQueue::main().async([guarded, page = result.value()] {
                    if (guarded) guarded->add(page);
                });
            });
    };
    navigation_->pushViewController(viewer, true);
}

void OperationCoordinator::process(bool confirm) {
    if (!navigation_) return;
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    PasswordsService::requestPassword(user_, navigation_, [weak, confirm](Result<Empty> result) {
        const auto self = weak.lock();
        // A closed pad leaves the operation on show for another decision.
        if (!self || !result.isSuccess() || !self->navigation_) return;
        self->navigation_->dismiss(true, [weak, confirm] {
            if (const auto self = weak.lock()) self->approve(confirm);
        });
    });
}

void OperationCoordinator::approve(bool confirm) {
    const VessaOperation &shown = *shown_;
    std::optional<VessaApproveRequest> request;
    try {
        request = confirm ? VessaOperationsManagerNonQual::confirmOperation(shown, shown.documents, {}, user_)
                          : VessaOperationsManagerNonQual::confirmOperation(shown, {}, shown.documents, user_);
    } catch (...) {
        report(Result<VessaApproveRequest>::failure(std::current_exception()));
        return;
    }
    if (signMode_ == VessaSignMode::offline) {
        report(Result<VessaApproveRequest>::success(*request));
        return;
    }
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    VessaOperationsManager::confirmOperation(*request, [weak, request = *request](Result<Empty> sent) {
        DispatchQueue::main().async([weak, request, sent = std::move(sent)] {
            const auto self = weak.lock();
            if (!self) return;
            if (sent.isSuccess())
                self->report(Result<VessaApproveRequest>::success(request));
            else
                self->report(Result<VessaApproveRequest>::failure(
                    std::make_exception_ptr(VessaError::confirmationError(request, errorText(sent.error())))));
        });
    });
}

void OperationCoordinator::report(Result<VessaApproveRequest> result) {
    if (callback_) callback_(std::move(result));
}

}  // namespace flows

void VessaOperationsManager::confirmOperation(const VessaOperation &operation, const VessaUser &user,
                                              VessaSignMode signMode, Callback<VessaApproveRequest> callback) {
    flows::MainCoordinator::run<flows::OperationCoordinator, VessaApproveRequest>(
        [operation, user, signMode](Callback<VessaApproveRequest> done) {
            return std::make_shared<flows::OperationCoordinator>(operation, user, signMode, std::move(done));
        })
        .observe([callback = std::move(callback)](Result<VessaApproveRequest> result) {
            if (callback) callback(std::move(result));
        });
}

}  // namespace quillon
