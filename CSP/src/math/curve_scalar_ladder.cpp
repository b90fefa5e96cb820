// The Montgomery ladder of the 256-bit Edwards curves: the same step for every bit of the scalar on
// X and Z of the curve's Montgomery form, and the recovery of Y at the end.
#include <initializer_list>

#include "curve_field.h"
#include "curve_scalar_internal.h"
#include "provider/arena.h"

using zt::math::CurveField;
using zt::provider::ScratchBlock;

namespace {

using namespace zt::math;

struct LadderScratch {
    EllipticWorkArea work;
    PointSlot r0;
    PointSlot r1;
    PointSlot d;
};
static_assert(sizeof(LadderScratch) <= EC_SCALAR_SCRATCH_BYTES, "ladder scratch");

const uint64_t *Constant(const BYTE *bytes) { return reinterpret_cast<const uint64_t *>(bytes); }

// Y of R0 = k·D from R0 = (X0 : Z0), R1 = R0 + D = (X1 : Z1) and the difference D (the y-recovery of
// Okeya and Sakurai, CHES 2001):
// s = 2 B Y_D Z_D Z0 Z1; X = X0 s, Z = Z0 s,
// Y = (X_D X0 + Z_D Z0)(X_D Z0 + Z_D X0) Z1 - X1 (X_D Z0 - Z_D X0)^2 + 2 A X_D X0 Z0 Z1 Z_D.
void RecoverY(CurveField &f, const EllipticCurve *curve, EllipticPoint *r0, const EllipticPoint *r1,
              const EllipticPoint *d) {
    uint64_t s[CURVE_MAX_LEN / 8], u[CURVE_MAX_LEN / 8], v[CURVE_MAX_LEN / 8], y[CURVE_MAX_LEN / 8];
    f.Mul(s, d->y, d->z);
    f.Mul(s, s, r0->z);
    f.Mul(s, s, r1->z);
    f.Mul(s, s, Constant(curve->montB));
    f.Add(s, s, s);

    f.Mul(u, d->x, r0->x);
    f.Mul(v, d->z, r0->z);
    f.Add(y, u, v);
    f.Mul(u, d->x, r0->z);
    f.Mul(v, d->z, r0->x);
    f.Add(u, u, v);
    f.Mul(y, y, u);
    f.Mul(y, y, r1->z);  // (X_D X0 + Z_D Z0)(X_D Z0 + Z_D X0) Z1
    f.Mul(u, d->x, r0->z);
    f.Sub(u, u, v);
    f.Sqr(u, u);
    f.Mul(u, u, r1->x);
    f.Sub(y, y, u);  // - X1 (X_D Z0 - Z_D X0)^2
    f.Mul(u, d->x, r0->x);
    f.Mul(u, u, r0->z);
    f.Mul(u, u, r1->z);
    f.Mul(u, u, d->z);
    f.Mul(u, u, Constant(curve->montA));
    f.Add(u, u, u);
    f.Add(y, y, u);  // + 2 A X_D X0 Z0 Z1 Z_D

    f.Mul(r0->x, r0->x, s);
    f.Mul(r0->z, r0->z, s);
    f.Copy(r0->y, y);
    for (uint64_t *value : {s, u, v, y}) zt::SecureWipe(value, CURVE_MAX_LEN);
}

// One step on a field the caller holds for the whole ladder: A = 2A, B = A + B, with D = B - A.
// Source: Montgomery, "Speeding the Pollard and elliptic curve methods of factorization", 1987 (EFD ladd-1987-m).
void LadderStep(CurveField &f, const EllipticCurve *curve, EllipticPoint *a, EllipticPoint *b, const EllipticPoint *d,
                EllipticWorkArea *work) {
    for (int i = 0; i < 7; ++i) work->slots[i][curve->len / 8] = 0;
    uint64_t *a1 = work->slots[0], *a2 = work->slots[1], *b1 = work->slots[2], *b2 = work->slots[3];
    uint64_t *s1 = work->slots[4], *s2 = work->slots[5], *t = work->slots[6];
    f.Add(a1, a->x, a->z);
    f.Sub(a2, a->x, a->z);
    f.Add(b1, b->x, b->z);
    f.Sub(b2, b->x, b->z);
    f.Mul(s1, b2, a1);
    f.Mul(s2, b1, a2);
    f.Add(t, s1, s2);
    f.Sqr(t, t);
    f.Mul(b->x, d->z, t);
    f.Sub(t, s1, s2);
    f.Sqr(t, t);
    f.Mul(b->z, d->x, t);
    f.Sqr(a1, a1);
    f.Sqr(a2, a2);
    f.Mul(a->x, a1, a2);
    f.Sub(t, a1, a2);  // Q
    f.Mul(a1, Constant(curve->montA24), t);
    f.Add(a1, a1, a2);
    f.Mul(a->z, t, a1);
}

// Exchanges X and Z of the two points when swap is 1, by masks: the same loads and stores either way.
void SwapWords(uint64_t *a, uint64_t *b, DWORD words, uint64_t mask) {
    for (DWORD i = 0; i < words; ++i) {
        const uint64_t t = mask & (a[i] ^ b[i]);
        a[i] ^= t;
        b[i] ^= t;
    }
}

void ConditionalSwap(EllipticPoint *a, EllipticPoint *b, const EllipticCurve *curve, uint64_t swap) {
    const uint64_t mask = 0 - swap;
    SwapWords(a->x, b->x, curve->len / 8, mask);
    SwapWords(a->z, b->z, curve->len / 8, mask);
}

}  // namespace

extern "C" {

int MontgomeryStep(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *a, EllipticPoint *b,
                   const EllipticPoint *d, EllipticWorkArea *work) {
    CurveField f(ctx, curve);
    LadderStep(f, curve, a, b, d, work);
    return f.ok();
}

int EllipticMultipleMontgomery(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *p, const DWORD *k,
                               int xOnly) {
    if (curve == nullptr || p == nullptr || k == nullptr || curve->montBasePoint == nullptr ||
        p->form > EC_FORM_MONTGOMERY)
        return 0;
    ScratchBlock block(ctx, EC_SCALAR_SCRATCH_BYTES);
    if (!block) return 0;
    auto *s = block.as<LadderScratch>();
    const DWORD form = p->form;
    EllipticPoint *r0 = s->r0.Init(curve, EC_FORM_MONTGOMERY);
    r0->x[0] = 1;
    EllipticPoint *r1 = s->r1.From(p, curve);
    if (p->infinity != 0 || !ConvertPointForm(ctx, curve, r1, EC_FORM_MONTGOMERY)) return 0;
    EllipticPoint *d = s->d.From(r1, curve);

    CurveField f(ctx, curve);
    // Bit 1 steps on (R1, R0) rather than (R0, R1): the two are swapped in place of a branch, and a swap is
    // undone only when the next bit differs, so that neither the flow nor the memory touched follows k.
    uint64_t swapped = 0;
    for (DWORD i = 8 * curve->len; f.ok() && i-- > 0;) {
        const uint64_t bit = static_cast<uint64_t>(ScalarBit(k, 8 * curve->len, i) & 1);
        ConditionalSwap(r0, r1, curve, swapped ^ bit);
        swapped = bit;
        LadderStep(f, curve, r0, r1, d, &s->work);
    }
    ConditionalSwap(r0, r1, curve, swapped);
    int ok = f.ok();
    const bool neutral = f.IsZero(r0->z);
    if (ok && !neutral && xOnly == 0) {
        if (f.IsZero(r1->z)) {
            // k = -1 mod q: R1 is the neutral element and the recovery formula degenerates; R0 = -D.
            f.Copy(r0->x, d->x);
            f.Neg(r0->y, d->y);
            f.Copy(r0->z, d->z);
        } else {
            RecoverY(f, curve, r0, r1, d);
        }
        ok = f.ok() && ConvertPointForm(ctx, curve, r0, form);
    }
    if (ok) {
        CopyEllipticPoint(p, r0, curve);
        if (neutral) {
            SetNeutral(p, curve);
            p->form = xOnly != 0 ? EC_FORM_MONTGOMERY : form;
        }
    }
    zt::SecureWipe(&s->r0, sizeof s->r0);
    zt::SecureWipe(&s->r1, sizeof s->r1);
    return ok;
}
}
