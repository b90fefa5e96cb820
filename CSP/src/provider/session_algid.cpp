// The algorithm change of a GOST session key (KP_ALGID): between the plain cipher id and the export ids,
// from an agreed key to an export id or to the cipher ids that compute its key-encryption key at once
// (512-bit pairs for the 64-byte and the KExp15 ids), and between the vendor class and the cipher class.
#include <capi/algorithms.h>
#include <winapi/errors.h>

#include "provider/frame.h"
#include "provider/block_encrypt.h"
#include "provider/key_agreement.h"
#include "provider/session_algid.h"

namespace {

constexpr DWORD kWidePublicBytes = 128;
constexpr DWORD kVendorKeyFlags = 0x200D8;

// A peer pair whose parameter set names no curve cannot make an agreement under any id.
bool PeerWithoutCurve(const CRYPT_SESSION_KEY *part) {
    const CRYPT_KEY_PAIR *peer = part->context->peerKeyPair;
    return peer != nullptr && (peer->curveParams == nullptr || peer->curveParams->curve == nullptr);
}

BOOL FromAgreedKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part,
                   ALG_ID value) {
    if (zt::alg::IsGostExport(value)) {
        key->header.algId = value;
        return TRUE;
    }
    const bool wide = value == CALG_SYMMETRIC_512 || value == CALG_KEXP15_MAGMA || value == CALG_KEXP15_KUZNYECHIK;
    if (value != CALG_G28147 && !wide) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    CContext *context = part->context;
    if (wide) {
        const CRYPT_KEY_PAIR *own = context->keyPair;
        if (own == nullptr || own->bitLength / 8 != kWidePublicBytes) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        part->agreementHashAlgId = CALG_GR3411_2012_512;
        key->keyLength = 64;
    }
    if (!PrepareExchangeECCDHKey(ctx, SessionKeyGenerator(ctx, container), container, part, AGREEMENT_PLACE_CURRENT,
                                 nullptr))
        return FALSE;
    part->state |= SESSION_STATE_AGREED_COMPUTED;
    key->header.algId = value;
    if (value == CALG_KEXP15_MAGMA) context->ivLength = 4;
    if (value == CALG_KEXP15_KUZNYECHIK) context->ivLength = 8;
    return TRUE;
}

}  // namespace

extern "C" {

BOOL SetSessionKeyAlgId(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                        CRYPT_SESSION_KEY *part, ALG_ID value) {
    const ALG_ID current = key->header.algId;
    if (value == current) return TRUE;
    if (current == CALG_GR3412_2015_M || current == CALG_GR3412_2015_K) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if ((value == CALG_KEXP15_MAGMA || value == CALG_KEXP15_KUZNYECHIK) && !SessionGR3412Enabled(ctx))
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if ((current == CALG_G28147 && zt::alg::IsGostExport(value)) ||
        (zt::alg::IsGostExport(current) && (zt::alg::IsGostExport(value) || value == CALG_G28147))) {
        if (PeerWithoutCurve(part)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        key->header.algId = value;
        // Leaving or entering the export ids starts the key over with a fresh IV.
        if (current == CALG_G28147 || value == CALG_G28147) return ResetSessionKey(ctx, container, TRUE, key);
        return TRUE;
    }
    if (current == CALG_AGREED_KEY) return FromAgreedKey(ctx, container, key, part, value);
    if (current == CALG_SYMMETRIC_512 && (value == CALG_KEXP15_MAGMA || value == CALG_KEXP15_KUZNYECHIK)) {
        key->header.algId = value;
        part->context->ivLength = value == CALG_KEXP15_MAGMA ? 4 : 8;
        return TRUE;
    }
    if (GET_ALG_CLASS(current) == CRYPT_OBJECT_CLASS_VENDOR && GET_ALG_CLASS(value) == CRYPT_OBJECT_CLASS_SESSION) {
        // The plain-key export id has no meaning for a vendor-class key.
        if (value == CALG_SIMPLE_EXPORT) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        key->header.algId = value;
        return TRUE;
    }
    if (current == CALG_G28147 && GET_ALG_CLASS(value) == CRYPT_OBJECT_CLASS_VENDOR) {
        key->header.algId = value;
        key->flags = kVendorKeyFlags;
        return TRUE;
    }
    return KVC_REFUSE(ctx, NTE_BAD_TYPE);
}

}  // extern "C"
