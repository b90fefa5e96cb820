// Date-times and spans in 100-nanosecond ticks since 1601: their calendar fields, text forms, arithmetic,
// calendar steps and the conversion between UTC and local time.
#include "pki/DateTime.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/supporttime.h>

#include "errors.h"

namespace Korvel {
namespace {

constexpr unsigned long long kUnixEpochTicks = 116444736000000000ull;
constexpr unsigned long long kTicksPerSecond = 10000000ull;
constexpr unsigned long long kTicksPerMicrosecond = 10ull;
constexpr unsigned long long kSecondsPerDay = 86400ull;
constexpr unsigned long long kSpanYearSeconds = 365 * kSecondsPerDay;
constexpr unsigned long long kSpanMonthSeconds = 30 * kSecondsPerDay;
// The last instant a four-digit year can write: texts name nothing later, so every date read from one
// can be written back.
constexpr unsigned int kFirstYear = 1601;
constexpr unsigned int kLastTextYear = 9999;
constexpr unsigned int kLastSystemYear = 30827;

const HRESULT kInvalidTime = ATL::AtlHresultFromWin32(ERROR_INVALID_TIME);

bool LeapYear(unsigned int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

unsigned int DaysInMonth(unsigned int year, unsigned int month) {
    static const unsigned int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

unsigned long long RoundToMicroseconds(unsigned long long ticks) {
    return ticks / kTicksPerMicrosecond * kTicksPerMicrosecond;
}

unsigned long long TicksOf(const FILETIME &time) {
    return static_cast<unsigned long long>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

unsigned long long TicksOf(const SYSTEMTIME &fields) {
    FILETIME time{};
    if (!SystemTimeToFileTime(&fields, &time)) ThrowLastError();
    return TicksOf(time);
}

SYSTEMTIME FieldsOf(unsigned long long ticks) {
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME fields{};
    if (!FileTimeToSystemTime(&time, &fields)) ThrowLastError();
    return fields;
}

SYSTEMTIME MakeFields(unsigned int year, unsigned int month, unsigned int day, unsigned int hour, unsigned int minute,
                      unsigned int second, unsigned int millisecond) {
    SYSTEMTIME fields{};
    fields.wYear = static_cast<WORD>(year);
    fields.wMonth = static_cast<WORD>(month);
    fields.wDay = static_cast<WORD>(day);
    fields.wHour = static_cast<WORD>(hour);
    fields.wMinute = static_cast<WORD>(minute);
    fields.wSecond = static_cast<WORD>(second);
    fields.wMilliseconds = static_cast<WORD>(millisecond);
    return fields;
}

// A time or span text taken apart at the positions of a GeneralizedTime.
struct TimeText {
    unsigned int fields[6] = {};  // year, month, day, hour, minute, second
    unsigned int microseconds = 0;
    long long offsetSeconds = 0;  // east of UTC
};

unsigned int ReadDigits(const char *text, size_t count) {
    unsigned int value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') ATL::AtlThrow(kInvalidTime);
        value = value * 10 + static_cast<unsigned int>(text[i] - '0');
    }
    return value;
}

// Fields that do not fit in the text read as 0. After the seconds come an optional fraction, then 'Z', an
// offset (where offsets are allowed) or the end; anything else is refused rather than read as something the
// writer did not mean (an offset taken for a fraction).
TimeText ScanTimeText(const char *text, bool offsetAllowed) {
    if (text == nullptr) ATL::AtlThrow(E_INVALIDARG);
    static const size_t kWidths[] = {4, 2, 2, 2, 2, 2};
    TimeText out;
    const size_t length = std::strlen(text);
    size_t pos = 0;
    for (int i = 0; i < 6 && pos + kWidths[i] <= length; ++i) {
        out.fields[i] = ReadDigits(text + pos, kWidths[i]);
        pos += kWidths[i];
    }
    if (pos == 14 && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        unsigned int scale = 100000;
        for (; text[pos] >= '0' && text[pos] <= '9'; ++pos) {
            // Digits past the microsecond are dropped, not rounded.
            out.microseconds += static_cast<unsigned int>(text[pos] - '0') * scale;
            scale /= 10;
        }
    }
    if (text[pos] == 'Z') {
        ++pos;
    } else if (offsetAllowed && (text[pos] == '+' || text[pos] == '-') && length - pos == 5) {
        const unsigned int hours = ReadDigits(text + pos + 1, 2), minutes = ReadDigits(text + pos + 3, 2);
        if (hours > 23 || minutes > 59) ATL::AtlThrow(kInvalidTime);
        out.offsetSeconds = static_cast<long long>(hours * 3600 + minutes * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 5;
    }
    if (pos != length) ATL::AtlThrow(kInvalidTime);
    return out;
}

// Day first, as people read it; the fraction only when there is one.
template <class Char>
std::basic_string<Char> DayFirstText(unsigned long long ticks, const Char *format,
                                     size_t (*formatter)(Char *, size_t, const Char *, const std::tm *),
                                     bool withFraction) {
    const SYSTEMTIME fields = FieldsOf(ticks);
    std::tm tm{};
    tm.tm_year = fields.wYear - 1900;
    tm.tm_mon = fields.wMonth - 1;
    tm.tm_mday = fields.wDay;
    tm.tm_hour = fields.wHour;
    tm.tm_min = fields.wMinute;
    tm.tm_sec = fields.wSecond;
    tm.tm_wday = fields.wDayOfWeek;
    Char buffer[256];
    const size_t length = formatter(buffer, 256, format, &tm);
    if (length == 0) ATL::AtlThrow(E_FAIL);
    std::basic_string<Char> text(buffer, length);
    const unsigned long long microseconds = ticks % kTicksPerSecond / kTicksPerMicrosecond;
    if (withFraction && microseconds != 0) {
        char fraction[24];
        if (microseconds % 1000 != 0)
            std::snprintf(fraction, sizeof fraction, ".%06llu", microseconds);
        else
            std::snprintf(fraction, sizeof fraction, ".%03llu", microseconds / 1000);
        text.append(fraction, fraction + std::strlen(fraction));
    }
    return text;
}

// The fraction's trailing zeros go, and the point with them when nothing is left.
std::string FractionText(unsigned long long microseconds) {
    if (microseconds == 0) return {};
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06llu", microseconds);
    size_t length = 6;
    while (digits[length - 1] == '0') --length;
    return "." + std::string(digits, length);
}

std::string TmToGeneralizedTime(const SYSTEMTIME &fields, unsigned long long microseconds) {
    if (microseconds > 999999) throw std::runtime_error("TmToGeneralizedTime: microseconds exceed 999999");
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", fields.wYear % 10000u, fields.wMonth, fields.wDay,
                  fields.wHour, fields.wMinute, fields.wSecond);
    return text + FractionText(microseconds) + "Z";
}

CWStringProxy Widen(const std::string &text) {
    std::vector<wchar_t> wide(text.size() + 1);
    if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size())) == 0)
        return CWStringProxy(L"");
    return CWStringProxy(wide.data());
}

// The offset from UTC, in seconds east, in force at the given Unix second.
long long OffsetAt(time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) ATL::AtlThrow(E_FAIL);
    return local.tm_gmtoff;
}

unsigned long long Subtract(unsigned long long from, unsigned long long amount) {
    if (amount > from) ATL::AtlThrow(E_FAIL);
    return from - amount;
}

unsigned long long AddSigned(unsigned long long ticks, long long seconds) {
    const unsigned long long magnitude = static_cast<unsigned long long>(seconds < 0 ? -seconds : seconds);
    return seconds < 0 ? Subtract(ticks, magnitude * kTicksPerSecond) : ticks + magnitude * kTicksPerSecond;
}

// Calendar months: the day is kept, or becomes the new month's last; the sub-microsecond ticks go.
CDateTime AddMonths(const CDateTime &date, long long months) {
    const SYSTEMTIME fields = date.getSystemTime();
    long long month = months % 12 + fields.wMonth, year = months / 12 + fields.wYear;
    if (month < 1) {
        month += 12;
        --year;
    } else if (month > 12) {
        month -= 12;
        ++year;
    }
    // SYSTEMTIME holds no year outside this range; a count that would leave it has no date to give.
    if (year < kFirstYear || year > kLastSystemYear) ATL::AtlThrow(E_FAIL);
    const auto y = static_cast<unsigned int>(year), m = static_cast<unsigned int>(month);
    const unsigned int day = fields.wDay < DaysInMonth(y, m) ? fields.wDay : DaysInMonth(y, m);
    const unsigned long long ticks =
        TicksOf(MakeFields(y, m, day, fields.wHour, fields.wMinute, fields.wSecond, fields.wMilliseconds));
    return CDateTime::FromTicks(ticks + date.microsecond() * kTicksPerMicrosecond);
}

CDateTime DateAdd(wchar_t unit, int count, const CDateTime &date) {
    unsigned long long unitTicks = 0;
    switch (unit) {
    case L'\0':
    case L'd':
        unitTicks = kSecondsPerDay * kTicksPerSecond;
        break;
    case L'h':
        unitTicks = 3600 * kTicksPerSecond;
        break;
    case L'n':
        unitTicks = 60 * kTicksPerSecond;
        break;
    case L's':
        unitTicks = kTicksPerSecond;
        break;
    case L'w':
        unitTicks = 7 * kSecondsPerDay * kTicksPerSecond;
        break;
    case L'm':
        return AddMonths(date, count);
    case L'y':
        return AddMonths(date, 12LL * count);
    default:
        ATL::AtlThrow(E_INVALIDARG);
    }
    // In 64 bits, so that the magnitude of INT_MIN is defined.
    const long long wide = count;
    unsigned long long step = 0;
    const bool overflow =
        __builtin_mul_overflow(static_cast<unsigned long long>(wide < 0 ? -wide : wide), unitTicks, &step);
    if (count > 0) return CDateTime::FromTicks(date.ticks() + step);
    // A step past 2^64 ticks is larger than any date.
    if (overflow) ATL::AtlThrow(E_FAIL);
    return CDateTime::FromTicks(Subtract(date.ticks(), step));
}

struct SpanConstants {
    CDateTimeSpan year, month, day, hour, minute, second, millisecond;
};
// Set when the library loads, before any caller can ask for them.
const SpanConstants kSpans = {
    CDateTimeSpan::FromTicks(kSpanYearSeconds * kTicksPerSecond),
    CDateTimeSpan::FromTicks(kSpanMonthSeconds *kTicksPerSecond),
    CDateTimeSpan::FromTicks(kSecondsPerDay *kTicksPerSecond),
    CDateTimeSpan::FromTicks(3600 * kTicksPerSecond),
    CDateTimeSpan::FromTicks(60 * kTicksPerSecond),
    CDateTimeSpan::FromTicks(kTicksPerSecond),
    CDateTimeSpan::FromTicks(kTicksPerSecond / 1000),
};

}  // namespace

CDateTime CDateTime::FromTicks(unsigned long long ticks) {
    CDateTime value(0LL, 0u);
    value.setTicks(ticks);
    return value;
}

CDateTime::CDateTime(FILETIME time) { setTicks(RoundToMicroseconds(TicksOf(time))); }

CDateTime::CDateTime(const SYSTEMTIME &time) { setTicks(RoundToMicroseconds(TicksOf(time))); }

CDateTime::CDateTime(long seconds, unsigned int microseconds)
    : CDateTime(static_cast<long long>(seconds), microseconds) {}

CDateTime::CDateTime(long long seconds, unsigned int microseconds) {
    setTicks(static_cast<unsigned long long>(seconds) * kTicksPerSecond + kUnixEpochTicks +
             static_cast<unsigned int>(microseconds * 10u));
}

CDateTime::CDateTime(unsigned int year, unsigned int month, unsigned int day, unsigned int hour, unsigned int minute,
                     unsigned int second, unsigned int millisecond, unsigned int microsecond) {
    setTicks(TicksOf(MakeFields(year, month, day, hour, minute, second, millisecond)) +
             static_cast<unsigned long long>(microsecond) * kTicksPerMicrosecond);
}

CDateTime::CDateTime(const char *generalizedTime) {
    const TimeText text = ScanTimeText(generalizedTime, true);
    const unsigned int year = text.fields[0], month = text.fields[1], day = text.fields[2];
    // The conversion's arithmetic would silently turn an impossible field into another date.
    if (year < kFirstYear || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        text.fields[3] > 23 || text.fields[4] > 59 || text.fields[5] > 59)
        ATL::AtlThrow(kInvalidTime);
    const unsigned long long local =
        TicksOf(MakeFields(year, month, day, text.fields[3], text.fields[4], text.fields[5], 0)) +
        text.microseconds * kTicksPerMicrosecond;
    const long long utcShift = -text.offsetSeconds;
    if (utcShift < 0 && static_cast<unsigned long long>(-utcShift) * kTicksPerSecond > local)
        ATL::AtlThrow(kInvalidTime);
    setTicks(AddSigned(local, utcShift));
    if (this->year() > kLastTextYear) ATL::AtlThrow(kInvalidTime);
}

void CDateTime::swap(CDateTime &other) {
    std::swap(high_, other.high_);
    std::swap(low_, other.low_);
}

CDateTime CDateTime::Now() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return FromTicks(static_cast<unsigned long long>(now.tv_sec) * kTicksPerSecond + kUnixEpochTicks +
                     static_cast<unsigned long long>(now.tv_usec) * kTicksPerMicrosecond);
}

unsigned int CDateTime::year() const { return getSystemTime().wYear; }
unsigned int CDateTime::month() const { return getSystemTime().wMonth; }
unsigned int CDateTime::day() const { return getSystemTime().wDay; }
unsigned int CDateTime::hour() const { return getSystemTime().wHour; }
unsigned int CDateTime::minute() const { return getSystemTime().wMinute; }
unsigned int CDateTime::second() const { return getSystemTime().wSecond; }
unsigned int CDateTime::millisecond() const { return static_cast<unsigned int>(ticks() % kTicksPerSecond / 10000); }
unsigned int CDateTime::microsecond() const {
    return static_cast<unsigned int>(ticks() % kTicksPerSecond / kTicksPerMicrosecond % 1000);
}

SYSTEMTIME CDateTime::getSystemTime() const { return FieldsOf(ticks()); }

FILETIME CDateTime::getFileTime() const { return FILETIME{low_, high_}; }

long long CDateTime::getTime() const {
    const unsigned long long t = ticks();
    if (t >= kUnixEpochTicks) return static_cast<long long>((t - kUnixEpochTicks) / kTicksPerSecond);
    return -static_cast<long long>((kUnixEpochTicks - t + kTicksPerSecond - 1) / kTicksPerSecond);
}

CStringProxy CDateTime::getGeneralizedTime() const {
    return CStringProxy(TmToGeneralizedTime(getSystemTime(), ticks() % kTicksPerSecond / kTicksPerMicrosecond).c_str());
}

CStringProxy CDateTime::getGeneralizedTimeTrimMicroseconds() const {
    return CStringProxy(DayFirstText<char>(ticks(), "%d.%m.%Y %X", std::strftime, false).c_str());
}

CStringProxy CDateTime::tostring() const {
    return CStringProxy(DayFirstText<char>(ticks(), "%d.%m.%Y %H:%M:%S", std::strftime, true).c_str());
}

CWStringProxy CDateTime::towstring() const {
    return CWStringProxy(DayFirstText<wchar_t>(ticks(), L"%d.%m.%Y %H:%M:%S", std::wcsftime, true).c_str());
}

CDateTime CDateTime::utcToLocal() const {
    tzset();
    return FromTicks(RoundToMicroseconds(AddSigned(ticks(), OffsetAt(static_cast<time_t>(getTime())))));
}

CDateTime CDateTime::localToUtc() const {
    tzset();
    // The offset in force at the UTC instant sought: first guessed from the local reading, then taken
    // again at the instant that guess gives, which settles a date near a change of offset.
    const auto local = static_cast<time_t>(getTime());
    const long long guess = OffsetAt(local);
    const long long offset = OffsetAt(static_cast<time_t>(local - guess));
    return FromTicks(RoundToMicroseconds(AddSigned(ticks(), -offset)));
}

CDateTimeSpan::CDateTimeSpan(unsigned int seconds, unsigned int microseconds) {
    *this = FromTicks(seconds * kTicksPerSecond + static_cast<unsigned int>(microseconds * 10u));
}

CDateTimeSpan::CDateTimeSpan(const char *text) {
    const TimeText parts = ScanTimeText(text, false);
    const unsigned long long days =
        parts.fields[0] * 365ull + parts.fields[1] * 30ull + static_cast<unsigned long long>(parts.fields[2]);
    const unsigned long long seconds =
        days * kSecondsPerDay + parts.fields[3] * 3600ull + parts.fields[4] * 60ull + parts.fields[5];
    *this = FromTicks(seconds * kTicksPerSecond + parts.microseconds * kTicksPerMicrosecond);
}

CDateTimeSpan CDateTimeSpan::FromTicks(unsigned long long ticks) {
    CDateTimeSpan span;
    span.high_ = static_cast<unsigned int>(ticks >> 32);
    span.low_ = static_cast<unsigned int>(ticks);
    return span;
}

void CDateTimeSpan::swap(CDateTimeSpan &other) {
    std::swap(high_, other.high_);
    std::swap(low_, other.low_);
}

CStringProxy CDateTimeSpan::getGeneralizedTime() const {
    const unsigned long long t = ticks(), years = t / (kSpanYearSeconds * kTicksPerSecond);
    unsigned long long rest = t / kTicksPerSecond % kSpanYearSeconds;
    const unsigned long long months = rest / kSpanMonthSeconds;
    rest %= kSpanMonthSeconds;
    char text[48];
    std::snprintf(text, sizeof text, "%04llu%02llu%02llu%02llu%02llu%02llu", years, months, rest / kSecondsPerDay,
                  rest % kSecondsPerDay / 3600, rest % 3600 / 60, rest % 60);
    return CStringProxy((text + FractionText(t % kTicksPerSecond / kTicksPerMicrosecond) + "Z").c_str());
}

CStringProxy CDateTimeSpan::tostring() const { return getGeneralizedTime(); }

CWStringProxy CDateTimeSpan::towstring() const { return Widen(getGeneralizedTime().c_str()); }

const CDateTimeSpan &CDateTimeSpan::OneYear() { return kSpans.year; }
const CDateTimeSpan &CDateTimeSpan::OneMonth() { return kSpans.month; }
const CDateTimeSpan &CDateTimeSpan::OneDay() { return kSpans.day; }
const CDateTimeSpan &CDateTimeSpan::OneHour() { return kSpans.hour; }
const CDateTimeSpan &CDateTimeSpan::OneMinute() { return kSpans.minute; }
const CDateTimeSpan &CDateTimeSpan::OneSecond() { return kSpans.second; }
const CDateTimeSpan &CDateTimeSpan::OneMillisecond() { return kSpans.millisecond; }

CDateTime &operator+=(CDateTime &date, const CDateTimeSpan &span) {
    date = CDateTime::FromTicks(date.ticks() + span.ticks());
    return date;
}
CDateTime operator+(const CDateTime &date, const CDateTimeSpan &span) {
    return CDateTime::FromTicks(date.ticks() + span.ticks());
}
CDateTime &operator-=(CDateTime &date, const CDateTimeSpan &span) {
    date = CDateTime::FromTicks(Subtract(date.ticks(), span.ticks()));
    return date;
}
CDateTime operator-(const CDateTime &date, const CDateTimeSpan &span) {
    return CDateTime::FromTicks(Subtract(date.ticks(), span.ticks()));
}
CDateTimeSpan operator-(const CDateTime &later, const CDateTime &earlier) {
    return CDateTimeSpan::FromTicks(Subtract(later.ticks(), earlier.ticks()));
}
CDateTimeSpan operator+(const CDateTimeSpan &a, const CDateTimeSpan &b) {
    return CDateTimeSpan::FromTicks(a.ticks() + b.ticks());
}
CDateTimeSpan &operator+=(CDateTimeSpan &a, const CDateTimeSpan &b) { return a = a + b; }
CDateTimeSpan operator-(const CDateTimeSpan &a, const CDateTimeSpan &b) {
    return CDateTimeSpan::FromTicks(Subtract(a.ticks(), b.ticks()));
}
CDateTimeSpan &operator-=(CDateTimeSpan &a, const CDateTimeSpan &b) { return a = a - b; }
CDateTimeSpan operator*(const CDateTimeSpan &span, unsigned int factor) {
    return CDateTimeSpan::FromTicks(span.ticks() * factor);
}
CDateTimeSpan &operator*=(CDateTimeSpan &span, unsigned int factor) { return span = span * factor; }
CDateTimeSpan operator/(const CDateTimeSpan &span, unsigned int divisor) {
    if (divisor == 0) ATL::AtlThrow(E_FAIL);
    return CDateTimeSpan::FromTicks(span.ticks() / divisor);
}
CDateTimeSpan &operator/=(CDateTimeSpan &span, unsigned int divisor) { return span = span / divisor; }
CDateTimeSpan operator%(const CDateTimeSpan &span, unsigned int divisor) {
    if (divisor == 0) ATL::AtlThrow(E_FAIL);
    return CDateTimeSpan::FromTicks(span.ticks() % divisor);
}
CDateTimeSpan &operator%=(CDateTimeSpan &span, unsigned int divisor) { return span = span % divisor; }
unsigned long long operator/(const CDateTimeSpan &a, const CDateTimeSpan &b) {
    if (b.ticks() == 0) ATL::AtlThrow(E_FAIL);
    return a.ticks() / b.ticks();
}
CDateTimeSpan operator%(const CDateTimeSpan &a, const CDateTimeSpan &b) {
    if (b.ticks() == 0) ATL::AtlThrow(E_FAIL);
    return CDateTimeSpan::FromTicks(a.ticks() % b.ticks());
}

CDateTime DateAddA(const char *unit, int count, const CDateTime &date) {
    if (unit == nullptr) ATL::AtlThrow(E_INVALIDARG);
    return DateAdd(static_cast<wchar_t>(static_cast<unsigned char>(unit[0])), count, date);
}

CDateTime DateAddW(const wchar_t *unit, int count, const CDateTime &date) {
    if (unit == nullptr) ATL::AtlThrow(E_INVALIDARG);
    return DateAdd(unit[0], count, date);
}

}  // namespace Korvel
