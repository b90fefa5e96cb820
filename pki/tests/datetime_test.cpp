// Date-times and spans: construction, text forms in and out (checked against Python's calendar), the
// arithmetic, calendar steps and local time under named time zones.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pki/DateTime.h>
#include <test_tree.h>

#include "pki_testing.h"

using Korvel::CDateTime;
using Korvel::CDateTimeSpan;
using pki_testing::Thrown;

namespace {

constexpr HRESULT kInvalidTime = static_cast<HRESULT>(0x8007076D);
constexpr unsigned long long kUnixEpochTicks = 116444736000000000ull;

CDateTime At(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, unsigned ms = 0,
             unsigned us = 0) {
    return CDateTime(y, mo, d, h, mi, s, ms, us);
}

std::string Text(const CDateTime &date) { return date.getGeneralizedTime().c_str(); }

}  // namespace

TEST(DateTime, BuildsFromUnixTimeFileTimeAndParts) {
    const CDateTime epoch(0LL, 0u);
    EXPECT_EQ(epoch.ticks(), kUnixEpochTicks);
    EXPECT_EQ(Text(epoch), "19700101000000Z");
    EXPECT_EQ(epoch.getTime(), 0);

    const unsigned long long odd = 116444736000000019ull;
    const CDateTime rounded(FILETIME{static_cast<DWORD>(odd), static_cast<DWORD>(odd >> 32)});
    EXPECT_EQ(rounded.ticks(), 116444736000000010ull);
    const FILETIME back = rounded.getFileTime();
    EXPECT_EQ((static_cast<unsigned long long>(back.dwHighDateTime) << 32) | back.dwLowDateTime, 116444736000000010ull);

    const CDateTime parts = At(2021, 3, 5, 14, 7, 9, 250, 123);
    EXPECT_EQ(parts.year(), 2021u);
    EXPECT_EQ(parts.month(), 3u);
    EXPECT_EQ(parts.day(), 5u);
    EXPECT_EQ(parts.hour(), 14u);
    EXPECT_EQ(parts.minute(), 7u);
    EXPECT_EQ(parts.second(), 9u);
    EXPECT_EQ(parts.millisecond(), 250u);
    EXPECT_EQ(parts.microsecond(), 123u);
    EXPECT_EQ(CDateTime(parts.getSystemTime()).ticks(), (parts - CDateTimeSpan(0, 123)).ticks());
    // The parts go to the calendar arithmetic as given.
    EXPECT_EQ(At(2023, 13, 1), At(2024, 1, 1));

    // Before 1970, rounded down.
    EXPECT_EQ(CDateTime::FromTicks(kUnixEpochTicks - 1).getTime(), -1);
    EXPECT_EQ(CDateTime(-86400LL, 0u).getTime(), -86400);

    CDateTime a = At(2000, 1, 1), b = At(2001, 1, 1);
    a.swap(b);
    EXPECT_EQ(a.year(), 2001u);
}

TEST(DateTime, WritesGeneralizedTimeWithoutTrailingZeros) {
    EXPECT_EQ(Text(At(2024, 2, 29, 23, 59, 59)), "20240229235959Z");
    EXPECT_EQ(Text(At(2024, 2, 29, 23, 59, 59, 120)), "20240229235959.12Z");
    EXPECT_EQ(Text(At(2024, 2, 29, 23, 59, 59, 500)), "20240229235959.5Z");
    EXPECT_EQ(Text(At(2024, 2, 29, 23, 59, 59, 123, 450)), "20240229235959.12345Z");
    EXPECT_EQ(Text(At(2024, 2, 29, 23, 59, 59, 0, 7)), "20240229235959.000007Z");
}

TEST(DateTime, ReadsGeneralizedTimeTexts) {
    const CDateTime noon = At(2024, 1, 1, 12);
    const struct {
        const char *text;
        CDateTime expected;
    } cases[] = {
        {"20240101120000", noon},
        {"20240101120000Z", noon},
        {"202401011200Z", noon},
        {"20240101120000.25Z", At(2024, 1, 1, 12, 0, 0, 250)},
        {"20240101120000,5", At(2024, 1, 1, 12, 0, 0, 500)},
        {"20240101120000.000001Z", At(2024, 1, 1, 12, 0, 0, 0, 1)},
        {"20240101120000.1234567Z", At(2024, 1, 1, 12, 0, 0, 123, 456)},
        {"20240101120000+0300", At(2024, 1, 1, 9)},
        {"20240101120000-0130", At(2024, 1, 1, 13, 30)},
        {"20240101000000.5+0100", At(2023, 12, 31, 23, 0, 0, 500)},
        {"20240229000000Z", At(2024, 2, 29)},
        {"16010101000000Z", CDateTime::FromTicks(0)},
        {"99991231235959.999999Z", At(9999, 12, 31, 23, 59, 59, 999, 999)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CDateTime(c.text).ticks(), c.expected.ticks());
    }
}

TEST(DateTime, RefusesImpossibleOrMalformedTimeTexts) {
    const char *texts[] = {
        "2024010112000A",
        "20240101120000+03",
        "20240101120000.25X",
        "20240101120000Z0",
        "2024010112000",
        "20240101120000 ",
        "20241301120000Z",
        "20240001120000Z",
        "20240100120000Z",
        "20230229120000Z",
        "20240431120000Z",
        "20240101240000Z",
        "20240101126000Z",
        "20240101120060Z",
        "20240101120000+2400",
        "20240101120000+0060",
        "",
        "2024",
        "15991231235959Z",
        "16010101000000+0001",
        "99991231235959-0001",
        "2024-01-01T12:00:00Z",
        "202401011200.5Z",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Thrown([&] { CDateTime value(text); }), kInvalidTime);
    }
    EXPECT_EQ(Thrown([] { CDateTime value(static_cast<const char *>(nullptr)); }), E_INVALIDARG);
}

TEST(DateTime, PrintsTheDayFirst) {
    const CDateTime date = At(2021, 3, 5, 14, 7, 9);
    EXPECT_STREQ(date.tostring().c_str(), "05.03.2021 14:07:09");
    EXPECT_STREQ((date + CDateTimeSpan(0, 250000)).tostring().c_str(), "05.03.2021 14:07:09.250");
    EXPECT_STREQ((date + CDateTimeSpan(0, 1)).tostring().c_str(), "05.03.2021 14:07:09.000001");
    EXPECT_STREQ((date + CDateTimeSpan(0, 250123)).tostring().c_str(), "05.03.2021 14:07:09.250123");
    EXPECT_STREQ((date + CDateTimeSpan(0, 250123)).towstring().c_str(), L"05.03.2021 14:07:09.250123");
    EXPECT_STREQ((date + CDateTimeSpan(0, 250123)).getGeneralizedTimeTrimMicroseconds().c_str(), "05.03.2021 14:07:09");
}

// An independent calendar: Python's datetime writes the texts of random tick counts, which must be ours and
// must read back to the same (whole-microsecond) ticks.
TEST(DateTime, AgreesWithPythonsCalendarOnRandomTicks) {
    PKI_REQUIRE_PEER("python3");
    const std::string folder = test_tree::fresh_directory("calendar");
    std::mt19937_64 random(20240229);
    // Up to 9999-12-31 23:59:59.999999, the last instant a four-digit year writes.
    const unsigned long long last = 2650467743999999990ull;
    std::vector<unsigned long long> ticks(100000);
    {
        std::ofstream out(folder + "/ticks.txt");
        for (unsigned long long &t : ticks) {
            t = random() % (last + 1) / 10 * 10;
            out << t << '\n';
        }
    }
    const std::string script =
        "import datetime,sys\n"
        "base=datetime.datetime(1601,1,1)\n"
        "out=[]\n"
        "for line in open(sys.argv[1]):\n"
        "    d=base+datetime.timedelta(microseconds=int(line)//10)\n"
        "    f=('%06d'%d.microsecond).rstrip('0')\n"
        "    out.append('%04d%02d%02d%02d%02d%02d%sZ'%(d.year,d.month,d.day,d.hour,d.minute,d.second,\n"
        "                                            '.'+f if f else ''))\n"
        "sys.stdout.write('\\n'.join(out)+'\\n')\n";
    { std::ofstream(folder + "/calendar.py") << script; }
    int status = 0;
    const std::string texts = pki_testing::Run("python3 " + folder + "/calendar.py " + folder + "/ticks.txt", status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(texts);
    std::string expected;
    size_t i = 0, mismatches = 0;
    for (; i < ticks.size() && std::getline(lines, expected); ++i) {
        const CDateTime date = CDateTime::FromTicks(ticks[i]);
        const std::string ours = Text(date);
        if (ours != expected || CDateTime(ours.c_str()).ticks() != ticks[i]) {
            if (++mismatches < 5) ADD_FAILURE() << ticks[i] << ": " << ours << " vs " << expected;
        }
    }
    EXPECT_EQ(i, ticks.size());
    EXPECT_EQ(mismatches, 0u);
}

TEST(DateTimeSpan, TheConstantsAreSetWhenTheLibraryLoads) {
    EXPECT_EQ(CDateTimeSpan::OneYear().ticks(), 315360000000000ull);
    EXPECT_EQ(CDateTimeSpan::OneMonth().ticks(), 25920000000000ull);
    EXPECT_EQ(CDateTimeSpan::OneDay().ticks(), 864000000000ull);
    EXPECT_EQ(CDateTimeSpan::OneHour().ticks(), 36000000000ull);
    EXPECT_EQ(CDateTimeSpan::OneMinute().ticks(), 600000000ull);
    EXPECT_EQ(CDateTimeSpan::OneSecond().ticks(), 10000000ull);
    EXPECT_EQ(CDateTimeSpan::OneMillisecond().ticks(), 10000ull);
    EXPECT_EQ(CDateTimeSpan::OneYear().getHighPart(), static_cast<unsigned int>(315360000000000ull >> 32));
    EXPECT_EQ(CDateTimeSpan::OneYear().getLowPart(), static_cast<unsigned int>(315360000000000ull));
}

TEST(DateTimeSpan, WritesAndReadsItsTextForm) {
    const struct {
        CDateTimeSpan span;
        const char *text;
    } cases[] = {
        {CDateTimeSpan(), "00000000000000Z"},
        {CDateTimeSpan::OneDay(), "00000001000000Z"},
        {CDateTimeSpan(90, 500000), "00000000000130.5Z"},
        {CDateTimeSpan::OneDay() * 364, "00001204000000Z"},
        {CDateTimeSpan(10, 0), "00000000000010Z"},
        {CDateTimeSpan::OneYear() * 2 + CDateTimeSpan(1, 7), "00020000000001.000007Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(c.span.getGeneralizedTime().c_str(), c.text);
        EXPECT_STREQ(c.span.tostring().c_str(), c.text);
        EXPECT_EQ(std::wstring(c.span.towstring().c_str()), std::wstring(c.text, c.text + std::strlen(c.text)));
        EXPECT_EQ(CDateTimeSpan(c.text), c.span);
    }
    // Counts, not calendar fields.
    EXPECT_EQ(CDateTimeSpan("00000040000000"), CDateTimeSpan::OneDay() * 40);
    EXPECT_EQ(Thrown([] { CDateTimeSpan span("0000000000001A"); }), kInvalidTime);
    EXPECT_EQ(Thrown([] { CDateTimeSpan span("00000000000010+0100"); }), kInvalidTime);
}

TEST(DateTimeSpan, ArithmeticRefusesToGoBelowZero) {
    CDateTime date = At(1601, 1, 1, 0, 0, 10);
    const CDateTime before = date;
    EXPECT_EQ(Thrown([&] { date -= CDateTimeSpan(11, 0); }), E_FAIL);
    EXPECT_EQ(date, before);
    EXPECT_EQ(Thrown([&] { (void)(date - CDateTimeSpan(11, 0)); }), E_FAIL);
    date -= CDateTimeSpan(10, 0);
    EXPECT_EQ(date.ticks(), 0u);
    EXPECT_EQ(Thrown([&] { (void)(At(2000, 1, 1) - At(2000, 1, 2)); }), E_FAIL);
    EXPECT_EQ(At(2000, 1, 2) - At(2000, 1, 1), CDateTimeSpan::OneDay());

    CDateTimeSpan span(5, 0);
    EXPECT_EQ(Thrown([&] { span -= CDateTimeSpan(6, 0); }), E_FAIL);
    EXPECT_EQ(span, CDateTimeSpan(5, 0));
    EXPECT_EQ(span - CDateTimeSpan(5, 0), CDateTimeSpan());
    span += CDateTimeSpan(1, 0);
    span *= 2;
    EXPECT_EQ(span, CDateTimeSpan(12, 0));
    EXPECT_EQ(span / 5u, CDateTimeSpan(2, 400000));
    EXPECT_EQ(span % 7u, CDateTimeSpan::FromTicks(120000000ull % 7));
    EXPECT_EQ(span / span, 1u);
    EXPECT_EQ(span % span, CDateTimeSpan());
    EXPECT_EQ(span / CDateTimeSpan(5, 0), 2u);
    EXPECT_EQ(span % CDateTimeSpan(5, 0), CDateTimeSpan(2, 0));
    EXPECT_EQ(Thrown([&] { (void)(span / 0u); }), E_FAIL);
    EXPECT_EQ(Thrown([&] { (void)(span % 0u); }), E_FAIL);
    EXPECT_EQ(Thrown([&] { (void)(span / CDateTimeSpan()); }), E_FAIL);
    EXPECT_EQ(Thrown([&] { (void)(span % CDateTimeSpan()); }), E_FAIL);
    EXPECT_TRUE(CDateTimeSpan(1, 0) < CDateTimeSpan(1, 1));
}

TEST(DateAdd, StepsByClockAndCalendarUnits) {
    const CDateTime date = At(2024, 3, 15, 10, 30, 0, 250, 7);
    const struct {
        const char *unit;
        int count;
        CDateTime from, expected;
    } cases[] = {
        {"d", -1, date, At(2024, 3, 14, 10, 30, 0, 250, 7)},
        {"", 1, date, At(2024, 3, 16, 10, 30, 0, 250, 7)},
        {"day", 2, date, At(2024, 3, 17, 10, 30, 0, 250, 7)},
        {"h", 3, date, At(2024, 3, 15, 13, 30, 0, 250, 7)},
        {"n", -31, date, At(2024, 3, 15, 9, 59, 0, 250, 7)},
        {"s", 0, date, date},
        {"w", 1, date, At(2024, 3, 22, 10, 30, 0, 250, 7)},
        {"m", 1, At(2024, 1, 31), At(2024, 2, 29)},
        {"m", 1, At(2023, 1, 31), At(2023, 2, 28)},
        {"y", 1, At(2024, 2, 29), At(2025, 2, 28)},
        {"m", -14, date, At(2023, 1, 15, 10, 30, 0, 250, 7)},
        {"m", 11, At(2024, 2, 10), At(2025, 1, 10)},
        {"y", -1, At(2024, 12, 31, 23, 59, 59), At(2023, 12, 31, 23, 59, 59)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + std::to_string(c.count));
        EXPECT_EQ(Korvel::DateAddA(c.unit, c.count, c.from), c.expected);
        const std::wstring wide(c.unit, c.unit + std::strlen(c.unit));
        EXPECT_EQ(Korvel::DateAddW(wide.c_str(), c.count, c.from), c.expected);
    }
    EXPECT_EQ(Thrown([&] { Korvel::DateAddA("x", 1, date); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { Korvel::DateAddA("D", 1, date); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { Korvel::DateAddA(nullptr, 1, date); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { Korvel::DateAddW(nullptr, 1, date); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { Korvel::DateAddW(L"x", 1, date); }), E_INVALIDARG);
    // The magnitude of INT_MIN in 64 bits: more seconds than the date holds.
    EXPECT_EQ(Thrown([&] { Korvel::DateAddA("w", INT_MIN, date); }), E_FAIL);
    EXPECT_EQ(Korvel::DateAddA("s", INT_MIN, date), date - CDateTimeSpan::OneSecond() * 2147483648u);
    EXPECT_EQ(Thrown([&] { Korvel::DateAddA("y", INT_MAX, date); }), E_FAIL);
}

namespace {

// The local-time shift of a UTC date in hours, computed in a child process under the given zone, so that
// this process's zone stays as it is.
int LocalShiftHours(const char *zone, const CDateTime &utc, bool back) {
    int fds[2];
    if (pipe(fds) != 0) return INT_MIN;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        setenv("TZ", zone, 1);
        long long shift = 0;
        if (back) {
            const CDateTime local = utc.utcToLocal();
            shift = static_cast<long long>(local.ticks() - local.localToUtc().ticks()) / 36000000000LL;
        } else {
            shift = (static_cast<long long>(utc.utcToLocal().ticks()) - static_cast<long long>(utc.ticks())) /
                    36000000000LL;
        }
        const int value = static_cast<int>(shift);
        (void)!write(fds[1], &value, sizeof value);
        _exit(0);
    }
    close(fds[1]);
    int value = INT_MIN;
    if (read(fds[0], &value, sizeof value) != sizeof value) value = INT_MIN;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return value;
}

}  // namespace

TEST(DateTime, LocalTimeUsesTheOffsetInForceAtTheDate) {
    const struct {
        const char *zone;
        CDateTime utc;
        int hours;
    } cases[] = {
        {"America/New_York", At(2021, 1, 15, 12), -5},
        {"America/New_York", At(2021, 7, 15, 12), -4},
        {"Europe/Moscow", At(2010, 7, 15, 12), 4},
        {"Europe/Moscow", At(2020, 7, 15, 12), 3},
        {"UTC", At(2020, 7, 15, 12), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + Text(c.utc));
        EXPECT_EQ(LocalShiftHours(c.zone, c.utc, false), c.hours);
        EXPECT_EQ(LocalShiftHours(c.zone, c.utc, true), c.hours) << "localToUtc undoes utcToLocal";
    }
}

TEST(DateTime, NowIsTheSystemClock) {
    const time_t before = std::time(nullptr);
    const long long now = CDateTime::Now().getTime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}
