// The one error type of the SDK: 37 cases, each with its numeric code and Russian description.
// Three cases carry values (networkError, confirmationError, signingError); the others none.
// The cases come from the table vessa_errors.tsv, turned into QL_VESSA_ERROR_CASES by the build.
#pragma once

#include "VessaApproveRequest.h"

#include "generated/VessaErrorCases.h"
#include <winapi/export.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillon {

enum class VessaErrorCase : int {
#define QL_VESSA_ERROR_ENUMERATOR(code, name, tag) name = code,
    QL_VESSA_ERROR_CASES(QL_VESSA_ERROR_ENUMERATOR)
#undef QL_VESSA_ERROR_ENUMERATOR
};

class ZT_EXPORT VessaError : public std::exception {
public:
    using Case = VessaErrorCase;

    struct NetworkError {
        std::int64_t code = 0;
        std::optional<std::string> message;
        bool operator==(const NetworkError &) const = default;
    };
    // The values of confirmationError and signingError.
    struct ApproveFailure {
        VessaApproveRequest approveRequest;
        std::string reason;
        bool operator==(const ApproveFailure &) const = default;
    };

    // The domain of the error when it is read as a platform error object.
    static constexpr std::string_view domain = "Quillon.VessaError";

    static VessaError networkError(std::int64_t code, std::optional<std::string> message);
    static VessaError confirmationError(VessaApproveRequest approveRequest, std::string reason);
    static VessaError signingError(VessaApproveRequest approveRequest, std::string reason);
#define QL_VESSA_ERROR_FACTORY_values(name)
#define QL_VESSA_ERROR_FACTORY_plain(name) \
    static VessaError name() { return VessaError(Case::name, std::monostate{}); }
#define QL_VESSA_ERROR_FACTORY(code, name, tag) QL_VESSA_ERROR_FACTORY_##tag(name)
    QL_VESSA_ERROR_CASES(QL_VESSA_ERROR_FACTORY)
#undef QL_VESSA_ERROR_FACTORY
#undef QL_VESSA_ERROR_FACTORY_plain
#undef QL_VESSA_ERROR_FACTORY_values

    Case kind() const { return case_; }
    // The case number: the code of the error read as a platform error object.
    int code() const { return static_cast<int>(case_); }

    // The Russian description; present for every case.
    std::optional<std::string> errorDescription() const;
    // Absent for every case, as the platform's localized errors allow.
    std::optional<std::string> failureReason() const { return std::nullopt; }
    std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
    std::optional<std::string> helpAnchor() const { return std::nullopt; }

    // The values of the three cases that carry them; null for every other case.
    const NetworkError *network() const { return std::get_if<NetworkError>(&values_); }
    const ApproveFailure *approveFailure() const { return std::get_if<ApproveFailure>(&values_); }

    // The description, as UTF-8.
    const char *what() const noexcept override { return description_.c_str(); }

    // Same case and equal values.
    bool operator==(const VessaError &other) const { return case_ == other.case_ && values_ == other.values_; }

    // The network error for an error code of the HTTP retriever, when the table has the code.
    static std::optional<VessaError> errorFromWinCode(std::uint32_t code);
    // The WinINet codes that the HTTP retriever reports, with their messages.
    static const std::map<std::int64_t, std::string> &winErrors();

private:
    using Values = std::variant<std::monostate, NetworkError, ApproveFailure>;
    VessaError(Case kind, Values values);

    Case case_;
    Values values_;
    std::string description_;
};

}  // namespace quillon
