// The field of a curve: products, squares and inversion chosen by the prime's reduction mode.
#include "curve_field.h"

#include "math/inversion.h"
#include "math/mpint.h"
#include "math/modp.h"

namespace zt::math {

CurveField::CurveField(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve)
    : ctx_(ctx), curve_(curve), words_(curve->len / 8) {
    if (curve->mulMode != MODP_MODE_FULL_MINUS_C || (words_ != 4 && words_ != 8)) return;
    const MinusCProducts &products = ChosenMinusCProducts();
    mulMinusC_ = words_ == 4 ? products.mul4 : products.mul8;
    sqrMinusC_ = words_ == 4 ? products.sqr4 : products.sqr8;
    c_ = 0 - curve->p[0];
}

void CurveField::MulGeneral(uint64_t *out, const uint64_t *a, const uint64_t *b) {
    const EllipticCurve *c = curve_;
    ok_ &= words_ == 4 ? MultModP_256Ex_OLD(ctx_, out, a, b, c->p, c->reduceTab, c->twoP, c->mulMode)
                       : MultModP_512Ex_OLD(ctx_, out, a, b, c->p, c->mulMode);
}

void CurveField::SqrGeneral(uint64_t *out, const uint64_t *a) {
    const EllipticCurve *c = curve_;
    const DWORD mode = c->mulMode | MODP_SQUARE_FLAG;
    ok_ &= words_ == 4 ? MultModP_256Ex_OLD(ctx_, out, a, a, c->p, c->reduceTab, c->twoP, mode)
                       : MultModP_512Ex_OLD(ctx_, out, a, a, c->p, mode);
}

void CurveField::MulSmall(uint64_t *out, const uint64_t *a, uint64_t w) {
    ok_ &= MultModP_DW_(ctx_, out, a, w, curve_->p, curve_->reduceTab, curve_->twoP, curve_->len);
}

// The inversion checks its result against its input, so it never writes over the input.
void CurveField::Inv(uint64_t *out, const uint64_t *a) {
    uint64_t inverse[CURVE_MAX_LEN / 8];
    ok_ &= EuclidInversModP_64(ctx_, inverse, a, curve_->p, words_);
    std::memcpy(out, inverse, curve_->len);
}

void CurveField::Neg(uint64_t *out, const uint64_t *a) {
    uint64_t zero[CURVE_MAX_LEN / 8] = {};
    Sub(out, zero, a);
}

void CurveField::MulA(uint64_t *out, const uint64_t *a) {
    if (curve_->aLong != 0) {
        Mul(out, a, curve_->a);
        return;
    }
    MulSmall(out, a, curve_->aSmall);
    if (curve_->aNegative != 0) Neg(out, out);
}

void CurveField::MulE(uint64_t *out, const uint64_t *a) {
    if (curve_->eNegative != 0) {
        Neg(out, a);
    } else {
        Copy(out, a);
    }
}

// Both read every word whatever the values: the additions test their operands with them on the
// constant-time multiplications' path.
bool CurveField::IsZero(const uint64_t *a) const {
    uint64_t any = 0;
    for (int i = 0; i < words_; ++i) any |= a[i];
    return any == 0;
}

bool CurveField::Equal(const uint64_t *a, const uint64_t *b) const {
    uint64_t any = 0;
    for (int i = 0; i < words_; ++i) any |= a[i] ^ b[i];
    return any == 0;
}

}  // namespace zt::math
