// Conversions between FILETIME ticks, the system clock and calendar times.
#include "support/supporttime.h"

#include <sys/time.h>

#include <winapi/errors.h>

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr int64_t kMicrosecondsPerSecond = 1000000;

uint64_t ticks_of(const FILETIME *time) {
    return (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
}

void set_ticks(FILETIME *time, uint64_t ticks) {
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

}  // namespace

extern "C" {

DWORD support_gettimeofday(TSupportTime_ *now) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    now->tv_sec = tv.tv_sec;
    now->tv_usec = static_cast<int32_t>(tv.tv_usec);
    return ERROR_SUCCESS;
}

DWORD support_time_set(TSupportTime_ *time, int64_t seconds) {
    time->tv_sec = seconds;
    time->tv_usec = 0;
    return ERROR_SUCCESS;
}

DWORD support_time_add(const TSupportTime_ *a, const TSupportTime_ *b, TSupportTime_ *out) {
    int64_t seconds = a->tv_sec + b->tv_sec;
    int64_t micro = static_cast<int64_t>(a->tv_usec) + b->tv_usec;
    if (micro >= kMicrosecondsPerSecond) {
        micro -= kMicrosecondsPerSecond;
        ++seconds;
    }
    out->tv_sec = seconds;
    out->tv_usec = static_cast<int32_t>(micro);
    return ERROR_SUCCESS;
}

DWORD support_time_sub(const TSupportTime_ *a, const TSupportTime_ *b, TSupportTime_ *out, int *sign) {
    int order = 0;
    if (a->tv_sec != b->tv_sec)
        order = a->tv_sec < b->tv_sec ? -1 : 1;
    else if (a->tv_usec != b->tv_usec)
        order = a->tv_usec < b->tv_usec ? -1 : 1;
    const TSupportTime_ *high = order < 0 ? b : a;
    const TSupportTime_ *low = order < 0 ? a : b;
    int64_t seconds = high->tv_sec - low->tv_sec;
    int64_t micro = static_cast<int64_t>(high->tv_usec) - low->tv_usec;
    if (micro < 0) {
        micro += kMicrosecondsPerSecond;
        --seconds;
    }
    if (out) {
        out->tv_sec = seconds;
        out->tv_usec = static_cast<int32_t>(micro);
    }
    if (sign) *sign = order;
    return ERROR_SUCCESS;
}

DWORD support_time2tm(const int64_t *seconds, struct tm *out) {
    const time_t value = static_cast<time_t>(*seconds);
    gmtime_r(&value, out);
    return ERROR_SUCCESS;
}

DWORD support_tm2time(const struct tm *in, TSupportTime_ *out) {
    struct tm local = *in;
    const time_t value = mktime(&local);
    if (value == static_cast<time_t>(-1)) return ERROR_INVALID_PARAMETER;
    out->tv_sec = value;
    out->tv_usec = 0;
    return ERROR_SUCCESS;
}

LONG CompareFileTime(const FILETIME *a, const FILETIME *b) {
    const uint64_t x = ticks_of(a), y = ticks_of(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Civil date from a day count through the Julian day number (integer arithmetic only).
BOOL FileTimeToSystemTime(const FILETIME *in, SYSTEMTIME *out) {
    const uint64_t ticks = ticks_of(in);
    const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    const int64_t s = static_cast<int64_t>((ticks / kTicksPerSecond) % 86400);
    const int64_t a = days + 2337858;
    const int64_t b = (4 * a + 3) / 146097;
    const int64_t c = a - 146097 * b / 4;
    const int64_t d = (4 * c + 3) / 1461;
    const int64_t e = c - 1461 * d / 4;
    const int64_t m = (5 * e + 2) / 153;
    out->wDay = static_cast<WORD>(e - (153 * m + 2) / 5 + 1);
    out->wMonth = static_cast<WORD>(m + 3 - 12 * (m / 10));
    out->wYear = static_cast<WORD>(100 * b + d - 4800 + m / 10);
    out->wDayOfWeek = static_cast<WORD>((days + 2305815) % 7);
    out->wHour = static_cast<WORD>(s / 3600);
    out->wMinute = static_cast<WORD>((s % 3600) / 60);
    out->wSecond = static_cast<WORD>(s % 60);
    out->wMilliseconds = static_cast<WORD>((ticks % kTicksPerSecond) / 10000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *in, FILETIME *out) {
    const int64_t a = (14 - static_cast<int64_t>(in->wMonth)) / 12;
    const int64_t y = in->wYear + 4800 - a;
    const int64_t m = in->wMonth + 12 * a - 3;
    const int64_t days = in->wDay + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 2337859;
    const int64_t seconds = days * 86400 + in->wHour * 3600 + in->wMinute * 60 + in->wSecond;
    set_ticks(out, static_cast<uint64_t>(seconds) * kTicksPerSecond + in->wMilliseconds * 10000ull);
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME *out) {
    TSupportTime_ now;
    support_gettimeofday(&now);
    set_ticks(out, static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(now.tv_usec) * 10 +
                       SUPPORT_FILETIME_UNIX_EPOCH);
}

void GetSystemTime(SYSTEMTIME *out) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, out);
}
}
