// Packets of foreign keys (DES, triple DES, RC2, RC4, AES outside GCM) with an HMAC tag and room for the
// padding of the block modes, and AES-GCM packets whose header is the associated data. Both run OpenSSL's
// cipher over the data region in place, piece by piece over buffer entries.
#include "packets.h"

#include <algorithm>
#include <cstring>

#include <capi/algorithms.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_gost.h"
#include "provider/kvtrace.h"

namespace zt::provider::packets {

namespace {

constexpr DWORD kMaxBlock = 32;
constexpr DWORD kGcmTagBytes = 16;

bool IsPaddedMode(const EvpKey *part) {
    return part->algId != CALG_RC4 && (part->mode == FOREIGN_MODE_CBC || part->mode == FOREIGN_MODE_ECB);
}

DWORD BlockOf(const EvpKey *part) {
    const int b = EVP_CIPHER_CTX_get_block_size(part->cipher.evp);
    return b > 0 && static_cast<DWORD>(b) <= kMaxBlock ? static_cast<DWORD>(b) : 1;
}

bool Permitted(_KV_CALL_CTX_ *ctx, const CRYPT_KEY_OBJECT *key, Direction direction, const char *function) {
    const bool encrypt = direction == Direction::Encrypt;
    if ((key->flags & (encrypt ? CRYPT_KEY_PERM_ENCRYPT : CRYPT_KEY_PERM_DECRYPT)) != 0) return true;
    KVC_TRACE_ERROR_TO(KvCTraceContext(ctx), "%s", __FILE__, __LINE__, function,
                       encrypt ? "PermitEncrypt" : "PermitDecrypt");
    return KVC_REFUSE(ctx, NTE_PERM);
}

const char *FunctionOf(Direction direction) {
    return direction == Direction::Encrypt ? "EncryptMultipacketOrMultithreadedData"
                                           : "DecryptMultipacketOrMultithreadedData";
}

bool Update(EVP_CIPHER_CTX *evp, BYTE *data, DWORD length) {
    int out = 0;
    return length == 0 || (EVP_CipherUpdate(evp, data, &out, data, static_cast<int>(length)) == 1 &&
                           static_cast<DWORD>(out) == length);
}

// The cipher over the data region in place: whole blocks where they lie, a block that spans two entries
// gathered into a buffer, run and written back. True when every byte of the region was processed.
bool EncDecForeignPacket(EVP_CIPHER_CTX *evp, DWORD block, const PacketBytes &bytes, uint64_t offset, uint64_t length) {
    if (length % block != 0) return false;
    BYTE gathered[kMaxBlock];
    DWORD have = 0;
    uint64_t gatheredAt = 0, at = offset;
    const bool ok = bytes.ForEach(offset, length, [&](BYTE *p, DWORD n) {
        DWORD used = 0;
        if (have != 0) {
            used = std::min(n, block - have);
            std::memcpy(gathered + have, p, used);
            have += used;
            if (have == block) {
                if (!Update(evp, gathered, block) || !bytes.Write(gatheredAt, gathered, block)) return false;
                have = 0;
            }
        }
        const DWORD whole = (n - used) / block * block;
        if (!Update(evp, p + used, whole)) return false;
        const DWORD rest = n - used - whole;
        if (rest != 0) {
            std::memcpy(gathered, p + used + whole, rest);
            gatheredAt = at + used + whole;
            have = rest;
        }
        at += n;
        return true;
    });
    zt::SecureWipe(gathered, sizeof gathered);
    return ok && have == 0;
}

// The padding of the last block written after the data, the trailer and the tag moved behind it.
bool PadPacket(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const EvpKey *part, DWORD block,
               const PacketBytes &bytes, PacketStruct *ps, DWORD *length) {
    const DWORD tail = ps->dataLength % block;
    BYTE last[2 * kMaxBlock] = {};
    DWORD padded = tail;
    bool ok = bytes.Read(ps->dataOffset + ps->dataLength - tail, last, tail) &&
              PaddDataBeforeEncryption(ctx, container, part->padding, block, TRUE, last, &padded, sizeof last);
    const DWORD pad = ok ? padded - tail : 0;
    if (ok && pad > ps->paddingRoom) ok = KVC_REFUSE(ctx, NTE_BAD_LEN);
    if (ok) {
        const DWORD behind = ps->packetLength - ps->paddingOffset;
        ok = bytes.Move(ps->paddingOffset, ps->paddingOffset + pad, behind) &&
             bytes.Write(ps->paddingOffset, last + tail, pad);
    }
    zt::SecureWipe(last, sizeof last);
    if (!ok) return rGetLastError(ctx) != 0 ? false : KVC_REFUSE(ctx, NTE_FAIL);
    ps->dataLength += pad;
    ps->packetLength += pad;
    ps->tagOffset += pad;
    if (ps->firstMacLength > ps->header) ps->firstMacLength += pad;
    if (ps->secondMacLength != 0) ps->secondMacLength += pad;
    *length += pad;
    return true;
}

// Cuts the checked padding off a decrypted packet: the trailer and the tag move back over it and the packet,
// or its last entries, shrink by it.
bool CutPadding(const PacketBytes &bytes, PacketStruct *ps, DWORD pad, DWORD *length) {
    const DWORD end = ps->dataOffset + ps->dataLength;
    if (!bytes.Move(end, end - pad, ps->packetLength - end)) return false;
    ps->dataLength -= pad;
    ps->packetLength -= pad;
    ps->tagOffset -= pad;
    if (ps->firstMacLength > ps->header) ps->firstMacLength -= pad;
    if (ps->secondMacLength != 0) ps->secondMacLength -= pad;
    if (!bytes.IsList()) {
        *length -= pad;
        return true;
    }
    for (DWORD i = bytes.Count(), left = pad; i-- > 0 && left != 0;) {
        const DWORD cut = std::min(left, bytes.EntryLength(i));
        bytes.SetEntryLength(i, bytes.EntryLength(i) - cut);
        left -= cut;
    }
    return true;
}

// The padding of the decrypted last block, checked without an exit that depends on its bytes; the pad length
// (0 when it is bad).
bool CheckPad(_KV_CALL_CTX_ *ctx, const EvpKey *part, DWORD block, const PacketBytes &bytes, const PacketStruct &ps,
              DWORD *pad) {
    BYTE last[kMaxBlock] = {};
    DWORD kept = block;
    const bool read = ps.dataLength >= block && bytes.Read(ps.dataOffset + ps.dataLength - block, last, block);
    const bool ok = read && CheckPaddingAfterDecryption(ctx, part->padding, block, last, &kept) != FALSE;
    zt::SecureWipe(last, sizeof last);
    *pad = ok ? block - kept : 0;
    return ok;
}

bool CheckForeignRestrictions(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD flags, const BYTE *data,
                              const DWORD *length) {
    if (length == nullptr || key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!zt::alg::IsForeignCipher(key->header.algId)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    const EvpKey *part = ForeignSessionPart(key);
    constexpr DWORD kRefused = kMixing | kMultiPacket | kMultiThreaded | kIvDrawn | kIvGiven;
    if (part == nullptr || part->cipher.evp == nullptr || !FlagsCombine(flags) || (flags & kRefused) != 0 ||
        (flags & (kBufferList | kWholePrefixMac | kPacketMode)) == 0 || (flags & kTagFresh) == 0)
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (part->padding == KVC_PAD_RANDOM || part->padding == KVC_PAD_ZERO || part->padding > KVC_PAD_TLS)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    return true;
}

}  // namespace

bool ForeignPacket(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                   BOOL final, DWORD flags, BYTE *data, DWORD *length, DWORD bufferLength, Direction direction) {
    if ((flags & kMultiThreaded) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    // A decryption must be a whole message; it fails without a code of its own and leaves the key alone.
    if (direction == Direction::Decrypt && !final) return false;
    // Every call is checked, not only final ones: a flag that a piece of a message may not carry is refused there.
    if (!CheckForeignRestrictions(ctx, key, flags, data, length)) return false;
    if (!CompleteUserKey(ctx, container, key)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (!Permitted(ctx, key, direction, FunctionOf(direction))) return false;
    EvpKey *part = ForeignSessionPart(key);
    const bool padded = IsPaddedMode(part);
    if (!padded && part->mode != 0 && part->algId != CALG_RC4) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    const DWORD block = BlockOf(part);
    const bool encrypt = direction == Direction::Encrypt;
    const PacketBytes bytes = BytesOf(flags, data, encrypt ? bufferLength : *length);
    PacketStruct ps;
    const PacketKey shape{true, padded, false, block};
    if (!InittPacketStruct(ctx, shape, flags, bytes, length, bufferLength, &final, direction, &ps)) return false;
    if (!ForeignMessageStep(ctx, container, part, encrypt ? 1 : 0)) return false;
    const bool macAfter = (flags & kMacAfterEncryption) != 0;
    EVP_CIPHER_CTX *evp = part->cipher.evp;
    bool ok = true;
    if (encrypt) {
        if (hash != nullptr && !macAfter) ok = HashPacket(ctx, container, hash, flags, direction, ps, bytes);
        if (ok && padded) ok = PadPacket(ctx, container, part, block, bytes, &ps, length);
        if (ok && !EncDecForeignPacket(evp, padded ? block : 1, bytes, ps.dataOffset, ps.dataLength))
            ok = KVC_REFUSE(ctx, NTE_FAIL);
        if (ok && hash != nullptr && macAfter) ok = HashPacket(ctx, container, hash, flags, direction, ps, bytes);
    } else {
        if (hash != nullptr && macAfter) ok = HashPacket(ctx, container, hash, flags, direction, ps, bytes);
        if (ok && padded && ps.dataLength % block != 0) ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
        if (ok && !EncDecForeignPacket(evp, padded ? block : 1, bytes, ps.dataOffset, ps.dataLength))
            ok = KVC_REFUSE(ctx, NTE_FAIL);
        DWORD pad = 0;
        const bool padOk = !ok || !padded || CheckPad(ctx, part, block, bytes, ps, &pad);
        if (ok && hash != nullptr && !macAfter) {
            // The MAC of the plaintext decides alone: a bad padding must not be told apart from a bad tag, so the
            // tag is computed whatever the padding (over the regions as if none were removed when it is bad),
            // and both fail alike. The MAC skips the padding where it lies; it is cut off only after the tag.
            ps.gapOffset = ps.dataOffset + ps.dataLength - pad;
            ps.gapLength = pad;
            const bool tagOk = HashPacket(ctx, container, hash, flags, direction, ps, bytes);
            ps.gapLength = 0;
            if (!tagOk || !padOk) {
                bytes.Zero(ps.dataOffset, ps.dataLength);
                ok = KVC_REFUSE(ctx, NTE_BAD_HASH);
            } else if (pad != 0 && !CutPadding(bytes, &ps, pad, length)) {
                ok = KVC_REFUSE(ctx, NTE_FAIL);
            }
        } else if (ok) {
            if (!padOk)
                ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
            else if (pad != 0 && !CutPadding(bytes, &ps, pad, length))
                ok = KVC_REFUSE(ctx, NTE_FAIL);
        }
    }
    if (final || !ok) ForeignMessageEnd(part);
    return ok;
}

bool ProcessPacketAEAD(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags,
                       BYTE *data, DWORD *length, DWORD bufferLength, Direction direction) {
    if (length == nullptr || key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    constexpr DWORD kRefused =
        kMixing | kWholePrefixMac | kMultiPacket | kMultiThreaded | kIvDrawn | kIvGiven | kTagRunning;
    if ((flags & (kPacketMode | kTagFresh)) != (kPacketMode | kTagFresh) || (flags & kRefused) != 0 ||
        TrailerField(flags) != 0 || TagLength(flags) != kGcmTagBytes || !final || !FlagsCombine(flags))
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (hash != nullptr) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!Permitted(ctx, key, direction, FunctionOf(direction))) return false;
    EvpKey *part = ForeignSessionPart(key);
    const bool encrypt = direction == Direction::Encrypt;
    const PacketBytes bytes = BytesOf(flags, data, encrypt ? bufferLength : *length);
    PacketStruct ps;
    if (!InittPacketStruct(ctx, PacketKey{true, false, true, 1}, flags, bytes, length, bufferLength, &final, direction,
                           &ps))
        return false;
    if (!ForeignMessageStep(ctx, nullptr, part, encrypt ? 1 : 0)) return false;
    EVP_CIPHER_CTX *evp = part->cipher.evp;
    bool ok = bytes.ForEach(ps.firstMacOffset, ps.firstMacLength, [&](BYTE *p, DWORD n) {
        int out = 0;
        return EVP_CipherUpdate(evp, nullptr, &out, p, static_cast<int>(n)) == 1;
    });
    if (ok) ok = bytes.ForEach(ps.dataOffset, ps.dataLength, [&](BYTE *p, DWORD n) { return Update(evp, p, n); });
    BYTE tag[kGcmTagBytes] = {};
    BYTE rest[kMaxBlock];
    int restLength = 0;
    if (ok && encrypt) {
        ok = EVP_CipherFinal_ex(evp, rest, &restLength) == 1 &&
             EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, tag) == 1 &&
             bytes.Write(ps.tagOffset, tag, kGcmTagBytes);
        if (!ok) KVC_REFUSE(ctx, NTE_FAIL);
    } else if (ok) {
        // A wrong tag fails the final step with no code of its own; the plaintext it covers is not handed out.
        ok = bytes.Read(ps.tagOffset, tag, kGcmTagBytes) &&
             EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag) == 1 &&
             EVP_CipherFinal_ex(evp, rest, &restLength) == 1;
        if (!ok) bytes.Zero(ps.dataOffset, ps.dataLength);
    }
    zt::SecureWipe(tag, sizeof tag);
    // The next packet starts the GCM context afresh, whatever became of this one.
    ForeignMessageEnd(part);
    return ok;
}

}  // namespace zt::provider::packets
