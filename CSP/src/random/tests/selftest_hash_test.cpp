// The hash self-tests: the Streebog test against the engine's digests of the two test messages, and a wrong
// expected digest refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <provider/arena.h>

#include "gost_engine.h"
#include "random/selftests.h"
#include "random_fixture.h"

using namespace zt::random::testing;

namespace {

TEST(HashSelfTests, StreebogAgreesWithTheEngineOnBothMessages) {
    ZT_NEED_GOST_ENGINE();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(SelfTestMessage32), 32), "This is message, length=32 bytes");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(SelfTestMessage50), 50),
              "Suppose the original message has length = 50 bytes");
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    const struct {
        DWORD kind;
        const char *peer;
    } kinds[] = {{SELFTEST_STRIBOG_256, "md_gost12_256"}, {SELFTEST_STRIBOG_512, "md_gost12_512"}};
    const struct {
        const BYTE *data;
        DWORD length;
    } messages[] = {{SelfTestMessage32, 32}, {SelfTestMessage50, 50}};
    for (const auto &k : kinds) {
        for (const auto &m : messages) {
            zt::gost::testing::PeerDigest peer(k.peer);
            peer.Update(m.data, m.length);
            std::vector<BYTE> expected = peer.Value();
            EXPECT_TRUE(TestHashStribog(call.ctx(), k.kind, m.data, m.length, expected.data()))
                << k.peer << " " << m.length;
            expected[expected.size() - 1] ^= 1;
            EXPECT_FALSE(TestHashStribog(call.ctx(), k.kind, m.data, m.length, expected.data()))
                << k.peer << " " << m.length;
        }
    }
    EXPECT_TRUE(TestHashStribog(call.ctx(), 4, SelfTestMessage32, 32, nullptr)) << "other kinds pass";
}

}  // namespace
