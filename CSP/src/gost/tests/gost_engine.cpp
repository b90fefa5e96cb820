// OpenSSL's GOST engine loaded as an independent peer for digests, MACs and ciphers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "gost_engine.h"

#include <openssl/provider.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zt::gost::testing {

namespace {

// The engine's control code that sets a MAC key on a digest context.
constexpr int kSetMacKey = 0x1000 + 4; /* EVP_MD_CTRL_SET_KEY of the engine */

ENGINE *Engine() { return GostEngine(); }

int NidOf(const char *name) {
    const int nid = OBJ_sn2nid(name);
    if (nid != NID_undef) return nid;
    return OBJ_ln2nid(name);
}

std::string &LoadError() {
    static std::string error;
    return error;
}

// OpenSSL's last error as text, the queue left empty for whoever comes next.
std::string TakeOpenSslError(const char *what) {
    char text[256] = "no reason given";
    if (const unsigned long code = ERR_peek_last_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

}  // namespace

ENGINE *GostEngine() {
    static ENGINE *engine = [] {
        ENGINE_load_builtin_engines();
        ENGINE *e = ENGINE_by_id("gost");
        if (e == nullptr) {
            LoadError() = TakeOpenSslError("ENGINE_by_id(\"gost\")");
        } else if (!ENGINE_init(e)) {
            LoadError() = TakeOpenSslError("ENGINE_init");
            ENGINE_free(e);
            e = nullptr;
        }
        // Key generation and signing look the key types up among the default methods.
        if (e != nullptr) ENGINE_set_default(e, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS);
        return e;
    }();
    return engine;
}

ossl_lib_ctx_st *GostProviderLibrary() {
    static OSSL_LIB_CTX *const library = [] {
        OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
        if (lib != nullptr &&
            (OSSL_PROVIDER_load(lib, "default") == nullptr || OSSL_PROVIDER_load(lib, "gostprov") == nullptr)) {
            OSSL_LIB_CTX_free(lib);
            lib = nullptr;
        }
        return lib;
    }();
    return library;
}

bool GostEngineAvailable() { return Engine() != nullptr; }

std::vector<BYTE> PeerTls1Prf(const char *digest, const std::vector<BYTE> &secret, const std::vector<BYTE> &seed,
                              size_t length) {
    EVP_KDF *kdf =
        GostProviderLibrary() != nullptr ? EVP_KDF_fetch(GostProviderLibrary(), "TLS1-PRF", nullptr) : nullptr;
    EVP_KDF_CTX *kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    std::vector<BYTE> out(length);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<BYTE *>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<BYTE *>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = kctx != nullptr && EVP_KDF_derive(kctx, out.data(), length, params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    if (!ok) out.clear();
    return out;
}

const std::string &GostEngineLoadError() {
    Engine();
    return LoadError();
}

bool PeersRequired() {
    const char *value = std::getenv("ZT_REQUIRE_PEERS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

struct PeerDigest::Impl {
    const EVP_MD *md = nullptr;
    EVP_MD_CTX *ctx = nullptr;
    std::vector<BYTE> key;

    void Start() {
        if (EVP_DigestInit_ex(ctx, md, Engine()) != 1) throw std::runtime_error("digest init");
        if (!key.empty() && EVP_MD_CTX_ctrl(ctx, kSetMacKey, static_cast<int>(key.size()), key.data()) <= 0) {
            throw std::runtime_error("mac key");
        }
    }
};

PeerDigest::PeerDigest(const char *name, const std::vector<BYTE> &key) : impl_(new Impl) {
    if (Engine() == nullptr) throw std::runtime_error("no GOST engine");
    impl_->md = ENGINE_get_digest(Engine(), NidOf(name));
    if (impl_->md == nullptr) throw std::runtime_error(std::string("no digest ") + name);
    impl_->ctx = EVP_MD_CTX_new();
    impl_->key = key;
    impl_->Start();
}

PeerDigest::~PeerDigest() {
    EVP_MD_CTX_free(impl_->ctx);
    delete impl_;
}

void PeerDigest::Update(const BYTE *data, size_t length) {
    if (length == 0) return;
    if (EVP_DigestUpdate(impl_->ctx, data, length) != 1) {
        throw std::runtime_error(std::string("digest update: ") + ERR_error_string(ERR_get_error(), nullptr));
    }
}

std::vector<BYTE> PeerDigest::Value() {
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    if (EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) throw std::runtime_error("digest copy");
    std::vector<BYTE> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const int ok = EVP_DigestFinal_ex(copy, out.data(), &length);
    EVP_MD_CTX_free(copy);
    if (ok != 1) throw std::runtime_error("digest final");
    out.resize(length);
    return out;
}

void PeerDigest::Restart() { impl_->Start(); }

struct PeerCipher::Impl {
    EVP_CIPHER_CTX *ctx = nullptr;
};

PeerCipher::PeerCipher(const char *name, const std::vector<BYTE> &key, const std::vector<BYTE> &iv) : impl_(new Impl) {
    if (Engine() == nullptr) throw std::runtime_error("no GOST engine");
    const EVP_CIPHER *cipher = ENGINE_get_cipher(Engine(), NidOf(name));
    if (cipher == nullptr) throw std::runtime_error(std::string("no cipher ") + name);
    impl_->ctx = EVP_CIPHER_CTX_new();
    if (EVP_EncryptInit_ex(impl_->ctx, cipher, Engine(), key.data(), iv.data()) != 1) {
        throw std::runtime_error("cipher init");
    }
}

PeerCipher::~PeerCipher() {
    EVP_CIPHER_CTX_free(impl_->ctx);
    delete impl_;
}

void PeerCipher::Update(BYTE *data, size_t length) {
    int outLength = 0;
    if (length == 0) return;
    if (EVP_EncryptUpdate(impl_->ctx, data, &outLength, data, static_cast<int>(length)) != 1) {
        throw std::runtime_error("cipher update");
    }
}

std::vector<BYTE> PeerHmac94(std::vector<BYTE> key, const std::vector<BYTE> &message) {
    if (key.size() > 32) {
        PeerDigest digest("md_gost94");
        digest.Update(key.data(), key.size());
        key = digest.Value();
    }
    key.resize(32);
    std::vector<BYTE> inner(32), outer(32);
    for (size_t i = 0; i < 32; ++i) {
        inner[i] = static_cast<BYTE>(key[i] ^ 0x36);
        outer[i] = static_cast<BYTE>(key[i] ^ 0x5C);
    }
    PeerDigest innerHash("md_gost94");
    innerHash.Update(inner.data(), inner.size());
    innerHash.Update(message.data(), message.size());
    const std::vector<BYTE> innerValue = innerHash.Value();
    PeerDigest outerHash("md_gost94");
    outerHash.Update(outer.data(), outer.size());
    outerHash.Update(innerValue.data(), innerValue.size());
    return outerHash.Value();
}

std::vector<BYTE> PeerGost89Ecb(const std::vector<BYTE> &key, std::vector<BYTE> data) {
    for (size_t at = 0; at + 8 <= data.size(); at += 8)
        PeerCipher("gost89-cbc", key, std::vector<BYTE>(8, 0)).Update(data.data() + at, 8);
    return data;
}

std::vector<BYTE> PeerRfc4357Diversify(std::vector<BYTE> key, const std::vector<BYTE> &ukm) {
    for (size_t i = 0; i < 8; ++i) {
        DWORD sums[2] = {0, 0};
        for (int j = 0; j < 8; ++j) {
            const DWORD word =
                key[4 * j] | key[4 * j + 1] << 8 | key[4 * j + 2] << 16 | static_cast<DWORD>(key[4 * j + 3]) << 24;
            sums[((ukm[i] >> j) & 1) != 0 ? 0 : 1] += word;
        }
        std::vector<BYTE> iv(8);
        for (int b = 0; b < 4; ++b) {
            iv[b] = static_cast<BYTE>(sums[0] >> (8 * b));
            iv[4 + b] = static_cast<BYTE>(sums[1] >> (8 * b));
        }
        PeerCipher("gost89", key, iv).Update(key.data(), key.size());
    }
    return key;
}

}  // namespace zt::gost::testing
