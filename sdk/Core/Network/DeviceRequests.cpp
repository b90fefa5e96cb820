// The device requests: the devices of the user's account (the own record, the list, approval, rejection and
// deletion).
#include "network/FutureExtensions.h"
#include "network/Request.h"
#include "network/RequestBodies.h"

#include <quillon/VessaError.h>

namespace quillon {
namespace {

using HTTPMethod = Request::HTTPMethod;
using Response = VessaURLSession::Response;

Future<Empty> aboutDevice(const URL &on, std::string_view logMessage, std::string verb, const std::string &kid,
                          const VessaUser &user, const KeyDataHandle &confirmKeyHandle) {
    DevicesRequestBody body;
    body.kid = kid;
    Request::Call call{.logMessage = logMessage, .method = HTTPMethod::post, .path = {"devices", std::move(verb)}};
    call.body = Request::encodedBody(body);
    call.signingKey = &confirmKeyHandle;
    call.user = &user;
    return Request::send(on, std::move(call), [](Response &&) { return Empty{}; });
}

Future<std::vector<VessaDevice>> deviceList(const URL &on, std::string_view logMessage, std::vector<std::string> path,
                                            const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    Request::Call call{.logMessage = logMessage, .path = std::move(path)};
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<std::vector<VessaDevice>>(unwrap(Request::send(on, std::move(call)), "devices"));
}

}  // namespace

Future<VessaDevice> Request::device(const URL &on, const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    return deviceList(on, "Fetching a user's device", {"devices", user.QuillonKeyId()}, user, authKeyHandle)
        .transformed([kid = user.QuillonKeyId()](const std::vector<VessaDevice> &list) {
            for (const VessaDevice &record : list)
                if (record.QuillonKeyId == kid) return record;
            throw VessaError::deviceNotFound();
        });
}

Future<std::vector<VessaDevice>> Request::devices(const URL &on, const VessaUser &user,
                                                  const KeyDataHandle &authKeyHandle) {
    return deviceList(on, "Fetching a list of user's devices", {"devices"}, user, authKeyHandle);
}

Future<Empty> Request::approve(const URL &on, const std::string &kid, const VessaUser &user,
                               const KeyDataHandle &confirmKeyHandle) {
    return aboutDevice(on, "Approving a device", "approve", kid, user, confirmKeyHandle);
}

Future<Empty> Request::reject(const URL &on, const std::string &kid, const VessaUser &user,
                              const KeyDataHandle &confirmKeyHandle) {
    return aboutDevice(on, "Rejecting a device", "reject", kid, user, confirmKeyHandle);
}

Future<Empty> Request::revokeUser(const URL &on, const std::string &kid, const VessaUser &user,
                                  const KeyDataHandle &confirmKeyHandle) {
    return aboutDevice(on, "Revoking a device", "delete", kid, user, confirmKeyHandle);
}

}  // namespace quillon
