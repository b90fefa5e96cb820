// The name-text entry points: buffers, code pages, flags, error codes and failing positions, the display
// name of a certificate, and comparisons; names, display names and encodings checked against OpenSSL's.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <hex.h>
#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "zovivira/ASN1Types.h"
#include "zovivira/capi.h"

namespace name_strings_test {

namespace {

using zt::testing::Bytes;
using zt::testing::FromHex;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes Encode(const std::wstring &text, DWORD type = CERT_X500_NAME_STR) {
    DWORD size = 0;
    if (!CertStrToNameW(kEncoding, text.c_str(), type, nullptr, nullptr, &size, nullptr)) return {};
    Bytes der(size);
    if (!CertStrToNameW(kEncoding, text.c_str(), type, nullptr, der.data(), &size, nullptr)) return {};
    der.resize(size);
    return der;
}

CERT_NAME_BLOB BlobOf(Bytes &der) { return {static_cast<DWORD>(der.size()), der.data()}; }

std::wstring ToText(Bytes der, DWORD type = CERT_X500_NAME_STR) {
    CERT_NAME_BLOB blob = BlobOf(der);
    const DWORD size = CertNameToStrW(kEncoding, &blob, type, nullptr, 0);
    std::vector<wchar_t> text(size);
    CertNameToStrW(kEncoding, &blob, type, text.data(), size);
    return std::wstring(text.data());
}

bool SameName(Bytes a, Bytes b) {
    CERT_NAME_BLOB first = BlobOf(a);
    CERT_NAME_BLOB second = BlobOf(b);
    return CertCompareCertificateName(kEncoding, &first, &second) != FALSE;
}

std::wstring Wide(const std::string &utf8) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::vector<wchar_t> wide(size > 0 ? size : 1);
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), size);
    return std::wstring(wide.data());
}

Bytes NameDer(const X509_name_st *name) {
    unsigned char *out = nullptr;
    const int size = i2d_X509_NAME(name, &out);
    Bytes der(out, out + (size > 0 ? size : 0));
    OPENSSL_free(out);
    return der;
}

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A self-signed certificate made by OpenSSL with the subject's entries (UTF-8, string mask utf8only,
// as `openssl req -utf8` makes them) and optional alternative-name extensions.
Bytes MakeCertificate(const std::vector<std::pair<const char *, std::string>> &subject, const char *subjectAlt,
                      const char *issuerAlt) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    ASN1_STRING_set_default_mask_asc("utf8only");
    X509_name_st *name = X509_get_subject_name(cert.get());
    for (const auto &[field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(value.c_str()),
                                   -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAlt}, std::pair{NID_issuer_alt_name, issuerAlt}}) {
        if (value == nullptr) continue;
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key, EVP_sha256());
    EVP_PKEY_free(key);
    unsigned char *out = nullptr;
    const int size = i2d_X509(cert.get(), &out);
    Bytes der(out, out + (size > 0 ? size : 0));
    OPENSSL_free(out);
    return der;
}

std::wstring DisplayName(const Bytes &der, DWORD flags = 0) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return L"<no context>";
    const DWORD size = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    std::vector<wchar_t> text(size + 1);
    const DWORD written = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text.data(), size);
    CertFreeCertificateContext(cert);
    if (size == 0) return L"<none>";
    EXPECT_EQ(written, size);
    return std::wstring(text.data());
}

TEST(NameStrings, NameToStrFollowsTheBufferRules) {
    Bytes der = Encode(L"CN=Ivan, O=Firm");
    ASSERT_FALSE(der.empty());
    CERT_NAME_BLOB blob = BlobOf(der);
    EXPECT_EQ(CertNameToStrW(kEncoding, &blob, CERT_X500_NAME_STR, nullptr, 0), 16u);
    wchar_t text[32];
    text[0] = L'x';
    EXPECT_EQ(CertNameToStrW(kEncoding, &blob, CERT_X500_NAME_STR, text, 1), 1u);
    EXPECT_EQ(text[0], L'\0');
    EXPECT_EQ(CertNameToStrW(kEncoding, &blob, CERT_X500_NAME_STR, text, 5), 5u);
    EXPECT_EQ(std::wstring(text), L"CN=I");
    EXPECT_EQ(CertNameToStrW(kEncoding, &blob, 0, text, 32), 11u);
    EXPECT_EQ(std::wstring(text), L"Ivan, Firm");
    EXPECT_EQ(ToText(der, CERT_SIMPLE_NAME_STR), L"Ivan, Firm");

    // the narrow form writes UTF-8; its size query is an upper bound
    Bytes cyrillic = Encode(L"CN=\u0418\u0432\u0430\u043d");
    CERT_NAME_BLOB cblob = BlobOf(cyrillic);
    EXPECT_EQ(CertNameToStrA(kEncoding, &cblob, CERT_X500_NAME_STR, nullptr, 0), 4u * 8u);
    char narrow[32];
    EXPECT_EQ(CertNameToStrA(kEncoding, &cblob, CERT_X500_NAME_STR, narrow, sizeof narrow), 12u);
    EXPECT_STREQ(narrow, "CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
    EXPECT_EQ(CertNameToStrA(kEncoding, &cblob, CERT_X500_NAME_STR, narrow, 8), 0u);

    Bytes bad = FromHex("30 03 31 01 00");
    CERT_NAME_BLOB bblob = BlobOf(bad);
    text[0] = L'x';
    EXPECT_EQ(CertNameToStrW(kEncoding, &bblob, CERT_X500_NAME_STR, text, 32), 0u);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
    EXPECT_EQ(text[0], L'\0');
}

TEST(NameStrings, StrToNameReportsCodesAndFailingPositions) {
    struct Case {
        std::wstring text;
        DWORD type;
        DWORD code;
        long errorAt;  // -1: no error position
    } cases[] = {
        {L"CN=a", CERT_SIMPLE_NAME_STR, static_cast<DWORD>(E_INVALIDARG), -1},
        {L"CN=a", 4, static_cast<DWORD>(E_INVALIDARG), -1},
        {L"XY=abc", CERT_X500_NAME_STR, CRYPT_E_INVALID_X500_STRING, 0},
        {L"CN=a, C=R\u0416", CERT_X500_NAME_STR, CRYPT_E_INVALID_PRINTABLE_STRING, 9},
        {L"CN=a, OGRN=12a", CERT_X500_NAME_STR, CRYPT_E_INVALID_NUMERIC_STRING, 13},
        {L"CN=a, E=\u0416", CERT_X500_NAME_STR, CRYPT_E_INVALID_IA5_STRING, 8},
        {L"CN=\"abc", CERT_X500_NAME_STR, CRYPT_E_INVALID_X500_STRING, 3},
        {L"CN=a, O=", CERT_X500_NAME_STR, CRYPT_E_INVALID_X500_STRING, 8},
        {L"CN=#0A0B", CERT_X500_NAME_STR, CRYPT_E_ASN1_ERROR, -1},
    };
    for (const Case &c : cases) {
        DWORD size = 0;
        LPCWSTR error = reinterpret_cast<LPCWSTR>(1);
        EXPECT_FALSE(CertStrToNameW(kEncoding, c.text.c_str(), c.type, nullptr, nullptr, &size, &error));
        EXPECT_EQ(GetLastError(), c.code) << testing::PrintToString(c.text);
        if (c.errorAt < 0)
            EXPECT_EQ(error, nullptr);
        else
            EXPECT_EQ(error, c.text.c_str() + c.errorAt) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(Encode(L"", CERT_SIMPLE_NAME_STR), FromHex("30 00"));
    DWORD size = 0;
    EXPECT_TRUE(CertStrToNameW(kEncoding, nullptr, 0, nullptr, nullptr, &size, nullptr));
    EXPECT_EQ(size, 2u);

    // a buffer too small
    BYTE small[4];
    size = sizeof small;
    EXPECT_FALSE(CertStrToNameW(kEncoding, L"CN=a", CERT_X500_NAME_STR, nullptr, small, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));

    // the narrow form reads code page 0 and points into the caller's text
    const char *narrowText = "CN=\xC8\xE2\xE0\xED, C=R\xC6";
    LPCSTR narrowError = nullptr;
    size = 0;
    EXPECT_FALSE(CertStrToNameA(kEncoding, narrowText, CERT_X500_NAME_STR, nullptr, nullptr, &size, &narrowError));
    EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_PRINTABLE_STRING);
    EXPECT_EQ(narrowError, narrowText + 12);
    EXPECT_FALSE(CertStrToNameA(kEncoding, nullptr, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr));
    BYTE der[64];
    size = sizeof der;
    ASSERT_TRUE(CertStrToNameA(kEncoding, "CN=\xC8\xE2\xE0\xED", CERT_X500_NAME_STR, nullptr, der, &size, nullptr));
    EXPECT_EQ(Bytes(der, der + size), Encode(L"CN=\u0418\u0432\u0430\u043d"));
}

TEST(NameStrings, TextAndBackKeepsBackslashesAndQuotes) {
    for (const wchar_t *text : {L"CN=\"a\\b\"", L"CN=\"x, \"\"y\"\"\"", L"CN=\" lead\", O=\"#1\"", L"CN=\"a;b+c\""}) {
        const Bytes der = Encode(text);
        ASSERT_FALSE(der.empty()) << testing::PrintToString(std::wstring(text));
        EXPECT_EQ(Encode(ToText(der)), der) << testing::PrintToString(std::wstring(text));
    }
    // an unregistered type is written in the "#" form and reads back as an OCTET STRING around the bytes
    const Bytes der = Encode(L"1.2.3.4=abc");
    EXPECT_EQ(ToText(der), L"1.2.3.4=\"#1303616263\"");
    EXPECT_NE(Encode(ToText(der)), der);
}

TEST(NameStrings, RdnValuesToText) {
    std::vector<wchar_t> wide(10, L'\u0416');
    CERT_RDN_VALUE_BLOB wideValue{static_cast<DWORD>(wide.size() * sizeof(wchar_t)),
                                  reinterpret_cast<BYTE *>(wide.data())};
    wchar_t text[16];
    EXPECT_EQ(CertRDNValueToStrW(CERT_RDN_UTF8_STRING, &wideValue, nullptr, 0), 11u);
    EXPECT_EQ(CertRDNValueToStrW(CERT_RDN_UTF8_STRING, &wideValue, text, 5), 5u);
    EXPECT_EQ(std::wstring(text), std::wstring(4, L'\u0416'));
    char narrow[16];
    EXPECT_EQ(CertRDNValueToStrA(CERT_RDN_BMP_STRING, &wideValue, nullptr, 0), 11u);
    EXPECT_EQ(CertRDNValueToStrA(CERT_RDN_BMP_STRING, &wideValue, narrow, 5), 5u);
    EXPECT_STREQ(narrow, "\xC6\xC6\xC6\xC6");

    BYTE bytes[] = {'a', 'b', 0xC6};
    CERT_RDN_VALUE_BLOB byteValue{3, bytes};
    EXPECT_EQ(CertRDNValueToStrW(CERT_RDN_PRINTABLE_STRING, &byteValue, text, 16), 4u);
    EXPECT_EQ(std::wstring(text), L"ab\u00C6");
    EXPECT_EQ(CertRDNValueToStrA(CERT_RDN_IA5_STRING, &byteValue, narrow, 3), 3u);
    EXPECT_STREQ(narrow, "ab");
    EXPECT_EQ(CertRDNValueToStrW(CERT_RDN_ANY_TYPE, &byteValue, text, 16), 1u);
    EXPECT_EQ(text[0], L'\0');
    for (DWORD type : {CERT_RDN_OCTET_STRING, CERT_RDN_UNIVERSAL_STRING, 14u}) {
        EXPECT_EQ(CertRDNValueToStrW(type, &byteValue, text, 16), 0u) << type;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
    }
}

TEST(NameStrings, FindRdnAttrAndCompareCertificate) {
    char cn[] = "2.5.4.3";
    char o[] = "2.5.4.10";
    CERT_RDN_ATTR attrs[] = {{nullptr, 0, {}}, {o, 4, {}}, {cn, 4, {}}};
    CERT_RDN rdns[] = {{2, attrs}, {1, attrs + 2}};
    CERT_NAME_INFO info{2, rdns};
    EXPECT_EQ(CertFindRDNAttr("2.5.4.3", &info), &attrs[2]);
    EXPECT_EQ(CertFindRDNAttr("2.5.4.10", &info), &attrs[1]);
    SetLastError(5);
    EXPECT_EQ(CertFindRDNAttr("2.5.4.6", &info), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CertFindRDNAttr(nullptr, &info), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    Bytes issuerA = Encode(L"CN=A, O=B");
    Bytes issuerA2 = Encode(L"O=B, CN=A");
    Bytes issuerB = Encode(L"CN=B");
    BYTE serial1[] = {0x80, 0x00};  // 128, with its sign byte
    BYTE serial2[] = {0x80, 0x00};
    BYTE serial3[] = {0x81, 0x00};
    struct Case {
        Bytes *issuer;
        BYTE *serial;
        DWORD serialSize;
        bool same;
    } cases[] = {{&issuerA2, serial2, 2, true}, {&issuerB, serial1, 2, false}, {&issuerA, serial3, 2, false}};
    CERT_INFO first{};
    first.Issuer = BlobOf(issuerA);
    first.SerialNumber = {2, serial1};
    for (const Case &c : cases) {
        CERT_INFO second{};
        second.Issuer = BlobOf(*c.issuer);
        second.SerialNumber = {c.serialSize, c.serial};
        EXPECT_EQ(CertCompareCertificate(kEncoding, &first, &second) != FALSE, c.same);
    }
}

TEST(NameStrings, DisplayNameTakesTheFirstAttributeOfTheOrderThenTheAlternativeName) {
    struct Case {
        std::vector<std::pair<const char *, std::string>> subject;
        const char *subjectAlt;
        const char *issuerAlt;
        DWORD flags;
        const wchar_t *display;
    } cases[] = {
        {{{"O", "Firm"}, {"OU", "Unit"}, {"CN", "Ivan"}, {"CN", "Second"}}, nullptr, nullptr, 0, L"Ivan"},
        {{{"C", "RU"}, {"O", "Firm"}}, nullptr, nullptr, 0, L"Firm"},
        {{{"emailAddress", "a@b.c"}, {"O", "Firm"}, {"OU", "Unit"}}, nullptr, nullptr, 0, L"Unit"},
        {{{"C", "RU"}, {"emailAddress", "a@b.c"}}, nullptr, nullptr, 0, L"a@b.c"},
        {{{"C", "RU"}}, nullptr, nullptr, 0, L"<none>"},
        {{{"C", "RU"}}, "email:user@example.com", nullptr, 0, L"user@example.com"},
        {{{"C", "RU"}}, "DNS:host.example, email:user@example.com", nullptr, 0, L"user@example.com"},
        {{{"C", "RU"}}, "DNS:host.example", nullptr, 0, L"host.example"},
        {{{"C", "RU"}}, "email:user@example.com", "email:ca@example.com", CERT_NAME_ISSUER_FLAG, L"ca@example.com"},
        {{{"CN", "\u0418\u0432\u0430\u043d"}}, nullptr, nullptr, 0, L"\u0418\u0432\u0430\u043d"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DisplayName(MakeCertificate(c.subject, c.subjectAlt, c.issuerAlt), c.flags), c.display)
            << testing::PrintToString(std::wstring(c.display));

    EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 1u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const Bytes der = MakeCertificate({{"CN", "Ivan"}}, nullptr, nullptr);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_RDN_TYPE, 0, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
    char narrow[8];
    EXPECT_EQ(CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 5u);
    EXPECT_EQ(CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, narrow, 3), 3u);
    EXPECT_STREQ(narrow, "Iv");
    CertFreeCertificateContext(cert);

    // a name code page 0 cannot hold gives the empty text, never a cut one
    const Bytes chinese = MakeCertificate({{"CN", "\u4e2d\u6587"}}, nullptr, nullptr);
    cert = CertCreateCertificateContext(kEncoding, chinese.data(), static_cast<DWORD>(chinese.size()));
    ASSERT_NE(cert, nullptr);
    capi_testing::TraceCapture trace;
    narrow[0] = 'x';
    EXPECT_EQ(CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, narrow, sizeof narrow), 1u);
    EXPECT_EQ(narrow[0], '\0');
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_TRUE(trace.contains("CertGetNameStringA"));
    CertFreeCertificateContext(cert);
}

TEST(NameStrings, EncodingMatchesOpenSsl) {
    ASN1_STRING_set_default_mask_asc("utf8only");
    X509_name_st *name = X509_NAME_new();
    for (auto [field, value] : {std::pair{"CN", "Ivan"}, std::pair{"O", "Firm"}, std::pair{"C", "RU"}})
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(value), -1, -1,
                                   0);
    EXPECT_EQ(Encode(L"CN=Ivan, O=Firm, C=RU"), NameDer(name));
    X509_NAME_free(name);
}

// Whether every attribute of the name is registered, and whether each value has the string type the
// register would choose for its text.
std::pair<bool, bool> RegisterFit(const Bytes &der) {
    CACMPT_Name name;
    name.decode(CACMPT_BLOB(der.data(), static_cast<unsigned>(der.size())));
    bool registered = true, types = true;
    static const BYTE kTags[] = {0, 0x0C, 0x13, 0x14, 0x1E, 0x16, 0x1C, 0x12};
    for (const auto &rdn : name)
        for (const auto &atav : rdn) {
            const auto entry = CACMPT_ATAVRegister::find(atav.type);
            if (entry == CACMPT_ATAVRegister::registered().end()) {
                registered = false;
                continue;
            }
            const std::wstring text = CACMPT_ATAVRegister::valueToStr(atav.type, atav.value);
            if (atav.value.data[0] != kTags[entry->typeForString(text)]) types = false;
        }
    return {registered, types};
}

TEST(NameStrings, FixtureNamesSurviveTextAndBack) {
    struct Named {
        std::string what;
        Bytes der;
    };
    std::vector<Named> names;
    for (const std::string &file : capi_testing::x509_vectors(".der")) {
        const Bytes bytes = capi_testing::read_x509_vector(file);
        const unsigned char *p = bytes.data();
        if (X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
            names.push_back({file + " subject", NameDer(X509_get_subject_name(cert))});
            names.push_back({file + " issuer", NameDer(X509_get_issuer_name(cert))});
            X509_free(cert);
            continue;
        }
        p = bytes.data();
        if (X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()))) {
            names.push_back({file + " issuer", NameDer(X509_CRL_get_issuer(crl))});
            X509_CRL_free(crl);
        }
    }
    ASSERT_GT(names.size(), 20u);
    size_t checked = 0;
    for (const Named &n : names) {
        const auto [registered, types] = RegisterFit(n.der);
        if (!registered) continue;
        ++checked;
        const std::wstring text = ToText(n.der);
        const Bytes back = Encode(text);
        ASSERT_FALSE(back.empty()) << n.what << " " << testing::PrintToString(text);
        EXPECT_TRUE(SameName(back, n.der)) << n.what;
        if (types) {
            EXPECT_EQ(back, n.der) << n.what;
        }
    }
    EXPECT_GT(checked, 20u);
}

TEST(NameStrings, DisplayNamesOfFixturesAreThoseOpenSslReads) {
    size_t checked = 0;
    for (const std::string &file : capi_testing::x509_vectors("cert.der")) {
        const Bytes der = capi_testing::read_x509_vector(file);
        const unsigned char *p = der.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert) continue;
        const X509_name_st *subject = X509_get_subject_name(cert.get());
        std::wstring expected = L"<none>";
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
            const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
            if (index < 0) continue;
            unsigned char *utf8 = nullptr;
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
            expected = Wide(reinterpret_cast<const char *>(utf8));
            OPENSSL_free(utf8);
            break;
        }
        if (expected == L"<none>") continue;
        EXPECT_EQ(DisplayName(der), expected) << file;
        ++checked;
    }
    EXPECT_GT(checked, 10u);
}

TEST(NameStrings, QualifiedCertificateNamesRoundTrip) {
    std::ifstream file(ZT_TEST_VECTORS "/ess/qualified-gost-cert.der", std::ios::binary);
    const Bytes der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty());
    const unsigned char *p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(cert);
    const Bytes subject = NameDer(X509_get_subject_name(cert.get()));
    const std::wstring text = ToText(subject);
    for (const wchar_t *type : {L"OGRN=", L"SNILS=", L"INN="})
        EXPECT_NE(text.find(type), std::wstring::npos) << testing::PrintToString(text);
    const Bytes back = Encode(text);
    EXPECT_TRUE(SameName(back, subject));
    // its OGRNIP is a UTF8String where the register writes a NumericString
    EXPECT_FALSE(RegisterFit(subject).second);

    const std::wstring national =
        L"CN=\u0418\u0432\u0430\u043d, O=\"\u041e\u041e\u041e \"\"\u0424\u0438\u0440\u043c\u0430\"\"\", "
        L"OGRN=1027700132195, "
        L"OGRNIP=304500116000157, SNILS=12345678901, INN=007712345678, C=RU";
    const Bytes der2 = Encode(national);
    ASSERT_FALSE(der2.empty());
    EXPECT_EQ(ToText(der2), national);
    EXPECT_EQ(Encode(ToText(der2)), der2);
    EXPECT_TRUE(RegisterFit(der2).second);
}

}  // namespace

}  // namespace name_strings_test
