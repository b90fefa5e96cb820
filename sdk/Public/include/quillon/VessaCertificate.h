// A certificate or certificate request that the service keeps for a user.
#pragma once

#include "RawValue.h"

#include <winapi/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quillon {

struct ZT_EXPORT VessaCertificate {
    enum class CertificateType { certificate, request };
    enum class CertificateState {
        registration,
        pending,
        accepted,
        rejected,
        active,
        outOfOrder,
        null,
        hold,
        revoked,
        notValid
    };

    CertificateType type = CertificateType::certificate;
    std::optional<std::string> vessaCertificateId;
    std::optional<std::string> vessaRequestId;
    std::int64_t caID = 0;
    std::string content;
    std::optional<std::string> friendlyName;
    CertificateState state = CertificateState::registration;
    std::map<std::string, std::string> dn;
    double notBefore = 0;
    double notAfter = 0;
    bool isDefault = false;

    bool operator==(const VessaCertificate &) const = default;
};

// CRL reason codes 0 to 5 of RFC 5280, sent with a revocation.
enum class CertificateRevokingReason : std::int64_t {
    unspecified = 0,
    keyCompromise = 1,
    caCompromise = 2,
    affiliationChanged = 3,
    superseded = 4,
    cessationOfOperation = 5
};

template <>
struct RawValues<VessaCertificate::CertificateType> {
    using T = VessaCertificate::CertificateType;
    static constexpr std::array<std::pair<T, std::string_view>, 2> table{{
        {T::certificate, "Crt"},
        {T::request, "Req"},
    }};
};

template <>
struct RawValues<VessaCertificate::CertificateState> {
    using S = VessaCertificate::CertificateState;
    static constexpr std::array<std::pair<S, std::string_view>, 10> table{{
        {S::registration, "registration"},
        {S::pending, "pending"},
        {S::accepted, "accepted"},
        {S::rejected, "rejected"},
        {S::active, "active"},
        {S::outOfOrder, "out_of_order"},
        {S::null, "null"},
        {S::hold, "hold"},
        {S::revoked, "revoked"},
        {S::notValid, "not_valid"},
    }};
};

template <>
struct RawValues<CertificateRevokingReason> {
    using R = CertificateRevokingReason;
    static constexpr std::array<std::pair<R, std::int64_t>, 6> table{{
        {R::unspecified, 0},
        {R::keyCompromise, 1},
        {R::caCompromise, 2},
        {R::affiliationChanged, 3},
        {R::superseded, 4},
        {R::cessationOfOperation, 5},
    }};
};

}  // namespace quillon
