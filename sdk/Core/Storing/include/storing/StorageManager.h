// The user store: every user registered on this device, with its two keys wrapped, one record each.
// Each operation is one transaction of the store's database; a failed one leaves nothing behind.
#pragma once

#include <quillon/Foundation.h>
#include <quillon/VessaDevice.h>
#include <quillon/VessaUser.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// One stored user as its record holds it. The wrapped keys are read only by the two readers that
// unlock them (the PIN submission and the authentication key's unlocking).
struct UserEntity {
    std::optional<std::string> name;
    std::string storageId;
    std::optional<std::string> externalId;
    std::optional<std::string> alias;
    std::string vessaUserId;
    std::string QuillonKeyId;
    std::string serviceURL;
    double codeExpirationInterval = 0;
    std::int64_t keyFlags = 0;
    double notBefore = 0;
    double notAfter = 0;
    std::string state;
    std::optional<std::string> profile;
    std::string verification;
    Data confirmKey;
    Data authKey;

    // The user the record describes, keys `stored`; throws VessaError::internalError when the service
    // address, the state or the verification kind (checked in that order) does not map.
    VessaUser user() const;
};

class StorageManager {
public:
    StorageManager() = delete;

    // Throws userExists, userIsNotActivated, encryptionError or StoreError. Releases both engine keys
    // only once the record is committed; on failure they stay with the caller.
    static VessaUser store(const VessaUser &user, const std::string &name, const std::string &password);
    // Throw userDoesNotExist, internalError or StoreError.
    static VessaUser updateState(const VessaUser &user, VessaDevice::State state);
    static VessaUser update(const VessaUser &user, const VessaDevice &device);
    // Nothing when the user is not stored or the store cannot be read.
    static std::optional<UserEntity> entity(const VessaUser &user);
    // Re-wraps the confirmation key under the new PIN from the handle cache, then drops the cached
    // handle. Throws userDoesNotExist, handleInvalid, encryptionError or StoreError.
    static void changePassword(const VessaUser &user, const std::string &newPassword);
    // Every record that maps, in the order stored; empty when the store cannot be read.
    static std::vector<VessaUser> users();
    // A user that is not stored is no error. Throws StoreError.
    static void delete_(const VessaUser &user);
    // Throws userDoesNotExist or StoreError.
    static void rename(const VessaUser &user, const std::string &newName);
};

}  // namespace quillon
