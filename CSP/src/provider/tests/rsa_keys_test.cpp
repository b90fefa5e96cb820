// RSA keys through the provider's forwarders against OpenSSL 3 as an independent peer: keys of OpenSSL imported as
// "RSA2" blobs that OpenSSL wrote (wrapped here under an AES key), PKCS#1 v1.5 and OAEP in both directions, every
// signature block of the provider checked by OpenSSL, OpenSSL's signatures verified, the blobs the provider writes
// read by OpenSSL's reader of these formats, and the refusals of bad blocks, lengths, keys and flags.
// OpenSSL first: its names collide with the CryptoAPI header's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <random/multipacket.h>

#include "provider/block_encrypt.h"
#include "provider/provider.h"
#include "provider/rsa_keys.h"
#include "provider/tls_master.h"
#include "carrier_standin.h"
#include "openssl_pkey.h"
#include "provider_calls.h"

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::CarrierStandIn;
using zt::provider::testing::Failure;
using zt::provider::testing::Random;
using zt::provider::testing::Reversed;
using zt::provider::testing::Table;

namespace {

using Bytes = std::vector<BYTE>;

// OpenSSL's keys, made once for the whole program.
EVP_PKEY *OsslKey(int bits) {
    static std::map<int, Pkey> keys;
    auto it = keys.find(bits);
    if (it == keys.end()) it = keys.emplace(bits, Pkey(EVP_RSA_gen(static_cast<unsigned>(bits)))).first;
    return it->second.get();
}

Bytes FromBio(BIO *bio) {
    BUF_MEM *mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    Bytes out(mem->data, mem->data + mem->length);
    BIO_free(bio);
    return out;
}

// OpenSSL's PRIVATEKEYBLOB of a key (type 7, version 2, 0xA400, "RSA2" body).
Bytes MsPrivateBlob(EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    EXPECT_GT(i2b_PrivateKey_bio(bio, key), 0);
    return FromBio(bio);
}

Bytes Modulus(EVP_PKEY *key) {
    BIGNUM *n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    Bytes out(BN_num_bytes(n));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

// One OpenSSL operation on a key: encrypt, decrypt, sign or verify, with its padding and digest.
using OsslSetup = std::function<void(EVP_PKEY_CTX *)>;
Bytes Ossl(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *),
           int (*run)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t), const Bytes &in,
           const OsslSetup &setup) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(1024);
    size_t length = out.size();
    const bool ok = init(c) == 1 && (setup(c), true) && run(c, out.data(), &length, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(c);
    if (!ok) return {};
    out.resize(length);
    return out;
}

OsslSetup Padding(int padding, const EVP_MD *md = nullptr, const Bytes &label = {}) {
    return [=](EVP_PKEY_CTX *c) {
        EVP_PKEY_CTX_set_rsa_padding(c, padding);
        if (md != nullptr && padding == RSA_PKCS1_OAEP_PADDING) EVP_PKEY_CTX_set_rsa_oaep_md(c, md);
        if (md != nullptr && padding != RSA_PKCS1_OAEP_PADDING) EVP_PKEY_CTX_set_signature_md(c, md);
        if (!label.empty()) {
            auto *copy = static_cast<unsigned char *>(OPENSSL_memdup(label.data(), label.size()));
            EVP_PKEY_CTX_set0_rsa_oaep_label(c, copy, static_cast<int>(label.size()));
        }
    };
}

bool OsslVerify(EVP_PKEY *key, const Bytes &signature, const Bytes &digest, const OsslSetup &setup) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = EVP_PKEY_verify_init(c) == 1 && (setup(c), true) &&
                    EVP_PKEY_verify(c, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// The raw public operation on a big-endian block (no padding).
Bytes RawPublic(EVP_PKEY *key, const Bytes &block) {
    return Ossl(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, block, Padding(RSA_NO_PADDING));
}

class RsaKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_, 24));
    }
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        for (HCRYPTHASH_CSP hash : hashes_) Table()->CPDestroyHash(prov_, hash);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }

    HCRYPTHASH_CSP Hash(ALG_ID algId, const Bytes &value = {}) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, algId, 0, 0, &hash)) << std::hex << algId << " " << GetLastError();
        if (!value.empty()) {
            EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0))
                << std::hex << algId << " " << GetLastError();
        }
        hashes_.push_back(hash);
        return hash;
    }
    // An AES-256 key of a fixed value, the wrapping key of the private blobs.
    HCRYPTKEY_CSP Aes() {
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(prov_, 0x6610, Hash(0x800C, Bytes(32, 0x5A)), 0, &key))
            << std::hex << GetLastError();
        keys_.push_back(key);
        return key;
    }
    Bytes Crypt(HCRYPTKEY_CSP key, Bytes data, bool encrypt, DWORD flags = 0, DWORD *error = nullptr) {
        DWORD length = static_cast<DWORD>(data.size());
        data.resize(data.size() + 1024);
        SetLastError(0);
        const BOOL ok = encrypt ? Table()->CPEncrypt(prov_, key, 0, TRUE, flags, data.data(), &length,
                                                     static_cast<DWORD>(data.size()))
                                : Table()->CPDecrypt(prov_, key, 0, TRUE, flags, data.data(), &length);
        if (error != nullptr) *error = ok ? 0 : GetLastError();
        if (!ok) return {};
        data.resize(length);
        return data;
    }
    // An OpenSSL key imported as its own PRIVATEKEYBLOB, the body wrapped here under the AES key.
    HCRYPTKEY_CSP Import(EVP_PKEY *ossl, ALG_ID algId = CALG_RSA_KEYX, BYTE type = 7) {
        Bytes blob = MsPrivateBlob(ossl);
        std::memcpy(blob.data() + 4, &algId, 4);
        blob[0] = type;
        const Bytes body = Crypt(Aes(), Bytes(blob.begin() + 8, blob.end()), true);
        blob.resize(8);
        blob.insert(blob.end(), body.begin(), body.end());
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(
            Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), Aes(), CRYPT_EXPORTABLE, &key))
            << std::hex << GetLastError();
        keys_.push_back(key);
        return key;
    }
    Bytes Export(HCRYPTKEY_CSP key, HCRYPTKEY_CSP exportKey, DWORD type) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exportKey, type, 0, nullptr, &length))
            << std::hex << GetLastError();
        Bytes blob(length);
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exportKey, type, 0, blob.data(), &length))
            << std::hex << GetLastError();
        blob.resize(length);
        return blob;
    }
    void SetLabel(HCRYPTKEY_CSP key, const Bytes &label) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(label.size()), const_cast<BYTE *>(label.data())};
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, 36, reinterpret_cast<const BYTE *>(&blob), 0))
            << std::hex << GetLastError();
    }
    Bytes Sign(HCRYPTHASH_CSP hash, DWORD flags, DWORD *error = nullptr) {
        DWORD length = 0;
        SetLastError(0);
        if (!Table()->CPSignHash(prov_, hash, AT_KEYEXCHANGE, nullptr, flags, nullptr, &length)) {
            if (error != nullptr) *error = GetLastError();
            return {};
        }
        Bytes signature(length);
        EXPECT_TRUE(Table()->CPSignHash(prov_, hash, AT_KEYEXCHANGE, nullptr, flags, signature.data(), &length))
            << std::hex << GetLastError();
        return signature;
    }

    HCRYPTPROV_CSP prov_ = 0;
    std::vector<HCRYPTKEY_CSP> keys_;
    std::vector<HCRYPTHASH_CSP> hashes_;
};

TEST_F(RsaKeys, EncryptionAgreesWithOpenSslBothWaysForEveryPadding) {
    for (int bits : {1024, 2048, 4096}) {
        SCOPED_TRACE(bits);
        if (bits != 1024) {
            // One imported exchange key per verify context.
            TearDown();
            keys_.clear();
            hashes_.clear();
            ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_, 24));
        }
        EVP_PKEY *ossl = OsslKey(bits);
        const HCRYPTKEY_CSP key = Import(ossl);
        const Bytes message = Random(bits / 8 - 42, static_cast<unsigned>(bits));
        const struct {
            const char *name;
            DWORD flags;
            Bytes label;
            int padding;
        } cases[] = {{"v1.5", 0, {}, RSA_PKCS1_PADDING},
                     {"OAEP", CRYPT_RSA_OAEP, {}, RSA_PKCS1_OAEP_PADDING},
                     {"OAEP with a label", CRYPT_RSA_OAEP, {'l', 'a', 'b', 'e', 'l'}, RSA_PKCS1_OAEP_PADDING}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            SetLabel(key, c.label);
            const OsslSetup setup = Padding(c.padding, EVP_sha1(), c.label);
            // Ours to OpenSSL: our blocks are little-endian.
            const Bytes ours = Crypt(key, message, true, c.flags);
            ASSERT_EQ(ours.size(), static_cast<size_t>(bits / 8));
            EXPECT_EQ(Ossl(ossl, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, Reversed(ours), setup), message);
            // OpenSSL's to ours.
            const Bytes theirs = Ossl(ossl, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, message, setup);
            EXPECT_EQ(Crypt(key, Reversed(theirs), false, c.flags), message);
        }
        SetLabel(key, {});
    }
}

TEST_F(RsaKeys, LengthKeyAndLabelRefusals) {
    EVP_PKEY *ossl = OsslKey(1024);
    const HCRYPTKEY_CSP key = Import(ossl);
    DWORD error = 0;
    EXPECT_EQ(Crypt(key, Bytes(117, 1), true).size(), 128u);
    EXPECT_TRUE(Crypt(key, Bytes(118, 1), true, 0, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(Crypt(key, Bytes(86, 1), true, CRYPT_RSA_OAEP).size(), 128u);
    EXPECT_TRUE(Crypt(key, Bytes(87, 1), true, CRYPT_RSA_OAEP, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(Crypt(key, Bytes(127, 1), false, 0, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(Crypt(key, Bytes(16, 1), true, 0x10, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_FLAGS));

    // A label of 5 bytes and then of none: OpenSSL's unlabelled block decrypts, a labelled one does not.
    SetLabel(key, {1, 2, 3, 4, 5});
    SetLabel(key, {});
    const Bytes message = {'m', 's', 'g'};
    const Bytes plain =
        Ossl(ossl, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, message, Padding(RSA_PKCS1_OAEP_PADDING, EVP_sha1()));
    EXPECT_EQ(Crypt(key, Reversed(plain), false, CRYPT_RSA_OAEP), message);
    const Bytes labelled = Ossl(ossl, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, message,
                                Padding(RSA_PKCS1_OAEP_PADDING, EVP_sha1(), {9, 9}));
    EXPECT_TRUE(Crypt(key, Reversed(labelled), false, CRYPT_RSA_OAEP, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA));

    // KP_PADDING: v1.5 by default; without padding a whole block goes through and comes back as it was. Parameter
    // 107 is the first 8 bytes of the modulus as the public blob holds it.
    auto word = [&](DWORD param) {
        DWORD value = 0, size = sizeof value;
        EXPECT_TRUE(Table()->CPGetKeyParam(prov_, key, param, reinterpret_cast<BYTE *>(&value), &size, 0));
        return value;
    };
    EXPECT_EQ(word(KP_PADDING), RSA_PAD_PKCS1);
    const DWORD none = RSA_PAD_NONE, other = 82;
    ASSERT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_PADDING, reinterpret_cast<const BYTE *>(&none), 0));
    const Bytes raw = Reversed(Crypt(key, Bytes(128, 0x11), true));
    EXPECT_EQ(Ossl(ossl, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, raw, Padding(RSA_NO_PADDING)), Bytes(128, 0x11));
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetKeyParam(prov_, key, KP_PADDING, reinterpret_cast<const BYTE *>(&other), 0);
              }),
              static_cast<DWORD>(NTE_BAD_DATA));
    const DWORD pkcs1 = RSA_PAD_PKCS1;
    ASSERT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_PADDING, reinterpret_cast<const BYTE *>(&pkcs1), 0));
    Bytes fingerprint(8);
    DWORD fingerprintLength = 8;
    ASSERT_TRUE(Table()->CPGetKeyParam(prov_, key, 107, fingerprint.data(), &fingerprintLength, 0))
        << std::hex << GetLastError();
    const Bytes publicBlob = Export(key, 0, PUBLICKEYBLOB);
    EXPECT_EQ(fingerprint, Bytes(publicBlob.begin() + 20, publicBlob.begin() + 28));

    // The signature pair does not encrypt.
    HCRYPTKEY_CSP signing = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, CALG_RSA_SIGN, 512u << 16, &signing)) << std::hex << GetLastError();
    keys_.push_back(signing);
    EXPECT_TRUE(Crypt(signing, Bytes(16, 1), true, 0, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_KEY));
}

// Blocks whose padding is bad, made with OpenSSL's raw public operation, all fail alike and leave the buffer as
// it was.
TEST_F(RsaKeys, MalformedBlocksFailAlikeAndLeaveTheBuffer) {
    EVP_PKEY *ossl = OsslKey(1024);
    const HCRYPTKEY_CSP key = Import(ossl);
    const DWORD n = 128;
    auto pkcs1 = [&](size_t paddingBytes) {
        Bytes b(n, 0x5C);
        b[0] = 0;
        b[1] = 2;
        b[2 + paddingBytes] = 0;
        return b;
    };
    auto with = [](Bytes b, size_t at, BYTE value) {
        b[at] = value;
        return b;
    };
    // A good OAEP block from OpenSSL, opened with the raw private operation, changed and closed again.
    const Bytes good = Ossl(ossl, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, Bytes{1, 2, 3},
                            Padding(RSA_PKCS1_OAEP_PADDING, EVP_sha1()));
    const Bytes opened = Ossl(ossl, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, good, Padding(RSA_NO_PADDING));
    ASSERT_EQ(opened.size(), n);
    const struct {
        const char *name;
        Bytes block;
        DWORD flags;
    } cases[] = {
        {"v1.5 first byte 1", with(pkcs1(20), 0, 1), 0},
        {"v1.5 type 1", with(pkcs1(20), 1, 1), 0},
        {"v1.5 separator after 7 padding bytes", pkcs1(7), 0},
        {"v1.5 no separator", Bytes(n, 0x5C), 0},
        {"v1.5 all zero", Bytes(n, 0), 0},
        {"OAEP first byte 1", with(opened, 0, 1), CRYPT_RSA_OAEP},
        {"OAEP masked seed changed", with(opened, 5, opened[5] ^ 1), CRYPT_RSA_OAEP},
        {"OAEP masked lHash changed", with(opened, 30, opened[30] ^ 1), CRYPT_RSA_OAEP},
        {"OAEP last byte changed", with(opened, n - 1, opened[n - 1] ^ 0x80), CRYPT_RSA_OAEP},
        {"OAEP all zero", Bytes(n, 0), CRYPT_RSA_OAEP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes cipher = Reversed(RawPublic(ossl, c.block));
        ASSERT_EQ(cipher.size(), n);
        Bytes buffer = cipher;
        DWORD length = n;
        SetLastError(0);
        EXPECT_FALSE(Table()->CPDecrypt(prov_, key, 0, TRUE, c.flags, buffer.data(), &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
        EXPECT_EQ(buffer, cipher);
    }
    // The unchanged OAEP block still opens.
    EXPECT_EQ(Crypt(key, Reversed(RawPublic(ossl, opened)), false, CRYPT_RSA_OAEP), (Bytes{1, 2, 3}));
}

TEST_F(RsaKeys, SignatureBlocksAreReadByOpenSslAndItsSignaturesVerify) {
    EVP_PKEY *ossl = OsslKey(2048);
    Import(ossl);
    const DWORD n = 256;
    const struct {
        ALG_ID algId;
        const EVP_MD *md;
        DWORD length;
    } hashes[] = {{0x8002, nullptr, 16},      {0x8003, EVP_md5(), 16},    {0x8004, EVP_sha1(), 20},
                  {0x811D, EVP_sha224(), 28}, {0x800C, EVP_sha256(), 32}, {0x800D, EVP_sha384(), 48},
                  {0x800E, EVP_sha512(), 64}};
    for (const auto &h : hashes) {
        SCOPED_TRACE(::testing::Message() << std::hex << h.algId);
        const Bytes digest = Random(h.length, h.algId);
        const Bytes signature = Sign(Hash(h.algId, digest), 0);
        ASSERT_EQ(signature.size(), n);
        // MD4 is not in OpenSSL's default provider: its DigestInfo block is checked only through the bare one.
        if (h.md != nullptr) {
            EXPECT_TRUE(OsslVerify(ossl, Reversed(signature), digest, Padding(RSA_PKCS1_PADDING, h.md)));
        }
        const Bytes bare = Sign(Hash(h.algId, digest), 1);
        EXPECT_TRUE(OsslVerify(ossl, Reversed(bare), digest, Padding(RSA_PKCS1_PADDING)));
    }
    // MD2 and the SSL3 SHA-MD5 pair through raw RSA with the block built here: 00 01 FF.. 00 [DigestInfo] hash.
    auto block = [&](const Bytes &t) {
        Bytes b(n, 0xFF);
        b[0] = 0;
        b[1] = 1;
        b[n - t.size() - 1] = 0;
        std::copy(t.begin(), t.end(), b.end() - static_cast<long>(t.size()));
        return b;
    };
    const Bytes md2 = Random(16, 2u);
    Bytes md2Info = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                     0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
    md2Info.insert(md2Info.end(), md2.begin(), md2.end());
    EXPECT_EQ(RawPublic(ossl, Reversed(Sign(Hash(0x8001, md2), 0))), block(md2Info));
    const Bytes shaMd5 = Random(36, 8u);
    EXPECT_EQ(RawPublic(ossl, Reversed(Sign(Hash(0x8008, shaMd5), 0))), block(shaMd5));

    // X9.31 with SHA-1; with MD5 it is refused.
    const Bytes sha1 = Random(20, 31u);
    const Bytes x931 = Sign(Hash(0x8004, sha1), 4);
    EXPECT_TRUE(OsslVerify(ossl, Reversed(x931), sha1, Padding(RSA_X931_PADDING, EVP_sha1())));
    // OpenSSL's X9.31 signatures (the smaller of s and N - s) verify under the public blob.
    HCRYPTKEY_CSP x931Key = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_KEYEXCHANGE, &x931Key));
    keys_.push_back(x931Key);
    const Bytes x931Blob = Export(x931Key, 0, PUBLICKEYBLOB);
    HCRYPTKEY_CSP x931Peer = 0;
    ASSERT_TRUE(Table()->CPImportKey(prov_, x931Blob.data(), static_cast<DWORD>(x931Blob.size()), 0, 0, &x931Peer));
    keys_.push_back(x931Peer);
    for (unsigned seed = 0; seed < 8; ++seed) {
        const Bytes value = Random(20, 900u + seed);
        const Bytes theirs =
            Ossl(ossl, EVP_PKEY_sign_init, EVP_PKEY_sign, value, Padding(RSA_X931_PADDING, EVP_sha1()));
        ASSERT_EQ(theirs.size(), n);
        const Bytes reversed = Reversed(theirs);
        EXPECT_TRUE(Table()->CPVerifySignature(prov_, Hash(0x8004, value), reversed.data(), n, x931Peer, nullptr, 4))
            << std::hex << GetLastError();
    }
    DWORD error = 0;
    EXPECT_TRUE(Sign(Hash(0x8003, Random(16, 3u)), 4, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_ALGID));

    // OpenSSL's signature verifies under the public blob the provider exported and imported again.
    HCRYPTKEY_CSP own = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_KEYEXCHANGE, &own)) << std::hex << GetLastError();
    keys_.push_back(own);
    const Bytes publicBlob = Export(own, 0, PUBLICKEYBLOB);
    HCRYPTKEY_CSP peer = 0;
    ASSERT_TRUE(Table()->CPImportKey(prov_, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, &peer))
        << std::hex << GetLastError();
    keys_.push_back(peer);
    const Bytes digest = Random(32, 256u);
    const Bytes theirs =
        Ossl(ossl, EVP_PKEY_sign_init, EVP_PKEY_sign, digest, Padding(RSA_PKCS1_PADDING, EVP_sha256()));
    const HCRYPTHASH_CSP hash = Hash(0x800C, digest);
    const Bytes signature = Reversed(theirs);
    EXPECT_TRUE(Table()->CPVerifySignature(prov_, hash, signature.data(), n, peer, nullptr, 0))
        << std::hex << GetLastError();
    Bytes changed = signature;
    changed[7] ^= 1;
    EXPECT_EQ(Failure([&] { return Table()->CPVerifySignature(prov_, hash, changed.data(), n, peer, nullptr, 0); }),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    EXPECT_EQ(Failure([&] { return Table()->CPVerifySignature(prov_, hash, changed.data(), n - 1, peer, nullptr, 0); }),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
}

TEST_F(RsaKeys, BlobsAreReadByOpenSslAndPrivateBlobsNeedAForeignKey) {
    EVP_PKEY *ossl = OsslKey(1024);
    Import(ossl);
    HCRYPTKEY_CSP own = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_KEYEXCHANGE, &own)) << std::hex << GetLastError();
    keys_.push_back(own);

    // The public blob through OpenSSL's reader.
    const Bytes publicBlob = Export(own, 0, PUBLICKEYBLOB);
    ASSERT_EQ(publicBlob.size(), 128u + 20);
    const unsigned char *p = publicBlob.data();
    Pkey readPublic(b2i_PublicKey(&p, static_cast<long>(publicBlob.size())));
    ASSERT_NE(readPublic, nullptr);
    EXPECT_EQ(Modulus(readPublic.get()), Modulus(ossl));

    // The private blobs, decrypted here: type 7 through OpenSSL's reader, type 24 as DER RSAPrivateKey.
    for (BYTE type : {BYTE{7}, BYTE{24}}) {
        SCOPED_TRACE(static_cast<int>(type));
        const Bytes blob = Export(own, Aes(), type);
        ASSERT_GT(blob.size(), 8u);
        Bytes plain = Crypt(Aes(), Bytes(blob.begin() + 8, blob.end()), false);
        Pkey read;
        if (type == 7) {
            plain.insert(plain.begin(), blob.begin(), blob.begin() + 8);
            const unsigned char *q = plain.data();
            read.reset(b2i_PrivateKey(&q, static_cast<long>(plain.size())));
        } else {
            const unsigned char *q = plain.data();
            read.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, static_cast<long>(plain.size())));
        }
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(read.get(), ossl), 1);
    }

    // A GOST session key wraps no RSA private key.
    HCRYPTHASH_CSP hash = Hash(0x8021, Bytes(32, 7));
    HCRYPTKEY_CSP gost = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(prov_, 0x661E, hash, 0, &gost)) << std::hex << GetLastError();
    keys_.push_back(gost);
    DWORD length = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPExportKey(prov_, own, gost, 24, 0, nullptr, &length); }),
              static_cast<DWORD>(NTE_BAD_KEY));
    const Bytes blob = Export(own, Aes(), 24);
    HCRYPTKEY_CSP refused = 0;
    EXPECT_EQ(Failure([&] {
                  return Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), gost, 0, &refused);
              }),
              static_cast<DWORD>(NTE_BAD_KEY));
}

TEST_F(RsaKeys, TypeTwentyFourRoundTripsUnderAes) {
    EVP_PKEY *ossl = OsslKey(2048);
    const HCRYPTKEY_CSP first = Import(ossl, CALG_RSA_SIGN);
    const Bytes blob = Export(first, Aes(), 24);
    // Into a second context: its signature slot is free.
    HCRYPTPROV_CSP other = 0;
    ASSERT_NO_FATAL_FAILURE(AcquireVerify(&other, 24));
    HCRYPTHASH_CSP seed = 0;
    ASSERT_TRUE(Table()->CPCreateHash(other, 0x800C, 0, 0, &seed));
    const Bytes value(32, 0x5A);
    ASSERT_TRUE(Table()->CPSetHashParam(other, seed, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY_CSP aes = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(other, 0x6610, seed, 0, &aes));
    HCRYPTKEY_CSP second = 0;
    EXPECT_TRUE(Table()->CPImportKey(other, blob.data(), static_cast<DWORD>(blob.size()), aes, 0, &second))
        << std::hex << GetLastError();
    // The same key signs alike in both.
    const Bytes digest = Random(32, 24u);
    HCRYPTHASH_CSP h = 0;
    ASSERT_TRUE(Table()->CPCreateHash(other, 0x800C, 0, 0, &h));
    ASSERT_TRUE(Table()->CPSetHashParam(other, h, HP_HASHVAL, digest.data(), 0));
    Bytes signature(256);
    DWORD length = 256;
    EXPECT_TRUE(Table()->CPSignHash(other, h, AT_SIGNATURE, nullptr, 0, signature.data(), &length))
        << std::hex << GetLastError();
    EXPECT_TRUE(OsslVerify(ossl, Reversed(signature), digest, Padding(RSA_PKCS1_PADDING, EVP_sha256())));
    Table()->CPDestroyHash(other, h);
    Table()->CPDestroyHash(other, seed);
    Table()->CPDestroyKey(other, second);
    Table()->CPDestroyKey(other, aes);
    EXPECT_TRUE(Table()->CPReleaseContext(other, 0));
}

// A session key that OpenSSL wrapped to our exchange key arrives as a foreign simple blob, encrypts as OpenSSL's AES
// does with the same key, and leaves again wrapped (v1.5 and OAEP) so that OpenSSL recovers it.
TEST_F(RsaKeys, ForeignSimpleBlobsTravelUnderTheExchangeKey) {
    EVP_PKEY *ossl = OsslKey(2048);
    const HCRYPTKEY_CSP exchange = Import(ossl);
    const Bytes value = Random(32, 6610u);
    const Bytes wrapped = Ossl(ossl, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, value, Padding(RSA_PKCS1_PADDING));
    Bytes blob = {1, 2, 0, 0, 0x10, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
    const Bytes reversed = Reversed(wrapped);
    blob.insert(blob.end(), reversed.begin(), reversed.end());
    HCRYPTKEY_CSP aes = 0;
    ASSERT_TRUE(
        Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), exchange, CRYPT_EXPORTABLE, &aes))
        << std::hex << GetLastError();
    keys_.push_back(aes);

    const Bytes message = Random(40, 40u);
    const Bytes ours = Crypt(aes, message, true);
    Bytes theirs(message.size() + 16);
    int n1 = 0, n2 = 0;
    const BYTE iv[16] = {};
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, value.data(), iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(c, theirs.data(), &n1, message.data(), static_cast<int>(message.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(c, theirs.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(c);
    theirs.resize(static_cast<size_t>(n1 + n2));
    EXPECT_EQ(ours, theirs);

    for (const auto &[flags, padding] : {std::pair{0u, RSA_PKCS1_PADDING}, std::pair{0x40u, RSA_PKCS1_OAEP_PADDING}}) {
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(prov_, aes, exchange, SIMPLEBLOB, flags, nullptr, &length))
            << std::hex << GetLastError();
        Bytes out(length);
        ASSERT_TRUE(Table()->CPExportKey(prov_, aes, exchange, SIMPLEBLOB, flags, out.data(), &length))
            << std::hex << GetLastError();
        ASSERT_EQ(length, 12u + 256);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), Bytes(blob.begin(), blob.begin() + 12));
        EXPECT_EQ(Ossl(ossl, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, Reversed(Bytes(out.begin() + 12, out.end())),
                       Padding(padding, EVP_sha1())),
                  value);
    }
    // A blob naming another exchange algorithm is refused.
    Bytes other = blob;
    other[9] = 0x24;
    HCRYPTKEY_CSP refused = 0;
    EXPECT_EQ(Failure([&] {
                  return Table()->CPImportKey(prov_, other.data(), static_cast<DWORD>(other.size()), exchange, 0,
                                              &refused);
              }),
              static_cast<DWORD>(NTE_BAD_KEY));
}

// A TLS premaster that OpenSSL wrapped to our exchange key arrives as a master key with the version of its leading
// bytes (03 00 is no TLS version and is marked so), travels under an AES exchange key and back, and leaves under
// RSA so that OpenSSL recovers it.
TEST_F(RsaKeys, ForeignPremastersTravelUnderRsaAndAesExchangeKeys) {
    EVP_PKEY *ossl = OsslKey(2048);
    const HCRYPTKEY_CSP exchange = Import(ossl);
    const Bytes head = {1, 2, 0, 0, 0x06, 0x4C, 0, 0, 0x00, 0xA4, 0, 0};
    const struct {
        BYTE minor;
        DWORD flag;
    } cases[] = {{3, TLS_MASTER_VERSION}, {0, TLS_MASTER_NOT_TLS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minor);
        Bytes premaster = Random(48, 48u + c.minor);
        premaster[0] = 3;
        premaster[1] = c.minor;
        Bytes blob = head;
        const Bytes wrapped =
            Reversed(Ossl(ossl, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, premaster, Padding(RSA_PKCS1_PADDING)));
        blob.insert(blob.end(), wrapped.begin(), wrapped.end());
        HCRYPTKEY_CSP master = 0;
        ASSERT_TRUE(Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), exchange,
                                         CRYPT_EXPORTABLE, &master))
            << std::hex << GetLastError();
        keys_.push_back(master);
        _KV_CALL_CTX_ ctx{};
        rInitCallCtx(&ctx, KvGetDefaultCSP());
        void *object = KvCSPGetHandle(&ctx, static_cast<DWORD>(master), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
        ASSERT_NE(object, nullptr);
        const CRYPT_MASTER_KEY_DATA *data = MasterKeyData(static_cast<CRYPT_KEY_OBJECT *>(object));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->version, 0x300u + c.minor);
        EXPECT_EQ(data->flags & (TLS_MASTER_VERSION | TLS_MASTER_NOT_TLS), c.flag);
        KvCSPReleaseHandle(&ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
        if (c.flag != TLS_MASTER_VERSION) continue;

        // Under AES: 48 bytes padded to 64, and back in as a master key of the same premaster.
        const Bytes underAes = Export(master, Aes(), SIMPLEBLOB);
        ASSERT_EQ(underAes.size(), 12u + 64);
        EXPECT_EQ(Bytes(underAes.begin(), underAes.begin() + 12),
                  Bytes({1, 2, 0, 0, 0x06, 0x4C, 0, 0, 0x10, 0x66, 0, 0}));
        HCRYPTKEY_CSP back = 0;
        ASSERT_TRUE(Table()->CPImportKey(prov_, underAes.data(), static_cast<DWORD>(underAes.size()), Aes(),
                                         CRYPT_EXPORTABLE, &back))
            << std::hex << GetLastError();
        keys_.push_back(back);
        const Bytes underRsa = Export(back, exchange, SIMPLEBLOB);
        ASSERT_EQ(underRsa.size(), 12u + 256);
        EXPECT_EQ(Bytes(underRsa.begin(), underRsa.begin() + 12), head);
        EXPECT_EQ(Ossl(ossl, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt,
                       Reversed(Bytes(underRsa.begin() + 12, underRsa.end())), Padding(RSA_PKCS1_PADDING)),
                  premaster);
    }
}

// The packet dispatch hands an RSA exchange key to RSA encryption and decryption, which read the flags as their own:
// OAEP with 0x40, PKCS#1 v1.5 without, and a packet flag refused.
TEST_F(RsaKeys, PacketCallsOnAnExchangeKeyAreRsaEncryption) {
    EVP_PKEY *ossl = OsslKey(1024);
    const HCRYPTKEY_CSP exchange = Import(ossl);
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(
        KvCSPGetHandle(&ctx, static_cast<DWORD>(prov_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
    ASSERT_NE(container, nullptr);
    KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
    void *object = KvCSPGetHandle(&ctx, static_cast<DWORD>(exchange), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
    ASSERT_NE(object, nullptr);
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(object);
    const Bytes value = Random(40, 1024u);
    Bytes data = value;
    data.resize(128);
    DWORD length = static_cast<DWORD>(value.size());
    EXPECT_TRUE(EncryptMultipacketOrMultithreadedData(&ctx, container, key, nullptr, TRUE, 0x40, data.data(), &length,
                                                      static_cast<DWORD>(data.size())))
        << std::hex << rGetLastError(&ctx);
    ASSERT_EQ(length, 128u);
    EXPECT_EQ(Ossl(ossl, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, Reversed(data), Padding(RSA_PKCS1_OAEP_PADDING)),
              value);
    data = Reversed(Ossl(ossl, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, value, Padding(RSA_PKCS1_PADDING)));
    length = static_cast<DWORD>(data.size());
    EXPECT_TRUE(DecryptMultipacketOrMultithreadedData(&ctx, container, key, nullptr, TRUE, 0, data.data(), &length))
        << std::hex << rGetLastError(&ctx);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + length), value);
    length = static_cast<DWORD>(value.size());
    rSetLastError(&ctx, 0);
    EXPECT_FALSE(EncryptMultipacketOrMultithreadedData(&ctx, container, key, nullptr, TRUE, 0x80, data.data(), &length,
                                                       static_cast<DWORD>(data.size())));
    EXPECT_EQ(rGetLastError(&ctx), static_cast<DWORD>(NTE_BAD_FLAGS));
    KvCSPReleaseHandle(&ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_WRITE);
}

// The PrivateKeyInfo the provider exports is OpenSSL's key with the keyUsage attribute; OpenSSL's PKCS#8 imports
// with the key spec its attribute names (none: exchange), and a first attribute of another type is refused.
TEST_F(RsaKeys, Pkcs8BlobsTravelBetweenTheProviderAndOpenSsl) {
    EVP_PKEY *ossl = OsslKey(1024);
    Import(ossl);
    HCRYPTKEY_CSP own = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_KEYEXCHANGE, &own)) << std::hex << GetLastError();
    keys_.push_back(own);
    const Bytes blob = Export(own, Aes(), 25);
    ASSERT_GT(blob.size(), 8u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{25, 2, 0, 0, 0x00, 0xA4, 0, 0}));
    const Bytes info = Crypt(Aes(), Bytes(blob.begin() + 8, blob.end()), false);
    const unsigned char *p = info.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(info.size()));
    ASSERT_NE(p8, nullptr);
    Pkey read(EVP_PKCS82PKEY(p8));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(read.get(), ossl), 1);
    const X509_ATTRIBUTE *usage =
        PKCS8_pkey_get0_attrs(p8) != nullptr && sk_X509_ATTRIBUTE_num(PKCS8_pkey_get0_attrs(p8)) == 1
            ? sk_X509_ATTRIBUTE_value(PKCS8_pkey_get0_attrs(p8), 0)
            : nullptr;
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE *>(usage))), NID_key_usage);
    PKCS8_PRIV_KEY_INFO_free(p8);

    // OpenSSL's PKCS#8 of a 2048-bit key: without attributes, with keyUsage digitalSignature, with another
    // attribute first. Each goes into a context of its own, wrapped here under the AES key.
    EVP_PKEY *other = OsslKey(2048);
    const BYTE signatureUsage[] = {0x80};
    const struct {
        const char *name;
        int nid;
        int type;
        const BYTE *value;
        int length;
        DWORD keySpec;  // 0: refused
    } cases[] = {{"no attributes", 0, 0, nullptr, 0, AT_KEYEXCHANGE},
                 {"keyUsage digitalSignature", NID_key_usage, V_ASN1_BIT_STRING, signatureUsage, 1, AT_SIGNATURE},
                 {"localKeyID first", NID_localKeyID, V_ASN1_OCTET_STRING, signatureUsage, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        keys_.clear();
        hashes_.clear();
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_, 24));
        PKCS8_PRIV_KEY_INFO *made = EVP_PKEY2PKCS8(other);
        if (c.nid != 0) {
            ASSERT_EQ(PKCS8_pkey_add1_attr_by_NID(made, c.nid, c.type, c.value, c.length), 1);
        }
        unsigned char *der = nullptr;
        const int derLength = i2d_PKCS8_PRIV_KEY_INFO(made, &der);
        PKCS8_PRIV_KEY_INFO_free(made);
        const Bytes wrapped = Crypt(Aes(), Bytes(der, der + derLength), true);
        OPENSSL_free(der);
        Bytes p8blob = {25, 2, 0, 0, 0x00, 0xA4, 0, 0};
        p8blob.insert(p8blob.end(), wrapped.begin(), wrapped.end());
        HCRYPTKEY_CSP key = 0;
        if (c.keySpec == 0) {
            EXPECT_EQ(Failure([&] {
                          return Table()->CPImportKey(prov_, p8blob.data(), static_cast<DWORD>(p8blob.size()), Aes(), 0,
                                                      &key);
                      }),
                      static_cast<DWORD>(NTE_BAD_DATA));
            continue;
        }
        ASSERT_TRUE(Table()->CPImportKey(prov_, p8blob.data(), static_cast<DWORD>(p8blob.size()), Aes(), 0, &key))
            << std::hex << GetLastError();
        keys_.push_back(key);
        // The key signs so that OpenSSL verifies, from the slot of its keySpec.
        const Bytes digest = Random(32, c.keySpec);
        const HCRYPTHASH_CSP hash = Hash(0x800C, digest);
        Bytes signature(256);
        DWORD length = 256;
        EXPECT_TRUE(Table()->CPSignHash(prov_, hash, c.keySpec, nullptr, 0, signature.data(), &length))
            << std::hex << GetLastError();
        EXPECT_TRUE(OsslVerify(other, Reversed(signature), digest, Padding(RSA_PKCS1_PADDING, EVP_sha256())));
    }

    // An RSA key does not pair with a GOST wrapping key.
    HCRYPTKEY_CSP own2 = 0;
    TearDown();
    keys_.clear();
    hashes_.clear();
    ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_, 24));
    Import(ossl);
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_KEYEXCHANGE, &own2));
    keys_.push_back(own2);
    HCRYPTKEY_CSP gost = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(prov_, 0x661E, Hash(0x8021, Bytes(32, 7)), 0, &gost));
    keys_.push_back(gost);
    DWORD length = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPExportKey(prov_, own2, gost, 25, 0, nullptr, &length); }),
              static_cast<DWORD>(NTE_BAD_KEY));
}

Bytes Fixture(const std::string &name) {
    FILE *f = std::fopen((std::string(ZT_TEST_VECTORS) + "/pkcs15/" + name).c_str(), "rb");
    Bytes out;
    if (f == nullptr) return out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<BYTE>(c));
    std::fclose(f);
    return out;
}

// The carrier layer's callbacks over a stored key (the PKCS#15 RSAPrivateKeyObject around OpenSSL's rsa-key.der)
// and a public RsaPubKey; a signature whose length is not the modulus length is refused unread.
TEST(RsaCarrierCallbacks, SignWithTheStoredKeyAndVerifyWithThePublicKey) {
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    const Bytes object = Fixture("rsa-key-object.der");
    const Bytes rsaKey = Fixture("rsa-key.der");
    ASSERT_FALSE(object.empty());
    const unsigned char *p = rsaKey.data();
    Pkey ossl(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaKey.size())));
    ASSERT_NE(ossl, nullptr);
    KeyMaterial *material = CreateUserKeyMaterial(&ctx, nullptr, object.data(), static_cast<DWORD>(object.size()),
                                                  KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    ASSERT_NE(material, nullptr);

    // The stored form is written back as it was read.
    CRYPT_KEY_OBJECT *pair = CreateRsaUserKeyPair(&ctx, nullptr, material, AT_KEYEXCHANGE, CALG_RSA_KEYX, 0x20018, 0);
    ASSERT_NE(pair, nullptr) << std::hex << rGetLastError(&ctx);
    EXPECT_EQ(pair->keyLength, 128u);
    KeyMaterial *written = EncodePkcs15RsaPrivateKeyObject(&ctx, nullptr, pair);
    ASSERT_NE(written, nullptr);
    Bytes joined(written->keyShare->length);
    ASSERT_EQ(DemaskKeyMaterial(&ctx, nullptr, written, joined.data()), 1);
    EXPECT_EQ(joined, object);
    DestroyKeyMaterial(&ctx, written);
    DestroyRsaKeyPair(&ctx, pair);

    const Bytes data = {'d', 'a', 't', 'a'};
    Bytes signature(128);
    DWORD size = 128;
    ASSERT_EQ(ComputeRsaSignatureCallback(&ctx, nullptr, CALG_RSA_KEYX, 0x800C, material, data.data(),
                                          static_cast<DWORD>(data.size()), signature.data(), &size),
              0u);
    Bytes digest(32);
    unsigned int digestLength = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &digestLength, EVP_sha256(), nullptr);
    EXPECT_TRUE(OsslVerify(ossl.get(), Reversed(signature), digest, Padding(RSA_PKCS1_PADDING)));
    EXPECT_EQ(
        ComputeRsaSignatureCallback(&ctx, nullptr, 0x661E, 0x800C, material, data.data(), 4, signature.data(), &size),
        static_cast<DWORD>(NTE_BAD_ALGID));

    unsigned char *pub = nullptr;
    const int pubLength = i2d_PublicKey(ossl.get(), &pub);
    KeyMaterial *publicMaterial =
        CreateUserKeyMaterial(&ctx, nullptr, pub, static_cast<DWORD>(pubLength), 0, KEY_MASK_ADD2, nullptr, 0);
    OPENSSL_free(pub);
    ASSERT_NE(publicMaterial, nullptr);
    EXPECT_EQ(VerifyRsaSignatureCallback(&ctx, nullptr, 0x800C, publicMaterial, data.data(), 4, signature.data(), 128),
              0u);
    Bytes changed = signature;
    changed[3] ^= 1;
    EXPECT_EQ(VerifyRsaSignatureCallback(&ctx, nullptr, 0x800C, publicMaterial, data.data(), 4, changed.data(), 128),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    EXPECT_EQ(VerifyRsaSignatureCallback(&ctx, nullptr, 0x800C, publicMaterial, data.data(), 4, signature.data(), 64),
              static_cast<DWORD>(NTE_BAD_SIGNATURE));
    DestroyKeyMaterial(&ctx, publicMaterial);
    DestroyKeyMaterial(&ctx, material);
}

// A key generated in a named container of provider type 24 goes to the carrier as its stored form with the usage
// period, and the container opened again holds the same key, which decrypts what its public key encrypted.
TEST(RsaUserKeys, AGeneratedKeyIsStoredAndOpensAgainInANewContext) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    auto acquire = [](DWORD flags) { return zt::provider::testing::Acquire("rsa-stored", flags, 24); };
    auto publicBlob = [](HCRYPTPROV_CSP prov, HCRYPTKEY_CSP key) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, nullptr, &length));
        Bytes blob(length);
        EXPECT_TRUE(Table()->CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length))
            << std::hex << GetLastError();
        return blob;
    };
    const HCRYPTPROV_CSP prov = acquire(0x8 | 0x40);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY_CSP key = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key))
        << std::hex << GetLastError();
    const Bytes generated = publicBlob(prov, key);
    const auto stored = standIn.StoredOf("rsa-stored");
    ASSERT_EQ(stored.keys.count(AT_KEYEXCHANGE), 1u);
    EXPECT_EQ(stored.keys.at(AT_KEYEXCHANGE).algId, CALG_RSA_KEYX);
    bool period = false;
    for (const auto &e : stored.extensions) period = period || e.first == "1.2.643.2.2.37.3.10";
    EXPECT_TRUE(period);
    Table()->CPDestroyKey(prov, key);
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));

    const HCRYPTPROV_CSP reopened = acquire(0x40);
    HCRYPTKEY_CSP again = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(reopened, AT_KEYEXCHANGE, &again)) << std::hex << GetLastError();
    EXPECT_EQ(publicBlob(reopened, again), generated);
    Bytes data(128, 0);
    const Bytes message = {'s', 't', 'o', 'r', 'e', 'd'};
    std::copy(message.begin(), message.end(), data.begin());
    DWORD length = static_cast<DWORD>(message.size());
    ASSERT_TRUE(Table()->CPEncrypt(reopened, again, 0, TRUE, 0, data.data(), &length, 128));
    ASSERT_TRUE(Table()->CPDecrypt(reopened, again, 0, TRUE, 0, data.data(), &length)) << std::hex << GetLastError();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + length), message);
    Table()->CPDestroyKey(reopened, again);

    // OpenSSL's key imported into the container's signature slot is stored; a second import is refused.
    EVP_PKEY *ossl = OsslKey(1024);
    Bytes blob = MsPrivateBlob(ossl);
    const ALG_ID signing = CALG_RSA_SIGN;
    std::memcpy(blob.data() + 4, &signing, 4);
    HCRYPTHASH_CSP seed = 0;
    const Bytes value(32, 0x5A);
    ASSERT_TRUE(Table()->CPCreateHash(reopened, 0x800C, 0, 0, &seed));
    ASSERT_TRUE(Table()->CPSetHashParam(reopened, seed, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY_CSP aes = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(reopened, 0x6610, seed, 0, &aes));
    Bytes body(blob.begin() + 8, blob.end());
    DWORD bodyLength = static_cast<DWORD>(body.size());
    body.resize(body.size() + 16);
    ASSERT_TRUE(
        Table()->CPEncrypt(reopened, aes, 0, TRUE, 0, body.data(), &bodyLength, static_cast<DWORD>(body.size())));
    blob.resize(8);
    blob.insert(blob.end(), body.begin(), body.begin() + bodyLength);
    HCRYPTKEY_CSP imported = 0;
    ASSERT_TRUE(Table()->CPImportKey(reopened, blob.data(), static_cast<DWORD>(blob.size()), aes, 0, &imported))
        << std::hex << GetLastError();
    EXPECT_EQ(standIn.StoredOf("rsa-stored").keys.count(AT_SIGNATURE), 1u);
    HCRYPTKEY_CSP twice = 0;
    EXPECT_EQ(Failure([&] {
                  return Table()->CPImportKey(reopened, blob.data(), static_cast<DWORD>(blob.size()), aes, 0, &twice);
              }),
              static_cast<DWORD>(NTE_EXISTS));
    const Bytes digest = Random(32, 15u);
    HCRYPTHASH_CSP hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(reopened, 0x800C, 0, 0, &hash));
    ASSERT_TRUE(Table()->CPSetHashParam(reopened, hash, HP_HASHVAL, digest.data(), 0));
    Bytes signature(128);
    DWORD signatureLength = 128;
    EXPECT_TRUE(Table()->CPSignHash(reopened, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &signatureLength))
        << std::hex << GetLastError();
    EXPECT_TRUE(OsslVerify(ossl, Reversed(signature), digest, Padding(RSA_PKCS1_PADDING, EVP_sha256())));
    Table()->CPDestroyHash(reopened, hash);
    Table()->CPDestroyHash(reopened, seed);
    Table()->CPDestroyKey(reopened, imported);
    Table()->CPDestroyKey(reopened, aes);
    EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));
    standIn.Uninstall();
}

}  // namespace
