// The BER primitives of the predefined-structure codec: element headers, values by kind, lists,
// object identifiers and times both ways.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/supporttime.h>

#include "ber_primitives.h"

namespace ber_test {

using namespace zt::capi::ber;
using Bytes = std::vector<BYTE>;

namespace {

// A decode of one field of type T in both passes: the variable data goes into a buffer of exactly the
// size the sizing pass reported. The input's bytes left over are returned in rest.
template <class T>
bool decode(const Bytes &encoded, BYTE tag, DWORD kind, T &field, Bytes &data, DWORD *rest = nullptr) {
    Input sizing_input{static_cast<DWORD>(encoded.size()), encoded.data()};
    ASN1DecodeTarget sizing{0, nullptr, 0, nullptr};
    if (!ASN1DecodeSimpleEx(&sizing_input, tag, kind, &sizing)) return false;
    data.assign(sizing.cbVar, 0xEE);
    Input input{static_cast<DWORD>(encoded.size()), encoded.data()};
    ASN1DecodeTarget filling{sizeof(T), reinterpret_cast<BYTE *>(&field), sizing.cbVar, data.data()};
    const bool ok = ASN1DecodeSimpleEx(&input, tag, kind, &filling) != FALSE;
    EXPECT_EQ(input.length, sizing_input.length);
    if (rest != nullptr) *rest = input.length;
    return ok;
}

Bytes encode(BYTE tag, DWORD kind, const void *value, bool *ok = nullptr) {
    Output measured{0, nullptr};
    Bytes out;
    const bool measured_ok = ASN1EncodeSimple(tag, kind, value, &measured) != FALSE;
    if (ok != nullptr) *ok = measured_ok;
    if (!measured_ok) return out;
    out.resize(measured.count);
    Output writing{measured.count, out.data()};
    EXPECT_TRUE(ASN1EncodeSimple(tag, kind, value, &writing));
    EXPECT_EQ(writing.count, 0u);
    return out;
}

SYSTEMTIME system_time(const FILETIME &time) {
    SYSTEMTIME out{};
    FileTimeToSystemTime(&time, &out);
    return out;
}

TEST(BerDecode, ElementHeaders) {
    CRYPT_DATA_BLOB blob{};
    Bytes data;
    EXPECT_FALSE(decode(Bytes{0x04, 0x85, 0, 0, 0, 0, 1, 0xAB}, kAnyTag, kOctetString, blob, data));
    EXPECT_FALSE(decode(Bytes{0x04, 0x84, 0, 0, 1, 0, 0xAB}, kAnyTag, kOctetString, blob, data));
    ASSERT_TRUE(decode(Bytes{0x04, 0x82, 0x00, 0x02, 0xAB, 0xCD}, kAnyTag, kOctetString, blob, data));
    EXPECT_EQ(Bytes(blob.pbData, blob.pbData + blob.cbData), (Bytes{0xAB, 0xCD}));
    DWORD rest = 9;
    ASSERT_TRUE(decode(Bytes{0x04, 0x80, 0x05, 0x00}, kAnyTag, kOctetString, blob, data, &rest));
    EXPECT_EQ(blob.cbData, 0u);
    EXPECT_EQ(rest, 2u);
    // The whole element, header included.
    ASSERT_TRUE(decode(Bytes{0x30, 0x03, 0x02, 0x01, 0x07}, kAnyTag, kElement, blob, data));
    EXPECT_EQ(Bytes(blob.pbData, blob.pbData + blob.cbData), (Bytes{0x30, 0x03, 0x02, 0x01, 0x07}));
}

TEST(BerDecode, AbsentElementsAreTakenByTagNumberOnly) {
    BOOL flag = TRUE;
    Bytes data;
    DWORD rest = 0;
    ASSERT_TRUE(decode(Bytes{0x02, 0x01, 0x05}, 0x81, kBoolean, flag, data, &rest));
    EXPECT_FALSE(flag);
    EXPECT_EQ(rest, 3u);  // left for the next field
    ASSERT_TRUE(decode(Bytes{0x01, 0x01, 0xFF}, 0x81, kBoolean, flag, data, &rest));
    EXPECT_TRUE(flag);
    EXPECT_EQ(rest, 0u);
    CRYPT_BIT_BLOB bits{9, nullptr, 9};
    ASSERT_TRUE(decode(Bytes{}, 0x03, kBits, bits, data));
    EXPECT_EQ(bits.cbData, 0u);
    EXPECT_EQ(bits.cUnusedBits, 0u);
    int32_t number = 0;
    EXPECT_FALSE(decode(Bytes{0x04, 0x00}, 0x02, kInteger, number, data));
}

TEST(BerDecode, ValuesByKind) {
    int32_t number = 0;
    Bytes data;
    ASSERT_TRUE(decode(Bytes{0x02, 0x01, 0xFF}, kAnyTag, kInteger, number, data));
    EXPECT_EQ(number, -1);
    ASSERT_TRUE(decode(Bytes{0x0A, 0x02, 0x01, 0x00}, kAnyTag, kEnumerated, number, data));
    EXPECT_EQ(number, 256);
    EXPECT_FALSE(decode(Bytes{0x02, 0x05, 1, 2, 3, 4, 5}, kAnyTag, kInteger, number, data));
    CRYPT_INTEGER_BLOB little{};
    ASSERT_TRUE(decode(Bytes{0x02, 0x03, 0x01, 0x02, 0x03}, kAnyTag, kMultiByteInteger, little, data));
    EXPECT_EQ(Bytes(little.pbData, little.pbData + little.cbData), (Bytes{0x03, 0x02, 0x01}));
    CRYPT_BIT_BLOB bits{};
    ASSERT_TRUE(decode(Bytes{0x03, 0x03, 0x07, 0x80, 0x01}, kAnyTag, kBits, bits, data));
    EXPECT_EQ(bits.cUnusedBits, 7u);
    EXPECT_EQ(Bytes(bits.pbData, bits.pbData + bits.cbData), (Bytes{0x80, 0x01}));

    CERT_NAME_VALUE name{};
    ASSERT_TRUE(decode(Bytes{0x1E, 0x04, 0x00, 0x41, 0x00, 0x42}, kAnyTag, kNameValue, name, data));
    EXPECT_EQ(name.dwValueType, CERT_RDN_BMP_STRING);
    ASSERT_EQ(name.Value.cbData, 8u);
    EXPECT_EQ(std::wstring(reinterpret_cast<const WCHAR *>(name.Value.pbData), 2), L"AB");
    ASSERT_TRUE(decode(Bytes{0x0C, 0x03, 0xE2, 0x82, 0xAC}, kAnyTag, kNameValue, name, data));
    EXPECT_EQ(name.dwValueType, CERT_RDN_UTF8_STRING);
    ASSERT_EQ(name.Value.cbData, 4u);
    EXPECT_EQ(*reinterpret_cast<const WCHAR *>(name.Value.pbData), L'\u20AC');
    ASSERT_TRUE(decode(Bytes{0x13, 0x02, 'R', 'U'}, kAnyTag, kNameValue, name, data));
    EXPECT_EQ(name.dwValueType, CERT_RDN_PRINTABLE_STRING);
    EXPECT_FALSE(decode(Bytes{0x30, 0x00}, kAnyTag, kNameValue, name, data));

    const WCHAR *wide = nullptr;
    ASSERT_TRUE(decode(Bytes{0x04, 0x02, 0xC0, 0xE1}, kAnyTag, kWideString, wide, data));
    EXPECT_EQ(std::wstring(wide), L"\u0410\u0431");
    EXPECT_FALSE(decode(Bytes{0x04, 0x00}, kAnyTag, kWideString, wide, data));
    // 0x98 has no character in Windows-1251: the sizing pass already refuses it.
    Input undefined_input{4, reinterpret_cast<const BYTE *>("\x04\x02\xC0\x98")};
    ASN1DecodeTarget sizing{0, nullptr, 0, nullptr};
    EXPECT_FALSE(ASN1DecodeSimpleEx(&undefined_input, kAnyTag, kWideString, &sizing));
}

TEST(BerDecode, ObjectIdentifiers) {
    struct Case {
        Bytes content;
        const char *text;  // null: fails
    } cases[] = {
        {{0x55, 0x1D, 0x0E}, "2.5.29.14"},
        {{0x88, 0x37}, "2.999"},
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}, "1.2.840.113549"},
        {{0x2A, 0x80 | 0x7A, 0x89, 0x01}, "1.2.2000001"},
        {{0x2A, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01}, nullptr},
        {{0x2A, 0x86}, nullptr},
        {{}, nullptr},
    };
    for (const Case &c : cases) {
        Bytes encoded{0x06, static_cast<BYTE>(c.content.size())};
        encoded.insert(encoded.end(), c.content.begin(), c.content.end());
        const char *text = nullptr;
        Bytes data;
        const bool ok = decode(encoded, kAnyTag, kOidToText, text, data);
        EXPECT_EQ(ok, c.text != nullptr) << (c.text ? c.text : "failure");
        if (ok && c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
    char digits[24] = {};
    EXPECT_EQ(suboidput(digits, 2000001), 7u);
    EXPECT_EQ(std::string(digits, 7), "2000001");
    EXPECT_EQ(suboidlen(0), 1u);
}

TEST(BerDecode, Times) {
    struct Case {
        const char *text;
        bool generalized;
        SYSTEMTIME expected;  // year 0: fails
    } cases[] = {
        {"491231235959Z", false, {2049, 12, 5, 31, 23, 59, 59, 0}},
        {"500101000000Z", false, {1950, 1, 0, 1, 0, 0, 0, 0}},
        {"0001010000Z", false, {2000, 1, 6, 1, 0, 0, 0, 0}},
        {"240229120000+0300", false, {}},
        {"20240229120000.123Z", true, {2024, 2, 4, 29, 12, 0, 0, 123}},
        {"202402291200Z", true, {2024, 2, 4, 29, 12, 0, 0, 0}},
        {"20240229120000.1Z", true, {}},
        {"20230229120000Z", true, {}},  // no 29 February in 2023
        {"20241301120000Z", true, {}},
        {"2024022912000AZ", true, {}},
        {"20240229120000X", true, {}},
        {"20240229120000,123Z", true, {}},
        {"491231246000Z", false, {}},
    };
    for (const Case &c : cases) {
        const CRYPT_DATA_BLOB content{static_cast<DWORD>(strlen(c.text)),
                                      reinterpret_cast<BYTE *>(const_cast<char *>(c.text))};
        FILETIME time{};
        const BOOL ok =
            c.generalized ? ASN1GeneralizedTimeToFileTime(&content, &time) : ASN1UTCTimeToFileTime(&content, &time);
        EXPECT_EQ(ok != FALSE, c.expected.wYear != 0) << c.text;
        if (!ok || c.expected.wYear == 0) continue;
        const SYSTEMTIME got = system_time(time);
        EXPECT_EQ(memcmp(&got, &c.expected, sizeof got), 0) << c.text;
    }
    // The choice of time takes either form; an optional absent time is zero.
    Bytes data;
    Bytes encoded{0x18, 0x0F};
    encoded.insert(encoded.end(), "20240229120000Z", "20240229120000Z" + 15);
    Input input{static_cast<DWORD>(encoded.size()), encoded.data()};
    FILETIME time{};
    ASN1DecodeTarget target{sizeof time, reinterpret_cast<BYTE *>(&time), 0, nullptr};
    ASSERT_TRUE(ASN1DecodeChoiceOfTime(&input, &target, FALSE));
    EXPECT_EQ(system_time(time).wDay, 29);
    Input nothing{0, nullptr};
    FILETIME none{1, 1};
    target = {sizeof none, reinterpret_cast<BYTE *>(&none), 0, nullptr};
    EXPECT_TRUE(ASN1DecodeChoiceOfTime(&nothing, &target, TRUE));
    EXPECT_EQ(none.dwLowDateTime | none.dwHighDateTime, 0u);
    EXPECT_FALSE(ASN1DecodeChoiceOfTime(&nothing, &target, FALSE));
}

TEST(BerDecode, ListsGoToOneExactlySizedBlock) {
    // SEQUENCE { OID 2.5.29.14, OID 2.999, OID 1.2.840.113549 }
    const Bytes encoded{0x30, 0x11, 0x06, 0x03, 0x55, 0x1D, 0x0E, 0x06, 0x02, 0x88,
                        0x37, 0x06, 0x06, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
    struct Array {
        DWORD count;
        char **items;
    };
    Input sizing_input{static_cast<DWORD>(encoded.size()), encoded.data()};
    ASN1DecodeTarget sizing{0, nullptr, 0, nullptr};
    ASSERT_TRUE(ASN1DecodeConstructedList(&sizing_input, &sizing, 0x10, sizeof(char *), DecodeOIDToString));
    EXPECT_EQ(sizing.cbVar, 24u + 16 + 8 + 16);
    // The last text has 15 bytes: it may end the block unrounded, but not one byte short.
    for (DWORD cut : {0u, 1u, 2u}) {
        Bytes data(sizing.cbVar - cut);
        Array array{};
        Input input{static_cast<DWORD>(encoded.size()), encoded.data()};
        ASN1DecodeTarget filling{sizeof array, reinterpret_cast<BYTE *>(&array), static_cast<DWORD>(data.size()),
                                 data.data()};
        const BOOL ok = ASN1DecodeConstructedList(&input, &filling, 0x10, sizeof(char *), DecodeOIDToString);
        EXPECT_EQ(ok != FALSE, cut < 2) << cut;
        if (!ok) continue;
        ASSERT_EQ(array.count, 3u);
        EXPECT_EQ(reinterpret_cast<BYTE *>(array.items), data.data());
        EXPECT_STREQ(array.items[0], "2.5.29.14");
        EXPECT_STREQ(array.items[1], "2.999");
        EXPECT_STREQ(array.items[2], "1.2.840.113549");
        EXPECT_EQ(input.length, 0u);
    }
    // A SET where a SEQUENCE is wanted fails; an exhausted input gives an empty list.
    Bytes set = encoded;
    set[0] = 0x31;
    Input wrong{static_cast<DWORD>(set.size()), set.data()};
    EXPECT_FALSE(ASN1DecodeConstructedList(&wrong, &sizing, 0x10, sizeof(char *), DecodeOIDToString));
}

TEST(BerEncode, Integers) {
    struct Case {
        int32_t value;
        Bytes encoded;
    } cases[] = {{0, {0x02, 0x01, 0x00}},
                 {127, {0x02, 0x01, 0x7F}},
                 {128, {0x02, 0x02, 0x00, 0x80}},
                 {-1, {0x02, 0x01, 0xFF}},
                 {-129, {0x02, 0x02, 0xFF, 0x7F}},
                 {-128, {0x02, 0x01, 0x80}},
                 {0x12345678, {0x02, 0x04, 0x12, 0x34, 0x56, 0x78}}};
    for (const Case &c : cases) EXPECT_EQ(encode(kAnyTag, kInteger, &c.value), c.encoded) << c.value;
    const int32_t reason = 1;
    EXPECT_EQ(encode(0x0A, kEnumerated, &reason), (Bytes{0x0A, 0x01, 0x01}));

    BYTE first[] = {0x80, 0x00};
    BYTE second[] = {0xFF, 0xFF, 0x7F};
    BYTE padded[] = {0x01, 0x00, 0x00};
    const CRYPT_INTEGER_BLOB blobs[] = {{2, first}, {3, second}, {3, padded}, {0, nullptr}};
    EXPECT_EQ(encode(kAnyTag, kMultiByteInteger, &blobs[0]), (Bytes{0x02, 0x02, 0x00, 0x80}));
    EXPECT_EQ(encode(kAnyTag, kMultiByteInteger, &blobs[1]), (Bytes{0x02, 0x03, 0x7F, 0xFF, 0xFF}));
    EXPECT_EQ(encode(kAnyTag, kMultiByteInteger, &blobs[2]), (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(encode(kAnyTag, kMultiByteInteger, &blobs[3]), (Bytes{0x02, 0x00}));

    // Writing needs room for the whole element: with two bytes left nothing is written.
    BYTE room[2] = {0xEE, 0xEE};
    Output output{2, room};
    const int32_t value = 128;
    SetLastError(0);
    EXPECT_FALSE(ASN1EncodeSimple(kAnyTag, kInteger, &value, &output));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(output.count, 2u);
    EXPECT_EQ(room[0], 0xEE);
}

TEST(BerEncode, ObjectIdentifiersAndOtherKinds) {
    EXPECT_EQ(encode(kAnyTag, kOidText, "1.2.840.113549"), (Bytes{0x06, 0x06, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}));
    EXPECT_EQ(encode(kAnyTag, kOidText, "1 2 840"), encode(kAnyTag, kOidText, "1.2.840"));
    EXPECT_EQ(encode(kAnyTag, kOidText, "2.40"), (Bytes{0x06, 0x01, 0x78}));
    for (const char *bad : {"1.40", "3.1", "1", "1.2a", "1-2"}) {
        bool ok = true;
        encode(kAnyTag, kOidText, bad, &ok);
        EXPECT_FALSE(ok) << bad;
    }
    const CRYPT_DER_BLOB empty{0, nullptr};
    EXPECT_EQ(encode(kAnyTag, kElement, &empty), (Bytes{0x05, 0x00}));
    BYTE encoded[] = {0x05, 0x00};
    const CRYPT_DER_BLOB present{2, encoded};
    EXPECT_EQ(encode(kAnyTag, kElement, &present), (Bytes{0x05, 0x00}));
    const BOOL yes = TRUE;
    EXPECT_EQ(encode(kAnyTag, kBoolean, &yes), (Bytes{0x01, 0x01, 0xFF}));
    BYTE bits[] = {0x80};
    const CRYPT_BIT_BLOB bit_blob{1, bits, 7};
    EXPECT_EQ(encode(kAnyTag, kBits, &bit_blob), (Bytes{0x03, 0x02, 0x07, 0x80}));
    EXPECT_EQ(encode(0x82, kNarrowString, "a.ru"), (Bytes{0x82, 0x04, 'a', '.', 'r', 'u'}));

    // Name values by value type.
    WCHAR ab[] = {L'A', L'B'};
    const CERT_NAME_VALUE bmp{CERT_RDN_BMP_STRING, {sizeof ab, reinterpret_cast<BYTE *>(ab)}};
    EXPECT_EQ(encode(kAnyTag, kNameValue, &bmp), (Bytes{0x1E, 0x04, 0x00, 0x41, 0x00, 0x42}));
    WCHAR euro[] = {L'\u20AC'};
    const CERT_NAME_VALUE utf8{CERT_RDN_UTF8_STRING, {sizeof euro, reinterpret_cast<BYTE *>(euro)}};
    EXPECT_EQ(encode(kAnyTag, kNameValue, &utf8), (Bytes{0x0C, 0x03, 0xE2, 0x82, 0xAC}));
    BYTE ready[] = {0x13, 0x01, 'x'};
    const CERT_NAME_VALUE raw{CERT_RDN_ENCODED_BLOB, {sizeof ready, ready}};
    EXPECT_EQ(encode(kAnyTag, kNameValue, &raw), Bytes(ready, ready + sizeof ready));
    for (DWORD type : {0u, 14u}) {
        const CERT_NAME_VALUE bad{type, {1, ready}};
        bool ok = true;
        encode(kAnyTag, kNameValue, &bad, &ok);
        EXPECT_FALSE(ok) << type;
    }
}

TEST(BerEncode, TimesRoundTrip) {
    const SYSTEMTIME last{2049, 12, 0, 31, 23, 59, 59, 999};
    FILETIME time{};
    SystemTimeToFileTime(&last, &time);
    Bytes utc = encode(kAnyTag, kUtcTime, &time);
    EXPECT_EQ(std::string(utc.begin() + 2, utc.end()), "491231235959Z");
    EXPECT_EQ(utc[0], 0x17);
    const SYSTEMTIME later{2050, 1, 0, 1, 0, 0, 0, 0};
    SystemTimeToFileTime(&later, &time);
    bool ok = true;
    encode(kAnyTag, kUtcTime, &time, &ok);
    EXPECT_FALSE(ok);
    const Bytes generalized = encode(kAnyTag, kGeneralizedTime, &time);
    EXPECT_EQ(std::string(generalized.begin() + 2, generalized.end()), "20500101000000Z");
    Bytes data;
    FILETIME back{};
    ASSERT_TRUE(decode(generalized, kAnyTag, kGeneralizedTime, back, data));
    EXPECT_EQ(CompareFileTime(&back, &time), 0);
}

BOOL two_integers(const void *, Output *output) {
    const int32_t one = 1, two = 300;
    return ASN1EncodeSimple(kAnyTag, kInteger, &one, output) && ASN1EncodeSimple(kAnyTag, kInteger, &two, output);
}

TEST(BerEncode, ConstructedElementsAreMeasuredFirst) {
    Output measured{0, nullptr};
    ASSERT_TRUE(ASN1EncodeConstructed(0x10, nullptr, two_integers, &measured));
    EXPECT_EQ(measured.count, 9u);
    Bytes out(measured.count);
    Output writing{measured.count, out.data()};
    ASSERT_TRUE(ASN1EncodeConstructed(0x10, nullptr, two_integers, &writing));
    EXPECT_EQ(out, (Bytes{0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01, 0x2C}));
    Bytes small(8);
    Output short_output{8, small.data()};
    EXPECT_FALSE(ASN1EncodeConstructed(0x10, nullptr, two_integers, &short_output));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // A long content takes the long length form.
    Bytes content(300, 0x41);
    const CRYPT_DATA_BLOB octets{300, content.data()};
    const Bytes long_form = encode(kAnyTag, kOctetString, &octets);
    EXPECT_EQ(Bytes(long_form.begin(), long_form.begin() + 4), (Bytes{0x04, 0x82, 0x01, 0x2C}));
    CRYPT_DATA_BLOB blob{5, nullptr};
    ASSERT_TRUE(blbAlloc(&blob));
    EXPECT_EQ(blob.pbData[4], 0);
    blbFree(&blob);
    EXPECT_EQ(blob.pbData, nullptr);
    blbFree(nullptr);
}

}  // namespace

}  // namespace ber_test
