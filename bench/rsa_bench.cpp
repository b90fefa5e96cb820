// RSA-2048 through the provider's entry points (CPDecrypt with PKCS#1 v1.5, CPSignHash with a SHA-256 DigestInfo
// on a verify context of provider type 24) next to OpenSSL 3 on the same key in the same run.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "math/rsa.h"
#include "provider/provider.h"
#include "provider/rsa_keys.h"
#include "provider_contexts.h"

namespace {

using Bytes = std::vector<BYTE>;

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

constexpr DWORD kBits = 2048;
constexpr DWORD kBytes = kBits / 8;

// One OpenSSL key installed as the exchange pair of a verify context, with a ciphertext and a digest to work on.
struct Setup {
    EVP_PKEY *ossl = nullptr;
    HCRYPTPROV_CSP prov = 0;
    Bytes cipher;  // little-endian, as the provider takes it
    Bytes digest = Bytes(32, 0x3C);

    Setup() {
        ossl = EVP_RSA_gen(kBits);
        if (ossl == nullptr || !zt::provider::testing::AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, 24))
            throw std::runtime_error("setup");
        // The key as OpenSSL writes it (PRIVATEKEYBLOB), its body wrapped here under an AES key.
        BIO *bio = BIO_new(BIO_s_mem());
        i2b_PrivateKey_bio(bio, ossl);
        BUF_MEM *mem = nullptr;
        BIO_get_mem_ptr(bio, &mem);
        Bytes blob(mem->data, mem->data + mem->length);
        BIO_free(bio);
        HCRYPTHASH_CSP hash = 0;
        HCRYPTKEY_CSP aes = 0, key = 0;
        const Bytes value(32, 0x5A);
        Table()->CPCreateHash(prov, 0x800C, 0, 0, &hash);
        Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0);
        Table()->CPDeriveKey(prov, 0x6610, hash, 0, &aes);
        Table()->CPDestroyHash(prov, hash);
        DWORD length = static_cast<DWORD>(blob.size() - 8);
        Bytes body(blob.begin() + 8, blob.end());
        body.resize(body.size() + 32);
        Table()->CPEncrypt(prov, aes, 0, TRUE, 0, body.data(), &length, static_cast<DWORD>(body.size()));
        blob.resize(8);
        blob.insert(blob.end(), body.begin(), body.begin() + length);
        if (!Table()->CPImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), aes, 0, &key))
            throw std::runtime_error("import");
        Bytes data(kBytes + 16, 0x11);
        length = 32;
        if (!Table()->CPEncrypt(prov, key, 0, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size())))
            throw std::runtime_error("encrypt");
        cipher.assign(data.begin(), data.begin() + length);
        Table()->CPDestroyKey(prov, key);
        Table()->CPDestroyKey(prov, aes);
    }
};

Setup &Shared() {
    static Setup setup;
    return setup;
}

void ProviderDecrypt(benchmark::State &state) {
    Setup &s = Shared();
    HCRYPTKEY_CSP key = 0;
    Table()->CPGetUserKey(s.prov, AT_KEYEXCHANGE, &key);
    Bytes data(kBytes);
    for (auto _ : state) {
        std::copy(s.cipher.begin(), s.cipher.end(), data.begin());
        DWORD length = kBytes;
        if (!Table()->CPDecrypt(s.prov, key, 0, TRUE, 0, data.data(), &length)) state.SkipWithError("decrypt");
    }
    Table()->CPDestroyKey(s.prov, key);
}

void OpenSslDecrypt(benchmark::State &state) {
    Setup &s = Shared();
    Bytes in(s.cipher.rbegin(), s.cipher.rend()), out(kBytes);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(s.ossl, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    for (auto _ : state) {
        size_t length = out.size();
        if (EVP_PKEY_decrypt(c, out.data(), &length, in.data(), in.size()) != 1) state.SkipWithError("decrypt");
    }
    EVP_PKEY_CTX_free(c);
}

void ProviderSign(benchmark::State &state) {
    Setup &s = Shared();
    HCRYPTHASH_CSP hash = 0;
    Table()->CPCreateHash(s.prov, 0x800C, 0, 0, &hash);
    Table()->CPSetHashParam(s.prov, hash, HP_HASHVAL, s.digest.data(), 0);
    Bytes signature(kBytes);
    for (auto _ : state) {
        DWORD length = kBytes;
        if (!Table()->CPSignHash(s.prov, hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length))
            state.SkipWithError("sign");
    }
    Table()->CPDestroyHash(s.prov, hash);
}

// The same on the 64-bit word products, where the processor would take its 52-bit limb ones.
void ProviderSignPortable(benchmark::State &state) {
    rsa_set_portable_arithmetic(1);
    ProviderSign(state);
    rsa_set_portable_arithmetic(0);
}

void OpenSslSign(benchmark::State &state) {
    Setup &s = Shared();
    Bytes signature(kBytes);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(s.ossl, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    for (auto _ : state) {
        size_t length = signature.size();
        if (EVP_PKEY_sign(c, signature.data(), &length, s.digest.data(), s.digest.size()) != 1)
            state.SkipWithError("sign");
    }
    EVP_PKEY_CTX_free(c);
}

// The key body as a container gives it, made into a key object again and again, as a server reads its key for each
// handshake (the consistency checks of a body seen before are not repeated).
void ProviderLoadPrivate(benchmark::State &state) {
    Setup &s = Shared();
    const DWORD h = (kBytes + 1) / 2;
    Bytes body(RSA_PRIVATE_BODY_LENGTH(kBytes));
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_D};
    DWORD offset = 0;
    for (int f = 0; f < 7; ++f) {
        const DWORD length = (f == 0 || f == 6) ? kBytes : h;
        BIGNUM *value = nullptr;
        const bool ok = EVP_PKEY_get_bn_param(s.ossl, names[f], &value) == 1 &&
                        BN_bn2lebinpad(value, body.data() + offset, static_cast<int>(length)) >= 0;
        BN_clear_free(value);
        if (!ok) {
            state.SkipWithError("key fields");
            return;
        }
        offset += length;
    }
    zt::provider::testing::VerifyContext verify(24);
    for (auto _ : state) {
        CRYPT_KEY_OBJECT *key =
            CreateRsaPrivateKeyPair(verify.ctx(), body.data(), 65537, kBytes, CALG_RSA_KEYX, AT_KEYEXCHANGE, 0);
        if (key == nullptr) {
            state.SkipWithError("load");
            return;
        }
        DestroyRsaKeyPair(verify.ctx(), key);
    }
}

BENCHMARK(ProviderDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProviderSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProviderSignPortable)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProviderLoadPrivate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
