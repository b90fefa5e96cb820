// A device of a user as the service describes it; also the reply to every registration.
#pragma once

#include "Foundation.h"
#include "RawValue.h"

#include <winapi/export.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

namespace quillon {

struct ZT_EXPORT VessaDevice {
    enum class State { created, installed, notVerified, active, expired, inactive, approveRequired, rejected };

    std::string QuillonKeyId;
    std::string vessaUserId;
    double notBefore = 0;
    double notAfter = 0;
    State state = State::created;
    std::optional<std::string> deviceName;
    std::optional<std::string> userName;
    std::optional<std::string> profile;
    std::optional<std::string> alias;
    // Read by the SDK during registration.
    std::optional<URL> serviceURL;
    std::optional<bool> activationRequired;
    std::optional<std::string> publicKey;
    std::optional<std::string> encryptedBlobs;
    std::optional<Data> seed;
    std::optional<bool> nonceRequired;

    bool operator==(const VessaDevice &) const = default;
};

template <>
struct RawValues<VessaDevice::State> {
    using S = VessaDevice::State;
    static constexpr std::array<std::pair<S, std::string_view>, 8> table{{
        {S::created, "Created"},
        {S::installed, "Installed"},
        {S::notVerified, "NotVerified"},
        {S::active, "Active"},
        {S::expired, "Expired"},
        {S::inactive, "Inactive"},
        {S::approveRequired, "ApproveRequired"},
        {S::rejected, "Rejected"},
    }};
};

// Returns when `state` is one of `allowed`; otherwise throws the VessaError of the state itself
// (userIsCreated for created, ..., approveRequired for approveRequired, userIsRejected for rejected).
ZT_EXPORT void validateState(VessaDevice::State state, std::span<const VessaDevice::State> allowed);
ZT_EXPORT void validateState(VessaDevice::State state, std::initializer_list<VessaDevice::State> allowed);

}  // namespace quillon
