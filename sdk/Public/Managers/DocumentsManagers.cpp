// The operations managers' calls on one document: its description, preview and PDF pages, and its upload.
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>

#include "ManagerSupport.h"

namespace quillon {

using namespace managers;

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

}  // namespace quillon
