// Encoding of the predefined structure types: every DER fixture decoded and encoded again comes back
// byte for byte (the whole signed object, its to-be-signed part, its names and its extension values),
// the edge cases of the encoder, and every output parses with OpenSSL's ASN.1 parser.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>

#include <support/lasterror.h>
#include <support/supporttime.h>

#include "capi_testing.h"
#include "predefined_codec.h"
#include "zovivira/capi.h"

namespace predefined_encode_test {

using zt::capi::KvDecodeObject;
using zt::capi::KvEncodeObject;
using Bytes = std::vector<BYTE>;

namespace {

struct Decoded {
    std::vector<uint64_t> storage;
    template <class T>
    const T &as() const {
        return *reinterpret_cast<const T *>(storage.data());
    }
};

bool decode(LPCSTR type, const Bytes &encoded, Decoded &out) {
    DWORD size = 0;
    if (!KvDecodeObject(FALSE, type, encoded.data(), static_cast<DWORD>(encoded.size()), 0, nullptr, &size))
        return false;
    out.storage.assign((size + 7) / 8 + 1, 0);
    return KvDecodeObject(FALSE, type, encoded.data(), static_cast<DWORD>(encoded.size()), 0, out.storage.data(),
                          &size) != FALSE;
}

bool parses_with_openssl(const Bytes &der) {
    BIO *sink = BIO_new(BIO_s_null());
    const int parsed = ASN1_parse_dump(sink, der.data(), static_cast<long>(der.size()), 0, 0);
    BIO_free(sink);
    return parsed > 0;
}

// The encoder's size protocol: measure, write into exactly that size, and one byte less fails with
// ERROR_MORE_DATA. Every non-empty output parses with OpenSSL's ASN.1 parser.
bool encode(LPCSTR type, const void *value, Bytes &out) {
    DWORD size = 0;
    if (!KvEncodeObject(type, value, nullptr, &size)) return false;
    out.assign(size, 0xEE);
    DWORD written = size;
    if (!KvEncodeObject(type, value, out.data(), &written)) return false;
    EXPECT_EQ(written, size);
    if (size > 0) {
        Bytes short_buffer(size - 1);
        DWORD given = size - 1;
        SetLastError(0);
        EXPECT_FALSE(KvEncodeObject(type, value, short_buffer.data(), &given));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_TRUE(parses_with_openssl(out)) << reinterpret_cast<uintptr_t>(type);
    }
    return true;
}

Bytes encoded(LPCSTR type, const void *value) {
    Bytes out;
    EXPECT_TRUE(encode(type, value, out)) << reinterpret_cast<uintptr_t>(type);
    return out;
}

Bytes blob_bytes(const CRYPT_DATA_BLOB &blob) {
    return blob.cbData ? Bytes(blob.pbData, blob.pbData + blob.cbData) : Bytes{};
}

// Decodes a value by a type and encodes the structure again: the same bytes.
void expect_round_trip(LPCSTR type, const Bytes &der, const std::string &where) {
    Decoded decoded;
    ASSERT_TRUE(decode(type, der, decoded)) << where;
    EXPECT_EQ(encoded(type, decoded.storage.data()), der) << where;
}

// The types the extension values of the fixtures decode and encode by.
LPCSTR extension_type(const std::string &oid) {
    if (oid == "2.5.29.17" || oid == "2.5.29.18") return X509_ALTERNATE_NAME;
    if (oid == "2.5.29.19") return X509_BASIC_CONSTRAINTS2;
    if (oid == "2.5.29.35") return X509_AUTHORITY_KEY_ID2;
    if (oid == "2.5.29.14") return "2.5.29.14";
    if (oid == "2.5.29.15") return X509_BITS;
    if (oid == "2.5.29.37") return X509_ENHANCED_KEY_USAGE;
    if (oid == "1.3.6.1.5.5.7.1.1") return X509_AUTHORITY_INFO_ACCESS;
    if (oid == "2.5.29.21") return "2.5.29.21";
    return nullptr;
}

void expect_extensions_round_trip(DWORD count, const CERT_EXTENSION *extensions, const std::string &where) {
    CERT_EXTENSIONS all{count, const_cast<CERT_EXTENSION *>(extensions)};
    Bytes list;
    ASSERT_TRUE(encode(X509_EXTENSIONS, &all, list)) << where;
    if (count != 0) expect_round_trip(X509_EXTENSIONS, list, where);
    for (DWORD i = 0; i < count; ++i) {
        if (LPCSTR type = extension_type(extensions[i].pszObjId); type != nullptr)
            expect_round_trip(type, blob_bytes(extensions[i].Value), where + " " + extensions[i].pszObjId);
    }
}

struct Fixture {
    const char *name;
    LPCSTR type;
};

const Fixture kFixtures[] = {
    {"rfc5280-c1-ca-cert.der", X509_CERT_TO_BE_SIGNED},
    {"rfc5280-c2-ee-cert.der", X509_CERT_TO_BE_SIGNED},
    {"rfc9215-256-testparam-cert.der", X509_CERT_TO_BE_SIGNED},
    {"rfc9215-256-paramseta-cert.der", X509_CERT_TO_BE_SIGNED},
    {"rfc9215-512-testparam-cert.der", X509_CERT_TO_BE_SIGNED},
    {"openssl-rsa-cert.der", X509_CERT_TO_BE_SIGNED},
    {"openssl-ec-cert.der", X509_CERT_TO_BE_SIGNED},
    {"openssl-dsa-cert.der", X509_CERT_TO_BE_SIGNED},
    {"openssl-gost2012-256-cert.der", X509_CERT_TO_BE_SIGNED},
    {"openssl-gost2012-256-xa-cert.der", X509_CERT_TO_BE_SIGNED},
    {"openssl-gost2012-512-cert.der", X509_CERT_TO_BE_SIGNED},
    {"class-rsa-ee-cert.der", X509_CERT_TO_BE_SIGNED},
    {"class-ec-ee-cert.der", X509_CERT_TO_BE_SIGNED},
    {"class-gost256-ee-cert.der", X509_CERT_TO_BE_SIGNED},
    {"class-gost512-ca-cert.der", X509_CERT_TO_BE_SIGNED},
    {"capi-ee-cert.der", X509_CERT_TO_BE_SIGNED},
    {"certext-ec-cert.der", X509_CERT_TO_BE_SIGNED},
    {"certext-gost256-cert.der", X509_CERT_TO_BE_SIGNED},
    {"ext-rsa-aki-keyid-issuer-cert.der", X509_CERT_TO_BE_SIGNED},
    {"gnutls-rsa-cert.der", X509_CERT_TO_BE_SIGNED},
    {"gnutls-ec-cert.der", X509_CERT_TO_BE_SIGNED},
    {"gnutls-gost2001-cert.der", X509_CERT_TO_BE_SIGNED},
    {"gnutls-gost2012-256-cert.der", X509_CERT_TO_BE_SIGNED},
    {"gnutls-gost2012-512-cert.der", X509_CERT_TO_BE_SIGNED},
    {"rfc5280-c4-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"rfc9215-256-testparam-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"rfc9215-512-testparam-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"openssl-gost2012-256-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"openssl-dsa-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"class-rsa-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"class-ec-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"class-gost512-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"capi-v1-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"certext-full-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"ext-gost256-crl.der", X509_CERT_CRL_TO_BE_SIGNED},
    {"capi-request.der", X509_CERT_REQUEST_TO_BE_SIGNED},
    {"capi-gost2012-256-request.der", X509_CERT_REQUEST_TO_BE_SIGNED},
};

TEST(PredefinedEncode, FixturesComeBackByteForByte) {
    for (const Fixture &fixture : kFixtures) {
        const Bytes der = capi_testing::read_x509_vector(fixture.name);
        ASSERT_FALSE(der.empty()) << fixture.name;
        Decoded whole;
        ASSERT_TRUE(decode(X509_CERT, der, whole)) << fixture.name;
        EXPECT_EQ(encoded(X509_CERT, whole.storage.data()), der) << fixture.name;
        const Bytes to_be_signed = blob_bytes(whole.as<CERT_SIGNED_CONTENT_INFO>().ToBeSigned);
        Decoded info;
        ASSERT_TRUE(decode(fixture.type, der, info)) << fixture.name;  // the signed object unwrapped
        EXPECT_EQ(encoded(fixture.type, info.storage.data()), to_be_signed) << fixture.name;

        const std::string where = fixture.name;
        if (fixture.type == X509_CERT_TO_BE_SIGNED) {
            const auto &cert = info.as<CERT_INFO>();
            expect_round_trip(X509_NAME, blob_bytes(cert.Issuer), where + " issuer");
            expect_round_trip(X509_NAME, blob_bytes(cert.Subject), where + " subject");
            expect_extensions_round_trip(cert.cExtension, cert.rgExtension, where);
        } else if (fixture.type == X509_CERT_CRL_TO_BE_SIGNED) {
            const auto &crl = info.as<CRL_INFO>();
            expect_round_trip(X509_NAME, blob_bytes(crl.Issuer), where + " issuer");
            for (DWORD i = 0; i < crl.cCRLEntry; ++i)
                expect_extensions_round_trip(crl.rgCRLEntry[i].cExtension, crl.rgCRLEntry[i].rgExtension, where);
        } else {
            const auto &request = info.as<CERT_REQUEST_INFO>();
            expect_round_trip(X509_NAME, blob_bytes(request.Subject), where + " subject");
            for (DWORD i = 0; i < request.cAttribute; ++i) {
                Bytes attribute;
                ASSERT_TRUE(encode(PKCS_ATTRIBUTE, &request.rgAttribute[i], attribute)) << where;
                EXPECT_NE(std::search(to_be_signed.begin(), to_be_signed.end(), attribute.begin(), attribute.end()),
                          to_be_signed.end())
                    << where << " attribute " << i;
            }
        }
    }
}

FILETIME file_time(WORD year, WORD month, WORD day) {
    SYSTEMTIME system{};
    system.wYear = year;
    system.wMonth = month;
    system.wDay = day;
    system.wHour = 12;
    FILETIME time{};
    EXPECT_TRUE(SystemTimeToFileTime(&system, &time));
    return time;
}

Bytes text(const char *value) { return Bytes(value, value + strlen(value)); }

char kRsa[] = "1.2.840.113549.1.1.1";
BYTE kKey[] = {0x00, 0x01};

CERT_INFO minimal_certificate() {
    static char sha256_rsa[] = "1.2.840.113549.1.1.11";
    static BYTE name[] = {0x30, 0x00};
    static BYTE serial[] = {0x05};
    CERT_INFO info{};
    info.SerialNumber = {1, serial};
    info.SignatureAlgorithm.pszObjId = sha256_rsa;
    info.Issuer = info.Subject = {2, name};
    info.NotBefore = file_time(2024, 1, 1);
    info.NotAfter = file_time(2049, 12, 31);
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = kRsa;
    info.SubjectPublicKeyInfo.PublicKey = {2, kKey, 0};
    return info;
}

Bytes with_header(BYTE identifier, const Bytes &content) {
    Bytes out{identifier, static_cast<BYTE>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

TEST(PredefinedEncode, ListsFieldsAndTimes) {
    // Empty lists write nothing at all.
    CERT_EXTENSIONS none{0, nullptr};
    EXPECT_TRUE(encoded(X509_EXTENSIONS, &none).empty());
    CERT_RDN empty_rdn{0, nullptr};
    CERT_NAME_INFO empty_name{1, &empty_rdn};
    EXPECT_TRUE(encoded(X509_NAME, &empty_name).empty());

    // The version element only when the version is not 0.
    CERT_INFO info = minimal_certificate();
    info.dwVersion = 2;
    Bytes tbs = encoded(X509_CERT_TO_BE_SIGNED, &info);
    ASSERT_GT(tbs.size(), 7u);
    EXPECT_EQ(Bytes(tbs.begin() + 2, tbs.begin() + 7), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
    info.dwVersion = 0;
    tbs = encoded(X509_CERT_TO_BE_SIGNED, &info);
    EXPECT_EQ(Bytes(tbs.begin() + 2, tbs.begin() + 5), (Bytes{0x02, 0x01, 0x05}));
    // Times: 2049 as UTCTime, 2050 as GeneralizedTime, above 9999 and zero refused.
    const Bytes utc = with_header(0x17, text("491231120000Z"));
    EXPECT_NE(std::search(tbs.begin(), tbs.end(), utc.begin(), utc.end()), tbs.end());
    const FILETIME late = file_time(2050, 1, 1);
    EXPECT_EQ(encoded(X509_CHOICE_OF_TIME, &late), with_header(0x18, text("20500101120000Z")));
    FILETIME beyond = file_time(9999, 12, 31);
    const uint64_t day = 864000000000ull;
    const uint64_t ticks = (uint64_t{beyond.dwHighDateTime} << 32 | beyond.dwLowDateTime) + day;
    beyond = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    Bytes out;
    EXPECT_FALSE(encode(X509_CHOICE_OF_TIME, &beyond, out));
    const FILETIME zero{};
    EXPECT_FALSE(encode(X509_CHOICE_OF_TIME, &zero, out));
    info.NotBefore = {};
    EXPECT_FALSE(encode(X509_CERT_TO_BE_SIGNED, &info, out));

    // CRL: a zero NextUpdate is left out, a zero ThisUpdate fails.
    static BYTE name[] = {0x30, 0x00};
    char sha256_rsa[] = "1.2.840.113549.1.1.11";
    CRL_INFO crl{};
    crl.SignatureAlgorithm.pszObjId = sha256_rsa;
    crl.Issuer = {2, name};
    crl.ThisUpdate = file_time(2024, 1, 1);
    const Bytes crl_der = encoded(X509_CERT_CRL_TO_BE_SIGNED, &crl);
    EXPECT_EQ(crl_der.size(), 2 + 15 + 2 + 15u);  // SEQUENCE { algorithm with NULL, name, one time }
    crl.ThisUpdate = {};
    EXPECT_FALSE(encode(X509_CERT_CRL_TO_BE_SIGNED, &crl, out));

    // Null arguments.
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(KvEncodeObject(X509_CERT_TO_BE_SIGNED, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(KvEncodeObject(nullptr, &info, nullptr, &size));
    EXPECT_FALSE(KvEncodeObject(X509_CERT_TO_BE_SIGNED, &info, nullptr, nullptr));
    EXPECT_FALSE(KvEncodeObject(reinterpret_cast<LPCSTR>(uintptr_t{10}), &info, nullptr, &size));
}

TEST(PredefinedEncode, Values) {
    // RDN attributes keep the order given (CN before O), not DER set order.
    WCHAR cn[] = L"Ab";
    char cn_oid[] = "2.5.4.3", o_oid[] = "2.5.4.10";
    BYTE organization[] = {'O', 'r', 'g'};
    CERT_RDN_ATTR attributes[] = {{cn_oid, CERT_RDN_UTF8_STRING, {8, reinterpret_cast<BYTE *>(cn)}},
                                  {o_oid, CERT_RDN_PRINTABLE_STRING, {3, organization}}};
    CERT_RDN rdn{2, attributes};
    CERT_NAME_INFO name{1, &rdn};
    const Bytes expected_name = with_header(
        0x30, with_header(0x31, [] {
            Bytes both = with_header(0x30, {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 'A', 'b'});
            const Bytes second = with_header(0x30, {0x06, 0x03, 0x55, 0x04, 0x0A, 0x13, 0x03, 'O', 'r', 'g'});
            both.insert(both.end(), second.begin(), second.end());
            return both;
        }()));
    EXPECT_EQ(encoded(X509_NAME, &name), expected_name);
    attributes[1].dwValueType = 16;
    Bytes out;
    EXPECT_FALSE(encode(X509_NAME, &name, out));
    attributes[1].dwValueType = CERT_RDN_ANY_TYPE;
    EXPECT_FALSE(encode(X509_NAME, &name, out));

    CERT_BASIC_CONSTRAINTS2_INFO basic{};
    EXPECT_EQ(encoded(X509_BASIC_CONSTRAINTS2, &basic), (Bytes{0x30, 0x00}));
    basic = {TRUE, TRUE, 3};
    EXPECT_EQ(encoded(X509_BASIC_CONSTRAINTS2, &basic), (Bytes{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x03}));

    // Empty parameters: left out when the OID information says the algorithm takes no NULL (the shipped
    // GOST R 34.10-2012 signature row), NULL otherwise.
    char gost_signature[] = "1.2.643.7.1.1.3.2";
    CERT_PUBLIC_KEY_INFO key{{gost_signature, {0, nullptr}}, {2, kKey, 0}};
    EXPECT_EQ(encoded(X509_PUBLIC_KEY_INFO, &key), (Bytes{0x30, 0x11, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x85, 0x03, 0x07,
                                                          0x01, 0x01, 0x03, 0x02, 0x03, 0x03, 0x00, 0x00, 0x01}));
    char unknown[] = "1.2.3.4";
    key.Algorithm.pszObjId = unknown;
    EXPECT_EQ(encoded(X509_PUBLIC_KEY_INFO, &key),
              (Bytes{0x30, 0x0E, 0x30, 0x07, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x05, 0x00, 0x03, 0x03, 0x00, 0x00, 0x01}));
    key.PublicKey.pbData = nullptr;
    EXPECT_FALSE(encode(X509_PUBLIC_KEY_INFO, &key, out));

    // Alternative names: a DNS name of 600 characters does not fit the 512-byte conversion.
    std::wstring dns(600, L'a');
    CERT_ALT_NAME_ENTRY entry{};
    entry.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    entry.pwszDNSName = dns.data();
    CERT_ALT_NAME_INFO names{1, &entry};
    EXPECT_FALSE(encode(X509_ALTERNATE_NAME, &names, out));
    dns.resize(3);
    EXPECT_EQ(encoded(X509_ALTERNATE_NAME, &names), (Bytes{0x30, 0x05, 0x82, 0x03, 'a', 'a', 'a'}));
    entry.dwAltNameChoice = 4;  // x400Address
    EXPECT_FALSE(encode(X509_ALTERNATE_NAME, &names, out));

    // The authority key identifier of 2.5.29.1: its issuer [1] holds the Name's element.
    BYTE key_id[] = {0xAB}, issuer[] = {0x30, 0x00}, serial[] = {0x05, 0x01};
    CERT_AUTHORITY_KEY_ID_INFO old_id{{1, key_id}, {2, issuer}, {2, serial}};
    const Bytes old_der = encoded(X509_AUTHORITY_KEY_ID, &old_id);
    EXPECT_EQ(old_der, (Bytes{0x30, 0x0B, 0x80, 0x01, 0xAB, 0xA1, 0x02, 0x30, 0x00, 0x82, 0x02, 0x01, 0x05}));
    expect_round_trip(X509_AUTHORITY_KEY_ID, old_der, "2.5.29.1");

    // Simple types.
    const int reason = 3;
    EXPECT_EQ(encoded("2.5.29.21", &reason), (Bytes{0x0A, 0x01, 0x03}));
    const int number = -1;
    EXPECT_EQ(encoded(X509_INTEGER, &number), (Bytes{0x02, 0x01, 0xFF}));
    EXPECT_EQ(encoded("2.5.29.20", &number), (Bytes{0x02, 0x01, 0xFF}));
    BYTE octets[] = {1, 2};
    CRYPT_DATA_BLOB blob{2, octets};
    EXPECT_EQ(encoded("2.5.29.14", &blob), (Bytes{0x04, 0x02, 0x01, 0x02}));
    CRYPT_DER_BLOB values[] = {{0, nullptr}, {2, issuer}};
    CRYPT_SEQUENCE_OF_ANY sequence{2, values};
    EXPECT_EQ(encoded(X509_SEQUENCE_OF_ANY, &sequence), (Bytes{0x30, 0x04, 0x05, 0x00, 0x30, 0x00}));

    // Measuring then writing into exactly the measured size reports the same length; a failure while
    // writing reports the bytes written so far.
    CERT_INFO info = minimal_certificate();
    DWORD size = 0;
    ASSERT_TRUE(KvEncodeObject(X509_CERT_TO_BE_SIGNED, &info, nullptr, &size));
    Bytes buffer(size);
    DWORD given = size;
    EXPECT_TRUE(KvEncodeObject(X509_CERT_TO_BE_SIGNED, &info, buffer.data(), &given));
    EXPECT_EQ(given, size);
    given = 10;
    EXPECT_FALSE(KvEncodeObject(X509_CERT_TO_BE_SIGNED, &info, buffer.data(), &given));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

// The types and kinds not met in the fixtures' round trips, each with a value and its DER.
TEST(PredefinedEncode, SimpleTypesAndKinds) {
    BYTE octets[] = {0x30, 0x00};
    CRYPT_DATA_BLOB blob{2, octets};
    BYTE printable[] = {'R', 'U'};
    CERT_NAME_VALUE name_value{CERT_RDN_PRINTABLE_STRING, {2, printable}};
    CRYPT_BIT_BLOB bits{1, octets + 1, 0};
    BYTE little_endian[] = {0x80, 0x00};  // 128
    CRYPT_INTEGER_BLOB integer{2, little_endian};
    const FILETIME time = file_time(2024, 2, 29);
    const BOOL yes = TRUE;
    char oid[] = "1.2.840.113549";
    WCHAR wide[] = L"A";
    char attribute_oid[] = "1.2.840.113549.1.9.7";
    BYTE password[] = {0x0C, 0x01, 'p'};
    CRYPT_ATTR_BLOB attribute_value{3, password};
    CRYPT_ATTRIBUTE attribute{attribute_oid, 1, &attribute_value};
    char usage[] = "1.3.6.1.5.5.7.3.2";
    LPSTR usages[] = {usage};
    CERT_ENHKEY_USAGE enhanced{1, usages};
    struct Case {
        LPCSTR type;
        const void *value;
        Bytes der;
    } const cases[] = {
        {X509_NAME_VALUE, &name_value, {0x13, 0x02, 'R', 'U'}},
        {PKCS_UTC_TIME, &time, with_header(0x17, text("240229120000Z"))},
        {PKCS_ATTRIBUTE,
         &attribute,
         {0x30, 0x10, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07, 0x31, 0x03, 0x0C, 0x01, 'p'}},
        {X509_OCTET_STRING, &blob, {0x04, 0x02, 0x30, 0x00}},
        {X509_BITS, &bits, {0x03, 0x02, 0x00, 0x00}},
        {X509_MULTI_BYTE_INTEGER, &integer, {0x02, 0x02, 0x00, 0x80}},
        {X509_ENHANCED_KEY_USAGE, &enhanced, {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}},
        {reinterpret_cast<LPCSTR>(uintptr_t{0x1001}), &blob, {0x30, 0x00}},
        {reinterpret_cast<LPCSTR>(uintptr_t{0x1003}), oid, {0x06, 0x06, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}},
        {reinterpret_cast<LPCSTR>(uintptr_t{0x1004}), &yes, {0x01, 0x01, 0xFF}},
        {reinterpret_cast<LPCSTR>(uintptr_t{0x1010}), &time, with_header(0x18, text("20240229120000Z"))},
    };
    for (const Case &c : cases) EXPECT_EQ(encoded(c.type, c.value), c.der) << reinterpret_cast<uintptr_t>(c.type);
    // Kinds without a universal tag of their own: content only, or tag 0.
    Bytes out;
    ASSERT_TRUE(encode(reinterpret_cast<LPCSTR>(uintptr_t{0x1000}), &blob, out));
    EXPECT_EQ(out, (Bytes{0x30, 0x00}));
    char narrow[] = "ab";
    ASSERT_TRUE(encode(reinterpret_cast<LPCSTR>(uintptr_t{0x1005}), narrow, out));
    EXPECT_EQ(out, (Bytes{0x00, 0x02, 'a', 'b'}));
    ASSERT_TRUE(encode(reinterpret_cast<LPCSTR>(uintptr_t{0x100e}), wide, out));
    EXPECT_EQ(out, (Bytes{0x00, 0x04, 'A', 0x00, 0x00, 0x00}));
    const FILETIME zero{};
    EXPECT_FALSE(encode(PKCS_UTC_TIME, &zero, out));
}

}  // namespace

}  // namespace predefined_encode_test
