// Long division against OpenSSL and on the edges of its normalisation.
#include <winapi/errors.h>

#include "bn_support.h"
#include "math/division.h"

namespace zt::math::testing {
namespace {

using W64 = std::vector<uint64_t>;
using W32 = std::vector<DWORD>;

class Division : public ArenaTest {
protected:
    // Divides with both divisions where their limits allow and checks against BN_div.
    void CheckAgainstOpenSsl(const W64 &u, const W64 &v) {
        auto q = NewBn(), r = NewBn();
        ASSERT_EQ(BN_div(q.get(), r.get(), ToBn(u).get(), ToBn(v).get(), bnCtx_.get()), 1);
        const int N = static_cast<int>(u.size()), D = static_cast<int>(v.size());
        W64 quotient(N, 0xDEAD), remainder(D, 0xDEAD);
        ASSERT_EQ(ndiv64(ctx(), quotient.data(), remainder.data(), u.data(), v.data(), N, N, D), 1);
        EXPECT_EQ(BN_cmp(ToBn(quotient).get(), q.get()), 0) << N << "/" << D;
        EXPECT_EQ(BN_cmp(ToBn(remainder).get(), r.get()), 0) << N << "/" << D;
        ExpectArenaRestored();

        if (2 * N <= 62 && 2 * D <= 32) {
            W32 u32(2 * N), v32(2 * D), q32(2 * N, 0xDEAD), r32(2 * D, 0xDEAD);
            std::memcpy(u32.data(), u.data(), 8 * N);
            std::memcpy(v32.data(), v.data(), 8 * D);
            const bool fits = BN_num_bits(q.get()) <= 34 * 32 || BN_num_bits(ToBn(v).get()) <= 32;
            int ok = nt_div32(ctx(), q32.data(), r32.data(), u32.data(), v32.data(), 4 * N, 4 * N, 4 * D);
            if (fits) {
                ASSERT_EQ(ok, 1) << N << "/" << D;
                EXPECT_EQ(BN_cmp(ToBn(q32).get(), q.get()), 0) << N << "/" << D;
                EXPECT_EQ(BN_cmp(ToBn(r32).get(), r.get()), 0) << N << "/" << D;
            }
            ExpectArenaRestored();
        }
    }
};

TEST_F(Division, RandomOperandsAgreeWithOpenSsl) {
    for (int D = 1; D <= 17; ++D) {
        for (int N : {D, D + 1, D + 3, 2 * D, 2 * D + 1, 34}) {
            for (int round = 0; round < 4; ++round) {
                CheckAgainstOpenSsl(source_.Random<uint64_t>(N), source_.RandomNonZero<uint64_t>(D));
            }
        }
    }
    for (int D : {32, 64}) CheckAgainstOpenSsl(source_.Random<uint64_t>(2 * D), source_.RandomNonZero<uint64_t>(D));
}

TEST_F(Division, TopWordShapesAndKnownAnswers) {
    // Divisor whose top word is 1 (a 63-bit shift) and one whose top bit is set (no shift).
    CheckAgainstOpenSsl(W64{5, 9, 7, 3}, W64{12345, 1});
    CheckAgainstOpenSsl(W64{5, 9, 7, 3}, W64{12345, 1ull << 63});
    CheckAgainstOpenSsl(W64{0, 0, 0, 1ull << 63}, W64{~0ull, ~0ull, 1ull << 63});
    CheckAgainstOpenSsl(W64{~0ull, ~0ull, ~0ull, ~0ull - 1}, W64{~0ull, ~0ull});
    // Dividends whose top words meet a normalised divisor's: the top steps take V off before the schoolbook loop.
    constexpr uint64_t kTopBit = 1ull << 63;
    CheckAgainstOpenSsl(W64{0, 0, kTopBit}, W64{~0ull, kTopBit});
    CheckAgainstOpenSsl(W64{7, kTopBit + 1, 2, kTopBit}, W64{2, kTopBit});
    CheckAgainstOpenSsl(W64{1, kTopBit, 1, kTopBit}, W64{1, kTopBit});
    CheckAgainstOpenSsl(W64{5, 0, ~0ull, ~0ull}, W64{~0ull, ~0ull, ~0ull});

    W64 u{~0ull, ~0ull}, v{~0ull}, q(2), r(1);
    ASSERT_EQ(ndiv64(ctx(), q.data(), r.data(), u.data(), v.data(), 2, 2, 1), 1);
    EXPECT_EQ(q, (W64{1, 1}));
    EXPECT_EQ(r, (W64{0}));
}

// One top step of the running remainder. The expected remainders and counters were worked out with Python
// integers from the rule the step keeps: R' = R - V * B^(t-d) when the window is at least V (repeated below while
// it equals V), else R' = R - V * B^(t-d) + m * V * B^(t-d-1) with the least m that keeps R' >= 0; the counters
// hold what came off, so R = R' + V * sum(counter[k] * B^k).
template <class W, class C>
struct TopStepCase {
    const char *name;
    std::vector<W> remainder, divisor;
    int divisorTop;
    std::vector<W> expectedRemainder;
    std::vector<C> expectedCounters;
    int expectedTop;
};

template <class W, class C, class Step>
void CheckTopSteps(const std::vector<TopStepCase<W, C>> &cases, Step step) {
    for (const auto &c : cases) {
        std::vector<W> r = c.remainder;
        std::vector<C> counters(r.size(), 0);
        int top = static_cast<int>(r.size()) - 1;
        step(r.data(), c.divisor.data(), counters.data(), &top, c.divisorTop);
        EXPECT_EQ(r, c.expectedRemainder) << c.name;
        EXPECT_EQ(counters, c.expectedCounters) << c.name;
        EXPECT_EQ(top, c.expectedTop) << c.name;
    }
}

TEST(TopStep, ThirtyTwoAndSixtyFourBitStepsAgreeWithBigIntegers) {
    const std::vector<TopStepCase<DWORD, int32_t>> cases32 = {
        {"window above the divisor",
         {0x00000005, 0x90000000, 0x80000001},
         {0x00000001, 0x80000000},
         1,
         {0x00000005, 0x8FFFFFFF, 0x00000001},
         {0, 1, 0},
         2},
        {"window equal, then above below it",
         {0x00000007, 0x80000001, 0x00000002, 0x80000000},
         {0x00000002, 0x80000000},
         1,
         {0x00000005, 0x00000001, 0x00000000, 0x00000000},
         {1, 0, 1, 0},
         1},
        {"top word 0x80000000, two add-backs",
         {0x00000000, 0x00000000, 0x80000000},
         {0xFFFFFFFF, 0x80000000},
         1,
         {0xFFFFFFFE, 0x00000002, 0x00000000},
         {-2, 1, 0},
         1},
        {"window equal all the way down",
         {0x00000001, 0x80000000, 0x00000001, 0x80000000},
         {0x00000001, 0x80000000},
         1,
         {0x00000000, 0x00000000, 0x00000000, 0x00000000},
         {1, 0, 1, 0},
         -1},
        {"same top word, lower words smaller",
         {0x00000009, 0x00000004, 0x80000000},
         {0x00000005, 0x80000000},
         1,
         {0x0000000E, 0x7FFFFFFF, 0x00000000},
         {-1, 1, 0},
         1},
        {"top word 0xFFFFFFFF, lower words smaller",
         {0xFFFFFFFF, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF},
         {0x00000000, 0x00000001, 0xFFFFFFFF},
         2,
         {0xFFFFFFFF, 0x00000000, 0xFFFFFFFE, 0x00000000},
         {0, 1, 0, 0},
         2},
        {"top word 0xFFFFFFFF, add-back one word lower",
         {0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF},
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
         2,
         {0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000000},
         {-1, 1, 0, 0},
         0},
        {"smaller with the top at the divisor's index",
         {0x00000003, 0x80000000, 0x00000000},
         {0x00000004, 0x80000000},
         1,
         {0x00000003, 0x80000000, 0x00000000},
         {0, 0, 0},
         1},
        {"remainder below the divisor's length",
         {0xFFFFFFFF, 0x00000000, 0x00000000},
         {0x00000000, 0x80000000},
         1,
         {0xFFFFFFFF, 0x00000000, 0x00000000},
         {0, 0, 0},
         0},
        {"zero words above the window are skipped",
         {0x00000000, 0x00000006, 0x80000002, 0x00000000, 0x00000000},
         {0x00000005, 0x80000001},
         1,
         {0x00000000, 0x00000001, 0x00000001, 0x00000000, 0x00000000},
         {0, 1, 0, 0, 0},
         2},
    };
    CheckTopSteps(cases32, ReduseCom);
    const std::vector<TopStepCase<uint64_t, int64_t>> cases64 = {
        {"top bit only, two add-backs",
         {0x0000000000000000ull, 0x0000000000000000ull, 0x8000000000000000ull},
         {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull},
         1,
         {0xFFFFFFFFFFFFFFFEull, 0x0000000000000002ull, 0x0000000000000000ull},
         {-2, 1, 0},
         1},
        {"window above the divisor",
         {0x0000000000000005ull, 0x8000000000000009ull, 0x8000000000000001ull},
         {0x0000000000000001ull, 0x8000000000000000ull},
         1,
         {0x0000000000000005ull, 0x8000000000000008ull, 0x0000000000000001ull},
         {0, 1, 0},
         2},
        {"same top word, lower words smaller",
         {0x0000000000000009ull, 0x0000000000000004ull, 0x8000000000000000ull},
         {0x0000000000000005ull, 0x8000000000000000ull},
         1,
         {0x000000000000000Eull, 0x7FFFFFFFFFFFFFFFull, 0x0000000000000000ull},
         {-1, 1, 0},
         1},
        {"top word all ones, add-back one word lower",
         {0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull, 0xFFFFFFFFFFFFFFFFull},
         {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
         2,
         {0xFFFFFFFFFFFFFFFFull, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull},
         {-1, 1, 0, 0},
         0},
        {"window equal all the way down",
         {0x0000000000000001ull, 0x8000000000000000ull, 0x0000000000000001ull, 0x8000000000000000ull},
         {0x0000000000000001ull, 0x8000000000000000ull},
         1,
         {0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull},
         {1, 0, 1, 0},
         -1},
    };
    CheckTopSteps(cases64, ReduseCom64);
}

TEST_F(Division, DividendEqualToAndBelowTheDivisor) {
    W64 v{7, 9, 0}, q(3, 0xDEAD), r(3, 0xDEAD);
    ASSERT_EQ(ndiv64(ctx(), q.data(), r.data(), v.data(), v.data(), 3, 3, 3), 1);
    EXPECT_EQ(q, (W64{1, 0, 0}));
    EXPECT_EQ(r, (W64{0, 0, 0}));

    W64 below{6, 9}, q2(2, 0xDEAD), r2(3, 0xDEAD);
    ASSERT_EQ(ndiv64(ctx(), q2.data(), r2.data(), below.data(), v.data(), 2, 2, 3), 1);
    EXPECT_EQ(q2, (W64{0, 0}));
    EXPECT_EQ(r2, (W64{6, 9, 0}));

    W32 v32{7, 9}, below32{6, 9}, q32(2, 0xDEAD), r32(2, 0xDEAD);
    ASSERT_EQ(nt_div32(ctx(), q32.data(), r32.data(), below32.data(), v32.data(), 4, 4, 4), 1);
    EXPECT_EQ(q32, (W32{0, 0}));
    EXPECT_EQ(r32, below32);
}

TEST_F(Division, OneWordModulusClearsTheUpperRemainderWords) {
    W64 u{100}, v{7, 0, 0}, r(3, 0xDEAD);
    ASSERT_EQ(ndiv64(ctx(), nullptr, r.data(), u.data(), v.data(), 0, 1, 3), 1);
    EXPECT_EQ(r, (W64{2, 0, 0}));
}

TEST_F(Division, ZeroOperands) {
    W64 zero{0, 0}, v{3, 0}, q(2, 0xDEAD), r(2, 0xDEAD);
    EXPECT_EQ(ndiv64(ctx(), q.data(), r.data(), v.data(), zero.data(), 2, 2, 2), 0);
    ASSERT_EQ(ndiv64(ctx(), q.data(), r.data(), zero.data(), v.data(), 2, 2, 2), 1);
    EXPECT_EQ(q, (W64{0, 0}));
    EXPECT_EQ(r, (W64{0, 0}));
    W32 zero32{0, 0}, v32{3, 0}, r32(2, 0xDEAD);
    EXPECT_EQ(nt_div32(ctx(), nullptr, r32.data(), v32.data(), zero32.data(), 0, 4, 4), 0);
    EXPECT_EQ(r32, (W32{0, 0}));
}

TEST_F(Division, QuotientCapacityOneWordShortFailsAndLeavesTheRemainder) {
    W64 u{1, 2, 3, 4}, v{5, 6}, q(2), r(2, 0xDEAD);
    EXPECT_EQ(ndiv64(ctx(), q.data(), r.data(), u.data(), v.data(), 2, 4, 2), 0);
    EXPECT_EQ(r, W64(2, 0xDEAD));
    W64 q1(3), r1(1, 0xDEAD), v1{5};
    EXPECT_EQ(ndiv64(ctx(), q1.data(), r1.data(), u.data(), v1.data(), 3, 4, 1), 0);
    EXPECT_EQ(r1, W64(1, 0xDEAD));
}

TEST_F(Division, ExhaustedArenaFallsBackToTheAllocator) {
    W64 u = source_.Random<uint64_t>(10), v = source_.RandomNonZero<uint64_t>(3), q(10), r(3);
    auto expectedQ = NewBn(), expectedR = NewBn();
    BN_div(expectedQ.get(), expectedR.get(), ToBn(u).get(), ToBn(v).get(), bnCtx_.get());
    auto hold = Exhaust(16);
    const DWORD before = call_.freeBytes();
    ASSERT_EQ(ndiv64(ctx(), q.data(), r.data(), u.data(), v.data(), 10, 10, 3), 1);
    EXPECT_EQ(call_.freeBytes(), before);
    EXPECT_EQ(BN_cmp(ToBn(q).get(), expectedQ.get()), 0);
    EXPECT_EQ(BN_cmp(ToBn(r).get(), expectedR.get()), 0);

    _KV_CALL_CTX_ noArena = *ctx();
    noArena.arena = nullptr;
    ASSERT_EQ(ndiv64(&noArena, q.data(), r.data(), u.data(), v.data(), 10, 10, 3), 1);
    EXPECT_EQ(BN_cmp(ToBn(r).get(), expectedR.get()), 0);
    W32 u32{5, 6}, v32{3, 0}, r32(2);
    EXPECT_EQ(nt_div32(&noArena, nullptr, r32.data(), u32.data(), v32.data(), 0, 4, 4), 0);
}

TEST_F(Division, RemainderWrittenOverTheDividend) {
    for (int words : {2, 6, 12}) {
        W64 u = source_.Random<uint64_t>(words), v = source_.RandomNonZero<uint64_t>(words / 2);
        auto expected = NewBn();
        BN_mod(expected.get(), ToBn(u).get(), ToBn(v).get(), bnCtx_.get());
        W32 u32(2 * words), v32(words);
        std::memcpy(u32.data(), u.data(), 8 * words);
        std::memcpy(v32.data(), v.data(), 4 * words);
        ASSERT_EQ(nt_div32(ctx(), nullptr, u32.data(), u32.data(), v32.data(), 0, 4 * words, 2 * words), 1);
        u32.resize(words);
        EXPECT_EQ(BN_cmp(ToBn(u32).get(), expected.get()), 0) << words;
        ASSERT_EQ(ndiv64(ctx(), nullptr, u.data(), u.data(), v.data(), 0, words, words / 2), 1);
        u.resize(words / 2);
        EXPECT_EQ(BN_cmp(ToBn(u).get(), expected.get()), 0) << words;
    }
}

TEST_F(Division, ThirtyTwoBitDivisionRefusesOperandsBeyondItsWorkArea) {
    W32 u(63 * 1, 1), v(33, 1), r(33);
    EXPECT_EQ(nt_div32(ctx(), nullptr, r.data(), u.data(), v.data(), 0, 2 * 63, 2 * 4), 0);
    EXPECT_EQ(ctx()->lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ctx()->lastError = 0;
    EXPECT_EQ(nt_div32(ctx(), nullptr, r.data(), u.data(), v.data(), 0, 2 * 40, 2 * 33), 0);
    EXPECT_EQ(ctx()->lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ctx()->lastError = 0;
    // 62 words by 2 words would need 61 quotient digits.
    W32 big(62, 7), two{3, 5}, q(62);
    EXPECT_EQ(nt_div32(ctx(), q.data(), r.data(), big.data(), two.data(), 124, 124, 4), 0);
    EXPECT_EQ(ctx()->lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ctx()->lastError = 0;
    // A quotient buffer too short for the quotient is refused rather than overrun.
    W32 small(2);
    EXPECT_EQ(nt_div32(ctx(), small.data(), r.data(), big.data(), two.data(), 4, 40, 4), 0);
    EXPECT_EQ(ctx()->lastError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A one-word divisor needs no digit area: a 62-word quotient is fine.
    W32 one{3}, r1(1);
    ASSERT_EQ(nt_div32(ctx(), q.data(), r1.data(), big.data(), one.data(), 124, 124, 2), 1);
    auto expectedQ = NewBn(), expectedR = NewBn();
    BN_div(expectedQ.get(), expectedR.get(), ToBn(big).get(), ToBn(one).get(), bnCtx_.get());
    EXPECT_EQ(BN_cmp(ToBn(q).get(), expectedQ.get()), 0);
    EXPECT_EQ(BN_cmp(ToBn(r1).get(), expectedR.get()), 0);
}

TEST(WordDivision, AgreesWithWideDivision) {
    WordSource source(99);
    for (int round = 0; round < 20000; ++round) {
        uint64_t d = source.Next();
        switch (round % 4) {
        case 0:
            d >>= 32 + (source.Next() % 32);
            break;  // below 2^32
        case 1:
            d = (d >> (source.Next() % 32)) | (1ull << 32);
            break;  // unnormalised, at least 2^32
        default:
            break;
        }
        if (d == 0) d = 1;
        const uint64_t hi = source.Next() % d, lo = source.Next();
        const unsigned __int128 value = (static_cast<unsigned __int128>(hi) << 64) | lo;
        uint64_t remainder = 0;
        ASSERT_EQ(uDIV_64(&remainder, hi, lo, d), static_cast<uint64_t>(value / d)) << d;
        ASSERT_EQ(remainder, static_cast<uint64_t>(value % d));
        if (d >= (1ull << 32)) {
            ASSERT_EQ(adiv64_(&remainder, hi, lo, d), static_cast<uint64_t>(value / d));
            ASSERT_EQ(remainder, static_cast<uint64_t>(value % d));
        }
    }
    DWORD r32 = 0;
    EXPECT_EQ(DIV32_(&r32, 5, 7, 9), ((5ull << 32) | 7) / 9);
    EXPECT_EQ(r32, ((5ull << 32) | 7) % 9);
}

}  // namespace
}  // namespace zt::math::testing
