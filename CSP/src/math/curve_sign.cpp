// GOST R 34.10 and ECDSA signing and verification. The private key d arrives as K = d*M and M
// (mask type 48) and the nonce as k' = k*M, so the signing formulas are rearranged to need only M^-1:
// neither d nor k*M^-1 ever leaves the scratch bytes of the call.
#include <cstring>

#include <gost/keymaterial.h>
#include <secmem/secmem.h>

#include "curve_fast.h"
#include "math/curve_scalar.h"
#include "math/curve_sign.h"
#include "math/division.h"
#include "math/inversion.h"
#include "math/montgomery.h"
#include "math/mpint.h"
#include "provider/arena.h"

using zt::provider::ScratchBlock;

namespace {

constexpr int kMaxWords = CURVE_MAX_LEN / 8;
constexpr DWORD kVerifyScratchBytes = 3144;
constexpr int kNotValid = 1;
constexpr int kRejected = -1;

// Arithmetic modulo the group order q; every step ANDs its success into one status.
class ScalarField {
public:
    ScalarField(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve)
        : ctx_(ctx), q_(curve->q), n_(static_cast<int>(curve->len / 8)), len_(curve->len) {}

    bool ok() const { return ok_; }
    int words() const { return n_; }
    const uint64_t *q() const { return q_; }

    void Mul(uint64_t *out, const uint64_t *a, const uint64_t *b) { ok_ &= mmul64(ctx_, out, a, b, q_, n_) != 0; }
    void Reduce(uint64_t *out, const uint64_t *a) { ok_ &= ndiv64(ctx_, nullptr, out, a, q_, 0, n_, n_) != 0; }
    void Inv(uint64_t *out, const uint64_t *a) { ok_ &= EuclidInversModP_64(ctx_, out, a, q_, n_) != 0; }
    // a + b for a, b < q: one addition and at most one subtraction of q.
    void Add(uint64_t *out, const uint64_t *a, const uint64_t *b) {
        const uint64_t carry = nadd_64(out, a, b, static_cast<uint64_t>(n_));
        if (carry != 0 || uCMP(out, q_, n_) >= 0) nsub0_64(out, q_, static_cast<uint64_t>(n_));
    }
    // q - a for 0 < a < q.
    void Negate(uint64_t *out, const uint64_t *a) { nsub_64(out, q_, a, static_cast<uint64_t>(n_)); }

    bool IsZero(const uint64_t *a) const { return n_is_zero64(a, n_) != 0; }
    // 0 < a < q.
    bool InRange(const uint64_t *a) const { return !IsZero(a) && uCMP(a, q_, n_) < 0; }
    void Load(uint64_t *out, const BYTE *bytes) const { std::memcpy(out, bytes, len_); }

private:
    _KV_CALL_CTX_ *ctx_;
    const uint64_t *q_;
    int n_;
    DWORD len_;
    bool ok_ = true;
};

// A point of the call's own, destroyed when it leaves scope.
class OwnedPoint {
public:
    OwnedPoint(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve)
        : ctx_(ctx), point_(CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len)) {}
    OwnedPoint(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *source) : OwnedPoint(ctx, curve) {
        if (point_ == nullptr) return;
        CopyEllipticPoint(point_, source, curve);
        std::memcpy(point_->t, source->t, curve->len);
    }
    ~OwnedPoint() { DestroyEllipticPoint(ctx_, point_); }
    OwnedPoint(const OwnedPoint &) = delete;
    OwnedPoint &operator=(const OwnedPoint &) = delete;

    EllipticPoint *get() const { return point_; }
    explicit operator bool() const { return point_ != nullptr; }

private:
    _KV_CALL_CTX_ *ctx_;
    EllipticPoint *point_;
};

const EllipticCurve *CurveOf(const CRYPT_PARAMS *params) {
    if (params == nullptr || params->curve == nullptr) return nullptr;
    const EllipticCurve *curve = params->curve;
    if (curve->len == 0 || curve->len % 8 != 0 || curve->len > CURVE_MAX_LEN) return nullptr;
    return curve;
}

// The affine Weierstrass x of a point in any of the curve's own forms, reduced modulo q.
bool XModQ(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point, ScalarField &scalars, uint64_t *out) {
    int normalised = 0;
    if (point->form == EC_FORM_WEIERSTRASS) {
        normalised = NormalizeWeierstrassXonly(ctx, curve, point);
    } else if (point->form <= EC_FORM_EDWARDS_EXTENDED) {
        normalised = NormalizeEdwardsToWeierstrassXonly(ctx, curve, point);
    }
    if (normalised != 1) return false;
    scalars.Reduce(out, point->x);
    return scalars.ok();
}

const void *EntriesOf(const EllipticTab *table) { return table != nullptr ? table->data : nullptr; }

// k*G into a new, empty point: through the kept fixed-base tables of the parameter set where the curve has
// them (constant-time in k), else through the base point's table (or one built for the call).
bool MultiplyBase(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *out, const EllipticTab *table,
                  const uint64_t *k, DWORD method) {
    const zt::math::Fast fast = zt::math::FixedBaseMultiple(ctx, curve, out, k);
    if (fast != zt::math::Fast::NotHere) return fast == zt::math::Fast::Done;
    return EllipticTabMultiple(ctx, curve, out, EntriesOf(table), reinterpret_cast<const DWORD *>(k), method) == 1;
}

// The private key's shares as numbers, after its checksums have been verified.
bool KeyShares(const KeyMaterial *key, const EllipticCurve *curve, const uint64_t **K, const uint64_t **M) {
    if (key == nullptr || key->maskType != KEY_MASK_MULGFQ || key->keyShare == nullptr || key->maskShare == nullptr)
        return false;
    if (key->keyShare->length < curve->len || key->maskShare->length < curve->len) return false;
    if (VerifyKeyMaterial(key) != 1) return false;
    *K = reinterpret_cast<const uint64_t *>(key->keyShare->data);
    *M = reinterpret_cast<const uint64_t *>(key->maskShare->data);
    return true;
}

enum class Scheme { Gost, Ecdsa };

int Sign(_KV_CALL_CTX_ *ctx, Scheme scheme, const CRYPT_PARAMS *params, uint64_t *s, uint64_t *r, const uint64_t *e,
         const uint64_t *kMasked, const KeyMaterial *key, const EllipticTab *table, DWORD method) {
    const EllipticCurve *curve = CurveOf(params);
    if (curve == nullptr || s == nullptr || r == nullptr || e == nullptr || kMasked == nullptr) return 0;
    const uint64_t *K = nullptr, *M = nullptr;
    if (!KeyShares(key, curve, &K, &M)) return 0;
    const DWORD len = curve->len;
    ScratchBlock block(ctx, 4 * len);
    if (!block) return 0;
    auto *w = block.as<uint64_t>();
    const int n = static_cast<int>(len / 8);
    uint64_t *ePrime = w, *maskInverse = w + n, *k = w + 2 * n, *sum = w + 3 * n;
    ScalarField scalars(ctx, curve);
    OwnedPoint c(ctx, curve);
    bool ok = static_cast<bool>(c);

    // k = k' * M^-1, C = k*G, r = x(C) mod q.
    if (ok) {
        scalars.Inv(maskInverse, M);
        scalars.Mul(k, kMasked, maskInverse);
        ok = scalars.ok() && !scalars.IsZero(k) && MultiplyBase(ctx, curve, c.get(), table, k, method) &&
             XModQ(ctx, curve, c.get(), scalars, r) && !scalars.IsZero(r);
    }
    zt::SecureWipe(k, len);
    if (ok && scheme == Scheme::Gost) {
        // s = (r*K + k'*e') * M^-1 = r*d + k*e', with e' = e mod q and 0 taken as 1.
        scalars.Reduce(ePrime, e);
        if (scalars.IsZero(ePrime)) ePrime[0] = 1;
        scalars.Mul(sum, r, K);
        scalars.Mul(ePrime, kMasked, ePrime);
        scalars.Add(sum, sum, ePrime);
        scalars.Mul(s, sum, maskInverse);
    } else if (ok) {
        // s = (r*K + e*M) * k'^-1 = k^-1 (e + r*d), e as handed in.
        scalars.Mul(sum, r, K);
        scalars.Mul(ePrime, e, M);
        scalars.Add(sum, sum, ePrime);
        scalars.Inv(maskInverse, kMasked);
        scalars.Mul(s, sum, maskInverse);
    }
    // A zero s would never verify: such a signature is a failure, for GOST as for ECDSA.
    ok = ok && scalars.ok() && !scalars.IsZero(s);
    zt::SecureWipe(w, 4 * len);
    return ok ? 1 : 0;
}

// Scratch numbers of verification, inside the block the verification takes.
struct VerifyWork {
    uint64_t z1[kMaxWords];
    uint64_t z2[kMaxWords];
    uint64_t v[kMaxWords];
    uint64_t x[kMaxWords];
    EllipticWorkArea area;
};
static_assert(sizeof(VerifyWork) <= kVerifyScratchBytes, "verification numbers fit its scratch");

// z*Q: through Q's table, or the Montgomery ladder on curves that have one when Q has no table, or a table
// built for this call.
bool MultiplyPublic(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *inOut, const EllipticTab *table,
                    const uint64_t *z, DWORD method, bool ladderAllowed) {
    const auto *k = reinterpret_cast<const DWORD *>(z);
    if (table == nullptr && ladderAllowed && curve->montBasePoint != nullptr)
        return EllipticMultipleMontgomery(ctx, curve, inOut, k, 0) == 1;
    return EllipticTabMultiple(ctx, curve, inOut, EntriesOf(table), k, method) == 1;
}

// C = z1*G + z2*Q: by the joint multiplication where the curve has it (verification multiplies public
// values only, so its variable time is harmless), which reads Q as it is, else as C1 = z1*G and C2 = z2*Q
// on a copy of Q and their sum.
bool MultiplyJoint(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *c, const EllipticPoint *Q,
                   const EllipticTab *tableG, const EllipticTab *tableQ, VerifyWork &w, DWORD methodG, DWORD methodQ,
                   bool ladderAllowed) {
    const zt::math::Fast fast = zt::math::JointMultiple(ctx, curve, c, w.z1, Q, w.z2);
    if (fast != zt::math::Fast::NotHere) return fast == zt::math::Fast::Done;
    OwnedPoint c1(ctx, curve), c2(ctx, curve, Q);
    return c1 && c2 && MultiplyBase(ctx, curve, c1.get(), tableG, w.z1, methodG) &&
           MultiplyPublic(ctx, curve, c2.get(), tableQ, w.z2, methodQ, ladderAllowed) &&
           AddElPoints_Common(ctx, c, c1.get(), c2.get(), curve, &w.area) == 1;
}

// t1, t2, t3 of a weak-mode carrier signature: t3 = x(t2*G - t1*C) mod q for the C of the verification.
int CheckUntrustedBlock(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, ScalarField &scalars, VerifyWork &w,
                        const BYTE *extra, const EllipticPoint *c, const EllipticTab *tableG, DWORD methodG) {
    uint64_t t[3][kMaxWords] = {};
    for (int i = 0; i < 3; ++i) {
        scalars.Load(t[i], extra + i * UNTRUSTED_CHECK_SLOT_BYTES);
        if (!scalars.InRange(t[i])) return kRejected;
    }
    OwnedPoint c3(ctx, curve, c), c4(ctx, curve), d(ctx, curve);
    if (!c3 || !c4 || !d) return kRejected;
    scalars.Negate(w.z1, t[0]);
    if (EllipticTabMultiple(ctx, curve, c3.get(), nullptr, reinterpret_cast<const DWORD *>(w.z1), EC_TAB_POWERS) != 1 ||
        !MultiplyBase(ctx, curve, c4.get(), tableG, t[1], methodG) ||
        AddElPoints_Common(ctx, d.get(), c4.get(), c3.get(), curve, &w.area) != 1)
        return kRejected;
    const int normalised = d.get()->form == EC_FORM_WEIERSTRASS
                               ? NormalizeElPoint(ctx, curve, d.get())
                               : NormalizeEdwardsToWeierstrassXonly(ctx, curve, d.get());
    if (normalised != 1) return kRejected;
    scalars.Reduce(w.x, d.get()->x);
    if (!scalars.ok()) return kRejected;
    return uCMP(t[2], w.x, scalars.words()) == 0 ? 0 : kNotValid;
}

int VerifyGost(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const uint64_t *s, const uint64_t *r, const uint64_t *e,
               const BYTE *extra, const EllipticPoint *Q, const EllipticTab *tableG, const EllipticTab *tableQ,
               DWORD methodG, DWORD methodQ) {
    const EllipticCurve *curve = CurveOf(params);
    if (curve == nullptr || s == nullptr || r == nullptr || e == nullptr || Q == nullptr) return kNotValid;
    ScratchBlock block(ctx, curve->len + kVerifyScratchBytes);
    if (!block) return kNotValid;
    ScalarField scalars(ctx, curve);
    if (!scalars.InRange(s) || !scalars.InRange(r)) return kRejected;
    VerifyWork &w = *block.as<VerifyWork>();

    // v = e'^-1, z1 = s*v, z2 = -r*v; C = z1*G + z2*Q.
    scalars.Reduce(w.x, e);
    if (scalars.IsZero(w.x)) w.x[0] = 1;
    scalars.Inv(w.v, w.x);
    scalars.Mul(w.z1, s, w.v);
    scalars.Negate(w.x, r);
    scalars.Mul(w.z2, w.x, w.v);
    if (!scalars.ok()) return kRejected;
    OwnedPoint c(ctx, curve);
    if (!c || !MultiplyJoint(ctx, curve, c.get(), Q, tableG, tableQ, w, methodG, methodQ, true)) return kRejected;
    if (extra == nullptr) {
        if (!XModQ(ctx, curve, c.get(), scalars, w.x)) return kRejected;
        return uCMP(r, w.x, scalars.words()) == 0 ? 0 : kNotValid;
    }
    // The extra check multiplies C itself, so keep it before the normalisation.
    OwnedPoint kept(ctx, curve, c.get());
    if (!kept || !XModQ(ctx, curve, c.get(), scalars, w.x)) return kRejected;
    if (uCMP(r, w.x, scalars.words()) != 0) return kNotValid;
    return CheckUntrustedBlock(ctx, curve, scalars, w, extra, kept.get(), tableG, methodG);
}

}  // namespace

extern "C" {

int EllipticSignatureEx(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, uint64_t *s, uint64_t *r, const uint64_t *e,
                        const uint64_t *kMasked, const KeyMaterial *key, const EllipticTab *tableG, DWORD method) {
    return Sign(ctx, Scheme::Gost, params, s, r, e, kMasked, key, tableG, method);
}

int EllipticSignECDSA(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, uint64_t *s, uint64_t *r, const uint64_t *e,
                      const uint64_t *kMasked, const KeyMaterial *key, const EllipticTab *tableG, DWORD method) {
    return Sign(ctx, Scheme::Ecdsa, params, s, r, e, kMasked, key, tableG, method);
}

int EllipticVerify(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const uint64_t *s, const uint64_t *r,
                   const uint64_t *e, const EllipticPoint *Q, const EllipticTab *tableG, const EllipticTab *tableQ,
                   DWORD methodG, DWORD methodQ) {
    return VerifyGost(ctx, params, s, r, e, nullptr, Q, tableG, tableQ, methodG, methodQ);
}

int EllipticVerifyWithUntrustedCheck(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const uint64_t *s,
                                     const uint64_t *r, const uint64_t *e, const BYTE *extra, const EllipticPoint *Q,
                                     const EllipticTab *tableG, const EllipticTab *tableQ, DWORD methodG,
                                     DWORD methodQ) {
    return VerifyGost(ctx, params, s, r, e, extra, Q, tableG, tableQ, methodG, methodQ);
}

int EllipticVerifyECDSA(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const uint64_t *s, const uint64_t *r,
                        const uint64_t *e, const EllipticPoint *Q, const EllipticTab *tableG, const EllipticTab *tableQ,
                        DWORD methodG, DWORD methodQ) {
    const EllipticCurve *curve = CurveOf(params);
    if (curve == nullptr || s == nullptr || r == nullptr || e == nullptr || Q == nullptr) return kNotValid;
    ScratchBlock block(ctx, kVerifyScratchBytes);
    if (!block) return kNotValid;
    ScalarField scalars(ctx, curve);
    if (!scalars.InRange(s) || !scalars.InRange(r)) return kNotValid;
    VerifyWork &w = *block.as<VerifyWork>();

    // w = s^-1, u1 = e*w, u2 = r*w; C = u1*G + u2*Q.
    scalars.Inv(w.v, s);
    scalars.Mul(w.z1, e, w.v);
    scalars.Mul(w.z2, r, w.v);
    if (!scalars.ok()) return kNotValid;
    OwnedPoint c(ctx, curve);
    if (!c || !MultiplyJoint(ctx, curve, c.get(), Q, tableG, tableQ, w, methodG, methodQ, false)) return kNotValid;
    if (c.get()->form != EC_FORM_WEIERSTRASS || !XModQ(ctx, curve, c.get(), scalars, w.x)) return kNotValid;
    return uCMP(r, w.x, scalars.words()) == 0 ? 0 : kNotValid;
}

}  // extern "C"
