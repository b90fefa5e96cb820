// A self-test run: the tests after the parameter-set walk with the bits they own, the scratch arena they need
// and the caller's last error kept across the final re-seed; the whole run with each test corrupted in turn.
#include <gtest/gtest.h>

#include <atomic>

#include <provider/arena.h>
#include <provider/tester.h>

#include <support/registry.h>

#include "fresh_process.h"
#include "provider/params.h"
#include "random/prsg.h"
#include "random/selftests.h"
#include "random_fixture.h"
#include "source_modules.h"

using namespace zt::random::testing;

namespace {

constexpr DWORD kArenaTests = TESTER_BIT_DIVISION | TESTER_BIT_POWMOD;

TEST(SelfTestRun, PassesWithAnArenaAndKeepsTheLastError) {
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    rSetLastError(call.ctx(), 0x1234);
    DWORD flags = TEST_OK;
    TesterPassCommon(call.ctx(), &flags);
    EXPECT_EQ(flags, TEST_OK);
    EXPECT_EQ(rGetLastError(call.ctx()), 0x1234u);
}

// Without an arena the division and the exponentiation fail and nothing else; from a cleared word only the
// two tests that write their bit set anything.
TEST(SelfTestRun, OwnsItsBitsWithoutAnArena) {
    OnProvider call;
    DWORD flags = TEST_OK;
    TesterPassCommon(call.ctx(), &flags);
    EXPECT_EQ(flags, TEST_OK & ~kArenaTests);
    flags = 0;
    TesterPassCommon(call.ctx(), &flags);
    EXPECT_EQ(flags, TESTER_BIT_PHI | TESTER_BIT_MOD64);
}

}  // namespace

// What the whole run owns and how it ends: a table of corrupted tests, the groups, GOST R 34.12 switched off, a
// marked set that cannot be connected, and a source unfit for the re-seed.
namespace {

// Every bit that some test owns.
constexpr DWORD kOwnedBits = 0x301F51FFu;
// The bits of the tests after the walk, and of those that run whatever the groups (these and the Streebog sets').
constexpr DWORD kAfterWalkBits = TESTER_BIT_POWMOD | TESTER_BIT_PHI | TESTER_BIT_MASTER_KEY | TESTER_BIT_DIVERS |
                                 TESTER_BIT_MOD64 | TESTER_BIT_DIVISION;
constexpr DWORD kUngroupedBits = kAfterWalkBits | TESTER_BIT_HASH;

std::atomic<DWORD> corrupted{0};

void FlipFirstBit(DWORD bit, BYTE *data, DWORD length) {
    if ((bit & corrupted.load()) != 0 && length != 0) data[0] ^= 0x01;
}

// Corrupts the tests of the given bits for its lifetime.
class Corrupting {
public:
    explicit Corrupting(DWORD bits) {
        corrupted = bits;
        SetSelfTestTamperHookForTesting(FlipFirstBit);
    }
    ~Corrupting() {
        SetSelfTestTamperHookForTesting(nullptr);
        corrupted = 0;
    }
};

DWORD FullRun(OnProvider &call, DWORD groups = 15) {
    zt::provider::ScopedScratchArena arena(call.ctx());
    DWORD flags = TEST_OK;
    RunSelfTests(call.ctx(), groups, &flags);
    return flags;
}

// With GOST R 34.12 on (a process of its own) a run passes, and corrupting any one test's data clears exactly
// that test's bit.
TEST(SelfTestRun, CorruptingOneTestClearsExactlyItsBit) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", 1), 0u);
        OnProvider call;
        ASSERT_EQ(call.csp()->gr3412Absent, 0u);
        EXPECT_EQ(FullRun(call), TEST_OK);
        for (DWORD bit = 1; bit != 0; bit <<= 1) {
            if ((bit & kOwnedBits) == 0) continue;
            Corrupting corrupting(bit);
            EXPECT_EQ(FullRun(call), TEST_OK & ~bit) << std::hex << "bit 0x" << bit;
        }
    });
}

// GOST R 34.12 off (the test process's provider): a run passes and the Magma and Kuznyechik sets are passed
// over, so that the CTR test's bit cannot fall. With no groups only the ungrouped tests run.
TEST(SelfTestRun, GroupsAndDisabledCiphersChooseWhatRuns) {
    OnProvider call;
    ASSERT_NE(call.csp()->gr3412Absent, 0u);
    EXPECT_EQ(FullRun(call), TEST_OK);
    Corrupting corrupting(0xFFFFFFFFu);
    EXPECT_EQ(FullRun(call, 0), TEST_OK & ~kUngroupedBits);
    EXPECT_NE(FullRun(call) & TESTER_BIT_CTR, 0u);
}

// A marked set that cannot be connected clears bit 0 and ends the walk: with every test corrupted, the sets'
// bits stay as preset.
TEST(SelfTestRun, AnUnconnectableMarkedSetEndsTheWalk) {
    OnProvider call;
    CRYPT_PARAMS_ENTRY *first = call.csp()->paramsHead;
    while (first != nullptr && (first->flags & CRYPT_PARAMS_FLAG_SELF_TEST) == 0) first = first->next;
    ASSERT_NE(first, nullptr);
    OID_PARAMS_ROW broken = *first->row;
    broken.table = {};
    const OID_PARAMS_ROW *row = first->row;
    CRYPT_PARAMS *params = first->params;
    first->row = &broken;
    first->params = nullptr;
    DWORD flags = 0;
    {
        Corrupting corrupting(0xFFFFFFFFu);
        flags = FullRun(call);
    }
    first->row = row;
    first->params = params;
    EXPECT_EQ(flags, TEST_OK & ~(kAfterWalkBits | TESTER_BIT_ECB_ENCRYPT));
}

// The re-seed asks only a source that works silently and serves periodic re-seeds.
TEST(SelfTestRun, ASourceUnfitForTheReseedIsNotAsked) {
    zt::provider::testing::RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tsilent");
        OnProvider call;
        // Seeding silently from the sources makes the silent one the provider's source.
        BYTE random[32];
        ASSERT_TRUE(DSRFInitRSG(call.ctx(), call.csp()->generator, CRYPT_SILENT, 0, 0, random, sizeof random));
        ASSERT_NE(call.csp()->randomSourceContext, nullptr);
        SilentSource().Reset();
        DWORD flags = TEST_OK;
        zt::provider::ScopedScratchArena arena(call.ctx());
        TesterPassCommon(call.ctx(), &flags);
        EXPECT_EQ(flags, TEST_OK);
        EXPECT_EQ(SilentSource().reads.load(), 0);
    });
}

}  // namespace
