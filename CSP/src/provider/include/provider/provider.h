// The provider's life: its start configuration, its creation and teardown, the process-wide default
// provider behind the CryptoSPI forwarders, and the admission of entries to a live provider.
#pragma once

#include <pthread.h>

#include <capi/cspi.h>
#include <winapi/export.h>

#include "provider/csp.h"

/* The error of get_csp when the provider library is missing or its getter is not this engine's. */
#define KVC_LIBRARY_CHECK_FAILED 4301u
/* The provider library that the default provider checks. */
#define KVC_PROVIDER_LIBRARY "rodudi.so"
#define KVC_LIBRARY_LOAD_FLAGS 7u

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const KvFunctionTable *KvCSP_GetFunctionTable(void);

#ifdef __cplusplus
}

#include <atomic>

/* The default provider: created once under its mutex by the first forwarded call, forgotten by a forked
   child and after the provider's teardown. */
class KvDefaultCSP {
public:
    KvDefaultCSP();
    ~KvDefaultCSP();
    KvDefaultCSP(const KvDefaultCSP &) = delete;
    KvDefaultCSP &operator=(const KvDefaultCSP &) = delete;

    CRYPT_CSP *get_csp();
    /* No provider, and none to be created again (after a fork or a teardown). */
    void forget();

    /* Published with release once complete, read with acquire outside the mutex. */
    std::atomic<CRYPT_CSP *> provider{nullptr};
    std::atomic<DWORD> destroyed{0};
    /* A forgotten provider stays reachable: its object is never freed. */
    std::atomic<CRYPT_CSP *> forgotten{nullptr};
    pthread_mutex_t lock;
    void *library = nullptr;
};

extern KvDefaultCSP kvDefaultCSP;

/* Set when a provider has been torn down: no provider can be created again in the process. */
extern std::atomic<BYTE> armageddon_flag;

extern "C" {

CRYPT_CSP *KvGetDefaultCSP(void);

DWORD KvCGetDefaultConfig(KvC_CONFIG_ *config, DWORD flags);
DWORD KvCCreateProvider(KvDefaultCSP *owner, const KvC_CONFIG_ *config);
CRYPT_CSP *CreateCSProvider(_KV_CALL_CTX_ *ctx, const KvC_CONFIG_ *config);
void DestroyCSProvider(_KV_CALL_CTX_ *ctx);
void CSCForkChild(void);
}

/* Admits one entry to a live provider and counts it in and out, so that the provider's teardown can
   wait for the entries already running. Not admitted: the provider is closing or destroyed. */
class KvCEntryScope {
public:
    explicit KvCEntryScope(void *hCSP);
    ~KvCEntryScope();
    KvCEntryScope(const KvCEntryScope &) = delete;
    KvCEntryScope &operator=(const KvCEntryScope &) = delete;
    bool admitted() const { return provider_ != nullptr; }

private:
    CRYPT_CSP *provider_ = nullptr;
};
#endif
