// The GOST key callbacks as an outside IKE implementation uses them: the table from kvutls_init_gost, key pairs
// whose network blobs the other side takes in and agrees with, and keys from pre-shared-key texts written by a
// generator of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gost_engine.h"
#include "ike_provider.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "carrier_standin.h"
#include "key_values.h"
#include "random/prsg.h"
#include "ssp/ssp.h"
#include "ssp_testing.h"
#include "support/registry.h"

namespace {

using IkeBytes = std::vector<BYTE>;
using zt::ssp::ike::ProviderHash;
using zt::ssp::ike::ProviderKey;

KvC_FUNCTION_TABLE_ *IkeProvider() { return &KvGetDefaultCSP()->table; }

KvGostKeyCallbacks IkeCallbacks() {
    KvGostKeyCallbacks table{};
    const DWORD room = sizeof table;
    DWORD needed = 0;
    EXPECT_EQ(kvutls_init_gost(&table, &room, nullptr, &needed), 0u);
    return table;
}

struct IkeClock {
    int64_t now = 0;
    bool fails = false;
    static int Read(int64_t *now, void *self) {
        const auto *clock = static_cast<IkeClock *>(self);
        *now = clock->now;
        return clock->fails ? 1 : 0;
    }
};

// A verify-only provider context of the caller's provider, released at the end.
class IkeSide {
public:
    explicit IkeSide(const char *container = nullptr) {
        ssp_testing::UseEnginesProvider();
        VTableProvStruc description = zt::provider::testing::TestDescription(75);
        const DWORD flags = container == nullptr ? CRYPT_VERIFYCONTEXT : CRYPT_NEWKEYSET | 0x40;
        EXPECT_TRUE(ZT_IKE_CALL(table, KvCAcquireContext, &prov, container, flags, &description));
    }
    ~IkeSide() {
        if (key.key != 0) IkeCallbacks().DestroyPrivKeyFn(0, &key);
        static_cast<void>(ZT_IKE_CALL(table, KvCReleaseContext, prov, 0));
    }
    IkeSide(const IkeSide &) = delete;
    IkeSide &operator=(const IkeSide &) = delete;

    // The agreement key of the own private key with a peer's public key as received.
    HCRYPTKEY Agree(const PUBKEY_2012 &peer) {
        HCRYPTKEY agreed = 0;
        const DWORD exportAlg = CALG_PRO_EXPORT;
        EXPECT_TRUE(ZT_IKE_CALL(table, KvCImportKey, prov, peer.blob, peer.length, key.key, 0, &agreed));
        EXPECT_TRUE(ZT_IKE_CALL(table, KvCSetKeyParam, prov, agreed, KP_ALGID, reinterpret_cast<const BYTE *>(&exportAlg), 0));
        return agreed;
    }
    IkeBytes PublicBlob(HCRYPTKEY of) {
        IkeBytes out(KV_SADB_BLOB_ROOM);
        DWORD length = static_cast<DWORD>(out.size());
        EXPECT_TRUE(ZT_IKE_CALL(table, KvCExportKey, prov, of, 0, PUBLICKEYBLOB, 0, out.data(), &length));
        out.resize(length);
        return out;
    }

    KvC_FUNCTION_TABLE_ *table = IkeProvider();
    HCRYPTPROV prov = 0;
    privkey key{};
    BYTE blob[KV_SADB_BLOB_SIZE] = {};
};

DWORD IkeEphemeral(IkeSide &side) {
    DWORD size = sizeof side.blob;
    return IkeCallbacks().CreateEphemFn(side.table, side.prov, KV_IKE_EPHEM_NEW, &side.key, side.blob, &size);
}

DWORD IkeReceive(IkeSide &at, const BYTE *blob, DWORD length, PUBKEY_2012 *out) {
    IkeClock clock{1700000000};
    KvIkeContext context{IkeClock::Read, &clock};
    return IkeCallbacks().deSerializePubKeyFn(at.table, at.prov, blob, length, 0, out, &context);
}

// Both sides hold one key: a session key wrapped under one agreement key unwraps under the other.
void IkeExpectAgreement(IkeSide &a, IkeSide &b) {
    PUBKEY_2012 ofA{}, ofB{};
    ASSERT_EQ(IkeReceive(b, a.blob, sizeof a.blob, &ofA), 0u);
    ASSERT_EQ(IkeReceive(a, b.blob, sizeof b.blob, &ofB), 0u);
    const HCRYPTKEY agreedA = a.Agree(ofB);
    const HCRYPTKEY agreedB = b.Agree(ofA);
    ProviderKey session(a.table, a.prov);
    ASSERT_TRUE(ZT_IKE_CALL(a.table, KvCGenKey, a.prov, CALG_G28147, CRYPT_EXPORTABLE, session.out()));
    BYTE wrapped[256];
    DWORD length = sizeof wrapped;
    ASSERT_TRUE(ZT_IKE_CALL(a.table, KvCExportKey, a.prov, session.get(), agreedA, SIMPLEBLOB, 0, wrapped, &length));
    ProviderKey unwrapped(b.table, b.prov);
    EXPECT_TRUE(ZT_IKE_CALL(b.table, KvCImportKey, b.prov, wrapped, length, agreedB, 0, unwrapped.out()));
    static_cast<void>(ZT_IKE_CALL(a.table, KvCDestroyKey, a.prov, agreedA));
    static_cast<void>(ZT_IKE_CALL(b.table, KvCDestroyKey, b.prov, agreedB));
}

TEST(GostIke, InitFillsTheSevenSlotsOnlyWithRoomForThem) {
    struct Case {
        bool table;
        bool room;
        DWORD roomSize;
        DWORD code;
        DWORD needed;
    } cases[] = {{true, false, 56, 0xC00000E5u, 0}, {false, true, 0, 0, 56}, {true, true, 55, NTE_NO_MEMORY, 56},
                 {true, true, 56, 0, 56}};
    for (const Case &c : cases) {
        KvGostKeyCallbacks table{};
        DWORD needed = 0;
        EXPECT_EQ(kvutls_init_gost(c.table ? &table : nullptr, c.room ? &c.roomSize : nullptr, nullptr, &needed), c.code)
            << c.roomSize;
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(table.CreateEphemFn != nullptr, c.code == 0 && c.table && c.room);
    }
    EXPECT_EQ(kvutls_init_gost(nullptr, nullptr, nullptr, nullptr), 0xC00000E5u);
    const KvGostKeyCallbacks table = IkeCallbacks();
    EXPECT_EQ(sizeof table, 56u);
    for (const void *slot : {reinterpret_cast<const void *>(table.deSerializePubKeyFn),
                             reinterpret_cast<const void *>(table.DestroyPrivKeyFn),
                             reinterpret_cast<const void *>(table.DestroyPubKeyFn),
                             reinterpret_cast<const void *>(table.CreateProvFn),
                             reinterpret_cast<const void *>(table.CreatePSKFn)})
        EXPECT_NE(slot, nullptr);
    EXPECT_EQ(table.KvSecTableA, static_cast<void *>(InitSecurityInterfaceA()));
    EXPECT_EQ(kvutls_shutdown_gost(), 0u);
}

TEST(GostIke, EphemeralKeysAgreeThroughTheirNetworkBlobs) {
    IkeSide a, b;
    DWORD size = 0;
    const KvGostKeyCallbacks table = IkeCallbacks();
    ASSERT_EQ(table.CreateEphemFn(a.table, a.prov, 0, &a.key, nullptr, &size), 0u);
    EXPECT_EQ(size, 195u);
    ASSERT_EQ(IkeEphemeral(a), 0u);
    ASSERT_EQ(IkeEphemeral(b), 0u);
    IkeExpectAgreement(a, b);

    // A container's exchange key agrees with an ephemeral key.
    {
        auto &carrier = zt::provider::testing::CarrierStandIn::Instance();
        carrier.Install();
        const auto seeded = KvGetDefaultCSP()->generator->physicallyInitialised;
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;  // keys are stored only by a seeded provider
        {
            IkeSide c("ike_exchange");
            ProviderKey exchange(c.table, c.prov);
            EXPECT_TRUE(ZT_IKE_CALL(c.table, KvCGenKey, c.prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, exchange.out()));
            size = sizeof c.blob;
            EXPECT_EQ(table.CreateProvFn(c.table, c.prov, 0, &c.key, c.blob, &size), 0u);
            if (c.key.key != 0) IkeExpectAgreement(a, c);
        }
        KvGetDefaultCSP()->generator->physicallyInitialised = seeded;
        carrier.Uninstall();
    }

    // The check is the start of the engine's GOST R 34.11-94 over everything before it.
    {
        ZT_NEED_GOST_ENGINE();
        zt::gost::testing::PeerDigest digest("md_gost94");
        digest.Update(a.blob, 191);
        const IkeBytes value = digest.Value();
        EXPECT_EQ(IkeBytes(a.blob + 191, a.blob + 195), IkeBytes(value.begin(), value.begin() + 4));
    }

    // A key moved to a second provider context still agrees.
    IkeSide moved;
    ASSERT_EQ(table.CreateEphemFn(moved.table, moved.prov, KV_IKE_EPHEM_MOVE, &moved.key, nullptr, &a.key), 0u);
    moved.blob[0] = 0;
    ASSERT_EQ(zt::ssp::ike::WriteNetworkBlob(moved.key, moved.blob), 0u);
    EXPECT_EQ(IkeBytes(moved.blob, moved.blob + 195), IkeBytes(a.blob, a.blob + 195));
    IkeExpectAgreement(moved, b);
}

TEST(GostIke, ReceivedBlobsFailOnAnyChangeAndKeyCallsKeepTheirCodes) {
    IkeSide a;
    ASSERT_EQ(IkeEphemeral(a), 0u);
    PUBKEY_2012 key{};
    for (size_t at = 0; at < 191; ++at) {
        BYTE changed[195];
        std::memcpy(changed, a.blob, sizeof changed);
        changed[at] ^= 0x10;
        EXPECT_EQ(IkeReceive(a, changed, sizeof changed, &key), 4u) << at;
    }
    EXPECT_EQ(IkeReceive(a, a.blob, 194, &key), 4u);
    ASSERT_EQ(IkeReceive(a, a.blob, 195, &key), 0u);
    EXPECT_EQ(key.tag, KV_SADB_BLOB_TAG);
    EXPECT_EQ(key.receive_time, 1700000000u);
    EXPECT_EQ(IkeBytes(key.blob, key.blob + key.length), a.PublicBlob(a.key.key));

    const KvGostKeyCallbacks table = IkeCallbacks();
    IkeClock failing{0, true};
    KvIkeContext failingContext{IkeClock::Read, &failing};
    EXPECT_EQ(table.deSerializePubKeyFn(a.table, a.prov, a.blob, 195, 0, &key, &failingContext), 2u);
    EXPECT_EQ(table.DestroyPubKeyFn(0, &key), 0u);
    EXPECT_EQ(key.length + key.tag + key.receive_time, 0u);

    // The size rule comes before every other argument.
    BYTE out[195];
    std::memset(out, 0xEE, sizeof out);
    DWORD size = 0;
    EXPECT_EQ(table.CreateProvFn(nullptr, 0, 7, nullptr, nullptr, &size), 0u);
    EXPECT_EQ(size, 195u);
    EXPECT_EQ(table.CreatePSKFn(nullptr, 0, nullptr, nullptr, nullptr, 9, nullptr, nullptr, &size, nullptr), 0u);
    size = 194;
    privkey none{};
    EXPECT_EQ(table.CreateEphemFn(a.table, a.prov, 0, &none, out, &size), 1u);
    EXPECT_EQ(table.CreateProvFn(a.table, a.prov, 0, &none, out, &size), 1u);
    EXPECT_EQ(out[0], 0xEE);
    size = 195;
    EXPECT_EQ(table.CreateEphemFn(a.table, a.prov, 3, &none, out, &size), 2u);
    EXPECT_EQ(table.CreateProvFn(a.table, a.prov, 1, &none, out, &size), 2u);
    EXPECT_EQ(table.CreateEphemFn(a.table, a.prov, KV_IKE_EPHEM_MOVE, &none, nullptr, &none), 2u);
    EXPECT_EQ(table.CreateProvFn(a.table, a.prov, 0, &none, out, &size), 18u);  // no exchange key in the context

    EXPECT_EQ(table.DestroyPrivKeyFn(0, &none), 2u);
    EXPECT_EQ(table.DestroyPrivKeyFn(0, &a.key), 0u);
    EXPECT_EQ(a.key.table, nullptr);
    EXPECT_EQ(a.key.key, 0u);
}

}  // namespace

namespace {

constexpr char kIkeNetwork[] = "net-7";
constexpr char kIkePeer[] = "gw.example";

// The test's key generator: the steps of the reader inverted on the same provider's GOST 28147-89 and imitation.
struct IkePskText {
    std::string text;
    std::string digits;  // the accepted key as the reader writes it back
};

void IkeTextKey(IkeSide &side, const std::string &data, ProviderKey &key) {
    ProviderHash hash(side.table, side.prov);
    const DWORD mode = CRYPT_MODE_ECB, zeroPadding = 3;
    ASSERT_TRUE(hash.Create(0x801E) && hash.Set(HP_OID, "1.2.643.2.2.30.1") &&
                hash.Data(reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(data.size())));
    ASSERT_TRUE(ZT_IKE_CALL(side.table, KvCDeriveKey, side.prov, CALG_G28147, hash.handle(), 0, key.out()));
    ASSERT_TRUE(key.Set(KP_CIPHEROID, "1.2.643.2.2.31.2") && key.Set(KP_MODE, &mode) && key.Set(KP_PADDING, &zeroPadding));
}

IkePskText IkeGenerate(IkeSide &side, int month, int yearNibble, BYTE seed, bool badCheck = false) {
    BYTE bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<BYTE>(seed * 37 + i * 11);
    bytes[7] = static_cast<BYTE>(month << 4 | (bytes[7] & 0x0E));
    bytes[15] = static_cast<BYTE>(yearNibble << 4 | (bytes[15] & 0x0E) | 1);
    const std::string keyLabel = "zentaro IKE pre-shared key: network and peer transport.";
    ProviderKey cipher(side.table, side.prov), check(side.table, side.prov);
    IkeTextKey(side, std::string(kIkeNetwork) + kIkePeer + keyLabel, cipher);
    IkeTextKey(side, "zentaro IKE pre-shared key check", check);
    ProviderHash imit(side.table, side.prov);
    BYTE mac[8];
    DWORD macLength = sizeof mac;
    EXPECT_TRUE(imit.Create(0x801F, check.get()) && imit.Data(bytes, 16) && imit.Value(mac, &macLength));
    const BYTE checkByte = static_cast<BYTE>(mac[0] ^ (badCheck ? 1 : 0));
    static const char hex[] = "0123456789ABCDEF";
    auto digitsOf = [&](const BYTE b[16]) {
        std::string d(34, '0');
        for (int i = 0; i < 8; ++i) {
            d[2 * i] = hex[b[i] & 15], d[2 * i + 1] = hex[b[i] >> 4];
            d[17 + 2 * i] = hex[b[8 + i] & 15], d[18 + 2 * i] = hex[b[8 + i] >> 4];
        }
        d[16] = hex[checkByte & 15], d[33] = hex[checkByte >> 4];
        return d;
    };
    IkePskText out;
    out.digits = digitsOf(bytes);
    DWORD length = 16;
    EXPECT_TRUE(ZT_IKE_CALL(side.table, KvCEncrypt, side.prov, cipher.get(), 0, TRUE, 0, bytes, &length, 16));
    const std::string sent = digitsOf(bytes);
    for (int half = 0; half < 2; ++half) {
        unsigned __int128 value = 0;
        for (int k = 0; k < 17; ++k)
            value |= static_cast<unsigned __int128>(std::strchr(hex, sent[17 * half + k]) - hex) << (4 * k);
        for (int i = 0; i < 14; ++i)
            out.text += zt::ssp::ike::kPskAlphabet[static_cast<int>(value >> (5 * i)) & (i < 13 ? 31 : 7)];
    }
    return out;
}

vblob IkeText(const std::string &text, uint32_t type) {
    return vblob{nullptr, type, reinterpret_cast<const BYTE *>(text.c_str()), static_cast<uint32_t>(text.size() + 1), 0};
}

// 16 December 2026 noon UTC, and the same day of January 2027.
constexpr int64_t kIkeDecember2026 = 1797422400;
constexpr int64_t kIkeJanuary2027 = kIkeDecember2026 + 31 * 86400;

DWORD IkeRead(IkeSide &side, const std::string &text, int64_t when, std::string *digits = nullptr,
              const std::string &peer = kIkePeer) {
    const std::string network = kIkeNetwork;
    const time_t seconds = static_cast<time_t>(when);
    struct tm today {};
    gmtime_r(&seconds, &today);
    char out[35] = {};
    const DWORD code = zt::ssp::ike::ReadPskText(side.table, side.prov, IkeText(text, KV_VBLOB_PSK_TEXT),
                                                 IkeText(network, KV_VBLOB_NETWORK_ID), IkeText(peer, KV_VBLOB_PEER_ID),
                                                 today, out);
    if (digits != nullptr) *digits = out;
    return code;
}

TEST(GostIke, PreSharedKeyTextsPassOnlyWhileValidAndWhole) {
    IkeSide side;
    struct Case {
        const char *what;
        int month, yearNibble;
        int64_t when;
        DWORD code;
    } cases[] = {
        {"this month", 11, 2026 % 16, kIkeDecember2026, 0},
        {"last month", 10, 2026 % 16, kIkeDecember2026, 6},
        {"next year, any month", 0, 2027 % 16, kIkeDecember2026, 0},
        {"December checked in January", 11, 2026 % 16, kIkeJanuary2027, 6},
        {"January checked in December", 0, 2027 % 16, kIkeDecember2026, 0},
        {"year nibble wraps", 3, 0, kIkeDecember2026 + 5 * 31557600, 0},  // December 2031
        {"month beyond December", 12, 2026 % 16, kIkeDecember2026, 5},
    };
    for (const Case &c : cases) {
        const IkePskText key = IkeGenerate(side, c.month, c.yearNibble, 5);
        std::string digits;
        EXPECT_EQ(IkeRead(side, key.text, c.when, &digits), c.code) << c.what << " " << key.text;
        if (c.code == 0) {
            EXPECT_EQ(digits, key.digits) << c.what;
        }
    }

    const IkePskText key = IkeGenerate(side, 11, 10, 9);
    std::string lower = key.text, swapped = key.text.substr(14) + key.text.substr(0, 14), digits;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string &text : {lower, swapped, key.text + key.text}) {
        EXPECT_EQ(IkeRead(side, text, kIkeDecember2026, &digits), 0u) << text;
        EXPECT_EQ(digits, key.digits) << text;
    }
    std::string outside = key.text;
    outside[3] = 'I';
    EXPECT_EQ(IkeRead(side, outside, kIkeDecember2026), 7u);
    EXPECT_EQ(IkeRead(side, key.text.substr(0, 27), kIkeDecember2026), 7u);
    EXPECT_EQ(IkeRead(side, IkeGenerate(side, 11, 10, 9, true).text, kIkeDecember2026), 5u);
    EXPECT_EQ(IkeRead(side, key.text, kIkeDecember2026, nullptr, "other peer"), 5u);
    EXPECT_EQ(IkeRead(side, key.text, kIkeDecember2026, nullptr, std::string(255, 'p')), 5u);
    EXPECT_EQ(IkeRead(side, key.text, kIkeDecember2026, nullptr, std::string(256, 'p')), 2u);

    // A site's own check label turns the built-in one's texts away.
    ASSERT_EQ(support_registry_put_hex("\\config\\Parameters\\IkePskCheckLabel", 32,
                                       reinterpret_cast<const BYTE *>("a site's own 32-byte check label")),
              0u);
    EXPECT_EQ(IkeRead(side, key.text, kIkeDecember2026), 5u);
    ssp_testing::RemoveParameter("IkePskCheckLabel");
    EXPECT_EQ(IkeRead(side, key.text, kIkeDecember2026), 0u);
}

TEST(GostIke, PreSharedKeysBecomeThePrivateKeyOfAnAgreementPair) {
    ZT_NEED_GOST_ENGINE();
    IkeSide side;
    const KvGostKeyCallbacks table = IkeCallbacks();
    const IkePskText key = IkeGenerate(side, 11, 10, 3);
    const std::string network = kIkeNetwork, peer = kIkePeer;
    vblob text = IkeText(key.text, KV_VBLOB_PSK_TEXT), net = IkeText(network, KV_VBLOB_NETWORK_ID),
          who = IkeText(peer, KV_VBLOB_PEER_ID);
    IkeClock clock{kIkeDecember2026};
    KvIkeContext context{IkeClock::Read, &clock};
    DWORD size = sizeof side.blob;
    ASSERT_EQ(table.CreatePSKFn(side.table, side.prov, &text, &net, &who, 0, &side.key, side.blob, &size, &context), 0u);

    // The private key is the engine's GOST R 34.11-94 of the 34 digits: a pair given that value has the same
    // public key.
    zt::gost::testing::PeerDigest digest("md_gost94");
    digest.Update(reinterpret_cast<const BYTE *>(key.digits.data()), key.digits.size());
    IkeBytes value = digest.Value();
    ProviderKey expected(side.table, side.prov);
    CRYPT_DATA_BLOB given{32, value.data()};
    ASSERT_TRUE(ZT_IKE_CALL(side.table, KvCGenKey, side.prov, 0xAA25, 0x41, expected.out()));
    ASSERT_TRUE(expected.Set(KP_X, &given));
    PUBKEY_2012 received{};
    ASSERT_EQ(IkeReceive(side, side.blob, sizeof side.blob, &received), 0u);
    EXPECT_EQ(IkeBytes(received.blob, received.blob + received.length), side.PublicBlob(expected.get()));

    // Failures: expired reads as not accepted here, a failing clock and unusable blobs as bad arguments, and the
    // blobs' bytes are not touched (their pointers lead nowhere).
    privkey other{};
    const IkePskText old = IkeGenerate(side, 10, 10, 3);
    vblob oldText = IkeText(old.text, KV_VBLOB_PSK_TEXT);
    EXPECT_EQ(table.CreatePSKFn(side.table, side.prov, &oldText, &net, &who, 0, &other, side.blob, &size, &context), 5u);
    EXPECT_EQ(other.key, 0u);
    const BYTE *nowhere = reinterpret_cast<const BYTE *>(uintptr_t{8});
    vblob invalid{nullptr, KV_VBLOB_PSK_TEXT, nowhere, 29, 1}, wrongType{nullptr, KV_VBLOB_PEER_ID, nowhere, 29, 0};
    EXPECT_EQ(table.CreatePSKFn(side.table, side.prov, &invalid, &net, &who, 0, &other, side.blob, &size, &context), 2u);
    EXPECT_EQ(table.CreatePSKFn(side.table, side.prov, &text, &wrongType, &who, 0, &other, side.blob, &size, &context),
              2u);
    vblob unterminated = text;
    unterminated.size = 28;
    EXPECT_EQ(
        table.CreatePSKFn(side.table, side.prov, &unterminated, &net, &who, 0, &other, side.blob, &size, &context), 2u);
    clock.fails = true;
    EXPECT_EQ(table.CreatePSKFn(side.table, side.prov, &text, &net, &who, 0, &other, side.blob, &size, &context), 2u);
    clock.fails = false;

    // A session key of a second provider context: the pair's private key is the engine's hash of that key's
    // value, the same each time.
    IkeSide second;
    ProviderKey session(second.table, second.prov);
    ASSERT_TRUE(ZT_IKE_CALL(second.table, KvCGenKey, second.prov, CALG_G28147, CRYPT_EXPORTABLE, session.out()));
    BYTE blobs[2][KV_SADB_BLOB_SIZE];
    for (auto &blob : blobs) {
        privkey made{};
        ASSERT_EQ(table.CreatePSKFn(side.table, side.prov, reinterpret_cast<const void *>(session.get()),
                                    reinterpret_cast<const void *>(second.prov), second.table, KV_IKE_PSK_SESSION_KEY,
                                    &made, blob, &size, &context),
                  0u);
        EXPECT_EQ(table.DestroyPrivKeyFn(0, &made), 0u);
    }
    EXPECT_EQ(IkeBytes(blobs[0], blobs[0] + 195), IkeBytes(blobs[1], blobs[1] + 195));
    ASSERT_EQ(IkeReceive(side, blobs[0], 195, &received), 0u);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    IkeBytes sessionValue = zt::provider::testing::SessionKeyValue(&ctx, session.get());
    ASSERT_EQ(sessionValue.size(), 32u);
    std::reverse(sessionValue.begin(), sessionValue.end());  // a session key is hashed last byte first
    zt::gost::testing::PeerDigest sessionDigest("md_gost94");
    sessionDigest.Update(sessionValue.data(), sessionValue.size());
    IkeBytes sessionHash = sessionDigest.Value();
    ProviderKey fromSession(side.table, side.prov);
    CRYPT_DATA_BLOB sessionGiven{32, sessionHash.data()};
    ASSERT_TRUE(ZT_IKE_CALL(side.table, KvCGenKey, side.prov, 0xAA25, 0x41, fromSession.out()));
    ASSERT_TRUE(fromSession.Set(KP_X, &sessionGiven));
    EXPECT_EQ(IkeBytes(received.blob, received.blob + received.length), side.PublicBlob(fromSession.get()));
}

}  // namespace
