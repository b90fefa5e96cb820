// Modular inversion against OpenSSL on curve moduli, random primes and edge values.
#include "bn_support.h"
#include "math/inversion.h"

namespace zt::math::testing {
namespace {

using W64 = std::vector<uint64_t>;
using W32 = std::vector<DWORD>;

W64 FromHex(const char *hex, size_t words) {
    BIGNUM *bn = nullptr;
    BN_hex2bn(&bn, hex);
    Bn owned(bn);
    return FromBn<uint64_t>(owned.get(), words);
}

// Field primes and group orders of the GOST R 34.10 curves (RFC 4357, RFC 7836).
const char *const kCurveModuli256[] = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
    "8000000000000000000000000000000000000000000000000000000000000C99",
    "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
};
const char *const kCurveModuli512[] = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
    "8000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000006F",
};

class Inversion : public ArenaTest {
protected:
    // Inverts with the checked entry and compares with BN_mod_inverse, including the cases without inverse.
    void CheckAgainstOpenSsl(const W64 &a, const W64 &p) {
        const int n = static_cast<int>(p.size());
        auto expected = NewBn();
        BN_CTX *bn = bnCtx_.get();
        const bool exists =
            BN_mod_inverse(expected.get(), ToBn(a).get(), ToBn(p).get(), bn) != nullptr && !BN_is_one(ToBn(p).get());
        W64 out(n, 0xDEAD);
        const int found = EuclidInversModP_64(ctx(), out.data(), a.data(), p.data(), n);
        EXPECT_EQ(found, exists ? 1 : 0) << n;
        if (exists && found) {
            EXPECT_EQ(BN_cmp(ToBn(out).get(), expected.get()), 0) << n;
        }
        ExpectArenaRestored();
        if (n <= EUCLID_MATRIX_MAX_WORDS) {
            W64 matrix(n, 0xDEAD);
            EXPECT_EQ(EuclidInversModP_64_base(ctx(), matrix.data(), a.data(), p.data(), n), exists ? 1 : 0) << n;
            if (exists) {
                EXPECT_EQ(matrix, out) << n;
            }
            ExpectArenaRestored();
        }
    }

    W64 RandomPrime(int words) {
        Bn prime = NewBn();
        BN_generate_prime_ex(prime.get(), 64 * words, 0, nullptr, nullptr, nullptr);
        return FromBn<uint64_t>(prime.get(), words);
    }
};

TEST_F(Inversion, CurveModuliAndRandomValues) {
    for (const char *hex : kCurveModuli256) {
        W64 p = FromHex(hex, 4);
        for (int round = 0; round < 50; ++round) CheckAgainstOpenSsl(source_.Random<uint64_t>(4), p);
    }
    for (const char *hex : kCurveModuli512) {
        W64 p = FromHex(hex, 8);
        for (int round = 0; round < 50; ++round) CheckAgainstOpenSsl(source_.Random<uint64_t>(8), p);
    }
}

TEST_F(Inversion, RandomPrimesAndOddModuliOfEverySize) {
    for (int n = 1; n <= 17; ++n) {
        W64 p = RandomPrime(n);
        for (int round = 0; round < 6; ++round) CheckAgainstOpenSsl(source_.Random<uint64_t>(n), p);
        W64 odd = source_.OddModulus(n);
        for (int round = 0; round < 6; ++round) CheckAgainstOpenSsl(source_.Random<uint64_t>(n), odd);
    }
    W64 p = RandomPrime(32);
    for (int round = 0; round < 4; ++round) CheckAgainstOpenSsl(source_.Random<uint64_t>(32), p);
}

TEST_F(Inversion, EdgeValues) {
    W64 p = FromHex(kCurveModuli256[0], 4);
    W64 pMinus1 = p;
    pMinus1[0] -= 1;
    const std::vector<W64> cases = {
        {1, 0, 0, 0}, pMinus1, {2, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, p, {~0ull, ~0ull, ~0ull, ~0ull}};
    for (const W64 &a : cases) CheckAgainstOpenSsl(a, p);

    W64 out(4);
    ASSERT_EQ(EuclidInversModP_64(ctx(), out.data(), cases[0].data(), p.data(), 4), 1);
    EXPECT_EQ(out, cases[0]);
    ASSERT_EQ(EuclidInversModP_64(ctx(), out.data(), pMinus1.data(), p.data(), 4), 1);
    EXPECT_EQ(out, pMinus1);
    EXPECT_EQ(EuclidInversModP_64(ctx(), out.data(), cases[4].data(), p.data(), 4), 0);
    EXPECT_EQ(EuclidInversModP_64(ctx(), out.data(), p.data(), p.data(), 4), 0);

    W64 small{1000003, 0}, twoSmall{2000006, 0}, out2(2);
    EXPECT_EQ(EuclidInversModP_64(ctx(), out2.data(), twoSmall.data(), small.data(), 2), 0);
    CheckAgainstOpenSsl(twoSmall, small);
}

TEST_F(Inversion, CompositeModulusWithASharedFactorFails) {
    W64 p = RandomPrime(2), q = RandomPrime(2);
    auto product = NewBn();
    BN_mul(product.get(), ToBn(p).get(), ToBn(q).get(), bnCtx_.get());
    W64 modulus = FromBn<uint64_t>(product.get(), 4);
    auto value = NewBn();
    BN_copy(value.get(), ToBn(p).get());
    BN_mul_word(value.get(), 12345);
    W64 multipleOfP = FromBn<uint64_t>(value.get(), 4);
    CheckAgainstOpenSsl(multipleOfP, modulus);
    W64 out(4);
    EXPECT_EQ(EuclidInversModP_64(ctx(), out.data(), multipleOfP.data(), modulus.data(), 4), 0);
    CheckAgainstOpenSsl(source_.Random<uint64_t>(4), modulus);
}

TEST_F(Inversion, ThirtyTwoBitEntryAgreesWithTheSixtyFourBitOne) {
    for (int words : {4, 8}) {
        W64 p = RandomPrime(words), a = source_.Random<uint64_t>(words), out64(words);
        ASSERT_EQ(EuclidInversModP_64(ctx(), out64.data(), a.data(), p.data(), words), 1);
        W32 p32(2 * words), a32(2 * words), out32(2 * words);
        std::memcpy(p32.data(), p.data(), 8 * words);
        std::memcpy(a32.data(), a.data(), 8 * words);
        ASSERT_EQ(EuclidInversModP_ui(ctx(), out32.data(), a32.data(), p32.data(), 2 * words), 1);
        EXPECT_EQ(std::memcmp(out32.data(), out64.data(), 8 * words), 0);
    }
    W32 odd(3, 1), out(3);
    EXPECT_EQ(EuclidInversModP_ui(ctx(), out.data(), odd.data(), odd.data(), 3), 0);
}

TEST_F(Inversion, ShortArenaFailsAndGivesEverythingBack) {
    W64 p = FromHex(kCurveModuli256[0], 4), a{12345, 0, 0, 0}, out(4);
    // Room for none, for the check block only, for the first block of the inversion, and one word short of the second.
    for (DWORD left : {0u, 8u, 16u * 4, 16u * 4 + 8u * 13, 16u * 4 + 8u * 13 + 56u * 5 - 8}) {
        auto hold = Exhaust(left);
        EXPECT_EQ(EuclidInversModP_64(ctx(), out.data(), a.data(), p.data(), 4), 0) << left;
    }
}

TEST(MPNumberOps, CountsFollowTheValue) {
    uint64_t xw[3] = {~0ull, 0, 0}, outw[3] = {}, yw[3] = {1, 0, 0}, tw[3] = {};
    MPNumber x{xw, 1}, out{outw, 0}, y{yw, 1};
    Mult64_MPbySP(&out, &x, 2);
    EXPECT_EQ(out.count, 2u);
    EXPECT_EQ(outw[0], ~0ull - 1);
    EXPECT_EQ(outw[1], 1u);
    Mult64_MPbySP(&out, &x, 0);
    EXPECT_EQ(out.count, 0u);
    Add0_64_MP(&x, &y);
    EXPECT_EQ(x.count, 2u);
    EXPECT_EQ(xw[0], 0u);
    EXPECT_EQ(xw[1], 1u);
    // 3 x - 1 y with x = 2^64 and y = 1, then its negation.
    MPNumber result{outw, 0};
    LinCombMPbySP_signed(&result, &x, &y, 3, 1, 1, tw);
    EXPECT_EQ(result.count, 2u);
    EXPECT_EQ(outw[0], ~0ull);
    EXPECT_EQ(outw[1], 2u);
    LinCombMPbySP_signed(&result, &y, &x, 1, 3, 0, tw);
    EXPECT_EQ(outw[0], ~0ull);
    EXPECT_EQ(outw[1], 2u);
    uint64_t qw[2] = {2, 0}, sw[3] = {};
    MPNumber q{qw, 1}, sum{sw, 0};
    SpecialLinCombMPbyMP(&sum, &y, &x, &q, tw);  // 1 + 2 x 2^64
    EXPECT_EQ(sum.count, 2u);
    EXPECT_EQ(sw[0], 1u);
    EXPECT_EQ(sw[1], 2u);
}

}  // namespace
}  // namespace zt::math::testing
