// The key-protection primitives of software containers: the MACs of headers and passwords (the password check
// value in its three constructions), the key-encryption context made from a password or borrowed from a
// protecting container, and the encryption of private-key shares under it. Writers and readers of containers
// share these, so that what one writes the other reads bit for bit.
#include <cstring>

#include <openssl/evp.h>

#include <gost/foreign.h>
#include <gost/gr3411_94.h>
#include <gost/gr3413.h>
#include <gost/keyprep.h>
#include <gost/masking.h>
#include <gost/meshing.h>
#include <gost/pubkey_material.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/password_eval.h"
#include "container/file_set.h"
#include "container/key_protection.h"
#include "gost.h"
#include "provider/kdf.h"
#include "provider/kvtrace.h"
#include "provider/params.h"

namespace {

using zt::carrier::LastErrorOr;

constexpr DWORD kPrepareAllRoundKeys = 3;
constexpr DWORD kAesBlock = 16;
constexpr DWORD kAesKeyBytes = 32;
constexpr DWORD kCmacPbkdf2Iterations = 1991;
constexpr DWORD kGost28147MacBytes = 4;

// The fixed tail of the salt of the AES password check value; writer and reader must use the same bytes.
constexpr BYTE kMagicConst[16] = {0x3A, 0xC5, 0x71, 0x0E, 0x9B, 0x24, 0xD8, 0x6F,
                                  0x13, 0xA7, 0x5C, 0xE2, 0x46, 0x89, 0xB0, 0x1D};
constexpr BYTE kNullSequence[16] = {};

const ASN1OBJID id_aes256_CCM = {9, {2, 16, 840, 1, 101, 3, 4, 1, 47}};

using Pbkdf2Fn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, ALG_ID, const BYTE *, DWORD, const BYTE *, DWORD, DWORD,
                          BYTE *, DWORD);

bool SameOid(const ASN1OBJID *a, const ASN1OBJID *b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr || a->numids != b->numids) return false;
    return std::memcmp(a->subid, b->subid, a->numids * sizeof a->subid[0]) == 0;
}

const CipherModeTable &Modes(_KV_CALL_CTX_ *ctx) { return ctx->provider->gostFunctions.cipherModes; }

// Counts what a context has run as one finished message, as the MAC of a fresh message expects.
void CloseContextMessage(CContext *context) {
    if (!context->derivedKey && context->segmentLength != 0)
        context->loadBlocks += (context->processed + context->segmentLength - 1) / context->segmentLength;
    context->finishedBytes += context->processed;
    context->processed = 0;
    context->messageCount++;
}

// A fresh message on the context: its MAC register and running counters at zero.
void ResetMacState(CContext *context) {
    CloseContextMessage(context);
    zt::SecureWipe(context->state, sizeof context->state);
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    context->position = 0;
}

// The GOST R 34.13-2015 MAC (a full block) over data under a prepared Magma or Kuznyechik context.
bool Gr3413Mac(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context, const CRYPT_PARAMS *params,
               const BYTE *data, DWORD length, BYTE *out) {
    const DWORD n = CContextBlockLength(context->algId);
    BYTE L[16] = {};
    context->ivLength = n;
    context->segmentLength = n;
    bool ok = Modes(ctx).CContextG28147EncryptECB_O(ctx, L, n, context, params->tables, 1) != FALSE;
    ResetMacState(context);
    KeyMaterial *k1 = nullptr, *k2 = nullptr;
    ok = ok && PrepareCmacDerivedKeyMaterial(ctx, generator, L, n, &k1, &k2) != 0;
    zt::SecureWipe(L, sizeof L);
    ok = ok && Modes(ctx).CContextGR3413Imit_O(ctx, const_cast<BYTE *>(data), length, context, params->tables, 0);
    if (ok) CContextGR3413GetImitVal(out, context, params->tables, k1, k2);
    DestroyKeyMaterial(ctx, k1);
    DestroyKeyMaterial(ctx, k2);
    return ok;
}

// The GOST 28147-89 MAC (4 bytes) over data under a context.
bool Gost28147Mac(_KV_CALL_CTX_ *ctx, CContext *context, const CRYPT_PARAMS *params, const BYTE *data, DWORD length,
                  BYTE *out) {
    ResetMacState(context);
    if (!Modes(ctx).CContextG28147Imit_OLD(ctx, const_cast<BYTE *>(data), length, context, params->tables, 0))
        return false;
    CContextG28147GetImitVal(out, context, params->tables);
    return true;
}

ALG_ID CipherOfKind(const CRYPT_PARAMS *params) {
    if (params == nullptr) return CALG_G28147;
    switch (params->kind) {
    case CRYPT_PARAMS_KIND_KUZNYECHIK:
        return CALG_GR3412_2015_K;
    case CRYPT_PARAMS_KIND_MAGMA:
        return CALG_GR3412_2015_M;
    default:
        return CALG_G28147;
    }
}

const ASN1OBJID *MacOidOfKind(const CRYPT_PARAMS *params) {
    switch (CipherOfKind(params)) {
    case CALG_GR3412_2015_K:
        return &id_tc26_cipher_gost_3412_2015_K;
    case CALG_GR3412_2015_M:
        return &id_tc26_cipher_gost_3412_2015_M;
    default:
        return &id_Gost28147_89_MAC;
    }
}

// The check value of a container with a foreign key: AES-256-CMAC of zeros under a PBKDF2 key.
BOOL PasswordCmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const ASN1OBJID *oid, const BYTE *salt,
                  DWORD saltLength, const char *password, BYTE *out) {
    auto pbkdf2 =
        container != nullptr ? reinterpret_cast<Pbkdf2Fn>(container->callbacks[KVC_CALLBACK_PBKDF2]) : nullptr;
    if (password == nullptr || pbkdf2 == nullptr || salt == nullptr || saltLength == 0 || out == nullptr ||
        !SameOid(oid, &id_aes256_CCM))
        return FALSE;
    const DWORD passwordLength = static_cast<DWORD>(std::strlen(password));
    DataBlob *secret = CreateDataBlob(ctx, password, passwordLength, KV_POOL_DATA, 1, 0);
    DataBlob *extended = CreateDataBlob(ctx, nullptr, saltLength + sizeof kMagicConst, KV_POOL_DATA, 1, 0);
    BOOL result = FALSE;
    if (secret != nullptr && extended != nullptr) {
        std::memcpy(extended->data, salt, saltLength);
        std::memcpy(extended->data + saltLength, kMagicConst, sizeof kMagicConst);
        zt::SecretArray<BYTE, kAesKeyBytes> key;
        if (pbkdf2(ctx, container, CALG_SHA_256, secret->data, secret->length, extended->data, extended->length,
                   kCmacPbkdf2Iterations, key.data(), kAesKeyBytes))
            result =
                calc_aes256_cmac(ctx, container->generator, key.data(), kNullSequence, sizeof kNullSequence, out, 4);
    }
    DestroyDataBlob(ctx, secret);
    DestroyDataBlob(ctx, extended);
    return result;
}

// The version-1 check value: the password zero-padded to whole 32-bit words, MACed under the null key.
BOOL PasswordMacVersion1(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const ASN1OBJID *oid,
                         CRYPT_PARAMS *cipherParams, const char *password, BYTE *out) {
    if (out == nullptr) return TRUE;
    if (!SameOid(oid, &id_Gost28147_89_MAC) || cipherParams == nullptr) return FALSE;
    const DWORD length = password != nullptr ? static_cast<DWORD>(std::strlen(password)) : 0;
    const DWORD padded = (length + 3) & ~3u;
    zt::SecretBytes data(padded);
    if (length != 0) std::memcpy(data.data(), password, length);
    PRSGenerator *generator = container != nullptr ? container->generator : nullptr;
    CContext *context = get_null_content_cipher(ctx, generator);
    if (context == nullptr) return FALSE;
    ResetMacState(context);
    const BOOL ok =
        CContextG28147ImitMaskSinglePass(ctx, out, data.data(), nullptr, padded, context, cipherParams->tables, 1);
    CContextDestroyContext(ctx, context);
    return ok;
}

// The check value of a GOST container of version 2 and later: the MAC of zeros under the evaluated password.
BOOL PasswordImito(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const ASN1OBJID *oid, const BYTE *salt,
                   DWORD saltLength, CRYPT_PARAMS *cipherParams, CRYPT_PARAMS *hashParams, const char *password,
                   BYTE *out) {
    if (password != nullptr && password[0] == '\0') password = nullptr;
    const ALG_ID cipher = CipherOfKind(cipherParams);
    if (!SameOid(oid, MacOidOfKind(cipherParams))) return FALSE;
    if (out == nullptr) return TRUE;
    PRSGenerator *generator = container != nullptr ? container->generator : nullptr;
    KeyMaterial *key = EvaluateTxtPassWord(ctx, generator, password, salt, saltLength, hashParams, cipher);
    if (key == nullptr) return FALSE;
    const DWORD rc =
        get_imito_4(ctx, generator, key, cipher, cipherParams, kNullSequence, sizeof kNullSequence, out, nullptr);
    if (rc != 0) {
        rSetLastError(ctx, rc);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

CContext *get_null_content_cipher(_KV_CALL_CTX_ *ctx, PRSGenerator *generator) {
    const BYTE zeros[32] = {};
    KeyMaterial *key =
        CreateUserKeyMaterial(ctx, generator, zeros, sizeof zeros, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    if (key == nullptr) return nullptr;
    CContext *context = CContextCreateContext(ctx, generator, CALG_G28147, key, 0);
    if (context == nullptr) DestroyKeyMaterial(ctx, key);
    return context;
}

DWORD get_content_imito_1_2(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_PARAMS *cipherParams, const BYTE *data,
                            DWORD length, BYTE *out) {
    if (data == nullptr || length == 0 || out == nullptr || cipherParams == nullptr) return ERROR_INVALID_PARAMETER;
    CContext *context = get_null_content_cipher(ctx, generator);
    if (context == nullptr) return SCARD_W_UNSUPPORTED_CARD;
    const bool ok = Gost28147Mac(ctx, context, cipherParams, data, length, out);
    CContextDestroyContext(ctx, context);
    return ok ? 0 : SCARD_W_UNSUPPORTED_CARD;
}

DWORD get_imito_4(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key, ALG_ID algId,
                  CRYPT_PARAMS *cipherParams, const BYTE *data, DWORD length, BYTE *out, CContext **outContext) {
    if (outContext != nullptr) *outContext = nullptr;
    if (key == nullptr || cipherParams == nullptr || out == nullptr) {
        DestroyKeyMaterial(ctx, key);
        return ERROR_INVALID_PARAMETER;
    }
    const bool cmac = algId == CALG_GR3412_2015_M || algId == CALG_GR3412_2015_K;
    const DWORD cipher = cmac ? algId : CALG_G28147;
    CContext *context = CContextCreateContext(ctx, generator, cipher, key, 0);
    if (context == nullptr) {
        DestroyKeyMaterial(ctx, key);
        return LastErrorOr(ctx, NTE_FAIL);
    }
    bool ok;
    if (cmac) {
        ok = PrepareGR3412AllExtendedKeyMaterial(ctx, generator, context, cipherParams->tables, kPrepareAllRoundKeys) !=
                 0 &&
             Gr3413Mac(ctx, generator, context, cipherParams, data, length, out);
    } else {
        ok = Gost28147Mac(ctx, context, cipherParams, data, length, out);
    }
    if (ok && outContext != nullptr) {
        *outContext = context;
        return 0;
    }
    CContextDestroyContext(ctx, context);
    return ok ? 0 : LastErrorOr(ctx, NTE_FAIL);
}

DWORD get_password_imito_length(const ASN1OBJID *oid) {
    if (SameOid(oid, &id_Gost28147_89_MAC)) return 4;
    if (SameOid(oid, &id_tc26_cipher_gost_3412_2015_K)) return 16;
    if (SameOid(oid, &id_tc26_cipher_gost_3412_2015_M)) return 8;
    if (SameOid(oid, &id_aes256_CCM)) return 4;
    return 0;
}

const ASN1OBJID *get_password_imito_objid(ALG_ID keyAlgId, DWORD headerVersion, const CRYPT_PARAMS *cipherParams) {
    if (is_foreign_key(keyAlgId)) return &id_aes256_CCM;
    if (headerVersion == 1) return &id_Gost28147_89_MAC;
    return MacOidOfKind(cipherParams);
}

BOOL get_passwd_universal_mac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID keyAlgId, const ASN1OBJID *oid,
                              DWORD headerVersion, const BYTE *salt, DWORD saltLength, CRYPT_PARAMS *cipherParams,
                              CRYPT_PARAMS *hashParams, const char *password, BYTE *out) {
    if (is_foreign_key(keyAlgId)) return PasswordCmac(ctx, container, oid, salt, saltLength, password, out);
    if (headerVersion == 1) return PasswordMacVersion1(ctx, container, oid, cipherParams, password, out);
    return PasswordImito(ctx, container, oid, salt, saltLength, cipherParams, hashParams, password, out);
}

BOOL calc_aes256_cmac(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *key, const BYTE *data, DWORD length,
                      BYTE *out, DWORD outLength) {
    if (key == nullptr || out == nullptr || (data == nullptr && length != 0)) return FALSE;
    ForeignCipherContext cipher{};
    const BYTE zeroIv[kAesBlock] = {};
    bool ok = ForeignCipherInit(ctx, &cipher, EVP_aes_256_cbc(), key, nullptr, kAesKeyBytes, zeroIv, 1) != 0;
    ok = ok && outLength != 0 && outLength <= kAesBlock;
    BYTE L[kAesBlock] = {};
    int written = 0;
    ok = ok && EVP_EncryptUpdate(cipher.evp, L, &written, L, kAesBlock) == 1 && written == kAesBlock;
    // The MAC starts on a fresh chain under the same key.
    ok = ok && ForeignCipherInit(ctx, &cipher, EVP_aes_256_cbc(), key, nullptr, kAesKeyBytes, zeroIv, 1) != 0;
    KeyMaterial *k1 = nullptr, *k2 = nullptr;
    ok = ok && PrepareCmacDerivedKeyMaterial(ctx, generator, L, kAesBlock, &k1, &k2) != 0;
    zt::SecureWipe(L, sizeof L);
    BYTE tag[kAesBlock] = {};
    DWORD tagLength = sizeof tag;
    ok = ok && EVP_HashUpdate(&cipher, data, length) != 0 && EVP_CmacHashFinal(&cipher, k1, k2, tag, &tagLength) != 0;
    if (ok) std::memcpy(out, tag, outLength);
    zt::SecureWipe(tag, sizeof tag);
    ForeignCipherFree(&cipher);
    DestroyKeyMaterial(ctx, k1);
    DestroyKeyMaterial(ctx, k2);
    return ok ? TRUE : FALSE;
}

BOOL hash_password(_KV_CALL_CTX_ *ctx, const char *password, CRYPT_PARAMS *hashParams, BYTE *out) {
    if (hashParams == nullptr || hashParams->tables == nullptr || hashParams->second.startVector == nullptr ||
        out == nullptr)
        return FALSE;
    const GostHashFunctions &slots = ctx->provider->gostFunctions.hash;
    auto single = reinterpret_cast<GR3411_SINGLE_PASS_FN>(slots.GR3411HashSinglePassNative);
    auto step = reinterpret_cast<GR3411_STEP_FN>(slots.StepHashSLOW);
    if (single == nullptr) single = GR3411HashSinglePassNative;
    if (step == nullptr) step = StepHashSLOW;
    const char *text = password != nullptr ? password : "";
    BYTE work[GR3411_WORK_BYTES];
    const BOOL ok =
        single(ctx, &slots, out, reinterpret_cast<const BYTE *>(text), static_cast<DWORD>(std::strlen(text)),
               reinterpret_cast<const DWORD *>(static_cast<const DataBlob *>(hashParams->tables)->data),
               hashParams->second.startVector->data, step, work);
    zt::SecureWipe(work, sizeof work);
    return ok ? TRUE : FALSE;
}

namespace {

// The protecting container's exchange key, copied under its lock and cut to the 32 bytes a cipher key takes.
KeyMaterial *BorrowedKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, current_params *protecting, ALG_ID cipher) {
    if (protecting->carrier_mutex == nullptr || ubi_mutex_lock(protecting->carrier_mutex) != 0) return nullptr;
    const carrier_key *exchange = protecting->key_by_spec[AT_KEYEXCHANGE];
    if (exchange == nullptr || exchange->private_key == nullptr) {
        ubi_mutex_unlock(protecting->carrier_mutex);
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return nullptr;
    }
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, exchange->private_key, 1);
    ubi_mutex_unlock(protecting->carrier_mutex);
    if (copy == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    // Kuznyechik contexts take their key under the XOR mask, the others under the additive one.
    const DWORD maskType = cipher == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    if (!TruncateKeyMaterial(ctx, generator, copy, 32, 0, maskType)) {
        DestroyKeyMaterial(ctx, copy);
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return nullptr;
    }
    return copy;
}

}  // namespace

CContext *create_context_for_key_encryption(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_PARAMS *cipherParams,
                                            CRYPT_PARAMS *hashParams, current_params *protecting, const char *password,
                                            const BYTE *salt, DWORD saltLength, const BYTE *iv, DWORD ivLength) {
    const ALG_ID cipher = CipherOfKind(cipherParams);
    KeyMaterial *key;
    if (protecting != nullptr) {
        key = BorrowedKey(ctx, generator, protecting, cipher);
    } else {
        if (password != nullptr && password[0] == '\0') password = nullptr;
        key = EvaluateTxtPassWord(ctx, generator, password, salt, saltLength, hashParams, cipher);
    }
    if (key == nullptr) return nullptr;
    CContext *context = CContextCreateContext(ctx, generator, cipher, key, 0);
    if (context == nullptr) {
        DestroyKeyMaterial(ctx, key);
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    if (cipher != CALG_G28147 &&
        !PrepareGR3412AllExtendedKeyMaterial(ctx, generator, context, cipherParams->tables, kPrepareAllRoundKeys)) {
        CContextDestroyContext(ctx, context);
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    if (iv != nullptr) {
        const DWORD length = ivLength < CCONTEXT_IV_BYTES ? ivLength : CCONTEXT_IV_BYTES;
        std::memset(context->iv, 0, sizeof context->iv);
        std::memcpy(context->iv, iv, length);
        std::memset(context->state, 0, sizeof context->state);
        std::memcpy(context->state, iv, length);
        context->ivLength = length;
    }
    // The GOST 28147-89 counter runs from the encrypted synchronisation vector.
    if (cipher == CALG_G28147) {
        std::memcpy(context->state, context->iv, 8);
        const bool started =
            Modes(ctx).CContextG28147EncryptECB_O(ctx, context->state, 8, context, cipherParams->tables, 1) != FALSE;
        context->processed = 0;
        if (!started) {
            CContextDestroyContext(ctx, context);
            if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
            return nullptr;
        }
    }
    return context;
}

BOOL simple_encrypt_matherial(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *cipherParams, BYTE *buffer, DWORD length, DWORD mode,
                              CContext *context) {
    if (context == nullptr) return TRUE;
    if (buffer == nullptr || cipherParams == nullptr) return FALSE;
    if (mode == 0)
        return CContextG28147Common1K(ctx, buffer, length, context, cipherParams->tables, GOST_MODE_CNT) != 0;
    const DWORD operation = context->algId == CALG_G28147 ? GOST_MODE_ECB_ENCRYPT : GOST_MODE_CTR;
    return CContextG28147Common_NoDivers(ctx, buffer, length, context, cipherParams->tables, operation) != 0;
}

namespace {

bool DecryptMaterial(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *cipherParams, BYTE *buffer, DWORD length, DWORD mode,
                     CContext *context) {
    if (buffer == nullptr) return true;
    if (mode == 0)
        return CContextG28147Common1K(ctx, buffer, length, context, cipherParams->tables, GOST_MODE_CNT) != 0;
    const DWORD operation = context->algId == CALG_G28147 ? GOST_MODE_ECB_DECRYPT : GOST_MODE_CTR;
    return CContextG28147Common_NoDivers(ctx, buffer, length, context, cipherParams->tables, operation) != 0;
}

// With a protecting container its own key-protection pair (cipher, then hash parameters) replaces the given one.
void ProtectionParams(current_params *protecting, CRYPT_PARAMS **hashParams, CRYPT_PARAMS **cipherParams) {
    if (protecting == nullptr) return;
    if (protecting->key_protection[0] != nullptr) *cipherParams = protecting->key_protection[0];
    if (protecting->key_protection[1] != nullptr) *hashParams = protecting->key_protection[1];
}

}  // namespace

DWORD decrypt_private_key(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_PARAMS *hashParams,
                          CRYPT_PARAMS *cipherParams, const char *password, current_params *protecting, DWORD mode,
                          BYTE *first, DWORD firstLength, BYTE *second, DWORD secondLength, const BYTE *salt,
                          DWORD saltLength, const BYTE *iv, DWORD ivLength) {
    ProtectionParams(protecting, &hashParams, &cipherParams);
    if (cipherParams == nullptr || (protecting == nullptr && hashParams == nullptr)) return ERROR_INVALID_PARAMETER;
    CContext *context = create_context_for_key_encryption(ctx, generator, cipherParams, hashParams, protecting,
                                                          password, salt, saltLength, iv, ivLength);
    if (context == nullptr) return LastErrorOr(ctx, NTE_FAIL);
    const bool ok = DecryptMaterial(ctx, cipherParams, first, firstLength, mode, context) &&
                    DecryptMaterial(ctx, cipherParams, second, secondLength, mode, context);
    CContextDestroyContext(ctx, context);
    return ok ? 0 : LastErrorOr(ctx, NTE_BAD_KEY_STATE);
}

DWORD encrypt_private_key(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_PARAMS *hashParams,
                          CRYPT_PARAMS *cipherParams, const char *password, current_params *protecting, DWORD mode,
                          BYTE *first, DWORD firstLength, BYTE *second, DWORD secondLength, const BYTE *salt,
                          DWORD saltLength, const BYTE *iv, DWORD ivLength) {
    ProtectionParams(protecting, &hashParams, &cipherParams);
    if (cipherParams == nullptr) {
        KVC_TRACE_ERROR(ctx, "CSP cannot encrypt private key on foreign key!");
        return NTE_BAD_KEY_STATE;
    }
    CContext *context = create_context_for_key_encryption(ctx, generator, cipherParams, hashParams, protecting,
                                                          password, salt, saltLength, iv, ivLength);
    if (context == nullptr) return LastErrorOr(ctx, NTE_FAIL);
    bool ok = simple_encrypt_matherial(ctx, cipherParams, first, firstLength, mode, context) != FALSE;
    if (ok && second != nullptr)
        ok = simple_encrypt_matherial(ctx, cipherParams, second, secondLength, mode, context) != FALSE;
    CContextDestroyContext(ctx, context);
    return ok ? 0 : NTE_BAD_KEY_STATE;
}
