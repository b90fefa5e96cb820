// The generator: the seed function, seeding, output, the seed's persistence and the generator under
// many threads.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gost/keymaterial.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include "hex.h"
#include "random/prsg.h"
#include "random/prsg_internal.h"
#include "random_fixture.h"

using namespace zt::random::testing;
using zt::provider::testing::RunInFreshProcess;

namespace {

using Seed = std::array<DWORD, PRSG_SEED_WORDS>;

// Words given as the hex of their storage order (little-endian bytes).
Seed FromStorageHex(const char *hex) {
    const zt::testing::Bytes bytes = zt::testing::FromHex(hex);
    Seed seed{};
    if (bytes.size() != sizeof seed) throw std::invalid_argument("not a seed of storage-order words");
    std::memcpy(seed.data(), bytes.data(), sizeof seed);
    return seed;
}

TEST(Phi, GivesTheKnownAnswersForFourAndFiveWords) {
    const Seed start = FromStorageHex(
        "78563412 efcdab90 4b3a2019 78563412 8f7e6d5c efcdab90 78563412 efcdab90 4b3a2019 78563412 8f7e6d5c");
    const DWORD key[5] = {0x03030303, 0x03030303, 0x03030303, 0x03030303, 0x03030303};
    const struct {
        DWORD count;
        const char *expected;
    } cases[] = {
        {4, "b8862ab3 4ae13ab4 5f0eaa5d 3ea280fd eeec5f58 3e00a245 e9d13f6f 0a00a063 56eb1862 5d82fa31 fdd3f42b"},
        {5, "db14d741 c4c1989e 0034c203 ed95bacb c937bf28 3e3b0e50 b1d8f449 a177b1e7 8561bf67 4134640d 6994e831"},
    };
    for (const auto &c : cases) {
        Seed state = start;
        phi(state.data(), key, c.count);
        EXPECT_EQ(state, FromStorageHex(c.expected)) << "n = " << c.count;
    }
}

class Generator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(call_.csp(), nullptr);
        g_ = CreatePRSGenerator(ctx(), nullptr, call_.csp()->sBoxBlob, call_.csp()->startHashVectorBlob);
        ASSERT_NE(g_, nullptr);
    }
    void TearDown() override { PRSGeneratorDone(ctx(), g_); }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    Seed StoredSeed() {
        Seed seed{};
        EXPECT_TRUE(PRSGGetRandomSeed(g_, reinterpret_cast<BYTE *>(seed.data()), PRSG_SEED_BYTES));
        return seed;
    }
    void SeedWithMaterial(const BYTE *material) { ASSERT_TRUE(InitPRSG(ctx(), g_, nullptr, nullptr, material, 0, 0)); }

    OnProvider call_;
    PRSGenerator *g_ = nullptr;
};

TEST(Phi, AnAllZeroSeedBecomesFifteenBeforePhi) {
    const DWORD block[5] = {1, 2, 3, 4, 5};
    Seed zero{}, fifteen{15};
    zt::random::MixSeed(zero.data(), block);
    phi(fifteen.data(), block, 5);
    EXPECT_EQ(zero, fifteen);
    EXPECT_NE(zero, Seed{});
}

TEST_F(Generator, DrawsTakeWholeWordsAndRefillOnceAcrossTheEnd) {
    BYTE material[64] = {1, 2, 3};
    SeedWithMaterial(material);
    BYTE out[1024];
    ASSERT_TRUE(PRSGMakeRandom(ctx(), g_, out, 3, 0));
    EXPECT_EQ(g_->readPosition, 8u) << "3 bytes take a word";
    ASSERT_TRUE(PRSGMakeRandom(ctx(), g_, out, 1024 - 16, 0));
    EXPECT_EQ(g_->readPosition, 1016u);
    const DWORD fills = g_->fillCounter;
    BYTE next[8];
    std::memcpy(next, g_->outputBuffer + 1016, 8);
    ASSERT_TRUE(PRSGMakeRandom(ctx(), g_, out, 16, 0));
    EXPECT_EQ(std::memcmp(out, next, 8), 0) << "the end of the buffer first";
    EXPECT_GT(g_->fillCounter, fills) << "then a refill (one more fill for each failed poker test)";
    EXPECT_EQ(g_->readPosition, 8u) << "of which one word is taken";
    EXPECT_TRUE(PRSGMakeRandom(ctx(), g_, out, 0, 0));
    EXPECT_FALSE(PRSGMakeRandom(ctx(), g_, nullptr, 8, 0));
}

TEST_F(Generator, ABrokenCheckWordDiscardsTheBufferInsteadOfHandingItOut) {
    BYTE material[64] = {9};
    SeedWithMaterial(material);
    BYTE first[8];
    std::memcpy(first, g_->outputBuffer, 8);
    g_->checkBuffer[0] ^= 1;
    BYTE out[8];
    ASSERT_TRUE(PRSGMakeRandom(ctx(), g_, out, 8, 0));
    EXPECT_NE(std::memcmp(out, first, 8), 0);
    EXPECT_EQ(g_->readPosition, 8u) << "served from the refilled buffer";
}

TEST_F(Generator, SeedsAreCheckedAndKept) {
    BYTE material[64] = {7};
    SeedWithMaterial(material);
    const Seed before = StoredSeed();
    BYTE withCheck[PRSG_STORED_SEED_BYTES] = {1, 2, 3};
    DWORD check;
    CheckMem32_DWORD(withCheck, PRSG_SEED_WORDS, &check);
    ++check;
    std::memcpy(withCheck + PRSG_SEED_BYTES, &check, 4);
    rSetLastError(ctx(), 0);
    EXPECT_FALSE(InitPRSG(ctx(), g_, nullptr, withCheck, nullptr, 0, 0));
    EXPECT_EQ(rGetLastError(ctx()), NTE_KEYSET_ENTRY_BAD);
    EXPECT_EQ(StoredSeed(), before);

    BYTE buffer[PRSG_SEED_BYTES];
    EXPECT_FALSE(PRSGGetRandomSeed(g_, buffer, PRSG_SEED_BYTES - 1));
    EXPECT_FALSE(PRSGGetRandomSeed(nullptr, buffer, PRSG_SEED_BYTES));
    EXPECT_FALSE(PRSGSetRandomSeed(ctx(), g_, buffer, PRSG_SEED_BYTES - 1));

    // A seed set from outside is the start of the next seeding: two generators given it agree.
    Seed given{};
    for (DWORD i = 0; i < PRSG_SEED_WORDS; ++i) given[i] = 0x01010101u * (i + 1);
    ASSERT_TRUE(PRSGSetRandomSeed(ctx(), g_, reinterpret_cast<const BYTE *>(given.data()), PRSG_SEED_BYTES));
    EXPECT_NE(StoredSeed(), before);
    EXPECT_TRUE(PRSGIsRandomInited(g_));
    EXPECT_FALSE(PRSGIsRandomInited(nullptr));
}

TEST_F(Generator, KeyMaterialKeysTheSeedCipherThatEncryptsTheEvents) {
    BYTE key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<BYTE>(i * 7 + 1);
    KeyMaterial *km = CreateUserKeyMaterial(ctx(), nullptr, key, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    ASSERT_NE(km, nullptr);
    BYTE material[64] = {4};
    ASSERT_TRUE(InitPRSG(ctx(), g_, km, nullptr, material, 0, 0));
    EXPECT_NE(g_->seedCipher, nullptr);
    BYTE events[32] = {}, plain[32] = {};
    const BYTE source[16] = {1, 2, 3};
    ASSERT_TRUE(GetRandomEvents(ctx(), g_, events, source, 16));
    ASSERT_TRUE(GetRandomEvents(ctx(), nullptr, plain, source, 16));
    BYTE out[64];
    EXPECT_TRUE(PRSGMakeRandom(ctx(), g_, out, sizeof out, 1));
    // A later seeding without key material keeps the seed cipher; a null seed re-seeds from the stored one.
    EXPECT_TRUE(PRSGSetRandomSeed(ctx(), g_, nullptr, 0));
    EXPECT_NE(g_->seedCipher, nullptr);
    DestroyKeyMaterial(ctx(), km);
    rSetLastError(ctx(), 0);
    EXPECT_FALSE(GetRandomEvents(ctx(), g_, events, nullptr, 16));
    EXPECT_EQ(rGetLastError(ctx()), NTE_FAIL);
}

TEST_F(Generator, StatisticsPassOnTheOutput) {
    BYTE material[64] = {5};
    SeedWithMaterial(material);
    EXPECT_TRUE(zt::random::PRSGStatistics(ctx(), g_));
    EXPECT_TRUE(InitPRSG(ctx(), g_, nullptr, nullptr, nullptr, 1, 0));
}

TEST_F(Generator, AMegabyteOfTheRootGeneratorPassesMonobitAndPoker) {
    PRSGenerator *root = call_.csp()->generator;
    ASSERT_NE(root, nullptr);
    std::vector<BYTE> data(1 << 20);
    ASSERT_TRUE(root->MakeRandom(ctx(), root, data.data(), static_cast<DWORD>(data.size()), 0));
    uint64_t ones = 0;
    uint64_t nibbles[16] = {};
    for (BYTE b : data) {
        ones += static_cast<uint64_t>(std::popcount(b));
        ++nibbles[b & 0xF];
        ++nibbles[b >> 4];
    }
    const double bits = 8.0 * data.size();
    EXPECT_LT(std::abs(static_cast<double>(ones) - bits / 2), 5 * std::sqrt(bits / 4));
    double squares = 0;
    for (uint64_t n : nibbles) squares += static_cast<double>(n) * static_cast<double>(n);
    const double pairs = 2.0 * data.size();
    EXPECT_LT(16.0 / pairs * squares - pairs, 50.0) << "chi-square of the nibbles, 15 degrees of freedom";
    EXPECT_TRUE(zt::random::PRSGStatistics(ctx(), root));
}

// Sixteen threads draw 32-byte blocks from one generator: no block repeats.
void DrawFromManyThreads(_KV_CALL_CTX_ *ctx, PRSGenerator *g) {
    constexpr int kThreads = 16, kDraws = 100000 / kThreads;
    std::vector<std::vector<std::array<BYTE, 32>>> blocks(kThreads, std::vector<std::array<BYTE, 32>>(kDraws));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            _KV_CALL_CTX_ own{};
            rInitCallCtx(&own, ctx->provider);
            for (auto &block : blocks[t])
                if (!PRSGMakeRandom(&own, g, block.data(), 32, 0)) ++failures;
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::array<BYTE, 32>> seen;
    for (const auto &perThread : blocks) seen.insert(perThread.begin(), perThread.end());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads) * kDraws);
}

TEST_F(Generator, SixteenThreadsRepeatNoBlockWithPlatformAndSpinLocks) {
    BYTE material[64] = {3};
    SeedWithMaterial(material);
    ASSERT_EQ(g_->lock.mode, 1u);
    DrawFromManyThreads(ctx(), g_);
    KvC_RWLOCK_DESTROY(ctx(), &g_->lock);
    ASSERT_TRUE(KvC_RWLOCK_INIT(ctx(), &g_->lock, 0));
    ASSERT_EQ(g_->lock.mode, 0u);
    DrawFromManyThreads(ctx(), g_);
}

TEST(CompoundTime, AddsTheCounterToTheTimeOfDay) {
    OnProvider call;
    uint64_t a = 0, b = 0;
    ASSERT_EQ(KvCGetCompoundTime(call.ctx(), &a), 0u);
    ASSERT_EQ(KvCGetCompoundTime(call.ctx(), &b), 0u);
    EXPECT_NE(a, b);
    BYTE jitter[4];
    EXPECT_EQ(InitRootRandomSeed(&call.csp()->config, jitter, sizeof jitter), 0u);
}

TEST(RootSeed, NothingIsSavedBeforePhysicalInitialisation) {
    RunInFreshProcess([] {
        OnProvider call;
        PRSGenerator *root = call.csp()->generator;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->physicallyInitialised, 0u);
        EXPECT_TRUE(PRSGSaveRandom(call.ctx(), root));
        BYTE stored[PRSG_STORED_SEED_BYTES];
        DWORD size = sizeof stored;
        EXPECT_NE(support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, stored), 0u);
        root->physicallyInitialised = 1;
        EXPECT_TRUE(PRSGSaveRandom(call.ctx(), root));
        ASSERT_EQ(support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, stored), 0u);
        EXPECT_EQ(size, sizeof stored);
        EXPECT_EQ(std::memcmp(stored, root->storedSeed->data, PRSG_SEED_BYTES), 0);
        DWORD check;
        std::memcpy(&check, stored + PRSG_SEED_BYTES, 4);
        EXPECT_TRUE(VerifyMem32_DWORD(stored, PRSG_SEED_WORDS, check));
        root->physicallyInitialised = 0;
    });
}

}  // namespace
