// Foreign session keys (DES, RC2, triple DES, AES, RC4 and the generic secret): creation with their lengths,
// the zero salt of 40-bit RC2 and RC4 keys, derivation from hash objects with the CryptDeriveKey extension of
// short digests, DES parity, and the loading of the key with its salt and effective length into the cipher.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <capi/algorithms.h>
#include <gost/foreign.h>

#include <algorithm>
#include <cstring>

#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "cipher_schedules.h"
#include "provider/hash_state.h"
#include "provider/container.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"

namespace {

constexpr DWORD kDerivedBufferBytes = 64;
constexpr DWORD kExportSaltBytes = 11;
constexpr DWORD kExportKeyBits = 40;
constexpr DWORD kSecretDefaultBytes = 8;
constexpr DWORD kSecretMaxBits = 4096;
constexpr DWORD kCompatibleDefaultBytes = 16;
constexpr BYTE kZero[4] = {};

bool Wants3DesOrAes(ALG_ID algId) {
    return zt::alg::FamilyOf(algId) == zt::alg::Family::TripleDes || zt::alg::IsAes(algId);
}

DWORD FixedBytes(ALG_ID algId) {
    switch (algId) {
    case CALG_DES:
        return 8;
    case CALG_3DES:
    case CALG_AES_192:
        return 24;
    case CALG_3DES_112:
    case CALG_AES_128:
        return 16;
    case CALG_AES_256:
        return 32;
    default:
        return 0;
    }
}

// The key length in bytes from the generation flags; 0 when the asked length does not fit.
DWORD KeyBytes(ALG_ID algId, DWORD genFlags) {
    const DWORD bits = SESSION_KEY_LENGTH_BITS(genFlags);
    if (algId == CALG_GENERIC_SECRET) return bits != 0 && bits <= kSecretMaxBits ? bits / 8 : kSecretDefaultBytes;
    if (zt::alg::IsRc(algId)) {
        if (bits == 0) return kCompatibleDefaultBytes;
        return bits / 8 != 0 && bits / 8 * 8 == bits ? bits / 8 : 0;
    }
    const DWORD fixed = FixedBytes(algId);
    return bits == 0 || bits == fixed * 8 ? fixed : 0;
}

// CryptDeriveKey's extension of a short digest: the digest XORed into 64 bytes of 0x36 and of 0x5C, each
// hashed by a restarted copy of the hash object, the two values one after the other.
bool ExtendDigest(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *value,
                  DWORD valueLength, BYTE *out) {
    static constexpr BYTE kPads[2] = {0x36, 0x5C};
    bool ok = true;
    DWORD filled = 0;
    for (BYTE pad : kPads) {
        BYTE block[kDerivedBufferBytes];
        std::memset(block, pad, sizeof block);
        for (DWORD i = 0; i < valueLength; ++i) block[i] ^= value[i];
        CRYPT_HASH_OBJECT *copy = ok ? DuplicateHash(ctx, container, hash) : nullptr;
        BYTE digest[kDerivedBufferBytes];
        DWORD length = sizeof digest;
        ok = copy != nullptr && SetHashParam(ctx, container, copy, HP_RESTART, kZero) &&
             HashData(ctx, copy, block, sizeof block) && GetHashParam_HP_HASHVAL(ctx, container, copy, digest, &length);
        if (ok) {
            const DWORD take = length < kDerivedBufferBytes - filled ? length : kDerivedBufferBytes - filled;
            std::memcpy(out + filled, digest, take);
            filled += take;
        }
        if (copy != nullptr) DestroyHash(ctx, copy);
        zt::SecureWipe(block, sizeof block);
        zt::SecureWipe(digest, sizeof digest);
    }
    return ok;
}

// The leading key-length bytes a hash object gives; false with the code (or none where no code is set).
bool DerivedBytes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, ALG_ID algId,
                  DWORD keyBytes, BYTE *out) {
    const ALG_ID h = hash->algId;
    DWORD capacity = kDerivedBufferBytes;
    if (h == CALG_HMAC) {
        if (Wants3DesOrAes(algId)) return false;
    } else if (h == CALG_PBKDF2) {
        capacity = keyBytes;
    } else if (zt::alg::HashAreaOf(h) != zt::alg::HashArea::Foreign) {
        return KVC_REFUSE(ctx, NTE_BAD_HASH);
    }
    if (keyBytes > kDerivedBufferBytes) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    BYTE buffer[kDerivedBufferBytes] = {};
    DWORD length = capacity;
    bool ok = GetHashParam_HP_HASHVAL(ctx, container, hash, buffer, &length) != FALSE;
    if (ok && algId == CALG_GENERIC_SECRET && length < keyBytes) ok = KVC_REFUSE(ctx, NTE_BAD_HASH);
    if (ok && Wants3DesOrAes(algId) && AlgIdOneOf({CALG_MD2, CALG_MD4, CALG_MD5, CALG_SHA1, CALG_SHA_224}, h)) {
        BYTE extended[kDerivedBufferBytes];
        ok = ExtendDigest(ctx, container, hash, buffer, length, extended);
        if (ok) std::memcpy(buffer, extended, sizeof buffer);
        zt::SecureWipe(extended, sizeof extended);
    }
    if (ok) std::memcpy(out, buffer, keyBytes);
    zt::SecureWipe(buffer, sizeof buffer);
    return ok;
}

// The key material of a new foreign key; null with the code (or none).
KeyMaterial *ForeignMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_FOREIGN_KEY *part, void *source,
                             DWORD sourceKind, DWORD keyBytes, DWORD genFlags) {
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    if (source == nullptr) {
        if ((genFlags & CRYPT_CREATE_SALT) != 0 && part->extraLength != 0 &&
            (generator == nullptr || !generator->MakeRandom(ctx, generator, part->extra, part->extraLength, 0)))
            return KVC_REFUSE(ctx, NTE_FAIL), nullptr;
        return CreateUserKeyMaterial(ctx, generator, nullptr, keyBytes, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    }
    switch (sourceKind) {
    case SESSION_SOURCE_BYTES:
        return CreateUserKeyMaterial(ctx, generator, static_cast<const BYTE *>(source), keyBytes, KEY_OPTION_MASK,
                                     KEY_MASK_ADD2, nullptr, 0);
    case SESSION_SOURCE_MATERIAL: {
        // Taken over as it is, masked the cipher layer's way.
        auto *given = static_cast<KeyMaterial *>(source);
        if (given->keyShare == nullptr || given->keyShare->length != keyBytes) return nullptr;
        if (given->maskType != KEY_MASK_ADD2 && !RemaskKeyMaterialAny(ctx, generator, given, nullptr, KEY_MASK_ADD2))
            return KVC_REFUSE(ctx, NTE_FAIL), nullptr;
        return given;
    }
    case SESSION_SOURCE_HASH: {
        BYTE value[kDerivedBufferBytes];
        KeyMaterial *material = nullptr;
        if (DerivedBytes(ctx, container, static_cast<CRYPT_HASH_OBJECT *>(source), part->algId, keyBytes, value))
            material =
                CreateUserKeyMaterial(ctx, generator, value, keyBytes, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
        zt::SecureWipe(value, sizeof value);
        return material;
    }
    default:
        return CreateUserKeyMaterial(ctx, generator, nullptr, keyBytes, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    }
}

// DES keys carry odd parity in every byte; the shares are fixed so that their joined value has it.
void SetDesParity(KeyMaterial *material) {
    for (DWORD at = 0; at + 8 <= material->keyShare->length; at += 8)
        DES_set_key_and_mask_odd_parity(material->keyShare->data + at, material->maskShare->data + at);
    CheckKeyMaterial(material);
}

void FreeForeign(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    if (key->payload != nullptr) DestroyEvpKey(ctx, static_cast<CRYPT_FOREIGN_KEY *>(key->payload));
    zt::provider::ReleasePoolSecret(ctx, key, sizeof *key, KV_POOL_DATA);
}

}  // namespace

extern "C" {

CRYPT_KEY_OBJECT *CreateSessionKeyForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *source,
                                          DWORD sourceKind, DWORD keyFlags, DWORD genFlags) {
    if ((genFlags & CRYPT_PREGEN) != 0) return nullptr;
    if ((genFlags & CRYPT_NO_SALT) != 0 && (genFlags & CRYPT_CREATE_SALT) != 0) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
        return nullptr;
    }
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_OBJECT), KV_POOL_DATA));
    auto *part = static_cast<CRYPT_FOREIGN_KEY *>(rAllocMemory(ctx, sizeof(CRYPT_FOREIGN_KEY), KV_POOL_DATA));
    if (key == nullptr || part == nullptr) {
        if (key != nullptr) rFreeMemory(ctx, key, KV_POOL_DATA);
        if (part != nullptr) rFreeMemory(ctx, part, KV_POOL_DATA);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    key->header.algId = algId;
    key->flags = (keyFlags & ~CRYPT_KEY_PERM_EXPORT) | ((genFlags & CRYPT_EXPORTABLE) != 0 ? CRYPT_KEY_PERM_EXPORT : 0);
    key->payload = part;
    part->algId = algId;
    const EVP_CIPHER *type = nullptr;
    const DWORD keyBytes = KeyBytes(algId, genFlags);
    bool ok = algId == CALG_GENERIC_SECRET || (type = Get_EVP_CIPHER(algId, FOREIGN_MODE_CBC, 0)) != nullptr;
    ok = ok && keyBytes != 0;
    if (ok && zt::alg::IsRc(algId) && keyBytes * 8 == kExportKeyBits &&
        (genFlags & (CRYPT_CREATE_SALT | CRYPT_NO_SALT)) == 0) {
        part->extra = static_cast<BYTE *>(rAllocMemory(ctx, kExportSaltBytes, KV_POOL_DATA));
        ok = part->extra != nullptr || KVC_REFUSE(ctx, NTE_NO_MEMORY);
        if (ok) part->extraLength = kExportSaltBytes;
    }
    if (ok) {
        part->key = ForeignMaterial(ctx, container, part, source, sourceKind, keyBytes, genFlags);
        ok = part->key != nullptr;
    }
    key->keyLength = keyBytes;
    if (ok && algId != CALG_GENERIC_SECRET) {
        part->cipher.evp = EVP_CIPHER_CTX_new();
        ok =
            part->cipher.evp != nullptr && EVP_CipherInit_ex(part->cipher.evp, type, nullptr, nullptr, nullptr, 1) == 1;
        if (!ok) rSetLastError(ctx, NTE_FAIL);
    }
    if (ok) {
        part->effectiveLength = keyBytes * 8;
        if (algId == CALG_RC4) {
            part->mode = 0;
            part->padding = 0;
            key->firstLength = 0;
        } else if (algId != CALG_GENERIC_SECRET) {
            EVP_CIPHER_CTX_set_padding(part->cipher.evp, 0);
            part->mode = FOREIGN_MODE_CBC;
            part->padding = 1;
            key->firstLength = static_cast<DWORD>(EVP_CIPHER_get_block_size(type));
        }
        if (zt::alg::IsDes(algId)) {
            SetDesParity(part->key);
            part->effectiveLength = keyBytes * 7;
        }
        if (algId != CALG_GENERIC_SECRET) ok = ResetForeignKey(ctx, container, algId, part) != FALSE;
    }
    if (!ok) {
        // Material handed over stays the caller's when the key is not made.
        if (sourceKind == SESSION_SOURCE_MATERIAL && part->key == source) part->key = nullptr;
        FreeForeign(ctx, key);
        return nullptr;
    }
    return key;
}

BOOL LoadForeignKey(_KV_CALL_CTX_ *ctx, CRYPT_FOREIGN_KEY *part, const EVP_CIPHER *type, const BYTE *iv) {
    // Only RC2 and RC4 take a salt and a key length of their own.
    if (!zt::alg::IsRc(part->algId)) return ForeignCipherInitKeyMaterial(ctx, &part->cipher, type, part->key, iv, 1);
    const KeyMaterial *key = part->key;
    if (key == nullptr || key->maskType != KEY_MASK_ADD2 || !VerifyKeyMaterial(key))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD keyLength = key->keyShare->length;
    const DWORD total = keyLength + part->extraLength;
    if (total > FOREIGN_MAX_KEY) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    ForeignCipherContext &cipher = part->cipher;
    if (cipher.evp == nullptr && (cipher.evp = EVP_CIPHER_CTX_new()) == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    BYTE joined[FOREIGN_MAX_KEY];
    for (DWORD i = 0; i < keyLength; ++i) joined[i] = key->keyShare->data[i] ^ key->maskShare->data[i];
    if (part->extraLength != 0) std::memcpy(joined + keyLength, part->extra, part->extraLength);
    bool ok = EVP_CipherInit_ex(cipher.evp, type, nullptr, nullptr, nullptr, 1) == 1 &&
              EVP_CIPHER_CTX_set_key_length(cipher.evp, static_cast<int>(total)) == 1;
    if (ok && part->algId == CALG_RC2)
        ok = EVP_CIPHER_CTX_ctrl(cipher.evp, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(part->effectiveLength),
                                 nullptr) == 1;
    ok = ok && EVP_CipherInit_ex(cipher.evp, nullptr, nullptr, joined, iv, 1) == 1;
    if (ok && part->algId == CALG_RC4) ok = zt::provider::Rc4Schedule(joined, total, part->rc4);
    zt::SecureWipe(joined, sizeof joined);
    if (!ok) return KVC_REFUSE(ctx, NTE_FAIL);
    EVP_CIPHER_CTX_set_padding(cipher.evp, 0);
    cipher.buffered = 0;
    zt::SecureWipe(cipher.block, sizeof cipher.block);
    std::memset(cipher.chain, 0, sizeof cipher.chain);
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(cipher.evp);
    if (iv != nullptr && ivLength > 0)
        std::memcpy(cipher.chain, iv, std::min<size_t>(static_cast<size_t>(ivLength), sizeof cipher.chain));
    return TRUE;
}

BOOL ResetForeignKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, ALG_ID algId, CRYPT_FOREIGN_KEY *part) {
    if (part == nullptr || part->cipher.evp == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const EVP_CIPHER *type = EVP_CIPHER_CTX_get0_cipher(part->cipher.evp);
    if (type == nullptr) type = Get_EVP_CIPHER(algId, part->mode != 0 ? part->mode : FOREIGN_MODE_CBC, 0);
    if (type == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    // The IV as last set survives the new key schedule.
    BYTE iv[EVP_MAX_IV_LENGTH] = {};
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(part->cipher.evp);
    const BYTE *givenIv = nullptr;
    if (ivLength > 0 && ivLength <= EVP_MAX_IV_LENGTH &&
        EVP_CIPHER_CTX_get_original_iv(part->cipher.evp, iv, static_cast<size_t>(ivLength)) == 1)
        givenIv = iv;
    const DWORD numbits = part->cipher.numbits;
    const bool ok = LoadForeignKey(ctx, part, type, givenIv) != FALSE;
    part->cipher.numbits = numbits;
    part->state &= ~FOREIGN_KEY_IN_PROGRESS;
    return ok ? TRUE : FALSE;
}

}  // extern "C"
