// Point arithmetic in every coordinate form, checked against OpenSSL's affine EC arithmetic on the
// Weierstrass form of each curve of the table.
#include <gost/keymaterial.h>

#include "curve_support.h"

namespace zt::math::testing {
namespace {

class PointTest : public ArenaTest {
protected:
    // A random multiple of the base point as a reference point and as our affine form-0 point.
    struct Sample {
        EcPoint ref;
        Point ours;
    };

    void Begin(const TableCurve &curve) {
        curve_ = curve.get();
        group_ = ReferenceGroup(curve_, bnCtx_.get());
        Point g = NewPoint(ctx(), curve_);
        CopyEllipticPoint(g.get(), curve_->basePoint, curve_);
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve_, g.get()), 1);
        base_ = ToReference(curve_, group_.get(), g->x, g->y, bnCtx_.get());
        ASSERT_EQ(EC_POINT_is_on_curve(group_.get(), base_.get(), bnCtx_.get()), 1);
    }

    Sample RandomMultiple() {
        Bn q = BnOf(curve_->q, curve_->len), k = NewBn();
        BN_rand_range(k.get(), q.get());
        if (BN_is_zero(k.get())) BN_one(k.get());
        EcPoint ref(EC_POINT_new(group_.get()));
        EC_POINT_mul(group_.get(), ref.get(), nullptr, base_.get(), k.get(), bnCtx_.get());
        Point ours = FromReference(ctx(), curve_, group_.get(), ref.get(), bnCtx_.get());
        return {std::move(ref), std::move(ours)};
    }

    Point Copy(const EllipticPoint *p) { return CopyPoint(ctx(), curve_, p); }

    // Our affine point converted into a form, its coordinates scaled by a random factor.
    Point InForm(const EllipticPoint *affine, DWORD form) {
        Point r = Copy(affine);
        int ok = 1;
        switch (form) {
        case EC_FORM_EDWARDS:
            ok = WeierstrassToEdwards(ctx(), r.get(), affine, curve_);
            break;
        case EC_FORM_EDWARDS_INVERTED:
            ok = WeierstrassToEdwardsInverted(ctx(), r.get(), affine, curve_);
            break;
        case EC_FORM_EDWARDS_EXTENDED:
            ok = WeierstrassToEdwards(ctx(), r.get(), affine, curve_) & GetEdwardsExtension(ctx(), curve_, r.get());
            r->form = EC_FORM_EDWARDS_EXTENDED;
            break;
        case EC_FORM_MONTGOMERY:
            ok = WeierstrassToMontgomery(ctx(), r.get(), affine, curve_);
            break;
        default:
            break;
        }
        EXPECT_EQ(ok, 1) << "to form " << form;
        auto factor = source_.RandomNonZero<uint64_t>(curve_->len / 8);
        factor.back() &= 0x0fffffffffffffffull;
        factor[0] |= 1;
        EXPECT_EQ(RandomizeZ(ctx(), curve_, r.get(), factor.data()), 1);
        EXPECT_EQ(IsEllipticPoint_Common(ctx(), r.get(), curve_), 1) << "form " << form;
        return r;
    }

    // Back to affine Weierstrass and compared with the reference.
    void ExpectEqual(EllipticPoint *p, const EC_POINT *ref, const char *what) {
        ASSERT_EQ(p->infinity, 0) << what;
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve_, p), 1) << what << " form " << p->form;
        Point expected = FromReference(ctx(), curve_, group_.get(), ref, bnCtx_.get());
        EXPECT_EQ(Hex(p->x, curve_->len), Hex(expected->x, curve_->len)) << what;
        EXPECT_EQ(Hex(p->y, curve_->len), Hex(expected->y, curve_->len)) << what;
    }

    EcPoint Sum(const EC_POINT *a, const EC_POINT *b) {
        EcPoint r(EC_POINT_new(group_.get()));
        EC_POINT_add(group_.get(), r.get(), a, b, bnCtx_.get());
        return r;
    }

    std::vector<DWORD> Forms() const {
        if (curve_->form == EC_FORM_WEIERSTRASS) return {0};
        if (curve_->montBasePoint == nullptr) return {0, 1, 2, 3};
        return {0, 1, 2, 3, 4};
    }

    EllipticCurve *curve_ = nullptr;
    EcGroup group_;
    EcPoint base_;
    EllipticWorkArea work_{};
};

TEST_F(PointTest, AdditionAndDoublingInEveryFormAgreeWithTheAffineReference) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        Sample p = RandomMultiple(), q = RandomMultiple();
        EcPoint sum = Sum(p.ref.get(), q.ref.get()), twice = Sum(p.ref.get(), p.ref.get());
        for (DWORD form : Forms()) {
            SCOPED_TRACE(form);
            Point pf = InForm(p.ours.get(), form), qf = InForm(q.ours.get(), form);
            Point d = Copy(pf.get());
            ASSERT_EQ(DoubleElPoint_Common(ctx(), d.get(), pf.get(), curve.get(), &work_), 1);
            EXPECT_EQ(d->form, form);
            if (form == EC_FORM_MONTGOMERY) {
                // x only: compared as the Montgomery x of the reference doubling.
                Point expected = FromReference(ctx(), curve.get(), group_.get(), twice.get(), bnCtx_.get());
                ASSERT_EQ(WeierstrassToMontgomery(ctx(), expected.get(), expected.get(), curve.get()), 1);
                ASSERT_EQ(NormalizeElPoint(ctx(), curve.get(), expected.get()), 1);
                ASSERT_EQ(NormalizeElPoint(ctx(), curve.get(), d.get()), 1);
                EXPECT_EQ(Hex(d->x, curve->len), Hex(expected->x, curve->len));
                Point back = Copy(pf.get());
                ASSERT_EQ(ToWeierstrass_Common(ctx(), back.get(), pf.get(), curve.get()), 1);
                ExpectEqual(back.get(), p.ref.get(), "0 -> 4 -> 0");
                Point none = Copy(pf.get());
                EXPECT_EQ(AddElPoints_Common(ctx(), none.get(), pf.get(), qf.get(), curve.get(), &work_), 0);
                continue;
            }
            ExpectEqual(d.get(), twice.get(), "2P");
            Point s = Copy(pf.get());
            ASSERT_EQ(AddElPoints_Common(ctx(), s.get(), pf.get(), qf.get(), curve.get(), &work_), 1);
            EXPECT_EQ(s->form, form);
            ExpectEqual(s.get(), sum.get(), "P + Q");
            // In place: R is P.
            ASSERT_EQ(AddElPoints_Common(ctx(), qf.get(), pf.get(), qf.get(), curve.get(), &work_), 1);
            ExpectEqual(qf.get(), sum.get(), "in place");
            if (form != EC_FORM_WEIERSTRASS) {
                Point back = Copy(pf.get());
                ASSERT_EQ(ToWeierstrass_Common(ctx(), back.get(), pf.get(), curve.get()), 1);
                EXPECT_EQ(IsEllipticPoint_Common(ctx(), back.get(), curve.get()), 1);
                ExpectEqual(back.get(), p.ref.get(), "round trip");
            }
        }
    }
}

TEST_F(PointTest, OppositePointsAndEqualPoints) {
    for (int i : {1, 3, 4, 11, 13, 16, 21, 22}) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        Sample p = RandomMultiple();
        EcPoint twice = Sum(p.ref.get(), p.ref.get());
        EcPoint negative(EC_POINT_dup(p.ref.get(), group_.get()));
        EC_POINT_invert(group_.get(), negative.get(), bnCtx_.get());
        Point minus = FromReference(ctx(), curve.get(), group_.get(), negative.get(), bnCtx_.get());

        std::vector<DWORD> forms = {EC_FORM_WEIERSTRASS};
        if (curve->form != EC_FORM_WEIERSTRASS) forms = {0, 1, 3};
        for (DWORD form : forms) {
            SCOPED_TRACE(form);
            Point pf = InForm(p.ours.get(), form), mf = InForm(minus.get(), form), other = InForm(p.ours.get(), form);
            Point r = Copy(pf.get());
            ASSERT_EQ(AddElPoints_Common(ctx(), r.get(), pf.get(), mf.get(), curve.get(), &work_), 1);
            EXPECT_EQ(r->infinity, 1);
            // P + P through addition, with P given in two different scalings.
            Point s = Copy(pf.get());
            s->infinity = 0;
            ASSERT_EQ(AddElPoints_Common(ctx(), s.get(), pf.get(), other.get(), curve.get(), &work_), 1);
            ExpectEqual(s.get(), twice.get(), "P + P");
        }
    }
}

TEST_F(PointTest, NeutralOperands) {
    TableCurve curve(ctx(), 11, EC_FORM_EDWARDS_INVERTED);
    ASSERT_NE(curve.get(), nullptr);
    Begin(curve);
    Sample p = RandomMultiple();
    for (DWORD form : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(form);
        Point pf = InForm(p.ours.get(), form);
        Point neutral = Copy(pf.get());
        neutral->infinity = 1;
        neutral->form = form;
        Point r = NewPoint(ctx(), curve.get());
        if (form != EC_FORM_MONTGOMERY) {
            ASSERT_EQ(AddElPoints_Common(ctx(), r.get(), neutral.get(), pf.get(), curve.get(), &work_), 1);
            EXPECT_EQ(r->form, form);
            EXPECT_EQ(r->infinity, 0);
            EXPECT_EQ(Hex(r->x, curve->len), Hex(pf->x, curve->len));
            ASSERT_EQ(AddElPoints_Common(ctx(), r.get(), pf.get(), neutral.get(), curve.get(), &work_), 1);
            EXPECT_EQ(Hex(r->z, curve->len), Hex(pf->z, curve->len));
        }
        ASSERT_EQ(DoubleElPoint_Common(ctx(), r.get(), neutral.get(), curve.get(), &work_), 1);
        EXPECT_EQ(r->infinity, 1);
        EXPECT_EQ(r->form, form);
    }
    // Different forms of two finite points, and form 4, do not add; forms above 4 do not double.
    Point a = InForm(p.ours.get(), 1), b = InForm(p.ours.get(), 2), r = NewPoint(ctx(), curve.get());
    EXPECT_EQ(AddElPoints_Common(ctx(), r.get(), a.get(), b.get(), curve.get(), &work_), 0);
    a->form = 5;
    EXPECT_EQ(DoubleElPoint_Common(ctx(), r.get(), a.get(), curve.get(), &work_), 0);
    EXPECT_EQ(IsEllipticPoint_Common(ctx(), a.get(), curve.get()), 0);
    EXPECT_EQ(DoubleElPoint(ctx(), r.get(), b.get(), curve.get(), &work_), 0);
    EXPECT_EQ(DoubleElPointEdwardsExtended(ctx(), r.get(), b.get(), curve.get(), &work_), 0);
}

TEST_F(PointTest, RepeatedJacobianDoubling) {
    for (int i : {0, 2, 3, 4, 12, 19}) {  // a = 7 (512 and 256 bits), a long, a = -3
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, 0);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        Sample p = RandomMultiple();
        Point projective = InForm(p.ours.get(), 0);
        Point expected = Copy(projective.get());
        for (int k = 0; k < 7; ++k)
            ASSERT_EQ(DoubleElPoint_Common(ctx(), expected.get(), expected.get(), curve.get(), &work_), 1);
        ASSERT_EQ(NormalizeElPoint(ctx(), curve.get(), expected.get()), 1);

        Point jacobian = Copy(projective.get()), r = NewPoint(ctx(), curve.get());
        ASSERT_EQ(WeierstrassToJacobi(ctx(), jacobian.get(), jacobian.get(), curve.get()), 1);
        ASSERT_EQ(MultiDoubleElPoint(ctx(), jacobian.get(), r.get(), curve.get(), &work_, 1, 3), 1);
        ASSERT_EQ(MultiDoubleElPoint(ctx(), nullptr, r.get(), curve.get(), &work_, 0, 4), 1);
        ASSERT_EQ(JacobiToWeierstrass(ctx(), r.get(), r.get(), curve.get()), 1);
        ASSERT_EQ(NormalizeElPoint(ctx(), curve.get(), r.get()), 1);
        EXPECT_EQ(Hex(r->x, curve->len), Hex(expected->x, curve->len));
        EXPECT_EQ(Hex(r->y, curve->len), Hex(expected->y, curve->len));

        // A neutral start leaves R untouched.
        Point neutral = Copy(projective.get()), untouched = Copy(r.get());
        neutral->infinity = 1;
        ASSERT_EQ(MultiDoubleElPoint(ctx(), neutral.get(), untouched.get(), curve.get(), &work_, 1, 5), 1);
        EXPECT_EQ(Hex(untouched->x, curve->len), Hex(r->x, curve->len));
    }
}

TEST_F(PointTest, NormalisationAndCommonZ) {
    TableCurve curve(ctx(), 11, EC_FORM_EDWARDS_INVERTED);
    ASSERT_NE(curve.get(), nullptr);
    Begin(curve);
    Sample p = RandomMultiple();
    const DWORD before = call_.freeBytes();

    Point neutral = Copy(p.ours.get());
    neutral->infinity = 1;
    EXPECT_EQ(NormalizeElPoint(ctx(), curve.get(), neutral.get()), 0);
    Point zeroZ = Copy(p.ours.get());
    std::memset(zeroZ->z, 0, curve->len);
    EXPECT_EQ(NormalizeElPoint(ctx(), curve.get(), zeroZ.get()), 0);
    EXPECT_EQ(NormalizeWeierstrassXonly(ctx(), curve.get(), zeroZ.get()), 0);
    EXPECT_EQ(call_.freeBytes(), before);

    // x only: form 4 fails; forms 0 to 3 give the affine x of full normalisation.
    Point montgomery = InForm(p.ours.get(), 4);
    EXPECT_EQ(NormalizeElPointToWeierstrassXonly(ctx(), curve.get(), montgomery.get()), 0);
    for (DWORD form : {0u, 1u, 2u, 3u}) {
        Point xOnly = InForm(p.ours.get(), form);
        ASSERT_EQ(NormalizeElPointToWeierstrassXonly(ctx(), curve.get(), xOnly.get()), 1);
        EXPECT_EQ(Hex(xOnly->x, curve->len), Hex(p.ours->x, curve->len)) << form;
        EXPECT_EQ(xOnly->form, form);
    }

    // Common Z: equal points get equal X and Y.
    for (DWORD form : {0u, 3u}) {
        Point a = InForm(p.ours.get(), form), b = InForm(p.ours.get(), form);
        EXPECT_NE(Hex(a->x, curve->len), Hex(b->x, curve->len));
        ASSERT_EQ(ReduceElPointsToCommonZ(ctx(), a.get(), b.get(), curve.get()), 1);
        EXPECT_EQ(Hex(a->x, curve->len), Hex(b->x, curve->len));
        EXPECT_EQ(Hex(a->y, curve->len), Hex(b->y, curve->len));
        EXPECT_EQ(Hex(a->z, curve->len), Hex(b->z, curve->len));
        EXPECT_EQ(IsEllipticPoint_Common(ctx(), a.get(), curve.get()), 1);
    }
    EXPECT_EQ(RandomizeZ(ctx(), curve.get(), p.ours.get(), nullptr), 0);

    // Too little scratch: nothing is done and the arena is as it was.
    {
        auto hold = Exhaust(100);
        const DWORD left = call_.freeBytes();
        EXPECT_EQ(IsEllipticPoint(ctx(), p.ours.get(), curve.get()), 0);
        EXPECT_EQ(NormalizeElPoint(ctx(), curve.get(), p.ours.get()), 0);
        EXPECT_EQ(call_.freeBytes(), left);
    }
    EXPECT_EQ(IsEllipticPoint(ctx(), p.ours.get(), curve.get()), 1);
}

TEST_F(PointTest, EdwardsBasePointsMapToTheirMontgomeryAndWeierstrassForms) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        if (!IsEdwardsEntry(i)) continue;
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Point g = NewPoint(ctx(), curve.get());
        ASSERT_EQ(ElPointTransformUniversal(ctx(), g.get(), curve->basePoint, curve.get()), 1);
        EXPECT_EQ(g->form, curve->form);
        if (curve->montBasePoint != nullptr) {
            Point m = NewPoint(ctx(), curve.get());
            ASSERT_EQ(curve->form == EC_FORM_EDWARDS
                          ? EdwardsToMontgomery(ctx(), m.get(), curve->basePoint, curve.get())
                          : EdwardsInvertedToMontgomery(ctx(), m.get(), curve->basePoint, curve.get()),
                      1);
            ASSERT_EQ(IsEllipticPoint_Common(ctx(), m.get(), curve.get()), 1);
            ASSERT_EQ(NormalizeElPoint(ctx(), curve.get(), m.get()), 1);
            EXPECT_EQ(Hex(m->x, curve->len), Hex(curve->montBasePoint->x, curve->len));
            // And back into the curve's own form.
            Point e = NewPoint(ctx(), curve.get());
            ASSERT_EQ(curve->form == EC_FORM_EDWARDS
                          ? MontgomeryToEdwards(ctx(), e.get(), m.get(), curve.get())
                          : MontgomeryToEdwardsInverted(ctx(), e.get(), m.get(), curve.get()),
                      1);
            ASSERT_EQ(NormalizeElPoint(ctx(), curve.get(), e.get()), 1);
            EXPECT_EQ(Hex(e->x, curve->len), Hex(curve->basePoint->x, curve->len));
            EXPECT_EQ(Hex(e->y, curve->len), Hex(curve->basePoint->y, curve->len));
        }
        // Universal conversion into and out of the Weierstrass form of the same curve: the curve's
        // record read with form 0 (the Edwards constants stay), giving the companion's base point.
        TableCurve companion(ctx(), i + 1, 0);
        EllipticCurve weierstrass = *curve.get();
        weierstrass.form = EC_FORM_WEIERSTRASS;
        Point w = NewPoint(ctx(), curve.get());
        ASSERT_EQ(ElPointTransformUniversal(ctx(), w.get(), curve->basePoint, &weierstrass), 1);
        ASSERT_EQ(NormalizeElPoint(ctx(), &weierstrass, w.get()), 1);
        EXPECT_EQ(Hex(w->x, curve->len), Hex(companion->basePoint->x, curve->len));
        EXPECT_EQ(Hex(w->y, curve->len), Hex(companion->basePoint->y, curve->len));
        Point back = NewPoint(ctx(), curve.get());
        ASSERT_EQ(ElPointTransformUniversal(ctx(), back.get(), w.get(), curve.get()), 1);
        ASSERT_EQ(NormalizeElPoint(ctx(), curve.get(), back.get()), 1);
        EXPECT_EQ(Hex(back->x, curve->len), Hex(curve->basePoint->x, curve->len));
    }
}

// A public point held as key material: X and Y in the first blob, Z (and T) in the second, the form in
// bits 9 to 11 of the flags; T is computed when only Z is held.
TEST_F(PointTest, PointFromKeyMaterial) {
    TableCurve curve(ctx(), 1, EC_FORM_EDWARDS);
    ASSERT_NE(curve.get(), nullptr);
    Begin(curve);
    Sample p = RandomMultiple();
    Point extended = InForm(p.ours.get(), EC_FORM_EDWARDS_EXTENDED);
    const DWORD len = curve->len;
    std::vector<BYTE> xy(2 * len), zt(2 * len);
    std::memcpy(xy.data(), extended->x, len);
    std::memcpy(xy.data() + len, extended->y, len);
    std::memcpy(zt.data(), extended->z, len);
    std::memcpy(zt.data() + len, extended->t, len);
    for (DWORD ztLength : {len, 2 * len}) {
        SCOPED_TRACE(ztLength);
        KeyMaterial key{};
        key.flags = uint64_t{EC_FORM_EDWARDS_EXTENDED} << 9;
        key.keyShare = CreateDataBlob(ctx(), xy.data(), 2 * len, KV_POOL_DATA, 1, 0);
        key.maskShare = CreateDataBlob(ctx(), zt.data(), ztLength, KV_POOL_DATA, 1, 0);
        Point point(CreateEllipticPointFromKeyMaterial(ctx(), &key, curve.get()), PointDeleter{ctx()});
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(point->form, EC_FORM_EDWARDS_EXTENDED);
        EXPECT_EQ(Hex(point->t, len), Hex(extended->t, len));
        EXPECT_EQ(IsEllipticPoint_Common(ctx(), point.get(), curve.get()), 1);
        DestroyDataBlob(ctx(), key.keyShare);
        DestroyDataBlob(ctx(), key.maskShare);
    }
    EXPECT_EQ(CreateEllipticPointFromKeyMaterial(ctx(), nullptr, curve.get()), nullptr);
}

}  // namespace
}  // namespace zt::math::testing
