// The single MGM packet of the encryption entry points: a clear header that is the associated data, the data
// encrypted in place and a tag of one block, computed over the header and the ciphertext by the key's MGM
// tag object. Decryption checks the tag before it decrypts anything. Every other packet form answers
// NTE_BAD_FLAGS.
// OpenSSL's names come before the CryptoAPI's, whose X509_NAME would otherwise replace OpenSSL's type.
#include <gost/foreign.h>

#include <cstring>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "block_gost.h"
#include "hash_state.h"
#include "provider/compare.h"
#include "provider/hmac.h"

using zt::provider::Fail;
using namespace zt::provider;

namespace {

constexpr DWORD kNotInPackets = 0x1;
constexpr DWORD kWholePrefixMac = 0x8;
constexpr DWORD kMacAfterEncryption = 0x10;
constexpr DWORD kMultiPacket = 0x20;
constexpr DWORD kIvGenerated = 0x100;
constexpr DWORD kIvGiven = 0x200;
constexpr DWORD kTagRunning = 0x400;
constexpr DWORD kTrailerMask = 0xFF0000;
constexpr DWORD kTrailerInside = 0xFF0000;
constexpr DWORD kHashRestart = 11;
constexpr DWORD kKeyNoValue = 0x400;

// The combinations no packet may have.
bool FlagsCombine(DWORD flags) {
    const bool tagBit = (flags & (kTagRunning | KVC_PACKET_TAG_FRESH)) != 0;
    if ((flags & kNotInPackets) != 0) return false;
    if ((flags & kIvGenerated) != 0 && (flags & kIvGiven) != 0) return false;
    if ((flags & kTagRunning) != 0 && (flags & KVC_PACKET_TAG_FRESH) != 0) return false;
    if (tagBit != (KVC_PACKET_TAG_WORDS(flags) != 0)) return false;
    if ((flags & kTrailerMask) == kTrailerInside && !tagBit) return false;
    return true;
}

bool IsGostPacketAlgId(ALG_ID algId) {
    return algId == CALG_G28147 || algId == 0x6626 || algId == 0x662D || algId == CALG_GR3412_2015_M ||
           algId == CALG_GR3412_2015_K;
}

// The checks of every GOST packet call before its key is used.
bool CheckPacket(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD flags, const BYTE *data, DWORD *length) {
    if (length == nullptr || key == nullptr) return Fail(ctx, NTE_BAD_FLAGS);
    if (data == nullptr) return Fail(ctx, NTE_BAD_DATA);
    if (!FlagsCombine(flags)) return Fail(ctx, NTE_BAD_FLAGS);
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr || (key->flags & kKeyNoValue) != 0) return Fail(ctx, NTE_BAD_KEY);
    if (!IsGostPacketAlgId(key->header.algId)) return Fail(ctx, NTE_BAD_ALGID);
    if ((flags & (kMultiPacket | kIvGenerated | kIvGiven | 0x4)) != 0 && key->header.algId != CALG_G28147)
        return Fail(ctx, NTE_INVALID_PARAMETER);
    // What the MGM packet can carry: packet mode, a header, a fresh tag of one block.
    if ((flags & KVC_PACKET_MODE) == 0 || part->mode != SESSION_MODE_MGM) return Fail(ctx, NTE_BAD_FLAGS);
    if ((flags & (kTrailerMask | kTagRunning | kWholePrefixMac)) != 0) return Fail(ctx, NTE_BAD_FLAGS);
    const DWORD known = KVC_PACKET_MODE | KVC_PACKET_TAG_FRESH | 0xF000u | 0xFF000000u | kMacAfterEncryption;
    if ((flags & ~known) != 0 || (flags & KVC_PACKET_TAG_FRESH) == 0) return Fail(ctx, NTE_BAD_FLAGS);
    if (KVC_PACKET_TAG_WORDS(flags) * 4 != CContextBlockLength(part->context->algId)) return Fail(ctx, NTE_BAD_FLAGS);
    return true;
}

bool Restart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *mac) {
    const DWORD restart = 0;
    return SetHashParam(ctx, container, mac, kHashRestart, reinterpret_cast<const BYTE *>(&restart)) != FALSE;
}

// Feeds the header and the ciphertext to the MGM tag object and reads the tag: written after the ciphertext on
// encryption, compared with the packet's on decryption.
bool HashPacket(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *mac, bool encrypt, BYTE *packet,
                DWORD header, DWORD dataLength, DWORD tagLength) {
    const auto *state = static_cast<const GostMac *>(mac->state);
    if (state->associatedClosed != 0 && header != 0) return Fail(ctx, NTE_BAD_HASH_STATE);
    bool ok = Restart(ctx, container, mac) && HashData(ctx, mac, packet, header) && MGM_FinalizeAuthData(ctx, mac) &&
              HashData(ctx, mac, packet + header, dataLength);
    if (!ok) return Fail(ctx, NTE_FAIL);
    BYTE value[16] = {};
    DWORD valueLength = 0;
    if (!GetHashParam_HP_HASHVAL(ctx, container, mac, nullptr, &valueLength) || valueLength < tagLength ||
        valueLength > sizeof value || !GetHashParam_HP_HASHVAL(ctx, container, mac, value, &valueLength))
        return Fail(ctx, NTE_BAD_HASH_STATE);
    BYTE *tag = packet + header + dataLength;
    if (encrypt) {
        std::memcpy(tag, value, tagLength);
    } else if (CmpMemory(tag, value, tagLength) != CMP_MEMORY_EQUAL) {
        ok = Fail(ctx, NTE_BAD_HASH);
    }
    zt::SecureWipe(value, sizeof value);
    return ok;
}

bool ProcessMgmPacket(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                      BOOL final, DWORD flags, BYTE *data, DWORD *length, DWORD bufferSize, bool encrypt) {
    if (!CheckPacket(ctx, key, flags, data, length)) return false;
    if (!final) return Fail(ctx, NTE_BAD_FLAGS);
    CRYPT_SESSION_KEY *part = nullptr;
    DWORD operation = 0;
    if (!GostOperation(ctx, key, hash, encrypt, &part, &operation)) return false;
    const char *function = encrypt ? "EncryptMultipacketOrMultithreadedData" : "DecryptMultipacketOrMultithreadedData";
    if (!RefuseOtherOperation(ctx, part, operation, function)) return false;
    const bool inProgress = (part->state & SESSION_STATE_IN_PROGRESS) != 0;
    bool ok = true;
    const DWORD packetLength = encrypt ? bufferSize : *length;
    if (encrypt && packetLength != *length) {
        *length = packetLength;
        ok = Fail(ctx, NTE_BAD_LEN);
    }
    const DWORD header = KVC_PACKET_HEADER(flags);
    const DWORD tagLength = KVC_PACKET_TAG_WORDS(flags) * 4;
    if (ok && packetLength < header + tagLength) ok = Fail(ctx, NTE_BAD_DATA);
    const DWORD dataLength = ok ? packetLength - header - tagLength : 0;
    if (ok && part->activeOperation == 0)
        ok = BeginMessage(ctx, container, key, part, nullptr, operation,
                          encrypt ? KVC_DIRECTION_ENCRYPT : KVC_DIRECTION_DECRYPT, function);
    if (encrypt) {
        if (ok) ok = RunMode(ctx, part, data + header, dataLength, operation);
        if (ok) ok = HashPacket(ctx, container, part->macHash, true, data, header, dataLength, tagLength);
    } else {
        // Nothing is decrypted under a tag that does not match.
        if (ok) ok = HashPacket(ctx, container, part->macHash, false, data, header, dataLength, tagLength);
        if (ok) ok = RunMode(ctx, part, data + header, dataLength, operation);
    }
    if (ok || inProgress || (part->state & SESSION_STATE_IN_PROGRESS) != 0) {
        EndMessage(ctx, part, nullptr);
        if (ok) ++part->context->messageCount;
    }
    return ok;
}

}  // namespace

extern "C" {

BOOL EncryptMultipacketOrMultithreadedData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                           CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags, BYTE *data, DWORD *length,
                                           DWORD bufferSize) {
    if (key != nullptr && IsForeignSessionAlgId(key->header.algId)) return Refused(ctx, NTE_BAD_FLAGS);
    return ProcessMgmPacket(ctx, container, key, hash, final, flags, data, length, bufferSize, true) ? TRUE : FALSE;
}

BOOL DecryptMultipacketOrMultithreadedData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                           CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags, BYTE *data,
                                           DWORD *length) {
    if (key != nullptr && IsForeignSessionAlgId(key->header.algId)) return Refused(ctx, NTE_BAD_FLAGS);
    return ProcessMgmPacket(ctx, container, key, hash, final, flags, data, length, 0, false) ? TRUE : FALSE;
}

}  // extern "C"
