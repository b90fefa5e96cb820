// The one provider context of the bridge: a verify-only, silent context of the default provider of type
// 80, acquired on first use and tried again on the next use after a failure.
#include <mutex>

#include "bridge_internal.h"
#include "zovivira/capi.h"

namespace zt::bridge {
namespace {

struct ContextHolder {
    HCRYPTPROV handle = 0;
    std::mutex lock;
    // At unload the provider may already be gone; its refusal is then of no consequence.
    ~ContextHolder() {
        if (handle != 0) CryptReleaseContext(handle, 0);
    }
};

ContextHolder holder;

}  // namespace

HCRYPTPROV SharedContext() {
    std::lock_guard guard(holder.lock);
    if (holder.handle == 0 &&
        !CryptAcquireContextA(&holder.handle, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        holder.handle = 0;
    return holder.handle;
}

}  // namespace zt::bridge
