// The one place where the SDK's flows ask the user for a secret: the current PIN (typed, or read behind
// biometry), a new PIN typed twice (then the offer to keep it behind biometry), and the activation code.
// Each operation answers once: at once on the calling thread when no screen is needed, otherwise on the
// main thread after the pad has left the screen. Entered secrets travel as wiped strings.
#pragma once

#include "flows/PasswordViewController.h"

#include <quillon/Quillon.h>
#include <quillon/Result.h>
#include <quillon/VessaQRCode.h>
#include <quillon/VessaUser.h>

#include <memory>

namespace quillon::flows {

class PasswordsService {
public:
    PasswordsService() = delete;

    static void requestPassword(const VessaUser &user, ui::Screen *on, Callback<Empty> callback);
    static void requestNewPassword(const VessaUser &user, ui::Screen *on, Callback<zt::SecretString> callback);
    static void activate(const VessaQRCodeKinit &qrCode, ui::Screen *on, Callback<VessaQRCodeKinit> callback);
    static void activate(const VessaUser &user, ui::Screen *on, Callback<VessaUser> callback);

private:
    // Offers biometry over the pad; `completion` runs once the suggestion has gone and the PIN was kept or
    // the earlier one removed.
    static void suggestBiometry(PasswordViewController *on, const VessaUser &user,
                                std::shared_ptr<const zt::SecretString> password, std::function<void()> completion);
};

}  // namespace quillon::flows
