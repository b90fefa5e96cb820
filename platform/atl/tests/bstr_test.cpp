// Automation strings and their conversions, with Python's base64 module as the independent reader of the
// Base64 text and OpenSSL's encoder as the independent writer of an armoured certificate.
#include <atl/atlenc.h>
#include <atl/atlexcept.h>
#include <atl/bstr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../base64_text.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct BstrDeleter {
    void operator()(OLECHAR *text) const { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrDeleter>;

std::string Narrow(BSTR text) {
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    return narrow ? std::string(narrow.get()) : std::string("<null>");
}

TEST(Bstr, AllocationKeepsCountCharactersAndTerminator) {
    Bstr zeros(SysAllocStringLen(nullptr, 3));
    ASSERT_TRUE(zeros);
    EXPECT_EQ(SysStringLen(zeros.get()), 3u);
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(zeros.get()[i], L'\0') << i;
    // The 32-bit count sits right before the characters.
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(zeros.get())[-1], 3u);

    Bstr abc(SysAllocString(L"abc"));
    EXPECT_EQ(SysStringLen(abc.get()), 3u);
    EXPECT_EQ(std::wstring(abc.get()), L"abc");

    // Copying stops at the source's zero and fills the rest with zeros.
    Bstr cut(SysAllocStringLen(L"ab\0cd", 5));
    EXPECT_EQ(SysStringLen(cut.get()), 5u);
    EXPECT_EQ(std::wstring(cut.get(), 5), std::wstring(L"ab\0\0\0", 5));
    Bstr shorter(SysAllocStringLen(L"abcdef", 2));
    EXPECT_EQ(std::wstring(shorter.get()), L"ab");

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, NarrowConversionsGoThroughTheCodePage) {
    Bstr empty(ConvertStringToBSTR(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    EXPECT_EQ(ConvertStringToBSTR(nullptr), nullptr);
    EXPECT_EQ(ConvertBSTRToString(nullptr), nullptr);

    // Code page 0 is Windows-1251 whatever the locale: 0xC0 0xFF are U+0410 U+044F.
    Bstr cyrillic(ConvertStringToBSTR("\xC0\xFFz"));
    EXPECT_EQ(std::wstring(cyrillic.get()), L"\u0410\u044Fz");
    EXPECT_EQ(Narrow(cyrillic.get()), "\xC0\xFFz");
    Bstr utf8(ConvertStringToBSTREx("\xD0\x90\xD1\x8F", 65001));
    EXPECT_EQ(std::wstring(utf8.get()), L"\u0410\u044F");
    std::unique_ptr<char[]> back(ConvertBSTRToStringEx(utf8.get(), 65001));
    EXPECT_STREQ(back.get(), "\xD0\x90\xD1\x8F");

    // A byte or character the code page lacks gives no text rather than part of one.
    EXPECT_EQ(ConvertStringToBSTR("ab\x98"), nullptr);
    Bstr han(SysAllocString(L"a\u4E2D"));
    EXPECT_EQ(ConvertBSTRToString(han.get()), nullptr);
}

// The encoder's text for every length from 0 to 200 bytes: Python's base64 reads back the input, every line
// but the last holds 76 characters and the lines are separated by CR LF.
TEST(Bstr, BinaryToBase64AsPythonReadsIt) {
    std::string table;
    for (size_t length = 0; length <= 200; ++length) {
        Bytes bytes(length);
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + length);
        BSTR raw = nullptr;
        ASSERT_EQ(ConvertBinToBSTR(bytes, &raw), S_OK) << length;
        Bstr text(raw);
        ASSERT_TRUE(text) << length;
        std::string narrow = Narrow(text.get());
        for (unsigned char b : bytes) table += "0123456789abcdef"[b >> 4], table += "0123456789abcdef"[b & 15];
        table += ' ';
        for (char c : narrow) table += c == '\r' ? '|' : c == '\n' ? '~' : c;
        table += '\n';
        if (length == 0) {
            EXPECT_EQ(SysStringLen(text.get()), 0u);
        }
        if (length == 57) {
            EXPECT_EQ(narrow.find_first_of("\r\n"), 76u) << "one line of 76 characters";
        }
    }
    const std::string path = ::testing::TempDir() + "bstr_base64_table.txt";
    std::ofstream(path) << table;
    const std::string script =
        "import base64,sys\n"
        "for n,line in enumerate(open(sys.argv[1])):\n"
        "  data,text=line.rstrip('\\n').split(' ')\n"
        "  text=text.replace('|','\\r').replace('~','\\n')\n"
        "  assert base64.b64decode(text)==bytes.fromhex(data),n\n"
        "  lines=text.split('\\r\\n')\n"
        "  assert all(len(l)==76 for l in lines[:-1]),n\n"
        "  assert '\\r' not in text.replace('\\r\\n','') and '\\n' not in text.replace('\\r\\n',''),n\n";
    const std::string scriptPath = ::testing::TempDir() + "bstr_base64_check.py";
    std::ofstream(scriptPath) << script;
    EXPECT_EQ(std::system(("python3 " + scriptPath + " " + path).c_str()), 0);
    std::remove(path.c_str());
    std::remove(scriptPath.c_str());
}

TEST(Bstr, OverlongInputThrowsBeforeAnyOutput) {
    // The length rule alone decides; the output would need some 716 MB.
    try {
        ATL::Base64EncodeGetRequiredLength(0x20000000);
        FAIL() << "no exception";
    } catch (const ATL::CAtlException &e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
    }
    EXPECT_GT(ATL::Base64EncodeGetRequiredLength(0x1FFFFFFF), 0);

    // ConvertBinToBSTR's own path, told of 0x20000000 bytes behind a buffer of one: it throws before it reads a
    // byte (the sanitizer build would see a read) or allocates the output. A real vector of that size would take
    // seconds to zero for nothing more.
    const BYTE one = 0x5A;
    OLECHAR marker[1] = {L'x'};
    BSTR text = marker;
    try {
        zt::atl::Base64ToBSTR(&one, 0x20000000, &text);
        FAIL() << "no exception";
    } catch (const ATL::CAtlException &e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
    }
    EXPECT_EQ(text, marker);
}

TEST(Bstr, EncoderRefusesTooLittleRoomAndNullArguments) {
    const unsigned char bytes[3] = {1, 2, 3};
    char out[8];
    int room = 5;  // the rule asks for 4 characters plus a line break
    EXPECT_FALSE(ATL::Base64Encode(bytes, 3, out, &room));
    room = sizeof out;
    EXPECT_FALSE(ATL::Base64Encode(nullptr, 3, out, &room));
    ASSERT_TRUE(ATL::Base64Encode(bytes, 3, out, &room));
    EXPECT_EQ(std::string(out, room), "AQID");
    room = sizeof out;
    ASSERT_TRUE(ATL::Base64Encode(bytes, 2, out, &room, ATL::ATL_BASE64_FLAG_NOPAD));
    EXPECT_EQ(std::string(out, room), "AQI");
}

TEST(Bstr, ArmouredCertificateTextGivesItsDer) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/gost-certs/gost2012-256-A-cert.der", std::ios::binary);
    const Bytes der{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(der.empty());
    std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
    for (size_t at = 0; at < der.size(); at += 48) {
        unsigned char line[80];
        const int n = EVP_EncodeBlock(line, der.data() + at, static_cast<int>(std::min<size_t>(48, der.size() - at)));
        pem.append(reinterpret_cast<char *>(line), n).append("\r\n");
    }
    pem += "-----END CERTIFICATE-----\r\n";
    Bstr text(ConvertStringToBSTR(pem.c_str()));

    Bytes out(3, 0xEE);
    EXPECT_EQ(ConvertBSTRToBin(text.get(), out), S_OK);
    EXPECT_EQ(out, der);

    // DER given as text of its own bytes is not Base64 and comes back as it is.
    Bstr plain(ConvertStringToBSTR("0abc"));
    EXPECT_EQ(ConvertBSTRToBin(plain.get(), out), S_OK);
    EXPECT_EQ(out, (Bytes{'0', 'a', 'b', 'c'}));

    Bytes kept{1, 2};
    EXPECT_EQ(ConvertBSTRToBin(nullptr, kept), E_INVALIDARG);
    Bstr empty(SysAllocString(L""));
    EXPECT_EQ(ConvertBSTRToBin(empty.get(), kept), E_INVALIDARG);
    EXPECT_EQ(kept, (Bytes{1, 2}));
}

}  // namespace
