// The operations managers without screens: approval requests built under the confirmation key and sent
// under the authentication key, and the pending operations. A document's own calls are in DocumentsManagers.cpp.
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>

#include "ManagerSupport.h"

#include <models/Access.h>

namespace quillon {

using namespace managers;

namespace {

VessaApproveRequest build(const std::optional<VessaOperation> &operation,
                          const std::vector<VessaDocument> &confirmedDocuments,
                          const std::vector<VessaDocument> &declinedDocuments, const VessaUser &user,
                          const std::optional<VessaSignParams> &signParams) {
    checkActive(user);
    const std::optional<KeyDataHandle> handle = confirmKey(user);
    if (!handle) throw VessaError::handleInvalid();
    return detail::ApproveRequestAccess::make(operation, confirmedDocuments, declinedDocuments, user, signParams,
                                              *handle);
}

}  // namespace

VessaApproveRequest VessaOperationsManagerNonQual::confirmOperation(
    const VessaOperation &operation, const std::vector<VessaDocument> &confirmedDocuments,
    const std::vector<VessaDocument> &declinedDocuments, const VessaUser &user) {
    return build(operation, confirmedDocuments, declinedDocuments, user, std::nullopt);
}

VessaApproveRequest VessaOperationsManagerNonQual::signDocumentsOffline(
    const std::vector<VessaDocument> &confirmedDocuments, const std::vector<VessaDocument> &declinedDocuments,
    const VessaUser &user, const VessaSignParams &signParams) {
    return build(std::nullopt, confirmedDocuments, declinedDocuments, user, signParams);
}

void VessaOperationsManagerNonQual::confirmOperation(const VessaApproveRequest &approveRequest,
                                                     Callback<Empty> callback) {
    withAuthKey(
        approveRequest.user(), Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.confirmOperation(approveRequest, key);
        },
        std::move(callback));
}

void VessaOperationsManagerNonQual::signDocuments(const VessaApproveRequest &approveRequest,
                                                  Callback<std::vector<VessaSignResult>> callback) {
    withAuthKey(
        approveRequest.user(), Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.signDocuments(approveRequest, key);
        },
        std::move(callback));
}

void VessaOperationsManagerNonQual::signDocuments(const std::vector<VessaDocument> &confirmedDocuments,
                                                  const std::vector<VessaDocument> &declinedDocuments,
                                                  const VessaUser &user, const VessaSignParams &signParams,
                                                  Callback<std::vector<VessaSignResult>> callback) {
    std::optional<VessaApproveRequest> request;
    try {
        request = signDocumentsOffline(confirmedDocuments, declinedDocuments, user, signParams);
    } catch (...) {
        fail(callback, std::current_exception());
        return;
    }
    signDocuments(*request, std::move(callback));
}

void VessaOperationsManager::getOperationsList(const VessaUser &user, const std::optional<std::string> &operationType,
                                               const std::optional<std::string> &operationId,
                                               Callback<std::vector<VessaOperation>> callback) {
    if (!isActive(user, callback)) return;
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.getOperationsList(user, operationType, operationId, key);
        },
        std::move(callback));
}

void VessaOperationsManager::confirmOperation(const VessaApproveRequest &approveRequest, Callback<Empty> callback) {
    VessaOperationsManagerNonQual::confirmOperation(approveRequest, std::move(callback));
}

void VessaOperationsManager::signDocuments(const VessaApproveRequest &approveRequest,
                                           Callback<std::vector<VessaSignResult>> callback) {
    VessaOperationsManagerNonQual::signDocuments(approveRequest, std::move(callback));
}

}  // namespace quillon
