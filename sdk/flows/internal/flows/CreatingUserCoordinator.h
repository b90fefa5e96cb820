// Registering this device as a new user's signing device on the SDK's screens: a kInit code scanned (and
// activated when its key needs a code) or a service address, the registration, the new PIN, and the user
// stored under it. Nothing of the user is stored before the last step, so a flow that ends early leaves no
// trace in the store; the engine keys it brought in and handed to nobody are released.
#pragma once

#include "flows/MainCoordinator.h"

#include <quillon/VessaQRCode.h>
#include <quillon/VessaUser.h>
#include <secmem/secret_string.h>

#include <memory>
#include <optional>
#include <string>

namespace quillon::flows {

class CreatingUserCoordinator : public Coordinator, public std::enable_shared_from_this<CreatingUserCoordinator> {
public:
    CreatingUserCoordinator(std::optional<std::string> externalId, std::optional<std::string> alias,
                            MainCoordinator::CreationType creationType, std::string name, bool requirePassword,
                            Callback<VessaUser> callback);

    void start() override;

private:
    void scanQRWithKInit();
    void requestActivationForKInit(const VessaQRCodeKinit &qrCode);
    void createUserWithKInit(const VessaQRCodeKinit &qrCode);
    void createUser(const URL &serviceURL, const std::optional<std::string> &uid);
    // On the main queue: the next step after a registration, or its error to the host.
    static void registered(const std::weak_ptr<CreatingUserCoordinator> &weak, Result<VessaUser> created,
                           bool mayNeedActivation);
    void requestActivation(const VessaUser &user);
    void requestPassword(const VessaUser &user);
    void store(const VessaUser &user, const zt::SecretString &password);
    void report(Result<VessaUser> result);

    const std::optional<std::string> externalId_;
    const std::optional<std::string> alias_;
    const MainCoordinator::CreationType creationType_;
    const std::string name_;
    // Asked for by the host; every registration ends with a PIN, so no step reads it.
    [[maybe_unused]] const bool requirePassword_;
    const Callback<VessaUser> callback_;
};

}  // namespace quillon::flows
