// The provider's entry table, the admission of entries to a live provider, and slot 26. The entries
// themselves live with the object layers they reach.
#include <sched.h>

#include <winapi/errors.h>

#include "provider/entries.h"
#include "provider/handles.h"
#include "provider/kvtrace.h"
#include "provider/provider.h"
#include "provider/rwlock.h"

namespace {

CRYPT_CSP *ProviderOf(void *hCSP) {
    auto *clone = static_cast<KvC_PROVIDER_CLONE_ *>(hCSP);
    if (clone == nullptr) return nullptr;
    return clone->kind == KVC_KIND_CLONE ? clone->provider : static_cast<CRYPT_CSP *>(hCSP);
}

// Teardown of the provider itself: entries starting from now are refused, the running ones finish.
bool CloseProvider(CRYPT_CSP *csp) {
    LONG open = KVC_PROVIDER_OPEN;
    if (!__atomic_compare_exchange_n(&csp->lifeState, &open, KVC_PROVIDER_CLOSING, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return false;
    while (__atomic_load_n(&csp->activeEntries, __ATOMIC_SEQ_CST) != 0) sched_yield();
    return true;
}

}  // namespace

KvCEntryScope::KvCEntryScope(void *hCSP) {
    CRYPT_CSP *csp = ProviderOf(hCSP);
    if (csp == nullptr) return;
    // Counted in before the state is read: a teardown that closed the provider either sees this entry
    // or this entry sees the closing state.
    __atomic_add_fetch(&csp->activeEntries, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&csp->lifeState, __ATOMIC_SEQ_CST) != KVC_PROVIDER_OPEN) {
        __atomic_sub_fetch(&csp->activeEntries, 1, __ATOMIC_SEQ_CST);
        return;
    }
    provider_ = csp;
}

KvCEntryScope::~KvCEntryScope() {
    if (provider_ != nullptr) __atomic_sub_fetch(&provider_->activeEntries, 1, __ATOMIC_SEQ_CST);
}

extern "C" {

// Slot 26. Through a clone it tears down only the clone; on the provider it closes the provider, waits
// for the running entries, releases what the provider holds and makes the default provider forget it.
DWORD KvCDestroyProvider(void *hCSP) {
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, hCSP);
    if (ctx.clone != nullptr) {
        KvCEntryScope entry(hCSP);
        if (!entry.admitted()) return NTE_PROVIDER_DLL_FAIL;
        KvC_PROVIDER_CLONE_ *clone = ctx.clone;
        if (!KvC_RWLOCK_WRLOCK(&ctx, &clone->lock)) return ERROR_BUSY;
        DestroyCSProvider(&ctx);
        if (ctx.clone != nullptr && !KvC_RWLOCK_UNLOCK(&ctx, &clone->lock)) rSetLastError(&ctx, ERROR_BUSY);
        return 0;
    }
    if (ctx.provider != nullptr) {
        if (!CloseProvider(ctx.provider)) return NTE_PROVIDER_DLL_FAIL;
        if (kvDefaultCSP.provider.load() == ctx.provider) kvDefaultCSP.forget();
    }
    DestroyCSProvider(&ctx);
    return 0;
}

void KvCFillEntryTable(KvC_FUNCTION_TABLE_ *table) {
#define KVC_SLOT(name) table->name = reinterpret_cast<KvC_ENTRY_POINT>(name)
    KVC_SLOT(KvCAcquireContext);
    KVC_SLOT(KvCReleaseContext);
    KVC_SLOT(KvCGetProvParam);
    KVC_SLOT(KvCSetProvParam);
    KVC_SLOT(KvCGenKey);
    KVC_SLOT(KvCDestroyKey);
    KVC_SLOT(KvCCreateHash);
    KVC_SLOT(KvCDestroyHash);
    KVC_SLOT(KvCEncrypt);
    KVC_SLOT(KvCDecrypt);
    KVC_SLOT(KvCDeriveKey);
    KVC_SLOT(KvCDuplicateKey);
    KVC_SLOT(KvCDuplicateHash);
    KVC_SLOT(KvCExportKey);
    KVC_SLOT(KvCGenRandom);
    KVC_SLOT(KvCGetHashParam);
    KVC_SLOT(KvCGetKeyParam);
    KVC_SLOT(KvCGetUserKey);
    KVC_SLOT(KvCHashData);
    KVC_SLOT(KvCHashSessionKey);
    KVC_SLOT(KvCImportKey);
    KVC_SLOT(KvCSetHashParam);
    KVC_SLOT(KvCSetKeyParam);
    KVC_SLOT(KvCSignHash);
    KVC_SLOT(KvCVerifySignature);
    KVC_SLOT(KvCDestroyProvider);
#undef KVC_SLOT
}

}  // extern "C"
