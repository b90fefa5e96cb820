// The provider's start configuration, its creation step by step, and its teardown.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include <gost/ccontext.h>
#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <gost/keyprep.h>
#include <math/rsa.h>
#include <random/rndm.h>
#include <support/modules.h>
#include <support/registry.h>
#include <support/supsys.h>
#include <winapi/errors.h>

#include "provider/alginfo.h"
#include "provider/arena.h"
#include "provider/entries.h"
#include "provider/handles.h"
#include "provider/hash.h"
#include "provider/key_objects.h"
#include "provider/key_pairs.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "provider/rsa_keys.h"
#include "provider/rwlock.h"
#include "provider/tester.h"
#include "provider/user_keys.h"

std::atomic<BYTE> armageddon_flag{0};

namespace {

constexpr long kDefaultMemorySize = 0x2000000;
constexpr DWORD kDefaultTesterSeconds = 100500;
constexpr DWORD kDefaultTraceFormat = 23;
constexpr DWORD kSBoxTablesBytes = 4096;
constexpr DWORD kSBoxBlobBytes = kSBoxTablesBytes + 128;
constexpr DWORD kForcedSilent = 0x40;
/* FILETIME values: 2018-06-01 00:00 UTC, the default warning time, and 2020-01-13 00:00 UTC, its floor. */
constexpr int64_t kWarningTime2001Default = 0x01D3F93B7BD7C000;
constexpr int64_t kWarningTime2001Floor = 0x01D5C9A465FA0000;

const BYTE StartHashVectorZero[32] = {};

// Codes that provider creation reports as they are; any other becomes NTE_PROVIDER_DLL_FAIL.
const DWORD kCreationCodes[] = {ERROR_BUSY,       ERROR_INVALID_PARAMETER, NTE_FAIL,
                                NTE_BAD_PROVIDER, NTE_PROVIDER_DLL_FAIL,   NTE_NO_MEMORY};

DWORD MapCreationCode(DWORD code) {
    return std::find(std::begin(kCreationCodes), std::end(kCreationCodes), code) != std::end(kCreationCodes)
               ? code
               : NTE_PROVIDER_DLL_FAIL;
}

bool ReadLong(const char *path, int64_t *value) {
    long number = 0;
    if (support_registry_get_long(path, &number) != 0) return false;
    *value = number;
    return true;
}

int64_t LongOr(const char *path, int64_t fallback) {
    int64_t value = fallback;
    ReadLong(path, &value);
    return value;
}

// A configured warning time earlier than the floor is raised to it; without one the default holds.
int64_t WarningTime(const char *path) {
    int64_t value = 0;
    if (support_registry_get_long_long(path, &value) != 0) return kWarningTime2001Default;
    return std::max(value, kWarningTime2001Floor);
}

// Step 19: the values that the key, container and signature code act on.
void ReadConfigurationValues(CRYPT_CSP *csp) {
    csp->need_stat = LongOr("\\config\\parameters\\need_stat", 0);
    csp->need_audit = LongOr("\\config\\parameters\\need_audit", 0);
    csp->ControlKeyTimeValidity = LongOr("\\config\\parameters\\ControlKeyTimeValidity", 1);
    DWORD certStore = 1;
    if (support_registry_get_bool("\\config\\parameters\\CertStoreParamsSupported", &certStore) != 0) certStore = 1;
    csp->CertStoreParamsSupported = certStore != 0 ? TRUE : FALSE;
    csp->StrengthenedKeyUsageControl = LongOr("\\config\\parameters\\StrengthenedKeyUsageControl", 0);
    if (csp->StrengthenedKeyUsageControl != 0) csp->ControlKeyTimeValidity = 2;
    csp->WritePublicKeyParams = LongOr("\\config\\parameters\\WritePublicKeyParams", 1);
    if (LongOr("\\config\\parameters\\force_silent", 0) != 0) csp->forcedAcquireFlags |= kForcedSilent;
    csp->handle_check = LongOr("\\config\\parameters\\handle_check", 0);
    csp->warning_time_gen_2001 = static_cast<uint64_t>(WarningTime("\\config\\parameters\\warning_time_gen_2001"));
    csp->warning_time_sign_2001 = static_cast<uint64_t>(WarningTime("\\config\\parameters\\warning_time_sign_2001"));
    int64_t forbid = 0;
    if (support_registry_get_long_long("\\config\\parameters\\forbid_time_sign_2001", &forbid) == 0) {
        csp->forbid_time_sign_2001 = static_cast<uint64_t>(forbid);
        csp->forbidTimeSign2001Set = 1;
    }
}

// Step 20: no core files, which could hold key material, unless the configuration allows them.
void DisableCoreFiles() {
    if (LongOr("\\config\\parameters\\disable_rlimit_core", 0) != 0) return;
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

DWORD FunctionMaskFor(const KvC_CONFIG_ &config) {
    switch (config.fastFunctionMode) {
    case 1:
        return 0;
    case 2:
        return config.functionMask;
    default:
        return get_StandartFuncMask();
    }
}

// The curve and point-table arithmetic of the default sets takes scratch memory from the call's arena;
// a caller without one gets one for the build, wiped afterwards.
BOOL CreateParamsStorageOnArena(_KV_CALL_CTX_ *ctx) {
    if (ctx->arena != nullptr) return CreateParamsStorage(ctx);
    zt::provider::ScopedScratchArena arena(ctx);
    return CreateParamsStorage(ctx);
}

// The built key families' table is the same for every provider of the process, so it is filled once: a
// provider built again while an earlier one's tester thread creates keys would otherwise rewrite the table
// that thread is reading. (The key object functions are installed by an atomic store and stay per build.)
void InstallKeyFamiliesOnce() {
    static const bool installed = [] {
        InstallSessionKeys();
        InstallKeyPairs();
        InstallMasterKeys();
        InstallRsaKeys();
        InstallUserKeys();
        return true;
    }();
    (void)installed;
}

// Steps 11 to 25 on the allocated provider; null with the code in the call context and the failed step's
// line traced.
CRYPT_CSP *BuildProvider(_KV_CALL_CTX_ *ctx) {
    CRYPT_CSP *csp = ctx->provider;
    csp->config.functionMask = FunctionMaskFor(csp->config);
    if (!set_GOST_functions(ctx)) return KVC_REFUSE(ctx, NTE_PROVIDER_DLL_FAIL, "set_GOST_functions");
    InstallKeyObjects();
    InstallKeyFamiliesOnce();
    if (!KvCSPInitHandleTable(ctx, csp->usePlatformLocks))
        return KVC_REFUSE(ctx, rGetLastError(ctx), "InitHandleTable");
    if (!KvC_RWLOCK_INIT(ctx, &csp->ParamsLock, 1)) return KVC_REFUSE(ctx, rGetLastError(ctx), "ParamsLock");
    csp->kcar_context = nullptr;
    KvC_RWLOCK_INIT(ctx, &csp->ReaderLock, 1);

    KvCSetAlgorithmLists(csp, LongOr("\\config\\parameters\\enable_gr3412", 0) != 0 ? TRUE : FALSE);
    csp->pointerList = nullptr;
    csp->pointerListCount = 0;
    csp->pointerListLast = nullptr;

    csp->sBoxBlob = CreateDataBlob(ctx, nullptr, kSBoxBlobBytes, KV_POOL_DATA, 1, 0);
    if (csp->sBoxBlob == nullptr) return KVC_REFUSE(ctx, rGetLastError(ctx), "pDefaultPRSGS_Box");
    if (!ExtendSBox64bTo4KbAnd128b(PRSG_PACKED_SBOX, reinterpret_cast<DWORD *>(csp->sBoxBlob->data),
                                   csp->sBoxBlob->data + kSBoxTablesBytes))
        return KVC_REFUSE(ctx, NTE_FAIL, "ExtendSBox64bTo4KbAnd128b");
    csp->startHashVectorBlob = CreateDataBlob(ctx, StartHashVectorZero, sizeof StartHashVectorZero, KV_POOL_DATA, 1, 0);
    if (csp->startHashVectorBlob == nullptr) return KVC_REFUSE(ctx, rGetLastError(ctx), "StartHashVector");

    csp->WritePublicKeyParams = 1;
    // Loading by bare name has no meaning on this platform; the call always succeeds.
    support_load_library(nullptr);
    ReadConfigurationValues(csp);
    DisableCoreFiles();
    KvC_RWLOCK_INIT(ctx, &csp->randomSourceListLock, 1);
    // The root generator, seeded from the clock until a physical source seeds it.
    if (!SetPhysicRSG(ctx, 0, 1, 0, 0, 0, nullptr, 0)) return KVC_REFUSE(ctx, rGetLastError(ctx), "SetPhysicRSG");
    if (!CreateParamsStorageOnArena(ctx)) return KVC_REFUSE(ctx, rGetLastError(ctx), "CreateParamsStorage");
    init_LTM();
    if (!SetTester(ctx, 0)) return KVC_REFUSE(ctx, rGetLastError(ctx), "SetTester");
    return csp;
}

// Keeps a torn-down provider reachable: a stale hCSP then fails cleanly, and leak checks stay quiet.
std::atomic<CRYPT_CSP *> retiredProvider{nullptr};

}  // namespace

extern "C" {

DWORD KvCGetDefaultConfig(KvC_CONFIG_ *config, DWORD flags) {
    if (config == nullptr) return static_cast<DWORD>(E_INVALIDARG);
    const DWORD size = config->size;
    const DWORD effective = size == 0 ? KVC_CONFIG_MIN_SIZE : size;
    if (flags != 0 || effective < KVC_CONFIG_MIN_SIZE || effective > KVC_CONFIG_MAX_SIZE)
        return static_cast<DWORD>(E_INVALIDARG);
    std::memset(config, 0, effective);
    config->size = size;

    struct {
        long prime;
        long secondary;
    } memoryParameters = {kDefaultMemorySize, kDefaultMemorySize};
    support_registry_get_long("\\config\\Parameters\\PrimeMemorySize", &memoryParameters.prime);
    support_registry_get_long("\\config\\Parameters\\SecMemorySize", &memoryParameters.secondary);
    const DWORD rc = stdInitMemory(&config->memoryFunctions, &memoryParameters, sizeof memoryParameters);
    if (rc != 0) return rc;

    int64_t value = 0;
    if (ReadLong("\\config\\Parameters\\MaxHandles", &value)) config->MaxHandles = static_cast<DWORD>(value);
    config->moduleName = SUPPORT_DB_MODULE_KVCSP;
    config->traceLevel = 0;
    config->traceFormat = kDefaultTraceFormat;
    config->lockInit = kv_rwlock_init;
    config->lockDestroy = kv_rwlock_destroy;
    config->lockRead = kv_rwlock_rdlock;
    config->lockWrite = kv_rwlock_wrlock;
    config->lockUnlock = kv_rwlock_unlock;
    config->timeOfDay = kv_get_time_of_day;
    config->tickCounter = kv_read_tsc;
    config->TesterPeriod = kDefaultTesterSeconds;
    config->TesterTimeout = kDefaultTesterSeconds;
    if (ReadLong("\\config\\Parameters\\TesterTimeout", &value)) config->TesterTimeout = static_cast<DWORD>(value);
    if (ReadLong("\\config\\Parameters\\TesterPeriod", &value)) config->TesterPeriod = static_cast<DWORD>(value);
    if (ReadLong("\\config\\Parameters\\MMXFuncs", &value)) {
        config->functionMask = static_cast<DWORD>(value);
        config->fastFunctionMode = 2;
    } else {
        config->fastFunctionMode = 0;
    }
    return 0;
}

DWORD KvCCreateProvider(KvDefaultCSP *owner, const KvC_CONFIG_ *config) {
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, nullptr);
    if (config == nullptr || (reinterpret_cast<uintptr_t>(config) & 7) != 0 || owner == nullptr ||
        (reinterpret_cast<uintptr_t>(owner) & 7) != 0)
        return ERROR_INVALID_PARAMETER;
    CRYPT_CSP *csp = CreateCSProvider(&ctx, config);
    if (csp != nullptr) {
        owner->provider.store(csp, std::memory_order_release);
        return 0;
    }
    return MapCreationCode(rGetLastError(&ctx));
}

CRYPT_CSP *CreateCSProvider(_KV_CALL_CTX_ *ctx, const KvC_CONFIG_ *config) {
    if (armageddon_flag.load() != 0) {
        rSetLastError(ctx, NTE_BAD_PROVIDER);
        return nullptr;
    }
    const DWORD size = config->size == 0 ? KVC_CONFIG_MIN_SIZE : config->size;
    if (size < KVC_CONFIG_MIN_SIZE || size > KVC_CONFIG_MAX_SIZE) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    TSupportDbContext_ *trace =
        config->moduleName != nullptr
            ? support_print_init2(nullptr, config->moduleName, config->traceLevel, config->traceFormat)
            : nullptr;
    if (config->timeOfDay == nullptr) {
        KVC_TRACE_ERROR_TO(trace, "get_time_of_day callback not specified.", __FILE__, __LINE__, __func__);
        KVC_TRACE_ERROR_TO(trace, "fail", __FILE__, __LINE__, __func__);
        if (trace != nullptr) support_print_done(trace);
        rSetLastError(ctx, NTE_PROVIDER_DLL_FAIL);
        return nullptr;
    }
    KvC_MEMORY_FUNCTIONS_ *memory = config->memoryFunctions;
    void *object = nullptr;
    const DWORD rc = memory->allocate(memory, sizeof(CRYPT_CSP), KV_POOL_DATA, 0, &object);
    if (rc != 0) {
        KVC_TRACE_ERROR_TO(trace, "AllocMemory: CRYPT_CSP", __FILE__, __LINE__, __func__);
        KVC_TRACE_ERROR_TO(trace, "fail", __FILE__, __LINE__, __func__);
        if (trace != nullptr) support_print_done(trace);
        rSetLastError(ctx, rc);
        return nullptr;
    }
    auto *csp = static_cast<CRYPT_CSP *>(object);
    std::memset(csp, 0, sizeof *csp);
    ctx->provider = csp;
    csp->trace = trace;
    KvCInstallProviderServices(csp, config);
    KvCFillEntryTable(&csp->table);
    if (BuildProvider(ctx) != nullptr) return csp;
    KVC_TRACE_ERROR(ctx, "fail");
    const DWORD failure = rGetLastError(ctx);
    DestroyCSProvider(ctx);
    rSetLastError(ctx, failure);
    return nullptr;
}

void DestroyCSProvider(_KV_CALL_CTX_ *ctx) {
    if (ctx->clone != nullptr) {
        KvC_PROVIDER_CLONE_ *clone = ctx->clone;
        if (clone->privateBlock != nullptr) {
            rFreeMemory(ctx, clone->privateBlock, KV_POOL_DATA);
            clone->privateBlock = nullptr;
        }
        ctx->arena = nullptr;
        if (PRSGenerator * override = ctx->generatorOverride) {
            CContextDestroyContext(ctx, override->seedCipher);
            override->seedCipher = nullptr;
            CContextDestroyContext(ctx, override->outputCipher);
            override->outputCipher = nullptr;
        }
        KvC_RWLOCK_UNLOCK(ctx, &clone->lock);
        KvC_RWLOCK_DESTROY(ctx, &clone->lock);
        ctx->clone = nullptr;
        return;
    }
    CRYPT_CSP *csp = ctx->provider;
    if (csp != nullptr) {
        KvC_MEMORY_FUNCTIONS_ *memory = csp->config.memoryFunctions;
        StopTester(ctx);
        KvCSPFreeAllContexts(ctx, nullptr);
        DestroyParamsStorage(ctx);
        PRSGeneratorDone(ctx, csp->generator);
        csp->generator = nullptr;
        DestroyDataBlob(ctx, csp->sBoxBlob);
        csp->sBoxBlob = nullptr;
        DestroyDataBlob(ctx, csp->startHashVectorBlob);
        csp->startHashVectorBlob = nullptr;
        if (csp->randomSourceContext != nullptr) {
            supsys_context_free(static_cast<TSupSysContext_ *>(csp->randomSourceContext));
            csp->randomSourceContext = nullptr;
        }
        KvC_RWLOCK_DESTROY(ctx, &csp->ParamsLock);

        KvC_RWLOCK_WRLOCK(ctx, &csp->ReaderLock);
        KvCCarrierFunctions()->kcar_done(ctx, csp->kcar_context);
        csp->kcar_context = nullptr;
        KvC_RWLOCK_UNLOCK(ctx, &csp->ReaderLock);
        KvC_RWLOCK_DESTROY(ctx, &csp->ReaderLock);

        KvC_RWLOCK_WRLOCK(ctx, &csp->randomSourceListLock);
        if (csp->randomSourceList != nullptr) {
            supsys_unregister_all(static_cast<TSupSysList_ *>(csp->randomSourceList), 1);
            csp->randomSourceList = nullptr;
        }
        KvC_RWLOCK_UNLOCK(ctx, &csp->randomSourceListLock);
        KvC_RWLOCK_DESTROY(ctx, &csp->randomSourceListLock);

        KvCSPFreeHandleTable(ctx);
        if (csp->trace != nullptr) support_print_done(csp->trace);
        csp->trace = nullptr;
        // The object itself stays allocated and reachable, marked destroyed: a stale hCSP that reaches
        // an entry is refused there instead of reading freed memory.
        __atomic_store_n(&csp->lifeState, KVC_PROVIDER_DESTROYED, __ATOMIC_SEQ_CST);
        retiredProvider.store(csp);
        ctx->provider = nullptr;
        if (memory != nullptr && memory->done != nullptr) memory->done(memory);
    }
    armageddon_flag.store(1);
    support_unload_library(nullptr);
}

}  // extern "C"
