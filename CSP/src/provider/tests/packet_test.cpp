// Packet encryption through the provider's forwarders: GOST 28147-89 packets in counter and CFB modes with
// their MAC tags against OpenSSL's GOST engine over the same regions; buffer lists against one buffer; packet
// arrays of 16 and 17; altered tags; AES-CBC with an HMAC tag and AES-GCM packets against OpenSSL; eight
// threads on one key; the refusals of the flag checks.
// OpenSSL first: its names collide with the CryptoAPI header's. The engine's parameter command is OpenSSL 1.1's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gost/foreign.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/block_encrypt.h"
#include "provider/handles.h"
#include "provider/provider.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::PeerCipher;
using zt::gost::testing::PeerDigest;
using zt::gost::testing::ToHex;
using zt::gost::testing::Vector;
using zt::gost::testing::VectorsOf;
using zt::provider::testing::AcquireVerify;
using zt::provider::testing::KeyOfValue;
using zt::provider::testing::Random;
using zt::provider::testing::Table;

namespace {

constexpr const char *kKorvelA = "1.2.643.2.2.31.1";
constexpr DWORD kList = 0x2, kWhole = 0x8, kMacAfter = 0x10, kArray = 0x20, kThreads = 0x40, kMode = 0x80;
constexpr DWORD kIvDrawn = 0x100, kIvGiven = 0x200, kRunning = 0x400, kFresh = 0x800;

DWORD Tag(DWORD words) { return words << 12; }
DWORD Trailer(DWORD t) { return t << 16; }
DWORD Header(DWORD h) { return h << 24; }

// The regions of a packet of length L under flags (as the caller lays them out).
struct Layout {
    size_t H, I, T, M, D, L;
    bool inside;
    Layout(DWORD flags, size_t L) : L(L) {
        H = flags >> 24;
        I = (flags & (kIvDrawn | kIvGiven)) != 0 ? 8 : 0;
        inside = ((flags >> 16) & 0xFF) == 0xFF;
        T = inside ? 0 : (flags >> 16) & 0xFF;
        M = ((flags >> 12) & 0xF) * 4;
        D = inside ? L - H - I : L - H - I - T - M;
    }
    Bytes MacInput(DWORD flags, const Bytes &p) const {
        if ((flags & kWhole) != 0) return Bytes(p.begin(), p.end() - static_cast<long>(M));
        Bytes in(p.begin(), p.begin() + static_cast<long>(H));
        in.insert(in.end(), p.begin() + static_cast<long>(H + I), p.end() - static_cast<long>(M));
        return in;
    }
};

// The packet the engine makes of a plaintext packet (its IV in place): the MAC of the regions, restarted for
// each packet with 0x800, running on with 0x400, before or after the cipher over the data region.
Bytes PeerPacket(DWORD flags, const char *cipher, const Bytes &key, const Bytes &iv, PeerDigest &mac, Bytes p) {
    const Layout l(flags, p.size());
    auto tag = [&] {
        if ((flags & kFresh) != 0) mac.Restart();
        const Bytes in = l.MacInput(flags, p);
        mac.Update(in.data(), in.size());
        const Bytes value = mac.Value();
        std::copy(value.begin(), value.begin() + static_cast<long>(l.M), p.end() - static_cast<long>(l.M));
    };
    auto encrypt = [&] { PeerCipher(cipher, key, iv).Update(p.data() + l.H + l.I, l.D); };
    if ((flags & kMacAfter) != 0) {
        encrypt();
        tag();
    } else {
        tag();
        encrypt();
    }
    return p;
}

class Packets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_));
    }
    void TearDown() override {
        for (HCRYPTHASH_CSP hash : hashes_) Table()->CPDestroyHash(prov_, hash);
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }
    HCRYPTKEY_CSP Key(ALG_ID algId, const Bytes &value, ALG_ID hashAlgId = CALG_GR3411_2012_256) {
        keys_.push_back(KeyOfValue(prov_, algId, value, hashAlgId));
        return keys_.back();
    }
    void SetWord(HCRYPTKEY_CSP key, DWORD param, DWORD value) {
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&value), 0))
            << std::hex << GetLastError() << " param " << std::dec << param;
    }
    // A GOST 28147-89 key on the engine's set Korvel-A in the mode given, with the IV given.
    // Packet arrays and threads need a key without key meshing.
    HCRYPTKEY_CSP Gost(const Bytes &value, DWORD mode, const Bytes &iv, DWORD meshing = 1) {
        const HCRYPTKEY_CSP key = Key(CALG_G28147, value);
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_CIPHEROID, reinterpret_cast<const BYTE *>(kKorvelA), 0));
        SetWord(key, KP_MODE, mode);
        SetWord(key, KP_KEY_MESHING, meshing);
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
        return key;
    }
    // A MAC hash: GOST 28147-89 MAC (0x801F) on a key of the value given and the set Korvel-A, or a
    // GOST R 34.11-94 hash (0x801E).
    HCRYPTHASH_CSP Mac(ALG_ID algId, const Bytes &value = {}, DWORD meshing = 1) {
        HCRYPTHASH_CSP hash = 0;
        const HCRYPTKEY_CSP key = algId == CALG_G28147_IMIT ? Key(CALG_G28147, value) : 0;
        if (key != 0) SetWord(key, KP_KEY_MESHING, meshing);
        EXPECT_TRUE(Table()->CPCreateHash(prov_, algId, key, 0, &hash)) << std::hex << GetLastError();
        if (algId == CALG_G28147_IMIT) {
            EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_OID, reinterpret_cast<const BYTE *>(kKorvelA), 0));
        }
        hashes_.push_back(hash);
        return hash;
    }
    // One call: 0 on success, else the error.
    DWORD Encrypt(HCRYPTKEY_CSP key, HCRYPTHASH_CSP hash, DWORD flags, void *data, DWORD *length, DWORD buffer,
                  BOOL final = TRUE) {
        SetLastError(0);
        return Table()->CPEncrypt(prov_, key, hash, final, flags, static_cast<BYTE *>(data), length, buffer)
                   ? 0
                   : GetLastError();
    }
    DWORD Decrypt(HCRYPTKEY_CSP key, HCRYPTHASH_CSP hash, DWORD flags, void *data, DWORD *length, BOOL final = TRUE) {
        SetLastError(0);
        return Table()->CPDecrypt(prov_, key, hash, final, flags, static_cast<BYTE *>(data), length) ? 0
                                                                                                     : GetLastError();
    }
    DWORD Encrypt(HCRYPTKEY_CSP key, HCRYPTHASH_CSP hash, DWORD flags, Bytes &p) {
        DWORD length = static_cast<DWORD>(p.size());
        return Encrypt(key, hash, flags, p.data(), &length, length);
    }
    DWORD Decrypt(HCRYPTKEY_CSP key, HCRYPTHASH_CSP hash, DWORD flags, Bytes &p) {
        DWORD length = static_cast<DWORD>(p.size());
        return Decrypt(key, hash, flags, p.data(), &length);
    }
    // The cipher context behind a key handle, to read its counters.
    const CContext *Context(HCRYPTKEY_CSP key) {
        _KV_CALL_CTX_ ctx;
        rInitCallCtx(&ctx, KvGetDefaultCSP());
        void *object = KvCSPGetHandle(&ctx, static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
        if (object == nullptr) return nullptr;
        KvCSPReleaseHandle(&ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
        return GostSessionPart(static_cast<CRYPT_KEY_OBJECT *>(object))->context;
    }

    HCRYPTPROV_CSP prov_ = 0;
    std::vector<HCRYPTKEY_CSP> keys_;
    std::vector<HCRYPTHASH_CSP> hashes_;
    std::mt19937 rng_{20261215};
};

// ---- GOST 28147-89 against the engine ------------------------------------------------------------------------

class GostPackets : public Packets {
protected:
    void SetUp() override {
        ZT_NEED_GOST_ENGINE();
        Packets::SetUp();
        // gost89-cnt always runs on Korvel-A; gost89 takes the engine's setting, made the same here.
        ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", kKorvelA, 0), 1);
    }
    // Encrypts a plaintext packet with a fresh key and MAC and checks it against the engine, then decrypts it
    // with another key of the same value; the ciphertext packet.
    Bytes CheckOne(DWORD flags, DWORD mode, ALG_ID macAlg, const Bytes &plain) {
        const Bytes value = Random(32, rng_), macValue = Random(32, rng_), keyIv = Random(8, rng_);
        const Layout l(flags, plain.size());
        Bytes ours = plain;
        EXPECT_EQ(Encrypt(Gost(value, mode, keyIv), Mac(macAlg, macValue), flags, ours), 0u) << std::hex << flags;
        // The IV the packet carries (drawn by the call with 0x100), else the key's.
        const Bytes iv =
            l.I != 0 ? Bytes(ours.begin() + static_cast<long>(l.H), ours.begin() + static_cast<long>(l.H + 8)) : keyIv;
        Bytes withIv = plain;
        std::copy(iv.begin(), iv.end(), withIv.begin() + static_cast<long>(l.H));
        if (l.I == 0) withIv = plain;
        PeerDigest mac(macAlg == CALG_G28147_IMIT ? "gost-mac" : "md_gost94",
                       macAlg == CALG_G28147_IMIT ? macValue : Bytes{});
        EXPECT_EQ(ToHex(ours), ToHex(PeerPacket(flags, mode == 3 ? "gost89-cnt" : "gost89", value, iv, mac, withIv)))
            << std::hex << flags << " mode " << mode;
        Bytes back = ours;
        EXPECT_EQ(Decrypt(Gost(value, mode, keyIv), Mac(macAlg, macValue), flags, back), 0u) << std::hex << flags;
        EXPECT_EQ(ToHex(Bytes(back.begin(), back.end() - static_cast<long>(l.M))),
                  ToHex(Bytes(withIv.begin(), withIv.end() - static_cast<long>(l.M))));
        return ours;
    }
};

// The 64-byte packet of flags 0x04002990 (4 header bytes, an 8-byte IV drawn, 44 data bytes, an 8-byte tag of
// a GOST R 34.11-94 value after encryption), with the trailer value 255 and with flag 0x8; then layouts drawn
// at random over both modes, both MACs and every flag of the layout.
TEST_F(GostPackets, AgreeWithTheEngine) {
    for (DWORD flags : {0x04002990u, 0x04FF2990u, 0x04002998u}) {
        for (DWORD mode : {3u, 4u}) CheckOne(flags, mode, 0x801E, Random(64, rng_));
    }
    for (int round = 0; round < 40; ++round) {
        const ALG_ID macAlg = round % 2 == 0 ? CALG_G28147_IMIT : CALG_GR3411;
        const DWORD words = macAlg == CALG_G28147_IMIT ? 1 : 1 + rng_() % 8;
        const DWORD trailer = rng_() % 4 == 0 ? 0xFF : rng_() % 7;
        const DWORD iv = std::vector<DWORD>{0, kIvDrawn, kIvGiven}[rng_() % 3];
        const DWORD flags = Header(rng_() % 12) | Trailer(trailer) | Tag(words) | kMode | iv |
                            (rng_() % 2 == 0 ? kRunning : kFresh) | (rng_() % 2 == 0 ? kWhole : 0) |
                            (rng_() % 2 == 0 ? kMacAfter : 0);
        const Layout empty(flags, 0);
        const size_t length = empty.H + empty.I + empty.T + empty.M + 1 + rng_() % 300;
        CheckOne(flags, round % 4 < 2 ? 3 : 4, macAlg, Random(length, rng_));
    }
}

// A running MAC (0x400) goes on across the packets of a message, each packet its own call.
TEST_F(GostPackets, RunningTagsSpanPackets) {
    const Bytes value = Random(32, rng_), macValue = Random(32, rng_), iv = Random(8, rng_);
    const DWORD flags = Header(5) | Tag(1) | kMode | kRunning | kIvGiven;
    const HCRYPTKEY_CSP key = Gost(value, 3, iv);
    const HCRYPTHASH_CSP hash = Mac(0x801F, macValue);
    PeerDigest mac("gost-mac", macValue);
    for (int i = 0; i < 5; ++i) {
        Bytes plain = Random(40 + rng_() % 60, rng_);
        const Bytes packetIv = Random(8, rng_);
        std::copy(packetIv.begin(), packetIv.end(), plain.begin() + 5);
        Bytes ours = plain;
        ASSERT_EQ(Encrypt(key, hash, flags, ours), 0u);
        EXPECT_EQ(ToHex(ours), ToHex(PeerPacket(flags, "gost89-cnt", value, packetIv, mac, plain))) << i;
    }
}

// ---- Mixing -------------------------------------------------------------------------------------------------

constexpr DWORD kMixing = 0x4;
constexpr DWORD kDiversifyParam = 0x800000E0;
constexpr DWORD kHpDiversifyKey = 17;

// A diversification record of algorithm 0x6626: header, algorithm, magic "DIV1", data length, data.
Bytes DiversRecord(const Bytes &data) {
    Bytes out = {0x70, 0x20, 0, 0, 0x1E, 0x66, 0, 0, 0x26, 0x66, 0, 0, 'D', 'I', 'V', '1'};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A packet that begins with a diversification record is the packet of the diversified key, with its MAC key
// diversified alike (the cipher's own key, or another one); a multi-threaded call re-keys only its copies, and
// the shared key goes on as it was.
TEST_F(GostPackets, MixingRekeysThePacket) {
    const Bytes record = DiversRecord(Random(8, rng_));
    const CRYPT_DATA_BLOB recordBlob{static_cast<DWORD>(record.size()), const_cast<BYTE *>(record.data())};
    const DWORD flags = Header(4) | Tag(1) | kMode | kIvGiven | kFresh | kMacAfter;
    for (bool sameMacKey : {true, false}) {
        for (DWORD threads : {0u, kThreads}) {
            SCOPED_TRACE(::testing::Message() << "same MAC key " << sameMacKey << " threads " << threads);
            const Bytes value = Random(32, rng_), iv = Random(8, rng_);
            const Bytes macValue = sameMacKey ? value : Random(32, rng_);
            const Bytes plain = Random(4 + 8 + 50 + 4, rng_);

            const HCRYPTKEY_CSP reference = Gost(value, 3, iv, 0);
            ASSERT_TRUE(Table()->CPSetKeyParam(prov_, reference, kDiversifyParam,
                                               reinterpret_cast<const BYTE *>(&recordBlob), 0));
            const HCRYPTHASH_CSP referenceMac = Mac(0x801F, macValue, 0);
            ASSERT_TRUE(Table()->CPSetHashParam(prov_, referenceMac, kHpDiversifyKey,
                                                reinterpret_cast<const BYTE *>(&recordBlob), 0))
                << std::hex << GetLastError();
            Bytes expected = plain;
            ASSERT_EQ(Encrypt(reference, referenceMac, flags, expected), 0u);

            const HCRYPTKEY_CSP key = Gost(value, 3, iv, 0);
            Bytes packet = record;
            packet.insert(packet.end(), plain.begin(), plain.end());
            DWORD length = static_cast<DWORD>(packet.size());
            ASSERT_EQ(Encrypt(key, Mac(0x801F, macValue, 0), flags | kMixing | threads, packet.data(), &length, length),
                      0u);
            EXPECT_EQ(length, packet.size()) << "the data length as it was given";
            EXPECT_EQ(ToHex(Bytes(packet.begin() + static_cast<long>(record.size()), packet.end())), ToHex(expected));

            // The shared key of a multi-threaded call keeps its value; the other key was diversified.
            Bytes next = plain, fresh = plain;
            ASSERT_EQ(Encrypt(key, 0, kMode | kIvGiven | Header(4), next), 0u);
            ASSERT_EQ(Encrypt(threads != 0 ? Gost(value, 3, iv, 0) : reference, 0, kMode | kIvGiven | Header(4), fresh),
                      0u);
            EXPECT_EQ(ToHex(next), ToHex(fresh));
        }
    }
    Bytes shortRecord(30);
    DWORD length = 30;
    EXPECT_EQ(Encrypt(Gost(Random(32, rng_), 3, Random(8, rng_), 0), 0, kMode | kMixing | kIvGiven | Header(4),
                      shortRecord.data(), &length, 30),
              static_cast<DWORD>(NTE_BAD_KEY))
        << "a record of another algorithm";
}

// ---- Buffer lists --------------------------------------------------------------------------------------------

// A buffer entry of flag 0x2 as callers lay it out.
struct Entry {
    BYTE *data;
    uint64_t length;
};

// The packet cut into entries of random lengths, empty ones among them; the entries point into buf.
std::vector<Entry> Cut(Bytes &buf, std::mt19937 &rng) {
    std::vector<Entry> entries;
    for (size_t at = 0; at < buf.size();) {
        const size_t n = std::min<size_t>(buf.size() - at, rng() % 5 == 0 ? 0 : 1 + rng() % 23);
        entries.push_back(Entry{buf.data() + at, n | (uint64_t{0xABCD} << 32)});
        at += n;
    }
    return entries;
}

TEST_F(GostPackets, BufferListsCutAtRandomGiveTheSameBytes) {
    for (int round = 0; round < 12; ++round) {
        const DWORD mode = round % 2 == 0 ? 3 : 4;
        const DWORD flags = Header(rng_() % 9) | Trailer(rng_() % 3 == 0 ? 0xFF : rng_() % 5) | Tag(1) | kMode |
                            kIvGiven | kFresh | (round % 3 == 0 ? kMacAfter : 0) | (round % 4 == 0 ? kWhole : 0);
        const Bytes value = Random(32, rng_), macValue = Random(32, rng_), iv = Random(8, rng_);
        const Layout empty(flags, 0);
        const Bytes plain = Random(empty.H + 8 + empty.T + 4 + 1 + rng_() % 200, rng_);
        Bytes whole = plain;
        ASSERT_EQ(Encrypt(Gost(value, mode, iv), Mac(0x801F, macValue), flags, whole), 0u);
        Bytes pieces = plain;
        std::vector<Entry> entries = Cut(pieces, rng_);
        DWORD length = static_cast<DWORD>(plain.size());
        ASSERT_EQ(Encrypt(Gost(value, mode, iv), Mac(0x801F, macValue), flags | kList, entries.data(), &length,
                          static_cast<DWORD>(entries.size())),
                  0u);
        EXPECT_EQ(ToHex(pieces), ToHex(whole)) << std::hex << flags;
        entries = Cut(pieces, rng_);
        DWORD count = static_cast<DWORD>(entries.size());
        ASSERT_EQ(Decrypt(Gost(value, mode, iv), Mac(0x801F, macValue), flags | kList, entries.data(), &count), 0u);
        const Layout l(flags, plain.size());
        EXPECT_EQ(ToHex(Bytes(pieces.begin(), pieces.end() - 4)), ToHex(Bytes(plain.begin(), plain.end() - 4)));
        EXPECT_EQ(entries.back().length >> 32, 0xABCDu) << "the upper half of an entry's length is the caller's";
    }
}

// A GOST block mode cannot run over entries of any length; a list that ends before the packet does is refused.
TEST_F(GostPackets, ListsThatCannotBeProcessed) {
    Bytes buf(64);
    std::vector<Entry> entries{{buf.data(), 30}, {buf.data() + 30, 34}};
    DWORD length = 64;
    EXPECT_EQ(
        Encrypt(Gost(Random(32, rng_), 1, Random(8, rng_)), 0, kList | kMode | Header(8), entries.data(), &length, 2),
        static_cast<DWORD>(NTE_BAD_DATA));
    length = 64;
    entries[1].data = nullptr;
    EXPECT_EQ(
        Encrypt(Gost(Random(32, rng_), 3, Random(8, rng_)), 0, kList | kMode | Header(8), entries.data(), &length, 2),
        static_cast<DWORD>(NTE_BAD_DATA));
}

// ---- Packet arrays -------------------------------------------------------------------------------------------

// A packet entry of flag 0x20 as callers lay it out.
struct PacketEntry {
    void *data;
    DWORD length;
    DWORD bufferLength;
    DWORD status;
    DWORD unused;
};

std::vector<PacketEntry> EntriesOf(std::vector<Bytes> &packets) {
    std::vector<PacketEntry> entries;
    for (Bytes &p : packets)
        entries.push_back({p.data(), static_cast<DWORD>(p.size()), static_cast<DWORD>(p.size()), 1, 0});
    return entries;
}

// Sixteen packets in one call give what sixteen calls give, with fresh and with running tags; seventeen are
// refused. Decrypting them back with one altered tag fails that packet alone: its status stays 1 and its data
// is left undecrypted (MAC over the ciphertext) or zeroed (MAC over the plaintext).
TEST_F(GostPackets, ArraysOfSixteen) {
    for (DWORD tagRule : {kFresh, kRunning}) {
        for (DWORD macRule : {kMacAfter, 0u}) {
            const DWORD flags = Header(3) | Tag(1) | kMode | kIvGiven | tagRule | macRule;
            SCOPED_TRACE(::testing::Message() << std::hex << flags);
            const Bytes value = Random(32, rng_), macValue = Random(32, rng_), iv = Random(8, rng_);
            std::vector<Bytes> plain;
            for (int i = 0; i < 16; ++i) plain.push_back(Random(3 + 8 + 4 + 1 + rng_() % 80, rng_));
            std::vector<Bytes> single = plain, many = plain;
            const HCRYPTKEY_CSP oneKey = Gost(value, 3, iv, 0);
            const HCRYPTHASH_CSP oneMac = Mac(0x801F, macValue);
            for (Bytes &p : single) ASSERT_EQ(Encrypt(oneKey, oneMac, flags, p), 0u);
            std::vector<PacketEntry> entries = EntriesOf(many);
            DWORD count = 16;
            ASSERT_EQ(Encrypt(Gost(value, 3, iv, 0), Mac(0x801F, macValue), flags | kArray, entries.data(), &count, 0),
                      0u);
            for (int i = 0; i < 16; ++i) {
                EXPECT_EQ(ToHex(many[i]), ToHex(single[i])) << i;
                EXPECT_EQ(entries[i].status, 0u) << i;
            }
            // The same array on private copies of the key (flag 0x40).
            std::vector<Bytes> copies = plain;
            entries = EntriesOf(copies);
            ASSERT_EQ(Encrypt(Gost(value, 3, iv, 0), Mac(0x801F, macValue, 0), flags | kArray | kThreads,
                              entries.data(), &count, 0),
                      0u);
            for (int i = 0; i < 16; ++i) EXPECT_EQ(ToHex(copies[i]), ToHex(single[i])) << i;

            std::vector<Bytes> back = many;
            back[5].back() ^= 1;
            const Bytes altered = back[5];
            entries = EntriesOf(back);
            count = 16;
            EXPECT_EQ(Decrypt(Gost(value, 3, iv, 0), Mac(0x801F, macValue), flags | kArray, entries.data(), &count),
                      static_cast<DWORD>(NTE_BAD_HASH));
            for (int i = 0; i < 16; ++i) {
                if (i == 5 || (tagRule == kRunning && i > 5)) continue;
                EXPECT_EQ(entries[i].status, 0u) << i;
                EXPECT_EQ(ToHex(Bytes(back[i].begin(), back[i].end() - 4)),
                          ToHex(Bytes(plain[i].begin(), plain[i].end() - 4)))
                    << i;
            }
            EXPECT_EQ(entries[5].status, 1u);
            const Bytes data5(back[5].begin() + 11, back[5].end() - 4);
            EXPECT_EQ(ToHex(data5), macRule == kMacAfter ? ToHex(Bytes(altered.begin() + 11, altered.end() - 4))
                                                         : ToHex(Bytes(data5.size(), 0)));
        }
    }
    std::vector<Bytes> seventeen(17, Bytes(40));
    std::vector<PacketEntry> entries = EntriesOf(seventeen);
    DWORD count = 17;
    EXPECT_EQ(Encrypt(Gost(Random(32, rng_), 3, Random(8, rng_), 0), Mac(0x801F, Random(32, rng_)),
                      Header(3) | Tag(1) | kMode | kIvGiven | kFresh | kArray, entries.data(), &count, 0),
              static_cast<DWORD>(NTE_BAD_DATA));
}

// Arrays whose packets run side by side (CBC and CFB encryption, a GOST 28147-89 MAC restarted per packet, or
// no MAC) give the packets and tags that one-packet calls give, for 1 to 16 packets of mixed lengths (empty
// data regions among them) and with the key's load counted alike; decrypting them back with one altered tag
// fails that packet alone.
TEST_F(GostPackets, ArraysSideBySideMatchOnePacketCalls) {
    struct Case {
        DWORD mode;  // KP_MODE: CBC or CFB
        bool mac;
        DWORD macRule;
        DWORD count;
    };
    const Case cases[] = {{4, true, 0, 16},  {4, true, kMacAfter, 7}, {1, true, 0, 16}, {1, true, kMacAfter, 2},
                          {4, false, 0, 16}, {1, false, 0, 5},        {4, true, 0, 1}};
    for (const Case &k : cases) {
        const DWORD flags = Header(3) | kMode | kIvGiven | (k.mac ? Tag(1) | kFresh | k.macRule : 0u);
        SCOPED_TRACE(::testing::Message()
                     << std::hex << flags << " mode " << k.mode << std::dec << " count " << k.count);
        const Layout empty(flags, 0);
        const Bytes value = Random(32, rng_), macValue = Random(32, rng_), iv = Random(8, rng_);
        std::vector<Bytes> plain;
        for (DWORD i = 0; i < k.count; ++i) {
            const size_t data = i % 5 == 3 ? 0 : 8 * (rng_() % 40) + (k.mode == 1 ? 0 : rng_() % 8);
            plain.push_back(Random(empty.H + empty.I + empty.M + data, rng_));
        }
        std::vector<Bytes> single = plain, many = plain;
        const HCRYPTKEY_CSP oneKey = Gost(value, k.mode, iv, 0);
        const HCRYPTHASH_CSP oneMac = k.mac ? Mac(0x801F, macValue, 0) : 0;
        for (Bytes &p : single) ASSERT_EQ(Encrypt(oneKey, oneMac, flags, p), 0u);
        const HCRYPTKEY_CSP manyKey = Gost(value, k.mode, iv, 0);
        const HCRYPTHASH_CSP manyMac = k.mac ? Mac(0x801F, macValue, 0) : 0;
        std::vector<PacketEntry> entries = EntriesOf(many);
        DWORD count = k.count;
        ASSERT_EQ(Encrypt(manyKey, manyMac, flags | kArray, entries.data(), &count, 0), 0u);
        for (DWORD i = 0; i < k.count; ++i) {
            EXPECT_EQ(ToHex(many[i]), ToHex(single[i])) << i;
            EXPECT_EQ(entries[i].status, 0u) << i;
        }
        EXPECT_EQ(Context(manyKey)->loadBytes, Context(oneKey)->loadBytes);
        if (!k.mac) continue;
        std::vector<Bytes> back = many;
        const DWORD bad = k.count / 2;
        back[bad].back() ^= 1;
        const Bytes altered = back[bad];
        entries = EntriesOf(back);
        count = k.count;
        EXPECT_EQ(Decrypt(Gost(value, k.mode, iv, 0), Mac(0x801F, macValue, 0), flags | kArray, entries.data(), &count),
                  static_cast<DWORD>(NTE_BAD_HASH));
        const size_t dataAt = empty.H + empty.I;
        for (DWORD i = 0; i < k.count; ++i) {
            const Bytes data(back[i].begin() + static_cast<long>(dataAt), back[i].end() - 4);
            if (i == bad) {
                EXPECT_EQ(entries[i].status, 1u);
                EXPECT_EQ(ToHex(data), k.macRule == kMacAfter ? ToHex(Bytes(altered.begin() + static_cast<long>(dataAt),
                                                                            altered.end() - 4))
                                                              : ToHex(Bytes(data.size(), 0)));
                continue;
            }
            EXPECT_EQ(entries[i].status, 0u) << i;
            EXPECT_EQ(ToHex(data), ToHex(Bytes(plain[i].begin() + static_cast<long>(dataAt), plain[i].end() - 4))) << i;
        }
    }
}

// ---- Records of the CTR_OMAC TLS suites ------------------------------------------------------------------------

// A record as the TLS layer lays it out: sequence number and header (the MAC's first region), the data, the tag
// inside the encrypted region.
struct Record {
    Bytes head, data, tag;
    std::vector<Entry> List() {
        return {{head.data(), 8}, {head.data() + 8, 5}, {data.data(), data.size()}, {tag.data(), tag.size()}};
    }
};

// Consecutive records of one Magma or Kuznyechik CTR key and a CMAC restarted per record, in one array call,
// give what one-packet calls give with the IV stepped by one per record (carrying across the IV's bytes), for
// mixed lengths (empty data, partial blocks, a whole 16 KiB record); decrypting them back with one altered
// tag fails that record alone, its data zeroed, the others delivered.
TEST_F(Packets, RecordArraysMatchOnePacketCalls) {
    const std::vector<size_t> lengths = {0, 1, 15, 16, 17, 100, 16384, 8, 33, 4095, 7, 64, 2, 5000, 31, 16383};
    struct Case {
        ALG_ID cipher, mac;
        DWORD count;
    };
    const Case cases[] = {{CALG_GR3412_2015_K, CALG_GR3413_2015_K_IMIT, 16},
                          {CALG_GR3412_2015_M, CALG_GR3413_2015_M_IMIT, 16},
                          {CALG_GR3412_2015_K, CALG_GR3413_2015_K_IMIT, 3},
                          {CALG_GR3412_2015_M, CALG_GR3413_2015_M_IMIT, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.cipher << std::dec << " count " << k.count);
        const DWORD n = CContextBlockLength(k.cipher), ivLength = n / 2;
        const DWORD flags = kList | kMode | kFresh | Trailer(0xFF) | Header(13) | Tag(n / 4);
        const Bytes value = Random(32, rng_), macValue = Random(32, rng_);
        Bytes iv = Random(ivLength, rng_);
        std::fill(iv.end() - 2, iv.end(), 0xFF);
        auto key = [&](const Bytes &at) {
            const HCRYPTKEY_CSP h = Key(k.cipher, value);
            SetWord(h, KP_MODE, 32);
            SetWord(h, KP_KEY_MESHING, 1);
            const CRYPT_DATA_BLOB blob{ivLength, const_cast<BYTE *>(at.data())};
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, h, KP_IV_EX, reinterpret_cast<const BYTE *>(&blob), 0));
            return h;
        };
        auto mac = [&] {
            HCRYPTHASH_CSP hash = 0;
            EXPECT_TRUE(Table()->CPCreateHash(prov_, k.mac, Key(k.cipher, macValue), 0x10, &hash))
                << std::hex << GetLastError();
            const DWORD size = n;
            EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHSIZE, reinterpret_cast<const BYTE *>(&size), 0));
            hashes_.push_back(hash);
            return hash;
        };
        std::vector<Record> plain;
        for (DWORD i = 0; i < k.count; ++i) plain.push_back({Random(13, rng_), Random(lengths[i], rng_), Bytes(n)});
        std::vector<Record> single = plain, many = plain;
        const HCRYPTKEY_CSP oneKey = key(iv);
        const HCRYPTHASH_CSP oneMac = mac();
        for (DWORD i = 0; i < k.count; ++i) {
            Bytes at = iv;
            for (DWORD step = 0; step < i; ++step)
                for (DWORD b = ivLength; b-- > 0 && ++at[b] == 0;) {}
            const CRYPT_DATA_BLOB blob{ivLength, at.data()};
            ASSERT_TRUE(Table()->CPSetKeyParam(prov_, oneKey, KP_IV_EX, reinterpret_cast<const BYTE *>(&blob), 0));
            std::vector<Entry> list = single[i].List();
            DWORD length = static_cast<DWORD>(13 + lengths[i] + n);
            ASSERT_EQ(Encrypt(oneKey, oneMac, flags, list.data(), &length, 4), 0u) << i;
        }
        std::vector<std::vector<Entry>> lists;
        std::vector<PacketEntry> entries;
        for (Record &r : many) lists.push_back(r.List());
        for (DWORD i = 0; i < k.count; ++i)
            entries.push_back({lists[i].data(), static_cast<DWORD>(13 + lengths[i] + n), 4, 1, 0});
        DWORD count = k.count;
        ASSERT_EQ(Encrypt(key(iv), mac(), flags | kArray, entries.data(), &count, 0), 0u);
        for (DWORD i = 0; i < k.count; ++i) {
            EXPECT_EQ(ToHex(many[i].data) + ToHex(many[i].tag), ToHex(single[i].data) + ToHex(single[i].tag)) << i;
            EXPECT_EQ(entries[i].status, 0u) << i;
        }

        // Back through one array, the tag of one record altered.
        std::vector<Record> back = many;
        const DWORD bad = k.count / 2;
        back[bad].tag[0] ^= 1;
        lists.clear();
        entries.clear();
        for (Record &r : back) lists.push_back(r.List());
        for (DWORD i = 0; i < k.count; ++i)
            entries.push_back({lists[i].data(), static_cast<DWORD>(13 + lengths[i] + n), 4, 1, 0});
        count = k.count;
        EXPECT_EQ(Decrypt(key(iv), mac(), flags | kArray, entries.data(), &count), static_cast<DWORD>(NTE_BAD_HASH));
        for (DWORD i = 0; i < k.count; ++i) {
            EXPECT_EQ(entries[i].status, i == bad ? 1u : 0u) << i;
            EXPECT_EQ(ToHex(back[i].data), i == bad ? ToHex(Bytes(lengths[i], 0)) : ToHex(plain[i].data)) << i;
        }
    }
}

// A single packet whose tag was altered: refused, the key's message ended, so that the next packet decrypts.
TEST_F(GostPackets, AnAlteredTagEndsTheMessage) {
    const Bytes value = Random(32, rng_), macValue = Random(32, rng_), iv = Random(8, rng_);
    for (DWORD macRule : {kMacAfter, 0u}) {
        const DWORD flags = Header(2) | Tag(1) | kMode | kFresh | macRule;
        Bytes packet = Random(70, rng_);
        const Bytes plain = packet;
        ASSERT_EQ(Encrypt(Gost(value, 4, iv), Mac(0x801F, macValue), flags, packet), 0u);
        const HCRYPTKEY_CSP key = Gost(value, 4, iv);
        const HCRYPTHASH_CSP mac = Mac(0x801F, macValue);
        Bytes bad = packet;
        bad[68] ^= 0x80;
        EXPECT_EQ(Decrypt(key, mac, flags, bad), static_cast<DWORD>(NTE_BAD_HASH));
        const Bytes data(bad.begin() + 2, bad.end() - 4);
        EXPECT_EQ(ToHex(data), macRule == kMacAfter ? ToHex(Bytes(packet.begin() + 2, packet.end() - 4))
                                                    : ToHex(Bytes(data.size(), 0)));
        ASSERT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
        Bytes good = packet;
        EXPECT_EQ(Decrypt(key, mac, flags, good), 0u);
        EXPECT_EQ(ToHex(Bytes(good.begin(), good.end() - 4)), ToHex(Bytes(plain.begin(), plain.end() - 4)));
    }
}

// ---- Multi-threaded calls ------------------------------------------------------------------------------------

// Eight threads encrypt packets with one key and one MAC at once (flag 0x40); each packet equals the one a
// single thread makes, and the key's counters grow by exactly what the packets ran.
TEST_F(GostPackets, EightThreadsShareOneKey) {
    constexpr int kThreadCount = 8, kPerThread = 40;
    const DWORD flags = Header(4) | Tag(1) | kMode | kIvGiven | kFresh | kMacAfter;
    const Bytes value = Random(32, rng_), macValue = Random(32, rng_), iv = Random(8, rng_);
    std::vector<Bytes> plain;
    for (int i = 0; i < kThreadCount * kPerThread; ++i) plain.push_back(Random(4 + 8 + 4 + 1 + rng_() % 200, rng_));
    std::vector<Bytes> expected = plain;
    const HCRYPTKEY_CSP oneKey = Gost(value, 3, iv);
    const HCRYPTHASH_CSP oneMac = Mac(0x801F, macValue);
    for (Bytes &p : expected) ASSERT_EQ(Encrypt(oneKey, oneMac, flags, p), 0u);

    const HCRYPTKEY_CSP key = Gost(value, 3, iv, 0);
    const HCRYPTHASH_CSP mac = Mac(0x801F, macValue, 0);
    const CContext *c = Context(key);
    ASSERT_NE(c, nullptr);
    const int64_t bytesBefore = c->finishedBytes;
    const uint64_t blocksBefore = c->loadBlocks;
    const DWORD messagesBefore = c->messageCount;
    std::vector<Bytes> ours = plain;
    std::vector<DWORD> errors(kThreadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kThreadCount * kPerThread; i += kThreadCount) {
                DWORD length = static_cast<DWORD>(ours[i].size());
                if (!Table()->CPEncrypt(prov_, key, mac, TRUE, flags | kThreads, ours[i].data(), &length, length))
                    errors[t] = GetLastError();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    uint64_t bytes = 0, blocks = 0;
    for (int i = 0; i < kThreadCount * kPerThread; ++i) {
        EXPECT_EQ(ToHex(ours[i]), ToHex(expected[i])) << i;
        const size_t d = plain[i].size() - 16;
        bytes += d;
        blocks += (d + 7) / 8;
    }
    for (DWORD e : errors) EXPECT_EQ(e, 0u);
    EXPECT_EQ(static_cast<uint64_t>(c->finishedBytes - bytesBefore), bytes);
    EXPECT_EQ(c->loadBlocks - blocksBefore, blocks);
    EXPECT_EQ(c->messageCount - messagesBefore, static_cast<DWORD>(kThreadCount * kPerThread));
    EXPECT_EQ(c->processed, 0);
}

// ---- Refusals ------------------------------------------------------------------------------------------------

// NTE_INVALID_PARAMETER is not in the entries' error sets: callers see their fallback NTE_FAIL.
TEST_F(Packets, RefusalsOfTheFlagChecks) {
    const HCRYPTKEY_CSP gost = Gost(Random(32, rng_), 3, Random(8, rng_), 0);
    const HCRYPTKEY_CSP magma = Key(CALG_GR3412_2015_M, Random(32, rng_));
    SetWord(magma, KP_MODE, 3);
    const HCRYPTKEY_CSP meshing = Gost(Random(32, rng_), 3, Random(8, rng_), 1);
    const HCRYPTHASH_CSP hmac = Mac(CALG_GR3411_2012_256);
    struct Case {
        HCRYPTKEY_CSP key;
        HCRYPTHASH_CSP hash;
        DWORD flags;
        BOOL final;
        DWORD error;
    };
    const Case cases[] = {
        {gost, 0, kMode | kIvDrawn | kIvGiven, TRUE, NTE_BAD_FLAGS},
        {gost, 0, kMode | kFresh, TRUE, NTE_BAD_FLAGS},  // a tag bit without a tag length
        {gost, 0, kMode | Tag(1), TRUE, NTE_BAD_FLAGS},  // a tag length without a tag bit
        {gost, 0, kMode | kFresh | kRunning | Tag(1), TRUE, NTE_BAD_FLAGS},
        {gost, 0, kMode | Trailer(0xFF), TRUE, NTE_BAD_FLAGS},  // a tag inside without a tag
        {gost, 0, kMode | 0x1, TRUE, NTE_BAD_FLAGS},
        {gost, 0, Header(4), TRUE, NTE_BAD_FLAGS},  // no packet mode
        {magma, 0, kMode | kIvGiven, TRUE, NTE_FAIL},
        {magma, 0, kMode | 0x4, TRUE, NTE_FAIL},
        {gost, 0, kMode | kIvGiven | kThreads, FALSE, NTE_BAD_FLAGS},  // threads, not final
        {gost, 0, kMode | kThreads, TRUE, NTE_BAD_FLAGS},  // threads without an IV
        {meshing, 0, kMode | kIvGiven | kThreads, TRUE, NTE_BAD_FLAGS},
        {gost, hmac, kMode | kIvGiven | kThreads | kFresh | Tag(1), TRUE, NTE_BAD_FLAGS},  // a MAC of another kind
        {gost, 0, kMode | Header(60), TRUE, NTE_BAD_DATA},  // a header longer than the packet
        {gost, 0, kMode | kIvGiven | Header(30), TRUE, NTE_BAD_DATA},  // no room for the IV
    };
    for (const Case &c : cases) {
        Bytes packet(32);
        DWORD length = 32;
        EXPECT_EQ(Encrypt(c.key, c.hash, c.flags, packet.data(), &length, 32, c.final), c.error) << std::hex << c.flags;
    }
    // A Magma key without the features of GOST 28147-89 encrypts a plain packet.
    Bytes packet = Random(32, rng_);
    EXPECT_EQ(Encrypt(magma, 0, kMode | Header(4), packet), 0u);
    // Sixteen packet entries whose statuses are not all 1.
    std::vector<Bytes> packets(2, Bytes(40));
    std::vector<PacketEntry> entries = EntriesOf(packets);
    entries[1].status = 0;
    DWORD count = 2;
    EXPECT_EQ(Encrypt(gost, 0, kMode | kIvGiven | kArray, entries.data(), &count, 0), static_cast<DWORD>(NTE_FAIL));
    entries[1].status = 1;
    EXPECT_EQ(Encrypt(gost, 0, kMode | kIvGiven | kArray, entries.data(), &count, 64), static_cast<DWORD>(NTE_FAIL))
        << "an array with a buffer length";
    EXPECT_EQ(Encrypt(meshing, 0, kMode | kIvGiven | kArray, entries.data(), &count, 0),
              static_cast<DWORD>(NTE_BAD_KEY));
}

// A non-final CBC packet leaves the key encrypting: a decryption is refused (NTE_PERM). In counter mode both
// directions share one operation, and a packet continues the stream of the one before.
TEST_F(Packets, MessagesAcrossPacketCalls) {
    const Bytes value = Random(32, rng_), iv = Random(8, rng_);
    const HCRYPTKEY_CSP cbc = Gost(value, 1, iv);
    Bytes packet = Random(4 + 16, rng_);
    DWORD length = 20;
    EXPECT_EQ(Encrypt(cbc, 0, kMode | Header(4), packet.data(), &length, 20, FALSE), 0u);
    length = 20;
    EXPECT_EQ(Decrypt(cbc, 0, kMode | Header(4), packet.data(), &length, TRUE), static_cast<DWORD>(NTE_PERM));

    const Bytes plain = Random(48, rng_);
    const HCRYPTKEY_CSP counter = Gost(value, 3, iv);
    Bytes first(plain.begin(), plain.begin() + 24), second(plain.begin() + 24, plain.end());
    length = 24;
    ASSERT_EQ(Encrypt(counter, 0, kMode, first.data(), &length, 24, FALSE), 0u);
    length = 24;
    ASSERT_EQ(Encrypt(counter, 0, kMode, second.data(), &length, 24, TRUE), 0u);
    Bytes whole = plain;
    length = 48;
    ASSERT_EQ(Encrypt(Gost(value, 3, iv), 0, kMode, whole.data(), &length, 48), 0u);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(ToHex(first), ToHex(whole));
}

// ---- MGM -----------------------------------------------------------------------------------------------------

// RFC 9058 through a buffer list: the associated data is the header.
TEST_F(Packets, MgmVectorsThroughBufferLists) {
    int count = 0;
    for (const auto &[section, algId] :
         {std::pair{"MGM-Kuznyechik", CALG_GR3412_2015_K}, std::pair{"MGM-Magma", CALG_GR3412_2015_M}}) {
        const DWORD n = CContextBlockLength(algId);
        for (const Vector &v : VectorsOf("mgm.vec", section)) {
            const Bytes ad = v.Hex("AD"), in = v.Hex("In"), nonce = v.Hex("Nonce");
            Bytes packet = ad;
            packet.insert(packet.end(), in.begin(), in.end());
            packet.resize(packet.size() + n);
            const HCRYPTKEY_CSP key = Key(algId, v.Hex("Key"));
            SetWord(key, KP_MODE, 33);
            const CRYPT_DATA_BLOB blob{static_cast<DWORD>(nonce.size()), const_cast<BYTE *>(nonce.data())};
            ASSERT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV_EX, reinterpret_cast<const BYTE *>(&blob), 0));
            std::vector<Entry> entries = Cut(packet, rng_);
            DWORD length = static_cast<DWORD>(packet.size());
            const DWORD flags = kList | kMode | kFresh | Tag(n / 4) | Header(static_cast<DWORD>(ad.size()));
            ASSERT_EQ(Encrypt(key, 0, flags, entries.data(), &length, static_cast<DWORD>(entries.size())), 0u);
            EXPECT_EQ(ToHex(packet), ToHex(ad) + v.Text("Out") + v.Text("Tag"));
            ++count;
        }
    }
    EXPECT_EQ(count, 6);
}

// ---- Foreign keys --------------------------------------------------------------------------------------------

Bytes PeerHmacSha256(const Bytes &key, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
    out.resize(length);
    return out;
}

Bytes PeerAesCbc(const Bytes &key, const Bytes &iv, const Bytes &in) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int length = 0, total = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &length, in.data(), static_cast<int>(in.size())), 1);
    total = length;
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + total, &length), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(total + length));
    return out;
}

class ForeignPackets : public Packets {
protected:
    HCRYPTKEY_CSP Aes(const Bytes &value, DWORD mode, const Bytes &iv) {
        const HCRYPTKEY_CSP key = Key(CALG_AES_128, value, CALG_SHA_256);
        SetWord(key, KP_MODE, mode);
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
        return key;
    }
    HCRYPTHASH_CSP Hmac(const Bytes &value) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, CALG_HMAC, Key(CALG_AES_128, value, CALG_SHA_256), 0, &hash));
        HMAC_INFO info{CALG_SHA_256, nullptr, 0, nullptr, 0};
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0));
        hashes_.push_back(hash);
        return hash;
    }
};

// AES-128-CBC with PKCS#7 padding and an HMAC-SHA-256 tag of 16 bytes: with the MAC over the plaintext
// (before the padding) and over the ciphertext; one buffer and a list whose blocks span entries. A bad
// padding and a bad tag of a plaintext MAC fail alike, with NTE_BAD_HASH and the data zeroed.
TEST_F(ForeignPackets, AesCbcWithAnHmacTagAgreesWithOpenSsl) {
    LoadForeignProviders();
    for (int round = 0; round < 8; ++round) {
        const DWORD H = rng_() % 9, T = rng_() % 5, M = 16;
        const DWORD macRule = round % 2 == 0 ? kMacAfter : 0;
        const bool list = round % 4 >= 2;
        const DWORD flags = Header(H) | Trailer(T) | Tag(M / 4) | kMode | kFresh | macRule;
        const Bytes value = Random(32, rng_), macValue = Random(32, rng_), iv = Random(16, rng_);
        const Bytes header = Random(H, rng_), data = Random(1 + rng_() % 90, rng_), trailer = Random(T, rng_);
        Bytes packet = header;
        packet.insert(packet.end(), data.begin(), data.end());
        packet.insert(packet.end(), trailer.begin(), trailer.end());
        packet.resize(packet.size() + M);
        const DWORD plainLength = static_cast<DWORD>(packet.size());
        packet.resize(packet.size() + 16);  // room for the padding

        const Bytes macKey(macValue.begin(), macValue.begin() + 16), aesKey(value.begin(), value.begin() + 16);
        const Bytes cipher = PeerAesCbc(aesKey, iv, data);
        Bytes macInput = header;
        const Bytes &covered = macRule == kMacAfter ? cipher : data;
        macInput.insert(macInput.end(), covered.begin(), covered.end());
        macInput.insert(macInput.end(), trailer.begin(), trailer.end());
        const Bytes mac = PeerHmacSha256(macKey, macInput);
        Bytes expected = header;
        expected.insert(expected.end(), cipher.begin(), cipher.end());
        expected.insert(expected.end(), trailer.begin(), trailer.end());
        expected.insert(expected.end(), mac.begin(), mac.begin() + M);

        DWORD length = plainLength;
        std::vector<Entry> entries = Cut(packet, rng_);
        ASSERT_EQ(list ? Encrypt(Aes(value, 1, iv), Hmac(macValue), flags | kList, entries.data(), &length,
                                 static_cast<DWORD>(entries.size()))
                       : Encrypt(Aes(value, 1, iv), Hmac(macValue), flags, packet.data(), &length,
                                 static_cast<DWORD>(packet.size())),
                  0u)
            << round;
        ASSERT_EQ(length, expected.size());
        EXPECT_EQ(ToHex(Bytes(packet.begin(), packet.begin() + length)), ToHex(expected)) << round;

        Bytes back = expected;
        entries = Cut(back, rng_);
        length = list ? static_cast<DWORD>(entries.size()) : static_cast<DWORD>(back.size());
        ASSERT_EQ(Decrypt(Aes(value, 1, iv), Hmac(macValue), flags | (list ? kList : 0),
                          list ? static_cast<void *>(entries.data()) : back.data(), &length),
                  0u);
        Bytes plain = header;
        plain.insert(plain.end(), data.begin(), data.end());
        plain.insert(plain.end(), trailer.begin(), trailer.end());
        plain.insert(plain.end(), mac.begin(), mac.begin() + M);
        EXPECT_EQ(ToHex(Bytes(back.begin(), back.begin() + static_cast<long>(plain.size()))), ToHex(plain));
        if (!list) {
            EXPECT_EQ(length, plain.size());
        }

        // The last block altered (its padding broken) or the tag altered.
        if (macRule != 0) continue;
        for (size_t at : {H + cipher.size() - 1, expected.size() - 1}) {
            Bytes bad = expected;
            bad[at] ^= 0x5A;
            length = static_cast<DWORD>(bad.size());
            EXPECT_EQ(Decrypt(Aes(value, 1, iv), Hmac(macValue), flags, bad.data(), &length),
                      static_cast<DWORD>(NTE_BAD_HASH))
                << at;
            EXPECT_EQ(ToHex(Bytes(bad.begin() + H, bad.begin() + H + static_cast<long>(cipher.size()))),
                      ToHex(Bytes(cipher.size(), 0)));
        }
    }
}

TEST_F(ForeignPackets, RefusedFlags) {
    const HCRYPTKEY_CSP key = Aes(Random(32, rng_), 1, Random(16, rng_));
    const HCRYPTHASH_CSP hmac = Hmac(Random(32, rng_));
    for (DWORD flags : {kMode | Tag(4), kMode | kFresh | Tag(4) | kThreads, kMode | kFresh | Tag(4) | kIvGiven,
                        kMode | kFresh | Tag(4) | kArray, kFresh | Tag(4), kMode | kRunning | Tag(4)}) {
        Bytes packet(64);
        DWORD length = 32;
        EXPECT_EQ(Encrypt(key, hmac, flags, packet.data(), &length, 64), static_cast<DWORD>(NTE_BAD_FLAGS))
            << std::hex << flags;
    }
}

// AES-GCM: the 13-byte header is authenticated, not encrypted; the tag follows the data; a wrong tag fails
// with the plaintext zeroed; a tag length other than the key's is refused.
TEST_F(ForeignPackets, GcmPacketsAgreeWithOpenSsl) {
    for (bool list : {false, true}) {
        const Bytes value = Random(32, rng_), iv = Random(12, rng_), header = Random(13, rng_),
                    data = Random(1 + rng_() % 100, rng_);
        const HCRYPTKEY_CSP key = Key(CALG_AES_256, value, CALG_SHA_256);
        SetWord(key, KP_MODE, 34);
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
        Bytes packet = header;
        packet.insert(packet.end(), data.begin(), data.end());
        packet.resize(packet.size() + 16);
        const DWORD flags = Header(13) | Tag(4) | kMode | kFresh | (list ? kList : 0);
        std::vector<Entry> entries = Cut(packet, rng_);
        DWORD length = static_cast<DWORD>(packet.size());
        ASSERT_EQ(list ? Encrypt(key, 0, flags, entries.data(), &length, static_cast<DWORD>(entries.size()))
                       : Encrypt(key, 0, flags, packet.data(), &length, length),
                  0u);

        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        Bytes theirs(data.size()), tag(16);
        int n = 0;
        EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, value.data(), iv.data()), 1);
        EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, header.data(), 13), 1);
        EXPECT_EQ(EVP_EncryptUpdate(c, theirs.data(), &n, data.data(), static_cast<int>(data.size())), 1);
        EXPECT_EQ(EVP_EncryptFinal_ex(c, theirs.data(), &n), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
        EVP_CIPHER_CTX_free(c);
        EXPECT_EQ(ToHex(packet), ToHex(header) + ToHex(theirs) + ToHex(tag));

        Bytes back = packet;
        length = static_cast<DWORD>(back.size());
        ASSERT_EQ(Decrypt(key, 0, flags & ~kList, back.data(), &length), 0u);
        EXPECT_EQ(ToHex(Bytes(back.begin() + 13, back.end() - 16)), ToHex(data));
        back = packet;
        back[back.size() - 3] ^= 1;
        SetLastError(0);
        EXPECT_NE(Decrypt(key, 0, flags & ~kList, back.data(), &length), 0u);
        EXPECT_EQ(ToHex(Bytes(back.begin() + 13, back.end() - 16)), ToHex(Bytes(data.size(), 0)));
        EXPECT_EQ(ToHex(Bytes(back.begin(), back.begin() + 13)), ToHex(header));
        length = static_cast<DWORD>(packet.size());
        EXPECT_EQ(Encrypt(key, 0, Header(13) | Tag(3) | kMode | kFresh, back.data(), &length, length),
                  static_cast<DWORD>(NTE_BAD_FLAGS));
    }
}

}  // namespace
