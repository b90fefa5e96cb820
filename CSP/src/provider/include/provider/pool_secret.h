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
inline SecretBytes PoolSecret(_KV_CALL_CTX_ *ctx, uint64_t size, DWORD pool) {
    return SecretBytes(rAllocMemory(ctx, size, pool), size, ReleaseToPool, ctx, pool);
}

// Takes over size bytes a pool gave out earlier (null: none), to be wiped and handed back with the holder.
inline SecretBytes AdoptPoolSecret(_KV_CALL_CTX_ *ctx, void *bytes, size_t size, DWORD pool) {
    return SecretBytes(bytes, size, ReleaseToPool, ctx, pool);
}

// The end of a record that outlived the call that made it, so that no scope held it: its size bytes are
// wiped and go back to their pool.
inline void ReleasePoolSecret(_KV_CALL_CTX_ *ctx, void *bytes, size_t size, DWORD pool) {
    AdoptPoolSecret(ctx, bytes, size, pool).reset();
}

}  // namespace zt::provider
