// The builders of the pending operations: listing, signing or declining, confirming. A document's own
// requests are in DocumentsRequests.cpp.
#include "network/FutureExtensions.h"
#include "network/Request.h"
#include "network/RequestBodies.h"

#include <coding/JsonCoder.h>
#include <coding/JsonWriter.h>
#include <models/Access.h>

namespace quillon {
namespace {

using HTTPMethod = Request::HTTPMethod;
using Response = VessaURLSession::Response;

Data bytesOf(const std::string &text) { return Data(text.begin(), text.end()); }

// The approved operation as a JSON string inside the confirm body: the text is the one the HMAC covers,
// so it is made by the same encoding and embedded unchanged.
Data confirmBody(const VessaApproveRequest &approveRequest) {
    const std::string approved = detail::ApproveRequestAccess::encode(approveRequest.approvedOperation());
    coding::JsonWriter out;
    out.beginObject();
    out.key("approvedOperation");
    out.string(approved);
    out.key("hmac");
    out.string(approveRequest.hmac());
    out.endObject();
    return bytesOf(out.take());
}

}  // namespace

Future<std::vector<VessaOperation>> Request::getOperationsList(const URL &on, const VessaUser &user,
                                                               const std::optional<std::string> &operationType,
                                                               const std::optional<std::string> &operationId,
                                                               const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Getting operations list", .method = HTTPMethod::get, .path = {"operations"}};
    if (operationType) call.queryItems.push_back({"type", *operationType});
    if (operationId) call.queryItems.push_back({"opid", *operationId});
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<std::vector<VessaOperation>>(unwrap(send(on, std::move(call)), "operations"));
}

Future<std::vector<VessaSignResult>> Request::signDocuments(const URL &on, const VessaApproveRequest &approveRequest,
                                                            const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Signing/declining documents", .method = HTTPMethod::post, .path = {"operations", "sign"}};
    try {
        call.body = bytesOf(encodeJson(approveRequest));
    } catch (...) {
        return Promise<std::vector<VessaSignResult>>(std::current_exception());
    }
    call.signingKey = &authKeyHandle;
    call.user = &approveRequest.user();
    return decode<std::vector<VessaSignResult>>(unwrap(send(on, std::move(call)), "results"));
}

Future<Empty> Request::confirmOperation(const URL &on, const VessaApproveRequest &approveRequest,
                                        const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Confirming operation", .method = HTTPMethod::post, .path = {"operations", "confirm"}};
    try {
        call.body = confirmBody(approveRequest);
    } catch (...) {
        return Promise<Empty>(std::current_exception());
    }
    call.signingKey = &authKeyHandle;
    call.user = &approveRequest.user();
    return send(on, std::move(call), [](Response &&) { return Empty{}; });
}
}  // namespace quillon
