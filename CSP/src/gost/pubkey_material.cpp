// Public key material: a curve point held as key share X, Y and mask share Z (and T), the public key
// of a private key computed from its masked shares, and the reshaping of stored points and keys.
#include "gost/pubkey_material.h"

#include <cstring>
#include <memory>

#include <capi/algorithms.h>
#include <math/curve_scalar.h>
#include <math/curve_sign.h>
#include <math/inversion.h>
#include <provider/csp.h>
#include <provider/kvtrace.h>
#include <provider/pool_secret.h>
#include <winapi/errors.h>

#include "gost/masking.h"
#include "keymaterial_internal.h"

namespace {

// Algorithm identifiers and parameter-set kinds whose keys are curve keys.
bool IsCurveAlgorithm(DWORD algorithm) {
    switch (algorithm) {
    case CRYPT_PARAMS_KIND_SIGN_EL_2001:
    case CRYPT_PARAMS_KIND_DH_EL_2001:
    case CRYPT_PARAMS_KIND_SIGN_EL512:
    case CRYPT_PARAMS_KIND_DH_EL512:
    case CRYPT_PARAMS_KIND_SIGN_EL_2012:
    case CRYPT_PARAMS_KIND_DH_EL_2012:
    case CRYPT_PARAMS_KIND_EC:
        return true;
    default:
        return zt::alg::IsCurvePair(algorithm);
    }
}

DWORD PointFormOf(const KeyMaterial *key) {
    return static_cast<DWORD>((key->flags & KEY_MATERIAL_POINT_FORM_MASK) >> 9);
}

void SetPointForm(KeyMaterial *key, DWORD form) {
    key->flags =
        (key->flags & ~uint64_t{KEY_MATERIAL_POINT_FORM_MASK}) | (uint64_t{form} << 9 & KEY_MATERIAL_POINT_FORM_MASK);
}

struct PointDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(EllipticPoint *p) const { DestroyEllipticPoint(ctx, p); }
};
using OwnedPoint = std::unique_ptr<EllipticPoint, PointDeleter>;

OwnedPoint PointOf(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const EllipticCurve *curve) {
    return OwnedPoint(CreateEllipticPointFromKeyMaterial(ctx, key, curve), PointDeleter{ctx});
}

bool VerifyBlob(const DataBlob *blob) {
    return blob != nullptr && VerifyMem32_DWORD(blob->data, blob->length / 4, blob->checksum) != 0;
}

// Writes X and Y into the key share and the further coordinates into the mask share (its length
// rounded down to whole 64-bit words), with the point's form, and recomputes the checksums.
void WritePoint(KeyMaterial *key, const EllipticPoint *point, DWORD len) {
    std::memcpy(key->keyShare->data, point->x, len);
    std::memcpy(key->keyShare->data + len, point->y, len);
    const DWORD rest = key->maskShare->length & ~7u;
    std::memcpy(key->maskShare->data, point->z, rest < len ? rest : len);
    if (rest > len) std::memcpy(key->maskShare->data + len, point->t, rest - len < len ? rest - len : len);
    SetPointForm(key, point->form);
    CheckKeyMaterial(key);
}

// Replaces the mask share by a new owned blob of a length (pool 3, with checksum).
bool ResizeMaskShare(_KV_CALL_CTX_ *ctx, KeyMaterial *key, DWORD length) {
    DataBlob *blob = CreateDataBlob(ctx, nullptr, length, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
    if (blob == nullptr) return false;
    std::memcpy(blob->data, key->maskShare->data, length < key->maskShare->length ? length : key->maskShare->length);
    DestroyDataBlob(ctx, key->maskShare);
    key->maskShare = blob;
    return true;
}

// Public key material of a computed point: key share X, Y, mask share Z (and T); it must lie on the curve.
KeyMaterial *PublicKeyOfPoint(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EllipticPoint *point,
                              const EllipticCurve *curve) {
    const DWORD len = curve->len;
    const DWORD option = point->form == EC_FORM_EDWARDS_EXTENDED ? KEY_OPTION_POINT_ZT : KEY_OPTION_POINT_Z;
    // The point's coordinates lie one after the other: X, Y, Z, T.
    KeyMaterial *key = CreateUserKeyMaterial(ctx, generator, reinterpret_cast<const BYTE *>(point->x), 2 * len, option,
                                             KEY_MASK_MULGFQ, nullptr, 0);
    if (key == nullptr) return nullptr;
    SetPointForm(key, curve->basePoint->form);
    if (IsEllipticPKM(ctx, key, curve) != 1) {
        DestroyKeyMaterial(ctx, key);
        return nullptr;
    }
    return key;
}

// The kept base-point table of a parameter set, when it holds one, and the method to multiply with.
const DataBlob *BaseTable(const CRYPT_PARAMS *parameters, DWORD *method) {
    const DataBlob *table = parameters->second.pointTable;
    const bool kept = parameters->entry != nullptr && (parameters->entry->flags & CRYPT_PARAMS_FLAG_PRECOMPUTED) != 0;
    *method = table != nullptr ? table->tag : EC_TAB_ODD;
    return kept ? table : nullptr;
}

// The curve's reduction data and, when used, the kept table are intact.
bool CurveDataIntact(const EllipticCurve *curve, const DataBlob *table) {
    return VerifyBlob(curve->reduceBlob) && (table == nullptr || VerifyBlob(table));
}

DWORD SignificantLength(const DataBlob *share) {
    for (DWORD i = share->length / 4; i-- > 0;) {
        DWORD word;
        std::memcpy(&word, share->data + 4 * i, 4);
        if (word != 0) return 4 * (i + 1);
    }
    return 0;
}

}  // namespace

extern "C" {

KeyMaterial *CreatePublicKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CRYPT_KEY_PAIR *keyPairData) {
    if (keyPairData == nullptr || keyPairData->privateKey == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    KeyMaterial *privateKey = keyPairData->privateKey;
    const DWORD level = ctx->provider != nullptr ? ctx->provider->protectionLevel : 0;
    // Ephemeral pairs take the word-additive path while the protection level is 3 or lower.
    if ((level <= 3 && zt::alg::IsEphemeral(keyPairData->algId)) || privateKey->maskType == KEY_MASK_ADD32) {
        return CreatePublicKeyMaterialLow(ctx, generator, keyPairData->curveParams, privateKey, keyPairData->algId,
                                          keyPairData->bitLength / 8);
    }
    if (privateKey->maskType == KEY_MASK_MULGFQ) {
        return CreateUserPublicKeyMaterialLow(ctx, generator, keyPairData->curveParams, privateKey, keyPairData->algId);
    }
    return KVC_REFUSE(ctx, NTE_FAIL);
}

KeyMaterial *CreatePublicKeyMaterialLow(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CRYPT_PARAMS *parameters,
                                        const KeyMaterial *privateKey, DWORD algorithm, DWORD keyBytes) {
    if (parameters == nullptr || parameters->curve == nullptr || privateKey == nullptr ||
        privateKey->keyShare == nullptr)
        return KVC_REFUSE(ctx, NTE_FAIL);
    const EllipticCurve *curve = parameters->curve;
    if (keyBytes / 2 != curve->pLen || SignificantLength(privateKey->keyShare) > keyBytes / 2)
        return KVC_REFUSE(ctx, NTE_BAD_LEN);
    if (!IsCurveAlgorithm(algorithm)) return nullptr;
    OwnedPoint point(CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len), PointDeleter{ctx});
    if (point == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    point->form = curve->basePoint->form;
    DWORD method;
    const DataBlob *table = BaseTable(parameters, &method);
    if (!CurveDataIntact(curve, table)) return KVC_REFUSE(ctx, NTE_FAIL);
    // The private key is joined only inside the multiplication's scratch bytes.
    if (!EllipticTabMultiple_mask(ctx, curve, point.get(), table != nullptr ? table->data : nullptr, privateKey,
                                  method))
        return nullptr;
    if (point->infinity != 0) return KVC_REFUSE(ctx, NTE_FAIL);
    return PublicKeyOfPoint(ctx, generator, point.get(), curve);
}

KeyMaterial *CreateUserPublicKeyMaterialLow(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CRYPT_PARAMS *parameters,
                                            KeyMaterial *privateKey, DWORD algorithm) {
    if (parameters == nullptr || parameters->curve == nullptr || privateKey == nullptr ||
        privateKey->keyShare == nullptr || privateKey->maskShare == nullptr)
        return KVC_REFUSE(ctx, NTE_FAIL);
    const EllipticCurve *curve = parameters->curve;
    const DWORD len = curve->len;
    if (privateKey->keyShare->length < len || privateKey->maskShare->length < len || !VerifyKeyMaterial(privateKey))
        return KVC_REFUSE(ctx, NTE_FAIL);
    zt::SecretBytes inverseHeld = zt::provider::PoolSecret(ctx, len, KV_POOL_MASK_SHARE);
    if (!inverseHeld) return nullptr;
    auto *inverse = reinterpret_cast<DWORD *>(inverseHeld.data());
    KeyMaterial *result = nullptr;
    if (IsCurveAlgorithm(algorithm)) {
        OwnedPoint point(CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, len), PointDeleter{ctx});
        DWORD method;
        const DataBlob *table = BaseTable(parameters, &method);
        // k·G = M^-1·(K·G) with K = k·M: the private value itself is never formed.
        const bool ok = point != nullptr && CurveDataIntact(curve, table) &&
                        (CopyEllipticPoint(point.get(), curve->basePoint, curve), true) &&
                        EllipticTabMultiple(ctx, curve, point.get(), table != nullptr ? table->data : nullptr,
                                            reinterpret_cast<const DWORD *>(privateKey->keyShare->data), method) &&
                        EuclidInversModP_ui(ctx, inverse, reinterpret_cast<const DWORD *>(privateKey->maskShare->data),
                                            reinterpret_cast<const DWORD *>(curve->qCopy), static_cast<int>(len / 4)) &&
                        EllipticTabMultiple(ctx, curve, point.get(), nullptr, inverse, EC_TAB_ODD) &&
                        point->infinity == 0 && RemaskKeyMaterialMULGFQEx(ctx, generator, privateKey, parameters);
        if (ok) result = PublicKeyOfPoint(ctx, generator, point.get(), curve);
    }
    inverseHeld.reset();
    if (result == nullptr) rSetLastError(ctx, NTE_FAIL);
    return result;
}

KeyMaterial *CreateUserPublicKeyMaterialOID(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *privateKey,
                                            const CRYPT_PARAMS *parameters) {
    if (parameters == nullptr) return nullptr;
    if (privateKey == nullptr || privateKey->maskType != KEY_MASK_MULGFQ) return KVC_REFUSE(ctx, NTE_FAIL);
    KeyMaterial *key = CreateUserPublicKeyMaterialLow(ctx, generator, parameters, privateKey, parameters->kind);
    if (key != nullptr && parameters->curve != nullptr && !RemaskPubliclow(ctx, generator, parameters->curve, key, 1)) {
        DestroyKeyMaterial(ctx, key);
        key = nullptr;
    }
    if (key == nullptr) rSetLastError(ctx, NTE_FAIL);
    return key;
}

int RemaskPubliclow(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EllipticCurve *curve, KeyMaterial *keyMaterial,
                    int normalise) {
    if (curve == nullptr) return 1;
    if (keyMaterial == nullptr || keyMaterial->maskShare == nullptr) return 0;
    OwnedPoint point = PointOf(ctx, keyMaterial, curve);
    if (point == nullptr) return 0;
    const DWORD len = curve->len;
    if (normalise != 0) {
        const bool wasExtended = PointFormOf(keyMaterial) == EC_FORM_EDWARDS_EXTENDED;
        if (!NormalizeElPointToWeierstrass(ctx, curve, point.get())) return 0;
        if (wasExtended && !ResizeMaskShare(ctx, keyMaterial, len)) return 0;
    } else {
        if (generator == nullptr) return 0;
        BYTE z[CURVE_MAX_LEN] = {};
        const bool ok = CreateUserKeyData(ctx, generator, z, len, reinterpret_cast<const DWORD *>(curve->pCopy), 1) &&
                        RandomizeZ(ctx, curve, point.get(), reinterpret_cast<const uint64_t *>(z));
        zt::SecureWipe(z, sizeof z);
        if (!ok) return 0;
    }
    WritePoint(keyMaterial, point.get(), len);
    return 1;
}

int ChangeKeyMaterialPointType(_KV_CALL_CTX_ *ctx, KeyMaterial *keyMaterial, const EllipticCurve *curve) {
    if (curve == nullptr || keyMaterial == nullptr || keyMaterial->maskShare == nullptr) return 0;
    const DWORD current = PointFormOf(keyMaterial);
    if (current == curve->form) return 1;
    const DWORD len = curve->len;
    OwnedPoint point = PointOf(ctx, keyMaterial, curve);
    OwnedPoint converted(CreateEllipticPoint_32(ctx, nullptr, nullptr, nullptr, len), PointDeleter{ctx});
    if (point == nullptr || converted == nullptr) return 0;
    // The extended form shares X, Y and Z with the plain Edwards form; T is rebuilt when needed.
    if (point->form == EC_FORM_EDWARDS_EXTENDED) point->form = EC_FORM_EDWARDS;
    if (!ElPointTransformUniversal(ctx, converted.get(), point.get(), curve)) return 0;
    if (converted->form == EC_FORM_EDWARDS_EXTENDED) {
        if (!ResizeMaskShare(ctx, keyMaterial, 2 * len)) return 0;
    } else if (current == EC_FORM_EDWARDS_EXTENDED) {
        if (!ResizeMaskShare(ctx, keyMaterial, len)) return 0;
    }
    WritePoint(keyMaterial, converted.get(), len);
    return IsEllipticPoint_Common(ctx, converted.get(), curve);
}

int SubvertForeignPremasterKeyLeadingBytes(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                           WORD version) {
    if (keyMaterial == nullptr || keyMaterial->maskType != KEY_MASK_ADD2 || keyMaterial->maskShare == nullptr ||
        keyMaterial->keyShare->length < 2 || keyMaterial->maskShare->length < 2 || !VerifyKeyMaterial(keyMaterial))
        return 0;
    keyMaterial->maskShare->data[0] = 0;
    keyMaterial->maskShare->data[1] = 0;
    keyMaterial->keyShare->data[0] = static_cast<BYTE>(version >> 8);
    keyMaterial->keyShare->data[1] = static_cast<BYTE>(version);
    CheckKeyMaterial(keyMaterial);
    return RemaskKeyMaterial(ctx, generator, keyMaterial);
}

int TruncateKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial, DWORD length,
                        DWORD offset, DWORD maskType) {
    if (keyMaterial == nullptr || keyMaterial->keyShare == nullptr || length == 0) return 0;
    if (uint64_t{offset} + length > keyMaterial->keyShare->length) return 0;
    // Whole words, so that word-wise masks stay aligned.
    const DWORD start = offset & ~3u;
    DataBlob *mask = keyMaterial->maskShare;
    if (mask != nullptr && start + length > mask->length) return 0;
    auto cut = [&](const DataBlob *from) {
        return CreateDataBlob(ctx, from->data + start, length, from->flags & DATA_BLOB_POOL_MASK, 1,
                              DATA_BLOB_CHECKSUM);
    };
    DataBlob *newKey = cut(keyMaterial->keyShare);
    DataBlob *newMask = mask != nullptr && newKey != nullptr ? cut(mask) : nullptr;
    if (newKey == nullptr || (mask != nullptr && newMask == nullptr)) {
        DestroyDataBlob(ctx, newKey);
        return 0;
    }
    DestroyDataBlob(ctx, keyMaterial->keyShare);
    DestroyDataBlob(ctx, mask);
    keyMaterial->keyShare = newKey;
    keyMaterial->maskShare = newMask;
    CheckKeyMaterial(keyMaterial);
    return RemaskKeyMaterialAnyEx(ctx, generator, keyMaterial, nullptr, maskType);
}
}
