// One version of the service's interface over a user's service URL: one operation per service call, each
// over the request builder of the same purpose.
#pragma once

#include <quillon/Foundation.h>
#include <quillon/VessaApproveRequest.h>
#include <quillon/VessaCertificate.h>
#include <quillon/VessaDevice.h>
#include <quillon/VessaOperation.h>
#include <quillon/VessaPolicy.h>
#include <quillon/VessaQRCode.h>
#include <quillon/VessaUser.h>

#include <promise/Future.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <memory>
#include <string_view>

namespace quillon {

class APIInteractor {
public:
    virtual ~APIInteractor() = default;
    // The base URL of this version of the interface.
    virtual const URL &apiURL() const = 0;

    // Policies; the sign-server policy releases the authentication key handle once it has finished.
    virtual Future<VessaParams> getVessaParams() = 0;
    virtual Future<VessaSignServerParams> getVessaSignServerParams(const VessaUser &user,
                                                                   const KeyDataHandle &authKeyHandle) = 0;

    // Users. The two creations store nothing and release the transport key they make once the
    // registration has ended; the others release the authentication key handle once they have finished,
    // never the confirmation key.
    virtual Future<VessaUser> createVessaUser(const std::optional<std::string> &externalId,
                                              const std::optional<std::string> &alias,
                                              const std::optional<std::string> &uid) = 0;
    virtual Future<VessaUser> createVessaUserWithKInit(const std::optional<std::string> &externalId,
                                                       const std::optional<std::string> &alias,
                                                       const VessaQRCodeKinit &qrCode,
                                                       const KeyDataHandle &kInitHandle) = 0;
    virtual Future<VessaUser> confirm(const VessaUser &user, const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<VessaUser> checkApprovalStatus(const VessaUser &user, const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<VessaUser> updateStatus(const VessaUser &user, const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<VessaUser> verify(const VessaUser &user, const std::optional<VessaQRCodeVerification> &verificationQRCode,
                                     const KeyDataHandle &authKeyHandle, const KeyDataHandle &confirmKeyHandle) = 0;

    // Devices: the list releases the authentication key handle once it has finished; the confirmation key
    // handle of the other three stays open.
    virtual Future<std::vector<VessaDevice>> listDevices(const VessaUser &user, const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<Empty> approve(const std::string &kid, const VessaUser &user,
                                  const KeyDataHandle &confirmKeyHandle) = 0;
    virtual Future<Empty> reject(const std::string &kid, const VessaUser &user,
                                 const KeyDataHandle &confirmKeyHandle) = 0;
    virtual Future<Empty> revoke(const std::string &kid, const VessaUser &user,
                                 const KeyDataHandle &confirmKeyHandle) = 0;

    // Operations and documents: the builder's future; the caller releases the key handle it owns.
    virtual Future<std::vector<VessaOperation>> getOperationsList(const VessaUser &user,
                                                                  const std::optional<std::string> &operationType,
                                                                  const std::optional<std::string> &operationId,
                                                                  const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<VessaDocument> getDocumentDescription(const std::string &documentId, const VessaUser &user,
                                                         const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<Data> getDocumentPreview(const std::string &documentId, const VessaUser &user,
                                            const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<VessaRawPDFData> getDocumentRawPDF(const std::string &documentId,
                                                      std::optional<std::int64_t> pageOffset,
                                                      std::optional<std::int64_t> pageCount, const VessaUser &user,
                                                      const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<std::string> uploadDocument(Data documentContent, const std::string &title,
                                               const std::string &snippetTemplate, const std::string &previewTemplate,
                                               const VessaUser &user, const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<std::vector<VessaSignResult>> signDocuments(const VessaApproveRequest &approveRequest,
                                                               const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<Empty> confirmOperation(const VessaApproveRequest &approveRequest,
                                           const KeyDataHandle &authKeyHandle) = 0;

    // One page of the history; the authentication key handle is released once the request has finished.
    virtual Future<VessaOperationsHistory> getOperationsHistory(const VessaUser &user, std::int64_t count,
                                                                std::optional<std::int64_t> bookmark,
                                                                const std::vector<std::int64_t> &operationCodes,
                                                                const KeyDataHandle &authKeyHandle) = 0;

    // Certificates: the builder's future; the caller releases the key handle it owns.
    virtual Future<VessaCertificate> createCertificate(const VessaUser &user,
                                                       const std::map<std::string, std::string> &dn,
                                                       const std::string &templateId, std::int64_t caId,
                                                       const KeyDataHandle &confirmKeyHandle) = 0;
    virtual Future<std::vector<VessaCertificate>> listCertificates(const VessaUser &user,
                                                                   const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<Empty> setCertificate(const VessaUser &user, const std::string &certContent,
                                         const KeyDataHandle &confirmKeyHandle) = 0;
    virtual Future<Empty> setCertificateFriendlyName(const VessaUser &user, const std::string &vessaCertificateId,
                                                     const std::string &friendlyName,
                                                     const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<Empty> setDefaultCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                const KeyDataHandle &authKeyHandle) = 0;
    virtual Future<Empty> deleteCertificate(const VessaUser &user, const std::optional<std::string> &vessaCertificateId,
                                            const std::optional<std::string> &vessaRequestId,
                                            const KeyDataHandle &confirmKeyHandle) = 0;
    virtual Future<Empty> suspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                             double fromTimeStamp, double toTimeStamp,
                                             const KeyDataHandle &confirmKeyHandle) = 0;
    virtual Future<Empty> unSuspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                               const KeyDataHandle &confirmKeyHandle) = 0;
    virtual Future<Empty> revokeCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                            CertificateRevokingReason reason,
                                            const KeyDataHandle &confirmKeyHandle) = 0;
};

class APIInteractorV1 final : public APIInteractor {
public:
    // apiURL is the URL with the version appended as one path component.
    APIInteractorV1(const URL &url, std::string_view version);

    const URL &apiURL() const override { return apiURL_; }
    void setApiURL(URL url) { apiURL_ = std::move(url); }

    Future<VessaParams> getVessaParams() override;
    Future<VessaSignServerParams> getVessaSignServerParams(const VessaUser &user,
                                                           const KeyDataHandle &authKeyHandle) override;

    Future<VessaUser> createVessaUser(const std::optional<std::string> &externalId,
                                      const std::optional<std::string> &alias,
                                      const std::optional<std::string> &uid) override;
    Future<VessaUser> createVessaUserWithKInit(const std::optional<std::string> &externalId,
                                               const std::optional<std::string> &alias, const VessaQRCodeKinit &qrCode,
                                               const KeyDataHandle &kInitHandle) override;
    Future<VessaUser> confirm(const VessaUser &user, const KeyDataHandle &authKeyHandle) override;
    Future<VessaUser> checkApprovalStatus(const VessaUser &user, const KeyDataHandle &authKeyHandle) override;
    Future<VessaUser> updateStatus(const VessaUser &user, const KeyDataHandle &authKeyHandle) override;
    Future<VessaUser> verify(const VessaUser &user, const std::optional<VessaQRCodeVerification> &verificationQRCode,
                             const KeyDataHandle &authKeyHandle, const KeyDataHandle &confirmKeyHandle) override;

    Future<std::vector<VessaDevice>> listDevices(const VessaUser &user, const KeyDataHandle &authKeyHandle) override;
    Future<Empty> approve(const std::string &kid, const VessaUser &user,
                          const KeyDataHandle &confirmKeyHandle) override;
    Future<Empty> reject(const std::string &kid, const VessaUser &user, const KeyDataHandle &confirmKeyHandle) override;
    Future<Empty> revoke(const std::string &kid, const VessaUser &user, const KeyDataHandle &confirmKeyHandle) override;

    Future<std::vector<VessaOperation>> getOperationsList(const VessaUser &user,
                                                          const std::optional<std::string> &operationType,
                                                          const std::optional<std::string> &operationId,
                                                          const KeyDataHandle &authKeyHandle) override;
    Future<VessaDocument> getDocumentDescription(const std::string &documentId, const VessaUser &user,
                                                 const KeyDataHandle &authKeyHandle) override;
    Future<Data> getDocumentPreview(const std::string &documentId, const VessaUser &user,
                                    const KeyDataHandle &authKeyHandle) override;
    Future<VessaRawPDFData> getDocumentRawPDF(const std::string &documentId, std::optional<std::int64_t> pageOffset,
                                              std::optional<std::int64_t> pageCount, const VessaUser &user,
                                              const KeyDataHandle &authKeyHandle) override;
    Future<std::string> uploadDocument(Data documentContent, const std::string &title,
                                       const std::string &snippetTemplate, const std::string &previewTemplate,
                                       const VessaUser &user, const KeyDataHandle &authKeyHandle) override;
    Future<std::vector<VessaSignResult>> signDocuments(const VessaApproveRequest &approveRequest,
                                                       const KeyDataHandle &authKeyHandle) override;
    Future<Empty> confirmOperation(const VessaApproveRequest &approveRequest,
                                   const KeyDataHandle &authKeyHandle) override;

    Future<VessaOperationsHistory> getOperationsHistory(const VessaUser &user, std::int64_t count,
                                                        std::optional<std::int64_t> bookmark,
                                                        const std::vector<std::int64_t> &operationCodes,
                                                        const KeyDataHandle &authKeyHandle) override;

    Future<VessaCertificate> createCertificate(const VessaUser &user, const std::map<std::string, std::string> &dn,
                                               const std::string &templateId, std::int64_t caId,
                                               const KeyDataHandle &confirmKeyHandle) override;
    Future<std::vector<VessaCertificate>> listCertificates(const VessaUser &user,
                                                           const KeyDataHandle &authKeyHandle) override;
    Future<Empty> setCertificate(const VessaUser &user, const std::string &certContent,
                                 const KeyDataHandle &confirmKeyHandle) override;
    Future<Empty> setCertificateFriendlyName(const VessaUser &user, const std::string &vessaCertificateId,
                                             const std::string &friendlyName,
                                             const KeyDataHandle &authKeyHandle) override;
    Future<Empty> setDefaultCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                        const KeyDataHandle &authKeyHandle) override;
    Future<Empty> deleteCertificate(const VessaUser &user, const std::optional<std::string> &vessaCertificateId,
                                    const std::optional<std::string> &vessaRequestId,
                                    const KeyDataHandle &confirmKeyHandle) override;
    Future<Empty> suspendCertificate(const VessaUser &user, const std::string &vessaCertificateId, double fromTimeStamp,
                                     double toTimeStamp, const KeyDataHandle &confirmKeyHandle) override;
    Future<Empty> unSuspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                       const KeyDataHandle &confirmKeyHandle) override;
    Future<Empty> revokeCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                    CertificateRevokingReason reason, const KeyDataHandle &confirmKeyHandle) override;

private:
    URL apiURL_;
};

class APIInteractionManager {
public:
    APIInteractionManager() = delete;
    // Always a new interactor of version "v1".
    static std::unique_ptr<APIInteractor> interactor(const URL &url);
};

}  // namespace quillon
