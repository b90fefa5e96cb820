// GOST session keys: creation from random, raw bytes, key material, a hash object or a cipher context, with
// the parameter set chosen by algorithm and container; the derivation table from hash objects; the keys of a
// TLS key block; duplication and destruction of both kinds of session keys; the session-key rows of the
// key-family table.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <capi/algorithms.h>
#include <gost/foreign.h>

#include "provider/session_key.h"

#include <cstring>

#include <gost/keyprep.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/mpint.h>
#include <random/prsg.h>
#include <random/reg13.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/container.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/provider.h"
#include "provider/uec.h"

namespace {

constexpr DWORD kGostKeyBytes = 32;
constexpr DWORD kWideKeyBytes = 64;
constexpr DWORD kTlsIvBytes = 8;
constexpr DWORD kPrepareAllRoundKeys = 3;

DWORD KeyBytesOf(ALG_ID algId) { return algId == CALG_SYMMETRIC_512 ? kWideKeyBytes : kGostKeyBytes; }

DWORD MaskTypeOf(ALG_ID algId) { return algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32; }

// The algorithm a GOST key object keeps: 0x6622, Magma and Kuznyechik as asked, every other id as 0x661E.
ALG_ID StoredAlgId(ALG_ID requested) {
    return requested == CALG_SYMMETRIC_512 || zt::alg::IsGR3412(requested) ? requested : CALG_G28147;
}

CRYPT_PARAMS *SlotSet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, KvCContainerParamSlot slot) {
    CRYPT_PARAMS_ENTRY *entry = container != nullptr ? container->params[slot] : nullptr;
    return entry != nullptr ? ConnectCryptParams(ctx, entry) : nullptr;
}

// The parameter set of a new key: a given set must be of the algorithm's kind; otherwise the container's
// 34.12 set of the cipher, or its 28147-89 set (containers of types 80 and 81 keep that in their 2012 slot).
CRYPT_PARAMS *ChooseParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, CRYPT_PARAMS *given) {
    if (given != nullptr) {
        const bool kuznyechik = given->kind == CRYPT_PARAMS_KIND_KUZNYECHIK;
        const bool magma = given->kind == CRYPT_PARAMS_KIND_MAGMA;
        if (kuznyechik != (algId == CALG_GR3412_2015_K) || magma != (algId == CALG_GR3412_2015_M)) return nullptr;
        return given->entry != nullptr ? ConnectCryptParams(ctx, given->entry) : given;
    }
    if (algId == CALG_GR3412_2015_M) return SlotSet(ctx, container, KVC_SLOT_MAGMA);
    if (algId == CALG_GR3412_2015_K) return SlotSet(ctx, container, KVC_SLOT_KUZNYECHIK);
    const DWORD type = container != nullptr ? zt::provider::ContainerProviderType(container) : 0;
    if (type == 80 || type == 81) {
        if (CRYPT_PARAMS *set = SlotSet(ctx, container, KVC_SLOT_CIPHER_2012)) return set;
    }
    return SlotSet(ctx, container, KVC_SLOT_CIPHER);
}

DWORD DefaultMode(const CRYPT_PARAMS *params) {
    const OID_PARAMS_ROW *row = params->entry != nullptr ? params->entry->row : nullptr;
    return row != nullptr ? row->cipherMode : SESSION_MODE_CFB;
}

// ---- Derivation from hash objects ------------------------------------------------------------------------

// Reads the whole value of a hash object into out (at most capacity bytes); false with the code.
bool ReadHashValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *out, DWORD capacity,
                   DWORD *length) {
    *length = capacity;
    if (!GetHashParam_HP_HASHVAL(ctx, container, hash, out, length)) return false;
    return true;
}

// The key value a hash object gives a key of this algorithm (buffer of 64 bytes); false with the code (or
// none where the table sets none).
bool DeriveValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, ALG_ID keyAlgId,
                 DWORD genFlags, BYTE *value) {
    const ALG_ID h = hash->algId;
    const DWORD keyBytes = KeyBytesOf(keyAlgId);
    BYTE buffer[kWideKeyBytes];
    DWORD length = 0;
    bool ok = false;
    if (AlgIdOneOf({CALG_GR3411, CALG_GR3411_2012_256, CALG_GR3411_HMAC, CALG_GR3411_HMAC_REVERSED, CALG_GR3411_KEYED,
                    CALG_GR3411_2012_256_HMAC, CALG_GR3411_HMAC_KEY_VALUE, CALG_GR3411_2012_256_HMAC_KEY_VALUE},
                   h)) {
        if (keyAlgId == CALG_SYMMETRIC_512) return false;
        if ((genFlags & CRYPT_CREATE_IV) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        ok = ReadHashValue(ctx, container, hash, buffer, sizeof buffer, &length) &&
             (length == kGostKeyBytes || KVC_REFUSE(ctx, NTE_BAD_HASH));
        if (ok) std::memcpy(value, buffer, kGostKeyBytes);
    } else if (zt::alg::IsStreebog512(h)) {
        ok = ReadHashValue(ctx, container, hash, buffer, sizeof buffer, &length) &&
             (length == kWideKeyBytes || KVC_REFUSE(ctx, NTE_BAD_HASH));
        if (ok) {
            const DWORD offset = keyBytes == kWideKeyBytes || (genFlags & CRYPT_CREATE_IV) == 0 ? 0 : kGostKeyBytes;
            std::memcpy(value, buffer + offset, keyBytes);
        }
    } else if (AlgIdOneOf({CALG_PBKDF2_2012_512, CALG_PBKDF2_2012_256, CALG_PBKDF2_GR3411}, h)) {
        // PBKDF2 of the key's length; an object without password or salt answers NTE_BAD_HASH.
        if (keyAlgId != CALG_G28147 && keyAlgId != CALG_SYMMETRIC_512) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        ok = ReadHashValue(ctx, container, hash, buffer, keyBytes, &length) &&
             (length == keyBytes || KVC_REFUSE(ctx, NTE_BAD_HASH));
        if (ok) std::memcpy(value, buffer, keyBytes);
    } else if (zt::alg::HashAreaOf(h) == zt::alg::HashArea::FeedbackKdf) {
        // A stream of the key's length; a value of another length fails the context creation.
        ok = ReadHashValue(ctx, container, hash, buffer, keyBytes, &length) && length == keyBytes;
        if (ok) std::memcpy(value, buffer, keyBytes);
    } else if (h == CALG_UEC_SPLIT_HASH || h == CALG_UEC_GATHER_HASH) {
        // The UEC components and masters are 32-byte values.
        if (keyBytes != kGostKeyBytes) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        ok = h == CALG_UEC_SPLIT_HASH ? zt::provider::UecSplitValue(ctx, container, hash, value)
                                      : zt::provider::UecGatheredValue(ctx, hash, value);
    } else {
        ok = KVC_REFUSE(ctx, NTE_BAD_HASH);
    }
    zt::SecureWipe(buffer, sizeof buffer);
    if (ok && h == CALG_GR3411_KEYED) ok = EncryptKeyedHashValue(ctx, hash, value, keyBytes) != FALSE;
    // Every exportable key from a stored UEC master inside its period uses up one of the container's derivations.
    if (ok && h == CALG_GR3411_KEYED && (genFlags & CRYPT_EXPORTABLE) != 0) {
        const zt::provider::Gr3411Hash *state = zt::provider::Gr3411Of(hash);
        if (state != nullptr && state->key != nullptr &&
            (state->key->flags & CRYPT_KEY_UEC_MASK) == CRYPT_KEY_UEC_DERIVED)
            ok = TakeUecDerivation(ctx, container) != FALSE;
    }
    return ok;
}

// The key material of a derived key; null with the code.
KeyMaterial *DerivedMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, ALG_ID keyAlgId,
                             DWORD genFlags) {
    BYTE value[kWideKeyBytes];
    KeyMaterial *material = nullptr;
    if (DeriveValue(ctx, container, hash, keyAlgId, genFlags, value)) {
        material = CreateUserKeyMaterial(ctx, SessionKeyGenerator(ctx, container), value, KeyBytesOf(keyAlgId),
                                         KEY_OPTION_MASK, MaskTypeOf(keyAlgId), nullptr, 0);
        if (material == nullptr) rSetLastError(ctx, NTE_NO_MEMORY);
    }
    zt::SecureWipe(value, sizeof value);
    return material;
}

// ---- The GOST part ----------------------------------------------------------------------------------------

CRYPT_KEY_OBJECT *NewKeyObject(_KV_CALL_CTX_ *ctx, DWORD partSize, DWORD pool = KV_POOL_DATA) {
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_OBJECT), pool));
    if (key == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    key->payload = rAllocMemory(ctx, partSize, pool);
    if (key->payload == nullptr) {
        rFreeMemory(ctx, key, KV_POOL_DATA);
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    return key;
}

void FreeKeyObject(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD partSize) {
    zt::provider::ReleasePoolSecret(ctx, key->payload, partSize, KV_POOL_DATA);
    zt::provider::ReleasePoolSecret(ctx, key, sizeof *key, KV_POOL_DATA);
}

void DestroyGostPart(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part) {
    zt::provider::ReleasePoolSecret(ctx, part->value64, kWideKeyBytes, KV_POOL_DATA);
    DestroyKdfTreeRecord(ctx, part->divers);
    DestroyKeyMaterial(ctx, part->undiversified);
    REG13Done(ctx, static_cast<REG13Generator *>(part->registerState));
    part->registerState = nullptr;
    CContextDestroyContext(ctx, part->context);
    if (part->macHash != nullptr) DestroyHash(ctx, part->macHash);
    zt::provider::ReleasePoolSecret(ctx, part->packetArea, part->packetAreaSize, KV_POOL_DATA);
    part->packetArea = nullptr;
    part->value64 = nullptr;
    part->divers = nullptr;
    part->undiversified = nullptr;
    part->context = nullptr;
    part->macHash = nullptr;
}

// Takes over a given context: it starts clean with a fresh IV of its length.
bool AdoptContext(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CContext *context) {
    zt::SecureWipe(context->state, sizeof context->state);
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    zt::SecureWipe(context->pending, sizeof context->pending);
    context->processed = context->finishedBytes = context->loadBytes = 0;
    context->loadBlocks = 0;
    context->messageCount = 0;
    context->derivedKey = 0;
    context->position = 0;
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    if (generator == nullptr) return true;
    return generator->MakeRandom(ctx, generator, context->iv, context->ivLength, 0) != FALSE ||
           KVC_REFUSE(ctx, NTE_FAIL);
}

// Fills a zeroed GOST part; false with the code (the part's own allocations are released by the caller).
bool BuildGostPart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, ALG_ID algId, void *source,
                   DWORD sourceKind, CRYPT_PARAMS *given, DWORD genFlags, KeyMaterial **owned) {
    auto *part = static_cast<CRYPT_SESSION_KEY *>(key->payload);
    part->params = ChooseParams(ctx, container, algId, given);
    if (part->params == nullptr) return false;
    if ((genFlags & CRYPT_PREGEN) != 0) return false;
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    KeyMaterial *material = nullptr;
    switch (source != nullptr ? sourceKind : 0) {
    case SESSION_SOURCE_BYTES:
        material = CreateUserKeyMaterial(ctx, generator, static_cast<const BYTE *>(source), KeyBytesOf(algId),
                                         KEY_OPTION_MASK, MaskTypeOf(algId), nullptr, 0);
        if (material == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
        *owned = material;
        break;
    case SESSION_SOURCE_MATERIAL:
        material = static_cast<KeyMaterial *>(source);
        break;
    case SESSION_SOURCE_HASH:
        material = DerivedMaterial(ctx, container, static_cast<CRYPT_HASH_OBJECT *>(source), algId, genFlags);
        if (material == nullptr) return false;
        *owned = material;
        break;
    default:
        break;
    }
    // The context keeps material masked its way: XOR for Kuznyechik, word-wise subtraction otherwise.
    if (material != nullptr && material->maskType != MaskTypeOf(algId) &&
        !RemaskKeyMaterialAny(ctx, generator, material, nullptr, MaskTypeOf(algId)))
        return KVC_REFUSE(ctx, NTE_FAIL);
    if (sourceKind == SESSION_SOURCE_CONTEXT && source != nullptr) {
        part->context = static_cast<CContext *>(source);
        if (!AdoptContext(ctx, container, part->context)) {
            part->context = nullptr;
            return false;
        }
    } else {
        part->context = CContextCreateContext(ctx, generator, algId, material, 0);
        if (part->context == nullptr) return rGetLastError(ctx) != 0 ? false : KVC_REFUSE(ctx, NTE_FAIL);
        // The context owns the material from here.
        *owned = nullptr;
    }
    part->context->algId = algId;
    if (zt::alg::IsGR3412(algId) && part->context->key != nullptr &&
        !PrepareGR3412AllExtendedKeyMaterial(ctx, generator, part->context, part->params->tables, kPrepareAllRoundKeys))
        return rGetLastError(ctx) != 0 ? false : KVC_REFUSE(ctx, NTE_FAIL);
    part->mode = DefaultMode(part->params);
    part->keyMeshing = algId == CALG_GR3412_2015_M ? 0 : part->params->second.keyMeshing;
    part->padding = 1;
    part->blockBits = algId == CALG_GR3412_2015_K ? 128 : 64;
    part->activeOperation = 0;
    if (container != nullptr && container->registerGenerator != nullptr &&
        !InitREG13RND(ctx, static_cast<const REG13Generator *>(container->registerGenerator), key))
        return rGetLastError(ctx) != 0 ? false : KVC_REFUSE(ctx, NTE_NO_MEMORY);
    return true;
}

// ---- TLS keys ---------------------------------------------------------------------------------------------

DWORD TlsKeyBytes(ALG_ID algId, DWORD flags) {
    switch (algId) {
    case CALG_RC2:
    case CALG_RC4:
        return flags > 0xFFFF ? flags >> 19 : 16;
    case CALG_3DES:
    case CALG_AES_192:
        return 24;
    case CALG_3DES_112:
    case CALG_AES_128:
        return 16;
    case CALG_AES_256:
    case CALG_G28147:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
        return 32;
    case CALG_DES:
        return 8;
    case CALG_GENERIC_SECRET:
        if (flags <= 0xFFFF) return 8;
        return flags < 0x10010000 ? flags >> 19 : 0;
    default:
        return 0;
    }
}

DWORD TlsIvBytes(ALG_ID algId) {
    switch (algId) {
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

void ReleaseRequest(_KV_CALL_CTX_ *ctx, KEY_BLOCK_REQUEST *request) {
    DestroyKeyMaterial(ctx, request->key);
    DestroyKeyMaterial(ctx, request->macKey);
    zt::provider::ReleasePoolSecret(ctx, request->iv, request->ivLength, KV_POOL_DATA);
    request->key = request->macKey = nullptr;
    request->iv = nullptr;
}

// The key-block material of a key-block hash: the first member of its state.
const KeyMaterial *KeyBlockOf(CRYPT_HASH_OBJECT *keyBlock) {
    if (keyBlock == nullptr || keyBlock->state == nullptr) return nullptr;
    return *static_cast<KeyMaterial *const *>(keyBlock->state);
}

// A key of a GOST TLS key block (0x8020, 0x8036) for the MAC (0x6C03) or cipher (0x6C07) key id.
CRYPT_KEY_OBJECT *GostTlsKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId,
                             CRYPT_HASH_OBJECT *keyBlock, DWORD keyFlags, DWORD genFlags) {
    if (algId != CALG_TLS_GOST_MAC_KEY && algId != CALG_TLS_GOST_ENC_KEY) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return nullptr;
    }
    KEY_BLOCK_REQUEST request{};
    request.server = (genFlags & CRYPT_SERVER) != 0 ? 1 : 0;
    request.macKeyWanted = algId == CALG_TLS_GOST_MAC_KEY ? 1 : 0;
    request.macKeyLength = kGostKeyBytes;
    request.keyLength = kGostKeyBytes;
    request.ivLength = kTlsIvBytes;
    if (!GetKeyFromKeyBlock(ctx, container, keyBlock, &request)) return nullptr;
    KeyMaterial *&taken = request.macKeyWanted != 0 ? request.macKey : request.key;
    CRYPT_KEY_OBJECT *key = CreateSessionKey(ctx, container, CALG_G28147, taken, SESSION_SOURCE_MATERIAL, nullptr,
                                             keyFlags, genFlags & ~(CRYPT_SERVER | CRYPT_CREATE_IV));
    if (key != nullptr) {
        taken = nullptr;
        // The key block's IV is the cipher key's.
        if (request.macKeyWanted == 0 && request.iv != nullptr)
            std::memcpy(GostSessionPart(key)->context->iv, request.iv, kTlsIvBytes);
    }
    ReleaseRequest(ctx, &request);
    return key;
}

// A key of a negotiated TLS suite, cut from the master hash's key block.
CRYPT_KEY_OBJECT *TlsPseudoKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID pseudo, void *source,
                               DWORD sourceKind, DWORD keyFlags, DWORD genFlags) {
    auto *masterHash = static_cast<CRYPT_HASH_OBJECT *>(source);
    if (masterHash == nullptr || sourceKind != SESSION_SOURCE_HASH || masterHash->algId != CALG_SCHANNEL_MASTER_HASH)
        return nullptr;
    const KvCKeyFamilies *families = KvCKeyFamilyTable();
    const TLS_KEY_SUITE *suite = families->TlsSuiteOf != nullptr ? families->TlsSuiteOf(masterHash) : nullptr;
    if (suite == nullptr) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return nullptr;
    }
    ALG_ID cipher = 0;
    ALG_ID mac = 0;
    DWORD cipherFlags = 0;
    DWORD macFlags = 0;
    if (!getTLSKeysAlgIdByPseudo(CALG_SCHANNEL_ENC_KEY, &cipher, &cipherFlags, suite) ||
        !getTLSKeysAlgIdByPseudo(CALG_SCHANNEL_MAC_KEY, &mac, &macFlags, suite))
        return nullptr;
    KEY_BLOCK_REQUEST request{};
    request.server = (genFlags & CRYPT_SERVER) != 0 ? 1 : 0;
    request.macKeyWanted = pseudo == CALG_SCHANNEL_MAC_KEY ? 1 : 0;
    request.keyLength = TlsKeyBytes(cipher, cipherFlags);
    request.macKeyLength = TlsKeyBytes(mac, macFlags);
    // The key block was cut with the IV length the master key was given (4 or 8 bytes for the CTR_OMAC suites).
    request.ivLength = suite->ivBytes != 0 ? suite->ivBytes : TlsIvBytes(cipher);
    request.truncation =
        zt::alg::IsForeignSessionKey(request.macKeyWanted != 0 ? mac : cipher) ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    if (request.keyLength == 0 || request.macKeyLength == 0) return nullptr;
    if (!GetKeyFromKeyBlock(ctx, container, masterHash, &request)) return nullptr;
    const ALG_ID algId = request.macKeyWanted != 0 ? mac : cipher;
    const DWORD bytes = request.macKeyWanted != 0 ? request.macKeyLength : request.keyLength;
    KeyMaterial *&taken = request.macKeyWanted != 0 ? request.macKey : request.key;
    CRYPT_KEY_OBJECT *key = CreateSessionKey(ctx, container, algId, taken, SESSION_SOURCE_MATERIAL, nullptr, keyFlags,
                                             ((bytes * 8) << 16) | (genFlags & 0xFFFF & ~CRYPT_SERVER));
    if (key != nullptr) taken = nullptr;
    if (key != nullptr && request.macKeyWanted == 0 && request.iv != nullptr) {
        // The key block's IV length comes from the caller's choice of cipher: a foreign cipher reads its own IV
        // length from the block's IV, so a shorter one would be read past its end.
        bool ok;
        if (CRYPT_FOREIGN_KEY *foreign = ForeignSessionPart(key)) {
            if ((foreign->state & FOREIGN_KEY_IN_PROGRESS) != 0)
                ok = KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
            else if (foreign->cipher.evp == nullptr ||
                     EVP_CIPHER_CTX_get_iv_length(foreign->cipher.evp) != static_cast<int>(request.ivLength))
                ok = KVC_REFUSE(ctx, NTE_BAD_TYPE);
            else
                ok = EVP_CipherInit_ex(foreign->cipher.evp, nullptr, nullptr, nullptr, request.iv, 1) == 1 ||
                     KVC_REFUSE(ctx, NTE_BAD_TYPE);
        } else {
            CContext *context = GostSessionPart(key)->context;
            context->ivLength = request.ivLength;
            std::memcpy(context->iv, request.iv, request.ivLength);
            ok = true;
        }
        if (!ok) {
            DestroySessionKey(ctx, key);
            key = nullptr;
        }
    }
    ReleaseRequest(ctx, &request);
    return key;
}

// ---- The family table's rows ------------------------------------------------------------------------------

CRYPT_KEY_OBJECT *FamilyCreate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD flags, void *base,
                               DWORD origin, DWORD permissions) {
    return CreateSessionKey(ctx, container, algId, base, origin, nullptr, permissions, flags);
}

BOOL FamilySetMaterial(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, KeyMaterial *material, KeyMaterial *copy) {
    if (CRYPT_FOREIGN_KEY *foreign = ForeignSessionPart(key)) {
        DestroyKeyMaterial(ctx, foreign->key);
        foreign->key = material;
        DestroyKeyMaterial(ctx, copy);
        return ResetForeignKey(ctx, nullptr, key->header.algId, foreign);
    }
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DestroyKeyMaterial(ctx, part->context->key);
    DestroyKeyMaterial(ctx, part->context->savedKey);
    part->context->key = material;
    part->context->savedKey = copy;
    return TRUE;
}

}  // namespace

extern "C" {

CRYPT_SESSION_KEY *GostSessionPart(CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || zt::alg::IsForeignSessionKey(key->header.algId)) return nullptr;
    const DWORD cls = key->header.algId & CRYPT_OBJECT_CLASS_MASK;
    if (cls != CRYPT_OBJECT_CLASS_SESSION && cls != CRYPT_OBJECT_CLASS_VENDOR && key->header.algId != CALG_AGREED_KEY)
        return nullptr;
    return static_cast<CRYPT_SESSION_KEY *>(key->payload);
}

CRYPT_FOREIGN_KEY *ForeignSessionPart(CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || !zt::alg::IsForeignSessionKey(key->header.algId)) return nullptr;
    return static_cast<CRYPT_FOREIGN_KEY *>(key->payload);
}

KeyMaterial *SessionKeyMaterial(CRYPT_KEY_OBJECT *key) {
    if (CRYPT_FOREIGN_KEY *foreign = ForeignSessionPart(key)) return foreign->key;
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    return part != nullptr && part->context != nullptr ? part->context->key : nullptr;
}

PRSGenerator *SessionKeyGenerator(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    if (ctx->generatorOverride != nullptr) return ctx->generatorOverride;
    return container != nullptr ? container->generator : nullptr;
}

GOST_KEY_CIPHER_STATE SessionCipherState(const CRYPT_SESSION_KEY *part) {
    GOST_KEY_CIPHER_STATE state{};
    state.cipherMode = part->mode;
    state.keyMeshing = part->keyMeshing;
    state.flags = part->state;
    state.params = part->params;
    state.context = part->context;
    state.macHash = part->macHash;
    return state;
}

BOOL SessionGR3412Enabled(_KV_CALL_CTX_ *ctx) {
    return ctx->provider != nullptr && ctx->provider->gr3412Absent == 0 ? TRUE : FALSE;
}

CRYPT_KEY_OBJECT *CreateSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *source,
                                   DWORD sourceKind, CRYPT_PARAMS *params, DWORD keyFlags, DWORD genFlags) {
    if (algId == CALG_SCHANNEL_MAC_KEY || algId == CALG_SCHANNEL_ENC_KEY)
        return TlsPseudoKey(ctx, container, algId, source, sourceKind, keyFlags, genFlags);
    if (zt::alg::IsForeignSessionKey(algId))
        return CreateSessionKeyForeign(ctx, container, algId, source, sourceKind, keyFlags, genFlags);
    if (zt::alg::IsGR3412(algId) && !SessionGR3412Enabled(ctx)) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return nullptr;
    }
    auto *hash = static_cast<CRYPT_HASH_OBJECT *>(source);
    if (sourceKind == SESSION_SOURCE_HASH && hash != nullptr &&
        (hash->algId == CALG_TLS_KEY_BLOCK_GR3411 || hash->algId == CALG_TLS_KEY_BLOCK_2012_256))
        return GostTlsKey(ctx, container, algId, hash, keyFlags, genFlags);
    const ALG_ID stored = StoredAlgId(algId);
    CRYPT_KEY_OBJECT *key = NewKeyObject(ctx, sizeof(CRYPT_SESSION_KEY));
    if (key == nullptr) return nullptr;
    key->header.algId = stored;
    KeyMaterial *owned = nullptr;
    const bool ok = BuildGostPart(ctx, container, key, stored, source, sourceKind, params, genFlags, &owned);
    DestroyKeyMaterial(ctx, owned);
    if (!ok) {
        auto *part = static_cast<CRYPT_SESSION_KEY *>(key->payload);
        // A context handed over stays the caller's when the key is not made.
        if (sourceKind == SESSION_SOURCE_CONTEXT && part->context == source) part->context = nullptr;
        DestroyGostPart(ctx, part);
        FreeKeyObject(ctx, key, sizeof(CRYPT_SESSION_KEY));
        return nullptr;
    }
    key->flags = (keyFlags & ~CRYPT_KEY_PERM_EXPORT) | ((genFlags & CRYPT_EXPORTABLE) != 0 ? CRYPT_KEY_PERM_EXPORT : 0);
    key->firstLength = CContextBlockLength(stored);
    key->keyLength = KeyBytesOf(stored);
    key->keySpec = 0;
    return key;
}

BOOL CutKeyBlock(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *block, KEY_BLOCK_REQUEST *request) {
    request->key = request->macKey = nullptr;
    request->iv = nullptr;
    const uint64_t half = uint64_t{request->macKeyLength} + request->keyLength + request->ivLength;
    if (block == nullptr || block->keyShare == nullptr || block->keyShare->length != 2 * half)
        return KVC_REFUSE(ctx, NTE_FAIL);
    const DWORD length = block->keyShare->length;
    const DWORD server = request->server != 0 ? 1 : 0;
    bool ok = true;
    if (request->macKeyWanted != 0) {
        request->macKey = DuplicateKeyMaterial_(ctx, generator, block, 1);
        ok = request->macKey != nullptr && TruncateKeyMaterial(ctx, generator, request->macKey, request->macKeyLength,
                                                               server * request->macKeyLength, request->truncation);
    } else {
        request->key = DuplicateKeyMaterial_(ctx, generator, block, 1);
        ok = request->key != nullptr &&
             TruncateKeyMaterial(ctx, generator, request->key, request->keyLength,
                                 2 * request->macKeyLength + server * request->keyLength, request->truncation);
        if (ok && request->ivLength != 0) {
            // The IV is no secret: its bytes are read as the word-wise difference of the two shares over the
            // whole words that hold them.
            const DWORD offset = length - (2 - server) * request->ivLength;
            const DWORD at = offset & ~3u;
            const DWORD span = (offset - at + request->ivLength + 3) & ~3u;
            BYTE joined[kWideKeyBytes];
            request->iv = static_cast<BYTE *>(rAllocMemory(ctx, request->ivLength, KV_POOL_DATA));
            ok = request->iv != nullptr && span <= sizeof joined && at + span <= length;
            if (ok) {
                BigSub(block->keyShare->data + at, block->maskShare->data + at, joined, span);
                std::memcpy(request->iv, joined + (offset - at), request->ivLength);
            }
            zt::SecureWipe(joined, sizeof joined);
        }
    }
    if (!ok) {
        ReleaseRequest(ctx, request);
        return rGetLastError(ctx) != 0 ? FALSE : KVC_REFUSE(ctx, NTE_FAIL);
    }
    return TRUE;
}

BOOL EncryptKeyedHashValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *value, DWORD length) {
    const zt::provider::Gr3411Hash *state = zt::provider::Gr3411Of(hash);
    CRYPT_SESSION_KEY *part = state != nullptr ? GostSessionPart(state->key) : nullptr;
    if (part == nullptr || part->context == nullptr || part->params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    CContext *context = part->context;
    // Every conversion starts from a zero IV: the chaining register too, or a second key from the same hash
    // would chain on from the first.
    std::memset(context->iv, 0, context->ivLength);
    std::memset(context->state, 0, sizeof context->state);
    context->position = 0;
    return CContextG28147Common_NoDivers(ctx, value, length, context, part->params->tables, GOST_MODE_CBC_ENCRYPT) !=
               0 ||
           KVC_REFUSE(ctx, NTE_FAIL);
}

BOOL GetKeyFromKeyBlock(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *keyBlock,
                        KEY_BLOCK_REQUEST *request) {
    return CutKeyBlock(ctx, SessionKeyGenerator(ctx, container), KeyBlockOf(keyBlock), request);
}

CRYPT_KEY_OBJECT *DuplicateSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    constexpr DWORD kCopyPool = KV_POOL_DATA | KV_POOL_NO_ZERO;
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    if (CRYPT_FOREIGN_KEY *foreign = ForeignSessionPart(key)) {
        auto *copy = static_cast<CRYPT_KEY_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_OBJECT), kCopyPool));
        if (copy == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            return nullptr;
        }
        *copy = *key;
        copy->payload = DuplicateEvpKey(ctx, generator, foreign);
        if (copy->payload == nullptr) {
            rFreeMemory(ctx, copy, KV_POOL_DATA);
            if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_NO_MEMORY);
            return nullptr;
        }
        return copy;
    }
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->params == nullptr || part->params->oid == nullptr || part->context == nullptr ||
        (part->state & SESSION_STATE_DIVERSIFIED) != 0) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    // The context stores bare pair records; a key holding an agreement's pairs is not duplicated here.
    if ((part->state & SESSION_STATE_AGREEMENT_PAIRS) != 0) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    CRYPT_KEY_OBJECT *copy = NewKeyObject(ctx, sizeof(CRYPT_SESSION_KEY), kCopyPool);
    if (copy == nullptr) return nullptr;
    void *copyPart = copy->payload;
    *copy = *key;
    copy->payload = copyPart;
    auto *target = static_cast<CRYPT_SESSION_KEY *>(copyPart);
    *target = *part;
    target->value64 = nullptr;
    target->registerState = nullptr;
    target->params = nullptr;
    target->context = nullptr;
    target->divers = nullptr;
    target->macHash = nullptr;
    target->undiversified = nullptr;
    target->packetArea = nullptr;
    bool ok = true;
    if (part->undiversified != nullptr) {
        target->undiversified = DuplicateKeyMaterial_(ctx, generator, part->undiversified, 1);
        if (target->undiversified == nullptr) ok = KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    if (ok)
        target->params = part->params->entry != nullptr ? ConnectCryptParams(ctx, part->params->entry) : part->params;
    if (ok && target->params == nullptr) ok = KVC_REFUSE(ctx, NTE_FAIL);
    if (ok) {
        target->context = CContextDuplicateContext(ctx, generator, part->context);
        if (target->context == nullptr) ok = rGetLastError(ctx) != 0 ? false : KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    if (ok) {
        target->context->keyPair = nullptr;
        target->context->peerKeyPair = nullptr;
        // The copy goes on with the original's IV.
        std::memcpy(target->context->iv, part->context->iv, sizeof target->context->iv);
    }
    if (ok && part->macHash != nullptr) {
        target->macHash = DuplicateHash(ctx, container, part->macHash);
        if (target->macHash == nullptr) ok = rGetLastError(ctx) != 0 ? false : KVC_REFUSE(ctx, NTE_NO_MEMORY);
    }
    if (!ok) {
        DestroyGostPart(ctx, target);
        FreeKeyObject(ctx, copy, sizeof(CRYPT_SESSION_KEY));
        return nullptr;
    }
    return copy;
}

void DestroySessionKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    if (key == nullptr) return;
    if (CRYPT_FOREIGN_KEY *foreign = ForeignSessionPart(key)) {
        DestroyEvpKey(ctx, foreign);
        zt::provider::ReleasePoolSecret(ctx, key, sizeof *key, KV_POOL_DATA);
        return;
    }
    auto *part = static_cast<CRYPT_SESSION_KEY *>(key->payload);
    if (part != nullptr) DestroyGostPart(ctx, part);
    FreeKeyObject(ctx, key, sizeof(CRYPT_SESSION_KEY));
}

void InstallSessionKeys(void) {
    KvCKeyFamilies *families = KvCBuiltKeyFamilies();
    families->CreateSessionKey = FamilyCreate;
    families->DuplicateSessionKey = DuplicateSessionKey;
    families->DestroySessionKey = DestroySessionKey;
    families->SetSessionKeyMaterial = FamilySetMaterial;
}

}  // extern "C"
