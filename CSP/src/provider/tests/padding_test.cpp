// The padding rules: the padded lengths and pad bytes of each rule, the refusals, and the check after
// decryption with its violations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <random/prsg.h>
#include <winapi/errors.h>

#include "provider/padding.h"
#include "provider_fixture.h"

using zt::provider::testing::CallWithArena;

namespace {

// A generator whose bytes are all 0xA5, so the random rules' pads can be told apart from the others.
BOOL FixedRandom(_KV_CALL_CTX_ *, PRSGenerator *, BYTE *out, DWORD length, DWORD) {
    std::memset(out, 0xA5, length);
    return TRUE;
}
BOOL FailingRandom(_KV_CALL_CTX_ *, PRSGenerator *, BYTE *, DWORD, DWORD) { return FALSE; }

struct PadCase {
    DWORD rule;
    DWORD blockLength;
    DWORD length;
    std::vector<BYTE> pad;  // bytes written after the data
};

class Padding : public ::testing::Test {
protected:
    Padding() {
        generator_.MakeRandom = FixedRandom;
        call_.ctx()->generatorOverride = &generator_;
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    CallWithArena call_;
    PRSGenerator generator_{};
};

TEST_F(Padding, EachRuleWritesItsPadAndTheCheckCutsItOff) {
    const PadCase cases[] = {
        {KVC_PAD_PKCS5, 8, 16, {8, 8, 8, 8, 8, 8, 8, 8}},
        {KVC_PAD_PKCS5, 8, 13, {3, 3, 3}},
        {KVC_PAD_PKCS5, 16, 15, {1}},
        {KVC_PAD_RANDOM, 8, 16, {}},
        {KVC_PAD_RANDOM, 8, 5, {0xA5, 0xA5, 0xA5}},
        {KVC_PAD_ZERO, 8, 16, {}},
        {KVC_PAD_ZERO, 8, 5, {0, 0, 0}},
        {KVC_PAD_ISO10126, 8, 6, {0xA5, 2}},
        {KVC_PAD_ISO10126, 8, 8, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 8}},
        {KVC_PAD_X923, 8, 4, {0, 0, 0, 4}},
        {KVC_PAD_X923, 16, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}},
        {KVC_PAD_TLS, 8, 5, {2, 2, 2}},
        {KVC_PAD_TLS, 8, 8, {7, 7, 7, 7, 7, 7, 7, 7}},
        {KVC_PAD_NONE, 8, 16, {}},
        {7, 8, 24, {}},
    };
    for (const PadCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "rule " << c.rule << " block " << c.blockLength << " length " << c.length);
        std::vector<BYTE> buffer(64, 0x11);
        DWORD length = c.length;
        ASSERT_TRUE(PaddDataBeforeEncryption(ctx(), nullptr, c.rule, c.blockLength, TRUE, nullptr, &length, 0));
        const DWORD padded = c.length + static_cast<DWORD>(c.pad.size());
        EXPECT_EQ(length, padded) << "the query gives the padded length";
        length = c.length;
        ASSERT_TRUE(
            PaddDataBeforeEncryption(ctx(), nullptr, c.rule, c.blockLength, TRUE, buffer.data(), &length, padded));
        ASSERT_EQ(length, padded);
        EXPECT_EQ(std::vector<BYTE>(buffer.begin() + c.length, buffer.begin() + padded), c.pad);
        EXPECT_EQ(buffer[padded], 0x11) << "nothing written past the pad";
        ASSERT_TRUE(CheckPaddingAfterDecryption(ctx(), c.rule, c.blockLength, buffer.data(), &length));
        const bool checked =
            c.rule == KVC_PAD_PKCS5 || c.rule == KVC_PAD_ISO10126 || c.rule == KVC_PAD_X923 || c.rule == KVC_PAD_TLS;
        EXPECT_EQ(length, checked ? c.length : padded);
    }
}

TEST_F(Padding, EncryptionRefusals) {
    BYTE buffer[32] = {};
    DWORD length = 7;
    EXPECT_FALSE(PaddDataBeforeEncryption(ctx(), nullptr, KVC_PAD_PKCS5, 8, FALSE, buffer, &length, 32));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_DATA)) << "a non-final piece must be whole blocks";
    length = 16;
    EXPECT_TRUE(PaddDataBeforeEncryption(ctx(), nullptr, KVC_PAD_PKCS5, 8, FALSE, buffer, &length, 16));
    EXPECT_EQ(length, 16u) << "a non-final piece gets no pad";

    length = 16;
    rSetLastError(ctx(), 0);
    EXPECT_FALSE(PaddDataBeforeEncryption(ctx(), nullptr, KVC_PAD_PKCS5, 8, TRUE, buffer, &length, 23));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_LEN));
    EXPECT_EQ(length, 24u) << "the needed length is left for the caller";

    length = 5;
    EXPECT_FALSE(PaddDataBeforeEncryption(ctx(), nullptr, KVC_PAD_NONE, 8, TRUE, buffer, &length, 32))
        << "no rule cannot end a message inside a block";

    generator_.MakeRandom = FailingRandom;
    length = 5;
    EXPECT_FALSE(PaddDataBeforeEncryption(ctx(), nullptr, KVC_PAD_RANDOM, 8, TRUE, buffer, &length, 32));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_FAIL));
}

TEST_F(Padding, CheckRefusesEveryViolation) {
    struct Bad {
        DWORD rule;
        std::vector<BYTE> block;
        DWORD length;
    };
    const Bad cases[] = {
        {KVC_PAD_PKCS5, {1, 2, 3, 4, 5, 6, 7, 0}, 8},  // count 0
        {KVC_PAD_PKCS5, {9, 9, 9, 9, 9, 9, 9, 9}, 8},  // count above the block
        {KVC_PAD_PKCS5, {1, 2, 3, 4, 5, 3, 2, 3}, 8},  // a pad byte differs
        {KVC_PAD_PKCS5, {3, 3, 3, 3, 3, 3, 3}, 7},  // not whole blocks
        {KVC_PAD_PKCS5, {}, 0},  // shorter than a block
        {KVC_PAD_X923, {1, 2, 3, 4, 0, 1, 0, 4}, 8},  // a non-zero byte inside the pad
        {KVC_PAD_TLS, {1, 2, 3, 4, 5, 6, 7, 255}, 8},  // count wraps to 0
        {KVC_PAD_TLS, {1, 2, 3, 4, 5, 2, 1, 2}, 8},  // a pad byte differs
        {KVC_PAD_ISO10126, {1, 2, 3, 4, 5, 6, 7, 0}, 8},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(::testing::Message() << "rule " << c.rule << " last " << (c.block.empty() ? -1 : c.block.back()));
        DWORD length = c.length;
        rSetLastError(ctx(), 0);
        EXPECT_FALSE(CheckPaddingAfterDecryption(ctx(), c.rule, 8, c.block.data(), &length));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_DATA));
        EXPECT_EQ(length, c.length);
    }
    DWORD length = 8;
    const BYTE block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(CheckPaddingAfterDecryption(ctx(), KVC_PAD_PKCS5, 0, block, &length)) << "block length 0";
    EXPECT_TRUE(CheckPaddingAfterDecryption(ctx(), KVC_PAD_ISO10126, 8, block, &length));
    EXPECT_EQ(length, 0u) << "ISO 10126 reads only the count";
}

}  // namespace
