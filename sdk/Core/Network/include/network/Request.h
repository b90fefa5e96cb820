// One call of the Vessa service: its endpoint, method, headers and body, and the steps that every
// request builder takes to make, sign and send one.
#pragma once

#include "network/Endpoint.h"
#include "network/VessaURLSession.h"

#include <quillon/Coding.h>
#include <quillon/RawValue.h>
#include <quillon/VessaApproveRequest.h>
#include <quillon/VessaCertificate.h>
#include <quillon/VessaDevice.h>
#include <quillon/VessaOperation.h>
#include <quillon/VessaPolicy.h>
#include <quillon/VessaQRCode.h>
#include <quillon/VessaUser.h>

#include <promise/Future.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon {

struct DeviceStateResponse;

// A model that a request carries as its JSON body.
template <class T>
concept RequestBody = requires(const T &value, std::string_view text) {
    { encodeJson(value) } -> std::same_as<std::string>;
    { decodeJson<T>(text) } -> std::same_as<T>;
};

class Request {
public:
    enum class HTTPMethod { get, post };
    enum class BodyDataType { json, octetStream };
    enum class HeaderFieldKey { authorizationHeader, uploadHeader };

    Request(Endpoint endpoint, HTTPMethod method) : endpoint_(std::move(endpoint)), method_(method) {}

    const Endpoint &endpoint() const { return endpoint_; }
    const std::optional<Data> &body() const { return body_; }
    // Left absent by every builder: the Authorization value travels in the headers.
    const std::optional<std::string> &authorization() const { return authorization_; }
    void setAuthorization(std::optional<std::string> authorization) { authorization_ = std::move(authorization); }
    HTTPMethod method() const { return method_; }
    const std::map<std::string, std::string> &headers() const { return headers_; }

    // Absent bytes change nothing; otherwise the body and its two content headers.
    void setBody(const std::optional<Data> &bytes, BodyDataType type);
    void setBody(std::optional<Data> &&bytes, BodyDataType type);
    // Hands the body over (a document travels on without a copy); the content headers stay.
    std::optional<Data> takeBody() { return std::exchange(body_, std::nullopt); }
    // Without a value the header goes.
    void setHeader(const std::optional<std::string> &value, HeaderFieldKey key);
    // "Name: value" per header, in the map's (sorted) order.
    std::vector<std::string> headersDescription() const;

    Future<VessaURLSession::Response> perform() const;

    // What a request builder's table row says of its call.
    struct Call {
        std::string_view logMessage{};
        HTTPMethod method = HTTPMethod::get;
        std::vector<std::string> path{};
        std::vector<QueryItem> queryItems{};
        std::optional<Data> body{};  // already encoded (see encodedBody)
        BodyDataType bodyType = BodyDataType::json;
        // The key that signs the Authorization header and whose user it is; none for an unsigned call.
        const KeyDataHandle *signingKey = nullptr;
        const VessaUser *user = nullptr;
        bool bodySigned = true;
        // With a kid, `signingKey` is a kInit key that signs the body under that kid, without a user.
        std::optional<std::string> kInitKid{};
        // "TRUV-UPLOAD", set after the Authorization value, which never covers it.
        std::optional<std::string> uploadHeader{};
    };
    // The builder steps up to the reply body: log, endpoint, request, body, Authorization, perform,
    // and the reply's headers dropped. The call's body moves into the request.
    static Future<Data> send(const URL &base, Call call);
    // The same, keeping the reply's headers, for the builders that read one.
    static Future<VessaURLSession::Response> sendKeepingHeaders(const URL &base, Call call);
    // The same, with the reply handed to `finish` as it arrives on the session's queue, so that a large
    // body moves into the result.
    template <class Finish>
    static auto send(const URL &base, Call call, Finish finish) {
        return VessaURLSession::shared().perform(prepare(base, std::move(call)), std::move(finish));
    }

    // The metadata of an upload, carried in "TRUV-UPLOAD".
    struct UploadData {
        std::optional<std::string> documentInfo;
        std::optional<std::string> snippetTemplate;
        std::optional<std::string> previewTemplate;

        bool operator==(const UploadData &) const = default;
    };

    // Policies. Every builder reports its failures through the future. The service policy is read unsigned.
    static Future<VessaParams> getPolicy(const URL &on);
    static Future<VessaSignServerParams> getSignServerPolicy(const URL &on, const VessaUser &user,
                                                             const KeyDataHandle &authKeyHandle);

    // Device registration: with a uid the one that another device approves, else the one without approval.
    static Future<VessaDevice> registerDevice(const URL &on, const std::optional<std::string> &externalId,
                                              const std::optional<std::string> &alias,
                                              const std::optional<Data> &publicKey,
                                              const std::optional<std::string> &uid);
    static Future<VessaDevice> registerDeviceWithApproval(const URL &on, const std::string &uid,
                                                          const std::optional<std::string> &externalId,
                                                          const std::optional<std::string> &alias,
                                                          const std::optional<Data> &publicKey);
    static Future<VessaDevice> registerDeviceWithoutApproval(const URL &on,
                                                             const std::optional<std::string> &externalId,
                                                             const std::optional<std::string> &alias,
                                                             const std::optional<Data> &publicKey);
    // Signed with the kInit key over the body when a handle is given; the kid never enters the body.
    static Future<VessaDevice> registerDeviceWithKInit(const URL &on, const std::optional<std::string> &externalId,
                                                       const std::optional<std::string> &alias,
                                                       const std::optional<Data> &publicKey, const std::string &kid,
                                                       const std::optional<KeyDataHandle> &kInitHandle);
    static Future<VessaDevice> confirm(const URL &on, const VessaUser &user, const KeyDataHandle &authKeyHandle);
    static Future<DeviceStateResponse> checkDeviceApprovingState(const URL &on, const VessaUser &user,
                                                                 const KeyDataHandle &authKeyHandle);

    // The user's assent to the account's current state: the QR code's nonce and the profile's HMAC under
    // the confirmation key; the QR code's seed goes to the engine's random generator first.
    static Future<VessaDevice> verify(const URL &on, const VessaUser &user,
                                      const std::optional<VessaQRCodeVerification> &verificationQRCode,
                                      const KeyDataHandle &authKeyHandle, const KeyDataHandle &confirmKeyHandle);

    // Devices of the user's account.
    static Future<VessaDevice> device(const URL &on, const VessaUser &user, const KeyDataHandle &authKeyHandle);
    static Future<std::vector<VessaDevice>> devices(const URL &on, const VessaUser &user,
                                                    const KeyDataHandle &authKeyHandle);
    static Future<Empty> approve(const URL &on, const std::string &kid, const VessaUser &user,
                                 const KeyDataHandle &confirmKeyHandle);
    static Future<Empty> reject(const URL &on, const std::string &kid, const VessaUser &user,
                                const KeyDataHandle &confirmKeyHandle);
    static Future<Empty> revokeUser(const URL &on, const std::string &kid, const VessaUser &user,
                                    const KeyDataHandle &confirmKeyHandle);

    // Operations and documents. Every builder reports its failures through the future.
    static Future<std::vector<VessaOperation>> getOperationsList(const URL &on, const VessaUser &user,
                                                                 const std::optional<std::string> &operationType,
                                                                 const std::optional<std::string> &operationId,
                                                                 const KeyDataHandle &authKeyHandle);
    static Future<std::vector<VessaSignResult>> signDocuments(const URL &on, const VessaApproveRequest &approveRequest,
                                                              const KeyDataHandle &authKeyHandle);
    static Future<Empty> confirmOperation(const URL &on, const VessaApproveRequest &approveRequest,
                                          const KeyDataHandle &authKeyHandle);
    static Future<VessaDocument> getDocumentDescription(const URL &on, const std::string &documentId,
                                                        const VessaUser &user, const KeyDataHandle &authKeyHandle);
    static Future<Data> getDocumentPreview(const URL &on, const std::string &documentId, const VessaUser &user,
                                           const KeyDataHandle &authKeyHandle);
    static Future<VessaRawPDFData> getDocumentRawPDF(const URL &on, const std::string &documentId,
                                                     std::optional<std::int64_t> pageCount,
                                                     std::optional<std::int64_t> pageOffset, const VessaUser &user,
                                                     const KeyDataHandle &authKeyHandle);
    static Future<std::string> uploadDocument(const URL &on, Data documentContent, const std::string &title,
                                              const std::string &snippetTemplate, const std::string &previewTemplate,
                                              const VessaUser &user, const KeyDataHandle &authKeyHandle);

    // One page of the user's operations history.
    static Future<VessaOperationsHistory> getHistory(const URL &on, const VessaUser &user, std::int64_t count,
                                                     std::optional<std::int64_t> bookmark,
                                                     const std::vector<std::int64_t> &operationCodes,
                                                     const KeyDataHandle &authKeyHandle);

    // Certificates.
    static Future<VessaCertificate> createCertificate(const URL &on, const VessaUser &user,
                                                      const std::map<std::string, std::string> &dn,
                                                      const std::string &templateId, std::int64_t caId,
                                                      const KeyDataHandle &confirmKeyHandle);
    static Future<std::vector<VessaCertificate>> listCertificates(const URL &on, const VessaUser &user,
                                                                  const KeyDataHandle &authKeyHandle);
    static Future<Empty> setCertificate(const URL &on, const VessaUser &user, const std::string &certContent,
                                        const KeyDataHandle &confirmKeyHandle);
    static Future<Empty> setCertificateFriendlyName(const URL &on, const VessaUser &user,
                                                    const std::string &vessaCertificateId,
                                                    const std::string &friendlyName,
                                                    const KeyDataHandle &authKeyHandle);
    static Future<Empty> setDefaultCertificate(const URL &on, const VessaUser &user,
                                               const std::string &vessaCertificateId,
                                               const KeyDataHandle &authKeyHandle);
    static Future<Empty> deleteCertificate(const URL &on, const VessaUser &user,
                                           const std::optional<std::string> &vessaCertificateId,
                                           const std::optional<std::string> &vessaRequestId,
                                           const KeyDataHandle &confirmKeyHandle);
    // Time stamps that are not finite or do not fit 64 bits fail the future with EncodingError and
    // nothing is sent.
    static Future<Empty> suspendCertificate(const URL &on, const VessaUser &user, const std::string &vessaCertificateId,
                                            double holdDate, double unholdDate, const KeyDataHandle &confirmKeyHandle);
    static Future<Empty> unsuspendCertificate(const URL &on, const VessaUser &user,
                                              const std::string &vessaCertificateId,
                                              const KeyDataHandle &confirmKeyHandle);
    // The revocation's date is the clock's reading when the builder runs.
    static Future<Empty> revokeCertificate(const URL &on, const VessaUser &user, const std::string &vessaCertificateId,
                                           CertificateRevokingReason reason, const KeyDataHandle &confirmKeyHandle);

    // A model's JSON body; a model that cannot be encoded gives empty bytes, as the request still goes.
    template <RequestBody T>
    static Data encodedBody(const T &model) {
        try {
            const std::string text = encodeJson(model);
            return Data(text.begin(), text.end());
        } catch (const EncodingError &) {
            return {};
        }
    }

private:
    // Log, endpoint, request, body, Authorization and the further header, before the send.
    static Request prepare(const URL &base, Call &&call);

    Endpoint endpoint_;
    std::optional<Data> body_;
    std::optional<std::string> authorization_;
    HTTPMethod method_;
    std::map<std::string, std::string> headers_;
};

template <>
struct RawValues<Request::HTTPMethod> {
    using T = Request::HTTPMethod;
    static constexpr std::array<std::pair<T, std::string_view>, 2> table{{{T::get, "GET"}, {T::post, "POST"}}};
};

template <>
struct RawValues<Request::HeaderFieldKey> {
    using T = Request::HeaderFieldKey;
    static constexpr std::array<std::pair<T, std::string_view>, 2> table{
        {{T::authorizationHeader, "Authorization"}, {T::uploadHeader, "TRUV-UPLOAD"}}};
};

// The content type of a body type.
std::string_view contentType(Request::BodyDataType type);

}  // namespace quillon
