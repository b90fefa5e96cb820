// Code-page conversions checked against the C library's iconv.
#include "support/codepage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "support/lasterror.h"
#include "text/codepage_tables.h"

namespace {

using Wide = std::vector<WCHAR>;

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Converts with the C library's iconv as an independent reference; false when it has no mapping.
bool iconv_decode(const char *charset, uint8_t byte, uint32_t &code_point) {
    iconv_t cd = iconv_open("UTF-32LE", charset);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    char in = static_cast<char>(byte);
    unsigned char out[4] = {};
    char *in_ptr = &in, *out_ptr = reinterpret_cast<char *>(out);
    size_t in_left = 1, out_left = 4;
    const bool ok = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<size_t>(-1);
    iconv_close(cd);
    code_point = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    return ok;
}

struct Outcome {
    int result;
    DWORD error;
    Wide text;
};

Outcome to_wide(UINT code_page, DWORD flags, const std::string &input, int output_size, int input_length = -2) {
    Wide out(output_size > 0 ? output_size : 1, 0xAAAA);
    SetLastError(0);
    const int result = MultiByteToWideChar(code_page, flags, input.data(),
                                           input_length == -2 ? static_cast<int>(input.size()) : input_length,
                                           output_size > 0 ? out.data() : nullptr, output_size);
    out.resize(result > 0 && output_size > 0 ? result : 0);
    return {result, GetLastError(), out};
}

struct Narrow {
    int result;
    DWORD error;
    std::string text;
};

Narrow from_wide(UINT code_page, DWORD flags, const Wide &input, int output_size) {
    std::string out(output_size > 0 ? output_size : 1, '\x55');
    SetLastError(0);
    const int result = WideCharToMultiByte(code_page, flags, input.data(), static_cast<int>(input.size()),
                                           output_size > 0 ? out.data() : nullptr, output_size, nullptr, nullptr);
    out.resize(result > 0 && output_size > 0 ? result : 0);
    return {result, GetLastError(), out};
}

}  // namespace

TEST(CodeTables, EqualTheReferenceMappingForEveryByte) {
    const struct {
        UINT code_page;
        const char *charset;
        int mapped;
    } tables[] = {{CP_ACP, "CP1251", 255}, {CP_ISO8859_5, "ISO-8859-5", 256}};
    for (const auto &t : tables) {
        int mapped = 0;
        for (int b = 0; b < 256; ++b) {
            SCOPED_TRACE(testing::Message() << t.charset << " byte 0x" << std::hex << b);
            uint32_t expected = 0;
            const bool has_mapping = iconv_decode(t.charset, static_cast<uint8_t>(b), expected);
            const char byte = static_cast<char>(b);
            WCHAR unit = 0;
            SetLastError(0);
            const int decoded = MultiByteToWideChar(t.code_page, 0, &byte, 1, &unit, 1);
            if (!has_mapping) {
                EXPECT_EQ(decoded, 0);
                EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
                continue;
            }
            ++mapped;
            ASSERT_EQ(decoded, 1);
            EXPECT_EQ(unit, expected);
            char back = 0;
            ASSERT_EQ(WideCharToMultiByte(t.code_page, 0, &unit, 1, &back, 1, nullptr, nullptr), 1);
            EXPECT_EQ(back, byte);
        }
        EXPECT_EQ(mapped, t.mapped) << t.charset;
    }
    // Windows-1251 leaves exactly 0x98 unmapped.
    uint32_t unused;
    EXPECT_FALSE(iconv_decode("CP1251", 0x98, unused));
}

// The lookup relies on this shape: marks sorted, groups contiguous and sorted by base.
TEST(CodeTables, CompositionTableIsSortedAndIndexed) {
    using namespace support::codepage;
    const ComposeRecord *t = unicode_compose_table;
    EXPECT_EQ(t[0].first, 0x300u);
    EXPECT_EQ(t[kComposeMarks - 1].first, 0x309Au);
    EXPECT_EQ(t[0].second, static_cast<uint32_t>(kComposeMarks + 1));
    EXPECT_EQ(t[kComposeMarks].first, 0u);
    EXPECT_EQ(t[kComposeMarks].second, static_cast<uint32_t>(kComposeMarks + 1 + kComposePairs));
    for (int m = 0; m < kComposeMarks; ++m) {
        if (m > 0) {
            EXPECT_LT(t[m - 1].first, t[m].first);
        }
        ASSERT_LT(t[m].second, t[m + 1].second) << "empty group " << m;
        for (uint32_t i = t[m].second + 1; i < t[m + 1].second; ++i) EXPECT_LE(t[i - 1].first, t[i].first) << i;
    }
}

TEST(MultiByteToWideChar, EightBitCodePages) {
    Outcome a = to_wide(CP_ACP, 0, "\xC0", 1);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.text, Wide{0x410});

    Outcome iso = to_wide(CP_ISO8859_5, 0, "\xB0\xEF", 2);
    EXPECT_EQ(iso.result, 2);
    EXPECT_EQ(iso.text, (Wide{0x410, 0x44F}));

    Outcome unmapped = to_wide(CP_ACP, 0, "A\x98", 2);
    EXPECT_EQ(unmapped.result, 0);
    EXPECT_EQ(unmapped.error, ERROR_NO_UNICODE_TRANSLATION);

    // A short output converts what fits and reports 122, also over an unmapped byte.
    Outcome short_output = to_wide(CP_ACP, 0, "AB\x98", 2);
    EXPECT_EQ(short_output.result, 0);
    EXPECT_EQ(short_output.error, ERROR_INSUFFICIENT_BUFFER);

    // A size query answers the input length without looking at the bytes.
    EXPECT_EQ(to_wide(CP_ACP, 0, "A\x98", 0).result, 2);
    // -1 counts the terminating NUL.
    Outcome with_nul = to_wide(CP_ACP, 0, std::string("\xC1\xE2", 3), 8, -1);
    EXPECT_EQ(with_nul.result, 3);
    EXPECT_EQ(with_nul.text, (Wide{0x411, 0x432, 0}));
}

TEST(MultiByteToWideChar, Utf8Decoding) {
    const struct {
        const char *name;
        std::string input;
        DWORD flags;
        int output_size;
        int result;
        DWORD error;
        Wide text;
    } cases[] = {
        {"supplementary as a surrogate pair", bytes({0xF0, 0x9F, 0x98, 0x80}), 0, 2, 2, 0, {0xD83D, 0xDE00}},
        {"pair does not fit in one unit", bytes({0xF0, 0x9F, 0x98, 0x80}), 0, 1, 0, ERROR_INSUFFICIENT_BUFFER, {}},
        {"size query", bytes({0xF0, 0x9F, 0x98, 0x80, 'a'}), 0, 0, 3, 0, {}},
        {"overlong NUL dropped", bytes({'A', 0xC0, 0x80, 'B'}), 0, 8, 2, 0, {'A', 'B'}},
        {"overlong NUL refused",
         bytes({'A', 0xC0, 0x80, 'B'}),
         MB_ERR_INVALID_CHARS,
         8,
         0,
         ERROR_NO_UNICODE_TRANSLATION,
         {}},
        {"bad trailing byte resumes at it", bytes({0xE0, 'A', 'B'}), 0, 8, 2, 0, {'A', 'B'}},
        {"stray trailing byte dropped", bytes({0x80, 'A'}), 0, 8, 1, 0, {'A'}},
        {"lead byte F5 dropped", bytes({0xF5, 'A'}), 0, 8, 1, 0, {'A'}},
        {"cut by the end", bytes({'A', 0xD0}), 0, 8, 1, 0, {'A'}},
        {"beyond U+10FFFF dropped", bytes({0xF4, 0x90, 0x80, 0x80, 'Z'}), 0, 8, 1, 0, {'Z'}},
        {"Cyrillic", bytes({0xD0, 0x96, 0xD1, 0x8F}), 0, 8, 2, 0, {0x416, 0x44F}},
        {"no composition without the flag", bytes({'e', 0xCC, 0x81}), 0, 8, 2, 0, {'e', 0x301}},
        {"e + acute composed", bytes({'e', 0xCC, 0x81}), MB_COMPOSITE, 8, 1, 0, {0xE9}},
        {"composition chains", bytes({'e', 0xCC, 0x82, 0xCC, 0x81}), MB_COMPOSITE, 8, 1, 0, {0x1EBF}},
        {"normalised composite preferred", bytes({0xCE, 0xB1, 0xCC, 0x81}), MB_COMPOSITE, 8, 1, 0, {0x3AC}},
        {"kana voiced mark", bytes({0xE3, 0x81, 0x8B, 0xE3, 0x82, 0x99}), MB_COMPOSITE, 8, 1, 0, {0x304C}},
        {"mark without a pair kept", bytes({'q', 0xCC, 0x81}), MB_COMPOSITE, 8, 2, 0, {'q', 0x301}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = to_wide(CP_UTF8, c.flags, c.input, c.output_size);
        EXPECT_EQ(o.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(o.error, c.error);
        }
        if (c.output_size > 0 && c.result > 0) {
            EXPECT_EQ(o.text, c.text);
        }
    }
}

TEST(MultiByteToWideChar, Utf16LeDecoding) {
    Outcome pair = to_wide(CP_UTF16LE, 0, bytes({'A', 0, 0x3D, 0xD8, 0x00, 0xDE}), 4);
    EXPECT_EQ(pair.result, 2);
    EXPECT_EQ(pair.text, (Wide{'A', 0x1F600}));

    // Room after the result gets a NUL unit that the count leaves out.
    Wide out(4, 0xAAAA);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF16LE, 0, "A\0B\0", 4, out.data(), 4), 2);
    EXPECT_EQ(out, (Wide{'A', 'B', 0, 0xAAAA}));

    // -1: the units up to the NUL and the NUL itself.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF16LE, 0, "A\0B\0\0\0", -1, nullptr, 0), 3);

    for (const std::string &bad :
         {bytes({0x00, 0xDC, 'A', 0}), bytes({'A', 0, 0x3D, 0xD8}), bytes({0x3D, 0xD8, 'A', 0})}) {
        Outcome o = to_wide(CP_UTF16LE, 0, bad, 4);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(Converters, RefuseBadArguments) {
    WCHAR wide[4];
    char narrow[4] = "ab";
    const struct {
        const char *name;
        int result;
    } cases[] = {
        {"null input", MultiByteToWideChar(CP_ACP, 0, nullptr, 2, wide, 4)},
        {"empty input", MultiByteToWideChar(CP_ACP, 0, narrow, 0, wide, 4)},
        {"null output with a size", MultiByteToWideChar(CP_ACP, 0, narrow, 2, nullptr, 4)},
        {"output is the input", MultiByteToWideChar(CP_ACP, 0, narrow, 2, reinterpret_cast<LPWSTR>(narrow), 1)},
        {"unknown code page", MultiByteToWideChar(1252, 0, narrow, 2, wide, 4)},
        {"wide: null input", WideCharToMultiByte(CP_UTF8, 0, nullptr, 2, narrow, 4, nullptr, nullptr)},
        {"wide: empty input", WideCharToMultiByte(CP_UTF8, 0, wide, 0, narrow, 4, nullptr, nullptr)},
        {"wide: unknown code page", WideCharToMultiByte(866, 0, wide, 1, narrow, 4, nullptr, nullptr)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, 0);
    }
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, narrow, 2, nullptr, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WideCharToMultiByte, Utf8Encoding) {
    const std::string smiley = bytes({0xF0, 0x9F, 0x98, 0x80});
    EXPECT_EQ(from_wide(CP_UTF8, 0, {0xD83D, 0xDE00}, 8).text, smiley);
    EXPECT_EQ(from_wide(CP_UTF8, 0, {0x1F600}, 8).text, smiley);
    EXPECT_EQ(from_wide(CP_UTF8, 0, {'A', 0x416, 0x20AC}, 0).result, 6);
    EXPECT_EQ(from_wide(CP_UTF8, 0, {'A', 0x416, 0x20AC}, 8).text, bytes({'A', 0xD0, 0x96, 0xE2, 0x82, 0xAC}));

    EXPECT_EQ(from_wide(CP_UTF8, 0, {0xD800}, 8).text, bytes({0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(from_wide(CP_UTF8, 0, {0xDE00, 0xD83D}, 8).text, bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
    Narrow refused = from_wide(CP_UTF8, WC_ERR_INVALID_CHARS, {'A', 0xD800}, 8);
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.error, ERROR_NO_UNICODE_TRANSLATION);

    Narrow short_output = from_wide(CP_UTF8, 0, {0x416}, 1);
    EXPECT_EQ(short_output.result, 0);
    EXPECT_EQ(short_output.error, ERROR_INSUFFICIENT_BUFFER);

    BOOL used_default = TRUE;
    const WCHAR a = 'a';
    char out[2];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, &a, 1, out, 2, "?", &used_default), 1);
    EXPECT_EQ(used_default, FALSE);
}

TEST(WideCharToMultiByte, Utf16LeAndEightBitEncoding) {
    const std::string pair = bytes({0x3D, 0xD8, 0x00, 0xDE});
    Narrow from_code_point = from_wide(CP_UTF16LE, 0, {0x1F600}, 4);
    EXPECT_EQ(from_code_point.result, 4);
    EXPECT_EQ(from_code_point.text, pair);
    EXPECT_EQ(from_wide(CP_UTF16LE, 0, {0xD83D, 0xDE00}, 4).text, pair);
    EXPECT_EQ(from_wide(CP_UTF16LE, 0, {0xD800, 'A'}, 8).error, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(from_wide(CP_UTF16LE, 0, {0x110000}, 8).error, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(from_wide(CP_UTF16LE, 0, {'A', 'B'}, 0).result, 4);
    EXPECT_EQ(from_wide(CP_UTF16LE, 0, {'A', 'B'}, 3).error, ERROR_INSUFFICIENT_BUFFER);
    std::string room(6, '\x55');
    const Wide ab{'A', 'B'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF16LE, 0, ab.data(), 2, room.data(), 6, nullptr, nullptr), 4);
    EXPECT_EQ(room, bytes({'A', 0, 'B', 0, 0, 0}));

    EXPECT_EQ(from_wide(CP_ACP, 0, {0x410, 0x2116}, 2).text, "\xC0\xB9");
    EXPECT_EQ(from_wide(CP_ISO8859_5, 0, {0x410, 0x2116}, 2).text, "\xB0\xF0");
    EXPECT_EQ(from_wide(CP_ACP, 0, {0x4E00}, 2).error, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(from_wide(CP_ACP, 0, {'a', 0x4E00}, 1).error, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(from_wide(CP_ACP, 0, {0x4E00, 0x4E00, 0x4E00}, 0).result, 3);

    char out[4];
    const Wide cyrillic{0x416, 0x44F, 0};
    EXPECT_EQ(safe_wcsrtombs(out, cyrillic.data(), 3), 3);
    EXPECT_STREQ(out, "\xC6\xFF");
    WCHAR back[3];
    EXPECT_EQ(safe_mbsrtowcs(back, out, 3), 3);
    EXPECT_EQ(Wide(back, back + 3), cyrillic);
}

TEST(Utf16LeHelpers, ToUtf16Le) {
    size_t count = 99;
    EXPECT_EQ(support_to_utf16le("UTF-8", nullptr, &count, "\xD0\x96z", 100), NTE_NO_MEMORY);
    EXPECT_EQ(count, 3u);

    BYTE out[16];
    count = 7;
    EXPECT_EQ(support_to_utf16le(nullptr, out, &count, "\xC6\xFF", 100), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 6), bytes({0x16, 0x04, 0x4F, 0x04, 0, 0}));

    count = 7;
    EXPECT_EQ(support_to_utf16le("UTF-8", out, &count, "\xF0\x9F\x98\x80", 100), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 6), bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}));

    // Cut to the room given, and said so.
    count = 2;
    EXPECT_EQ(support_to_utf16le("ISO8859-5", out, &count, "\xB0\xB1\xB2", 100), NTE_NO_MEMORY);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 6), bytes({0x10, 0x04, 0x11, 0x04, 0, 0}));
    // The maximum length bounds the text.
    count = 7;
    EXPECT_EQ(support_to_utf16le("CP1251", out, &count, "abc", 1), 0u);
    EXPECT_EQ(count, 1u);
    count = 7;
    EXPECT_EQ(support_to_utf16le("CP1251", out, &count, "", 100), 0u);
    EXPECT_EQ(count, 0u);

    SetLastError(0);
    EXPECT_EQ(support_to_utf16le("KOI8-R", out, &count, "a", 100), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_to_utf16le(nullptr, out, nullptr, "a", 100), ERROR_INVALID_PARAMETER);
    count = 7;
    EXPECT_EQ(support_to_utf16le(nullptr, out, &count, "\x98", 100), ERROR_INVALID_PARAMETER);
}

TEST(Utf16LeHelpers, FromUtf16Le) {
    const std::string text = bytes({0x16, 0x04, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0, 'x', 0});
    const BYTE *utf16 = reinterpret_cast<const BYTE *>(text.data());
    size_t size = 0;
    EXPECT_EQ(support_from_utf16le("UTF-8", nullptr, &size, utf16, 100), NTE_NO_MEMORY);
    EXPECT_EQ(size, 16u);  // four units before the NUL, at most four bytes each
    EXPECT_EQ(support_from_utf16le(nullptr, nullptr, &size, utf16, 100), NTE_NO_MEMORY);
    EXPECT_EQ(size, 4u);

    char out[32];
    size = 16;
    EXPECT_EQ(support_from_utf16le("UTF-8", out, &size, utf16, 100), 0u);
    EXPECT_EQ(std::string(out, size + 1), bytes({0xD0, 0x96, 'a', 0xF0, 0x9F, 0x98, 0x80, 0}));

    // Too little room: the text is cut before the pair, never inside it.
    size = 12;
    EXPECT_EQ(support_from_utf16le("UTF-8", out, &size, utf16, 100), NTE_NO_MEMORY);
    EXPECT_EQ(std::string(out, size + 1), bytes({0xD0, 0x96, 'a', 0}));

    size = 8;
    EXPECT_EQ(support_from_utf16le("ISO8859-5", out, &size, utf16, 2), 0u);
    EXPECT_EQ(std::string(out, size + 1), bytes({0xB6, 'a', 0}));
    size = 1;
    EXPECT_EQ(support_from_utf16le("CP1251", out, &size, utf16, 2), NTE_NO_MEMORY);
    EXPECT_EQ(std::string(out, size + 1), bytes({0xC6, 0}));

    size = 8;
    EXPECT_EQ(support_from_utf16le("CP1251", out, &size, utf16, 100), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_from_utf16le("UTF-16", out, &size, utf16, 100), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_from_utf16le("UTF-8", out, &size, nullptr, 100), ERROR_INVALID_PARAMETER);
}
