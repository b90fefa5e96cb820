// The hash self-tests: the Streebog test against the engine's digests of the two test messages, and a wrong
// expected digest refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <provider/arena.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/params.h"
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

namespace {

// GOST R 34.11-94 on both slots: the published example digests under the test set, the engine's under the
// Korvel set; a changed digest is refused.
TEST(HashSelfTests, Gost94AgreesWithTheExamplesAndTheEngine) {
    ZT_NEED_GOST_ENGINE();
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    const struct {
        DWORD count;
        DWORD arcs[7];
    } testSet = {7, {1, 2, 643, 2, 2, 30, 0}}, korvelSet = {7, {1, 2, 643, 2, 2, 30, 1}};
    const struct {
        const BYTE *data;
        DWORD length;
        const char *example;
    } messages[] = {{SelfTestMessage32, 32, "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
                    {SelfTestMessage50, 50, "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"}};
    for (const auto *set : {&testSet, &korvelSet}) {
        const CRYPT_PARAMS *params =
            connect_container_lpcrypt_params(call.ctx(), CRYPT_PARAMS_KIND_HASH, reinterpret_cast<const KV_OID *>(set));
        ASSERT_NE(params, nullptr);
        const BYTE *start = params->second.startVector->data;
        for (const auto &m : messages) {
            std::vector<BYTE> expected = zt::gost::testing::FromHex(m.example);
            if (set == &korvelSet) {
                zt::gost::testing::PeerDigest peer("md_gost94");
                peer.Update(m.data, m.length);
                expected = peer.Value();
            }
            for (DWORD kind : {SELFTEST_HASH_INCREMENTAL, SELFTEST_HASH_SINGLE_PASS}) {
                SCOPED_TRACE(testing::Message() << set->arcs[6] << " " << m.length << " kind " << kind);
                EXPECT_TRUE(TestHash(call.ctx(), kind, params, m.data, m.length, expected.data(), start));
                expected[0] ^= 0x80;
                EXPECT_FALSE(TestHash(call.ctx(), kind, params, m.data, m.length, expected.data(), start));
                expected[0] ^= 0x80;
            }
        }
    }
}

}  // namespace

namespace {

// The digests that the marked hash rows hold: the published examples for the test set, the engine's for the
// others; each row's first value is of the 32-byte message and its second of the 50-byte one.
TEST(HashSelfTests, MarkedRowsHoldTheDigestsOfTheTwoMessages) {
    ZT_NEED_GOST_ENGINE();
    const struct {
        const char *oid;
        const char *peer;
        const char *published[2];
    } rows[] = {
        {"1.2.643.2.2.30.0",
         nullptr,
         {"b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa",
          "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"}},
        {"1.2.643.2.2.30.1", "md_gost94", {}},
        {"1.2.643.7.1.1.2.2", "md_gost12_256", {}},
        {"1.2.643.7.1.1.2.3", "md_gost12_512", {}},
    };
    const BYTE *messages[2] = {SelfTestMessage32, SelfTestMessage50};
    const DWORD lengths[2] = {32, 50};
    auto dotted = [](const KV_OID *oid) {
        std::string text;
        for (DWORD i = 0; i < oid->count; ++i) text += (i != 0 ? "." : "") + std::to_string(oid->arcs[i]);
        return text;
    };
    for (const auto &r : rows) {
        const OID_PARAMS_ROW *row = nullptr;
        for (const OID_PARAMS_ROW *p = mOID_Params; p->oid != nullptr && row == nullptr; ++p)
            if (dotted(p->oid) == r.oid && (p->flags & CRYPT_PARAMS_FLAG_SELF_TEST) != 0) row = p;
        ASSERT_NE(row, nullptr) << r.oid;
        for (int i = 0; i < 2; ++i) {
            std::vector<BYTE> expected;
            if (r.peer == nullptr) {
                expected = zt::gost::testing::FromHex(r.published[i]);
            } else {
                zt::gost::testing::PeerDigest peer(r.peer);
                peer.Update(messages[i], lengths[i]);
                expected = peer.Value();
            }
            EXPECT_EQ(std::vector<BYTE>(row->selfTest[i].value, row->selfTest[i].value + row->selfTest[i].length),
                      expected)
                << r.oid << " value " << i;
        }
    }
}

}  // namespace
