// PKCS#8 private-key blobs of elliptic keys against OpenSSL as an independent peer: keys the GOST engine made
// import through a blob wrapped here (raw key bytes, several factors, with a public key) and sign so that the
// engine verifies, and the PrivateKeyInfo the provider exports, decrypted here, reads back as the same key.
// OpenSSL first: its names collide with the CryptoAPI header's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "provider/provider.h"
#include "gost_engine.h"
#include "openssl_pkey.h"
#include "provider_calls.h"

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Failure;
using zt::provider::testing::KeyOfValue;
using zt::provider::testing::Random;
using zt::provider::testing::Reversed;
using zt::provider::testing::Table;

namespace {

using Bytes = std::vector<BYTE>;

struct BnFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const BYTE kSignatureUsage[] = {0x80};

// A PrivateKeyInfo of OpenSSL's algorithm identifier for key, with the privateKey content given (none: OpenSSL's
// own), and the keyUsage digitalSignature attribute.
Bytes InfoDer(EVP_PKEY *key, Bytes privateKey = {}) {
    PKCS8_PRIV_KEY_INFO *theirs = EVP_PKEY2PKCS8(key);
    const ASN1_OBJECT *algorithm = nullptr;
    const X509_ALGOR *identifier = nullptr;
    const unsigned char *own = nullptr;
    int ownLength = 0;
    EXPECT_EQ(PKCS8_pkey_get0(&algorithm, &own, &ownLength, &identifier, theirs), 1);
    if (privateKey.empty()) privateKey.assign(own, own + ownLength);
    int parameterType = 0;
    const void *parameters = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameters, identifier);
    PKCS8_PRIV_KEY_INFO *made = PKCS8_PRIV_KEY_INFO_new();
    auto *octets = static_cast<unsigned char *>(OPENSSL_malloc(privateKey.size()));
    std::memcpy(octets, privateKey.data(), privateKey.size());
    void *copy = nullptr;
    if (parameterType == V_ASN1_SEQUENCE) copy = ASN1_STRING_dup(static_cast<const ASN1_STRING *>(parameters));
    if (parameterType == V_ASN1_OBJECT) copy = OBJ_dup(static_cast<const ASN1_OBJECT *>(parameters));
    EXPECT_EQ(
        PKCS8_pkey_set0(made, OBJ_dup(algorithm), 0, parameterType, copy, octets, static_cast<int>(privateKey.size())),
        1);
    EXPECT_EQ(PKCS8_pkey_add1_attr_by_NID(made, NID_key_usage, V_ASN1_BIT_STRING, kSignatureUsage, 1), 1);
    unsigned char *der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(made, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(made);
    PKCS8_PRIV_KEY_INFO_free(theirs);
    return out;
}

// The number n, little-endian on f bytes.
Bytes Little(const BIGNUM *n, size_t f) {
    Bytes out(f);
    BN_bn2lebinpad(n, out.data(), static_cast<int>(f));
    return out;
}

// DER of a tag around content (under 256 bytes).
Bytes Der(BYTE tag, const Bytes &content) {
    Bytes out = {tag};
    if (content.size() >= 128) out.push_back(0x81);
    out.push_back(static_cast<BYTE>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Octets(const Bytes &content) { return Der(0x04, content); }

class Pkcs8Keys : public ::testing::Test {
protected:
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        if (prov_ != 0) {
            EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
        }
        prov_ = 0;
        keys_.clear();
    }
    void Acquire(DWORD type) {
        TearDown();
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_, type));
    }
    HCRYPTKEY_CSP Keep(HCRYPTKEY_CSP key) {
        keys_.push_back(key);
        return key;
    }
    Bytes Crypt(HCRYPTKEY_CSP key, Bytes data, bool encrypt) {
        DWORD length = static_cast<DWORD>(data.size());
        data.resize(data.size() + 64);
        const BOOL ok =
            encrypt ? Table()->CPEncrypt(prov_, key, 0, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size()))
                    : Table()->CPDecrypt(prov_, key, 0, TRUE, 0, data.data(), &length);
        EXPECT_TRUE(ok) << std::hex << GetLastError();
        data.resize(ok ? length : 0);
        return data;
    }
    // A key of the value of 0x661E keys here with the IV that wrap holds now: the other side of a transfer.
    HCRYPTKEY_CSP Peer(HCRYPTKEY_CSP wrap) {
        const HCRYPTKEY_CSP peer = Keep(KeyOfValue(prov_, 0x661E, Random(32, 7)));
        BYTE iv[16] = {};
        DWORD length = sizeof iv;
        EXPECT_TRUE(Table()->CPGetKeyParam(prov_, wrap, KP_IV, iv, &length, 0)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, peer, KP_IV, iv, 0)) << std::hex << GetLastError();
        return peer;
    }
    // The type 25 blob of a PrivateKeyInfo wrapped under key.
    Bytes Blob(HCRYPTKEY_CSP wrap, BYTE version, ALG_ID algId, const Bytes &info) {
        Bytes blob = {25, version, 0, 0};
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(algId >> (8 * i)));
        const Bytes body = Crypt(wrap, info, true);
        blob.insert(blob.end(), body.begin(), body.end());
        return blob;
    }
    // The code of an import of blob under wrap (0 when it succeeds; the key is kept).
    DWORD Import(const Bytes &blob, HCRYPTKEY_CSP wrap, HCRYPTKEY_CSP *key = nullptr) {
        HCRYPTKEY_CSP made = 0;
        SetLastError(0);
        if (!Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), wrap, CRYPT_EXPORTABLE, &made))
            return GetLastError();
        Keep(made);
        if (key != nullptr) *key = made;
        return 0;
    }
    Bytes Export(HCRYPTKEY_CSP key, HCRYPTKEY_CSP wrap) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, wrap, 25, 0, nullptr, &length)) << std::hex << GetLastError();
        Bytes blob(length);
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, wrap, 25, 0, blob.data(), &length)) << std::hex << GetLastError();
        blob.resize(length);
        return blob;
    }
    // The provider's signature (AT_SIGNATURE) of a digest set as the value of a hash of hashAlgId.
    Bytes Sign(ALG_ID hashAlgId, const Bytes &digest) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, hashAlgId, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, digest.data(), 0)) << std::hex << GetLastError();
        Bytes signature(256);
        DWORD length = static_cast<DWORD>(signature.size());
        EXPECT_TRUE(Table()->CPSignHash(prov_, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length))
            << std::hex << GetLastError();
        signature.resize(length);
        Table()->CPDestroyHash(prov_, hash);
        return signature;
    }

    HCRYPTPROV_CSP prov_ = 0;
    std::vector<HCRYPTKEY_CSP> keys_;
};

bool EngineVerifies(EVP_PKEY *key, const Bytes &digest, const Bytes &signature) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, zt::gost::testing::GostEngine());
    const bool ok = c != nullptr && EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_verify(c, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

Pkey ReadInfo(const Bytes &info) {
    const unsigned char *p = info.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(info.size()));
    if (p8 == nullptr) return nullptr;
    Pkey key(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    return key;
}

// A GOST key of the engine imports (raw bytes, three factors, with its public key) and signs so that the engine
// verifies; the provider's export reads back in the engine as the same key; a wrong public key and a length
// that is no multiple of the key length are refused.
TEST_F(Pkcs8Keys, GostKeysTravelBetweenTheProviderAndTheEngine) {
    ZT_NEED_GOST_ENGINE();
    const struct {
        const char *algorithm;
        const char *paramSet;
        DWORD providerType;
        ALG_ID algId;
        ALG_ID hashAlgId;
    } sets[] = {{"gost2012_256", "1.2.643.2.2.35.1", 80, 0x2E49, 0x8021},
                {"gost2012_512", "1.2.643.7.1.2.1.2.1", 81, 0x2E3D, 0x8022}};
    for (const auto &set : sets) {
        SCOPED_TRACE(set.algorithm);
        EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_id(OBJ_sn2nid(set.algorithm), zt::gost::testing::GostEngine());
        ASSERT_NE(gen, nullptr);
        EVP_PKEY *made = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
        ASSERT_GT(EVP_PKEY_CTX_ctrl_str(gen, "paramset", set.paramSet), 0);
        ASSERT_EQ(EVP_PKEY_keygen(gen, &made), 1);
        EVP_PKEY_CTX_free(gen);
        Pkey theirs(made);
        const auto *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(theirs.get()));
        const EC_GROUP *group = EC_KEY_get0_group(ec);
        const size_t f = static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8);
        const BIGNUM *q = EC_GROUP_get0_order(group);
        const BIGNUM *d = EC_KEY_get0_private_key(ec);
        BN_CTX *bn = BN_CTX_new();
        // Three factors a, b and c = d / (a b) mod q.
        Bn a(BN_new()), b(BN_new()), c(BN_new());
        BN_rand_range(a.get(), q);
        BN_rand_range(b.get(), q);
        BN_mod_mul(c.get(), a.get(), b.get(), q, bn);
        BN_mod_inverse(c.get(), c.get(), q, bn);
        BN_mod_mul(c.get(), c.get(), d, q, bn);
        Bytes factors = Little(a.get(), f);
        for (const BIGNUM *n : {b.get(), c.get()}) {
            const Bytes part = Little(n, f);
            factors.insert(factors.end(), part.begin(), part.end());
        }
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(ec), x, y, bn);
        Bytes point = Little(x, f);
        const Bytes yBytes = Little(y, f);
        point.insert(point.end(), yBytes.begin(), yBytes.end());
        BN_free(x);
        BN_free(y);
        BN_CTX_free(bn);
        const Bytes key = Little(d, f);
        // GostR3410-KeyValueInfo: the key, then the public key.
        auto withPublic = [](const Bytes &mask, const Bytes &pub) {
            Bytes content = Octets(mask);
            const Bytes p = Octets(pub);
            content.insert(content.end(), p.begin(), p.end());
            return Der(0x30, content);
        };
        Bytes wrongPoint = point;
        wrongPoint[3] ^= 1;
        const struct {
            const char *name;
            Bytes privateKey;
            DWORD code;
        } cases[] = {
            {"engine's raw bytes", InfoDer(theirs.get(), key), 0},
            {"three factors", InfoDer(theirs.get(), Octets(factors)), 0},
            {"with its public key", InfoDer(theirs.get(), withPublic(key, point)), 0},
            {"with another public key", InfoDer(theirs.get(), withPublic(key, wrongPoint)),
             static_cast<DWORD>(NTE_BAD_DATA)},
            {"a length that is no multiple", InfoDer(theirs.get(), Octets(Bytes(key.begin(), key.end() - 4))),
             static_cast<DWORD>(NTE_BAD_DATA)},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_NO_FATAL_FAILURE(Acquire(set.providerType));
            const HCRYPTKEY_CSP wrap = Keep(KeyOfValue(prov_, 0x661E, Random(32, 7)));
            const Bytes &info = c.privateKey;
            HCRYPTKEY_CSP imported = 0;
            // Each side of a transfer has a key of its own, with the same value and IV.
            const HCRYPTKEY_CSP sender = Peer(wrap);
            ASSERT_EQ(Import(Blob(sender, 0x20, set.algId, info), wrap, &imported), c.code) << std::hex;
            if (c.code != 0) continue;
            const Bytes digest = Random(f, 11);
            EXPECT_TRUE(EngineVerifies(theirs.get(), digest, Reversed(Sign(set.hashAlgId, digest))));
            const HCRYPTKEY_CSP receiver = Peer(wrap);
            const Bytes blob = Export(imported, wrap);
            ASSERT_GT(blob.size(), 8u);
            EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8),
                      (Bytes{25, 0x20, 0, 0, static_cast<BYTE>(set.algId), static_cast<BYTE>(set.algId >> 8), 0, 0}));
            const Bytes plainInfo = Crypt(receiver, Bytes(blob.begin() + 8, blob.end()), false);
            const Pkey read = ReadInfo(plainInfo);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(EVP_PKEY_eq(read.get(), theirs.get()), 1);
        }
    }
}

// A P-256 key of OpenSSL imports through a blob wrapped here and signs so that OpenSSL verifies; the provider's
// export, an ECPrivateKey without its curve under id-ecPublicKey with the curve, reads back as the same key.
TEST_F(Pkcs8Keys, EcdsaKeysTravelBetweenTheProviderAndOpenSsl) {
    Pkey theirs(EVP_EC_gen("P-256"));
    ASSERT_NE(theirs, nullptr);
    ASSERT_NO_FATAL_FAILURE(Acquire(16));
    const HCRYPTKEY_CSP wrap = Keep(KeyOfValue(prov_, 0x6610, Random(32, 5), 0x800C));
    HCRYPTKEY_CSP imported = 0;
    ASSERT_EQ(Import(Blob(wrap, 2, 0x2203, InfoDer(theirs.get())), wrap, &imported), 0u) << std::hex;
    const Bytes digest = Random(32, 13);
    const Bytes der = Reversed(Sign(0x800C, digest));
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(theirs.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(c), 1);
    EXPECT_EQ(EVP_PKEY_verify(c, der.data(), der.size(), digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(c);

    const Bytes blob = Export(imported, wrap);
    ASSERT_GT(blob.size(), 8u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{25, 2, 0, 0, 0x03, 0x22, 0, 0}));
    const Bytes info = Crypt(wrap, Bytes(blob.begin() + 8, blob.end()), false);
    const Pkey read = ReadInfo(info);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(read.get(), theirs.get()), 1);
    // The ECPrivateKey holds no [0]: the curve is in the identifier only.
    const unsigned char *p = info.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(info.size()));
    const unsigned char *key = nullptr;
    int keyLength = 0;
    ASSERT_EQ(PKCS8_pkey_get0(nullptr, &key, &keyLength, nullptr, p8), 1);
    ASSERT_EQ(keyLength, 39);
    EXPECT_EQ(Bytes(key, key + 7), (Bytes{0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20}));
    PKCS8_PRIV_KEY_INFO_free(p8);

    // An ECDSA key does not travel under a GOST wrapping key.
    const HCRYPTKEY_CSP gost = Keep(KeyOfValue(prov_, 0x661E, Random(32, 6)));
    DWORD length = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPExportKey(prov_, imported, gost, 25, 0, nullptr, &length); }),
              static_cast<DWORD>(NTE_BAD_KEY));
}

}  // namespace
