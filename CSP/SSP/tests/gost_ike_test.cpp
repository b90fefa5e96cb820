// The GOST key callbacks as an outside IKE implementation uses them: the table from kvutls_init_gost, key pairs
// whose network blobs the other side takes in and agrees with, and keys from pre-shared-key texts written by a
// generator of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gost_engine.h"
#include "ike_provider.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "ssp/ssp.h"
#include "ssp_testing.h"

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
    IkeSide() {
        ssp_testing::UseEnginesProvider();
        VTableProvStruc description = zt::provider::testing::TestDescription(75);
        EXPECT_TRUE(ZT_IKE_CALL(table, KvCAcquireContext, &prov, nullptr, CRYPT_VERIFYCONTEXT, &description));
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
