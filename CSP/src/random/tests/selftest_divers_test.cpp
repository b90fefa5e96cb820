// The diversification self-tests on the provider: they pass, and release what they made.
#include <gtest/gtest.h>

#include <provider/arena.h>

#include "random/selftests.h"
#include "random_fixture.h"

using namespace zt::random::testing;

namespace {

TEST(DiversSelfTests, PassOnTheProvider) {
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    const DWORD before = arena.arena().freeBytes;
    EXPECT_TRUE(TestDiversKey(call.ctx())) << std::hex << call.ctx()->lastError;
    EXPECT_EQ(arena.arena().freeBytes, before);
}

}  // namespace
