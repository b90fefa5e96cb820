// The call context that every provider-internal function takes first: the provider of the call, the
// last error of the call, the caller's thread, an optional generator override, an optional extension
// area and the call's scratch arena.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory pools of rAllocMemory / rFreeMemory. */
#define KV_POOL_DATA 3u
#define KV_POOL_KEY_SHARE 4u
#define KV_POOL_MASK_SHARE 5u
/* Set in the pool argument of an allocation: the block is not zero-filled. */
#define KV_POOL_NO_ZERO 0x80000000u

struct CRYPT_CSP;
struct KvC_PROVIDER_CLONE_;
struct PRSGenerator;
struct ScratchArena;

typedef struct _KV_CALL_CTX_ {
    struct CRYPT_CSP *provider;
    struct KvC_PROVIDER_CLONE_ *clone;
    struct PRSGenerator *generatorOverride;
    DWORD lastError;
    DWORD threadId;
    DWORD extensionSize;
    void *extension;
    struct ScratchArena *arena;
} _KV_CALL_CTX_;

void rInitCallCtx(_KV_CALL_CTX_ *ctx, void *hCSP);
void FPUInitCallCtx(_KV_CALL_CTX_ *ctx);
void FPUTermCallCtx(_KV_CALL_CTX_ *ctx);

void rSetLastError(_KV_CALL_CTX_ *ctx, DWORD code);
DWORD rGetLastError(const _KV_CALL_CTX_ *ctx);

void *rAllocMemory(_KV_CALL_CTX_ *ctx, uint64_t size, DWORD pool);
void rFreeMemory(_KV_CALL_CTX_ *ctx, void *memory, DWORD pool);
void rValidateMemory(_KV_CALL_CTX_ *ctx, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4, ULONG_PTR a5);

#ifdef __cplusplus
}
#endif
