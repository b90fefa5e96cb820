// Scalar multiplication: every table method, kept tables with random Z, the masked scalar and the
// Montgomery ladder against OpenSSL's EC arithmetic on the Weierstrass form of every curve of the table.
#include <openssl/rand.h>
#include <winapi/errors.h>

#include <gost/keymaterial.h>
#include <math/curve_scalar.h>
#include <random/prsg.h>

#include "../curve_fast.h"
#include "../curve_scalar_internal.h"
#include "curve_support.h"

namespace zt::math::testing {
namespace {

// A generator that draws from OpenSSL's random source.
struct OpenSslGenerator {
    PRSGenerator generator{};
    OpenSslGenerator() {
        generator.MakeRandom = [](_KV_CALL_CTX_ *, PRSGenerator *, BYTE *buffer, DWORD length, DWORD) -> BOOL {
            return RAND_bytes(buffer, static_cast<int>(length)) == 1;
        };
        generator.IsRandomInited = [](PRSGenerator *) -> BOOL { return 1; };
    }
};

struct TabDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(EllipticTab *t) const { DestroyDataBlob(ctx, t); }
};
using Tab = std::unique_ptr<EllipticTab, TabDeleter>;

struct TableBuffer {
    _KV_CALL_CTX_ *ctx;
    void operator()(void *t) const { rFreeMemory(ctx, t, KV_POOL_DATA); }
};
using Buffer = std::unique_ptr<void, TableBuffer>;

class ScalarTest : public ArenaTest {
protected:
    void Begin(const TableCurve &curve) {
        curve_ = curve.get();
        group_ = ReferenceGroup(curve_, bnCtx_.get());
        Point g = NewPoint(ctx(), curve_);
        CopyEllipticPoint(g.get(), curve_->basePoint, curve_);
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve_, g.get()), 1);
        base_ = ToReference(curve_, group_.get(), g->x, g->y, bnCtx_.get());
    }

    // The scalars of every curve: 0, 1, q - 1, two below q, one whose comb columns are nearly all zero (a bit
    // in every ninth column of the lowest tooth, the last column among them), only the lowest comb column set,
    // a random one with the top half of the comb columns zero, one of full width and all ones. The comb holds
    // a neutral R through the leading zero columns of the last three below q.
    std::vector<std::vector<DWORD>> Scalars() {
        const DWORD words = curve_->len / 4;
        Bn q = BnOf(curve_->q, curve_->len), k = NewBn();
        std::vector<std::vector<DWORD>> scalars{std::vector<DWORD>(words), std::vector<DWORD>(words)};
        scalars[1][0] = 1;
        BN_sub(k.get(), q.get(), BN_value_one());
        scalars.push_back(FromBn<DWORD>(k.get(), words));
        for (int i = 0; i < 2; ++i) {
            BN_rand_range(k.get(), q.get());
            scalars.push_back(FromBn<DWORD>(k.get(), words));
        }
        std::vector<DWORD> sparse(words);
        const DWORD teeth = (8 * curve_->len + 4) / 5;
        for (DWORD c = 0; c < teeth; c += 9) sparse[(teeth - 1 - c) / 32] |= 1u << ((teeth - 1 - c) % 32);
        sparse[0] |= 1;
        scalars.push_back(sparse);
        scalars.push_back(LowestCombColumnOnly(curve_->len));
        scalars.push_back(TopCombColumnsCleared(scalars[3], curve_->len));
        scalars.push_back(source_.Random<DWORD>(words));
        scalars.push_back(std::vector<DWORD>(words, 0xFFFFFFFFu));
        return scalars;
    }

    EcPoint Multiple(const EC_POINT *p, const std::vector<DWORD> &k) {
        Bn bk = ToBn(k);
        EcPoint r(EC_POINT_new(group_.get()));
        EC_POINT_mul(group_.get(), r.get(), nullptr, p, bk.get(), bnCtx_.get());
        return r;
    }

    Point Copy(const EllipticPoint *p) { return CopyPoint(ctx(), curve_, p); }

    // P (affine Weierstrass) in a form, with coordinates scaled by a random factor.
    Point InForm(const EllipticPoint *affine, DWORD form) {
        Point r = Copy(affine);
        int ok = 1;
        if (form == EC_FORM_EDWARDS || form == EC_FORM_EDWARDS_EXTENDED) {
            ok = WeierstrassToEdwards(ctx(), r.get(), affine, curve_);
            if (form == EC_FORM_EDWARDS_EXTENDED) {
                r->form = form;
                ok &= GetEdwardsExtension(ctx(), curve_, r.get());
            }
        } else if (form == EC_FORM_EDWARDS_INVERTED) {
            ok = WeierstrassToEdwardsInverted(ctx(), r.get(), affine, curve_);
        } else if (form == EC_FORM_MONTGOMERY) {
            ok = WeierstrassToMontgomery(ctx(), r.get(), affine, curve_);
        }
        EXPECT_EQ(ok, 1);
        auto factor = source_.RandomNonZero<uint64_t>(curve_->len / 8);
        factor.back() &= 0x0fffffffffffffffull;
        EXPECT_EQ(RandomizeZ(ctx(), curve_, r.get(), factor.data()), 1);
        return r;
    }

    // Our point, of any form, against the reference point.
    void ExpectEqual(EllipticPoint *p, const EC_POINT *ref, const std::string &what) {
        if (EC_POINT_is_at_infinity(group_.get(), ref)) {
            EXPECT_NE(p->infinity, 0) << what;
            return;
        }
        ASSERT_EQ(p->infinity, 0) << what;
        if (p->form == EC_FORM_MONTGOMERY) {
            ASSERT_EQ(MontgomeryToWeierstrass(ctx(), p, p, curve_), 1) << what;
        }
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve_, p), 1) << what;
        Point expected = FromReference(ctx(), curve_, group_.get(), ref, bnCtx_.get());
        EXPECT_EQ(Hex(p->x, curve_->len), Hex(expected->x, curve_->len)) << what;
        EXPECT_EQ(Hex(p->y, curve_->len), Hex(expected->y, curve_->len)) << what;
    }

    std::vector<DWORD> Methods() const {
        if (curve_->len == 32) return {0, 1, 2, 3};
        return {1, 2, 3};
    }

    // Private key material of mask type 48 holding k (below q): K = k·M mod q.
    KeyMaterial MaskedKey(const std::vector<DWORD> &k) {
        Bn q = BnOf(curve_->q, curve_->len), m = NewBn(), K = NewBn();
        do {
            BN_rand_range(m.get(), q.get());
        } while (BN_is_zero(m.get()));
        Bn bk = ToBn(k);
        BN_mod_mul(K.get(), bk.get(), m.get(), q.get(), bnCtx_.get());
        auto kw = FromBn<DWORD>(K.get(), curve_->len / 4), mw = FromBn<DWORD>(m.get(), curve_->len / 4);
        KeyMaterial key{};
        key.maskType = KEY_MASK_MULGFQ;
        key.keyShare = CreateDataBlob(ctx(), kw.data(), curve_->len, KV_POOL_KEY_SHARE, 1, 0);
        key.maskShare = CreateDataBlob(ctx(), mw.data(), curve_->len, KV_POOL_MASK_SHARE, 1, 0);
        CheckKeyMaterial(&key);
        return key;
    }

    EllipticCurve *curve_ = nullptr;
    EcGroup group_;
    EcPoint base_;
    EllipticWorkArea work_{};
    OpenSslGenerator generator_;
};

TEST_F(ScalarTest, EveryMethodTheLadderAndTheMaskedScalarAgreeWithTheReferenceOnEveryCurve) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        std::vector<Tab> kept;
        for (DWORD method : Methods()) {
            kept.emplace_back(CreateEllipticTab(ctx(), &generator_.generator, curve_->basePoint, curve_, method),
                              TabDeleter{ctx()});
            ASSERT_NE(kept.back(), nullptr);
            EXPECT_EQ(kept.back()->tag, method);
            EXPECT_EQ(kept.back()->length, EllipticTabBytes(curve_, method));
            EXPECT_EQ(VerifyMem32_DWORD(kept.back()->data, kept.back()->length / 4, kept.back()->checksum), 1);
        }
        const auto scalars = Scalars();
        for (size_t s = 0; s < scalars.size(); ++s) {
            const auto &k = scalars[s];
            const std::string scalar = Hex(k.data(), curve_->len);
            EcPoint expected = Multiple(base_.get(), k);
            if (s < 8) {
                // Below q: the same scalar as masked key material, through every kept table.
                KeyMaterial key = MaskedKey(k);
                for (size_t m = 0; m < kept.size(); ++m) {
                    Point r = NewPoint(ctx(), curve_);
                    ASSERT_EQ(EllipticTabMultiple_mask(ctx(), curve_, r.get(), kept[m]->data, &key, Methods()[m]), 1);
                    ExpectEqual(r.get(), expected.get(), "masked " + std::to_string(Methods()[m]) + " k " + scalar);
                }
                DestroyDataBlob(ctx(), key.keyShare);
                DestroyDataBlob(ctx(), key.maskShare);
            }
            for (size_t m = 0; m < kept.size(); ++m) {
                const DWORD method = Methods()[m];
                Point fresh = NewPoint(ctx(), curve_), withTable = NewPoint(ctx(), curve_);
                ASSERT_EQ(EllipticTabMultiple(ctx(), curve_, fresh.get(), nullptr, k.data(), method), 1);
                EXPECT_EQ(fresh->form, curve_->basePoint->form);
                ExpectEqual(fresh.get(), expected.get(), "method " + std::to_string(method) + " k " + scalar);
                ASSERT_EQ(EllipticTabMultiple(ctx(), curve_, withTable.get(), kept[m]->data, k.data(), method), 1);
                ExpectEqual(withTable.get(), expected.get(), "kept table " + std::to_string(method) + " k " + scalar);
            }
            if (curve_->montBasePoint != nullptr) {
                Point p = Copy(curve_->basePoint);
                ASSERT_EQ(EllipticMultipleMontgomery(ctx(), curve_, p.get(), k.data(), 0), 1);
                EXPECT_EQ(p->form, curve_->basePoint->form);
                ExpectEqual(p.get(), expected.get(), "ladder k " + scalar);
            }
        }
    }
}

// The signatures' own multiplications on every curve that has them: k·G over the kept fixed-base tables and
// z1·G + z2·Q, with the scalars of every curve, digits at the ends of their range (every window 32, every
// window 33 = 64 - 31, which carries into the next), and joint sums that double or cancel inside.
TEST_F(ScalarTest, FixedBaseAndJointMultiplicationsAgreeWithTheReference) {
    int fastCurves = 0;
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        Point probe = NewPoint(ctx(), curve_);
        const std::vector<DWORD> one = Scalars()[1];
        const Fast kind = FixedBaseMultiple(ctx(), curve_, probe.get(), reinterpret_cast<const uint64_t *>(one.data()));
        if (kind == Fast::NotHere) continue;
        ASSERT_EQ(kind, Fast::Done);
        ++fastCurves;
        const DWORD words = curve_->len / 4;
        auto scalars = Scalars();
        std::vector<DWORD> thirtyTwo(words), thirtyThree(words);
        for (DWORD bit = 5; bit < 8 * curve_->len; bit += 6) thirtyTwo[bit / 32] |= 1u << (bit % 32);
        for (DWORD bit = 0; bit < 8 * curve_->len; bit += 6) thirtyThree[bit / 32] |= 1u << (bit % 32);
        for (DWORD w = 0; w < words; ++w) thirtyThree[w] |= thirtyTwo[w];
        scalars.push_back(thirtyTwo);
        scalars.push_back(thirtyThree);
        for (const auto &k : scalars) {
            Point r = NewPoint(ctx(), curve_);
            ASSERT_EQ(FixedBaseMultiple(ctx(), curve_, r.get(), reinterpret_cast<const uint64_t *>(k.data())),
                      Fast::Done);
            EXPECT_EQ(r->form, curve_->basePoint->form);
            ExpectEqual(r.get(), Multiple(base_.get(), k).get(), "fixed base k " + Hex(k.data(), curve_->len));
        }

        // Q = m·G in the curve's form with a random Z; the pairs (z1, z2) with Q = G hit the doubling (1, 1)
        // and the neutral sum (1, q - 1) inside the joint loop.
        const std::vector<DWORD> zero = scalars[0], qMinusOne = scalars[2], m = scalars[3];
        EcPoint qRef = Multiple(base_.get(), m);
        Point qAffine = FromReference(ctx(), curve_, group_.get(), qRef.get(), bnCtx_.get());
        Point gAffine = Copy(curve_->basePoint);
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve_, gAffine.get()), 1);
        struct Case {
            const EllipticPoint *q;
            const EC_POINT *ref;
            std::vector<DWORD> z1, z2;
        };
        Point qInForm = InForm(qAffine.get(), curve_->basePoint->form);
        Point gInForm = InForm(gAffine.get(), curve_->basePoint->form);
        const std::vector<Case> cases{
            {qInForm.get(), qRef.get(), zero, scalars[4]},
            {qInForm.get(), qRef.get(), scalars[4], zero},
            {qInForm.get(), qRef.get(), zero, zero},
            {qInForm.get(), qRef.get(), scalars[8], scalars[4]},
            {qInForm.get(), qRef.get(), qMinusOne, one},
            {gInForm.get(), base_.get(), one, one},
            {gInForm.get(), base_.get(), one, qMinusOne},
            {gInForm.get(), base_.get(), qMinusOne, qMinusOne},
            {gInForm.get(), base_.get(), scalars[9], scalars[9]},
        };
        for (const Case &c : cases) {
            const std::string what = "joint " + Hex(c.z1.data(), curve_->len) + " " + Hex(c.z2.data(), curve_->len);
            Point r = NewPoint(ctx(), curve_);
            ASSERT_EQ(JointMultiple(ctx(), curve_, r.get(), reinterpret_cast<const uint64_t *>(c.z1.data()), c.q,
                                    reinterpret_cast<const uint64_t *>(c.z2.data())),
                      Fast::Done)
                << what;
            EXPECT_EQ(r->form, curve_->basePoint->form);
            EcPoint expected(EC_POINT_new(group_.get()));
            EcPoint first = Multiple(base_.get(), c.z1), second = Multiple(c.ref, c.z2);
            ASSERT_EQ(EC_POINT_add(group_.get(), expected.get(), first.get(), second.get(), bnCtx_.get()), 1);
            ExpectEqual(r.get(), expected.get(), what);
        }
    }
    // Korvel-A, tc26 512 A, P-256 and P-384 (Weierstrass), and the four twisted Edwards sets in their Edwards
    // forms.
    EXPECT_GE(fastCurves, 8);
}

TEST_F(ScalarTest, MaskedScalarLeavesTheKeyIntactAndRefusesADamagedKey) {
    for (int i : {3, 14}) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        KeyMaterial key = MaskedKey(Scalars()[3]);
        const std::string before = Hex(key.keyShare->data, curve_->len) + Hex(key.maskShare->data, curve_->len);
        for (DWORD method : Methods()) {
            Point r = NewPoint(ctx(), curve_);
            ASSERT_EQ(EllipticTabMultiple_mask(ctx(), curve_, r.get(), nullptr, &key, method), 1);
        }
        EXPECT_EQ(Hex(key.keyShare->data, curve_->len) + Hex(key.maskShare->data, curve_->len), before);
        key.keyShare->data[0] ^= 1;
        Point r = NewPoint(ctx(), curve_);
        EXPECT_EQ(EllipticTabMultiple_mask(ctx(), curve_, r.get(), nullptr, &key, EC_TAB_COMB), 0);
        DestroyDataBlob(ctx(), key.keyShare);
        DestroyDataBlob(ctx(), key.maskShare);
    }
}

TEST_F(ScalarTest, OrderMinusOneTimesGPlusGIsNeutral) {
    for (int i : {0, 1, 3, 9, 12}) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        const std::vector<DWORD> qMinusOne = Scalars()[2];
        for (DWORD method : Methods()) {
            Point r = NewPoint(ctx(), curve_), sum = NewPoint(ctx(), curve_);
            ASSERT_EQ(EllipticTabMultiple(ctx(), curve_, r.get(), nullptr, qMinusOne.data(), method), 1);
            ASSERT_EQ(AddElPoints_Common(ctx(), sum.get(), r.get(), curve_->basePoint, curve_, &work_), 1);
            EXPECT_NE(sum->infinity, 0) << method;
        }
    }
}

TEST_F(ScalarTest, FilledPointIsMultipliedInsteadOfTheBasePoint) {
    for (int i : {3, 11, 16}) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        auto scalars = Scalars();
        EcPoint p = Multiple(base_.get(), scalars[3]);
        Point affine = FromReference(ctx(), curve_, group_.get(), p.get(), bnCtx_.get());
        Point source = InForm(affine.get(), curve_->basePoint->form);
        EcPoint expected = Multiple(p.get(), scalars[4]);
        for (DWORD method : Methods()) {
            Point r = Copy(source.get());
            ASSERT_EQ(EllipticTabMultiple(ctx(), curve_, r.get(), nullptr, scalars[4].data(), method), 1);
            ExpectEqual(r.get(), expected.get(), "method " + std::to_string(method));
        }
    }
}

TEST_F(ScalarTest, LadderTakesThePointInEveryFormAndKeepsIt) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        TableCurve curve(ctx(), i, EllipticCurvesParams[i].params.form);
        ASSERT_NE(curve.get(), nullptr);
        if (curve->montBasePoint == nullptr) continue;
        SCOPED_TRACE(i);
        Begin(curve);
        auto scalars = Scalars();
        EcPoint p = Multiple(base_.get(), scalars[3]);
        Point affine = FromReference(ctx(), curve_, group_.get(), p.get(), bnCtx_.get());
        for (const auto &k : scalars) {
            EcPoint expected = Multiple(p.get(), k);
            for (DWORD form = 0; form <= EC_FORM_MONTGOMERY; ++form) {
                Point r = InForm(affine.get(), form);
                ASSERT_EQ(EllipticMultipleMontgomery(ctx(), curve_, r.get(), k.data(), 0), 1);
                if (!EC_POINT_is_at_infinity(group_.get(), expected.get())) {
                    EXPECT_EQ(r->form, form);
                }
                ExpectEqual(r.get(), expected.get(), "form " + std::to_string(form) + " k " + Hex(k.data(), 32));
            }
            // The same multiple through the table methods.
            Point viaTable = InForm(affine.get(), curve_->basePoint->form);
            ASSERT_EQ(EllipticTabMultiple(ctx(), curve_, viaTable.get(), nullptr, k.data(), EC_TAB_POWERS), 1);
            ExpectEqual(viaTable.get(), expected.get(), "table");
        }
        // x only: the Montgomery X and Z of the multiple.
        Point xOnly = InForm(affine.get(), EC_FORM_EDWARDS);
        ASSERT_EQ(EllipticMultipleMontgomery(ctx(), curve_, xOnly.get(), scalars[4].data(), 1), 1);
        EXPECT_EQ(xOnly->form, EC_FORM_MONTGOMERY);
        Point full = InForm(affine.get(), EC_FORM_MONTGOMERY);
        ASSERT_EQ(EllipticMultipleMontgomery(ctx(), curve_, full.get(), scalars[4].data(), 0), 1);
        Bn x1 = NewBn(), x2 = NewBn(), z = NewBn(), p1 = BnOf(curve_->p, 32);
        // X1·Z2 = X2·Z1 modulo p.
        Bn a = BnOf(xOnly->x, 32), b = BnOf(full->z, 32), c = BnOf(full->x, 32), d = BnOf(xOnly->z, 32);
        BN_mod_mul(x1.get(), a.get(), b.get(), p1.get(), bnCtx_.get());
        BN_mod_mul(x2.get(), c.get(), d.get(), p1.get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(x1.get(), x2.get()), 0);
    }
}

TEST_F(ScalarTest, ExtendedEdwardsBasePointGivesTablesWithTAndResultsInItsForm) {
    for (int i : {1, 13}) {
        SCOPED_TRACE(i);
        TableCurve curve(ctx(), i, EC_FORM_EDWARDS);
        ASSERT_NE(curve.get(), nullptr);
        Begin(curve);
        curve->basePoint->form = EC_FORM_EDWARDS_EXTENDED;
        ASSERT_EQ(GetEdwardsExtension(ctx(), curve_, curve->basePoint), 1);
        EXPECT_EQ(EllipticTabEntryBytes(curve_), 4 * curve_->len);
        auto k = Scalars()[3];
        EcPoint expected = Multiple(base_.get(), k);
        for (DWORD method : Methods()) {
            Tab tab(CreateEllipticTab(ctx(), &generator_.generator, curve_->basePoint, curve_, method),
                    TabDeleter{ctx()});
            ASSERT_NE(tab, nullptr);
            Point r = NewPoint(ctx(), curve_);
            ASSERT_EQ(EllipticTabMultiple(ctx(), curve_, r.get(), tab->data, k.data(), method), 1);
            EXPECT_EQ(r->form, EC_FORM_EDWARDS_EXTENDED);
            EXPECT_EQ(IsEllipticPoint_Common(ctx(), r.get(), curve_), 1) << "T agrees with X, Y and Z";
            ExpectEqual(r.get(), expected.get(), "method " + std::to_string(method));
        }
    }
}

TEST_F(ScalarTest, PowerTableOfA512BitCurveHoldsPowersOfTwoToTheEighth) {
    TableCurve curve(ctx(), 15, EC_FORM_WEIERSTRASS);
    ASSERT_NE(curve.get(), nullptr);
    Begin(curve);
    void *raw = nullptr;
    ASSERT_EQ(FTNAFInitTable(ctx(), curve_, curve_->basePoint, &raw, 8), 1);
    Buffer table(raw, TableBuffer{ctx()});
    const DWORD entry = EllipticTabEntryBytes(curve_);
    EXPECT_EQ(EllipticTabBytes(curve_, EC_TAB_POWERS), 65 * entry);
    for (DWORD i : {0u, 1u, 37u, 64u}) {
        Point p = NewPoint(ctx(), curve_);
        std::memcpy(p->x, static_cast<BYTE *>(raw) + i * entry, 64);
        std::memcpy(p->y, static_cast<BYTE *>(raw) + i * entry + 64, 64);
        std::memcpy(p->z, static_cast<BYTE *>(raw) + i * entry + 128, 64);
        Bn two = NewBn();
        BN_set_bit(two.get(), static_cast<int>(8 * i));
        EcPoint expected = Multiple(base_.get(), FromBn<DWORD>(two.get(), 17));
        ExpectEqual(p.get(), expected.get(), "entry " + std::to_string(i));
    }
}

TEST(PowerRecoding, AllOnesBecomesMinusOneThenTheCarry) {
    std::vector<DWORD> ones(16, 0xFFFFFFFFu);
    int8_t digits[EC_TAB_POWERS_ENTRIES];
    EXPECT_EQ(RecodePowers(ones.data(), 64, digits), 1);
    EXPECT_EQ(digits[0], -1);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(digits[i], 0) << i;
    EXPECT_EQ(digits[64], 1);
    // Radix 16: 0x78 = -8 - 8·16 + 1·256; 7 stays below half the radix.
    std::vector<DWORD> k(8, 0);
    k[0] = 0x78;
    EXPECT_EQ(RecodePowers(k.data(), 32, digits), 8);
    EXPECT_EQ(digits[0], -8);
    EXPECT_EQ(digits[1], -8);
    EXPECT_EQ(digits[2], 1);
    k[0] = 0x7;
    EXPECT_EQ(RecodePowers(k.data(), 32, digits), 7);
    EXPECT_EQ(digits[0], 7);
    EXPECT_EQ(digits[1], 0);
}

TEST_F(ScalarTest, RefusedMethodsAndExhaustedScratch) {
    TableCurve wide(ctx(), 15, EC_FORM_WEIERSTRASS);
    ASSERT_NE(wide.get(), nullptr);
    curve_ = wide.get();
    std::vector<DWORD> k(16, 0x12345678u);
    Point r = NewPoint(ctx(), wide.get());
    EXPECT_EQ(EllipticTabMultiple(ctx(), wide.get(), r.get(), nullptr, k.data(), EC_TAB_WINDOW), 0);
    EXPECT_EQ(EllipticTabMultiple(ctx(), wide.get(), r.get(), nullptr, k.data(), 4), 0);
    rSetLastError(ctx(), 0);
    EXPECT_EQ(CreateEllipticTMP4Tab(ctx(), nullptr, wide.get()), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), NTE_FAIL);
    EXPECT_EQ(CreateEllipticTab(ctx(), nullptr, wide->basePoint, wide.get(), EC_TAB_WINDOW), nullptr);
    void *table = reinterpret_cast<void *>(1);
    EXPECT_EQ(FTNAFInitTable(ctx(), wide.get(), nullptr, &table, 5), 0);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(CreateEllipticTabPublic(ctx(), nullptr, wide.get(), nullptr, EC_TAB_ODD), nullptr);

    // Without a Montgomery form the ladder refuses.
    Point p = Copy(wide->basePoint);
    EXPECT_EQ(EllipticMultipleMontgomery(ctx(), wide.get(), p.get(), k.data(), 0), 0);

    TableCurve curve(ctx(), 1, EC_FORM_EDWARDS);
    ASSERT_NE(curve.get(), nullptr);
    curve_ = curve.get();
    for (DWORD left : {0u, 1000u}) {
        auto hold = Exhaust(left);
        Point q = NewPoint(ctx(), curve_), m = Copy(curve_->basePoint);
        EXPECT_EQ(EllipticTabMultiple(ctx(), curve_, q.get(), nullptr, k.data(), EC_TAB_ODD), 0);
        EXPECT_EQ(EllipticMultipleMontgomery(ctx(), curve_, m.get(), k.data(), 0), 0);
        EXPECT_EQ(CreateEllipticTab(ctx(), nullptr, curve_->basePoint, curve_, EC_TAB_COMB), nullptr);
    }
}

}  // namespace
}  // namespace zt::math::testing
