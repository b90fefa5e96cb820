#include "pki/DateTime.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include <atl/atlexcept.h>
#include <support/supporttime.h>

namespace Korvel {
namespace {

constexpr unsigned long long kUnixEpochTicks = 116444736000000000ull;
constexpr unsigned long long kTicksPerSecond = 10000000ull;

}  // namespace

CDateTime CDateTime::FromTicks(unsigned long long ticks) {
    CDateTime value(0L, 0u);
    value.high_ = static_cast<unsigned int>(ticks >> 32);
    value.low_ = static_cast<unsigned int>(ticks);
    return value;
}

CDateTime::CDateTime(FILETIME time) {
    const unsigned long long ticks =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32 | time.dwLowDateTime) / 10 * 10;
    high_ = static_cast<unsigned int>(ticks >> 32);
    low_ = static_cast<unsigned int>(ticks);
}

CDateTime::CDateTime(long seconds, unsigned int microseconds)
    : CDateTime(static_cast<long long>(seconds), microseconds) {}

CDateTime::CDateTime(long long seconds, unsigned int microseconds) {
    const unsigned long long ticks = static_cast<unsigned long long>(seconds) * kTicksPerSecond + kUnixEpochTicks +
                                     static_cast<unsigned int>(microseconds * 10u);
    high_ = static_cast<unsigned int>(ticks >> 32);
    low_ = static_cast<unsigned int>(ticks);
}

CDateTime CDateTime::Now() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return FromTicks(static_cast<unsigned long long>(now.tv_sec) * kTicksPerSecond + kUnixEpochTicks +
                     static_cast<unsigned long long>(now.tv_usec) * 10);
}

FILETIME CDateTime::getFileTime() const { return FILETIME{low_, high_}; }

CStringProxy CDateTime::tostring() const {
    const FILETIME time = getFileTime();
    SYSTEMTIME fields{};
    FileTimeToSystemTime(&time, &fields);
    std::tm tm{};
    tm.tm_year = fields.wYear - 1900;
    tm.tm_mon = fields.wMonth - 1;
    tm.tm_mday = fields.wDay;
    tm.tm_hour = fields.wHour;
    tm.tm_min = fields.wMinute;
    tm.tm_sec = fields.wSecond;
    tm.tm_wday = fields.wDayOfWeek;
    char text[256];
    size_t length = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &tm);
    if (length == 0) ATL::AtlThrow(E_FAIL);
    const unsigned long long microseconds = ticks() % kTicksPerSecond / 10;
    if (microseconds != 0) {
        length +=
            static_cast<size_t>(std::snprintf(text + length, sizeof text - length, ".%03llu", microseconds / 1000));
        if (microseconds % 1000 != 0) std::snprintf(text + length, sizeof text - length, "%03llu", microseconds % 1000);
    }
    return CStringProxy(text);
}

}  // namespace Korvel
