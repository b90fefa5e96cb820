// The versioned interactor and its manager.
#include "network/APIInteractor.h"

#include "network/Endpoint.h"
#include "network/FutureExtensions.h"
#include "network/Request.h"

#include <logging/Logger.h>

namespace quillon {
namespace {

URL appending(const URL &url, std::string_view component) {
    std::optional<URLComponents> components = URLComponents::make(url.absoluteString());
    if (!components) return url;
    components->appendPathComponent(component);
    // The components came from a valid URL and gained only unreserved characters and "/".
    return URL::make(components->string()).value_or(url);
}

}  // namespace

APIInteractorV1::APIInteractorV1(const URL &url, std::string_view version) : apiURL_(appending(url, version)) {}

std::unique_ptr<APIInteractor> APIInteractionManager::interactor(const URL &url) {
    Logger::standard(Logger::network(), "Setting an API interactor");
    return std::make_unique<APIInteractorV1>(url, "v1");
}

}  // namespace quillon

namespace quillon {

Future<VessaParams> APIInteractorV1::getVessaParams() { return Request::getPolicy(apiURL_); }

Future<VessaSignServerParams> APIInteractorV1::getVessaSignServerParams(const VessaUser &user,
                                                                        const KeyDataHandle &authKeyHandle) {
    return free(Request::getSignServerPolicy(apiURL_, user, authKeyHandle), authKeyHandle);
}

Future<std::vector<VessaDevice>> APIInteractorV1::listDevices(const VessaUser &user,
                                                              const KeyDataHandle &authKeyHandle) {
    Logger::standard(Logger::network(), "Checking devices");
    return free(Request::devices(apiURL_, user, authKeyHandle), authKeyHandle);
}

Future<Empty> APIInteractorV1::approve(const std::string &kid, const VessaUser &user,
                                       const KeyDataHandle &confirmKeyHandle) {
    Logger::standard(Logger::network(), "Approving device");
    return Request::approve(apiURL_, kid, user, confirmKeyHandle);
}

Future<Empty> APIInteractorV1::reject(const std::string &kid, const VessaUser &user,
                                      const KeyDataHandle &confirmKeyHandle) {
    Logger::standard(Logger::network(), "Rejecting device");
    return Request::reject(apiURL_, kid, user, confirmKeyHandle);
}

Future<Empty> APIInteractorV1::revoke(const std::string &kid, const VessaUser &user,
                                      const KeyDataHandle &confirmKeyHandle) {
    Logger::standard(Logger::network(), "Revoking device");
    return Request::revokeUser(apiURL_, kid, user, confirmKeyHandle);
}

Future<std::vector<VessaOperation>> APIInteractorV1::getOperationsList(const VessaUser &user,
                                                                       const std::optional<std::string> &operationType,
                                                                       const std::optional<std::string> &operationId,
                                                                       const KeyDataHandle &authKeyHandle) {
    return Request::getOperationsList(apiURL_, user, operationType, operationId, authKeyHandle);
}

Future<VessaDocument> APIInteractorV1::getDocumentDescription(const std::string &documentId, const VessaUser &user,
                                                              const KeyDataHandle &authKeyHandle) {
    return Request::getDocumentDescription(apiURL_, documentId, user, authKeyHandle);
}

Future<Data> APIInteractorV1::getDocumentPreview(const std::string &documentId, const VessaUser &user,
                                                 const KeyDataHandle &authKeyHandle) {
    return Request::getDocumentPreview(apiURL_, documentId, user, authKeyHandle);
}

Future<VessaRawPDFData> APIInteractorV1::getDocumentRawPDF(const std::string &documentId,
                                                           std::optional<std::int64_t> pageOffset,
                                                           std::optional<std::int64_t> pageCount, const VessaUser &user,
                                                           const KeyDataHandle &authKeyHandle) {
    return Request::getDocumentRawPDF(apiURL_, documentId, pageCount, pageOffset, user, authKeyHandle);
}

Future<std::string> APIInteractorV1::uploadDocument(Data documentContent, const std::string &title,
                                                    const std::string &snippetTemplate,
                                                    const std::string &previewTemplate, const VessaUser &user,
                                                    const KeyDataHandle &authKeyHandle) {
    return Request::uploadDocument(apiURL_, std::move(documentContent), title, snippetTemplate, previewTemplate, user,
                                   authKeyHandle);
}

Future<std::vector<VessaSignResult>> APIInteractorV1::signDocuments(const VessaApproveRequest &approveRequest,
                                                                    const KeyDataHandle &authKeyHandle) {
    return Request::signDocuments(apiURL_, approveRequest, authKeyHandle);
}

Future<Empty> APIInteractorV1::confirmOperation(const VessaApproveRequest &approveRequest,
                                                const KeyDataHandle &authKeyHandle) {
    return Request::confirmOperation(apiURL_, approveRequest, authKeyHandle);
}

Future<VessaOperationsHistory> APIInteractorV1::getOperationsHistory(const VessaUser &user, std::int64_t count,
                                                                     std::optional<std::int64_t> bookmark,
                                                                     const std::vector<std::int64_t> &operationCodes,
                                                                     const KeyDataHandle &authKeyHandle) {
    return free(Request::getHistory(apiURL_, user, count, bookmark, operationCodes, authKeyHandle), authKeyHandle);
}

Future<VessaCertificate> APIInteractorV1::createCertificate(const VessaUser &user,
                                                            const std::map<std::string, std::string> &dn,
                                                            const std::string &templateId, std::int64_t caId,
                                                            const KeyDataHandle &confirmKeyHandle) {
    return Request::createCertificate(apiURL_, user, dn, templateId, caId, confirmKeyHandle);
}

Future<std::vector<VessaCertificate>> APIInteractorV1::listCertificates(const VessaUser &user,
                                                                        const KeyDataHandle &authKeyHandle) {
    return Request::listCertificates(apiURL_, user, authKeyHandle);
}

Future<Empty> APIInteractorV1::setCertificate(const VessaUser &user, const std::string &certContent,
                                              const KeyDataHandle &confirmKeyHandle) {
    return Request::setCertificate(apiURL_, user, certContent, confirmKeyHandle);
}

Future<Empty> APIInteractorV1::setCertificateFriendlyName(const VessaUser &user, const std::string &vessaCertificateId,
                                                          const std::string &friendlyName,
                                                          const KeyDataHandle &authKeyHandle) {
    return Request::setCertificateFriendlyName(apiURL_, user, vessaCertificateId, friendlyName, authKeyHandle);
}

Future<Empty> APIInteractorV1::setDefaultCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                     const KeyDataHandle &authKeyHandle) {
    return Request::setDefaultCertificate(apiURL_, user, vessaCertificateId, authKeyHandle);
}

Future<Empty> APIInteractorV1::deleteCertificate(const VessaUser &user,
                                                 const std::optional<std::string> &vessaCertificateId,
                                                 const std::optional<std::string> &vessaRequestId,
                                                 const KeyDataHandle &confirmKeyHandle) {
    return Request::deleteCertificate(apiURL_, user, vessaCertificateId, vessaRequestId, confirmKeyHandle);
}

Future<Empty> APIInteractorV1::suspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                  double fromTimeStamp, double toTimeStamp,
                                                  const KeyDataHandle &confirmKeyHandle) {
    return Request::suspendCertificate(apiURL_, user, vessaCertificateId, fromTimeStamp, toTimeStamp, confirmKeyHandle);
}

Future<Empty> APIInteractorV1::unSuspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                    const KeyDataHandle &confirmKeyHandle) {
    return Request::unsuspendCertificate(apiURL_, user, vessaCertificateId, confirmKeyHandle);
}

Future<Empty> APIInteractorV1::revokeCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                 CertificateRevokingReason reason,
                                                 const KeyDataHandle &confirmKeyHandle) {
    return Request::revokeCertificate(apiURL_, user, vessaCertificateId, reason, confirmKeyHandle);
}

}  // namespace quillon
