// The name attribute register with the text of values, distinguished names with their text forms,
// encoding and comparison, attributes, and the conversions to the generated ASN.1 values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hex.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "zovivira/ASN1Traits.h"
#include "zovivira/ASN1Types.h"
#include "zovivira/exceptions.h"

namespace names_test {

namespace {

using zt::testing::Bytes;
using zt::testing::FromHex;
using Register = CACMPT_ATAVRegister;
constexpr unsigned long kEnd = Register::kNoPosition;

Bytes BytesOf(const CACMPT_BLOB &blob) { return Bytes(blob.data, blob.data + blob.length); }
CACMPT_BLOB BlobOf(const Bytes &bytes) { return CACMPT_BLOB(bytes.data(), static_cast<unsigned>(bytes.size())); }

// The code a body throws as CryptException (0 when it throws none).
template <class Body>
DWORD CryptCode(Body &&body) {
    try {
        body();
    } catch (const CryptException &e) {
        return e.code();
    }
    return 0;
}

TEST(AttributeRegister, FindsTypesByNameInAnyCaseAndNamesThemByShortName) {
    struct Case {
        const wchar_t *name;
        const char *oid;  // null: not found
    } cases[] = {{L"CN", "2.5.4.3"},
                 {L"cn", "2.5.4.3"},
                 {L"cN", "2.5.4.3"},
                 {L"st", "2.5.4.8"},
                 {L"S", "2.5.4.8"},
                 {L"email", "1.2.840.113549.1.9.1"},
                 {L"X", nullptr},
                 {L"", "2.5.4.24"},
                 {L"GivenName", "2.5.4.42"},
                 {L"postalcode", "2.5.4.17"}};
    for (const Case &c : cases) {
        const auto found = Register::find(std::wstring(c.name));
        if (c.oid == nullptr) {
            EXPECT_EQ(found, Register::registered().end()) << c.name;
        } else {
            ASSERT_NE(found, Register::registered().end()) << c.name;
            EXPECT_EQ(found->oid, c.oid) << c.name;
        }
    }
    EXPECT_EQ(Register::typeToStr("2.5.4.8"), L"S");
    EXPECT_EQ(Register::typeToStr("1.2.840.113549.1.9.1"), L"E");
    EXPECT_EQ(Register::typeToStr("1.2.3.4"), L"1.2.3.4");
    EXPECT_EQ(Register::typeToStr("2.5.4.24"), L"");
    EXPECT_EQ(Register::typeFromStr(L"cn"), "2.5.4.3");
    EXPECT_EQ(Register::typeFromStr(L"OID.CN"), "2.5.4.3");
    EXPECT_EQ(Register::typeFromStr(L"OID.2.5.4.3"), "2.5.4.3");
    EXPECT_EQ(Register::typeFromStr(L"1.2.3.4"), "1.2.3.4");
    // every entry is bounded alike, and the entry for unregistered types is the last
    for (const auto &entry : Register::registered()) EXPECT_EQ(entry.maxLength, 32768u);
    EXPECT_TRUE(Register::defaultEntry().oid.empty());
    EXPECT_EQ(Register::registered().size(), 23u);
}

TEST(AttributeRegister, ValuesFromTextTakeTheRegisteredStringType) {
    struct Case {
        const char *oid;
        const wchar_t *text;
        unsigned flags;
        CACMPT_StringType type;
        const char *der;
    } cases[] = {
        {"2.5.4.3", L"Ivan", 0, CACMPT_DefaultStringType, "0C 04 49 76 61 6E"},
        {"0.9.2342.19200300.100.1.25", L"com", 0, CACMPT_DefaultStringType, "16 03 63 6F 6D"},
        {"2.5.4.6", L"RU", 0, CACMPT_DefaultStringType, "13 02 52 55"},
        {"1.2.643.100.1", L"12 3", 0, CACMPT_DefaultStringType, "12 04 31 32 20 33"},
        {"1.2.3.4", L"abc", 0, CACMPT_DefaultStringType, "13 03 61 62 63"},
        {"1.2.3.4", L"\u0416", 0, CACMPT_DefaultStringType, "0C 02 D0 96"},
        {"2.5.4.3", L"#0A0B", 0, CACMPT_DefaultStringType, "04 02 0A 0B"},
        {"2.5.4.3", L"#  0A 0b ", 0, CACMPT_DefaultStringType, "04 02 0A 0B"},
        {"1.2.840.113549.1.9.1", L"#0A0", 0, CACMPT_DefaultStringType, "16 04 23 30 41 30"},
        {"1.2.840.113549.1.9.1", L"#zz", 0, CACMPT_DefaultStringType, "16 03 23 7A 7A"},
        {"2.5.4.3", L"\" , \"", 0, CACMPT_DefaultStringType, "0C 03 20 2C 20"},
        {"2.5.4.3", L"\"a\"\"b\"", 0, CACMPT_DefaultStringType, "0C 03 61 22 62"},
        {"2.5.4.3", L"  a b  ", 0, CACMPT_DefaultStringType, "0C 03 61 20 62"},
        {"2.5.4.3", L"a\\,b", 0, CACMPT_DefaultStringType, "0C 03 61 2C 62"},
        {"2.5.4.3", L"\"ab", CERT_NAME_STR_NO_QUOTING_FLAG, CACMPT_DefaultStringType, "0C 03 22 61 62"},
        {"2.5.4.3", L"Ab", 0, CACMPT_BMPString, "1E 04 00 41 00 62"},
        {"2.5.4.3", L"Ab", CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG, CACMPT_BMPString, "0C 02 41 62"},
        {"2.5.4.3", L"Ab", 0, CACMPT_UniversalString, "1C 08 00 00 00 41 00 00 00 62"},
        {"2.5.4.3", L"a;b", CERT_NAME_STR_COMMA_FLAG, CACMPT_DefaultStringType, "0C 03 61 3B 62"},
        {"2.5.4.3", L"a+b", CERT_NAME_STR_NO_PLUS_FLAG, CACMPT_DefaultStringType, "0C 03 61 2B 62"},
    };
    for (const Case &c : cases) {
        unsigned long pos = 0;
        const CACMPT_BLOB der = Register::valueFromStr(c.oid, c.text, pos, c.type, c.flags);
        EXPECT_EQ(BytesOf(der), FromHex(c.der)) << c.oid << " " << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(pos, kEnd);
    }
    // the value ends at its terminator, which the position is left on
    unsigned long pos = 3;
    EXPECT_EQ(BytesOf(Register::valueFromStr("2.5.4.3", L"CN=Ivan, O=Firm", pos, CACMPT_DefaultStringType, 0)),
              FromHex("0C 04 49 76 61 6E"));
    EXPECT_EQ(pos, 7u);
}

TEST(AttributeRegister, ValueTextFailuresCarryTheirCodeAndPosition) {
    struct Case {
        const char *oid;
        std::wstring text;
        unsigned long start;
        unsigned flags;
        CACMPT_StringType type;
        DWORD code;
        unsigned long pos;
    } cases[] = {
        {"2.5.4.6", L"R\u0416", 0, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_PRINTABLE_STRING, 1},
        {"2.5.4.6", L"C=\"R\u0416\"", 2, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_PRINTABLE_STRING, 4},
        {"1.2.643.100.1", L"12a", 0, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_NUMERIC_STRING, 2},
        {"1.2.840.113549.1.9.1", L"a\u00e9", 0, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_IA5_STRING, 1},
        {"2.5.4.3", L"x, \"ab", 3, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_X500_STRING, 3},
        {"2.5.4.3", L"   ", 0, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_X500_STRING, kEnd},
        {"2.5.4.3", L", a", 0, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_X500_STRING, 0},
        {"2.5.4.3", L"ab", 0, 0, CACMPT_TeletexString, 0x80004001u, 0},
        {"2.5.4.3", L"ab", 0, 0, static_cast<CACMPT_StringType>(9), 0x80004001u, 0},
        {"2.5.4.3", std::wstring(32769, L'a'), 0, 0, CACMPT_DefaultStringType, CRYPT_E_INVALID_X500_STRING, 0},
    };
    for (const Case &c : cases) {
        unsigned long pos = c.start;
        EXPECT_EQ(CryptCode([&] { Register::valueFromStr(c.oid, c.text, pos, c.type, c.flags); }), c.code)
            << testing::PrintToString(c.text.substr(0, 16));
        EXPECT_EQ(pos, c.pos) << testing::PrintToString(c.text.substr(0, 16));
    }
    EXPECT_EQ(Register::valueFromStr("2.5.4.3", std::wstring(32768, L'a'), CACMPT_DefaultStringType, 0).length,
              32768u + 4u);
    // an empty value of an unknown string type has no encoding
    unsigned long pos = 0;
    EXPECT_TRUE(capi_testing::Mentions(capi_testing::Thrown<CAException>([&] {
                                           Register::valueFromStr("2.5.4.3", L"\"\"", pos,
                                                                  static_cast<CACMPT_StringType>(9), 0);
                                       }),
                                       "Unsupported string type"));
}

TEST(AttributeRegister, ScanningUnquotesAndUnescapes) {
    struct Case {
        std::wstring text;
        const wchar_t *terminators;
        bool noQuoting;
        unsigned long result;
        Register::ScanState state;
        std::wstring out;
    } cases[] = {
        {L"ab,cd", L",", false, 2, Register::ScanTerminated, L"ab"},
        {L"a\\,b,c", L",", false, 4, Register::ScanTerminated, L"a,b"},
        {L",ab", L",", false, 0, Register::ScanTerminated, L""},
        {L"a\\\\b", L",", false, kEnd, Register::ScanPlain, L"ab"},
        {L"\"a,b\"c", L",", false, kEnd, Register::ScanPlain, L"a,bc"},
        {L"x\"a\\", L",", false, 1, Register::ScanQuoted, L"xa\\"},
        {L"\"a\\\"b", L",", false, kEnd, Register::ScanPlain, L"a\\b"},
        {L"\\\"a,b\"", L",", false, kEnd, Register::ScanPlain, L"a,b"},
        {L"\"a\"b", L",", true, kEnd, Register::ScanPlain, L"\"a\"b"},
    };
    for (const Case &c : cases) {
        Register::ScanState state;
        std::wstring out;
        EXPECT_EQ(Register::ScanString(c.text, 0, c.terminators, c.noQuoting, state, &out), c.result)
            << testing::PrintToString(c.text);
        EXPECT_EQ(state, c.state) << testing::PrintToString(c.text);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.text);
    }
    unsigned long pos = 1;
    EXPECT_EQ(Register::SkipWhitespace(L"a \t\r\nb", pos), 5u);
    pos = 1;
    EXPECT_EQ(Register::SkipWhitespace(L"a \t", pos), kEnd);
    EXPECT_EQ(pos, kEnd);
    EXPECT_EQ(Register::TrimWhitespace(L" \t a b \r\n"), L"a b");
}

TEST(AttributeRegister, ValuesToTextByTheirTag) {
    struct Case {
        const char *oid;
        const char *der;
        const wchar_t *text;
    } cases[] = {
        {"2.5.4.6", "13 02 52 55", L"RU"},
        {"2.5.4.3", "1E 04 04 10 04 11", L"\u0410\u0411"},
        {"2.5.4.3", "0C 04 D0 90 D0 91", L"\u0410\u0411"},
        {"2.5.4.3", "1C 04 00 01 F6 00", L"\U0001F600"},
        {"1.2.643.100.1", "12 02 31 32", L"12"},
        {"2.5.4.3", "14 02 C0 C1", L"\u0410\u0411"},  // Teletex read in code page 0
        {"1.2.3.4", "0C 01 41", L"#0C0141"},
        {"2.5.4.16", "30 08 13 02 61 62 0C 02 63 64", L"abcd"},
        {"2.5.4.3", "30 08 13 02 61 62 0C 02 63 64", L"abcd"},
    };
    for (const Case &c : cases) EXPECT_EQ(Register::valueToStr(c.oid, BlobOf(FromHex(c.der))), c.text) << c.der;

    struct Failure {
        const char *der;
        const char *text;  // null: an ASN.1 failure
    } failures[] = {{"1A 01 41", "Unsupported string type"},
                    {"30 04 1E 02 00 41", "Unsupported string type in PostalAddres"},
                    {"0C 05 41", nullptr},
                    {"0C 01 FF", nullptr}};
    for (const Failure &f : failures) {
        const CACMPT_BLOB value = BlobOf(FromHex(f.der));
        if (f.text == nullptr) {
            EXPECT_THROW(Register::valueToStr("2.5.4.3", value), Asn1Exception) << f.der;
        } else {
            const std::string message =
                capi_testing::Thrown<CAException>([&] { Register::valueToStr("2.5.4.3", value); });
            EXPECT_TRUE(capi_testing::Mentions(message, f.text)) << f.der << " " << message;
        }
    }
}

TEST(DistinguishedName, ReadsAndWritesTheTextForms) {
    struct Case {
        const wchar_t *text;
        unsigned readFlags;
        unsigned writeFlags;
        const wchar_t *written;
        size_t rdns;
    } cases[] = {
        {L"CN=Ivan, O=Firm, C=RU", 0, 0, L"CN=Ivan, O=Firm, C=RU", 3},
        {L"CN=Ivan, O=Firm, C=RU", CERT_NAME_STR_REVERSE_FLAG, 0, L"C=RU, O=Firm, CN=Ivan", 3},
        {L"CN=Ivan, O=Firm, C=RU", 0, CERT_NAME_STR_REVERSE_FLAG, L"C=RU, O=Firm, CN=Ivan", 3},
        {L"CN=a+OU=b", 0, 0, L"CN=a + OU=b", 1},
        {L"CN=a+OU=b", 0, CERT_NAME_STR_NO_PLUS_FLAG, L"CN=a OU=b", 1},
        {L"CN=a+OU=b", CERT_NAME_STR_NO_PLUS_FLAG, 0, L"CN=\"a+OU=b\"", 1},
        {L"CN=a,", 0, 0, L"CN=a", 1},
        {L"CN=a;  \t", 0, 0, L"CN=a", 1},
        {L"CN=a+", 0, 0, L"CN=a", 1},
        {L"", 0, 0, L"", 0},
        {L"ST=Moscow", 0, 0, L"S=Moscow", 1},
        {L"s=Moscow", 0, 0, L"S=Moscow", 1},
        {L"OID.2.5.4.8=Moscow", 0, 0, L"S=Moscow", 1},
        {L"1.2.3.4=abc", 0, 0, L"1.2.3.4=\"#1303616263\"", 1},
        {L"2.5.4.24=123", 0, 0, L"=123", 1},
        {L"CN=\"a,b\"", 0, 0, L"CN=\"a,b\"", 1},
        {L"CN=\"a\"\"b\"", 0, 0, L"CN=\"a\"\"b\"", 1},
        {L"CN=\" a\"", 0, 0, L"CN=\" a\"", 1},
        {L"CN=\"a,b\"", 0, CERT_NAME_STR_NO_QUOTING_FLAG, L"CN=a,b", 1},
        {L"CN=a\\\\b", 0, 0, L"CN=ab", 1},
        {L"CN=\"a\\b\"", 0, 0, L"CN=\"a\\b\"", 1},
        {L"CN=a, O=b", 0, CERT_SIMPLE_NAME_STR, L"a, b", 2},
        {L"CN=a, O=b", 0, CERT_OID_NAME_STR, L"2.5.4.3=a, 2.5.4.10=b", 2},
        {L"CN=a, O=b", 0, CERT_NAME_STR_SEMICOLON_FLAG, L"CN=a; O=b", 2},
        {L"CN=a, O=b", 0, CERT_NAME_STR_CRLF_FLAG, L"CN=a\r\nO=b", 2},
        {L"CN=a\r\nO=b", CERT_NAME_STR_CRLF_FLAG, 0, L"CN=a, O=b", 2},
        {L"E=a@b.c, T=t, G=g, I=i", 0, 0, L"E=a@b.c, T=t, G=g, I=i", 4},
    };
    for (const Case &c : cases) {
        const CACMPT_Name name(c.text, c.readFlags, nullptr);
        EXPECT_EQ(name.size(), c.rdns) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(name.toString(c.writeFlags), c.written) << testing::PrintToString(std::wstring(c.text));
    }
}

TEST(DistinguishedName, TextFailuresStoreThePositionReached) {
    struct Case {
        const wchar_t *text;
        DWORD code;
        unsigned long pos;
        size_t kept;
    } cases[] = {
        {L"XY=abc", CRYPT_E_INVALID_X500_STRING, 0, 0},
        {L"CN=a,  XY=abc", CRYPT_E_INVALID_X500_STRING, 7, 1},
        {L"CN=a, abc", CRYPT_E_INVALID_X500_STRING, 6, 1},
        {L"CN=a, =b", CRYPT_E_INVALID_X500_STRING, 6, 1},
        {L"CN=a, C=R\u0416", CRYPT_E_INVALID_PRINTABLE_STRING, 9, 1},
        {L"CN=\"a", CRYPT_E_INVALID_X500_STRING, 3, 0},
        {L"CN=", CRYPT_E_INVALID_X500_STRING, kEnd, 0},
        {L"CN=,O=a", CRYPT_E_INVALID_X500_STRING, 3, 0},
    };
    for (const Case &c : cases) {
        CACMPT_Name name;
        unsigned long pos = 12345;
        EXPECT_EQ(CryptCode([&] { name.fromString(c.text, 0, &pos); }), c.code)
            << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(pos, c.pos) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(name.size(), c.kept) << testing::PrintToString(std::wstring(c.text));
    }
    // a type name neither registered nor an OID, given apart from the text
    unsigned long pos = 0;
    EXPECT_TRUE(capi_testing::Mentions(capi_testing::Thrown<CAException>([&] {
                                           CACMPT_ATAVRegister::makeATAV(L"XY", L"abc", pos, CACMPT_DefaultStringType,
                                                                         0);
                                       }),
                                       "attribute type oid format is invalid"));
    EXPECT_THROW(CACMPT_AttributeTypeAndValue("1.2.x", CACMPT_BLOB()), CAException);
    EXPECT_NO_THROW(CACMPT_AttributeTypeAndValue("", CACMPT_BLOB()));
}

TEST(DistinguishedName, SettingAValueFromTextStopsAtAnUnquotedSeparator) {
    CACMPT_AttributeTypeAndValue atav("2.5.4.3", CACMPT_BLOB());
    atav.set_value_str(L"a,b", CACMPT_DefaultStringType);
    EXPECT_EQ(atav.get_value_str(0), L"a");
    atav.set_type_str(L"OU");
    EXPECT_EQ(atav.type, "2.5.4.11");
    EXPECT_EQ(atav.toString(0), L"OU=a");
}

CACMPT_Name NameOf(const wchar_t *text) { return CACMPT_Name(text, 0, nullptr); }

TEST(DistinguishedName, EqualityIsOfRdnTextsAsAMultiset) {
    CACMPT_Name printable;
    printable.decode(BlobOf(FromHex("30 0C 31 0A 30 08 06 03 55 04 03 13 01 41")));
    CACMPT_Name utf8;
    utf8.decode(BlobOf(FromHex("30 0C 31 0A 30 08 06 03 55 04 03 0C 01 41")));
    EXPECT_TRUE(printable == utf8);

    struct Case {
        const wchar_t *a;
        const wchar_t *b;
        bool equal;
    } cases[] = {
        {L"CN=A, O=B", L"O=B, CN=A", true},
        {L"CN=A", L"CN=a", false},
        {L"CN=A+OU=B", L"OU=B+CN=A", false},
        {L"CN=A", L"CN=A, O=B", false},
        {L"CN=A, CN=A", L"CN=A, O=B", false},
        {L"CN=A, O=B", L"CN=A, CN=A", false},
        {L"CN=A, CN=A, O=B", L"CN=A, O=B, CN=A", true},
        {L"CN=A, O=B, O=B", L"CN=A, CN=A, O=B", false},
        {L"CN=A B", L"CN=A  B", false},
        {L"", L"", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(NameOf(c.a) == NameOf(c.b), c.equal) << testing::PrintToString(std::wstring(c.a));
        EXPECT_EQ(NameOf(c.b) == NameOf(c.a), c.equal) << testing::PrintToString(std::wstring(c.b));
    }
}

TEST(DistinguishedName, EncodesInDerAndDecodesByAppending) {
    const CACMPT_Name name = NameOf(L"CN=Ivan, O=Firm, C=RU");
    const Bytes der = FromHex(
        "30 2B 31 0D 30 0B 06 03 55 04 03 0C 04 49 76 61 6E 31 0D 30 0B 06 03 55 04 0A 0C 04 46 69 72 6D"
        " 31 0B 30 09 06 03 55 04 06 13 02 52 55");
    EXPECT_EQ(BytesOf(name.encode()), der);

    CACMPT_Name appended = NameOf(L"OU=x");
    appended.decode(BlobOf(der));
    EXPECT_EQ(appended.toString(0), L"OU=x, CN=Ivan, O=Firm, C=RU");
    EXPECT_THROW(appended.decode(BlobOf(FromHex("30 03 31 01"))), Asn1Exception);
    EXPECT_EQ(BytesOf(CACMPT_Name().encode()), FromHex("30 00"));
    // a value the attribute's syntax refuses fails in the conversion, as a hexadecimal CN does
    EXPECT_THROW(NameOf(L"CN=#0A0B").encode(), Asn1Exception);
    EXPECT_EQ(BytesOf(NameOf(L"1.2.3.4=#0A0B").encode()), FromHex("30 0D 31 0B 30 09 06 03 2A 03 04 04 02 0A 0B"));
}

TEST(Attributes, ListOperationsAndTypedValues) {
    BYTE one[] = {0x05, 0x00};
    CRYPT_ATTR_BLOB values[] = {{2, one}, {0, nullptr}};
    CRYPT_ATTRIBUTE attrs[] = {{const_cast<LPSTR>("1.2.3"), 2, values},
                               {const_cast<LPSTR>("1.2.4"), 0, nullptr},
                               {const_cast<LPSTR>("1.2.3"), 1, values}};
    const CRYPT_ATTRIBUTES in{3, attrs};
    CACMPT_Attributes list = CRYPTToCACMPTAttributes(&in);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().values.size(), 2u);
    EXPECT_EQ(list.front().values.front().type, "1.2.3");
    EXPECT_EQ(list.front().values.back().value.length, 0u);
    EXPECT_TRUE(std::next(list.begin())->values.empty());
    const CRYPT_ATTRIBUTES none{0, nullptr};
    EXPECT_TRUE(CRYPTToCACMPTAttributes(&none).empty());

    list.Delete("1.2.3");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().type, "1.2.4");
    EXPECT_EQ(list.back().values.size(), 1u);
    list.Delete("9.9");
    EXPECT_EQ(list.size(), 2u);

    EXPECT_EQ(BytesOf(CACMPT_AttrContentType("1.2.840.113549.1.7.1").value),
              FromHex("06 09 2A 86 48 86 F7 0D 01 07 01"));
    CACMPT_AttrMessageDigest digest;
    EXPECT_EQ(digest.type, "1.2.840.113549.1.9.4");
    digest.encode();
    EXPECT_EQ(BytesOf(digest.value), FromHex("04 00"));
    const Bytes bytes(32, 0xAB);
    digest.digest = BlobOf(bytes);
    digest.encode();
    Bytes expected = FromHex("04 20");
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(BytesOf(digest.value), expected);
}

TEST(Asn1Traits, AttributesResolveThroughTheAttributeSet) {
    // contentType under its own OID must hold an OBJECT IDENTIFIER
    CACMPT_Attribute contentType("1.2.840.113549.1.9.3");
    contentType.add(BlobOf(FromHex("04 01 00")));
    EXPECT_THROW(contentType.encode(), Asn1Exception);
    CACMPT_Attribute unknown("1.2.3.4");
    unknown.add(BlobOf(FromHex("04 01 00")));
    unknown.add(BlobOf(FromHex("05 00")));
    const CACMPT_BLOB der = unknown.encode();
    EXPECT_EQ(BytesOf(der), FromHex("30 0C 06 03 2A 03 04 31 05 04 01 00 05 00"));

    CACMPT_Attribute back;
    asn1Decode<asn1data::ASN1T_Attribute, ASN1T_Attribute_traits, CACMPT_Attribute>(der, back);
    EXPECT_EQ(back.type, "1.2.3.4");
    ASSERT_EQ(back.values.size(), 2u);
    EXPECT_EQ(BytesOf(back.values.front().value), FromHex("04 01 00"));
    EXPECT_EQ(back.values.back().type, "1.2.3.4");

    CACMPT_Attribute good("1.2.840.113549.1.9.3");
    good.add(CACMPT_AttrContentType("1.2.840.113549.1.7.1").value);
    EXPECT_EQ(BytesOf(good.encode()),
              FromHex("30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01"));

    // list get appends after what the container holds
    ASN1BEREncodeBuffer buffer;
    asn1data::ASN1T_Attribute value;
    ASN1T_Attribute_traits::set(buffer.getCtxtPtr(), value, unknown);
    Asn1RTDList generated;
    rtDListInit(&generated);
    rtDListAppend(buffer.getCtxtPtr(), &generated, &value);
    CACMPT_Attributes attributes;
    attributes.emplace_back("9.9");
    ASN1T_AttributeList_traits::get(generated, attributes);
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes.back().type, "1.2.3.4");
}

TEST(Asn1Traits, ContentInfosAndAttributeSets) {
    struct Case {
        const char *type;
        const char *content;
        const char *der;  // null: the content type's syntax refuses the content
    } cases[] = {
        {"1.2.840.113549.1.7.1", "04 03 61 62 63", "30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63"},
        {"1.2.3.4", "05 00", "30 09 06 03 2A 03 04 A0 02 05 00"},
        {"1.2.840.113549.1.7.1", "05 00", nullptr},
    };
    for (const Case &c : cases) {
        const CACMPT_ContentInfo info(c.type, BlobOf(FromHex(c.content)));
        const auto encode = [&] {
            return asn1Encode<asn1data::ASN1T_ContentInfo, ASN1T_ContentInfo_traits, CACMPT_ContentInfo>(info);
        };
        if (c.der == nullptr) {
            EXPECT_THROW(encode(), Asn1Exception) << c.type;
            continue;
        }
        const CACMPT_BLOB der = encode();
        EXPECT_EQ(BytesOf(der), FromHex(c.der)) << c.type;
        CACMPT_ContentInfo back;
        asn1Decode<asn1data::ASN1T_ContentInfo, ASN1T_ContentInfo_traits, CACMPT_ContentInfo>(der, back);
        EXPECT_EQ(back.contentType, c.type);
        EXPECT_EQ(BytesOf(back.content), FromHex(c.content));
    }

    // signed attributes and an attributes syntax encode as a SET OF and a SEQUENCE OF attributes
    CACMPT_Attributes attributes;
    attributes.emplace_back("1.2.840.113549.1.9.3");
    attributes.back().add(CACMPT_AttrContentType("1.2.840.113549.1.7.1").value);
    attributes.emplace_back("1.2.3.4");
    attributes.back().add(BlobOf(FromHex("05 00")));
    ASN1BEREncodeBuffer buffer;
    asn1data::ASN1T_SignedAttributes signedAttrs;
    ASN1T_Attributes_traits::set(buffer.getCtxtPtr(), signedAttrs, attributes);
    const Bytes attrs = FromHex(
        "30 09 06 03 2A 03 04 31 02 05 00 30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 "
        "01");
    Bytes set = FromHex("31 25");
    set.insert(set.end(), attrs.begin(), attrs.end());
    EXPECT_EQ(BytesOf(asn1Encode<ASN1T_Attributes_traits>(signedAttrs)), set);
    asn1data::ASN1T_AttributesSyntax syntax;
    ASN1T_UnorderedAttributes_traits::set(buffer.getCtxtPtr(), syntax, attributes);
    const Bytes sequence = BytesOf(asn1Encode<ASN1T_UnorderedAttributes_traits>(syntax));
    ASSERT_EQ(sequence.size(), set.size());
    EXPECT_EQ(sequence[0], 0x30);
}

TEST(Asn1Traits, SmallHelpers) {
    ASN1TObjId oid;
    EXPECT_TRUE(capi_testing::Mentions(
        capi_testing::Thrown<CAException>([&] { ASN1TObjId_traits::set(nullptr, oid, "1.2.abc"); }),
        "Can't convert str to oid."));
    const unsigned masks[] = {1, 2};
    const char *const names[] = {"A", "B"};
    EXPECT_EQ(SmallBitStringToBasicString(masks, names, 2, 0x7), "A|B|0x4");
    EXPECT_EQ(SmallBitStringToBasicString(masks, names, 2, 0x4), "0x4");
    EXPECT_EQ(SmallBitStringToBasicString(masks, names, 2, 0), "");
    ASN1BEREncodeBuffer buffer;
    EXPECT_NE(asn1NewArray(buffer.getCtxtPtr(), 4), nullptr);
    EXPECT_THROW(asn1NewArray(buffer.getCtxtPtr(), static_cast<size_t>(-1) / 2), CAException);
}

}  // namespace

}  // namespace names_test
