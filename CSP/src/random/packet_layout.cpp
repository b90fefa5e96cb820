// The layout of a packet: the flag combinations, the bytes of a buffer or a buffer list, the parse of one
// packet into its regions, the IV field, and the MAC over the regions with its tag.
#include "packets.h"

#include <cstring>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_gost.h"
#include "provider/compare.h"
#include "provider/hmac.h"

namespace zt::provider::packets {

namespace {

// The largest MAC value a tag is cut from (HMAC over SHA-512).
constexpr DWORD kMaxMacValue = 64;

bool SetRestart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD value) {
    return SetHashParam(ctx, container, hash, HP_RESTART, reinterpret_cast<const BYTE *>(&value)) != FALSE;
}

// Feeds a region to the hash, less the packet's gap where the region holds it.
bool FeedRegion(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const PacketBytes &bytes, const PacketStruct &ps,
                uint64_t offset, uint64_t length) {
    auto feed = [&](uint64_t at, uint64_t n) {
        return bytes.ForEach(at, n, [&](BYTE *p, DWORD k) { return HashData(ctx, hash, p, k) != FALSE; });
    };
    const uint64_t gapEnd = uint64_t{ps.gapOffset} + ps.gapLength;
    if (ps.gapLength == 0 || ps.gapOffset < offset || gapEnd > offset + length) return feed(offset, length);
    return feed(offset, ps.gapOffset - offset) && feed(gapEnd, offset + length - gapEnd);
}

// The MAC's context takes the register computed for the region, as feeding the region would leave it (the
// checks HashData makes of the object first).
bool TakeFedMac(CRYPT_HASH_OBJECT *hash, const FedMac &fed) {
    if ((hash->flags & (CRYPT_HASH_VALUE_ARRAY | CRYPT_HASH_FINAL)) != 0 ||
        HashAreaOf(hash->algId) != HashArea::GostMac)
        return false;
    GostKeyParts parts{};
    if (!GostKeyPartsOf(static_cast<GostMac *>(hash->state)->key, &parts) || parts.context == nullptr) return false;
    CContext *c = parts.context;
    std::memcpy(c->gamma, fed.gamma, sizeof c->gamma);
    c->processed = fed.processed;
    c->loadBytes += fed.loaded;
    hash->flags |= CRYPT_HASH_FED;
    return true;
}

}  // namespace

bool FlagsCombine(DWORD flags) {
    if ((flags & kNotInPackets) != 0) return false;
    if ((flags & kIvDrawn) != 0 && (flags & kIvGiven) != 0) return false;
    if ((flags & kTagRunning) != 0 && (flags & kTagFresh) != 0) return false;
    if (HasTagBit(flags) != (TagLength(flags) != 0)) return false;
    if (TrailerField(flags) == kTrailerInside && !HasTagBit(flags)) return false;
    return true;
}

// ---- PacketBytes ---------------------------------------------------------------------------------------------

PacketBytes PacketBytes::Single(BYTE *data, DWORD length) {
    PacketBytes b;
    b.single_ = data;
    b.singleLength_ = length;
    return b;
}

PacketBytes PacketBytes::List(BufferEntry *entries, DWORD count) {
    PacketBytes b;
    b.entries_ = entries;
    b.count_ = count;
    return b;
}

PacketBytes BytesOf(DWORD flags, void *data, DWORD length) {
    if ((flags & kBufferList) != 0) return PacketBytes::List(static_cast<BufferEntry *>(data), length);
    return PacketBytes::Single(static_cast<BYTE *>(data), length);
}

void PacketBytes::SetEntryLength(DWORD i, DWORD length) const {
    // Only the low 32 bits are the length; the caller's upper bits stay.
    if (IsList()) entries_[i].length = (entries_[i].length & ~uint64_t{0xFFFFFFFF}) | length;
}

uint64_t PacketBytes::Total() const {
    uint64_t total = 0;
    for (DWORD i = 0; i < Count(); ++i) total += EntryLength(i);
    return total;
}

bool PacketBytes::Covers(uint64_t offset, uint64_t length) const {
    return ForEach(offset, length, [](BYTE *, DWORD) { return true; });
}

bool PacketBytes::Read(uint64_t offset, BYTE *out, DWORD length) const {
    return ForEach(offset, length, [&](BYTE *p, DWORD n) {
        std::memcpy(out, p, n);
        out += n;
        return true;
    });
}

bool PacketBytes::Write(uint64_t offset, const BYTE *in, DWORD length) const {
    return ForEach(offset, length, [&](BYTE *p, DWORD n) {
        std::memcpy(p, in, n);
        in += n;
        return true;
    });
}

bool PacketBytes::Move(uint64_t from, uint64_t to, DWORD length) const {
    // Trailers and tags are short: a byte at a time, in the order that does not overwrite what is still to move.
    for (DWORD k = 0; k < length; ++k) {
        const DWORD i = to > from ? length - 1 - k : k;
        BYTE b = 0;
        if (!Read(from + i, &b, 1) || !Write(to + i, &b, 1)) return false;
    }
    return true;
}

void PacketBytes::Zero(uint64_t offset, uint64_t length) const {
    ForEach(offset, length, [](BYTE *p, DWORD n) {
        zt::SecureWipe(p, n);
        return true;
    });
}

// ---- Parsing -------------------------------------------------------------------------------------------------

bool InittPacketStruct(_KV_CALL_CTX_ *ctx, const PacketKey &key, DWORD flags, const PacketBytes &bytes, DWORD *length,
                       DWORD bufferLength, BOOL *final, Direction direction, PacketStruct *ps) {
    *ps = PacketStruct{};
    const uint64_t total = bytes.IsList() ? bytes.Total() : (direction == Direction::Encrypt ? bufferLength : *length);
    if (total > 0xFFFFFFFFu) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    DWORD L = static_cast<DWORD>(total);
    const bool padded = key.foreign && key.blockMode;
    if (direction == Direction::Encrypt) {
        if (key.foreign ? L < *length : L != *length) {
            *length = L;
            return KVC_REFUSE(ctx, NTE_BAD_LEN);
        }
        if (padded) ps->paddingRoom = L - *length;
        L = *length;
    }
    const DWORD H = HeaderLength(flags);
    const DWORD I = HasIv(flags) ? kIvBytes : 0;
    const bool inside = TrailerField(flags) == kTrailerInside;
    const DWORD T = inside ? 0 : TrailerField(flags);
    const DWORD M = TagLength(flags);
    if (I != 0) {
        if (L < H + I) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        *final = TRUE;
    }
    if (uint64_t{H} + I + T + M > L) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    ps->packetLength = L;
    ps->header = H;
    ps->ivLength = I;
    ps->trailer = T;
    ps->ivOffset = H;
    ps->dataOffset = H + I;
    ps->dataLength = inside ? L - H - I : L - H - I - T - M;
    ps->tagOffset = L - M;
    ps->tagLength = M;
    ps->firstMacOffset = 0;
    ps->firstMacLength = (flags & kWholePrefixMac) != 0 ? L - M : H;
    ps->secondMacOffset = H + I;
    ps->secondMacLength = (flags & kWholePrefixMac) != 0 ? 0 : L - H - I - M;
    ps->paddingOffset = ps->dataOffset + ps->dataLength;
    if (!key.foreign && key.blockMode && ps->dataLength % key.blockLength != 0) return KVC_REFUSE(ctx, NTE_BAD_LEN);
    if (bytes.IsList()) {
        // GOST block modes cannot run piece by piece over entries of any length.
        if (!key.foreign && key.blockMode) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        if (ps->dataLength == 0 && !key.aead) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    if (!bytes.Covers(0, uint64_t{L} + ps->paddingRoom)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    return true;
}

bool PackPacketIVInternal(CContext *context, const PacketBytes &bytes, const PacketStruct &ps, bool read) {
    return read ? bytes.Read(ps.ivOffset, context->iv, kIvBytes) : bytes.Write(ps.ivOffset, context->iv, kIvBytes);
}

// ---- MAC -----------------------------------------------------------------------------------------------------

bool HashPacket(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD flags,
                Direction direction, const PacketStruct &ps, const PacketBytes &bytes, const FedMac *fed) {
    const bool mgm = hash->algId == CALG_MGM_TAG;
    const auto *mgmState = mgm ? static_cast<const GostMac *>(hash->state) : nullptr;
    if (mgm && mgmState->associatedClosed != 0 && ps.firstMacLength != 0) return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
    if ((flags & kTagFresh) != 0 && !SetRestart(ctx, container, hash, 0)) return KVC_REFUSE(ctx, NTE_FAIL);
    if (!FeedRegion(ctx, hash, bytes, ps, ps.firstMacOffset, ps.firstMacLength)) return KVC_REFUSE(ctx, NTE_FAIL);
    if (mgm && mgmState->associatedClosed == 0 && !MGM_FinalizeAuthData(ctx, hash)) return KVC_REFUSE(ctx, NTE_FAIL);
    if (ps.secondMacLength != 0 &&
        !(fed != nullptr ? TakeFedMac(hash, *fed)
                         : FeedRegion(ctx, hash, bytes, ps, ps.secondMacOffset, ps.secondMacLength)))
        return KVC_REFUSE(ctx, NTE_FAIL);
    if (!HasTagBit(flags)) return true;
    BYTE value[kMaxMacValue] = {};
    const zt::WipeOnExit wipeValue(value);
    DWORD valueLength = 0;
    if (!GetHashParam_HP_HASHVAL(ctx, container, hash, nullptr, &valueLength) || valueLength < ps.tagLength ||
        valueLength > sizeof value || !GetHashParam_HP_HASHVAL(ctx, container, hash, value, &valueLength))
        return KVC_REFUSE(ctx, NTE_BAD_HASH_STATE);
    bool ok = SetRestart(ctx, container, hash, (flags & kTagRunning) != 0 ? 1 : 0) || KVC_REFUSE(ctx, NTE_FAIL);
    if (ok && direction == Direction::Encrypt) {
        ok = bytes.Write(ps.tagOffset, value, ps.tagLength) || KVC_REFUSE(ctx, NTE_FAIL);
    } else if (ok) {
        BYTE tag[kMaxMacValue] = {};
        ok = bytes.Read(ps.tagOffset, tag, ps.tagLength) || KVC_REFUSE(ctx, NTE_FAIL);
        if (ok && CmpMemory(tag, value, ps.tagLength) != CMP_MEMORY_EQUAL) ok = KVC_REFUSE(ctx, NTE_BAD_HASH);
    }
    return ok;
}

}  // namespace zt::provider::packets
