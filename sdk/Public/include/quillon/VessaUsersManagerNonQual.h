// Registration and management of users for hosts with screens of their own: the three ways of registering
// this device, the activation of delivered keys, storing under a PIN with the service's confirmation,
// unlocking with the PIN, the approval check, account changes, the PIN change and the revocation.
#pragma once

#include "Foundation.h"
#include "Result.h"
#include "VessaQRCode.h"
#include "VessaUser.h"

#include <winapi/export.h>

#include <optional>
#include <string>

namespace quillon {

class ZT_EXPORT VessaUsersManagerNonQual {
public:
    VessaUsersManagerNonQual() = delete;

    // The new users are not stored.
    static void createVessaUser(const std::optional<std::string> &externalId, const std::optional<std::string> &alias,
                                const URL &serviceURL, Callback<VessaUser> callback);
    static void createVessaUserWithApproval(const std::optional<std::string> &externalId,
                                            const std::optional<std::string> &alias, const URL &serviceURL,
                                            const std::string &uid, Callback<VessaUser> callback);
    // The code's key must be activated; it is released once the registration has succeeded.
    static void createVessaUserWithInitQR(const std::optional<std::string> &externalId,
                                          const std::optional<std::string> &alias, const VessaQRCodeKinit &qrCode,
                                          Callback<VessaUser> callback);

    static VessaUser activate(const VessaUser &user, const std::string &activationCode);
    static void store(const VessaUser &user, const std::string &name, const std::string &password,
                      Callback<VessaUser> callback);
    static void submitPassword(const VessaUser &user, const std::string &password);
    static void checkApprovalStatus(const VessaUser &user, Callback<VessaUser> callback);
    static void acceptAccountChanges(const VessaUser &user,
                                     const std::optional<VessaQRCodeVerification> &verificationQRCode,
                                     Callback<VessaUser> callback);
    static void changePassword(const VessaUser &user, const std::string &newPassword);
    static void revoke(const VessaUser &user, Callback<Empty> callback);
};

}  // namespace quillon
