// The touch collector on a scripted seeding screen, its statistical tests, and the screens' stand-ins.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include <support/registry.h>
#include <winapi/errors.h>

#include "fresh_process.h"

#include "random/bio.h"
#include "random/rndm.h"
#include "random/screen.h"

namespace {

// A seeding screen for the tests: it feeds the touches a script makes until the collector is done.
struct ScriptedScreen {
    static inline std::function<int(BIO_STATE *)> script;
    static int Show(BIO_STATE *state) { return script(state); }
    ScriptedScreen() {
        const ENGINE_SCREEN_HOOKS hooks = {nullptr, Show, nullptr, nullptr};
        previous = KvSetEngineScreenHooks(&hooks);
    }
    ~ScriptedScreen() { KvSetEngineScreenHooks(&previous); }
    ENGINE_SCREEN_HOOKS previous{};
};

DWORD Collect(DWORD length, BYTE *out) {
    const TSupSysFunctionTable_ *table = bio_gui_rndm_get_table();
    auto find = [&](DWORD id) {
        for (uint64_t i = 0; i < table->count; ++i)
            if (table->entries[i].id == id) return table->entries[i].handler;
        return static_cast<TSupSysHandler_>(nullptr);
    };
    TSupSysRegisterBlock_ registration{};
    EXPECT_EQ(find(SUPSYS_FUN_REGISTER)(nullptr, &registration), 0u);
    TSupSysRandomBlock_ request{length, out};
    const DWORD rc = find(SUPSYS_FUN_RANDOM)(registration.handler_context, &request);
    TSupSysFlagWord_ flag{0};
    find(SUPSYS_FUN_UNREGISTER)(registration.handler_context, &flag);
    return rc;
}

TEST(TouchCollector, WithoutAScreenTheUserCannotBeAskedAndShortRequestsAreRefused) {
    BYTE out[64];
    EXPECT_EQ(Collect(64, out), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(Collect(42, out), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    KV_MESSAGE_RECORD message{0, 0, 0, nullptr, "text", nullptr};
    EXPECT_EQ(KvDisplayMessageEx(&message), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(KvDisplayMessageEx(nullptr), static_cast<DWORD>(E_INVALIDARG));
}

TEST(TouchCollector, AGoodRunGivesThePackedSamplesAndASameXRunRestarts) {
    ScriptedScreen screen;
    std::mt19937 random(2026);
    std::vector<BYTE> expected;
    bool sameXRestarted = false;
    ScriptedScreen::script = [&](BIO_STATE *state) {
        // A first run in which every x is the same fails the entropy test and restarts.
        for (uint64_t i = 0; i < 2 + state->needed; ++i)
            EXPECT_EQ(bio_next_step(state, BIO_EVENT_TOUCH, random(), 5, random()), 0);
        sameXRestarted = state->restarted == 1 && state->collected == 0;
        // Then random touches until a run passes; the samples of the run are kept to check the packing.
        for (int touches = 0; touches < 100000; ++touches) {
            if (state->collected == 0) expected.clear();
            const DWORD previous = state->previousInterval;
            const DWORD x = random(), y = random();
            const int done = bio_next_step(state, BIO_EVENT_TOUCH, random(), x, y);
            expected.push_back(static_cast<BYTE>(((x ^ (previous >> 4)) & 0xF) << 4 | ((y ^ previous) & 0xF)));
            if (done == 1) return 0;
        }
        return 1;
    };
    std::vector<BYTE> out(48);
    ASSERT_EQ(Collect(48, out.data()), 0u);
    EXPECT_TRUE(sameXRestarted);
    EXPECT_EQ(out, expected);
}

TEST(TouchCollector, TheCancelledScreenReachesTheCaller) {
    ScriptedScreen screen;
    ScriptedScreen::script = [](BIO_STATE *) { return 1; };
    BYTE out[43];
    EXPECT_EQ(Collect(43, out), SCARD_W_CANCELLED_BY_USER);
}

TEST(TouchCollector, PokerOfHalfBytesAroundItsLimit) {
    const struct {
        std::vector<int> counts;
        int passes;
    } cases[] = {
        {{7, 7, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},  // statistic 30
        {{6, 8, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},  // statistic 31
        {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 1},  // statistic 0
        {{32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        std::vector<BYTE> nibbles;
        for (int value = 0; value < 16; ++value)
            nibbles.insert(nibbles.end(), c.counts[value], static_cast<BYTE>(0x30 | value));
        EXPECT_EQ(check_result_halfbytes(nibbles.data(), nibbles.size()), c.passes)
            << c.counts[0] << "," << c.counts[1];
    }
}

TEST(TouchCollector, TimeSettingsPreferTheLocalValueAndANegativeOneMeansNoLimit) {
    zt::provider::testing::RunInFreshProcess([] {
        const struct {
            const char *name;
            long local, global;  // -1000: not written
            DWORD expected;
        } cases[] = {
            {"t_none", -1000, -1000, 45},
            {"t_local", 10, 20, 10},
            {"t_global", -1000, 30, 30},
            {"t_negative", -5, 20, 2147483647u},
            {"t_global_negative", -1000, -1, 2147483647u},
            {"t_32bit_negative", 4294967295L, -1000, 2147483647u},
            {"t_zero", 0, 20, 0},
        };
        for (const auto &c : cases) {
            for (const auto &[root, value] :
                 {std::pair{"\\local\\KeyDevices\\", c.local}, std::pair{"\\global\\KeyDevices\\", c.global}}) {
                if (value == -1000) continue;
                ASSERT_EQ(support_registry_put_long((std::string(root) + c.name).c_str(), value), 0u);
            }
            EXPECT_EQ(get_sys_user_time(c.name, 45), c.expected) << c.name;
        }
    });
}

}  // namespace
