// Signing keys for the tests and benchmarks: a curve of the table as a loaded parameter set, a private
// key held as multiplicatively masked key material, masked nonces and public points in the curve's form.
#pragma once

#include <cstring>
#include <vector>

#include "curve_support.h"
#include "math/curve_sign.h"
#include "sign_keys.h"

namespace zt::math::testing {

inline bool IsEdwardsTableEntry(int i) { return i >= 0 && (ELLIPTIC_CURVES_EDWARDS_MASK >> i & 1u) != 0; }

// The first table entry of an OID (the Edwards one where the table has both forms), or -1.
inline int TableEntry(const char *oid) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        if (std::strcmp(EllipticCurvesParams[i].oidText, oid) == 0) return i;
    }
    return -1;
}

// The Weierstrass entry of an OID.
inline int WeierstrassTableEntry(const char *oid) {
    const int i = TableEntry(oid);
    return IsEdwardsTableEntry(i) ? i + 1 : i;
}

// The Weierstrass row of the table with these p, q and base-point x, or -1.
inline int WeierstrassEntryOf(const BIGNUM *p, const BIGNUM *q, const BIGNUM *x) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        if (IsEdwardsTableEntry(i)) continue;
        const OID_PARAMS_ROW &row = EllipticCurvesParams[i].params;
        if (BN_cmp(BnOf(row.p).get(), p) == 0 && BN_cmp(BnOf(row.q).get(), q) == 0 && BN_cmp(BnOf(row.x).get(), x) == 0)
            return i;
    }
    return -1;
}

// A table curve as the provider keeps a loaded curve parameter set.
class CurveSet {
public:
    CurveSet(_KV_CALL_CTX_ *ctx, int index, DWORD form) : curve_(ctx, index, form) { params_.curve = curve_.get(); }
    const EllipticCurve *curve() const { return curve_.get(); }
    const CRYPT_PARAMS *params() const { return &params_; }
    DWORD len() const { return curve_->len; }
    Bn Q() const { return BnOf(curve_->q, curve_->len); }

private:
    TableCurve curve_;
    CRYPT_PARAMS params_{};
};

// A random value in [1, q).
inline Bn RandomScalar(const CurveSet &set) {
    Bn q = set.Q(), v = NewBn();
    do {
        BN_rand_range(v.get(), q.get());
    } while (BN_is_zero(v.get()));
    return v;
}

// The affine Weierstrass point (x, y) in the form of the curve's base point.
inline Point PublicPoint(_KV_CALL_CTX_ *ctx, const CurveSet &set, const BIGNUM *x, const BIGNUM *y) {
    const EllipticCurve *curve = set.curve();
    Point affine = NewPoint(ctx, curve);
    auto xw = WordsOf(x, curve->len), yw = WordsOf(y, curve->len);
    std::memcpy(affine->x, xw.data(), curve->len);
    std::memcpy(affine->y, yw.data(), curve->len);
    affine->z[0] = 1;
    if (curve->form == EC_FORM_WEIERSTRASS) return affine;
    Point converted = NewPoint(ctx, curve);
    const int ok = curve->form == EC_FORM_EDWARDS
                       ? WeierstrassToEdwards(ctx, converted.get(), affine.get(), curve)
                       : WeierstrassToEdwardsInverted(ctx, converted.get(), affine.get(), curve);
    return ok == 1 ? std::move(converted) : Point(nullptr, PointDeleter{ctx});
}

}  // namespace zt::math::testing
