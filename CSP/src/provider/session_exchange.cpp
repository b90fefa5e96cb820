// GOST session keys wrapped under an exchange key: the simple blob (the key encrypted in ECB and its MAC under
// a key-encryption key diversified by the UKM, then the cipher parameter set), written and read. The exchange
// key's context supplies the KEK; with flag 0x40 the work runs on a copy of it whose load counters are added
// back atomically, so the exchange key's running message stays untouched. The opaque blob adds the running state
// of the key (session_opaque.cpp).
#include "provider/session_exchange.h"

#include <cstring>

#include <gost/keymaterial.h>
#include <gost/keyprep.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/container.h"
#include "provider/kdf.h"
#include "provider/key_agreement.h"
#include "provider/key_convert.h"
#include "provider/key_material_io.h"
#include "provider/kvtrace.h"
#include "provider/session_opaque.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr BYTE kVersion = 0x20;
constexpr BYTE kVersionShort = 0;
constexpr DWORD kMagic = 0x374A51FD;
constexpr DWORD kHeadBytes = 24;  // up to the wrapped key, version 0x20
constexpr DWORD kMacBytes = 4;
constexpr DWORD kUkmBytes = 8;
constexpr DWORD kFlagOnCopy = 0x40;
constexpr BYTE kOpaqueBlob = 9;
constexpr DWORD kModeEncrypt = 1;
constexpr DWORD kModeDecrypt = 1;

DWORD KeyBytesOf(ALG_ID algId) { return algId == CALG_SYMMETRIC_512 ? 64 : 32; }

bool DiversifiedByUkm(ALG_ID algId) { return algId == CALG_G28147 || algId == CALG_PRO_EXPORT; }

// The KEK of the exchange key's algorithm from the context's current key and the UKM in its IV.
bool DiversifyKekAs(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD method, CRYPT_SESSION_KEY *exchange,
                    CContext *kek) {
    if (kek->key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (method == KEK_RFC4357) {
        CLowProcessingKey(kek, GOST_DIVERSIFY_RFC4357, exchange->params->tables, kek->iv);
        CheckKeyMaterial(kek->key);
        return true;
    }
    if (method == KEK_KDF) return DiversKDF(ctx, container, kek, kek->iv, kUkmBytes, nullptr, 0, 0, 0, 0);
    return true;
}

bool DiversifyKek(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID exchangeAlgId, CRYPT_SESSION_KEY *exchange,
                  CContext *kek) {
    const DWORD method = DiversifiedByUkm(exchangeAlgId)      ? KEK_RFC4357
                         : exchangeAlgId == CALG_PRO12_EXPORT ? KEK_KDF
                                                              : KEK_PLAIN;
    return DiversifyKekAs(ctx, container, method, exchange, kek);
}

// A copy of the exchange key's context to work on: its IV, registers, counters and keys; for the diversified
// algorithms its current key starts again from the original.
CContext *CopyOfContext(_KV_CALL_CTX_ *ctx, ALG_ID exchangeAlgId, const CContext *source, bool fromOriginal) {
    CContext *copy = CContextDuplicateContext(ctx, nullptr, source);
    if (copy == nullptr) return nullptr;
    // The pair records stay with the exchange key.
    copy->keyPair = copy->peerKeyPair = nullptr;
    if ((fromOriginal || DiversifiedByUkm(exchangeAlgId) || exchangeAlgId == CALG_PRO12_EXPORT) &&
        copy->savedKey != nullptr && CopyKeyMaterial(ctx, nullptr, copy->key, copy->savedKey) != 1) {
        CContextDestroyContext(ctx, copy);
        return nullptr;
    }
    return copy;
}

// The load counters of a context as they stood before work on a copy of it.
struct Counters {
    int64_t processed = 0;
    int64_t finishedBytes = 0;
    int64_t loadBytes = 0;
    uint64_t loadBlocks = 0;
    explicit Counters(const CContext *c)
        : processed(c->processed),
          finishedBytes(c->finishedBytes),
          loadBytes(c->loadBytes),
          loadBlocks(c->loadBlocks) {}
};

// Adds what a copy of the context ran to the exchange key's own counters; other threads may add at once.
void MergeCounters(CContext *target, const CContext *copy, const Counters &start) {
    __atomic_fetch_add(&target->finishedBytes, copy->finishedBytes - start.finishedBytes, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&target->loadBytes, copy->loadBytes - start.loadBytes, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&target->loadBlocks, copy->loadBlocks - start.loadBlocks, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&target->processed, copy->processed - start.processed, __ATOMIC_SEQ_CST);
}

// Current key from the original, the key no longer counted as changed.
bool RestoreOriginal(_KV_CALL_CTX_ *ctx, CContext *context) {
    if (context->key == nullptr || context->savedKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (CopyKeyMaterial(ctx, nullptr, context->key, context->savedKey) != 1) return KVC_REFUSE(ctx, NTE_FAIL);
    context->derivedKey = 0;
    return true;
}

// An agreement not yet computed for import is computed now; an imported material waiting is activated.
bool PrepareImportSlots(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_SESSION_KEY *exchange,
                        bool *importSlots) {
    if ((exchange->state & SESSION_STATE_AGREED_COMPUTED) == 0 &&
        (exchange->state & SESSION_STATE_AGREEMENT_PAIRS) != 0 &&
        (exchange->state & SESSION_STATE_AGREED_IMPORT) == 0 &&
        !PrepareExchangeECCDHKey(ctx, SessionKeyGenerator(ctx, container), container, exchange, AGREEMENT_PLACE_IMPORT,
                                 nullptr))
        return false;
    if ((exchange->state & SESSION_STATE_AGREED_IMPORT) != 0) {
        SetImportKeyMaterial(exchange);
        *importSlots = true;
    }
    return true;
}

bool IsCipherSetKind(DWORD kind) {
    return kind == CRYPT_PARAMS_KIND_CIPHER || kind == CRYPT_PARAMS_KIND_CIPHER_2012 ||
           kind == CRYPT_PARAMS_KIND_KUZNYECHIK || kind == CRYPT_PARAMS_KIND_MAGMA;
}

}  // namespace

extern "C" {

BOOL ExportSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                      CRYPT_KEY_OBJECT *exchangeKey, DWORD blobType, BYTE *buffer, DWORD *length, DWORD flags) {
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    CRYPT_SESSION_KEY *exchange = GostSessionPart(exchangeKey);
    if (part == nullptr || part->context == nullptr || exchange == nullptr || exchange->context == nullptr ||
        exchange->params == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const bool opaque = blobType == kOpaqueBlob;
    const bool onCopy = (flags & kFlagOnCopy) != 0;
    // A copy's counters would be added back to the exchange key after its state went into the blob.
    if (opaque && onCopy) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (part->params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (opaque && !GostOpaqueExportable(ctx, key)) return FALSE;
    const ALG_ID algId = key->header.algId;
    const DWORD keyBytes = KeyBytesOf(algId);
    const DWORD paramBytes = b2e_Gost28147_89_BlobParameters(part->params->oid, nullptr);
    if (paramBytes == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const DWORD paramsAt = opaque ? GOST_OPAQUE_PARAMS_AT : kHeadBytes + keyBytes + kMacBytes;
    const DWORD size = paramsAt + paramBytes;
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (buffer == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    const ALG_ID exchangeAlgId = exchangeKey->header.algId;
    // An agreement not yet computed is computed now, into the exchange key's own slots.
    if (AgreementPending(exchange) &&
        !PrepareExchangeECCDHKey(ctx, generator, container, exchange, AGREEMENT_PLACE_CURRENT, nullptr))
        return FALSE;
    CContext *kek = onCopy ? CopyOfContext(ctx, exchangeAlgId, exchange->context, false) : exchange->context;
    if (kek == nullptr) return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_NO_MEMORY);
    const Counters start(kek);
    std::memset(buffer, 0, size);
    buffer[0] = static_cast<BYTE>(blobType);
    buffer[1] = kVersion;
    PutWord(buffer + 4, algId);
    PutWord(buffer + 8, kMagic);
    PutWord(buffer + 12, CALG_G28147);
    std::memcpy(buffer + 16, kek->iv, kUkmBytes);
    bool ok = onCopy || RestoreOriginal(ctx, kek);
    if (ok) b2e_Gost28147_89_BlobParameters(part->params->oid, buffer + paramsAt);
    ok = ok && DiversifyKek(ctx, container, exchangeAlgId, exchange, kek);
    KeyMaterial *material = part->context->key;
    KeyMaterial *standard = nullptr;
    if (ok && material == nullptr) ok = KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (ok && material->maskType != KEY_MASK_ADD32) {
        standard = DuplicateKeyMaterial_(ctx, generator, material, 1);
        ok = standard != nullptr && RemaskKeyMaterialAny(ctx, generator, standard, nullptr, KEY_MASK_ADD32) == 1;
        if (!ok) KVC_REFUSE(ctx, NTE_BAD_KEY);
        material = standard;
    }
    if (ok && !ExportKeyMaterial(ctx, material, keyBytes, buffer + kHeadBytes, exchangeKey, kek, kModeEncrypt))
        ok = KVC_REFUSE(ctx, NTE_BAD_KEY);
    DestroyKeyMaterial(ctx, standard);
    if (ok && opaque) ok = WriteGostOpaqueState(ctx, container, key, exchangeKey, kek, buffer, size) != FALSE;
    if (onCopy) {
        MergeCounters(exchange->context, kek, start);
        CContextDestroyContext(ctx, kek);
    } else {
        const DWORD code = rGetLastError(ctx);
        ResetSessionKey(ctx, container, TRUE, exchangeKey);
        if (!ok) rSetLastError(ctx, code);
    }
    if (!ok) {
        zt::SecureWipe(buffer, size);
        return FALSE;
    }
    *length = size;
    return TRUE;
}

CRYPT_KEY_OBJECT *ImportSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *exchangeKey, DWORD keyFlags, DWORD genFlags) {
    CRYPT_SESSION_KEY *exchange = GostSessionPart(exchangeKey);
    if (exchange == nullptr || exchange->context == nullptr || exchange->params == nullptr) {
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    if (blobLength < 16) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    const bool opaque = blob[0] == kOpaqueBlob;
    // Version 0 has no magic: every field after the header sits 4 bytes earlier. Other versions would have
    // the UKM read from a place that holds none; the opaque blob has only the long form.
    if (blob[1] != kVersion && (blob[1] != kVersionShort || opaque)) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    const DWORD shift = blob[1] == kVersion ? 0 : 4;
    const ALG_ID blobAlgId = Word(blob + 4);
    const DWORD keyBytes = KeyBytesOf(blobAlgId);
    const DWORD ukmAt = 16 - shift;
    const DWORD keyAt = kHeadBytes - shift;
    const DWORD paramsAt = opaque ? GOST_OPAQUE_PARAMS_AT : keyAt + keyBytes + kMacBytes;
    // The opaque blob has room for a 32-byte key only.
    if (blobLength < paramsAt || (opaque && keyBytes != 32)) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    const ALG_ID exchangeAlgId = exchangeKey->header.algId;
    const bool onCopy = (genFlags & kFlagOnCopy) != 0;
    CContext *kek = exchange->context;
    bool importSlots = false;
    bool ok = true;
    if (onCopy) {
        kek = CopyOfContext(ctx, exchangeAlgId, exchange->context, true);
        if (kek == nullptr) ok = KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_NO_MEMORY);
        if (ok) kek->loadBytes = 0;
    }
    const Counters start(kek != nullptr ? kek : exchange->context);
    if (ok) std::memcpy(kek->iv, blob + ukmAt, kUkmBytes);
    if (ok && !onCopy) ok = PrepareImportSlots(ctx, container, exchange, &importSlots) && RestoreOriginal(ctx, kek);
    CRYPT_PARAMS *params = nullptr;
    if (ok) {
        CRYPT_PARAMS_ENTRY *entry = blobLength > paramsAt
                                        ? e2b_Gost28147_89_BlobParameters(ctx, blob + paramsAt, blobLength - paramsAt)
                                        : nullptr;
        params = entry != nullptr && entry->row != nullptr && IsCipherSetKind(entry->row->kind)
                     ? ConnectCryptParams(ctx, entry)
                     : nullptr;
        if (params == nullptr) ok = KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    ok = ok && DiversifyKek(ctx, container, exchangeAlgId, exchange, kek);
    // Nothing of an opaque blob is unwrapped or restored before its check holds.
    if (ok && opaque) ok = CheckGostOpaqueBlob(ctx, container, exchangeKey, kek, blob, blobLength) != FALSE;
    KeyMaterial *material = nullptr;
    if (ok) {
        // The MAC is checked whatever the wrap field's upper half says.
        material =
            ImportKeyMaterial(ctx, generator, keyBytes, exchangeKey, kek, blob + keyAt, kModeDecrypt, KEY_OPTION_MASK);
        ok = material != nullptr;
        if (!ok && rGetLastError(ctx) == 0) KVC_REFUSE(ctx, NTE_BAD_DATA);
    }
    CRYPT_KEY_OBJECT *key = nullptr;
    if (ok) {
        const ALG_ID newAlgId =
            (blobAlgId == CALG_SYMMETRIC_512 || blobAlgId == CALG_GR3412_2015_M || blobAlgId == CALG_GR3412_2015_K)
                ? blobAlgId
                : CALG_G28147;
        key = CreateSessionKey(ctx, container, newAlgId, material, SESSION_SOURCE_MATERIAL, params, keyFlags,
                               genFlags & ~kFlagOnCopy);
        if (key == nullptr) {
            DestroyKeyMaterial(ctx, material);
            ok = false;
        } else if ((blobAlgId & CRYPT_OBJECT_CLASS_MASK) == CRYPT_OBJECT_CLASS_VENDOR) {
            key->header.algId = blobAlgId;
        }
    }
    if (ok && opaque && !RestoreGostOpaqueState(ctx, container, key, exchangeKey, kek, blob)) {
        const DWORD restoreCode = rGetLastError(ctx);
        DestroySessionKey(ctx, key);
        key = nullptr;
        ok = KVC_REFUSE(ctx, restoreCode);
    }
    const DWORD code = rGetLastError(ctx);
    if (onCopy) {
        if (kek != nullptr) {
            MergeCounters(exchange->context, kek, start);
            CContextDestroyContext(ctx, kek);
        }
    } else {
        ResetSessionKey(ctx, container, TRUE, exchangeKey);
        if (importSlots) SetImportKeyMaterial(exchange);
    }
    if (!ok) {
        rSetLastError(ctx, code != 0 ? code : NTE_BAD_DATA);
        return nullptr;
    }
    AddCryptObjToContainer(ctx, container, key->header.algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

BOOL KekPrepare(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_SESSION_KEY *exchange, BOOL import,
                DWORD diversification, BOOL *importSlots) {
    if (exchange == nullptr || exchange->context == nullptr || exchange->params == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    bool slots = false;
    bool ok = true;
    if (import)
        ok = PrepareImportSlots(ctx, container, exchange, &slots);
    else if (AgreementPending(exchange))
        ok = PrepareExchangeECCDHKey(ctx, SessionKeyGenerator(ctx, container), container, exchange,
                                     AGREEMENT_PLACE_CURRENT, nullptr) != FALSE;
    if (importSlots != nullptr) *importSlots = slots;
    return ok && RestoreOriginal(ctx, exchange->context) &&
           DiversifyKekAs(ctx, container, diversification, exchange, exchange->context);
}

void KekDone(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exchangeKey, BOOL importSlots) {
    const DWORD code = rGetLastError(ctx);
    ResetSessionKey(ctx, container, TRUE, exchangeKey);
    CRYPT_SESSION_KEY *exchange = GostSessionPart(exchangeKey);
    if (importSlots && exchange != nullptr) SetImportKeyMaterial(exchange);
    rSetLastError(ctx, code);
}

}  // extern "C"
