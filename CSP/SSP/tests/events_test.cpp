// Event messages as the "libssp" trace shows them: insert order, the system text of a code, the
// expansion rules of the 256-byte line and the level of each severity.
#include <string>

#include <gtest/gtest.h>

#include <support/message.h>
#include <winapi/errors.h>

#include "events.h"
#include "ssp_testing.h"
#include "trace.h"

namespace {

std::string Last(const ssp_testing::TraceCapture &trace) {
    const auto lines = trace.lines();
    return lines.empty() ? std::string() : lines.back();
}

TEST(Events, InsertsExpandInTheirOrder) {
    ssp_testing::TraceCapture trace;
    struct Case {
        BOOL hex;
        DWORD event, code;
        const char *text, *text2;
        std::string line;
    } const cases[] = {
        // The hex flag puts the code into the first free insert.
        {TRUE, 0x42640202u, 0x18, nullptr, nullptr, "Korvel TLS. Credentials created. Flags: 0x18"},
        {TRUE, 0xC2640139u, 0x800b010b, "host", "why",
         "Korvel TLS. Error 0x800b010b validating server host certificate: why"},
        // More placeholders than inserts: the rest stay as they are; so does a zero code without the hex flag.
        {FALSE, 0xC2640147u, 0, "container", nullptr,
         "Korvel TLS. Creating server credentials. Error %4 opening CSP key container container: %3. Process: %2"},
        {FALSE, 0xC264012Cu, 0, nullptr, nullptr, "Korvel TLS. Error %2 calling CSP: %1"},
        {FALSE, 0xC2640132u, 0, nullptr, nullptr, "Korvel TLS. Server's certificate missing"},
        // The first text is kept in code page 1251.
        {FALSE, 0x02610064u, 0, "x", nullptr, "\xCA\xEE\xF0\xE2\xE5\xEB TLS. x."},
    };
    for (const Case &c : cases) {
        AddToMessageLog(c.hex, c.event, 0, c.code, c.text, c.text2);
        EXPECT_EQ(Last(trace), c.line) << std::hex << c.event;
    }
}

TEST(Events, ACodeBringsItsSystemTextWithoutLineEnds) {
    char text[256] = {};
    ASSERT_NE(FormatMessageA(0x1200, nullptr, NTE_BAD_KEYSET, 0, text, sizeof text, nullptr), 0u);
    std::string expected(text);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    ssp_testing::TraceCapture trace;
    AddToMessageLog(FALSE, 0xC264012Cu, 0, NTE_BAD_KEYSET, nullptr, nullptr);
    EXPECT_EQ(Last(trace), "Korvel TLS. Error 0x80090016 calling CSP: " + expected);
    // A code without a system text.
    AddToMessageLog(FALSE, 0xC264012Cu, 0, 0x1234567, nullptr, nullptr);
    EXPECT_EQ(Last(trace), "Korvel TLS. Error 0x1234567 calling CSP: unknown error");
}

TEST(Events, TheLineStopsAt255CharactersAndLongInsertsStayPlaceholders) {
    ssp_testing::TraceCapture trace;
    const std::string longer(300, 'a');
    AddToMessageLog(FALSE, 0x426401F4u, 0, 0, longer.c_str(), nullptr);
    EXPECT_EQ(Last(trace), "Korvel TLS. Authentication completed. Certificate: %1");
    const std::string fits(255 - 51, 'b');
    AddToMessageLog(FALSE, 0x426401F4u, 0, 0, fits.c_str(), nullptr);
    EXPECT_EQ(Last(trace), "Korvel TLS. Authentication completed. Certificate: " + fits);
    EXPECT_EQ(Last(trace).size(), 255u);
}

TEST(Events, UnknownEventsAndSeverityLevels) {
    ssp_testing::TraceCapture trace;
    AddToMessageLog(FALSE, 0xC26401FFu, 0, 0, nullptr, nullptr);
    EXPECT_EQ(Last(trace), "unknown error");
    // Only the information level: informational events reach it, the rest do not.
    zt::ssp::TraceContext()->level = DB_LOG << 12;
    const size_t before = trace.lines().size();
    AddToMessageLog(FALSE, 0x426401F9u, 0, 0, nullptr, nullptr);
    AddToMessageLog(FALSE, 0x82640193u, 0, 0, nullptr, nullptr);
    AddToMessageLog(FALSE, 0x02610064u, 0, 0, "s", nullptr);
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "Korvel TLS. Reusing session");
}

}  // namespace
