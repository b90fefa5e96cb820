// The registration requests: this device for a new user (with or without another device's approval, or under
// a kInit key) and its follow-up (confirmation, the approval's state, the user's verification).
#include "network/FutureExtensions.h"
#include "network/Request.h"
#include "network/RequestBodies.h"

#include <logging/Logger.h>
#include <models/QRCodeAccess.h>
#include <security/Cryptor.h>
#include <system/Device.h>

namespace quillon {
namespace {

using HTTPMethod = Request::HTTPMethod;

DevicesRequestBody registrationBody(const std::optional<std::string> &externalId,
                                    const std::optional<std::string> &alias, const std::optional<std::string> &uid,
                                    const std::optional<Data> &publicKey) {
    DevicesRequestBody body;
    body.userName = externalId;
    body.alias = alias;
    body.uid = uid;
    body.publicKey = publicKey;
    body.phone = Device::phoneNumber();
    body.email = Device::email();
    body.setDeviceInfo();
    return body;
}

Future<VessaDevice> registration(const URL &on, std::string_view logMessage, std::vector<std::string> path,
                                 const DevicesRequestBody &body) {
    Request::Call call{.logMessage = logMessage, .method = HTTPMethod::post, .path = std::move(path)};
    call.body = Request::encodedBody(body);
    return decode<VessaDevice>(Request::send(on, std::move(call)));
}

}  // namespace

Future<VessaDevice> Request::registerDevice(const URL &on, const std::optional<std::string> &externalId,
                                            const std::optional<std::string> &alias,
                                            const std::optional<Data> &publicKey,
                                            const std::optional<std::string> &uid) {
    if (uid) return registerDeviceWithApproval(on, *uid, externalId, alias, publicKey);
    return registerDeviceWithoutApproval(on, externalId, alias, publicKey);
}

Future<VessaDevice> Request::registerDeviceWithApproval(const URL &on, const std::string &uid,
                                                        const std::optional<std::string> &externalId,
                                                        const std::optional<std::string> &alias,
                                                        const std::optional<Data> &publicKey) {
    return registration(on, "Registering device with approval", {"devices", "add"},
                        registrationBody(externalId, alias, uid, publicKey));
}

Future<VessaDevice> Request::registerDeviceWithoutApproval(const URL &on, const std::optional<std::string> &externalId,
                                                           const std::optional<std::string> &alias,
                                                           const std::optional<Data> &publicKey) {
    return registration(on, "Registering device", {"devices"},
                        registrationBody(externalId, alias, std::nullopt, publicKey));
}

Future<VessaDevice> Request::registerDeviceWithKInit(const URL &on, const std::optional<std::string> &externalId,
                                                     const std::optional<std::string> &alias,
                                                     const std::optional<Data> &publicKey, const std::string &kid,
                                                     const std::optional<KeyDataHandle> &kInitHandle) {
    Call call{.logMessage = "Registering device with kInit", .method = HTTPMethod::post, .path = {"devices", "kinit"}};
    call.body = encodedBody(registrationBody(externalId, alias, std::nullopt, publicKey));
    if (kInitHandle) {
        call.signingKey = &*kInitHandle;
        call.kInitKid = kid;
    }
    return decode<VessaDevice>(send(on, std::move(call)));
}

Future<VessaDevice> Request::confirm(const URL &on, const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    // No body at all, so no content headers either.
    Call call{
        .logMessage = "Confirming online registration", .method = HTTPMethod::post, .path = {"devices", "confirm"}};
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<VessaDevice>(send(on, std::move(call)));
}

Future<DeviceStateResponse> Request::checkDeviceApprovingState(const URL &on, const VessaUser &user,
                                                               const KeyDataHandle &authKeyHandle) {
    DevicesRequestBody body;
    body.uid = user.vessaUserId();
    body.kid = user.QuillonKeyId();
    Call call{.logMessage = "Checking approving state", .method = HTTPMethod::post, .path = {"devices", "check"}};
    call.body = encodedBody(body);
    // The service signs this request without its body.
    call.bodySigned = false;
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<DeviceStateResponse>(send(on, std::move(call)));
}

Future<VessaDevice> Request::verify(const URL &on, const VessaUser &user,
                                    const std::optional<VessaQRCodeVerification> &verificationQRCode,
                                    const KeyDataHandle &authKeyHandle, const KeyDataHandle &confirmKeyHandle) {
    // The lines of the body's branches come after the request's own line, so the call logs none.
    Logger::standard(Logger::network(), "Verifying user");
    DevicesRequestBody body;
    if (verificationQRCode) {
        const Data &nonce = detail::QRCodeAccess::nonce(*verificationQRCode);
        const Data &seed = detail::QRCodeAccess::seed(*verificationQRCode);
        Logger::standard(Logger::network(), [&] { return "Nonce: " + std::to_string(nonce.size()) + " bytes"; });
        Logger::standard(Logger::network(), [&] { return "Seed: " + std::to_string(seed.size()) + " bytes"; });
        Cryptor::addEntropy(seed);
        body.nonce = nonce;
    }
    if (const std::optional<std::string> &profile = user.profile()) {
        Logger::standard(Logger::network(), [&] { return "Profile: " + *profile; });
        const Data bytes(profile->begin(), profile->end());
        body.profileHmac = Cryptor::calculateHMAC(bytes, confirmKeyHandle);
        // A value made under the confirmation key that the service takes as the user's assent.
        Logger::sensitive(Logger::network(), [&] {
            return "Profile HMAC: " +
                   (body.profileHmac ? std::string(body.profileHmac->begin(), body.profileHmac->end()) : "none");
        });
    }
    Call call{.method = HTTPMethod::post, .path = {"devices", "verify"}};
    call.body = encodedBody(body);
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<VessaDevice>(send(on, std::move(call)));
}

}  // namespace quillon
