// Key derivation: the GOST R 34.11-2012 256 diversification KDF on a cipher context's key and PBKDF2 over
// the GOST and foreign HMAC objects. Derived bytes and joined passwords live in local buffers wiped on every
// path.
#include <algorithm>
#include <cstring>

#include <gost/ccontext.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/hmac.h"
#include "provider/kdf.h"

using namespace zt::provider;

namespace {

constexpr DWORD kHalf = 32;
constexpr BYTE kDefaultLabel[4] = {0x26, 0xBD, 0xB8, 0x78};
constexpr BYTE kPlainLength[2] = {0x01, 0x00};

// A number big-endian in the last `bytes` bytes of four.
void BigEndian(DWORD value, BYTE out[4]) {
    for (int k = 3; k >= 0; --k, value >>= 8) out[k] = static_cast<BYTE>(value);
}

DWORD BytesOf(DWORD value) {
    DWORD bytes = 1;
    while (bytes < 4 && (value >> (8 * bytes)) != 0) ++bytes;
    return bytes;
}

// Writes the derived value into the key share under the key's mask: XOR or additive per 32-bit word.
void WriteKey(KeyMaterial *key, const BYTE *value) {
    BYTE *k = key->keyShare->data;
    const BYTE *m = key->maskShare->data;
    const DWORD n = key->keyShare->length;
    if (key->maskType == KEY_MASK_ADD2) {
        for (DWORD i = 0; i < n; ++i) k[i] = static_cast<BYTE>(value[i] ^ m[i]);
    } else {
        for (DWORD i = 0; i + 4 <= n; i += 4) {
            DWORD v, mask;
            std::memcpy(&v, value + i, 4);
            std::memcpy(&mask, m + i, 4);
            v += mask;
            std::memcpy(k + i, &v, 4);
        }
    }
    CheckKeyMaterial(key);
}

// The object that computes the PRF: a GOST HMAC keyed by bytes, or CALG_HMAC over the digest.
CRYPT_HASH_OBJECT *PrfObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID prf, const BYTE *password,
                             DWORD passwordLength) {
    ALG_ID byBytes = 0;
    switch (prf) {
    case CALG_GR3411_HMAC:
        byBytes = CALG_GR3411_HMAC_KEY_VALUE;
        break;
    case CALG_GR3411_2012_256_HMAC:
        byBytes = CALG_GR3411_2012_256_HMAC_KEY_VALUE;
        break;
    case CALG_GR3411_2012_512_HMAC:
        byBytes = CALG_GR3411_2012_512_HMAC_KEY_VALUE;
        break;
    case CALG_SHA1:
    case CALG_SHA_256:
    case CALG_SHA_384:
    case CALG_SHA_512:
    case CALG_SHA_224:
        return CreateForeignHmacWithPassword(ctx, container, prf, password, passwordLength);
    default:
        return nullptr;
    }
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, container, byBytes, nullptr, 0, nullptr);
    if (hash == nullptr) return nullptr;
    const CRYPT_DATA_BLOB blob{passwordLength, const_cast<BYTE *>(password)};
    if (SetHmacKeyValue(ctx, container, hash, &blob)) return hash;
    const DWORD code = rGetLastError(ctx);
    DestroyHash(ctx, hash);
    rSetLastError(ctx, code);
    return nullptr;
}

// One HMAC of the PRF object over the pieces, after a restart.
bool Prf(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *a, DWORD aLength, const BYTE *b, DWORD bLength,
         BYTE *out) {
    if (!RestartHash(ctx, hash)) return false;
    hash->flags &= ~(CRYPT_HASH_FED | CRYPT_HASH_FINAL);
    DWORD length = hash->valueLength;
    return HashData(ctx, hash, a, aLength) && (bLength == 0 || HashData(ctx, hash, b, bLength)) &&
           GetHashParam_HP_HASHVAL(ctx, nullptr, hash, out, &length);
}

}  // namespace

extern "C" {

BOOL DiversKeyMaterialWithKDF(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CContext *context,
                              const KeyMaterial *hmacKey, const BYTE *seed, DWORD seedLength, const BYTE *label,
                              DWORD labelLength, DWORD i, DWORD R, DWORD L) {
    const bool tree = i != 0 || R != 0 || L != 0;
    if (tree && (i == 0 || R == 0 || L == 0 || R > 4)) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (context == nullptr || context->key == nullptr || context->key->keyShare == nullptr ||
        context->key->maskShare == nullptr || hmacKey == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    KeyMaterial *key = context->key;
    const DWORD n = key->keyShare->length;
    // Only the additive and XOR masks can take a new value without the group order; only the tree form
    // makes enough bytes for a 64-byte key.
    if (key->maskType != KEY_MASK_ADD32 && key->maskType != KEY_MASK_ADD2) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((n != kHalf && n != 2 * kHalf) || (!tree && n != kHalf)) return KVC_REFUSE(ctx, NTE_BAD_LEN);

    BYTE counter[4], lengthBytes[4];
    const BYTE zero = 0;
    BigEndian(L, lengthBytes);
    const DWORD lBytes = tree ? BytesOf(L) : 2;
    const BYTE *lPiece = tree ? lengthBytes + 4 - lBytes : kPlainLength;
    const BYTE *labelPiece = label != nullptr ? label : tree ? nullptr : kDefaultLabel;
    const DWORD labelBytes = label != nullptr ? labelLength : tree ? 0 : sizeof kDefaultLabel;

    BYTE work[2 * kHalf] = {};
    bool ok = true;
    const DWORD blocks = n / kHalf;
    for (DWORD b = 0; b < blocks && ok; ++b) {
        const DWORD index = tree ? (n == 2 * kHalf ? 2 * i - 1 + b : i) : 1;
        BigEndian(index, counter);
        const DWORD cBytes = tree ? R : 1;
        const KV_DATA_PIECE pieces[5] = {
            {cBytes, counter + 4 - cBytes}, {labelBytes, labelPiece}, {1, &zero}, {seedLength, seed}, {lBytes, lPiece}};
        DWORD length = kHalf;
        ok = GOSTR3411_HMAC(ctx, container, hmacKey, CALG_GR3411_2012_256, pieces, 5, work + b * kHalf, &length) !=
             FALSE;
    }
    if (ok) {
        WriteKey(key, work);
        // A GOST 28147-89 context given a label starts its IV at the head of the KDF input.
        if (label != nullptr && context->algId == CALG_G28147) {
            BYTE input[8] = {};
            DWORD filled = 0;
            BigEndian(tree ? (n == 2 * kHalf ? 2 * i - 1 : i) : 1, counter);
            const DWORD cBytes = tree ? R : 1;
            auto put = [&](const BYTE *p, DWORD len) {
                for (DWORD k = 0; k < len && filled < sizeof input; ++k) input[filled++] = p[k];
            };
            put(counter + 4 - cBytes, cBytes);
            put(label, labelLength);
            put(&zero, 1);
            if (seed != nullptr) put(seed, seedLength);
            put(lPiece, lBytes);
            std::memcpy(context->iv, input, sizeof input);
        }
        // The new key starts a new load account and is free of the old key's limits.
        if (!context->derivedKey && context->segmentLength != 0)
            context->loadBlocks += (context->processed + context->segmentLength - 1) / context->segmentLength;
        context->derivedKey = 1;
    }
    zt::SecureWipe(work, sizeof work);
    return ok ? TRUE : FALSE;
}

BOOL DiversKDF(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CContext *context, const BYTE *seed, DWORD seedLength,
               const BYTE *label, DWORD labelLength, DWORD i, DWORD R, DWORD L) {
    if (context == nullptr || context->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    // The HMAC is keyed by the value being replaced: it works on a copy.
    KeyMaterial *hmacKey = DuplicateKeyMaterial_(ctx, GeneratorFor(ctx, container), context->key, 0);
    if (hmacKey == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    const BOOL ok =
        DiversKeyMaterialWithKDF(ctx, container, context, hmacKey, seed, seedLength, label, labelLength, i, R, L);
    DestroyKeyMaterial(ctx, hmacKey);
    return ok;
}

BOOL PBKDF2(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID prf, const BYTE *password, DWORD passwordLength,
            const BYTE *salt, DWORD saltLength, DWORD iterations, BYTE *out, DWORD outLength) {
    if (outLength == 0) return TRUE;
    ScopedHash hash(ctx, PrfObject(ctx, container, prf, password, passwordLength));
    if (hash.get() == nullptr) return FALSE;
    const DWORD h = hash.get()->valueLength;
    BYTE t[64], u[64], counter[4];
    bool ok = true;
    for (DWORD j = 1, done = 0; ok && done < outLength; ++j) {
        BigEndian(j, counter);
        ok = Prf(ctx, hash.get(), salt, saltLength, counter, sizeof counter, u);
        if (ok) std::memcpy(t, u, h);
        for (DWORD c = 2; ok && c <= iterations; ++c) {
            ok = Prf(ctx, hash.get(), u, h, nullptr, 0, u);
            for (DWORD k = 0; ok && k < h; ++k) t[k] ^= u[k];
        }
        if (!ok) break;
        const DWORD take = std::min(h, outLength - done);
        std::memcpy(out + done, t, take);
        done += take;
    }
    zt::SecureWipe(t, sizeof t);
    zt::SecureWipe(u, sizeof u);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
