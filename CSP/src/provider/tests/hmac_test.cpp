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
#include "verify_context.h"

using zt::gost::testing::Bytes;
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
        const ALG_ID digest = std::string(section).ends_with("256") ? 0x8021 : 0x8022;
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

// RFC 2104 over the engine's GOST R 34.11-94 digest, the peer of the provider's own.
Bytes PeerHmac94(Bytes key, const Bytes &message) {
    key.resize(32);
    Bytes inner(32), outer(32);
    for (size_t i = 0; i < 32; ++i) {
        inner[i] = static_cast<BYTE>(key[i] ^ 0x36);
        outer[i] = static_cast<BYTE>(key[i] ^ 0x5C);
    }
    zt::gost::testing::PeerDigest innerHash("md_gost94");
    innerHash.Update(inner.data(), inner.size());
    innerHash.Update(message.data(), message.size());
    const Bytes innerValue = innerHash.Value();
    zt::gost::testing::PeerDigest outerHash("md_gost94");
    outerHash.Update(outer.data(), outer.size());
    outerHash.Update(innerValue.data(), innerValue.size());
    return outerHash.Value();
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

}  // namespace
