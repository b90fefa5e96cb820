// The one provider context of the bridge: a verify-only, silent context of the default provider of type
// 80, acquired on first use and tried again on the next use after a failure.
#include <mutex>

#include "bridge_internal.h"
#include "zovivira/capi.h"
#include "zovivira/owned.h"

namespace zt::bridge {
namespace {

struct ContextHolder {
    // Released at unload, when the provider may already be gone; its refusal is then of no consequence.
    zt::capi::OwnedProvider handle;
    std::mutex lock;
};

ContextHolder holder;

}  // namespace

HCRYPTPROV SharedContext() {
    std::lock_guard guard(holder.lock);
    if (!holder.handle && !CryptAcquireContextA(holder.handle.out(), nullptr, nullptr, PROV_GOST_2012_256,
                                                CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        holder.handle.release();  // whatever a failed acquire left there is no handle
    return holder.handle.get();
}

}  // namespace zt::bridge
