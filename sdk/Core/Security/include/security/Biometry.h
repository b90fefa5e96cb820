// The PIN kept behind biometry: one generic-password item per user, released only after a
// successful biometric evaluation made by the SDK itself (the item carries no access control).
// Which biometry the device offers decides whether the screens show a biometry key at all.
#pragma once

#include <quillon/RawValue.h>
#include <quillon/VessaUser.h>
#include <secmem/secret_string.h>
#include <winapi/export.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace localauth {
struct LAError;
}

namespace quillon {

enum class BiometryType { faceID, touchID, none };

template <>
struct RawValues<BiometryType> {
    using T = BiometryType;
    static constexpr std::array<std::pair<T, std::string_view>, 3> table{
        {{T::faceID, "Face ID"}, {T::touchID, "Touch ID"}, {T::none, "None"}}};
};

// Exported for the screens' library, which asks for the PIN and offers to keep it.
class ZT_EXPORT Biometry {
public:
    Biometry() = delete;

    struct BiometryResult {
        enum class Kind { retrieved, canceled, missing, error };
        Kind kind = Kind::error;
        zt::SecretString password;  // the PIN, with `retrieved` only
    };
    using Kind = BiometryResult::Kind;

    // The service of every item: the SDK's identifier followed by ".biometry".
    static const std::string &service();

    static BiometryType availableType();
    // The user's identifier immediately followed by its key identifier.
    static std::string account(const VessaUser &user);

    // Writes the PIN (updating the user's item in place when there is one). The callback always comes,
    // on the main queue, with whether the item was written: a caller waiting for it must not wait for
    // ever when the keychain refuses the write.
    static void store(const zt::SecretString &password, const std::string &account,
                      std::function<void(bool stored)> callback);
    // Answers once: on the calling thread when the outcome is known before the evaluation, on
    // LocalAuthentication's thread otherwise.
    static void retrievePassword(const std::string &account, std::function<void(BiometryResult)> callback);
    // Failures, a missing item included, are only logged.
    static void removePassword(const std::string &account);
};

namespace detail {
// The outcome a keychain read decides alone (nothing: the item is there, evaluate).
std::optional<Biometry::Kind> biometryKeychainOutcome(std::int32_t status, bool hasData);
// The outcome of the evaluation; the error is looked at before the flag.
Biometry::Kind biometryEvaluationOutcome(bool success, const std::optional<localauth::LAError> &error);
}  // namespace detail

}  // namespace quillon
