// The service's two policies: the registration policy, read unsigned, and the sign server's, read by an
// enrolled user.
#pragma once

#include "Foundation.h"
#include "Result.h"
#include "VessaPolicy.h"
#include "VessaUser.h"

#include <winapi/export.h>

namespace quillon {

class ZT_EXPORT VessaPolicyManager {
public:
    VessaPolicyManager() = delete;

    static void getVessaParams(const URL &serviceURL, Callback<VessaParams> callback);
    static void getVessaParams(const VessaUser &user, Callback<VessaParams> callback);
    static void getVessaSignServerParams(const VessaUser &user, Callback<VessaSignServerParams> callback);
};

}  // namespace quillon
