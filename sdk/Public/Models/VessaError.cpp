// The SDK's error cases, their codes and descriptions.
#include <quillon/VessaError.h>

#include <algorithm>
#include <mutex>

#include "generated/WinErrors.h"

namespace quillon {
namespace {

std::string_view caseText(VessaError::Case kind) {
    const auto rows = detail::vessaErrorTexts();
    // The table has one row per case, in code order.
    return rows[static_cast<std::size_t>(kind)].second;
}

std::string describe(VessaError::Case kind,
                     const std::variant<std::monostate, VessaError::NetworkError, VessaError::ApproveFailure> &values) {
    if (const auto *network = std::get_if<VessaError::NetworkError>(&values)) {
        std::string text = std::to_string(network->code);
        if (network->message) text += ": " + *network->message;
        return text;
    }
    std::string text(caseText(kind));
    if (const auto *failure = std::get_if<VessaError::ApproveFailure>(&values)) text += failure->reason;
    return text;
}

}  // namespace

static_assert(static_cast<int>(VessaError::Case::canceled) == 36, "37 cases, numbered from 0");

VessaError::VessaError(Case kind, Values values)
    : case_(kind), values_(std::move(values)), description_(describe(case_, values_)) {}

VessaError VessaError::networkError(std::int64_t code, std::optional<std::string> message) {
    return VessaError(Case::networkError, NetworkError{code, std::move(message)});
}

VessaError VessaError::confirmationError(VessaApproveRequest approveRequest, std::string reason) {
    return VessaError(Case::confirmationError, ApproveFailure{std::move(approveRequest), std::move(reason)});
}

VessaError VessaError::signingError(VessaApproveRequest approveRequest, std::string reason) {
    return VessaError(Case::signingError, ApproveFailure{std::move(approveRequest), std::move(reason)});
}

std::optional<std::string> VessaError::errorDescription() const { return description_; }

const std::map<std::int64_t, std::string> &VessaError::winErrors() {
    // Built once, on first use from whichever thread; later readers share it.
    static const std::map<std::int64_t, std::string> table = [] {
        std::map<std::int64_t, std::string> rows;
        for (const auto &[code, text] : detail::winErrorTexts()) rows.emplace(code, std::string(text));
        return rows;
    }();
    return table;
}

std::optional<VessaError> VessaError::errorFromWinCode(std::uint32_t code) {
    // Widened without sign extension: 0xFFFFFFFF stays a large positive code.
    const auto &table = winErrors();
    const auto it = table.find(static_cast<std::int64_t>(code));
    if (it == table.end()) return std::nullopt;
    return networkError(it->first, it->second);
}

void validateState(VessaDevice::State state, std::span<const VessaDevice::State> allowed) {
    if (std::find(allowed.begin(), allowed.end(), state) != allowed.end()) return;
    using S = VessaDevice::State;
    switch (state) {
    case S::created:
        throw VessaError::userIsCreated();
    case S::installed:
        throw VessaError::userIsInstalled();
    case S::notVerified:
        throw VessaError::userIsNotVerified();
    case S::active:
        throw VessaError::userIsActive();
    case S::expired:
        throw VessaError::userIsExpired();
    case S::inactive:
        throw VessaError::userIsInactive();
    case S::approveRequired:
        throw VessaError::approveRequired();
    case S::rejected:
        throw VessaError::userIsRejected();
    }
}

void validateState(VessaDevice::State state, std::initializer_list<VessaDevice::State> allowed) {
    validateState(state, std::span<const VessaDevice::State>(allowed.begin(), allowed.size()));
}

}  // namespace quillon
