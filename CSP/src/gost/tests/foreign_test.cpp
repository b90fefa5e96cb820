// Foreign cipher layer: the cipher table, published AES examples (NIST SP 800-38A modes, RFC 4493 and
// NIST SP 800-38B CMAC, the GCM example of its authors), CBC-MAC, ANSI X9.19 and the DES key checks, with every key
// given as two random XOR shares; OpenSSL's own CMAC and DES routines serve as independent peers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gf_multiply.h"
#include "gost/foreign.h"
#include "hex.h"
#include "key_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;
using zt::testing::FromHex;
using zt::testing::ToHex;

Bytes Random(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710";
const std::string kAes128Key = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kAes192Key = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const std::string kAes256Key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

class ForeignTest : public zt::gost::testing::KeyTest {
protected:
    KeyMaterial *Masked(const Bytes &value) {
        KeyMaterial *key =
            CreateUserKeyMaterial(ctx(), generator_.get(), value.data(), static_cast<DWORD>(value.size()),
                                  KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
        EXPECT_NE(key, nullptr);
        EXPECT_NE(Bytes(key->keyShare->data, key->keyShare->data + value.size()), value) << "the key is masked";
        return key;
    }
    // A cipher context on the key given as two random shares.
    ForeignCipherContext Cipher(DWORD algId, DWORD mode, const Bytes &key, const Bytes &iv = {}) {
        const Bytes mask = Random(key.size());
        Bytes share(key.size());
        for (size_t i = 0; i < key.size(); ++i) share[i] = key[i] ^ mask[i];
        ForeignCipherContext cipher{};
        EXPECT_EQ(ForeignCipherInit(ctx(), &cipher, Get_EVP_CIPHER(algId, mode, 0), share.data(), mask.data(),
                                    static_cast<DWORD>(key.size()), iv.empty() ? nullptr : iv.data(), 1),
                  1);
        return cipher;
    }
    // CMAC subkeys as NIST SP 800-38B derives them, each returned as masked key material.
    std::pair<KeyMaterial *, KeyMaterial *> Subkeys(DWORD algId, const Bytes &key) {
        ForeignCipherContext ecb = Cipher(algId, FOREIGN_MODE_ECB, key);
        const int n = EVP_CIPHER_CTX_get_block_size(ecb.evp);
        Bytes l(n), zero(n);
        int written = 0;
        EVP_EncryptUpdate(ecb.evp, l.data(), &written, zero.data(), n);
        ForeignCipherFree(&ecb);
        const BYTE rb = n == 16 ? 0x87 : 0x1B;
        auto doubled = [&](const Bytes &v) {
            Bytes out(n);
            for (int i = 0; i < n; ++i) out[i] = static_cast<BYTE>((v[i] << 1) | (i + 1 < n ? v[i + 1] >> 7 : 0));
            if (v[0] & 0x80) out[n - 1] ^= rb;
            return out;
        };
        const Bytes k1 = doubled(l), k2 = doubled(k1);
        return {Masked(k1), Masked(k2)};
    }
    Bytes Cmac(DWORD algId, const Bytes &key, const Bytes &message, const std::vector<size_t> &pieces = {}) {
        auto [k1, k2] = Subkeys(algId, key);
        ForeignCipherContext cipher = Cipher(algId, FOREIGN_MODE_CBC, key);
        size_t at = 0;
        for (size_t piece : pieces) {
            EXPECT_EQ(EVP_HashUpdate(&cipher, message.data() + at, static_cast<int64_t>(piece)), 1);
            at += piece;
        }
        EXPECT_EQ(EVP_HashUpdate(&cipher, message.data() + at, static_cast<int64_t>(message.size() - at)), 1);
        Bytes mac(16);
        DWORD length = 16;
        EXPECT_EQ(EVP_CmacHashFinal(&cipher, k1, k2, mac.data(), &length), 1);
        mac.resize(length);
        ForeignCipherFree(&cipher);
        DestroyKeyMaterial(ctx(), k1);
        DestroyKeyMaterial(ctx(), k2);
        return mac;
    }
};

TEST_F(ForeignTest, CipherTableByIdentifierAndMode) {
    EXPECT_EQ(Get_EVP_CIPHER(CALG_AES_256, FOREIGN_MODE_GCM, 0), EVP_aes_256_gcm());
    EXPECT_EQ(Get_EVP_CIPHER(CALG_AES_128, FOREIGN_MODE_CTR, 1), EVP_aes_128_ctr());
    EXPECT_EQ(Get_EVP_CIPHER(CALG_3DES_112, FOREIGN_MODE_CFB, 0), EVP_des_ede_cfb());
    EXPECT_EQ(Get_EVP_CIPHER(CALG_DES, FOREIGN_MODE_CTR, 0), nullptr);
    EXPECT_EQ(Get_EVP_CIPHER(CALG_RC2, FOREIGN_MODE_GCM, 0), nullptr);
    EXPECT_EQ(Get_EVP_CIPHER(0x6611, FOREIGN_MODE_CBC, 0), nullptr);
    for (DWORD mode : {FOREIGN_MODE_CBC, FOREIGN_MODE_GCM, 99u})
        EXPECT_EQ(Get_EVP_CIPHER(CALG_RC4, mode, 0), EVP_rc4());
    // The legacy ciphers really run (they need OpenSSL's legacy provider).
    for (DWORD alg : {CALG_DES, CALG_RC2, CALG_RC4}) {
        ForeignCipherContext cipher = Cipher(alg, FOREIGN_MODE_CBC, Random(alg == CALG_DES ? 8 : 16), Bytes(8));
        ASSERT_NE(cipher.evp, nullptr) << std::hex << alg;
        ForeignCipherFree(&cipher);
    }
}

// NIST SP 800-38A, F.1.1, F.2.1, F.3.13, F.4.1 and F.5.1 (AES-128).
TEST_F(ForeignTest, Sp800_38aAes128Modes) {
    struct Case {
        DWORD mode;
        const char *iv, *cipherText;
    } cases[] = {
        {FOREIGN_MODE_ECB, "",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8a"
         "d3f8223207104725dd4"},
        {FOREIGN_MODE_CBC, "000102030405060708090a0b0c0d0e0f",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fa"
         "c09120eca307586e1a7"},
        {FOREIGN_MODE_CFB, "000102030405060708090a0b0c0d0e0f",
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1"
         "c0eeac4c66f9ff7f2e6"},
        {FOREIGN_MODE_OFB, "000102030405060708090a0b0c0d0e0f",
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed8259740051e9c5fecf64344f7a82260edcc304c6528f659c"
         "77866a510d9c1d6ae5e"},
        {FOREIGN_MODE_CTR, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe0"
         "3d1792170a0f3009cee"},
    };
    const Bytes plain = FromHex(kNistPlain);
    for (const Case &c : cases) {
        ForeignCipherContext cipher = Cipher(CALG_AES_128, c.mode, FromHex(kAes128Key), FromHex(c.iv));
        Bytes out(plain.size());
        int written = 0;
        ASSERT_EQ(EVP_EncryptUpdate(cipher.evp, out.data(), &written, plain.data(), static_cast<int>(plain.size())), 1);
        EXPECT_EQ(out, FromHex(c.cipherText)) << "mode " << c.mode;
        ForeignCipherFree(&cipher);
    }
}

// RFC 4493 section 4 (AES-128) and NIST SP 800-38B examples D.2 and D.3 (AES-192, AES-256).
TEST_F(ForeignTest, CmacPublishedExamples) {
    struct Case {
        DWORD alg;
        const std::string *key;
        size_t length;
        const char *mac;
    } cases[] = {
        {CALG_AES_128, &kAes128Key, 0, "bb1d6929e95937287fa37d129b756746"},
        {CALG_AES_128, &kAes128Key, 16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {CALG_AES_128, &kAes128Key, 40, "dfa66747de9ae63030ca32611497c827"},
        {CALG_AES_128, &kAes128Key, 64, "51f0bebf7e3b9d92fc49741779363cfe"},
        {CALG_AES_192, &kAes192Key, 0, "d17ddf46adaacde531cac483de7a9367"},
        {CALG_AES_192, &kAes192Key, 16, "9e99a7bf31e710900662f65e617c5184"},
        {CALG_AES_192, &kAes192Key, 40, "8a1de5be2eb31aad089a82e6ee908b0e"},
        {CALG_AES_192, &kAes192Key, 64, "a1d5df0eed790f794d77589659f39a11"},
        {CALG_AES_256, &kAes256Key, 0, "028962f61b7bf89efc6b551f4667d983"},
        {CALG_AES_256, &kAes256Key, 16, "28a7023f452e8f82bd4bf28d8c37c35c"},
        {CALG_AES_256, &kAes256Key, 40, "aaf3d8f1de5640c232f5b169b9c911e6"},
        {CALG_AES_256, &kAes256Key, 64, "e1992190549f6ed5696a2c056c315410"},
    };
    const Bytes plain = FromHex(kNistPlain);
    for (const Case &c : cases) {
        const Bytes message(plain.begin(), plain.begin() + c.length);
        EXPECT_EQ(Cmac(c.alg, FromHex(*c.key), message), FromHex(c.mac))
            << std::hex << c.alg << " " << std::dec << c.length;
        // The same MAC whatever way the message is cut.
        if (c.length == 40) {
            EXPECT_EQ(Cmac(c.alg, FromHex(*c.key), message, {3, 13, 16}), FromHex(c.mac));
        }
    }
}

TEST_F(ForeignTest, CmacAgreesWithOpenSslOnRandomMessages) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    ASSERT_NE(mac, nullptr);
    const struct {
        DWORD alg;
        const char *name;
        size_t keyLength;
    } ciphers[] = {{CALG_AES_256, "AES-256-CBC", 32}, {CALG_3DES, "DES-EDE3-CBC", 24}};
    for (const auto &c : ciphers) {
        for (size_t length : {1u, 7u, 8u, 31u, 32u, 100u}) {
            const Bytes key = Random(c.keyLength), message = Random(length);
            EVP_MAC_CTX *mctx = EVP_MAC_CTX_new(mac);
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", const_cast<char *>(c.name), 0),
                                   OSSL_PARAM_construct_end()};
            ASSERT_EQ(EVP_MAC_init(mctx, key.data(), key.size(), params), 1);
            EVP_MAC_update(mctx, message.data(), message.size());
            Bytes expected(16);
            size_t expectedLength = 0;
            EVP_MAC_final(mctx, expected.data(), &expectedLength, expected.size());
            expected.resize(expectedLength);
            EVP_MAC_CTX_free(mctx);
            EXPECT_EQ(Cmac(c.alg, key, message), expected) << c.name << " " << length;
        }
    }
    EVP_MAC_free(mac);
}

TEST_F(ForeignTest, CbcMacPaddings) {
    const Bytes key = Random(16);
    const Bytes message = Random(32);  // whole blocks: PKCS#5 adds a block of 0x10 bytes
    auto reference = [&](const Bytes &padded) {
        ForeignCipherContext cbc = Cipher(CALG_AES_128, FOREIGN_MODE_CBC, key);
        Bytes out(padded.size());
        int written = 0;
        EVP_EncryptUpdate(cbc.evp, out.data(), &written, padded.data(), static_cast<int>(padded.size()));
        ForeignCipherFree(&cbc);
        return Bytes(out.end() - 16, out.end());
    };
    auto cbcMac = [&](const Bytes &m, DWORD padding, DWORD outLength, int expectedResult) {
        ForeignCipherContext cipher = Cipher(CALG_AES_128, FOREIGN_MODE_CBC, key);
        EXPECT_EQ(EVP_HashUpdate(&cipher, m.data(), static_cast<int64_t>(m.size())), 1);
        Bytes out(16);
        EXPECT_EQ(EVP_CBC_MAC_HashFinal(&cipher, out.data(), &outLength, padding, nullptr), expectedResult);
        ForeignCipherFree(&cipher);
        return out;
    };
    Bytes pkcs5 = message;
    pkcs5.insert(pkcs5.end(), 16, 0x10);
    EXPECT_EQ(cbcMac(message, FOREIGN_PAD_PKCS5, 16, 1), reference(pkcs5));
    const Bytes partial(message.begin(), message.begin() + 21);
    Bytes zeroPadded = partial;
    zeroPadded.resize(32, 0);
    EXPECT_EQ(cbcMac(partial, FOREIGN_PAD_ZERO, 16, 1), reference(zeroPadded));
    cbcMac(message, 2, 16, 0);  // unknown padding
    cbcMac(message, FOREIGN_PAD_ZERO, 8, 0);  // output shorter than a block

    ForeignCipherContext cipher = Cipher(CALG_AES_128, FOREIGN_MODE_CBC, key);
    EXPECT_EQ(EVP_HashUpdate(&cipher, message.data(), -1), 0);
    EXPECT_EQ(EVP_HashUpdate(&cipher, message.data(), 0), 1);
    ForeignCipherFree(&cipher);
}

// ANSI X9.19 retail MAC: single-DES CBC under the left key half, the last block under two-key triple DES.
TEST_F(ForeignTest, AnsiX919Mac) {
    const Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    const Bytes message = FromHex("4e6f77206973207468652074696d6520666f7220616c6c20");  // "Now is the time for all "
    auto x919 = [&](const Bytes &m, DWORD padding) {
        auto *record = static_cast<EvpKey *>(rAllocMemory(ctx(), sizeof(EvpKey), KV_POOL_DATA));
        record->algId = CALG_3DES_112;
        record->padding = padding;
        record->key = Masked(key);
        const Bytes mask = Random(8);
        Bytes left(8);
        for (int i = 0; i < 8; ++i) left[i] = key[i] ^ mask[i];
        EXPECT_EQ(ForeignCipherInit(ctx(), &record->cipher, Get_EVP_CIPHER(CALG_DES, FOREIGN_MODE_CBC, 0),
                                    left.data(), mask.data(), 8, nullptr, 1),
                  1);
        EXPECT_EQ(EVP_HashUpdate(&record->cipher, m.data(), static_cast<int64_t>(m.size())), 1);
        Bytes mac(8);
        EXPECT_EQ(EVP_ANSI_X9_19_HashFinal(ctx(), CALG_3DES_112, record, mac.data(), nullptr), 1);
        DestroyEvpKey(ctx(), record);
        return mac;
    };
    // Independently: the last block of a single-DES CBC-MAC, then decrypted under the right half and
    // encrypted again under the left.
    auto reference = [&](Bytes padded) {
        DES_key_schedule left, right;
        DES_cblock k1, k2, iv{};
        memcpy(k1, key.data(), 8);
        memcpy(k2, key.data() + 8, 8);
        DES_set_key_unchecked(&k1, &left);
        DES_set_key_unchecked(&k2, &right);
        Bytes out(padded.size());
        DES_ncbc_encrypt(padded.data(), out.data(), static_cast<long>(padded.size()), &left, &iv, DES_ENCRYPT);
        DES_cblock last;
        memcpy(last, out.data() + out.size() - 8, 8);
        DES_ecb_encrypt(&last, &last, &right, DES_DECRYPT);
        DES_ecb_encrypt(&last, &last, &left, DES_ENCRYPT);
        return Bytes(last, last + 8);
    };
    EXPECT_EQ(x919(message, FOREIGN_PAD_ZERO), reference(message));
    Bytes iso = message;
    iso.push_back(0x80);
    iso.resize(32, 0);
    EXPECT_EQ(x919(message, FOREIGN_PAD_ISO9797_2), reference(iso));
    const Bytes odd(message.begin(), message.begin() + 13);
    Bytes oddPadded = odd;
    oddPadded.resize(16, 0);
    EXPECT_EQ(x919(odd, FOREIGN_PAD_ZERO), reference(oddPadded));
}

TEST_F(ForeignTest, DesWeakAndSemiWeakKeysFoundInAnySharing) {
    const char *weak[] = {"0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e", "e0e0e0e0f1f1f1f1",
                          "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
                          "01e001e001f101f1", "e001e001f101f101", "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
                          "011f011f010e010e", "1f011f010e010e01", "e0fee0fef1fef1fe", "fee0fee0fef1fef1"};
    for (const char *text : weak) {
        const Bytes key = FromHex(text);
        DES_cblock block;
        memcpy(block, key.data(), 8);
        EXPECT_EQ(DES_is_weak_key(&block), 1) << text << " (OpenSSL's list)";
        EXPECT_EQ(DES_is_weak_key_and_mask(key.data(), nullptr), 1) << text;
        for (int round = 0; round < 4; ++round) {
            const Bytes mask = Random(8);
            Bytes share(8);
            for (int i = 0; i < 8; ++i) share[i] = key[i] ^ mask[i];
            EXPECT_EQ(DES_is_weak_key_and_mask(share.data(), mask.data()), 1) << text;
        }
    }
    for (int round = 0; round < 20; ++round) {
        const Bytes key = Random(8), mask = Random(8);
        DES_cblock block;
        memcpy(block, key.data(), 8);
        DES_set_odd_parity(&block);
        Bytes share(8);
        for (int i = 0; i < 8; ++i) share[i] = block[i] ^ mask[i];
        EXPECT_EQ(DES_is_weak_key_and_mask(share.data(), mask.data()), DES_is_weak_key(&block));
    }
}

TEST_F(ForeignTest, DesParityOnShares) {
    for (int round = 0; round < 32; ++round) {
        Bytes key = Random(8), mask = Random(8);
        const Bytes keyBefore = key;
        DES_set_key_and_mask_odd_parity(key.data(), mask.data());
        EXPECT_EQ(key, keyBefore) << "only the mask share changes";
        DES_cblock joined;
        for (int i = 0; i < 8; ++i) joined[i] = key[i] ^ mask[i];
        EXPECT_EQ(DES_check_key_parity(&joined), 1);
        EXPECT_EQ(DES_check_key_and_mask_parity(key.data(), mask.data()), 1);
        mask[round % 8] ^= 0x04;
        EXPECT_EQ(DES_check_key_and_mask_parity(key.data(), mask.data()), 0);

        Bytes plain = Random(8);
        DES_set_key_and_mask_odd_parity(plain.data(), nullptr);
        EXPECT_EQ(DES_check_key_and_mask_parity(plain.data(), nullptr), 1);
    }
}

TEST_F(ForeignTest, DuplicatedKeyIsIndependentWithFreshMasks) {
    const Bytes keyValue = Random(32);
    auto *record = static_cast<EvpKey *>(rAllocMemory(ctx(), sizeof(EvpKey), KV_POOL_DATA));
    record->algId = CALG_AES_256;
    record->key = Masked(keyValue);
    record->extraLength = 5;
    record->extra = static_cast<BYTE *>(rAllocMemory(ctx(), 5, KV_POOL_DATA));
    memcpy(record->extra, "extra", 5);
    ASSERT_EQ(
        ForeignCipherInitKeyMaterial(ctx(), &record->cipher, Get_EVP_CIPHER(CALG_AES_256, FOREIGN_MODE_CBC, 0),
                                     record->key, nullptr, 1),
        1);
    EVP_CIPHER_CTX_set_numbits(&record->cipher, 8);
    EvpKey *copy = DuplicateEvpKey(ctx(), generator_.get(), record);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->cipher.evp, record->cipher.evp);
    EXPECT_NE(copy->extra, record->extra);
    EXPECT_EQ(memcmp(copy->extra, "extra", 5), 0);
    EXPECT_EQ(EVP_CIPHER_CTX_numbits(&copy->cipher), 8u);
    EXPECT_NE(Bytes(copy->key->maskShare->data, copy->key->maskShare->data + 32),
              Bytes(record->key->maskShare->data, record->key->maskShare->data + 32));
    Bytes copied(32);
    for (int i = 0; i < 32; ++i) copied[i] = copy->key->keyShare->data[i] ^ copy->key->maskShare->data[i];
    EXPECT_EQ(copied, keyValue);
    // Both encrypt alike, and freeing the original leaves the copy working.
    const Bytes block = Random(16);
    Bytes a(16), b(16);
    int written = 0;
    EVP_EncryptUpdate(record->cipher.evp, a.data(), &written, block.data(), 16);
    DestroyEvpKey(ctx(), record);
    EVP_EncryptUpdate(copy->cipher.evp, b.data(), &written, block.data(), 16);
    EXPECT_EQ(a, b);
    DestroyEvpKey(ctx(), copy);
    DestroyEvpKey(ctx(), nullptr);

    auto *bare = static_cast<EvpKey *>(rAllocMemory(ctx(), sizeof(EvpKey), KV_POOL_DATA));
    bare->algId = CALG_GENERIC_SECRET;
    EvpKey *bareCopy = DuplicateEvpKey(ctx(), generator_.get(), bare);
    ASSERT_NE(bareCopy, nullptr);
    EXPECT_EQ(bareCopy->cipher.evp, nullptr);
    DestroyEvpKey(ctx(), bareCopy);
    DestroyEvpKey(ctx(), bare);
}

// AES-GCM on the state of our own: the published example (McGrew and Viega, test case 3) run in pieces; the
// fields saved in the middle and put over a fresh state go on to the same end; fields that describe no reachable
// state are refused.
TEST_F(ForeignTest, GcmStateRunsInPiecesAndMovesByItsFields) {
    const Bytes key = FromHex("feffe9928665731c6d6a8f9467308308"), iv = FromHex("cafebabefacedbaddecaf888");
    const Bytes plain = FromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const Bytes cipher = FromHex(
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
        "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
    KeyMaterial *material = Masked(key);
    ForeignGcm *gcm = ForeignGcmStart(ctx(), material, iv.data(), static_cast<DWORD>(iv.size()));
    ASSERT_NE(gcm, nullptr);
    Bytes data = plain;
    ASSERT_EQ(ForeignGcmCrypt(gcm, 1, data.data(), 21), 1);
    ForeignGcmFields fields;
    ForeignGcmSave(gcm, &fields);
    EXPECT_EQ(fields.mres, 5u);
    ASSERT_EQ(ForeignGcmCrypt(gcm, 1, data.data() + 21, data.size() - 21), 1);
    ASSERT_EQ(ForeignGcmFinish(gcm), 1);
    EXPECT_EQ(data, cipher);
    const Bytes tag(gcm->tag, gcm->tag + 16);
    EXPECT_EQ(ForeignGcmCrypt(gcm, 1, data.data(), 1), 0) << "a finished message takes no more data";

    // Decryption resumed from the fields on a fresh state.
    ForeignGcm *moved = ForeignGcmStart(ctx(), material, iv.data(), static_cast<DWORD>(iv.size()));
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(ForeignGcmRestore(moved, &fields), 1);
    data = cipher;
    ASSERT_EQ(ForeignGcmCrypt(moved, 0, data.data() + 21, data.size() - 21), 1);
    ASSERT_EQ(ForeignGcmFinish(moved), 1);
    EXPECT_EQ(Bytes(data.begin() + 21, data.end()), Bytes(plain.begin() + 21, plain.end()));
    EXPECT_EQ(ForeignGcmTagMatches(moved, tag.data()), 1);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), FromHex("4d5c2af327cd64a62cf35abd2ba6fab4"));
    Bytes wrong = tag;
    wrong[0] ^= 1;
    EXPECT_EQ(ForeignGcmTagMatches(moved, wrong.data()), 0);

    struct Bad {
        const char *what;
        void (*change)(ForeignGcmFields *);
    } bad[] = {
        {"fill beyond a block", [](ForeignGcmFields *f) { f->mres = 16; }},
        {"fill not the length's", [](ForeignGcmFields *f) { f->mres = 4; }},
        {"a length not in whole octets", [](ForeignGcmFields *f) { f->len[15] |= 1; }},
        {"additional data open after message data", [](ForeignGcmFields *f) { f->ares = 3; }},
    };
    for (const Bad &b : bad) {
        ForeignGcmFields changed = fields;
        b.change(&changed);
        EXPECT_EQ(ForeignGcmRestore(moved, &changed), 0) << b.what;
    }
    ForeignGcmFree(moved);
    ForeignGcmFree(gcm);
    DestroyKeyMaterial(ctx(), material);
}

// AES-256-GCM on our state against OpenSSL's at every length from 0 to three blocks past one batch of the
// bulk path, on data off a word boundary, in two pieces cut anywhere; decryption gives the data back and
// accepts the tag. The carry-less GHASH gives what the portable one gives, the accumulator and the hash key
// random (the portable one alone where the processor has no carry-less multiplication).
TEST_F(ForeignTest, GcmAgreesWithOpenSslAtEveryLength) {
    std::mt19937 rng(115);
    auto randomBytes = [&](size_t length) {
        Bytes b(length);
        for (BYTE &x : b) x = static_cast<BYTE>(rng());
        return b;
    };
    if (zt::gost::CarrylessMultiplyAvailable()) {
        for (size_t count = 0; count < 14; ++count) {
            const Bytes h = randomBytes(16), blocks = randomBytes(16 * count + 1);
            Bytes x = randomBytes(16), y = x;
            zt::gost::GhashBlocksPortable(x.data(), h.data(), blocks.data() + 1, count);
            zt::gost::GhashBlocksCarryless(y.data(), h.data(), blocks.data() + 1, count);
            EXPECT_EQ(ToHex(y), ToHex(x)) << count << " blocks";
        }
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> peer(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    for (size_t length = 0; length <= 35 * 16; ++length) {
        const Bytes key = randomBytes(32), iv = randomBytes(12), plain = randomBytes(length);
        const size_t cut = rng() % (length + 1);
        KeyMaterial *material = Masked(key);
        Bytes buffer(length + 1), expected(length + 1), expectedTag(16);
        BYTE *data = buffer.data() + 1;
        std::copy(plain.begin(), plain.end(), data);
        int written = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(peer.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(peer.get(), expected.data(), &written, plain.data(), static_cast<int>(length)), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(peer.get(), expected.data() + written, &written), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(peer.get(), EVP_CTRL_GCM_GET_TAG, 16, expectedTag.data()), 1);
        expected.resize(length);
        for (int encrypt : {1, 0}) {
            ForeignGcm *gcm = ForeignGcmStart(ctx(), material, iv.data(), static_cast<DWORD>(iv.size()));
            ASSERT_NE(gcm, nullptr);
            ASSERT_EQ(ForeignGcmCrypt(gcm, encrypt, data, cut), 1);
            ASSERT_EQ(ForeignGcmCrypt(gcm, encrypt, data + cut, length - cut), 1);
            ASSERT_EQ(ForeignGcmFinish(gcm), 1);
            EXPECT_EQ(ToHex(Bytes(data, data + length)), ToHex(encrypt ? expected : plain)) << length;
            EXPECT_EQ(ForeignGcmTagMatches(gcm, expectedTag.data()), 1) << length;
            ForeignGcmFree(gcm);
        }
        DestroyKeyMaterial(ctx(), material);
    }
}

}  // namespace
