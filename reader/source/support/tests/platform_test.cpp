// The Windows-style platform services: last error, thread keys, file time, errno texts, memory hooks and the back-off.
#include "support/lasterror.h"

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <thread>

TEST(LastError, IsPerThreadAndStartsAtZero) {
    SetLastError(0x8009000E);
    DWORD seen_by_other = 1;
    std::thread([&] {
        seen_by_other = GetLastError();
        SetLastError(87);
    }).join();
    EXPECT_EQ(seen_by_other, 0u);
    EXPECT_EQ(GetLastError(), NTE_NO_MEMORY);
    EXPECT_EQ(support_get_last_error(), NTE_NO_MEMORY);
}

#include <chrono>
#include <cstring>
#include <regex>

#include "support/backoff.h"
#include "support/memory.h"
#include "support/strerror.h"
#include "support/supporttime.h"
#include "support/threadkey.h"
#include "syslog_capture.h"

TEST(ThreadKey, StoresPerThreadAndReturnsThePreviousValue) {
    DWORD key = 0;
    ASSERT_EQ(support_tskey_create(&key), 0u);
    int a = 0, b = 0;
    void *previous = &a;
    EXPECT_EQ(support_set_thread_specific(key, &a, &previous), 0u);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(support_set_thread_specific(key, &b, &previous), 0u);
    EXPECT_EQ(previous, &a);
    void *seen_by_other = &a;
    std::thread([&] { seen_by_other = support_get_thread_specific(key); }).join();
    EXPECT_EQ(seen_by_other, nullptr);
    EXPECT_EQ(support_get_thread_specific(key), &b);
    EXPECT_EQ(support_tskey_create(nullptr), 87u);
    EXPECT_EQ(support_tskey_delete(key), 0u);
}

namespace {

FILETIME filetime(uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }
uint64_t ticks(const FILETIME &t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

SYSTEMTIME to_system(uint64_t t) {
    FILETIME in = filetime(t);
    SYSTEMTIME out{};
    EXPECT_TRUE(FileTimeToSystemTime(&in, &out));
    return out;
}

}  // namespace

TEST(FileTime, EpochsAndDayOfWeek) {
    SYSTEMTIME origin = to_system(0);
    EXPECT_EQ(origin.wYear, 1601);
    EXPECT_EQ(origin.wMonth, 1);
    EXPECT_EQ(origin.wDay, 1);
    EXPECT_EQ(origin.wDayOfWeek, 1);  // Monday
    EXPECT_EQ(origin.wHour + origin.wMinute + origin.wSecond + origin.wMilliseconds, 0);

    SYSTEMTIME unix_epoch = to_system(116444736000000000ull);
    EXPECT_EQ(unix_epoch.wYear, 1970);
    EXPECT_EQ(unix_epoch.wMonth, 1);
    EXPECT_EQ(unix_epoch.wDay, 1);
    EXPECT_EQ(unix_epoch.wDayOfWeek, 4);  // Thursday

    FILETIME back{};
    EXPECT_TRUE(SystemTimeToFileTime(&origin, &back));
    EXPECT_EQ(ticks(back), 0u);
    EXPECT_TRUE(SystemTimeToFileTime(&unix_epoch, &back));
    EXPECT_EQ(ticks(back), 116444736000000000ull);

    EXPECT_EQ(to_system(12345).wMilliseconds, 1);  // the rest below a millisecond is lost
}

TEST(FileTime, DatesRoundTrip) {
    struct Case {
        WORD year, month, day, hour, minute, second, millis, day_of_week;
    };
    const Case cases[] = {
        {1601, 12, 31, 23, 59, 59, 999, 1}, {1900, 2, 28, 12, 0, 0, 0, 3},    {1900, 3, 1, 0, 0, 0, 1, 4},
        {2000, 2, 29, 6, 30, 15, 500, 2},   {2000, 12, 31, 23, 59, 59, 0, 0}, {2024, 2, 29, 0, 0, 0, 0, 4},
        {2038, 1, 19, 3, 14, 8, 0, 2},      {2100, 3, 1, 0, 0, 0, 0, 1},      {9999, 12, 31, 23, 59, 59, 999, 5},
    };
    for (const Case &c : cases) {
        SYSTEMTIME in{c.year, c.month, 0, c.day, c.hour, c.minute, c.second, c.millis};
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&in, &ft));
        SYSTEMTIME out = to_system(ticks(ft));
        in.wDayOfWeek = c.day_of_week;
        EXPECT_EQ(0, memcmp(&in, &out, sizeof in)) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(FileTime, CompareIsUnsignedAndNowIsAfterTheUnixEpoch) {
    FILETIME top = filetime(0x8000000000000000ull), low = filetime(0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(CompareFileTime(&top, &low), 1);
    EXPECT_EQ(CompareFileTime(&low, &top), -1);
    EXPECT_EQ(CompareFileTime(&top, &top), 0);

    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    TSupportTime_ tv{};
    support_gettimeofday(&tv);
    const uint64_t expected = static_cast<uint64_t>(tv.tv_sec) * 10000000 + SUPPORT_FILETIME_UNIX_EPOCH;
    EXPECT_NEAR(static_cast<double>(ticks(now)), static_cast<double>(expected), 2e7);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_GE(st.wYear, 2024);
}

TEST(SupportTime, AddSubAndSign) {
    TSupportTime_ a{5, 100}, b{3, 200}, out{};
    int sign = 7;
    support_time_sub(&a, &b, &out, &sign);
    EXPECT_EQ(out.tv_sec, 1);
    EXPECT_EQ(out.tv_usec, 999900);
    EXPECT_EQ(sign, 1);
    support_time_sub(&b, &a, &out, &sign);
    EXPECT_EQ(out.tv_sec, 1);
    EXPECT_EQ(out.tv_usec, 999900);
    EXPECT_EQ(sign, -1);
    support_time_sub(&a, &a, &out, &sign);
    EXPECT_EQ(out.tv_sec, 0);
    EXPECT_EQ(out.tv_usec, 0);
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(support_time_sub(&a, &b, nullptr, nullptr), 0u);

    TSupportTime_ x{1, 600000}, y{1, 500000};
    support_time_add(&x, &y, &out);
    EXPECT_EQ(out.tv_sec, 3);
    EXPECT_EQ(out.tv_usec, 100000);

    support_time_set(&out, 42);
    EXPECT_EQ(out.tv_sec, 42);
    EXPECT_EQ(out.tv_usec, 0);
}

TEST(SupportTime, BreaksDownAsUtcAndComposesAsLocalTime) {
    const int64_t seconds = 86400 * 365;  // 1971-01-01 00:00:00 UTC
    struct tm broken {};
    ASSERT_EQ(support_time2tm(&seconds, &broken), 0u);
    EXPECT_EQ(broken.tm_year, 71);
    EXPECT_EQ(broken.tm_yday, 0);
    EXPECT_EQ(broken.tm_hour, 0);
    TSupportTime_ back{0, 5};
    ASSERT_EQ(support_tm2time(&broken, &back), 0u);
    broken.tm_isdst = -1;
    EXPECT_EQ(back.tv_sec, static_cast<int64_t>(mktime(&broken)));
    EXPECT_EQ(back.tv_usec, 0);
}

TEST(Strerror, TextIsPerThreadAndStable) {
    const char *text = support_strerror(ENOENT);
    EXPECT_STREQ(text, strerror(ENOENT));
    std::string other;
    std::thread([&] { other = support_strerror(EACCES); }).join();
    EXPECT_STREQ(text, strerror(ENOENT));
    EXPECT_EQ(other, strerror(EACCES));
}

TEST(Memory, HooksAndWindowLanguage) {
    EXPECT_TRUE(KvSUPInitMemory());
    auto *zeros = static_cast<unsigned char *>(KvSUPAllocZeroMemory(64));
    ASSERT_NE(zeros, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(zeros[i], 0);
    EXPECT_TRUE(KvSUPFreeMemory(zeros));
// The sanitizers report an impossible size instead of failing the allocation.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    SetLastError(0);
    EXPECT_EQ(KvSUPAllocMemory(SIZE_MAX / 2), nullptr);
    EXPECT_EQ(GetLastError(), NTE_NO_MEMORY);
#endif
    EXPECT_EQ(support_wnd_language_get(), 65001u);
    EXPECT_EQ(support_wnd_language_update(), 0u);
    EXPECT_EQ(support_wnd_language_done(), 0u);
}

namespace {

double elapsed_ms(const std::chrono::steady_clock::time_point &start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool signals_blocked() {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return sigismember(&current, SIGUSR1) == 1;
}

}  // namespace

TEST(Backoff, YieldsBelow128ThenBlocksSignalsOnceAndSleeps) {
    SyslogCapture log;
    sigset_t place, *ref = nullptr;
    int storm = 0;
    errno = EAGAIN;
    for (DWORD attempt = 0; attempt < 128; ++attempt) support_EagnEintr_try(attempt, "caller", &place, &ref, &storm);
    EXPECT_EQ(ref, nullptr);  // no sleep yet: signals are blocked only before the first sleep
    EXPECT_FALSE(signals_blocked());
    EXPECT_EQ(errno, EAGAIN);

    const auto start = std::chrono::steady_clock::now();
    support_EagnEintr_try(128, "caller", &place, &ref, &storm);
    EXPECT_GE(elapsed_ms(start), 4.0);
    EXPECT_EQ(ref, &place);
    EXPECT_TRUE(signals_blocked());
    EXPECT_FALSE(sigismember(&place, SIGUSR1));  // the mask from before the loop

    sigset_t second_place;
    sigfillset(&second_place);
    support_EagnEintr_try(129, "caller", &second_place, &ref, &storm);
    EXPECT_EQ(ref, &place);  // blocked only once per loop
    EXPECT_EQ(storm, 0);
    EXPECT_TRUE(log.lines().empty());
    pthread_sigmask(SIG_SETMASK, ref, nullptr);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(Backoff, LogsOneStormLineAt32768) {
    SyslogCapture log;
    sigset_t place, *ref = nullptr;
    int storm = 0;
    support_EagnEintr_try(32767, "loop", &place, &ref, &storm);
    EXPECT_EQ(storm, 0);
    errno = EINTR;
    auto start = std::chrono::steady_clock::now();
    support_EagnEintr_try(32768, "loop", &place, &ref, &storm);
    EXPECT_GE(elapsed_ms(start), 7.0);
    support_EagnEintr_try(32769, "loop", &place, &ref, &storm);
    EXPECT_EQ(storm, 32768);
    pthread_sigmask(SIG_SETMASK, ref, nullptr);

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 35);
    const std::regex expected(
        R"(^\d\d:\d\d:\d\d\.\d{6} support_EagnEintr_try:122 p:\d+ t:0x\S+ EINTR/EAGAIN storm detect by loop\(\), )"
        R"(retry=32768 errno = .+\(4\)$)");
    EXPECT_TRUE(std::regex_match(lines[0].second, expected)) << lines[0].second;
}

TEST(Backoff, GuardRestoresTheMask) {
    EXPECT_FALSE(signals_blocked());
    {
        support::Backoff backoff("guarded");
        for (int i = 0; i < 129; ++i) ASSERT_TRUE(backoff.next());
        EXPECT_TRUE(signals_blocked());
    }
    EXPECT_FALSE(signals_blocked());
}
