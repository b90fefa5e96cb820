// The packet form of encryption and decryption: the packet flags, the caller's buffer and packet entries, the
// bytes of one packet (a buffer or a list of buffer entries) with its regions located by offset, the parsed
// packet (PacketStruct), the per-packet area of multi-packet calls and the private copies of multi-threaded
// calls; the steps that the GOST, foreign and AEAD packets share.
#pragma once

// OpenSSL's names come before the CryptoAPI's, whose X509_NAME would otherwise replace OpenSSL's type.
#include <gost/foreign.h>

#include <cstddef>
#include <cstdint>

#include "provider/hash_state.h"
#include "provider/block_encrypt.h"

namespace zt::provider::packets {

// ---- Flags -------------------------------------------------------------------------------------------------

constexpr DWORD kNotInPackets = 0x1;
constexpr DWORD kBufferList = 0x2;
constexpr DWORD kMixing = 0x4;
constexpr DWORD kWholePrefixMac = 0x8;
constexpr DWORD kMacAfterEncryption = 0x10;
constexpr DWORD kMultiPacket = 0x20;
constexpr DWORD kMultiThreaded = 0x40;
constexpr DWORD kPacketMode = KVC_PACKET_MODE;
constexpr DWORD kIvDrawn = 0x100;
constexpr DWORD kIvGiven = 0x200;
constexpr DWORD kTagRunning = 0x400;
constexpr DWORD kTagFresh = KVC_PACKET_TAG_FRESH;
constexpr DWORD kTrailerInside = 0xFF;
constexpr DWORD kMaxPackets = 16;
constexpr DWORD kIvBytes = 8;

inline DWORD TagLength(DWORD flags) { return KVC_PACKET_TAG_WORDS(flags) * 4; }
inline DWORD TrailerField(DWORD flags) { return (flags >> 16) & 0xFF; }
inline DWORD HeaderLength(DWORD flags) { return KVC_PACKET_HEADER(flags); }
inline bool HasTagBit(DWORD flags) { return (flags & (kTagRunning | kTagFresh)) != 0; }
inline bool HasIv(DWORD flags) { return (flags & (kIvDrawn | kIvGiven)) != 0; }

// The combinations no packet call may have.
bool FlagsCombine(DWORD flags);

// ---- The caller's records ----------------------------------------------------------------------------------

// One buffer of a packet given as a list (flag 0x2); of the length only the low 32 bits count.
struct BufferEntry {
    BYTE *data;
    uint64_t length;
};
static_assert(sizeof(BufferEntry) == 16);

// One packet of a packet array (flag 0x20).
struct PacketEntry {
    void *data;  // the packet's buffer, or its buffer entries with flag 0x2
    DWORD length;  // in: the length to process; out: as the data length of a single packet
    DWORD bufferLength;  // the buffer's size, or the number of buffer entries
    DWORD status;  // 1 from the caller; 0 once the packet (and its MAC) succeeded
    DWORD unused;
};
static_assert(sizeof(PacketEntry) == 24 && offsetof(PacketEntry, status) == 16);

// The bytes of one packet: a single buffer, or the concatenation of a list of buffer entries. Regions are
// located by their offset in that concatenation and may cross entries.
class PacketBytes {
public:
    static PacketBytes Single(BYTE *data, DWORD length);
    static PacketBytes List(BufferEntry *entries, DWORD count);

    bool IsList() const { return entries_ != nullptr; }
    DWORD Count() const { return IsList() ? count_ : 1; }
    BYTE *EntryData(DWORD i) const { return IsList() ? entries_[i].data : single_; }
    DWORD EntryLength(DWORD i) const { return IsList() ? static_cast<DWORD>(entries_[i].length) : singleLength_; }
    // Sets the length of a buffer entry (the caller's list); a single buffer's length is the caller's argument.
    void SetEntryLength(DWORD i, DWORD length) const;
    // The sum of the entry lengths (more than 32 bits of them fail the parse).
    uint64_t Total() const;
    // Whether [offset, offset + length) lies within the bytes and every entry on the way has a buffer.
    bool Covers(uint64_t offset, uint64_t length) const;
    // Calls piece(pointer, length) for each contiguous piece of [offset, offset + length) in order; false when a
    // piece fails or the region runs past the bytes.
    template <typename Piece>
    bool ForEach(uint64_t offset, uint64_t length, Piece piece) const {
        uint64_t start = 0;
        for (DWORD i = 0; i < Count() && length != 0; ++i) {
            const uint64_t entryLength = EntryLength(i);
            if (offset < start + entryLength) {
                const uint64_t at = offset - start;
                const uint64_t take = entryLength - at < length ? entryLength - at : length;
                if (EntryData(i) == nullptr || !piece(EntryData(i) + at, static_cast<DWORD>(take))) return false;
                offset += take;
                length -= take;
            }
            start += entryLength;
        }
        return length == 0;
    }
    bool Read(uint64_t offset, BYTE *out, DWORD length) const;
    bool Write(uint64_t offset, const BYTE *in, DWORD length) const;
    // Moves length bytes from one offset to another as memmove does.
    bool Move(uint64_t from, uint64_t to, DWORD length) const;
    // Zeroes a region (the plaintext of a packet whose tag failed).
    void Zero(uint64_t offset, uint64_t length) const;

private:
    BYTE *single_ = nullptr;
    DWORD singleLength_ = 0;
    BufferEntry *entries_ = nullptr;
    DWORD count_ = 0;
};

// ---- The parsed packet -------------------------------------------------------------------------------------

// One packet's regions as offsets in its bytes. Where the packet record of the engine's interface keeps an entry
// index and an offset within that entry for the list form, PacketBytes finds both from the one offset.
struct PacketStruct {
    DWORD packetLength;  // L
    DWORD header;  // H
    DWORD ivLength;  // I
    DWORD trailer;  // T (0 when the trailer field is 255)
    DWORD ivOffset;
    DWORD dataOffset;
    DWORD dataLength;  // D
    DWORD firstMacOffset;  // always 0: the header, or the whole prefix with flag 0x8
    DWORD firstMacLength;
    DWORD secondMacOffset;  // right after the IV
    DWORD secondMacLength;
    DWORD tagOffset;
    DWORD tagLength;  // M
    DWORD paddingOffset;  // foreign block modes, encryption: right after the data
    DWORD paddingRoom;
    DWORD gapOffset;  // bytes the MAC regions skip: the padding of a decrypted packet not yet cut off
    DWORD gapLength;
};

enum class Direction { Encrypt = KVC_DIRECTION_ENCRYPT, Decrypt = KVC_DIRECTION_DECRYPT };

// The kind of key a packet is parsed for: what decides its length rules and the modes of the list form.
struct PacketKey {
    bool foreign;  // a foreign cipher: the buffer may be longer than the data (padding room)
    bool blockMode;  // GOST CBC, ECB or mode 31; foreign CBC or ECB
    bool aead;  // MGM or GCM: the data region may be empty in the list form
    DWORD blockLength;
};

// Parses one packet; encryption checks the lengths against the data length (which it sets to the packet's
// length when they disagree). A packet with an IV sets *final.
bool InittPacketStruct(_KV_CALL_CTX_ *ctx, const PacketKey &key, DWORD flags, const PacketBytes &bytes, DWORD *length,
                       DWORD bufferLength, BOOL *final, Direction direction, PacketStruct *ps);

// Copies the 8-byte IV between the packet and the cipher context: read = from the packet into the context.
bool PackPacketIVInternal(CContext *context, const PacketBytes &bytes, const PacketStruct &ps, bool read);

// A GOST MAC's cipher register after a packet's second MAC region, computed beforehand side by side with the
// other packets of a multi-packet call: the register, the stream position and the bytes counted into the
// key's load, which the MAC's context takes in place of being fed the region.
struct FedMac {
    BYTE gamma[16];
    int64_t processed;
    int64_t loaded;
};

// Feeds the packet's MAC regions to the hash and writes (encryption) or checks (decryption) its tag, with the
// restart rules of flags 0x400 and 0x800; with fed, the second region's register is taken from it.
bool HashPacket(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD flags,
                Direction direction, const PacketStruct &ps, const PacketBytes &bytes, const FedMac *fed = nullptr);

// The bytes of a packet argument: a buffer of length bytes, or with flag 0x2 a list of that many entries.
PacketBytes BytesOf(DWORD flags, void *data, DWORD length);

// ---- Multi-packet calls ------------------------------------------------------------------------------------

// The registers of a packet with its own IV, prepared before any packet runs.
struct SavedRegisters {
    BYTE state[16];
    BYTE gamma[16];
};

// The per-packet state of a multi-packet call: a block of its own that the session key owns (or a part of the
// thread copy), so that no cipher context ever moves to make room for it.
struct PacketArea {
    PacketStruct packets[kMaxPackets];
    PacketBytes bytes[kMaxPackets];
    SavedRegisters registers[kMaxPackets];
};

// ---- Foreign and AEAD packets ------------------------------------------------------------------------------

bool ForeignPacket(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                   BOOL final, DWORD flags, BYTE *data, DWORD *length, DWORD bufferLength, Direction direction);
bool ProcessPacketAEAD(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash, BOOL final, DWORD flags,
                       BYTE *data, DWORD *length, DWORD bufferLength, Direction direction);

// ---- Multi-threaded calls ----------------------------------------------------------------------------------

// Room for a cipher context without an extension area (a context cannot be a member: its area is a flexible
// array).
struct ContextRoom {
    alignas(CContext) BYTE bytes[sizeof(CContext)];
    CContext *get() { return reinterpret_cast<CContext *>(bytes); }
    const CContext *get() const { return reinterpret_cast<const CContext *>(bytes); }
};

// A copy of a cipher context (sharing its key material) without its counters, which the copy counts from
// zero: other threads may add to the original's while it is copied. False for a context with an appended
// area, which a room cannot hold.
bool CopyContext(const CContext *from, CContext *to);

// A private copy of a MAC hash for one call: the object, its state and, for a GOST 28147-89 MAC, its key with
// the key's cipher context. Nothing in it is allocated; the key material is the original's.
struct HashCopy {
    CRYPT_HASH_OBJECT hash;
    GostMac mac;
    CRYPT_KEY_OBJECT macKey;
    CRYPT_SESSION_KEY macPart;
    ContextRoom macContext;
    Gr3411Hash gr3411;
    HContext gr3411Context;
    BYTE ownedBlock[GR3411_BLOCK];
    const CRYPT_HASH_OBJECT *original;
    bool duplicated;  // the MAC key's material is the copy's own
};

// The private copy of a session key's cipher state for one multi-threaded call.
struct ThreadCopy {
    CRYPT_KEY_OBJECT key;
    CRYPT_SESSION_KEY part;
    ContextRoom context;
    HashCopy hash;
    PacketArea area;
    bool duplicated;  // the key material is the copy's own
};

// Builds the copies; false (and the caller fails with NTE_BAD_FLAGS) when the hash is of another algorithm or
// its key meshes without mixing. With mixing (0x4) the copies get duplicates of the key material, which the
// call re-keys, else they share the original's; DestroyThreadKeys ends the duplicates.
bool FillThreadTempCipherData(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_KEY_OBJECT *key, DWORD flags,
                              ThreadCopy *copy);
bool FillThreadTempHashData(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_HASH_OBJECT *hash, DWORD flags,
                            HashCopy *copy);
void DestroyThreadKeys(_KV_CALL_CTX_ *ctx, ThreadCopy *copy);
// Adds the copies' counts to the key and the MAC key with atomic additions.
void UpdateKeyLoadNoKeyWLock(CContext *context, const ThreadCopy &copy, DWORD packets);
void UpdateHashKeyLoadNoKeyWLock(const HashCopy &copy);

}  // namespace zt::provider::packets
