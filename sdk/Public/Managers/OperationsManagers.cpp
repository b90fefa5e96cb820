// The operations managers without screens: documents, approval requests built under the confirmation key
// and sent under the authentication key, the pending operations and the upload of documents.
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

void VessaOperationsManagerNonQual::getDocumentDescription(const std::string &documentId, const VessaUser &user,
                                                           Callback<VessaDocument> callback) {
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.getDocumentDescription(documentId, user, key);
        },
        std::move(callback));
}

void VessaOperationsManagerNonQual::getDocumentPreview(const std::string &documentId, const VessaUser &user,
                                                       Callback<Data> callback) {
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.getDocumentPreview(documentId, user, key);
        },
        std::move(callback));
}

void VessaOperationsManagerNonQual::getDocumentRawPDF(const std::string &documentId,
                                                      std::optional<std::int64_t> pageOffset,
                                                      std::optional<std::int64_t> pageCount, const VessaUser &user,
                                                      Callback<VessaRawPDFData> callback) {
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.getDocumentRawPDF(documentId, pageOffset, pageCount, user, key);
        },
        std::move(callback));
}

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

void VessaOperationsManager::uploadDocument(Data documentContent, const std::string &title,
                                            const std::string &snippetTemplate, const std::string &previewTemplate,
                                            const VessaUser &user, Callback<std::string> callback) {
    if (!isActive(user, callback)) return;
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.uploadDocument(std::move(documentContent), title, snippetTemplate, previewTemplate, user,
                                             key);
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
