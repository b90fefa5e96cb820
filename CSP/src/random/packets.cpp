// GOST packets: the checks of a packet call, the key-load count of its packets, the IV of each packet drawn or
// read, the per-packet area of multi-packet calls, the encryption of the data region over buffer entries, the
// MAC before or after it, multi-threaded calls on private copies, and the end of the key's message. The entry
// points' cores for non-zero flags hand foreign, AEAD and RSA keys on from here.
#include "packets.h"

#include <cstring>

#include <capi/algorithms.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/lanes.h>
#include <gost/masking.h>
#include <gost/modes.h>
#include <random/divers.h>
#include <random/multipacket.h>

#include "provider/block_gost.h"
#include "provider/hmac.h"
#include "provider/kvtrace.h"
#include "provider/rsa_keys.h"

namespace zt::provider::packets {

namespace {

constexpr uint64_t kDiversifiedLimit = 0x8000000000;
constexpr DWORD kRecordHead = 20;
// The bytes a mixing record's 0x6626 diversification runs under the key.
constexpr uint64_t kMixingLoad6626 = 32;

// Everything one call works with: on the key's own state, or on the private copies of a multi-threaded call.
struct PacketCall {
    _KV_CALL_CTX_ *ctx;
    _CRYPT_CONTAINER_ *container;
    CRYPT_KEY_OBJECT *key;  // the caller's key (permissions, CompleteUserKey)
    CRYPT_SESSION_KEY *part;  // the key's GOST part, or its copy
    CRYPT_HASH_OBJECT *hash;  // the caller's MAC, its copy, or the key's MGM hash
    DWORD flags;
    DWORD operation;
    Direction direction;
    bool threaded;
    const char *function;
    PacketKey shape;
    ThreadCopy *copy;  // the private copies of a multi-threaded call
};

bool IsBlockMode(DWORD mode) {
    return mode == SESSION_MODE_CBC || mode == SESSION_MODE_ECB || mode == SESSION_MODE_CBC_MESHED_IV;
}

// Consecutive records of the CTR_OMAC TLS suites in one multi-packet call (see RecordsSideBySide): a Magma or
// Kuznyechik key in CTR mode, a fresh GOST R 34.13 CMAC tag per packet, buffer lists without IVs of their own.
bool IsCmac(ALG_ID algId) { return algId == CALG_GR3413_2015_M_IMIT || algId == CALG_GR3413_2015_K_IMIT; }

bool IsRecordBatch(DWORD flags, const CRYPT_KEY_OBJECT *key, const CRYPT_SESSION_KEY *part) {
    constexpr DWORD kRequired = kMultiPacket | kBufferList | kTagFresh;
    constexpr DWORD kRefused =
        kMixing | kMultiThreaded | kIvDrawn | kIvGiven | kTagRunning | kWholePrefixMac | kMacAfterEncryption;
    return (flags & kRequired) == kRequired && (flags & kRefused) == 0 &&
           (key->header.algId == CALG_GR3412_2015_M || key->header.algId == CALG_GR3412_2015_K) &&
           part->mode == SESSION_MODE_CTR_ACPKM;
}

// The bytes of the data region that a packet of length L will run under the key (the trailer value 255
// counts the tag as data).
uint64_t LoadOfPacket(DWORD flags, uint64_t L) {
    const uint64_t H = HeaderLength(flags), I = HasIv(flags) ? kIvBytes : 0;
    const uint64_t TM = TrailerField(flags) == kTrailerInside ? 0 : TrailerField(flags) + uint64_t{TagLength(flags)};
    return L > H + I + TM ? L - H - I - TM : 0;
}

// The length a packet argument has: the caller's length, or the sum of its buffer entries when it is a list
// that decryption measures.
uint64_t PacketLength(DWORD flags, void *data, DWORD length, Direction direction) {
    if ((flags & kBufferList) != 0 && direction == Direction::Decrypt) return BytesOf(flags, data, length).Total();
    return length;
}

bool CheckPacketKeyLoadConstraints(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part, void *data, DWORD lengthOrCount,
                                   DWORD flags, Direction direction, BOOL final) {
    CContext *c = part->context;
    if (c->algId == CALG_G28147 && (part->state & SESSION_STATE_DIVERSIFIED) != 0 &&
        (flags & (kMixing | kMultiThreaded)) == 0) {
        const uint64_t counted = static_cast<uint64_t>(c->processed) + static_cast<uint64_t>(c->finishedBytes);
        if (counted > kDiversifiedLimit) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    uint64_t count = 0;
    if ((flags & kMixing) != 0) {
        // The record's algorithm decides what the call costs the key; the record lies at the start of the packet
        // (in the list form, of its first entry).
        const PacketBytes bytes = BytesOf(flags, data, (flags & kBufferList) != 0 ? 1 : lengthOrCount);
        const BYTE *record = bytes.EntryData(0);
        DWORD algId = 0;
        if (record == nullptr || bytes.EntryLength(0) < 12) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        std::memcpy(&algId, record + 8, 4);
        if (algId == CALG_DIVERS_G28147 || __builtin_bswap32(algId) == CALG_DIVERS_G28147)
            count = kMixingLoad6626;
        else if (algId != CALG_DIVERS_KDF && __builtin_bswap32(algId) != CALG_DIVERS_KDF)
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
    } else if ((flags & kMultiPacket) != 0) {
        auto *entries = static_cast<PacketEntry *>(data);
        for (DWORD i = 0; i < lengthOrCount; ++i) {
            const PacketEntry &e = entries[i];
            const bool list = (flags & kBufferList) != 0;
            count += LoadOfPacket(flags, PacketLength(flags, e.data, list ? e.bufferLength : e.length, direction));
        }
    } else {
        count = LoadOfPacket(flags, PacketLength(flags, data, lengthOrCount, direction));
    }
    const DWORD options = (flags & kMultiThreaded) != 0 ? KVC_LOAD_RESERVE : 0;
    if (!CheckKeyLoadConstraints(ctx, c, part->keyMeshing, count, final, options)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    return true;
}

// The common checks and those of GOST keys, before the key's state is used.
bool CheckGostPacketRestrictions(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD flags, void *data,
                                 const DWORD *length, DWORD bufferLength, Direction direction) {
    if (length == nullptr || key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (direction == Direction::Encrypt && (flags & kMultiPacket) != 0 && bufferLength != 0)
        return KVC_REFUSE(ctx, NTE_INVALID_PARAMETER);
    if (!FlagsCombine(flags)) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr || part->params == nullptr || (key->flags & kKeyNoValue) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (!zt::alg::IsGostEncryptionKey(key->header.algId)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    if ((flags & kMultiPacket) != 0) {
        // The entries are read only up to the number the per-packet area holds.
        if (*length > kMaxPackets) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        const auto *entries = static_cast<const PacketEntry *>(data);
        for (DWORD i = 0; i < *length; ++i)
            if (entries[i].status != 1) return KVC_REFUSE(ctx, NTE_INVALID_PARAMETER);
    }
    if ((flags & (kMultiPacket | kMixing)) != 0 || HasIv(flags))
        if (key->header.algId != CALG_G28147 && !IsRecordBatch(flags, key, part))
            return KVC_REFUSE(ctx, NTE_INVALID_PARAMETER);
    return true;
}

// MGM packets: one packet of associated data, data and a one-block tag, always final, the MAC after encryption.
bool CheckMgmFlags(_KV_CALL_CTX_ *ctx, const CRYPT_SESSION_KEY *part, DWORD flags, BOOL final) {
    if (TrailerField(flags) != 0 || (flags & (kTagRunning | kWholePrefixMac)) != 0 || !final)
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    // The tag is the whole block the key's MGM hash makes.
    if ((flags & kTagFresh) == 0 || TagLength(flags) != CContextBlockLength(part->context->algId))
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    return true;
}

PacketArea *MultiPacket_pm_Alloc(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part) {
    if (part->packetArea == nullptr) {
        part->packetArea = rAllocMemory(ctx, sizeof(PacketArea), KV_POOL_DATA);
        if (part->packetArea == nullptr) return nullptr;
        part->packetAreaSize = sizeof(PacketArea);
    }
    return static_cast<PacketArea *>(part->packetArea);
}

bool PreparePacketIV(const PacketCall &call, const PacketStruct &ps, const PacketBytes &bytes) {
    CContext *c = call.part->context;
    if (HasIv(call.flags)) {
        if (call.direction == Direction::Encrypt && (call.flags & kIvDrawn) != 0) {
            PRSGenerator *generator = SessionKeyGenerator(call.ctx, call.container);
            if (generator == nullptr) return KVC_REFUSE(call.ctx, NTE_FAIL);
            if (!generator->MakeRandom(call.ctx, generator, c->iv, kIvBytes, 0))
                return rGetLastError(call.ctx) != 0 ? false : KVC_REFUSE(call.ctx, NTE_FAIL);
            if (!PackPacketIVInternal(c, bytes, ps, false)) return KVC_REFUSE(call.ctx, NTE_BAD_DATA);
        } else if (!PackPacketIVInternal(c, bytes, ps, true)) {
            return KVC_REFUSE(call.ctx, NTE_BAD_DATA);
        }
        // Each packet with an IV starts its stream afresh.
        call.part->state &= ~SESSION_STATE_IN_PROGRESS;
    }
    return PrepareIVEnc(call.ctx, call.part, call.operation, static_cast<DWORD>(call.direction)) != FALSE;
}

bool EncDecPacket(const PacketCall &call, const PacketStruct &ps, const PacketBytes &bytes) {
    return bytes.ForEach(ps.dataOffset, ps.dataLength, [&](BYTE *p, DWORD n) {
        return RunMode(call.ctx, call.part, p, n, call.operation);
    }) || (rGetLastError(call.ctx) != 0 ? false : KVC_REFUSE(call.ctx, NTE_FAIL));
}

// Whether the MAC runs before the data is processed: encryption over the plaintext, decryption over the
// ciphertext.
bool MacFirst(const PacketCall &call) {
    return (call.direction == Direction::Encrypt) != ((call.flags & kMacAfterEncryption) != 0);
}

bool MacStep(const PacketCall &call, const PacketStruct &ps, const PacketBytes &bytes, const FedMac *fed = nullptr) {
    if (HashPacket(call.ctx, call.container, call.hash, call.flags, call.direction, ps, bytes, fed)) return true;
    // Plaintext under a tag that does not match is not handed out.
    if (call.direction == Direction::Decrypt && !MacFirst(call)) bytes.Zero(ps.dataOffset, ps.dataLength);
    return false;
}

// Applies the packet's diversification record to the cipher and to the MAC key, and steps over the record.
bool StartMixKey(const PacketCall &call, void **data, DWORD *length, DWORD *bufferLength) {
    _KV_CALL_CTX_ *ctx = call.ctx;
    const bool encrypt = call.direction == Direction::Encrypt;
    const PacketBytes bytes = BytesOf(call.flags, *data, encrypt ? *bufferLength : *length);
    if (bytes.Count() == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (bytes.IsList() && bytes.EntryLength(0) <= kRecordHead) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    // The record is read through a blob of the bytes there are, so that one announcing more data is refused.
    const CRYPT_DATA_BLOB record{bytes.EntryLength(0), bytes.EntryData(0)};
    const auto *recordBlob = reinterpret_cast<const BYTE *>(&record);
    CRYPT_KEY_OBJECT *key = call.threaded ? &call.copy->key : call.key;
    CContext *c = call.part->context;
    DWORD dataLength = 0;
    if (!SetDiversKey(ctx, call.container, key, c, recordBlob, &dataLength, TRUE, call.threaded ? TRUE : FALSE))
        return false;
    CRYPT_HASH_OBJECT *hash = call.hash;
    if (hash != nullptr && hash->algId != CALG_GR3411) {
        if ((hash->flags & CRYPT_HASH_FINAL) != 0) return KVC_REFUSE(ctx, NTE_BAD_HASH);
        GostKeyParts mac{};
        const bool keyed = HashAreaOf(hash->algId) == HashArea::GostMac &&
                           GostKeyPartsOf(static_cast<GostMac *>(hash->state)->key, &mac) &&
                           mac.context->key != nullptr && mac.context->savedKey != nullptr;
        if (!keyed) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        // A MAC under the cipher's own key takes the new key as it is; another is diversified the same way.
        if (CmpKeyMaterial(mac.context->savedKey, c->savedKey) == 1) {
            const DWORD restart = 0;
            if (!SetHashParam(ctx, call.container, hash, HP_RESTART, reinterpret_cast<const BYTE *>(&restart)) ||
                CopyKeyMaterial(ctx, SessionKeyGenerator(ctx, call.container), mac.context->key, c->key) != 1)
                return KVC_REFUSE(ctx, NTE_FAIL);
        } else {
            CRYPT_KEY_OBJECT *macKey = static_cast<GostMac *>(hash->state)->key;
            if (!SetDiversKey(ctx, call.container, macKey, mac.context, recordBlob, nullptr, TRUE,
                              call.threaded ? TRUE : FALSE))
                return false;
        }
    }
    const DWORD skipped = kRecordHead + dataLength;
    if (bytes.IsList()) {
        *data = static_cast<BufferEntry *>(*data) + 1;
        if (encrypt) {
            *bufferLength -= 1;
            *length = *length > skipped ? *length - skipped : 0;
        } else {
            *length -= 1;
        }
        return true;
    }
    *data = static_cast<BYTE *>(*data) + skipped;
    *length -= skipped;
    if (encrypt) *bufferLength -= skipped;
    return true;
}

bool OnePacket(const PacketCall &call, void *data, DWORD *length, DWORD bufferLength, BOOL *final) {
    const DWORD argument = call.direction == Direction::Encrypt ? bufferLength : *length;
    const PacketBytes bytes = BytesOf(call.flags, data, argument);
    PacketStruct ps;
    if (!InittPacketStruct(call.ctx, call.shape, call.flags, bytes, length, bufferLength, final, call.direction, &ps))
        return false;
    if (!PreparePacketIV(call, ps, bytes)) return false;
    if (call.hash != nullptr && MacFirst(call) && !MacStep(call, ps, bytes)) return false;
    if (!EncDecPacket(call, ps, bytes)) return false;
    if (call.hash != nullptr && !MacFirst(call) && !MacStep(call, ps, bytes)) return false;
    return true;
}

// ---- Packets side by side -----------------------------------------------------------------------------------
// The packets of a multi-packet call with their own IVs are independent messages under one key: the serial
// passes over them (CBC and CFB encryption, a MAC restarted for each packet) run side by side on private
// copies of the context, which hand back the registers and counters each packet's own pass would leave.
// Anything else (buffer lists, running tags, threads, a mode table whose slot is not the engine's own routine)
// keeps the one-packet-at-a-time passes.

// The installed mode table runs the engine's own portable routines (the switch for the portable path).
bool PortableInstalled(_KV_CALL_CTX_ *ctx) {
    return ctx->provider->gostFunctions.cipherModes.CContextG28147EncryptECB_O == CContextG28147EncryptECB_O;
}

// Every packet of a call takes a lane: a call with more than one side-by-side call takes would fail.
static_assert(kMaxPackets <= zt::gost::kMaxLanes);

bool SideBySide(const PacketCall &call, DWORD count) {
    return count >= 2 && HasIv(call.flags) && !call.threaded && (call.flags & kBufferList) == 0;
}

// A private copy of a context for a lane; null when the context cannot be copied.
CContext *CopyInto(ContextRoom &room, const CContext *from) {
    return CopyContext(from, room.get()) ? room.get() : nullptr;
}

// The encryption pass of the packets not set aside (run[i]): CBC or CFB encryption side by side; false when
// the pass is not one of those (the caller runs it packet by packet). done[i] as each packet's own pass
// reports; the context is left as the last packet's pass leaves it, with every packet's bytes counted.
bool EncryptSideBySide(const PacketCall &call, PacketArea *area, DWORD count, const bool *run, bool *done, bool *ok) {
    _KV_CALL_CTX_ *ctx = call.ctx;
    const CipherModeTable &t = ctx->provider->gostFunctions.cipherModes;
    zt::gost::LaneMode mode;
    if (call.operation == GOST_MODE_CBC_ENCRYPT && t.CContextG28147EncryptCBC_O == CContextG28147EncryptCBC_O)
        mode = zt::gost::LaneMode::CbcEncrypt;
    else if (call.operation == GOST_MODE_CFB_ENCRYPT && t.CContextG28147EncryptCFB_O == CContextG28147EncryptCFB_O)
        mode = zt::gost::LaneMode::CfbEncrypt;
    else
        return false;
    if (!SideBySide(call, count) || call.part->keyMeshing != 0) return false;
    CContext *c = call.part->context;
    // Private copies of the contexts for the lanes; left unzeroed, since each is written before it is read.
    ContextRoom rooms[kMaxPackets];
    const zt::WipeOnExit wipeRooms(rooms);
    zt::gost::Lane lanes[kMaxPackets];
    DWORD lane = 0, last = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!run[i]) continue;
        CContext *copy = CopyInto(rooms[lane], c);
        if (copy == nullptr) return false;
        std::memcpy(copy->state, area->registers[i].state, sizeof area->registers[i].state);
        std::memcpy(copy->gamma, area->registers[i].gamma, sizeof area->registers[i].gamma);
        const PacketStruct &ps = area->packets[i];
        lanes[lane++] = {copy, area->bytes[i].EntryData(0) + ps.dataOffset, nullptr, ps.dataLength};
        last = i;
    }
    if (lane == 0) return true;
    const bool ran =
        zt::gost::RunLanes(ctx, mode, lanes, lane, call.part->params->tables, PortableInstalled(ctx)) != FALSE;
    if (!ran && rGetLastError(ctx) == 0) KVC_REFUSE(ctx, NTE_FAIL);
    // As the packet-by-packet pass leaves it: the last packet's registers, the bytes of all counted.
    for (DWORD i = 0, k = 0; i < count; ++i) {
        if (!run[i]) continue;
        done[i] = ran;
        const CContext *copy = lanes[k++].context;
        c->processed += copy->processed;
        c->loadBytes += copy->loadBytes;
        if (i == last) {
            std::memcpy(c->state, copy->state, sizeof area->registers[i].state);
            std::memcpy(c->gamma, copy->gamma, sizeof area->registers[i].gamma);
        }
    }
    *ok = *ok && ran;
    return true;
}

// The start of a packet's MAC region as one piece, or null when it crosses buffer entries.
BYTE *ContiguousRegion(const PacketBytes &bytes, DWORD offset, DWORD length) {
    BYTE *start = nullptr;
    DWORD pieces = 0;
    bytes.ForEach(offset, length, [&](BYTE *p, DWORD) {
        if (pieces++ == 0) start = p;
        return true;
    });
    return pieces == 1 ? start : nullptr;
}

// The second MAC region of every packet side by side, for a MAC restarted for each packet (mode: its lane): on
// copies of the MAC's context as its restart leaves it, each fed the packet's first region alone and then its
// second region with the others. False (nothing touched) where a packet's layout does not suit.
bool FeedMacsInLanes(const PacketCall &call, const PacketArea *area, DWORD count, const GostKeyParts &mac,
                     zt::gost::LaneMode mode, FedMac *fed) {
    _KV_CALL_CTX_ *ctx = call.ctx;
    const void *tables = mac.params->tables;
    const bool cmac = mode == zt::gost::LaneMode::Cmac;
    // Private copies of the contexts for the lanes; left unzeroed, since each is written before it is read.
    ContextRoom rooms[kMaxPackets];
    const zt::WipeOnExit wipeRooms(rooms);
    zt::gost::Lane lanes[kMaxPackets];
    int64_t before[kMaxPackets];
    for (DWORD i = 0; i < count; ++i) {
        const PacketStruct &ps = area->packets[i];
        BYTE *second = ContiguousRegion(area->bytes[i], ps.secondMacOffset, ps.secondMacLength);
        if (ps.gapLength != 0 || (second == nullptr && ps.secondMacLength != 0)) return false;
        CContext *copy = CopyInto(rooms[i], mac.context);
        if (copy == nullptr) return false;
        zt::SecureWipe(copy->gamma, sizeof copy->gamma);
        const bool first = area->bytes[i].ForEach(ps.firstMacOffset, ps.firstMacLength, [&](BYTE *p, DWORD n) {
            return (cmac ? CContextGR3413Imit_O(ctx, p, n, copy, tables, 0)
                         : CContextG28147Imit_OLD(ctx, p, n, copy, tables, 0)) != FALSE;
        });
        if (!first) return false;
        before[i] = copy->loadBytes;
        lanes[i] = {copy, second, nullptr, ps.secondMacLength};
    }
    if (!zt::gost::RunLanes(ctx, mode, lanes, count, tables, PortableInstalled(ctx))) return false;
    for (DWORD i = 0; i < count; ++i) {
        std::memcpy(fed[i].gamma, lanes[i].context->gamma, sizeof fed[i].gamma);
        fed[i].processed = lanes[i].context->processed;
        fed[i].loaded = lanes[i].context->loadBytes - before[i];
    }
    return true;
}

// The second MAC regions side by side for a GOST 28147-89 MAC restarted for each packet. False (nothing
// touched) where the MAC or the layout is another.
bool MacsSideBySide(const PacketCall &call, const PacketArea *area, DWORD count, FedMac *fed) {
    _KV_CALL_CTX_ *ctx = call.ctx;
    CRYPT_HASH_OBJECT *hash = call.hash;
    if (!SideBySide(call, count) || hash == nullptr || hash->algId != CALG_G28147_IMIT ||
        (call.flags & kTagFresh) == 0 || (call.flags & kWholePrefixMac) != 0 ||
        ctx->provider->gostFunctions.cipherModes.CContextG28147Imit_OLD != CContextG28147Imit_OLD)
        return false;
    GostKeyParts mac{};
    if (!GostKeyPartsOf(static_cast<GostMac *>(hash->state)->key, &mac) || mac.context == nullptr ||
        mac.params == nullptr || mac.keyMeshing != 0)
        return false;
    return FeedMacsInLanes(call, area, count, mac, zt::gost::LaneMode::Imit28147, fed);
}

bool ManyPackets(const PacketCall &call, PacketArea *area, PacketEntry *entries, DWORD count, BOOL *final) {
    CContext *c = call.part->context;
    const bool ownIv = HasIv(call.flags);
    bool done[kMaxPackets] = {};
    for (DWORD i = 0; i < count; ++i) {
        PacketEntry &e = entries[i];
        // A list is counted by its entries in both directions.
        const bool list = (call.flags & kBufferList) != 0;
        const DWORD argument = list || call.direction == Direction::Encrypt ? e.bufferLength : e.length;
        area->bytes[i] = BytesOf(call.flags, e.data, argument);
        if (!InittPacketStruct(call.ctx, call.shape, call.flags, area->bytes[i], &e.length, e.bufferLength, final,
                               call.direction, &area->packets[i]) ||
            !PreparePacketIV(call, area->packets[i], area->bytes[i]))
            return false;
        if (ownIv) {
            std::memcpy(area->registers[i].state, c->state, sizeof area->registers[i].state);
            std::memcpy(area->registers[i].gamma, c->gamma, sizeof area->registers[i].gamma);
        }
        done[i] = true;
    }
    if (call.hash != nullptr && count == 0) return KVC_REFUSE(call.ctx, NTE_BAD_DATA);
    bool macOk[kMaxPackets] = {};
    bool ok = true;
    auto macPass = [&] {
        FedMac fed[kMaxPackets];
        const bool precomputed = MacsSideBySide(call, area, count, fed);
        for (DWORD i = 0; i < count; ++i) {
            macOk[i] = MacStep(call, area->packets[i], area->bytes[i], precomputed ? &fed[i] : nullptr);
            ok = ok && macOk[i];
        }
        zt::SecureWipe(fed, sizeof fed);
    };
    if (call.hash != nullptr && MacFirst(call)) macPass();
    // Decryption leaves a packet whose tag failed undecrypted.
    bool run[kMaxPackets] = {};
    for (DWORD i = 0; i < count; ++i) {
        run[i] = call.hash == nullptr || !MacFirst(call) || macOk[i];
        if (!run[i]) done[i] = false;
    }
    if (!EncryptSideBySide(call, area, count, run, done, &ok)) {
        int64_t setAside = 0;
        for (DWORD i = 0; i < count; ++i) {
            if (!run[i]) continue;
            if (ownIv) {
                std::memcpy(c->state, area->registers[i].state, sizeof area->registers[i].state);
                std::memcpy(c->gamma, area->registers[i].gamma, sizeof area->registers[i].gamma);
                setAside += c->processed;
                c->processed = 0;
            }
            done[i] = EncDecPacket(call, area->packets[i], area->bytes[i]);
            ok = ok && done[i];
        }
        if (ownIv) c->processed += setAside;
    }
    if (call.hash != nullptr && !MacFirst(call)) macPass();
    for (DWORD i = 0; i < count; ++i)
        if (done[i] && (call.hash == nullptr || macOk[i])) entries[i].status = 0;
    return ok;
}

// ---- Records side by side ----------------------------------------------------------------------------------
// Consecutive records of the CTR_OMAC TLS suites in one multi-packet call: a Magma or Kuznyechik key in CTR mode
// and a GOST R 34.13 CMAC restarted for each packet, the packets buffer lists without IVs of their own. Packet i
// is a message of its own under the key's IV plus i, run exactly as a one-packet call with that IV set would
// run it; the CMACs of all packets run side by side. The key's IV is left as the last packet's.

// The IV of the record i places after the one the key holds: big-endian addition over the IV's length.
void AdvanceIv(BYTE *iv, DWORD length, DWORD steps) {
    uint64_t carry = steps;
    for (DWORD i = length; i-- > 0 && carry != 0;) {
        carry += iv[i];
        iv[i] = static_cast<BYTE>(carry);
        carry >>= 8;
    }
}

// The CMACs of the packets side by side, or false (nothing touched) where the MAC's state does not allow it: a
// MAC that counts its key's load or meshes its key feeds its regions as a one-packet call would.
bool CmacsSideBySide(const PacketCall &call, const PacketArea *area, DWORD count, FedMac *fed) {
    CRYPT_HASH_OBJECT *hash = call.hash;
    if (count < 2 || !IsCmac(hash->algId) || (hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0 ||
        call.ctx->provider->gostFunctions.cipherModes.CContextGR3413Imit_O != CContextGR3413Imit_O)
        return false;
    const auto *state = static_cast<const GostMac *>(hash->state);
    GostKeyParts mac{};
    if (state->loadCheck != 0 || !GostKeyPartsOf(state->key, &mac) || mac.context == nullptr || mac.params == nullptr ||
        mac.keyMeshing != 0)
        return false;
    return FeedMacsInLanes(call, area, count, mac, zt::gost::LaneMode::Cmac, fed);
}

bool RecordsSideBySide(const PacketCall &call, PacketArea *area, PacketEntry *entries, DWORD count) {
    _KV_CALL_CTX_ *ctx = call.ctx;
    CRYPT_SESSION_KEY *part = call.part;
    CContext *c = part->context;
    if (call.hash == nullptr || !IsCmac(call.hash->algId) || part->activeOperation != 0 || count == 0 ||
        c->ivLength > sizeof c->iv)
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    for (DWORD i = 0; i < count; ++i) {
        PacketEntry &e = entries[i];
        BOOL final = TRUE;
        area->bytes[i] = BytesOf(call.flags, e.data, e.bufferLength);
        if (!InittPacketStruct(ctx, call.shape, call.flags, area->bytes[i], &e.length, e.bufferLength, &final,
                               call.direction, &area->packets[i]))
            return false;
    }
    BYTE base[sizeof c->iv];
    std::memcpy(base, c->iv, sizeof base);
    FedMac fed[kMaxPackets];
    const zt::WipeOnExit wipeFed(fed);
    const bool encrypt = call.direction == Direction::Encrypt;
    // Encryption MACs the plaintext before it is encrypted, decryption after.
    bool fedReady = encrypt && CmacsSideBySide(call, area, count, fed);
    bool ok = true;
    bool decrypted[kMaxPackets] = {};
    for (DWORD i = 0; i < count && ok; ++i) {
        const PacketStruct &ps = area->packets[i];
        std::memcpy(c->iv, base, sizeof base);
        AdvanceIv(c->iv, c->ivLength, i);
        ok = CheckMessageStart(ctx, call.container, call.key, part, call.hash, call.operation,
                               static_cast<DWORD>(call.direction), call.function) &&
             PreparePacketIV(call, ps, area->bytes[i]) &&
             (!encrypt || MacStep(call, ps, area->bytes[i], fedReady ? &fed[i] : nullptr)) &&
             EncDecPacket(call, ps, area->bytes[i]);
        decrypted[i] = ok;
        EndMessage(ctx, part, nullptr);
        c->messageCount += 1;
        if (ok && encrypt) entries[i].status = 0;
    }
    if (encrypt) return ok;
    // A record whose tag fails keeps no plaintext; the others are checked all the same, each status its own.
    fedReady = ok && CmacsSideBySide(call, area, count, fed);
    DWORD error = ok ? 0 : rGetLastError(ctx);
    for (DWORD i = 0; i < count; ++i) {
        if (!decrypted[i]) {
            area->bytes[i].Zero(area->packets[i].dataOffset, area->packets[i].dataLength);
            continue;
        }
        if (MacStep(call, area->packets[i], area->bytes[i], fedReady ? &fed[i] : nullptr))
            entries[i].status = 0;
        else if (error == 0)
            error = rGetLastError(ctx);
    }
    if (error != 0) return KVC_REFUSE(ctx, error);
    return true;
}

// The call after its checks: the key's message state, the packets, and the end of the message.
bool RunPackets(PacketCall &call, BOOL final, void *data, DWORD *length, DWORD bufferLength) {
    _KV_CALL_CTX_ *ctx = call.ctx;
    CRYPT_SESSION_KEY *part = call.part;
    if (!RefuseOtherOperation(ctx, part, call.operation, call.function)) return false;
    if ((call.flags & kMultiPacket) != 0 && IsRecordBatch(call.flags, call.key, part)) {
        // Every record is a whole message: its tag closes it.
        if ((call.flags & kPacketMode) == 0 || !final) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        PacketArea *area = MultiPacket_pm_Alloc(ctx, part);
        return area != nullptr ? RecordsSideBySide(call, area, static_cast<PacketEntry *>(data), *length)
                               : KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    const bool inProgress = (part->state & SESSION_STATE_IN_PROGRESS) != 0;
    const bool mgm = call.operation == KVC_OP_MGM;
    bool ok = true;
    if (part->activeOperation == 0) {
        // An MGM packet starts its own tag object; the MAC hash of other packets has its zero-length step here.
        ok = CheckMessageStart(ctx, call.container, call.key, part, mgm ? nullptr : call.hash, call.operation,
                               static_cast<DWORD>(call.direction), call.function);
    }
    if (ok && (call.flags & kPacketMode) == 0) ok = KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (ok && (call.flags & kMultiPacket) != 0) {
        if (part->keyMeshing != 0)
            ok = KVC_REFUSE(ctx, NTE_BAD_KEY);
        else if ((call.flags & kMixing) != 0)
            ok = KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        PacketArea *area = nullptr;
        if (ok) {
            area = call.threaded ? &call.copy->area : MultiPacket_pm_Alloc(ctx, part);
            if (area == nullptr) ok = KVC_REFUSE(ctx, NTE_NO_MEMORY);
        }
        if (ok) ok = ManyPackets(call, area, static_cast<PacketEntry *>(data), *length, &final);
    } else if (ok) {
        // The record of a mixing packet is stepped over; the caller gets the data length back as it gave it.
        const DWORD entered = *length;
        const bool mixing = (call.flags & kMixing) != 0;
        if (mixing) {
            ok = StartMixKey(call, &data, length, &bufferLength);
            call.flags &= ~kMixing;
        }
        if (ok) ok = OnePacket(call, data, length, bufferLength, &final);
        if (mixing) *length = entered;
    }
    if (call.threaded) return ok;
    const DWORD packets = (call.flags & kMultiPacket) != 0 ? *length : 1;
    if (final || (!ok && (inProgress || (part->state & SESSION_STATE_IN_PROGRESS) != 0))) {
        // An encryption whose IVs are drawn draws the key's next IV as well.
        const bool draw = call.direction == Direction::Encrypt && (call.flags & kIvDrawn) != 0;
        EndMessage(ctx, part, draw ? SessionKeyGenerator(ctx, call.container) : nullptr);
        if (final) part->context->messageCount += packets;
    }
    part->activeOperation = ok && !final ? call.operation : 0;
    return ok;
}

bool GostPackets(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                 BOOL final, DWORD flags, void *data, DWORD *length, DWORD bufferLength, Direction direction) {
    if (!CheckGostPacketRestrictions(ctx, key, flags, data, length, bufferLength, direction)) return false;
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part->mode == SESSION_MODE_MGM) {
        if (!CheckMgmFlags(ctx, part, flags, final)) return false;
        flags |= kMacAfterEncryption;
    } else if (!CheckPacketKeyLoadConstraints(ctx, part, data, *length, flags, direction, final)) {
        return false;
    }
    const bool threaded = (flags & kMultiThreaded) != 0;
    ThreadCopy copy;
    copy.duplicated = copy.hash.duplicated = false;
    if (threaded) {
        const bool meshingAllowed = part->keyMeshing == 0 || (part->keyMeshing == 1 && (flags & kMixing) != 0);
        const bool usable = (flags & kPacketMode) != 0 && HasIv(flags) && final && meshingAllowed;
        PRSGenerator *generator = SessionKeyGenerator(ctx, container);
        if (!usable || !FillThreadTempCipherData(ctx, generator, key, flags, &copy) ||
            (hash != nullptr && !FillThreadTempHashData(ctx, generator, hash, flags, &copy.hash))) {
            DestroyThreadKeys(ctx, &copy);
            return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        }
    }
    DWORD operation = 0;
    if (!GostOperation(ctx, key, hash, direction == Direction::Encrypt, &part, &operation)) return false;
    PacketCall call{
        ctx,
        container,
        key,
        threaded ? &copy.part : part,
        operation == KVC_OP_MGM ? part->macHash : (threaded && hash != nullptr ? &copy.hash.hash : hash),
        flags,
        operation,
        direction,
        threaded,
        direction == Direction::Encrypt ? "EncryptMultipacketOrMultithreadedData"
                                        : "DecryptMultipacketOrMultithreadedData",
        PacketKey{false, IsBlockMode(part->mode), operation == KVC_OP_MGM, CContextBlockLength(part->context->algId)},
        &copy};
    const bool ok = RunPackets(call, final, data, length, bufferLength);
    if (threaded) {
        UpdateKeyLoadNoKeyWLock(part->context, copy, (flags & kMultiPacket) != 0 ? *length : 1);
        if (hash != nullptr) UpdateHashKeyLoadNoKeyWLock(copy.hash);
        DestroyThreadKeys(ctx, &copy);
        zt::SecureWipe(&copy, sizeof copy);
    }
    return ok;
}

bool Dispatch(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
              BOOL final, DWORD flags, BYTE *data, DWORD *length, DWORD bufferLength, Direction direction) {
    if (key != nullptr && zt::alg::IsForeignCipher(key->header.algId)) {
        const EvpKey *part = ForeignSessionPart(key);
        if (part != nullptr && zt::alg::IsAes(part->algId) && part->mode == FOREIGN_MODE_GCM)
            return ProcessPacketAEAD(ctx, key, hash, final, flags, data, length, bufferLength, direction);
        return ForeignPacket(ctx, container, key, hash, final, flags, data, length, bufferLength, direction);
    }
    // An RSA exchange key has no packets: its encryption reads the flags itself (OAEP or none).
    if (key != nullptr && key->header.algId == CALG_RSA_KEYX)
        return direction == Direction::Encrypt
                   ? EncryptRsa(ctx, container, key, hash, final, flags, data, length, bufferLength) != FALSE
                   : DecryptRsa(ctx, container, key, hash, final, flags, data, length) != FALSE;
    return GostPackets(ctx, container, key, hash, final, flags, data, length, bufferLength, direction);
}

}  // namespace

}  // namespace zt::provider::packets

using zt::provider::packets::Direction;

extern "C" {

BOOL EncryptMultipacketOrMultithreadedData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                           CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags, BYTE *data, DWORD *length,
                                           DWORD bufferSize) {
    return zt::provider::packets::Dispatch(ctx, container, key, hash, final, flags, data, length, bufferSize,
                                           Direction::Encrypt)
               ? TRUE
               : FALSE;
}

BOOL DecryptMultipacketOrMultithreadedData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                           CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags, BYTE *data,
                                           DWORD *length) {
    return zt::provider::packets::Dispatch(ctx, container, key, hash, final, flags, data, length, 0, Direction::Decrypt)
               ? TRUE
               : FALSE;
}

}  // extern "C"
