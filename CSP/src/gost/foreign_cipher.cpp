// Foreign ciphers by algorithm identifier, cipher set-up from two key shares, and the foreign key record.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <openssl/crypto.h>
#include <secmem/secmem.h>
#include <openssl/provider.h>
#include <provider/pool_secret.h>

#include <winapi/errors.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gost/foreign.h"
#include "gost/masking.h"

namespace {

using Getter = const EVP_CIPHER *(*)();

struct CipherRow {
    DWORD algId;
    Getter cbc, ecb, ofb, cfb, ctr, gcm;
};

const CipherRow kCiphers[] = {
    {CALG_DES, EVP_des_cbc, EVP_des_ecb, EVP_des_ofb, EVP_des_cfb, nullptr, nullptr},
    {CALG_RC2, EVP_rc2_cbc, EVP_rc2_ecb, EVP_rc2_ofb, EVP_rc2_cfb, nullptr, nullptr},
    {CALG_3DES, EVP_des_ede3_cbc, EVP_des_ede3_ecb, EVP_des_ede3_ofb, EVP_des_ede3_cfb, nullptr, nullptr},
    {CALG_3DES_112, EVP_des_ede_cbc, EVP_des_ede_ecb, EVP_des_ede_ofb, EVP_des_ede_cfb, nullptr, nullptr},
    {CALG_AES_128, EVP_aes_128_cbc, EVP_aes_128_ecb, EVP_aes_128_ofb, EVP_aes_128_cfb, EVP_aes_128_ctr,
     EVP_aes_128_gcm},
    {CALG_AES_192, EVP_aes_192_cbc, EVP_aes_192_ecb, EVP_aes_192_ofb, EVP_aes_192_cfb, EVP_aes_192_ctr,
     EVP_aes_192_gcm},
    {CALG_AES_256, EVP_aes_256_cbc, EVP_aes_256_ecb, EVP_aes_256_ofb, EVP_aes_256_cfb, EVP_aes_256_ctr,
     EVP_aes_256_gcm},
};

OSSL_PROVIDER *defaultProvider = nullptr;
OSSL_PROVIDER *legacyProvider = nullptr;

void UnloadProviders() {
    if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
}

// DES, RC2 and RC4 live in OpenSSL 3's legacy provider; loading it also needs the default one named,
// since an explicit load stops the default provider from being loaded implicitly. They are given back
// at exit, before OpenSSL's own clean-up (registered earlier, so run later).
void LoadProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        std::atexit(UnloadProviders);
    });
}

}  // namespace

void LoadForeignProviders(void) { LoadProviders(); }

namespace {

Getter ForMode(const CipherRow &row, DWORD mode) {
    switch (mode) {
    case FOREIGN_MODE_CBC:
        return row.cbc;
    case FOREIGN_MODE_ECB:
        return row.ecb;
    case FOREIGN_MODE_OFB:
        return row.ofb;
    case FOREIGN_MODE_CFB:
        return row.cfb;
    case FOREIGN_MODE_CTR:
        return row.ctr;
    case FOREIGN_MODE_GCM:
        return row.gcm;
    default:
        return nullptr;
    }
}

}  // namespace

extern "C" {

// OpenSSL picks its AES-NI implementations by itself where the processor has them, so the
// hardware switch needs no separate getters.
const EVP_CIPHER *Get_EVP_CIPHER(DWORD algId, DWORD mode, DWORD) {
    LoadProviders();
    if (algId == CALG_RC4) return EVP_rc4();
    for (const CipherRow &row : kCiphers) {
        if (row.algId != algId) continue;
        Getter getter = ForMode(row, mode);
        return getter != nullptr ? getter() : nullptr;
    }
    return nullptr;
}

int ForeignCipherInit(_KV_CALL_CTX_ *ctx, ForeignCipherContext *cipher, const EVP_CIPHER *type, const BYTE *keyShare,
                      const BYTE *maskShare, DWORD keyLength, const BYTE *iv, int encrypt) {
    if (cipher == nullptr || type == nullptr || keyShare == nullptr || keyLength == 0 || keyLength > FOREIGN_MAX_KEY) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    LoadProviders();
    if (cipher->evp == nullptr && (cipher->evp = EVP_CIPHER_CTX_new()) == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return 0;
    }
    BYTE joined[FOREIGN_MAX_KEY];
    for (DWORD i = 0; i < keyLength; ++i) joined[i] = keyShare[i] ^ (maskShare != nullptr ? maskShare[i] : 0);
    const int ok = EVP_CipherInit_ex(cipher->evp, type, nullptr, nullptr, nullptr, encrypt) == 1 &&
                   (static_cast<DWORD>(EVP_CIPHER_CTX_get_key_length(cipher->evp)) == keyLength ||
                    EVP_CIPHER_CTX_set_key_length(cipher->evp, static_cast<int>(keyLength)) == 1) &&
                   EVP_CipherInit_ex(cipher->evp, nullptr, nullptr, joined, iv, encrypt) == 1;
    zt::SecureWipe(joined, sizeof(joined));
    if (!ok) {
        rSetLastError(ctx, NTE_FAIL);
        return 0;
    }
    EVP_CIPHER_CTX_set_padding(cipher->evp, 0);
    cipher->buffered = 0;
    zt::SecureWipe(cipher->block, sizeof(cipher->block));
    std::memset(cipher->chain, 0, sizeof(cipher->chain));
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(cipher->evp);
    if (iv != nullptr && ivLength > 0)
        std::memcpy(cipher->chain, iv, std::min<size_t>(static_cast<size_t>(ivLength), sizeof(cipher->chain)));
    return 1;
}

int ForeignCipherInitKeyMaterial(_KV_CALL_CTX_ *ctx, ForeignCipherContext *cipher, const EVP_CIPHER *type,
                                 const KeyMaterial *key, const BYTE *iv, int encrypt) {
    if (key == nullptr || key->maskType != KEY_MASK_ADD2 || !VerifyKeyMaterial(key)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return 0;
    }
    return ForeignCipherInit(ctx, cipher, type, key->keyShare->data, key->maskShare->data, key->keyShare->length, iv,
                             encrypt);
}

void ForeignCipherFree(ForeignCipherContext *cipher) {
    if (cipher == nullptr) return;
    EVP_CIPHER_CTX_free(cipher->evp);  // clears the key schedule
    zt::SecureWipe(cipher, sizeof(*cipher));
}

void DestroyEvpKey(_KV_CALL_CTX_ *ctx, EvpKey *key) {
    if (key == nullptr) return;
    if (key->algId != CALG_GENERIC_SECRET) ForeignCipherFree(&key->cipher);
    ForeignGcmFree(key->gcm);
    if (key->key != nullptr) DestroyKeyMaterial(ctx, key->key);
    zt::provider::ReleasePoolSecret(ctx, key->extra, key->extraLength, KV_POOL_DATA);
    zt::provider::ReleasePoolSecret(ctx, key, sizeof(*key), KV_POOL_DATA);
}

EvpKey *DuplicateEvpKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EvpKey *key) {
    if (key == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *copy = static_cast<EvpKey *>(rAllocMemory(ctx, sizeof(EvpKey), KV_POOL_DATA | KV_POOL_NO_ZERO));
    if (copy == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    std::memcpy(copy, key, sizeof(EvpKey));
    copy->key = nullptr;
    copy->extra = nullptr;
    copy->gcm = nullptr;
    if (key->gcm != nullptr && (copy->gcm = ForeignGcmDuplicate(key->gcm)) == nullptr) {
        copy->cipher.evp = nullptr;
        rSetLastError(ctx, NTE_NO_MEMORY);
        DestroyEvpKey(ctx, copy);
        return nullptr;
    }
    if (key->algId != CALG_GENERIC_SECRET) {
        copy->cipher.evp = EVP_CIPHER_CTX_new();
        if (copy->cipher.evp == nullptr || EVP_CIPHER_CTX_copy(copy->cipher.evp, key->cipher.evp) != 1) {
            rSetLastError(ctx, NTE_FAIL);
            DestroyEvpKey(ctx, copy);
            return nullptr;
        }
    }
    if (key->extra != nullptr) {
        copy->extra = static_cast<BYTE *>(rAllocMemory(ctx, key->extraLength, KV_POOL_DATA | KV_POOL_NO_ZERO));
        if (copy->extra == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            DestroyEvpKey(ctx, copy);
            return nullptr;
        }
        std::memcpy(copy->extra, key->extra, key->extraLength);
    }
    if (key->key != nullptr && (copy->key = DuplicateKeyMaterial_(ctx, generator, key->key, 1)) == nullptr) {
        DestroyEvpKey(ctx, copy);
        return nullptr;
    }
    return copy;
}

int EVP_CIPHER_CTX_set_numbits(ForeignCipherContext *cipher, DWORD bits) {
    cipher->numbits = bits;
    return 1;
}

DWORD EVP_CIPHER_CTX_numbits(const ForeignCipherContext *cipher) { return cipher->numbits; }
}
