// The documents flow: load every description, show those that came, take the PIN, then seal and (online)
// send the signing request.
#include "flows/DocumentsCoordinator.h"

#include "flows/ErrorText.h"
#include "flows/PasswordsService.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/Documents.h"
#include "ui/Factories.h"

#include <dispatch/dispatch_group.h>
#include <logging/Logger.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>

#include <optional>
#include <utility>

namespace quillon {
namespace flows {

DocumentsCoordinator::DocumentsCoordinator(std::vector<std::string> documentsIDs, VessaUser user,
                                           VessaSignParams signParams, DocumentsSigningMode signingMode)
    : documentsIDs_(std::move(documentsIDs)),
      signParams_(std::move(signParams)),
      user_(std::move(user)),
      signingMode_(std::move(signingMode)),
      views_(std::make_shared<DocumentViews>(user_)) {}

const DispatchQueue &DocumentsCoordinator::documentsQueue() {
    // One for the process rather than one per flow: a queue's thread lives as long as the process does.
    static const DispatchQueue queue("Quillon Downloading Queue");
    return queue;
}

void DocumentsCoordinator::start() { getDocumentsDescriptions(documentsIDs_); }

void DocumentsCoordinator::getDocumentsDescriptions(const std::vector<std::string> &ids) {
    const DispatchQueue &queue = documentsQueue();
    std::weak_ptr<DocumentsCoordinator> weak = weak_from_this();
    DispatchGroup group;
    for (const std::string &id : ids) {
        group.enter();
        VessaOperationsManagerNonQual::getDocumentDescription(
            id, user_, [weak, group, id, queue](Result<VessaDocument> result) {
                if (!result.isSuccess()) {
                    // The document is left out; the user signs the others.
                    Logger::error(Logger::common(), "Не удалось загрузить документ " + id + ". " +
                                                        "Ошибка: " + errorText(result.error()));
                    group.leave();
                    return;
                }
                // Appended in turn on the collecting queue, and only then counted as in.
                queue.async(DispatchQueue::Flags::barrier, [weak, group, document = result.value()] {
                    if (const auto self = weak.lock()) self->documents_.push_back(document);
                    group.leave();
                });
            });
    }
    group.notify(queue, [weak] {
        DispatchQueue::main().async([weak] {
            if (const auto self = weak.lock()) self->showDocuments();
        });
    });
}

void DocumentsCoordinator::showDocuments() {
    std::weak_ptr<DocumentsCoordinator> weak = weak_from_this();
    const auto onAction = views_->actions([weak] {
        if (const auto self = weak.lock()) self->cancel();
    });
    auto *screen = new ui::DocumentsViewController(documents_, QString::fromUtf8(kTitle), onAction);
    documentsVC_ = screen;
    navigation_ = ui::makeConfirmingNC(rootViewController, true);
    views_->attach(navigation_);
    navigation_->pushViewController(screen, false);
    rootViewController->present(navigation_, true);
    navigation_->setCallback(
        [weak](ui::ConfirmingNavigationController &, ui::ConfirmingNavigationController::Action action) {
            // There is no decline here: its button is hidden in sign mode.
            if (action != ui::ConfirmingNavigationController::Action::confirm) return;
            if (const auto self = weak.lock()) self->requestPassword();
        });
}

void DocumentsCoordinator::requestPassword() {
    if (!navigation_) return;
    std::weak_ptr<DocumentsCoordinator> weak = weak_from_this();
    PasswordsService::requestPassword(user_, navigation_, [weak](Result<Empty> result) {
        if (!result.isSuccess()) {
            // The documents stay on show: the user may sign again or close them.
            Logger::standard(Logger::unmanaged(), errorText(result.error()));
            return;
        }
        if (const auto self = weak.lock()) self->signDocuments();
    });
}

void DocumentsCoordinator::signDocuments() {
    if (!navigation_) return;
    std::optional<VessaApproveRequest> request;
    std::exception_ptr thrown;
    try {
        request = VessaOperationsManagerNonQual::signDocumentsOffline(documents_, {}, user_, signParams_);
    } catch (...) {
        thrown = std::current_exception();
    }
    // From here on the request and the result's callback are all the flow needs.
    navigation_->dismiss(true, [mode = signingMode_.mode, request = std::move(request), thrown] {
        if (const auto *offline = std::get_if<DocumentsSigningMode::Offline>(&mode)) {
            offline->callback(thrown ? Result<VessaApproveRequest>::failure(thrown)
                                     : Result<VessaApproveRequest>::success(*request));
            return;
        }
        const auto &callback = std::get<DocumentsSigningMode::Online>(mode).callback;
        if (thrown) {
            callback(Result<std::vector<VessaSignResult>>::failure(thrown));
            return;
        }
        VessaOperationsManagerNonQual::signDocuments(
            *request, [callback, request = *request](Result<std::vector<VessaSignResult>> results) {
                if (results.isSuccess()) {
                    callback(std::move(results));
                    return;
                }
                callback(Result<std::vector<VessaSignResult>>::failure(
                    std::make_exception_ptr(VessaError::signingError(request, errorText(results.error())))));
            });
    });
}

void DocumentsCoordinator::cancel() {
    const std::exception_ptr canceled = std::make_exception_ptr(VessaError::canceled());
    if (const auto *offline = std::get_if<DocumentsSigningMode::Offline>(&signingMode_.mode))
        offline->callback(Result<VessaApproveRequest>::failure(canceled));
    else
        std::get<DocumentsSigningMode::Online>(signingMode_.mode)
            .callback(Result<std::vector<VessaSignResult>>::failure(canceled));
}

namespace {

// Both entries: the flow in the given mode, whose result reaches the host once the SDK's window is hidden.
template <class T, class Mode>
void RunDocumentsFlow(const std::vector<std::string> &documentsIDs, const VessaUser &user,
                      const VessaSignParams &signParams, Callback<T> callback) {
    const auto make = [documentsIDs, user, signParams](Callback<T> done) {
        return std::make_shared<DocumentsCoordinator>(documentsIDs, user, signParams,
                                                      DocumentsSigningMode{Mode{std::move(done)}});
    };
    deliver(MainCoordinator::run<DocumentsCoordinator, T>(make), std::move(callback));
}

}  // namespace
}  // namespace flows

void VessaOperationsManager::signDocuments(const std::vector<std::string> &documentsIDs, const VessaUser &user,
                                           const VessaSignParams &signParams,
                                           Callback<std::vector<VessaSignResult>> callback) {
    flows::RunDocumentsFlow<std::vector<VessaSignResult>, flows::DocumentsSigningMode::Online>(
        documentsIDs, user, signParams, std::move(callback));
}

void VessaOperationsManager::signDocumentsOffline(const std::vector<std::string> &documentsIDs, const VessaUser &user,
                                                  const VessaSignParams &signParams,
                                                  Callback<VessaApproveRequest> callback) {
    flows::RunDocumentsFlow<VessaApproveRequest, flows::DocumentsSigningMode::Offline>(documentsIDs, user, signParams,
                                                                                       std::move(callback));
}

}  // namespace quillon
