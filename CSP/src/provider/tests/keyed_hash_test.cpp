// Keyed and output-only hash objects through the provider's forwarders: the GOST HMACs keyed by bytes against
// RFC 7836 and the GOST engine, the PBKDF2 objects and their inputs; and the derivation functions called
// directly: PBKDF2 against R 50.1.111-2016 and RFC 6070, the diversification KDF against RFC 7836.
#include <gtest/gtest.h>

// First: its OpenSSL headers must come before the CryptoAPI names.
#include "provider/hash_state.h"

#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include <gost/ccontext.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/entries.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/kdf.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::PeerHmac94;
using zt::gost::testing::ToHex;

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Failure;
using zt::provider::testing::Table;

namespace {

class KeyedHashes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(AcquireVerify(&provider_)); }
    void TearDown() override { EXPECT_TRUE(Table()->CPReleaseContext(provider_, 0)); }

    HCRYPTHASH Create(ALG_ID algId) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(provider_, algId, 0, 0, &hash)) << std::hex << algId << " " << GetLastError();
        return hash;
    }
    bool Set(HCRYPTHASH hash, DWORD param, const void *data) {
        return Table()->CPSetHashParam(provider_, hash, param, static_cast<const BYTE *>(data), 0) != FALSE;
    }
    bool SetBlob(HCRYPTHASH hash, DWORD param, const Bytes &bytes) {
        const CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
        return Set(hash, param, &blob);
    }
    void Feed(HCRYPTHASH hash, const Bytes &data, size_t split = 0) {
        ASSERT_TRUE(Table()->CPHashData(provider_, hash, data.data(), static_cast<DWORD>(split), 0));
        ASSERT_TRUE(
            Table()->CPHashData(provider_, hash, data.data() + split, static_cast<DWORD>(data.size() - split), 0));
    }
    Bytes Value(HCRYPTHASH hash, DWORD asked = 0) {
        DWORD length = asked;
        if (asked == 0) {
            EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, nullptr, &length, 0));
        }
        Bytes value(length);
        EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, value.data(), &length, 0))
            << std::hex << GetLastError();
        value.resize(length);
        return value;
    }
    void Destroy(HCRYPTHASH hash) { EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash)); }

    HCRYPTPROV_CSP provider_ = 0;
};

// HMAC objects keyed by bytes give RFC 7836's values (and kdf.vec's key longer than the block), whole and in
// pieces; a restart gives the same value again.
TEST_F(KeyedHashes, HmacKeyedByBytesGivesTheRfc7836Values) {
    for (const auto &[section, algId] : {std::pair<std::string, ALG_ID>{"HMAC-GOSTR3411-2012-256", 0x8038},
                                         std::pair<std::string, ALG_ID>{"HMAC-GOSTR3411-2012-512", 0x8039}}) {
        for (const auto &v : zt::gost::testing::VectorsOf("kdf.vec", section)) {
            const Bytes in = v.Hex("In");
            const HCRYPTHASH hash = Create(algId);
            ASSERT_TRUE(SetBlob(hash, HP_HMAC_KEY_VALUE, v.Hex("Key"))) << std::hex << GetLastError();
            Feed(hash, in, in.size() / 3);
            EXPECT_EQ(ToHex(Value(hash)), v.Text("Out")) << section;
            const DWORD zero = 0;
            ASSERT_TRUE(Set(hash, HP_RESTART, &zero));
            Feed(hash, in);
            EXPECT_EQ(ToHex(Value(hash)), v.Text("Out")) << section << " after a restart";
            Destroy(hash);
        }
    }
}

TEST_F(KeyedHashes, Gost94HmacKeyedByBytesAgreesWithTheEngine) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << zt::gost::testing::GostEngineLoadError();
        GTEST_SKIP() << "GOST engine not available";
    }
    std::mt19937 random(11);
    for (size_t keyLength : {size_t{1}, size_t{16}, size_t{32}, size_t{33}, size_t{100}}) {
        Bytes key(keyLength), message(random() % 200);
        for (BYTE &b : key) b = static_cast<BYTE>(random());
        for (BYTE &b : message) b = static_cast<BYTE>(random());
        const HCRYPTHASH hash = Create(0x8037);
        ASSERT_TRUE(SetBlob(hash, HP_HMAC_KEY_VALUE, key));
        Feed(hash, message, message.size() / 2);
        EXPECT_EQ(ToHex(Value(hash)), ToHex(PeerHmac94(key, message))) << keyLength;
        Destroy(hash);
    }
}

TEST_F(KeyedHashes, HmacKeyedByBytesRefusesWhatItCannotDo) {
    const HCRYPTHASH hash = Create(0x8038);
    const BYTE byte = 1;
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, &byte, 1, 0); }),
              static_cast<DWORD>(NTE_BAD_KEY))
        << "no data before the key";
    // The entries reduce the core's NTE_BAD_ALGID and NTE_FAIL to NTE_BAD_HASH.
    HCRYPTHASH_CSP copy = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPDuplicateHash(provider_, hash, nullptr, 0, &copy); }),
              static_cast<DWORD>(NTE_BAD_HASH));
    DWORD length = 32;
    Bytes out(32);
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, out.data(), &length, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH))
        << "no value without a key";
    Destroy(hash);
    const HCRYPTHASH plain = Create(0x8021);
    EXPECT_EQ(Failure([&] { return SetBlob(plain, HP_HMAC_KEY_VALUE, Bytes(32, 1)); }),
              static_cast<DWORD>(NTE_BAD_ALGID));
    Destroy(plain);
    for (ALG_ID algId : {0x8037u, 0x8038u, 0x8039u, 0x803Au, 0x803Bu, 0x803Fu, 0x8040u}) {
        HCRYPTHASH_CSP keyed = 0;
        EXPECT_TRUE(Table()->CPCreateHash(provider_, algId, 0, 0, &keyed)) << std::hex << algId;
        EXPECT_TRUE(Table()->CPDestroyHash(provider_, keyed));
    }
}

// The PBKDF2 objects: inputs checked as they are set, values as the derivation function gives them.
TEST_F(KeyedHashes, Pbkdf2ObjectsTakeTheirInputsAndDeriveAsAsked) {
    const HCRYPTHASH hash = Create(0x803B);
    const Bytes salt = FromHex("0102030405060708"), password = {'p', 'a', 's', 's'};
    const DWORD tooFew = 999, enough = 1000;
    EXPECT_EQ(Failure([&] { return SetBlob(hash, HP_SALT_VALUE, Bytes(7, 1)); }), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(Failure([&] { return SetBlob(hash, HP_SALT_VALUE, Bytes(33, 1)); }), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(Failure([&] { return SetBlob(hash, HP_PASSWORD_VALUE, Bytes()); }), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(Failure([&] { return Set(hash, HP_ITERATIONS, &tooFew); }), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(Set(hash, HP_ITERATIONS, &enough));
    Bytes out(40);
    DWORD length = 40;
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, out.data(), &length, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH))
        << "no password or salt yet";
    ASSERT_TRUE(SetBlob(hash, HP_SALT_VALUE, salt));
    ASSERT_TRUE(SetBlob(hash, HP_PASSWORD_VALUE, password));
    length = 0;
    EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, nullptr, &length, 0));
    const Bytes value = Value(hash, 40);
    ASSERT_EQ(value.size(), 40u) << "two blocks, the second cut";
    zt::provider::testing::VerifyContext context;
    Bytes expected(40);
    ASSERT_TRUE(PBKDF2(context.ctx(), context.container(), 0x8034, password.data(), 4, salt.data(), 8, 1000,
                       expected.data(), 40));
    EXPECT_EQ(ToHex(value), ToHex(expected));
    EXPECT_EQ(ToHex(Value(hash, 40)), ToHex(expected)) << "each read derives afresh";
    Destroy(hash);

    const HCRYPTHASH foreign = Create(0x803F);
    ASSERT_TRUE(SetBlob(foreign, HP_SALT_VALUE, salt));
    ASSERT_TRUE(SetBlob(foreign, HP_PASSWORD_VALUE, password));
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, foreign, HP_HASHVAL, out.data(), &length, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH))
        << "no digest yet (NTE_BAD_HASH_STATE, reduced by the entry)";
    const DWORD md5 = CALG_MD5, sha256 = CALG_SHA_256;
    EXPECT_EQ(Failure([&] { return Set(foreign, HP_PBKDF_DIGEST, &md5); }), static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_TRUE(Set(foreign, HP_PBKDF_DIGEST, &sha256));
    const Bytes sha = Value(foreign, 20);
    ASSERT_TRUE(PBKDF2(context.ctx(), context.container(), 0x800C, password.data(), 4, salt.data(), 8, 2000,
                       expected.data(), 20));
    expected.resize(20);
    EXPECT_EQ(ToHex(sha), ToHex(expected)) << "2000 iterations unless set";
    Destroy(foreign);
}

class Derivation : public ::testing::Test {
protected:
    zt::provider::testing::VerifyContext context_;
    _KV_CALL_CTX_ *ctx_ = context_.ctx();
    _CRYPT_CONTAINER_ *container_ = context_.container();
};

TEST_F(Derivation, Pbkdf2GivesThePublishedVectors) {
    for (const auto &v : zt::gost::testing::VectorsOf("pbkdf2_streebog.vec", "PBKDF2-HMAC-GOSTR3411-2012-512")) {
        const DWORD iterations = std::stoul(v.Text("Iterations"));
        if (iterations > 4096) continue;
        const Bytes password = v.Hex("Password"), salt = v.Hex("Salt");
        Bytes out(v.Hex("Out").size());
        ASSERT_TRUE(PBKDF2(ctx_, container_, 0x8035, password.data(), static_cast<DWORD>(password.size()), salt.data(),
                           static_cast<DWORD>(salt.size()), iterations, out.data(), static_cast<DWORD>(out.size())));
        EXPECT_EQ(ToHex(out), v.Text("Out")) << iterations;
    }
    // RFC 6070: "password", "salt", 1 and 4096 iterations, 20 bytes of PBKDF2-HMAC-SHA1.
    const std::string password = "password", salt = "salt";
    for (const auto &[iterations, expected] :
         {std::pair<DWORD, std::string>{1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
          std::pair<DWORD, std::string>{4096, "4b007901b765489abead49d926f721d065a429c1"}}) {
        Bytes out(20);
        ASSERT_TRUE(PBKDF2(ctx_, container_, 0x8004, reinterpret_cast<const BYTE *>(password.data()), 8,
                           reinterpret_cast<const BYTE *>(salt.data()), 4, iterations, out.data(), 20));
        EXPECT_EQ(ToHex(out), expected) << iterations;
    }
    Bytes out(8);
    EXPECT_TRUE(PBKDF2(ctx_, container_, 0x8035, out.data(), 1, out.data(), 1, 1, out.data(), 0)) << "nothing asked";
    EXPECT_FALSE(PBKDF2(ctx_, container_, 0x8003, out.data(), 1, out.data(), 1, 1, out.data(), 8)) << "MD5 is no PRF";
}

// A cipher context holding a key of known value.
CContext *ContextWith(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const Bytes &key, DWORD maskType,
                      DWORD algId = 0x661E) {
    KeyMaterial *material = CreateUserKeyMaterial(ctx, container->generator, key.data(), static_cast<DWORD>(key.size()),
                                                  KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    if (material == nullptr) return nullptr;
    CContext *context = CContextCreateContext(ctx, container->generator, algId, material, 0);
    // The contexts take additive masks; the XOR form is reached by converting the key in place.
    if (context != nullptr && maskType == KEY_MASK_ADD2) {
        EXPECT_TRUE(RemaskKeyMaterialADD32ToADD2(ctx, container->generator, context->key));
    }
    return context;
}

Bytes KeyOf(_KV_CALL_CTX_ *ctx, const CContext *context) {
    Bytes value(context->key->keyShare->length);
    EXPECT_TRUE(DemaskKeyMaterial(ctx, nullptr, context->key, value.data()));
    return value;
}

struct KdfCase {
    const char *section;
    DWORD R, L;
};

TEST_F(Derivation, KdfReplacesTheKeyWithThePublishedValues) {
    for (DWORD mask : {KEY_MASK_ADD32, KEY_MASK_ADD2}) {
        for (const auto &v : zt::gost::testing::VectorsOf("kdf.vec", "KDF-GOSTR3411-2012-256")) {
            CContext *context = ContextWith(ctx_, container_, v.Hex("Key"), mask);
            ASSERT_NE(context, nullptr);
            const Bytes label = v.Hex("Label"), seed = v.Hex("Seed");
            ASSERT_TRUE(DiversKDF(ctx_, container_, context, seed.data(), 8, label.data(), 4, 0, 0, 0));
            EXPECT_EQ(ToHex(KeyOf(ctx_, context)), v.Text("Out"));
            EXPECT_TRUE(VerifyKeyMaterial(context->key)) << "checksums brought up to date";
            EXPECT_EQ(ToHex(Bytes(context->iv, context->iv + 8)), "0126bdb87800af21") << "IV from the input string";
            CContextDestroyContext(ctx_, context);
            // Without a label the default one is used, and the IV stays.
            context = ContextWith(ctx_, container_, v.Hex("Key"), mask);
            ASSERT_TRUE(DiversKDF(ctx_, container_, context, seed.data(), 8, nullptr, 0, 0, 0, 0));
            EXPECT_EQ(ToHex(KeyOf(ctx_, context)), v.Text("Out"));
            CContextDestroyContext(ctx_, context);
        }
        for (const auto &v : zt::gost::testing::VectorsOf("kdf.vec", "KDF-TREE-GOSTR3411-2012-256")) {
            const Bytes label = v.Hex("Label"), seed = v.Hex("Seed"), out = v.Hex("Out");
            const DWORD R = std::stoul(v.Text("R")), L = 8 * std::stoul(v.Text("Len"));
            // K(1) on a 32-byte key, K(1) || K(2) on a 64-byte one.
            for (size_t keyBytes : {size_t{32}, size_t{64}}) {
                Bytes key = v.Hex("Key");
                KeyMaterial *hmacKey = CreateUserKeyMaterial(ctx_, container_->generator, key.data(), 32,
                                                             KEY_OPTION_MASK, mask, nullptr, 0);
                key.resize(keyBytes, 0xAA);
                CContext *context = ContextWith(ctx_, container_, key, mask, keyBytes == 64 ? 0x6622 : 0x661E);
                ASSERT_NE(context, nullptr);
                ASSERT_TRUE(DiversKeyMaterialWithKDF(ctx_, container_, context, hmacKey, seed.data(), 8, label.data(),
                                                     4, 1, R, L));
                EXPECT_EQ(ToHex(KeyOf(ctx_, context)), ToHex(Bytes(out.begin(), out.begin() + keyBytes)));
                CContextDestroyContext(ctx_, context);
                DestroyKeyMaterial(ctx_, hmacKey);
            }
        }
    }
}

// The tree form's length field is as short as L allows; the counter takes R bytes.
TEST_F(Derivation, KdfTreeEncodesCounterAndLength) {
    const Bytes key(32, 0x11), seed = FromHex("0001020304050607"), label = FromHex("26bdb878");
    KeyMaterial *hmacKey =
        CreateUserKeyMaterial(ctx_, container_->generator, key.data(), 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    for (const auto &[i, R, L, counterHex, lengthHex] :
         {std::tuple<DWORD, DWORD, DWORD, std::string, std::string>{1, 1, 512, "01", "0200"},
          {1, 1, 256, "01", "0100"},
          {1, 1, 128, "01", "80"},
          {258, 2, 256, "0102", "0100"}}) {
        const Bytes counter = FromHex(counterHex), lengthBytes = FromHex(lengthHex);
        const BYTE zero = 0;
        const KV_DATA_PIECE pieces[5] = {{static_cast<DWORD>(counter.size()), counter.data()},
                                         {4, label.data()},
                                         {1, &zero},
                                         {8, seed.data()},
                                         {static_cast<DWORD>(lengthBytes.size()), lengthBytes.data()}};
        Bytes expected(32);
        DWORD length = 32;
        ASSERT_TRUE(GOSTR3411_HMAC(ctx_, container_, hmacKey, 0x8021, pieces, 5, expected.data(), &length));
        CContext *context = ContextWith(ctx_, container_, Bytes(32, 0x22), KEY_MASK_ADD32);
        ASSERT_TRUE(
            DiversKeyMaterialWithKDF(ctx_, container_, context, hmacKey, seed.data(), 8, label.data(), 4, i, R, L));
        EXPECT_EQ(ToHex(KeyOf(ctx_, context)), ToHex(expected)) << L << " " << i;
        CContextDestroyContext(ctx_, context);
    }
    DestroyKeyMaterial(ctx_, hmacKey);
}

// Refusals leave the context's key as it was.
TEST_F(Derivation, KdfRefusalsLeaveTheContext) {
    const Bytes key(32, 0x33), seed(8, 0x44);
    const struct {
        DWORD keyBytes, mask, i, R, L, error;
    } cases[] = {
        {32, KEY_MASK_ADD32, 1, 0, 256, static_cast<DWORD>(NTE_BAD_DATA)},
        {32, KEY_MASK_ADD32, 0, 1, 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {32, KEY_MASK_ADD32, 1, 5, 256, static_cast<DWORD>(NTE_BAD_DATA)},
        {64, KEY_MASK_ADD32, 0, 0, 0, static_cast<DWORD>(NTE_BAD_LEN)},
        {32, KEY_MASK_MULGFQ, 0, 0, 0, static_cast<DWORD>(NTE_BAD_KEY)},
    };
    for (const auto &c : cases) {
        Bytes value(c.keyBytes, 0x55);
        CContext *context = ContextWith(ctx_, container_, value, c.mask == KEY_MASK_MULGFQ ? KEY_MASK_ADD32 : c.mask,
                                        c.keyBytes == 64 ? 0x6622 : 0x661E);
        ASSERT_NE(context, nullptr);
        context->key->maskType = c.mask;
        KeyMaterial *hmacKey = CreateUserKeyMaterial(ctx_, container_->generator, key.data(), 32, KEY_OPTION_MASK,
                                                     KEY_MASK_ADD32, nullptr, 0);
        const Bytes before(context->key->keyShare->data, context->key->keyShare->data + c.keyBytes);
        rSetLastError(ctx_, 0);
        EXPECT_FALSE(
            DiversKeyMaterialWithKDF(ctx_, container_, context, hmacKey, seed.data(), 8, nullptr, 0, c.i, c.R, c.L));
        EXPECT_EQ(rGetLastError(ctx_), c.error) << c.keyBytes << " " << c.i << " " << c.R;
        EXPECT_EQ(ToHex(Bytes(context->key->keyShare->data, context->key->keyShare->data + c.keyBytes)), ToHex(before));
        EXPECT_EQ(context->derivedKey, 0u) << "the old key keeps its limits";
        context->key->maskType = KEY_MASK_ADD32;
        CContextDestroyContext(ctx_, context);
        DestroyKeyMaterial(ctx_, hmacKey);
    }
}

}  // namespace

namespace {

// CALG_HMAC keyed by bytes (as PBKDF2 keys it): RFC 2202 and RFC 4231 values, pad strings from HMAC_INFO.
class ForeignHmacs : public Derivation {
protected:
    CRYPT_HASH_OBJECT *Hmac(ALG_ID digest, const Bytes &key) {
        CRYPT_HASH_OBJECT *hash = zt::provider::CreateForeignHmacWithPassword(ctx_, container_, digest, key.data(),
                                                                              static_cast<DWORD>(key.size()));
        EXPECT_NE(hash, nullptr) << std::hex << rGetLastError(ctx_);
        return hash;
    }
    std::string Mac(CRYPT_HASH_OBJECT *hash, const std::string &message) {
        EXPECT_TRUE(
            HashData(ctx_, hash, reinterpret_cast<const BYTE *>(message.data()), static_cast<DWORD>(message.size())));
        Bytes value(64);
        DWORD length = 64;
        EXPECT_TRUE(GetHashParam_HP_HASHVAL(ctx_, container_, hash, value.data(), &length));
        value.resize(length);
        return ToHex(value);
    }
};

TEST_F(ForeignHmacs, GiveThePublishedValues) {
    const struct {
        ALG_ID digest;
        Bytes key;
        std::string message, value;
    } cases[] = {
        {0x8004, Bytes(20, 0x0B), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {0x800C, Bytes(20, 0x0B), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {0x800C, Bytes(131, 0xAA), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto &c : cases) {
        CRYPT_HASH_OBJECT *hash = Hmac(c.digest, c.key);
        EXPECT_EQ(Mac(hash, c.message), c.value);
        EXPECT_EQ(hash->valueLength, c.digest == CALG_SHA1 ? 20u : 32u);
        DestroyHash(ctx_, hash);
    }
}

TEST_F(ForeignHmacs, HmacInfoPadsAreCheckedAndTaken) {
    CRYPT_HASH_OBJECT *hash = Hmac(0x8004, Bytes(20, 0x0B));
    // Pads of a whole block equal to the defaults give the same value; shorter ones are refused.
    Bytes inner(64, 0x36), outer(64, 0x5C), shortPad(63, 0x36);
    HMAC_INFO info{0x800C, inner.data(), 64, outer.data(), 64};
    ASSERT_TRUE(SetHashParam(ctx_, container_, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info)));
    EXPECT_EQ(Mac(hash, "Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    DestroyHash(ctx_, hash);

    hash = Hmac(0x8004, Bytes(20, 0x0B));
    info = HMAC_INFO{0x800C, shortPad.data(), 63, nullptr, 0};
    EXPECT_FALSE(SetHashParam(ctx_, container_, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info)));
    EXPECT_EQ(rGetLastError(ctx_), static_cast<DWORD>(NTE_BAD_DATA));
    info = HMAC_INFO{0x8021, nullptr, 0, nullptr, 0};
    EXPECT_FALSE(SetHashParam(ctx_, container_, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info)));
    EXPECT_EQ(rGetLastError(ctx_), static_cast<DWORD>(NTE_BAD_ALGID)) << "only foreign digests";
    EXPECT_FALSE(SetHashParam(ctx_, container_, hash, HP_HMAC_INFO, nullptr));
    EXPECT_EQ(rGetLastError(ctx_), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Mac(hash, "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00") << "the set-up before stays";
    info = HMAC_INFO{0x800C, nullptr, 0, nullptr, 0};
    EXPECT_FALSE(SetHashParam(ctx_, container_, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info)));
    EXPECT_EQ(rGetLastError(ctx_), static_cast<DWORD>(NTE_BAD_HASH_STATE)) << "not after data";
    DestroyHash(ctx_, hash);
}

}  // namespace

namespace {

// The carrier layer's one-call key hash: GOST R 34.11-2012 256 for GOST keys, SHA-256 for foreign ones,
// over the key's bytes last first.
TEST_F(Derivation, FullKeyHashTakesTheKeyReversed) {
    Bytes value(32);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i * 7 + 1);
    const Bytes reversed(value.rbegin(), value.rend());
    KeyMaterial *key = CreateUserKeyMaterial(ctx_, container_->generator, value.data(), 32, KEY_OPTION_MASK,
                                             KEY_MASK_ADD32, nullptr, 0);
    for (const auto &[keyAlg, digest] : {std::pair<ALG_ID, ALG_ID>{0x661E, 0x8021}, {0x6610, 0x800C}}) {
        Bytes out(32), expected(32);
        DWORD length = 31;
        EXPECT_EQ(ComputeFullKeyHash(ctx_, container_, key, keyAlg, nullptr, out.data(), &length),
                  static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(length, 32u);
        ASSERT_EQ(ComputeFullKeyHash(ctx_, container_, key, keyAlg, nullptr, out.data(), &length), 0u);
        ASSERT_EQ(ComputeFullHash(ctx_, container_, digest, reversed.data(), 32, expected.data(), &length), 0u);
        EXPECT_EQ(ToHex(out), ToHex(expected)) << std::hex << keyAlg;
    }
    DWORD length = 32;
    Bytes out(32);
    EXPECT_EQ(ComputeFullKeyHash(ctx_, container_, key, 0x6622, nullptr, out.data(), &length),
              static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_EQ(ComputeFullKeyHash(ctx_, container_, key, 0x661E, nullptr, out.data(), nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DestroyKeyMaterial(ctx_, key);
}

}  // namespace

namespace {

// A set-up that fails part way leaves no HMAC to compute with.
TEST_F(ForeignHmacs, HalfBuiltSetUpLeavesNoHmac) {
    CRYPT_HASH_OBJECT *hash = Hmac(0x8004, Bytes(20, 0x0B));
    auto *state = static_cast<zt::provider::ForeignHmac *>(hash->state);
    // A key the set-up cannot join fails it after the old digest was let go.
    state->keyValue->maskType = KEY_MASK_MULGFQ;
    HMAC_INFO info{0x800C, nullptr, 0, nullptr, 0};
    EXPECT_FALSE(SetHashParam(ctx_, container_, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info)));
    state->keyValue->maskType = KEY_MASK_ADD2;
    const BYTE byte = 1;
    EXPECT_FALSE(HashData(ctx_, hash, &byte, 1));
    EXPECT_EQ(rGetLastError(ctx_), static_cast<DWORD>(NTE_BAD_ALGID));
    Bytes value(64);
    DWORD length = 64;
    EXPECT_FALSE(GetHashParam_HP_HASHVAL(ctx_, container_, hash, value.data(), &length));
    EXPECT_EQ(rGetLastError(ctx_), static_cast<DWORD>(NTE_BAD_ALGID));
    DestroyHash(ctx_, hash);
}

// A password longer than the HMAC's key is replaced by its digest; one of the key's length is taken as is.
TEST_F(Derivation, Pbkdf2HashesALongPassword) {
    const Bytes salt(8, 0x73);
    Bytes longPassword(100), digest(64);
    for (size_t i = 0; i < longPassword.size(); ++i) longPassword[i] = static_cast<BYTE>(i);
    DWORD length = 64;
    ASSERT_EQ(ComputeFullHash(ctx_, container_, 0x8022, longPassword.data(), 100, digest.data(), &length), 0u);
    Bytes a(64), b(64);
    ASSERT_TRUE(PBKDF2(ctx_, container_, 0x8035, longPassword.data(), 100, salt.data(), 8, 2, a.data(), 64));
    ASSERT_TRUE(PBKDF2(ctx_, container_, 0x8035, digest.data(), 64, salt.data(), 8, 2, b.data(), 64));
    EXPECT_EQ(ToHex(a), ToHex(b));
}

}  // namespace
