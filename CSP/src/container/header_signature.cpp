// The signature over a version-4 container header and its check, the public key computed from a stored private
// key, and the fingerprint of an RSA public key.
#include <sys/random.h>

#include <cstring>

#include <gost/masking.h>
#include <gost/owned_key_material.h>
#include <gost/pubkey_material.h>
#include <math/curve.h>
#include <math/curve_sign.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/layer.h"
#include "container/header.h"
#include "math/hexstr.h"
#include "pkcs15.h"
#include <asn1rt/scoped_context.h>
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "x509.h"

namespace {

using zt::carrier::LastErrorOr;

constexpr DWORD kSignAttempts = 7;
constexpr DWORD kWideBytes = 64;

zt::carrier::SignStep gSignStep = nullptr;

// The hash as the integer a scheme signs: GOST reads it little-endian, ECDSA takes its leading qlen bytes
// big-endian; either way e holds the integer little-endian.
void HashInteger(const BYTE *hash, DWORD hashLength, DWORD qlen, BOOL gost, uint64_t *e) {
    std::memset(e, 0, kWideBytes);
    auto *bytes = reinterpret_cast<BYTE *>(e);
    if (gost) {
        std::memcpy(bytes, hash, hashLength < kWideBytes ? hashLength : kWideBytes);
        return;
    }
    const DWORD take = hashLength < qlen ? hashLength : qlen;
    for (DWORD i = 0; i < take; ++i) bytes[i] = hash[take - 1 - i];
}

// The base-point table of a set where it is kept precomputed, and the method its values were made by.
const DataBlob *BaseTable(const CRYPT_PARAMS *params, DWORD *method) {
    const DataBlob *table = params->second.pointTable;
    const bool kept = params->entry != nullptr && (params->entry->flags & CRYPT_PARAMS_FLAG_PRECOMPUTED) != 0;
    *method = table != nullptr ? table->tag : EC_TAB_ODD;
    return kept ? table : nullptr;
}

// k drawn from the container's generator and made unpredictable to whoever knows that generator's seed by fresh
// bytes of the operating system's source, then brought below q.
bool DrawNonce(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EllipticCurve *curve, BYTE *k, bool *drawn) {
    const DWORD len = curve->len;
    const auto *q = reinterpret_cast<const DWORD *>(curve->qCopy);
    *drawn = CreateUserKeyData(ctx, generator, k, len, q, 1) != 0;
    if (!*drawn) return false;
    BYTE fresh[kWideBytes];
    const zt::WipeOnExit wipe(fresh);
    if (getrandom(fresh, len, 0) != static_cast<ssize_t>(len)) {
        rSetLastError(ctx, NTE_FAIL);
        *drawn = false;
        return false;
    }
    for (DWORD i = 0; i < len; ++i) k[i] ^= fresh[i];
    return CheckKeyData(k, q, 1, len) != 0;
}

}  // namespace

namespace zt::carrier {

void SetSignStepForTests(SignStep step) { gSignStep = step; }

}  // namespace zt::carrier

DWORD check_signature_internal(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *curveParams, const BYTE *hash, DWORD hashLength,
                               const BYTE *x, const BYTE *y, const BYTE *signature, DWORD signatureLength,
                               const BYTE *untrusted, BOOL gost) {
    if (curveParams == nullptr || curveParams->curve == nullptr || hash == nullptr || x == nullptr || y == nullptr ||
        signature == nullptr)
        return ERROR_INVALID_PARAMETER;
    const EllipticCurve *curve = curveParams->curve;
    const DWORD qlen = curve->len;
    if (signatureLength != 2 * qlen) return NTE_BAD_KEY;
    uint64_t one[kWideBytes / 8] = {1};
    EllipticPoint *affine = CreateEllipticPoint(ctx, x, y, one, qlen);
    EllipticPoint *q = affine != nullptr ? CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, qlen) : nullptr;
    if (q == nullptr) {
        DestroyEllipticPoint(ctx, affine);
        return NTE_NO_MEMORY;
    }
    DWORD rc = 0;
    if (IsEllipticPoint(ctx, affine, curve) != 1 || ElPointTransformUniversal(ctx, q, affine, curve) != 1 ||
        q->infinity != 0)
        rc = NTE_BAD_KEY;
    if (rc == 0) {
        uint64_t r[kWideBytes / 8] = {}, s[kWideBytes / 8] = {}, e[kWideBytes / 8];
        std::memcpy(r, signature, qlen);
        std::memcpy(s, signature + qlen, qlen);
        HashInteger(hash, hashLength, qlen, gost, e);
        DWORD method;
        const DataBlob *table = BaseTable(curveParams, &method);
        const int result = gost ? EllipticVerifyWithUntrustedCheck(ctx, curveParams, s, r, e, untrusted, q, table,
                                                                   nullptr, method, EC_TAB_ODD)
                                : EllipticVerifyECDSA(ctx, curveParams, s, r, e, q, table, nullptr, method, EC_TAB_ODD);
        if (result != 0) rc = NTE_BAD_KEY;
    }
    DestroyEllipticPoint(ctx, q);
    DestroyEllipticPoint(ctx, affine);
    return rc;
}

DWORD create_signature_internal(_KV_CALL_CTX_ *ctx, CRYPT_PARAMS *curveParams, PRSGenerator *generator,
                                const BYTE *hash, DWORD hashLength, KeyMaterial *privateKey, BYTE *signature,
                                DWORD *signatureLength, BOOL gost) {
    if (curveParams == nullptr || curveParams->curve == nullptr || generator == nullptr || hash == nullptr ||
        privateKey == nullptr || signature == nullptr || signatureLength == nullptr)
        return ERROR_INVALID_PARAMETER;
    const EllipticCurve *curve = curveParams->curve;
    const DWORD qlen = curve->len;
    if (privateKey->maskType != KEY_MASK_MULGFQ &&
        RemaskKeyMaterialAnyEx(ctx, generator, privateKey, curveParams, KEY_MASK_MULGFQ) != 1)
        return LastErrorOr(ctx, NTE_FAIL);
    uint64_t e[kWideBytes / 8];
    HashInteger(hash, hashLength, qlen, gost, e);
    DWORD method;
    const DataBlob *table = BaseTable(curveParams, &method);
    const zt::carrier::SignStep sign = gSignStep != nullptr ? gSignStep
                                       : gost               ? EllipticSignatureEx
                                                            : EllipticSignECDSA;
    uint64_t r[kWideBytes / 8] = {}, s[kWideBytes / 8] = {};
    for (DWORD attempt = 0; attempt < kSignAttempts; ++attempt) {
        uint64_t k[kWideBytes / 8] = {};
        const zt::WipeOnExit wipeK(k);
        bool drawn;
        const bool usable = DrawNonce(ctx, generator, curve, reinterpret_cast<BYTE *>(k), &drawn);
        if (!drawn) return LastErrorOr(ctx, NTE_FAIL);
        if (!usable) continue;
        std::memset(r, 0, sizeof r);
        std::memset(s, 0, sizeof s);
        if (sign(ctx, curveParams, s, r, e, k, privateKey, table, method) != 1) continue;
        std::memcpy(signature, r, qlen);
        std::memcpy(signature + qlen, s, qlen);
        *signatureLength = 2 * qlen;
        return 0;
    }
    zt::SecureWipe(r, sizeof r);
    zt::SecureWipe(s, sizeof s);
    return NTE_FAIL;
}

namespace {

constexpr DWORD kPublicKeyOptions = 2;

// The RSA public key of a private key held as the encoding of its PKCS #15 object: modulus and exponent
// re-encoded as an RsaPubKey.
KeyMaterial *RsaPublicMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *privateKey) {
    const DWORD length = privateKey->keyShare->length;
    zt::SecretBytes plain(length);
    if (DemaskKeyMaterial(ctx, nullptr, privateKey, plain.data()) != 1) return nullptr;
    ASN1ScopedContext codec;
    ASN1T_PKCS15RSAPrivateKeyObject object{};
    if (!codec.ready() || xd_setp(codec.get(), plain.data(), length) != 0 ||
        asn1D_PKCS15RSAPrivateKeyObject(codec.get(), &object, ASN1EXPL, 0) != 0 || !object.m.modulusPresent ||
        !object.m.publicExponentPresent)
        return nullptr;
    BYTE exponent[4] = {};
    if (HexStrToByte(object.publicExponent, exponent, sizeof exponent, 1) != 1) return nullptr;
    ASN1T_RsaPubKey publicKey{};
    publicKey.modulus = object.modulus;
    publicKey.publicExponent = static_cast<ASN1INT>(exponent[0] | exponent[1] << 8 | exponent[2] << 16 |
                                                    static_cast<DWORD>(exponent[3]) << 24);
    if (xe_setp(codec.get(), nullptr, 0) != 0) return nullptr;
    const int encoded = asn1E_RsaPubKey(codec.get(), &publicKey, ASN1EXPL);
    if (encoded <= 0) return nullptr;
    return CreateUserKeyMaterial(ctx, generator, xe_getp(codec.get()), static_cast<DWORD>(encoded), kPublicKeyOptions,
                                 KEY_MASK_ADD2, nullptr, 0);
}

}  // namespace

KeyMaterial *get_public_material_from_private(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, ALG_ID algId,
                                              KeyMaterial *privateKey, CRYPT_PARAMS *keyParams) {
    if (privateKey == nullptr) return nullptr;
    // A private key whose public key cannot be made is destroyed; one that gives it stays the caller's.
    OwnedKeyMaterial owned(ctx, privateKey);
    const bool rsa = algId == CALG_RSA_SIGN || algId == CALG_RSA_KEYX;
    if (rsa) {
        KeyMaterial *publicKey = RsaPublicMaterial(ctx, generator, privateKey);
        if (publicKey == nullptr) return KVC_REFUSE(ctx, KVC_KEPT_CODE, "Can not create public key");
        owned.release();
        return publicKey;
    }
    if (keyParams == nullptr) return KVC_REFUSE(ctx, KVC_KEPT_CODE, "Can not get remask keys");
    if (privateKey->maskType == KEY_MASK_ADD32) {
        privateKey->parameterOid = keyParams->oid;
        if (RemaskKeyMaterialToMULGFQEx(ctx, generator, privateKey, keyParams) != 1)
            return KVC_REFUSE(ctx, KVC_KEPT_CODE, "Can not get remask keys");
    }
    KeyMaterial *publicKey = CreateUserPublicKeyMaterialOID(ctx, generator, privateKey, keyParams);
    if (publicKey == nullptr) return KVC_REFUSE(ctx, KVC_KEPT_CODE, "Can not create public key");
    if (RemaskPubliclow(ctx, generator, keyParams->curve, publicKey, 0) != 1) {
        DestroyKeyMaterial(ctx, publicKey);
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "Can not remask public key");
    }
    owned.release();
    return publicKey;
}

DWORD get_fp_from_rsa_pubkey(_KV_CALL_CTX_ *ctx, const BYTE *encoded, DWORD length, BYTE *out, DWORD outLength) {
    (void)ctx;
    if (encoded == nullptr || out == nullptr || outLength > length) return NTE_INVALID_PARAMETER;
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_NO_MEMORY;
    ASN1T_RsaPubKey publicKey{};
    if (xd_setp(codec.get(), encoded, length) != 0 || asn1D_RsaPubKey(codec.get(), &publicKey, ASN1EXPL, 0) != 0 ||
        publicKey.modulus == nullptr)
        return NTE_FAIL;
    // The modulus's bytes least significant first; a modulus shorter than the fingerprint does not convert.
    const size_t digits = std::strlen(publicKey.modulus);
    DWORD bytes = digits > 2 ? static_cast<DWORD>((digits - 1) / 2) : 0;
    zt::SecretBytes modulus(bytes != 0 ? bytes : 1);
    if (bytes == 0 || HexStrToByte(publicKey.modulus, modulus.data(), bytes, 1) != 1) return NTE_FAIL;
    while (bytes > 0 && modulus.data()[bytes - 1] == 0) --bytes;
    if (bytes < outLength) return NTE_FAIL;
    std::memcpy(out, modulus.data(), outLength);
    return 0;
}
