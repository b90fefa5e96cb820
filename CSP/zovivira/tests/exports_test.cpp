// The layer's exceptions as entry points report them, and its small exports.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/message.h>

#include "capi_testing.h"
#include "fail.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/owned.h"

namespace exports_test {

using namespace capi_testing;

namespace {

// "Ошибка" in Windows-1251.
const std::string kErrorWord = "\xCE\xF8\xE8\xE1\xEA\xE0";

TEST(Exceptions, EntryPointsTurnExceptionsIntoLastErrors) {
    struct Case {
        const char *name;
        void (*body)();
        DWORD code;
        std::string trace_start;
    } cases[] = {
        {"crypt", [] { ZT_THROW_CRYPT(NTE_BAD_KEYSET); }, NTE_BAD_KEYSET,
         "Entry!() Exception :'" + kErrorWord + " 0x80090016: "},
        {"ca", [] { throw CAException("x", "f", 12); }, ERROR_INVALID_PARAMETER,
         "Entry!() Exception :'x' at file:'f' line:12"},
        {"runtime", [] { throw std::runtime_error("plain"); }, ERROR_INVALID_PARAMETER, "Entry!() plain"},
        {"unknown", [] { throw 5; }, ERROR_INVALID_PARAMETER, "Entry!() Unknown exception catched"},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        SetLastError(0);
        EXPECT_FALSE(zt::capi::Guarded("Entry", FALSE, [&]() -> BOOL {
            c.body();
            return TRUE;
        })) << c.name;
        EXPECT_EQ(GetLastError(), c.code) << c.name;
        const std::vector<std::string> lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].rfind(c.trace_start, 0), 0u) << c.name << ": " << lines[0];
    }
    EXPECT_TRUE(zt::capi::Guarded("Entry", FALSE, [] { return TRUE; }));
}

TEST(Exceptions, AnExhaustedHeapEndsAsTheCodeItsEntryPointNames) {
    const zt::capi::EntryPoint plain("Entry"), named("Entry", NTE_NO_MEMORY);
    struct Case {
        const char *name;
        const zt::capi::EntryPoint *entry;  // null for a converter
        void (*body)();
        DWORD code;
    } cases[] = {
        {"bad_alloc, plain", &plain, [] { throw std::bad_alloc(); }, ERROR_INVALID_PARAMETER},
        {"layer text, plain", &plain, [] { throw CAException("out of memory", "f", 1); }, ERROR_INVALID_PARAMETER},
        {"bad_alloc, named", &named, [] { throw std::bad_alloc(); }, NTE_NO_MEMORY},
        {"layer text, named", &named, [] { throw CAException("out of memory", "f", 1); }, NTE_NO_MEMORY},
        {"other text, named", &named, [] { throw CAException("x", "f", 1); }, ERROR_INVALID_PARAMETER},
        {"crypt code, named", &named, [] { ZT_THROW_CRYPT(NTE_BAD_KEYSET); }, NTE_BAD_KEYSET},
        {"bad_alloc, converter", nullptr, [] { throw std::bad_alloc(); }, ERROR_NOT_ENOUGH_MEMORY},
        {"layer text, converter", nullptr, [] { throw CAException("out of memory", "f", 1); }, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        const auto body = [&]() -> BOOL {
            c.body();
            return TRUE;
        };
        EXPECT_FALSE(c.entry != nullptr ? zt::capi::Guarded(*c.entry, FALSE, body)
                                        : zt::capi::GuardedConverter("Converter", body))
            << c.name;
        EXPECT_EQ(GetLastError(), c.code) << c.name;
    }
}

TEST(Exceptions, RefusalsLeaveTheirCodeAndAnswerOnlyFailureValues) {
    TraceCapture trace;
    SetLastError(0);
    const BOOL refused = zt::capi::Fail(NTE_BAD_KEYSET);
    EXPECT_FALSE(refused);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    const char *none = zt::capi::Fail("Entry", ERROR_MORE_DATA, "short by %d", 3);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    const bool failed = zt::capi::Fail("Entry", ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(failed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Entry!short by 3", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Entry!failed: LastError = 0x57", 0), 0u) << lines[1];
}

// A release that fails with a code of its own, as a provider may when a handle goes.
int releases = 0;
void NoisyRelease(int) {
    ++releases;
    SetLastError(NTE_BAD_UID);
}

TEST(Exceptions, OwnedHandlesGoOnceAndKeepTheLastError) {
    using Held = zt::capi::Owned<int, NoisyRelease>;
    releases = 0;
    {
        Held held(7);
        Held moved(std::move(held));
        EXPECT_EQ(held.get(), 0);
        SetLastError(NTE_BAD_KEYSET);
    }
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    Held kept(9);
    *kept.out() = 11;
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(kept.release(), 11);
    EXPECT_FALSE(kept);
}

TEST(Exceptions, TextsOfCryptExceptions) {
    const CryptException known(NTE_BAD_KEYSET, "file.cpp", 7);
    EXPECT_EQ(known.code(), NTE_BAD_KEYSET);
    const std::string text = known.what();
    EXPECT_EQ(text.rfind("Exception :'" + kErrorWord + " 0x80090016: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Exception :'").size() + kErrorWord.size() + 13 +
                               std::string("' at file:'file.cpp' line:7").size());
    EXPECT_EQ(text.substr(text.size() - 27), "' at file:'file.cpp' line:7");
    const CryptException unknown(0x0BADC0DE, "f", 1);
    EXPECT_EQ(std::string(unknown.what()), "Exception :'" + kErrorWord + " 0xbadc0de.' at file:'f' line:1");
    // The text is made when first read, possibly from a copy and long after the throw: it is the same text,
    // and reading it leaves the thread's last error as it was.
    try {
        ZT_THROW_CRYPT(NTE_BAD_KEYSET);
    } catch (const CAException &caught) {
        SetLastError(ERROR_MORE_DATA);
        const CryptException copy = dynamic_cast<const CryptException &>(caught);
        const std::string first = copy.what();
        EXPECT_EQ(first.rfind("Exception :'" + kErrorWord + " 0x80090016: ", 0), 0u) << first;
        EXPECT_EQ(std::string(caught.what()), first);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    }
}

TEST(SmallExports, HashToHex) {
    const BYTE two[] = {0x01, 0x02};
    struct Case {
        DWORD nibble_order;
        BOOL reverse;
        const char *text;
    } cases[] = {{0, FALSE, "0102"}, {0, TRUE, "0201"}, {1, FALSE, "1020"}, {1, TRUE, "2010"}};
    for (const Case &c : cases) {
        char text[8] = "xxxxxxx";
        DWORD size = sizeof text;
        ASSERT_TRUE(HashToHex(two, sizeof two, text, &size, c.nibble_order, c.reverse));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(size, 5u);
    }
    BYTE hash[32];
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<BYTE>(0xA0 + i);
    char text[80];
    memset(text, 'x', sizeof text);
    DWORD size = 64;
    EXPECT_FALSE(HashToHex(hash, 32, text, &size, 0, FALSE));
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(text[0], 'x');
    size = 65;
    ASSERT_TRUE(HashToHex(hash, 32, text, &size, 0, FALSE));
    EXPECT_EQ(strlen(text), 64u);
    EXPECT_EQ(std::string(text, 4), "A0A1");
    EXPECT_EQ(text[65], 'x');
    // Sizes asked for: 2n + 1, which is 257, 129, 65 and 9 for the lengths 128, 64, 32 and 4.
    for (DWORD length : {128u, 64u, 32u, 4u, 20u}) {
        EXPECT_TRUE(HashToHex(hash, length, nullptr, &size, 0, FALSE));
        EXPECT_EQ(size, 2 * length + 1);
    }
    EXPECT_FALSE(HashToHex(hash, 4, text, nullptr, 0, FALSE));
}

TEST(SmallExports, HexToHash) {
    BYTE out[4] = {};
    EXPECT_FALSE(HexToHash("0102030", out, 0, FALSE));
    ASSERT_TRUE(HexToHash("0A0b0C0d", out, 0, FALSE));
    EXPECT_EQ(std::vector<BYTE>(out, out + 4), (std::vector<BYTE>{0x0A, 0x0B, 0x0C, 0x0D}));
    ASSERT_TRUE(HexToHash("01020304", out, 1, TRUE));
    EXPECT_EQ(std::vector<BYTE>(out, out + 4), (std::vector<BYTE>{0x40, 0x30, 0x20, 0x10}));
    BYTE part[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_TRUE(HexToHashEx("A1B2C3D4", part, 6, 0, FALSE));
    EXPECT_EQ(std::vector<BYTE>(part, part + 4), (std::vector<BYTE>{0xA1, 0xB2, 0xC3, 0xEE}));
    EXPECT_FALSE(HexToHashEx("A1B2C", part, 5, 0, FALSE));
    // A character that is no hexadecimal digit fails and writes nothing.
    BYTE untouched[4] = {};
    EXPECT_FALSE(HexToHash("0102030G", untouched, 0, FALSE));
    EXPECT_FALSE(HexToHashEx("zz", untouched, -1 + 3, 0, FALSE));
    EXPECT_EQ(std::vector<BYTE>(untouched, untouched + 4), std::vector<BYTE>(4, 0));
    // Round trip through both with a 32-byte hash.
    BYTE hash[32], back[32] = {};
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<BYTE>(i * 7 + 3);
    char text[65];
    DWORD size = sizeof text;
    ASSERT_TRUE(HashToHex(hash, 32, text, &size, 1, TRUE));
    ASSERT_TRUE(HexToHash(text, back, 1, TRUE));
    EXPECT_EQ(memcmp(hash, back, 32), 0);
}

TEST(SmallExports, LocalAlloc) {
    EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, 16), nullptr);
    auto *zeroed = static_cast<BYTE *>(LocalAlloc(LMEM_ZEROINIT, 64));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::vector<BYTE>(zeroed, zeroed + 64), std::vector<BYTE>(64, 0));
    EXPECT_EQ(LocalFree(zeroed), nullptr);
    void *plain = LocalAlloc(LMEM_FIXED, 8);
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(LocalFree(plain), nullptr);
}

TEST(SmallExports, ForwardersPassThrough) {
    CSP_SetLastError(0x1234);
    EXPECT_EQ(GetLastError(), 0x1234u);
    EXPECT_EQ(CSP_GetLastError(), 0x1234u);
    const SYSTEMTIME in{2026, 12, 0, 14, 13, 37, 5, 250};
    FILETIME file{}, earlier{};
    ASSERT_TRUE(CSP_SystemTimeToFileTime(&in, &file));
    SYSTEMTIME out{};
    ASSERT_TRUE(CSP_FileTimeToSystemTime(&file, &out));
    EXPECT_EQ(out.wYear, 2026);
    EXPECT_EQ(out.wMilliseconds, 250);
    EXPECT_EQ(out.wDayOfWeek, 1);  // a Monday
    EXPECT_EQ(CSP_CompareFileTime(&earlier, &file), -1);
}

// The support runtime answers 1 for a delivered text; the CryptoAPI's message functions answer the length written,
// so that a caller can size and cut by it. A missing text answers 0 through all of them.
TEST(SmallExports, MessageFunctionsAnswerTheLengthWritten) {
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    char text[256] = {};
    const DWORD narrow = CSP_FormatMessageA(kFlags, nullptr, NTE_BAD_KEYSET, 0, text, sizeof text, nullptr);
    EXPECT_GT(narrow, 1u);
    EXPECT_EQ(narrow, std::strlen(text));
    char same[256] = {};
    EXPECT_EQ(CSP_FormatMessage(kFlags, nullptr, NTE_BAD_KEYSET, 0, same, sizeof same, nullptr), narrow);
    EXPECT_STREQ(same, text);

    WCHAR wide[256] = {};
    const DWORD wideLength = CSP_FormatMessageW(kFlags, nullptr, NTE_BAD_KEYSET, 0, wide, 256, nullptr);
    EXPECT_EQ(wideLength, std::wcslen(wide));
    EXPECT_EQ(wideLength, narrow);

    char *allocated = nullptr;
    EXPECT_EQ(CSP_FormatMessageA(kFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, NTE_BAD_KEYSET, 0,
                                 reinterpret_cast<LPSTR>(&allocated), 0, nullptr),
              narrow);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, text);
    std::free(allocated);

    EXPECT_EQ(CSP_FormatMessageA(kFlags, nullptr, 0x8009FFFFu, 0, text, sizeof text, nullptr), 0u);
    EXPECT_EQ(CSP_FormatMessageA(kFlags, nullptr, NTE_BAD_KEYSET, 0, text, 3, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
}

}  // namespace

}  // namespace exports_test
