// Session-key parameters over the load counters and the container: the four counters read after encryption and
// only ever raised, the export key's running message folded into them by a private-key blob, the bytes on the
// original key, the check value equal to an ECB block of zeros and counted
// nowhere, and KP_STORE writing the key as loaded into a named container of the carrier stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <random/prsg.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier_standin.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/provider.h"
#include "provider/handles.h"
#include "provider/session_key.h"
#include "provider_calls.h"
#include "trace_recorder.h"

using zt::provider::testing::CarrierStandIn;
using zt::provider::testing::Failure;
using zt::provider::testing::Random;
using zt::provider::testing::Table;
using zt::provider::testing::TraceRecorder;

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kStoreSpec = 0x80000005u;
constexpr DWORD kModeCfb = 4;
constexpr DWORD kModeEcb = 2;

struct Counters {
    uint64_t finished, load, blocks, messages;
    bool operator==(const Counters &o) const {
        return finished == o.finished && load == o.load && blocks == o.blocks && messages == o.messages;
    }
};

Bytes Packed(const Counters &c) {
    Bytes out(32);
    std::memcpy(out.data(), &c.finished, 8);
    std::memcpy(out.data() + 8, &c.load, 8);
    std::memcpy(out.data() + 16, &c.blocks, 8);
    std::memcpy(out.data() + 24, &c.messages, 8);
    return out;
}

// The joined value of two stored shares.
Bytes Joined(const CarrierStandIn::Share &share) {
    Bytes out(share.key.size());
    DataBlob key{const_cast<BYTE *>(share.key.data()), static_cast<DWORD>(share.key.size()), 0, share.keyChecksum, 0};
    DataBlob mask{const_cast<BYTE *>(share.mask.data()), static_cast<DWORD>(share.mask.size()), 0, share.maskChecksum,
                  0};
    const KeyMaterial material{share.flags, share.maskType, &key, &mask, nullptr};
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    if (DemaskKeyMaterial(&ctx, nullptr, &material, out.data()) != 1) out.clear();
    return out;
}

// A context of provider type 80 (verify-only unless a name is given) and the keys made in it.
class SessionLoad : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(KvGetDefaultCSP(), nullptr); }
    void TearDown() override {
        for (auto &k : keys_) Table()->CPDestroyKey(k.first, k.second);
        for (HCRYPTPROV_CSP prov : provs_) EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    }
    HCRYPTPROV_CSP Acquire(const char *name, DWORD flags) {
        const HCRYPTPROV_CSP prov = zt::provider::testing::Acquire(name, flags);
        if (prov != 0) provs_.push_back(prov);
        return prov;
    }
    // A key of the hash value's leading bytes (by the derivation table), or a random one without a value.
    HCRYPTKEY_CSP Key(HCRYPTPROV_CSP prov, ALG_ID algId, const Bytes &value = {}, ALG_ID hashAlgId = 0x8021) {
        HCRYPTKEY_CSP key = 0;
        if (value.empty()) {
            EXPECT_TRUE(Table()->CPGenKey(prov, algId, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        } else {
            HCRYPTHASH_CSP hash = 0;
            EXPECT_TRUE(Table()->CPCreateHash(prov, hashAlgId, 0, 0, &hash));
            EXPECT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0));
            EXPECT_TRUE(Table()->CPDeriveKey(prov, algId, hash, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
            Table()->CPDestroyHash(prov, hash);
        }
        if (key != 0) keys_.emplace_back(prov, key);
        return key;
    }
    static Bytes Read(HCRYPTPROV_CSP prov, HCRYPTKEY_CSP key, DWORD param) {
        DWORD length = 0;
        if (!Table()->CPGetKeyParam(prov, key, param, nullptr, &length, 0)) return {};
        Bytes out(length);
        if (!Table()->CPGetKeyParam(prov, key, param, out.data(), &length, 0)) return {};
        out.resize(length);
        return out;
    }
    static Counters Load(HCRYPTPROV_CSP prov, HCRYPTKEY_CSP key) {
        const Bytes raw = Read(prov, key, KP_KEY_LOAD_COUNTERS);
        Counters c{};
        EXPECT_EQ(raw.size(), 32u) << std::hex << GetLastError();
        if (raw.size() == 32) {
            std::memcpy(&c.finished, raw.data(), 8);
            std::memcpy(&c.load, raw.data() + 8, 8);
            std::memcpy(&c.blocks, raw.data() + 16, 8);
            std::memcpy(&c.messages, raw.data() + 24, 8);
        }
        return c;
    }
    static BOOL SetWord(HCRYPTPROV_CSP prov, HCRYPTKEY_CSP key, DWORD param, DWORD value) {
        return Table()->CPSetKeyParam(prov, key, param, reinterpret_cast<const BYTE *>(&value), 0);
    }
    static BOOL Encrypt(HCRYPTPROV_CSP prov, HCRYPTKEY_CSP key, Bytes &data, BOOL final) {
        DWORD length = static_cast<DWORD>(data.size());
        return Table()->CPEncrypt(prov, key, 0, final, 0, data.data(), &length, length);
    }

    // The code of a refused parameter as the core gives it (the entry points narrow codes to their lists).
    DWORD CoreRefusal(HCRYPTPROV_CSP prov, HCRYPTKEY_CSP key, DWORD param, const BYTE *data, bool set) {
        _KV_CALL_CTX_ ctx{};
        rInitCallCtx(&ctx, KvGetDefaultCSP());
        auto *container = static_cast<_CRYPT_CONTAINER_ *>(
            KvCSPGetHandle(&ctx, static_cast<DWORD>(prov), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
        if (container != nullptr)
            KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
        void *object = KvCSPGetHandle(&ctx, static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
        if (object != nullptr) KvCSPReleaseHandle(&ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
        auto *k = static_cast<CRYPT_KEY_OBJECT *>(object);
        rSetLastError(&ctx, 0);
        DWORD length = 0;
        const BOOL ok = set ? SetKeyParam(&ctx, container, k, param, data, 0)
                            : GetKeyParam(&ctx, container, k, param, nullptr, &length, 0);
        EXPECT_FALSE(ok) << std::hex << param;
        return rGetLastError(&ctx);
    }

    std::vector<HCRYPTPROV_CSP> provs_;
    std::vector<std::pair<HCRYPTPROV_CSP, HCRYPTKEY_CSP>> keys_;
};

TEST_F(SessionLoad, CountersFollowEncryptionAndOnlyRise) {
    const HCRYPTPROV_CSP prov = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    for (ALG_ID algId : {ALG_ID{0x661E}, ALG_ID{0x6630}, ALG_ID{0x6631}}) {
        SCOPED_TRACE(testing::Message() << std::hex << algId);
        const HCRYPTKEY_CSP key = Key(prov, algId);
        ASSERT_NE(key, 0u);
        const uint64_t block = algId == CALG_GR3412_2015_K ? 16 : 8;
        EXPECT_EQ(Load(prov, key), (Counters{0, 0, 0, 0}));
        ASSERT_TRUE(SetWord(prov, key, KP_MODE, kModeCfb));
        Bytes data(64);
        ASSERT_TRUE(Encrypt(prov, key, data, FALSE)) << std::hex << GetLastError();
        EXPECT_EQ(CoreRefusal(prov, key, KP_KEY_LOAD_COUNTERS, nullptr, false), NTE_BAD_KEY_STATE);
        EXPECT_EQ(CoreRefusal(prov, key, KP_KEY_LOAD_COUNTERS, Packed({0, 0, 0, 0}).data(), true), NTE_BAD_KEY_STATE);
        ASSERT_TRUE(Encrypt(prov, key, data, TRUE));
        const Counters now = Load(prov, key);
        EXPECT_EQ(now, (Counters{128, 128, 128 / block, 1}));
        EXPECT_EQ(Read(prov, key, KP_ORIGINAL_KEY_BYTES), Bytes({128, 0, 0, 0}));

        struct Row {
            Counters wanted;
            DWORD error;
        } rows[] = {
            {{now.finished - 1, now.load, now.blocks, now.messages}, NTE_BAD_DATA},
            {{now.finished, now.load - 1, now.blocks, now.messages}, NTE_BAD_DATA},
            {{now.finished, now.load, now.blocks - 1, now.messages}, NTE_BAD_DATA},
            {{now.finished, now.load, now.blocks, 0}, NTE_BAD_DATA},
            {{now.finished, now.load + 2 * block, now.blocks + 1, now.messages}, NTE_BAD_DATA},
            {{now.finished, now.load, now.blocks, 0x100000000ull}, NTE_BAD_DATA},
            {now, 0},
            {{1000, 0x100000010ull, 0x100000010ull / block, 7}, 0},
        };
        for (const Row &row : rows) {
            const Counters before = Load(prov, key);
            const Bytes packed = Packed(row.wanted);
            if (row.error != 0) {
                EXPECT_EQ(
                    Failure([&] { return Table()->CPSetKeyParam(prov, key, KP_KEY_LOAD_COUNTERS, packed.data(), 0); }),
                    row.error)
                    << row.wanted.finished << " " << row.wanted.load << " " << row.wanted.blocks;
                EXPECT_EQ(Load(prov, key), before);
            } else {
                EXPECT_TRUE(Table()->CPSetKeyParam(prov, key, KP_KEY_LOAD_COUNTERS, packed.data(), 0))
                    << std::hex << GetLastError();
                EXPECT_EQ(Load(prov, key), row.wanted);
            }
        }
        EXPECT_EQ(Read(prov, key, KP_ORIGINAL_KEY_BYTES), Bytes({0x10, 0, 0, 0}));
    }
    // An export key has no load counters; the original-key bytes are still told.
    const HCRYPTKEY_CSP exportKey = Key(prov, 0x661E);
    ASSERT_TRUE(SetWord(prov, exportKey, KP_ALGID, 0x661F)) << std::hex << GetLastError();
    EXPECT_EQ(CoreRefusal(prov, exportKey, KP_KEY_LOAD_COUNTERS, nullptr, false), NTE_BAD_ALGID);
    EXPECT_EQ(Read(prov, exportKey, KP_ORIGINAL_KEY_BYTES).size(), 4u);
}

// A private-key blob written under a key that is in the middle of a message ends that message first: its bytes
// and blocks join the totals and it counts as a finished message, beside what the wrap itself adds (seen on a
// twin export key with no message running).
TEST_F(SessionLoad, PrivateKeyBlobFoldsTheExportKeysMessageIntoItsTotals) {
    const HCRYPTPROV_CSP prov = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY_CSP ephemeral = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov, 0xAA47, CRYPT_EXPORTABLE, &ephemeral)) << std::hex << GetLastError();
    keys_.emplace_back(prov, ephemeral);
    Counters added[2];
    for (int running : {0, 1}) {
        const HCRYPTKEY_CSP exportKey = Key(prov, 0x661E);
        ASSERT_TRUE(SetWord(prov, exportKey, KP_MODE, kModeCfb));
        const Counters before = Load(prov, exportKey);
        Bytes data(12);
        if (running != 0) {
            ASSERT_TRUE(Encrypt(prov, exportKey, data, FALSE)) << std::hex << GetLastError();
        }
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(prov, ephemeral, exportKey, 7, 0, nullptr, &length))
            << std::hex << GetLastError();
        Bytes blob(length);
        ASSERT_TRUE(Table()->CPExportKey(prov, ephemeral, exportKey, 7, 0, blob.data(), &length))
            << std::hex << GetLastError();
        const Counters after = Load(prov, exportKey);
        added[running] = {after.finished - before.finished, after.load - before.load, after.blocks - before.blocks,
                          after.messages - before.messages};
    }
    EXPECT_EQ(added[1].finished, added[0].finished + 12);
    EXPECT_EQ(added[1].blocks, added[0].blocks + 2);
    EXPECT_EQ(added[1].messages, added[0].messages + 1);
}

TEST_F(SessionLoad, TheCheckValueIsAnEcbBlockOfZerosAndCountsNothing) {
    const HCRYPTPROV_CSP prov = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    for (ALG_ID algId : {ALG_ID{0x661E}, ALG_ID{0x6630}, ALG_ID{0x6631}}) {
        SCOPED_TRACE(testing::Message() << std::hex << algId);
        const HCRYPTKEY_CSP key = Key(prov, algId);
        ASSERT_NE(key, 0u);
        DWORD length = 2;
        BYTE shortBuffer[2];
        EXPECT_EQ(
            Failure([&] { return Table()->CPGetKeyParam(prov, key, KP_KEY_CHECK_VALUE, shortBuffer, &length, 0); }),
            DWORD{ERROR_MORE_DATA});
        EXPECT_EQ(length, 3u);
        const Bytes check = Read(prov, key, KP_KEY_CHECK_VALUE);
        ASSERT_EQ(check.size(), 3u) << std::hex << GetLastError();
        EXPECT_EQ(Load(prov, key), (Counters{0, 0, 0, 0}));
        EXPECT_EQ(Read(prov, key, KP_KEY_CHECK_VALUE), check);

        HCRYPTKEY_CSP twin = 0;
        ASSERT_TRUE(Table()->CPDuplicateKey(prov, key, nullptr, 0, &twin));
        keys_.emplace_back(prov, twin);
        ASSERT_TRUE(SetWord(prov, twin, KP_MODE, kModeEcb)) << std::hex << GetLastError();
        Bytes zeros(algId == CALG_GR3412_2015_K ? 16 : 8);
        ASSERT_TRUE(Encrypt(prov, twin, zeros, FALSE)) << std::hex << GetLastError();
        EXPECT_EQ(Bytes(zeros.begin(), zeros.begin() + 3), check);
    }
}

// A named container on the carrier stand-in, with the stand-in put back afterwards.
class SessionStore : public SessionLoad {
protected:
    void SetUp() override {
        SessionLoad::SetUp();
        standIn().Install();
        standIn().Reset();
        prov_ = Acquire("session-store", 0x8 | CRYPT_SILENT);
        ASSERT_NE(prov_, 0u);
        // The provider's generator is physically seeded once any random value has been drawn through it.
        BYTE seed[8];
        ASSERT_TRUE(Table()->CPGenRandom(prov_, sizeof seed, seed)) << std::hex << GetLastError();
        root_ = KvGetDefaultCSP()->generator;
        ASSERT_NE(root_, nullptr);
        seeded_ = root_->physicallyInitialised;
        root_->physicallyInitialised = 1;
    }
    void TearDown() override {
        root_->physicallyInitialised = seeded_;
        SessionLoad::TearDown();
        standIn().Uninstall();
    }
    static CarrierStandIn &standIn() { return CarrierStandIn::Instance(); }

    HCRYPTPROV_CSP prov_ = 0;
    PRSGenerator *root_ = nullptr;
    DWORD seeded_ = 0;
};

TEST_F(SessionStore, KeysAreWrittenAsLoadedWithTheirAlgorithm) {
    const Bytes value = Random(32, 41);
    struct Row {
        ALG_ID algId;
        ALG_ID hashAlgId;
        size_t length;
    } rows[] = {{0x661E, 0x8021, 32}, {0x6630, 0x8021, 32}, {0x6610, 0x800C, 32}, {0x660E, 0x800C, 16}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.algId);
        const HCRYPTKEY_CSP key = Key(prov_, row.algId, value, row.hashAlgId);
        ASSERT_NE(key, 0u);
        // What a GOST key stores is its key as loaded, whatever it has run since.
        if (row.algId == CALG_G28147) {
            ASSERT_TRUE(SetWord(prov_, key, KP_MODE, kModeCfb));
            Bytes data(64);
            ASSERT_TRUE(Encrypt(prov_, key, data, TRUE));
        }
        ASSERT_TRUE(SetWord(prov_, key, KP_STORE, kStoreSpec)) << std::hex << GetLastError();
        const auto stored = standIn().StoredOf("session-store");
        ASSERT_EQ(stored.keys.count(kStoreSpec), 1u);
        const CarrierStandIn::Key &written = stored.keys.at(kStoreSpec);
        EXPECT_EQ(written.algId, row.algId);
        EXPECT_EQ(Joined(written.privateShares), Bytes(value.begin(), value.begin() + row.length));
    }
    // A random Kuznyechik key goes as well.
    ASSERT_TRUE(SetWord(prov_, Key(prov_, 0x6631), KP_STORE, kStoreSpec)) << std::hex << GetLastError();
    EXPECT_EQ(standIn().StoredOf("session-store").keys.at(kStoreSpec).algId, CALG_GR3412_2015_K);
}

TEST_F(SessionStore, RefusalsLeaveTheCarrierAlone) {
    const HCRYPTKEY_CSP key = Key(prov_, 0x661E);
    ASSERT_NE(key, 0u);
    const HCRYPTPROV_CSP verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    const HCRYPTKEY_CSP ephemeral = Key(verify, 0x661E);
    const HCRYPTKEY_CSP wide = Key(prov_, 0x6622, Random(64, 42), 0x8022);
    ASSERT_NE(wide, 0u);
    struct Row {
        HCRYPTPROV_CSP prov;
        HCRYPTKEY_CSP key;
        DWORD value;
        DWORD error;
    } rows[] = {
        {verify, ephemeral, kStoreSpec, NTE_BAD_KEYSET},
        {prov_, key, AT_KEYEXCHANGE, NTE_BAD_ALGID},
        {prov_, wide, kStoreSpec, NTE_BAD_ALGID},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(CoreRefusal(row.prov, row.key, KP_STORE, reinterpret_cast<const BYTE *>(&row.value), true), row.error)
            << std::hex << row.value;
        EXPECT_FALSE(SetWord(row.prov, row.key, KP_STORE, row.value));
    }
    {
        TraceRecorder trace(KvGetDefaultCSP());
        root_->physicallyInitialised = 0;
        EXPECT_EQ(CoreRefusal(prov_, key, KP_STORE, reinterpret_cast<const BYTE *>(&kStoreSpec), true),
                  NTE_BAD_KEY_STATE);
        root_->physicallyInitialised = 1;
        EXPECT_TRUE(trace.Contains("unable to set KP_STORE on ephem key generated without physical PRSG"));
    }
    EXPECT_EQ(standIn().StoredOf("session-store").keys.count(kStoreSpec), 0u);
}

}  // namespace
