// Accepting the changes the service made to a user's account: the changed profile is shown for the user's
// decision, the service's verification code is scanned where it demands one, the keys are unlocked if they
// are locked, and the verification is sent. The outcome is the user as the service now records it.
#pragma once

#include "flows/MainCoordinator.h"

#include <quillon/VessaQRCode.h>
#include <quillon/VessaUser.h>

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillon::ui {
class ConfirmingNavigationController;
class ProfileViewController;
}  // namespace quillon::ui

namespace quillon::flows {

class AcceptingAccountCoordinator : public Coordinator,
                                    public std::enable_shared_from_this<AcceptingAccountCoordinator> {
public:
    AcceptingAccountCoordinator(VessaUser user, bool qrRequired, Callback<VessaUser> callback);

    void start() override;
    void showProfile();
    // Closes the profile and ends the flow with `canceled`.
    void cancel();

    // The profile's rows: titles under "Keys" and values under "Values" paired by their row number (a
    // decimal integer with an optional sign that fits 64 bits), ordered by it; none for any other profile.
    static std::vector<std::pair<QString, QString>> parseProfile(const std::optional<std::string> &profile);

    // The flow's screens, while they are shown.
    ui::ConfirmingNavigationController *navigationController() const { return navigation_; }
    ui::ProfileViewController *profileViewController() const { return profileVC_; }

private:
    void scanQR();
    void verify(std::optional<VessaQRCodeVerification> qrCode);
    void report(Result<VessaUser> result);

    const VessaUser user_;
    const bool qrRequired_;
    const Callback<VessaUser> callback_;
    QPointer<ui::ConfirmingNavigationController> navigation_;
    QPointer<ui::ProfileViewController> profileVC_;
};

}  // namespace quillon::flows
