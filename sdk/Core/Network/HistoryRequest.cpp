// The operations history, a page at a time.
#include "network/FutureExtensions.h"
#include "network/Request.h"

namespace quillon {

Future<VessaOperationsHistory> Request::getHistory(const URL &on, const VessaUser &user, std::int64_t count,
                                                   std::optional<std::int64_t> bookmark,
                                                   const std::vector<std::int64_t> &operationCodes,
                                                   const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Getting operations history",
              .method = HTTPMethod::get,
              .path = {"history"},
              .queryItems = {{"Count", std::to_string(count)}}};
    if (bookmark) call.queryItems.push_back({"Bookmark", std::to_string(*bookmark)});
    std::string codes;
    for (const std::int64_t code : operationCodes) codes += (codes.empty() ? "" : ",") + std::to_string(code);
    if (!codes.empty()) call.queryItems.push_back({"OperationCodes", codes});
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<VessaOperationsHistory>(send(on, std::move(call)));
}

}  // namespace quillon
