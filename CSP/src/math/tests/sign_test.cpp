// Point checks, point decompression and the Jacobi symbol, checked against OpenSSL's BIGNUM and EC
// arithmetic over every curve of the table.
#include <set>

#include <gost/keymaterial.h>

#include "curve_support.h"
#include "math/curve_sign.h"
#include "math/mpint.h"
#include "test_generators.h"

namespace zt::math::testing {
namespace {

bool IsEdwardsEntry(int i) { return (ELLIPTIC_CURVES_EDWARDS_MASK >> i & 1u) != 0; }

class CheckTest : public ArenaTest {
protected:
    // Public key material holding a point as the key carriers keep it: X and Y in the key share, Z in the mask share.
    KeyMaterial *PublicKey(const EllipticPoint *point, const EllipticCurve *curve) {
        std::vector<BYTE> xy(2 * curve->len);
        std::memcpy(xy.data(), point->x, curve->len);
        std::memcpy(xy.data() + curve->len, point->y, curve->len);
        auto *key = static_cast<KeyMaterial *>(rAllocMemory(ctx(), sizeof(KeyMaterial), KV_POOL_DATA));
        std::memset(key, 0, sizeof(*key));
        key->keyShare = CreateDataBlob(ctx(), xy.data(), 2 * curve->len, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
        key->maskShare = CreateDataBlob(ctx(), point->z, curve->len, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
        key->maskType = KEY_MASK_MULGFQ;
        key->flags = static_cast<uint64_t>(point->form) << 9;
        CheckKeyMaterial(key);
        return key;
    }

    int Jacobi(const BIGNUM *a, const BIGNUM *n, DWORD len) {
        auto aw = WordsOf(a, len), nw = WordsOf(n, len);
        std::vector<uint64_t> work(len / 8);
        int symbol = 7;
        const int ok = JACOBYFn64(ctx(), nw.data(), static_cast<DWORD>(BN_num_bits(n)), aw.data(),
                                  static_cast<DWORD>(BN_num_bits(a)), &symbol, work.data(), len);
        return ok == 1 ? symbol : 7;
    }

    std::vector<BYTE> Compressed(const uint64_t *x, DWORD len, BYTE parity) {
        std::vector<BYTE> c(len + 1);
        std::memcpy(c.data(), x, len);
        c[len] = parity;
        return c;
    }

    int Restore(const EllipticCurve *curve, const std::vector<BYTE> &compressed, std::vector<BYTE> &out) {
        CRYPT_PARAMS params{};
        params.curve = const_cast<EllipticCurve *>(curve);
        out.assign(2 * curve->len, 0);
        return RestoreY(ctx(), generator_.get(), &params, compressed.data(),
                        static_cast<DWORD>(8 * compressed.size()), out.data());
    }

    std::unique_ptr<zt::random::testing::TestGenerator> generator_ = zt::random::testing::MakeDeterministicGenerator(3);
};

TEST_F(CheckTest, PublicKeyMaterialOnItsCurveInEveryForm) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        SCOPED_TRACE(EllipticCurvesParams[i].oidText);
        const DWORD form = IsEdwardsEntry(i) ? EllipticCurvesParams[i].params.form : EC_FORM_WEIERSTRASS;
        TableCurve curve(ctx(), i, form);
        ASSERT_NE(curve.get(), nullptr);
        KeyMaterial *good = PublicKey(curve->basePoint, curve.get());
        EXPECT_EQ(IsEllipticPKM(ctx(), good, curve.get()), 1);
        good->keyShare->data[curve->len] ^= 1;  // y changed: off the curve
        EXPECT_EQ(IsEllipticPKM(ctx(), good, curve.get()), 0);
        DestroyKeyMaterial(ctx(), good);
    }
    TableCurve curve(ctx(), 4, EC_FORM_WEIERSTRASS);
    EXPECT_EQ(IsEllipticPKM(ctx(), nullptr, curve.get()), 0);
}

TEST_F(CheckTest, JacobiSymbolAgreesWithReference) {
    for (DWORD len : {32u, 64u}) {
        for (int round = 0; round < 40; ++round) {
            auto nw = source_.OddModulus(len / 8);
            Bn n = ToBn(nw), a = NewBn();
            BN_rand_range(a.get(), n.get());
            if (BN_is_zero(a.get())) continue;
            // A common factor (symbol 0) is a failure here.
            const int expected = BN_kronecker(a.get(), n.get(), bnCtx_.get());
            EXPECT_EQ(Jacobi(a.get(), n.get(), len), expected == 0 ? 7 : expected);
        }
    }
    // A residue, a non-residue and 1 modulo a curve prime.
    TableCurve curve(ctx(), 4, EC_FORM_WEIERSTRASS);
    Bn p = BnOf(curve->p, 32), a = NewBn(), square = NewBn();
    BN_set_word(a.get(), 12345);
    BN_mod_sqr(square.get(), a.get(), p.get(), bnCtx_.get());
    EXPECT_EQ(Jacobi(square.get(), p.get(), 32), 1);
    BN_sub(square.get(), p.get(), square.get());  // -1 is a non-residue for p = 3 mod 4
    EXPECT_EQ(Jacobi(square.get(), p.get(), 32), -1);
    EXPECT_EQ(Jacobi(BN_value_one(), p.get(), 32), 1);
}

TEST_F(CheckTest, JacobiSymbolRejectsWhatItCannotCompute) {
    struct Case {
        uint64_t a, n;
    } cases[] = {{6, 15}, {21, 35}, {3, 16}, {0, 15}, {15, 15}, {17, 15}};
    for (const Case &c : cases) {
        Bn a = NewBn(), n = NewBn();
        BN_set_word(a.get(), c.a);
        BN_set_word(n.get(), c.n);
        EXPECT_EQ(Jacobi(a.get(), n.get(), 32), 7) << c.a << "/" << c.n;
    }
}

// Every Weierstrass curve of the table, so every residue class of p it holds: 3 mod 4 (GOST and tc26 sets),
// 5 mod 8 (p = 2^255 - 19) and 1 mod 8 (P-224, through Tonelli-Shanks).
TEST_F(CheckTest, RestoreYForEveryCurveAndBothParities) {
    std::set<uint64_t> classes;
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        if (IsEdwardsEntry(i)) continue;
        SCOPED_TRACE(EllipticCurvesParams[i].oidText);
        TableCurve curve(ctx(), i, EC_FORM_WEIERSTRASS);
        ASSERT_NE(curve.get(), nullptr);
        const DWORD len = curve->len;
        classes.insert(curve->p[0] & 7);
        EcGroup group = ReferenceGroup(curve.get(), bnCtx_.get());
        EcPoint g = ToReference(curve.get(), group.get(), curve->basePoint->x, curve->basePoint->y, bnCtx_.get());
        EcPoint point(EC_POINT_new(group.get()));
        Bn k = NewBn();
        BN_set_word(k.get(), 0x1234567u + i);
        EC_POINT_mul(group.get(), point.get(), nullptr, g.get(), k.get(), bnCtx_.get());
        Point known = FromReference(ctx(), curve.get(), group.get(), point.get(), bnCtx_.get());

        Bn p = BnOf(curve->p, len), y = BnOf(known->y, len), otherY = NewBn();
        BN_sub(otherY.get(), p.get(), y.get());
        const BYTE ownParity = static_cast<BYTE>(2 + (known->y[0] & 1));
        std::vector<BYTE> out;
        ASSERT_EQ(Restore(curve.get(), Compressed(known->x, len, ownParity), out), 1);
        EXPECT_EQ(Hex(out.data(), len), Hex(known->x, len));
        EXPECT_EQ(Hex(out.data() + len, len), Hex(known->y, len));
        ASSERT_EQ(Restore(curve.get(), Compressed(known->x, len, static_cast<BYTE>(ownParity ^ 1)), out), 1);
        EXPECT_EQ(BN_cmp(BnOf(out.data() + len, len).get(), otherY.get()), 0);
        ExpectArenaRestored();
    }
    EXPECT_EQ(classes.count(5), 1u);
    EXPECT_EQ(classes.count(1), 1u);
    EXPECT_TRUE(classes.count(3) + classes.count(7) > 0);
}

TEST_F(CheckTest, RestoreYRefusesBadInput) {
    for (int index : {4, 2, 20}) {  // p = 3 mod 4, 5 mod 8 and 1 mod 8
        SCOPED_TRACE(EllipticCurvesParams[index].oidText);
        TableCurve curve(ctx(), index, EC_FORM_WEIERSTRASS);
        const DWORD len = curve->len;
        std::vector<BYTE> out;
        EXPECT_EQ(Restore(curve.get(), Compressed(curve->basePoint->x, len, 4), out), 0);
        EXPECT_EQ(Restore(curve.get(), Compressed(curve->basePoint->x, len, 0), out), 0);
        EXPECT_EQ(Restore(curve.get(), Compressed(curve->p, len, 2), out), 0);  // x = p is outside the field

        // An x whose right-hand side is a non-residue, and one whose right-hand side is zero, name no point.
        Bn p = BnOf(curve->p, len), a = WeierstrassA(curve.get()), b = BnOf(curve->b, len);
        Bn x = NewBn(), f = NewBn(), t = NewBn();
        for (BN_set_word(x.get(), 1);; BN_add_word(x.get(), 1)) {
            BN_mod_sqr(f.get(), x.get(), p.get(), bnCtx_.get());
            BN_mod_add(f.get(), f.get(), a.get(), p.get(), bnCtx_.get());
            BN_mod_mul(f.get(), f.get(), x.get(), p.get(), bnCtx_.get());
            BN_mod_add(f.get(), f.get(), b.get(), p.get(), bnCtx_.get());
            if (BN_kronecker(f.get(), p.get(), bnCtx_.get()) == -1) break;
        }
        auto xw = WordsOf(x.get(), len);
        EXPECT_EQ(Restore(curve.get(), Compressed(xw.data(), len, 2), out), 0);
        EXPECT_EQ(n_is_zero64(reinterpret_cast<uint64_t *>(out.data() + len), static_cast<int>(len / 8)), 1);

        // Exactly x and the parity byte: a shorter or longer input is refused.
        auto c = Compressed(curve->basePoint->x, len, 2);
        CRYPT_PARAMS params{};
        params.curve = curve.get();
        out.assign(2 * len, 0);
        EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * len, out.data()), 0);
        EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * (len + 1) - 4, out.data()), 0);
        EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * (len + 1), nullptr), 0);
    }
}

TEST_F(CheckTest, RestoreYOnTonelliShanksCurveNeedsAGenerator) {
    TableCurve curve(ctx(), 20, EC_FORM_WEIERSTRASS);  // P-224
    ASSERT_EQ(curve->p[0] & 7, 1u);
    auto c = Compressed(curve->basePoint->x, curve->len, 2);
    CRYPT_PARAMS params{};
    params.curve = curve.get();
    std::vector<BYTE> out(2 * curve->len);
    EXPECT_EQ(RestoreY(ctx(), nullptr, &params, c.data(), 8 * (curve->len + 1), out.data()), 0);
    generator_->failing = true;
    EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * (curve->len + 1), out.data()), 0);
}

}  // namespace
}  // namespace zt::math::testing

