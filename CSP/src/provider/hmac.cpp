// Keying hash objects: preparing a key value for an HMAC block and the one-call GOST HMAC. Joined key bytes
// live only in local buffers that are wiped on every path.
#include <algorithm>
#include <cstring>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "hash_state.h"
#include "provider/hmac.h"

using zt::provider::FamilyOf;
using zt::provider::HashFamily;

namespace {

constexpr DWORD kMaxBlock = 64;
constexpr DWORD kGr3411Block = 32;

// A hash object private to one call.
class ScopedHash {
public:
    ScopedHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) : ctx_(ctx), hash_(hash) {}
    ~ScopedHash() { DestroyHash(ctx_, hash_); }
    ScopedHash(const ScopedHash &) = delete;
    ScopedHash &operator=(const ScopedHash &) = delete;
    CRYPT_HASH_OBJECT *get() const { return hash_; }

private:
    _KV_CALL_CTX_ *ctx_;
    CRYPT_HASH_OBJECT *hash_;
};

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
    auto *joined = static_cast<BYTE *>(rAllocMemory(ctx, length, KV_POOL_DATA));
    if (joined == nullptr) {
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
    zt::SecureWipe(joined, length);
    rFreeMemory(ctx, joined, KV_POOL_DATA);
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
        const HashFamily family = FamilyOf(hash->algId);
        if (family != HashFamily::Gr3411 && family != HashFamily::Gr3411_2012) {
            rSetLastError(ctx, NTE_BAD_ALGID);
            return FALSE;
        }
        blockLength = family == HashFamily::Gr3411 ? kGr3411Block : kMaxBlock;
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

DWORD ComputeFullHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const BYTE *data,
                      DWORD dataLength, BYTE *out, DWORD *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (algId == CALG_HMAC) return NTE_BAD_ALGID;
    if (algId == 0x4C02 || algId == 0x8020 || algId == 0x8036) return NTE_BAD_TYPE;
    ScopedHash hash(ctx, CreateHash(ctx, container, algId, nullptr, 0, nullptr));
    if (hash.get() == nullptr) return rGetLastError(ctx);
    const DWORD needed = hash.get()->valueLength;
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
    if (digest != 0x801E && digest != 0x8021 && digest != 0x8022) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return FALSE;
    }
    const DWORD block = digest == 0x801E ? kGr3411Block : kMaxBlock;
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
