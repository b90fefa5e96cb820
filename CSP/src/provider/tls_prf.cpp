// The TLS pseudo-random function over the provider's own HMAC objects (P_hash of RFC 5246, the split
// P_MD5 xor P_SHA-1 of RFC 2246), the PRF key made from a master key, and the two hash objects built on
// them: the key block a TLS connection cuts its MAC keys, cipher keys and IVs from, and the PRF object
// that delivers Finished values and other PRF output. Every buffer that holds PRF output or key bytes is
// wiped before it is released.
#include <cstring>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"

using namespace zt::provider;

namespace {

constexpr DWORD kMaxBlockOutput = 64;
constexpr DWORD kMaxKeyBytes = 64;
constexpr BYTE kKeyExpansion[] = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};

// The key-block object: the block first, where the key cuts look for it.
struct TlsKeyBlockState {
    KeyMaterial *block;
    SCHANNEL_ALG cipher;
    SCHANNEL_ALG mac;
    TLS_KEY_SUITE suite;
};

struct TlsPrfState {
    KeyMaterial *key;
    DataBlob *label;
    DataBlob *seed;
    ALG_ID digest;
};

DWORD KeyLength(const KeyMaterial *material) {
    return material != nullptr && material->keyShare != nullptr ? material->keyShare->length : 0;
}

// The HMAC object of a P_hash, keyed by a session key made from a copy of the secret; the key object is
// destroyed again at once, the HMAC keeps its own.
CRYPT_HASH_OBJECT *PrfHmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *secret, ALG_ID digest) {
    ALG_ID hmacAlgId = CALG_HMAC;
    ALG_ID keyAlgId = CALG_GENERIC_SECRET;
    switch (digest) {
    case CALG_MD5:
    case CALG_SHA1:
    case CALG_SHA_256:
        break;
    case CALG_GR3411:
        hmacAlgId = CALG_GR3411_HMAC;
        keyAlgId = CALG_G28147;
        break;
    case CALG_GR3411_2012_256:
        hmacAlgId = CALG_GR3411_2012_256_HMAC;
        keyAlgId = KeyLength(secret) == 32 ? CALG_G28147 : CALG_SYMMETRIC_512;
        break;
    default:
        rSetLastError(ctx, NTE_BAD_ALGID);
        return nullptr;
    }
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    const DWORD length = KeyLength(secret);
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, secret, 1);
    // Foreign keys keep their value under a byte-wise mask, GOST keys under a word-wise one.
    const DWORD mask = keyAlgId == CALG_GENERIC_SECRET ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    if (copy == nullptr || RemaskKeyMaterialAny(ctx, generator, copy, nullptr, mask) != 1) {
        DestroyKeyMaterial(ctx, copy);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    CRYPT_KEY_OBJECT *key = CreateSessionKey(ctx, container, keyAlgId, copy, SESSION_SOURCE_MATERIAL, nullptr,
                                             CRYPT_SESSION_KEY_PERMISSIONS, (length * 8) << 16);
    if (key == nullptr) {
        DestroyKeyMaterial(ctx, copy);
        return nullptr;
    }
    CRYPT_HASH_OBJECT *hmac = CreateHash(ctx, container, hmacAlgId, key, 0, nullptr);
    DestroySessionKey(ctx, key);
    if (hmac == nullptr) return nullptr;
    if (hmacAlgId == CALG_HMAC) {
        HMAC_INFO info{};
        info.HashAlgid = digest;
        if (!SetHashParam(ctx, nullptr, hmac, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info))) {
            DestroyHash(ctx, hmac);
            return nullptr;
        }
    }
    return hmac;
}

DWORD BlockOutput(ALG_ID digest) { return digest == CALG_MD5 ? 16 : digest == CALG_SHA1 ? 20 : 32; }

// One HMAC value over the pieces, the object started again from its prepared state first.
bool HmacOver(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hmac, const KV_DATA_PIECE *pieces, DWORD count, BYTE *out,
              DWORD h) {
    const DWORD restart = 0;
    if (!SetHashParam(ctx, nullptr, hmac, HP_RESTART, reinterpret_cast<const BYTE *>(&restart))) return false;
    for (DWORD i = 0; i < count; ++i)
        if (!HashData(ctx, hmac, pieces[i].data, pieces[i].length)) return false;
    DWORD length = h;
    return GetHashParam_HP_HASHVAL(ctx, nullptr, hmac, out, &length) != FALSE;
}

// The bytes [offset, offset + length) of a secret as new material under the byte-wise mask of the foreign
// HMAC keys it becomes, which takes any length. TruncateKeyMaterial cuts from the word
// below the offset, so a half that starts inside a word (the second half of a secret whose length is not a
// multiple of 8) is taken from the joined value instead, wiped at once.
KeyMaterial *SecretPart(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *secret, DWORD offset,
                        DWORD length) {
    if (((offset | length) & 3u) == 0) {
        KeyMaterial *part = DuplicateKeyMaterial_(ctx, generator, secret, 1);
        if (part != nullptr && TruncateKeyMaterial(ctx, generator, part, length, offset, KEY_MASK_ADD2)) return part;
        DestroyKeyMaterial(ctx, part);
        return nullptr;
    }
    const DWORD n = KeyLength(secret);
    zt::SecretBytes joined = zt::provider::PoolSecret(ctx, n, KV_POOL_DATA);
    if (!joined) return nullptr;
    KeyMaterial *part = nullptr;
    if (DemaskKeyMaterial(ctx, nullptr, secret, joined.data()) == 1)
        part = CreateUserKeyMaterial(ctx, generator, joined.data() + offset, length, KEY_OPTION_MASK, KEY_MASK_ADD2,
                                     nullptr, 0);
    return part;
}

bool IsMasterKey(const CRYPT_KEY_OBJECT *key) {
    return key != nullptr && key->header.algId == CALG_TLS1_MASTER && key->payload != nullptr;
}

// The PRF digest a key block of this algorithm runs, or 0 when the master key's choice maps to none.
ALG_ID KeyBlockDigest(ALG_ID algId, const CRYPT_MASTER_KEY_DATA *data) {
    if (algId == CALG_TLS_KEY_BLOCK_GR3411) return CALG_GR3411;
    if (algId == CALG_TLS_KEY_BLOCK_2012_256) return CALG_GR3411_2012_256;
    switch (data->prf.Algid) {
    case CALG_TLS1PRF:
    case CALG_GR3411:
        return CALG_GR3411;
    case CALG_TLS1PRF_2012:
    case CALG_GR3411_2012_256:
        return CALG_GR3411_2012_256;
    case CALG_SHA_256:
    case CALG_TLS_PRF_MD5_SHA1:
        return data->prf.Algid;
    default:
        return 0;
    }
}

DWORD MacKeyBytes(ALG_ID algId) {
    switch (algId) {
    case CALG_MD2:
    case CALG_MD4:
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SHA_224:
        return 28;
    case CALG_SHA_256:
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
    case CALG_G28147:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
        return 32;
    case CALG_SHA_384:
        return 48;
    case CALG_SHA_512:
    case CALG_GR3411_2012_512:
        return 64;
    default:
        return 0;
    }
}

// The cipher key length of the cipher choice; false for a cipher a key block cannot serve.
bool CipherKeyBytes(const SCHANNEL_ALG &cipher, DWORD *bytes) {
    const DWORD bits = cipher.cBits;
    switch (cipher.Algid) {
    case CALG_RC2:
    case CALG_RC4:
        *bytes = bits == 0 ? 16 : bits / 8;
        return true;
    case CALG_3DES:
    case CALG_AES_192:
        *bytes = 24;
        return true;
    case CALG_3DES_112:
    case CALG_AES_128:
        *bytes = 16;
        return true;
    case CALG_AES_256:
    case CALG_G28147:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
        *bytes = 32;
        return true;
    case CALG_GENERIC_SECRET:
        *bytes = bits == 0 ? 8 : bits <= 4096 ? bits / 8 : 0;
        return true;
    case CALG_DES:
        *bytes = 8;
        return true;
    default:
        return false;
    }
}

DWORD IvBytes(const SCHANNEL_ALG &cipher) {
    if (cipher.dwReserved != 0) return cipher.dwReserved;
    switch (cipher.Algid) {
    case CALG_DES:
    case CALG_RC2:
    case CALG_3DES:
    case CALG_3DES_112:
    case CALG_G28147:
    case CALG_GR3412_2015_M:
        return 8;
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
    case CALG_GR3412_2015_K:
        return 16;
    default:
        return 0;
    }
}

bool ExpandedOrExpand(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    if ((MasterKeyData(key)->flags & TLS_MASTER_EXPANDED) != 0) return true;
    if (ExpandPremaster(ctx, container, key)) return true;
    rSetLastError(ctx, NTE_FAIL);
    return false;
}

bool CreateKeyBlock(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key) {
    CRYPT_MASTER_KEY_DATA *data = MasterKeyData(key);
    if ((data->flags & TLS_MASTER_KEY_BLOCK_READY) != TLS_MASTER_KEY_BLOCK_READY) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    auto *state = NewState<TlsKeyBlockState>(ctx);
    if (state == nullptr) return false;
    hash->state = state;
    hash->valueLength = 32;
    if (!ExpandedOrExpand(ctx, container, key)) return false;
    // Without both randoms or a session hash the expansion leaves the premaster, which no key block takes.
    if ((data->flags & TLS_MASTER_EXPANDED) == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const ALG_ID digest = KeyBlockDigest(hash->algId, data);
    if (digest == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const DWORD m = MacKeyBytes(data->mac.Algid);
    DWORD k = 0;
    if (!CipherKeyBytes(data->cipher, &k) || m == 0 || k == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD v = IvBytes(data->cipher);
    const DWORD total = 2 * (m + k + v);
    KeyMaterial *prfKey = PreparePRFKey(ctx, container, key, digest);
    if (prfKey == nullptr) return false;
    zt::SecretBytes block = zt::provider::PoolSecret(ctx, total, KV_POOL_DATA);
    bool ok = block || KVC_REFUSE(ctx, NTE_NO_MEMORY);
    if (ok) {
        // RFC 5246 key expansion: the server random comes first.
        const KV_DATA_PIECE pieces[3] = {{sizeof kKeyExpansion, kKeyExpansion},
                                         {TLS_RANDOM_BYTES, data->serverRandom},
                                         {TLS_RANDOM_BYTES, data->clientRandom}};
        ok = PRF_COMMON(ctx, container, prfKey, digest, pieces, 3, block.data(), total) != FALSE;
        if (ok) {
            state->block = CreateUserKeyMaterial(ctx, SessionKeyGenerator(ctx, container), block.data(), total,
                                                 KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
            ok = state->block != nullptr || KVC_REFUSE(ctx, NTE_NO_MEMORY);
        }
        block.reset();
    }
    DestroyKeyMaterial(ctx, prfKey);
    if (!ok) return false;
    state->cipher = data->cipher;
    state->mac = data->mac;
    state->suite.macAlgId = data->mac.Algid;
    state->suite.cipherAlgId = data->cipher.Algid;
    state->suite.cipherKeyBits = data->cipher.cBits;
    state->suite.ivBytes = v;
    return true;
}

bool CreatePrfObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key) {
    CRYPT_MASTER_KEY_DATA *data = MasterKeyData(key);
    auto *state = NewState<TlsPrfState>(ctx);
    if (state == nullptr) return false;
    hash->state = state;
    hash->valueLength = 32;
    if (!ExpandedOrExpand(ctx, container, key)) return false;
    ALG_ID digest = CALG_GR3411_2012_256;
    if (hash->algId == CALG_TLS1PRF)
        digest =
            (data->flags & TLS_MASTER_PRF_SET) != 0 ? KeyBlockDigest(CALG_SCHANNEL_MASTER_HASH, data) : CALG_GR3411;
    if (digest == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    state->digest = digest;
    state->key = PreparePRFKey(ctx, container, key, digest);
    return state->key != nullptr || KVC_REFUSE(ctx, NTE_NO_MEMORY);
}

}  // namespace

extern "C" {

KeyMaterial *PreparePRFKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, ALG_ID digest) {
    if (!IsMasterKey(key)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    const KeyMaterial *secret = MasterKeyData(key)->secret;
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    const DWORD n = KeyLength(secret);
    if (n == 0) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    if (digest == CALG_TLS_PRF_MD5_SHA1) return DuplicateKeyMaterial_(ctx, generator, secret, 1);
    const DWORD block = getHashBlockSize(digest);
    if (block == 0) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return nullptr;
    }
    if (block == n) {
        KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, secret, 1);
        if (copy != nullptr && RemaskKeyMaterialAny(ctx, generator, copy, nullptr, KEY_MASK_ADD32) == 1) return copy;
        DestroyKeyMaterial(ctx, copy);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    BYTE value[kMaxKeyBytes] = {};
    bool ok;
    if (block < n) {
        // A secret longer than the block is replaced by its hash, as an HMAC does with a long key.
        ScopedHash hash(ctx, CreateHash(ctx, container, digest, nullptr, 0, nullptr));
        DWORD length = sizeof value;
        ok = hash.get() != nullptr && HashKeyMaterial(ctx, hash.get(), secret, HASH_KEY_STORED_ORDER) &&
             GetHashParam_HP_HASHVAL(ctx, nullptr, hash.get(), value, &length);
    } else {
        ok = (secret->maskType == KEY_MASK_ADD32 || secret->maskType == KEY_MASK_ADD2) &&
             DemaskKeyMaterial(ctx, nullptr, secret, value) == 1;
        if (!ok) rSetLastError(ctx, NTE_BAD_KEY);
    }
    KeyMaterial *prfKey = nullptr;
    if (ok) {
        prfKey = CreateUserKeyMaterial(ctx, generator, value, block, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
        if (prfKey == nullptr) rSetLastError(ctx, NTE_NO_MEMORY);
    }
    zt::SecureWipe(value, sizeof value);
    return prfKey;
}

BOOL calculate_prf(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *secret, ALG_ID digest,
                   KV_DATA_PIECE *scratch, const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD length) {
    ScopedHash hmac(ctx, PrfHmac(ctx, container, secret, digest));
    if (hmac.get() == nullptr) return FALSE;
    const DWORD h = BlockOutput(digest);
    BYTE a[kMaxBlockOutput];
    scratch[0] = {h, a};
    for (DWORD i = 0; i < count; ++i) scratch[i + 1] = pieces[i];
    // A(1) = HMAC(label || seed); each block is HMAC(A(i) || label || seed), then A(i+1) = HMAC(A(i)).
    bool ok = HmacOver(ctx, hmac.get(), pieces, count, a, h);
    DWORD done = 0;
    while (ok && length - done > h) {
        ok =
            HmacOver(ctx, hmac.get(), scratch, count + 1, out + done, h) && HmacOver(ctx, hmac.get(), scratch, 1, a, h);
        done += h;
    }
    if (ok) {
        ok = HmacOver(ctx, hmac.get(), scratch, count + 1, a, h);
        if (ok) std::memcpy(out + done, a, length - done);
    }
    zt::SecureWipe(a, sizeof a);
    if (!ok) zt::SecureWipe(out, length);
    return ok ? TRUE : FALSE;
}

BOOL PRF_COMMON(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *secret, ALG_ID digest,
                const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD length) {
    auto *scratch = static_cast<KV_DATA_PIECE *>(rAllocMemory(ctx, (count + 1) * sizeof(KV_DATA_PIECE), KV_POOL_DATA));
    if (scratch == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    bool ok;
    if (digest != CALG_TLS_PRF_MD5_SHA1) {
        ok = calculate_prf(ctx, container, secret, digest, scratch, pieces, count, out, length) != FALSE;
    } else {
        // RFC 2246: S1 the first and S2 the last half of the secret (sharing the middle byte of an odd one).
        PRSGenerator *generator = SessionKeyGenerator(ctx, container);
        const DWORD n = KeyLength(secret);
        const DWORD half = (n + 1) / 2;
        KeyMaterial *s1 = SecretPart(ctx, generator, secret, 0, half);
        KeyMaterial *s2 = SecretPart(ctx, generator, secret, n / 2, half);
        zt::SecretBytes sha1 = zt::provider::PoolSecret(ctx, length, KV_POOL_DATA);
        ok = s1 != nullptr && s2 != nullptr && sha1;
        if (!ok) rSetLastError(ctx, NTE_NO_MEMORY);
        ok = ok && calculate_prf(ctx, container, s1, CALG_MD5, scratch, pieces, count, out, length) &&
             calculate_prf(ctx, container, s2, CALG_SHA1, scratch, pieces, count, sha1.data(), length);
        if (ok)
            for (DWORD i = 0; i < length; ++i) out[i] ^= sha1.data()[i];
        sha1.reset();
        DestroyKeyMaterial(ctx, s1);
        DestroyKeyMaterial(ctx, s2);
        if (!ok) zt::SecureWipe(out, length);
    }
    rFreeMemory(ctx, scratch, KV_POOL_DATA);
    return ok ? TRUE : FALSE;
}

BOOL CreateTlsHashState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                        CRYPT_KEY_OBJECT *masterKey) {
    if (!IsMasterKey(masterKey)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (zt::alg::IsTlsKeyBlock(hash->algId)) return CreateKeyBlock(ctx, container, hash, masterKey) ? TRUE : FALSE;
    if (zt::alg::IsTlsPrf(hash->algId)) return CreatePrfObject(ctx, container, hash, masterKey) ? TRUE : FALSE;
    return KVC_REFUSE(ctx, NTE_BAD_ALGID);
}

void DestroyTlsHashState(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    if (hash->state == nullptr) return;
    if (zt::alg::IsTlsKeyBlock(hash->algId)) {
        DestroyKeyMaterial(ctx, static_cast<TlsKeyBlockState *>(hash->state)->block);
        return;
    }
    auto *state = static_cast<TlsPrfState *>(hash->state);
    DestroyKeyMaterial(ctx, state->key);
    DestroyDataBlob(ctx, state->label);
    DestroyDataBlob(ctx, state->seed);
}

BOOL SetTlsPrfParam(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, DWORD param, const BYTE *data) {
    if (!zt::alg::IsTlsPrf(hash->algId)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(data);
    // An empty piece is refused and leaves the one set before in place.
    if (blob == nullptr || blob->cbData == 0 || blob->pbData == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    DataBlob *copy = CreateDataBlob(ctx, blob->pbData, blob->cbData, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
    if (copy == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    auto *state = static_cast<TlsPrfState *>(hash->state);
    DataBlob *&slot = param == HP_TLS1PRF_LABEL ? state->label : state->seed;
    DestroyDataBlob(ctx, slot);
    slot = copy;
    return TRUE;
}

BOOL TlsPrfOutput(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *out, DWORD n) {
    const auto *state = static_cast<const TlsPrfState *>(hash->state);
    if (state->label == nullptr || state->seed == nullptr) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    const KV_DATA_PIECE pieces[2] = {{state->label->length, state->label->data},
                                     {state->seed->length, state->seed->data}};
    return PRF_COMMON(ctx, container, state->key, state->digest, pieces, 2, out, n);
}

const TLS_KEY_SUITE *TlsKeyBlockSuite(const CRYPT_HASH_OBJECT *hash) {
    if (hash == nullptr || hash->state == nullptr || !zt::alg::IsTlsKeyBlock(hash->algId)) return nullptr;
    return &static_cast<const TlsKeyBlockState *>(hash->state)->suite;
}

}  // extern "C"
