// The keyed and output-only hash objects beside the GOST HMACs: CALG_HMAC, the MACs over foreign ciphers
// (CBC-MAC, retail MAC, CMAC), the MACs over GOST keys (GOST 28147-89 imitation, GOST R 34.13 MAC, the MGM
// tag), PBKDF2, the feedback KDF and the way to the TLS objects: creation with their keys, data, value, restart, duplication and end.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include <capi/algorithms.h>
#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/keyprep.h>
#include <gost/masking.h>
#include <gost/meshing.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/block_encrypt.h"
#include "provider/hmac.h"
#include "provider/kdf.h"
#include "provider/key_objects.h"
#include "provider/tls_master.h"

using namespace zt::provider;

namespace {

constexpr DWORD kNoLoadCheckFlag = 0x10;
constexpr DWORD kPbkdf2Iterations = 2000;

// The key a GOST MAC takes: of the given ids, with key material and no operation under way.
bool UsableGostKey(const CRYPT_KEY_OBJECT *key, std::initializer_list<ALG_ID> ids) {
    GostKeyParts parts{};
    return key != nullptr && AlgIdOneOf(ids, key->header.algId) && GostKeyPartsOf(key, &parts) &&
           parts.context->key != nullptr && parts.operationInProgress == 0;
}

bool UsableForeignKey(const CRYPT_KEY_OBJECT *key, std::initializer_list<ALG_ID> ids) {
    const EvpKey *part = key != nullptr && AlgIdOneOf(ids, key->header.algId) ? ForeignKeyOf(key) : nullptr;
    return part != nullptr && part->key != nullptr && (part->state & 1u) == 0;
}

DWORD BlockOf(ALG_ID keyAlgId) {
    switch (keyAlgId) {
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
    case CALG_GR3412_2015_K:
        return 16;
    default:
        return 8;
    }
}

// ---- CALG_HMAC ----

bool CreateForeignHmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                       CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || !zt::alg::IsForeignSessionKey(key->header.algId)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    auto *hmac = NewState<ForeignHmac>(ctx);
    if (hmac == nullptr) return false;
    hash->state = hmac;
    hash->valueLength = 0;
    hmac->key = DuplicateHeldKey(ctx, container, key);
    if (hmac->key == nullptr) rSetLastError(ctx, NTE_FAIL);
    return hmac->key != nullptr;
}

void EndForeignHmac(_KV_CALL_CTX_ *ctx, ForeignHmac *hmac) {
    ForeignDigestEnd(ctx, &hmac->running);
    ForeignDigestEnd(ctx, &hmac->inner);
    ForeignDigestEnd(ctx, &hmac->outer);
    DestroyHeldKey(ctx, hmac->key);
    DestroyKeyMaterial(ctx, hmac->keyValue);
    zt::SecureWipe(hmac->value, sizeof hmac->value);
}

bool CopyForeignHmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const ForeignHmac *from, ForeignHmac *to) {
    to->digest = from->digest;
    to->infoSet = from->infoSet;
    std::memcpy(to->value, from->value, sizeof to->value);
    if (!ForeignDigestCopy(ctx, &to->running, &from->running) || !ForeignDigestCopy(ctx, &to->inner, &from->inner) ||
        !ForeignDigestCopy(ctx, &to->outer, &from->outer))
        return false;
    if (from->keyValue != nullptr) {
        to->keyValue = DuplicateKeyMaterial_(ctx, GeneratorFor(ctx, container), from->keyValue, 1);
        if (to->keyValue == nullptr) return false;
    }
    if (from->key != nullptr && (to->key = DuplicateHeldKey(ctx, container, from->key)) == nullptr) return false;
    return true;
}

// ---- MACs over foreign ciphers ----

bool ResetCipherMac(_KV_CALL_CTX_ *ctx, CipherMac *mac, ALG_ID algId) {
    EvpKey *key = mac->key;
    ForeignCipherContext *cipher = &key->cipher;
    zt::SecureWipe(mac->value, sizeof mac->value);
    zt::SecureWipe(cipher->block, sizeof cipher->block);
    zt::SecureWipe(cipher->chain, sizeof cipher->chain);
    cipher->buffered = 0;
    const BYTE zeroIv[FOREIGN_MAX_BLOCK] = {};
    if (algId == CALG_RETAIL_MAC) {
        // The chain runs on the first DES key; the last block takes the whole key.
        const KeyMaterial *material = key->key;
        return ForeignCipherInit(ctx, cipher, Get_EVP_CIPHER(CALG_DES, FOREIGN_MODE_CBC, 0), material->keyShare->data,
                                 material->maskShare->data, 8, zeroIv, 1) != 0;
    }
    return LoadForeignKey(ctx, key, Get_EVP_CIPHER(key->algId, FOREIGN_MODE_CBC, 0), zeroIv) != FALSE;
}

bool CreateCipherMac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                     DWORD flags) {
    const ALG_ID algId = hash->algId;
    bool usable;
    if (algId == CALG_MAC)
        usable = UsableForeignKey(key, {CALG_DES, CALG_3DES, CALG_3DES_112});
    else if (algId == CALG_RETAIL_MAC)
        usable = UsableForeignKey(key, {CALG_3DES, CALG_3DES_112});
    else
        usable = UsableForeignKey(
            key, {CALG_DES, CALG_RC2, CALG_3DES, CALG_3DES_112, CALG_AES_128, CALG_AES_192, CALG_AES_256});
    if (!usable) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    if (algId == CALG_CMAC && flags != 0) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
        return false;
    }
    auto *mac = NewState<CipherMac>(ctx);
    if (mac == nullptr) return false;
    hash->state = mac;
    mac->key = DuplicateEvpKey(ctx, GeneratorFor(ctx, container), ForeignKeyOf(key));
    if (mac->key == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return false;
    }
    hash->valueLength = BlockOf(key->header.algId);
    mac->key->padding = algId == CALG_MAC ? FOREIGN_PAD_PKCS5 : FOREIGN_PAD_ZERO;
    if (!ResetCipherMac(ctx, mac, algId)) {
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    if (algId != CALG_CMAC) return true;
    // CMAC subkeys from the encryption of a zero block.
    BYTE zero[16] = {}, encrypted[16];
    int written = 0;
    const DWORD n = hash->valueLength;
    bool ok = EVP_EncryptUpdate(mac->key->cipher.evp, encrypted, &written, zero, static_cast<int>(n)) == 1 &&
              static_cast<DWORD>(written) == n;
    ok = ok && PrepareCmacDerivedKeyMaterial(ctx, GeneratorFor(ctx, container), encrypted, n, &mac->k1, &mac->k2);
    zt::SecureWipe(encrypted, sizeof encrypted);
    ok = ok && ResetCipherMac(ctx, mac, algId);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

void EndCipherMac(_KV_CALL_CTX_ *ctx, CipherMac *mac) {
    DestroyEvpKey(ctx, mac->key);
    DestroyKeyMaterial(ctx, mac->k1);
    DestroyKeyMaterial(ctx, mac->k2);
    zt::SecureWipe(mac->value, sizeof mac->value);
}

bool CipherMacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    auto *mac = static_cast<CipherMac *>(hash->state);
    ForeignCipherContext *cipher = &mac->key->cipher;
    BYTE out[16] = {};
    DWORD length = sizeof out;
    int ok;
    switch (hash->algId) {
    case CALG_MAC:
        ok = EVP_CBC_MAC_HashFinal(cipher, out, &length, mac->key->padding, nullptr);
        break;
    case CALG_RETAIL_MAC:
        ok = EVP_ANSI_X9_19_HashFinal(ctx, mac->key->algId, mac->key, out, nullptr);
        break;
    default:
        ok = EVP_CmacHashFinal(cipher, mac->k1, mac->k2, out, &length);
        break;
    }
    if (ok) std::memcpy(mac->value, out, sizeof out);
    zt::SecureWipe(out, sizeof out);
    if (!ok) rSetLastError(ctx, NTE_FAIL);
    return ok != 0;
}

// ---- MACs over GOST keys ----

GostKeyParts PartsOf(const GostMac *mac) {
    GostKeyParts parts{};
    if (mac->key != nullptr) GostKeyPartsOf(mac->key, &parts);
    return parts;
}

bool CreateGostMac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                   DWORD flags) {
    const ALG_ID algId = hash->algId;
    bool usable;
    switch (algId) {
    case CALG_G28147_IMIT:
        usable = UsableGostKey(key, {CALG_G28147});
        break;
    case CALG_GR3413_2015_M_IMIT:
        usable = UsableGostKey(key, {CALG_GR3412_2015_M});
        break;
    case CALG_GR3413_2015_K_IMIT:
        usable = UsableGostKey(key, {CALG_GR3412_2015_K});
        break;
    default:
        usable = UsableGostKey(key, {CALG_GR3412_2015_M, CALG_GR3412_2015_K});
        break;
    }
    if (!usable) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    const bool cmac = algId == CALG_GR3413_2015_M_IMIT || algId == CALG_GR3413_2015_K_IMIT;
    if ((cmac && flags != 0 && flags != kNoLoadCheckFlag) || (algId == CALG_MGM_TAG && flags != 0)) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
        return false;
    }
    auto *mac = NewState<GostMac>(ctx);
    if (mac == nullptr) return false;
    hash->state = mac;
    mac->key = DuplicateHeldKey(ctx, nullptr, key);
    if (mac->key == nullptr) {
        if (algId != CALG_G28147_IMIT || rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_NO_MEMORY);
        return false;
    }
    GostKeyParts parts = PartsOf(mac);
    const DWORD block = CContextBlockLength(key->header.algId);
    hash->valueLength = algId == CALG_G28147_IMIT          ? 4
                        : algId == CALG_GR3413_2015_M_IMIT ? 4
                        : algId == CALG_GR3413_2015_K_IMIT ? 8
                                                           : block;
    if (!cmac) return true;
    mac->loadCheck = (flags & kNoLoadCheckFlag) == 0;
    // The subkeys come from the encryption of a zero block with the key, a message of its own.
    CContext *context = parts.context;
    context->ivLength = block;
    context->segmentLength = block;
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    BYTE zero[16] = {};
    bool ok = Modes(ctx).CContextG28147EncryptECB_O(ctx, zero, block, context, parts.params->tables, 1) != FALSE;
    CloseMessage(context);
    ok = ok && PrepareCmacDerivedKeyMaterial(ctx, GeneratorFor(ctx, container), zero, block, &mac->k1, &mac->k2);
    zt::SecureWipe(zero, sizeof zero);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

void EndGostMac(_KV_CALL_CTX_ *ctx, GostMac *mac) {
    DestroyHeldKey(ctx, mac->key);
    DestroyKeyMaterial(ctx, mac->k1);
    DestroyKeyMaterial(ctx, mac->k2);
    zt::SecureWipe(mac->value, sizeof mac->value);
}

// MAC data runs under the key's load limits as encrypted data does; an empty call before the first byte of
// a message counts as the one block its value will take.
bool MacLoadAllowed(_KV_CALL_CTX_ *ctx, CContext *context, DWORD length) {
    const uint64_t amount = length == 0 && context->processed == 0 ? context->segmentLength : length;
    return CheckKeyLoadConstraints(ctx, context, 0, amount, FALSE, 0) != FALSE;
}

bool GostMacData(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data, DWORD length) {
    auto *mac = static_cast<GostMac *>(hash->state);
    const GostKeyParts parts = PartsOf(mac);
    if (parts.context == nullptr || parts.params == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    auto *bytes = const_cast<BYTE *>(data);
    switch (hash->algId) {
    case CALG_G28147_IMIT:
        if (parts.keyMeshing != 0)
            return CContextG28147Common1K(ctx, bytes, length, parts.context, parts.params->tables, GOST_MODE_IMIT) != 0;
        return Modes(ctx).CContextG28147Imit_OLD(ctx, bytes, length, parts.context, parts.params->tables, 0) != FALSE;
    case CALG_MGM_TAG:
        return Modes(ctx).CContextGR3412MGMAuth_O(ctx, bytes, length, parts.context, parts.params->tables,
                                                  GOST_MODE_MGM) != FALSE;
    default:
        if (parts.keyMeshing != 0 || (mac->loadCheck != 0 && !MacLoadAllowed(ctx, parts.context, length))) {
            rSetLastError(ctx, NTE_BAD_KEY);
            return false;
        }
        return Modes(ctx).CContextGR3413Imit_O(ctx, bytes, length, parts.context, parts.params->tables, 0) != FALSE;
    }
}

bool GostMacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    auto *mac = static_cast<GostMac *>(hash->state);
    const GostKeyParts parts = PartsOf(mac);
    if (parts.context == nullptr || parts.params == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    BYTE out[16] = {};
    bool ok = true;
    switch (hash->algId) {
    case CALG_G28147_IMIT:
        CContextG28147GetImitVal(out, parts.context, parts.params->tables);
        break;
    case CALG_MGM_TAG:
        ok =
            CContextGR3412GetMGMAuthCode(ctx, out, mac->associatedLength, parts.context, parts.params->tables) != FALSE;
        break;
    default:
        CContextGR3413GetImitVal(out, parts.context, parts.params->tables, mac->k1, mac->k2);
        break;
    }
    if (ok) std::memcpy(mac->value, out, sizeof out);
    zt::SecureWipe(out, sizeof out);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

bool RestartGostMac(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    auto *mac = static_cast<GostMac *>(hash->state);
    const GostKeyParts parts = PartsOf(mac);
    if (parts.context == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    CContext *context = parts.context;
    // With key meshing the MAC starts again on the key as it was given.
    if (hash->algId == CALG_G28147_IMIT && parts.keyMeshing != 0 && context->savedKey != nullptr &&
        !CopyKeyMaterial(ctx, nullptr, context->key, context->savedKey)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    CloseMessage(context);
    zt::SecureWipe(mac->value, sizeof mac->value);
    if (hash->algId == CALG_MGM_TAG) {
        mac->associatedClosed = 0;
        mac->associatedLength = 0;
    }
    return true;
}

// ---- PBKDF2 ----

ALG_ID PrfOf(ALG_ID algId) {
    switch (algId) {
    case CALG_PBKDF2_2012_512:
        return CALG_GR3411_2012_512_HMAC;
    case CALG_PBKDF2_2012_256:
        return CALG_GR3411_2012_256_HMAC;
    case CALG_PBKDF2_GR3411:
        return CALG_GR3411_HMAC;
    default:
        return 0;  // 0x803F: set by HP_PBKDF_DIGEST
    }
}

bool CreatePbkdf2(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key) {
    if (key != nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    auto *state = NewState<Pbkdf2State>(ctx);
    if (state == nullptr) return false;
    hash->state = state;
    hash->valueLength = 32;
    state->prf = PrfOf(hash->algId);
    state->iterations = kPbkdf2Iterations;
    return true;
}

bool Pbkdf2Output(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *out, DWORD n) {
    const auto *state = static_cast<const Pbkdf2State *>(hash->state);
    if (state->password == nullptr || state->salt == nullptr) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return false;
    }
    if (state->prf == 0) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return false;
    }
    return PBKDF2(ctx, container, state->prf, state->password->data, state->password->length, state->salt->data,
                  state->salt->length, state->iterations, out, n) != FALSE;
}

// ---- feedback KDF ----

ALG_ID FeedbackHmacOf(ALG_ID algId) {
    return algId == CALG_FEEDBACK_KDF_GR3411     ? CALG_GR3411_HMAC
           : algId == CALG_FEEDBACK_KDF_2012_256 ? CALG_GR3411_2012_256_HMAC
                                                 : CALG_GR3411_2012_512_HMAC;
}

bool CreateFeedbackKdf(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                       CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || !zt::alg::IsGostSecret(key->header.algId)) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    auto *state = NewState<FeedbackKdf>(ctx);
    if (state == nullptr) return false;
    hash->state = state;
    hash->valueLength = 32;
    state->hmac = FeedbackHmacOf(hash->algId);
    state->key = DuplicateHeldKey(ctx, container, key);
    if (state->key == nullptr) rSetLastError(ctx, NTE_FAIL);
    return state->key != nullptr;
}

bool FeedbackOutput(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *out, DWORD n) {
    auto *state = static_cast<FeedbackKdf *>(hash->state);
    if (state->seed == nullptr) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return false;
    }
    const DWORD blockLength = state->hmac == CALG_GR3411_2012_512_HMAC ? 64 : 32;
    DWORD done = std::min(n, state->unread);
    std::memcpy(out, state->last + blockLength - state->unread, done);
    state->unread -= done;
    if (done == n) return true;
    CRYPT_HASH_OBJECT *hmac = CreateHash(ctx, container, state->hmac, state->key, 0, nullptr);
    if (hmac == nullptr) return false;
    bool ok = true;
    while (ok && done < n) {
        ok = RestartHash(ctx, hmac);
        hmac->flags &= ~(CRYPT_HASH_FED | CRYPT_HASH_FINAL);
        // Every block after the first is chained on the one before it.
        if (ok && state->blocks != 0) ok = HashData(ctx, hmac, state->last, blockLength) != FALSE;
        ok = ok && HashData(ctx, hmac, state->seed->data, state->seed->length);
        DWORD length = blockLength;
        ok = ok && GetHashParam_HP_HASHVAL(ctx, nullptr, hmac, state->last, &length);
        if (!ok) break;
        state->blocks++;
        const DWORD take = std::min(blockLength, n - done);
        std::memcpy(out + done, state->last, take);
        done += take;
        state->unread = blockLength - take;
    }
    DestroyHash(ctx, hmac);
    return ok;
}

void EndFeedbackKdf(_KV_CALL_CTX_ *ctx, FeedbackKdf *state) {
    DestroyDataBlob(ctx, state->seed);
    DestroyHeldKey(ctx, state->key);
    zt::SecureWipe(state->last, sizeof state->last);
}

}  // namespace

namespace zt::provider {

bool CreateKeyedState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                      DWORD flags) {
    switch (HashAreaOf(hash->algId)) {
    case HashArea::ForeignHmac:
        return CreateForeignHmac(ctx, container, hash, key);
    case HashArea::CipherMac:
        return CreateCipherMac(ctx, container, hash, key, flags);
    case HashArea::GostMac:
        return CreateGostMac(ctx, container, hash, key, flags);
    case HashArea::Pbkdf2:
        return CreatePbkdf2(ctx, hash, key);
    case HashArea::FeedbackKdf:
        return CreateFeedbackKdf(ctx, container, hash, key);
    case HashArea::Tls:
        return CreateTlsHashState(ctx, container, hash, key) != FALSE;
    default:
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    }
}

bool KeyedHashData(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data, DWORD length) {
    switch (HashAreaOf(hash->algId)) {
    case HashArea::ForeignHmac: {
        auto *hmac = static_cast<ForeignHmac *>(hash->state);
        if (hmac->infoSet == 0) {
            rSetLastError(ctx, NTE_BAD_ALGID);
            return false;
        }
        if (ForeignDigestUpdate(&hmac->running, data, length)) return true;
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    case HashArea::CipherMac: {
        auto *mac = static_cast<CipherMac *>(hash->state);
        if (mac->key == nullptr) {
            rSetLastError(ctx, NTE_BAD_KEY);
            return false;
        }
        if (EVP_HashUpdate(&mac->key->cipher, data, length)) return true;
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    case HashArea::GostMac:
        return GostMacData(ctx, hash, data, length);
    default:
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
}

const BYTE *KeyedValueArea(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    const bool final = (hash->flags & CRYPT_HASH_FINAL) != 0;
    switch (HashAreaOf(hash->algId)) {
    case HashArea::ForeignHmac: {
        auto *hmac = static_cast<ForeignHmac *>(hash->state);
        if (!final && !ForeignHmacValue(ctx, hash)) return nullptr;
        return hmac->value;
    }
    case HashArea::CipherMac:
        if (!final && !CipherMacValue(ctx, hash)) return nullptr;
        return static_cast<CipherMac *>(hash->state)->value;
    case HashArea::GostMac:
        if (!final && !GostMacValue(ctx, hash)) return nullptr;
        return static_cast<GostMac *>(hash->state)->value;
    default:
        rSetLastError(ctx, NTE_BAD_TYPE);
        return nullptr;
    }
}

bool KeyedOutput(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *out, DWORD n) {
    if (HashAreaOf(hash->algId) == HashArea::Pbkdf2) return Pbkdf2Output(ctx, container, hash, out, n);
    if (HashAreaOf(hash->algId) == HashArea::Tls) return TlsPrfOutput(ctx, container, hash, out, n) != FALSE;
    return FeedbackOutput(ctx, container, hash, out, n);
}

bool RestartKeyed(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    switch (HashAreaOf(hash->algId)) {
    case HashArea::ForeignHmac: {
        auto *hmac = static_cast<ForeignHmac *>(hash->state);
        if (hmac->infoSet == 0) return true;
        ForeignDigestEnd(ctx, &hmac->running);
        if (ForeignDigestCopy(ctx, &hmac->running, &hmac->inner)) return true;
        rSetLastError(ctx, NTE_NO_MEMORY);
        return false;
    }
    case HashArea::CipherMac:
        if (ResetCipherMac(ctx, static_cast<CipherMac *>(hash->state), hash->algId)) return true;
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
        return false;
    case HashArea::GostMac:
        return RestartGostMac(ctx, hash);
    case HashArea::FeedbackKdf: {
        auto *state = static_cast<FeedbackKdf *>(hash->state);
        state->blocks = 0;
        state->unread = 0;
        return true;
    }
    default:
        rSetLastError(ctx, NTE_BAD_TYPE);
        return false;
    }
}

bool DuplicateKeyedState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *source,
                         CRYPT_HASH_OBJECT *copy) {
    rSetLastError(ctx, NTE_NO_MEMORY);
    switch (HashAreaOf(source->algId)) {
    case HashArea::ForeignHmac: {
        auto *to = NewState<ForeignHmac>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        return CopyForeignHmac(ctx, container, static_cast<const ForeignHmac *>(source->state), to);
    }
    case HashArea::CipherMac: {
        const auto *from = static_cast<const CipherMac *>(source->state);
        auto *to = NewState<CipherMac>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        std::memcpy(to->value, from->value, sizeof to->value);
        PRSGenerator *generator = GeneratorFor(ctx, container);
        to->key = DuplicateEvpKey(ctx, generator, from->key);
        if (to->key == nullptr) return false;
        if (from->k1 != nullptr && (to->k1 = DuplicateKeyMaterial_(ctx, generator, from->k1, 1)) == nullptr)
            return false;
        return from->k2 == nullptr || (to->k2 = DuplicateKeyMaterial_(ctx, generator, from->k2, 1)) != nullptr;
    }
    case HashArea::GostMac: {
        const auto *from = static_cast<const GostMac *>(source->state);
        auto *to = NewState<GostMac>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        *to = *from;
        to->key = nullptr;
        to->k1 = to->k2 = nullptr;
        PRSGenerator *generator = GeneratorFor(ctx, container);
        if ((to->key = DuplicateHeldKey(ctx, nullptr, from->key)) == nullptr) return false;
        if (from->k1 != nullptr && (to->k1 = DuplicateKeyMaterial_(ctx, generator, from->k1, 1)) == nullptr)
            return false;
        return from->k2 == nullptr || (to->k2 = DuplicateKeyMaterial_(ctx, generator, from->k2, 1)) != nullptr;
    }
    case HashArea::Pbkdf2: {
        const auto *from = static_cast<const Pbkdf2State *>(source->state);
        auto *to = NewState<Pbkdf2State>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        *to = *from;
        to->password = to->salt = nullptr;
        if (from->password != nullptr && (to->password = DuplicateDataBlob(ctx, from->password)) == nullptr)
            return false;
        return from->salt == nullptr || (to->salt = DuplicateDataBlob(ctx, from->salt)) != nullptr;
    }
    case HashArea::FeedbackKdf: {
        const auto *from = static_cast<const FeedbackKdf *>(source->state);
        auto *to = NewState<FeedbackKdf>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        *to = *from;
        to->seed = nullptr;
        to->key = nullptr;
        if ((to->key = DuplicateHeldKey(ctx, container, from->key)) == nullptr) return false;
        return from->seed == nullptr || (to->seed = DuplicateDataBlob(ctx, from->seed)) != nullptr;
    }
    default:
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    }
}

void DestroyKeyedState(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    switch (HashAreaOf(hash->algId)) {
    case HashArea::ForeignHmac:
        EndForeignHmac(ctx, static_cast<ForeignHmac *>(hash->state));
        break;
    case HashArea::CipherMac:
        EndCipherMac(ctx, static_cast<CipherMac *>(hash->state));
        break;
    case HashArea::GostMac:
        EndGostMac(ctx, static_cast<GostMac *>(hash->state));
        break;
    case HashArea::Pbkdf2: {
        auto *state = static_cast<Pbkdf2State *>(hash->state);
        DestroyDataBlob(ctx, state->password);
        DestroyDataBlob(ctx, state->salt);
        break;
    }
    case HashArea::FeedbackKdf:
        EndFeedbackKdf(ctx, static_cast<FeedbackKdf *>(hash->state));
        break;
    case HashArea::Tls:
        DestroyTlsHashState(ctx, hash);
        break;
    default:
        rSetLastError(ctx, NTE_BAD_ALGID);
        break;
    }
}

CRYPT_HASH_OBJECT *CreateForeignHmacWithPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID digest,
                                                 const BYTE *password, DWORD length) {
    auto *hash = static_cast<CRYPT_HASH_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_HASH_OBJECT), KV_POOL_DATA));
    auto *hmac = hash != nullptr ? NewState<ForeignHmac>(ctx) : nullptr;
    if (hmac == nullptr) {
        if (hash != nullptr) rFreeMemory(ctx, hash, KV_POOL_DATA);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    hash->header.objectClass = CRYPT_OBJECT_CLASS_HASH;
    hash->header.kind = CRYPT_OBJECT_KIND_HASH;
    hash->header.algId = CALG_HMAC;
    hash->algId = CALG_HMAC;
    hash->state = hmac;
    hmac->keyValue = CreateUserKeyMaterial(ctx, GeneratorFor(ctx, container), password, length, KEY_OPTION_MASK,
                                           KEY_MASK_ADD2, nullptr, 0);
    const HMAC_INFO info{digest, nullptr, 0, nullptr, 0};
    if (hmac->keyValue == nullptr || !SetUpForeignHmac(ctx, hash, &info)) {
        const DWORD code = rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL;
        DestroyHash(ctx, hash);
        rSetLastError(ctx, code);
        return nullptr;
    }
    return hash;
}

}  // namespace zt::provider

extern "C" {

void CloseMessage(CContext *context) {
    if (!context->derivedKey && context->segmentLength != 0)
        context->loadBlocks += (context->processed + context->segmentLength - 1) / context->segmentLength;
    context->finishedBytes += context->processed;
    context->processed = 0;
    context->messageCount++;
}

CRYPT_KEY_OBJECT *GetHashKey(const CRYPT_HASH_OBJECT *hash) {
    if (hash == nullptr || (hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) return nullptr;
    if (hash->algId == CALG_GR3411_HMAC || hash->algId == CALG_GR3411_HMAC_REVERSED)
        return static_cast<const Gr3411Hash *>(hash->state)->key;
    if (hash->algId == CALG_G28147_IMIT) return static_cast<const GostMac *>(hash->state)->key;
    return nullptr;
}

BOOL MGM_FinalizeAuthData(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    if (hash == nullptr || hash->algId != CALG_MGM_TAG) return FALSE;
    auto *mac = static_cast<GostMac *>(hash->state);
    if (mac->associatedClosed != 0) return FALSE;
    const GostKeyParts parts = PartsOf(mac);
    if (parts.context == nullptr || parts.params == nullptr) return FALSE;
    CContext *context = parts.context;
    mac->associatedLength = static_cast<DWORD>(context->processed);
    const DWORD n = context->ivLength != 0 ? context->ivLength : CContextBlockLength(context->algId);
    const DWORD partial = mac->associatedLength % n;
    if (partial != 0) {
        BYTE zero[16] = {};
        if (!Modes(ctx).CContextGR3412MGMAuth_O(ctx, zero, n - partial, context, parts.params->tables, GOST_MODE_MGM))
            return FALSE;
    }
    mac->associatedClosed = 1;
    return TRUE;
}

}  // extern "C"
