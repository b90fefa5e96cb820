// Diversified keys through the provider's forwarders: KP_DIVERSIFY, HP_DIVERSIFY_KEY and the type-112 and
// type-114 blobs against RFC 7836's KDF and KDF-tree values, the GOST engine's counter mode and CFB, and a KDF
// tree recomputed from the engine's Streebog; the checks of the KDF-tree blobs with their trace texts; what a
// diversified key may no longer do.
// The engine's settings are reached through its (deprecated) control interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/engine.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include <gost/masking.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "divers_reference.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/entries.h"
#include "provider/arena.h"
#include "provider/handles.h"
#include "provider/keypair.h"
#include "key_values.h"
#include "provider_calls.h"
#include "random/divers.h"
#include "trace_recorder.h"
#include "provider_contexts.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::ToHex;
using zt::provider::testing::Failure;
using zt::provider::testing::Random;
using zt::provider::testing::Table;
using zt::random::testing::Reference6626;
using zt::random::testing::SBoxRows;

namespace {

constexpr DWORD kDiversify = 0x800000E0;
constexpr DWORD kHpDiversifyKey = 17;
constexpr DWORD kCipherOid = 104;
constexpr char kKorvelA[] = "1.2.643.2.2.31.1";

void Put(Bytes &out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// A diversification record or type-112 blob: header, algorithm, magic or label, data length, data.
Bytes Record(DWORD divers, const Bytes &word12, const Bytes &data, ALG_ID newAlgId = 0x661E) {
    Bytes out = {0x70, 0x20, 0, 0};
    Put(out, newAlgId);
    Put(out, divers);
    out.insert(out.end(), word12.begin(), word12.end());
    Put(out, static_cast<DWORD>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

const Bytes kMagic = {'D', 'I', 'V', '1'};

// A KDF-tree blob: 16 bytes for a key from the stored record, else with L, R, seed and label.
Bytes TreeBlob(ALG_ID newAlgId, DWORD u, DWORD L = 0, DWORD R = 0, const Bytes &seed = {}, const Bytes &label = {},
               bool shortForm = false) {
    Bytes out = {114, 0x20, 0, 0};
    Put(out, newAlgId);
    Put(out, 0x6623);
    Put(out, u);
    if (shortForm) return out;
    Put(out, L);
    Put(out, R);
    Put(out, static_cast<DWORD>(seed.size()));
    Put(out, static_cast<DWORD>(label.size()));
    out.insert(out.end(), seed.begin(), seed.end());
    out.insert(out.end(), label.begin(), label.end());
    return out;
}

// HMAC over the engine's GOST R 34.11-2012 256 (RFC 2104, 64-byte block).
Bytes PeerHmacStreebog(const Bytes &key, const Bytes &message) {
    Bytes ipad(64, 0x36), opad(64, 0x5C);
    for (size_t i = 0; i < key.size(); ++i) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }
    zt::gost::testing::PeerDigest inner("md_gost12_256");
    inner.Update(ipad.data(), ipad.size());
    inner.Update(message.data(), message.size());
    const Bytes h = inner.Value();
    zt::gost::testing::PeerDigest outer("md_gost12_256");
    outer.Update(opad.data(), opad.size());
    outer.Update(h.data(), h.size());
    return outer.Value();
}

// K(i) of KDF_TREE_GOSTR3411_2012_256 recomputed: HMAC(K, [i]_R | label | 00 | seed | [L] in fewest bytes).
Bytes PeerTreeKey(const Bytes &key, DWORD i, DWORD R, DWORD L, const Bytes &seed, const Bytes &label) {
    Bytes m;
    for (int k = static_cast<int>(R) - 1; k >= 0; --k) m.push_back(static_cast<BYTE>(i >> (8 * k)));
    m.insert(m.end(), label.begin(), label.end());
    m.push_back(0);
    m.insert(m.end(), seed.begin(), seed.end());
    int bytes = 1;
    while (bytes < 4 && (L >> (8 * bytes)) != 0) ++bytes;
    for (int k = bytes - 1; k >= 0; --k) m.push_back(static_cast<BYTE>(L >> (8 * k)));
    return PeerHmacStreebog(key, m);
}

class DiversifiedKeys : public ::testing::Test {
protected:
    HCRYPTPROV_CSP prov() const { return context_.handle(); }

    // A GOST 28147-89 key of the value under the Korvel-A S-box (the engine's default set).
    HCRYPTKEY_CSP GostKey(const Bytes &value, ALG_ID algId = 0x661E) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov(), value.size() == 64 ? 0x8022 : 0x8021, 0, 0, &hash));
        EXPECT_TRUE(Table()->CPSetHashParam(prov(), hash, HP_HASHVAL, value.data(), 0));
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(prov(), algId, hash, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPDestroyHash(prov(), hash));
        if (algId == CALG_G28147) {
            EXPECT_TRUE(Table()->CPSetKeyParam(prov(), key, kCipherOid, reinterpret_cast<const BYTE *>(kKorvelA), 0));
        }
        return key;
    }
    HCRYPTKEY_CSP Import(const Bytes &blob, HCRYPTKEY_CSP base, DWORD flags = 0) {
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPImportKey(prov(), blob.data(), static_cast<DWORD>(blob.size()), base, flags, &key))
            << std::hex << GetLastError();
        return key;
    }
    BOOL Diversify(HCRYPTKEY_CSP key, const Bytes &record) {
        const CRYPT_DATA_BLOB blob{static_cast<DWORD>(record.size()), const_cast<BYTE *>(record.data())};
        return Table()->CPSetKeyParam(prov(), key, kDiversify, reinterpret_cast<const BYTE *>(&blob), 0);
    }
    CRYPT_KEY_OBJECT *Object(HCRYPTKEY_CSP key) { return zt::provider::testing::KeyObject(context_.ctx(), key); }
    // The joined value of a key's current key material.
    Bytes Value(HCRYPTKEY_CSP key) { return zt::provider::testing::SessionKeyValue(context_.ctx(), key); }
    // The core's code for a blob over a base key, with the derivation's own codes unreduced.
    DWORD CoreCode(const Bytes &blob, HCRYPTKEY_CSP base) {
        rSetLastError(context_.ctx(), 0);
        CRYPT_KEY_OBJECT *key = CreateDiversKey(context_.ctx(), context_.container(), blob.data(),
                                                static_cast<DWORD>(blob.size()), Object(base), 0xFB, 0);
        if (key != nullptr) {
            DestroyCryptObject(context_.ctx(), context_.container(), &key->header);
            return 0;
        }
        return rGetLastError(context_.ctx());
    }
    void Destroy(HCRYPTKEY_CSP key) { EXPECT_TRUE(Table()->CPDestroyKey(prov(), key)); }

    zt::provider::testing::VerifyContext context_{75};
};

// RFC 7836's KDF_GOSTR3411_2012_256 value, reached by KP_DIVERSIFY in both byte orders and by a type-112 blob.
TEST_F(DiversifiedKeys, KdfRecordsGiveThePublishedValue) {
    const auto v = zt::gost::testing::VectorsOf("kdf.vec", "KDF-GOSTR3411-2012-256").at(0);
    const Bytes label = v.Hex("Label"), seed = v.Hex("Seed");
    Bytes bigEndian = Record(0x662D, Bytes(label.rbegin(), label.rend()), seed);
    for (int at : {8, 16}) std::reverse(bigEndian.begin() + at, bigEndian.begin() + at + 4);
    for (const Bytes &record : {Record(0x662D, label, seed), bigEndian}) {
        const HCRYPTKEY_CSP key = GostKey(v.Hex("Key"));
        ASSERT_TRUE(Diversify(key, record)) << std::hex << GetLastError();
        EXPECT_EQ(ToHex(Value(key)), v.Text("Out"));
        Destroy(key);
    }
    // Blobs are little-endian.
    const HCRYPTKEY_CSP base = GostKey(v.Hex("Key"));
    const HCRYPTKEY_CSP made = Import(Record(0x662D, label, seed), base);
    EXPECT_EQ(ToHex(Value(made)), v.Text("Out"));
    EXPECT_EQ(ToHex(Value(base)), v.Text("Key")) << "the base key keeps its value";
    Destroy(base);
    Destroy(made);
}

// RFC 7836's KDF tree (L = 512, R = 1): keys 1 and 2 give the two halves, a 64-byte key all of it; other
// parameters agree with the tree recomputed from the engine's Streebog.
TEST_F(DiversifiedKeys, KdfTreeBlobsGiveThePublishedAndRecomputedKeys) {
    ZT_NEED_GOST_ENGINE();
    const auto v = zt::gost::testing::VectorsOf("kdf.vec", "KDF-TREE-GOSTR3411-2012-256").at(0);
    const Bytes K = v.Hex("Key"), label = v.Hex("Label"), seed = v.Hex("Seed"), out = v.Hex("Out");
    const HCRYPTKEY_CSP base = GostKey(K);
    const HCRYPTKEY_CSP first = Import(TreeBlob(0x661E, 1, 512, 1, seed, label), base);
    const HCRYPTKEY_CSP second = Import(TreeBlob(0x661E, 2, 0, 0, {}, {}, true), base);
    const HCRYPTKEY_CSP wide = Import(TreeBlob(0x6622, 1, 512, 1, seed, label), base);
    EXPECT_EQ(ToHex(Value(first)), ToHex(Bytes(out.begin(), out.begin() + 32)));
    EXPECT_EQ(ToHex(Value(second)), ToHex(Bytes(out.begin() + 32, out.end())));
    EXPECT_EQ(ToHex(Value(wide)), v.Text("Out"));
    for (HCRYPTKEY_CSP k : {first, second, wide}) Destroy(k);

    std::mt19937 rng(6623);
    for (int round = 0; round < 6; ++round) {
        const DWORD R = 1 + rng() % 4;
        const DWORD u = 1 + rng() % 5;
        const DWORD L = 256 * (u + rng() % 8);
        const Bytes s = Random(1 + rng() % 40, rng), l = Random(rng() % 12, rng);
        const HCRYPTKEY_CSP made = Import(TreeBlob(0x661E, u, L, R, s, l), base);
        EXPECT_EQ(ToHex(Value(made)), ToHex(PeerTreeKey(K, u, R, L, s, l))) << R << " " << u << " " << L;
        Destroy(made);
    }
    Destroy(base);
}

// Every refusal of the KDF-tree checks, with its trace text; a malformed short blob leaves the stored record.
TEST_F(DiversifiedKeys, KdfTreeChecksRefuseWithTheirTraces) {
    const HCRYPTKEY_CSP base = GostKey(Bytes(32, 7));
    zt::provider::testing::TraceRecorder trace(KvGetDefaultCSP());
    const Bytes seed = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(CoreCode(TreeBlob(0x661E, 1, 0, 0, {}, {}, true), base), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(trace.Contains("null divers blob"));
    struct Case {
        Bytes blob;
        const char *trace;
    } cases[] = {
        {TreeBlob(0x6601, 1, 512, 1, seed), "bad key algID"},
        {TreeBlob(0x661E, 1, 512, 0, seed), "bad R value"},
        {TreeBlob(0x661E, 1, 512, 5, seed), "bad R value"},
        {TreeBlob(0x661E, 1, 65280, 1, seed), "bad L value"},
        {TreeBlob(0x661E, 1, 300, 1, seed), "bad L value"},
        {TreeBlob(0x661E, 255, 65024, 1, seed), "bad iter number"},
        {TreeBlob(0x6622, 2, 512, 1, seed), "bad iter number"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CoreCode(c.blob, base), static_cast<DWORD>(NTE_BAD_DATA)) << c.trace;
        EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
    }
    EXPECT_EQ(CoreCode(TreeBlob(0x661E, 254, 65024, 1, seed), base), 0u) << "the last key of a one-byte counter";
    EXPECT_EQ(CoreCode(TreeBlob(0x6630, 1, 0, 0, {}, {}, true), base), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(trace.Contains("algid changed"));
    EXPECT_EQ(CoreCode(TreeBlob(0x661E, 255, 0, 0, {}, {}, true), base), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(trace.Contains("bad iteration number"));
    Bytes between = TreeBlob(0x661E, 1, 0, 0, {}, {}, true);
    between.resize(20);
    EXPECT_EQ(CoreCode(between, base), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(CoreCode(TreeBlob(0x661E, 3, 0, 0, {}, {}, true), base), 0u) << "the stored record stays";
    EXPECT_EQ(CoreCode(Record(0x6623, kMagic, seed), base), static_cast<DWORD>(NTE_BAD_ALGID)) << "no tree in 112";
    Bytes cut = TreeBlob(0x661E, 1, 512, 1, seed, {1, 2});
    cut.pop_back();
    EXPECT_EQ(CoreCode(cut, base), static_cast<DWORD>(NTE_BAD_DATA)) << "seed and label beyond the blob";
    Destroy(base);
}

// 0x6628 keys are the base key's GOST 28147-89 counter stream (from a zero IV) at blocks 4d .. 4d + 3, the
// first block giving the last 8 key bytes; equal data give equal keys.
TEST_F(DiversifiedKeys, CounterKeysAreTheEnginesCounterStream) {
    ZT_NEED_GOST_ENGINE();
    const Bytes K = Random(32, 28);
    Bytes stream(1024);
    zt::gost::testing::PeerCipher cnt("gost89-cnt", K, Bytes(8));
    cnt.Update(stream.data(), stream.size());
    const HCRYPTKEY_CSP base = GostKey(K);
    std::mt19937 rng(6628);
    for (DWORD d : {2u, 9u, 16u, 23u, 30u, 1 + static_cast<DWORD>(rng() % 30)}) {
        Bytes data;
        Put(data, d);
        const Bytes blob = Record(0x6628, kMagic, data);
        const HCRYPTKEY_CSP made = Import(blob, base), again = Import(blob, base);
        Bytes expected;
        for (int j = 3; j >= 0; --j)
            expected.insert(expected.end(), stream.begin() + 32 * d - 8 + 8 * j, stream.begin() + 32 * d + 8 * j);
        EXPECT_EQ(ToHex(Value(made)), ToHex(expected)) << d;
        EXPECT_EQ(ToHex(Value(again)), ToHex(expected)) << d;
        Destroy(made);
        Destroy(again);
    }
    EXPECT_EQ(CoreCode(Record(0x6628, kMagic, {1, 2, 3}), base), static_cast<DWORD>(NTE_INVALID_PARAMETER));
    Destroy(base);
}

// 0x6626 by KP_DIVERSIFY, by a type-112 blob and by HP_DIVERSIFY_KEY on a MAC and an HMAC: one key, equal to
// the diversification recomputed with the engine's CFB.
TEST_F(DiversifiedKeys, Gost28147DiversificationAgreesEverywhere) {
    ZT_NEED_GOST_ENGINE();
    // gost89 runs on the engine's configured set: made the Korvel-A one the keys here use.
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", kKorvelA, 0), 1);
    const auto rows = SBoxRows("id-Gost28147-89-Korvel-A-ParamSet");
    const Bytes K = Random(32, 26);
    const HCRYPTKEY_CSP base = GostKey(K);
    const Bytes message = Random(40, 1);
    auto mac = [&](ALG_ID algId, HCRYPTKEY_CSP key, const Bytes *record) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov(), algId, key, 0, &hash)) << std::hex << GetLastError();
        if (record != nullptr) {
            const CRYPT_DATA_BLOB blob{static_cast<DWORD>(record->size()), const_cast<BYTE *>(record->data())};
            EXPECT_TRUE(
                Table()->CPSetHashParam(prov(), hash, kHpDiversifyKey, reinterpret_cast<const BYTE *>(&blob), 0))
                << std::hex << GetLastError();
        }
        EXPECT_TRUE(Table()->CPHashData(prov(), hash, message.data(), static_cast<DWORD>(message.size()), 0));
        const Bytes value = zt::provider::testing::HashValue(prov(), hash);
        EXPECT_TRUE(Table()->CPDestroyHash(prov(), hash));
        return value;
    };
    for (const Bytes &d : {Bytes{0xA1, 0xB2, 0xC3, 0xD4}, Bytes{9, 0, 0, 0, 0, 0, 0, 0}, Random(40, 40)}) {
        const Bytes record = Record(0x6626, kMagic, d);
        const std::string expected = ToHex(Reference6626(K, d, rows));
        const HCRYPTKEY_CSP made = Import(record, base);
        EXPECT_EQ(ToHex(Value(made)), expected) << d.size();
        HCRYPTKEY_CSP copy = 0;
        ASSERT_TRUE(Table()->CPDuplicateKey(prov(), base, nullptr, 0, &copy));
        ASSERT_TRUE(Diversify(copy, record)) << std::hex << GetLastError();
        EXPECT_EQ(ToHex(Value(copy)), expected);
        for (ALG_ID algId : {0x801Fu, 0x8027u})
            EXPECT_EQ(ToHex(mac(algId, base, &record)), ToHex(mac(algId, made, nullptr)));
        Destroy(made);
        Destroy(copy);
    }
    for (const Bytes &d : {Bytes(3, 1), Bytes(41, 1)}) {
        EXPECT_EQ(Failure([&] { return Diversify(base, Record(0x6626, kMagic, d)); }),
                  static_cast<DWORD>(NTE_BAD_DATA));
        EXPECT_EQ(CoreCode(Record(0x6626, kMagic, d), base), static_cast<DWORD>(NTE_INVALID_PARAMETER));
    }
    EXPECT_EQ(ToHex(Value(base)), ToHex(K)) << "refusals change nothing";
    Destroy(base);
}

// A key diversified in place keeps working but can no longer leave, be copied or serve as a base; records and
// blobs that do not hold what they announce are refused.
TEST_F(DiversifiedKeys, ADiversifiedKeyStaysWhereItIs) {
    const HCRYPTKEY_CSP key = GostKey(Bytes(32, 3)), exchange = GostKey(Bytes(32, 4));
    ASSERT_TRUE(Diversify(key, Record(0x6626, kMagic, {1, 2, 3, 4})));
    DWORD permissions = 0, length = sizeof permissions;
    ASSERT_TRUE(
        Table()->CPGetKeyParam(prov(), key, KP_PERMISSIONS, reinterpret_cast<BYTE *>(&permissions), &length, 0));
    EXPECT_EQ(permissions & 0xC4u, 0u);
    HCRYPTKEY_CSP copy = 0;
    EXPECT_FALSE(Table()->CPDuplicateKey(prov(), key, nullptr, 0, &copy));
    length = 0;
    EXPECT_FALSE(Table()->CPExportKey(prov(), key, exchange, SIMPLEBLOB, 0, nullptr, &length));
    EXPECT_EQ(CoreCode(Record(0x6628, kMagic, {1, 0, 0, 0}), key), static_cast<DWORD>(NTE_BAD_TYPE));
    Bytes data(16, 0x5A);
    DWORD n = 16;
    EXPECT_TRUE(Table()->CPEncrypt(prov(), key, 0, TRUE, 0, data.data(), &n, 24)) << std::hex << GetLastError();

    Bytes record = Record(0x6626, kMagic, {1, 2, 3, 4, 5, 6});
    const CRYPT_DATA_BLOB cut{22, record.data()}, none{30, nullptr};
    for (const CRYPT_DATA_BLOB &blob : {cut, none}) {
        EXPECT_FALSE(SetDiversKey(context_.ctx(), context_.container(), Object(exchange),
                                  GostSessionPart(Object(exchange))->context, reinterpret_cast<const BYTE *>(&blob),
                                  nullptr, TRUE, FALSE));
        EXPECT_EQ(rGetLastError(context_.ctx()), static_cast<DWORD>(NTE_BAD_DATA));
    }
    EXPECT_EQ(Failure([&] {
                  return Diversify(exchange, Record(0x6628, kMagic, {1, 2, 3, 4}));
              }),
              static_cast<DWORD>(NTE_BAD_DATA))
        << "only 0x6626 and 0x662D diversify in place";
    EXPECT_EQ(Failure([&] {
                  return Diversify(exchange, Record(0x6626, {0, 0, 0, 0}, {1, 2, 3, 4}));
              }),
              static_cast<DWORD>(NTE_BAD_DATA))
        << "no magic";
    Destroy(key);
    Destroy(exchange);
}

// A key pair serves as a base by its private key: a KDF record and a KDF tree (whose record the pair keeps)
// over the private key's value; a session base pays for what its derivation ran.
TEST_F(DiversifiedKeys, KeyPairsAndSessionKeysAsBases) {
    ZT_NEED_GOST_ENGINE();
    HCRYPTKEY_CSP pair = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov(), 0xAA46, 0, &pair)) << std::hex << GetLastError();
    const auto *record = static_cast<const CRYPT_KEY_PAIR *>(Object(pair)->payload);
    ASSERT_NE(record->privateKey, nullptr);
    // The private key's value: a copy of its material brought to the additive form, its shares joined.
    zt::provider::ScopedScratchArena arena(context_.ctx());
    KeyMaterial *copy = DuplicateKeyMaterial_(context_.ctx(), nullptr, record->privateKey, 0);
    ASSERT_NE(copy, nullptr);
    copy->parameterOid = nullptr;
    ASSERT_EQ(RemaskKeyMaterialAny(context_.ctx(), context_.container()->generator, copy,
                                   getQ32ByCRYPT_PARAMS(record->curveParams), KEY_MASK_ADD32),
              1);
    Bytes d(copy->keyShare->length);
    ASSERT_TRUE(DemaskKeyMaterial(context_.ctx(), nullptr, copy, d.data()));
    DestroyKeyMaterial(context_.ctx(), copy);
    const Bytes seed = Random(8, 1), label = {0x26, 0xBD, 0xB8, 0x78};
    const HCRYPTKEY_CSP kdf = Import(Record(0x662D, label, seed), pair);
    Bytes message = {1};
    message.insert(message.end(), label.begin(), label.end());
    message.push_back(0);
    message.insert(message.end(), seed.begin(), seed.end());
    message.insert(message.end(), {1, 0});
    EXPECT_EQ(ToHex(Value(kdf)), ToHex(PeerHmacStreebog(d, message)));
    const HCRYPTKEY_CSP first = Import(TreeBlob(0x661E, 1, 1024, 2, seed, label), pair);
    const HCRYPTKEY_CSP third = Import(TreeBlob(0x661E, 3, 0, 0, {}, {}, true), pair);
    EXPECT_EQ(ToHex(Value(first)), ToHex(PeerTreeKey(d, 1, 2, 1024, seed, label)));
    EXPECT_EQ(ToHex(Value(third)), ToHex(PeerTreeKey(d, 3, 2, 1024, seed, label)));
    EXPECT_EQ(CoreCode(Record(0x6628, kMagic, {1, 0, 0, 0}), pair), static_cast<DWORD>(NTE_BAD_KEY));
    for (HCRYPTKEY_CSP k : {kdf, first, third, pair}) Destroy(k);

    const HCRYPTKEY_CSP base = GostKey(Random(32, 2));
    const CContext *context = GostSessionPart(Object(base))->context;
    const uint64_t blocks = context->loadBlocks, bytes = context->loadBytes;
    for (DWORD flags : {0u, 0x40u}) {
        const HCRYPTKEY_CSP made = Import(Record(0x6626, kMagic, {1, 2, 3, 4}), base, flags);
        Destroy(made);
    }
    EXPECT_GT(context->loadBlocks, blocks);
    EXPECT_EQ(context->loadBytes, static_cast<int64_t>(bytes + 64)) << "the diversified key's 32 bytes, twice";
    Destroy(base);
}

// HP_DIVERSIFY_KEY belongs to the MAC and the GOST R 34.11-94 HMACs over a key, before any data.
TEST_F(DiversifiedKeys, HashDiversificationIsRefusedWhereItDoesNotApply) {
    const HCRYPTKEY_CSP key = GostKey(Bytes(32, 9));
    const Bytes record = Record(0x6626, kMagic, {1, 2, 3, 4});
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(record.size()), const_cast<BYTE *>(record.data())};
    auto set = [&](HCRYPTHASH_CSP hash) {
        return Table()->CPSetHashParam(prov(), hash, kHpDiversifyKey, reinterpret_cast<const BYTE *>(&blob), 0);
    };
    HCRYPTHASH_CSP hmac = 0, plain = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov(), 0x8034, key, 0, &hmac));
    ASSERT_TRUE(Table()->CPCreateHash(prov(), 0x801E, 0, 0, &plain));
    EXPECT_EQ(Failure([&] { return set(hmac); }), static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_EQ(Failure([&] { return set(plain); }), static_cast<DWORD>(NTE_BAD_TYPE));
    HCRYPTHASH_CSP mac = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov(), 0x801F, key, 0, &mac));
    const BYTE byte = 1;
    ASSERT_TRUE(Table()->CPHashData(prov(), mac, &byte, 1, 0));
    EXPECT_EQ(Failure([&] { return set(mac); }), static_cast<DWORD>(NTE_BAD_HASH)) << "after data";
    for (HCRYPTHASH_CSP h : {hmac, plain, mac}) EXPECT_TRUE(Table()->CPDestroyHash(prov(), h));
    EXPECT_EQ(ToHex(Value(key)), ToHex(Bytes(32, 9))) << "the key of the hash is a copy";
    Destroy(key);
}

// A key diversified in place encrypts every message under its new value, also when key meshing restores the
// key between messages; diversifying it again starts from the key it had before.
TEST_F(DiversifiedKeys, DiversificationInPlaceLastsAndStartsFromTheFirstKey) {
    const Bytes K = Random(32, 11);
    const HCRYPTKEY_CSP key = GostKey(K), base = GostKey(K);
    const DWORD meshing = 1;
    ASSERT_TRUE(Table()->CPSetKeyParam(prov(), key, KP_KEY_MESHING, reinterpret_cast<const BYTE *>(&meshing), 0));
    for (const Bytes &d : {Bytes{1, 2, 3, 4}, Bytes{5, 6, 7, 8, 9}}) {
        const Bytes record = Record(0x6626, kMagic, d);
        ASSERT_TRUE(Diversify(key, record));
        const HCRYPTKEY_CSP twin = Import(record, base);
        EXPECT_EQ(ToHex(Value(key)), ToHex(Value(twin)));
        ASSERT_TRUE(Table()->CPSetKeyParam(prov(), twin, KP_KEY_MESHING, reinterpret_cast<const BYTE *>(&meshing), 0));
        const Bytes iv(8, 1);
        for (int message = 0; message < 2; ++message) {
            Bytes ours(16, 0x5A), theirs(16, 0x5A);
            DWORD n = 16;
            ASSERT_TRUE(Table()->CPSetKeyParam(prov(), key, KP_IV, iv.data(), 0));
            ASSERT_TRUE(Table()->CPEncrypt(prov(), key, 0, TRUE, 0, ours.data(), &n, 16));
            ASSERT_TRUE(Table()->CPSetKeyParam(prov(), twin, KP_IV, iv.data(), 0));
            n = 16;
            ASSERT_TRUE(Table()->CPEncrypt(prov(), twin, 0, TRUE, 0, theirs.data(), &n, 16));
            EXPECT_EQ(ToHex(ours), ToHex(theirs)) << "message " << message;
        }
        Destroy(twin);
    }
    Destroy(key);
    Destroy(base);
}

// With GOST R 34.12-2015 enabled (a process of its own): KDF-tree blobs make Magma and Kuznyechik keys of the
// tree's value that encrypt as keys made from those bytes, a Kuznyechik key serves as a base, and the 34.12 keys
// refuse KP_DIVERSIFY.
TEST(DiversifiedKeysGr3412, KdfTreesMakeAndTakeMagmaAndKuznyechikKeys) {
    zt::provider::testing::RunInFreshProcess([] {
        ZT_NEED_GOST_ENGINE();
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", 1), 0u);
        zt::provider::testing::VerifyContext context(80);
        const HCRYPTPROV_CSP prov = context.handle();
        auto key = [&](ALG_ID algId, const Bytes &value) {
            HCRYPTHASH_CSP hash = 0;
            EXPECT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
            EXPECT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0));
            HCRYPTKEY_CSP made = 0;
            EXPECT_TRUE(Table()->CPDeriveKey(prov, algId, hash, 0, &made)) << std::hex << GetLastError();
            EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));
            return made;
        };
        auto import = [&](const Bytes &blob, HCRYPTKEY_CSP base) {
            HCRYPTKEY_CSP made = 0;
            EXPECT_TRUE(Table()->CPImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), base, 0, &made))
                << std::hex << GetLastError();
            return made;
        };
        auto encrypt = [&](HCRYPTKEY_CSP k) {
            const DWORD ecb = 2;
            EXPECT_TRUE(Table()->CPSetKeyParam(prov, k, KP_MODE, reinterpret_cast<const BYTE *>(&ecb), 0));
            Bytes data(32, 0x3C);
            DWORD n = 32;
            EXPECT_TRUE(Table()->CPEncrypt(prov, k, 0, FALSE, 0, data.data(), &n, 32)) << std::hex << GetLastError();
            return data;
        };
        const Bytes K = Random(32, 3412), seed = Random(12, 1), label = Random(5, 2);
        const HCRYPTKEY_CSP base = key(0x661E, K);
        for (ALG_ID algId : {0x6630u, 0x6631u}) {
            const Bytes expected = PeerTreeKey(K, 2, 1, 768, seed, label);
            const HCRYPTKEY_CSP made = import(TreeBlob(algId, 2, 768, 1, seed, label), base);
            const HCRYPTKEY_CSP twin = key(algId, expected);
            EXPECT_EQ(ToHex(encrypt(made)), ToHex(encrypt(twin))) << std::hex << algId;
            const Bytes record = Record(0x662D, label, seed);
            const CRYPT_DATA_BLOB blob{static_cast<DWORD>(record.size()), const_cast<BYTE *>(record.data())};
            EXPECT_EQ(zt::provider::testing::Failure([&] {
                          return Table()->CPSetKeyParam(prov, made, kDiversify, reinterpret_cast<const BYTE *>(&blob),
                                                        0);
                      }),
                      static_cast<DWORD>(NTE_BAD_TYPE));
            for (HCRYPTKEY_CSP k : {made, twin}) EXPECT_TRUE(Table()->CPDestroyKey(prov, k));
        }
        const HCRYPTKEY_CSP kuznyechik = key(0x6631, K);
        const HCRYPTKEY_CSP fromIt = import(TreeBlob(0x661E, 1, 256, 4, seed, label), kuznyechik);
        const HCRYPTKEY_CSP twin = key(0x661E, PeerTreeKey(K, 1, 4, 256, seed, label));
        EXPECT_EQ(ToHex(encrypt(fromIt)), ToHex(encrypt(twin)));
        for (HCRYPTKEY_CSP k : {fromIt, twin, kuznyechik, base}) EXPECT_TRUE(Table()->CPDestroyKey(prov, k));
    });
}
}  // namespace
