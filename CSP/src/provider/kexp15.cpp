// KExp15 key export and import: the cipher contexts over one half of the 64-byte export value (made from its
// shares, never from the joined key), the OMAC over IV ‖ K, and the blob of version 0x21 whose body is one CTR
// run over K ‖ MAC. The wrapped key enters and leaves the CTR and MAC steps as a share and a mask.
#include "provider/kexp15.h"

#include <cstring>

#include <capi/algorithms.h>
#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/keyprep.h>
#include <gost/masking.h>
#include <math/mpint.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "korvelblob.h"
#include <asn1rt/scoped_context.h>
#include "provider/compare.h"
#include "provider/container.h"
#include "provider/frame.h"
#include "provider/key_agreement.h"
#include "provider/provider.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr DWORD kHalfBytes = 32;
constexpr DWORD kValueBytes = 64;
constexpr DWORD kKeyBytes = 32;
constexpr DWORD kImportedPermissions = 0x2FB;

ALG_ID CipherOf(ALG_ID exportAlgId) {
    return exportAlgId == CALG_KEXP15_MAGMA ? CALG_GR3412_2015_M : CALG_GR3412_2015_K;
}

// The block length n: the IV takes n/2 bytes, the MAC n.
DWORD BlockOf(ALG_ID exportAlgId) { return exportAlgId == CALG_KEXP15_MAGMA ? 8 : 16; }

// The mask type each export id keeps its value copy in: that of its cipher's contexts.
DWORD ValueMaskOf(ALG_ID exportAlgId) { return exportAlgId == CALG_KEXP15_MAGMA ? KEY_MASK_ADD32 : KEY_MASK_ADD2; }

const CipherModeTable &Modes(_KV_CALL_CTX_ *ctx) { return ctx->provider->gostFunctions.cipherModes; }

CRYPT_PARAMS *CipherSet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID cipherAlgId) {
    const KvCContainerParamSlot slot = cipherAlgId == CALG_GR3412_2015_M ? KVC_SLOT_MAGMA : KVC_SLOT_KUZNYECHIK;
    CRYPT_PARAMS_ENTRY *entry = container != nullptr ? container->params[slot] : nullptr;
    return entry != nullptr ? ConnectCryptParams(ctx, entry) : nullptr;
}

// A copy of the export key's 64-byte value (its original-key slot) in the mask type of its cipher.
KeyMaterial *ValueCopy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exportKey) {
    CRYPT_SESSION_KEY *part = GostSessionPart(exportKey);
    if (part == nullptr || part->context == nullptr) return nullptr;
    const KeyMaterial *value = part->context->savedKey != nullptr ? part->context->savedKey : part->context->key;
    if (value == nullptr || value->keyShare == nullptr || value->keyShare->length != kValueBytes) return nullptr;
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, value, 1);
    if (copy != nullptr &&
        RemaskKeyMaterialAny(ctx, generator, copy, nullptr, ValueMaskOf(exportKey->header.algId)) != 1) {
        DestroyKeyMaterial(ctx, copy);
        return nullptr;
    }
    return copy;
}

// Starts a CTR run of the context at the IV: the counter block is IV ‖ 0.
void StartCtr(CContext *context, const BYTE *iv, DWORD n) {
    zt::SecureWipe(context->state, sizeof context->state);
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    std::memcpy(context->state, iv, n / 2);
    context->ivLength = n;
    context->segmentLength = n;
    context->processed = 0;
}

// The IV as the export key holds it: the first n/2 bytes of its IV.
bool ExportIv(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *exportKey, DWORD n, BYTE *iv) {
    CRYPT_SESSION_KEY *part = GostSessionPart(exportKey);
    if (part == nullptr || part->context == nullptr || part->context->ivLength < n / 2)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    std::memcpy(iv, part->context->iv, n / 2);
    return true;
}

// Encodes the body into the codec's buffer; its length, or 0.
int EncodeBody(ASN1ScopedContext &codec, ASN1T_GostKeyTransportKExp15 *body) {
    return xe_setp(codec.get(), nullptr, 0) == 0 ? asn1E_GostKeyTransportKExp15(codec.get(), body, ASN1EXPL) : -1;
}

// Makes the new key of the blob's algorithm from the checked key (taken over on success; a master key takes
// it over whatever the outcome, and the caller's pointer is cleared then).
CRYPT_KEY_OBJECT *MakeKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, KeyMaterial *&key,
                          DWORD flags) {
    const DWORD mask = algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32;
    if (RemaskKeyMaterialAny(ctx, SessionKeyGenerator(ctx, container), key, nullptr, mask) != 1)
        return KVC_REFUSE(ctx, NTE_FAIL);
    if (algId == CALG_TLS1_MASTER) {
        KeyMaterial *secret = key;
        key = nullptr;
        return CreateMasterKey(ctx, container, secret, kImportedPermissions, flags);
    }
    return CreateSessionKey(ctx, container, algId, key, SESSION_SOURCE_MATERIAL, nullptr, kImportedPermissions, flags);
}

// The value an export wraps: a GOST R 34.12 key's current key, or a master key's premaster.
const KeyMaterial *WrappedValue(CRYPT_KEY_OBJECT *key) {
    if (const CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key))
        return (master->flags & TLS_MASTER_EXPANDED) == 0 ? master->secret : nullptr;
    const ALG_ID algId = key->header.algId;
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if ((algId != CALG_GR3412_2015_M && algId != CALG_GR3412_2015_K) || part == nullptr || part->context == nullptr)
        return nullptr;
    return part->context->key;
}

}  // namespace

extern "C" {

CContext *KExp15_CreateCipherContext(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID cipherAlgId,
                                     CRYPT_PARAMS *params, const KeyMaterial *value, DWORD half) {
    if ((half != KEXP15_HALF_MAC && half != KEXP15_HALF_ENC) || params == nullptr || value == nullptr ||
        value->keyShare == nullptr || value->maskShare == nullptr || value->keyShare->length != kValueBytes ||
        (value->maskType != KEY_MASK_ADD2 && value->maskType != KEY_MASK_ADD32))
        return nullptr;
    const DWORD at = half == KEXP15_HALF_MAC ? 0 : kHalfBytes;
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    // The share half is taken as if it were the plain key; folding the old mask half into the new mask then
    // gives the true half without the two shares ever being joined.
    KeyMaterial *key = CreateUserKeyMaterial(ctx, generator, value->keyShare->data + at, kHalfBytes, KEY_OPTION_MASK,
                                             value->maskType, nullptr, 0);
    if (key == nullptr) return nullptr;
    const BYTE *oldMask = value->maskShare->data + at;
    if (value->maskType == KEY_MASK_ADD2)
        Excl_OR_Add(key->maskShare->data, oldMask, key->maskShare->data, kHalfBytes);
    else
        BigAdd(key->maskShare->data, oldMask, key->maskShare->data, kHalfBytes);
    CheckKeyMaterial(key);
    CContext *context = CContextCreateContext(ctx, generator, cipherAlgId, key, 0);
    if (context == nullptr) {
        DestroyKeyMaterial(ctx, key);
        return nullptr;
    }
    if (!PrepareGR3412ExtendedKeyMaterial(ctx, generator, context, params->tables, 1)) {
        CContextDestroyContext(ctx, context);
        return nullptr;
    }
    return context;
}

BOOL KExp15_CalculateImit(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID cipherAlgId,
                          const KeyMaterial *value, CRYPT_PARAMS *params, const BYTE *iv, const KeyMaterial *key,
                          BYTE *mac, DWORD *length) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (cipherAlgId != CALG_GR3412_2015_M && cipherAlgId != CALG_GR3412_2015_K) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    const DWORD n = CContextBlockLength(cipherAlgId);
    if (mac == nullptr) {
        *length = n;
        return TRUE;
    }
    if (*length < n) {
        *length = n;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    if (key == nullptr || key->maskType != KEY_MASK_ADD2 || key->maskShare == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    CContext *context = KExp15_CreateCipherContext(ctx, container, cipherAlgId, params, value, KEXP15_HALF_MAC);
    if (context == nullptr) return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL);
    KeyMaterial *k1 = nullptr, *k2 = nullptr;
    BYTE block[16] = {};
    // The subkeys come from the encryption of a zero block, a message of its own.
    bool ok = Modes(ctx).CContextG28147EncryptECB_O(ctx, block, n, context, params->tables, 1) != FALSE;
    ok = ok && PrepareCmacDerivedKeyMaterial(ctx, SessionKeyGenerator(ctx, container), block, n, &k1, &k2);
    zt::SecureWipe(context->gamma, sizeof context->gamma);
    context->processed = 0;
    std::memcpy(block, iv, n / 2);
    ok = ok && Modes(ctx).CContextGR3413Imit_O(ctx, block, n / 2, context, params->tables, 0) != FALSE;
    ok = ok && CContextGR3413ImitMask(ctx, key->keyShare->data, key->maskShare->data, key->keyShare->length, context,
                                      params->tables) != FALSE;
    if (ok) {
        CContextGR3413GetImitVal(block, context, params->tables, k1, k2);
        std::memcpy(mac, block, n);
        *length = n;
    }
    zt::SecureWipe(block, sizeof block);
    DestroyKeyMaterial(ctx, k1);
    DestroyKeyMaterial(ctx, k2);
    CContextDestroyContext(ctx, context);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

BOOL KExp15_ExportKeyMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *key, BYTE *out,
                              DWORD *length, CRYPT_KEY_OBJECT *exportKey) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const ALG_ID exportAlgId = exportKey->header.algId;
    if (!zt::alg::IsKExp15(exportAlgId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID cipherAlgId = CipherOf(exportAlgId);
    const DWORD n = BlockOf(exportAlgId);
    CRYPT_PARAMS *params = CipherSet(ctx, container, cipherAlgId);
    if (params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    BYTE iv[8] = {};
    // The components: IV, the encrypted key and the encrypted MAC, written over zeros first for the length.
    BYTE encrypted[kKeyBytes + 16] = {};
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ASN1T_GostKeyTransportKExp15 body{};
    body.iv = {n / 2, iv};
    body.encryptedKey = {kKeyBytes, encrypted};
    body.mac = {n, encrypted + kKeyBytes};
    const int total = EncodeBody(codec, &body);
    if (total <= 0) return KVC_REFUSE(ctx, NTE_FAIL);
    if (out == nullptr) {
        *length = static_cast<DWORD>(total);
        return TRUE;
    }
    if (*length < static_cast<DWORD>(total)) {
        *length = static_cast<DWORD>(total);
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    if (!ExportIv(ctx, exportKey, n, iv)) return FALSE;
    if (key == nullptr || key->maskType != KEY_MASK_ADD2 || key->maskShare == nullptr ||
        key->keyShare->length != kKeyBytes) {
        *length = kKeyBytes;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    KeyMaterial *value = ValueCopy(ctx, container, exportKey);
    if (value == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DWORD macLength = n;
    bool ok = KExp15_CalculateImit(ctx, container, cipherAlgId, value, params, iv, key, encrypted + kKeyBytes,
                                   &macLength) != FALSE;
    CContext *context =
        ok ? KExp15_CreateCipherContext(ctx, container, cipherAlgId, params, value, KEXP15_HALF_ENC) : nullptr;
    if (ok && context == nullptr) ok = KVC_REFUSE(ctx, NTE_FAIL);
    if (ok) {
        // One CTR run: the key from its share with the mask applied after the gamma, then the MAC.
        StartCtr(context, iv, n);
        std::memcpy(encrypted, key->keyShare->data, kKeyBytes);
        ok = CContextGR3412GammaMaskCTR(ctx, encrypted, key->maskShare->data, kKeyBytes, context, params->tables,
                                        GAMMA_MASK_OUTPUT) != FALSE &&
             Modes(ctx).CContextGR3412GammaCTR_O(ctx, encrypted + kKeyBytes, n, context, params->tables,
                                                 GOST_MODE_CTR) != FALSE;
    }
    if (ok) {
        const int written = EncodeBody(codec, &body);
        ok = written == total || KVC_REFUSE(ctx, NTE_FAIL);
        if (ok) {
            std::memcpy(out, xe_getp(codec.get()), static_cast<size_t>(total));
            *length = static_cast<DWORD>(total);
        }
    }
    if (context != nullptr) CContextDestroyContext(ctx, context);
    DestroyKeyMaterial(ctx, value);
    zt::SecureWipe(encrypted, sizeof encrypted);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

BOOL ExportKExp15Key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                     CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (exportKey == nullptr || !zt::alg::IsKExp15(exportKey->header.algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID algId = key->header.algId;
    const KeyMaterial *wrapped = WrappedValue(key);
    if (wrapped == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    DWORD bodyLength = 0;
    if (!KExp15_ExportKeyMaterial(ctx, container, nullptr, nullptr, &bodyLength, exportKey)) return FALSE;
    const DWORD size = KEXP15_BLOB_HEAD + bodyLength;
    if (buffer == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    if (AgreementPending(GostSessionPart(exportKey))) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, wrapped, 1);
    if (copy == nullptr || RemaskKeyMaterialAny(ctx, generator, copy, nullptr, KEY_MASK_ADD2) != 1) {
        DestroyKeyMaterial(ctx, copy);
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    std::memset(buffer, 0, KEXP15_BLOB_HEAD);
    buffer[0] = 1;
    buffer[1] = KEXP15_BLOB_VERSION;
    PutWord(buffer + 4, algId);
    PutWord(buffer + 8, KEXP15_BLOB_MAGIC);
    PutWord(buffer + 12, exportKey->header.algId);
    DWORD room = *length - KEXP15_BLOB_HEAD;
    const bool ok = KExp15_ExportKeyMaterial(ctx, container, copy, buffer + KEXP15_BLOB_HEAD, &room, exportKey);
    DestroyKeyMaterial(ctx, copy);
    if (!ok) {
        const DWORD code = rGetLastError(ctx);
        zt::SecureWipe(buffer, size);
        rSetLastError(ctx, code);
        return FALSE;
    }
    *length = KEXP15_BLOB_HEAD + room;
    return TRUE;
}

CRYPT_KEY_OBJECT *ImportKExp15Key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                  CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    if (blob == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (importKey == nullptr || !zt::alg::IsKExp15(importKey->header.algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID importAlgId = importKey->header.algId;
    if (blobLength < KEXP15_BLOB_HEAD || blob[0] != 1 || blob[1] != KEXP15_BLOB_VERSION ||
        Word(blob + 8) != KEXP15_BLOB_MAGIC || Word(blob + 12) != importAlgId)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const ALG_ID algId = Word(blob + 4);
    // Any other wrapped algorithm, like an empty body, has no reading here.
    if (algId != CALG_TLS1_MASTER && algId != CALG_GR3412_2015_M && algId != CALG_GR3412_2015_K)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (AgreementPending(GostSessionPart(importKey))) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (blobLength == KEXP15_BLOB_HEAD) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const ALG_ID cipherAlgId = CipherOf(importAlgId);
    const DWORD n = BlockOf(importAlgId);
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    ASN1T_GostKeyTransportKExp15 body{};
    if (xd_setp(codec.get(), blob + KEXP15_BLOB_HEAD, blobLength - KEXP15_BLOB_HEAD) != 0 ||
        asn1D_GostKeyTransportKExp15(codec.get(), &body, ASN1EXPL, 0) != 0 || body.iv.numocts != n / 2 ||
        body.encryptedKey.numocts == 0 || body.mac.numocts != n)
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    CRYPT_PARAMS *params = CipherSet(ctx, container, cipherAlgId);
    if (params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    KeyMaterial *value = ValueCopy(ctx, container, importKey);
    if (value == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    const DWORD keyBytes = body.encryptedKey.numocts;
    // The encrypted key becomes the share of an XOR-masked material; the CTR run then turns that share into one
    // of the plain key under the same mask.
    KeyMaterial *key = CreateUserKeyMaterial(ctx, generator, body.encryptedKey.data, keyBytes, KEY_OPTION_MASK,
                                             KEY_MASK_ADD2, nullptr, 0);
    CContext *context = key != nullptr
                            ? KExp15_CreateCipherContext(ctx, container, cipherAlgId, params, value, KEXP15_HALF_ENC)
                            : nullptr;
    bool ok = context != nullptr || KVC_REFUSE(ctx, NTE_NO_MEMORY);
    BYTE mac[16] = {}, expected[16] = {};
    if (ok) {
        StartCtr(context, body.iv.data, n);
        std::memcpy(mac, body.mac.data, n);
        ok = CContextGR3412GammaMaskCTR(ctx, key->keyShare->data, nullptr, keyBytes, context, params->tables,
                                        GAMMA_MASK_OUTPUT) != FALSE &&
             Modes(ctx).CContextGR3412GammaCTR_O(ctx, mac, n, context, params->tables, GOST_MODE_CTR) != FALSE;
        CheckKeyMaterial(key);
    }
    DWORD macLength = n;
    ok = ok && KExp15_CalculateImit(ctx, container, cipherAlgId, value, params, body.iv.data, key, expected,
                                    &macLength) != FALSE;
    if (ok && CmpMemory(mac, expected, n) != CMP_MEMORY_EQUAL) ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (ok && keyBytes != kKeyBytes) ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
    zt::SecureWipe(mac, sizeof mac);
    zt::SecureWipe(expected, sizeof expected);
    if (context != nullptr) CContextDestroyContext(ctx, context);
    DestroyKeyMaterial(ctx, value);
    CRYPT_KEY_OBJECT *result = ok ? MakeKey(ctx, container, algId, key, flags) : nullptr;
    if (result == nullptr) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyMaterial(ctx, key);
        rSetLastError(ctx, code != 0 ? code : NTE_FAIL);
        return nullptr;
    }
    AddCryptObjToContainer(ctx, container, result->header.algId, CRYPT_OBJECT_KIND_KEY, &result->header);
    return result;
}

}  // extern "C"
