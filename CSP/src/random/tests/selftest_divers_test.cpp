// The diversification self-tests: the stored diversified keys recomputed outside the provider (its CFB checked
// against the GOST engine), and the tests passing on the provider and releasing what they made.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/engine.h>

#include <provider/arena.h>

#include "cipher_support.h"
#include "divers_reference.h"
#include "gost_engine.h"
#include "random/selftests.h"
#include "random_fixture.h"

using namespace zt::random::testing;
using zt::gost::testing::ToHex;

namespace {

TEST(SelfTestData, Diversified6626KeysAgreeWithTheReference) {
    ZT_NEED_GOST_ENGINE();
    // The reference CFB is the engine's under an S-box the engine offers.
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", "1.2.643.2.2.31.1", 0), 1);
    const Bytes key(SelfTestDiversKey, SelfTestDiversKey + 32), iv = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes ours(40, 0x5C), theirs = ours;
    ReferenceCfb(key, iv, SBoxRows("id-Gost28147-89-Korvel-A-ParamSet"), ours);
    zt::gost::testing::PeerCipher cfb("gost89", key, iv);
    cfb.Update(theirs.data(), theirs.size());
    ASSERT_EQ(ToHex(ours), ToHex(theirs));

    const auto rows = SBoxRows("id-GostR3411-94-TestParamSet");
    const DWORD data[SELFTEST_DIVERS_COUNT] = {2, 9, 16, 23, 30};
    for (size_t i = 0; i < SELFTEST_DIVERS_COUNT; ++i) {
        const Bytes d = {static_cast<BYTE>(data[i]), 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(ToHex(Bytes(SelfTestDiversKeys6626[i], SelfTestDiversKeys6626[i] + 32)),
                  ToHex(Reference6626(key, d, rows, false)))
            << "d = " << data[i];
    }
}

TEST(DiversSelfTests, PassOnTheProvider) {
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    const DWORD before = arena.arena().freeBytes;
    EXPECT_TRUE(TestDiversKey(call.ctx())) << std::hex << call.ctx()->lastError;
    EXPECT_TRUE(TestDiversKey_2(call.ctx())) << std::hex << call.ctx()->lastError;
    EXPECT_TRUE(TestDiversKeyHash(call.ctx())) << std::hex << call.ctx()->lastError;
    EXPECT_EQ(arena.arena().freeBytes, before);
}

}  // namespace
