// The public key of an X.509 certificate: RSA keys as their bytes, elliptic-curve points turned into the
// engine's little-endian halves, GOST R 34.10 points from their OCTET STRING; and the check that a
// certificate's key algorithm and parameter sets are those of a key pair.
#include "provider/cert_public_key.h"

#include <algorithm>
#include <cstring>

#include <asn1rt/scoped_context.h>
#include <gost/keymaterial.h>
#include <winapi/errors.h>

#include "algid_convert.h"
#include "eckey.h"
#include "gost.h"
#include "provider/key_convert.h"
#include "provider/key_pairs.h"
#include "x509.h"

namespace {

constexpr ASN1OBJID kRsa = {7, {1, 2, 840, 113549, 1, 1, 1}};
constexpr ASN1OBJID kEcPublicKey = {6, {1, 2, 840, 10045, 2, 1}};
constexpr ASN1OBJID kGostKeys[] = {{8, {1, 2, 643, 7, 1, 1, 1, 1}},
                                   {8, {1, 2, 643, 7, 1, 1, 1, 2}},
                                   {6, {1, 2, 643, 2, 2, 19}},
                                   {6, {1, 2, 643, 2, 2, 98}}};
constexpr DWORD kModePoint = KEY_OPTION_POINT_Z;
constexpr DWORD kEcHalfAlign = 32;

bool Same(const ASN1OBJID &a, const ASN1OBJID &b) {
    return a.numids == b.numids && std::equal(a.subid, a.subid + a.numids, b.subid);
}

// The point's coordinates as given: one affine point, its Z taken as one.
KeyMaterial *PointMaterial(_KV_CALL_CTX_ *ctx, const BYTE *point, DWORD length) {
    return CreateUserKeyMaterial(ctx, ctx->provider->generator, point, length, kModePoint, KEY_MASK_MULGFQ, nullptr, 1);
}

}  // namespace

extern "C" {

DWORD parse_certificate_for_public_key_and_algid(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const BYTE *certificate,
                                                 DWORD length, KeyMaterial **material, ASN1OBJID *algorithm,
                                                 KVC_CERT_PARAM_SETS *sets, ASN1OpenType *rawParams) {
    ASN1T_Certificate cert{};
    if (certificate == nullptr || xd_setp(codec, certificate, length) != 0 ||
        asn1D_Certificate(codec, &cert, ASN1EXPL, 0) != 0)
        return NTE_BAD_KEYSET;
    const ASN1T_SubjectPublicKeyInfo &info = cert.tbsCertificate.subjectPublicKeyInfo;
    const ASN1T_AlgorithmIdentifier &algId = info.algorithm;
    const BYTE *bits = info.subjectPublicKey.data;
    const DWORD bytes = info.subjectPublicKey.numbits / 8;
    KeyMaterial *made = nullptr;

    if (Same(algId.algorithm, kRsa)) {
        if (material != nullptr) {
            made = CreateUserKeyMaterial(ctx, ctx->provider->generator, bits, bytes, kModePoint, KEY_MASK_ADD2, nullptr,
                                         0);
            if (made == nullptr) return NTE_BAD_KEYSET;
            *material = made;
        }
        if (algorithm != nullptr) *algorithm = kRsa;
        return 0;
    }

    BYTE buffer[256] = {};
    DWORD pointLength = 0;
    if (Same(algId.algorithm, kEcPublicKey)) {
        if (bytes < 3 || bits[0] != 0x04 || (bytes - 1) % 2 != 0) return NTE_BAD_KEYSET;
        const DWORD coordinate = (bytes - 1) / 2;
        const DWORD half = (coordinate + kEcHalfAlign - 1) / kEcHalfAlign * kEcHalfAlign;
        if (2 * half > sizeof buffer) return NTE_BAD_KEYSET;
        std::reverse_copy(bits + 1, bits + 1 + coordinate, buffer);
        std::reverse_copy(bits + 1 + coordinate, bits + 1 + 2 * coordinate, buffer + half);
        pointLength = 2 * half;
        if (algorithm != nullptr) *algorithm = kEcPublicKey;
        if (sets != nullptr) {
            ASN1T_ECParameters curve{};
            if (!algId.m.parametersPresent || xd_setp(codec, algId.parameters.data, algId.parameters.numocts) != 0 ||
                asn1D_ECParameters(codec, &curve, ASN1EXPL, 0) != 0 || curve.u.namedCurve == nullptr)
                return NTE_BAD_KEYSET;
            *sets = KVC_CERT_PARAM_SETS{};
            sets->keySet = *curve.u.namedCurve;
        }
    } else {
        if (algorithm != nullptr) {
            const ASN1OBJID *known = nullptr;
            for (const ASN1OBJID &oid : kGostKeys)
                if (known == nullptr && Same(algId.algorithm, oid)) known = &oid;
            if (known == nullptr) return NTE_BAD_KEYSET;
            *algorithm = *known;
        }
        ASN1T_GostR3410_PublicKey point{};
        if (xd_setp(codec, bits, bytes) != 0 || asn1D_GostR3410_PublicKey(codec, &point, ASN1EXPL, 0) != 0 ||
            (point.numocts != 64 && point.numocts != 128))
            return NTE_BAD_KEYSET;
        std::memcpy(buffer, point.data, point.numocts);
        pointLength = point.numocts;
        if (sets != nullptr) {
            *sets = KVC_CERT_PARAM_SETS{};
            ASN1OBJID named{};
            if (!algId.m.parametersPresent ||
                !AlgorithmIdentifier_2_b(codec, &algId, &named, &sets->digestSet, &sets->cipherSet, &sets->keySet,
                                         &sets->digestPresent))
                return NTE_BAD_KEYSET;
        }
    }
    if (rawParams != nullptr) {
        if (!algId.m.parametersPresent) return NTE_BAD_KEYSET;
        auto *copy = static_cast<ASN1OCTET *>(rtMemHeapAlloc(codec, algId.parameters.numocts));
        if (copy == nullptr) return NTE_NO_MEMORY;
        std::memcpy(copy, algId.parameters.data, algId.parameters.numocts);
        *rawParams = ASN1OpenType{algId.parameters.numocts, copy};
    }
    if (material != nullptr) {
        made = PointMaterial(ctx, buffer, pointLength);
        if (made == nullptr) return NTE_BAD_KEYSET;
        *material = made;
    }
    return 0;
}

KeyMaterial *parse_certificate_for_public_key(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const BYTE *certificate,
                                              DWORD length, ASN1OpenType *rawParams) {
    KeyMaterial *material = nullptr;
    if (parse_certificate_for_public_key_and_algid(ctx, codec, certificate, length, &material, nullptr, nullptr,
                                                   rawParams) != 0) {
        DestroyKeyMaterial(ctx, material);
        return nullptr;
    }
    return material;
}

BOOL CheckCertParameters(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair, const BYTE *certificate, DWORD length) {
    if (ctx == nullptr || pair == nullptr || certificate == nullptr || length == 0) return FALSE;
    const auto *record = static_cast<const CRYPT_KEY_PAIR *>(pair->payload);
    const ASN1OBJID *expected = AlgID_2_SIGN_ASN1OBJID(pair->header.algId);
    if (record == nullptr || expected == nullptr) return FALSE;
    ASN1ScopedContext codec;
    if (!codec.ready()) return FALSE;
    ASN1T_Certificate cert{};
    BOOL fits = FALSE;
    if (xd_setp(codec.get(), certificate, length) == 0 && asn1D_Certificate(codec.get(), &cert, ASN1EXPL, 0) == 0) {
        const ASN1T_AlgorithmIdentifier &algId = cert.tbsCertificate.subjectPublicKeyInfo.algorithm;
        if (Same(algId.algorithm, *expected) && algId.m.parametersPresent) {
            CERT_GR3410_PARAMETERS sets{record->curveParams, record->digestParams, record->cipherParamsOid, 0};
            fits = e2b_CERT_GR3410_PARAMETERS(ctx, algId.parameters.data, algId.parameters.numocts, pair->header.algId,
                                              &sets) != 0
                       ? TRUE
                       : FALSE;
        }
    }
    return fits;
}

}  // extern "C"
