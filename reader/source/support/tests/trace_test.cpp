// Tracing under the settings in the configuration store.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "support/lasterror.h"
#include "support/registry.h"
#include "support/trace.h"
#include "syslog_capture.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The trace settings under "\\config\\debug" of the test's working tree, emptied around each test.
class TraceSettings {
public:
    TraceSettings() { support_registry_delete_section(kKey, nullptr); }
    ~TraceSettings() { support_registry_delete_section(kKey, nullptr); }

    static void set(const std::string &name, long value) {
        EXPECT_EQ(support_registry_put_long((std::string(kKey) + "\\" + name).c_str(), value), 0u);
    }
    static void set(const std::string &name, const std::string &text) {
        EXPECT_EQ(support_registry_put_string((std::string(kKey) + "\\" + name).c_str(), text.c_str()), 0u);
    }

private:
    static constexpr const char *kKey = "\\config\\debug";
};

// What each sink received, as "<sink>|<text>".
struct Received {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string &sink, const char *text) {
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(sink + "|" + text);
    }
};

Received &received() {
    static Received r;
    return r;
}

template <char Sink>
void simple_sink(void *, const char *text) {
    received().add(std::string(1, Sink), text);
    SetLastError(5);
    errno = EIO;
}

template <char Sink>
void extended_sink(void *user_data, const char *module, DWORD level, const char *text, const void *data, DWORD length) {
    EXPECT_EQ(user_data, &received());
    received().add(std::string(1, Sink) + "x" + module + ":" + std::to_string(level) + ":" + std::to_string(length) +
                       (data ? "+" : ""),
                   text);
    SetLastError(5);
}

void hex_sink(const char *module, const char *title, DWORD count, const void *) {
    received().add(std::string("hex:") + module + ":" + (title ? title : "(null)") + ":" + std::to_string(count), "");
}

uint64_t fixed_thread_id() { return 0x1a2b; }

class Trace : public testing::Test {
protected:
    void SetUp() override { received().lines.clear(); }

    // A context with capturing simple emitters for the d, e, c and el sinks.
    TSupportDbContext_ *simple_context(const char *module = "zovivira", TSupportDbHexEmitter_ hex = nullptr) {
        uint64_t size = sizeof simple_;
        EXPECT_EQ(support_print_init_ex(&simple_, &size, nullptr, module, 0, 0x1FF, simple_sink<'d'>, simple_sink<'e'>,
                                        simple_sink<'c'>, simple_sink<'l'>, 0, 0, 0, hex, fixed_thread_id, nullptr),
                  0u);
        return &simple_;
    }

    // A context with capturing extended emitters, the fifth sink included.
    TSupportDbContext_ *extended_context(const char *module = "pcsc") {
        uint64_t size = sizeof extended_;
        EXPECT_EQ(support_print_init_ex2(&extended_, &size, nullptr, module, 0, 0x1FF, extended_sink<'d'>,
                                         extended_sink<'e'>, extended_sink<'c'>, extended_sink<'l'>, extended_sink<'5'>,
                                         fixed_thread_id, &received()),
                  0u);
        return &extended_;
    }

    static std::vector<std::string> lines() { return received().lines; }

    TraceSettings settings_;
    TSupportDbContext_ simple_{};
    TSupportDbContext_ extended_{};
};

void print_at(TSupportDbContext_ *context, DWORD level, const void *data, DWORD length, const char *file, int line,
              const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    support_print(context, level, format, data, length, file, line, function, args);
    va_end(args);
}

#define print(context, level, data, length, ...) \
    print_at(context, level, data, length, "src/dir\\file.cpp", 7, "Func", __VA_ARGS__)

TEST_F(Trace, CreationChecksSizeAndModuleName) {
    uint64_t size = 0;
    EXPECT_EQ(support_print_init_ex(nullptr, &size, nullptr, "m", 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                                    nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(size, 1064u);
    TSupportDbContext_ context{};
    size = 1063;
    EXPECT_EQ(support_print_init_ex2(&context, &size, nullptr, "m", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              87u);
    EXPECT_EQ(size, 1064u);
    EXPECT_EQ(support_print_init_ex(&context, &size, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                    0, nullptr, nullptr, nullptr),
              87u);
    EXPECT_EQ(support_print_init(nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(support_print_init2(nullptr, nullptr, 0, 0), nullptr);

    ASSERT_EQ(support_print_init_ex(&context, &size, nullptr, "libssp", 3, 4, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                    0, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(context.level, 0x1Fu);
    EXPECT_EQ(context.format, 0x1FFu);
    EXPECT_EQ(context.size, 1064u);
    EXPECT_EQ(context.configured, 0);
    EXPECT_STREQ(context.level_path, "\\config\\debug\\libssp");
    EXPECT_STREQ(context.format_path, "\\config\\debug\\libssp_fmt");
    EXPECT_STREQ(context.users_path, "\\config\\debug\\libssp_users");
}

TEST_F(Trace, NothingIsEnabledWithoutConfigurationAtDefaultLevelZero) {
    TSupportDbContext_ *context = simple_context();
    for (DWORD level : {DB_ERROR, DB_WARN, DB_CALL, DB_LOG, DB_TRACE, DB_CRUCIAL})
        EXPECT_EQ(support_print_is(context, SUPPORT_DB_ALL_SINKS(level)), 0) << level;
    EXPECT_EQ(context->level, 0u);
    EXPECT_EQ(context->format, 0x1FFu);
    EXPECT_EQ(support_print_is(nullptr, SUPPORT_DB_ALL_SINKS(DB_ERROR)), 0);
    support_cprint_print_N_DB_ERROR(context, "x", __FILE__, 1, "F");
    EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(Trace, ErrorLineWithEveryPrefixFlag) {
    TraceSettings::set("zovivira", 0x1041041);
    TraceSettings::set("zovivira_fmt", 0x1F);
    TSupportDbContext_ *context = simple_context();
    ASSERT_EQ(support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_ERROR)), 1);
    EXPECT_EQ(support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_WARN)), 0);
    support_cprint_print_N_DB_ERROR(context, "failed", "ignored/file.cpp", 12, "CryptAcquireContextA");
    const std::string line = "<zovivira>0x1a2b:CryptAcquireContextA!failed (:12)";
    EXPECT_THAT(lines(), ElementsAre("e|" + line, "d|" + line, "c|" + line, "l|" + line));
}

TEST_F(Trace, FormatFlagsChooseThePieces) {
    struct Case {
        uint32_t format;
        DWORD level;
        const char *expected;
    } cases[] = {
        {0x01, DB_LOG, "<zovivira>"},
        {0x02, DB_LOG, "0x1a2b:"},
        {0x08, DB_LOG, "Func "},
        {0x08, DB_ERROR, "Func!"},
        {0x10, DB_LOG, "n=42"},
        {0x14, DB_LOG, "n=42 (file.cpp:7)"},  // the file text after its last "/" or "\"
        {0x1FF, DB_WARN, "<zovivira>0x1a2b:Func n=42 (file.cpp:7)"},
        {0x00, DB_LOG, ""},
    };
    for (const Case &c : cases) {
        received().lines.clear();
        TSupportDbContext_ *context = simple_context();
        context->format = c.format;
        context->level = c.level;  // d sink only
        print(context, c.level, nullptr, 0, "n=%d", 42);
        EXPECT_THAT(lines(), ElementsAre(std::string("d|") + c.expected)) << std::hex << c.format;
    }
}

TEST_F(Trace, LevelMaskGroupsChooseTheSinks) {
    struct Case {
        long mask;
        std::vector<std::string> sinks;
    } cases[] = {
        {0x1041041, {"ex", "dx", "cx", "lx", "5x"}},
        {0x40, {"ex"}},
        {0x1, {"dx"}},
        {0x1000, {"cx"}},
        {0x40000, {"5x"}},
        {0x1000000, {"lx"}},
        {0x2082082, {}},  // DB_WARN only
    };
    for (const Case &c : cases) {
        received().lines.clear();
        TraceSettings::set("pcsc", c.mask);
        TSupportDbContext_ *context = extended_context();
        EXPECT_EQ(support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_ERROR)), c.sinks.empty() ? 0 : 1);
        print(context, DB_ERROR, nullptr, 0, "m");
        std::vector<std::string> sinks;
        for (const std::string &line : lines()) sinks.push_back(line.substr(0, 2));
        EXPECT_EQ(sinks, c.sinks) << std::hex << c.mask;
    }
}

TEST_F(Trace, ExcludedUserRangesAreParsedUpToTheFirstFault) {
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char *text;
        Ranges ranges;
    } cases[] = {
        {"100-200,300", {{100, 200}, {300, 300}}},
        {"100:200", {{100, 200}}},
        {"a,5", {}},
        {"5,a,7", {{5, 5}}},
        {"1-2-3,4", {}},  // a second low bound
        {"7,-3", {{7, 7}}},  // a separator after no digits
        {"8,", {{8, 8}}},
        {"9-", {}},
        {"", {}},
        {"1 ,2", {}},
        {"4294967295,4294967296", {{4294967295u, 4294967295u}}},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", {}},
    };
    cases[std::size(cases) - 1].ranges = [] {
        Ranges first16;
        for (uint32_t i = 1; i <= 16; ++i) first16.push_back({i, i});
        return first16;
    }();
    for (const Case &c : cases) {
        TraceSettings::set("zovivira", 0x1041041);
        TraceSettings::set("zovivira_users", c.text);
        TSupportDbContext_ *context = simple_context();
        support_print_is(context, 0);
        Ranges ranges;
        for (uint32_t i = 0; i < context->user_range_count; ++i)
            ranges.push_back({context->user_ranges[i].low, context->user_ranges[i].high});
        EXPECT_EQ(ranges, c.ranges) << c.text;
    }
}

TEST_F(Trace, TheCallingUserIsSilencedWhenInARange) {
    const uint32_t me = geteuid();
    struct Case {
        std::string users;
        int enabled;
    } cases[] = {
        {std::to_string(me), 0},
        {"70000-80000," + std::to_string(me) + ":" + std::to_string(me + 5), 0},
        {std::to_string(me + 1) + "-" + std::to_string(me + 9), 1},
        {me > 0 ? "0-" + std::to_string(me - 1) : std::string("1-2"), 1},
    };
    for (const Case &c : cases) {
        TraceSettings::set("zovivira", 0x1041041);
        TraceSettings::set("zovivira_users", c.users);
        EXPECT_EQ(support_print_is(simple_context(), SUPPORT_DB_ALL_SINKS(DB_ERROR)), c.enabled) << c.users;
    }
}

TEST_F(Trace, ConfigurationIsReadOnceEvenByRacingThreads) {
    TraceSettings::set("pcsc", 0x8208208);
    TraceSettings::set("pcsc_users", "70000");
    TSupportDbContext_ *context = extended_context();
    std::vector<std::thread> threads;
    std::atomic<int> enabled{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { enabled += support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_LOG)); });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(enabled.load(), 8);
    EXPECT_EQ(context->configured, 1);
    EXPECT_EQ(context->user_range_count, 1u);
    TraceSettings::set("pcsc", 0);  // later changes are not seen
    EXPECT_EQ(support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_LOG)), 1);
}

TEST_F(Trace, TracingLeavesTheLastErrorAndErrnoAlone) {
    TraceSettings::set("zovivira", 0x3FFFFFFF);
    TraceSettings::set("zovivira_users", "1-2");
    TSupportDbContext_ *context = simple_context();
    SetLastError(0x80090020);
    errno = EAGAIN;
    EXPECT_EQ(support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_ERROR)), geteuid() == 1 || geteuid() == 2 ? 0 : 1);
    const unsigned char bytes[3] = {1, 2, 3};
    print(context, DB_ERROR, bytes, sizeof bytes, "failed: LastError = 0x%X", 0x80090020u);
    support_eprint_print_(context, "x", __FILE__, __LINE__, __func__);
    support_dprint_hex(context, __FILE__, __LINE__, __func__, "t", bytes, sizeof bytes);
    EXPECT_FALSE(lines().empty());  // the sinks themselves set other codes
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Trace, DumpsPrintSixteenBytesALine) {
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    const std::string first = "000:A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF ";
    const std::string second = "010:B0 B1 B2 B3 ";

    TSupportDbContext_ *context = simple_context();
    context->level = DB_LOG;
    context->format = 0x3B;
    print(context, DB_LOG, bytes, sizeof bytes, "data");
    const std::string prefix = "<zovivira>0x1a2b:Func ";
    EXPECT_THAT(lines(), ElementsAre("d|" + prefix + "data", "d|" + prefix + first, "d|" + prefix + second));

    received().lines.clear();
    context->format = 0x30;
    support_cprint_hex(context, __FILE__, __LINE__, "Func", nullptr, bytes, sizeof bytes);
    EXPECT_THAT(lines(), ElementsAre("c| hex:", "c|" + first, "c|" + second));

    received().lines.clear();
    context->format = 0x10;  // no dumps without flag 0x20; el hex emits nothing at all
    support_eprint_hex(context, __FILE__, __LINE__, "Func", "key blob", bytes, sizeof bytes);
    support_elprint_hex(context, __FILE__, __LINE__, "Func", "key blob", bytes, sizeof bytes);
    EXPECT_THAT(lines(), ElementsAre("e|key blob"));
}

TEST_F(Trace, DumpLineIndexGrowsPastTwoDigits) {
    std::vector<unsigned char> bytes(16 * 17 + 1, 0x5A);
    TSupportDbContext_ *context = simple_context();
    context->format = 0x30;
    support_dprint_hex(context, __FILE__, __LINE__, "Func", "t", bytes.data(), static_cast<DWORD>(bytes.size()));
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 19u);
    EXPECT_EQ(got[16].substr(0, 6), "d|0F0:");
    EXPECT_EQ(got[17].substr(0, 6), "d|100:");
    EXPECT_EQ(got[18], "d|110:5A ");
}

TEST_F(Trace, ExtendedSinksGetTheDataAndDumpLinesGetNone) {
    TraceSettings::set("pcsc", 0x1041041);
    TraceSettings::set("pcsc_fmt", 0x30);
    TSupportDbContext_ *context = extended_context();
    ASSERT_EQ(support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_ERROR)), 1);
    const unsigned char bytes[2] = {0xDE, 0xAD};
    print(context, DB_ERROR, bytes, sizeof bytes, "m");
    EXPECT_THAT(lines(), ElementsAre("expcsc:1:2+|m", "expcsc:1:0|000:DE AD ", "dxpcsc:1:2+|m", "dxpcsc:1:0|000:DE AD ",
                                     "cxpcsc:1:2+|m", "cxpcsc:1:0|000:DE AD ", "lxpcsc:1:2+|m", "5xpcsc:1:2+|m",
                                     "5xpcsc:1:0|000:DE AD "));

    // Without a message only the dumps go out, but the el sink still gets its (empty) line.
    received().lines.clear();
    print_at(context, DB_ERROR, bytes, sizeof bytes, nullptr, 0, nullptr, nullptr);
    EXPECT_THAT(lines(), ElementsAre("expcsc:1:0|000:DE AD ", "dxpcsc:1:0|000:DE AD ", "cxpcsc:1:0|000:DE AD ",
                                     "lxpcsc:1:2+|", "5xpcsc:1:0|000:DE AD "));
}

TEST_F(Trace, DirectEmittersUseOnlyTheirOwnSimpleSink) {
    TSupportDbContext_ *context = simple_context();
    context->format = 0x18;
    context->level = 0;  // the mask is not consulted
    support_dprint_print_(context, "d%d", "f.c", 1, "F", 1);
    support_eprint_print_(context, "e%d", "f.c", 1, "F", 2);
    support_cprint_print_(context, "c%d", "f.c", 1, "F", 3);
    support_elprint_print_(context, "l%d", "f.c", 1, "F", 4);
    EXPECT_THAT(lines(), ElementsAre("d|F d1", "e|F!e2", "c|F c3", "l|F l4"));

    // A context with extended emitters only has nothing for the direct emitters.
    received().lines.clear();
    support_eprint_print_(extended_context(), "e", "f.c", 1, "F");
    EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(Trace, ElHexGoesToTheHexEmitterWhenThereIsOne) {
    const unsigned char bytes[20] = {};
    TSupportDbContext_ *context = simple_context("zovivira", hex_sink);
    context->format = 0x30;
    support_elprint_hex(context, __FILE__, __LINE__, "Func", nullptr, bytes, sizeof bytes);
    EXPECT_THAT(lines(), ElementsAre("hex:zovivira:(null):20|"));

    received().lines.clear();
    context = simple_context();
    context->format = 0x30;
    support_elprint_hex(context, __FILE__, __LINE__, "Func", "t", bytes, 2);
    EXPECT_THAT(lines(), ElementsAre("l|t", "l|000:00 00 "));
}

TEST_F(Trace, LongLinesAreCutToTheirBuffer) {
    const std::string long_text(1000, 'x');
    TSupportDbContext_ *context = simple_context();
    context->level = DB_LOG;
    context->format = 0x3F;
    const unsigned char bytes[16] = {};
    print_at(context, DB_LOG, bytes, sizeof bytes, "f.c", 3, long_text.c_str(), "%s", "m");
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 2 + 256u);
    // A dump line keeps its index and bytes after a full prefix.
    EXPECT_EQ(got[1].size(), 2 + 256 + 4 + 48u);
    EXPECT_EQ(got[1].substr(got[1].size() - 52), "000:00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");

    received().lines.clear();
    print(context, DB_LOG, nullptr, 0, "%s", long_text.c_str());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "d|<zovivira>0x1a2b:Func " + long_text.substr(0, 256 - 22));
}

TEST_F(Trace, DefaultEmittersWriteTheSystemLogAndStandardOutput) {
    SyslogCapture capture;
    TraceSettings::set("zovivira", 0x41);  // DB_ERROR on the d and e sinks
    TraceSettings::set("zovivira_fmt", 0x31);
    TraceSettings::set("libssp", 0x1000040);  // DB_ERROR on the e and el sinks
    TraceSettings::set("libssp_fmt", 0x11);
    TSupportDbContext_ *simple = support_print_init(nullptr, "zovivira", 0, 0x7F);
    TSupportDbContext_ *extended = support_print_init2(nullptr, "libssp", 0, 0x1FF);
    ASSERT_NE(simple, nullptr);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(simple->thread_id, get_thread_id);
    EXPECT_EQ(extended->fifth_ext_emitter, nullptr);
    EXPECT_EQ(extended->d_emitter, nullptr);
    ASSERT_EQ(support_print_is(simple, SUPPORT_DB_ALL_SINKS(DB_ERROR)), 1);
    ASSERT_EQ(support_print_is(extended, SUPPORT_DB_ALL_SINKS(DB_ERROR)), 1);
    support_cprint_print_N_DB_ERROR(simple, "a", "", 0, "F");
    support_cprint_print_N_DB_ERROR(extended, "b", "", 0, "F");
    support_elprint_hex(simple, "", 0, "F", nullptr, "zz", 2);  // the title only: never the bytes
    EXPECT_THAT(SyslogCapture::lines(),
                ElementsAre(std::pair<int, std::string>{3, "<zovivira>a"},
                            std::pair<int, std::string>{6, "<zovivira>a"}, std::pair<int, std::string>{3, "<libssp>b"},
                            std::pair<int, std::string>{3, "<libssp>b"}, std::pair<int, std::string>{3, " hex:"}));
    testing::internal::CaptureStdout();
    support_cprint_print_(simple, "to stdout", "", 0, nullptr);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<zovivira>to stdout\n");
    EXPECT_EQ(support_print_done(simple), 0u);
    EXPECT_EQ(support_print_done(extended), 0u);
    EXPECT_EQ(support_print_done(nullptr), 0u);
}

TSupportDbContext_ *module_context = nullptr;

TEST_F(Trace, InitializerMakesReplacesAndFreesTheModuleContext) {
    {
        DbTraceInitializer first("pkivalidator", module_context, DbTraceInitializer::SimpleEmitters{});
        ASSERT_NE(module_context, nullptr);
        EXPECT_STREQ(module_context->module, "pkivalidator");
        EXPECT_EQ(module_context->default_level, 0u);
        EXPECT_EQ(module_context->default_format, 0x7Fu);
        EXPECT_NE(module_context->d_emitter, nullptr);
        {
            DbTraceInitializer second("kvcsp", module_context);
            EXPECT_EQ(module_context->default_format, 0x1FFu);
            EXPECT_NE(module_context->d_ext_emitter, nullptr);
            EXPECT_EQ(module_context->d_emitter, nullptr);
        }
        EXPECT_EQ(module_context, nullptr);
    }
    EXPECT_EQ(module_context, nullptr);
}

}  // namespace
