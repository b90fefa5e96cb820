// Curves and points: creation of a curve with its precomputed constants, the curve-parameter
// records, the lookups of the built-in table and the point records.
#include <cstring>

#include <gost/keymaterial.h>
#include <secmem/secmem.h>

#include "curve_field.h"
#include "math/modp.h"
#include "math/mpint.h"
#include "provider/arena.h"
#include "provider/pool_secret.h"

using zt::math::CurveField;
using zt::provider::ScratchBlock;

namespace {

constexpr DWORD kPool = KV_POOL_DATA;

const uint64_t *Words(const DataBlob *blob) {
    return blob != nullptr ? reinterpret_cast<const uint64_t *>(blob->data) : nullptr;
}

DWORD SignificantBytesOf(const BYTE *value, DWORD len) {
    for (int i = static_cast<int>(len / 4) - 1; i >= 0; --i) {
        DWORD word;
        std::memcpy(&word, value + 4 * i, 4);
        if (word != 0) return 4 * static_cast<DWORD>(i + 1);
    }
    return 0;
}

// p = 2^(64 words) - c with 0 < c < 2^32: every word above the lowest all ones, and the lowest one at least
// 2^64 - 2^32 + 1.
bool IsTwoToTheNMinusSmallC(const uint64_t *p, DWORD words) {
    for (DWORD i = 1; i < words; ++i) {
        if (p[i] != ~0ull) return false;
    }
    return p[0] > 0xFFFFFFFF00000000ull && p[0] != ~0ull;
}

// The reduction table of p, 2p and the carry of that doubling, as one checksummed blob.
bool BuildReduceData(_KV_CALL_CTX_ *ctx, EllipticCurve *curve) {
    const DWORD tableBytes = curve->len == 32 ? MODP_REDUCE_TAB_256_BYTES : MODP_REDUCE_TAB_512_BYTES;
    const DWORD total = tableBytes + curve->len + 8;
    auto *buffer = static_cast<uint64_t *>(rAllocMemory(ctx, total, kPool));
    if (buffer == nullptr) return false;
    const int words = static_cast<int>(curve->len / 8);
    int ok = curve->len == 32 ? SetReduceTabP_256LL(ctx, curve->p, buffer) : SetReduceTabP_512LF(ctx, curve->p, buffer);
    uint64_t *twoP = buffer + tableBytes / 8;
    twoP[words] = nadd_64(twoP, curve->p, curve->p, static_cast<uint64_t>(words));
    if (ok) {
        curve->reduceBlob = CreateDataBlob(ctx, buffer, total, kPool, 1, DATA_BLOB_CHECKSUM);
        ok = curve->reduceBlob != nullptr;
    }
    std::memset(buffer, 0, total);
    rFreeMemory(ctx, buffer, kPool);
    if (!ok) return false;
    curve->reduceTab = Words(curve->reduceBlob);
    curve->twoP = curve->reduceTab + tableBytes / 8;
    return true;
}

// s = (e - d)/4, t = (e + d)/6 and, for 256-bit curves, the Montgomery constants and base point.
void BuildEdwardsConstants(_KV_CALL_CTX_ *ctx, EllipticCurve *curve, CurveField &f, const uint64_t *v, uint64_t *e0) {
    uint64_t e[CURVE_MAX_LEN / 8], one[CURVE_MAX_LEN / 8], t1[CURVE_MAX_LEN / 8], t2[CURVE_MAX_LEN / 8];
    f.SetWord(one, 1);
    f.MulE(e, one);
    auto *s = reinterpret_cast<uint64_t *>(curve->edwS);
    auto *t = reinterpret_cast<uint64_t *>(curve->edwT);
    f.Sub(t1, e, curve->d);
    f.SetWord(t2, 4);
    f.Inv(t2, t2);
    f.Mul(s, t1, t2);
    f.Add(t1, e, curve->d);
    f.SetWord(t2, 6);
    f.Inv(t2, t2);
    f.Mul(t, t1, t2);
    EllipticPoint *g = curve->basePoint;
    f.Mul(g->t, g->x, g->y);
    if (curve->len != 32) return;

    // E0 = (1 + v)/(1 - v) from whichever coordinate the base point holds in E0.
    uint64_t e2[CURVE_MAX_LEN / 8], e3[CURVE_MAX_LEN / 8], e4[CURVE_MAX_LEN / 8];
    f.Sub(e2, v, one);
    f.Mul(e2, e2, e0);
    f.Inv(e3, e2);
    f.Add(e4, v, one);
    f.Mul(e4, e4, e3);
    f.Neg(e4, e4);
    f.Mul(e0, e4, e0);
    curve->montBasePoint = CreateEllipticPoint(ctx, e0, nullptr, one, curve->len);
    if (curve->montBasePoint == nullptr) {
        f.Fail();
        return;
    }
    curve->montBasePoint->form = EC_FORM_MONTGOMERY;

    auto *A = reinterpret_cast<uint64_t *>(curve->montA);
    auto *B = reinterpret_cast<uint64_t *>(curve->montB);
    auto *a24 = reinterpret_cast<uint64_t *>(curve->montA24);
    auto *aOver3B = reinterpret_cast<uint64_t *>(curve->montAOver3B);
    uint64_t two[CURVE_MAX_LEN / 8], quarter[CURVE_MAX_LEN / 8];
    f.SetWord(two, 2);
    f.Sub(t1, e, curve->d);
    f.Inv(t1, t1);
    f.MulSmall(B, t1, 4);
    if (curve->eNegative == 0) {
        f.Sub(A, B, two);
    } else {
        f.Neg(A, B);
        f.Sub(A, A, two);
    }
    f.MulSmall(t1, B, 3);
    f.Inv(t1, t1);
    f.Mul(aOver3B, A, t1);
    f.SetWord(quarter, 4);
    f.Inv(quarter, quarter);
    if (curve->eNegative == 0) {
        f.Mul(a24, quarter, B);
    } else {
        f.Add(t1, A, two);
        f.Mul(a24, quarter, t1);
    }
    (void)ctx;
}

}  // namespace

extern "C" {

EllipticPoint *CreateEllipticPoint(_KV_CALL_CTX_ *ctx, const void *x, const void *y, const void *z, DWORD len) {
    auto *point = static_cast<EllipticPoint *>(rAllocMemory(ctx, sizeof(EllipticPoint), kPool));
    if (point == nullptr) return nullptr;
    auto *buffer = static_cast<uint64_t *>(rAllocMemory(ctx, 4ull * len, kPool));
    if (buffer == nullptr) {
        rFreeMemory(ctx, point, kPool);
        return nullptr;
    }
    std::memset(buffer, 0, 4ull * len);
    point->x = buffer;
    point->y = buffer + len / 8;
    point->z = buffer + 2 * (len / 8);
    point->t = buffer + 3 * (len / 8);
    point->infinity = 0;
    point->form = EC_FORM_WEIERSTRASS;
    if (x != nullptr) std::memcpy(point->x, x, len);
    if (y != nullptr) std::memcpy(point->y, y, len);
    if (z != nullptr) std::memcpy(point->z, z, len);
    return point;
}

EllipticPoint *CreateEllipticPoint_32(_KV_CALL_CTX_ *ctx, const void *x, const void *y, const void *z, DWORD len) {
    EllipticPoint *point = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, len);
    if (point == nullptr || len % 8 != 0) return point;
    const void *sources[3] = {x, y, z};
    uint64_t *targets[3] = {point->x, point->y, point->z};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] != nullptr && sources[i] != targets[i]) std::memcpy(targets[i], sources[i], len);
    }
    return point;
}

void DestroyEllipticPoint(_KV_CALL_CTX_ *ctx, EllipticPoint *point) {
    if (point == nullptr) return;
    // A point such as k*G gives the secret away: its four coordinates, laid out one after the other from
    // x, go back to the pool wiped.
    if (point->x != nullptr)
        zt::provider::ReleasePoolSecret(ctx, point->x, 4 * sizeof(uint64_t) * static_cast<size_t>(point->y - point->x),
                                        kPool);
    zt::provider::ReleasePoolSecret(ctx, point, sizeof(*point), kPool);
}

void CopyEllipticPoint(EllipticPoint *dst, const EllipticPoint *src, const EllipticCurve *curve) {
    const DWORD len = curve->len;
    if (dst != src) {
        std::memmove(dst->x, src->x, len);
        std::memmove(dst->y, src->y, len);
        std::memmove(dst->z, src->z, len);
        if (src->form == EC_FORM_EDWARDS_EXTENDED) std::memmove(dst->t, src->t, len);
    }
    dst->infinity = src->infinity;
    dst->form = src->form;
}

int InitElPointFromPoint(void *storage, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    if (r == nullptr || p == nullptr || storage == nullptr) return 0;
    const DWORD words = curve->len / 8;
    auto *buffer = static_cast<uint64_t *>(storage);
    r->x = buffer;
    r->y = buffer + words;
    r->z = buffer + 2 * words;
    r->t = buffer + 3 * words;
    std::memmove(r->x, p->x, curve->len);
    std::memmove(r->y, p->y, curve->len);
    std::memmove(r->z, p->z, curve->len);
    std::memmove(r->t, p->t, curve->len);
    r->infinity = p->infinity;
    r->form = p->form;
    return 1;
}

int GetEdwardsExtension(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point) {
    ScratchBlock block(ctx, 64);
    if (!block) return 0;
    CurveField f(ctx, curve);
    uint64_t *zInverse = block.as<uint64_t>();
    f.Inv(zInverse, point->z);
    f.Mul(point->t, point->x, point->y);
    f.Mul(point->t, point->t, zInverse);
    zt::SecureWipe(zInverse, 64);
    return f.ok();
}

EllipticPoint *CreateEllipticPointFromKeyMaterial(_KV_CALL_CTX_ *ctx, const KeyMaterial *key,
                                                  const EllipticCurve *curve) {
    if (key == nullptr || curve == nullptr || key->keyShare == nullptr) return nullptr;
    const DWORD len = curve->len;
    const DataBlob *xy = key->keyShare;
    const DataBlob *zt = key->maskShare;
    if (xy->length < 2 * len || zt == nullptr || zt->length < len) return nullptr;
    EllipticPoint *point = CreateEllipticPoint(ctx, xy->data, xy->data + len, zt->data, len);
    if (point == nullptr) return nullptr;
    point->form = static_cast<DWORD>((key->flags & KEY_MATERIAL_POINT_FORM_MASK) >> 9);
    if (point->form == EC_FORM_EDWARDS_EXTENDED) {
        if (zt->length >= 2 * len) {
            std::memcpy(point->t, zt->data + len, len);
        } else if (!GetEdwardsExtension(ctx, curve, point)) {
            DestroyEllipticPoint(ctx, point);
            return nullptr;
        }
    }
    return point;
}

EllipticCurve *CreateEllipticCurve(_KV_CALL_CTX_ *ctx, const CertParams *params) {
    if (params == nullptr || params->p == nullptr || params->q == nullptr || params->a == nullptr ||
        params->b == nullptr || params->x == nullptr || params->y == nullptr)
        return nullptr;
    const DWORD len = params->p->length;
    if (len != 32 && len != 64) return nullptr;
    const DWORD form = params->form;
    if (form > EC_FORM_EDWARDS_INVERTED) return nullptr;
    if (params->y->length != len || params->q->length != len) return nullptr;
    // The products modulo 2^n - c take c as the negated low word of p and fold with it in one word: a
    // record that names that mode for any other p would give wrong products, so it is refused.
    if (params->mulMode == MODP_MODE_FULL_MINUS_C && !IsTwoToTheNMinusSmallC(Words(params->p), len / 8)) return nullptr;

    auto *work = static_cast<uint64_t *>(rAllocMemory(ctx, 5ull * len, kPool));
    if (work == nullptr) return nullptr;
    std::memset(work, 0, 5ull * len);
    const DWORD words = len / 8;
    uint64_t *e0 = work, *e1 = work + words, *e2 = work + 2 * words, *e3 = work + 3 * words, *e4 = work + 4 * words;
    if (params->x->length == 4) {
        std::memcpy(e0, params->x->data, 4);
    } else if (params->x->length == len) {
        std::memcpy(e0, params->x->data, len);
    } else {
        rFreeMemory(ctx, work, kPool);
        return nullptr;
    }
    e1[0] = 1;

    auto *curve = static_cast<EllipticCurve *>(rAllocMemory(ctx, sizeof(EllipticCurve), kPool));
    if (curve == nullptr) {
        rFreeMemory(ctx, work, kPool);
        return nullptr;
    }
    std::memset(curve, 0, sizeof(*curve));
    curve->aLong = params->a->length > 4 ? 1 : 0;
    curve->a = Words(params->a);
    std::memcpy(&curve->aSmall, params->a->data, 4);
    curve->b = Words(params->b);
    curve->p = Words(params->p);
    curve->q = Words(params->q);
    std::memcpy(curve->pCopy, params->p->data, len);
    std::memcpy(curve->qCopy, params->q->data, len);
    curve->len = len;
    curve->pLen = SignificantBytesOf(curve->pCopy, len);
    curve->aNegative = form == EC_FORM_WEIERSTRASS ? params->signFlag : 0;
    curve->eNegative = form == EC_FORM_WEIERSTRASS ? 0 : params->signFlag;
    curve->mulMode = params->mulMode;
    curve->form = form;

    bool ok = BuildReduceData(ctx, curve);
    CurveField f(ctx, curve);
    const auto *y = Words(params->y);
    if (ok) {
        if (form == EC_FORM_EDWARDS_INVERTED) {
            f.Mul(e2, e0, y);
            f.Inv(e3, e2);
            f.Mul(e4, e0, e3);
            f.Mul(e0, y, e3);
            curve->basePoint = CreateEllipticPoint(ctx, e0, e4, e1, len);
        } else {
            curve->basePoint = CreateEllipticPoint(ctx, e0, y, e1, len);
        }
        ok = curve->basePoint != nullptr;
    }
    if (ok) curve->basePoint->form = form;
    if (ok && form != EC_FORM_WEIERSTRASS) {
        curve->d = Words(params->d);
        ok = curve->d != nullptr && params->d->length == len;
        if (ok) BuildEdwardsConstants(ctx, curve, f, y, e0);
    }
    ok = ok && f.ok();
    std::memset(work, 0, 5ull * len);
    rFreeMemory(ctx, work, kPool);
    if (!ok) {
        DestroyEllipticCurve(ctx, curve);
        return nullptr;
    }
    return curve;
}

void DestroyEllipticCurve(_KV_CALL_CTX_ *ctx, EllipticCurve *curve) {
    if (curve == nullptr) return;
    DestroyEllipticPoint(ctx, curve->basePoint);
    DestroyEllipticPoint(ctx, curve->montBasePoint);
    DestroyDataBlob(ctx, curve->reduceBlob);
    std::memset(curve, 0, sizeof(*curve));
    rFreeMemory(ctx, curve, kPool);
}

void DestroyCertParams(_KV_CALL_CTX_ *ctx, CertParams *params) {
    if (params == nullptr) return;
    DataBlob **blobs[] = {&params->p, &params->q, &params->a, &params->b, &params->x, &params->y, &params->d};
    for (DataBlob **blob : blobs) {
        DestroyDataBlob(ctx, *blob);
        *blob = nullptr;
    }
}

int CreateCertParamsByOIDParams(_KV_CALL_CTX_ *ctx, const OID_PARAMS_ROW *row, CertParams *params) {
    if (params == nullptr || row == nullptr) return 0;
    std::memset(params, 0, sizeof(*params));
    struct Slot {
        const KV_PARAM_VALUE *value;
        DataBlob **blob;
    } slots[] = {{&row->p, &params->p}, {&row->q, &params->q}, {&row->y, &params->y}, {&row->x, &params->x},
                 {&row->b, &params->b}, {&row->a, &params->a}, {&row->d, &params->d}};
    for (const Slot &slot : slots) {
        if (slot.value->length == 0) continue;
        *slot.blob = CreateDataBlob(ctx, slot.value->value, slot.value->length, kPool, 0, DATA_BLOB_CHECKSUM);
        if (*slot.blob == nullptr) {
            DestroyCertParams(ctx, params);
            return 0;
        }
    }
    params->signFlag = row->signFlag;
    params->mulMode = row->mulMode;
    params->form = row->form;
    return 1;
}

EllipticCurve *CreateEllipticCurveByOID(_KV_CALL_CTX_ *ctx, const char *oid, DWORD form) {
    if (oid == nullptr || form == 0xFFFFFFFFu) return nullptr;
    int index = -1;
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        if (std::strcmp(EllipticCurvesParams[i].oidText, oid) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) return nullptr;
    if (form == EC_FORM_WEIERSTRASS && (ELLIPTIC_CURVES_EDWARDS_MASK >> index & 1u) != 0) ++index;
    CertParams params;
    if (!CreateCertParamsByOIDParams(ctx, &EllipticCurvesParams[index].params, &params)) return nullptr;
    params.form = form;
    EllipticCurve *curve = CreateEllipticCurve(ctx, &params);
    DestroyCertParams(ctx, &params);
    return curve;
}

const uint64_t *getQParamByOID(const char *oid) {
    if (oid == nullptr) return nullptr;
    for (const EllipticCurveParamsEntry &entry : EllipticCurvesParams) {
        if (std::strcmp(entry.oidText, oid) == 0) return reinterpret_cast<const uint64_t *>(entry.params.q.value);
    }
    return nullptr;
}

DWORD getBasePointTypeByOID(const char *oid) {
    if (oid == nullptr) return 0xFFFFFFFFu;
    static const char *const inverted[] = {"1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.2.3"};
    static const char *const plain[] = {"1.2.643.7.1.2.1.1.0", "1.2.643.7.1.2.1.2.0", "1"};
    for (const char *text : inverted) {
        if (std::strcmp(text, oid) == 0) return EC_FORM_EDWARDS_INVERTED;
    }
    for (const char *text : plain) {
        if (std::strcmp(text, oid) == 0) return EC_FORM_EDWARDS;
    }
    return EC_FORM_WEIERSTRASS;
}
}
