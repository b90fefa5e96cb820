// The entry-point frame and the error sets of the 25 entry points.
#include "provider/frame.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include <capi/algorithms.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/kvtrace.h"
#include "provider/tester.h"

namespace {

std::atomic<KvCCoreObserver> coreObserver{nullptr};

}  // namespace

// Each set is kept as data: its codes in the order of the entry's list, then the fallback.
#define KVC_ERROR_SET(name, fallback, ...)            \
    static const DWORD name##Codes[] = {__VA_ARGS__}; \
    const KvCErrorSet name = {name##Codes, std::size(name##Codes), fallback};

KVC_ERROR_SET(kvcErrorsAcquireContext, NTE_KEYSET_ENTRY_BAD, ERROR_BUSY, ERROR_NO_MEDIA_IN_DRIVE,
              ERROR_INVALID_PARAMETER, ERROR_FILE_CORRUPT, NTE_BAD_FLAGS, NTE_BAD_KEYSET, NTE_BAD_KEYSET_PARAM,
              NTE_BAD_SIGNATURE, NTE_EXISTS, NTE_PERM, NTE_KEYSET_ENTRY_BAD, NTE_KEYSET_NOT_DEF, NTE_NO_MEMORY,
              NTE_NOT_SUPPORTED, NTE_PROVIDER_DLL_FAIL, NTE_TOKEN_KEYSET_STORAGE_FULL, NTE_SILENT_CONTEXT,
              SCARD_W_REMOVED_CARD, SCARD_W_CANCELLED_BY_USER, SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV,
              SCARD_W_CHV_BLOCKED, SCARD_W_SECURITY_VIOLATION, SCARD_E_CARD_UNSUPPORTED, ERROR_PASSWORD_EXPIRED,
              SCARD_E_READ_ONLY_CARD, CRYPT_E_SECURITY_SETTINGS)
KVC_ERROR_SET(kvcErrorsReleaseContext, NTE_BAD_UID, ERROR_BUSY, NTE_BAD_FLAGS, NTE_BAD_UID, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsGetProvParam, NTE_BAD_TYPE, ERROR_BUSY, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS,
              ERROR_INVALID_PARAMETER, NTE_PERM, NTE_BAD_FLAGS, NTE_BAD_TYPE, NTE_BAD_UID, SCARD_W_CANCELLED_BY_USER,
              SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV, SCARD_W_CHV_BLOCKED, NTE_SILENT_CONTEXT, SCARD_W_REMOVED_CARD,
              NTE_KEYSET_NOT_DEF, NTE_BAD_SIGNATURE, NTE_NOT_SUPPORTED, SCARD_E_NO_KEY_CONTAINER,
              ERROR_PASSWORD_EXPIRED, SCARD_E_READ_ONLY_CARD, SCARD_W_SECURITY_VIOLATION, ERROR_FUNCTION_FAILED,
              NTE_NO_MEMORY, NTE_TOKEN_KEYSET_STORAGE_FULL)
KVC_ERROR_SET(kvcErrorsSetProvParam, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, NTE_BAD_FLAGS,
              NTE_BAD_TYPE, NTE_BAD_UID, NTE_FAIL, NTE_PERM, NTE_NOT_SUPPORTED, NTE_BAD_KEY_STATE,
              SCARD_W_CANCELLED_BY_USER, SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV, SCARD_W_CHV_BLOCKED,
              SCARD_E_UNSUPPORTED_FEATURE, NTE_TOKEN_KEYSET_STORAGE_FULL, NTE_SILENT_CONTEXT, SCARD_W_REMOVED_CARD,
              NTE_KEYSET_NOT_DEF, SCARD_E_NO_KEY_CONTAINER, ERROR_PASSWORD_EXPIRED, SCARD_E_READ_ONLY_CARD,
              SCARD_W_SECURITY_VIOLATION, SCARD_W_CARD_NOT_AUTHENTICATED, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsGenKey, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_HANDLE, NTE_NO_MEMORY, ERROR_INVALID_PARAMETER,
              NTE_BAD_ALGID, NTE_BAD_FLAGS, NTE_FAIL, NTE_BAD_UID, NTE_PERM, SCARD_W_CANCELLED_BY_USER,
              SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV, SCARD_W_CHV_BLOCKED, NTE_TOKEN_KEYSET_STORAGE_FULL,
              NTE_SILENT_CONTEXT, SCARD_W_REMOVED_CARD, NTE_KEYSET_NOT_DEF, NTE_EXISTS, SCARD_E_NO_KEY_CONTAINER,
              SCARD_W_SECURITY_VIOLATION, ERROR_FILE_CORRUPT, SCARD_E_CARD_UNSUPPORTED, ERROR_PASSWORD_EXPIRED,
              SCARD_E_READ_ONLY_CARD, CRYPT_E_SECURITY_SETTINGS, SCARD_E_UNSUPPORTED_FEATURE)
KVC_ERROR_SET(kvcErrorsDestroyKey, NTE_BAD_KEY, ERROR_BUSY, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, NTE_BAD_KEY,
              NTE_BAD_UID, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsCreateHash, NTE_BAD_ALGID, ERROR_BUSY, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
              ERROR_NOT_ENOUGH_MEMORY, ERROR_FILE_CORRUPT, NTE_BAD_ALGID, NTE_BAD_FLAGS, NTE_BAD_KEY, NTE_BAD_UID,
              NTE_NO_MEMORY, CRYPT_E_SECURITY_SETTINGS)
KVC_ERROR_SET(kvcErrorsDestroyHash, NTE_BAD_HASH, ERROR_BUSY, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
              NTE_BAD_ALGID, NTE_BAD_HASH, NTE_BAD_UID, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsEncrypt, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, NTE_BAD_ALGID, NTE_BAD_DATA,
              NTE_BAD_FLAGS, NTE_BAD_HASH, NTE_BAD_HASH_STATE, NTE_BAD_KEY, NTE_BAD_KEY_STATE, NTE_BAD_LEN, NTE_BAD_UID,
              NTE_DOUBLE_ENCRYPT, NTE_FAIL, NTE_NO_MEMORY, NTE_PERM, ERROR_FUNCTION_FAILED, ERROR_FILE_CORRUPT,
              CRYPT_E_SECURITY_SETTINGS)
KVC_ERROR_SET(kvcErrorsDecrypt, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, NTE_BAD_ALGID, NTE_BAD_DATA,
              NTE_BAD_FLAGS, NTE_BAD_HASH, NTE_BAD_KEY, NTE_BAD_KEY_STATE, NTE_BAD_LEN, NTE_BAD_UID, NTE_DOUBLE_ENCRYPT,
              NTE_FAIL, NTE_PERM, ERROR_FUNCTION_FAILED, ERROR_FILE_CORRUPT, CRYPT_E_SECURITY_SETTINGS, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsDeriveKey, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, ERROR_FILE_CORRUPT, NTE_BAD_ALGID,
              NTE_BAD_FLAGS, NTE_BAD_HASH, NTE_BAD_HASH_STATE, NTE_FAIL, NTE_BAD_UID, NTE_PERM,
              CRYPT_E_SECURITY_SETTINGS, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsDuplicateKey, NTE_BAD_KEY, ERROR_BUSY, ERROR_CALL_NOT_IMPLEMENTED, ERROR_INVALID_PARAMETER,
              NTE_BAD_KEY, NTE_BAD_FLAGS, NTE_BAD_UID, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsDuplicateHash, NTE_BAD_HASH, ERROR_BUSY, ERROR_CALL_NOT_IMPLEMENTED, ERROR_INVALID_PARAMETER,
              NTE_BAD_HASH, NTE_BAD_UID, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsExportKey, NTE_BAD_KEY_STATE, ERROR_BUSY, ERROR_MORE_DATA, ERROR_INVALID_PARAMETER,
              NTE_BAD_FLAGS, NTE_BAD_KEY, NTE_BAD_KEY_STATE, NTE_BAD_PUBLIC_KEY, NTE_BAD_TYPE, NTE_BAD_UID, NTE_NO_KEY,
              NTE_PERM, SCARD_W_CANCELLED_BY_USER, SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV, SCARD_W_CHV_BLOCKED,
              NTE_TOKEN_KEYSET_STORAGE_FULL, NTE_SILENT_CONTEXT, ERROR_FUNCTION_FAILED, SCARD_E_NO_KEY_CONTAINER,
              SCARD_W_SECURITY_VIOLATION, ERROR_FILE_CORRUPT, ERROR_PASSWORD_EXPIRED, SCARD_E_READ_ONLY_CARD,
              CRYPT_E_SECURITY_SETTINGS, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsGenRandom, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, NTE_BAD_UID, NTE_FAIL, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsGetHashParam, NTE_BAD_HASH, ERROR_BUSY, ERROR_INVALID_PARAMETER, ERROR_MORE_DATA, NTE_PERM,
              NTE_BAD_FLAGS, NTE_BAD_HASH, NTE_BAD_ALGID, NTE_BAD_TYPE, NTE_BAD_UID, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsGetKeyParam, NTE_BAD_KEY, ERROR_BUSY, ERROR_INVALID_PARAMETER, ERROR_MORE_DATA, NTE_BAD_FLAGS,
              NTE_BAD_KEY, NTE_NO_KEY, NTE_BAD_TYPE, NTE_BAD_UID, NTE_PERM, ERROR_PASSWORD_EXPIRED,
              SCARD_E_READ_ONLY_CARD, SCARD_E_NO_SUCH_CERTIFICATE, SCARD_E_NO_KEY_CONTAINER, SCARD_W_SECURITY_VIOLATION,
              NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsGetUserKey, NTE_NO_KEY, ERROR_BUSY, ERROR_INVALID_PARAMETER, NTE_BAD_KEY, NTE_BAD_UID,
              NTE_NO_KEY, NTE_PERM, SCARD_W_CANCELLED_BY_USER, SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV,
              SCARD_W_CHV_BLOCKED, NTE_SILENT_CONTEXT, SCARD_W_REMOVED_CARD, NTE_KEYSET_NOT_DEF, NTE_SILENT_CONTEXT,
              SCARD_E_NO_KEY_CONTAINER, ERROR_PASSWORD_EXPIRED, SCARD_E_READ_ONLY_CARD, SCARD_W_SECURITY_VIOLATION,
              NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsHashData, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, ERROR_FILE_CORRUPT, NTE_BAD_ALGID,
              NTE_BAD_FLAGS, NTE_BAD_HASH, NTE_BAD_HASH_STATE, NTE_BAD_KEY, NTE_BAD_LEN, NTE_BAD_UID, NTE_FAIL,
              NTE_NO_MEMORY, CRYPT_E_SECURITY_SETTINGS, SCARD_W_CANCELLED_BY_USER, ERROR_MESSAGE_EXCEEDS_MAX_SIZE)
KVC_ERROR_SET(kvcErrorsHashSessionKey, NTE_FAIL, ERROR_BUSY, ERROR_FILE_CORRUPT, NTE_BAD_ALGID, NTE_BAD_FLAGS,
              NTE_BAD_HASH, NTE_BAD_HASH_STATE, NTE_BAD_KEY, NTE_BAD_UID, NTE_FAIL, CRYPT_E_SECURITY_SETTINGS,
              NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsImportKey, NTE_KEYSET_NOT_DEF, ERROR_BUSY, ERROR_INVALID_PARAMETER, NTE_BAD_ALGID, NTE_BAD_DATA,
              NTE_BAD_FLAGS, NTE_BAD_TYPE, NTE_BAD_KEY, NTE_BAD_PUBLIC_KEY, NTE_BAD_UID, NTE_BAD_VER,
              SCARD_W_CANCELLED_BY_USER, ERROR_NOT_ALL_ASSIGNED, SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV,
              SCARD_W_CHV_BLOCKED, NTE_TOKEN_KEYSET_STORAGE_FULL, NTE_SILENT_CONTEXT, SCARD_W_REMOVED_CARD,
              NTE_KEYSET_NOT_DEF, NTE_EXISTS, NTE_PERM, NTE_NOT_SUPPORTED, ERROR_FUNCTION_FAILED,
              SCARD_E_NO_KEY_CONTAINER, SCARD_W_SECURITY_VIOLATION, ERROR_FILE_CORRUPT, ERROR_PASSWORD_EXPIRED,
              SCARD_E_READ_ONLY_CARD, CRYPT_E_SECURITY_SETTINGS, NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsSetHashParam, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS, NTE_BAD_HASH,
              NTE_BAD_ALGID, NTE_BAD_TYPE, NTE_BAD_UID, NTE_FAIL, NTE_BAD_DATA, NTE_PERM, NTE_NO_MEMORY,
              NTE_NOT_SUPPORTED)
KVC_ERROR_SET(kvcErrorsSetKeyParam, NTE_FAIL, ERROR_BUSY, ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS, NTE_BAD_TYPE,
              NTE_BAD_KEY, NTE_BAD_UID, NTE_FAIL, NTE_BAD_DATA, NTE_PERM, NTE_NOT_SUPPORTED, SCARD_E_NO_KEY_CONTAINER,
              ERROR_PASSWORD_EXPIRED, SCARD_E_READ_ONLY_CARD, SCARD_W_CANCELLED_BY_USER, SCARD_W_SECURITY_VIOLATION,
              NTE_NO_MEMORY)
KVC_ERROR_SET(kvcErrorsSignHash, NTE_NO_KEY, ERROR_BUSY, ERROR_INVALID_PARAMETER, ERROR_MORE_DATA, NTE_BAD_ALGID,
              NTE_BAD_FLAGS, NTE_BAD_HASH, NTE_BAD_UID, NTE_NO_KEY, NTE_BAD_KEYSET, NTE_NO_MEMORY, NTE_PERM,
              NTE_INVALID_PARAMETER, SCARD_W_CANCELLED_BY_USER, SCARD_W_WRONG_CHV, SCARD_E_INVALID_CHV,
              SCARD_W_CHV_BLOCKED, NTE_SILENT_CONTEXT, SCARD_W_REMOVED_CARD, NTE_KEYSET_NOT_DEF, ERROR_FUNCTION_FAILED,
              SCARD_E_NO_KEY_CONTAINER, SCARD_W_SECURITY_VIOLATION, ERROR_FILE_CORRUPT, ERROR_BAD_FORMAT,
              ERROR_PASSWORD_EXPIRED, SCARD_E_READ_ONLY_CARD, CRYPT_E_SECURITY_SETTINGS, CRYPT_E_HASH_VALUE,
              ERROR_MESSAGE_EXCEEDS_MAX_SIZE)
KVC_ERROR_SET(kvcErrorsVerifySignature, NTE_BAD_SIGNATURE, ERROR_BUSY, ERROR_INVALID_PARAMETER, ERROR_FILE_CORRUPT,
              NTE_BAD_FLAGS, NTE_BAD_HASH, NTE_BAD_KEY, NTE_BAD_SIGNATURE, NTE_BAD_UID, NTE_NO_MEMORY,
              NTE_BAD_PUBLIC_KEY, SCARD_E_NO_KEY_CONTAINER, SCARD_W_SECURITY_VIOLATION, ERROR_PASSWORD_EXPIRED,
              SCARD_E_READ_ONLY_CARD, CRYPT_E_SECURITY_SETTINGS)

DWORD KvCReduceError(const KvCErrorSet &set, DWORD code) {
    return std::find(set.codes, set.codes + set.count, code) != set.codes + set.count ? code : set.fallback;
}

bool KvCIsPacketArray(DWORD flags, const void *data) {
    return (flags & KVC_PACKET_ARRAY) != 0 && (flags & KVC_PACKET_MODE) == 0 && data != nullptr;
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
