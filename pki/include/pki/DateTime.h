// Points in time and durations of the PKI object model: 100-nanosecond ticks since 1601-01-01 UTC, the
// FILETIME scale. Dates are normally whole microseconds; spans are never negative.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#include "pki/Blob.h"

namespace Korvel {

class ZT_EXPORT CDateTime {
public:
    // Rounded down to whole microseconds.
    explicit CDateTime(FILETIME time);
    explicit CDateTime(const SYSTEMTIME &time);
    // Unix seconds and microseconds; 0 gives 1970-01-01.
    CDateTime(long seconds, unsigned int microseconds);
    CDateTime(long long seconds, unsigned int microseconds);
    // The calendar arithmetic of the parts as given: a caller that passes 13 months gets a date in the
    // following year.
    CDateTime(unsigned int year, unsigned int month, unsigned int day, unsigned int hour, unsigned int minute,
              unsigned int second, unsigned int millisecond, unsigned int microsecond);
    // GeneralizedTime text: YYYYMMDDHHMMSS, then optionally '.' or ',' and a fraction (up to microseconds),
    // then 'Z', +hhmm or -hhmm (applied: the value is UTC) or nothing. A non-digit, an impossible calendar
    // field or anything else after the seconds throws 0x8007076D.
    explicit CDateTime(const char *generalizedTime);
    CDateTime(const CDateTime &other) = default;
    CDateTime &operator=(const CDateTime &other) = default;
    void swap(CDateTime &other);
    static CDateTime Now();

    unsigned int year() const;
    unsigned int month() const;
    unsigned int day() const;
    unsigned int hour() const;
    unsigned int minute() const;
    unsigned int second() const;
    unsigned int millisecond() const;
    // Within the millisecond, 0-999.
    unsigned int microsecond() const;

    SYSTEMTIME getSystemTime() const;
    FILETIME getFileTime() const;
    // Unix seconds, rounded down (negative before 1970).
    long long getTime() const;
    // YYYYMMDDHHMMSS, the fraction without trailing zeros when there is one, 'Z'.
    CStringProxy getGeneralizedTime() const;
    // "dd.mm.yyyy" and the C locale's time of day, no fraction.
    CStringProxy getGeneralizedTimeTrimMicroseconds() const;
    // "dd.mm.yyyy hh:mm:ss", with ".mmm" or ".mmmuuu" when there is a fraction; printed as stored (UTC).
    CStringProxy tostring() const;
    CWStringProxy towstring() const;
    // Shifted by the offset from UTC in force at the date itself (its own daylight-saving state).
    CDateTime utcToLocal() const;
    CDateTime localToUtc() const;

    unsigned long long ticks() const { return static_cast<unsigned long long>(high_) << 32 | low_; }
    static CDateTime FromTicks(unsigned long long ticks);

private:
    void setTicks(unsigned long long ticks) {
        high_ = static_cast<unsigned int>(ticks >> 32);
        low_ = static_cast<unsigned int>(ticks);
    }
    unsigned int high_ = 0;
    unsigned int low_ = 0;
};

class ZT_EXPORT CDateTimeSpan {
public:
    CDateTimeSpan() = default;
    CDateTimeSpan(unsigned int seconds, unsigned int microseconds);
    // The text form: years (365 days), months (30 days), days, hours, minutes, seconds and a fraction, read
    // at the positions of a GeneralizedTime; 0x8007076D for a non-digit or anything after the fraction
    // but 'Z'.
    explicit CDateTimeSpan(const char *text);
    CDateTimeSpan(const CDateTimeSpan &other) = default;
    CDateTimeSpan &operator=(const CDateTimeSpan &other) = default;
    void swap(CDateTimeSpan &other);

    unsigned int getLowPart() const { return low_; }
    unsigned int getHighPart() const { return high_; }
    CStringProxy getGeneralizedTime() const;
    CStringProxy tostring() const;
    CWStringProxy towstring() const;

    static const CDateTimeSpan &OneYear();
    static const CDateTimeSpan &OneMonth();
    static const CDateTimeSpan &OneDay();
    static const CDateTimeSpan &OneHour();
    static const CDateTimeSpan &OneMinute();
    static const CDateTimeSpan &OneSecond();
    static const CDateTimeSpan &OneMillisecond();

    unsigned long long ticks() const { return static_cast<unsigned long long>(high_) << 32 | low_; }
    static CDateTimeSpan FromTicks(unsigned long long ticks);

private:
    unsigned int high_ = 0;
    unsigned int low_ = 0;
};

// Sums wrap modulo 2^64; a difference that would go below zero throws E_FAIL and leaves an assigned
// operand unchanged; a division by zero throws E_FAIL.
ZT_EXPORT CDateTime &operator+=(CDateTime &date, const CDateTimeSpan &span);
ZT_EXPORT CDateTime operator+(const CDateTime &date, const CDateTimeSpan &span);
ZT_EXPORT CDateTime &operator-=(CDateTime &date, const CDateTimeSpan &span);
ZT_EXPORT CDateTime operator-(const CDateTime &date, const CDateTimeSpan &span);
ZT_EXPORT CDateTimeSpan operator-(const CDateTime &later, const CDateTime &earlier);
ZT_EXPORT CDateTimeSpan operator+(const CDateTimeSpan &a, const CDateTimeSpan &b);
ZT_EXPORT CDateTimeSpan &operator+=(CDateTimeSpan &a, const CDateTimeSpan &b);
ZT_EXPORT CDateTimeSpan operator-(const CDateTimeSpan &a, const CDateTimeSpan &b);
ZT_EXPORT CDateTimeSpan &operator-=(CDateTimeSpan &a, const CDateTimeSpan &b);
ZT_EXPORT CDateTimeSpan operator*(const CDateTimeSpan &span, unsigned int factor);
ZT_EXPORT CDateTimeSpan &operator*=(CDateTimeSpan &span, unsigned int factor);
ZT_EXPORT CDateTimeSpan operator/(const CDateTimeSpan &span, unsigned int divisor);
ZT_EXPORT CDateTimeSpan &operator/=(CDateTimeSpan &span, unsigned int divisor);
ZT_EXPORT CDateTimeSpan operator%(const CDateTimeSpan &span, unsigned int divisor);
ZT_EXPORT CDateTimeSpan &operator%=(CDateTimeSpan &span, unsigned int divisor);
// The quotient is a plain number, the remainder a span.
ZT_EXPORT unsigned long long operator/(const CDateTimeSpan &a, const CDateTimeSpan &b);
ZT_EXPORT CDateTimeSpan operator%(const CDateTimeSpan &a, const CDateTimeSpan &b);

inline bool operator==(const CDateTime &a, const CDateTime &b) { return a.ticks() == b.ticks(); }
inline bool operator!=(const CDateTime &a, const CDateTime &b) { return a.ticks() != b.ticks(); }
inline bool operator<(const CDateTime &a, const CDateTime &b) { return a.ticks() < b.ticks(); }
inline bool operator<=(const CDateTime &a, const CDateTime &b) { return a.ticks() <= b.ticks(); }
inline bool operator>(const CDateTime &a, const CDateTime &b) { return a.ticks() > b.ticks(); }
inline bool operator>=(const CDateTime &a, const CDateTime &b) { return a.ticks() >= b.ticks(); }
inline bool operator==(const CDateTimeSpan &a, const CDateTimeSpan &b) { return a.ticks() == b.ticks(); }
inline bool operator!=(const CDateTimeSpan &a, const CDateTimeSpan &b) { return a.ticks() != b.ticks(); }
inline bool operator<(const CDateTimeSpan &a, const CDateTimeSpan &b) { return a.ticks() < b.ticks(); }
inline bool operator<=(const CDateTimeSpan &a, const CDateTimeSpan &b) { return a.ticks() <= b.ticks(); }
inline bool operator>(const CDateTimeSpan &a, const CDateTimeSpan &b) { return a.ticks() > b.ticks(); }
inline bool operator>=(const CDateTimeSpan &a, const CDateTimeSpan &b) { return a.ticks() >= b.ticks(); }

// Moves a date by count units named by the unit's first character: d (or the empty text) days, h hours,
// n minutes, s seconds, w weeks, m calendar months, y calendar years (the day kept, or the month's last
// when the month is shorter). A null or unknown unit throws E_INVALIDARG; a step before tick 0 E_FAIL.
ZT_EXPORT CDateTime DateAddA(const char *unit, int count, const CDateTime &date);
ZT_EXPORT CDateTime DateAddW(const wchar_t *unit, int count, const CDateTime &date);

}  // namespace Korvel
