// The foreign digests behind one interface: OpenSSL's EVP digests (MD4 from its legacy provider) and
// LibTomCrypt's MD2, which OpenSSL 3 no longer carries.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <cstring>

#include <tomcrypt.h>

#include <gost/foreign.h>
#include <secmem/secmem.h>

#include "provider/hash_state.h"
#include "provider/pool_secret.h"

namespace zt::provider {

namespace {

constexpr DWORD kMd2ValueBytes = 16;

const EVP_MD *OpenSslMd(ALG_ID algId) {
    switch (algId) {
    case CALG_MD4: {
        LoadForeignProviders();
        static EVP_MD *md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
        return md4;
    }
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return EVP_sha256();
    case CALG_SHA_384:
        return EVP_sha384();
    case CALG_SHA_512:
        return EVP_sha512();
    case CALG_SHA_224:
        return EVP_sha224();
    default:
        return nullptr;
    }
}

hash_state *NewMd2State(_KV_CALL_CTX_ *ctx) {
    auto *state = static_cast<hash_state *>(rAllocMemory(ctx, sizeof(hash_state), KV_POOL_DATA));
    if (state != nullptr && md2_init(state) == CRYPT_OK) return state;
    rFreeMemory(ctx, state, KV_POOL_DATA);
    return nullptr;
}

}  // namespace

bool ForeignDigestStart(_KV_CALL_CTX_ *ctx, ForeignDigest *digest, ALG_ID algId, DWORD *valueLength) {
    if (algId == CALG_MD2) {
        digest->md2 = NewMd2State(ctx);
        *valueLength = kMd2ValueBytes;
        return digest->md2 != nullptr;
    }
    const EVP_MD *type = OpenSslMd(algId);
    if (type == nullptr) return false;
    digest->md = EVP_MD_CTX_new();
    if (digest->md == nullptr || EVP_DigestInit_ex(digest->md, type, nullptr) != 1) return false;
    *valueLength = static_cast<DWORD>(EVP_MD_get_size(type));
    return true;
}

bool ForeignDigestRestart(ForeignDigest *digest) {
    if (digest->md2 != nullptr) return md2_init(digest->md2) == CRYPT_OK;
    return digest->md != nullptr && EVP_DigestInit_ex(digest->md, EVP_MD_CTX_get0_md(digest->md), nullptr) == 1;
}

bool ForeignDigestUpdate(ForeignDigest *digest, const BYTE *data, DWORD length) {
    if (length == 0) return true;
    if (digest->md2 != nullptr) return md2_process(digest->md2, data, length) == CRYPT_OK;
    return digest->md != nullptr && EVP_DigestUpdate(digest->md, data, length) == 1;
}

bool ForeignDigestFinish(ForeignDigest *digest) {
    if (digest->md2 != nullptr) return md2_done(digest->md2, digest->value) == CRYPT_OK;
    return digest->md != nullptr && EVP_DigestFinal_ex(digest->md, digest->value, nullptr) == 1;
}

bool ForeignDigestCopy(_KV_CALL_CTX_ *ctx, ForeignDigest *to, const ForeignDigest *from) {
    std::memcpy(to->value, from->value, sizeof to->value);
    if (from->md2 != nullptr) {
        to->md2 = static_cast<hash_state *>(rAllocMemory(ctx, sizeof(hash_state), KV_POOL_DATA));
        if (to->md2 == nullptr) return false;
        std::memcpy(to->md2, from->md2, sizeof(hash_state));
        return true;
    }
    if (from->md == nullptr) return true;
    to->md = EVP_MD_CTX_new();
    return to->md != nullptr && EVP_MD_CTX_copy_ex(to->md, from->md) == 1;
}

void ForeignDigestEnd(_KV_CALL_CTX_ *ctx, ForeignDigest *digest) {
    EVP_MD_CTX_free(digest->md);
    digest->md = nullptr;
    zt::provider::ReleasePoolSecret(ctx, digest->md2, sizeof(hash_state), KV_POOL_DATA);
    digest->md2 = nullptr;
    zt::SecureWipe(digest->value, sizeof digest->value);
}

}  // namespace zt::provider
