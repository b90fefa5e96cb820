// Error-message texts from the catalogues the build embeds.
#include "support/message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "support/lasterror.h"
#include "support/paths.h"
#include "support/resource.h"
#include "test_tree.h"

namespace fs = std::filesystem;

namespace {

// The working tree of this test process (a temporary base, see test_tree.h), set up with the
// catalogues that the build made and embedded.
fs::path messages_directory() { return csp_get_paths()->path[CSP_PATH_LOCALE_MESSAGES]; }

std::vector<WCHAR> wide(const std::u32string &text) {
    std::vector<WCHAR> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Runs `check` in a fresh process (with a working tree of its own), where no catalogue has been
// chosen yet. The child ends with exit(), so it removes its tree itself.
#define IN_FRESH_PROCESS(check)                             \
    do {                                                    \
        GTEST_FLAG_SET(death_test_style, "threadsafe");     \
        EXPECT_EXIT(                                        \
            {                                               \
                const bool passed = (check);                \
                std::error_code ignored;                    \
                fs::remove_all(test_tree::base(), ignored); \
                std::exit(passed ? 0 : 1);                  \
            },                                              \
            testing::ExitedWithCode(0), "");                \
    } while (0)

}  // namespace

TEST(FormatMessageA, ReadsTheMessageOfEachSet) {
    const struct {
        DWORD code;
        const char *text;
    } cases[] = {
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},  // set 1
        {0x80004005u, "Unspecified failure."},  // set 2
        {0x8000FFFFu, "Unexpected failure."},  // set 3
        {0x80070057u, "One or more arguments are invalid."},  // set 5
        {NTE_BAD_KEYSET, "Keyset does not exist."},  // set 6, message 0x16
        {0x80092010u, "The certificate is revoked."},  // set 6
        {0x800B010Au, "A certificate chain could not be built to a trusted root authority."},  // set 7
        {SCARD_E_READER_UNAVAILABLE, "The specified reader is not currently available for use."},  // set 8
    };
    for (const auto &c : cases) {
        char text[128] = {};
        EXPECT_EQ(FormatMessageA(0, nullptr, c.code, LANG_ENGLISH, text, sizeof text, nullptr), 1u)
            << std::hex << c.code;
        EXPECT_STREQ(text, c.text);
    }
}

TEST(FormatMessageA, BufferSizeAndAllocation) {
    const std::string expected = "Keyset does not exist.";
    std::vector<char> exact(expected.size() + 1);
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(0, nullptr, NTE_BAD_KEYSET, 0x0409, exact.data(), exact.size() - 1, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(FormatMessageA(0, nullptr, NTE_BAD_KEYSET, 0x0409, exact.data(), exact.size(), nullptr), 1u);
    EXPECT_EQ(std::string(exact.data()), expected);

    char *allocated = nullptr;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, NTE_BAD_KEYSET, LANG_ENGLISH,
                             reinterpret_cast<LPSTR>(&allocated), 0, nullptr),
              1u);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated), expected);
    std::free(allocated);
}

TEST(FormatMessageA, Failures) {
    char text[64];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(0, nullptr, NTE_BAD_KEYSET, 0x0407 /* German */, text, sizeof text, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(0, nullptr, 0x80097FFFu, LANG_ENGLISH, text, sizeof text, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(0, nullptr, NTE_BAD_KEYSET, 0x0407, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
}

TEST(FormatMessageW, ConvertsTheText) {
    const std::vector<WCHAR> expected = wide(U"Keyset does not exist.");
    std::vector<WCHAR> out(expected.size());
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(0, nullptr, NTE_BAD_KEYSET, LANG_ENGLISH, out.data(), out.size() - 1, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(FormatMessageW(0, nullptr, NTE_BAD_KEYSET, LANG_ENGLISH, out.data(), out.size(), nullptr), 1u);
    EXPECT_EQ(out, expected);

    WCHAR *allocated = nullptr;
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, NTE_BAD_KEYSET, LANG_ENGLISH,
                             reinterpret_cast<LPWSTR>(&allocated), 64, nullptr),
              1u);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::vector<WCHAR>(allocated, allocated + expected.size()), expected);
    std::free(allocated);
}

// Every result code the public headers define (their code tables, not flags or sizes) has a text in
// both catalogues, so that no failure reaches a user as an empty message.
TEST(ErrorCatalogue, EveryDefinedCodeHasATextInBothLanguages) {
    const std::regex code_line(
        R"(#define ((?:ERROR|E|NTE|SCARD_[EWF]|CRYPT_E|CERT_E|TRUST_E)_\w+) (?:\(\(HRESULT\))?(0x[0-9A-Fa-f]+|[0-9]+)u)");
    std::vector<std::pair<std::string, DWORD>> codes;
    for (const char *header : {"errors.h", "crypt.h", "sspi.h"}) {
        std::ifstream in(std::string(ZT_WINAPI_HEADERS) + "/" + header);
        ASSERT_TRUE(in) << header;
        std::string line;
        std::smatch match;
        while (std::getline(in, line))
            if (std::regex_search(line, match, code_line) && std::stoul(match[2], nullptr, 0) != 0)  // not success
                codes.emplace_back(match[1], static_cast<DWORD>(std::stoul(match[2], nullptr, 0)));
    }
    ASSERT_GT(codes.size(), 150u);
    for (const WORD language : {LANG_ENGLISH, LANG_RUSSIAN}) {
        IN_FRESH_PROCESS(([&] {
            bool all = true;
            for (const auto &[name, code] : codes) {
                WCHAR text[512] = {};
                if (FormatMessageW(0, nullptr, code, language, text, 512, nullptr) != 1 || text[0] == 0) {
                    std::fprintf(stderr, "no text for %s in language %u\n", name.c_str(), language);
                    all = false;
                }
            }
            return all;
        }()));
    }
}

TEST(ErrorCatalogue, RussianCatalogueIsWindows1251) {
    IN_FRESH_PROCESS(([] {
        WCHAR text[64] = {};
        const std::vector<WCHAR> expected = wide(U"Набор ключей не существует.");
        char narrow[64] = {};
        return FormatMessageW(0, nullptr, NTE_BAD_KEYSET, LANG_RUSSIAN, text, 64, nullptr) == 1 &&
               std::vector<WCHAR>(text, text + expected.size()) == expected &&
               FormatMessageA(0, nullptr, NTE_BAD_KEYSET, LANG_RUSSIAN, narrow, 64, nullptr) == 1 &&
               std::strncmp(narrow, "\xCD\xE0\xE1\xEE\xF0", 5) == 0;
    }()));
}

TEST(ErrorCatalogue, GuessedLanguageFallsBackToEnglishOutsideRussianLocales) {
    IN_FRESH_PROCESS(([] {
        char text[64] = {};
        return FormatMessageA(0, nullptr, NTE_BAD_KEYSET, LANG_NEUTRAL, text, 64, nullptr) == 1 &&
               std::strcmp(text, "Keyset does not exist.") == 0;
    }()));
}

TEST(ErrorCatalogue, PlainFormHonoursTheSearchPathThenTheWorkingTree) {
    IN_FRESH_PROCESS(([] {
        // The search path names another catalogue (the support library's) in place of the error
        // catalogue: its text can only come from there.
        setenv("NLSPATH", (messages_directory() / "librdrsup.cat").c_str(), 1);
        char text[64] = {};
        return FormatMessage(0, nullptr, 0x1000, 0, text, 64) == 1 && std::strcmp(text, "Support runtime") == 0;
    }()));
    IN_FRESH_PROCESS(([] {
        unsetenv("NLSPATH");
        char text[64] = {};
        return FormatMessage(0, nullptr, ERROR_INVALID_PARAMETER, 0, text, 64) == 1 &&
               std::strcmp(text, "The parameter is incorrect.") == 0;
    }()));
}

TEST(ErrorCatalogue, NoCatalogueGivesFileNotFound) {
    IN_FRESH_PROCESS(([] {
        fs::remove(messages_directory() / "csp_error_messages.cat");
        char text[64];
        return FormatMessageA(0, nullptr, NTE_BAD_KEYSET, LANG_ENGLISH, text, 64, nullptr) == 0 &&
               GetLastError() == ERROR_FILE_NOT_FOUND;
    }()));
}

SUPPORT_DEFINE_RESOURCE(ABSENT_RESOURCE, absent_once_init, "librdrabsent.cat", "Test company");

TEST(ModuleCatalogue, SupportLibraryTextsByNumber) {
    std::string text;
    EXPECT_TRUE(support_resource_message(nullptr, 1, 0x1000, text));
    EXPECT_EQ(text, "Support runtime");
    EXPECT_TRUE(support_resource_message(&SUPPORT_RESOURCE, 1, 0x1001, text));
    EXPECT_EQ(text, "support");
    EXPECT_FALSE(support_resource_message(&SUPPORT_RESOURCE, 1, 0x1002, text));
    EXPECT_NE(SUPPORT_RESOURCE.catalog->handle, reinterpret_cast<nl_catd>(-1));

    const std::vector<WCHAR> undefined = wide(U"UNDEFINED");
    EXPECT_EQ(
        std::vector<WCHAR>(SUPPORT_RESOURCE.version->company, SUPPORT_RESOURCE.version->company + undefined.size()),
        undefined);
}

TEST(ModuleCatalogue, MissingCatalogueStaysClosed) {
    std::string text;
    EXPECT_FALSE(support_resource_message(&ABSENT_RESOURCE, 1, 0x1000, text));
    EXPECT_EQ(ABSENT_RESOURCE.catalog->handle, reinterpret_cast<nl_catd>(-1));
    EXPECT_EQ(ABSENT_RESOURCE.version->company[0], static_cast<WCHAR>('T'));
}

TEST(ModuleCatalogue, IconsOfTheCatalogueAreNoneAndAnImageConvertsWhole) {
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(support_get_icon_handle(nullptr, &handle), ERROR_INVALID_PARAMETER);
    const auto *context = reinterpret_cast<const TSupSysContext_ *>(&handle);
    EXPECT_EQ(support_get_icon_handle(context, &handle), 0u);
    EXPECT_EQ(handle, nullptr);
    HANDLE icon = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(support_resource_icon(&SUPPORT_RESOURCE, 0x1000, &icon), 0u);
    EXPECT_EQ(icon, nullptr);
    EXPECT_EQ(support_icon_free(nullptr), 0u);
    const BYTE bytes[5] = {1, 2, 3, 4, 5};
    const TSupportIconImage_ image{16, 16, 32, sizeof bytes, bytes};
    BYTE out[8] = {};
    DWORD size = 3;
    EXPECT_EQ(support_icon_2_net(nullptr, nullptr, out, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_icon_2_net(nullptr, &image, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_icon_2_net(nullptr, &image, out, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    size = 0;
    EXPECT_EQ(support_icon_2_net(nullptr, &image, nullptr, &size), 0u);
    EXPECT_EQ(size, 5u);
    size = sizeof out;
    EXPECT_EQ(support_icon_2_net(nullptr, &image, out, &size), 0u);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(out, bytes, 5), 0);
}
