// The stored users of a host that uses the SDK's screens: listing, renaming and deleting them, their state
// refreshed from the service, the approval check and the operations history.
#pragma once

#include "Result.h"
#include "VessaOperation.h"
#include "VessaUser.h"

#include <winapi/export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class ZT_EXPORT VessaUsersManager {
public:
    VessaUsersManager() = delete;

    // Records that cannot be read back are left out.
    static std::vector<VessaUser> users();
    // A failure of the store is logged, not reported.
    static void rename(const VessaUser &user, const std::string &newName);
    // Also drops the user's unlocked confirmation key; a failure of the store is logged, not reported.
    static void delete_(const VessaUser &user);
    static void updateStatus(const VessaUser &user, Callback<VessaUser> callback);
    static void checkApprovalStatus(const VessaUser &unapprovedUser, Callback<VessaUser> callback);
    static void getOperationsHistory(const VessaUser &user, std::int64_t count, std::optional<std::int64_t> bookmark,
                                     const std::vector<std::int64_t> &operationsCodes,
                                     Callback<VessaOperationsHistory> callback);

    // With the SDK's screens, in libquillon-ui: each shows the SDK's window over the host's, runs its flow
    // there and answers on the GUI thread once the window has gone; a flow the user closes answers canceled.
    // Registration on the service at serviceURL; the answer is the user stored under the PIN chosen.
    static void createVessaUser(const std::optional<std::string> &externalId, const std::optional<std::string> &alias,
                                const URL &serviceURL, const std::string &name, bool requirePassword,
                                Callback<VessaUser> callback);
    // The same for the user `uid` that the service knows, which approves the device.
    static void createVessaUserWithApproval(const std::optional<std::string> &externalId,
                                            const std::optional<std::string> &alias, const URL &serviceURL,
                                            const std::string &uid, const std::string &name, bool requirePassword,
                                            Callback<VessaUser> callback);
    // From a kInit QR code the user scans: the service is the code's, and serviceURL is not used.
    static void createVessaUserWithInitQR(const std::optional<std::string> &externalId,
                                          const std::optional<std::string> &alias, const URL &serviceURL,
                                          const std::string &name, bool requirePassword, Callback<VessaUser> callback);
    // The PIN that unlocks the user's confirmation key; a user whose key is unlocked is answered at once,
    // on the calling thread, with no window.
    static void submitPassword(const VessaUser &user, Callback<Empty> callback);

    // The user as the service records it after the changes are accepted; keyStatusInvalid at once when there
    // is nothing to accept.
    static void acceptAccountChanges(const VessaUser &user, Callback<VessaUser> callback);
    static void changePassword(const VessaUser &user, Callback<Empty> callback);
    static void revoke(const VessaUser &user, Callback<Empty> callback);
};

}  // namespace quillon
