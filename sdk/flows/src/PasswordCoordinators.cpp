// Revocation and the PIN change: each asks what the keys' state needs, then hands over to the managers.
#include "flows/PasswordCoordinators.h"

#include "flows/PasswordsService.h"

#include <quillon/VessaUsersManager.h>
#include <quillon/VessaUsersManagerNonQual.h>

namespace quillon {
namespace flows {

UserRevokingCoordinator::UserRevokingCoordinator(VessaUser user, Callback<Empty> callback)
    : user_(std::move(user)), callback_(std::move(callback)) {}

void UserRevokingCoordinator::start() { requestCurrentPassword(user_); }

void UserRevokingCoordinator::requestCurrentPassword(const VessaUser &user) {
    std::weak_ptr<UserRevokingCoordinator> weak = weak_from_this();
    PasswordsService::requestPassword(user, rootViewController, [weak, user](Result<Empty> unlocked) {
        const auto self = weak.lock();
        if (!self) return;
        if (!unlocked.isSuccess()) return self->callback_(std::move(unlocked));
        self->revoke(user);
    });
}

void UserRevokingCoordinator::revoke(const VessaUser &user) {
    std::weak_ptr<UserRevokingCoordinator> weak = weak_from_this();
    VessaUsersManagerNonQual::revoke(user, [weak](Result<Empty> revoked) {
        if (const auto self = weak.lock()) self->callback_(std::move(revoked));
    });
}

ChangingPasswordCoordinator::ChangingPasswordCoordinator(VessaUser user, Callback<Empty> callback)
    : user_(std::move(user)), callback_(std::move(callback)) {}

void ChangingPasswordCoordinator::start() {
    if (user_.isReadyToSign())
        requestNewPassword(user_);
    else
        requestCurrentPassword(user_);
}

void ChangingPasswordCoordinator::requestCurrentPassword(const VessaUser &user) {
    std::weak_ptr<ChangingPasswordCoordinator> weak = weak_from_this();
    PasswordsService::requestPassword(user, rootViewController, [weak, user](Result<Empty> unlocked) {
        const auto self = weak.lock();
        if (!self) return;
        if (!unlocked.isSuccess()) return self->callback_(std::move(unlocked));
        self->requestNewPassword(user);
    });
}

void ChangingPasswordCoordinator::requestNewPassword(const VessaUser &user) {
    std::weak_ptr<ChangingPasswordCoordinator> weak = weak_from_this();
    PasswordsService::requestNewPassword(user, rootViewController, [weak, user](Result<zt::SecretString> entered) {
        const auto self = weak.lock();
        if (!self) return;
        if (!entered.isSuccess()) return self->callback_(Result<Empty>::failure(entered.error()));
        self->store(user, entered.value());
    });
}

void ChangingPasswordCoordinator::store(const VessaUser &user, const zt::SecretString &password) {
    // Re-wrapped here, on the GUI thread that reported the new PIN; a failed save leaves the row as it was.
    try {
        VessaUsersManagerNonQual::changePassword(user, password.value());
    } catch (...) {
        callback_(Result<Empty>::failure(std::current_exception()));
        return;
    }
    callback_(Result<Empty>::success({}));
}

Future<Empty> MainCoordinator::revoke(const VessaUser &user) {
    return run<UserRevokingCoordinator, Empty>(
        [user](Callback<Empty> done) { return std::make_shared<UserRevokingCoordinator>(user, std::move(done)); });
}

Future<Empty> MainCoordinator::changePassword(const VessaUser &user) {
    return run<ChangingPasswordCoordinator, Empty>(
        [user](Callback<Empty> done) { return std::make_shared<ChangingPasswordCoordinator>(user, std::move(done)); });
}

}  // namespace flows

void VessaUsersManager::changePassword(const VessaUser &user, Callback<Empty> callback) {
    flows::deliver(flows::MainCoordinator::changePassword(user), std::move(callback));
}

void VessaUsersManager::revoke(const VessaUser &user, Callback<Empty> callback) {
    flows::deliver(flows::MainCoordinator::revoke(user), std::move(callback));
}

}  // namespace quillon
