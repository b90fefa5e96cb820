// The entry-point frame and the error sets of the 25 entry points.
#include "provider/frame.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include <capi/algorithms.h>
#include <winapi/errors.h>

#include "provider/kvtrace.h"
#include "provider/tester.h"

namespace {

std::atomic<KvCCoreObserver> coreObserver{nullptr};

}  // namespace

// Each set is kept as data: its codes in the order of the entry's list, then the fallback.
#define KVC_ERROR_SET(name, fallback, ...)            \
    static const DWORD name##Codes[] = {__VA_ARGS__}; \
    const KvCErrorSet name = {name##Codes, std::size(name##Codes), fallback};

KVC_ERROR_SET(kvcErrorsAcquireContext, 0x8009001A, 170, 1112, 87, 1392, 0x80090009, 0x80090016, 0x8009001F, 0x80090006,
              0x8009000F, 0x80090010, 0x8009001A, 0x80090019, 0x8009000E, 0x80090029, 0x8009001D, 0x80090023,
              0x80090022, 0x80100069, 0x8010006E, 0x8010006B, 0x8010002A, 0x8010006C, 0x8010006A, 0x8010001C, 1330,
              0x80100034, 0x80092026)
KVC_ERROR_SET(kvcErrorsReleaseContext, 0x80090001, 170, 0x80090009, 0x80090001, 0x8009000E)
KVC_ERROR_SET(kvcErrorsGetProvParam, 0x8009000A, 170, 234, 259, 87, 0x80090010, 0x80090009, 0x8009000A, 0x80090001,
              0x8010006E, 0x8010006B, 0x8010002A, 0x8010006C, 0x80090022, 0x80100069, 0x80090019, 0x80090006,
              0x80090029, 0x80100030, 1330, 0x80100034, 0x8010006A, 1627, 0x8009000E, 0x80090023)
KVC_ERROR_SET(kvcErrorsSetProvParam, 0x80090020, 170, 87, 50, 0x80090009, 0x8009000A, 0x80090001, 0x80090020,
              0x80090010, 0x80090029, 0x8009000B, 0x8010006E, 0x8010006B, 0x8010002A, 0x8010006C, 0x80100022,
              0x80090023, 0x80090022, 0x80100069, 0x80090019, 0x80100030, 1330, 0x80100034, 0x8010006A, 0x8010006F,
              0x8009000E)
KVC_ERROR_SET(kvcErrorsGenKey, 0x80090020, 170, 6, 0x8009000E, 87, 0x80090008, 0x80090009, 0x80090020, 0x80090001,
              0x80090010, 0x8010006E, 0x8010006B, 0x8010002A, 0x8010006C, 0x80090023, 0x80090022, 0x80100069,
              0x80090019, 0x8009000F, 0x80100030, 0x8010006A, 1392, 0x8010001C, 1330, 0x80100034, 0x80092026,
              0x80100022)
KVC_ERROR_SET(kvcErrorsDestroyKey, 0x80090003, 170, 6, 87, 0x80090003, 0x80090001, 0x8009000E)
KVC_ERROR_SET(kvcErrorsCreateHash, 0x80090008, 170, 6, 87, 8, 1392, 0x80090008, 0x80090009, 0x80090003, 0x80090001,
              0x8009000E, 0x80092026)
KVC_ERROR_SET(kvcErrorsDestroyHash, 0x80090002, 170, 6, 87, 0x80090008, 0x80090002, 0x80090001, 0x8009000E)
KVC_ERROR_SET(kvcErrorsEncrypt, 0x80090020, 170, 87, 0x80090008, 0x80090005, 0x80090009, 0x80090002, 0x8009000C,
              0x80090003, 0x8009000B, 0x80090004, 0x80090001, 0x80090012, 0x80090020, 0x8009000E, 0x80090010, 1627,
              1392, 0x80092026)
KVC_ERROR_SET(kvcErrorsDecrypt, 0x80090020, 170, 87, 0x80090008, 0x80090005, 0x80090009, 0x80090002, 0x80090003,
              0x8009000B, 0x80090004, 0x80090001, 0x80090012, 0x80090020, 0x80090010, 1627, 1392, 0x80092026,
              0x8009000E)
KVC_ERROR_SET(kvcErrorsDeriveKey, 0x80090020, 170, 87, 1392, 0x80090008, 0x80090009, 0x80090002, 0x8009000C, 0x80090020,
              0x80090001, 0x80090010, 0x80092026, 0x8009000E)
KVC_ERROR_SET(kvcErrorsDuplicateKey, 0x80090003, 170, 120, 87, 0x80090003, 0x80090009, 0x80090001, 0x8009000E)
KVC_ERROR_SET(kvcErrorsDuplicateHash, 0x80090002, 170, 120, 87, 0x80090002, 0x80090001, 0x8009000E)
KVC_ERROR_SET(kvcErrorsExportKey, 0x8009000B, 170, 234, 87, 0x80090009, 0x80090003, 0x8009000B, 0x80090015, 0x8009000A,
              0x80090001, 0x8009000D, 0x80090010, 0x8010006E, 0x8010006B, 0x8010002A, 0x8010006C, 0x80090023,
              0x80090022, 1627, 0x80100030, 0x8010006A, 1392, 1330, 0x80100034, 0x80092026, 0x8009000E)
KVC_ERROR_SET(kvcErrorsGenRandom, 0x80090020, 170, 87, 0x80090001, 0x80090020, 0x8009000E)
KVC_ERROR_SET(kvcErrorsGetHashParam, 0x80090002, 170, 87, 234, 0x80090010, 0x80090009, 0x80090002, 0x80090008,
              0x8009000A, 0x80090001, 0x8009000E)
KVC_ERROR_SET(kvcErrorsGetKeyParam, 0x80090003, 170, 87, 234, 0x80090009, 0x80090003, 0x8009000D, 0x8009000A,
              0x80090001, 0x80090010, 1330, 0x80100034, 0x8010002C, 0x80100030, 0x8010006A, 0x8009000E)
KVC_ERROR_SET(kvcErrorsGetUserKey, 0x8009000D, 170, 87, 0x80090003, 0x80090001, 0x8009000D, 0x80090010, 0x8010006E,
              0x8010006B, 0x8010002A, 0x8010006C, 0x80090022, 0x80100069, 0x80090019, 0x80090022, 0x80100030, 1330,
              0x80100034, 0x8010006A, 0x8009000E)
KVC_ERROR_SET(kvcErrorsHashData, 0x80090020, 170, 87, 1392, 0x80090008, 0x80090009, 0x80090002, 0x8009000C, 0x80090003,
              0x80090004, 0x80090001, 0x80090020, 0x8009000E, 0x80092026, 0x8010006E, 4336)
KVC_ERROR_SET(kvcErrorsHashSessionKey, 0x80090020, 170, 1392, 0x80090008, 0x80090009, 0x80090002, 0x8009000C,
              0x80090003, 0x80090001, 0x80090020, 0x80092026, 0x8009000E)
KVC_ERROR_SET(kvcErrorsImportKey, 0x80090019, 170, 87, 0x80090008, 0x80090005, 0x80090009, 0x8009000A, 0x80090003,
              0x80090015, 0x80090001, 0x80090007, 0x8010006E, 1300, 0x8010006B, 0x8010002A, 0x8010006C, 0x80090023,
              0x80090022, 0x80100069, 0x80090019, 0x8009000F, 0x80090010, 0x80090029, 1627, 0x80100030, 0x8010006A,
              1392, 1330, 0x80100034, 0x80092026, 0x8009000E)
KVC_ERROR_SET(kvcErrorsSetHashParam, 0x80090020, 170, 87, 0x80090009, 0x80090002, 0x80090008, 0x8009000A, 0x80090001,
              0x80090020, 0x80090005, 0x80090010, 0x8009000E, 0x80090029)
KVC_ERROR_SET(kvcErrorsSetKeyParam, 0x80090020, 170, 87, 0x80090009, 0x8009000A, 0x80090003, 0x80090001, 0x80090020,
              0x80090005, 0x80090010, 0x80090029, 0x80100030, 1330, 0x80100034, 0x8010006E, 0x8010006A, 0x8009000E)
KVC_ERROR_SET(kvcErrorsSignHash, 0x8009000D, 170, 87, 234, 0x80090008, 0x80090009, 0x80090002, 0x80090001, 0x8009000D,
              0x80090016, 0x8009000E, 0x80090010, 0x80090027, 0x8010006E, 0x8010006B, 0x8010002A, 0x8010006C,
              0x80090022, 0x80100069, 0x80090019, 1627, 0x80100030, 0x8010006A, 1392, 11, 1330, 0x80100034, 0x80092026,
              0x80091007, 4336)
KVC_ERROR_SET(kvcErrorsVerifySignature, 0x80090006, 170, 87, 1392, 0x80090009, 0x80090002, 0x80090003, 0x80090006,
              0x80090001, 0x8009000E, 0x80090015, 0x80100030, 0x8010006A, 1330, 0x80100034, 0x80092026)

DWORD KvCReduceError(const KvCErrorSet &set, DWORD code) {
    return std::find(set.codes, set.codes + set.count, code) != set.codes + set.count ? code : set.fallback;
}

// The GOST ciphers with their export forms, and the short-round diversification, keep a cipher context.
bool KvCKeyLendsExtension(ALG_ID algId) {
    switch (zt::alg::FamilyOf(algId)) {
    case zt::alg::Family::Gost28147:
    case zt::alg::Family::Magma:
    case zt::alg::Family::Kuznyechik:
        return true;
    default:
        return algId == CALG_DIVERS_G28147;
    }
}

KvCHashArea KvCHashExtensionArea(ALG_ID algId) {
    switch (zt::alg::HashAreaOf(algId)) {
    case zt::alg::HashArea::Gr3411:
        return KvCHashArea::GR3411_94;
    case zt::alg::HashArea::Gr3411_2012:
        return KvCHashArea::GR3411_2012;
    default:
        return zt::alg::IsGostCipherMac(algId) ? KvCHashArea::CipherMac : KvCHashArea::None;
    }
}

bool KvCRefuse(_KV_CALL_CTX_ *ctx, DWORD code, const char *line) {
    if (line != nullptr) KVC_TRACE_ERROR(ctx, "%s", line);
    rSetLastError(ctx, code);
    return false;
}

bool KvCIssueHandle(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object, ULONG_PTR *out) {
    const DWORD handle = KvCSPNewHandle(ctx, object, container);
    if (handle != 0) {
        *out = handle;
        return true;
    }
    const DWORD failure = rGetLastError(ctx);
    DestroyCryptObject(ctx, container, object);
    rSetLastError(ctx, failure);
    KVC_TRACE_ERROR(ctx, ": KvCSPNewHandle failed");
    return false;
}

DWORD KvCRetryDestroy(KvCDestroyStep step, void *hCSP, HCRYPTPROV hProv, ULONG_PTR handle) {
    constexpr int kDestroyRetries = 19;
    DWORD rc = ERROR_BUSY;
    for (int attempt = 0; attempt < kDestroyRetries && rc == ERROR_BUSY; ++attempt) {
        rc = step(hCSP, hProv, handle, CRWLOCK_READ);
        if (rc == ERROR_BUSY) rc = step(hCSP, hProv, handle, CRWLOCK_WRITE);
    }
    return rc;
}

void KvCSetCoreObserverForTesting(KvCCoreObserver observer) { coreObserver.store(observer); }

KvCEntryFrame::KvCEntryFrame(void *hCSP, const char *entry, const KvCErrorSet &errors)
    : scope_(hCSP), entry_(entry), errors_(errors) {
    rInitCallCtx(&ctx_, hCSP);
}

KvCEntryFrame::~KvCEntryFrame() {
    // Every path leaves through Leave; this only guards an early return.
    if (arenaInstalled_) WipeArena();
    Unlock();
}

DWORD KvCEntryFrame::Lock(CSPHandleLock **requests, DWORD count) {
    locks_.emplace(&ctx_, requests, count);
    if (!locks_->AcquireLocks()) {
        locks_.reset();
        return rGetLastError(&ctx_);
    }
    if (ctx_.clone != nullptr) {
        if (!KvC_RWLOCK_WRLOCK(&ctx_, &ctx_.clone->lock)) return LeaveUnreduced(ERROR_BUSY);
        cloneLocked_ = true;
    }
    return 0;
}

void KvCEntryFrame::LendExtension(DWORD size, void *area) {
    if (ctx_.extension != nullptr || size == 0 || ctx_.provider == nullptr) return;
    if ((ctx_.provider->config.functionMask & KVC_FUNCMASK_NO_CLONE_EXTENSION) != 0) return;
    ctx_.extensionSize = size;
    ctx_.extension = area;
}

void KvCEntryFrame::UseArena() {
    if (ctx_.arena != nullptr) return;
    ScratchArenaInstall(&ctx_, &arena_);
    arenaInstalled_ = true;
}

void KvCEntryFrame::Core() const {
    if (KvCCoreObserver observer = coreObserver.load(std::memory_order_relaxed)) observer(entry_);
}

bool KvCEntryFrame::Gate(DWORD groups) { return QueryTester(&ctx_, groups) != FALSE; }

void KvCEntryFrame::WipeArena() {
    if (!arenaInstalled_) return;
    ScratchArenaWipe(&ctx_);
    arenaInstalled_ = false;
}

void KvCEntryFrame::Unlock() {
    if (cloneLocked_) {
        cloneLocked_ = false;
        if (!KvC_RWLOCK_UNLOCK(&ctx_, &ctx_.clone->lock)) rSetLastError(&ctx_, ERROR_BUSY);
    }
    if (locks_) {
        locks_->ReleaseLocks();
        locks_.reset();
    }
}

DWORD KvCEntryFrame::Leave(bool ok) {
    WipeArena();
    FPUTermCallCtx(&ctx_);
    Unlock();
    if (ok) return 0;
    const DWORD code = KvCReduceError(errors_, rGetLastError(&ctx_));
    rSetLastError(&ctx_, code);
    return code;
}

DWORD KvCEntryFrame::LeaveUnreduced(DWORD code) {
    WipeArena();
    FPUTermCallCtx(&ctx_);
    Unlock();
    return code;
}
