// The key-parameter DER of elliptic public keys, written from a pair's sets and read back against the
// parameter store. The structures are a few OBJECT IDENTIFIERs in at most one SEQUENCE, so they are
// coded here directly. Also the body of elliptic key blobs: the head, the parameters and the key.
#include "provider/key_convert.h"

#include <cstring>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve_sign.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/key_material_io.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/session_exchange.h"
#include "provider/session_key.h"

using zt::provider::OidEqual;

namespace {

constexpr BYTE kTagOid = 0x06;
constexpr BYTE kTagSequence = 0x30;
constexpr BYTE kTagNull = 0x05;
constexpr DWORD kMaxArcs = 128;

bool IsHashKind(DWORD kind) {
    return kind == CRYPT_PARAMS_KIND_HASH || kind == CRYPT_PARAMS_KIND_HASH_2012_256 ||
           kind == CRYPT_PARAMS_KIND_HASH_2012_512;
}

bool IsCipherKind(DWORD kind) {
    return kind == CRYPT_PARAMS_KIND_CIPHER || kind == CRYPT_PARAMS_KIND_CIPHER_2012 ||
           kind == CRYPT_PARAMS_KIND_KUZNYECHIK || kind == CRYPT_PARAMS_KIND_MAGMA;
}

bool IsCurveKind(DWORD kind) { return kind >= 36 && kind != 48 && kind != 49 && !IsCipherKind(kind); }

DWORD ArcBytes(DWORD arc) {
    DWORD n = 1;
    while (arc >>= 7) ++n;
    return n;
}

// The content bytes of an OID; 0 for one that cannot be written.
DWORD OidContentLength(const KV_OID *oid) {
    if (oid == nullptr || oid->count < 2 || oid->arcs[0] > 2) return 0;
    DWORD n = ArcBytes(oid->arcs[0] * 40 + oid->arcs[1]);
    for (DWORD i = 2; i < oid->count; ++i) n += ArcBytes(oid->arcs[i]);
    return n;
}

BYTE *PutArc(BYTE *out, DWORD arc) {
    for (DWORD n = ArcBytes(arc); n-- > 0;) *out++ = static_cast<BYTE>((arc >> (7 * n) & 0x7F) | (n != 0 ? 0x80 : 0));
    return out;
}

// Tag, a short length (every structure here is below 128 bytes) and the arcs.
DWORD PutOid(const KV_OID *oid, BYTE *out) {
    const DWORD content = OidContentLength(oid);
    if (content == 0 || content > 127) return 0;
    if (out != nullptr) {
        out[0] = kTagOid;
        out[1] = static_cast<BYTE>(content);
        BYTE *p = PutArc(out + 2, oid->arcs[0] * 40 + oid->arcs[1]);
        for (DWORD i = 2; i < oid->count; ++i) p = PutArc(p, oid->arcs[i]);
    }
    return content + 2;
}

// One DER OBJECT IDENTIFIER at data: the bytes it took, 0 when it is none (or not minimal).
DWORD ReadOid(const BYTE *data, DWORD available, zt::provider::KvOidBuffer *oid) {
    if (available < 2 || data[0] != kTagOid || data[1] == 0 || data[1] > 127 || data[1] + 2u > available) return 0;
    const DWORD length = data[1];
    DWORD arcs[kMaxArcs];
    DWORD count = 0, value = 0;
    bool fresh = true;
    for (DWORD i = 0; i < length; ++i) {
        const BYTE b = data[2 + i];
        if (fresh && b == 0x80) return 0;
        if (value > (0xFFFFFFFFu >> 7)) return 0;
        value = value << 7 | (b & 0x7F);
        fresh = (b & 0x80) == 0;
        if (fresh) {
            if (count + 1 >= kMaxArcs) return 0;
            arcs[count++] = value;
            value = 0;
        }
    }
    if (!fresh) return 0;
    const DWORD first = arcs[0] < 80 ? arcs[0] / 40 : 2;
    oid->count = count + 1;
    oid->arcs[0] = first;
    oid->arcs[1] = arcs[0] - 40 * first;
    for (DWORD i = 1; i < count; ++i) oid->arcs[i + 1] = arcs[i];
    return length + 2;
}

constexpr DWORD kPrivateKeyBlob = 7;

}  // namespace

extern "C" {

DWORD KeyPairParamsKind(ALG_ID algId) {
    switch (algId) {
    case CALG_ECDSA:
    case CALG_ECDH:
    case CALG_ECDH_EPHEM:
        return CRYPT_PARAMS_KIND_EC;
    case CALG_GR3410EL:
        return CRYPT_PARAMS_KIND_SIGN_EL_2001;
    case CALG_GR3410EL_12_512:
        return CRYPT_PARAMS_KIND_SIGN_EL512;
    case CALG_GR3410EL_12_256:
        return CRYPT_PARAMS_KIND_SIGN_EL_2012;
    case CALG_DH_EL_SF:
        return CRYPT_PARAMS_KIND_DH_EL_2001;
    case CALG_DH_GR3410_12_512_SF:
        return CRYPT_PARAMS_KIND_DH_EL512;
    case CALG_DH_GR3410_12_256_SF:
        return CRYPT_PARAMS_KIND_DH_EL_2012;
    default:
        return 0;
    }
}

DWORD b2e_CERT_GR3410_PARAMETERS(ALG_ID algId, const KV_OID *curve, const KV_OID *digest, const KV_OID *cipher,
                                 BYTE *out) {
    if (zt::alg::IsEcdsa(algId)) return PutOid(curve, out);
    const DWORD curveBytes = PutOid(curve, nullptr);
    const DWORD digestBytes = digest != nullptr ? PutOid(digest, nullptr) : 0;
    // GOST R 34.10-2001 keys leave the cipher set out.
    const DWORD cipherBytes = cipher != nullptr && !zt::alg::IsGost2001(algId) ? PutOid(cipher, nullptr) : 0;
    const DWORD content = curveBytes + digestBytes + cipherBytes;
    if (curveBytes == 0 || content > 127) return 0;
    if (out != nullptr) {
        out[0] = kTagSequence;
        out[1] = static_cast<BYTE>(content);
        BYTE *p = out + 2;
        p += PutOid(curve, p);
        if (digestBytes != 0) p += PutOid(digest, p);
        if (cipherBytes != 0) PutOid(cipher, p);
    }
    return content + 2;
}

DWORD b2e_CERT_GR3410_PARAMETERS_EX(_KV_CALL_CTX_ *ctx, const CRYPT_KEY_PAIR *pair, BYTE *out) {
    if (pair == nullptr || pair->curveParams == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return 0;
    }
    const bool digest = (pair->flags & CRYPT_KEY_PAIR_WRITE_DIGEST_PARAMS) != 0 && pair->digestParams != nullptr;
    const DWORD n = b2e_CERT_GR3410_PARAMETERS(pair->algId, pair->curveParams->oid,
                                               digest ? pair->digestParams->oid : nullptr, pair->cipherParamsOid, out);
    if (n == 0) rSetLastError(ctx, NTE_FAIL);
    return n;
}

DWORD e2b_CERT_GR3410_PARAMETERS(_KV_CALL_CTX_ *ctx, const BYTE *data, DWORD available, ALG_ID algId,
                                 CERT_GR3410_PARAMETERS *params) {
    if (available >= 2 && data[0] == kTagNull && data[1] == 0) {
        // Parameters taken from a certificate: the caller's sets stand.
        return params->curve != nullptr ? 2 : (KVC_REFUSE(ctx, NTE_BAD_DATA), 0);
    }
    zt::provider::KvOidBuffer curveOid, digestOid, cipherOid;
    bool hasDigest = false, hasCipher = false;
    DWORD taken;
    if (zt::alg::IsEcdsa(algId)) {
        taken = ReadOid(data, available, &curveOid);
        if (taken == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
    } else {
        if (available < 2 || data[0] != kTagSequence || data[1] > 127 || data[1] + 2u > available)
            return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
        const DWORD end = 2u + data[1];
        DWORD at = 2;
        DWORD n = ReadOid(data + at, end - at, &curveOid);
        if (n == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
        at += n;
        if (at < end) {
            zt::provider::KvOidBuffer next;
            n = ReadOid(data + at, end - at, &next);
            if (n == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
            at += n;
            CRYPT_PARAMS *set = connect_container_lpcrypt_params(ctx, 0, next.AsOid());
            if (set != nullptr && IsHashKind(set->kind)) {
                digestOid = next;
                hasDigest = true;
            } else {
                cipherOid = next;
                hasCipher = true;
            }
        }
        if (at < end && !hasCipher) {
            n = ReadOid(data + at, end - at, &cipherOid);
            if (n == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
            at += n;
            hasCipher = true;
        }
        if (at != end) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
        taken = end;
    }
    CRYPT_PARAMS *curve = connect_container_lpcrypt_params(ctx, KeyPairParamsKind(algId), curveOid.AsOid());
    if (curve == nullptr || !IsCurveKind(curve->kind) || curve->curve == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
    if (params->curve != nullptr && !OidEqual(params->curve->oid, curve->oid)) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
    params->curve = curve;
    if (hasDigest) {
        CRYPT_PARAMS *digest = connect_container_lpcrypt_params(ctx, 0, digestOid.AsOid());
        if (digest == nullptr || !IsHashKind(digest->kind)) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
        if (params->digest != nullptr && !OidEqual(params->digest->oid, digest->oid))
            return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
        params->digest = digest;
    }
    if (hasCipher) {
        CRYPT_PARAMS *cipher = connect_container_lpcrypt_params(ctx, 0, cipherOid.AsOid());
        if (cipher == nullptr || !IsCipherKind(cipher->kind)) return KVC_REFUSE(ctx, NTE_BAD_DATA), 0;
        params->cipherOid = cipher->oid;
    }
    params->writeDigest = hasDigest ? 1 : 0;
    return taken;
}

DWORD b2e_Gost28147_89_BlobParameters(const KV_OID *cipherOid, BYTE *out) {
    const DWORD oidBytes = PutOid(cipherOid, nullptr);
    if (oidBytes == 0 || oidBytes > 127) return 0;
    if (out != nullptr) {
        out[0] = kTagSequence;
        out[1] = static_cast<BYTE>(oidBytes);
        PutOid(cipherOid, out + 2);
    }
    return oidBytes + 2;
}

CRYPT_PARAMS_ENTRY *e2b_Gost28147_89_BlobParameters(_KV_CALL_CTX_ *ctx, const BYTE *data, DWORD available) {
    // SEQUENCE { encryptionParamSet OID, ukm OCTET STRING OPTIONAL }: the OID is all that is used.
    if (data == nullptr || available < 4 || data[0] != kTagSequence || data[1] > 127 || data[1] + 2u > available)
        return nullptr;
    zt::provider::KvOidBuffer oid;
    const DWORD taken = ReadOid(data + 2, data[1], &oid);
    if (taken == 0) return nullptr;
    if (taken < data[1] && (data[2 + taken] != 0x04 || 2u + data[3 + taken] + taken != data[1])) return nullptr;
    return FindeOIDPointer(ctx, oid.AsOid());
}

}  // extern "C"

namespace {

constexpr DWORD kUkmBytes = 8;
constexpr DWORD kKeyMacBytes = 4;

// A fresh UKM, then the private material of L bytes wrapped with its MAC under the exchange key's KEK
// diversified by it; the exchange key is reset afterwards.
bool WrapPrivateMaterial(_KV_CALL_CTX_ *ctx, BYTE *out, _CRYPT_CONTAINER_ *container, const KeyMaterial *material,
                         DWORD L, CRYPT_KEY_OBJECT *exchangeKey) {
    CRYPT_SESSION_KEY *exchange = GostSessionPart(exchangeKey);
    if (material == nullptr || exchange == nullptr || exchange->context == nullptr || L == 0 || L > 64)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    PRSGenerator *generator = SessionKeyGenerator(ctx, container);
    if (!PRSGMakeRandom(ctx, PRSGForCall(ctx, generator), out, kUkmBytes, 0)) return KVC_REFUSE(ctx, NTE_FAIL);
    std::memcpy(exchange->context->iv, out, kUkmBytes);
    BOOL importSlots = FALSE;
    bool ok = KekPrepare(ctx, container, exchange, FALSE,
                         exchangeKey->header.algId == CALG_PRO12_EXPORT ? KEK_KDF : KEK_RFC4357, &importSlots) != FALSE;
    KeyMaterial *copy = ok ? DuplicateKeyMaterial_(ctx, generator, material, 1) : nullptr;
    ok = ok && copy != nullptr && RemaskKeyMaterialAnyEx(ctx, generator, copy, nullptr, KEY_MASK_ADD32) == 1 &&
         ExportKeyMaterial(ctx, copy, L, out + kUkmBytes, exchangeKey, exchange->context, 1) != FALSE;
    DestroyKeyMaterial(ctx, copy);
    if (!ok && rGetLastError(ctx) == 0) KVC_REFUSE(ctx, NTE_BAD_KEY);
    KekDone(ctx, container, exchangeKey, importSlots);
    if (!ok) zt::SecureWipe(out, kUkmBytes + L + kKeyMacBytes);
    return ok;
}

}  // namespace

extern "C" {

BOOL b2e_KeyMaterial(_KV_CALL_CTX_ *ctx, BYTE **cursor, DWORD *size, _CRYPT_CONTAINER_ *container,
                     const KeyMaterial *material, DWORD coordinate, CRYPT_KEY_OBJECT *exchangeKey, DWORD kind) {
    if (kind == KEY_MATERIAL_WRAPPED_PRIVATE) {
        if (exchangeKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if (cursor != nullptr && *cursor != nullptr &&
            !WrapPrivateMaterial(ctx, *cursor, container, material, coordinate, exchangeKey))
            return FALSE;
        if (cursor != nullptr && *cursor != nullptr) *cursor += kUkmBytes + coordinate + kKeyMacBytes;
        *size += kUkmBytes + coordinate + kKeyMacBytes;
        return TRUE;
    }
    if (kind != KEY_MATERIAL_POINT && kind != KEY_MATERIAL_COMPRESSED_POINT) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    const bool compressed = kind == KEY_MATERIAL_COMPRESSED_POINT;
    const DWORD bytes = compressed ? coordinate + 1 : 2 * coordinate;
    if (cursor != nullptr && *cursor != nullptr) {
        const DataBlob *xy = material != nullptr ? material->keyShare : nullptr;
        if (xy == nullptr || coordinate == 0 || xy->length < 2 * coordinate) return KVC_REFUSE(ctx, NTE_FAIL);
        // Both coordinates at the full length, so that every reader of the format reads them back.
        const BYTE *x = xy->data;
        const BYTE *y = x + xy->length / 2;
        std::memcpy(*cursor, x, coordinate);
        if (compressed)
            (*cursor)[coordinate] = (y[0] & 1) != 0 ? COMPRESSED_POINT_Y_ODD : COMPRESSED_POINT_Y_EVEN;
        else
            std::memcpy(*cursor + coordinate, y, coordinate);
        *cursor += bytes;
    }
    *size += bytes;
    return TRUE;
}

BOOL b2e_CRYPT_COMMON_KEY(_KV_CALL_CTX_ *ctx, BYTE **cursor, DWORD *size, CRYPT_KEY_OBJECT *key,
                          _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exchangeKey, DWORD blobType, DWORD flags) {
    const auto *record = key != nullptr ? static_cast<const CRYPT_KEY_PAIR *>(key->payload) : nullptr;
    if (record == nullptr || !zt::alg::IsCurvePair(record->algId)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const bool isPublic = IsPublicBlobType(blobType);
    if (!isPublic && blobType != kPrivateKeyBlob) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const KeyMaterial *material = isPublic ? record->publicKey : record->privateKey;
    if (material == nullptr || record->curveParams == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const DWORD paramBytes = b2e_CERT_GR3410_PARAMETERS_EX(ctx, record, nullptr);
    if (paramBytes == 0) return FALSE;
    const DWORD kind = !isPublic                                ? KEY_MATERIAL_WRAPPED_PRIVATE
                       : (flags & CRYPT_EXPORT_COMPRESSED) != 0 ? KEY_MATERIAL_COMPRESSED_POINT
                                                                : KEY_MATERIAL_POINT;
    const DWORD coordinate = record->bitLength / 16;
    const bool writing = cursor != nullptr && *cursor != nullptr;
    if (!writing) {
        *size += CRYPT_PUBLIC_BLOB_HEAD + paramBytes;
        return b2e_KeyMaterial(ctx, nullptr, size, container, nullptr, coordinate, exchangeKey, kind);
    }
    // The point is written from an unmasked copy; the pair keeps its own masking.
    KeyMaterial *plain = nullptr;
    if (isPublic) {
        plain = DuplicateKeyMaterial_(
            ctx,
            PRSGForCall(ctx, container != nullptr ? container->generator
                                                  : (ctx->provider != nullptr ? ctx->provider->generator : nullptr)),
            material, 0);
        if (plain == nullptr || RemaskPubliclow(ctx, nullptr, record->curveParams->curve, plain, 1) != 1) {
            DestroyKeyMaterial(ctx, plain);
            return KVC_REFUSE(ctx, NTE_FAIL);
        }
    }
    FillEllipticKeyBlobHeader(key, flags, *cursor, blobType);
    b2e_CERT_GR3410_PARAMETERS_EX(ctx, record, *cursor + CRYPT_PUBLIC_BLOB_HEAD);
    *cursor += CRYPT_PUBLIC_BLOB_HEAD + paramBytes;
    *size += CRYPT_PUBLIC_BLOB_HEAD + paramBytes;
    const BOOL ok =
        b2e_KeyMaterial(ctx, cursor, size, container, isPublic ? plain : material, coordinate, exchangeKey, kind);
    DestroyKeyMaterial(ctx, plain);
    return ok;
}

}  // extern "C"
