// Small texts in the keychain as generic passwords, addressed by service and account. Saving
// replaces what is stored under the same pair; nothing here deletes. Failures are only logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

class Keychain {
public:
    static Keychain &shared();

    // Stores `value` under service and account; `thisDeviceOnly` records the item as readable
    // on this device only while it is unlocked.
    void savePassword(std::string_view service, std::string_view account, std::string_view value,
                      bool thisDeviceOnly) const;

    // The stored value (ill-formed UTF-8 replaced, never rejected), or nothing when it is missing
    // or cannot be read.
    std::optional<std::string> retrievePassword(std::string_view service, std::string_view account) const;

private:
    Keychain() = default;
};

}  // namespace quillon
