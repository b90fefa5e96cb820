// Field access to the time texts that UTCTime and GeneralizedTime control objects are bound to. The
// texts come from outside: parsing never reads past their end, and a field out of range is a failure,
// never a value made up from it.
#include "asn1rt/asn1cpp.h"

#include <stdio.h>
#include <string.h>

namespace {

// n decimal digits at p (advanced past them); false when one is missing.
bool readDigits(const char *&p, int n, int &out) {
    out = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (*p < '0' || *p > '9') return false;
        out = out * 10 + (*p - '0');
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr int kMaxFracDigits = 9;

// Parses a time text; utc chooses UTCTime's two-digit year and required zone.
bool parseTimeText(const char *text, bool mUtc, ASN1CTime::Parts &out) {
    if (!text) return false;
    ASN1CTime::Parts t;
    const char *p = text;
    if (!readDigits(p, mUtc ? 2 : 4, t.year)) return false;
    if (mUtc) t.year += t.year < 50 ? 2000 : 1900;
    if (!readDigits(p, 2, t.month) || !readDigits(p, 2, t.day) || !readDigits(p, 2, t.hour)) return false;
    // minutes (required in UTCTime), then seconds, then a fraction (GeneralizedTime only)
    if (isDigit(*p)) {
        if (!readDigits(p, 2, t.minute)) return false;
        if (isDigit(*p) && !readDigits(p, 2, t.second)) return false;
    } else if (mUtc) {
        return false;
    }
    if (!mUtc && (*p == '.' || *p == ',')) {
        ++p;
        if (!isDigit(*p)) return false;
        while (isDigit(*p)) {
            if (t.fracDigits == kMaxFracDigits) return false;
            t.fraction = t.fraction * 10 + (*p++ - '0');
            ++t.fracDigits;
        }
    }
    if (*p == 'Z') {
        t.utc = true;
        ++p;
    } else if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1, dh, dm;
        if (!readDigits(p, 2, dh) || !readDigits(p, 2, dm) || dh > 23 || dm > 59) return false;
        t.diff = sign * (dh * 60 + dm);
    } else if (mUtc) {
        return false;  // UTCTime always names its zone
    }
    if (*p != '\0') return false;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return false;
    out = t;
    return true;
}

}  // namespace

bool ASN1CTime::parse(const char *text, Parts &out) const { return parseTimeText(text, mUtc, out); }

int rtParseGeneralizedTime(ASN1CTXT *ctxt, const char *text, ASN1DateTime *out) {
    ASN1CTime::Parts t;
    if (!out || !parseTimeText(text, false, t)) return ctxt ? rtErrFail(ctxt, ASN1_ERR_BAD_VALUE) : ASN1_ERR_BAD_VALUE;
    *out = {t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction, t.fracDigits, t.utc, t.diff};
    return 0;
}

int rtMakeGeneralizedTime(ASN1CTXT *ctxt, const ASN1DateTime *time, const char **text) {
    if (!time || !text) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    const ASN1DateTime &t = *time;
    if (t.year < 0 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > daysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
        t.second < 0 || t.second > 59)
        return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return rtCopyCharStr(ctxt, buffer, text);
}

int ASN1CTime::compile(const Parts &t) {
    if (mUtc ? (t.year < 1950 || t.year > 2049) : (t.year < 0 || t.year > 9999))
        return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 ||
        t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 || t.fraction < 0 || t.fracDigits < 0 ||
        t.fracDigits > kMaxFracDigits || t.diff <= -24 * 60 || t.diff >= 24 * 60)
        return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    char text[48];
    int n = mUtc ? snprintf(text, sizeof text, "%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour)
                 : snprintf(text, sizeof text, "%04d%02d%02d%02d", t.year, t.month, t.day, t.hour);
    bool fraction = !mUtc && t.fracDigits > 0 && t.fraction != 0;
    // the shortest form: zero seconds go, and zero minutes with them (UTCTime keeps its minutes)
    if (mUtc || t.minute || t.second || fraction) n += snprintf(text + n, sizeof text - n, "%02d", t.minute);
    if (t.second || fraction) n += snprintf(text + n, sizeof text - n, "%02d", t.second);
    if (fraction) n += snprintf(text + n, sizeof text - n, ".%0*d", t.fracDigits, t.fraction);
    if (t.utc || mUtc)
        snprintf(text + n, sizeof text - n, "Z");
    else if (t.diff)
        snprintf(text + n, sizeof text - n, "%c%02d%02d", t.diff < 0 ? '-' : '+', (t.diff < 0 ? -t.diff : t.diff) / 60,
                 (t.diff < 0 ? -t.diff : t.diff) % 60);
    return rtCopyCharStr(getCtxtPtr(), text, mpText);
}

int ASN1CTime::getPart(int Parts::*field) {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    return t.*field;
}

int ASN1CTime::setPart(int Parts::*field, int value) {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    t.*field = value;
    return compile(t);
}

int ASN1CTime::getYear() { return getPart(&Parts::year); }
int ASN1CTime::getMonth() { return getPart(&Parts::month); }
int ASN1CTime::getDay() { return getPart(&Parts::day); }
int ASN1CTime::getHour() { return getPart(&Parts::hour); }
int ASN1CTime::getMinute() { return getPart(&Parts::minute); }
int ASN1CTime::getSecond() { return getPart(&Parts::second); }
int ASN1CTime::getFraction() { return getPart(&Parts::fraction); }
int ASN1CTime::getDiff() { return getPart(&Parts::diff); }

int ASN1CTime::getDiffHour() {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    return t.diff / 60;
}

int ASN1CTime::getDiffMinute() {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    return t.diff % 60;
}

int ASN1CTime::getUTC() {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    return t.utc ? 1 : 0;
}

bool ASN1CTime::instant(int64_t &seconds, double &fraction) {
    Parts t;
    if (!parse(*mpText, t)) return false;
    seconds = daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.diff * 60;
    double scale = 1;
    for (int i = 0; i < t.fracDigits; ++i) scale *= 10;
    fraction = t.fraction / scale;
    return true;
}

time_t ASN1CTime::getTime() {
    int64_t seconds;
    double fraction;
    if (!instant(seconds, fraction)) {
        rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
        return static_cast<time_t>(-1);
    }
    return static_cast<time_t>(seconds);
}

int ASN1CTime::setUTC(bool utc) {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    t.utc = utc;
    if (utc) t.diff = 0;
    return compile(t);
}

int ASN1CTime::setYear(int year) { return setPart(&Parts::year, year); }
int ASN1CTime::setMonth(int month) { return setPart(&Parts::month, month); }
int ASN1CTime::setDay(int day) { return setPart(&Parts::day, day); }
int ASN1CTime::setHour(int hour) { return setPart(&Parts::hour, hour); }
int ASN1CTime::setMinute(int minute) { return setPart(&Parts::minute, minute); }
int ASN1CTime::setSecond(int second) { return setPart(&Parts::second, second); }

int ASN1CTime::setFraction(int fraction) {
    Parts t;
    if (!parse(*mpText, t) || fraction < 0) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    t.fraction = fraction;
    t.fracDigits = 0;
    for (int f = fraction; f > 0; f /= 10) ++t.fracDigits;
    return compile(t);
}

int ASN1CTime::setTime(time_t time) {
    struct tm tm;
    if (!gmtime_r(&time, &tm)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    Parts t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.utc = true;
    return compile(t);
}

int ASN1CTime::setDiff(int inMinutes) {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    t.diff = inMinutes;
    t.utc = false;
    return compile(t);
}

int ASN1CTime::setDiff(int hour, int minute) {
    if (minute < 0 || minute > 59 || hour <= -24 || hour >= 24) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    return setDiff(hour < 0 ? hour * 60 - minute : hour * 60 + minute);
}

int ASN1CTime::setDiffHour(int hour) { return setDiff(hour, 0); }

int ASN1CTime::parseString(const char *text) {
    Parts t;
    if (!parse(text, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    return rtCopyCharStr(getCtxtPtr(), text, mpText);
}

void ASN1CTime::clear() { *mpText = nullptr; }

int ASN1CTime::compileString() {
    Parts t;
    if (!parse(*mpText, t)) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    return compile(t);
}

// Orders the two instants; ok false when either text does not parse (then every comparison is false).
int ASN1CTime::compare(ASN1CTime &other, bool &ok) {
    int64_t a, b;
    double fa, fb;
    ok = instant(a, fa) && other.instant(b, fb);
    if (!ok) return 0;
    if (a != b) return a < b ? -1 : 1;
    return fa < fb ? -1 : fa > fb ? 1 : 0;
}

bool ASN1CTime::equals(ASN1CTime &other) {
    bool ok;
    return compare(other, ok) == 0 && ok;
}
bool ASN1CTime::operator==(ASN1CTime &other) { return equals(other); }
bool ASN1CTime::operator!=(ASN1CTime &other) {
    bool ok;
    return compare(other, ok) != 0 && ok;
}
bool ASN1CTime::operator>(ASN1CTime &other) {
    bool ok;
    return compare(other, ok) > 0 && ok;
}
bool ASN1CTime::operator<(ASN1CTime &other) {
    bool ok;
    return compare(other, ok) < 0 && ok;
}
bool ASN1CTime::operator>=(ASN1CTime &other) {
    bool ok;
    return compare(other, ok) >= 0 && ok;
}
bool ASN1CTime::operator<=(ASN1CTime &other) {
    bool ok;
    return compare(other, ok) <= 0 && ok;
}
