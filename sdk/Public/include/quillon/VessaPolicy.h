// The two policies of a service: the public service policy and the sign-server policy.
#pragma once

#include "RawValue.h"

#include <winapi/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillon {

struct ZT_EXPORT VessaParams {
    enum class ActivationType { phoneNumber, emailAddress };

    bool selfRegistrationEnabled = false;
    bool externalLoginRequired = false;
    bool keyActivationRequired = false;
    // Empty when the service's list is missing or cannot be read.
    std::set<ActivationType> keyActivationTypes;

    bool operator==(const VessaParams &) const = default;
};

template <>
struct RawValues<VessaParams::ActivationType> {
    using A = VessaParams::ActivationType;
    static constexpr std::array<std::pair<A, std::string_view>, 2> table{{
        {A::phoneNumber, "PhoneNumber"},
        {A::emailAddress, "EmailAddress"},
    }};
};

struct ZT_EXPORT VessaSignServerParams {
    enum class CaType { KorvelCA15Enroll, KorvelCA20Enroll, VessaOutOfBandEnroll };

    struct SubjectNameComponent {
        bool isRequired = false;
        std::int64_t order = 0;
        std::string oid;
        std::string name;
        std::optional<std::string> value;
        std::string stringIdentifier;

        bool operator==(const SubjectNameComponent &) const = default;
    };

    struct CaPolicy {
        std::int64_t id = 0;
        std::string name;
        bool active = false;
        bool snChangesEnable = false;
        bool allowUserMode = false;
        std::vector<SubjectNameComponent> namePolicy;
        CaType caType = CaType::KorvelCA15Enroll;
        std::map<std::string, std::vector<std::string>> ekuTemplates;

        bool operator==(const CaPolicy &) const = default;
    };

    struct ProccessingTemplate {
        std::int64_t id = 0;
        std::string description;

        bool operator==(const ProccessingTemplate &) const = default;
    };

    std::vector<CaPolicy> caPolicies;
    std::vector<ProccessingTemplate> processingTemplates;

    bool operator==(const VessaSignServerParams &) const = default;
};

template <>
struct RawValues<VessaSignServerParams::CaType> {
    using C = VessaSignServerParams::CaType;
    static constexpr std::array<std::pair<C, std::string_view>, 3> table{{
        {C::KorvelCA15Enroll, "KorvelCA15Enroll"},
        {C::KorvelCA20Enroll, "KorvelCA20Enroll"},
        {C::VessaOutOfBandEnroll, "VessaOutOfBandEnroll"},
    }};
};

}  // namespace quillon
