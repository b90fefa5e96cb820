// The bridge's test support: the engine's provider as the default of type 80 through the delivered
// configuration, and the OpenSSL references.
#include "bridge_testing.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "bridge_internal.h"
#include "gost_engine.h"
#include "hex.h"
#include "provider/provider.h"
#include "test_tree.h"

namespace bridge_testing {

Bytes Hex(const char *text) { return zt::testing::FromHex(text); }
namespace {

// Linked into the tests, the engine's provider is found by the loader among the built-in symbols.
const bool linked = KvCSP_GetFunctionTable() != nullptr;
// The temporary working tree's environment registers itself from its own object, which only a reference keeps in
// the executable; without it the tests would work in the user's tree.
const auto keepTree = &test_tree::base;

Bytes Mac(OSSL_LIB_CTX *library, const char *name, const char *paramName, const char *paramValue, const Bytes &key,
          const Bytes &data) {
    EVP_MAC *mac = EVP_MAC_fetch(library, name, nullptr);
    EVP_MAC_CTX *context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(paramName, const_cast<char *>(paramValue), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    const bool ok = context != nullptr && EVP_MAC_init(context, key.data(), key.size(), params) &&
                    EVP_MAC_update(context, data.data(), data.size()) &&
                    EVP_MAC_final(context, out.data(), &length, out.size());
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok) << name << " " << paramValue;
    out.resize(ok ? length : 0);
    return out;
}

Bytes Pbkdf2(OSSL_LIB_CTX *library, const char *digest, const Bytes &password, const Bytes &salt, unsigned iterations,
             size_t length) {
    EVP_KDF *kdf = EVP_KDF_fetch(library, "PBKDF2", nullptr);
    EVP_KDF_CTX *context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    int noCheck = 1;  // RFC 6070's short salts and outputs are below SP 800-132's floors
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t *>(password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noCheck),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    const bool ok = context != nullptr && EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    EXPECT_TRUE(ok) << digest;
    return out;
}

}  // namespace

Bytes FromText(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes RandomBytes(size_t length) {
    Bytes out(length);
    RAND_bytes(out.data(), static_cast<int>(out.size()));
    return out;
}

Bytes HmacSha1(const Bytes &key, const Bytes &data) {
    return Mac(nullptr, "HMAC", OSSL_MAC_PARAM_DIGEST, "SHA1", key, data);
}

Bytes HmacStreebog256(const Bytes &key, const Bytes &data) {
    return Mac(zt::gost::testing::GostProviderLibrary(), "HMAC", OSSL_MAC_PARAM_DIGEST, "md_gost12_256", key, data);
}

Bytes AesCmac(const Bytes &key, const Bytes &data) {
    return Mac(nullptr, "CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", key, data);
}

Bytes Aes128Ecb(const Bytes &key, const Bytes &data, bool encrypt) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int length = 0, last = 0;
    const bool ok = EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt) &&
                    EVP_CIPHER_CTX_set_padding(context, 0) &&
                    EVP_CipherUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) &&
                    EVP_CipherFinal_ex(context, out.data() + length, &last);
    EVP_CIPHER_CTX_free(context);
    EXPECT_TRUE(ok);
    out.resize(length + last);
    return out;
}

Bytes Pbkdf2Sha1(const Bytes &password, const Bytes &salt, unsigned iterations, size_t length) {
    return Pbkdf2(nullptr, "SHA1", password, salt, iterations, length);
}

Bytes Pbkdf2Streebog256(const Bytes &password, const Bytes &salt, unsigned iterations, size_t length) {
    return Pbkdf2(zt::gost::testing::GostProviderLibrary(), "md_gost12_256", password, salt, iterations, length);
}

Bytes CmacPrf128(const Bytes &key, const Bytes &data) {
    return AesCmac(key.size() == 16 ? key : AesCmac(Bytes(16, 0), key), data);
}

Bytes Pbkdf2Cmac(const Bytes &password, const Bytes &salt, unsigned iterations, size_t length) {
    Bytes out;
    for (uint32_t counter = 1; out.size() < length; ++counter) {
        Bytes block = salt;
        for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<uint8_t>(counter >> shift));
        Bytes u = CmacPrf128(password, block), t = u;
        for (unsigned round = 2; round <= iterations; ++round) {
            u = CmacPrf128(password, u);
            for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
        }
        out.insert(out.end(), t.begin(), t.begin() + std::min(t.size(), length - out.size()));
    }
    return out;
}

uint64_t KeyOfValue(const Bytes &value) {
    HCRYPTKEY key = 0;
    return SetSymKey(CALG_G28147, value.data(), static_cast<uint32_t>(value.size()), &key) == 0 ? key : 0;
}

}  // namespace bridge_testing
