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

constexpr DWORD kDataGateGroups = 1;
constexpr DWORD kPacketFlag = 0x2;
constexpr DWORD kNoPacketFlag = 0x80;
constexpr DWORD kMaxPackets = 1022;
constexpr uint64_t kMaxPacketLength = 0x7FFFFFFE;
constexpr int kDestroyRetries = 19;
constexpr DWORD kLowFlags = 0xFFFF;
constexpr DWORD kCountedFlagsFloor = 0x01000000;
constexpr DWORD kHmacFlag = 0x4;
constexpr DWORD kMacNoLoadCheckFlag = 0x10;

// One packet of a packet array.
struct PacketDescriptor {
    const BYTE *data;
    uint64_t length;
};

CSPHandleLock HashRequest(HCRYPTHASH hHash, CRWLockMode_ mode) {
    return CSPHandleLock{hHash, static_cast<DWORD>(mode), CRYPT_OBJECT_KIND_HASH, nullptr, NTE_BAD_HASH, NTE_BAD_HASH};
}

CSPHandleLock OptionalKeyRequest(HCRYPTKEY hKey) {
    return CSPHandleLock{hKey, CRWLOCK_READ, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, 0, NTE_BAD_KEY};
}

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
        return Contains({0x8027, 0x8028, 0x8034, 0x8035, 0x8037, 0x8038, 0x8039}, algId);
    case kMacNoLoadCheckFlag:
        return Contains({0x801F, 0x803C, 0x803D}, algId);
    default:
        return false;
    }
}

// Hands out a handle for a new hash object; the object is destroyed when none can be had.
bool IssueHandle(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, HCRYPTHASH *phHash) {
    const DWORD handle = KvCSPNewHandle(ctx, &hash->header, container);
    if (handle != 0) {
        *phHash = handle;
        return true;
    }
    const DWORD failure = rGetLastError(ctx);
    DestroyCryptObject(ctx, container, &hash->header);
    rSetLastError(ctx, failure);
    KVC_TRACE_ERROR(ctx, ": KvCSPNewHandle failed");
    return false;
}

// Hashes the data and then feeds the same bytes to the hash's twin on the carrier, if it has one.
bool HashAndFeedTwin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *data,
                     DWORD length) {
    if (HashData(ctx, hash, data, length) != TRUE) return false;
    const DWORD fed = FeedCarrierHash(ctx, container, hash, data, length);
    return fed == 0 || KvCRefuse(ctx, fed, nullptr);
}

// Hashes each packet of an array in order; the first failure ends it. The carrier twin sees each packet's
// bytes in the same order; an empty packet carries none for it.
bool HashPackets(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                 const PacketDescriptor *packets, DWORD count) {
    if (count > kMaxPackets) return KvCRefuse(ctx, NTE_BAD_LEN, nullptr);
    for (DWORD i = 0; i < count; ++i) {
        const PacketDescriptor &packet = packets[i];
        if (packet.length > kMaxPacketLength || (packet.data == nullptr && packet.length != 0))
            return KvCRefuse(ctx, NTE_BAD_LEN, nullptr);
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
    CSPHandleLock request = HashRequest(hHash, CRWLOCK_WRITE);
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
    CSPHandleLock key = OptionalKeyRequest(hKey);
    CSPHandleLock *requests[2] = {&container, &key};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidHandleOut(phHash)) {
        KvCRefuse(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs");
        return frame.Leave(false);
    }
    if ((Algid & 0xE000) != 0x8000 && Algid != 0x4C02) {
        KvCRefuse(ctx, NTE_BAD_ALGID, nullptr);
        return frame.Leave(false);
    }
    if (!CreationFlagsAllowed(Algid, dwFlags)) {
        KvCRefuse(ctx, NTE_BAD_FLAGS, nullptr);
        return frame.Leave(false);
    }
    frame.UseArena();
    bool ok = false;
    if (frame.Gate(kDataGateGroups)) {
        frame.Core();
        auto *hash = static_cast<CRYPT_HASH_OBJECT *>(
            CreateCryptObject(ctx, ContainerOf(container), Algid, dwFlags, key.object));
        ok = hash != nullptr && IssueHandle(ctx, ContainerOf(container), hash, phHash);
        // A gate that fails only after the creation takes the new handle back.
        if (ok && !frame.Gate(kDataGateGroups)) {
            const DWORD failure = rGetLastError(ctx);
            CSPHandleLock made = HashRequest(*phHash, CRWLOCK_WRITE);
            made.object = hash;
            made.Delete(ctx);
            rSetLastError(ctx, failure);
            ok = false;
        }
    }
    return frame.Leave(ok);
}

DWORD KvCDestroyHash(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash) {
    DWORD rc = ERROR_BUSY;
    for (int attempt = 0; attempt < kDestroyRetries && rc == ERROR_BUSY; ++attempt) {
        rc = DestroyStep(hCSP, hProv, hHash, CRWLOCK_READ);
        if (rc == ERROR_BUSY) rc = DestroyStep(hCSP, hProv, hHash, CRWLOCK_WRITE);
    }
    return rc;
}

DWORD KvCDuplicateHash(void *hCSP, HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD *, DWORD dwFlags, HCRYPTHASH *phHash) {
    KvCEntryFrame frame(hCSP, "KvCDuplicateHash", kvcErrorsDuplicateHash);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hUID, CRWLOCK_READ);
    CSPHandleLock request = HashRequest(hHash, CRWLOCK_READ);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidHandleOut(phHash)) {
        KvCRefuse(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs");
        return frame.Leave(false);
    }
    if (dwFlags != 0) {
        KvCRefuse(ctx, NTE_BAD_FLAGS, nullptr);
        return frame.Leave(false);
    }
    frame.Core();
    auto *copy = static_cast<CRYPT_HASH_OBJECT *>(DuplicateCryptObject(ctx, ContainerOf(container), HashOf(request)));
    return frame.Leave(copy != nullptr && IssueHandle(ctx, ContainerOf(container), copy, phHash));
}

DWORD KvCHashData(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCHashData", kvcErrorsHashData);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ_OPT);
    CSPHandleLock request = HashRequest(hHash, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidData(pbData, cbDataLen)) {
        KvCRefuse(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs");
        return frame.Leave(false);
    }
    CRYPT_HASH_OBJECT *hash = HashOf(request);
    frame.UseArena();
    frame.Core();
    bool ok;
    _CRYPT_CONTAINER_ *owner = ContainerOf(container);
    if ((dwFlags & kPacketFlag) != 0 && (dwFlags & kNoPacketFlag) == 0 && pbData != nullptr)
        ok = HashPackets(ctx, owner, hash, reinterpret_cast<const PacketDescriptor *>(pbData), cbDataLen);
    else
        ok = HashAndFeedTwin(ctx, owner, hash, pbData, cbDataLen);
    const bool gate = frame.Gate(kDataGateGroups);
    return frame.Leave(ok && gate);
}

DWORD KvCHashSessionKey(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCHashSessionKey", kvcErrorsHashSessionKey);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock key{hKey, CRWLOCK_WRITE, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, NTE_BAD_KEY, NTE_BAD_KEY};
    CSPHandleLock request = HashRequest(hHash, CRWLOCK_WRITE);
    CSPHandleLock *requests[3] = {&container, &key, &request};
    if (const DWORD rc = frame.Lock(requests, 3); rc != 0) return rc;
    if (dwFlags >= 2) {
        KvCRefuse(ctx, NTE_BAD_FLAGS, "Invalid dwFlags value");
        return frame.Leave(false);
    }
    frame.UseArena();
    frame.Core();
    const bool ok = HashSessionKey(ctx, ContainerOf(container), HashOf(request),
                                   static_cast<CRYPT_KEY_OBJECT *>(key.object), dwFlags) != FALSE;
    const bool gate = frame.Gate(kDataGateGroups);
    return frame.Leave(ok && gate);
}

DWORD KvCGetHashParam(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                      DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCGetHashParam", kvcErrorsGetHashParam);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    const bool changes = dwParam == 2 || dwParam == 12 || dwParam == 22;
    CSPHandleLock container = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock request = HashRequest(hHash, changes ? CRWLOCK_WRITE : CRWLOCK_READ);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (!KvCValidLengthPtr(pdwDataLen)) {
        KvCRefuse(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs");
        return frame.Leave(false);
    }
    if (dwFlags != 0) {
        KvCRefuse(ctx, NTE_BAD_FLAGS, nullptr);
        return frame.Leave(false);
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
    CSPHandleLock request = HashRequest(hHash, CRWLOCK_WRITE);
    CSPHandleLock *requests[2] = {&container, &request};
    if (const DWORD rc = frame.Lock(requests, 2); rc != 0) return rc;
    if (dwFlags != 0) {
        KvCRefuse(ctx, NTE_BAD_FLAGS, nullptr);
        return frame.Leave(false);
    }
    frame.Core();
    return frame.Leave(SetHashParam(ctx, ContainerOf(container), HashOf(request), dwParam, pbData) != FALSE);
}

}  // extern "C"
