// The tests after the parameter-set walk, as one run: the bits they own, the scratch arena they need, and
// the caller's last error kept across the final re-seed.
#include <gtest/gtest.h>

#include <provider/arena.h>
#include <provider/tester.h>

#include "random/selftests.h"
#include "random_fixture.h"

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
