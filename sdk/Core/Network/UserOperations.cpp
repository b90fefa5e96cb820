// The users operations of the interactor: registration of this device for a new user, the confirmation
// and approval of a stored one, its status and verification, and the two steps that keep the store in
// line with what the service answered.
#include "network/APIInteractor.h"
#include "network/FutureExtensions.h"
#include "network/Request.h"
#include "network/RequestBodies.h"

#include <logging/Logger.h>
#include <models/Access.h>
#include <models/QRCodeAccess.h>
#include <models/UserKeys.h>
#include <quillon/VessaError.h>
#include <security/Cryptor.h>
#include <storing/StorageManager.h>

namespace quillon {
namespace {

using State = VessaDevice::State;

void release(std::int64_t handle) {
    if (handle == 0) return;
    const KeyDataHandle key{handle, {}};
    Cryptor::freeHandles(std::span(&key, 1));
}

// The registration after the policy: a fresh transport key, its public key sent by `registerDevice`, and the
// user made from the reply. The transport key is released once the registration has ended either way:
// the user initialiser has imported what it delivered, and nothing else needs it.
template <class Register>
Future<VessaUser> registration(const Future<VessaParams> &policy, std::optional<std::string> externalId,
                               Register registerDevice) {
    return policy.chained([externalId = std::move(externalId), registerDevice](const VessaParams &) {
        const std::int64_t transportKey = Cryptor::importTransportKey();
        Future<VessaUser> user = registerDevice(Cryptor::getPublicKeyInfo(transportKey))
                                     .transformed([transportKey, externalId](const VessaDevice &device) {
                                         return detail::makeUser(device, transportKey, externalId);
                                     });
        return anyway(user, [transportKey](const Result<VessaUser> &) { release(transportKey); });
    });
}

}  // namespace

Future<VessaUser> removeUserIfError(const Future<VessaUser> &source, const VessaUser &user) {
    Promise<VessaUser> promise;
    source.observe([promise, user](const Result<VessaUser> &result) {
        if (!result.isSuccess()) {
            try {
                StorageManager::delete_(user);
            } catch (const std::exception &error) {
                Logger::error(Logger::storage(),
                              [&] { return std::string("Failed to delete the user: ") + error.what(); });
            }
        }
        promise.set(result);
    });
    return promise;
}

Future<VessaUser> updateState(const Future<Empty> &source, State state, const VessaUser &user) {
    return source.transformed([state, user](const Empty &) {
        try {
            return StorageManager::updateState(user, state);
        } catch (const VessaError &error) {
            // Only a user that is not stored keeps the answer as a copy; a failed write is reported.
            if (error.kind() != VessaError::Case::userDoesNotExist) throw;
            VessaUser copy = user;
            detail::UserAccess::setState(copy, state);
            return copy;
        }
    });
}

Future<VessaUser> APIInteractorV1::createVessaUser(const std::optional<std::string> &externalId,
                                                   const std::optional<std::string> &alias,
                                                   const std::optional<std::string> &uid) {
    const Future<VessaParams> policy = checkActivationCredentials(checkSelfRegistration(Request::getPolicy(apiURL_)));
    return registration(policy, externalId, [url = apiURL_, externalId, alias, uid](const Data &publicKey) {
        return Request::registerDevice(url, externalId, alias, publicKey, uid);
    });
}

Future<VessaUser> APIInteractorV1::createVessaUserWithKInit(const std::optional<std::string> &externalId,
                                                            const std::optional<std::string> &alias,
                                                            const VessaQRCodeKinit &qrCode,
                                                            const KeyDataHandle &kInitHandle) {
    const Future<VessaParams> policy = checkActivationCredentials(Request::getPolicy(apiURL_));
    return registration(policy, externalId,
                        [url = apiURL_, externalId, alias, kid = detail::QRCodeAccess::kid(qrCode),
                         kInitHandle](const Data &publicKey) {
                            return Request::registerDeviceWithKInit(url, externalId, alias, publicKey, kid,
                                                                    kInitHandle);
                        });
}

Future<VessaUser> APIInteractorV1::confirm(const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    Future<VessaUser> confirmed =
        Request::confirm(apiURL_, user, authKeyHandle).transformed([user](const VessaDevice &device) {
            validateState(device.state, {State::active, State::approveRequired, State::created, State::installed,
                                         State::notVerified});
            return StorageManager::updateState(user, device.state);
        });
    return free(confirmed, authKeyHandle);
}

Future<VessaUser> APIInteractorV1::checkApprovalStatus(const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    Future<Empty> approved = Request::checkDeviceApprovingState(apiURL_, user, authKeyHandle)
                                 .transformed([](const DeviceStateResponse &reply) {
                                     validateState(reply.state, {State::active});
                                     return Empty{};
                                 });
    return updateState(free(approved, authKeyHandle), State::active, user);
}

Future<VessaUser> APIInteractorV1::updateStatus(const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    Future<VessaUser> updated =
        Request::device(apiURL_, user, authKeyHandle).transformed([user](const VessaDevice &device) {
            return StorageManager::update(user, device);
        });
    return free(updated, authKeyHandle);
}

Future<VessaUser> APIInteractorV1::verify(const VessaUser &user,
                                          const std::optional<VessaQRCodeVerification> &verificationQRCode,
                                          const KeyDataHandle &authKeyHandle, const KeyDataHandle &confirmKeyHandle) {
    std::exception_ptr early;
    if (user.verification() == VessaUser::VerificationType::notRequired)
        early = std::make_exception_ptr(VessaError::keyStatusInvalid());
    else if (user.verification() == VessaUser::VerificationType::qrRequired && !verificationQRCode)
        early = std::make_exception_ptr(VessaError::verificationQRValueRequired());
    // The early failures release the handle too: the caller hands it over with the call.
    if (early) return free(Future<VessaUser>(Promise<VessaUser>(early)), authKeyHandle);
    Future<VessaUser> verified =
        Request::verify(apiURL_, user, verificationQRCode, authKeyHandle, confirmKeyHandle)
            .transformed([user](const VessaDevice &device) { return StorageManager::update(user, device); });
    return free(verified, authKeyHandle);
}

}  // namespace quillon
