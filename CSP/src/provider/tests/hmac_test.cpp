// Keying hash objects: the one-call GOST HMAC against RFC 7836 and the GOST engine, and the preparation of a
// key for an HMAC block (the key itself, or its hash when it is longer than the block).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include <gost/keymaterial.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/hmac.h"
#include "provider_contexts.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::PeerHmac94;
using zt::gost::testing::ToHex;

namespace {

class Hmacs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(container_, nullptr); }
    void TearDown() override {
        for (KeyMaterial *key : keys_) DestroyKeyMaterial(&ctx_, key);
    }

    // A key of known value, masked additively or by XOR with the container's generator.
    KeyMaterial *Key(const Bytes &value, DWORD maskType = KEY_MASK_ADD32) {
        KeyMaterial *key =
            CreateUserKeyMaterial(&ctx_, container_->generator, value.data(), static_cast<DWORD>(value.size()),
                                  KEY_OPTION_MASK, maskType, nullptr, 0);
        EXPECT_NE(key, nullptr);
        keys_.push_back(key);
        return key;
    }
    Bytes Hmac(const KeyMaterial *key, ALG_ID digest, const Bytes &message, size_t split = 0) {
        const KV_DATA_PIECE pieces[2] = {{static_cast<DWORD>(split), message.data()},
                                         {static_cast<DWORD>(message.size() - split), message.data() + split}};
        Bytes out(64);
        DWORD length = static_cast<DWORD>(out.size());
        EXPECT_TRUE(GOSTR3411_HMAC(&ctx_, container_, key, digest, pieces, 2, out.data(), &length))
            << std::hex << rGetLastError(&ctx_);
        out.resize(length);
        return out;
    }

    zt::provider::testing::VerifyContext context_;
    _KV_CALL_CTX_ &ctx_ = *context_.ctx();
    _CRYPT_CONTAINER_ *container_ = context_.container();
    std::vector<KeyMaterial *> keys_;
};

TEST_F(Hmacs, OneCallHmacGivesTheRfc7836Values) {
    for (const char *section : {"HMAC-GOSTR3411-2012-256", "HMAC-GOSTR3411-2012-512"}) {
        const ALG_ID digest = std::string(section).ends_with("256") ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512;
        for (const auto &v : zt::gost::testing::VectorsOf("kdf.vec", section)) {
            const Bytes key = v.Hex("Key");
            if (key.size() > 64) continue;  // the one-call form takes at most one block
            const Bytes in = v.Hex("In");
            for (DWORD mask : {KEY_MASK_ADD32, KEY_MASK_ADD2})
                for (size_t split : {size_t{0}, size_t{5}, in.size()})
                    EXPECT_EQ(ToHex(Hmac(Key(key, mask), digest, in, split)), v.Text("Out")) << section;
        }
    }
}

TEST_F(Hmacs, OneCallGost94HmacAgreesWithTheEngine) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << zt::gost::testing::GostEngineLoadError();
        GTEST_SKIP() << "GOST engine not available";
    }
    std::mt19937 random(7);
    for (int round = 0; round < 8; ++round) {
        // Additive masks work on 32-bit words; the XOR mask takes any length.
        const DWORD mask = round % 2 == 0 ? KEY_MASK_ADD32 : KEY_MASK_ADD2;
        Bytes key(mask == KEY_MASK_ADD32 ? 4 * (1 + random() % 8) : 1 + random() % 32), message(random() % 300);
        for (BYTE &b : key) b = static_cast<BYTE>(random());
        for (BYTE &b : message) b = static_cast<BYTE>(random());
        EXPECT_EQ(ToHex(Hmac(Key(key, mask), 0x801E, message, message.size() / 2)), ToHex(PeerHmac94(key, message)))
            << key.size();
    }
}

TEST_F(Hmacs, OneCallHmacRefusesWhatItCannotKey) {
    Bytes out(32);
    DWORD length = 0;
    EXPECT_TRUE(GOSTR3411_HMAC(&ctx_, container_, Key(Bytes(32, 1)), 0x8022, nullptr, 0, nullptr, &length));
    EXPECT_EQ(length, 64u) << "without a buffer the length";
    length = 63;
    EXPECT_FALSE(GOSTR3411_HMAC(&ctx_, container_, Key(Bytes(32, 1)), 0x8022, nullptr, 0, out.data(), &length));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 64u);
    length = 32;
    EXPECT_FALSE(GOSTR3411_HMAC(&ctx_, container_, Key(Bytes(33, 1)), 0x801E, nullptr, 0, out.data(), &length));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_LEN));
    EXPECT_FALSE(GOSTR3411_HMAC(&ctx_, container_, Key(Bytes(32, 1)), 0x800C, nullptr, 0, out.data(), &length));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_FALSE(
        GOSTR3411_HMAC(&ctx_, container_, Key(Bytes(32, 1), KEY_MASK_MULGFQ), 0x8021, nullptr, 0, out.data(), &length));
}

TEST_F(Hmacs, AKeyLongerThanTheBlockIsReplacedByItsHash) {
    CRYPT_HASH_OBJECT *sha256 = CreateHash(&ctx_, container_, 0x800C, nullptr, 0, nullptr);
    ASSERT_NE(sha256, nullptr);
    ASSERT_TRUE(HashData(&ctx_, sha256, reinterpret_cast<const BYTE *>("fed"), 3));
    Bytes key(100);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(i);
    Bytes out(100);
    ASSERT_TRUE(PrepareHashingKey(&ctx_, Key(key), sha256, 64, out.data()));
    unsigned char expected[32];
    EVP_Digest(key.data(), key.size(), expected, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 32)), ToHex(Bytes(expected, expected + 32)))
        << "the data the object was fed does not count";
    for (DWORD block : {0u, 100u}) {
        ASSERT_TRUE(PrepareHashingKey(&ctx_, Key(key, KEY_MASK_ADD2), sha256, block, out.data()));
        EXPECT_EQ(ToHex(out), ToHex(key));
    }
    EXPECT_FALSE(PrepareHashingKey(&ctx_, Key(key, KEY_MASK_MULGFQ), sha256, 0, out.data()));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_KEY));
    DestroyHash(&ctx_, sha256);
}

// An HMAC made of two hash objects keyed through HashKeyMaterial with the given byte-order flag.
Bytes HmacByObjects(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *key, ALG_ID digest,
                    const Bytes &message, DWORD order) {
    Bytes value(64);
    DWORD length = static_cast<DWORD>(value.size());
    CRYPT_HASH_OBJECT *inner = CreateHash(ctx, container, digest, nullptr, 0, nullptr);
    EXPECT_TRUE(HashKeyMaterial(ctx, inner, key, HASH_KEY_INNER_BLOCK | order));
    EXPECT_TRUE(HashData(ctx, inner, message.data(), static_cast<DWORD>(message.size())));
    EXPECT_TRUE(GetHashParam_HP_HASHVAL(ctx, container, inner, value.data(), &length));
    CRYPT_HASH_OBJECT *outer = CreateHash(ctx, container, digest, nullptr, 0, nullptr);
    EXPECT_TRUE(HashKeyMaterial(ctx, outer, key, HASH_KEY_OUTER_BLOCK | order));
    EXPECT_TRUE(HashData(ctx, outer, value.data(), length));
    EXPECT_TRUE(GetHashParam_HP_HASHVAL(ctx, container, outer, value.data(), &length));
    value.resize(length);
    DestroyHash(ctx, inner);
    DestroyHash(ctx, outer);
    return value;
}

Bytes Digest(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const Bytes &data) {
    Bytes value(64);
    DWORD length = static_cast<DWORD>(value.size());
    EXPECT_EQ(
        ComputeFullHash(ctx, container, algId, data.data(), static_cast<DWORD>(data.size()), value.data(), &length),
        0u);
    value.resize(length);
    return value;
}

TEST_F(Hmacs, KeyHashingBlocksMakeTheRfc7836HmacsWithKeysOfAnyLength) {
    for (const char *section : {"HMAC-GOSTR3411-2012-256", "HMAC-GOSTR3411-2012-512"}) {
        const ALG_ID digest = std::string(section).ends_with("256") ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512;
        for (const auto &v : zt::gost::testing::VectorsOf("kdf.vec", section))
            EXPECT_EQ(ToHex(HmacByObjects(&ctx_, container_, Key(v.Hex("Key"), KEY_MASK_ADD2), digest, v.Hex("In"),
                                          HASH_KEY_STORED_ORDER)),
                      v.Text("Out"))
                << section << " key of " << v.Hex("Key").size();
    }
}

TEST_F(Hmacs, KeyBytesAreHashedAsStoredOrLastByteFirst) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(3 * i + 1);
    const Bytes reversed(key.rbegin(), key.rend());
    for (DWORD order : {0u, HASH_KEY_STORED_ORDER}) {
        CRYPT_HASH_OBJECT *hash = CreateHash(&ctx_, container_, 0x8021, nullptr, 0, nullptr);
        ASSERT_TRUE(HashKeyMaterial(&ctx_, hash, Key(key), order));
        Bytes value(32);
        DWORD length = 32;
        ASSERT_TRUE(GetHashParam_HP_HASHVAL(&ctx_, container_, hash, value.data(), &length));
        EXPECT_EQ(ToHex(value), ToHex(Digest(&ctx_, container_, 0x8021, order != 0 ? key : reversed)));
        EXPECT_FALSE(HashKeyMaterial(&ctx_, hash, Key(key), order)) << "a final hash takes no key";
        EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_HASH_STATE));
        DestroyHash(&ctx_, hash);
    }
    CRYPT_HASH_OBJECT *sha = CreateHash(&ctx_, container_, 0x800C, nullptr, 0, nullptr);
    EXPECT_FALSE(HashKeyMaterial(&ctx_, sha, Key(key), HASH_KEY_INNER_BLOCK));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_FALSE(HashKeyMaterial(&ctx_, sha, Key(Bytes(68, 1)), 0));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_LEN));
    DestroyHash(&ctx_, sha);
}

// A GOST R 34.11-94 block keyed last byte first with a key longer than the block: the key's digest turns
// round, so the HMAC is the one keyed with the reversed digest.
TEST_F(Hmacs, ALongKeyInReversedOrderTurnsItsDigestRound) {
    Bytes key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(7 * i + 2);
    const Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    const Bytes digest = Digest(&ctx_, container_, 0x801E, key);
    const Bytes reversed(digest.rbegin(), digest.rend());
    EXPECT_EQ(ToHex(HmacByObjects(&ctx_, container_, Key(key), 0x801E, message, 0)),
              ToHex(Hmac(Key(reversed), 0x801E, message)));
}

TEST_F(Hmacs, ComputeFullHashDeliversInTwoCalls) {
    const Bytes abc = {'a', 'b', 'c'};
    DWORD length = 0;
    EXPECT_EQ(ComputeFullHash(&ctx_, container_, 0x800C, nullptr, 0, nullptr, &length), 0u);
    EXPECT_EQ(length, 32u);
    Bytes out(31);
    length = 31;
    EXPECT_EQ(ComputeFullHash(&ctx_, container_, 0x800C, abc.data(), 3, out.data(), &length), 0u + ERROR_MORE_DATA);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(ToHex(Digest(&ctx_, container_, 0x800C, abc)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ComputeFullHash(&ctx_, container_, 0x800C, abc.data(), 3, out.data(), nullptr),
              0u + ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ComputeFullHash(&ctx_, container_, CALG_HMAC, abc.data(), 3, out.data(), &length), 0u + NTE_BAD_ALGID);
    EXPECT_EQ(ComputeFullHash(&ctx_, container_, 0x4C02, abc.data(), 3, out.data(), &length), 0u + NTE_BAD_TYPE);
    EXPECT_EQ(ComputeFullHash(&ctx_, container_, 0x6601, abc.data(), 3, out.data(), &length), 0u + NTE_BAD_ALGID);
}

}  // namespace
