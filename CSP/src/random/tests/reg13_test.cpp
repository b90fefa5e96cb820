// The register generator against a plain computation of its sequence: polynomials over GF(2) in ordinary bit
// order, bitwise products and the reduction y^13 = y^9 + x, with no tables and none of the generator's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gost/keymaterial.h>
#include <provider/container_record.h>

#include "random/reg13.h"
#include "random_fixture.h"
#include "test_generators.h"

using namespace zt::random::testing;

namespace {

// ---- The plain computation ------------------------------------------------------------------------------

using Element = std::array<uint32_t, REG13_WORDS>;  // coefficients of y^0..y^12, each with bit i = x^i

// x^32 = the rest of the field polynomial.
constexpr int kPolynomialTerms[] = {31, 29, 27, 25, 24, 22, 21, 20, 17, 16, 15, 14, 12, 9, 8, 6, 4, 3, 1, 0};

// The generator keeps bit 31 as the coefficient of x^0.
uint32_t Reflect(uint32_t a) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((a >> i) & 1u) << (31 - i);
    return r;
}

uint32_t FieldMultiply(uint32_t a, uint32_t b) {
    uint64_t product = 0;
    for (int i = 0; i < 32; ++i)
        if (((b >> i) & 1u) != 0) product ^= static_cast<uint64_t>(a) << i;
    for (int bit = 63; bit >= 32; --bit) {
        if (((product >> bit) & 1u) == 0) continue;
        product ^= uint64_t{1} << bit;
        for (int term : kPolynomialTerms) product ^= uint64_t{1} << (bit - 32 + term);
    }
    return static_cast<uint32_t>(product);
}

Element Multiply(const Element &a, const Element &b) {
    std::array<uint32_t, 2 * REG13_WORDS - 1> t{};
    for (int i = 0; i < REG13_WORDS; ++i)
        for (int j = 0; j < REG13_WORDS; ++j) t[i + j] ^= FieldMultiply(a[i], b[j]);
    for (int k = 2 * REG13_WORDS - 2; k >= REG13_WORDS; --k) {
        t[k - 4] ^= t[k];  // y^k = y^(k-4) + x y^(k-13)
        t[k - REG13_WORDS] ^= FieldMultiply(t[k], 2u);
    }
    Element out{};
    std::copy_n(t.begin(), REG13_WORDS, out.begin());
    return out;
}

// W * y, with y^13 = y^9 + x.
Element TimesY(const Element &w) {
    Element out{};
    for (int i = REG13_WORDS - 1; i > 0; --i) out[i] = w[i - 1];
    out[0] = FieldMultiply(w[REG13_WORDS - 1], 2u);
    out[9] ^= w[REG13_WORDS - 1];
    return out;
}

Element PowerOfY(uint64_t e) {
    Element result{1u}, base{0u, 1u};
    for (; e != 0; e >>= 1) {
        if ((e & 1u) != 0) result = Multiply(result, base);
        base = Multiply(base, base);
    }
    return result;
}

Element Normal(const DWORD *words) {
    Element e{};
    for (int i = 0; i < REG13_WORDS; ++i) e[i] = Reflect(words[i]);
    return e;
}

// ---- Fixture ----------------------------------------------------------------------------------------------

class RegisterGenerator : public ::testing::Test {
protected:
    static constexpr uint64_t kSeed = 13;

    void SetUp() override {
        for (auto &c : containers_) {
            c.generator = MakeDeterministicGenerator(kSeed);
            c.record.generator = c.generator.get();
            for (int i = 0; i < 32; ++i) seed_[i] = static_cast<BYTE>(0xA0 + i);
            ASSERT_TRUE(CreateREG13RND(ctx(), &c.record, seed_));
        }
        // The initial state: seed, the container generator's 8 bytes, 1, then 169 forward steps.
        DWORD words[REG13_WORDS] = {};
        std::memcpy(words, seed_, 32);
        auto drawn = MakeDeterministicGenerator(kSeed);
        ASSERT_TRUE(drawn->MakeRandom(ctx(), drawn.get(), reinterpret_cast<BYTE *>(words + 8), 8, 0));
        words[10] = 1;
        initial_ = Multiply(Normal(words), PowerOfY(REG13_INIT_STEPS));
    }
    void TearDown() override {
        for (auto &c : containers_) REG13Done(ctx(), Of(c));
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    static REG13Generator *Of(const auto &c) { return static_cast<REG13Generator *>(c.record.registerGenerator); }
    REG13Generator *start() { return Of(containers_[0]); }
    REG13Generator *moving() { return Of(containers_[1]); }
    static const DWORD *Words(const REG13Generator *g) { return reinterpret_cast<const DWORD *>(g->words->data); }

    // The reference output at a position: word 0 of W0 * y^t, the first positions by single products.
    uint32_t Expected(uint64_t t) {
        if (near_.empty()) {
            Element w = initial_;
            for (int i = 0; i <= kNear; ++i, w = TimesY(w)) near_.push_back(Reflect(w[0]));
        }
        if (t <= kNear) return near_[t];
        auto found = expected_.find(t);
        if (found != expected_.end()) return found->second;
        const uint32_t word = Reflect(Multiply(initial_, PowerOfY(t))[0]);
        expected_[t] = word;
        return word;
    }
    // Moves the generator and checks the word it gives.
    void MoveTo(uint64_t t) {
        DWORD word = 0xFFFFFFFF, status = 0xFFFFFFFF;
        ASSERT_EQ(RegMakeData(ctx(), moving(), start(), t, &word, &status), 1u);
        ASSERT_EQ(moving()->position, t);
        ASSERT_EQ(word, Expected(t)) << "position " << t;
        EXPECT_EQ(status, 0u);
    }

    OnProvider call_;
    struct Container {
        std::unique_ptr<TestGenerator> generator;
        _CRYPT_CONTAINER_ record{};
    };
    std::array<Container, 2> containers_;
    BYTE seed_[32];
    Element initial_{};
    static constexpr int kNear = 10000;
    std::vector<uint32_t> near_;
    std::map<uint64_t, uint32_t> expected_;
};

TEST_F(RegisterGenerator, StartsFromTheSeedMixedBy169Steps) {
    EXPECT_EQ(start()->position, 0u);
    EXPECT_EQ(start()->flags, REG13_CIRCULAR);
    EXPECT_EQ(Normal(Words(start())), initial_);
    EXPECT_EQ(start()->RegMakeData, &RegMakeData);
}

TEST_F(RegisterGenerator, EveryPositionGivesItsWordWhicheverWayItIsReached) {
    // Forwards one step at a time over the first 10,001 positions, then back down by single steps.
    for (uint64_t t = 1; t <= 10000; ++t) ASSERT_NO_FATAL_FAILURE(MoveTo(t));
    for (uint64_t t = 9999;; --t) {
        ASSERT_NO_FATAL_FAILURE(MoveTo(t));
        if (t == 0) break;
    }
    // Then in random order over short and long distances in both directions, around the 4000-step boundary.
    std::vector<uint64_t> targets = {1000000,
                                     999999,
                                     1000000 - 3999,
                                     1000000 - 4000,
                                     uint64_t{1} << 40,
                                     (uint64_t{1} << 40) - 1,
                                     (uint64_t{1} << 40) + 4000,
                                     3999,
                                     4000,
                                     0};
    std::mt19937_64 rng(46);
    for (int i = 0; i < 300; ++i) targets.push_back(rng() % 10001);
    std::shuffle(targets.begin(), targets.end(), rng);
    for (uint64_t t : targets) ASSERT_NO_FATAL_FAILURE(MoveTo(t));
}

TEST_F(RegisterGenerator, StepsAndJumpsAgreeAcrossTheBoundary) {
    // 3999 single steps and one jump of 4000 from the start, each continued by one step to meet the other.
    ASSERT_NO_FATAL_FAILURE(MoveTo(3999));
    EXPECT_EQ(moving()->flags & REG13_CIRCULAR, REG13_CIRCULAR);
    ASSERT_NO_FATAL_FAILURE(MoveTo(0));
    ASSERT_NO_FATAL_FAILURE(MoveTo(4000));
    EXPECT_EQ(moving()->flags & REG13_CIRCULAR, 0);
    ASSERT_NO_FATAL_FAILURE(MoveTo(3999));
    EXPECT_EQ(moving()->flags & REG13_CIRCULAR, REG13_CIRCULAR);
}

TEST_F(RegisterGenerator, ALongMoveBackRestartsFromTheStartGenerator) {
    ASSERT_NO_FATAL_FAILURE(MoveTo(5000));
    ASSERT_NO_FATAL_FAILURE(MoveTo(1));
    // The same word as one forward step from the initial state.
    DWORD word = 0;
    ASSERT_EQ(RegMakeData(ctx(), start(), nullptr, 1, &word, nullptr), 1u);
    EXPECT_EQ(word, Expected(1));
}

TEST_F(RegisterGenerator, TheCurrentPositionLeavesTheWordAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(MoveTo(77));
    DWORD word = 0x12345678, status = 0;
    EXPECT_EQ(RegMakeData(ctx(), moving(), start(), 77, &word, &status), 1u);
    EXPECT_EQ(status, REG13_STATUS_ALREADY_THERE);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(RegMakeData(ctx(), nullptr, start(), 1, &word, &status), 0u);
}

TEST_F(RegisterGenerator, ContainerGeneratorFailuresLeaveNoGenerator) {
    Container c;
    c.generator = MakeDeterministicGenerator(1);
    c.generator->failing = true;
    c.record.generator = c.generator.get();
    EXPECT_FALSE(CreateREG13RND(ctx(), &c.record, seed_));
    EXPECT_EQ(c.record.registerGenerator, nullptr);
    // A container that has one keeps it: the caller destroys the old one first.
    EXPECT_FALSE(CreateREG13RND(ctx(), &containers_[0].record, seed_));
    EXPECT_EQ(Of(containers_[0]), start());
}

}  // namespace
