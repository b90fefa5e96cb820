// Operations that wait for the user, their documents, and what signing returns.
#pragma once

#include "Foundation.h"
#include "RawValue.h"

#include <winapi/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

struct ZT_EXPORT VessaDocument {
    std::string id;
    std::string documentInfo;
    std::string documentHash;
    std::string snippet;
    std::string snippetHash;
    std::int64_t fileSize = 0;
    std::int64_t pageCount = 0;

    bool operator==(const VessaDocument &) const = default;
};

struct ZT_EXPORT VessaOperation {
    struct Description {
        std::string type;
        std::string caption;
        std::optional<std::string> description;

        bool operator==(const Description &) const = default;
    };

    Description description;
    double expiresAt = 0;  // as the service sends it; neither converted nor checked
    std::int64_t documentCount = 0;
    std::string transactionId;
    std::optional<std::map<std::string, std::string>> parameters;
    std::vector<VessaDocument> documents;

    bool operator==(const VessaOperation &) const = default;
};

// Made by the host to sign documents on the service.
struct ZT_EXPORT VessaSignParams {
    std::string signTemplateId;
    std::string certId;
    std::string pinCode;

    bool operator==(const VessaSignParams &) const = default;
};

// online: the SDK sends the approval request itself; offline: the host gets it and sends it later.
enum class VessaSignMode { online, offline };

struct ZT_EXPORT VessaSignResult {
    enum class OperationStatus { completed, inProgress, waiting, error };

    std::string refId;
    std::string originalRefId;
    OperationStatus status = OperationStatus::completed;
    std::optional<std::string> error;
    std::optional<std::string> errorDescription;

    bool operator==(const VessaSignResult &) const = default;
};

template <>
struct RawValues<VessaSignResult::OperationStatus> {
    using S = VessaSignResult::OperationStatus;
    static constexpr std::array<std::pair<S, std::string_view>, 4> table{{
        {S::completed, "Completed"},
        {S::inProgress, "InProgress"},
        {S::waiting, "Waiting"},
        {S::error, "Error"},
    }};
};

// Pages of a document as PDF, with the page count of the whole document.
struct ZT_EXPORT VessaRawPDFData {
    std::int64_t totalPageCount = 0;
    Data data;

    bool operator==(const VessaRawPDFData &) const = default;
};

struct ZT_EXPORT VessaOperationsHistory {
    struct AuditRecord {
        std::int64_t id = 0;
        std::int64_t operationCode = 0;
        std::string text;
        double date = 0;

        bool operator==(const AuditRecord &) const = default;
    };

    std::vector<AuditRecord> records;
    std::int64_t totalCount = 0;
    std::int64_t bookmark = 0;  // passed back to get the following page

    bool operator==(const VessaOperationsHistory &) const = default;
};

}  // namespace quillon
