// The user's decision on an operation or a set of documents, sealed with an HMAC under the
// user's confirmation key. Built only by the SDK; the host reads it, keeps it and sends it.
#pragma once

#include "Coding.h"
#include "VessaOperation.h"
#include "VessaUser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

namespace detail {
struct ApproveRequestAccess;
}

class ZT_EXPORT VessaApproveRequest {
public:
    struct ProcessedDocument {
        std::string id;
        std::string documentHash;
        std::string snippetHash;
        std::optional<std::string> reason;  // "Undefined" for a declined document

        bool operator==(const ProcessedDocument &) const = default;
    };

    // What was decided: the part that the HMAC covers.
    struct ApprovedOperation {
        std::optional<std::string> id;
        std::optional<std::string> type;
        std::optional<std::string> caption;
        std::optional<VessaSignParams> parameters;
        std::optional<std::vector<ProcessedDocument>> confirmedDocuments;
        std::optional<std::vector<ProcessedDocument>> declinedDocuments;
        std::int64_t timeStamp = 0;

        bool operator==(const ApprovedOperation &) const = default;
    };

    const ApprovedOperation &approvedOperation() const { return approvedOperation_; }
    // Base64 of the 32-byte HMAC, or empty when the engine produced none.
    const std::string &hmac() const { return hmac_; }
    const VessaUser &user() const { return user_; }

    bool operator==(const VessaApproveRequest &) const = default;

private:
    friend struct detail::ApproveRequestAccess;
    friend struct coding::Fields<VessaApproveRequest>;
    VessaApproveRequest(ApprovedOperation approvedOperation, std::string hmac, VessaUser user)
        : approvedOperation_(std::move(approvedOperation)), hmac_(std::move(hmac)), user_(std::move(user)) {}

    ApprovedOperation approvedOperation_;
    std::string hmac_;
    VessaUser user_;  // never encoded
};

}  // namespace quillon
