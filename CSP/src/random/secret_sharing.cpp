// Threshold secret sharing over masked key material: the polynomial's evaluation at the share arguments
// (split) and its Lagrange interpolation at 0 (merge), each on values fixed to a fresh random mask mu so that
// every product carries a known power of mu, removed at the end by multiplying the result's mask.
#include "random/secret_sharing.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include <gost/masking.h>
#include <math/curve.h>
#include <math/inversion.h>
#include <math/montgomery.h>
#include <math/mpint.h>
#include <random/shared_modulus.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/compare.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"

namespace {

constexpr DWORD kMaxLength = 64;
constexpr DWORD kCommonLength = SHARED_SECRET_COMMON_MODULUS_BYTES;
constexpr DWORD kPiece = SHARED_SECRET_PIECE_BYTES;

const KV_OID *CommonModulusOid() { return reinterpret_cast<const KV_OID *>(id_shared_secret_common_modulus_oid); }

// 1.2.643.7.1.2.1.2.1, the 512-bit curve of the self-test.
constexpr DWORD kTestCurveOid[] = {9, 1, 2, 643, 7, 1, 2, 1, 2, 1};

// A value of the self-test below that curve's order.
constexpr BYTE kTestSecret[64] = {
    0x3c, 0x51, 0x8e, 0x0a, 0x27, 0x94, 0xf2, 0x6b, 0x15, 0xd8, 0x49, 0xa3, 0x70, 0x2e, 0xbc, 0x05,
    0x9f, 0x63, 0x14, 0xe7, 0x88, 0x3a, 0xc1, 0x5d, 0x02, 0x76, 0xab, 0x39, 0xee, 0x10, 0x4f, 0xd2,
    0x67, 0x81, 0x2b, 0xc9, 0x54, 0x0e, 0xf3, 0x98, 0x36, 0xad, 0x71, 0x1c, 0xe0, 0x45, 0x8b, 0x2f,
    0xd6, 0x03, 0x5a, 0xb7, 0x6c, 0x91, 0x28, 0xfe, 0x47, 0xc3, 0x19, 0x84, 0x5e, 0xa0, 0x72, 0x3d,
};

// The ten 3-subsets of five shares; bit k stands for share k + 1.
constexpr BYTE kTestSubsets[] = {0x07, 0x0B, 0x0D, 0x0E, 0x13, 0x15, 0x16, 0x19, 0x1A, 0x1C};

// Work buffers of one operation from the mask pool (wiped and handed back when they go), cut into slices.
zt::SecretBytes Work(_KV_CALL_CTX_ *ctx, DWORD bytes) {
    return zt::provider::PoolSecret(ctx, bytes, KV_POOL_MASK_SHARE);
}
DWORD *Slice(zt::SecretBytes &work, DWORD index, DWORD length) {
    return reinterpret_cast<DWORD *>(work.data() + index * length);
}

// A fixed-size 64-bit temporary of the interpolation, wiped when it goes.
using Wide = zt::SecretArray<uint64_t, kMaxLength / 8>;

DWORD *KeyWords(const KeyMaterial *k) { return reinterpret_cast<DWORD *>(k->keyShare->data); }
DWORD *MaskWords(const KeyMaterial *k) { return reinterpret_cast<DWORD *>(k->maskShare->data); }
DWORD LengthOf(const KeyMaterial *k) { return k->keyShare->length; }
bool Whole(const KeyMaterial *k) { return k != nullptr && k->keyShare != nullptr && k->maskShare != nullptr; }

bool MulMod(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, const DWORD *q, DWORD length) {
    return mmul(ctx, out, a, b, q, static_cast<int>(length / 2)) != 0;
}

void DestroyAll(_KV_CALL_CTX_ *ctx, KeyMaterial **materials, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        DestroyKeyMaterial(ctx, materials[i]);
        materials[i] = nullptr;
    }
}

// New key material of mask type 48 whose value is masked / factor: a random mask R takes K = masked * R and
// M = R * factor, so the value is never formed (and a zero value needs no special case).
KeyMaterial *MaterialFromMasked(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const DWORD *masked, DWORD length,
                                const KV_OID *oid, const DWORD *q, const DWORD *factor1, const DWORD *factor2) {
    KeyMaterial *k = CreateUserKeyMaterial(ctx, generator, nullptr, length, KEY_OPTION_MASK, KEY_MASK_MULGFQ, oid, 0);
    if (k == nullptr) return nullptr;
    bool ok = MulMod(ctx, KeyWords(k), masked, MaskWords(k), q, length) &&
              MulMod(ctx, MaskWords(k), MaskWords(k), factor1, q, length) &&
              (factor2 == nullptr || MulMod(ctx, MaskWords(k), MaskWords(k), factor2, q, length));
    if (!ok) {
        DestroyKeyMaterial(ctx, k);
        return nullptr;
    }
    CheckKeyMaterial(k);
    return k;
}

// Copies value and mask bytes between materials of one mask type.
void CopyShares(KeyMaterial *to, DWORD toOffset, const KeyMaterial *from, DWORD fromOffset, DWORD bytes) {
    std::memcpy(to->keyShare->data + toOffset, from->keyShare->data + fromOffset, bytes);
    std::memcpy(to->maskShare->data + toOffset, from->maskShare->data + fromOffset, bytes);
}

void ClearShares(KeyMaterial *k) {
    std::memset(k->keyShare->data, 0, k->keyShare->length);
    std::memset(k->maskShare->data, 0, k->maskShare->length);
}

// The pieces of a symmetric secret: each 32-byte piece shared modulo the common modulus, its 40-byte share
// pieces placed side by side in shares of the secret's own mask type.
BOOL SplitNon_MUL_GFQ_Material(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD n, DWORD m, const DWORD *q,
                               KeyMaterial *secret, KeyMaterial **args, KeyMaterial **shares) {
    const DWORD maskType = secret->maskType;
    const DWORD pieces = (LengthOf(secret) + kPiece - 1) / kPiece;
    KeyMaterial *work =
        CreateUserKeyMaterial(ctx, generator, nullptr, kCommonLength, KEY_OPTION_MASK, maskType, nullptr, 0);
    if (work == nullptr) {
        KVC_TRACE_ERROR(ctx, "CreateUserKeyMaterial failed");
        return FALSE;
    }
    bool ok = true;
    for (DWORD i = 0; ok && i < n; ++i) {
        shares[i] = CreateUserKeyMaterial(ctx, generator, nullptr, kCommonLength * pieces, KEY_OPTION_MASK, maskType,
                                          nullptr, 0);
        if (shares[i] == nullptr) {
            KVC_TRACE_ERROR(ctx, "CreateUserKeyMaterial pkmSharedKeyFunc[i] fail");
            ok = false;
        }
    }
    KeyMaterial *pieceShares[SHARED_SECRET_MAX_SHARES] = {};
    for (DWORD piece = 0; ok && piece < pieces; ++piece) {
        ClearShares(work);
        const DWORD offset = piece * kPiece;
        CopyShares(work, 0, secret, offset, std::min(kPiece, LengthOf(secret) - offset));
        work->maskType = maskType;
        work->parameterOid = CommonModulusOid();
        CheckKeyMaterial(work);
        if (!RemaskKeyMaterialAny(ctx, generator, work, q, KEY_MASK_MULGFQ)) {
            KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialAny failed");
            ok = false;
        } else if (!SplitKeyMaterial(ctx, generator, n, m, CommonModulusOid(), q, kCommonLength, work, args,
                                     pieceShares)) {
            KVC_TRACE_ERROR(ctx, "SplitKeyMaterial failed");
            ok = false;
        }
        for (DWORD k = 0; ok && k < n; ++k) {
            if (!RemaskKeyMaterialAny(ctx, generator, pieceShares[k], q, maskType)) {
                KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialAny failed");
                ok = false;
                break;
            }
            CopyShares(shares[k], kCommonLength * piece, pieceShares[k], 0, kCommonLength);
            CheckKeyMaterial(shares[k]);
        }
        DestroyAll(ctx, pieceShares, n);
    }
    DestroyKeyMaterial(ctx, work);
    if (!ok) DestroyAll(ctx, shares, n);
    return ok ? TRUE : FALSE;
}

// The pieces of a symmetric secret back from their 40-byte share pieces, 32 bytes each.
BOOL MergeNon_MUL_GFQ_Material(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD m, const DWORD *q32,
                               const uint64_t *q64, KeyMaterial **args, KeyMaterial **shares, KeyMaterial **secret) {
    const DWORD maskType = shares[0]->maskType, length = LengthOf(shares[0]);
    if (length == 0 || length % kCommonLength != 0) {
        return KVC_REFUSE(ctx, NTE_BAD_DATA, "Bad shared key material length [%d]", static_cast<int>(length));
    }
    const DWORD pieces = length / kCommonLength;
    KeyMaterial *result =
        CreateUserKeyMaterial(ctx, generator, nullptr, kPiece * pieces, KEY_OPTION_MASK, maskType, nullptr, 0);
    if (result == nullptr) {
        KVC_TRACE_ERROR(ctx, "pkmTmpKeyMaterialToShare failed");
        return FALSE;
    }
    KeyMaterial *work[SHARED_SECRET_MAX_THRESHOLD] = {};
    bool ok = true;
    for (DWORD i = 0; ok && i < m; ++i) {
        work[i] = CreateUserKeyMaterial(ctx, generator, nullptr, kCommonLength, KEY_OPTION_MASK, maskType, nullptr, 0);
        if (work[i] == nullptr) {
            KVC_TRACE_ERROR(ctx, "CreateUserKeyMaterial pkmTmpSharedKeyFunc[i] fail");
            ok = false;
        }
    }
    for (DWORD piece = 0; ok && piece < pieces; ++piece) {
        for (DWORD i = 0; ok && i < m; ++i) {
            CopyShares(work[i], 0, shares[i], piece * kCommonLength, kCommonLength);
            work[i]->maskType = maskType;
            work[i]->parameterOid = CommonModulusOid();
            CheckKeyMaterial(work[i]);
            if (!RemaskKeyMaterialAny(ctx, generator, work[i], q32, KEY_MASK_MULGFQ)) {
                KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialAny failed");
                ok = false;
            }
        }
        KeyMaterial *pieceSecret = nullptr;
        if (ok && !MergeKeyMaterial(ctx, generator, m, CommonModulusOid(), q32, q64, kCommonLength, args, work,
                                    &pieceSecret)) {
            KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialAny() fail(0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
            ok = false;
        }
        if (ok && !RemaskKeyMaterialAny(ctx, generator, pieceSecret, q32, maskType)) {
            KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialAny failed");
            ok = false;
        }
        if (ok) CopyShares(result, piece * kPiece, pieceSecret, 0, kPiece);
        DestroyKeyMaterial(ctx, pieceSecret);
    }
    DestroyAll(ctx, work, m);
    if (!ok) {
        DestroyKeyMaterial(ctx, result);
        return FALSE;
    }
    CheckKeyMaterial(result);
    *secret = result;
    return TRUE;
}

const CRYPT_PARAMS *TestCurve(_KV_CALL_CTX_ *ctx) {
    CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, reinterpret_cast<const KV_OID *>(kTestCurveOid));
    return entry != nullptr ? ConnectCryptParams(ctx, entry) : nullptr;
}

}  // namespace

extern "C" {

BOOL FillSharedSecretParameters(_KV_CALL_CTX_ *ctx, DWORD maskType, const CRYPT_PARAMS *params, const KV_OID **oid,
                                const DWORD **q32, const uint64_t **q64, DWORD *length) {
    if (maskType == KEY_MASK_MULGFQ) {
        if (params == nullptr || params->curve == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "ill args");
        *oid = params->oid;
        *q32 = getQ32ByCRYPT_PARAMS(params);
        *q64 = getQ64ByCRYPT_PARAMS(params);
        *length = params->curve->len;
    } else {
        *oid = CommonModulusOid();
        *q32 = pdwSharedSecretCommonModulus;
        *q64 = pqwSharedSecretCommonModulus;
        *length = kCommonLength;
    }
    if (*q32 == nullptr || *q64 == nullptr || *length == 0 || *length > kMaxLength)
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "ill args");
    return TRUE;
}

BOOL PrepareSharedKeyArgs(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD count, const KV_OID *oid, DWORD length,
                          const DWORD *args, KeyMaterial **materials) {
    BYTE value[kMaxLength] = {};
    for (DWORD i = 0; i < count; ++i) {
        std::memcpy(value, &args[i], sizeof(DWORD));
        materials[i] = CreateUserKeyMaterial(ctx, generator, value, length, KEY_OPTION_MASK, KEY_MASK_MULGFQ, oid, 0);
        if (materials[i] == nullptr) {
            DestroyAll(ctx, materials, i);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL SplitKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD n, DWORD m, const KV_OID *oid, const DWORD *q,
                      DWORD length, KeyMaterial *secret, KeyMaterial **args, KeyMaterial **shares) {
    KeyMaterial *f[2] = {};
    for (DWORD j = 0; j + 1 < m; ++j) {
        f[j] = CreateUserKeyMaterial(ctx, generator, nullptr, length, KEY_OPTION_MASK, KEY_MASK_MULGFQ, oid, 0);
        if (f[j] == nullptr) {
            KVC_TRACE_ERROR(ctx, j == 0 ? "pkmF[1]" : "pkmF[2]");
            DestroyAll(ctx, f, 2);
            return FALSE;
        }
    }
    zt::SecretBytes work = Work(ctx, 4 * length);
    if (!work) {
        KVC_TRACE_ERROR(ctx, ".");
        DestroyAll(ctx, f, 2);
        return FALSE;
    }
    DWORD *mu = Slice(work, 0, length), *mu2 = Slice(work, 1, length), *u = Slice(work, 2, length),
          *t = Slice(work, 3, length);
    const int words = static_cast<int>(length / 4);
    bool ok = true;
    DWORD made = 0;
    for (DWORD i = 0; ok && i < n; ++i) {
        const KeyMaterial *x = args[i];
        if (!CreateUserKeyData(ctx, generator, reinterpret_cast<BYTE *>(mu), length, q, 0)) {
            KVC_TRACE_ERROR(ctx, "CreateUserKeyData fail");
            ok = false;
        } else if (!MulMod(ctx, mu2, mu, mu, q, length)) {
            KVC_TRACE_ERROR(ctx, "MultModP fail");
            ok = false;
        } else {
            const BYTE *muBytes = reinterpret_cast<const BYTE *>(mu);
            for (KeyMaterial *k : {args[i], f[0], f[1]})
                if (ok && k != nullptr && !RemaskKeyMaterialMULGFQ_Fix(ctx, muBytes, length, k, q)) ok = false;
            if (ok && !RemaskKeyMaterialMULGFQ_Fix(ctx, reinterpret_cast<const BYTE *>(mu2), length, secret, q))
                ok = false;
            if (!ok) KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialMULGFQ_Fix fail");
        }
        // u = f1 x mu^3 (+ f2 x^2 mu^3) + s mu^3.
        if (ok && (!MulMod(ctx, u, KeyWords(x), KeyWords(f[0]), q, length) || !MulMod(ctx, u, u, mu, q, length))) {
            KVC_TRACE_ERROR(ctx, "MultModP fail");
            ok = false;
        }
        if (ok && m == 3) {
            if (!MulMod(ctx, t, KeyWords(x), KeyWords(x), q, length) || !MulMod(ctx, t, t, KeyWords(f[1]), q, length)) {
                KVC_TRACE_ERROR(ctx, "MultModP fail");
                ok = false;
            } else if (!AddModP_32bit(u, u, t, q, words)) {
                KVC_TRACE_ERROR(ctx, "AddModP fail");
                ok = false;
            }
        }
        if (ok && !MulMod(ctx, t, KeyWords(secret), mu, q, length)) {
            KVC_TRACE_ERROR(ctx, "MultModP_32bit fail");
            ok = false;
        } else if (ok && !AddModP_32bit(u, u, t, q, words)) {
            KVC_TRACE_ERROR(ctx, "AddModP fail");
            ok = false;
        }
        if (ok) {
            shares[i] = MaterialFromMasked(ctx, generator, u, length, oid, q, mu2, mu);
            if (shares[i] == nullptr) {
                KVC_TRACE_ERROR(ctx, "CreateUserKeyMaterial fail");
                ok = false;
            } else {
                ++made;
            }
        }
    }
    DestroyAll(ctx, f, 2);
    if (!ok) DestroyAll(ctx, shares, made);
    return ok ? TRUE : FALSE;
}

BOOL LagrangKoeff2(_KV_CALL_CTX_ *ctx, const KeyMaterial *share, const KeyMaterial *xa, const KeyMaterial *xb,
                   uint64_t *out, const uint64_t *q, DWORD words) {
    const int n = static_cast<int>(words);
    const auto *y = reinterpret_cast<const uint64_t *>(share->keyShare->data);
    const auto *a = reinterpret_cast<const uint64_t *>(xa->keyShare->data);
    const auto *b = reinterpret_cast<const uint64_t *>(xb->keyShare->data);
    Wide d, inverse, product;
    return SubModP_64bit(d.data(), b, a, q, n) && EuclidInversModP_64(ctx, inverse.data(), d.data(), q, n) &&
                   mmul64(ctx, product.data(), b, y, q, n) && mmul64(ctx, out, product.data(), inverse.data(), q, n)
               ? TRUE
               : FALSE;
}

BOOL LagrangKoeff3(_KV_CALL_CTX_ *ctx, const KeyMaterial *share, const KeyMaterial *xa, const KeyMaterial *xb,
                   const KeyMaterial *xc, uint64_t *out, const uint64_t *q, DWORD words) {
    const int n = static_cast<int>(words);
    const auto *y = reinterpret_cast<const uint64_t *>(share->keyShare->data);
    const auto *a = reinterpret_cast<const uint64_t *>(xa->keyShare->data);
    const auto *b = reinterpret_cast<const uint64_t *>(xb->keyShare->data);
    const auto *c = reinterpret_cast<const uint64_t *>(xc->keyShare->data);
    Wide d1, d2, inverse, product;
    return SubModP_64bit(d1.data(), a, b, q, n) && SubModP_64bit(d2.data(), a, c, q, n) &&
                   mmul64(ctx, d1.data(), d1.data(), d2.data(), q, n) &&
                   EuclidInversModP_64(ctx, inverse.data(), d1.data(), q, n) &&
                   mmul64(ctx, product.data(), b, c, q, n) && mmul64(ctx, product.data(), product.data(), y, q, n) &&
                   mmul64(ctx, out, product.data(), inverse.data(), q, n)
               ? TRUE
               : FALSE;
}

BOOL MergeKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD m, const KV_OID *oid, const DWORD *q32,
                      const uint64_t *q64, DWORD length, KeyMaterial **args, KeyMaterial **shares,
                      KeyMaterial **secret) {
    zt::SecretBytes work = Work(ctx, 4 * length);
    if (!work)
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "rAllocMemory() fail(0x%lx)",
                          static_cast<unsigned long>(rGetLastError(ctx)));
    DWORD *mu = Slice(work, 0, length), *mu3 = Slice(work, 1, length), *sum = Slice(work, 2, length),
          *term = Slice(work, 3, length);
    auto *term64 = reinterpret_cast<uint64_t *>(term);
    const DWORD words64 = length / 8;
    if (!CreateUserKeyData(ctx, generator, reinterpret_cast<BYTE *>(mu), length, q32, 0))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "CreateUserKeyData() fail(0x%lx)",
                          static_cast<unsigned long>(rGetLastError(ctx)));
    if (!MulMod(ctx, mu3, mu, mu, q32, length) || !MulMod(ctx, mu3, mu3, mu, q32, length))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "(0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
    for (DWORD i = 0; i < m; ++i) {
        if (!RemaskKeyMaterialMULGFQ_Fix(ctx, reinterpret_cast<const BYTE *>(mu), length, args[i], q32) ||
            !RemaskKeyMaterialMULGFQ_Fix(ctx, reinterpret_cast<const BYTE *>(mu3), length, shares[i], q32))
            return KVC_REFUSE(ctx, KVC_KEPT_CODE, "RemaskKeyMaterialMULGFQ_Fix() fail(0x%lx)",
                              static_cast<unsigned long>(rGetLastError(ctx)));
    }
    std::memset(sum, 0, length);
    for (DWORD i = 0; i < m; ++i) {
        const DWORD j = i == 0 ? 1 : 0, k = i == 2 ? 1 : 2;
        const BOOL ok = m == 2 ? LagrangKoeff2(ctx, shares[i], args[i], args[j], term64, q64, words64)
                               : LagrangKoeff3(ctx, shares[i], args[i], args[j], args[k], term64, q64, words64);
        if (!ok || !AddModP_32bit(sum, sum, term, q32, static_cast<int>(length / 4)))
            return KVC_REFUSE(ctx, KVC_KEPT_CODE, "(0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
    }
    *secret = MaterialFromMasked(ctx, generator, sum, length, oid, q32, mu3, nullptr);
    if (*secret == nullptr)
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "CreateUserKeyMaterial() fail(0x%lx)",
                          static_cast<unsigned long>(rGetLastError(ctx)));
    return TRUE;
}

BOOL CleanKeyMaterial(_KV_CALL_CTX_ *ctx, const KeyMaterial *material, BYTE *out) {
    if (!Whole(material) || out == nullptr) return FALSE;
    const DWORD length = LengthOf(material);
    std::memset(out, 0, length);
    switch (material->maskType) {
    case KEY_MASK_MULGFQ: {
        const DWORD *q = getQ32ByASN1OBJID(ctx, material->parameterOid);
        if (q == nullptr || length > kMaxLength) return FALSE;
        zt::SecretBytes work = Work(ctx, 2 * length);
        if (!work) return FALSE;
        DWORD *inverse = Slice(work, 0, length), *check = Slice(work, 1, length);
        auto *o = reinterpret_cast<DWORD *>(out);
        // The inverse is trusted only when it gives 1 back.
        if (!EuclidInversModP_ui(ctx, inverse, MaskWords(material), q, static_cast<int>(length / 4)) ||
            !MulMod(ctx, check, MaskWords(material), inverse, q, length) || check[0] != 1 ||
            !MulMod(ctx, o, KeyWords(material), inverse, q, length)) {
            std::memset(out, 0, length);
            return FALSE;
        }
        return TRUE;
    }
    case KEY_MASK_ADD2:
        Excl_OR_Add(material->keyShare->data, material->maskShare->data, out, length);
        return TRUE;
    case KEY_MASK_ADD32:
        BigSub(material->keyShare->data, material->maskShare->data, out, length);
        return TRUE;
    default:
        return TRUE;
    }
}

BOOL CreateSharedSecret_1(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD n, DWORD m, const CRYPT_PARAMS *params,
                          KeyMaterial **secret, const DWORD *args, KeyMaterial **shares) {
    if (n > SHARED_SECRET_MAX_SHARES || m > SHARED_SECRET_MAX_THRESHOLD || n == 0 || m == 0 || n < m ||
        secret == nullptr || args == nullptr || shares == nullptr)
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "ill args");
    for (DWORD i = 0; i < n; ++i)
        if (args[i] == 0) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "ill args");
    KeyMaterial *given = *secret;
    if (given != nullptr && !Whole(given)) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "ill args");
    const DWORD maskType = given != nullptr ? given->maskType : KEY_MASK_MULGFQ;
    const KV_OID *oid = nullptr;
    const DWORD *q32 = nullptr;
    const uint64_t *q64 = nullptr;
    DWORD length = 0;
    if (!FillSharedSecretParameters(ctx, maskType, params, &oid, &q32, &q64, &length)) {
        KVC_TRACE_ERROR(ctx, "FillSharedSecretParameters failed");
        return FALSE;
    }
    if (given != nullptr && maskType == KEY_MASK_MULGFQ && LengthOf(given) != length)
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "ill args");
    KeyMaterial *made = nullptr;
    if (given == nullptr) {
        made = CreateUserKeyMaterial(ctx, generator, nullptr, length, KEY_OPTION_MASK, KEY_MASK_MULGFQ, oid, 0);
        if (made == nullptr) {
            KVC_TRACE_ERROR(ctx, "pkmMaterialToShare");
            return FALSE;
        }
    }
    KeyMaterial *s = given != nullptr ? given : made;
    KeyMaterial *out[SHARED_SECRET_MAX_SHARES] = {};
    KeyMaterial *argMaterials[SHARED_SECRET_MAX_SHARES] = {};
    bool ok = true;
    if (m == 1) {
        for (DWORD i = 0; ok && i < n; ++i) ok = (out[i] = DuplicateKeyMaterial_(ctx, generator, s, 1)) != nullptr;
    } else if (!PrepareSharedKeyArgs(ctx, generator, n, oid, length, args, argMaterials)) {
        KVC_TRACE_ERROR(ctx, "PrepareSharedKeyArgs failed");
        ok = false;
    } else if (maskType == KEY_MASK_MULGFQ) {
        if (!SplitKeyMaterial(ctx, generator, n, m, oid, q32, length, s, argMaterials, out)) {
            KVC_TRACE_ERROR(ctx, "ShareKeyMaterial failed");
            ok = false;
        }
        for (DWORD i = 0; ok && i < n; ++i) {
            if (!RemaskKeyMaterialAny(ctx, generator, out[i], q32, KEY_MASK_MULGFQ)) {
                KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialAny fail");
                ok = false;
            }
        }
    } else if (!SplitNon_MUL_GFQ_Material(ctx, generator, n, m, q32, s, argMaterials, out)) {
        KVC_TRACE_ERROR(ctx, "ShareNonMulGfqMaterial failed");
        ok = false;
    }
    DestroyAll(ctx, argMaterials, n);
    if (!ok) {
        DestroyAll(ctx, out, n);
        DestroyKeyMaterial(ctx, made);
        return FALSE;
    }
    for (DWORD i = 0; i < n; ++i) shares[i] = out[i];
    if (made != nullptr) *secret = made;
    return TRUE;
}

BOOL PrepareSecretShared_1(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD n, DWORD m, const CRYPT_PARAMS *params,
                           const DWORD *args, KeyMaterial **shares, KeyMaterial **secret) {
    if (n > SHARED_SECRET_MAX_SHARES || m > SHARED_SECRET_MAX_THRESHOLD || n == 0 || m == 0 || n < m) {
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "n %ld m %ld fail", static_cast<long>(n), static_cast<long>(m));
    }
    if (secret == nullptr || args == nullptr || shares == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        KVC_TRACE_ERROR(ctx, "NULL args (0x%lx)", static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
        return FALSE;
    }
    for (DWORD i = 0; i < m; ++i) {
        if (args[i] == 0) {
            rSetLastError(ctx, ERROR_INVALID_PARAMETER);
            KVC_TRACE_ERROR(ctx, "pdwSharedArg[%d]==0 (0x%lx)", static_cast<int>(i),
                            static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
            return FALSE;
        }
        if (!Whole(shares[i])) {
            rSetLastError(ctx, ERROR_INVALID_PARAMETER);
            KVC_TRACE_ERROR(ctx, "ppSharedFunc[%d]==0 (0x%lx)", static_cast<int>(i),
                            static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
            return FALSE;
        }
    }
    const DWORD maskType = shares[0]->maskType, length = LengthOf(shares[0]);
    for (DWORD i = 1; i < m; ++i) {
        if (shares[i]->maskType != maskType) {
            return KVC_REFUSE(ctx, NTE_BAD_DATA, "ppSharedFunc bad mask type [%d:%d] (0x%lx)", static_cast<int>(i),
                              static_cast<int>(shares[i]->maskType), static_cast<unsigned long>(NTE_BAD_DATA));
        }
        if (LengthOf(shares[i]) != length) {
            return KVC_REFUSE(ctx, NTE_BAD_DATA, "ppSharedFunc bad length [%d:%d] (0x%lx)", static_cast<int>(i),
                              static_cast<int>(LengthOf(shares[i])), static_cast<unsigned long>(NTE_BAD_DATA));
        }
    }
    const KV_OID *oid = nullptr;
    const DWORD *q32 = nullptr;
    const uint64_t *q64 = nullptr;
    DWORD fieldLength = 0;
    if (!FillSharedSecretParameters(ctx, maskType, params, &oid, &q32, &q64, &fieldLength)) {
        KVC_TRACE_ERROR(ctx, "FillSharedSecretParameters failed");
        return FALSE;
    }
    if (m == 1) {
        *secret = DuplicateKeyMaterial_(ctx, generator, shares[0], 1);
        if (*secret == nullptr) {
            KVC_TRACE_ERROR(ctx, "DuplicateKeyMaterial() fail(0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
            return FALSE;
        }
        return TRUE;
    }
    KeyMaterial *argMaterials[SHARED_SECRET_MAX_THRESHOLD] = {};
    if (!PrepareSharedKeyArgs(ctx, generator, m, oid, fieldLength, args, argMaterials)) {
        KVC_TRACE_ERROR(ctx, "PrepareSharedKeyArgs failed");
        return FALSE;
    }
    bool ok = true;
    if (maskType == KEY_MASK_MULGFQ) {
        if (length != fieldLength) {
            rSetLastError(ctx, NTE_BAD_DATA);
            KVC_TRACE_ERROR(ctx, "fail(0x%lx)", static_cast<unsigned long>(NTE_BAD_DATA));
            ok = false;
        }
        for (DWORD i = 0; ok && i < m; ++i) {
            if (!RemaskKeyMaterialAny(ctx, generator, shares[i], q32, KEY_MASK_MULGFQ)) {
                KVC_TRACE_ERROR(ctx, "RemaskKeyMaterialAny() fail(0x%lx)",
                                static_cast<unsigned long>(rGetLastError(ctx)));
                ok = false;
            }
        }
        if (ok && !MergeKeyMaterial(ctx, generator, m, oid, q32, q64, fieldLength, argMaterials, shares, secret)) {
            KVC_TRACE_ERROR(ctx, "fail(0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
            ok = false;
        }
    } else {
        ok = MergeNon_MUL_GFQ_Material(ctx, generator, m, q32, q64, argMaterials, shares, secret) != FALSE;
    }
    DestroyAll(ctx, argMaterials, m);
    return ok ? TRUE : FALSE;
}

BOOL TestSharedScret_1(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD fixedKey) {
    if (generator == nullptr) {
        KVC_TRACE_ERROR(ctx, "NULL arg");
        return FALSE;
    }
    const CRYPT_PARAMS *params = TestCurve(ctx);
    if (params == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "ill args");
    constexpr DWORD kShares = 5;
    const DWORD args[kShares] = {1, 2, 3, 4, 5};
    KeyMaterial *secret = nullptr;
    if (fixedKey != 0) {
        secret = CreateUserKeyMaterial(ctx, generator, kTestSecret, sizeof kTestSecret, KEY_OPTION_MASK,
                                       KEY_MASK_MULGFQ, params->oid, 0);
        if (secret == nullptr) return FALSE;
    }
    KeyMaterial *shares[kShares] = {};
    if (!CreateSharedSecret_1(ctx, generator, kShares, 3, params, &secret, args, shares)) {
        KVC_TRACE_ERROR(ctx, "CreateSharedSecret_1() fail(0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
        DestroyKeyMaterial(ctx, secret);
        return FALSE;
    }
    zt::SecretBytes work = Work(ctx, 2 * sizeof kTestSecret);
    bool ok = static_cast<bool>(work);
    BYTE *expected = reinterpret_cast<BYTE *>(Slice(work, 0, sizeof kTestSecret));
    BYTE *merged = reinterpret_cast<BYTE *>(Slice(work, 1, sizeof kTestSecret));
    if (ok) {
        if (fixedKey != 0) {
            std::memcpy(expected, kTestSecret, sizeof kTestSecret);
        } else {
            ok = CleanKeyMaterial(ctx, secret, expected) != FALSE;
        }
    }
    for (DWORD iter = 0; ok && iter < sizeof kTestSubsets; ++iter) {
        KeyMaterial *subset[3] = {};
        DWORD subsetArgs[3] = {};
        DWORD count = 0;
        for (DWORD k = 0; k < kShares; ++k) {
            if ((kTestSubsets[iter] & (1u << k)) == 0) continue;
            subset[count] = shares[k];
            subsetArgs[count++] = args[k];
        }
        KeyMaterial *result = nullptr;
        if (!PrepareSecretShared_1(ctx, generator, kShares, 3, params, subsetArgs, subset, &result)) {
            KVC_TRACE_ERROR(ctx, "PrepareSecretShared_1() iter %d fail(0x%lx)", static_cast<int>(iter),
                            static_cast<unsigned long>(rGetLastError(ctx)));
            ok = false;
        } else if (!CleanKeyMaterial(ctx, result, merged) ||
                   CmpMemory(merged, expected, sizeof kTestSecret) != CMP_MEMORY_EQUAL) {
            KVC_TRACE_ERROR(ctx, "CmpMemory() fail(0x%lx)", static_cast<unsigned long>(NTE_FAIL));
            ok = false;
        }
        DestroyKeyMaterial(ctx, result);
    }
    DestroyAll(ctx, shares, kShares);
    DestroyKeyMaterial(ctx, secret);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
