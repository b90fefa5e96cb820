// The user operations that reach the engine and the user store, inside the SDK only: the making of a
// user from the service's registration reply and the unlocking of its stored authentication key.
#pragma once

#include <quillon/VessaDevice.h>
#include <quillon/VessaUser.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillon::detail {

// A user with both delivered keys imported under the fixed key password, not yet stored. Throws
// keyStatusInvalid, missingRequiredData, decryptionError or the activation's errors. The transport key
// stays with its owner.
VessaUser makeUser(const VessaDevice &device, std::optional<std::int64_t> transportKeyHandle,
                   std::optional<std::string> externalId);

// A new engine key owned by the caller. Throws userDoesNotExist, decryptionError or wrongPassword.
KeyDataHandle getAuthKeyHandle(const VessaUser &user);

}  // namespace quillon::detail
