// Operations for hosts that use the SDK's screens: the pending operations, the upload of a document and
// the sending of approval requests (the flows with screens come with the screens).
#pragma once

#include "Foundation.h"
#include "Result.h"
#include "VessaApproveRequest.h"
#include "VessaOperation.h"
#include "VessaUser.h"

#include <winapi/export.h>

#include <optional>
#include <string>
#include <vector>

namespace quillon {

class ZT_EXPORT VessaOperationsManager {
public:
    VessaOperationsManager() = delete;

    // For an active user only (userIsNotActivated otherwise, nothing sent).
    static void getOperationsList(const VessaUser &user, const std::optional<std::string> &operationType,
                                  const std::optional<std::string> &operationId,
                                  Callback<std::vector<VessaOperation>> callback);
    static void uploadDocument(Data documentContent, const std::string &title, const std::string &snippetTemplate,
                               const std::string &previewTemplate, const VessaUser &user,
                               Callback<std::string> callback);

    static void confirmOperation(const VessaApproveRequest &approveRequest, Callback<Empty> callback);
    static void signDocuments(const VessaApproveRequest &approveRequest,
                              Callback<std::vector<VessaSignResult>> callback);

    // With the SDK's screens (libquillon-ui): the operation as the service holds it now is shown, and the
    // user's decision comes back sealed, sent first when online. The host's copy only names the operation.
    static void confirmOperation(const VessaOperation &operation, const VessaUser &user, VessaSignMode signMode,
                                 Callback<VessaApproveRequest> callback);
    // With the SDK's screens (libquillon-ui): the documents whose descriptions load are shown and, after the
    // PIN, signed with the host's parameters; online the service's results come back, offline the request.
    static void signDocuments(const std::vector<std::string> &documentsIDs, const VessaUser &user,
                              const VessaSignParams &signParams, Callback<std::vector<VessaSignResult>> callback);
    static void signDocumentsOffline(const std::vector<std::string> &documentsIDs, const VessaUser &user,
                                     const VessaSignParams &signParams, Callback<VessaApproveRequest> callback);
};

}  // namespace quillon
