// Field arithmetic modulo a curve's p for the curve and point code: each step ANDs its result into
// one status, so that an operation reports failure if any of its steps failed.
#pragma once

#include <cstring>

#include "math/curve.h"
#include "math/modp.h"
#include "modp_fixed.h"
#include "modp_minus_c.h"

namespace zt::math {

class CurveField {
public:
    CurveField(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve);

    int ok() const { return ok_; }
    void Fail() { ok_ = 0; }
    int words() const { return words_; }
    DWORD len() const { return curve_->len; }

    // The four operations of every point formula, inline: the products of 2^n - c primes go straight to
    // the chosen build, sums and differences of operands below p take the branch-free selection.
    void Mul(uint64_t *out, const uint64_t *a, const uint64_t *b) {
        if (mulMinusC_ != nullptr) {
            mulMinusC_(out, a, b, c_);
        } else {
            MulGeneral(out, a, b);
        }
    }
    void Sqr(uint64_t *out, const uint64_t *a) {
        if (sqrMinusC_ != nullptr) {
            sqrMinusC_(out, a, nullptr, c_);
        } else {
            SqrGeneral(out, a);
        }
    }
    void Add(uint64_t *out, const uint64_t *a, const uint64_t *b) {
        const bool done = words_ == 4 ? FieldAdd<4>(out, a, b, curve_->p) : FieldAdd<8>(out, a, b, curve_->p);
        if (!done) AddGeneral(out, a, b);
    }
    void Sub(uint64_t *out, const uint64_t *a, const uint64_t *b) {
        const bool done = words_ == 4 ? FieldSub<4>(out, a, b, curve_->p) : FieldSub<8>(out, a, b, curve_->p);
        if (!done) SubGeneral(out, a, b);
    }
    void MulSmall(uint64_t *out, const uint64_t *a, uint64_t w);
    void Inv(uint64_t *out, const uint64_t *a);
    void Neg(uint64_t *out, const uint64_t *a);
    // out = a * (the curve's Weierstrass a).
    void MulA(uint64_t *out, const uint64_t *a);
    // out = e * a, e = -1 or +1.
    void MulE(uint64_t *out, const uint64_t *a);

    void Copy(uint64_t *out, const uint64_t *a) const {
        if (out != a) std::memmove(out, a, curve_->len);
    }
    void SetWord(uint64_t *out, uint64_t w) const {
        std::memset(out, 0, curve_->len);
        out[0] = w;
    }
    bool IsZero(const uint64_t *a) const;
    bool Equal(const uint64_t *a, const uint64_t *b) const;

private:
    void MulGeneral(uint64_t *out, const uint64_t *a, const uint64_t *b);
    void SqrGeneral(uint64_t *out, const uint64_t *a);
    void AddGeneral(uint64_t *out, const uint64_t *a, const uint64_t *b) {
        ok_ &= words_ == 4 ? AddModP(out, a, b, curve_->p) : AddModP_8(out, a, b, curve_->p);
    }
    void SubGeneral(uint64_t *out, const uint64_t *a, const uint64_t *b) {
        ok_ &= words_ == 4 ? SubModP(out, a, b, curve_->p) : SubModP_8(out, a, b, curve_->p);
    }

    _KV_CALL_CTX_ *ctx_;
    const EllipticCurve *curve_;
    int words_;
    int ok_ = 1;
    // The products of a 2^n - c prime, called straight without the mode's dispatch; null for other primes.
    MinusCProduct mulMinusC_ = nullptr;
    MinusCProduct sqrMinusC_ = nullptr;
    uint64_t c_ = 0;
};

}  // namespace zt::math
