// The curve table and curve creation, checked against OpenSSL's EC arithmetic and against the
// published parameter sets (tests/vectors/curves.vec: RFC 4357 section 11.4, RFC 5832 / RFC 7091
// test parameters, RFC 7836 Appendix A tc26 sets).

#include <gost/keymaterial.h>
#include <math/modp.h>

#include "curve_support.h"
#include "vectors.h"

namespace zt::math::testing {
namespace {

int FirstEntryOf(const std::string &oid) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i)
        if (oid == EllipticCurvesParams[i].oidText) return i;
    return -1;
}

// The Weierstrass a of a form-0 row as a number.
Bn RowA(const OID_PARAMS_ROW &row) {
    Bn a = BnOf(row.a);
    if (row.a.length == 4 && row.signFlag != 0) {
        Bn p = BnOf(row.p);
        BN_sub(a.get(), p.get(), a.get());
    }
    return a;
}

using zt::testing::ReadVectors;
using zt::testing::Vector;

class CurveTableTest : public ArenaTest {
protected:
    void ExpectSameNumber(const BIGNUM *ours, const std::string &hex, const char *what, const std::string &oid) {
        Bn published = BnHex(hex);
        EXPECT_EQ(BN_cmp(ours, published.get()), 0) << oid << " " << what;
    }
};

TEST_F(CurveTableTest, EveryEntryBuildsWithItsBasePointOfOrderQ) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        SCOPED_TRACE(i);
        const OID_PARAMS_ROW &row = EllipticCurvesParams[i].params;
        TableCurve curve(ctx(), i, row.form);
        ASSERT_NE(curve.get(), nullptr);
        EXPECT_EQ(curve->form, row.form);
        EXPECT_EQ(curve->mulMode, row.mulMode);
        EXPECT_EQ(IsEllipticPoint_Common(ctx(), curve->basePoint, curve.get()), 1);

        Point g = NewPoint(ctx(), curve.get());
        CopyEllipticPoint(g.get(), curve->basePoint, curve.get());
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve.get(), g.get()), 1);
        if (IsEdwardsEntry(i)) {
            // The Edwards base point maps to the base point of the Weierstrass companion.
            const OID_PARAMS_ROW &companion = EllipticCurvesParams[i + 1].params;
            EXPECT_EQ(std::string(EllipticCurvesParams[i + 1].oidText), EllipticCurvesParams[i].oidText);
            EXPECT_EQ(Hex(g->x, curve->len), Hex(companion.x.value, companion.x.length));
            EXPECT_EQ(Hex(g->y, curve->len), Hex(companion.y.value, companion.y.length));
        }

        EcGroup group = ReferenceGroup(curve.get(), bnCtx_.get());
        ASSERT_NE(group, nullptr);
        EcPoint ref = ToReference(curve.get(), group.get(), g->x, g->y, bnCtx_.get());
        EXPECT_EQ(EC_POINT_is_on_curve(group.get(), ref.get(), bnCtx_.get()), 1);
        Bn q = BnOf(curve->q, curve->len);
        EXPECT_EQ(BN_check_prime(q.get(), bnCtx_.get(), nullptr), 1);
        EcPoint qg(EC_POINT_new(group.get()));
        ASSERT_EQ(EC_POINT_mul(group.get(), qg.get(), nullptr, ref.get(), q.get(), bnCtx_.get()), 1);
        EXPECT_EQ(EC_POINT_is_at_infinity(group.get(), qg.get()), 1);
    }
}

TEST_F(CurveTableTest, EntriesAgreeWithThePublishedSetsByOid) {
    const auto sets = ReadVectors("curves.vec");
    ASSERT_GE(sets.size(), 13u);
    int compared = 0;
    for (const Vector &set : sets) {
        if (!set.Has("OID")) continue;
        const std::string oid = set.Text("OID");
        // The table keeps the published 512-bit test set under "0"; its own entries under the tc26
        // test OID hold a twisted Edwards test curve instead.
        int index = oid == "1.2.643.7.1.2.1.2.0" ? FirstEntryOf("0") : FirstEntryOf(oid);
        if (index < 0) continue;  // sets the table does not carry (tc26 256-bit B, C, D)
        ++compared;
        const OID_PARAMS_ROW &edwards = EllipticCurvesParams[index].params;
        if (IsEdwardsEntry(index)) {
            ExpectSameNumber(BnOf(edwards.d).get(), set.Text("D"), "d", oid);
            ExpectSameNumber(BnOf(edwards.x).get(), set.Text("U"), "u", oid);
            ExpectSameNumber(BnOf(edwards.y).get(), set.Text("V"), "v", oid);
            EXPECT_EQ(set.Text("E"), edwards.signFlag != 0 ? "-1" : "01") << oid;
            ++index;
        }
        const OID_PARAMS_ROW &row = EllipticCurvesParams[index].params;
        ExpectSameNumber(BnOf(row.p).get(), set.Text("P"), "p", oid);
        ExpectSameNumber(BnOf(row.q).get(), set.Text("Q"), "q", oid);
        ExpectSameNumber(RowA(row).get(), set.Text("A"), "a", oid);
        ExpectSameNumber(BnOf(row.b).get(), set.Text("B"), "b", oid);
        ExpectSameNumber(BnOf(row.x).get(), set.Text("X"), "x", oid);
        ExpectSameNumber(BnOf(row.y).get(), set.Text("Y"), "y", oid);
    }
    EXPECT_EQ(compared, 11);
    const OID_PARAMS_ROW &tcTest = EllipticCurvesParams[FirstEntryOf("1.2.643.7.1.2.1.2.0")].params;
    Bn p = BnOf(tcTest.p), expected = BnHex(std::string(125, 'f') + "dc7");
    EXPECT_EQ(BN_cmp(p.get(), expected.get()), 0);
}

TEST_F(CurveTableTest, CurveFieldsOfNamedSets) {
    EllipticCurve *setA = CreateEllipticCurveByOID(ctx(), "1.2.643.2.2.35.1", 0);
    ASSERT_NE(setA, nullptr);
    EXPECT_EQ(setA->aNegative, 1u);
    EXPECT_EQ(setA->aSmall, 3u);
    EXPECT_EQ(setA->aLong, 0u);
    EXPECT_EQ(setA->mulMode, 2u);
    EXPECT_EQ(setA->len, 32u);
    EXPECT_EQ(setA->pLen, 32u);
    EXPECT_EQ(setA->form, 0u);
    EXPECT_EQ(setA->basePoint->x[0], 1u);
    EXPECT_EQ(setA->basePoint->z[0], 1u);
    EXPECT_EQ(setA->montBasePoint, nullptr);
    EXPECT_EQ(VerifyMem32_DWORD(setA->reduceBlob->data, setA->reduceBlob->length / 4, setA->reduceBlob->checksum), 1);
    Bn twoP = BnOf(setA->twoP, 40), p = BnOf(setA->p, 32);
    BN_lshift1(p.get(), p.get());
    EXPECT_EQ(BN_cmp(twoP.get(), p.get()), 0);
    DestroyEllipticCurve(ctx(), setA);

    const struct {
        const char *oid;
        DWORD len, pLen;
    } sizes[] = {{"1.2.840.10045.3.1.1", 32, 24}, {"1.3.132.0.33", 32, 28}, {"1.3.132.0.34", 64, 48}, {"0", 64, 64}};
    for (const auto &s : sizes) {
        EllipticCurve *c = CreateEllipticCurveByOID(ctx(), s.oid, getBasePointTypeByOID(s.oid));
        ASSERT_NE(c, nullptr) << s.oid;
        EXPECT_EQ(c->len, s.len) << s.oid;
        EXPECT_EQ(c->pLen, s.pLen) << s.oid;
        DestroyEllipticCurve(ctx(), c);
    }
}

TEST_F(CurveTableTest, EdwardsSetByWantedForm) {
    const char *oid = "1.2.643.7.1.2.1.1.1";
    EXPECT_EQ(getBasePointTypeByOID(oid), 2u);
    EllipticCurve *weierstrass = CreateEllipticCurveByOID(ctx(), oid, 0);
    EllipticCurve *inverted = CreateEllipticCurveByOID(ctx(), oid, 2);
    ASSERT_NE(weierstrass, nullptr);
    ASSERT_NE(inverted, nullptr);
    const OID_PARAMS_ROW &companion = EllipticCurvesParams[12].params;
    EXPECT_EQ(Hex(weierstrass->basePoint->x, 32), Hex(companion.x.value, 32));
    EXPECT_EQ(weierstrass->montBasePoint, nullptr);
    EXPECT_EQ(inverted->form, 2u);
    ASSERT_NE(inverted->montBasePoint, nullptr);
    EXPECT_EQ(inverted->montBasePoint->form, 4u);

    // Base point (1/u, 1/v, 1) on the inverted equation, mapping to the companion's base point.
    Bn p = BnOf(inverted->p, 32), u = BnOf(EllipticCurvesParams[11].params.x),
       v = BnOf(EllipticCurvesParams[11].params.y);
    Bn uInverse(BN_mod_inverse(nullptr, u.get(), p.get(), bnCtx_.get()));
    Bn vInverse(BN_mod_inverse(nullptr, v.get(), p.get(), bnCtx_.get()));
    EXPECT_EQ(BN_cmp(BnOf(inverted->basePoint->x, 32).get(), uInverse.get()), 0);
    EXPECT_EQ(BN_cmp(BnOf(inverted->basePoint->y, 32).get(), vInverse.get()), 0);
    Point g = NewPoint(ctx(), inverted);
    ASSERT_EQ(ToWeierstrass_Common(ctx(), g.get(), inverted->basePoint, inverted), 1);
    ASSERT_EQ(NormalizeElPoint(ctx(), weierstrass, g.get()), 1);
    EXPECT_EQ(Hex(g->x, 32), Hex(weierstrass->basePoint->x, 32));
    EXPECT_EQ(Hex(g->y, 32), Hex(weierstrass->basePoint->y, 32));
    DestroyEllipticCurve(ctx(), weierstrass);
    DestroyEllipticCurve(ctx(), inverted);

    EllipticCurve *large = CreateEllipticCurveByOID(ctx(), "1.2.643.7.1.2.1.2.3", 2);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->montBasePoint, nullptr);
    EXPECT_EQ(large->len, 64u);
    DestroyEllipticCurve(ctx(), large);
}

// The companion's a and b follow from s and t; the Montgomery constants from e and d.
TEST_F(CurveTableTest, EdwardsConstantsAndCompanions) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        if (!IsEdwardsEntry(i)) continue;
        SCOPED_TRACE(i);
        const OID_PARAMS_ROW &row = EllipticCurvesParams[i].params;
        TableCurve curve(ctx(), i, row.form);
        ASSERT_NE(curve.get(), nullptr);
        BN_CTX *bn = bnCtx_.get();
        const DWORD len = curve->len;
        Bn p = BnOf(curve->p, len), s = BnOf(curve->edwS, len), t = BnOf(curve->edwT, len), d = BnOf(row.d);
        Bn e = NewBn(), x = NewBn(), y = NewBn(), z = NewBn();
        BN_one(e.get());
        if (row.signFlag != 0) BN_sub(e.get(), p.get(), e.get());
        // 4 s = e - d, 6 t = e + d
        BN_mod_lshift(x.get(), s.get(), 2, p.get(), bn);
        BN_mod_sub(y.get(), e.get(), d.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), y.get()), 0);
        BN_set_word(z.get(), 6);
        BN_mod_mul(x.get(), t.get(), z.get(), p.get(), bn);
        BN_mod_add(y.get(), e.get(), d.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), y.get()), 0);
        // a = s^2 - 3 t^2, b = 2 t^3 - t s^2
        BN_mod_sqr(x.get(), s.get(), p.get(), bn);
        BN_mod_sqr(y.get(), t.get(), p.get(), bn);
        BN_set_word(z.get(), 3);
        BN_mod_mul(y.get(), y.get(), z.get(), p.get(), bn);
        BN_mod_sub(x.get(), x.get(), y.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), WeierstrassA(curve.get()).get()), 0);
        Bn t3 = NewBn(), ts2 = NewBn();
        BN_mod_sqr(t3.get(), t.get(), p.get(), bn);
        BN_mod_mul(t3.get(), t3.get(), t.get(), p.get(), bn);
        BN_mod_add(t3.get(), t3.get(), t3.get(), p.get(), bn);
        BN_mod_sqr(ts2.get(), s.get(), p.get(), bn);
        BN_mod_mul(ts2.get(), ts2.get(), t.get(), p.get(), bn);
        BN_mod_sub(x.get(), t3.get(), ts2.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), BnOf(curve->b, len).get()), 0);

        if (len != 32) {
            EXPECT_EQ(curve->montBasePoint, nullptr);
            continue;
        }
        ASSERT_NE(curve->montBasePoint, nullptr);
        // B (e - d) = 4, A (e - d) = 2 (e + d), 4 A24 = A + 2, 3 B AOver3B = A
        Bn A = BnOf(curve->montA, len), B = BnOf(curve->montB, len);
        Bn a24 = BnOf(curve->montA24, len), aOver3B = BnOf(curve->montAOver3B, len);
        BN_mod_sub(y.get(), e.get(), d.get(), p.get(), bn);
        BN_mod_mul(x.get(), B.get(), y.get(), p.get(), bn);
        EXPECT_TRUE(BN_is_word(x.get(), 4));
        BN_mod_mul(x.get(), A.get(), y.get(), p.get(), bn);
        BN_mod_add(z.get(), e.get(), d.get(), p.get(), bn);
        BN_mod_lshift1(z.get(), z.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), z.get()), 0);
        BN_mod_lshift(x.get(), a24.get(), 2, p.get(), bn);
        BN_set_word(z.get(), 2);
        BN_mod_add(z.get(), A.get(), z.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), z.get()), 0);
        BN_set_word(z.get(), 3);
        BN_mod_mul(x.get(), aOver3B.get(), B.get(), p.get(), bn);
        BN_mod_mul(x.get(), x.get(), z.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), A.get()), 0);
        // Montgomery x of the base point: (1 + v)/(1 - v)
        Bn v = BnOf(row.y), one = NewBn();
        BN_one(one.get());
        BN_mod_add(x.get(), one.get(), v.get(), p.get(), bn);
        BN_mod_sub(y.get(), one.get(), v.get(), p.get(), bn);
        Bn yInverse(BN_mod_inverse(nullptr, y.get(), p.get(), bn));
        BN_mod_mul(x.get(), x.get(), yInverse.get(), p.get(), bn);
        EXPECT_EQ(BN_cmp(x.get(), BnOf(curve->montBasePoint->x, len).get()), 0);
        EXPECT_TRUE(BN_is_one(BnOf(curve->montBasePoint->z, len).get()));
    }
}

TEST_F(CurveTableTest, LookupsAndRefusals) {
    EXPECT_EQ(getBasePointTypeByOID(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(getBasePointTypeByOID("1.2.643.2.2.35.1"), 0u);
    EXPECT_EQ(getBasePointTypeByOID("1.2.643.7.1.2.1.2.3"), 2u);
    for (const char *oid : {"1.2.643.7.1.2.1.1.0", "1.2.643.7.1.2.1.2.0", "1"})
        EXPECT_EQ(getBasePointTypeByOID(oid), 1u);
    EXPECT_EQ(getQParamByOID(nullptr), nullptr);
    EXPECT_EQ(getQParamByOID("1.2.3"), nullptr);
    EXPECT_EQ(getQParamByOID("1.2.840.10045.3.1.7"),
              reinterpret_cast<const uint64_t *>(EllipticCurvesParams[21].params.q.value));
    EXPECT_EQ(CreateEllipticCurveByOID(ctx(), "1.2.643.2.2.35.1", 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(CreateEllipticCurveByOID(ctx(), nullptr, 0), nullptr);
    EXPECT_EQ(CreateEllipticCurveByOID(ctx(), "1.2.3", 0), nullptr);
    // A Weierstrass set asked in an Edwards form has no d.
    EXPECT_EQ(CreateEllipticCurveByOID(ctx(), "1.2.643.2.2.35.1", 1), nullptr);
    EXPECT_EQ(CreateCertParamsByOIDParams(ctx(), &EllipticCurvesParams[3].params, nullptr), 0);

    // A 48-byte p, and an x of neither 4 bytes nor len, give no curve.
    OID_PARAMS_ROW row = EllipticCurvesParams[22].params;
    row.p.length = 48;
    CertParams params;
    ASSERT_EQ(CreateCertParamsByOIDParams(ctx(), &row, &params), 1);
    EXPECT_EQ(params.d, nullptr);
    EXPECT_EQ(CreateEllipticCurve(ctx(), &params), nullptr);
    DestroyCertParams(ctx(), &params);
    row = EllipticCurvesParams[21].params;
    row.x.length = 8;
    ASSERT_EQ(CreateCertParamsByOIDParams(ctx(), &row, &params), 1);
    EXPECT_EQ(CreateEllipticCurve(ctx(), &params), nullptr);
    DestroyCertParams(ctx(), &params);
    DestroyEllipticCurve(ctx(), nullptr);
    DestroyCertParams(ctx(), nullptr);
}

// The 2^n - c products read c from the low word of p: a record naming that mode for any other prime, or
// for a c of 2^32 or more, is refused rather than trusted.
TEST_F(CurveTableTest, MinusCModeOnlyForPrimesOfThatShape) {
    int other = -1, minusC = -1;
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        const OID_PARAMS_ROW &row = EllipticCurvesParams[i].params;
        if (row.form != EC_FORM_WEIERSTRASS) continue;
        if (row.mulMode == MODP_MODE_FULL_MINUS_C && minusC < 0) minusC = i;
        if (row.mulMode != MODP_MODE_FULL_MINUS_C && other < 0) other = i;
    }
    ASSERT_GE(other, 0);
    ASSERT_GE(minusC, 0);
    OID_PARAMS_ROW row = EllipticCurvesParams[other].params;
    row.mulMode = MODP_MODE_FULL_MINUS_C;
    CertParams params;
    ASSERT_EQ(CreateCertParamsByOIDParams(ctx(), &row, &params), 1);
    EXPECT_EQ(CreateEllipticCurve(ctx(), &params), nullptr) << EllipticCurvesParams[other].oidText;
    DestroyCertParams(ctx(), &params);

    row = EllipticCurvesParams[minusC].params;
    const DWORD words = row.p.length / 8;
    std::vector<uint64_t> p(words);
    std::memcpy(p.data(), row.p.value, row.p.length);
    for (uint64_t low : {0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFE00000001ull}) {
        p[0] = low;
        row.p.value = reinterpret_cast<const BYTE *>(p.data());
        ASSERT_EQ(CreateCertParamsByOIDParams(ctx(), &row, &params), 1);
        EXPECT_EQ(CreateEllipticCurve(ctx(), &params), nullptr) << std::hex << low;
        DestroyCertParams(ctx(), &params);
    }
    p[0] = reinterpret_cast<const uint64_t *>(EllipticCurvesParams[minusC].params.p.value)[0];
    p[words - 1] = 0x7FFFFFFFFFFFFFFFull;
    ASSERT_EQ(CreateCertParamsByOIDParams(ctx(), &row, &params), 1);
    EXPECT_EQ(CreateEllipticCurve(ctx(), &params), nullptr);
    DestroyCertParams(ctx(), &params);
}

TEST_F(CurveTableTest, CertParamsAreChecksummedViews) {
    const OID_PARAMS_ROW &row = EllipticCurvesParams[13].params;
    CertParams params;
    ASSERT_EQ(CreateCertParamsByOIDParams(ctx(), &row, &params), 1);
    EXPECT_EQ(params.p->data, row.p.value);
    EXPECT_EQ(params.d->data, row.d.value);
    EXPECT_EQ(params.p->flags & DATA_BLOB_OWN, 0u);
    EXPECT_EQ(VerifyMem32_DWORD(params.d->data, params.d->length / 4, params.d->checksum), 1);
    EXPECT_EQ(params.form, 1u);
    EXPECT_EQ(params.mulMode, 2u);
    DestroyCertParams(ctx(), &params);
}

}  // namespace
}  // namespace zt::math::testing
