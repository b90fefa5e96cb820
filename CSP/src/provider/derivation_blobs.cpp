// The key-derivation blobs (types 2, 3, 4, 5, 14, 15, 17), modelled on the PKCS#11 derivation mechanisms: a
// foreign key derived from a foreign base key and the blob's data. The new value is built share by share
// under a fresh XOR mask, so the base key's value is never joined; only the encryption of the data (type 15)
// and the SHA-1 of the key (type 17) run through the cipher and hash objects.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <capi/algorithms.h>
#include <gost/foreign.h>

#include "provider/derivation_blobs.h"

#include <algorithm>
#include <cstring>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/container.h"
#include "provider/hmac.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"
#include "provider/words.h"

namespace {

using zt::provider::Word;

constexpr DWORD kHead = 20;
constexpr DWORD kNamedKeyData = 8;
constexpr DWORD kMaxSecretBits = 4103;
constexpr DWORD kMaxSecretBytes = 512;
constexpr DWORD kSha1Bytes = 20;
constexpr DWORD kGenFlagsKept = 0x11;
constexpr DWORD kLargestBlock = 16;

enum DerivationType : BYTE {
    kBaseAndKey = 2,
    kBaseAndData = 3,
    kDataAndBase = 4,
    kXorBaseAndData = 5,
    kExtractFromKey = 14,
    kEncryptData = 15,
    kSha1OfKey = 17,
};

// The masked value of a foreign key that holds one, else null.
const KeyMaterial *ForeignValue(CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || !zt::alg::IsForeignSessionKey(key->header.algId)) return nullptr;
    CRYPT_FOREIGN_KEY *part = ForeignSessionPart(key);
    const KeyMaterial *material = part != nullptr ? part->key : nullptr;
    if (material == nullptr || material->keyShare == nullptr || material->maskShare == nullptr ||
        material->maskType != KEY_MASK_ADD2)
        return nullptr;
    return material;
}

// The source length S of a type, which bounds a generic secret of no stated length.
DWORD SourceLength(BYTE type, DWORD G, DWORD D) {
    switch (type) {
    case kBaseAndKey:
    case kBaseAndData:
    case kDataAndBase:
        return G + D;
    case kXorBaseAndData:
        return std::min(D, G);
    case kEncryptData:
        return D;
    default:
        return G;
    }
}

// The target length N by the blob's algorithm: kNoTarget for an algorithm that is not derived this way,
// kTooLong for a generic secret longer than the longest.
constexpr DWORD kNoTarget = 0;
constexpr DWORD kTooLong = 0xFFFFFFFF;
DWORD TargetLength(const BYTE *blob, BYTE type, DWORD G, DWORD D) {
    DWORD algId, bits;
    std::memcpy(&algId, blob + 4, 4);
    std::memcpy(&bits, blob + 12, 4);
    switch (algId) {
    case CALG_DES:
        return 8;
    case CALG_3DES:
        return 24;
    case CALG_3DES_112:
        return 16;
    case CALG_GENERIC_SECRET:
        if (bits > kMaxSecretBits) return kTooLong;
        return bits != 0 ? bits / 8 : std::min(SourceLength(type, G, D), kMaxSecretBytes);
    default:
        return kNoTarget;
    }
}

// The new key's shares under the fresh mask r of `out`: a byte of a masked key keeps its two shares each
// re-masked by r (folded = false), or is folded into the share (folded = true, the mask stays r); a data byte
// becomes r XOR d.
struct Builder {
    BYTE *share;
    BYTE *mask;
    void Key(DWORD i, const KeyMaterial *key, DWORD j, bool folded, BYTE data = 0) {
        const BYTE r = mask[i];
        if (folded) {
            share[i] = static_cast<BYTE>(r ^ key->keyShare->data[j] ^ key->maskShare->data[j] ^ data);
        } else {
            share[i] = static_cast<BYTE>(r ^ key->keyShare->data[j]);
            mask[i] = static_cast<BYTE>(r ^ key->maskShare->data[j]);
        }
    }
    void Data(DWORD i, BYTE d) { share[i] = static_cast<BYTE>(mask[i] ^ d); }
};

// A piece of a concatenation: a masked key, or plain data.
struct Piece {
    const KeyMaterial *key;
    const BYTE *data;
    DWORD length;
};

// Types 2, 3 and 4: the first N bytes of the two pieces one after the other.
void Concatenate(Builder &b, DWORD N, const Piece &first, const Piece &second) {
    for (DWORD i = 0; i < N; ++i) {
        const Piece &piece = i < first.length ? first : second;
        const DWORD j = i < first.length ? i : i - first.length;
        if (piece.key != nullptr)
            b.Key(i, piece.key, j, false);
        else
            b.Data(i, piece.data[j]);
    }
}

// Type 15: the data encrypted with the base key as one final run; the first N bytes of the ciphertext.
bool EncryptedData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *base, const BYTE *data, DWORD D,
                   Builder &b, DWORD N) {
    const DWORD size = D + kLargestBlock;
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, size, KV_POOL_DATA);
    if (!held) return (rSetLastError(ctx, NTE_NO_MEMORY), false);
    BYTE *buffer = held.data();
    std::memcpy(buffer, data, D);
    DWORD length = D;
    const bool ok = EncryptForeign(ctx, container, base, nullptr, TRUE, 0, buffer, &length, size) != FALSE;
    if (ok)
        for (DWORD i = 0; i < N; ++i) b.Data(i, buffer[i]);
    held.reset();
    if (!ok) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

}  // namespace

extern "C" {

CRYPT_KEY_OBJECT *PKCS11_ImportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    const KeyMaterial *K = ForeignValue(importKey);
    if (K == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY, "fail");
    if ((importKey->flags & CRYPT_KEY_PERM_IMPORT_KEY) == 0) return KVC_REFUSE(ctx, NTE_PERM, "fail");
    WORD reserved;
    std::memcpy(&reserved, blob + 2, 2);
    DWORD D = reserved;
    if (blobLength < kHead || blobLength - kHead < D) return KVC_REFUSE(ctx, NTE_BAD_KEY, "fail");
    const BYTE type = blob[0];
    const BYTE *data = blob + kHead;
    const DWORD G = K->keyShare->length;
    const KeyMaterial *K2 = nullptr;
    if (type == kBaseAndKey) {
        // The entry point has put the locked second key's object in place of its handle.
        CRYPT_KEY_OBJECT *second = nullptr;
        if (D == kNamedKeyData) std::memcpy(&second, data, sizeof second);
        K2 = D == kNamedKeyData ? ForeignValue(second) : nullptr;
        if (K2 == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA, "fail");
        D = K2->keyShare->length;
    }
    const DWORD N = TargetLength(blob, type, G, D);
    if (N == kTooLong) return KVC_REFUSE(ctx, NTE_BAD_DATA, "fail");
    // A generic secret of no bytes has nothing to derive.
    if (N == kNoTarget) return KVC_REFUSE(ctx, Word(blob + 4) == CALG_GENERIC_SECRET ? NTE_BAD_DATA : NTE_BAD_ALGID, "fail");

    const DWORD S = flags >> 7;
    switch (type) {
    case kBaseAndKey:
    case kBaseAndData:
    case kDataAndBase:
        if (uint64_t{G} + D < N) return KVC_REFUSE(ctx, NTE_BAD_DATA, "fail");
        break;
    case kXorBaseAndData:
        if (std::min(D, G) < N) return KVC_REFUSE(ctx, NTE_BAD_DATA, "fail");
        break;
    case kExtractFromKey:
        if (G < N || G < S) return KVC_REFUSE(ctx, NTE_BAD_DATA, "fail");
        break;
    case kEncryptData: {
        // A stream cipher has no block to fill: any data of at least N bytes does.
        const DWORD block = importKey->firstLength;
        if ((block != 0 && D % block != 0) || D < N) return KVC_REFUSE(ctx, NTE_BAD_LEN, "fail");
        break;
    }
    case kSha1OfKey:
        if (N > kSha1Bytes) return KVC_REFUSE(ctx, NTE_BAD_ALGID, "fail");
        break;
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE, "fail");
    }

    ALG_ID algId;
    std::memcpy(&algId, blob + 4, 4);
    const DWORD genFlags = ((N * 8) << 16) | (flags & kGenFlagsKept);
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    CRYPT_KEY_OBJECT *key = nullptr;
    if (type == kSha1OfKey) {
        CRYPT_HASH_OBJECT *hash = CreateHash(ctx, container, CALG_SHA1, nullptr, 0, nullptr);
        if (hash == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY, "fail");
        // The key's bytes as they are, as PKCS#11's SHA-1 key derivation hashes them (not reversed as
        // CryptHashSessionKey does by default).
        if (HashSessionKey(ctx, container, hash, importKey, HASH_KEY_STORED_ORDER))
            key = CreateSessionKeyForeign(ctx, container, algId, hash, SESSION_SOURCE_HASH,
                                          CRYPT_SESSION_KEY_PERMISSIONS, genFlags);
        DestroyHash(ctx, hash);
    } else {
        KeyMaterial *value =
            CreateUserKeyMaterial(ctx, generator, nullptr, N, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
        if (value == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY, "fail");
        Builder b{value->keyShare->data, value->maskShare->data};
        bool ok = true;
        switch (type) {
        case kBaseAndKey:
            Concatenate(b, N, {K, nullptr, G}, {K2, nullptr, D});
            break;
        case kBaseAndData:
            Concatenate(b, N, {K, nullptr, G}, {nullptr, data, D});
            break;
        case kDataAndBase:
            Concatenate(b, N, {nullptr, data, D}, {K, nullptr, G});
            break;
        case kXorBaseAndData:
            for (DWORD i = 0; i < N; ++i) b.Key(i, K, i, true, data[i]);
            break;
        case kExtractFromKey:
            for (DWORD i = 0; i < N; ++i) b.Key(i, K, (S + i) % G, true);
            break;
        default:
            ok = EncryptedData(ctx, container, importKey, data, D, b, N);
            break;
        }
        if (ok) {
            CheckKeyMaterial(value);
            key = CreateSessionKeyForeign(ctx, container, algId, value, SESSION_SOURCE_MATERIAL,
                                          CRYPT_SESSION_KEY_PERMISSIONS, genFlags);
        }
        // The new key holds a material of its own once made; the built one goes either way.
        if (key == nullptr || ForeignSessionPart(key)->key != value) DestroyKeyMaterial(ctx, value);
        if (!ok) return KVC_REFUSE(ctx, rGetLastError(ctx), "fail");
    }
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_FAIL, "fail");
    AddCryptObjToContainer(ctx, container, key->header.algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

}  // extern "C"
