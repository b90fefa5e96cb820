// The hash entry points: creating, duplicating, feeding and destroying hash objects and reading and setting
// their parameters, each inside the entry-point frame.
#include <cstring>

#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/key_objects.h"
#include "provider/kvtrace.h"

using namespace zt::provider;

namespace {

constexpr DWORD kLowFlags = 0xFFFF;
constexpr DWORD kCountedFlagsFloor = 0x01000000;
constexpr DWORD kHmacFlag = 0x4;
constexpr DWORD kMacNoLoadCheckFlag = 0x10;

_CRYPT_CONTAINER_ *ContainerOf(const CSPHandleLock &lock) { return static_cast<_CRYPT_CONTAINER_ *>(lock.object); }
CRYPT_HASH_OBJECT *HashOf(const CSPHandleLock &lock) { return static_cast<CRYPT_HASH_OBJECT *>(lock.object); }

bool Contains(std::initializer_list<ALG_ID> ids, ALG_ID algId) {
    for (ALG_ID id : ids)
        if (id == algId) return true;
    return false;
}

// Creation flags by algorithm: a value array with 1-64 values, the HMAC flag 4 and the MAC flag 0x10.
bool CreationFlagsAllowed(ALG_ID algId, DWORD flags) {
    const DWORD low = flags & kLowFlags;
    if (flags >= kCountedFlagsFloor) return low == CRYPT_HASH_CREATE_ARRAY && (flags >> 24) <= CRYPT_HASH_ARRAY_MAX;
    if (low != flags) return false;
    switch (low) {
    case 0:
        return true;
    case kHmacFlag:
        return Contains(
            {CALG_GR3411_HMAC, CALG_GR3411_HMAC_REVERSED, CALG_GR3411_2012_256_HMAC, CALG_GR3411_2012_512_HMAC,
             CALG_GR3411_HMAC_KEY_VALUE, CALG_GR3411_2012_256_HMAC_KEY_VALUE, CALG_GR3411_2012_512_HMAC_KEY_VALUE},
            algId);
    case kMacNoLoadCheckFlag:
        return Contains({CALG_G28147_IMIT, CALG_GR3413_2015_M_IMIT, CALG_GR3413_2015_K_IMIT}, algId);
    default:
        return false;
    }
}

// Hashes the data and then feeds the same bytes to the hash's twin on the carrier, if it has one.
bool HashAndFeedTwin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *data,
                     DWORD length) {
    if (HashData(ctx, hash, data, length) != TRUE) return false;
    const DWORD fed = FeedCarrierHash(ctx, container, hash, data, length);
    return fed == 0 || KVC_REFUSE(ctx, fed);
}

// Hashes each packet of an array in order; the first failure ends it. The carrier twin sees each packet's
// bytes in the same order; an empty packet carries none for it.
bool HashPackets(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const KvCPacket *packets,
                 DWORD count) {
    if (count > KVC_MAX_PACKETS) return KVC_REFUSE(ctx, NTE_BAD_LEN);
    for (DWORD i = 0; i < count; ++i) {
        const KvCPacket &packet = packets[i];
        if (!KvCValidPacket(packet)) return KVC_REFUSE(ctx, NTE_BAD_LEN);
        const auto length = static_cast<DWORD>(packet.length);
        const bool ok = length == 0 ? HashData(ctx, hash, packet.data, 0) == TRUE
                                    : HashAndFeedTwin(ctx, container, hash, packet.data, length);
        if (!ok) return false;
    }
    return true;
}

DWORD DestroyStep(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, CRWLockMode_ containerMode) {
    KvCEntryFrame frame(hCSP, "KvCDestroyHash", kvcErrorsDestroyHash);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    CSPHandleLock container = KvCContainerRequest(hProv, containerMode);
    CSPHandleLock request = KvCHashRequest(hHash, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    frame.Core();
    // The twin on the carrier goes before the handle.
    const DWORD twin = EndCarrierHash(frame.ctx(), ContainerOf(container), HashOf(request));
    if (twin != 0) {
        rSetLastError(frame.ctx(), twin);
        return frame.Leave(false);
    }
    return frame.Leave(request.Delete(frame.ctx()) != FALSE);
}

}  // namespace

extern "C" {

DWORD KvCCreateHash(void *hCSP, HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash) {
    KvCEntryFrame frame(hCSP, "KvCCreateHash", kvcErrorsCreateHash);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock key = KvCKeyRequest(hKey, CRWLOCK_READ, false);
    CSPHandleLock *requests[2] = {&container, &key};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidHandleOut(phHash)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    if ((Algid & 0xE000) != 0x8000 && Algid != CALG_SCHANNEL_MASTER_HASH) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_ALGID));
    }
    if (!CreationFlagsAllowed(Algid, dwFlags)) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS));
    }
    frame.UseArena();
    bool ok = false;
    if (frame.Gate(KVC_DATA_GATE_GROUPS)) {
        frame.Core();
        auto *hash = static_cast<CRYPT_HASH_OBJECT *>(
            CreateCryptObject(ctx, ContainerOf(container), Algid, dwFlags, key.object));
        ok = hash != nullptr && KvCIssueHandle(ctx, ContainerOf(container), &hash->header, phHash);
        // A gate that fails only after the creation takes the new handle back.
        if (ok && !frame.Gate(KVC_DATA_GATE_GROUPS)) {
            const DWORD failure = rGetLastError(ctx);
            CSPHandleLock made = KvCHashRequest(*phHash, CRWLOCK_WRITE);
            made.object = hash;
            made.Delete(ctx);
            rSetLastError(ctx, failure);
            ok = false;
        }
    }
    return frame.Leave(ok);
}

DWORD KvCDestroyHash(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash) {
    return KvCRetryDestroy(DestroyStep, hCSP, hProv, hHash);
}

DWORD KvCDuplicateHash(void *hCSP, HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD *, DWORD dwFlags, HCRYPTHASH *phHash) {
    KvCEntryFrame frame(hCSP, "KvCDuplicateHash", kvcErrorsDuplicateHash);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hUID, CRWLOCK_READ);
    CSPHandleLock request = KvCHashRequest(hHash, CRWLOCK_READ);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidHandleOut(phHash)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    if (dwFlags != 0) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS));
    }
    frame.Core();
    auto *copy = static_cast<CRYPT_HASH_OBJECT *>(DuplicateCryptObject(ctx, ContainerOf(container), HashOf(request)));
    return frame.Leave(copy != nullptr && KvCIssueHandle(ctx, ContainerOf(container), &copy->header, phHash));
}

DWORD KvCHashData(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCHashData", kvcErrorsHashData);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ_OPT);
    CSPHandleLock request = KvCHashRequest(hHash, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidData(pbData, cbDataLen)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    CRYPT_HASH_OBJECT *hash = HashOf(request);
    frame.UseArena();
    frame.Core();
    bool ok;
    _CRYPT_CONTAINER_ *owner = ContainerOf(container);
    if (KvCIsPacketArray(dwFlags, pbData))
        ok = HashPackets(ctx, owner, hash, reinterpret_cast<const KvCPacket *>(pbData), cbDataLen);
    else
        ok = HashAndFeedTwin(ctx, owner, hash, pbData, cbDataLen);
    const bool gate = frame.Gate(KVC_DATA_GATE_GROUPS);
    return frame.Leave(ok && gate);
}

DWORD KvCHashSessionKey(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCHashSessionKey", kvcErrorsHashSessionKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock key = KvCKeyRequest(hKey, CRWLOCK_WRITE);
    CSPHandleLock request = KvCHashRequest(hHash, CRWLOCK_WRITE);
    CSPHandleLock *requests[3] = {&container, &key, &request};
    if (const DWORD rc = frame.Lock(requests, 3); rc != 0) return rc;
    if (dwFlags >= 2) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS, "Invalid dwFlags value"));
    }
    frame.UseArena();
    frame.Core();
    const bool ok = HashSessionKey(ctx, ContainerOf(container), HashOf(request),
                                   static_cast<CRYPT_KEY_OBJECT *>(key.object), dwFlags) != FALSE;
    const bool gate = frame.Gate(KVC_DATA_GATE_GROUPS);
    return frame.Leave(ok && gate);
}

DWORD KvCGetHashParam(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                      DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCGetHashParam", kvcErrorsGetHashParam);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    const bool changes = dwParam == HP_HASHVAL || dwParam == HP_MAC_STATE || dwParam == 22;
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock request = KvCHashRequest(hHash, changes ? CRWLOCK_WRITE : CRWLOCK_READ);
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
    frame.Core();
    const bool ok = GetHashParam(ctx, ContainerOf(container), HashOf(request), dwParam, pbData, &length) != FALSE;
    if (length != 0) *pdwDataLen = length;
    return frame.Leave(ok);
}

DWORD KvCSetHashParam(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData,
                      DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCSetHashParam", kvcErrorsSetHashParam);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock request = KvCHashRequest(hHash, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (dwFlags != 0) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS));
    }
    frame.Core();
    return frame.Leave(SetHashParam(ctx, ContainerOf(container), HashOf(request), dwParam, pbData) != FALSE);
}

}  // extern "C"
