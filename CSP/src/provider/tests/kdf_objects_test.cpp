// The key-derivation objects through the provider's forwarders against OpenSSL with its GOST provider as the
// independent peer: PBKDF2 objects against OpenSSL's PBKDF2 KDF, keys derived from them against keys made from
// the same bytes, the feedback KDF's blocks against OpenSSL's HMAC, and the KDF-diversified key-encryption key
// of a simple blob recomputed with OpenSSL's HMAC and the GOST engine's cipher and MAC.
// OpenSSL's engine header first: its names collide with the CryptoAPI header's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/hash.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::ToHex;
using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Random;
using zt::provider::testing::Table;

namespace {

OSSL_LIB_CTX *GostProvider() { return zt::gost::testing::GostProviderLibrary(); }

#define NEED_GOST_PROVIDER()                                                                           \
    do {                                                                                               \
        if (GostProvider() == nullptr) {                                                               \
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST provider does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST provider is not available";                                \
        }                                                                                              \
    } while (0)

Bytes PeerPbkdf2(const char *digest, const Bytes &password, const Bytes &salt, DWORD iterations, size_t length) {
    EVP_KDF *kdf = EVP_KDF_fetch(GostProvider(), "PBKDF2", nullptr);
    EVP_KDF_CTX *c = EVP_KDF_CTX_new(kdf);
    int noChecks = 1;
    unsigned int count = iterations;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<BYTE *>(password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<BYTE *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &count),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noChecks),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    EXPECT_EQ(EVP_KDF_derive(c, out.data(), out.size(), params), 1) << digest;
    EVP_KDF_CTX_free(c);
    EVP_KDF_free(kdf);
    return out;
}

Bytes PeerHmac(const char *digest, const Bytes &key, const Bytes &message) {
    EVP_MAC *mac = EVP_MAC_fetch(GostProvider(), "HMAC", nullptr);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_MAC_init(c, key.data(), key.size(), params), 1) << digest;
    EVP_MAC_update(c, message.data(), message.size());
    Bytes out(64);
    size_t length = 0;
    EVP_MAC_final(c, out.data(), &length, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    out.resize(length);
    return out;
}

class KdfObjects : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(AcquireVerify(&provider_)); }
    void TearDown() override { EXPECT_TRUE(Table()->CPReleaseContext(provider_, 0)); }

    HCRYPTHASH_CSP Create(ALG_ID algId, HCRYPTKEY_CSP key = 0) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(provider_, algId, key, 0, &hash))
            << std::hex << algId << " " << GetLastError();
        return hash;
    }
    void SetBlob(HCRYPTHASH_CSP hash, DWORD param, const Bytes &bytes) {
        const CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, param, reinterpret_cast<const BYTE *>(&blob), 0))
            << std::hex << GetLastError();
    }
    void SetWord(HCRYPTHASH_CSP hash, DWORD param, DWORD value) {
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, param, reinterpret_cast<const BYTE *>(&value), 0));
    }
    Bytes Read(HCRYPTHASH_CSP hash, DWORD length) {
        Bytes value(length);
        EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, value.data(), &length, 0))
            << std::hex << GetLastError();
        value.resize(length);
        return value;
    }
    // A PBKDF2 object with its inputs set (the digest for 0x803F).
    HCRYPTHASH_CSP Pbkdf2(ALG_ID algId, ALG_ID digest, const Bytes &password, const Bytes &salt, DWORD count) {
        const HCRYPTHASH_CSP hash = Create(algId);
        SetBlob(hash, HP_PASSWORD_VALUE, password);
        SetBlob(hash, HP_SALT_VALUE, salt);
        SetWord(hash, HP_ITERATIONS, count);
        if (digest != 0) SetWord(hash, HP_PBKDF_DIGEST, digest);
        return hash;
    }
    // A key of the value, made from a hash object whose value is set.
    HCRYPTKEY_CSP KeyOfValue(ALG_ID algId, const Bytes &value, DWORD flags = 0) {
        const HCRYPTHASH_CSP hash = Create(value.size() == 64 ? 0x8022 : algId == CALG_G28147 ? 0x8021 : 0x800C);
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_HASHVAL, value.data(), 0));
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(provider_, algId, hash, flags, &key)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash));
        return key;
    }
    Bytes Encrypt(HCRYPTKEY_CSP key, Bytes data, const Bytes &iv) {
        EXPECT_TRUE(Table()->CPSetKeyParam(provider_, key, KP_IV, iv.data(), 0));
        DWORD length = static_cast<DWORD>(data.size());
        data.resize(data.size() + 32);
        EXPECT_TRUE(
            Table()->CPEncrypt(provider_, key, 0, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size())))
            << std::hex << GetLastError();
        data.resize(length);
        return data;
    }

    HCRYPTPROV_CSP provider_ = 0;
    std::mt19937 rng_{144};
};

// Random passwords, salts of 8 to 32 bytes, counts from 1000 and output lengths: each object gives OpenSSL's
// PBKDF2 over the same digest.
TEST_F(KdfObjects, Pbkdf2ObjectsAgreeWithOpenSsl) {
    NEED_GOST_PROVIDER();
    struct Case {
        ALG_ID object;
        ALG_ID digest;
        const char *peer;
    } cases[] = {{0x803A, 0, "md_gost12_512"}, {0x803B, 0, "md_gost12_256"}, {0x8040, 0, "md_gost94"},
                 {0x803F, 0x8004, "SHA1"},     {0x803F, 0x800C, "SHA256"},   {0x803F, 0x800E, "SHA512"}};
    for (const Case &c : cases) {
        const Bytes password = Random(1 + rng_() % 100, rng_), salt = Random(8 + rng_() % 25, rng_);
        const DWORD count = 1000 + rng_() % 64;
        const size_t length = 1 + rng_() % 150;
        const HCRYPTHASH_CSP hash = Pbkdf2(c.object, c.digest, password, salt, count);
        EXPECT_EQ(ToHex(Read(hash, static_cast<DWORD>(length))),
                  ToHex(PeerPbkdf2(c.peer, password, salt, count, length)))
            << c.peer << " " << password.size() << " " << salt.size() << " " << count << " " << length;
        EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash));
    }
}

// A key derived from a PBKDF2 object encrypts as a key made from the same derived bytes.
TEST_F(KdfObjects, KeysDerivedFromPbkdf2ObjectsAreTheDerivedBytes) {
    NEED_GOST_PROVIDER();
    const Bytes password = Random(12, rng_), salt = Random(16, rng_), data = Random(64, rng_), iv = Random(8, rng_);
    for (const auto &[object, keyAlgId, peer] :
         {std::tuple{0x803Bu, 0x661Eu, "md_gost12_256"}, std::tuple{0x803Au, 0x6622u, "md_gost12_512"},
          std::tuple{0x8040u, 0x661Eu, "md_gost94"}}) {
        const size_t keyBytes = keyAlgId == CALG_SYMMETRIC_512 ? 64 : 32;
        const HCRYPTHASH_CSP hash = Pbkdf2(object, 0, password, salt, 1000);
        HCRYPTKEY_CSP derived = 0;
        ASSERT_TRUE(Table()->CPDeriveKey(provider_, keyAlgId, hash, 0, &derived)) << std::hex << GetLastError();
        const Bytes bytes = PeerPbkdf2(peer, password, salt, 1000, keyBytes);
        if (keyAlgId == CALG_G28147) {
            const HCRYPTKEY_CSP made = KeyOfValue(keyAlgId, bytes);
            EXPECT_EQ(ToHex(Encrypt(derived, data, iv)), ToHex(Encrypt(made, data, iv))) << peer;
            EXPECT_TRUE(Table()->CPDestroyKey(provider_, made));
        } else {
            // A 64-byte key hashes into an HMAC as its value: equal keys give equal HMACs.
            const HCRYPTKEY_CSP made = KeyOfValue(keyAlgId, bytes);
            auto mac = [&](HCRYPTKEY_CSP key) {
                const HCRYPTHASH_CSP h = Create(0x8035, key);
                EXPECT_TRUE(Table()->CPHashData(provider_, h, data.data(), static_cast<DWORD>(data.size()), 0));
                const Bytes value = Read(h, 64);
                EXPECT_TRUE(Table()->CPDestroyHash(provider_, h));
                return value;
            };
            EXPECT_EQ(ToHex(mac(derived)), ToHex(mac(made)));
            EXPECT_TRUE(Table()->CPDestroyKey(provider_, made));
        }
        EXPECT_TRUE(Table()->CPDestroyKey(provider_, derived));
        EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash));
    }
    // A foreign key from 0x803F: AES-256 of the derived bytes, checked against OpenSSL's AES.
    const HCRYPTHASH_CSP hash = Pbkdf2(0x803F, 0x800C, password, salt, 1000);
    HCRYPTKEY_CSP aes = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(provider_, 0x6610, hash, 0, &aes)) << std::hex << GetLastError();
    const Bytes key = PeerPbkdf2("SHA256", password, salt, 1000, 32), aesIv = Random(16, rng_);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), aesIv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes theirs(data.size());
    int length = 0;
    EVP_EncryptUpdate(c, theirs.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(c);
    Bytes ours = Encrypt(aes, data, aesIv);
    ours.resize(data.size());  // the padding block the final call adds
    EXPECT_EQ(ToHex(ours), ToHex(theirs));
    EXPECT_TRUE(Table()->CPDestroyKey(provider_, aes));
    EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash));
}

// The feedback KDF's stream read in random pieces: block 1 = HMAC(seed), block k = HMAC(block k-1 || seed),
// recomputed with OpenSSL's HMAC over each object's digest.
TEST_F(KdfObjects, FeedbackKdfBlocksAreOpenSslsHmacChain) {
    NEED_GOST_PROVIDER();
    const Bytes K = Random(32, rng_), seed = Random(1 + rng_() % 40, rng_);
    const HCRYPTKEY_CSP key = KeyOfValue(0x661E, K);
    for (const auto &[object, peer, block] :
         {std::tuple{0x804Au, "md_gost94", 32u}, std::tuple{0x804Bu, "md_gost12_256", 32u},
          std::tuple{0x804Cu, "md_gost12_512", 64u}}) {
        const HCRYPTHASH_CSP hash = Create(object, key);
        SetBlob(hash, HP_KDF_SEED, seed);
        Bytes ours;
        while (ours.size() < 4 * block + 7) {
            const Bytes piece = Read(hash, 1 + rng_() % (block + 20));
            ours.insert(ours.end(), piece.begin(), piece.end());
        }
        Bytes theirs, last;
        while (theirs.size() < ours.size()) {
            Bytes message = last;
            message.insert(message.end(), seed.begin(), seed.end());
            last = PeerHmac(peer, K, message);
            theirs.insert(theirs.end(), last.begin(), last.end());
        }
        theirs.resize(ours.size());
        EXPECT_EQ(ToHex(ours), ToHex(theirs)) << peer;
        EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash));
    }
    EXPECT_TRUE(Table()->CPDestroyKey(provider_, key));
}

// A simple blob exported under a 0x6621 key: the KEK is KDF_GOSTR3411_2012_256 of the exchange key's value with
// the blob's UKM as seed (OpenSSL's HMAC over Streebog-256, checked first against the published value), the key
// is its ECB encryption under that KEK and the MAC its GOST 28147-89 MAC from the UKM, as the GOST engine's
// gost89 and gost-mac compute them.
TEST_F(KdfObjects, SimpleBlobUnderKdfExportKeyIsTheRecomputedWrap) {
    NEED_GOST_PROVIDER();
    ZT_NEED_GOST_ENGINE();
    const auto kdf = [](const Bytes &key, const Bytes &label, const Bytes &seed) {
        Bytes input{0x01};
        input.insert(input.end(), label.begin(), label.end());
        input.push_back(0x00);
        input.insert(input.end(), seed.begin(), seed.end());
        input.insert(input.end(), {0x01, 0x00});
        return PeerHmac("md_gost12_256", key, input);
    };
    for (const auto &v : zt::gost::testing::VectorsOf("kdf.vec", "KDF-GOSTR3411-2012-256"))
        ASSERT_EQ(ToHex(kdf(v.Hex("Key"), v.Hex("Label"), v.Hex("Seed"))), v.Text("Out"));
    // gost-mac runs on the parameter set 1.2.643.2.2.31.1; the cipher is given the same one.
    constexpr const char *kCipherSet = "1.2.643.2.2.31.1";
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", kCipherSet, 0), 1);
    const Bytes kDefaultLabel{0x26, 0xBD, 0xB8, 0x78};
    for (int round = 0; round < 4; ++round) {
        const Bytes exchangeValue = Random(32, rng_), value = Random(32, rng_);
        const HCRYPTKEY_CSP exchange = KeyOfValue(0x661E, exchangeValue);
        const HCRYPTKEY_CSP key = KeyOfValue(0x661E, value, CRYPT_EXPORTABLE);
        for (HCRYPTKEY_CSP k : {exchange, key})
            ASSERT_TRUE(
                Table()->CPSetKeyParam(provider_, k, KP_CIPHEROID, reinterpret_cast<const BYTE *>(kCipherSet), 0));
        const DWORD kdfExport = CALG_PRO12_EXPORT;
        ASSERT_TRUE(
            Table()->CPSetKeyParam(provider_, exchange, KP_ALGID, reinterpret_cast<const BYTE *>(&kdfExport), 0))
            << std::hex << GetLastError();
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(provider_, key, exchange, SIMPLEBLOB, 0, nullptr, &length));
        Bytes blob(length);
        ASSERT_TRUE(Table()->CPExportKey(provider_, key, exchange, SIMPLEBLOB, 0, blob.data(), &length))
            << std::hex << GetLastError();
        const Bytes ukm(blob.begin() + 16, blob.begin() + 24), wrapped(blob.begin() + 24, blob.begin() + 56),
            mac(blob.begin() + 56, blob.begin() + 60);
        const Bytes kek = kdf(exchangeValue, kDefaultLabel, ukm);
        EXPECT_EQ(ToHex(wrapped), ToHex(zt::gost::testing::PeerGost89Ecb(kek, value))) << round;
        // A MAC started from the UKM equals the plain MAC of the key whose first block carries the UKM.
        Bytes chained = value;
        for (size_t i = 0; i < ukm.size(); ++i) chained[i] ^= ukm[i];
        zt::gost::testing::PeerDigest peerMac("gost-mac", kek);
        peerMac.Update(chained.data(), chained.size());
        EXPECT_EQ(ToHex(mac), ToHex(peerMac.Value())) << round;
        EXPECT_TRUE(Table()->CPDestroyKey(provider_, key));
        EXPECT_TRUE(Table()->CPDestroyKey(provider_, exchange));
    }
}

}  // namespace
