// RSA signature blocks and their use: PKCS#1 v1.5 with the DigestInfo or the bare hash, and X9.31 with SHA-1, one
// block per value of the hash object; signing with the private exponentiation and verifying with the public one.
// Signatures are little-endian.
// OpenSSL first (through the hash state): its names collide with the CryptoAPI header's.
#include "provider/hash_state.h"
#include "provider/rsa_keys.h"

#include <algorithm>
#include <cstring>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/frame.h"
#include "provider/hash.h"
#include "provider/pool_secret.h"

namespace {

constexpr DWORD kNoHashOid = 1;
constexpr DWORD kX931 = 4;
constexpr DWORD kPkcs1Overhead = 11;
constexpr DWORD kMaxHash = 64;
constexpr DWORD kModulusTooShort = NTE_INVALID_PARAMETER;

struct DigestPrefix {
    ALG_ID algId;
    DWORD hashLength;
    BYTE length;
    BYTE der[19];
};

// The DER of DigestInfo up to the hash value: SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING }.
constexpr DigestPrefix kPrefixes[] = {
    {CALG_MD2,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
    {CALG_MD4,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10}},
    {CALG_MD5,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {CALG_SHA1, 20, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {CALG_SHA_256,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20}},
    {CALG_SHA_384,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30}},
    {CALG_SHA_512,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40}},
    {CALG_SHA_224,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04,
      0x1c}},
};

const DigestPrefix *PrefixOf(ALG_ID algId) {
    for (const DigestPrefix &p : kPrefixes)
        if (p.algId == algId) return &p;
    return nullptr;
}

// One block of n bytes (big-endian) for one hash value.
bool PadOne(_KV_CALL_CTX_ *ctx, ALG_ID algId, DWORD flags, const BYTE *value, DWORD valueLength, BYTE *block, DWORD n) {
    if (flags == kX931) {
        if (n < valueLength + 4) return KVC_REFUSE(ctx, kModulusTooShort);
        block[0] = 0x6B;
        std::memset(block + 1, 0xBB, n - valueLength - 4);
        block[n - valueLength - 3] = 0xBA;
        std::memcpy(block + n - valueLength - 2, value, valueLength);
        block[n - 2] = 0x33;
        block[n - 1] = 0xCC;
        return true;
    }
    const DigestPrefix *prefix = flags == kNoHashOid || algId == CALG_SSL3_SHAMD5 ? nullptr : PrefixOf(algId);
    const DWORD t = (prefix != nullptr ? prefix->length : 0) + valueLength;
    if (n < t + kPkcs1Overhead) return KVC_REFUSE(ctx, kModulusTooShort);
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, n - t - 3);
    block[n - t - 1] = 0x00;
    if (prefix != nullptr) std::memcpy(block + n - t, prefix->der, prefix->length);
    std::memcpy(block + n - valueLength, value, valueLength);
    return true;
}

}  // namespace

extern "C" {

BYTE *InitRSASignState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                       const wchar_t *description, DWORD flags, DWORD n, DWORD *blocks) {
    const ALG_ID algId = hash->algId;
    if (algId != CALG_SSL3_SHAMD5 && PrefixOf(algId) == nullptr) {
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    }
    if (flags != 0 && flags != kNoHashOid && flags != kX931) {
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    }
    if (flags == kX931 && algId != CALG_SHA1) {
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    }
    if (description != nullptr && description[0] != 0) {
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    }
    DWORD count = 1, valueLength = kMaxHash;
    BYTE single[kMaxHash];
    const BYTE *values = single;
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        const auto *array = static_cast<const zt::provider::ValueArray *>(hash->state);
        count = array->count;
        valueLength = array->size;
        values = array->values;
    } else if (!GetHashParam_HP_HASHVAL(ctx, container, hash, single, &valueLength)) {
        return nullptr;
    }
    auto *out = static_cast<BYTE *>(rAllocMemory(ctx, n * count, KV_POOL_DATA));
    if (out == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    for (DWORD v = 0; v < count; ++v) {
        if (!PadOne(ctx, algId, flags, values + v * valueLength, valueLength, out + v * n, n)) {
            rFreeMemory(ctx, out, KV_POOL_DATA);
            return nullptr;
        }
    }
    *blocks = count;
    return out;
}

BOOL SignHashRsa(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                 const wchar_t *description, DWORD flags, BYTE *out, DWORD *length) {
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    if (part == nullptr || part->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD n = key->keyLength;
    DWORD blocks = 0;
    BYTE *padded = InitRSASignState(ctx, container, hash, description, flags, n, &blocks);
    if (padded == nullptr) return FALSE;
    const DWORD size = blocks * n;
    const zt::SecretBytes held = zt::provider::AdoptPoolSecret(ctx, padded, size, KV_POOL_DATA);
    BOOL ok = TRUE;
    if (out == nullptr) {
        *length = size;
    } else if (*length < size) {
        *length = size;
        ok = KVC_REFUSE(ctx, ERROR_MORE_DATA);
    } else {
        for (DWORD b = 0; ok && b < blocks; ++b) {
            BYTE *block = padded + b * n;
            ok = RsaExptmod(ctx, part->key, block, n, TRUE);
            std::reverse(block, block + n);
        }
        if (ok) {
            std::memcpy(out, padded, size);
            *length = size;
        }
    }
    return ok;
}

BOOL VerifyRsaSignature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                        const BYTE *signature, DWORD signatureLength, Rsa_key *key, const wchar_t *description,
                        DWORD flags) {
    const DWORD n = RsaModulusBytes(key);
    if (n == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DWORD blocks = 0;
    BYTE *expected = InitRSASignState(ctx, container, hash, description, flags & ~0x40u, n, &blocks);
    if (expected == nullptr) return FALSE;
    const DWORD size = blocks * n;
    BYTE *work = signatureLength == size ? static_cast<BYTE *>(rAllocMemory(ctx, size, KV_POOL_DATA)) : nullptr;
    BOOL ok = work != nullptr || KVC_REFUSE(ctx, signatureLength == size ? NTE_NO_MEMORY : NTE_BAD_SIGNATURE);
    if (ok) {
        std::memcpy(work, signature, size);
        for (DWORD b = 0; ok && b < blocks; ++b) {
            BYTE *block = work + b * n;
            std::reverse(block, block + n);
            ok = RsaExptmod(ctx, key, block, n, FALSE);
            // X9.31 signers send the smaller of s and N - s; a block that does not end in 0xC came from N - s.
            if (ok && (flags & ~0x40u) == kX931 && (block[n - 1] & 0x0F) != 0x0C)
                ok = RsaModulusMinus(ctx, key, block, n);
        }
        if (ok && std::memcmp(work, expected, size) != 0) ok = KVC_REFUSE(ctx, NTE_BAD_SIGNATURE);
        rFreeMemory(ctx, work, KV_POOL_DATA);
    }
    rFreeMemory(ctx, expected, KV_POOL_DATA);
    return ok;
}

}  // extern "C"
