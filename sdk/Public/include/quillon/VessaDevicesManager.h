// The devices of a user's account: the list, and the approval, rejection or revocation of one of them
// under the user's unlocked confirmation key.
#pragma once

#include "Result.h"
#include "VessaDevice.h"
#include "VessaUser.h"

#include <winapi/export.h>

#include <vector>

namespace quillon {

class ZT_EXPORT VessaDevicesManager {
public:
    VessaDevicesManager() = delete;

    static void listDevices(const VessaUser &user, Callback<std::vector<VessaDevice>> callback);
    static void approve(const VessaDevice &device, const VessaUser &user, Callback<Empty> callback);
    static void reject(const VessaDevice &device, const VessaUser &user, Callback<Empty> callback);
    static void revoke(const VessaDevice &device, const VessaUser &user, Callback<Empty> callback);
};

}  // namespace quillon
