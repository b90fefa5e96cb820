// The user creation flow: scanner or address, activation code where needed, registration, new PIN, store.
#include "flows/CreatingUserCoordinator.h"

#include "flows/PasswordsService.h"
#include "ui/QRScanner.h"

#include <dispatch/dispatch_queue.h>
#include <models/Access.h>
#include <models/QRCodeAccess.h>
#include <quillon/VessaUsersManager.h>
#include <quillon/VessaUsersManagerNonQual.h>
#include <security/Cryptor.h>

#include <utility>

namespace quillon {
namespace flows {
namespace {

// Engine keys that the flow brought in and that no one else will release, because the host never gets
// the value that holds them.
void releaseKInitKey(const VessaQRCodeKinit &qrCode) {
    if (const KeyDataHandle *key = detail::QRCodeAccess::content(qrCode).asActivated())
        Cryptor::freeHandles(std::span(key, 1));
}

void releaseDeliveredKeys(const VessaUser &user) {
    if (const VessaUser::Keys::Activated *keys = detail::UserAccess::keys(user).asActivated()) {
        const KeyDataHandle released[] = {keys->authKey, keys->confirmKey};
        Cryptor::freeHandles(released);
    }
}

}  // namespace

CreatingUserCoordinator::CreatingUserCoordinator(std::optional<std::string> externalId,
                                                 std::optional<std::string> alias,
                                                 MainCoordinator::CreationType creationType, std::string name,
                                                 bool requirePassword, Callback<VessaUser> callback)
    : externalId_(std::move(externalId)),
      alias_(std::move(alias)),
      creationType_(std::move(creationType)),
      name_(std::move(name)),
      requirePassword_(requirePassword),
      callback_(std::move(callback)) {}

void CreatingUserCoordinator::start() {
    switch (creationType_.kind()) {
    case MainCoordinator::CreationType::Case::createOn:
        createUser(*creationType_.url(), std::nullopt);
        break;
    case MainCoordinator::CreationType::Case::createFor:
        createUser(*creationType_.url(), creationType_.uid());
        break;
    case MainCoordinator::CreationType::Case::kInit:
        scanQRWithKInit();
        break;
    }
}

void CreatingUserCoordinator::scanQRWithKInit() {
    std::weak_ptr<CreatingUserCoordinator> weak = weak_from_this();
    ui::ScanningService::scanQR<VessaQRCodeKinit>(rootViewController, [weak](Result<VessaQRCodeKinit> scanned) {
        const auto self = weak.lock();
        if (!self) {
            if (scanned.isSuccess()) releaseKInitKey(scanned.value());
            return;
        }
        if (!scanned.isSuccess())
            self->report(Result<VessaUser>::failure(scanned.error()));
        else if (!scanned.value().isActivated())
            self->requestActivationForKInit(scanned.value());
        else
            self->createUserWithKInit(scanned.value());
    });
}

void CreatingUserCoordinator::requestActivationForKInit(const VessaQRCodeKinit &qrCode) {
    std::weak_ptr<CreatingUserCoordinator> weak = weak_from_this();
    PasswordsService::activate(qrCode, rootViewController, [weak](Result<VessaQRCodeKinit> activated) {
        const auto self = weak.lock();
        if (!self) {
            if (activated.isSuccess()) releaseKInitKey(activated.value());
            return;
        }
        if (activated.isSuccess())
            self->createUserWithKInit(activated.value());
        else
            self->report(Result<VessaUser>::failure(activated.error()));
    });
}

void CreatingUserCoordinator::createUserWithKInit(const VessaQRCodeKinit &qrCode) {
    // The users manager refuses a code still to be activated (activationRequired), registers at the code's
    // address with no self-registration check, and releases the kInit key once it has served; a failed
    // registration leaves the key with the code, which only this flow holds.
    std::weak_ptr<CreatingUserCoordinator> weak = weak_from_this();
    VessaUsersManagerNonQual::createVessaUserWithInitQR(externalId_, alias_, qrCode,
                                                        [weak, qrCode](Result<VessaUser> created) {
                                                            if (!created.isSuccess()) releaseKInitKey(qrCode);
                                                            registered(weak, std::move(created), false);
                                                        });
}

void CreatingUserCoordinator::createUser(const URL &serviceURL, const std::optional<std::string> &uid) {
    std::weak_ptr<CreatingUserCoordinator> weak = weak_from_this();
    auto next = [weak](Result<VessaUser> created) { registered(weak, std::move(created), true); };
    if (uid)
        VessaUsersManagerNonQual::createVessaUserWithApproval(externalId_, alias_, serviceURL, *uid, next);
    else
        VessaUsersManagerNonQual::createVessaUser(externalId_, alias_, serviceURL, next);
}

void CreatingUserCoordinator::registered(const std::weak_ptr<CreatingUserCoordinator> &weak, Result<VessaUser> created,
                                         bool mayNeedActivation) {
    DispatchQueue::main().async([weak, created = std::move(created), mayNeedActivation] {
        const auto self = weak.lock();
        if (!self) {
            if (created.isSuccess()) releaseDeliveredKeys(created.value());
            return;
        }
        if (!created.isSuccess())
            self->report(created);
        else if (mayNeedActivation)
            self->requestActivation(created.value());
        else
            self->requestPassword(created.value());
    });
}

void CreatingUserCoordinator::requestActivation(const VessaUser &user) {
    std::weak_ptr<CreatingUserCoordinator> weak = weak_from_this();
    PasswordsService::activate(user, rootViewController, [weak](Result<VessaUser> activated) {
        const auto self = weak.lock();
        if (!self) {
            if (activated.isSuccess()) releaseDeliveredKeys(activated.value());
            return;
        }
        if (activated.isSuccess())
            self->requestPassword(activated.value());
        else
            self->report(std::move(activated));
    });
}

void CreatingUserCoordinator::requestPassword(const VessaUser &user) {
    std::weak_ptr<CreatingUserCoordinator> weak = weak_from_this();
    PasswordsService::requestNewPassword(user, rootViewController, [weak, user](Result<zt::SecretString> password) {
        const auto self = weak.lock();
        if (!self || !password.isSuccess()) {
            // Never stored, so never handed over: nothing else would release the delivered keys.
            releaseDeliveredKeys(user);
            if (self) self->report(Result<VessaUser>::failure(password.error()));
            return;
        }
        self->store(user, password.value());
    });
}

void CreatingUserCoordinator::store(const VessaUser &user, const zt::SecretString &password) {
    std::weak_ptr<CreatingUserCoordinator> weak = weak_from_this();
    VessaUsersManagerNonQual::store(user, name_, password.value(), [weak](Result<VessaUser> stored) {
        if (const auto self = weak.lock()) self->report(std::move(stored));
    });
}

void CreatingUserCoordinator::report(Result<VessaUser> result) {
    if (callback_) callback_(std::move(result));
}

Future<VessaUser> MainCoordinator::createUser(const CreationType &creationType,
                                              const std::optional<std::string> &externalId,
                                              const std::optional<std::string> &alias, const std::string &name,
                                              bool requirePassword) {
    return run<CreatingUserCoordinator, VessaUser>(
        [creationType, externalId, alias, name, requirePassword](Callback<VessaUser> done) {
            return std::make_shared<CreatingUserCoordinator>(externalId, alias, creationType, name, requirePassword,
                                                             std::move(done));
        });
}

}  // namespace flows

namespace {

void observeCreation(const flows::MainCoordinator::CreationType &creationType,
                     const std::optional<std::string> &externalId, const std::optional<std::string> &alias,
                     const std::string &name, bool requirePassword, Callback<VessaUser> callback) {
    flows::deliver(flows::MainCoordinator::createUser(creationType, externalId, alias, name, requirePassword),
                   std::move(callback));
}

}  // namespace

void VessaUsersManager::createVessaUser(const std::optional<std::string> &externalId,
                                        const std::optional<std::string> &alias, const URL &serviceURL,
                                        const std::string &name, bool requirePassword, Callback<VessaUser> callback) {
    observeCreation(flows::MainCoordinator::CreationType::createOn(serviceURL), externalId, alias, name,
                    requirePassword, std::move(callback));
}

void VessaUsersManager::createVessaUserWithApproval(const std::optional<std::string> &externalId,
                                                    const std::optional<std::string> &alias, const URL &serviceURL,
                                                    const std::string &uid, const std::string &name,
                                                    bool requirePassword, Callback<VessaUser> callback) {
    observeCreation(flows::MainCoordinator::CreationType::createFor(uid, serviceURL), externalId, alias, name,
                    requirePassword, std::move(callback));
}

void VessaUsersManager::createVessaUserWithInitQR(const std::optional<std::string> &externalId,
                                                  const std::optional<std::string> &alias, const URL & /*serviceURL*/,
                                                  const std::string &name, bool requirePassword,
                                                  Callback<VessaUser> callback) {
    observeCreation(flows::MainCoordinator::CreationType::kInit, externalId, alias, name, requirePassword,
                    std::move(callback));
}

}  // namespace quillon
