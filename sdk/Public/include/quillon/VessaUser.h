// A user enrolled on this device, with the small types that travel with it.
#pragma once

#include "Foundation.h"
#include "OptionSet.h"
#include "RawValue.h"
#include "VessaDevice.h"

#include <winapi/export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quillon {

enum class VessaPasswordPolicy { optional, short_, longWithLetters, longWithLettersAndDigits };

// Flags of a user's keys, as the engine and the service report them.
struct ZT_EXPORT KeyFlags : OptionSet<KeyFlags> {
    using OptionSet::OptionSet;
    static const KeyFlags withFingerprint;
    static const KeyFlags passwordPolicyFirstFlag;
    static const KeyFlags passwordPolicySecondFlag;
    static const KeyFlags denyStoreWithOSProtection_;
    static const KeyFlags weakness_;

    constexpr bool fingerprintIsRequired() const;
    constexpr bool denyStoreWithOSProtection() const;
    constexpr bool weakness() const;
    constexpr VessaPasswordPolicy passPolicy() const;
};

inline constexpr KeyFlags KeyFlags::withFingerprint{1};
inline constexpr KeyFlags KeyFlags::passwordPolicyFirstFlag{32};
inline constexpr KeyFlags KeyFlags::passwordPolicySecondFlag{64};
inline constexpr KeyFlags KeyFlags::denyStoreWithOSProtection_{128};
inline constexpr KeyFlags KeyFlags::weakness_{512};

constexpr bool KeyFlags::fingerprintIsRequired() const { return contains(withFingerprint); }
constexpr bool KeyFlags::denyStoreWithOSProtection() const { return contains(denyStoreWithOSProtection_); }
constexpr bool KeyFlags::weakness() const { return contains(weakness_); }
constexpr VessaPasswordPolicy KeyFlags::passPolicy() const {
    const bool first = contains(passwordPolicyFirstFlag), second = contains(passwordPolicySecondFlag);
    if (first && second) return VessaPasswordPolicy::longWithLettersAndDigits;
    if (second) return VessaPasswordPolicy::longWithLetters;
    return first ? VessaPasswordPolicy::short_ : VessaPasswordPolicy::optional;
}

// An engine key that the SDK has unlocked. A copy copies the number only: the engine key is
// released once, by whoever owns it.
struct ZT_EXPORT KeyDataHandle {
    std::int64_t handle = 0;  // 0 is never a valid key
    KeyFlags flags;

    bool operator==(const KeyDataHandle &) const = default;
};

class VessaUser;
namespace detail {
struct UserAccess;
}

class ZT_EXPORT VessaUser {
public:
    using KeyFlags = quillon::KeyFlags;

    enum class VerificationType { notRequired, required, qrRequired };

    // Where the user's two keys are.
    class Keys {
    public:
        enum class Case { activated, nonActivated, stored };
        // Both keys imported into the engine.
        struct Activated {
            KeyDataHandle authKey;
            KeyDataHandle confirmKey;
            bool operator==(const Activated &) const = default;
        };
        // The delivered key blobs in Base64, waiting for the activation code.
        struct NonActivated {
            std::string authKey;
            std::string confirmKey;
            bool operator==(const NonActivated &) const = default;
        };
        // Encrypted in the user store.
        struct Stored {
            bool operator==(const Stored &) const = default;
        };

        static Keys activated(KeyDataHandle authKey, KeyDataHandle confirmKey) {
            return Keys(Activated{authKey, confirmKey});
        }
        static Keys nonActivated(std::string authKey, std::string confirmKey) {
            return Keys(NonActivated{std::move(authKey), std::move(confirmKey)});
        }
        static Keys stored() { return Keys(Stored{}); }

        Case kind() const { return static_cast<Case>(value_.index()); }
        const Activated *asActivated() const { return std::get_if<Activated>(&value_); }
        const NonActivated *asNonActivated() const { return std::get_if<NonActivated>(&value_); }

        bool operator==(const Keys &) const = default;

    private:
        explicit Keys(std::variant<Activated, NonActivated, Stored> value) : value_(std::move(value)) {}
        std::variant<Activated, NonActivated, Stored> value_;
    };

    const std::string &vessaUserId() const { return vessaUserId_; }
    const std::string &QuillonKeyId() const { return QuillonKeyId_; }
    double notBefore() const { return notBefore_; }
    double notAfter() const { return notAfter_; }
    double codeExpirationInterval() const { return codeExpirationInterval_; }
    const URL &serviceURL() const { return serviceURL_; }
    VessaDevice::State state() const { return state_; }
    KeyFlags keyFlags() const { return keyFlags_; }
    const std::optional<std::string> &externalId() const { return externalId_; }
    const std::optional<std::string> &alias() const { return alias_; }
    const std::optional<std::string> &name() const { return name_; }
    const std::optional<std::string> &profile() const { return profile_; }
    VerificationType verification() const { return verification_; }

    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    void setProfile(std::optional<std::string> profile) { profile_ = std::move(profile); }
    void setVerification(VerificationType verification) { verification_ = verification; }

    // False while the delivered keys wait for their activation code.
    bool isActivated() const { return keys_.kind() != Keys::Case::nonActivated; }
    // Has no effect.
    void reset() {}
    // True while the PIN submitted in this process has left the user's confirmation key unlocked.
    bool isReadyToSign() const;

    bool operator==(const VessaUser &) const = default;

private:
    friend struct detail::UserAccess;
    VessaUser(URL serviceURL) : serviceURL_(std::move(serviceURL)) {}

    std::string storageId_;
    Keys keys_ = Keys::stored();
    std::string vessaUserId_;
    std::string QuillonKeyId_;
    double notBefore_ = 0;
    double notAfter_ = 0;
    double codeExpirationInterval_ = 0;
    URL serviceURL_;
    VessaDevice::State state_ = VessaDevice::State::created;
    KeyFlags keyFlags_;
    std::optional<std::string> externalId_;
    std::optional<std::string> alias_;
    std::optional<std::string> name_;
    std::optional<std::string> profile_;
    VerificationType verification_ = VerificationType::notRequired;
};

template <>
struct RawValues<VessaUser::VerificationType> {
    using V = VessaUser::VerificationType;
    static constexpr std::array<std::pair<V, std::string_view>, 3> table{{
        {V::notRequired, "none"},
        {V::required, "required"},
        {V::qrRequired, "qrRequired"},
    }};
};

}  // namespace quillon

QUILLON_OPTION_SET_HASH(quillon::KeyFlags)

// Hashed over the handle, then the raw value of the flags.
template <>
struct std::hash<quillon::KeyDataHandle> {
    std::size_t operator()(const quillon::KeyDataHandle &h) const noexcept {
        const std::size_t first = std::hash<std::int64_t>{}(h.handle);
        return first ^
               (std::hash<std::int64_t>{}(h.flags.rawValue) + 0x9e3779b97f4a7c15ull + (first << 6) + (first >> 2));
    }
};
