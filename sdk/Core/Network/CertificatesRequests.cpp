// The certificate builders: each POSTs to "certificates/<verb>" with the members of the request body that
// its verb needs, signed with the key that the service asks of that verb.
#include "network/FutureExtensions.h"
#include "network/Request.h"
#include "network/RequestBodies.h"

#include <system/Clock.h>

#include <cmath>

namespace quillon {
namespace {

using HTTPMethod = Request::HTTPMethod;
using Response = VessaURLSession::Response;

Request::Call certificateCall(std::string_view logMessage, std::string verb, const VessaUser &user,
                              const KeyDataHandle &key) {
    Request::Call call{.logMessage = logMessage, .method = HTTPMethod::post, .path = {"certificates", std::move(verb)}};
    call.signingKey = &key;
    call.user = &user;
    return call;
}

// The request still goes when the body cannot be encoded, with an empty body under the Authorization value.
Future<Empty> sendWithoutResult(const URL &on, Request::Call call, const CertificatesRequestBody &body) {
    call.body = Request::encodedBody(body);
    return Request::send(on, std::move(call), [](Response &&) { return Empty{}; });
}

// Toward zero; a time stamp that no 64-bit integer holds is refused, since converting it is undefined.
std::int64_t wholeUnits(double timeStamp) {
    const double truncated = std::trunc(timeStamp);
    if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0)
        throw EncodingError("Unable to encode the time stamp as a 64-bit integer");
    return static_cast<std::int64_t>(truncated);
}

}  // namespace

Future<VessaCertificate> Request::createCertificate(const URL &on, const VessaUser &user,
                                                    const std::map<std::string, std::string> &dn,
                                                    const std::string &templateId, std::int64_t caId,
                                                    const KeyDataHandle &confirmKeyHandle) {
    Call call = certificateCall("Creating certificate", "create", user, confirmKeyHandle);
    CertificatesRequestBody body;
    body.caId = caId;
    body.tid = templateId;
    body.dn = dn;
    call.body = encodedBody(body);
    return decode<VessaCertificate>(send(on, std::move(call)));
}

Future<std::vector<VessaCertificate>> Request::listCertificates(const URL &on, const VessaUser &user,
                                                                const KeyDataHandle &authKeyHandle) {
    // No body at all: no content headers, and the Authorization value covers no body bytes.
    Call call = certificateCall("Listing certificates", "get", user, authKeyHandle);
    return decode<std::vector<VessaCertificate>>(unwrap(send(on, std::move(call)), "certificates"));
}

Future<Empty> Request::setCertificate(const URL &on, const VessaUser &user, const std::string &certContent,
                                      const KeyDataHandle &confirmKeyHandle) {
    CertificatesRequestBody body;
    body.crt = certContent;
    return sendWithoutResult(on, certificateCall("Setting certificate", "install", user, confirmKeyHandle), body);
}

Future<Empty> Request::setCertificateFriendlyName(const URL &on, const VessaUser &user,
                                                  const std::string &vessaCertificateId,
                                                  const std::string &friendlyName, const KeyDataHandle &authKeyHandle) {
    CertificatesRequestBody body;
    body.cid = vessaCertificateId;
    body.friendlyName = friendlyName;
    return sendWithoutResult(on, certificateCall("Setting friendly name", "friendlyname", user, authKeyHandle), body);
}

Future<Empty> Request::setDefaultCertificate(const URL &on, const VessaUser &user,
                                             const std::string &vessaCertificateId,
                                             const KeyDataHandle &authKeyHandle) {
    CertificatesRequestBody body;
    body.cid = vessaCertificateId;
    body.isDefault = true;
    return sendWithoutResult(on, certificateCall("Setting default", "default", user, authKeyHandle), body);
}

Future<Empty> Request::deleteCertificate(const URL &on, const VessaUser &user,
                                         const std::optional<std::string> &vessaCertificateId,
                                         const std::optional<std::string> &vessaRequestId,
                                         const KeyDataHandle &confirmKeyHandle) {
    CertificatesRequestBody body;
    body.cid = vessaCertificateId;
    body.rid = vessaRequestId;
    return sendWithoutResult(on, certificateCall("Deleting certificate/request", "delete", user, confirmKeyHandle),
                             body);
}

Future<Empty> Request::suspendCertificate(const URL &on, const VessaUser &user, const std::string &vessaCertificateId,
                                          double holdDate, double unholdDate, const KeyDataHandle &confirmKeyHandle) {
    Call call = certificateCall("Suspending certificate", "hold", user, confirmKeyHandle);
    CertificatesRequestBody body;
    body.cid = vessaCertificateId;
    try {
        body.holdDate = wholeUnits(holdDate);
        body.unholdDate = wholeUnits(unholdDate);
    } catch (const EncodingError &) {
        Promise<Empty> refused;
        refused.reject(std::current_exception());
        return refused;
    }
    return sendWithoutResult(on, std::move(call), body);
}

Future<Empty> Request::unsuspendCertificate(const URL &on, const VessaUser &user, const std::string &vessaCertificateId,
                                            const KeyDataHandle &confirmKeyHandle) {
    CertificatesRequestBody body;
    body.cid = vessaCertificateId;
    return sendWithoutResult(on, certificateCall("Unsuspending certificate", "unhold", user, confirmKeyHandle), body);
}

Future<Empty> Request::revokeCertificate(const URL &on, const VessaUser &user, const std::string &vessaCertificateId,
                                         CertificateRevokingReason reason, const KeyDataHandle &confirmKeyHandle) {
    CertificatesRequestBody body;
    body.cid = vessaCertificateId;
    body.date = Clock::now();
    body.reason = reason;
    return sendWithoutResult(on, certificateCall("Revoking certificate", "revoke", user, confirmKeyHandle), body);
}

}  // namespace quillon
