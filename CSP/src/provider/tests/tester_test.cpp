// The tester thread and the self-test gate: periods, stored results, stops and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <sys/wait.h>

#include <support/registry.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include "provider/provider.h"
#include "provider/tester.h"
#include "random/selftests.h"
#include "provider_calls.h"
#include "provider_fixture.h"
#include "trace_recorder.h"

using namespace zt::provider::testing;
using namespace std::chrono_literals;

namespace {

// The run that the tests put in place of the self-tests: it counts its calls, can mark a failed test
// and can take its time.
struct ScriptedRun {
    std::atomic<int> calls{0};
    std::atomic<DWORD> clearBits{0};
    std::atomic<int> sleepMilliseconds{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<std::thread::id> lastThread{};
};
ScriptedRun run;

BOOL ScriptedTesterRun(_KV_CALL_CTX_ *, DWORD groups, DWORD *flags) {
    EXPECT_EQ(groups, TESTER_ALL_GROUPS);
    run.lastThread = std::this_thread::get_id();
    run.inside = true;
    ++run.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(run.sleepMilliseconds.load()));
    *flags &= ~run.clearBits.load();
    run.finished = true;
    return TRUE;
}

void ResetRun() {
    run.calls = 0;
    run.clearBits = 0;
    run.sleepMilliseconds = 0;
    run.inside = false;
    run.finished = false;
    SetTesterRunHookForTesting(ScriptedTesterRun);
}

std::atomic<uint64_t> scriptedTicks{0};
DWORD ScriptedTicks(uint64_t *ticks, void *) {
    *ticks = scriptedTicks.load();
    return 0;
}

// A provider with its tester set up and no tester thread.
class Gate : public ::testing::Test {
protected:
    static KvC_CONFIG_ GateConfig() {
        KvC_CONFIG_ config = DefaultTestConfig();
        config.TesterPeriod = 0;
        config.tickCounter = ScriptedTicks;
        return config;
    }
    Gate() : provider_(GateConfig()) {}
    void SetUp() override {
        ResetRun();
        scriptedTicks = 1'000'000'000'000ull;
        rInitCallCtx(&ctx_, provider_.csp());
        ASSERT_TRUE(SetTester(&ctx_, 0));
    }
    void TearDown() override {
        EXPECT_TRUE(StopTester(&ctx_));
        SetTesterRunHookForTesting(nullptr);
    }
    CRYPT_CSP *csp() { return provider_.csp(); }
    void MakeResultStale() { csp()->TesterTime = static_cast<int64_t>(time(nullptr)) - 1000; }

    TestProvider provider_;
    _KV_CALL_CTX_ ctx_{};
};

TEST_F(Gate, AFreshProviderPassesWithoutARunAndKeepsTheCallersError) {
    EXPECT_EQ(csp()->config.TesterPeriod, 0u);
    EXPECT_EQ(csp()->config.TesterTimeout, 900u);
    rSetLastError(&ctx_, 1234);
    EXPECT_TRUE(QueryTester(&ctx_, 1));
    EXPECT_EQ(ctx_.lastError, 1234u);
    EXPECT_EQ(run.calls, 0);
}

TEST_F(Gate, AResultMissingOneBitFailsEveryGateUntilARefresh) {
    TraceRecorder trace(csp());
    DWORD word = TEST_OK & ~0x4u;
    EXPECT_TRUE(StoreTesterFlags(&ctx_, &word));
    EXPECT_EQ(word, TEST_OK) << "the word is left ready for the next run";
    for (DWORD groups : {1u, 2u, 4u, 8u, 15u}) {
        EXPECT_FALSE(QueryTester(&ctx_, groups));
        EXPECT_EQ(rGetLastError(&ctx_), static_cast<DWORD>(CRYPT_E_SECURITY_SETTINGS));
    }
    EXPECT_TRUE(trace.Contains("FAIL: Flags 0x3ffffffb, hCSP="));
    EXPECT_EQ(run.calls, 0) << "a failed result is not rerun before it is stale";
    TesterPass(&ctx_, TESTER_ALL_GROUPS);
    EXPECT_TRUE(QueryTester(&ctx_, 15));
}

TEST_F(Gate, AStaleResultRunsOnTheCallingThread) {
    MakeResultStale();
    rSetLastError(&ctx_, 87);
    EXPECT_TRUE(QueryTester(&ctx_, 2));
    EXPECT_EQ(run.calls, 1);
    EXPECT_EQ(run.lastThread.load(), std::this_thread::get_id());
    EXPECT_EQ(ctx_.lastError, ERROR_INVALID_PARAMETER);

    MakeResultStale();
    run.clearBits = 1;
    EXPECT_FALSE(QueryTester(&ctx_, 2));
    EXPECT_EQ(rGetLastError(&ctx_), static_cast<DWORD>(CRYPT_E_SECURITY_SETTINGS));
    EXPECT_EQ(run.calls, 2);
}

// A stale result shows when the gate reads the clock: it then runs the tests.
TEST_F(Gate, GatesWithinTheTickWindowReadTheClockOnce) {
    const uint64_t start = scriptedTicks.load();
    const struct {
        uint64_t ticks;
        int runs;
    } steps[] = {
        {start, 1},  // first reading
        {start + 100, 1},  // within the window
        {start + TESTER_TICK_WINDOW - 1, 1},  // still within it
        {start, 2},  // a reading equal to the last one
        {start + TESTER_TICK_WINDOW, 3},  // the window has passed
        {start, 4},  // the counter went back
    };
    for (const auto &step : steps) {
        MakeResultStale();
        scriptedTicks = step.ticks;
        EXPECT_TRUE(QueryTester(&ctx_, 15));
        EXPECT_EQ(run.calls, step.runs) << "ticks " << step.ticks - start;
    }
}

TEST(TesterSettings, PeriodAndTimeoutAreBroughtIntoRange) {
    RunInFreshProcess([] {
        const struct {
            DWORD period, timeout, wantPeriod, wantTimeout;
        } cases[] = {{1000, 0, 600, 900}, {100500, 100500, 600, 900}, {900, 900, 900, 900}, {0, 5, 0, 5}};
        for (const auto &c : cases) {
            KvC_CONFIG_ config = DefaultTestConfig();
            config.TesterPeriod = c.period;
            config.TesterTimeout = c.timeout;
            TestProvider provider(config);
            _KV_CALL_CTX_ ctx;
            rInitCallCtx(&ctx, provider.csp());
            ASSERT_TRUE(SetTester(&ctx, 0));
            EXPECT_EQ(provider.csp()->config.TesterPeriod, c.wantPeriod);
            EXPECT_EQ(provider.csp()->config.TesterTimeout, c.wantTimeout);
            EXPECT_TRUE(StopTester(&ctx));
        }
    });
}

// A provider of the process with a tester thread that runs every second.
struct ThreadedProvider {
    explicit ThreadedProvider(KvC_TIME_OF_DAY_FN timeOfDay = kv_get_time_of_day) {
        KvC_CONFIG_ config{};
        config.size = KVC_CONFIG_DEFAULT_SIZE;
        EXPECT_EQ(KvCGetDefaultConfig(&config, 0), 0u);
        config.TesterPeriod = 1;
        config.timeOfDay = timeOfDay;
        EXPECT_EQ(KvCCreateProvider(&owner, &config), 0u);
        csp = owner.provider.load();
        rInitCallCtx(&ctx, csp);
    }
    KvDefaultCSP owner;
    CRYPT_CSP *csp = nullptr;
    _KV_CALL_CTX_ ctx{};
};

TEST(TesterThread, RunsAPeriodAfterCreationAndAStopWaitsForTheRun) {
    RunInFreshProcess([] {
        ResetRun();
        run.sleepMilliseconds = 400;
        const auto created = std::chrono::steady_clock::now();
        static ThreadedProvider provider;
        EXPECT_TRUE(QueryTester(&provider.ctx, 15));
        EXPECT_EQ(run.calls, 0);
        while (!run.inside) std::this_thread::sleep_for(5ms);
        EXPECT_GE(std::chrono::steady_clock::now() - created, 900ms);
        EXPECT_NE(run.lastThread.load(), std::this_thread::get_id());
        EXPECT_TRUE(StopTester(&provider.ctx));
        EXPECT_TRUE(run.finished) << "the stop returned while the run was in progress";
        EXPECT_EQ(run.calls, 1);
    });
}

// The tester thread's first reading works and the next ones fail; provider creation, on the test's own
// thread, reads the clock as often as it needs.
std::atomic<int> clockReadings{0};
const std::thread::id testThread = std::this_thread::get_id();
DWORD ClockThatFailsAfterOneReading(KvC_TIME_VALUE_ *time, void *userData) {
    if (std::this_thread::get_id() != testThread && ++clockReadings > 1) return NTE_FAIL;
    return kv_get_time_of_day(time, userData);
}

TEST(TesterThread, AClockFailureEndsTheThreadAndLeavesTheStopFree) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the trace recorder replaces the provider's trace context while the tester thread may trace";
#endif
    RunInFreshProcess([] {
        ResetRun();
        static ThreadedProvider provider(ClockThatFailsAfterOneReading);
        TraceRecorder trace(provider.csp);
        // The thread writes its line when the clock fails it; the generous limit only bounds a broken run.
        EXPECT_TRUE(trace.WaitFor(": KvC_GetTimeOfDay_Callback not supported", 60s));
        EXPECT_GE(clockReadings.load(), 2);
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_TRUE(StopTesterThread());
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
        EXPECT_EQ(run.calls, 1);
    });
}

TEST(TesterThread, AProcessThatExitsDuringARunEndsCleanly) {
    RunInFreshProcess([] {
        ResetRun();
        run.sleepMilliseconds = 500;
        static ThreadedProvider provider;
        while (!run.inside) std::this_thread::sleep_for(5ms);
        // The default provider's destructor waits for the run before the runtime goes away.
        std::exit(0);
    });
}

TEST(TesterThread, AForkedChildOfAProcessWithARunningTesterExitsAtOnce) {
    RunInFreshProcess([] {
        ResetRun();
        run.sleepMilliseconds = 2000;
        ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\TesterPeriod", 1), 0u);
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        while (!run.inside) std::this_thread::sleep_for(5ms);
        const auto forked = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) std::exit(0);
        int status = -1;
        while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - forked < 5s)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_LT(std::chrono::steady_clock::now() - forked, 1500ms) << "the child waited for the parent's run";
    });
}

// PP_SELFTEST (145): the report of a run, its forced forms, and a stored result that the gate then applies.
TEST(SelfTestReport, ReportsTheRunAndStoresItForTheGate) {
    RunInFreshProcess([] {
        ResetRun();
        ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\PKZI_Build", 5000), 0u);
        HCRYPTPROV_CSP prov = 0;
        AcquireVerify(&prov);
        ASSERT_NE(prov, 0u);
        DWORD report[8] = {}, length = 0;
        auto Report = [&](DWORD flags) {
            length = sizeof report;
            std::fill(std::begin(report), std::end(report), 0xEEEEEEEEu);
            SetLastError(0);
            return Table()->CPGetProvParam(prov, 145, reinterpret_cast<BYTE *>(report), &length, flags) != FALSE;
        };
        ASSERT_TRUE(Table()->CPGetProvParam(prov, 145, nullptr, &length, 0));
        EXPECT_EQ(length, 32u);
        length = 31;
        EXPECT_EQ(
            Failure([&] { return Table()->CPGetProvParam(prov, 145, reinterpret_cast<BYTE *>(report), &length, 0); }),
            static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(length, 32u);
        EXPECT_TRUE(Report(0)) << std::hex << GetLastError();
        EXPECT_EQ(std::vector<DWORD>(report, report + 8), (std::vector<DWORD>{5000, 10003, 0, 4, 6, 0, 0, 0}));
        EXPECT_FALSE(Report(4));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
        EXPECT_EQ(report[5], TEST_OK) << "every test reported failed";
        // A run in which the master-key test fails; flag 8 reports it passed all the same.
        run.clearBits = 0x400000;
        EXPECT_FALSE(Report(0));
        EXPECT_EQ(report[5], 0x400000u);
        EXPECT_TRUE(Report(8));
        EXPECT_EQ(report[5], 0u);
        // Stored with flag 2, the failed run makes the gate refuse; a passing run stored again lifts it.
        EXPECT_FALSE(Report(2));
        HCRYPTHASH_CSP hash = 0;
        EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash); }),
                  static_cast<DWORD>(CRYPT_E_SECURITY_SETTINGS));
        run.clearBits = 0;
        EXPECT_TRUE(Report(2)) << std::hex << GetLastError();
        ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));
        // Without a build value the report fails though every test passed.
        ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\PKZI_Build", 0), 0u);
        EXPECT_FALSE(Report(0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
        EXPECT_EQ(report[0], 0u);
        EXPECT_EQ(report[5], 0u);
        EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    });
}

}  // namespace

namespace {

// Holds a real self-test run at one of its tests until released.
std::atomic<int> heldRun{0};  // 0 not reached, 1 held, 2 released

void HoldTheRun(DWORD bit, BYTE *, DWORD) {
    int notReached = 0;
    if (bit != TESTER_BIT_PHI || !heldRun.compare_exchange_strong(notReached, 1)) return;
    while (heldRun.load() != 2) std::this_thread::sleep_for(1ms);
}

// "$reboot$" while a gate runs the self-tests on another thread: the teardown waits for that entry, so nothing
// the run uses is freed under it (the sanitize preset checks this), and the provider is gone afterwards.
TEST(SelfTestGate, RebootWaitsForARunningSelfTest) {
    RunInFreshProcess([] {
        SetTesterRunHookForTesting(nullptr);
        // No tester thread: the only run is the gate's.
        ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\TesterPeriod", 0), 0u);
        HCRYPTPROV_CSP prov = 0;
        AcquireVerify(&prov);
        ASSERT_NE(prov, 0u);
        // Stale: past the timeout and outside the tick window of the last reading.
        KvGetDefaultCSP()->TesterTime -= 100000;
        KvGetDefaultCSP()->TesterCounter = 0;
        SetSelfTestTamperHookForTesting(HoldTheRun);
        std::atomic<bool> hashed{false}, rebooted{false};
        std::thread gate([&] {
            HCRYPTHASH_CSP hash = 0;
            EXPECT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash)) << std::hex << GetLastError();
            hashed = true;
        });
        const auto started = std::chrono::steady_clock::now();
        while (heldRun.load() != 1 && std::chrono::steady_clock::now() - started < 10s)
            std::this_thread::sleep_for(1ms);
        if (heldRun.load() != 1) {
            heldRun = 2;
            gate.join();
            FAIL() << "the gate ran no self-test";
        }
        std::thread reboot([&] {
            HCRYPTPROV_CSP handle = 0x77;
            EXPECT_TRUE(AcquireContext(&handle, "$reboot$", 0x20000));
            rebooted = true;
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(rebooted.load()) << "the teardown did not wait for the run";
        EXPECT_FALSE(hashed.load());
        heldRun = 2;
        gate.join();
        reboot.join();
        SetSelfTestTamperHookForTesting(nullptr);
        EXPECT_TRUE(hashed.load());
        EXPECT_TRUE(rebooted.load());
        BYTE random[4];
        EXPECT_EQ(Failure([&] { return Table()->CPGenRandom(prov, sizeof random, random); }),
                  static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    });
}

}  // namespace
