// Montgomery multiplication and reduction against OpenSSL.
#include <winapi/errors.h>

#include "bn_support.h"
#include "math/montgomery.h"

namespace zt::math::testing {
namespace {

using W64 = std::vector<uint64_t>;
using W32 = std::vector<DWORD>;

// -m^-1 mod 2^64 by Newton's iteration.
uint64_t MontgomeryConstant(uint64_t m0) {
    uint64_t inverse = m0;
    for (int i = 0; i < 6; ++i) inverse *= 2 - m0 * inverse;
    return 0 - inverse;
}

class Montgomery : public ArenaTest {
protected:
    W64 Reduced(const W64 &value, const W64 &m) {
        auto r = NewBn();
        BN_nnmod(r.get(), ToBn(value).get(), ToBn(m).get(), bnCtx_.get());
        return FromBn<uint64_t>(r.get(), m.size());
    }
    Bn MulMod(const W64 &a, const W64 &b, const W64 &m) {
        auto r = NewBn();
        BN_mod_mul(r.get(), ToBn(a).get(), ToBn(b).get(), ToBn(m).get(), bnCtx_.get());
        return r;
    }
    // R^k mod m with R = 2^(64 n).
    Bn PowerOfR(int n, int k, const W64 &m) {
        auto r = NewBn();
        BN_set_bit(r.get(), 64 * n * k);
        BN_nnmod(r.get(), r.get(), ToBn(m).get(), bnCtx_.get());
        return r;
    }
    // Results of Montgomery operations lie in 0..m, m standing for 0.
    void ExpectMontgomeryResult(const W64 &out, const BIGNUM *expected, const W64 &m) {
        auto value = ToBn(out);
        if (BN_cmp(value.get(), ToBn(m).get()) == 0) BN_zero(value.get());
        EXPECT_EQ(BN_cmp(value.get(), expected), 0) << m.size();
    }
};

TEST_F(Montgomery, ModularMultiplicationAgreesWithOpenSsl) {
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 24, 32}) {
        for (int round = 0; round < 3; ++round) {
            W64 m = source_.RandomNonZero<uint64_t>(n);
            W64 a = source_.Random<uint64_t>(n), b = source_.Random<uint64_t>(n), out(n);
            ASSERT_EQ(mmul64(ctx(), out.data(), a.data(), b.data(), m.data(), n), 1) << n;
            EXPECT_EQ(BN_cmp(ToBn(out).get(), MulMod(a, b, m).get()), 0) << n;

            if (n <= 15) {
                W32 a32(2 * n), b32(2 * n), m32(2 * n), out32(2 * n);
                std::memcpy(a32.data(), a.data(), 8 * n);
                std::memcpy(b32.data(), b.data(), 8 * n);
                std::memcpy(m32.data(), m.data(), 8 * n);
                ASSERT_EQ(mmul(ctx(), out32.data(), a32.data(), b32.data(), m32.data(), 4 * n), 1) << n;
                EXPECT_EQ(BN_cmp(ToBn(out32).get(), MulMod(a, b, m).get()), 0) << n;
            }
        }
    }
}

TEST_F(Montgomery, ModularMultiplicationEdgeCases) {
    W64 m = source_.OddModulus(4), mMinus1 = m, zero(4, 0), out(4);
    mMinus1[0] -= 1;
    ASSERT_EQ(mmul64(ctx(), out.data(), mMinus1.data(), mMinus1.data(), m.data(), 4), 1);
    EXPECT_EQ(out, (W64{1, 0, 0, 0}));
    ASSERT_EQ(mmul64(ctx(), out.data(), mMinus1.data(), zero.data(), m.data(), 4), 1);
    EXPECT_EQ(out, zero);
    W32 a32{1, 2, 3}, m32{5, 6, 7}, out32(3);
    EXPECT_EQ(mmul(ctx(), out32.data(), a32.data(), a32.data(), m32.data(), 5), 0);
    {
        auto hold = Exhaust(8);
        EXPECT_EQ(mmul64(ctx(), out.data(), mMinus1.data(), mMinus1.data(), m.data(), 4), 0);
    }
    _KV_CALL_CTX_ noArena = *ctx();
    noArena.arena = nullptr;
    EXPECT_EQ(mmul64(&noArena, out.data(), mMinus1.data(), mMinus1.data(), m.data(), 4), 0);
}

TEST_F(Montgomery, WordMultiplicationModP) {
    for (int n = 1; n <= 17; ++n) {
        W32 m = source_.RandomNonZero<DWORD>(n), a = source_.Random<DWORD>(n), w{static_cast<DWORD>(source_.Next())};
        W32 out(n);
        ASSERT_EQ(MultModP_DWC(ctx(), out.data(), a.data(), w.data(), m.data(), n), 1) << n;
        auto expected = NewBn();
        BN_mod_mul(expected.get(), ToBn(a).get(), ToBn(w).get(), ToBn(m).get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0) << n;
    }
    W32 a(18, 1), w{3}, m(18, 5), out(18);
    EXPECT_EQ(MultModP_DWC(ctx(), out.data(), a.data(), w.data(), m.data(), 18), 0);
    EXPECT_EQ(ctx()->lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Montgomery, ReductionAndNormalisationAgreeWithOpenSsl) {
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 32, 64}) {
        W64 m = source_.OddModulus(n);
        const uint64_t mPrime = MontgomeryConstant(m[0]);
        W64 a = Reduced(source_.Random<uint64_t>(n), m), b = Reduced(source_.Random<uint64_t>(n), m), out(n);
        auto rInverse = NewBn();
        BN_mod_inverse(rInverse.get(), PowerOfR(n, 1, m).get(), ToBn(m).get(), bnCtx_.get());

        ASSERT_EQ(nmul_mont_reduce64(ctx(), out.data(), a.data(), b.data(), m.data(), n, mPrime), 1);
        auto expected = MulMod(a, b, m);
        BN_mod_mul(expected.get(), expected.get(), rInverse.get(), ToBn(m).get(), bnCtx_.get());
        ExpectMontgomeryResult(out, expected.get(), m);

        ASSERT_EQ(nsqr_mont_reduce64(ctx(), out.data(), a.data(), m.data(), n, mPrime), 1);
        expected = MulMod(a, a, m);
        BN_mod_mul(expected.get(), expected.get(), rInverse.get(), ToBn(m).get(), bnCtx_.get());
        ExpectMontgomeryResult(out, expected.get(), m);

        W64 shortValue = a;
        ASSERT_EQ(montgomery_reduce_short64(ctx(), shortValue.data(), m.data(), n, mPrime), 1);
        expected = NewBn();
        BN_mod_mul(expected.get(), ToBn(a).get(), rInverse.get(), ToBn(m).get(), bnCtx_.get());
        ExpectMontgomeryResult(shortValue, expected.get(), m);

        W64 r(n);
        ASSERT_EQ(montgomery_calc_normalization64(ctx(), r.data(), m.data(), n), 1);
        ExpectMontgomeryResult(r, PowerOfR(n, 1, m).get(), m);

        // Into Montgomery form with R^2 mod m and back.
        W64 r2 = FromBn<uint64_t>(PowerOfR(n, 2, m).get(), n), form(n);
        ASSERT_EQ(nmul_mont_reduce64(ctx(), form.data(), a.data(), r2.data(), m.data(), n, mPrime), 1);
        ASSERT_EQ(montgomery_reduce_short64(ctx(), form.data(), m.data(), n, mPrime), 1);
        ExpectMontgomeryResult(form, ToBn(a).get(), m);
    }
}

TEST_F(Montgomery, NormalisationOfSmallModuli) {
    W64 one{1000003}, out(1);
    ASSERT_EQ(montgomery_calc_normalization64(ctx(), out.data(), one.data(), 1), 1);
    EXPECT_EQ(out[0], static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) % 1000003));
    W64 two{0x1234567, 1}, out2(2);
    ASSERT_EQ(montgomery_calc_normalization64(ctx(), out2.data(), two.data(), 2), 1);
    ExpectMontgomeryResult(out2, PowerOfR(2, 1, two).get(), two);
}

TEST_F(Montgomery, MontgomeryOperationsFailWithoutArena) {
    W64 m{0xFFFFFFFFFFFFFFC5ull, 7}, a{1, 2}, out(2);
    _KV_CALL_CTX_ noArena = *ctx();
    noArena.arena = nullptr;
    const uint64_t mPrime = MontgomeryConstant(m[0]);
    EXPECT_EQ(nmul_mont_reduce64(&noArena, out.data(), a.data(), a.data(), m.data(), 2, mPrime), 0);
    EXPECT_EQ(nsqr_mont_reduce64(&noArena, out.data(), a.data(), m.data(), 2, mPrime), 0);
    EXPECT_EQ(montgomery_reduce_short64(&noArena, a.data(), m.data(), 2, mPrime), 0);
    EXPECT_EQ(montgomery_calc_normalization64(&noArena, out.data(), m.data(), 2), 0);
    auto hold = Exhaust(8 * 5 + 8);  // the frame fits, the product row does not
    EXPECT_EQ(nmul_mont_reduce64(ctx(), out.data(), a.data(), a.data(), m.data(), 2, mPrime), 0);
}

class Exponentiation : public Montgomery {
protected:
    void CheckPower(const W64 &x, const W64 &e, const W64 &m) {
        const int n = static_cast<int>(m.size());
        W64 out(n);
        ASSERT_EQ(big_cpow64(ctx(), out.data(), x.data(), e.data(), m.data(), static_cast<int>(e.size()), n), 1);
        auto expected = NewBn();
        BN_mod_exp(expected.get(), ToBn(x).get(), ToBn(e).get(), ToBn(m).get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0) << n << " words, exponent " << e.size();
        ExpectArenaRestored();
    }
};

TEST_F(Exponentiation, RandomOperandsAgreeWithOpenSsl) {
    for (int n = 1; n <= 17; ++n) {
        W64 m = source_.RandomNonZero<uint64_t>(n);
        for (int exponentLength : {1, 2, n}) {
            CheckPower(Reduced(source_.Random<uint64_t>(n), m), source_.Random<uint64_t>(exponentLength), m);
        }
    }
}

TEST_F(Exponentiation, ExponentShapes) {
    W64 m = source_.OddModulus(4), x = Reduced(source_.Random<uint64_t>(4), m);
    for (const W64 &e : {W64{1}, W64{16}, W64{0}, W64{~0ull}, W64{31}, W64{0x1F0}, W64{0, 1}, W64{}})
        CheckPower(x, e, m);
    W64 out(4);
    ASSERT_EQ(big_cpow64(ctx(), out.data(), x.data(), nullptr, m.data(), 0, 4), 1);
    EXPECT_EQ(out, (W64{1, 0, 0, 0}));
}

TEST_F(Exponentiation, RefusesZeroModulusAndTooLongModuli) {
    W64 zero(4, 0), x{3, 0, 0, 0}, e{5}, out(4);
    EXPECT_EQ(big_cpow64(ctx(), out.data(), x.data(), e.data(), zero.data(), 1, 4), 0);
    ExpectArenaRestored();
    W64 big(18, 7), x18(18, 1), out18(18);
    EXPECT_EQ(big_cpow64(ctx(), out18.data(), x18.data(), e.data(), big.data(), 1, 18), 0);
    EXPECT_EQ(ctx()->lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto hold = Exhaust(2176 + 8);  // the table fits, the multiplications do not
    W64 m = source_.OddModulus(4);
    EXPECT_EQ(big_cpow64(ctx(), out.data(), x.data(), e.data(), m.data(), 1, 4), 0);
}

}  // namespace
}  // namespace zt::math::testing
