// The diversification self-tests: the stored diversified keys recomputed outside the provider (its CFB checked
// against the GOST engine), and the tests passing on the provider and releasing what they made.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/engine.h>

#include <provider/arena.h>

#include "cipher_support.h"
#include "divers_reference.h"
#include "gost_engine.h"
#include "provider/params.h"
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

// The UKM diversification's stored key shares: the joined key diversified by each reference, plus the mask
// share word by word; the RFC 4357 reference agrees with one built on the engine's CFB.
TEST(SelfTestData, UkmDiversifiedKeysAgreeWithTheReferences) {
    ZT_NEED_GOST_ENGINE();
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", "1.2.643.2.2.31.1", 0), 1);
    const Bytes ukm(SelfTestLowUkm, SelfTestLowUkm + 8);
    auto words = [](const BYTE *a, const BYTE *b, int sign) {
        Bytes out(32);
        for (int i = 0; i < 32; i += 4) {
            DWORD x, y;
            std::memcpy(&x, a + i, 4);
            std::memcpy(&y, b + i, 4);
            x += sign * y;
            std::memcpy(out.data() + i, &x, 4);
        }
        return out;
    };
    const Bytes key = words(SelfTestLowKeyShare, SelfTestLowKeyMask, -1);
    ASSERT_EQ(ToHex(Reference4357(key, ukm, SBoxRows("id-Gost28147-89-Korvel-A-ParamSet"))),
              ToHex(zt::gost::testing::PeerRfc4357Diversify(key, ukm)));

    const auto rows = SBoxRows("id-GostR3411-94-TestParamSet");
    const Bytes expected[2] = {Reference4357(key, ukm, rows), ReferenceShortDiversify(key, ukm, rows)};
    for (int v = 0; v < 2; ++v)
        EXPECT_EQ(ToHex(Bytes(SelfTestLowKeyDiversified[v], SelfTestLowKeyDiversified[v] + 32)),
                  ToHex(words(expected[v].data(), SelfTestLowKeyMask, 1)))
            << "variant " << v;
}

// Both variants pass under the hash test set's S-box and fail under another set's or for another variant.
TEST(DiversSelfTests, UkmDiversificationNeedsTheTestSetsSBox) {
    OnProvider call;
    const struct {
        DWORD count;
        DWORD arcs[7];
    } testSet = {7, {1, 2, 643, 2, 2, 30, 0}}, korvelSet = {7, {1, 2, 643, 2, 2, 30, 1}};
    const CRYPT_PARAMS *test = connect_container_lpcrypt_params(call.ctx(), CRYPT_PARAMS_KIND_HASH,
                                                                reinterpret_cast<const KV_OID *>(&testSet));
    const CRYPT_PARAMS *korvel = connect_container_lpcrypt_params(call.ctx(), CRYPT_PARAMS_KIND_HASH,
                                                                  reinterpret_cast<const KV_OID *>(&korvelSet));
    ASSERT_NE(test, nullptr);
    ASSERT_NE(korvel, nullptr);
    for (DWORD variant : {0u, 0x6626u}) {
        EXPECT_TRUE(TestLowProcessingKey(call.ctx(), variant, test)) << std::hex << variant;
        EXPECT_FALSE(TestLowProcessingKey(call.ctx(), variant, korvel)) << std::hex << variant;
    }
    EXPECT_FALSE(TestLowProcessingKey(call.ctx(), 0x6628, test));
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
