// The service policy, the sign-server policy, and the two checks that gate registering a user.
#include "network/FutureExtensions.h"
#include "network/Request.h"

#include <logging/Logger.h>
#include <quillon/VessaError.h>
#include <system/Device.h>

namespace quillon {

Future<VessaParams> Request::getPolicy(const URL &on) {
    // Read before any key exists: no user, no Authorization header.
    return decode<VessaParams>(send(on, Call{.logMessage = "Getting server's policy", .path = {"policy"}}));
}

Future<VessaSignServerParams> Request::getSignServerPolicy(const URL &on, const VessaUser &user,
                                                           const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Getting sign server's policy", .path = {"policy", "signserver"}};
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<VessaSignServerParams>(send(on, std::move(call)));
}

Future<VessaParams> checkSelfRegistration(const Future<VessaParams> &source) {
    return source.transformed([](const VessaParams &policy) {
        Logger::standard(Logger::network(), "Checking if self registration is enabled");
        if (!policy.selfRegistrationEnabled) throw VessaError::selfRegistrationIsForbidden();
        return policy;
    });
}

Future<VessaParams> checkActivationCredentials(const Future<VessaParams> &source) {
    return source.transformed([](const VessaParams &policy) {
        using A = VessaParams::ActivationType;
        Logger::standard(Logger::network(), "Checking if credentials for activation are provided");
        if (!policy.keyActivationRequired) return policy;
        const std::set<A> &types = policy.keyActivationTypes;
        if (types.empty()) throw VessaError::keyActivationTypesAreMissing();
        // Read as the policy arrives: properties set while the request was under way count.
        const bool phone = Device::phoneNumber().has_value();
        const bool email = Device::email().has_value();
        if (!phone && types == std::set<A>{A::phoneNumber}) throw VessaError::phoneNumberIsMissing();
        if (!email && types == std::set<A>{A::emailAddress}) throw VessaError::emailAddressIsMissing();
        if (!phone && !email && types == std::set<A>{A::phoneNumber, A::emailAddress})
            throw VessaError::missingPhoneNumberOrEmail();
        return policy;
    });
}

}  // namespace quillon
