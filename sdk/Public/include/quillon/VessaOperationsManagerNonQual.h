// Documents and approval requests without screens: a document's description, printable preview and PDF
// pages, the approval requests built under the user's unlocked confirmation key, and their sending.
#pragma once

#include "Foundation.h"
#include "Result.h"
#include "VessaApproveRequest.h"
#include "VessaOperation.h"
#include "VessaUser.h"

#include <winapi/export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class ZT_EXPORT VessaOperationsManagerNonQual {
public:
    VessaOperationsManagerNonQual() = delete;

    static void getDocumentDescription(const std::string &documentId, const VessaUser &user,
                                       Callback<VessaDocument> callback);
    static void getDocumentPreview(const std::string &documentId, const VessaUser &user, Callback<Data> callback);
    // Each paging value is sent only when given.
    static void getDocumentRawPDF(const std::string &documentId, std::optional<std::int64_t> pageOffset,
                                  std::optional<std::int64_t> pageCount, const VessaUser &user,
                                  Callback<VessaRawPDFData> callback);

    // Built now, for an active user whose PIN was submitted; throw userIsNotActivated or handleInvalid.
    static VessaApproveRequest confirmOperation(const VessaOperation &operation,
                                                const std::vector<VessaDocument> &confirmedDocuments,
                                                const std::vector<VessaDocument> &declinedDocuments,
                                                const VessaUser &user);
    static VessaApproveRequest signDocumentsOffline(const std::vector<VessaDocument> &confirmedDocuments,
                                                    const std::vector<VessaDocument> &declinedDocuments,
                                                    const VessaUser &user, const VessaSignParams &signParams);

    static void confirmOperation(const VessaApproveRequest &approveRequest, Callback<Empty> callback);
    static void signDocuments(const VessaApproveRequest &approveRequest,
                              Callback<std::vector<VessaSignResult>> callback);
    // Builds the signing request and sends it.
    static void signDocuments(const std::vector<VessaDocument> &confirmedDocuments,
                              const std::vector<VessaDocument> &declinedDocuments, const VessaUser &user,
                              const VessaSignParams &signParams, Callback<std::vector<VessaSignResult>> callback);
};

}  // namespace quillon
