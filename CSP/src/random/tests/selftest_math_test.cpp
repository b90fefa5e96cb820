// The arithmetic self-tests: their stored expected values recomputed with OpenSSL's BN, and the tests
// passing on the provider, with and without a scratch arena.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <vector>

#include <provider/arena.h>

#include "hex.h"
#include "random/prsg.h"
#include "random/selftests.h"
#include "random_fixture.h"

using namespace zt::random::testing;
using zt::testing::FromHex;

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Little-endian bytes of words least significant first.
BnPtr FromWords(const uint64_t *words, size_t count) {
    std::vector<unsigned char> bytes(8 * count);
    for (size_t i = 0; i < count; ++i)
        for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    return BnPtr(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

TEST(SelfTestData, ExpectedArithmeticValuesAgreeWithOpenSsl) {
    CtxPtr bn(BN_CTX_new(), BN_CTX_free);
    for (const auto &row : SelfTestMod64Table) {
        BnPtr a = FromWords(&row[0], 1), b = FromWords(&row[1], 1), r(BN_new(), BN_free);
        ASSERT_TRUE(BN_mod(r.get(), a.get(), b.get(), bn.get()));
        EXPECT_EQ(BN_cmp(r.get(), FromWords(&row[2], 1).get()), 0) << std::hex << row[0] << " mod " << row[1];
    }

    BnPtr p = FromWords(SelfTestPowModPrime, SELFTEST_POWMOD_WORDS);
    EXPECT_EQ(BN_num_bits(p.get()), 512);
    EXPECT_EQ(BN_check_prime(p.get(), bn.get(), nullptr), 1);
    BnPtr a = FromWords(SelfTestPowModBase, SELFTEST_POWMOD_WORDS);
    EXPECT_LT(BN_cmp(a.get(), p.get()), 0);
    BnPtr x(BN_lebin2bn(SelfTestClientRandom, sizeof SelfTestClientRandom, nullptr), BN_free);
    BnPtr r(BN_new(), BN_free);
    ASSERT_TRUE(BN_mod_exp(r.get(), a.get(), x.get(), p.get(), bn.get()));
    EXPECT_EQ(BN_cmp(r.get(), FromWords(SelfTestPowModResult, SELFTEST_POWMOD_WORDS).get()), 0);
}

// The published known answer of the mixing function, as its storage-order hex.
TEST(SelfTestData, PhiValuesAreThePublishedExample) {
    auto bytes = [](const DWORD *words) {
        std::vector<unsigned char> out(4 * SELFTEST_PHI_WORDS);
        std::memcpy(out.data(), words, out.size());
        return out;
    };
    EXPECT_EQ(bytes(SelfTestPhiState), FromHex("78563412 efcdab90 4b3a2019 78563412 8f7e6d5c efcdab90 78563412 "
                                               "efcdab90 4b3a2019 78563412 8f7e6d5c"));
    EXPECT_EQ(bytes(SelfTestPhiResult4), FromHex("b8862ab3 4ae13ab4 5f0eaa5d 3ea280fd eeec5f58 3e00a245 e9d13f6f "
                                                 "0a00a063 56eb1862 5d82fa31 fdd3f42b"));
    EXPECT_EQ(bytes(SelfTestPhiResult5), FromHex("db14d741 c4c1989e 0034c203 ed95bacb c937bf28 3e3b0e50 b1d8f449 "
                                                 "a177b1e7 8561bf67 4134640d 6994e831"));
    for (DWORD word : SelfTestPhiKey) EXPECT_EQ(word, 0x03030303u);
}

TEST(ArithmeticSelfTests, PassOnTheProviderWithAnArena) {
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    const DWORD before = arena.arena().freeBytes;
    EXPECT_TRUE(TestPhi(call.ctx()));
    EXPECT_TRUE(TestMod64(call.ctx()));
    // Fresh random operands every run: a few runs of each size.
    for (int run = 0; run < 20; ++run) {
        EXPECT_TRUE(TestDivision(call.ctx(), 16)) << run;
        EXPECT_TRUE(TestDivision(call.ctx(), 8)) << run;
    }
    EXPECT_TRUE(TestPowMod(call.ctx()));
    EXPECT_EQ(arena.arena().freeBytes, before) << "every arena block goes back";
}

// Without a scratch arena the tests that need one fail; the others do not depend on it.
TEST(ArithmeticSelfTests, WithoutAnArenaOnlyPhiAndMod64Pass) {
    OnProvider call;
    EXPECT_TRUE(TestPhi(call.ctx()));
    EXPECT_TRUE(TestMod64(call.ctx()));
    EXPECT_FALSE(TestDivision(call.ctx(), 16));
    EXPECT_FALSE(TestDivision(call.ctx(), 8));
    EXPECT_FALSE(TestPowMod(call.ctx()));
}

// A generator that always gives the same bytes: the division test checks the arithmetic, so a dividend
// with a one-word divisor (every other divisor word zero) must still pass.
BOOL OneWordDivisor(_KV_CALL_CTX_ *, PRSGenerator *, BYTE *out, DWORD length, DWORD) {
    std::memset(out, 0, length);
    for (DWORD i = 0; i < 16 * 8 && i < length; ++i) out[i] = static_cast<BYTE>(0xA5 ^ i);
    out[16 * 8] = 0x07;  // divisor word 0 for n = 16
    return TRUE;
}
BOOL FailingDraw(_KV_CALL_CTX_ *, PRSGenerator *, BYTE *, DWORD, DWORD) { return FALSE; }

TEST(ArithmeticSelfTests, DivisionUsesTheCallsGeneratorAndFailsWhenItFails) {
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    PRSGenerator fake{};
    call.ctx()->generatorOverride = &fake;
    fake.MakeRandom = OneWordDivisor;
    EXPECT_TRUE(TestDivision(call.ctx(), 16));
    fake.MakeRandom = FailingDraw;
    EXPECT_FALSE(TestDivision(call.ctx(), 16));
    call.ctx()->generatorOverride = nullptr;
}

}  // namespace
