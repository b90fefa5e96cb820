// The users managers without screens: registration, activation, storing with the service's confirmation,
// the PIN, the approval check, account changes, the PIN change, revocation, and the stored users' list.
#include <quillon/VessaUsersManager.h>
#include <quillon/VessaUsersManagerNonQual.h>

#include "ManagerSupport.h"

#include <coding/Base64.h>
#include <models/Access.h>
#include <models/QRCodeAccess.h>
#include <security/Biometry.h>
#include <security/Cryptor.h>
#include <storing/StorageManager.h>

namespace quillon {

using namespace managers;

namespace {

constexpr double kCodeExpirationInterval = 180;

void registerWith(const URL &serviceURL, const Callback<VessaUser> &callback,
                  const std::function<Future<VessaUser>(APIInteractor &)> &create) {
    const std::unique_ptr<APIInteractor> interactor = APIInteractionManager::interactor(serviceURL);
    report(create(*interactor), callback);
}

}  // namespace

void VessaUsersManagerNonQual::createVessaUser(const std::optional<std::string> &externalId,
                                               const std::optional<std::string> &alias, const URL &serviceURL,
                                               Callback<VessaUser> callback) {
    registerWith(serviceURL, callback, [&](APIInteractor &interactor) {
        return interactor.createVessaUser(externalId, alias, std::nullopt);
    });
}

void VessaUsersManagerNonQual::createVessaUserWithApproval(const std::optional<std::string> &externalId,
                                                           const std::optional<std::string> &alias,
                                                           const URL &serviceURL, const std::string &uid,
                                                           Callback<VessaUser> callback) {
    registerWith(serviceURL, callback,
                 [&](APIInteractor &interactor) { return interactor.createVessaUser(externalId, alias, uid); });
}

void VessaUsersManagerNonQual::createVessaUserWithInitQR(const std::optional<std::string> &externalId,
                                                         const std::optional<std::string> &alias,
                                                         const VessaQRCodeKinit &qrCode, Callback<VessaUser> callback) {
    const KeyDataHandle *kInit = detail::QRCodeAccess::content(qrCode).asActivated();
    if (kInit == nullptr) {
        fail(callback, std::make_exception_ptr(VessaError::activationRequired()));
        return;
    }
    const KeyDataHandle handle = *kInit;
    registerWith(detail::QRCodeAccess::serviceURL(qrCode), callback, [&](APIInteractor &interactor) {
        // A registered kInit key has served its one purpose; after a failure it stays with the code, so that
        // the host can try again.
        return interactor.createVessaUserWithKInit(externalId, alias, qrCode, handle)
            .transformed([handle](const VessaUser &user) {
                Cryptor::freeHandles(std::span(&handle, 1));
                return user;
            });
    });
}

VessaUser VessaUsersManagerNonQual::activate(const VessaUser &user, const std::string &activationCode) {
    const VessaUser::Keys::NonActivated *halves = detail::UserAccess::keys(user).asNonActivated();
    if (halves == nullptr) throw VessaError::userHasAlreadyActivated();
    const std::optional<Data> authKey = coding::base64Decode(halves->authKey);
    const std::optional<Data> confirmKey = coding::base64Decode(halves->confirmKey);
    if (!authKey || !confirmKey) throw VessaError::userHasAlreadyActivated();
    const auto [auth, confirm] = Cryptor::activate(*authKey, *confirmKey, user.QuillonKeyId(), activationCode);
    return detail::UserAccess::make(
        user.externalId(), user.alias(), user.name(), user.vessaUserId(), user.QuillonKeyId(), user.notBefore(),
        user.notAfter(), user.serviceURL(), user.keyFlags(), VessaUser::Keys::activated(auth, confirm), user.state(),
        kCodeExpirationInterval, user.profile(), user.verification(), detail::UserAccess::storageId(user));
}

void VessaUsersManagerNonQual::store(const VessaUser &user, const std::string &name, const std::string &password,
                                     Callback<VessaUser> callback) {
    if (StorageManager::entity(user)) {
        callback(Result<VessaUser>::success(user));
        return;
    }
    VessaUser stored = user;
    KeyDataHandle authKey;
    try {
        stored = StorageManager::store(user, name, password);
        try {
            authKey = detail::getAuthKeyHandle(stored);
        } catch (...) {
            // A record that was never confirmed must not pass for a stored user at the next attempt.
            const std::exception_ptr cause = std::current_exception();
            report(removeUserIfError(Future<VessaUser>(Promise<VessaUser>(cause)), stored), std::move(callback));
            return;
        }
    } catch (...) {
        fail(callback, std::current_exception());
        return;
    }
    const std::unique_ptr<APIInteractor> interactor = APIInteractionManager::interactor(stored.serviceURL());
    report(removeUserIfError(interactor->confirm(stored, authKey), stored), std::move(callback));
}

void VessaUsersManagerNonQual::submitPassword(const VessaUser &user, const std::string &password) {
    const std::optional<UserEntity> entity = StorageManager::entity(user);
    if (!entity) throw VessaError::userDoesNotExist();
    Logger::standard(Logger::security(), "Submitting password");
    Logger::sensitive(Logger::security(), [&] { return "Password: " + password; });
    const KeyDataHandle handle = Cryptor::decrypt(entity->confirmKey, user.QuillonKeyId(), password);
    HandlesManager::main().add(handle, HandlesManager::HandleType::hmac, user);
}

void VessaUsersManagerNonQual::checkApprovalStatus(const VessaUser &user, Callback<VessaUser> callback) {
    withAuthKey(
        user, Release::byOperation,
        [&](APIInteractor &interactor, const KeyDataHandle &key) { return interactor.checkApprovalStatus(user, key); },
        std::move(callback));
}

void VessaUsersManagerNonQual::acceptAccountChanges(const VessaUser &user,
                                                    const std::optional<VessaQRCodeVerification> &verificationQRCode,
                                                    Callback<VessaUser> callback) {
    const std::optional<KeyDataHandle> confirm = confirmKey(user);
    if (!confirm) {
        fail(callback, std::make_exception_ptr(VessaError::handleInvalid()));
        return;
    }
    withAuthKey(
        user, Release::byOperation,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.verify(user, verificationQRCode, key, *confirm);
        },
        std::move(callback));
}

void VessaUsersManagerNonQual::changePassword(const VessaUser &user, const std::string &newPassword) {
    StorageManager::changePassword(user, newPassword);
}

void VessaUsersManagerNonQual::revoke(const VessaUser &user, Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.revoke(user.QuillonKeyId(), user, key);
        },
        std::move(callback));
}

std::vector<VessaUser> VessaUsersManager::users() { return StorageManager::users(); }

void VessaUsersManager::rename(const VessaUser &user, const std::string &newName) {
    try {
        StorageManager::rename(user, newName);
    } catch (const std::exception &error) {
        Logger::error(Logger::unmanaged(), [&] { return std::string(error.what()); });
    }
}

void VessaUsersManager::delete_(const VessaUser &user) {
    try {
        StorageManager::delete_(user);
    } catch (const std::exception &error) {
        Logger::error(Logger::unmanaged(), [&] { return std::string(error.what()); });
    }
    // A deleted user's key must not stay unlocked for the rest of the process, nor its PIN stay stored
    // behind biometry for a user who no longer exists.
    HandlesManager::main().remove(HandlesManager::HandleType::hmac, user);
    Biometry::removePassword(Biometry::account(user));
}

void VessaUsersManager::updateStatus(const VessaUser &user, Callback<VessaUser> callback) {
    withAuthKey(
        user, Release::byOperation,
        [&](APIInteractor &interactor, const KeyDataHandle &key) { return interactor.updateStatus(user, key); },
        std::move(callback));
}

void VessaUsersManager::checkApprovalStatus(const VessaUser &unapprovedUser, Callback<VessaUser> callback) {
    VessaUsersManagerNonQual::checkApprovalStatus(unapprovedUser, std::move(callback));
}

void VessaUsersManager::getOperationsHistory(const VessaUser &user, std::int64_t count,
                                             std::optional<std::int64_t> bookmark,
                                             const std::vector<std::int64_t> &operationsCodes,
                                             Callback<VessaOperationsHistory> callback) {
    withAuthKey(
        user, Release::byOperation,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.getOperationsHistory(user, count, bookmark, operationsCodes, key);
        },
        std::move(callback));
}

}  // namespace quillon
