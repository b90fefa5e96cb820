// Point arithmetic: the curve equations, normalisation, conversions between the five coordinate
// forms, doubling and addition per form, repeated Jacobian doubling, common Z and Z randomisation.
#include <cstring>

#include <secmem/secmem.h>

#include "curve_field.h"
#include "math/mpint.h"
#include "provider/arena.h"

using zt::math::CurveField;
using zt::provider::ScratchBlock;

namespace {

constexpr int kWords = CURVE_MAX_LEN / 8;
// Field elements that the curve equation needs besides the point.
constexpr int kEquationTemporaries = 8;

// The temporaries of one operation: field elements in a block of the call's scratch arena, which wipes
// every byte it handed out when the entry point ends (a conversion of k*G holds secret values).
class Temporaries {
public:
    Temporaries(_KV_CALL_CTX_ *ctx, int count) : block_(ctx, static_cast<DWORD>(count) * CURVE_MAX_LEN) {}
    explicit operator bool() const { return static_cast<bool>(block_); }
    uint64_t *operator[](int i) const { return block_.as<uint64_t>() + i * kWords; }

private:
    ScratchBlock block_;
};

uint64_t *Slot(EllipticWorkArea *work, int i) { return work->slots[i]; }

// Clears the guard word after the element of each slot an operation uses.
void ClearGuards(EllipticWorkArea *work, const EllipticCurve *curve, int count) {
    for (int i = 0; i < count; ++i) work->slots[i][curve->len / 8] = 0;
}

// A neutral operand of doubling or addition gives the other operand unchanged, form included.
int CopyOperand(EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    CopyEllipticPoint(r, p, curve);
    return 1;
}

bool IsMinusThree(const EllipticCurve *curve) {
    return curve->aLong == 0 && curve->aSmall == 3 && curve->aNegative == 1;
}

const uint64_t *S(const EllipticCurve *c) { return reinterpret_cast<const uint64_t *>(c->edwS); }
const uint64_t *T(const EllipticCurve *c) { return reinterpret_cast<const uint64_t *>(c->edwT); }
const uint64_t *MontA(const EllipticCurve *c) { return reinterpret_cast<const uint64_t *>(c->montA); }
const uint64_t *MontB(const EllipticCurve *c) { return reinterpret_cast<const uint64_t *>(c->montB); }
const uint64_t *MontA24(const EllipticCurve *c) { return reinterpret_cast<const uint64_t *>(c->montA24); }
const uint64_t *MontAOver3B(const EllipticCurve *c) { return reinterpret_cast<const uint64_t *>(c->montAOver3B); }

// The equation of the point's form on its own coordinates (no checks of the flags).
int SatisfiesEquation(CurveField &f, const EllipticCurve *c, const uint64_t *X, const uint64_t *Y, const uint64_t *Z,
                      const uint64_t *Tc, DWORD form, const Temporaries &temp, int first) {
    uint64_t *lhs = temp[first], *rhs = temp[first + 1], *x2 = temp[first + 2], *y2 = temp[first + 3];
    uint64_t *z2 = temp[first + 4], *t = temp[first + 5];
    switch (form) {
    case EC_FORM_WEIERSTRASS:
        // Y^2 Z = X^3 + a X Z^2 + b Z^3
        f.Sqr(lhs, Y);
        f.Mul(lhs, lhs, Z);
        f.Sqr(z2, Z);
        f.Sqr(rhs, X);
        f.Mul(rhs, rhs, X);
        f.Mul(t, X, z2);
        f.MulA(t, t);
        f.Add(rhs, rhs, t);
        f.Mul(t, z2, Z);
        f.Mul(t, t, c->b);
        f.Add(rhs, rhs, t);
        break;
    case EC_FORM_EDWARDS:
    case EC_FORM_EDWARDS_EXTENDED:
        // (e X^2 + Y^2) Z^2 = Z^4 + d X^2 Y^2
        f.Sqr(x2, X);
        f.Sqr(y2, Y);
        f.Sqr(z2, Z);
        f.MulE(lhs, x2);
        f.Add(lhs, lhs, y2);
        f.Mul(lhs, lhs, z2);
        f.Sqr(rhs, z2);
        f.Mul(t, x2, y2);
        f.Mul(t, t, c->d);
        f.Add(rhs, rhs, t);
        if (form == EC_FORM_EDWARDS_EXTENDED) {
            uint64_t *xy = temp[first + 6], *tz = temp[first + 7];
            f.Mul(xy, X, Y);
            f.Mul(tz, Tc, Z);
            if (!f.Equal(xy, tz)) return 0;
        }
        break;
    case EC_FORM_EDWARDS_INVERTED:
        // (X^2 + e Y^2) Z^2 = X^2 Y^2 + d Z^4
        f.Sqr(x2, X);
        f.Sqr(y2, Y);
        f.Sqr(z2, Z);
        f.MulE(lhs, y2);
        f.Add(lhs, lhs, x2);
        f.Mul(lhs, lhs, z2);
        f.Mul(rhs, x2, y2);
        f.Sqr(t, z2);
        f.Mul(t, t, c->d);
        f.Add(rhs, rhs, t);
        break;
    case EC_FORM_MONTGOMERY:
        // B Y^2 Z = X^3 + A X^2 Z + X Z^2
        f.Sqr(lhs, Y);
        f.Mul(lhs, lhs, Z);
        f.Mul(lhs, lhs, MontB(c));
        f.Sqr(x2, X);
        f.Mul(rhs, x2, X);
        f.Mul(t, x2, Z);
        f.Mul(t, t, MontA(c));
        f.Add(rhs, rhs, t);
        f.Sqr(z2, Z);
        f.Mul(t, X, z2);
        f.Add(rhs, rhs, t);
        break;
    default:
        return 0;
    }
    return f.ok() && f.Equal(lhs, rhs) ? 1 : 0;
}

// Writes three (or four) coordinates and the form of R.
void Store(const EllipticCurve *c, EllipticPoint *r, const uint64_t *X, const uint64_t *Y, const uint64_t *Z,
           DWORD form, const uint64_t *Tc = nullptr) {
    std::memmove(r->x, X, c->len);
    std::memmove(r->y, Y, c->len);
    std::memmove(r->z, Z, c->len);
    if (Tc != nullptr) std::memmove(r->t, Tc, c->len);
    r->form = form;
}

// Affine Weierstrass x of an Edwards point: s (Z + Y)/(Z - Y) + t for forms 1 and 3,
// s (Y + Z)/(Y - Z) + t for form 2.
void EdwardsX(CurveField &f, const EllipticCurve *c, const EllipticPoint *p, uint64_t *x, const Temporaries &temp) {
    uint64_t *num = temp[0], *den = temp[1];
    f.Add(num, p->z, p->y);
    if (p->form == EC_FORM_EDWARDS_INVERTED) {
        f.Sub(den, p->y, p->z);
    } else {
        f.Sub(den, p->z, p->y);
    }
    f.Inv(den, den);
    f.Mul(num, num, den);
    f.Mul(num, num, S(c));
    f.Add(x, num, T(c));
}

}  // namespace

extern "C" {

int IsEllipticPoint(_KV_CALL_CTX_ *ctx, const EllipticPoint *point, const EllipticCurve *curve) {
    Temporaries temp(ctx, 3 + kEquationTemporaries);
    if (!temp || point->infinity != 0 || point->form != EC_FORM_WEIERSTRASS) return 0;
    uint64_t *copy = temp[0];
    const DWORD len = curve->len;
    std::memcpy(copy, point->x, len);
    std::memcpy(copy + kWords, point->y, len);
    std::memcpy(copy + 2 * kWords, point->z, len);
    CurveField f(ctx, curve);
    return SatisfiesEquation(f, curve, copy, copy + kWords, copy + 2 * kWords, nullptr, 0, temp, 3);
}

int IsEllipticPoint_Common(_KV_CALL_CTX_ *ctx, const EllipticPoint *point, const EllipticCurve *curve) {
    if (point->form > EC_FORM_MONTGOMERY) return 0;
    if (point->form == EC_FORM_WEIERSTRASS) return IsEllipticPoint(ctx, point, curve);
    Temporaries temp(ctx, kEquationTemporaries);
    if (!temp || point->infinity != 0) return 0;
    CurveField f(ctx, curve);
    return SatisfiesEquation(f, curve, point->x, point->y, point->z, point->t, point->form, temp, 0);
}

int NormalizeElPoint(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point) {
    ScratchBlock block(ctx, 128);
    if (!block) return 0;
    CurveField f(ctx, curve);
    if (point->infinity != 0 || f.IsZero(point->z)) return 0;
    uint64_t *zInverse = block.as<uint64_t>();
    f.Inv(zInverse, point->z);
    f.Mul(point->x, point->x, zInverse);
    f.Mul(point->y, point->y, zInverse);
    f.SetWord(point->z, 1);
    if (point->form == EC_FORM_EDWARDS_EXTENDED) f.Mul(point->t, point->x, point->y);
    zt::SecureWipe(zInverse, CURVE_MAX_LEN);
    int ok = f.ok();
    if (point->form != EC_FORM_MONTGOMERY) ok &= IsEllipticPoint_Common(ctx, point, curve);
    return ok;
}

int NormalizeElPointToWeierstrass(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point) {
    if (point->form == EC_FORM_WEIERSTRASS) return NormalizeElPoint(ctx, curve, point);
    if (point->form > EC_FORM_EDWARDS_EXTENDED || point->infinity != 0) return 0;
    Temporaries temp(ctx, 4);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *k = temp[0], *den = temp[1], *x = temp[2], *y = temp[3];
    const bool inverted = point->form == EC_FORM_EDWARDS_INVERTED;
    // k = s (Z + Y)/((Z - Y) X), or s (Y + Z)/((Y - Z) Z) for inverted coordinates.
    f.Add(k, point->z, point->y);
    f.Mul(k, k, S(curve));
    if (inverted) {
        f.Sub(den, point->y, point->z);
        f.Mul(den, den, point->z);
    } else {
        f.Sub(den, point->z, point->y);
        f.Mul(den, den, point->x);
    }
    f.Inv(den, den);
    f.Mul(k, k, den);
    f.Mul(x, k, inverted ? point->z : point->x);
    f.Add(x, x, T(curve));
    f.Mul(y, k, inverted ? point->x : point->z);
    std::memcpy(point->x, x, curve->len);
    std::memcpy(point->y, y, curve->len);
    f.SetWord(point->z, 1);
    std::memset(point->t, 0, curve->len);
    point->form = EC_FORM_WEIERSTRASS;
    return f.ok() & IsEllipticPoint(ctx, point, curve);
}

int NormalizeWeierstrassXonly(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point) {
    ScratchBlock block(ctx, 64);
    if (!block) return 0;
    CurveField f(ctx, curve);
    if (point->infinity != 0 || f.IsZero(point->z)) return 0;
    uint64_t *zInverse = block.as<uint64_t>();
    f.Inv(zInverse, point->z);
    f.Mul(point->x, point->x, zInverse);
    std::memset(point->y, 0, curve->len);
    std::memset(point->z, 0, curve->len);
    zt::SecureWipe(zInverse, CURVE_MAX_LEN);
    return f.ok();
}

int NormalizeEdwardsToWeierstrassXonly(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point) {
    Temporaries temp(ctx, 2);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    EdwardsX(f, curve, point, point->x, temp);
    std::memset(point->y, 0, curve->len);
    std::memset(point->z, 0, curve->len);
    std::memset(point->t, 0, curve->len);
    return f.ok();
}

int NormalizeElPointToWeierstrassXonly(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point) {
    switch (point->form) {
    case EC_FORM_WEIERSTRASS:
        return NormalizeWeierstrassXonly(ctx, curve, point);
    case EC_FORM_EDWARDS:
    case EC_FORM_EDWARDS_INVERTED:
    case EC_FORM_EDWARDS_EXTENDED:
        return NormalizeEdwardsToWeierstrassXonly(ctx, curve, point);
    default:
        return 0;
    }
}

// ---- Conversions ----

// 0 -> 1 (and 0 -> 3 with T): g = X - t Z; X' = g Z, Y' = Y Z (g - s Z)/(g + s Z), Z' = Y Z.
static int WeierstrassToEdwardsForm(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                    const EllipticCurve *curve, DWORD form) {
    Temporaries temp(ctx, 8);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *g = temp[0], *sz = temp[1], *num = temp[2], *den = temp[3];
    uint64_t *X = temp[4], *Y = temp[5], *Z = temp[6], *Tc = temp[7];
    f.Mul(g, T(curve), p->z);
    f.Sub(g, p->x, g);
    f.Mul(sz, S(curve), p->z);
    f.Sub(num, g, sz);
    f.Add(den, g, sz);
    f.Inv(den, den);
    f.Mul(num, num, den);  // (g - sZ)/(g + sZ)
    f.Mul(X, g, p->z);
    f.Mul(Z, p->y, p->z);
    f.Mul(Y, Z, num);
    f.Mul(Tc, X, num);
    Store(curve, r, X, Y, Z, form, form == EC_FORM_EDWARDS_EXTENDED ? Tc : nullptr);
    return f.ok();
}

int WeierstrassToEdwards(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    return WeierstrassToEdwardsForm(ctx, r, p, curve, EC_FORM_EDWARDS);
}

int WeierstrassToEdwardsInverted(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                 const EllipticCurve *curve) {
    Temporaries temp(ctx, 8);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *g = temp[0], *sz = temp[1], *minus = temp[2], *plus = temp[3];
    uint64_t *inv = temp[4], *X = temp[5], *Y = temp[6], *Z = temp[7];
    f.Mul(g, T(curve), p->z);
    f.Sub(g, p->x, g);
    f.Mul(sz, S(curve), p->z);
    f.Sub(minus, g, sz);
    f.Add(plus, g, sz);
    f.Mul(inv, minus, g);
    f.Inv(inv, inv);  // 1/((g - sZ) g)
    f.Mul(X, p->y, p->z);
    f.Mul(X, X, minus);
    f.Mul(X, X, inv);  // Y Z / g
    f.Mul(Y, p->z, plus);
    f.Mul(Y, Y, g);
    f.Mul(Y, Y, inv);  // Z (g + sZ)/(g - sZ)
    f.Copy(Z, p->z);
    Store(curve, r, X, Y, Z, EC_FORM_EDWARDS_INVERTED);
    return f.ok();
}

int WeierstrassToMontgomery(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    Temporaries temp(ctx, 3);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *X = temp[0], *Y = temp[1], *Z = temp[2];
    f.Mul(X, MontAOver3B(curve), p->z);
    f.Sub(X, p->x, X);
    f.Mul(X, X, MontB(curve));
    f.Mul(Y, p->y, MontB(curve));
    f.Copy(Z, p->z);
    Store(curve, r, X, Y, Z, EC_FORM_MONTGOMERY);
    return f.ok();
}

// 1 or 3 -> 0: k = s (Y + Z)/(X (Z - Y)); 2 -> 0: k = s (Y + Z)/(Z (Y - Z)).
static int EdwardsFormToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                    const EllipticCurve *curve, bool inverted) {
    Temporaries temp(ctx, 5);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *k = temp[0], *den = temp[1], *X = temp[2], *Y = temp[3], *Z = temp[4];
    f.Add(k, p->y, p->z);
    f.Mul(k, k, S(curve));
    if (inverted) {
        f.Sub(den, p->y, p->z);
        f.Mul(den, den, p->z);
    } else {
        f.Sub(den, p->z, p->y);
        f.Mul(den, den, p->x);
    }
    f.Inv(den, den);
    f.Mul(k, k, den);
    f.Mul(X, k, inverted ? p->z : p->x);
    f.Add(X, X, T(curve));
    f.Mul(X, X, p->z);
    f.Mul(Y, k, inverted ? p->x : p->z);
    f.Mul(Y, Y, p->z);
    f.Copy(Z, p->z);
    Store(curve, r, X, Y, Z, EC_FORM_WEIERSTRASS);
    return f.ok();
}

int EdwardsToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    return EdwardsFormToWeierstrass(ctx, r, p, curve, false);
}

int EdwardsInvertedToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                 const EllipticCurve *curve) {
    return EdwardsFormToWeierstrass(ctx, r, p, curve, true);
}

int MontgomeryToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    Temporaries temp(ctx, 4);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *X = temp[0], *Y = temp[1], *Z = temp[2], *t = temp[3];
    f.MulSmall(X, p->x, 3);
    f.Mul(t, MontA(curve), p->z);
    f.Add(X, X, t);
    f.MulSmall(Y, p->y, 3);
    f.MulSmall(Z, MontB(curve), 3);
    f.Mul(Z, Z, p->z);
    Store(curve, r, X, Y, Z, EC_FORM_WEIERSTRASS);
    return f.ok();
}

int EdwardsToMontgomery(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    Temporaries temp(ctx, 5);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *plus = temp[0], *minus = temp[1], *X = temp[2], *Y = temp[3], *Z = temp[4];
    f.Add(plus, p->y, p->z);
    f.Sub(minus, p->z, p->y);
    f.Mul(X, p->x, plus);
    f.Mul(Y, p->z, plus);
    f.Mul(Z, p->x, minus);
    Store(curve, r, X, Y, Z, EC_FORM_MONTGOMERY);
    return f.ok();
}

int EdwardsInvertedToMontgomery(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                const EllipticCurve *curve) {
    Temporaries temp(ctx, 5);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *plus = temp[0], *minus = temp[1], *X = temp[2], *Y = temp[3], *Z = temp[4];
    f.Add(plus, p->y, p->z);
    f.Sub(minus, p->y, p->z);
    f.Mul(X, p->z, plus);
    f.Mul(Y, p->x, plus);
    f.Mul(Z, p->z, minus);
    Store(curve, r, X, Y, Z, EC_FORM_MONTGOMERY);
    return f.ok();
}

int MontgomeryToEdwards(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    Temporaries temp(ctx, 5);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *plus = temp[0], *minus = temp[1], *X = temp[2], *Y = temp[3], *Z = temp[4];
    f.Add(plus, p->x, p->z);
    f.Sub(minus, p->x, p->z);
    f.Mul(X, p->x, plus);
    f.Mul(Y, p->y, minus);
    f.Mul(Z, p->y, plus);
    Store(curve, r, X, Y, Z, EC_FORM_EDWARDS);
    return f.ok();
}

int MontgomeryToEdwardsInverted(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                const EllipticCurve *curve) {
    Temporaries temp(ctx, 5);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *plus = temp[0], *minus = temp[1], *X = temp[2], *Y = temp[3], *Z = temp[4];
    f.Add(plus, p->x, p->z);
    f.Sub(minus, p->x, p->z);
    f.Mul(X, p->y, minus);
    f.Mul(Y, p->x, plus);
    f.Mul(Z, p->x, minus);
    Store(curve, r, X, Y, Z, EC_FORM_EDWARDS_INVERTED);
    return f.ok();
}

int ElPointTransformUniversal(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                              const EllipticCurve *curve) {
    if (p->form == curve->form) return CopyOperand(r, p, curve);
    if (curve->form == EC_FORM_WEIERSTRASS) {
        if (p->form == EC_FORM_EDWARDS) return EdwardsToWeierstrass(ctx, r, p, curve);
        if (p->form == EC_FORM_EDWARDS_INVERTED) return EdwardsInvertedToWeierstrass(ctx, r, p, curve);
        return 0;
    }
    if (p->form != EC_FORM_WEIERSTRASS) return 0;
    switch (curve->form) {
    case EC_FORM_EDWARDS:
        return WeierstrassToEdwards(ctx, r, p, curve);
    case EC_FORM_EDWARDS_INVERTED:
        return WeierstrassToEdwardsInverted(ctx, r, p, curve);
    case EC_FORM_EDWARDS_EXTENDED:
        return WeierstrassToEdwardsForm(ctx, r, p, curve, EC_FORM_EDWARDS_EXTENDED);
    default:
        return 0;
    }
}

int ToWeierstrass_Common(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    switch (p->form) {
    case EC_FORM_EDWARDS:
    case EC_FORM_EDWARDS_EXTENDED:
        return EdwardsToWeierstrass(ctx, r, p, curve);
    case EC_FORM_EDWARDS_INVERTED:
        return EdwardsInvertedToWeierstrass(ctx, r, p, curve);
    case EC_FORM_MONTGOMERY:
        return MontgomeryToWeierstrass(ctx, r, p, curve);
    default:
        return 0;
    }
}

int WeierstrassToJacobi(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    Temporaries temp(ctx, 2);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *X = temp[0], *Y = temp[1];
    f.Mul(X, p->x, p->z);
    f.Sqr(Y, p->z);
    f.Mul(Y, Y, p->y);
    std::memmove(r->x, X, curve->len);
    std::memmove(r->y, Y, curve->len);
    if (r != p) std::memmove(r->z, p->z, curve->len);
    return f.ok();
}

int JacobiToWeierstrass(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve) {
    Temporaries temp(ctx, 2);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *X = temp[0], *Z = temp[1];
    f.Mul(X, p->x, p->z);
    f.Sqr(Z, p->z);
    f.Mul(Z, Z, p->z);
    std::memmove(r->x, X, curve->len);
    if (r != p) std::memmove(r->y, p->y, curve->len);
    std::memmove(r->z, Z, curve->len);
    return f.ok();
}

// ---- Doubling ----

// Cohen, Miyaji, Ono, ASIACRYPT 1998 (EFD shortw/projective dbl-1998-cmo); for any a, that result times Z1.
int DoubleElPoint(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve,
                  EllipticWorkArea *work) {
    if (p->form != EC_FORM_WEIERSTRASS) return 0;
    if (p->infinity != 0) return CopyOperand(r, p, curve);
    ClearGuards(work, curve, 8);
    CurveField f(ctx, curve);
    uint64_t *w = Slot(work, 0), *s2 = Slot(work, 1), *t0 = Slot(work, 2), *t1 = Slot(work, 3);
    uint64_t *h = Slot(work, 4), *X = Slot(work, 5), *Y = Slot(work, 6), *Z = Slot(work, 7);
    f.Add(s2, p->y, p->y);
    f.Mul(s2, s2, p->z);  // s2 = 2 Y Z
    if (IsMinusThree(curve)) {
        uint64_t *r2 = Slot(work, 8), *b2 = Slot(work, 9);
        ClearGuards(work, curve, 10);
        f.Sub(t0, p->x, p->z);
        f.Add(t1, p->x, p->z);
        f.Mul(w, t0, t1);
        f.MulSmall(w, w, 3);  // w = 3 (X - Z)(X + Z)
        f.Mul(r2, p->y, s2);  // r = Y s2
        f.Mul(b2, p->x, r2);
        f.Add(b2, b2, b2);  // B2 = 2 X r
        f.Sqr(h, w);
        f.Sub(h, h, b2);
        f.Sub(h, h, b2);  // h = w^2 - 2 B2
        f.Mul(X, h, s2);
        f.Sub(Y, b2, h);
        f.Mul(Y, Y, w);
        f.Sqr(t0, r2);
        f.Add(t0, t0, t0);
        f.Sub(Y, Y, t0);  // Y' = w (B2 - h) - 2 r^2
        f.Sqr(Z, s2);
        f.Mul(Z, Z, s2);  // Z' = s2^3
    } else {
        f.Sqr(t0, p->z);
        f.MulA(w, t0);
        f.Sqr(t1, p->x);
        f.MulSmall(t1, t1, 3);
        f.Add(w, w, t1);  // w = 3 X^2 + a Z^2
        f.Sqr(t0, s2);
        f.Mul(t0, t0, p->x);  // X s2^2
        f.Sqr(h, w);
        f.Mul(h, h, p->z);
        f.Sub(h, h, t0);
        f.Sub(h, h, t0);  // h = w^2 Z - 2 X s2^2
        f.Mul(X, h, s2);
        f.Sub(Y, t0, h);
        f.Mul(Y, Y, w);
        f.Sqr(t1, s2);
        f.Mul(t1, t1, s2);  // s2^3
        f.Mul(t0, t1, p->y);
        f.Sub(Y, Y, t0);  // Y' = w (X s2^2 - h) - Y s2^3
        f.Mul(Z, t1, p->z);  // Z' = Z s2^3
    }
    Store(curve, r, X, Y, Z, EC_FORM_WEIERSTRASS);
    return f.ok();
}

// Hisil, Wong, Carter, Dawson, ASIACRYPT 2008 (EFD twisted/extended dbl-2008-hwcd).
int DoubleElPointEdwardsExtended(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                 const EllipticCurve *curve, EllipticWorkArea *work) {
    if (p->form != EC_FORM_EDWARDS_EXTENDED) return 0;
    if (p->infinity != 0) return CopyOperand(r, p, curve);
    ClearGuards(work, curve, 10);
    CurveField f(ctx, curve);
    uint64_t *A = Slot(work, 0), *B = Slot(work, 1), *C = Slot(work, 2), *D = Slot(work, 3), *E = Slot(work, 4);
    uint64_t *F = Slot(work, 5), *G = Slot(work, 6), *H = Slot(work, 7), *X = Slot(work, 8), *Y = Slot(work, 9);
    f.Sqr(A, p->x);
    f.Sqr(B, p->y);
    f.Sqr(C, p->z);
    f.Add(C, C, C);
    f.MulE(D, A);
    f.Add(E, p->x, p->y);
    f.Sqr(E, E);
    f.Sub(E, E, A);
    f.Sub(E, E, B);
    f.Add(G, D, B);
    f.Sub(F, G, C);
    f.Sub(H, D, B);
    f.Mul(X, E, F);
    f.Mul(Y, G, H);
    f.Mul(A, F, G);  // Z'
    f.Mul(B, E, H);  // T'
    Store(curve, r, X, Y, A, EC_FORM_EDWARDS_EXTENDED, B);
    return f.ok();
}

// Bernstein, Birkner, Joye, Lange, Peters, AFRICACRYPT 2008 (EFD twisted/projective dbl-2008-bbjlp).
static int DoubleEdwards(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve,
                         EllipticWorkArea *work) {
    ClearGuards(work, curve, 9);
    CurveField f(ctx, curve);
    uint64_t *B = Slot(work, 0), *C = Slot(work, 1), *D = Slot(work, 2), *E = Slot(work, 3), *F = Slot(work, 4);
    uint64_t *J = Slot(work, 5), *X = Slot(work, 6), *Y = Slot(work, 7), *Z = Slot(work, 8);
    f.Add(B, p->x, p->y);
    f.Sqr(B, B);
    f.Sqr(C, p->x);
    f.Sqr(D, p->y);
    f.MulE(E, C);
    f.Add(F, E, D);
    f.Sqr(J, p->z);
    f.Add(J, J, J);
    f.Sub(J, F, J);
    f.Sub(X, B, C);
    f.Sub(X, X, D);
    f.Mul(X, X, J);
    f.Sub(Y, E, D);
    f.Mul(Y, Y, F);
    f.Mul(Z, F, J);
    Store(curve, r, X, Y, Z, EC_FORM_EDWARDS);
    return f.ok();
}

// Bernstein, Birkner, Joye, Lange, Peters, AFRICACRYPT 2008 (EFD twisted/inverted dbl-2008-bbjlp).
static int DoubleEdwardsInverted(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p,
                                 const EllipticCurve *curve, EllipticWorkArea *work) {
    ClearGuards(work, curve, 9);
    CurveField f(ctx, curve);
    uint64_t *A = Slot(work, 0), *B = Slot(work, 1), *C = Slot(work, 2), *D = Slot(work, 3), *E = Slot(work, 4);
    uint64_t *t = Slot(work, 5), *X = Slot(work, 6), *Y = Slot(work, 7), *Z = Slot(work, 8);
    f.Sqr(A, p->x);
    f.Sqr(B, p->y);
    f.MulE(t, B);
    f.Add(C, A, t);
    f.Sub(D, A, t);
    f.Add(E, p->x, p->y);
    f.Sqr(E, E);
    f.Sub(E, E, A);
    f.Sub(E, E, B);
    f.Mul(X, C, D);
    f.Sqr(t, p->z);
    f.Mul(t, t, curve->d);
    f.Add(t, t, t);
    f.Sub(t, C, t);
    f.Mul(Y, E, t);
    f.Mul(Z, D, E);
    Store(curve, r, X, Y, Z, EC_FORM_EDWARDS_INVERTED);
    return f.ok();
}

// Montgomery, Math. Comp. 48, 1987 (EFD montgom/xz dbl-1987-m-3).
static int DoubleMontgomery(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve,
                            EllipticWorkArea *work) {
    ClearGuards(work, curve, 5);
    CurveField f(ctx, curve);
    uint64_t *plus = Slot(work, 0), *minus = Slot(work, 1), *q = Slot(work, 2), *X = Slot(work, 3), *Z = Slot(work, 4);
    f.Add(plus, p->x, p->z);
    f.Sqr(plus, plus);
    f.Sub(minus, p->x, p->z);
    f.Sqr(minus, minus);
    f.Sub(q, plus, minus);
    f.Mul(X, plus, minus);
    f.Mul(Z, MontA24(curve), q);
    f.Add(Z, Z, minus);
    f.Mul(Z, Z, q);
    std::memmove(r->x, X, curve->len);
    std::memmove(r->z, Z, curve->len);
    r->form = EC_FORM_MONTGOMERY;
    return f.ok();
}

int DoubleElPoint_Common(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticCurve *curve,
                         EllipticWorkArea *work) {
    if (p->form > EC_FORM_MONTGOMERY) return 0;
    if (p->infinity != 0) return CopyOperand(r, p, curve);
    switch (p->form) {
    case EC_FORM_WEIERSTRASS:
        return DoubleElPoint(ctx, r, p, curve, work);
    case EC_FORM_EDWARDS:
        return DoubleEdwards(ctx, r, p, curve, work);
    case EC_FORM_EDWARDS_INVERTED:
        return DoubleEdwardsInverted(ctx, r, p, curve, work);
    case EC_FORM_EDWARDS_EXTENDED:
        return DoubleElPointEdwardsExtended(ctx, r, p, curve, work);
    default:
        return DoubleMontgomery(ctx, r, p, curve, work);
    }
}

// Hankerson, Menezes, Vanstone, Guide to Elliptic Curve Cryptography, Algorithm 3.23 (repeated Jacobian doubling).
int MultiDoubleElPoint(_KV_CALL_CTX_ *ctx, const EllipticPoint *p, EllipticPoint *r, const EllipticCurve *curve,
                       EllipticWorkArea *work, int start, DWORD count) {
    uint64_t *X = Slot(work, 0), *W = Slot(work, 1), *Z = Slot(work, 2), *Z4 = Slot(work, 3);
    uint64_t *M = Slot(work, 4), *Sv = Slot(work, 5), *W2 = Slot(work, 6), *W4 = Slot(work, 7), *t = Slot(work, 8);
    CurveField f(ctx, curve);
    if (start != 0) {
        ClearGuards(work, curve, EC_WORK_SLOTS);
        if (p->infinity != 0) return 1;
        f.Copy(X, p->x);
        f.Add(W, p->y, p->y);
        f.Copy(Z, p->z);
        f.Sqr(Z4, p->z);
        f.Sqr(Z4, Z4);
    }
    const bool minusThree = IsMinusThree(curve);
    for (DWORD i = 0; i < count; ++i) {
        f.Sqr(t, X);
        if (minusThree) {
            f.Sub(M, t, Z4);
            f.MulSmall(M, M, 3);
        } else {
            f.MulSmall(M, t, 3);
            f.MulA(t, Z4);
            f.Add(M, M, t);
        }
        f.Sqr(W2, W);
        f.Mul(Sv, X, W2);
        f.Sqr(W4, W2);
        f.Sqr(X, M);
        f.Sub(X, X, Sv);
        f.Sub(X, X, Sv);
        f.Mul(Z, Z, W);
        f.Mul(Z4, Z4, W4);
        f.Sub(t, Sv, X);
        f.Mul(t, t, M);
        f.Add(t, t, t);
        f.Sub(W, t, W4);
    }
    // Y = W / 2 mod p: p is added to an odd W, then the len bytes and the carry word shift right.
    ScratchBlock block(ctx, 72);
    if (!block) return 0;
    uint64_t *half = block.as<uint64_t>();
    const int words = static_cast<int>(curve->len / 8);
    std::memcpy(half, W, curve->len);
    half[words] = (W[0] & 1) != 0 ? nadd0_64(half, curve->p, static_cast<uint64_t>(words)) : 0;
    for (int i = 0; i < words; ++i) half[i] = half[i] >> 1 | half[i + 1] << 63;
    std::memcpy(r->x, X, curve->len);
    std::memcpy(r->y, half, curve->len);
    std::memcpy(r->z, Z, curve->len);
    zt::SecureWipe(half, 72);
    return f.ok();
}

// ---- Addition ----

// Cohen, Miyaji, Ono, ASIACRYPT 1998 (EFD shortw/projective add-1998-cmo-2).
int AddElPointsCMO(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticPoint *q,
                   const EllipticCurve *curve, EllipticWorkArea *work) {
    if (p->infinity != 0) return CopyOperand(r, q, curve);
    if (q->infinity != 0) return CopyOperand(r, p, curve);
    if (p->form != EC_FORM_WEIERSTRASS || q->form != EC_FORM_WEIERSTRASS) return 0;
    ClearGuards(work, curve, 10);
    CurveField f(ctx, curve);
    uint64_t *u = Slot(work, 0), *v = Slot(work, 1), *W = Slot(work, 2), *v2 = Slot(work, 3), *v3 = Slot(work, 4);
    uint64_t *rr = Slot(work, 5), *A2 = Slot(work, 6), *X = Slot(work, 7), *Y = Slot(work, 8), *t = Slot(work, 9);
    f.Mul(u, q->y, p->z);
    f.Mul(t, p->y, q->z);
    f.Sub(u, u, t);
    f.Mul(v, q->x, p->z);
    f.Mul(t, p->x, q->z);
    f.Sub(v, v, t);
    if (!f.ok()) return 0;
    if (f.IsZero(v)) {
        if (f.IsZero(u)) return DoubleElPoint(ctx, r, p, curve, work);
        r->infinity = 1;
        return 1;
    }
    r->infinity = 0;
    f.Mul(W, p->z, q->z);
    f.Sqr(v2, v);
    f.Mul(v3, v2, v);
    f.Mul(rr, v2, t);  // t = X1 Z2
    f.Sqr(A2, u);
    f.Mul(A2, A2, W);
    f.Sub(A2, A2, v3);
    f.Sub(A2, A2, rr);
    f.Sub(A2, A2, rr);
    f.Mul(X, v, A2);
    f.Sub(Y, rr, A2);
    f.Mul(Y, Y, u);
    f.Mul(t, v3, p->y);
    f.Mul(t, t, q->z);
    f.Sub(Y, Y, t);
    f.Mul(v3, v3, W);  // Z'
    Store(curve, r, X, Y, v3, EC_FORM_WEIERSTRASS);
    return f.ok();
}

// Bernstein, Birkner, Joye, Lange, Peters, AFRICACRYPT 2008 (EFD twisted/projective add-2008-bbjlp).
static int AddEdwards(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticPoint *q,
                      const EllipticCurve *curve, EllipticWorkArea *work) {
    ClearGuards(work, curve, 10);
    CurveField f(ctx, curve);
    uint64_t *A = Slot(work, 0), *B = Slot(work, 1), *C = Slot(work, 2), *D = Slot(work, 3), *E = Slot(work, 4);
    uint64_t *F = Slot(work, 5), *G = Slot(work, 6), *X = Slot(work, 7), *Y = Slot(work, 8), *t = Slot(work, 9);
    f.Mul(A, p->z, q->z);
    f.Sqr(B, A);
    f.Mul(C, p->x, q->x);
    f.Mul(D, p->y, q->y);
    f.Mul(E, C, D);
    f.Mul(E, E, curve->d);
    f.Sub(F, B, E);
    f.Add(G, B, E);
    f.Add(X, p->x, p->y);
    f.Add(t, q->x, q->y);
    f.Mul(X, X, t);
    f.Sub(X, X, C);
    f.Sub(X, X, D);
    f.Mul(X, X, F);
    f.Mul(X, X, A);
    f.MulE(t, C);
    f.Sub(Y, D, t);
    f.Mul(Y, Y, G);
    f.Mul(Y, Y, A);
    f.Mul(B, F, G);  // Z'
    Store(curve, r, X, Y, B, EC_FORM_EDWARDS);
    r->infinity = f.IsZero(X) ? 1 : 0;
    return f.ok();
}

// Bernstein, Birkner, Joye, Lange, Peters, AFRICACRYPT 2008 (EFD twisted/inverted add-2008-bbjlp).
static int AddEdwardsInverted(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticPoint *q,
                              const EllipticCurve *curve, EllipticWorkArea *work) {
    ClearGuards(work, curve, 10);
    CurveField f(ctx, curve);
    uint64_t *A = Slot(work, 0), *B = Slot(work, 1), *C = Slot(work, 2), *D = Slot(work, 3), *E = Slot(work, 4);
    uint64_t *H = Slot(work, 5), *I = Slot(work, 6), *X = Slot(work, 7), *Y = Slot(work, 8), *t = Slot(work, 9);
    f.Mul(A, p->z, q->z);
    f.Sqr(B, A);
    f.Mul(B, B, curve->d);
    f.Mul(C, p->x, q->x);
    f.Mul(D, p->y, q->y);
    f.Mul(E, C, D);
    f.MulE(t, D);
    f.Sub(H, C, t);
    f.Add(I, p->x, p->y);
    f.Add(t, q->x, q->y);
    f.Mul(I, I, t);
    f.Sub(I, I, C);
    f.Sub(I, I, D);
    f.Add(X, E, B);
    f.Mul(X, X, H);
    f.Sub(Y, E, B);
    f.Mul(Y, Y, I);
    f.Mul(A, A, H);
    f.Mul(A, A, I);  // Z'
    Store(curve, r, X, Y, A, EC_FORM_EDWARDS_INVERTED);
    r->infinity = f.IsZero(A) ? 1 : 0;
    return f.ok();
}

// Hisil, Wong, Carter, Dawson, ASIACRYPT 2008: EFD add-2008-hwcd (e = 1), add-2008-hwcd-2 (e = -1; P = Q doubles).
static int AddEdwardsExtended(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticPoint *q,
                              const EllipticCurve *curve, EllipticWorkArea *work) {
    ClearGuards(work, curve, 10);
    CurveField f(ctx, curve);
    uint64_t *A = Slot(work, 0), *B = Slot(work, 1), *C = Slot(work, 2), *D = Slot(work, 3), *E = Slot(work, 4);
    uint64_t *F = Slot(work, 5), *G = Slot(work, 6), *H = Slot(work, 7), *X = Slot(work, 8), *t = Slot(work, 9);
    if (curve->eNegative == 0) {
        f.Mul(A, p->x, q->x);
        f.Mul(B, p->y, q->y);
        f.Mul(C, p->t, q->t);
        f.Mul(C, C, curve->d);
        f.Mul(D, p->z, q->z);
        f.Add(E, p->x, p->y);
        f.Add(t, q->x, q->y);
        f.Mul(E, E, t);
        f.Sub(E, E, A);
        f.Sub(E, E, B);
        f.Sub(F, D, C);
        f.Add(G, D, C);
        f.Sub(H, B, A);
    } else {
        f.Sub(A, p->y, p->x);
        f.Add(t, q->x, q->y);
        f.Mul(A, A, t);
        f.Add(B, p->x, p->y);
        f.Sub(t, q->y, q->x);
        f.Mul(B, B, t);
        if (!f.ok()) return 0;
        if (f.Equal(A, B)) return DoubleElPointEdwardsExtended(ctx, r, p, curve, work);
        f.Mul(C, p->z, q->t);
        f.Add(C, C, C);
        f.Mul(D, p->t, q->z);
        f.Add(D, D, D);
        f.Add(E, D, C);
        f.Sub(F, B, A);
        f.Add(G, B, A);
        f.Sub(H, D, C);
    }
    f.Mul(X, E, F);
    f.Mul(A, G, H);  // Y'
    f.Mul(B, F, G);  // Z'
    f.Mul(C, E, H);  // T'
    Store(curve, r, X, A, B, EC_FORM_EDWARDS_EXTENDED, C);
    r->infinity = f.IsZero(X) ? 1 : 0;
    return f.ok();
}

int AddElPoints_Common(_KV_CALL_CTX_ *ctx, EllipticPoint *r, const EllipticPoint *p, const EllipticPoint *q,
                       const EllipticCurve *curve, EllipticWorkArea *work) {
    if (p->infinity != 0) return CopyOperand(r, q, curve);
    if (q->infinity != 0) return CopyOperand(r, p, curve);
    if (p->form != q->form) return 0;
    switch (p->form) {
    case EC_FORM_WEIERSTRASS:
        return AddElPointsCMO(ctx, r, p, q, curve, work);
    case EC_FORM_EDWARDS:
        return AddEdwards(ctx, r, p, q, curve, work);
    case EC_FORM_EDWARDS_INVERTED:
        return AddEdwardsInverted(ctx, r, p, q, curve, work);
    case EC_FORM_EDWARDS_EXTENDED:
        return AddEdwardsExtended(ctx, r, p, q, curve, work);
    default:
        return 0;
    }
}

int ReduceElPointsToCommonZ(_KV_CALL_CTX_ *ctx, EllipticPoint *p, EllipticPoint *q, const EllipticCurve *curve) {
    if (p->infinity != 0 || q->infinity != 0) return 1;
    Temporaries temp(ctx, 1);
    if (!temp) return 0;
    CurveField f(ctx, curve);
    uint64_t *zp = temp[0];
    f.Copy(zp, p->z);
    f.Mul(p->x, p->x, q->z);
    f.Mul(p->y, p->y, q->z);
    if (p->form == EC_FORM_EDWARDS_EXTENDED) f.Mul(p->t, p->t, q->z);
    f.Mul(q->x, q->x, zp);
    f.Mul(q->y, q->y, zp);
    if (q->form == EC_FORM_EDWARDS_EXTENDED) f.Mul(q->t, q->t, zp);
    f.Mul(p->z, zp, q->z);
    f.Copy(q->z, p->z);
    return f.ok();
}

int RandomizeZ(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point, const uint64_t *r) {
    if (r == nullptr) return 0;
    CurveField f(ctx, curve);
    f.Mul(point->x, point->x, r);
    f.Mul(point->y, point->y, r);
    f.Mul(point->z, point->z, r);
    if (point->form == EC_FORM_EDWARDS_EXTENDED) f.Mul(point->t, point->t, r);
    return f.ok();
}
}
