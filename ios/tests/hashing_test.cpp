// The bridge's digests: PBKDF2 of its three identifiers against RFC vectors and OpenSSL, the request HMAC,
// and the folding of an HMAC into decimal digits against OpenSSL's BN_mod.
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "bridge/key_interface.h"
#include "bridge_internal.h"
#include "bridge_testing.h"
#include "hex.h"
#include "gost_engine.h"

using namespace bridge_testing;

namespace {

Bytes BridgePbkdf2(uint32_t identifier, const Bytes &password, const Bytes &salt, uint32_t iterations, size_t length) {
    Bytes out(length);
    EXPECT_EQ(calc_pbkdf2_internal(identifier, salt.data(), static_cast<uint32_t>(salt.size()), password.data(),
                                   static_cast<uint32_t>(password.size()), iterations, out.data(),
                                   static_cast<uint32_t>(length)),
              0u);
    return out;
}

TEST(BridgePbkdf2, HmacSha1MatchesRfc6070) {
    struct Case {
        const char *password, *salt;
        uint32_t iterations;
        const char *expected;
    } cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    };
    for (const Case &c : cases) {
        const Bytes expected = Hex(c.expected);
        EXPECT_EQ(BridgePbkdf2(BRIDGE_DERIVE_SHA1_HMAC, FromText(c.password), FromText(c.salt), c.iterations,
                               expected.size()),
                  expected)
            << c.password << " " << c.iterations;
    }
}

TEST(BridgePbkdf2, PasswordsAroundTheBlockLengthMatchOpenSsl) {
    // Up to 64 bytes the password keys the HMAC as it is; from 65 on it is replaced by its digest.
    for (size_t length : {0, 1, 32, 63, 64, 65, 100}) {
        const Bytes password = RandomBytes(length), salt = RandomBytes(12);
        EXPECT_EQ(BridgePbkdf2(BRIDGE_DERIVE_SHA1_HMAC, password, salt, 3, 45), Pbkdf2Sha1(password, salt, 3, 45))
            << length;
    }
}

TEST(BridgePbkdf2, CmacReferenceMatchesRfc4615) {
    const Bytes message = Hex("000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(CmacPrf128(Hex("000102030405060708090a0b0c0d0e0f"), message), Hex("980ae87b5f4c9c5214f5b6a8455e4c2d"));
    EXPECT_EQ(CmacPrf128(Hex("00010203040506070809"), message), Hex("290d9e112edb09ee141fcf64c0b72f3d"));
    EXPECT_EQ(CmacPrf128(Hex("000102030405060708090a0b0c0d0e0fedcb"), message),
              Hex("84a348a4a45d235babfffc0d2b4da09a"));
}

TEST(BridgePbkdf2, AesCmacMatchesTheReferenceAroundSixteenBytes) {
    // 16 bytes key the PRF directly; every other length goes through the zero-key CMAC first.
    for (size_t length : {0, 1, 15, 16, 17, 40}) {
        const Bytes password = RandomBytes(length), salt = RandomBytes(9);
        for (size_t out : {16, 21, 32})
            EXPECT_EQ(BridgePbkdf2(BRIDGE_DERIVE_AES_CMAC, password, salt, 2, out), Pbkdf2Cmac(password, salt, 2, out))
                << length << " " << out;
    }
}

TEST(BridgePbkdf2, StreebogHmacMatchesOpenSslsGostProvider) {
    ZT_NEED_GOST_ENGINE();
    EXPECT_EQ(BridgePbkdf2(BRIDGE_DERIVE_STREEBOG_HMAC, FromText("password"), FromText("salt"), 1, 32),
              Hex("d789458d143b9abebc4ef63ca8e576c72b13c7d4289db23fc1e946f84cd605bc"));
    for (size_t length : {6, 8, 32}) {
        const Bytes password = RandomBytes(length), salt = RandomBytes(16);
        EXPECT_EQ(BridgePbkdf2(BRIDGE_DERIVE_STREEBOG_HMAC, password, salt, 100, 32),
                  Pbkdf2Streebog256(password, salt, 100, 32))
            << length;
        EXPECT_EQ(BridgePbkdf2(BRIDGE_DERIVE_STREEBOG_HMAC, password, salt, 2, 50),
                  Pbkdf2Streebog256(password, salt, 2, 50))
            << length;
    }
}

TEST(BridgePbkdf2, NothingAskedWritesNothingAndUnknownIdentifiersFail) {
    uint8_t out[4] = {9, 9, 9, 9};
    const uint8_t password[] = {1, 2, 3};
    EXPECT_EQ(calc_pbkdf2_internal(BRIDGE_DERIVE_SHA1_HMAC, password, 3, password, 3, 1, out, 0), 0u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(calc_pbkdf2_internal(0x8021, password, 3, password, 3, 1, out, 4), 1u);
}

TEST(BridgeHmac, GenerateHmacMatchesOpenSslUnderTheKeysValue) {
    ZT_NEED_GOST_ENGINE();
    const Bytes value = RandomBytes(32);
    const uint64_t key = KeyOfValue(value);
    ASSERT_NE(key, 0u);
    for (size_t length : {0, 1, 1024}) {
        const Bytes data = RandomBytes(length);
        uint8_t out[32] = {};
        ASSERT_EQ(generateHMAC(key, length == 0 ? nullptr : data.data(), static_cast<int32_t>(length), 0, out), 0u);
        EXPECT_EQ(Bytes(out, out + 32), HmacStreebog256(value, data)) << length;
    }
    uint8_t out[32] = {};
    EXPECT_EQ(generateHMAC(0, nullptr, 0, 0, out), 2u);
    EXPECT_EQ(generateHMAC(key, nullptr, 0, 0, nullptr), 2u);
    EXPECT_EQ(generateHMAC(key, nullptr, 1, 0, out), 2u);
    EXPECT_EQ(freeHandle(key), 0u);
}

TEST(BridgeHmac, Rfc7836VectorThroughTheBridgesKey) {
    const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes data = Hex("0126bdb87800af214341456563780100");
    const uint64_t handle = KeyOfValue(key);
    ASSERT_NE(handle, 0u);
    uint8_t out[32] = {};
    ASSERT_EQ(generateHMAC(handle, data.data(), static_cast<int32_t>(data.size()), 0, out), 0u);
    EXPECT_EQ(Bytes(out, out + 32), Hex("a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9"));
    freeHandle(handle);
}

// X mod 10^n by OpenSSL, as j little-endian bytes.
Bytes ReferenceFold(const Bytes &hmac, int digits) {
    const size_t j = std::max(1, 2 * digits / 3), chunk = (32 + j - 1) / j;
    Bytes folded(j, 0);
    for (size_t k = 0; k < j; ++k)
        for (size_t at = k * chunk; at < std::min<size_t>(k * chunk + chunk, 32); ++at) folded[k] ^= hmac[at];
    folded[0] &= 0x7F;
    BIGNUM *x = BN_bin2bn(folded.data(), static_cast<int>(j), nullptr), *modulus = BN_new(), *ten = BN_new(),
           *power = BN_new(), *r = BN_new();
    BN_CTX *context = BN_CTX_new();
    BN_set_word(ten, 10);
    BN_set_word(power, digits);
    BN_exp(modulus, ten, power, context);
    BN_mod(r, x, modulus, context);
    Bytes out(j);
    BN_bn2lebinpad(r, out.data(), static_cast<int>(j));
    for (BIGNUM *n : {x, modulus, ten, power, r}) BN_free(n);
    BN_CTX_free(context);
    return out;
}

TEST(BridgeTruncate, FoldMatchesBnModAndLeavesTheRestAlone) {
    for (int digits : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 48, 49, 100}) {
        for (const Bytes &hmac : {RandomBytes(32), RandomBytes(32), Bytes(32, 0), Bytes(32, 0xFF)}) {
            const Bytes expected = ReferenceFold(hmac, digits);
            Bytes out(expected.size() + 3, 0xA5);
            ASSERT_EQ(TruncateHmacValue(out.data(), hmac.data(), digits), 0u);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected) << digits;
            EXPECT_EQ(Bytes(out.begin() + expected.size(), out.end()), Bytes(3, 0xA5)) << digits;
        }
    }
}

TEST(BridgeTruncate, DigitCountsBelowOneWriteNothing) {
    const Bytes hmac = RandomBytes(32);
    for (int digits : {0, -1}) {
        uint8_t out[4] = {7, 7, 7, 7};
        EXPECT_EQ(TruncateHmacValue(out, hmac.data(), digits), 2u);
        EXPECT_EQ(out[0], 7);
    }
}

TEST(BridgeTruncate, GenerateHmacWithDigitsFoldsItsHmac) {
    const Bytes value = RandomBytes(32), data = RandomBytes(40);
    const uint64_t key = KeyOfValue(value);
    uint8_t hmac[32] = {}, folded[4] = {}, direct[4] = {};
    ASSERT_EQ(generateHMAC(key, data.data(), 40, 0, hmac), 0u);
    ASSERT_EQ(generateHMAC(key, data.data(), 40, 6, folded), 0u);
    ASSERT_EQ(TruncateHmacValue(direct, hmac, 6), 0u);
    EXPECT_EQ(std::memcmp(folded, direct, 4), 0);
    freeHandle(key);
}

}  // namespace
