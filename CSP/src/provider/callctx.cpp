// The call context: its set-up, its last error and the refusals that set it, and the provider's memory
// functions as seen from a call.
#include "provider/callctx.h"

#include <pthread.h>

#include <cstdarg>
#include <cstring>

#include <winapi/errors.h>

#include "provider/csp.h"
#include "provider/kvtrace.h"

namespace {

DWORD CurrentThreadId() { return static_cast<DWORD>(pthread_self()); }

}  // namespace

extern "C" {

void rInitCallCtx(_KV_CALL_CTX_ *ctx, void *hCSP) {
    std::memset(ctx, 0, sizeof(*ctx));
    auto *clone = static_cast<KvC_PROVIDER_CLONE_ *>(hCSP);
    if (clone != nullptr && clone->kind == KVC_KIND_CLONE) {
        ctx->clone = clone;
        ctx->provider = clone->provider;
    } else {
        ctx->provider = static_cast<CRYPT_CSP *>(hCSP);
    }
    ctx->threadId = CurrentThreadId();
    FPUInitCallCtx(ctx);
}

void FPUInitCallCtx(_KV_CALL_CTX_ *ctx) {
    ctx->extensionSize = 0;
    ctx->extension = nullptr;
    if (ctx->clone == nullptr || ctx->provider == nullptr) return;
    const KvC_CONFIG_ &config = ctx->provider->config;
    if ((config.functionMask & KVC_FUNCMASK_NO_CLONE_EXTENSION) != 0 || config.cloneExtensionSize == 0) return;
    ctx->extensionSize = config.cloneExtensionSize;
    ctx->extension = ctx->clone->privateBlock;
}

void FPUTermCallCtx(_KV_CALL_CTX_ *) {}

void rSetLastError(_KV_CALL_CTX_ *ctx, DWORD code) { ctx->lastError = code; }

DWORD rGetLastError(const _KV_CALL_CTX_ *ctx) { return ctx->lastError != 0 ? ctx->lastError : NTE_FAIL; }

void *rAllocMemory(_KV_CALL_CTX_ *ctx, uint64_t size, DWORD pool) {
    KvC_MEMORY_FUNCTIONS_ *table = ctx->provider->config.memoryFunctions;
    void *memory = nullptr;
    DWORD code = table->allocate(table, size, pool & ~KV_POOL_NO_ZERO, ctx->threadId, &memory);
    if (code != 0) {
        rSetLastError(ctx, code);
        return nullptr;
    }
    if ((pool & KV_POOL_NO_ZERO) == 0) std::memset(memory, 0, size);
    return memory;
}

void rFreeMemory(_KV_CALL_CTX_ *ctx, void *memory, DWORD pool) {
    if (memory == nullptr) return;
    KvC_MEMORY_FUNCTIONS_ *table = ctx->provider->config.memoryFunctions;
    DWORD code = table->free(table, memory, pool);
    if (code != 0) rSetLastError(ctx, code);
}

void rValidateMemory(_KV_CALL_CTX_ *ctx, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4, ULONG_PTR a5) {
    if (ctx->provider == nullptr) return;
    KvC_MEMORY_FUNCTIONS_ *table = ctx->provider->config.memoryFunctions;
    if (table != nullptr && table->validate != nullptr) table->validate(table, a1, a2, a3, a4, a5);
}
}

KvCRefusal KvCRefuseAt(_KV_CALL_CTX_ *ctx, DWORD code) {
    if (code != KVC_KEPT_CODE) rSetLastError(ctx, code);
    return {};
}

KvCRefusal KvCRefuseAt(_KV_CALL_CTX_ *ctx, DWORD code, int line, const char *function, const char *format, ...) {
    // The same line KVC_TRACE_ERROR writes, placed at the refusal rather than here.
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (support_print_is(trace, KVC_TRACE_ERROR_MASK)) {
        va_list args;
        va_start(args, format);
        support_print(trace, DB_ERROR, format, nullptr, 0, "", line, function, args);
        va_end(args);
    }
    return KvCRefuseAt(ctx, code);
}
