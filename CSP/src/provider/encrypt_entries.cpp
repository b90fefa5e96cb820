// The encryption and decryption entry points: their locks, the encrypt permission, the walk over a packet
// array, and the hand-over to block encryption (no flags) or to the packet code (any other flags).
// OpenSSL's names come before the CryptoAPI's, whose X509_NAME would otherwise replace OpenSSL's type.
#include <capi/algorithms.h>
#include <gost/foreign.h>

#include <random/multipacket.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/rsa_keys.h"

namespace {

constexpr DWORD kSharedKey = 0x40;

// The caller's total of plaintext bytes spread over count packets; the last packet reached, or the first whose
// length would reach the total, closes the message with the caller's final flag.
bool EncryptPackets(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                    BOOL final, DWORD flags, KvCPacket *packets, DWORD count, DWORD *total) {
    if (count > KVC_MAX_PACKETS) return KVC_REFUSE(ctx, NTE_BAD_LEN);
    // No packet can carry a non-empty total; the count less one must not wrap.
    if (count == 0) return *total == 0 || KVC_REFUSE(ctx, NTE_BAD_LEN);
    const DWORD wanted = *total;
    DWORD done = 0;
    for (DWORD i = 0; i < count; ++i) {
        KvCPacket &packet = packets[i];
        if (!KvCValidPacket(packet)) return KVC_REFUSE(ctx, NTE_BAD_LEN);
        const auto length = static_cast<DWORD>(packet.length);
        if (i < count - 1 && static_cast<uint64_t>(done) + length < wanted) {
            DWORD inner = length;
            if (!EncryptMultipacketOrMultithreadedData(ctx, container, key, hash, FALSE, flags, packet.data, &inner,
                                                       length))
                return false;
            done += inner;
            continue;
        }
        DWORD closing = wanted - done;
        const bool ok = EncryptMultipacketOrMultithreadedData(ctx, container, key, hash, final, flags, packet.data,
                                                              &closing, length) != FALSE;
        *total = done + closing;
        return ok;
    }
    return true;
}

bool DecryptPackets(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                    BOOL final, DWORD flags, KvCPacket *packets, DWORD count) {
    if (count > KVC_MAX_PACKETS) return KVC_REFUSE(ctx, NTE_BAD_LEN);
    for (DWORD i = 0; i < count; ++i) {
        KvCPacket &packet = packets[i];
        if (!KvCValidPacket(packet)) return KVC_REFUSE(ctx, NTE_BAD_LEN);
        auto length = static_cast<DWORD>(packet.length);
        const BOOL last = i == count - 1 ? final : FALSE;
        const bool ok = DecryptMultipacketOrMultithreadedData(ctx, container, key, hash, last, flags, packet.data,
                                                              &length) != FALSE;
        packet.length = length;
        if (!ok) return false;
    }
    return true;
}

// The locks of both entries: the container if it needs one, the key (required) and the hash (optional),
// shared for multi-threaded calls.
struct EntryLocks {
    CSPHandleLock container;
    CSPHandleLock key;
    CSPHandleLock hash;
    EntryLocks(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, DWORD flags)
        : container(KvCContainerRequest(hProv, CRWLOCK_READ_OPT)),
          key(KvCKeyRequest(hKey, (flags & kSharedKey) != 0 ? CRWLOCK_READ : CRWLOCK_WRITE)),
          hash(KvCHashRequest(hHash, (flags & kSharedKey) != 0 ? CRWLOCK_READ : CRWLOCK_WRITE, false)) {}
    _CRYPT_CONTAINER_ *Container() const { return static_cast<_CRYPT_CONTAINER_ *>(container.object); }
    CRYPT_KEY_OBJECT *Key() const { return static_cast<CRYPT_KEY_OBJECT *>(key.object); }
    CRYPT_HASH_OBJECT *Hash() const { return static_cast<CRYPT_HASH_OBJECT *>(hash.object); }
};

// Lends the call the extension area of the key's cipher context when the key is locked for writing.
void LendKeyExtension(KvCEntryFrame &frame, const EntryLocks &locks, DWORD flags) {
    CRYPT_KEY_OBJECT *key = locks.Key();
    if ((flags & kSharedKey) != 0 || !KvCKeyLendsExtension(key->header.algId)) return;
    const CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part != nullptr && part->context != nullptr)
        frame.LendExtension(part->context->extensionSize, part->context->extension);
}

}  // namespace

extern "C" {

DWORD KvCEncrypt(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                 BYTE *pbData, DWORD *pdwDataLen, DWORD cbBufLen) {
    KvCEntryFrame frame(hCSP, "KvCEncrypt", kvcErrorsEncrypt);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    EntryLocks locks(hProv, hKey, hHash, dwFlags);
    CSPHandleLock *requests[3] = {&locks.container, &locks.key, &locks.hash};
    if (const DWORD rc = frame.Lock(requests, 3); rc != 0) return rc;
    if (!KvCValidLengthPtr(pdwDataLen))
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    const DWORD usable = pbData != nullptr ? cbBufLen : 0;
    LendKeyExtension(frame, locks, dwFlags);
    CRYPT_KEY_OBJECT *key = locks.Key();
    if ((key->flags & CRYPT_KEY_PERM_ENCRYPT) == 0)
        return frame.Leave(KVC_REFUSE(ctx, NTE_PERM, "Encrypt is non permited"));
    frame.UseArena();
    frame.Core();
    bool ok;
    // RSA keys take their OAEP flag in the block path.
    if (dwFlags == 0 || zt::alg::IsRsa(key->header.algId)) {
        ok = EncryptBlockData(ctx, locks.Container(), key, locks.Hash(), fFinal, dwFlags, pbData, pdwDataLen, usable) !=
             FALSE;
    } else if (KvCIsPacketArray(dwFlags, pbData)) {
        ok = EncryptPackets(ctx, locks.Container(), key, locks.Hash(), fFinal, dwFlags & ~KVC_PACKET_ARRAY,
                            reinterpret_cast<KvCPacket *>(pbData), cbBufLen, pdwDataLen);
    } else {
        ok = EncryptMultipacketOrMultithreadedData(ctx, locks.Container(), key, locks.Hash(), fFinal, dwFlags, pbData,
                                                   pdwDataLen, usable) != FALSE;
    }
    const bool gate = frame.Gate(KVC_DATA_GATE_GROUPS);
    return frame.Leave(ok && gate);
}

DWORD KvCDecrypt(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                 BYTE *pbData, DWORD *pdwDataLen) {
    KvCEntryFrame frame(hCSP, "KvCDecrypt", kvcErrorsDecrypt);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    EntryLocks locks(hProv, hKey, hHash, dwFlags);
    CSPHandleLock *requests[3] = {&locks.container, &locks.key, &locks.hash};
    if (const DWORD rc = frame.Lock(requests, 3); rc != 0) return rc;
    if (!KvCValidLengthPtr(pdwDataLen))
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    LendKeyExtension(frame, locks, dwFlags);
    frame.UseArena();
    frame.Core();
    CRYPT_KEY_OBJECT *key = locks.Key();
    bool ok;
    if (dwFlags == 0 || zt::alg::IsRsa(key->header.algId)) {
        ok = DecryptBlockData(ctx, locks.Container(), key, locks.Hash(), fFinal, dwFlags, pbData, pdwDataLen) != FALSE;
    } else if (KvCIsPacketArray(dwFlags, pbData)) {
        ok = DecryptPackets(ctx, locks.Container(), key, locks.Hash(), fFinal, dwFlags & ~KVC_PACKET_ARRAY,
                            reinterpret_cast<KvCPacket *>(pbData), *pdwDataLen);
    } else {
        ok = DecryptMultipacketOrMultithreadedData(ctx, locks.Container(), key, locks.Hash(), fFinal, dwFlags, pbData,
                                                   pdwDataLen) != FALSE;
    }
    const bool gate = frame.Gate(KVC_DATA_GATE_GROUPS);
    return frame.Leave(ok && gate);
}

}  // extern "C"
