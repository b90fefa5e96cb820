// The parameters of elliptic-curve key pairs: their parameter-set OIDs read as text and set on a pair that
// has no value yet, the value itself (KP_X) given to such a pair, and the fingerprint of the public point.
#include <cstring>
#include <string>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve.h>
#include <random/advanced_random.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/kcar.h"
#include "provider/key_convert.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/session_key.h"
#include "provider/frame.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kFingerprintBytes = 8;
constexpr DWORD kParamAdvancedRandom = 0x800000EE;
constexpr char kGost2001CipherSet[] = "1.2.643.2.2.31.1";

CRYPT_KEY_PAIR *RecordOf(CRYPT_KEY_OBJECT *key) { return static_cast<CRYPT_KEY_PAIR *>(key->payload); }

BOOL PutText(_KV_CALL_CTX_ *ctx, const std::string &text, BYTE *data, DWORD *length) {
    return KvCPutParam(ctx, text.c_str(), static_cast<DWORD>(text.size() + 1), data, length);
}

bool HasValue(const CRYPT_KEY_OBJECT *key) { return (key->flags & CRYPT_KEY_PAIR_NO_VALUE) == 0; }

bool IsHashOrCipherKind(DWORD kind) {
    return kind == CRYPT_PARAMS_KIND_HASH || kind == CRYPT_PARAMS_KIND_CIPHER ||
           (kind >= CRYPT_PARAMS_KIND_HASH_2012_256 && kind <= CRYPT_PARAMS_KIND_MAGMA);
}

// The set of a NUL-terminated dotted OID in the store, or null with NTE_BAD_TYPE.
CRYPT_PARAMS *SetOfText(_KV_CALL_CTX_ *ctx, const BYTE *data) {
    zt::provider::KvOidBuffer oid;
    CRYPT_PARAMS *set = nullptr;
    if (data != nullptr && zt::provider::TextToOid(reinterpret_cast<const char *>(data), &oid))
        set = connect_container_lpcrypt_params(ctx, 0, oid.AsOid());
    if (set == nullptr) rSetLastError(ctx, NTE_BAD_TYPE);
    return set;
}

// The first 8 bytes (least significant first) of X of the public point in Weierstrass form.
BOOL PublicFingerprint(_KV_CALL_CTX_ *ctx, CRYPT_KEY_PAIR *record, BYTE *data, DWORD *length) {
    if (record->publicKey == nullptr || record->curveParams == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    KeyMaterial *plain = DuplicateKeyMaterial_(ctx, nullptr, record->publicKey, 0);
    if (plain == nullptr || RemaskPubliclow(ctx, nullptr, record->curveParams->curve, plain, 1) != 1) {
        DestroyKeyMaterial(ctx, plain);
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    BYTE fingerprint[kFingerprintBytes];
    std::memcpy(fingerprint, plain->keyShare->data, sizeof fingerprint);
    DestroyKeyMaterial(ctx, plain);
    return KvCPutParam(ctx, fingerprint, sizeof fingerprint, data, length);
}

// KP_X on a pair without value: a fresh private key, or the one a data blob gives (little-endian, the
// curve's length), and its public key.
BOOL GiveValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_KEY_PAIR *record,
               const CRYPT_DATA_BLOB *value) {
    const CRYPT_PARAMS *curve = record->curveParams;
    if (curve == nullptr || curve->curve == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    if (record->bitLength / 16 != curve->curve->pLen && !zt::alg::IsGostExchangeKey(record->algId))
        return KVC_REFUSE(ctx, NTE_FAIL);
    if (value != nullptr && (value->pbData == nullptr || value->cbData != curve->curve->len))
        return KVC_REFUSE(ctx, NTE_BAD_DATA);
    PRSGenerator *generator = PRSGForCall(ctx, container->generator);
    KeyMaterial *fresh = CreateUserKeyMaterial(ctx, generator, value == nullptr ? nullptr : value->pbData,
                                               curve->curve->len, KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0);
    if (fresh == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    DestroyKeyMaterial(ctx, record->privateKey);
    record->privateKey = fresh;
    key->flags &= ~CRYPT_KEY_CREATE_DEFER_LOAD;
    if (zt::alg::IsGostExchangeKey(record->algId)) {
        record->bitLength = 16 * curve->curve->pLen;
        key->firstLength = record->bitLength;
        key->keyLength = record->bitLength / 8;
    }
    KeyMaterial *point = CreatePublicKeyMaterial(ctx, generator, record);
    if (point == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    DestroyKeyMaterial(ctx, record->publicKey);
    DestroyDataBlob(ctx, record->publicTable);
    record->publicTable = nullptr;
    record->publicKey = point;
    key->flags &= ~CRYPT_KEY_PAIR_NO_VALUE;
    return TRUE;
}

// A length query draws nothing: the stream advances only when its bytes are handed out.
BOOL GetAdvancedRandomParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, BYTE *data,
                            DWORD *length) {
    BYTE value[ADVANCED_RANDOM_BYTES] = {};
    if (data == nullptr || *length < sizeof value) return KvCPutParam(ctx, value, sizeof value, data, length);
    if (!CompleteUserKey(ctx, container, key)) return KVC_REFUSE(ctx, NTE_KEYSET_NOT_DEF);
    if (!GetAdvancedRandom(ctx, container, key, value)) return FALSE;
    const BOOL put = KvCPutParam(ctx, value, sizeof value, data, length);
    zt::SecureWipe(value, sizeof value);
    return put;
}

}  // namespace

extern "C" {

BOOL GetKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data,
                     DWORD *length) {
    CRYPT_KEY_PAIR *record = RecordOf(key);
    if (record == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID algId = key->header.algId;
    if (zt::alg::IsEcdsa(algId) && param != KP_FP) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    switch (param) {
    case KP_HASHOID:
        if (record->digestParams == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        return PutText(ctx, zt::provider::OidToText(record->digestParams->oid), data, length);
    case KP_CIPHEROID:
        if (record->cipherParamsOid != nullptr)
            return PutText(ctx, zt::provider::OidToText(record->cipherParamsOid), data, length);
        if (zt::alg::IsGost2001(algId)) return PutText(ctx, kGost2001CipherSet, data, length);
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    case KP_SIGNATUREOID:
    case KP_DHOID:
        if (record->curveParams == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        return PutText(ctx, zt::provider::OidToText(record->curveParams->oid), data, length);
    case KP_FP:
        if (container != nullptr && container->carrier != nullptr && key->keySpec != 0 &&
            !zt::provider::IsVerifyContext(container)) {
            BYTE stored[64];
            KvCBuffer fingerprint{sizeof stored, stored};
            if (!KvCCarrierFunctions()->kcar_get_fp(ctx, container, key->keySpec, &fingerprint) ||
                fingerprint.length != kFingerprintBytes)
                return KVC_REFUSE(ctx, NTE_BAD_KEY);
            return KvCPutParam(ctx, stored, kFingerprintBytes, data, length);
        }
        return PublicFingerprint(ctx, record, data, length);
    case kParamAdvancedRandom:
        return GetAdvancedRandomParam(ctx, container, key, data, length);
    case KP_AUDIT_INFO:
        if (!KvCIsAuditableKey(ctx, container, key)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        return GetKeyPairAuditInfo(ctx, container, data, length);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL SetKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                     const BYTE *data) {
    CRYPT_KEY_PAIR *record = RecordOf(key);
    if (record == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID algId = key->header.algId;
    if (param == KP_X) {
        if (HasValue(key)) return KVC_REFUSE(ctx, NTE_PERM);
        return GiveValue(ctx, container, key, record, reinterpret_cast<const CRYPT_DATA_BLOB *>(data));
    }
    if (zt::alg::IsEcdsa(algId)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    // A stored signature key that can be audited takes only the start of its audit record.
    if (KvCIsAuditableKey(ctx, container, key))
        return param == KP_AUDIT_START ? SetKeyPairAudit(ctx, container, key) : KVC_REFUSE(ctx, NTE_BAD_TYPE);
    switch (param) {
    case KP_HASHOID: {
        if (HasValue(key)) return KVC_REFUSE(ctx, NTE_PERM, "KP_HASHOID");
        CRYPT_PARAMS *set = SetOfText(ctx, data);
        if (set == nullptr) return FALSE;
        record->digestParams = set;
        return TRUE;
    }
    case KP_CIPHEROID: {
        if (data == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
        CRYPT_PARAMS *set = SetOfText(ctx, data);
        if (set == nullptr) return FALSE;
        record->cipherParamsOid = set->oid;
        return TRUE;
    }
    case KP_SIGNATUREOID:
    case KP_DHOID: {
        if (HasValue(key)) return KVC_REFUSE(ctx, NTE_PERM, "KP_DHOID/KP_SIGNATUREOID");
        CRYPT_PARAMS *set = SetOfText(ctx, data);
        if (set == nullptr) return FALSE;
        if (IsHashOrCipherKind(set->kind) || set->curve == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (16 * set->curve->pLen != record->bitLength) return KVC_REFUSE(ctx, NTE_BAD_LEN);
        record->curveParams = set;
        if (KvCWriteDigestParams(ctx, set) != 0)
            record->flags |= CRYPT_KEY_PAIR_WRITE_DIGEST_PARAMS;
        else
            record->flags &= ~CRYPT_KEY_PAIR_WRITE_DIGEST_PARAMS;
        return TRUE;
    }
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

}  // extern "C"
