// Keying hash objects: preparing a key value for an HMAC block and the one-call GOST HMAC. Joined key bytes
// live only in local buffers that are wiped on every path.
#include <algorithm>
#include <cstring>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/hmac.h"
#include "provider/key_objects.h"
#include "provider/pool_secret.h"
#include "provider/tls_master.h"

using zt::provider::HashArea;
using zt::provider::HashAreaOf;
using zt::provider::ScopedHash;

namespace {

constexpr DWORD kMaxBlock = 64;
constexpr DWORD kGr3411Block = 32;

DWORD KeyLength(const KeyMaterial *key) { return key->keyShare->length; }

// Only the additive and XOR masks can be joined without the group order.
bool JoinKey(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, BYTE *out) {
    if (key->maskType != KEY_MASK_ADD32 && key->maskType != KEY_MASK_ADD2) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    if (!DemaskKeyMaterial(ctx, nullptr, key, out)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    return true;
}

bool Usable(const KeyMaterial *key) { return key != nullptr && key->keyShare != nullptr && key->maskShare != nullptr; }

// The value of a new hash of the digest fed a block and then each piece, read as HP_HASHVAL reads it.
bool HashBlockAndPieces(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID digest, const BYTE *block,
                        DWORD blockLength, const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD *length) {
    ScopedHash hash(ctx, CreateHash(ctx, container, digest, nullptr, 0, nullptr));
    if (hash.get() == nullptr || !HashData(ctx, hash.get(), block, blockLength)) return false;
    for (DWORD i = 0; i < count; ++i)
        if (!HashData(ctx, hash.get(), pieces[i].data, pieces[i].length)) return false;
    return GetHashParam_HP_HASHVAL(ctx, container, hash.get(), out, length) != FALSE;
}

// The master secret of a TLS master key, expanded first when it still is the premaster.
BOOL HashMasterSecret(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                      DWORD flags) {
    CRYPT_MASTER_KEY_DATA *data = MasterKeyData(key);
    if (data == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return FALSE;
    }
    if ((data->flags & TLS_MASTER_EXPANDED) == 0 && !ExpandPremaster(ctx, container, key)) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    if ((hash->flags & CRYPT_HASH_FINAL) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return FALSE;
    }
    return HashKeyMaterial(ctx, hash, data->secret, flags);
}

}  // namespace

extern "C" {

BOOL PrepareHashingKey(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const CRYPT_HASH_OBJECT *hash, DWORD blockLength,
                       BYTE *out) {
    if (!Usable(key)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    const DWORD length = KeyLength(key);
    if (blockLength == 0 || blockLength >= length) return JoinKey(ctx, key, out) ? TRUE : FALSE;
    // RFC 2104: a key longer than the block is replaced by its hash.
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, length, KV_POOL_DATA);
    BYTE *joined = held.data();
    if (!held) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    bool ok = JoinKey(ctx, key, joined);
    if (ok) {
        ScopedHash digest(ctx, DuplicateHash(ctx, nullptr, hash));
        ok = digest.get() != nullptr && zt::provider::RestartHash(ctx, digest.get());
        if (ok) {
            digest.get()->flags &= ~(CRYPT_HASH_FED | CRYPT_HASH_FINAL | CRYPT_HASH_SET_OUTSIDE);
            ok = HashData(ctx, digest.get(), joined, length) != FALSE;
        }
        const BYTE *value = ok ? HashValueArea(ctx, digest.get()) : nullptr;
        ok = value != nullptr;
        if (ok) std::memcpy(out, value, digest.get()->valueLength);
    }
    return ok ? TRUE : FALSE;
}

BOOL HashKeyMaterial(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const KeyMaterial *key, DWORD flags) {
    if ((hash->flags & CRYPT_HASH_FINAL) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return FALSE;
    }
    if (!Usable(key)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    const DWORD length = KeyLength(key);
    const bool block = (flags & (HASH_KEY_INNER_BLOCK | HASH_KEY_OUTER_BLOCK)) != 0;
    DWORD blockLength = 0;
    if (block) {
        const HashArea family = HashAreaOf(hash->algId);
        if (family != HashArea::Gr3411 && family != HashArea::Gr3411_2012) {
            rSetLastError(ctx, NTE_BAD_ALGID);
            return FALSE;
        }
        blockLength = family == HashArea::Gr3411 ? kGr3411Block : kMaxBlock;
    } else if (length > kMaxBlock) {
        rSetLastError(ctx, NTE_BAD_LEN);
        return FALSE;
    }
    BYTE buffer[kMaxBlock] = {};
    bool ok = PrepareHashingKey(ctx, key, hash, blockLength, buffer) != FALSE;
    if (ok) {
        // Only the bytes that hold the prepared key turn round: the key, or its hash when it was longer.
        const DWORD prepared = block && length > blockLength ? std::min(hash->valueLength, blockLength) : length;
        if ((flags & HASH_KEY_STORED_ORDER) == 0) std::reverse(buffer, buffer + prepared);
        const BYTE pad = (flags & HASH_KEY_INNER_BLOCK) != 0 ? HMAC_INNER_PAD : HMAC_OUTER_PAD;
        if (block)
            for (DWORD i = 0; i < blockLength; ++i) buffer[i] ^= pad;
        ok = HashData(ctx, hash, buffer, block ? blockLength : length) != FALSE;
    }
    zt::SecureWipe(buffer, sizeof buffer);
    return ok ? TRUE : FALSE;
}

BOOL HashInternalSessionKey(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key, DWORD flags) {
    // The agreed key is hashed only through its own agreement code.
    if (key == nullptr || !zt::alg::IsGostSecret(key->header.algId)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    if ((hash->flags & CRYPT_HASH_FINAL) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return FALSE;
    }
    const KeyMaterial *value = zt::provider::SessionKeyValue(key);
    if (value == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    return HashKeyMaterial(ctx, hash, value, flags);
}

BOOL HashForeignSessionKey(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const KeyMaterial *key, DWORD flags,
                           const HMAC_INFO *info) {
    if (flags != 0 && (flags & HASH_KEY_STORED_ORDER) == 0) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
        return FALSE;
    }
    if ((hash->flags & CRYPT_HASH_FINAL) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return FALSE;
    }
    if (!Usable(key)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    const DWORD keyLength = KeyLength(key);
    const DWORD block = info != nullptr ? getHashBlockSize(info->HashAlgid) : 0;
    if (info != nullptr && block == 0) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return FALSE;
    }
    const BYTE *pad = nullptr;
    if (info != nullptr) {
        if ((flags & HASH_KEY_INNER_BLOCK) != 0) {
            pad = info->pbInnerString;
        } else if ((flags & HASH_KEY_OUTER_BLOCK) != 0) {
            pad = info->pbOuterString;
        } else {
            rSetLastError(ctx, NTE_BAD_FLAGS);
            return FALSE;
        }
    }
    const DWORD length = info != nullptr ? block : keyLength;
    const DWORD room = std::max(length, kMaxBlock);
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, room, KV_POOL_DATA);
    BYTE *buffer = held.data();
    if (!held) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    bool ok = PrepareHashingKey(ctx, key, hash, block, buffer) != FALSE;
    if (ok) {
        if ((flags & HASH_KEY_STORED_ORDER) == 0) std::reverse(buffer, buffer + length);
        if (pad != nullptr)
            for (DWORD i = 0; i < length; ++i) buffer[i] ^= pad[i];
        ok = HashData(ctx, hash, buffer, length) != FALSE;
    }
    return ok ? TRUE : FALSE;
}

BOOL HashSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                    DWORD flags) {
    if (hash == nullptr || key == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    const ALG_ID algId = key->header.algId;
    if (zt::alg::IsForeignSessionKey(algId)) {
        const KeyMaterial *value = zt::provider::SessionKeyValue(key);
        if (value == nullptr) {
            rSetLastError(ctx, NTE_BAD_KEY);
            return FALSE;
        }
        return HashForeignSessionKey(ctx, hash, value, flags, nullptr);
    }
    if (algId == CALG_TLS1_MASTER) return HashMasterSecret(ctx, container, hash, key, flags);
    // Agreed keys are hashed once their own layer exists.
    if (!zt::alg::IsGostSecret(algId)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return FALSE;
    }
    if (!CompleteUserKey(ctx, container, key)) return FALSE;
    if (hash->algId == CALG_UEC_GATHER_HASH) return zt::provider::HashUecComponent(ctx, container, hash, key);
    return HashInternalSessionKey(ctx, hash, key, flags);
}

DWORD ComputeFullKeyHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *key, ALG_ID keyAlgId,
                         CRYPT_PARAMS *params, BYTE *out, DWORD *length) {
    (void)params;
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    const bool gost = keyAlgId == CALG_G28147 || keyAlgId == CALG_GR3412_2015_M || keyAlgId == CALG_GR3412_2015_K;
    if (!gost && !zt::alg::IsForeignSessionKey(keyAlgId)) return NTE_BAD_ALGID;
    constexpr DWORD kValueBytes = 32;
    if (out == nullptr || *length < kValueBytes) {
        const bool query = out == nullptr;
        *length = kValueBytes;
        return query ? 0 : ERROR_MORE_DATA;
    }
    ScopedHash hash(ctx, CreateHash(ctx, container, gost ? CALG_GR3411_2012_256 : CALG_SHA_256, nullptr, 0, nullptr));
    if (hash.get() == nullptr) return rGetLastError(ctx);
    // The key's bytes last byte first, as HashSessionKey hashes them without flags.
    const BOOL hashed =
        gost ? HashKeyMaterial(ctx, hash.get(), key, 0) : HashForeignSessionKey(ctx, hash.get(), key, 0, nullptr);
    if (!hashed) return rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL;
    return GetHashParam_HP_HASHVAL(ctx, container, hash.get(), out, length) ? 0 : rGetLastError(ctx);
}

DWORD ComputeFullHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const BYTE *data,
                      DWORD dataLength, BYTE *out, DWORD *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (algId == CALG_HMAC) return NTE_BAD_ALGID;
    if (algId == CALG_SCHANNEL_MASTER_HASH || algId == CALG_TLS_KEY_BLOCK_GR3411 ||
        algId == CALG_TLS_KEY_BLOCK_2012_256)
        return NTE_BAD_TYPE;
    ScopedHash hash(ctx, CreateHash(ctx, container, algId, nullptr, 0, nullptr));
    if (hash.get() == nullptr) return rGetLastError(ctx);
    // The derivation objects have no value of their own length.
    const DWORD needed = zt::provider::IsOutputOnly(algId) ? 0 : hash.get()->valueLength;
    if (data == nullptr || *length < needed) {
        const bool enough = data == nullptr;
        *length = needed;
        return enough ? 0 : ERROR_MORE_DATA;
    }
    if (!HashData(ctx, hash.get(), data, dataLength)) return rGetLastError(ctx);
    return GetHashParam_HP_HASHVAL(ctx, container, hash.get(), out, length) ? 0 : rGetLastError(ctx);
}

BOOL GOSTR3411_HMAC(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *key, ALG_ID digest,
                    const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD *length) {
    if (digest != CALG_GR3411 && digest != CALG_GR3411_2012_256 && digest != CALG_GR3411_2012_512) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return FALSE;
    }
    const DWORD block = digest == CALG_GR3411 ? kGr3411Block : kMaxBlock;
    if (!Usable(key)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    if (KeyLength(key) > block) {
        rSetLastError(ctx, NTE_BAD_LEN);
        return FALSE;
    }
    // K, K xor ipad, K xor opad, then the inner value.
    BYTE buffer[4 * kMaxBlock] = {};
    BYTE *k = buffer, *inner = buffer + block, *outer = buffer + 2 * block, *innerValue = buffer + 3 * block;
    bool ok = JoinKey(ctx, key, k);
    if (ok) {
        for (DWORD i = 0; i < block; ++i) {
            inner[i] = static_cast<BYTE>(k[i] ^ HMAC_INNER_PAD);
            outer[i] = static_cast<BYTE>(k[i] ^ HMAC_OUTER_PAD);
        }
        zt::SecureWipe(k, block);
        DWORD innerLength = kMaxBlock;
        ok = HashBlockAndPieces(ctx, container, digest, inner, block, pieces, count, innerValue, &innerLength);
        const KV_DATA_PIECE value{innerLength, innerValue};
        ok = ok && HashBlockAndPieces(ctx, container, digest, outer, block, &value, 1, out, length);
    }
    zt::SecureWipe(buffer, sizeof buffer);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
