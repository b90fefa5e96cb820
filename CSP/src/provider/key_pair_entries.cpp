// The entry points of key blobs, user keys and signatures: export and import of key blobs, the handle of a
// container's user key, and signing and verifying hash values, each inside the entry-point frame.
#include <cstring>

#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/key_blobs.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/signatures.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kKeyGateGroups = 3;
constexpr DWORD kSignGateGroups = 4;
constexpr DWORD kVerifyGateGroups = 8;
constexpr DWORD kSimpleBlob = 1;
constexpr DWORD kPrivateBlob = 7;
constexpr DWORD kDerivationByKey = 2;
constexpr DWORD kNamedKeyBlobLength = 28;
constexpr DWORD kNamedKeyOffset = 20;
constexpr DWORD kReadOnlyFlag = 0x40;

CSPHandleLock KeyRequest(HCRYPTKEY hKey, CRWLockMode_ mode, bool required) {
    return CSPHandleLock{hKey,    static_cast<DWORD>(mode),    CRYPT_OBJECT_KIND_ANY_KEY,
                         nullptr, required ? NTE_BAD_KEY : 0u, NTE_BAD_KEY};
}

CSPHandleLock HashRequest(HCRYPTHASH hHash) {
    return CSPHandleLock{hHash, CRWLOCK_WRITE, CRYPT_OBJECT_KIND_HASH, nullptr, NTE_BAD_HASH, NTE_BAD_HASH};
}

_CRYPT_CONTAINER_ *ContainerOf(const CSPHandleLock &lock) { return static_cast<_CRYPT_CONTAINER_ *>(lock.object); }
CRYPT_KEY_OBJECT *KeyOf(const CSPHandleLock &lock) { return static_cast<CRYPT_KEY_OBJECT *>(lock.object); }

// Hands out a handle for a new key; the key is destroyed when none can be had.
bool IssueKeyHandle(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, HCRYPTKEY *phKey) {
    const DWORD handle = KvCSPNewHandle(ctx, &key->header, container);
    if (handle != 0) {
        *phKey = handle;
        return true;
    }
    const DWORD failure = rGetLastError(ctx);
    DestroyCryptObject(ctx, container, &key->header);
    rSetLastError(ctx, failure);
    KVC_TRACE_ERROR(ctx, ": KvCSPNewHandle failed");
    return false;
}

// A gate that fails after a new key got its handle takes the handle back.
bool GateNewKey(KvCEntryFrame &frame, DWORD groups, HCRYPTKEY *phKey, CRYPT_KEY_OBJECT *key) {
    if (frame.Gate(groups)) return true;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    const DWORD failure = rGetLastError(ctx);
    CSPHandleLock made = KeyRequest(*phKey, CRWLOCK_WRITE, true);
    made.object = key;
    made.Delete(ctx);
    *phKey = 0;
    rSetLastError(ctx, failure);
    return false;
}

bool LockedForWriting(const BYTE *blob, DWORD length) {
    return blob != nullptr && length >= 9 && (blob[0] == kPrivateBlob || blob[0] == 24 || blob[0] == 25);
}

bool ImportKeyReadOnly(const BYTE *blob, DWORD length, DWORD flags) {
    if ((flags & kReadOnlyFlag) == 0 || blob == nullptr || length == 0) return false;
    if (blob[0] == kSimpleBlob || blob[0] == CRYPT_PUBLICKEYBLOB) return true;
    if (blob[0] != 112 || length < 12) return false;
    DWORD algId;
    std::memcpy(&algId, blob + 8, 4);
    return algId == CALG_DIVERS_G28147 || algId == CALG_DIVERS_KDF;
}

// The handle of a key that a type-2 derivation blob names, or 0.
HCRYPTKEY NamedKey(const BYTE *blob, DWORD length) {
    if (blob == nullptr || length < kNamedKeyBlobLength || blob[0] != kDerivationByKey) return 0;
    WORD dataLength;
    std::memcpy(&dataLength, blob + 2, 2);
    if (dataLength != 8) return 0;
    uint64_t handle;
    std::memcpy(&handle, blob + kNamedKeyOffset, 8);
    return static_cast<HCRYPTKEY>(handle);
}

}  // namespace

extern "C" {

DWORD KvCExportKey(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                   BYTE *pbData, DWORD *pdwDataLen) {
    KvCEntryFrame frame(hCSP, "KvCExportKey", kvcErrorsExportKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    const bool exportKeyRead = dwBlobType == kSimpleBlob && (dwFlags & kReadOnlyFlag) != 0;
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock key = KeyRequest(hKey, CRWLOCK_READ, true);
    CSPHandleLock exportKey = KeyRequest(hExpKey, exportKeyRead ? CRWLOCK_READ : CRWLOCK_WRITE, false);
    // The two keys in handle order, so that two exports with the roles swapped cannot block each other.
    const bool keyFirst = hExpKey == 0 || hKey <= hExpKey;
    CSPHandleLock *requests[3] = {&container, keyFirst ? &key : &exportKey, keyFirst ? &exportKey : &key};
    if (const DWORD rc = frame.Lock(requests, 3); rc != 0) return rc;
    if (!KvCValidLengthPtr(pdwDataLen)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    bool ok = false;
    if (dwFlags != 0 && dwBlobType != kSimpleBlob && !IsPublicBlobType(dwBlobType)) {
        KVC_REFUSE(ctx, NTE_BAD_FLAGS, "Bad dwFlags value");
    } else {
        DWORD length = pbData != nullptr ? *pdwDataLen : 0;
        frame.UseArena();
        frame.Core();
        ok = ExportKey(ctx, ContainerOf(container), KeyOf(key), KeyOf(exportKey), dwBlobType, dwFlags, pbData,
                       &length) != FALSE;
        if (length != 0) *pdwDataLen = length;
        if (ok) ok = frame.Gate(kKeyGateGroups);
    }
    if (dwBlobType == kPrivateBlob)
        KVC_TRACE_CALL(ctx, "(hProv=0x%lx, hKey=%d, hExpKey=%d, dwBlobType=%lx, dwFlags=0x%lx). Result=%d, Err=0x%lx.",
                       static_cast<unsigned long>(hProv), static_cast<int>(hKey), static_cast<int>(hExpKey),
                       static_cast<unsigned long>(dwBlobType), static_cast<unsigned long>(dwFlags), ok ? 1 : 0,
                       static_cast<unsigned long>(ok ? 0 : rGetLastError(ctx)));
    return frame.Leave(ok);
}

DWORD KvCImportKey(void *hCSP, HCRYPTPROV hProv, const BYTE *pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                   HCRYPTKEY *phKey) {
    KvCEntryFrame frame(hCSP, "KvCImportKey", kvcErrorsImportKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    const BYTE *blob = cbDataLen != 0 ? pbData : nullptr;
    const bool containerWrite = LockedForWriting(blob, cbDataLen);
    CSPHandleLock container = KvCContainerRequest(hProv, containerWrite ? CRWLOCK_WRITE : CRWLOCK_READ);
    CSPHandleLock importKey =
        KeyRequest(hPubKey, ImportKeyReadOnly(blob, cbDataLen, dwFlags) ? CRWLOCK_READ : CRWLOCK_WRITE, false);
    const HCRYPTKEY named = NamedKey(blob, cbDataLen);
    CSPHandleLock namedKey = KeyRequest(named, CRWLOCK_READ, false);
    CSPHandleLock *requests[3] = {&container, &importKey, &namedKey};
    if (const DWORD rc = frame.Lock(requests, named != 0 ? 3 : 2); rc != 0) return rc;
    if ((cbDataLen != 0 && pbData == nullptr) || !KvCValidHandleOut(phKey)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    if (containerWrite) CUK_clear(ctx, ContainerOf(container));
    frame.UseArena();
    frame.Core();
    // A blob that names a key reaches the core with the locked key object in place of its handle.
    BYTE copy[kNamedKeyBlobLength];
    const BYTE *core = pbData;
    DWORD coreLength = cbDataLen;
    if (named != 0) {
        std::memcpy(copy, pbData, kNamedKeyOffset);
        const uint64_t object = reinterpret_cast<uintptr_t>(namedKey.object);
        std::memcpy(copy + kNamedKeyOffset, &object, 8);
        core = copy;
        coreLength = kNamedKeyBlobLength;
    }
    CRYPT_KEY_OBJECT *key = ImportKey(ctx, ContainerOf(container), core, coreLength, KeyOf(importKey), dwFlags);
    if (key == nullptr) KVC_TRACE_ERROR(ctx, "ImportKey fail ret obj");
    bool ok = key != nullptr && IssueKeyHandle(ctx, ContainerOf(container), key, phKey);
    if (ok) ok = GateNewKey(frame, kKeyGateGroups, phKey, key);
    if (cbDataLen > 7 && pbData[0] == kPrivateBlob)
        KVC_TRACE_CALL(ctx, "(hProv=0x%lx, hImpKey=%d, dwFlags=0x%lx, DataLen=%lu). Result=%d, Err=0x%lx, hKey=%d.",
                       static_cast<unsigned long>(hProv), static_cast<int>(hPubKey),
                       static_cast<unsigned long>(dwFlags), static_cast<unsigned long>(cbDataLen), ok ? 1 : 0,
                       static_cast<unsigned long>(ok ? 0 : rGetLastError(ctx)), static_cast<int>(*phKey));
    return frame.Leave(ok);
}

DWORD KvCGetUserKey(void *hCSP, HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey) {
    KvCEntryFrame frame(hCSP, "KvCGetUserKey", kvcErrorsGetUserKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock *requests[1] = {&container};
    if (const DWORD rc = frame.Lock(requests, 1); rc != 0) return rc;
    if (!KvCValidHandleOut(phUserKey)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    frame.UseArena();
    frame.Core();
    _CRYPT_CONTAINER_ *c = ContainerOf(container);
    // The card of a functional key carrier keeps the key: the provider opens its public point.
    auto *key =
        static_cast<CRYPT_KEY_OBJECT *>(c->carrier != nullptr && !is_simple_csp(ctx, c)
                                            ? GetUserKeyFromFKC(ctx, c, dwKeySpec)
                                            : CUK_OpenUserKey_interlocked(ctx, c, dwKeySpec, KVC_OPEN_MODE_CACHED, 0));
    return frame.Leave(key != nullptr && IssueKeyHandle(ctx, ContainerOf(container), key, phUserKey));
}

DWORD KvCSignHash(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                  BYTE *pbSignature, DWORD *pdwSigLen) {
    KvCEntryFrame frame(hCSP, "KvCSignHash", kvcErrorsSignHash);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    const bool audited = (dwFlags & CRYPT_SIGN_AUDITED) != 0;
    CSPHandleLock container =
        KvCContainerRequest(hProv, audited && pbSignature != nullptr ? CRWLOCK_WRITE : CRWLOCK_READ);
    CSPHandleLock hash = HashRequest(hHash);
    CSPHandleLock *requests[2] = {&container, &hash};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidLengthPtr(pdwSigLen)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    _CRYPT_CONTAINER_ *c = ContainerOf(container);
    if (audited) load_vessa_key_auditibility(ctx, c);
    bool ok = false;
    const DWORD keyAudit = KvCKeyAuditOf(c);
    if (audited ? keyAudit == 0 : (keyAudit != 0 && dwKeySpec == AT_SIGNATURE)) {
        KVC_REFUSE(ctx, NTE_BAD_FLAGS, "Bad audit flags");
        frame.Gate(kSignGateGroups);
    } else {
        frame.UseArena();
        frame.Core();
        ok = SignHash(ctx, c, static_cast<CRYPT_HASH_OBJECT *>(hash.object), dwKeySpec,
                      reinterpret_cast<const wchar_t *>(szDescription), dwFlags, pbSignature, pdwSigLen) != FALSE;
        // A gate that fails only after the signature was made takes the signature back.
        if (ok && !frame.Gate(kSignGateGroups)) {
            if (pbSignature != nullptr) {
                std::memset(pbSignature, 0, *pdwSigLen);
                *pdwSigLen = 0;
            }
            ok = false;
        }
    }
    if (!(ok && pbSignature == nullptr))
        KVC_TRACE_CALL(ctx, "(hProv=0x%lx, hHash=0x%lx, dwKeySpec=%lx, dwFlags=0x%lx). Result=%d, Err=0x%lx.",
                       static_cast<unsigned long>(hProv), static_cast<unsigned long>(hHash),
                       static_cast<unsigned long>(dwKeySpec), static_cast<unsigned long>(dwFlags), ok ? 1 : 0,
                       static_cast<unsigned long>(ok ? 0 : rGetLastError(ctx)));
    return frame.Leave(ok);
}

DWORD KvCVerifySignature(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbSignature, DWORD cbSigLen,
                         HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCVerifySignature", kvcErrorsVerifySignature);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock key = KeyRequest(hPubKey, (dwFlags & CRYPT_VERIFY_NO_KEEP) != 0 ? CRWLOCK_READ : CRWLOCK_WRITE, true);
    CSPHandleLock hash = HashRequest(hHash);
    CSPHandleLock *requests[3] = {&container, &key, &hash};
    if (const DWORD rc = frame.Lock(requests, 3); rc != 0) return rc;
    if (cbSigLen != 0 && pbSignature == nullptr) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER));
    }
    frame.UseArena();
    frame.Core();
    bool ok = VerifySignature(ctx, ContainerOf(container), static_cast<CRYPT_HASH_OBJECT *>(hash.object), pbSignature,
                              cbSigLen, KeyOf(key), reinterpret_cast<const wchar_t *>(szDescription), dwFlags) != FALSE;
    if (ok) ok = frame.Gate(kVerifyGateGroups);
    return frame.Leave(ok);
}

}  // extern "C"
