// The lock-order recorder under each of its settings.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "locks/lckrec_settings.h"
#include "support/lckrec.h"
#include "support/registry.h"
#include "syslog_capture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

namespace {

// The recorder's three settings in the test's working tree, read again for each test and cleared after it.
class LockOrder : public testing::Test {
protected:
    void SetUp() override { apply(); }
    void TearDown() override {
        support_registry_delete_section("\\config\\Parameters", nullptr);
        support::lckrec::reread_settings();
    }

    static void configure(long disable, long abort_thread, long recursion) {
        EXPECT_EQ(support_registry_put_long("\\config\\Parameters\\DisableLckRec", disable), 0u);
        EXPECT_EQ(support_registry_put_long("\\config\\Parameters\\EnableLckRecAbortThread", abort_thread), 0u);
        EXPECT_EQ(support_registry_put_long("\\config\\Parameters\\EnableLckRecCheckRecursion", recursion), 0u);
        apply();
    }

    // Each case runs on a thread of its own, so that it starts with an empty record.
    template <typename Body>
    static void on_fresh_thread(Body body) {
        std::thread worker(body);
        worker.join();
    }

    // The recorder's report texts, in the order they were logged.
    static std::vector<std::string> reports() {
        std::vector<std::string> texts;
        for (const auto &[priority, line] : SyslogCapture::lines()) {
            EXPECT_EQ(priority, 39);
            const auto at = line.find("INTERNAL ERROR, ");
            if (at != std::string::npos) texts.push_back(line.substr(at + 16));
        }
        return texts;
    }

    static std::vector<uint64_t> &released() {
        static std::vector<uint64_t> keys;
        return keys;
    }
    static void release(uint64_t key) { released().push_back(key); }

    SyslogCapture capture;

private:
    static void apply() {
        support::lckrec::reread_settings();
        SyslogCapture::clear();
        released().clear();
    }
};

TEST_F(LockOrder, BalancedUseReportsNothing) {
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(1, release);
        support_lckrec_push_slr_impl(2, release);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 2u);
        EXPECT_EQ(support_lckrec_check_slr_impl(0, 2), 0u);
        support_lckrec_pop_slr_impl(2);
        support_lckrec_pop_slr_impl(1);
        EXPECT_EQ(support_lckrec_check_slr_impl(0, 0), 0u);
    });
    EXPECT_THAT(reports(), IsEmpty());
    EXPECT_THAT(released(), IsEmpty());
}

TEST_F(LockOrder, ReleasingAnOuterLockDropsTheInnerOnesWithoutReleasingThem) {
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(0x11, release);
        support_lckrec_push_slr_impl(0x22, release);
        support_lckrec_pop_slr_impl(0x11);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 0u);
    });
    EXPECT_THAT(reports(), ElementsAre("support_lckrec_debug_pop: Reversal unlock or don't unlocked some locks 2 1 0 "
                                       "Prev Reversal=0 Recursion=0 Null=0 DoubleUnlock=0 Check=0 Underflow=0 "
                                       "Overflow=0 uDntAbr=1"));
    EXPECT_THAT(released(), IsEmpty());
}

TEST_F(LockOrder, ReportLineCarriesTimeProcessAndThread) {
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(7, release);
        support_lckrec_pop_slr_impl(8);
        support_lckrec_pop_slr_impl(7);
    });
    const auto lines = SyslogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].second,
                MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9]{6} support_lckrec_debug:233 p:[0-9]+ t:0x.+ "
                             "INTERNAL ERROR, support_lckrec_debug_pop: Reversal or double unlock 1 0 0 .*"));
}

TEST_F(LockOrder, UnknownKeysAndUnderflowAreCountedAndLeaveTheDepth) {
    on_fresh_thread([] {
        support_lckrec_pop_slr_impl(5);  // nothing held
        support_lckrec_push_slr_impl(1, release);
        support_lckrec_pop_slr_impl(9);  // not held
        support_lckrec_pop_slr_impl(9);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 1u);
        support_lckrec_push_slr_impl(0, release);
        support_lckrec_push_slr_impl(3, nullptr);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 1u);
        support_lckrec_pop_slr_impl(1);
    });
    EXPECT_THAT(reports(), ElementsAre(HasSubstr("Underflow locks records 0 1 0 Prev Reversal=0"),
                                       HasSubstr("Reversal or double unlock 1 0 0 Prev Reversal=0 Recursion=0 Null=0 "
                                                 "DoubleUnlock=0 Check=0 Underflow=1 Overflow=0 uDntAbr=1"),
                                       HasSubstr("Reversal or double unlock 1 0 0 Prev Reversal=0 Recursion=0 Null=0 "
                                                 "DoubleUnlock=1"),
                                       HasSubstr("Null (not initialized) lock 0 0 1 Prev Reversal=0 Recursion=0 Null=0 "
                                                 "DoubleUnlock=2"),
                                       HasSubstr("Bad locks/arg 0 0 1 Prev Reversal=0 Recursion=0 Null=1")));
}

TEST_F(LockOrder, SixtyThreeLocksFitAndTheSixtyFourthOverflows) {
    on_fresh_thread([] {
        for (uint64_t key = 1; key <= 63; ++key) support_lckrec_push_slr_impl(key, release);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 63u);
        EXPECT_THAT(reports(), IsEmpty());
        support_lckrec_push_slr_impl(64, release);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 63u);
        for (uint64_t key = 63; key >= 1; --key) support_lckrec_pop_slr_impl(key);
    });
    EXPECT_THAT(reports(), ElementsAre("support_lckrec_debug_arg: Overflow locks records 63 0 1 Prev Reversal=0 "
                                       "Recursion=0 Null=0 DoubleUnlock=0 Check=0 Underflow=0 Overflow=0 "
                                       "uDntAbr=0"));
}

TEST_F(LockOrder, RecursionIsReportedOncePerKey) {
    configure(0, 0, 1);
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(0x40, release);
        support_lckrec_push_slr_impl(0x40, release);
        support_lckrec_push_slr_impl(0x40, release);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 3u);
        support_lckrec_push_slr_impl(0x50, release);
        support_lckrec_push_slr_impl(0x50, release);
        for (int i = 0; i < 5; ++i) support_lckrec_pop_slr_impl(i < 2 ? 0x50 : 0x40);
    });
    EXPECT_THAT(reports(),
                ElementsAre("support_lckrec_debug_push: Recursion locks 1 0 1 Prev Reversal=0 Recursion=0 Null=0 "
                            "DoubleUnlock=0 Check=0 Underflow=0 Overflow=0 uDntAbr=1",
                            HasSubstr("Recursion locks 4 3 1 Prev Reversal=0 Recursion=2 ")));
}

TEST_F(LockOrder, RecursionIsNotCheckedByDefault) {
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(0x40, release);
        support_lckrec_push_slr_impl(0x40, release);
        support_lckrec_pop_slr_impl(0x40);
        support_lckrec_pop_slr_impl(0x40);
    });
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(LockOrder, CheckpointsReportLeaksAndDoubleUnlocks) {
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(1, release);
        EXPECT_EQ(support_lckrec_check_slr_impl(1, 0), NTE_PROVIDER_DLL_FAIL);
        EXPECT_EQ(support_lckrec_check_slr_impl(1, 3), NTE_PROVIDER_DLL_FAIL);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 1u);
        support_lckrec_pop_slr_impl(1);
    });
    EXPECT_THAT(reports(), ElementsAre(HasSubstr("check_leak: Possible locks leak 1 0 0 Prev Reversal=0 "
                                                 "Recursion=0 Null=0 DoubleUnlock=0 Check=0"),
                                       HasSubstr("check_double: Possible Double Unlock 1 3 0 Prev Reversal=0 "
                                                 "Recursion=0 Null=0 DoubleUnlock=0 Check=1")));
    EXPECT_THAT(released(), IsEmpty());
}

TEST_F(LockOrder, FlushReleasesTheSurplusTopFirst) {
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(0xA, release);
        support_lckrec_push_slr_impl(0xB, release);
        EXPECT_EQ(support_lckrec_flush_slr_impl(1, 0), NTE_PROVIDER_DLL_FAIL);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 0u);
    });
    EXPECT_THAT(released(), ElementsAre(0xBu, 0xAu));
    EXPECT_THAT(reports(), ElementsAre(HasSubstr("Possible locks leak 2 0 0")));
}

TEST_F(LockOrder, ThreadExitReleasesWhatItStillHolds) {
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(0xC, release);
        support_lckrec_push_slr_impl(0xD, release);
    });
    EXPECT_THAT(released(), ElementsAre(0xDu, 0xCu));
    EXPECT_THAT(reports(), ElementsAre("support_lckrec_debug_check_leak: Possible locks leak 2 0 0 Prev Reversal=0 "
                                       "Recursion=0 Null=0 DoubleUnlock=0 Check=0 Underflow=0 Overflow=0 "
                                       "uDntAbr=1"));
}

TEST_F(LockOrder, DisabledRecorderRecordsNothing) {
    configure(1, 0, 0);
    EXPECT_THAT(SyslogCapture::lines().size(), 0u);
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(1, release);
        support_lckrec_pop_slr_impl(2);
        EXPECT_EQ(support_lckrec_top_slr_impl(), 0u);
        EXPECT_EQ(support_lckrec_check_slr_impl(0, 5), 0u);
        EXPECT_EQ(support_lckrec_flush_slr_impl(0, 5), 0u);
    });
    EXPECT_THAT(reports(), IsEmpty());
    EXPECT_THAT(released(), IsEmpty());
}

TEST_F(LockOrder, NonZeroSettingsAreLoggedWhenRead) {
    support_registry_put_long("\\config\\Parameters\\EnableLckRecCheckRecursion", 2);
    support::lckrec::reread_settings();
    const auto lines = SyslogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 39);
    EXPECT_THAT(lines[0].second,
                MatchesRegex(".* slr_once_init:194 p:[0-9]+ t:0x.+ DisableLckRec=0 EnableLckRecAbortThread=0 "
                             "EnableLckRecCheckRecursion=2 release"));
}

TEST_F(LockOrder, AbortsOnlyWhenAskedAndTheReportAllowsIt) {
    configure(0, 1, 1);
    // A reversal with recursion checking below 2 carries the no-abort flag.
    on_fresh_thread([] {
        support_lckrec_push_slr_impl(1, release);
        support_lckrec_push_slr_impl(2, release);
        support_lckrec_pop_slr_impl(1);
    });
    EXPECT_THAT(reports(), ElementsAre(HasSubstr("uDntAbr=1")));

    configure(0, 1, 2);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            support_lckrec_push_slr_impl(1, release);
            support_lckrec_push_slr_impl(2, release);
            support_lckrec_pop_slr_impl(1);
        },
        "");
}

}  // namespace
