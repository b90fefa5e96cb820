// Multi-precision integer basics: comparisons, carries, shifts and modular sums.
#include <winapi/errors.h>

#include "bn_support.h"
#include "math/mpint.h"

namespace zt::math::testing {
namespace {

using W64 = std::vector<uint64_t>;
using W32 = std::vector<DWORD>;

TEST(MpIntCompare, ComparisonsAndTests) {
    W64 a{5, 7}, b{5, 7}, c{4, 7};
    EXPECT_EQ(uCMP(a.data(), b.data(), 2), 0);
    EXPECT_EQ(uCMP(a.data(), c.data(), 2), 1);
    EXPECT_EQ(uCMP(c.data(), a.data(), 2), -1);
    EXPECT_EQ(uCMP(a.data(), c.data(), 0), 0);
    EXPECT_EQ(uCMP(a.data(), c.data(), -1), 0);

    W32 x{1, 2}, y{1, 3};
    EXPECT_EQ(ncmp(x.data(), y.data(), 3), 0);  // 3 units: one 32-bit word
    EXPECT_EQ(ncmp(x.data(), y.data(), 4), -1);

    W64 zero{0, 0, 0};
    EXPECT_EQ(find_last_nonzero64(zero.data(), 3), -1);
    EXPECT_EQ(n_is_zero64(zero.data(), 3), 1);
    EXPECT_EQ(n_is_zero64(a.data(), 0), 1);
    W32 z32{0, 0, 9};
    EXPECT_EQ(find_last_nonzero(z32.data(), 3), 2);
    EXPECT_EQ(n_is_zero(z32.data(), 4), 1);
    EXPECT_EQ(n_is_zero(z32.data(), 6), 0);
    EXPECT_EQ(FindHiBit64(1), 0);
    EXPECT_EQ(FindHiBit64(1ull << 63), 63);
    EXPECT_EQ(FindHiBit64(0), -1);
}

TEST(MpIntSteps, IncrementDecrementAndAssignment) {
    W64 ones{~0ull, ~0ull};
    EXPECT_EQ(incriment64(ones.data(), 2), 1);
    EXPECT_EQ(ones, (W64{0, 0}));
    EXPECT_EQ(decriment64(ones.data(), 2), 1);
    EXPECT_EQ(ones, (W64{~0ull, ~0ull}));
    W64 some{~0ull, 4};
    EXPECT_EQ(incriment64(some.data(), 2), 0);
    EXPECT_EQ(some, (W64{0, 5}));
    EXPECT_EQ(incriment64(some.data(), 0), 1);
    EXPECT_EQ(decriment64(some.data(), 0), 1);

    W64 out{9, 9, 9};
    nintassign64(out.data(), 7, 3);
    EXPECT_EQ(out, (W64{7, 0, 0}));
    W32 out32{9, 9, 9, 9};
    nintassign(out32.data(), 7, 6);  // three 32-bit words
    EXPECT_EQ(out32, (W32{7, 0, 0, 9}));
}

TEST(MpIntCarries, AddAndSubtractReportTheCarry) {
    W64 big{0, 2}, small{1, 1}, out(2);
    EXPECT_EQ(nsub_64(out.data(), big.data(), small.data(), 2), 0u);
    EXPECT_EQ(out, (W64{~0ull, 0}));
    EXPECT_EQ(nsub_64(out.data(), small.data(), big.data(), 2), 1u);
    EXPECT_EQ(out, (W64{1, ~0ull}));  // two's-complement wrap
    W64 ones{~0ull, ~0ull}, one{1, 0};
    EXPECT_EQ(nadd_64(out.data(), ones.data(), one.data(), 2), 1u);
    EXPECT_EQ(out, (W64{0, 0}));
    EXPECT_EQ(nadd0_64(ones.data(), one.data(), 0), 0u);
    // a + b with the incoming carry making an all-ones word wrap.
    W64 a{~0ull, ~0ull, 0}, b{1, 0, 0};
    EXPECT_EQ(nadd0_64(a.data(), b.data(), 3), 0u);
    EXPECT_EQ(a, (W64{0, 0, 1}));
    EXPECT_EQ(nsub0_64(a.data(), b.data(), 3), 0u);
    EXPECT_EQ(a, (W64{~0ull, ~0ull, 0}));

    W32 x{0xFFFFFFFF, 1}, y{1, 0}, o(2);
    EXPECT_EQ(nadd(o.data(), x.data(), y.data(), 4), 0u);
    EXPECT_EQ(o, (W32{0, 2}));
    EXPECT_EQ(nsub0(o.data(), x.data(), 4), 0u);
    EXPECT_EQ(o, (W32{1, 0}));
    EXPECT_EQ(nsub(o.data(), y.data(), x.data(), 4), 1u);
    EXPECT_EQ(nadd0(o.data(), x.data(), 4), 1u);
    EXPECT_EQ(o, (W32{1, 0}));
}

TEST(MpIntShift, ShiftLeftCarriesIntoTheExtraWords) {
    W32 in{0xC0000001}, out(3, 0xAA);
    ShiftLeft(out.data(), in.data(), 2, 1);
    EXPECT_EQ(out, (W32{4, 3, 0}));
    W32 inPlace{0x80000001, 0x80000000, 7, 7};
    ShiftLeft(inPlace.data(), inPlace.data(), 1, 2);
    EXPECT_EQ(inPlace, (W32{2, 1, 1, 0}));
    W32 copy(4, 0xAA);
    ShiftLeft(copy.data(), in.data(), 0, 1);
    EXPECT_EQ(copy, (W32{0xC0000001, 0, 0, 0xAA}));
}

TEST(MpIntMasks, WordWiseArithmeticHasNoCarries) {
    W32 a{0xFFFFFFFF, 5, 0x11}, b{1, 6, 0x22}, out(3, 0xEE);
    BigAdd(a.data(), b.data(), out.data(), 12);
    EXPECT_EQ(out, (W32{0, 11, 0x33}));
    BigSub(out.data(), b.data(), out.data(), 12);
    EXPECT_EQ(out, a);
    W32 partial(3, 0xEE);
    BigAdd(a.data(), b.data(), partial.data(), 6);
    EXPECT_EQ(partial, (W32{0, 0xEE, 0xEE}));

    std::vector<BYTE> x{1, 2, 3, 4, 5, 6}, y{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, z(6, 0);
    Excl_OR_Add(x.data(), y.data(), z.data(), 5);
    EXPECT_EQ(z, (std::vector<BYTE>{0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0}));
}

TEST(MpIntModular, AdditionAndSubtractionModP) {
    W32 p{7, 1}, a{3, 1}, b{4, 0}, out(2);
    EXPECT_EQ(AddModP_32bit(out.data(), a.data(), b.data(), p.data(), 2), 1);
    EXPECT_EQ(out, (W32{0, 0}));
    EXPECT_EQ(SubModP_32bit(out.data(), b.data(), a.data(), p.data(), 2), 1);
    EXPECT_EQ(out, (W32{8, 0}));  // 4 - (2^32 + 3) + p
    W32 pTop{5, 0xFFFFFFFF}, big{4, 0xFFFFFFFF}, sum(2);
    EXPECT_EQ(AddModP_32bit(sum.data(), big.data(), big.data(), pTop.data(), 2), 1);
    EXPECT_EQ(sum, (W32{3, 0xFFFFFFFF}));
    W64 p64{97}, x{3}, y{5}, o64(1);
    EXPECT_EQ(SubModP_64bit(o64.data(), x.data(), y.data(), p64.data(), 1), 1);
    EXPECT_EQ(o64[0], 95u);
    EXPECT_EQ(SubModP_64bit(o64.data(), x.data(), y.data(), p64.data(), 0), 1);

    WordSource source(7);
    BnCtx bn(BN_CTX_new());
    for (int count = 1; count <= 17; ++count) {
        auto mod = source.RandomNonZero<DWORD>(count);
        auto m = ToBn(mod);
        auto av = FromBn<DWORD>(ToBn(source.Random<DWORD>(count)).get(), count);
        auto bv = FromBn<DWORD>(ToBn(source.Random<DWORD>(count)).get(), count);
        auto ar = NewBn(), br = NewBn();
        BN_nnmod(ar.get(), ToBn(av).get(), m.get(), bn.get());
        BN_nnmod(br.get(), ToBn(bv).get(), m.get(), bn.get());
        av = FromBn<DWORD>(ar.get(), count);
        bv = FromBn<DWORD>(br.get(), count);
        W32 s(count), d(count);
        ASSERT_EQ(AddModP_32bit(s.data(), av.data(), bv.data(), mod.data(), count), 1);
        ASSERT_EQ(SubModP_32bit(d.data(), av.data(), bv.data(), mod.data(), count), 1);
        auto es = NewBn(), ed = NewBn();
        BN_mod_add(es.get(), ar.get(), br.get(), m.get(), bn.get());
        BN_mod_sub(ed.get(), ar.get(), br.get(), m.get(), bn.get());
        EXPECT_EQ(BN_cmp(ToBn(s).get(), es.get()), 0) << count;
        EXPECT_EQ(BN_cmp(ToBn(d).get(), ed.get()), 0) << count;
    }
}

class MpIntProducts : public ArenaTest {};

TEST_F(MpIntProducts, MultiplicationAndSquaringAgreeWithOpenSsl) {
    for (int countA : {1, 2, 3, 4, 5, 8, 9, 13, 16, 17, 32, 64}) {
        for (int countB : {1, 4, 7, 17}) {
            auto a = source_.Random<uint64_t>(countA), b = source_.Random<uint64_t>(countB);
            W64 out(countA + countB, 0xDEAD);
            nmul64(ctx(), out.data(), a.data(), b.data(), countA, countB);
            auto expected = NewBn();
            BN_mul(expected.get(), ToBn(a).get(), ToBn(b).get(), bnCtx_.get());
            EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0) << countA << "x" << countB;
        }
        auto a = source_.Random<uint64_t>(countA);
        W64 square(2 * countA);
        ASSERT_EQ(nsqr64(ctx(), square.data(), a.data(), countA), 1);
        auto expected = NewBn();
        BN_sqr(expected.get(), ToBn(a).get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(square).get(), expected.get()), 0) << countA;
        W64 inPlace = a;
        inPlace.resize(2 * countA);
        ASSERT_EQ(nsqr64(ctx(), inPlace.data(), inPlace.data(), countA), 1);
        EXPECT_EQ(inPlace, square);
    }
    W64 allOnes(9, ~0ull), square(18), t(19, 0);
    aSQR(t.data(), allOnes.data(), 9);
    ASSERT_EQ(nsqr64(ctx(), square.data(), allOnes.data(), 9), 1);
    EXPECT_EQ(W64(t.begin(), t.end() - 1), square);
    EXPECT_EQ(t.back(), 0u);
}

TEST_F(MpIntProducts, ThirtyTwoBitMultiplicationUpToItsRowLimit) {
    for (int wordsA : {1, 2, 7, 17, 63}) {
        for (int wordsB : {1, 3, 17, 40}) {
            auto a = source_.Random<DWORD>(wordsA), b = source_.Random<DWORD>(wordsB);
            W32 out(wordsA + wordsB, 0xDEAD);
            nmul(ctx(), out.data(), a.data(), b.data(), 2 * wordsA, 2 * wordsB);
            auto expected = NewBn();
            BN_mul(expected.get(), ToBn(a).get(), ToBn(b).get(), bnCtx_.get());
            EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0) << wordsA << "x" << wordsB;
        }
    }
    // 64 words would overrun the row buffer: refused with the bad-argument code, out untouched.
    auto a = source_.Random<DWORD>(64), b = source_.Random<DWORD>(2);
    W32 out(66, 0xDEAD);
    nmul(ctx(), out.data(), a.data(), b.data(), 128, 4);
    EXPECT_EQ(out, W32(66, 0xDEAD));
    EXPECT_EQ(ctx()->lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(MpIntProducts, ShortArenaLeavesTheOutputUntouched) {
    W64 a{1, 2, 3}, out(6, 0xDEAD);
    {
        auto hold = Exhaust(8 * 3);
        nmul64(ctx(), out.data(), a.data(), a.data(), 3, 3);
        EXPECT_EQ(out, W64(6, 0xDEAD));
        EXPECT_EQ(nsqr64(ctx(), out.data(), a.data(), 3), 0);
        EXPECT_EQ(out, W64(6, 0xDEAD));
        W32 a32{1, 2}, out32(4, 0xDEAD);
        nmul(ctx(), out32.data(), a32.data(), a32.data(), 4, 4);
        EXPECT_EQ(out32, W32(4, 0xDEAD));
    }
    _KV_CALL_CTX_ noArena = *ctx();
    noArena.arena = nullptr;
    EXPECT_EQ(nsqr64(&noArena, out.data(), a.data(), 3), 0);
    nmul64(&noArena, out.data(), a.data(), a.data(), 3, 3);
    EXPECT_EQ(out, W64(6, 0xDEAD));
}

}  // namespace
}  // namespace zt::math::testing
