// RSA encryption and decryption with the exchange pair: PKCS#1 v1.5, OAEP (SHA-1, MGF1-SHA-1, label) and no
// padding, with the blocks little-endian in the caller's buffer. The padding of a decrypted block is checked in
// constant time: every byte is looked at whatever the block holds, and every bad block fails alike with one code
// after the same work, so that the answer tells nothing of where the block went wrong.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "provider/rsa_keys.h"

#include <algorithm>
#include <cstring>

#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/frame.h"
#include "provider/key_objects.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"

namespace {

constexpr DWORD kSha1 = 20;
constexpr DWORD kOaepOverhead = 2 * kSha1 + 2;  // 42
constexpr DWORD kPkcs1Overhead = 11;

// Masks of all ones or all zeros, from comparisons that do not branch.
inline DWORD IsZeroMask(DWORD x) { return static_cast<DWORD>((static_cast<uint64_t>(x) - 1) >> 32); }
inline DWORD EqualMask(DWORD a, DWORD b) { return IsZeroMask(a ^ b); }
inline DWORD LessMask(DWORD a, DWORD b) { return static_cast<DWORD>((static_cast<uint64_t>(a) - b) >> 63) * ~0u; }
inline DWORD Select(DWORD mask, DWORD a, DWORD b) { return (a & mask) | (b & ~mask); }

void Reverse(BYTE *data, DWORD n) { std::reverse(data, data + n); }

bool Random(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *out, DWORD length) {
    return PRSGMakeRandom(ctx, SessionKeyGenerator(ctx, container), out, length, 0) != FALSE;
}

// The checks both directions make of the key and the call.
bool KeyUsable(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD permission,
               const char *trace) {
    if (key == nullptr || key->header.algId != CALG_RSA_KEYX || !CompleteUserKey(ctx, container, key))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    if (part == nullptr || part->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((key->flags & permission) == 0) return KVC_REFUSE(ctx, NTE_PERM, "%s", trace);
    return true;
}

// OAEP encoding of data into an n-byte block (big-endian).
bool EncodeOaep(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_RSA_KEY *part, const BYTE *data,
                DWORD length, BYTE *block, DWORD n) {
    const DWORD dbLength = n - kSha1 - 1;
    BYTE *seed = block + 1;
    BYTE *db = block + 1 + kSha1;
    std::memset(block, 0, n);
    bool ok = SHA1_(ctx, part->label, part->labelLength, db) != FALSE;
    db[dbLength - length - 1] = 0x01;
    std::memcpy(db + dbLength - length, data, length);
    ok = ok && Random(ctx, container, seed, kSha1);
    zt::SecretBytes mask = zt::provider::PoolSecret(ctx, dbLength, KV_POOL_DATA);
    ok = ok && mask.data() != nullptr && MGF1(ctx, seed, kSha1, mask.data(), dbLength);
    if (ok)
        for (DWORD i = 0; i < dbLength; ++i) db[i] ^= mask.data()[i];
    BYTE seedMask[kSha1];
    ok = ok && MGF1(ctx, db, dbLength, seedMask, kSha1);
    if (ok)
        for (DWORD i = 0; i < kSha1; ++i) seed[i] ^= seedMask[i];
    return ok;
}

bool EncodePkcs1(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *data, DWORD length, BYTE *block,
                 DWORD n) {
    const DWORD padding = n - length - 3;
    block[0] = 0;
    block[1] = 2;
    BYTE *random = block + 2;
    if (!Random(ctx, container, random, padding)) return false;
    for (DWORD i = 0; i < padding; ++i) {
        while (random[i] == 0)
            if (!Random(ctx, container, random + i, 1)) return false;
    }
    block[2 + padding] = 0;
    std::memcpy(block + 3 + padding, data, length);
    return true;
}

// The result of a padding check: where the data starts and whether the block was good (all ones) or not.
struct Decoded {
    DWORD start;
    DWORD good;
};

// PKCS#1 v1.5 type 2: 00 02, at least eight non-zero bytes, 00, data. One pass over the whole block.
Decoded DecodePkcs1(const BYTE *block, DWORD n) {
    DWORD good = EqualMask(block[0], 0) & EqualMask(block[1], 2);
    DWORD found = 0, separator = 0;
    for (DWORD i = 2; i < n; ++i) {
        const DWORD zero = IsZeroMask(block[i]);
        separator = Select(~found & zero, i, separator);
        found |= zero;
    }
    good &= found;
    good &= ~LessMask(separator, 2 + 8);
    return {separator + 1, good};
}

// OAEP with SHA-1: 00, masked seed, masked DB; DB = lHash, zeros, 01, data. The seed and DB are unmasked into
// the work area and every byte of DB is looked at.
Decoded DecodeOaep(_KV_CALL_CTX_ *ctx, const CRYPT_RSA_KEY *part, BYTE *block, DWORD n, bool *failed) {
    const DWORD dbLength = n - kSha1 - 1;
    BYTE *seed = block + 1;
    BYTE *db = block + 1 + kSha1;
    BYTE seedMask[kSha1], lHash[kSha1];
    const zt::WipeOnExit wipeSeedMask(seedMask);
    zt::SecretBytes mask = zt::provider::PoolSecret(ctx, dbLength, KV_POOL_DATA);
    if (mask.data() == nullptr || !MGF1(ctx, db, dbLength, seedMask, kSha1)) {
        *failed = true;
        return {0, 0};
    }
    for (DWORD i = 0; i < kSha1; ++i) seed[i] ^= seedMask[i];
    if (!MGF1(ctx, seed, kSha1, mask.data(), dbLength) || !SHA1_(ctx, part->label, part->labelLength, lHash)) {
        *failed = true;
        return {0, 0};
    }
    for (DWORD i = 0; i < dbLength; ++i) db[i] ^= mask.data()[i];
    DWORD good = IsZeroMask(block[0]);
    DWORD diff = 0;
    for (DWORD i = 0; i < kSha1; ++i) diff |= static_cast<DWORD>(lHash[i] ^ db[i]);
    good &= IsZeroMask(diff);
    // After lHash: zero bytes, then the first non-zero byte must be 0x01.
    DWORD found = 0, one = 0;
    for (DWORD i = kSha1; i < dbLength; ++i) {
        const DWORD nonZero = ~IsZeroMask(db[i]);
        const DWORD first = ~found & nonZero;
        one = Select(first, i, one);
        good &= ~first | EqualMask(db[i], 1);
        found |= nonZero;
    }
    good &= found;
    return {1 + kSha1 + one + 1, good};
}

}  // namespace

extern "C" {

BOOL SHA1_(_KV_CALL_CTX_ *ctx, const BYTE *data, DWORD length, BYTE *out) {
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, sizeof(SHA_CTX), KV_POOL_DATA);
    if (!held) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    auto *state = reinterpret_cast<SHA_CTX *>(held.data());
    static const BYTE kNone = 0;
    const bool ok = SHA1_Init(state) == 1 && SHA1_Update(state, data != nullptr ? data : &kNone, length) == 1 &&
                    SHA1_Final(out, state) == 1;
    held.reset();
    return ok ? TRUE : KVC_REFUSE(ctx, NTE_FAIL);
}

BOOL MGF1(_KV_CALL_CTX_ *ctx, const BYTE *seed, DWORD seedLength, BYTE *out, DWORD outLength) {
    if (outLength == 0) return TRUE;
    if (seed == nullptr || seedLength == 0 || out == nullptr) return FALSE;
    zt::SecretBytes input = zt::provider::PoolSecret(ctx, seedLength + 4, KV_POOL_DATA);
    if (input.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memcpy(input.data(), seed, seedLength);
    BYTE digest[kSha1];
    bool ok = true;
    for (DWORD counter = 0, done = 0; ok && done < outLength; ++counter) {
        BYTE *c = input.data() + seedLength;
        c[0] = static_cast<BYTE>(counter >> 24);
        c[1] = static_cast<BYTE>(counter >> 16);
        c[2] = static_cast<BYTE>(counter >> 8);
        c[3] = static_cast<BYTE>(counter);
        ok = SHA1_(ctx, input.data(), seedLength + 4, digest) != FALSE;
        const DWORD take = std::min(kSha1, outLength - done);
        if (ok) std::memcpy(out + done, digest, take);
        done += take;
    }
    zt::SecureWipe(digest, sizeof digest);
    return ok ? TRUE : FALSE;
}

BOOL EncryptRsa(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                BOOL final, DWORD flags, BYTE *buffer, DWORD *length, DWORD bufferLength) {
    if (!KeyUsable(ctx, container, key, CRYPT_KEY_PERM_ENCRYPT, "PermitEncrypt")) return FALSE;
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (!final || (flags != 0 && flags != CRYPT_RSA_OAEP)) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    const DWORD n = key->keyLength;
    const bool oaep = flags == CRYPT_RSA_OAEP;
    DWORD room;
    if (oaep)
        room = n > kOaepOverhead ? n - kOaepOverhead : 0;
    else if (part->padding == RSA_PAD_PKCS1)
        room = n > kPkcs1Overhead ? n - kPkcs1Overhead : 0;
    else if (part->padding == RSA_PAD_NONE)
        room = n;
    else
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (*length > room) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (buffer == nullptr) {
        *length = n;
        return TRUE;
    }
    if (bufferLength < n) {
        *length = n;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    zt::SecretBytes block = zt::provider::PoolSecret(ctx, n, KV_POOL_DATA);
    if (block.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    bool ok;
    if (oaep) {
        ok = EncodeOaep(ctx, container, part, buffer, *length, block.data(), n);
    } else if (part->padding == RSA_PAD_PKCS1) {
        ok = EncodePkcs1(ctx, container, buffer, *length, block.data(), n);
    } else {
        std::memset(block.data(), 0, n - *length);
        std::memcpy(block.data() + n - *length, buffer, *length);
        ok = true;
    }
    if (!ok) return KVC_REFUSE(ctx, NTE_FAIL);
    if (hash != nullptr && !HashData(ctx, hash, block.data(), n)) return FALSE;
    if (!RsaExptmod(ctx, part->key, block.data(), n, FALSE)) return KVC_REFUSE(ctx, NTE_FAIL);
    Reverse(block.data(), n);
    std::memcpy(buffer, block.data(), n);
    *length = n;
    return TRUE;
}

BOOL DecryptRsa(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                BOOL final, DWORD flags, BYTE *buffer, DWORD *length) {
    if (!KeyUsable(ctx, container, key, CRYPT_KEY_PERM_DECRYPT, "PermitDecrypt")) return FALSE;
    if (length == nullptr || (buffer == nullptr && *length != 0)) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    CRYPT_RSA_KEY *part = RsaPartOf(key);
    const DWORD n = key->keyLength;
    if (*length != n) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!final || (flags != 0 && flags != CRYPT_RSA_OAEP)) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    const bool oaep = flags == CRYPT_RSA_OAEP;
    if (oaep && n <= kOaepOverhead - 1) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!oaep && part->padding != RSA_PAD_PKCS1 && part->padding != RSA_PAD_NONE) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    zt::SecretBytes block = zt::provider::PoolSecret(ctx, n, KV_POOL_DATA);
    if (block.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memcpy(block.data(), buffer, n);
    Reverse(block.data(), n);
    if (!RsaExptmod(ctx, part->key, block.data(), n, TRUE)) return KVC_REFUSE(ctx, NTE_FAIL);
    // The hash object takes the block whatever the padding check finds.
    if (hash != nullptr && !HashData(ctx, hash, block.data(), n)) return KVC_REFUSE(ctx, NTE_FAIL);
    if (!oaep && part->padding == RSA_PAD_NONE) {
        DWORD skip = 0;
        while (skip < n && block.data()[skip] == 0) ++skip;
        std::memcpy(buffer, block.data() + skip, n - skip);
        *length = n - skip;
        return TRUE;
    }
    bool failed = false;
    const Decoded decoded = oaep ? DecodeOaep(ctx, part, block.data(), n, &failed) : DecodePkcs1(block.data(), n);
    if (failed) return KVC_REFUSE(ctx, NTE_FAIL);
    if (decoded.good != ~0u) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD dataLength = n - decoded.start;
    std::memcpy(buffer, block.data() + decoded.start, dataLength);
    *length = dataLength;
    return TRUE;
}

}  // extern "C"
