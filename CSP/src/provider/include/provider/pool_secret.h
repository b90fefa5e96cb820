// Secret bytes taken from one of the provider's memory pools for a scope: wiped and handed back to that
// pool when they go, on every path out.
#pragma once

#include <secmem/secmem.h>

#include "provider/callctx.h"

namespace zt::provider {

inline void ReleaseToPool(void *ctx, void *bytes, unsigned long pool) {
    rFreeMemory(static_cast<_KV_CALL_CTX_ *>(ctx), bytes, static_cast<DWORD>(pool));
}

// Empty (false) when the pool has no room.
inline SecretBytes PoolSecret(_KV_CALL_CTX_ *ctx, DWORD size, DWORD pool) {
    return SecretBytes(rAllocMemory(ctx, size, pool), size, ReleaseToPool, ctx, pool);
}

}  // namespace zt::provider
