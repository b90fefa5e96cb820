// Field products and squares of every curve prime against OpenSSL.
#include "bn_support.h"
#include "math/modp.h"
#include "math/mpint.h"
#include "../modp_minus_c.h"

namespace zt::math::testing {
namespace {

using W64 = std::vector<uint64_t>;

struct CurvePrime {
    const char *name;
    const char *hex;
    int words;
    DWORD mode;
};

// Field primes of the curve table with their reduction modes (RFC 4357, RFC 7836, RFC 8032, FIPS 186-4 / SEC 2,
// GOST R 34.10-2012 example curve).
const CurvePrime kPrimes[] = {
    {"Test2001", "8000000000000000000000000000000000000000000000000000000000000431", 4, 1},
    {"KorvelA", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97", 4, 2},
    {"KorvelB", "8000000000000000000000000000000000000000000000000000000000000C99", 4, 1},
    {"KorvelC", "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B", 4, 4},
    {"Tc26Test256", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF43", 4, 2},
    {"Edwards25519", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", 4, 5},
    {"P192", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", 4, 5},
    {"P224", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001", 4, 5},
    {"P256", "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 4, 4},
    {"Tc26A512",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
     8, 2},
    {"Tc26B512",
     "8000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000006F",
     8, 1},
    {"Example512",
     "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
     "F1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
     8, 4},
    {"P384",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
     "FFFFFFFF0000000000000000FFFFFFFF",
     8, 5},
};

class FieldArithmetic : public ArenaTest, public ::testing::WithParamInterface<CurvePrime> {
protected:
    void SetUp() override {
        ArenaTest::SetUp();
        BIGNUM *bn = nullptr;
        BN_hex2bn(&bn, GetParam().hex);
        pBn_.reset(bn);
        h_ = GetParam().words;
        p_ = FromBn<uint64_t>(pBn_.get(), h_);
        table_.resize(h_ == 4 ? 32 : 128);
        twoP_.resize(h_ + 1);
        twoP_[h_] = nadd_64(twoP_.data(), p_.data(), p_.data(), h_);
        ASSERT_EQ(h_ == 4 ? SetReduceTabP_256LL(ctx(), p_.data(), table_.data())
                          : SetReduceTabP_512LF(ctx(), p_.data(), table_.data()),
                  1);
    }

    W64 Below(W64 value) {
        auto r = NewBn();
        BN_nnmod(r.get(), ToBn(value).get(), pBn_.get(), bnCtx_.get());
        return FromBn<uint64_t>(r.get(), h_);
    }
    W64 PMinus(uint64_t k) {
        W64 v = p_, s(h_, 0);
        s[0] = k;
        nsub0_64(v.data(), s.data(), h_);
        return v;
    }
    int Mul(W64 &out, const W64 &x, const W64 &y, DWORD mode) {
        return h_ == 4 ? MultModP_256Ex_OLD(ctx(), out.data(), x.data(), y.data(), p_.data(), table_.data(),
                                            twoP_.data(), mode)
                       : MultModP_512Ex_OLD(ctx(), out.data(), x.data(), y.data(), p_.data(), mode);
    }
    void ExpectProduct(const W64 &x, const W64 &y, DWORD mode) {
        W64 out(h_, 0xDEAD);
        ASSERT_EQ(Mul(out, x, y, mode), 1);
        auto expected = NewBn();
        BN_mod_mul(expected.get(), ToBn(x).get(), ToBn(y).get(), pBn_.get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0) << GetParam().name << " mode " << mode;
    }

    Bn pBn_;
    int h_ = 0;
    W64 p_, table_, twoP_;
};

TEST_P(FieldArithmetic, ProductsAgreeWithOpenSslInTheCurvesModeAndByDivision) {
    std::vector<std::pair<W64, W64>> operands = {
        {PMinus(1), PMinus(1)}, {PMinus(1), PMinus(2)}, {W64(h_, 0), PMinus(1)}, {PMinus(3), W64(h_, 0)}};
    W64 one(h_, 0);
    one[0] = 1;
    operands.emplace_back(one, PMinus(1));
    for (int round = 0; round < 300; ++round)
        operands.emplace_back(Below(source_.Random<uint64_t>(h_)), Below(source_.Random<uint64_t>(h_)));
    for (const auto &[x, y] : operands) {
        ExpectProduct(x, y, GetParam().mode);
        ExpectProduct(x, y, MODP_MODE_DIVISION);
        W64 square(h_), product(h_);
        ASSERT_EQ(Mul(square, x, y, GetParam().mode | MODP_SQUARE_FLAG), 1);
        ASSERT_EQ(Mul(product, x, x, GetParam().mode), 1);
        EXPECT_EQ(square, product) << GetParam().name;
    }
    W64 out(h_);
    EXPECT_EQ(Mul(out, PMinus(1), PMinus(1), GetParam().mode), 1);
    EXPECT_EQ(out, one);
}

// The primes of 2^n - c form, which the products below apply to.
class MinusCFieldArithmetic : public FieldArithmetic {};

std::vector<CurvePrime> PrimesInMode(DWORD mode) {
    std::vector<CurvePrime> primes;
    for (const CurvePrime &prime : kPrimes)
        if (prime.mode == mode) primes.push_back(prime);
    return primes;
}

std::string PrimeName(const ::testing::TestParamInfo<CurvePrime> &info) { return info.param.name; }

// Both builds of the 2^n - c products (and of the P-256 and P-384 primes' own), whichever one the field
// arithmetic chose, on reduced operands, on the edges and on full-width words the reduction must also bring
// below p; the result is the same when out is x, y or both.
TEST_P(MinusCFieldArithmetic, PortableAndBmi2MinusCProductsAgreeWithOpenSsl) {
    std::vector<const MinusCProducts *> builds = {&PortableMinusCProducts()};
    if (Bmi2MinusCProducts() != nullptr) builds.push_back(Bmi2MinusCProducts());
    const uint64_t c = 0 - p_[0];
    // P-384's products take its six words (the general field routines hold it in eight).
    const bool p256 = h_ == 4 && IsP256(p_.data()), p384 = h_ == 8 && IsP384(p_.data());
    const int n = p384 ? 6 : h_;
    auto sized = [n](W64 v) {
        v.resize(n);
        return v;
    };
    W64 one(n, 0), two(n, 0), ones(n, ~0ull), onesBelowTopWord(n, ~0ull);
    one[0] = 1;
    two[0] = 2;
    onesBelowTopWord[n - 1] = 0;
    // Edges of the final step: p - 1, p and 2^n - 1 times one; (2^n - 1)^2, whose folded sum carries
    // out of n bits once more; (2^n - 1) * 2, whose fold leaves a single bit above n; 2^(n - 64) - 1,
    // where a carry and a borrow run through every word.
    const W64 p = sized(p_), pMinusOne = sized(PMinus(1));
    std::vector<std::pair<W64, W64>> operands = {{pMinusOne, one},
                                                 {p, one},
                                                 {ones, one},
                                                 {p, p},
                                                 {ones, ones},
                                                 {ones, two},
                                                 {onesBelowTopWord, one},
                                                 {pMinusOne, pMinusOne},
                                                 {W64(n, 0), ones}};
    for (int round = 0; round < 200; ++round) {
        operands.emplace_back(sized(Below(source_.Random<uint64_t>(h_))), sized(Below(source_.Random<uint64_t>(h_))));
        operands.emplace_back(source_.Random<uint64_t>(n), source_.Random<uint64_t>(n));
    }
    for (const MinusCProducts *build : builds) {
        const MinusCProduct mul = p384 ? build->mulP384 : p256 ? build->mulP256 : h_ == 4 ? build->mul4 : build->mul8;
        const MinusCProduct sqr = p384 ? build->sqrP384 : p256 ? build->sqrP256 : h_ == 4 ? build->sqr4 : build->sqr8;
        for (const auto &[x, y] : operands) {
            W64 product(n), square(n);
            mul(product.data(), x.data(), y.data(), c);
            sqr(square.data(), x.data(), nullptr, c);
            auto expected = NewBn();
            BN_mod_mul(expected.get(), ToBn(x).get(), ToBn(y).get(), pBn_.get(), bnCtx_.get());
            EXPECT_EQ(BN_cmp(ToBn(product).get(), expected.get()), 0) << GetParam().name;
            BN_mod_mul(expected.get(), ToBn(x).get(), ToBn(x).get(), pBn_.get(), bnCtx_.get());
            EXPECT_EQ(BN_cmp(ToBn(square).get(), expected.get()), 0) << GetParam().name;

            W64 intoX = x, intoY = y, intoBoth = x, squaredInPlace = x;
            mul(intoX.data(), intoX.data(), y.data(), c);
            mul(intoY.data(), x.data(), intoY.data(), c);
            mul(intoBoth.data(), intoBoth.data(), intoBoth.data(), c);
            sqr(squaredInPlace.data(), squaredInPlace.data(), nullptr, c);
            EXPECT_EQ(intoX, product);
            EXPECT_EQ(intoY, product);
            EXPECT_EQ(intoBoth, square);
            EXPECT_EQ(squaredInPlace, square);
        }
    }
}

TEST_P(FieldArithmetic, UnknownAndPartlyFlaggedModesFail) {
    W64 out(h_, 0xDEAD), x = PMinus(1);
    for (DWORD mode : {0u, 3u, 6u, 0x102u, 0x802u}) EXPECT_EQ(Mul(out, x, x, mode), 0) << mode;
    EXPECT_EQ(out, W64(h_, 0xDEAD));
}

TEST_P(FieldArithmetic, ReductionTableHoldsThePowersAndTheirSums) {
    const std::vector<int> powers = h_ == 4 ? std::vector<int>{256, 320, 384} : std::vector<int>{512, 576, 640, 768};
    for (unsigned k = 0; k < (1u << powers.size()); ++k) {
        auto expected = NewBn(), power = NewBn();
        BN_zero(expected.get());
        for (size_t bit = 0; bit < powers.size(); ++bit) {
            if ((k & (1u << bit)) == 0) continue;
            BN_zero(power.get());
            BN_set_bit(power.get(), powers[bit]);
            BN_mod_add(expected.get(), expected.get(), power.get(), pBn_.get(), bnCtx_.get());
        }
        W64 entry(table_.begin() + k * h_, table_.begin() + (k + 1) * h_);
        EXPECT_EQ(BN_cmp(ToBn(entry).get(), expected.get()), 0) << GetParam().name << " entry " << k;
    }
}

TEST_P(FieldArithmetic, AdditionSubtractionAndWordMultiplication) {
    W64 out(h_), zero(h_, 0), one(h_, 0);
    one[0] = 1;
    auto add = h_ == 4 ? AddModP : AddModP_8;
    auto sub = h_ == 4 ? SubModP : SubModP_8;
    ASSERT_EQ(add(out.data(), PMinus(1).data(), one.data(), p_.data()), 1);
    EXPECT_EQ(out, zero);
    ASSERT_EQ(sub(out.data(), zero.data(), one.data(), p_.data()), 1);
    EXPECT_EQ(out, PMinus(1));
    for (int round = 0; round < 100; ++round) {
        W64 a = Below(source_.Random<uint64_t>(h_)), b = Below(source_.Random<uint64_t>(h_));
        auto sum = NewBn(), difference = NewBn(), scaled = NewBn();
        BN_mod_add(sum.get(), ToBn(a).get(), ToBn(b).get(), pBn_.get(), bnCtx_.get());
        BN_mod_sub(difference.get(), ToBn(a).get(), ToBn(b).get(), pBn_.get(), bnCtx_.get());
        ASSERT_EQ(add(out.data(), a.data(), b.data(), p_.data()), 1);
        EXPECT_EQ(BN_cmp(ToBn(out).get(), sum.get()), 0);
        ASSERT_EQ(sub(out.data(), a.data(), b.data(), p_.data()), 1);
        EXPECT_EQ(BN_cmp(ToBn(out).get(), difference.get()), 0);
        const uint64_t w = round < 4 ? static_cast<uint64_t>(round + 1) : source_.Next();
        ASSERT_EQ(MultModP_DW_(ctx(), out.data(), a.data(), w, p_.data(), table_.data(), twoP_.data(), 8u * h_), 1);
        BN_copy(scaled.get(), ToBn(a).get());
        BN_mul_word(scaled.get(), w);
        BN_nnmod(scaled.get(), scaled.get(), pBn_.get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out).get(), scaled.get()), 0) << GetParam().name;
    }
    ASSERT_EQ(MultModP_DW_(ctx(), out.data(), PMinus(1).data(), 4, p_.data(), table_.data(), twoP_.data(), 8u * h_), 1);
    EXPECT_EQ(out, PMinus(4));

    // Operands at or above p (up to 2p - 1, or the all-ones word when 2p does not fit) leave the branch-free
    // path for the general rule; what comes out is still congruent to the true sum and difference.
    auto highest = NewBn();
    BN_lshift1(highest.get(), pBn_.get());
    BN_sub_word(highest.get(), 1);
    const W64 high = BN_num_bits(highest.get()) > 64 * h_ ? W64(h_, ~0ull) : FromBn<uint64_t>(highest.get(), h_);
    const std::vector<std::pair<W64, W64>> edges = {
        {high, high}, {high, one}, {p_, p_}, {zero, high}, {one, high}, {PMinus(1), PMinus(1)}, {zero, PMinus(1)}};
    for (const auto &[a, b] : edges) {
        auto expected = NewBn(), got = NewBn();
        BN_mod_add(expected.get(), ToBn(a).get(), ToBn(b).get(), pBn_.get(), bnCtx_.get());
        ASSERT_EQ(add(out.data(), a.data(), b.data(), p_.data()), 1) << GetParam().name;
        BN_nnmod(got.get(), ToBn(out).get(), pBn_.get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(got.get(), expected.get()), 0) << GetParam().name;
        BN_mod_sub(expected.get(), ToBn(a).get(), ToBn(b).get(), pBn_.get(), bnCtx_.get());
        ASSERT_EQ(sub(out.data(), a.data(), b.data(), p_.data()), 1) << GetParam().name;
        BN_nnmod(got.get(), ToBn(out).get(), pBn_.get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(got.get(), expected.get()), 0) << GetParam().name;
    }
}

INSTANTIATE_TEST_SUITE_P(CurvePrimes, FieldArithmetic, ::testing::ValuesIn(kPrimes), PrimeName);
std::vector<CurvePrime> FixedFormPrimes() {
    std::vector<CurvePrime> primes = PrimesInMode(MODP_MODE_FULL_MINUS_C);
    for (const CurvePrime &prime : kPrimes)
        if (std::string(prime.name) == "P256" || std::string(prime.name) == "P384") primes.push_back(prime);
    return primes;
}

INSTANTIATE_TEST_SUITE_P(CurvePrimes, MinusCFieldArithmetic, ::testing::ValuesIn(FixedFormPrimes()), PrimeName);

class FieldReduction : public ArenaTest {};

TEST_F(FieldReduction, TableReductionNeedsItsArenaAndANormalisedModulus) {
    W64 p{0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0, 0xFFFFFFFF00000001ull}, table(32), out(4);
    ASSERT_EQ(SetReduceTabP_256LL(ctx(), p.data(), table.data()), 1);
    W64 x(8, ~0ull);
    {
        auto hold = Exhaust(80);
        EXPECT_EQ(nmod64_4m(ctx(), out.data(), x.data(), p.data(), table.data(), nullptr, 8), 0);
    }
    W64 notNormalised{5, 0, 0, 1};
    EXPECT_EQ(nmod64_4m(ctx(), out.data(), x.data(), notNormalised.data(), table.data(), nullptr, 8), 0);
    EXPECT_EQ(nmod64_4m(ctx(), out.data(), x.data(), p.data(), table.data(), nullptr, 6), 0);
    W64 p8(8, ~0ull), table8(128), out8(8), x9(9, ~0ull);
    EXPECT_EQ(nmod64_8m(ctx(), out8.data(), x9.data(), p8.data(), table8.data(), nullptr, 9), 0);
}

TEST_F(FieldReduction, FixedProductsAgreeWithOpenSsl) {
    for (int round = 0; round < 50; ++round) {
        W64 a = source_.Random<uint64_t>(4), b = source_.Random<uint64_t>(4), out(8);
        cMULSET_256(out.data(), a.data(), b.data());
        auto expected = NewBn();
        BN_mul(expected.get(), ToBn(a).get(), ToBn(b).get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0);
        cQVSET_256(out.data(), a.data());
        BN_sqr(expected.get(), ToBn(a).get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0);

        W64 a8 = source_.Random<uint64_t>(8), b8 = source_.Random<uint64_t>(8), out16(16);
        uMULSET_512(ctx(), out16.data(), a8.data(), b8.data());
        BN_mul(expected.get(), ToBn(a8).get(), ToBn(b8).get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out16).get(), expected.get()), 0);
        uQVSET_512(ctx(), out16.data(), a8.data());
        BN_sqr(expected.get(), ToBn(a8).get(), bnCtx_.get());
        EXPECT_EQ(BN_cmp(ToBn(out16).get(), expected.get()), 0);

        const uint64_t w = source_.Next();
        W64 out9(9);
        uMULSET_1_8(out9.data(), w, a8.data());
        BN_copy(expected.get(), ToBn(a8).get());
        BN_mul_word(expected.get(), w);
        EXPECT_EQ(BN_cmp(ToBn(out9).get(), expected.get()), 0);

        W64 acc = source_.Random<uint64_t>(6), w2 = source_.Random<uint64_t>(2);
        auto sum = NewBn();
        BN_mul(sum.get(), ToBn(w2).get(), ToBn(a).get(), bnCtx_.get());
        BN_add(sum.get(), sum.get(), ToBn(acc).get());
        uint64_t carry = 0;
        cMULADD_2_4(acc.data(), w2.data(), a.data(), &carry);
        acc.push_back(carry);
        EXPECT_EQ(BN_cmp(ToBn(acc).get(), sum.get()), 0);

        W64 acc5 = source_.Random<uint64_t>(5);
        BN_copy(sum.get(), ToBn(a).get());
        BN_mul_word(sum.get(), w);
        BN_add(sum.get(), sum.get(), ToBn(acc5).get());
        cMULADD_1_4(acc5.data(), &w, a.data(), &carry);
        acc5.push_back(carry);
        EXPECT_EQ(BN_cmp(ToBn(acc5).get(), sum.get()), 0);

        W64 sum8(8);
        cADD_8(sum8.data(), a8.data(), b8.data(), &carry);
        sum8.push_back(carry);
        BN_add(expected.get(), ToBn(a8).get(), ToBn(b8).get());
        EXPECT_EQ(BN_cmp(ToBn(sum8).get(), expected.get()), 0);
    }
}

}  // namespace
}  // namespace zt::math::testing
