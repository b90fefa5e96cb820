// Base64 text, its line layout, the decoder's line and footer rules and the armour header walk.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "capiaux/base64_lite.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string Encode(const Bytes &in) {
    static const BYTE kEmpty = 0;
    const BYTE *data = in.empty() ? &kEmpty : in.data();
    DWORD size = 0;
    EXPECT_TRUE(base64_encode(data, static_cast<DWORD>(in.size()), nullptr, &size));
    std::string text(size, '\0');
    EXPECT_TRUE(base64_encode(data, static_cast<DWORD>(in.size()), text.data(), &size));
    text.resize(size);
    return text;
}

// Decodes with a buffer of the queried size; the last error of the decoding call comes back too.
bool Decode(const std::string &text, Bytes &out, DWORD &lastError,
            BOOL (*decode)(const char *, DWORD, BYTE *, DWORD *) = base64_decode) {
    DWORD size = 0;
    if (!decode(text.data(), static_cast<DWORD>(text.size()), nullptr, &size)) {
        lastError = GetLastError();
        return false;
    }
    out.assign(size + 1, 0xEE);
    size = static_cast<DWORD>(out.size());
    const bool ok = decode(text.data(), static_cast<DWORD>(text.size()), out.data(), &size);
    lastError = GetLastError();
    out.resize(ok ? size : 0);
    return ok;
}

TEST(Base64Lite, Rfc4648VectorsRoundTrip) {
    const struct {
        const char *plain, *encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg==\n"},
                 {"fo", "Zm8=\n"},
                 {"foo", "Zm9v\n"},
                 {"foob", "Zm9vYg==\n"},
                 {"fooba", "Zm9vYmE=\n"},
                 {"foobar", "Zm9vYmFy\n"}};
    for (const auto &c : cases) {
        EXPECT_EQ(Encode(ToBytes(c.plain)), c.encoded) << c.plain;
        Bytes out;
        DWORD error = 1;
        ASSERT_TRUE(Decode(c.encoded, out, error)) << c.plain;
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(out, ToBytes(c.plain));
    }
}

TEST(Base64Lite, EncoderLinesAndSizes) {
    const struct {
        DWORD length, needed;
    } cases[] = {{0, 0}, {1, 5}, {47, 65}, {48, 65}, {49, 70}, {96, 130}, {100, 130 + 9}};
    for (const auto &c : cases) {
        const Bytes in(c.length, 0xA5);
        const std::string text = Encode(in);
        EXPECT_EQ(text.size(), c.needed) << c.length;
        size_t line = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                EXPECT_TRUE(line == 64 || i + 1 == text.size()) << c.length;
                line = 0;
            } else {
                ++line;
            }
        }
        if (!text.empty()) {
            EXPECT_EQ(text.back(), '\n');
        }
    }
    // A buffer one short reports the need; no argument yields 160.
    const Bytes in(49, 1);
    std::string text(69, '\0');
    DWORD size = 69;
    EXPECT_FALSE(base64_encode(in.data(), 49, text.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 70u);
    EXPECT_FALSE(base64_encode(nullptr, 1, text.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_FALSE(base64_encode(in.data(), 1, text.data(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(Base64Lite, DecoderAcceptsAndRefuses) {
    const std::string footer = "-----END CERTIFICATE-----\n";
    const struct {
        const char *name;
        std::string text;
        bool ok;
        std::string bytes;
        DWORD error;
    } cases[] = {
        {"one pad", "Zm8=", true, "fo", ERROR_SUCCESS},
        {"two pads", "Zg==", true, "f", ERROR_SUCCESS},
        {"three characters", "Zm8\n", false, "", CRYPT_E_BAD_ENCODE},
        {"three characters at the end", "Zm9v\nZm8", false, "", CRYPT_E_BAD_ENCODE},
        {"blanks and CRLF", " Zm9v\tYmFy\r\nZg==\r\n", true, "foobarf", ERROR_SUCCESS},
        {"a group split by a line end", "Zm\n9v\n", false, "", CRYPT_E_BAD_ENCODE},
        {"invalid character", "Zm9v!", false, "", CRYPT_E_BAD_ENCODE},
        {"high byte", "Zm9\xF6", false, "", CRYPT_E_BAD_ENCODE},
        {"high byte that would clear to a letter", "Zm9\xC1", false, "", CRYPT_E_BAD_ENCODE},
        {"footer", "Zm9vYmFy\n" + footer, true, "foobar", ERROR_HANDLE_EOF},
        {"footer right after the data", "Zm9vYmFy-", true, "foobar", ERROR_HANDLE_EOF},
        {"garbage after the footer", "Zm9v\n-!!!", true, "foo", ERROR_HANDLE_EOF},
        {"empty text", "", true, "", ERROR_SUCCESS},
    };
    for (const auto &c : cases) {
        Bytes out;
        DWORD error = 0;
        EXPECT_EQ(Decode(c.text, out, error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(out, ToBytes(c.bytes)) << c.name;
    }
}

TEST(Base64Lite, DecoderSplitsLinesOf64Characters) {
    // 128 characters in one line decode as two lines; 68 characters make a line of 64 and one of 4.
    Bytes in(96);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<BYTE>(i * 7);
    std::string text = Encode(in);
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    Bytes out;
    DWORD error = 0;
    ASSERT_TRUE(Decode(text, out, error));
    EXPECT_EQ(out, in);
    // The 65th character starts a new line: 64 + 3 characters leave a bad last line.
    EXPECT_FALSE(Decode(text.substr(0, 67), out, error));
    EXPECT_EQ(error, CRYPT_E_BAD_ENCODE);
}

TEST(Base64Lite, DecoderSizes) {
    const std::string text = "Zm9vYmFy\n-----END X-----\n";
    BYTE out[6];
    DWORD size = 5;
    EXPECT_FALSE(base64_decode(text.data(), static_cast<DWORD>(text.size()), out, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    size = 6;
    SetLastError(7);
    EXPECT_TRUE(base64_decode(text.data(), static_cast<DWORD>(text.size()), nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a size query reports no footer
    EXPECT_EQ(size, 6u);
    size = 9;
    EXPECT_FALSE(base64_decode("Zm9v!", 5, out, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(base64_decode(nullptr, 1, out, &size));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(Base64Lite, ArmourRoundTrip) {
    const BASE64_HEADER_INFO info = {sizeof(BASE64_HEADER_INFO), "-----BEGIN CERTIFICATE-----",
                                     "-----END CERTIFICATE-----"};
    EXPECT_EQ(sizeof(BASE64_HEADER_INFO), 24u);
    const BYTE three[] = {'f', 'o', 'o'};
    DWORD size = 0;
    ASSERT_TRUE(base64hdr_encode(&info, three, 3, nullptr, &size));
    const std::string expected = "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(size, expected.size());
    std::string text(size, '\0');
    ASSERT_TRUE(base64hdr_encode(&info, three, 3, text.data(), &size));
    EXPECT_EQ(text, expected);

    // Room for the armour but not the body, and below the armour itself.
    for (DWORD room : {DWORD(expected.size() - 1), DWORD(20)}) {
        size = room;
        EXPECT_FALSE(base64hdr_encode(&info, three, 3, text.data(), &size));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(size, expected.size());
    }
    BASE64_HEADER_INFO bad = info;
    bad.size = 16;
    EXPECT_FALSE(base64hdr_encode(&bad, three, 3, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);

    const struct {
        const char *name;
        std::string text;
        DWORD error;
    } cases[] = {
        {"armoured", expected, ERROR_HANDLE_EOF},
        {"armoured with CRLF and a leading blank line",
         "\r\n" + std::string("-----BEGIN X-----\r\nZm9v\r\n-----END X-----\r\n"), ERROR_HANDLE_EOF},
        {"bare", "Zm9v\n", ERROR_SUCCESS},
        {"bare with a footer", "Zm9v\n-----END X-----\n", ERROR_HANDLE_EOF},
    };
    for (const auto &c : cases) {
        Bytes out;
        DWORD error = 0;
        ASSERT_TRUE(Decode(c.text, out, error, base64hdr_decode)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(out, ToBytes("foo")) << c.name;
    }
    for (const std::string &empty : {std::string(""), std::string(" \n"), std::string("-----BEGIN X-----\n")}) {
        size = 4;
        EXPECT_FALSE(base64hdr_decode(empty.data(), static_cast<DWORD>(empty.size()), nullptr, &size));
        EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
        EXPECT_EQ(size, 0u);
    }
}

TEST(Base64Lite, SkipHeader) {
    const std::string text = "  -----BEGIN X509 CRL-----\nMIIB\n";
    const char *data = nullptr;
    DWORD remaining = 0;
    ASSERT_TRUE(skip_base64_header(text.data(), static_cast<DWORD>(text.size()), &data, &remaining));
    EXPECT_EQ(std::string(data, remaining), "MIIB\n");
    ASSERT_TRUE(skip_base64_header("MIIB", 4, &data, &remaining));
    EXPECT_EQ(remaining, 4u);
    EXPECT_FALSE(skip_base64_header("-----", 5, &data, &remaining));
    EXPECT_FALSE(skip_base64_header(nullptr, 5, &data, &remaining));
    EXPECT_FALSE(skip_base64_header("MIIB", 4, nullptr, &remaining));
}

}  // namespace
