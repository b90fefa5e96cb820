// The key entry points that make, copy and destroy keys and read and set their parameters: generating,
// deriving from a hash object, duplicating and destroying a key, and the key parameters, each inside the
// entry-point frame.
#include <cstring>

#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/key_objects.h"
#include "provider/kvtrace.h"
#include "provider/session_key.h"

namespace {

constexpr DWORD kGenKeyGate = 2;
constexpr DWORD kDeriveKeyGate = 1;
constexpr DWORD kHighestCallLineFlags = 0x0FFFFFFFu;

_CRYPT_CONTAINER_ *ContainerOf(const CSPHandleLock &lock) { return static_cast<_CRYPT_CONTAINER_ *>(lock.object); }
CRYPT_KEY_OBJECT *KeyOf(const CSPHandleLock &lock) { return static_cast<CRYPT_KEY_OBJECT *>(lock.object); }

// The parameters whose setting changes what the container keeps, so it is locked for writing.
bool SetParamWritesContainer(DWORD param, const BYTE *data) {
    switch (param) {
    case KP_PERMISSIONS:
    case KP_CERTIFICATE:
    case 31:
    case 32:
    case 33:
    case KP_AUDIT_START:
    case 0x800000F0u:
        return true;
    case KP_X:
        return data != nullptr;
    default:
        return false;
    }
}

// Creation shared by GenKey and DeriveKey: the object, then its handle.
bool MakeKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD flags, void *base,
             HCRYPTKEY *phKey) {
    void *object = CreateCryptObject(ctx, container, algId, flags, base);
    if (object == nullptr) {
        KVC_TRACE_ERROR(ctx, ": CreateCryptObject fail ret obj");
        return false;
    }
    return KvCIssueHandle(ctx, container, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), phKey);
}

DWORD DestroyStep(void *hCSP, HCRYPTPROV hProv, ULONG_PTR hKey, CRWLockMode_ containerMode) {
    KvCEntryFrame frame(hCSP, "KvCDestroyKey", kvcErrorsDestroyKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    CSPHandleLock container = KvCContainerRequest(hProv, containerMode);
    CSPHandleLock request = KvCKeyRequest(hKey, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    frame.Core();
    return frame.Leave(request.Delete(frame.ctx()) != FALSE);
}

}  // namespace

extern "C" {

DWORD KvCGenKey(void *hCSP, HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey) {
    KvCEntryFrame frame(hCSP, "KvCGenKey", kvcErrorsGenKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock *requests[1] = {&container};
    if (const DWORD rc = frame.Lock(requests, 1); rc != 0) return rc;
    if (!KvCValidHandleOut(phKey)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    frame.UseArena();
    bool ok = false;
    if ((Algid & CRYPT_OBJECT_CLASS_MASK) == 0x8000) {
        KVC_TRACE_ERROR(ctx, "bad AlgId %x", static_cast<unsigned>(Algid));
        rSetLastError(ctx, NTE_BAD_ALGID);
    } else {
        frame.Core();
        ok = MakeKey(ctx, ContainerOf(container), Algid, dwFlags, nullptr, phKey);
    }
    // The gate runs after a refusal too; a creation it fails keeps its handle.
    const bool gate = frame.Gate(kGenKeyGate);
    ok = ok && gate;
    if (ContainerOf(container)->acquireFlags <= kHighestCallLineFlags)
        KVC_TRACE_CALL(ctx, "(hProv=0x%lx, AlgID=%d, dwFlags=0x%lx). Result=%d, Err=0x%lx, hKey=0x%lx.",
                       static_cast<unsigned long>(hProv), static_cast<int>(Algid), static_cast<unsigned long>(dwFlags),
                       ok ? 1 : 0, static_cast<unsigned long>(ok ? 0 : rGetLastError(ctx)),
                       static_cast<unsigned long>(*phKey));
    return frame.Leave(ok);
}

DWORD KvCDestroyKey(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey) {
    return KvCRetryDestroy(DestroyStep, hCSP, hProv, hKey);
}

DWORD KvCDeriveKey(void *hCSP, HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey) {
    KvCEntryFrame frame(hCSP, "KvCDeriveKey", kvcErrorsDeriveKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock hash = KvCHashRequest(hBaseData, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &hash};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidHandleOut(phKey)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    frame.UseArena();
    const DWORD algClass = Algid & CRYPT_OBJECT_CLASS_MASK;
    const bool derivable = algClass == CRYPT_OBJECT_CLASS_SESSION || algClass == CRYPT_OBJECT_CLASS_VENDOR ||
                           Algid == CALG_SCHANNEL_MAC_KEY || Algid == CALG_SCHANNEL_ENC_KEY ||
                           Algid == CRYPT_KEYSPEC_UEC_MASTER;
    bool ok = false;
    if (!derivable) {
        rSetLastError(ctx, NTE_BAD_ALGID);
    } else {
        frame.Core();
        ok = MakeKey(ctx, ContainerOf(container), Algid, dwFlags, hash.object, phKey);
    }
    const bool gate = frame.Gate(kDeriveKeyGate);
    return frame.Leave(ok && gate);
}

DWORD KvCDuplicateKey(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD *, DWORD dwFlags, HCRYPTKEY *phKey) {
    KvCEntryFrame frame(hCSP, "KvCDuplicateKey", kvcErrorsDuplicateKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock request = KvCKeyRequest(hKey, CRWLOCK_READ);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidHandleOut(phKey)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    if (dwFlags != 0) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS));
    }
    frame.Core();
    void *copy = DuplicateCryptObject(ctx, ContainerOf(container), request.object);
    return frame.Leave(copy != nullptr &&
                       KvCIssueHandle(ctx, ContainerOf(container), static_cast<_CRYPT_OBJECT_HEADER_ *>(copy), phKey));
}

DWORD KvCGetKeyParam(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                     DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCGetKeyParam", kvcErrorsGetKeyParam);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, dwParam == KP_AUDIT_INFO ? CRWLOCK_WRITE : CRWLOCK_READ);
    CSPHandleLock request = KvCKeyRequest(hKey, CRWLOCK_READ);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidLengthPtr(pdwDataLen)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    if (dwFlags != 0) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS));
    }
    DWORD length = pbData != nullptr ? *pdwDataLen : 0;
    frame.UseArena();
    bool ok;
    if (dwParam == KP_HANDLE) {
        const uint64_t handle = hKey;
        if (pbData == nullptr) {
            length = sizeof handle;
            ok = true;
        } else if (length < sizeof handle) {
            length = 0;
            ok = KVC_REFUSE(ctx, ERROR_MORE_DATA, "Invalid param ptrs");
        } else {
            std::memcpy(pbData, &handle, sizeof handle);
            length = sizeof handle;
            ok = true;
        }
    } else {
        frame.Core();
        ok = GetKeyParam(ctx, ContainerOf(container), KeyOf(request), dwParam, pbData, &length, 0) != FALSE;
    }
    if (length != 0 || ok) *pdwDataLen = length;
    return frame.Leave(ok);
}

DWORD KvCSetKeyParam(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD) {
    KvCEntryFrame frame(hCSP, "KvCSetKeyParam", kvcErrorsSetKeyParam);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    const bool writesContainer = SetParamWritesContainer(dwParam, pbData);
    CSPHandleLock container = KvCContainerRequest(hProv, writesContainer ? CRWLOCK_WRITE : CRWLOCK_READ);
    CSPHandleLock request = KvCKeyRequest(hKey, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    // Opened user keys are cached by the container; a change to what it keeps empties the cache.
    if (writesContainer) CUK_clear(ctx, ContainerOf(container));
    CRYPT_KEY_OBJECT *key = KeyOf(request);
    if (KvCKeyLendsExtension(key->header.algId)) {
        CRYPT_SESSION_KEY *part = GostSessionPart(key);
        if (part != nullptr && part->context != nullptr)
            frame.LendExtension(part->context->extensionSize, part->context->extension);
    }
    frame.UseArena();
    frame.Core();
    return frame.Leave(SetKeyParam(ctx, ContainerOf(container), key, dwParam, pbData, 0) != FALSE);
}

}  // extern "C"
