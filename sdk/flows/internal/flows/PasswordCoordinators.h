// The two short flows that begin with the user's current PIN: revoking the user's key at the service, and
// protecting the stored keys with a new PIN. Neither shows a screen of its own beyond the PIN prompts.
#pragma once

#include "flows/MainCoordinator.h"

#include <quillon/VessaUser.h>
#include <secmem/secret_string.h>

#include <memory>

namespace quillon::flows {

class UserRevokingCoordinator : public Coordinator, public std::enable_shared_from_this<UserRevokingCoordinator> {
public:
    UserRevokingCoordinator(VessaUser user, Callback<Empty> callback);

    void start() override;
    // The current PIN (none asked while the keys are unlocked), then the revocation.
    void requestCurrentPassword(const VessaUser &user);

private:
    void revoke(const VessaUser &user);

    const VessaUser user_;
    const Callback<Empty> callback_;
};

class ChangingPasswordCoordinator : public Coordinator,
                                    public std::enable_shared_from_this<ChangingPasswordCoordinator> {
public:
    ChangingPasswordCoordinator(VessaUser user, Callback<Empty> callback);

    // The current PIN only while the keys are locked, then the new one.
    void start() override;
    void requestCurrentPassword(const VessaUser &user);
    void requestNewPassword(const VessaUser &user);

private:
    void store(const VessaUser &user, const zt::SecretString &password);

    const VessaUser user_;
    const Callback<Empty> callback_;
};

}  // namespace quillon::flows
