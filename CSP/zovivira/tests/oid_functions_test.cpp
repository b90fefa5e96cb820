// The OID-function encoders and decoders: the signing-certificate attributes of OpenSSL's CAdES
// signatures, the key-container extensions, the issuer sign tool of a qualified certificate and ECC
// signatures decode as OpenSSL reads them and encode back byte for byte; encodings of our own equal
// those OpenSSL's ASN.1 generator makes; and the edge cases of the converters.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <support/supporttime.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "zovivira/capi.h"

namespace oid_functions_test {

using Bytes = std::vector<BYTE>;
using capi_testing::generate_der;
using capi_testing::read_vector;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kSigningCertificate[] = "{272ED084-4C55-42A9-AD88-A1502D9ED755}";
constexpr char kSigningCertificateV2[] = "{42AB327A-BE56-4899-9B81-1BF2F3C5E154}";
constexpr char kOtherSigningCertificate[] = "{410F6306-0ADE-4485-80CC-462DEB3AD109}";
constexpr char kUsagePeriod[] = "{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}";
constexpr char kSignTool[] = "1.2.643.100.112";

using capi_testing::decode;
using capi_testing::Decoded;
using capi_testing::encode;

Bytes bytes(const CRYPT_DATA_BLOB &blob) { return Bytes(blob.pbData, blob.pbData + blob.cbData); }

// Every pointer of a decoded block lies inside it.
bool inside(const Decoded &d, const void *p) {
    auto *at = static_cast<const BYTE *>(p);
    return at >= d.block.data() && at < d.block.data() + d.block.size();
}

template <class T>
Bytes der_of(int (*i2d)(const T *, unsigned char **), const T *value) {
    unsigned char *out = nullptr;
    const int length = i2d(value, &out);
    Bytes der(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return der;
}

// The content octets of a DER INTEGER in reverse order: the little-endian form CryptoAPI gives.
Bytes little_endian(const ASN1_INTEGER *integer) {
    const Bytes der = der_of(i2d_ASN1_INTEGER, integer);
    return Bytes(der.rbegin(), der.rend() - 2);
}

// --- Signing-certificate attributes ---

struct CadesFixture {
    const char *file;
    const char *attribute;
    LPCSTR type;
    const EVP_MD *(*digest)();
};

TEST(SigningCertificates, OpenSslCadesAttributesDecodeToTheSignerAndEncodeBack) {
    const CadesFixture fixtures[] = {
        {"cms/signed-cades-sha256.der", "1.2.840.113549.1.9.16.2.47", kSigningCertificateV2, EVP_sha256},
        {"cms/signed-cades-sha1.der", "1.2.840.113549.1.9.16.2.12", kSigningCertificate, EVP_sha1},
    };
    for (const CadesFixture &f : fixtures) {
        SCOPED_TRACE(f.file);
        const Bytes message = read_vector(f.file);
        const unsigned char *in = message.data();
        CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(message.size()));
        ASSERT_NE(cms, nullptr);
        CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        STACK_OF(X509) *certs = CMS_get1_certs(cms);
        X509 *cert = nullptr;
        for (int i = 0; i < sk_X509_num(certs); ++i)
            if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs, i)) == 0) cert = sk_X509_value(certs, i);
        ASSERT_NE(cert, nullptr);
        ASN1_OBJECT *oid = OBJ_txt2obj(f.attribute, 1);
        X509_ATTRIBUTE *attribute = CMS_signed_get_attr(signer, CMS_signed_get_attr_by_OBJ(signer, oid, -1));
        ASSERT_NE(attribute, nullptr);
        const Bytes value = der_of(i2d_ASN1_TYPE, X509_ATTRIBUTE_get0_type(attribute, 0));
        const Bytes cert_der = der_of(i2d_X509, static_cast<const X509 *>(cert));
        Bytes hash(EVP_MAX_MD_SIZE);
        unsigned hash_length = 0;
        ASSERT_EQ(EVP_Digest(cert_der.data(), cert_der.size(), hash.data(), &hash_length, f.digest(), nullptr), 1);
        hash.resize(hash_length);
        const Bytes issuer = der_of(i2d_X509_NAME, X509_get_issuer_name(cert));
        const Bytes serial = little_endian(X509_get0_serialNumber(cert));

        const Decoded d = decode(f.type, value);
        ASSERT_EQ(d.code, 0u) << std::hex << d.code;
        // Both headers start alike; the entries differ by the algorithm in front.
        const auto &info = d.as<KvCMSG_SIGNING_CERTIFICATEV2>();
        ASSERT_EQ(info.cCert, 1u);
        EXPECT_EQ(info.cPolicy, 0u);
        EXPECT_EQ(info.rgPolicy, nullptr);
        CRYPT_HASH_BLOB got_hash;
        CERT_ISSUER_SERIAL_NUMBER got_issuer;
        if (f.type == kSigningCertificateV2) {
            EXPECT_STREQ(info.rgCert[0].HashAlgorithm.pszObjId, "2.16.840.1.101.3.4.2.1");
            EXPECT_EQ(info.rgCert[0].HashAlgorithm.Parameters.cbData, 0u);
            got_hash = info.rgCert[0].CertHash;
            got_issuer = info.rgCert[0].IssuerSerial;
        } else {
            const auto &v1 = d.as<KvCMSG_SIGNING_CERTIFICATE>();
            got_hash = v1.rgCert[0].CertHash;
            got_issuer = v1.rgCert[0].IssuerSerial;
        }
        EXPECT_EQ(bytes(got_hash), hash);
        EXPECT_EQ(bytes(got_issuer.Issuer), issuer);
        EXPECT_EQ(bytes(got_issuer.SerialNumber), serial);
        EXPECT_TRUE(inside(d, got_issuer.Issuer.pbData));
        EXPECT_EQ(encode(f.type, d.block.data()), value);

        ASN1_OBJECT_free(oid);
        sk_X509_pop_free(certs, X509_free);
        CMS_ContentInfo_free(cms);
    }
}

// An encoded Name of one RDN (CN=Test CA) and the little-endian serial 0x0102.
const Bytes &issuer_name() {
    static const Bytes name = generate_der(
        "asn1 = SEQUENCE:rdns\n[rdns]\nr = SET:rdn\n[rdn]\na = SEQUENCE:cn\n[cn]\n"
        "t = OID:commonName\nv = UTF8:Test CA\n");
    return name;
}
BYTE kSerial[] = {0x02, 0x01};
BYTE kHash[] = {0xAA, 0xBB, 0xCC};

// What OpenSSL's generator makes of an IssuerSerial over kIssuer and serial 0x0102, as a section.
const std::string kIssuerSerialConf =
    "[issuerSerial]\nnames = SEQUENCE:generalNames\nserial = INTEGER:0x0102\n"
    "[generalNames]\nname = EXPLICIT:4C,SEQUENCE:rdns\n"
    "[rdns]\nr = SET:rdn\n[rdn]\na = SEQUENCE:cn\n[cn]\nt = OID:commonName\nv = UTF8:Test CA\n";

TEST(SigningCertificates, EncodingsEqualTheGeneratorsAndDecodeBack) {
    const Bytes &kIssuer = issuer_name();
    BYTE null_params[] = {0x05, 0x00};
    CERT_POLICY_QUALIFIER_INFO qualifiers[] = {
        {const_cast<char *>("1.3.6.1.5.5.7.2.1"),
         {4, const_cast<BYTE *>(reinterpret_cast<const BYTE *>("\x16\x02hi"))}},
        {const_cast<char *>("1.2.3.4"), {0, nullptr}},
    };
    CERT_POLICY_INFO policy{const_cast<char *>("1.2.643.100.113.1"), 2, qualifiers};
    KvCMSG_SIGNING_CERT_IDV2 v2[] = {
        {{const_cast<char *>("2.16.840.1.101.3.4.2.1"), {}}, {3, kHash}, {}},
        {{const_cast<char *>("1.2.643.7.1.1.2.2"), {2, null_params}},
         {3, kHash},
         {{static_cast<DWORD>(kIssuer.size()), const_cast<BYTE *>(kIssuer.data())}, {2, kSerial}}},
    };
    KvCMSG_SIGNING_CERT_ID v1[] = {{{3, kHash}, {{0, nullptr}, {2, kSerial}}}};
    KvCMSG_SIGNING_CERT_IDV2 other[] = {
        {{const_cast<char *>("1.2.840.10045.4.1"), {}},
         {3, kHash},
         {{static_cast<DWORD>(kIssuer.size()), const_cast<BYTE *>(kIssuer.data())}, {2, kSerial}}},
        {{const_cast<char *>("1.2.643.7.1.1.2.2"), {}}, {3, kHash}, {}},
    };
    KvCMSG_SIGNING_CERTIFICATEV2 v2_info{2, v2, 1, &policy};
    KvCMSG_SIGNING_CERTIFICATE v1_info{1, v1, 0, nullptr};
    KvCMSG_OTHER_SIGNING_CERTIFICATE other_info{2, other, 0, nullptr};
    KvCMSG_SIGNING_CERTIFICATEV2 empty{0, nullptr, 0, nullptr};
    const std::string policies =
        "[policies]\np = SEQUENCE:policy\n[policy]\nid = OID:1.2.643.100.113.1\n"
        "q = SEQUENCE:qualifiers\n[qualifiers]\nq1 = SEQUENCE:q1\nq2 = SEQUENCE:q2\n"
        "[q1]\nid = OID:1.3.6.1.5.5.7.2.1\nv = IA5:hi\n[q2]\nid = OID:1.2.3.4\n";
    struct Case {
        const char *name;
        LPCSTR type;
        const void *info;
        std::string conf;
    } cases[] = {
        {"v2: SHA-256 left out, another algorithm kept, issuer and serial, a policy with two qualifiers",
         kSigningCertificateV2, &v2_info,
         "asn1 = SEQUENCE:sc\n[sc]\ncerts = SEQUENCE:certs\npolicies = SEQUENCE:policies\n"
         "[certs]\nc1 = SEQUENCE:c1\nc2 = SEQUENCE:c2\n[c1]\nhash = FORMAT:HEX,OCTETSTRING:AABBCC\n"
         "[c2]\nalg = SEQUENCE:alg\nhash = FORMAT:HEX,OCTETSTRING:AABBCC\nis = SEQUENCE:issuerSerial\n"
         "[alg]\noid = OID:1.2.643.7.1.1.2.2\np = NULL\n" +
             policies + kIssuerSerialConf},
        {"v1: an empty issuer leaves issuerSerial out whatever the serial", kSigningCertificate, &v1_info,
         "asn1 = SEQUENCE:sc\n[sc]\ncerts = SEQUENCE:certs\n[certs]\nc1 = SEQUENCE:c1\n"
         "[c1]\nhash = FORMAT:HEX,OCTETSTRING:AABBCC\n"},
        {"other: ECDSA with SHA-1 is the sha1Hash, another hash the otherHash", kOtherSigningCertificate, &other_info,
         "asn1 = SEQUENCE:sc\n[sc]\ncerts = SEQUENCE:certs\n[certs]\nc1 = SEQUENCE:c1\nc2 = SEQUENCE:c2\n"
         "[c1]\nhash = FORMAT:HEX,OCTETSTRING:AABBCC\nis = SEQUENCE:issuerSerial\n"
         "[c2]\nhash = SEQUENCE:other\n[other]\nalg = SEQUENCE:alg\nv = FORMAT:HEX,OCTETSTRING:AABBCC\n"
         "[alg]\noid = OID:1.2.643.7.1.1.2.2\n" +
             kIssuerSerialConf},
        {"no certificates", kSigningCertificateV2, &empty,
         "asn1 = SEQUENCE:sc\n[sc]\ncerts = SEQUENCE:certs\n[certs]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = encode(c.type, c.info);
        ASSERT_EQ(der, generate_der(c.conf));
        const Decoded d = decode(c.type, der);
        ASSERT_EQ(d.code, 0u) << std::hex << d.code;
        EXPECT_EQ(encode(c.type, d.block.data()), der);
    }

    const Decoded d2 = decode(kSigningCertificateV2, encode(kSigningCertificateV2, &v2_info));
    const auto &back = d2.as<KvCMSG_SIGNING_CERTIFICATEV2>();
    ASSERT_EQ(back.cCert, 2u);
    EXPECT_EQ(static_cast<const void *>(back.rgCert), d2.block.data() + sizeof back);
    EXPECT_STREQ(back.rgCert[0].HashAlgorithm.pszObjId, "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(back.rgCert[0].HashAlgorithm.Parameters.pbData, nullptr);
    EXPECT_EQ(back.rgCert[0].IssuerSerial.Issuer.pbData, nullptr);
    EXPECT_EQ(bytes(back.rgCert[1].IssuerSerial.Issuer), kIssuer);
    EXPECT_EQ(bytes(back.rgCert[1].IssuerSerial.SerialNumber), Bytes({0x02, 0x01}));
    ASSERT_EQ(back.cPolicy, 1u);
    ASSERT_EQ(back.rgPolicy[0].cPolicyQualifier, 2u);
    // a structure among the packed data, so kept on its boundary
    EXPECT_EQ(reinterpret_cast<uintptr_t>(back.rgPolicy[0].rgPolicyQualifier) % 8, 0u);
    EXPECT_STREQ(back.rgPolicy[0].rgPolicyQualifier[0].pszPolicyQualifierId, "1.3.6.1.5.5.7.2.1");
    EXPECT_EQ(bytes(back.rgPolicy[0].rgPolicyQualifier[0].Qualifier), Bytes({0x16, 0x02, 'h', 'i'}));
    EXPECT_STREQ(back.rgPolicy[0].rgPolicyQualifier[1].pszPolicyQualifierId, "1.2.3.4");
    EXPECT_EQ(back.rgPolicy[0].rgPolicyQualifier[1].Qualifier.pbData, nullptr);

    const Decoded other_back = decode(kOtherSigningCertificate, encode(kOtherSigningCertificate, &other_info));
    const auto &o = other_back.as<KvCMSG_OTHER_SIGNING_CERTIFICATE>();
    EXPECT_STREQ(o.rgCert[0].HashAlgorithm.pszObjId, "1.3.14.3.2.26");
    EXPECT_STREQ(o.rgCert[1].HashAlgorithm.pszObjId, "1.2.643.7.1.1.2.2");
    EXPECT_EQ(bytes(o.rgCert[1].CertHash), Bytes(kHash, kHash + 3));
}

TEST(SigningCertificates, MalformedStructuresAndIssuersFail) {
    const Bytes &kIssuer = issuer_name();
    KvCMSG_SIGNING_CERT_IDV2 no_serial{{const_cast<char *>("2.16.840.1.101.3.4.2.1"), {}},
                                       {3, kHash},
                                       {{static_cast<DWORD>(kIssuer.size()), const_cast<BYTE *>(kIssuer.data())}, {}}};
    KvCMSG_SIGNING_CERT_IDV2 bad_oid{{const_cast<char *>("sha256"), {}}, {3, kHash}, {}};
    KvCMSG_SIGNING_CERTIFICATEV2 invalid_serial{1, &no_serial, 0, nullptr};
    KvCMSG_SIGNING_CERTIFICATEV2 no_array{1, nullptr, 0, nullptr};
    KvCMSG_SIGNING_CERTIFICATEV2 oid_text{1, &bad_oid, 0, nullptr};
    KvCMSG_SIGNING_CERTIFICATE v1_no_policies{0, nullptr, 1, nullptr};
    KvCMSG_OTHER_SIGNING_CERTIFICATE other_no_array{1, nullptr, 0, nullptr};
    struct Case {
        LPCSTR type;
        const void *info;
        DWORD code;
        const char *trace;
    } cases[] = {
        {kSigningCertificateV2, &invalid_serial, ERROR_INVALID_PARAMETER, "Invalid IssuerSerial"},
        {kSigningCertificateV2, &no_array, ERROR_INVALID_PARAMETER, "Malformed KvCMSG_SIGNING_CERTIFICATEV2"},
        {kSigningCertificateV2, &oid_text, CRYPT_E_ASN1_ERROR, "rtStrToOid() failed"},
        {kSigningCertificate, &v1_no_policies, ERROR_INVALID_PARAMETER, "Malformed KvCMSG_SIGNING_CERTIFICATE"},
        {kOtherSigningCertificate, &other_no_array, ERROR_INVALID_PARAMETER,
         "Malformed KvCMSG_OTHER_SIGNING_CERTIFICATE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        capi_testing::TraceCapture trace;
        DWORD code = 0;
        EXPECT_TRUE(encode(c.type, c.info, &code).empty());
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(trace.contains(c.trace));
    }

    // An issuer of two names, or of one URI, is no certificate issuer.
    const std::string head =
        "asn1 = SEQUENCE:sc\n[sc]\ncerts = SEQUENCE:certs\n[certs]\nc1 = SEQUENCE:c1\n"
        "[c1]\nhash = FORMAT:HEX,OCTETSTRING:AABBCC\nis = SEQUENCE:is\n"
        "[is]\nnames = SEQUENCE:names\nserial = INTEGER:1\n";
    for (const std::string names : {"[names]\na = IMPLICIT:6C,IA5:http://ca\n",
                                    "[names]\na = EXPLICIT:4C,SEQUENCE:rdns\nb = EXPLICIT:4C,SEQUENCE:rdns\n"
                                    "[rdns]\nr = SET:rdn\n[rdn]\na = SEQUENCE:cn\n[cn]\nt = OID:CN\nv = UTF8:x\n"}) {
        const Decoded d = decode(kSigningCertificateV2, generate_der(head + names));
        EXPECT_EQ(d.code, CRYPT_E_ISSUER_SERIALNUMBER) << names;
    }
}

TEST(SigningCertificates, DecodeFormsKeepTheBufferProtocol) {
    KvCMSG_SIGNING_CERT_IDV2 entry{{const_cast<char *>("2.16.840.1.101.3.4.2.1"), {}}, {3, kHash}, {}};
    KvCMSG_SIGNING_CERTIFICATEV2 info{1, &entry, 0, nullptr};
    const Bytes der = encode(kSigningCertificateV2, &info);
    DWORD size = 0;
    ASSERT_TRUE(DIzeDllSigningCertificateV2Decode(kEncoding, kSigningCertificateV2, der.data(),
                                                  static_cast<DWORD>(der.size()), 0, nullptr, &size));
    // header, one entry, the SHA-256 text and the hash
    EXPECT_EQ(size, 32u + 72u + 23u + 3u);
    Bytes block(size, 0xEE);
    DWORD flagged = size;
    EXPECT_FALSE(DIzeDllSigningCertificateV2Decode(kEncoding, kSigningCertificateV2, der.data(),
                                                   static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG,
                                                   block.data(), &flagged));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(block, Bytes(size, 0xEE));
    EXPECT_EQ(flagged, size);
    DWORD short_size = size - 1;
    EXPECT_FALSE(DIzeDllSigningCertificateV2Decode(kEncoding, kSigningCertificateV2, der.data(),
                                                   static_cast<DWORD>(der.size()), 0, block.data(), &short_size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(short_size, size);
    void *allocated = nullptr;
    DWORD allocated_size = 0;
    ASSERT_TRUE(DIzeDllSigningCertificateV2DecodeEx(kEncoding, kSigningCertificateV2, der.data(),
                                                    static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                                    &allocated, &allocated_size));
    EXPECT_EQ(allocated_size, size);
    EXPECT_STREQ(static_cast<KvCMSG_SIGNING_CERTIFICATEV2 *>(allocated)->rgCert[0].HashAlgorithm.pszObjId,
                 "2.16.840.1.101.3.4.2.1");
    LocalFree(allocated);
}

// --- Usage periods, certificate stores, counters, control modes ---

FILETIME file_time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
    const SYSTEMTIME system{year, month, 0, day, hour, minute, second, ms};
    FILETIME time{};
    EXPECT_TRUE(SystemTimeToFileTime(&system, &time));
    return time;
}

bool operator==(const FILETIME &a, const FILETIME &b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST(KeyExtensions, UsagePeriodsEncodeInWholeSecondsAndRepairDaysPastTheMonth) {
    FILETIME after = file_time(2025, 6, 30, 12, 0, 1, 999);
    KvCERT_PRIVATEKEY_USAGE_PERIOD only_after{nullptr, &after};
    const Bytes der = encode(kUsagePeriod, &only_after);
    EXPECT_EQ(der, generate_der("asn1 = SEQUENCE:p\n[p]\na = IMPLICIT:1C,GENTIME:20250630120001Z\n"));
    for (LPCSTR type : {kUsagePeriod, "1.2.643.2.2.37.3.5", "1.2.643.2.2.37.3.9", "1.2.643.2.2.37.3.10"}) {
        const Decoded d = decode(type, der);
        ASSERT_EQ(d.code, 0u) << type;
        const auto &period = d.as<KvCERT_PRIVATEKEY_USAGE_PERIOD>();
        EXPECT_EQ(period.pNotBefore, nullptr);
        ASSERT_EQ(static_cast<const void *>(period.pNotAfter), d.block.data() + sizeof period);
        EXPECT_TRUE(*period.pNotAfter == file_time(2025, 6, 30, 12, 0, 1));
    }

    struct Case {
        const char *text;
        DWORD code;
        FILETIME expected;
    } cases[] = {
        {"20230230235959Z", 0, file_time(2023, 3, 2, 23, 59, 59)},
        {"20240230000000Z", 0, file_time(2024, 3, 1, 0, 0, 0)},
        {"20231232000000Z", CRYPT_E_ASN1_ERROR, {}},
        {"2023023O235959Z", CRYPT_E_ASN1_ERROR, {}},
        {"20230615101112.5+0300", 0, file_time(2023, 6, 15, 10, 11, 12)},
    };
    for (const Case &c : cases) {
        const Bytes value =
            generate_der(std::string("asn1 = SEQUENCE:p\n[p]\nb = IMPLICIT:0C,GENSTR:") + c.text + "\n");
        // A general string under the implicit tag: the generator checks the texts of its own times.
        const Decoded d = decode(kUsagePeriod, value);
        EXPECT_EQ(d.code, c.code) << c.text;
        if (c.code == 0) {
            const auto &period = d.as<KvCERT_PRIVATEKEY_USAGE_PERIOD>();
            ASSERT_NE(period.pNotBefore, nullptr);
            EXPECT_TRUE(*period.pNotBefore == c.expected) << c.text;
            EXPECT_EQ(period.pNotAfter, nullptr);
        }
    }
}

TEST(KeyExtensions, CertificateStoresEncodeInSetOrderAndDecodeInThatOrder) {
    Bytes second = {0x30, 0x03, 0x02, 0x01, 0x07};
    Bytes first = {0x30, 0x03, 0x02, 0x01, 0x05};
    CRYPT_DER_BLOB given[] = {{5, second.data()}, {5, first.data()}};
    CRYPT_SEQUENCE_OF_ANY store{2, given};
    const Bytes der = encode("1.2.643.2.2.37.3.1", &store);
    EXPECT_EQ(der, generate_der("asn1 = SET:s\n[s]\nb = SEQUENCE:b\na = SEQUENCE:a\n[a]\ni = INTEGER:5\n"
                                "[b]\ni = INTEGER:7\n"));
    for (LPCSTR type : {"1.2.643.2.2.37.3.1", "1.2.643.2.2.37.3.2", "1.2.643.2.2.37.3.3"}) {
        const Decoded d = decode(type, der);
        ASSERT_EQ(d.code, 0u);
        const auto &back = d.as<CRYPT_SEQUENCE_OF_ANY>();
        ASSERT_EQ(back.cValue, 2u);
        EXPECT_EQ(bytes(back.rgValue[0]), first);
        EXPECT_EQ(bytes(back.rgValue[1]), second);
        EXPECT_EQ(d.block.size(), 16u + 2 * 16u + 10u);
    }
    // A store written out of order by another writer is read in the order received.
    Bytes unsorted = {0x31, 0x0A};
    unsorted.insert(unsorted.end(), second.begin(), second.end());
    unsorted.insert(unsorted.end(), first.begin(), first.end());
    const Decoded kept = decode("1.2.643.2.2.37.3.1", unsorted);
    ASSERT_EQ(kept.code, 0u);
    EXPECT_EQ(bytes(kept.as<CRYPT_SEQUENCE_OF_ANY>().rgValue[0]), second);

    CRYPT_SEQUENCE_OF_ANY no_array{1, nullptr};
    DWORD code = 0;
    EXPECT_TRUE(encode("1.2.643.2.2.37.3.1", &no_array, &code).empty());
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(KeyExtensions, DeriveCountersAndControlModesDecode) {
    const Decoded counter = decode("1.2.643.2.2.37.3.6", generate_der("asn1 = INTEGER:300\n"));
    ASSERT_EQ(counter.code, 0u);
    EXPECT_EQ(counter.as<DWORD>(), 300u);
    struct Case {
        Bytes der;
        BOOL bit0, bit1;
    } cases[] = {
        {{0x03, 0x02, 0x06, 0x80}, 1, 0},  // "10"B
        {{0x03, 0x02, 0x06, 0x40}, 0, 1},  // "01"B
        {{0x03, 0x02, 0x07, 0x80}, 1, 0},  // "1"B: bit 1 beyond the length
        {{0x03, 0x01, 0x00}, 0, 0},  // empty
    };
    for (const Case &c : cases) {
        const Decoded d = decode("1.2.643.2.2.37.3.11", c.der);
        ASSERT_EQ(d.code, 0u);
        EXPECT_EQ(d.as<KvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE>().fModeBit0, c.bit0);
        EXPECT_EQ(d.as<KvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE>().fModeBit1, c.bit1);
    }
}

// --- Issuer sign tool ---

TEST(KeyExtensions, TheSignToolOfAQualifiedCertificateDecodesAsOpenSslReadsIt) {
    const Bytes cert = read_vector("ess/qualified-gost-cert.der");
    const unsigned char *in = cert.data();
    X509 *x509 = d2i_X509(nullptr, &in, static_cast<long>(cert.size()));
    ASSERT_NE(x509, nullptr);
    ASN1_OBJECT *oid = OBJ_txt2obj(kSignTool, 1);
    X509_EXTENSION *extension = X509_get_ext(x509, X509_get_ext_by_OBJ(x509, oid, -1));
    ASSERT_NE(extension, nullptr);
    const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(extension);
    const Bytes value(data->data, data->data + data->length);
    in = value.data();
    ASN1_SEQUENCE_ANY *texts = d2i_ASN1_SEQUENCE_ANY(nullptr, &in, static_cast<long>(value.size()));
    ASSERT_NE(texts, nullptr);
    ASSERT_EQ(sk_ASN1_TYPE_num(texts), 4);

    const Decoded d = decode(kSignTool, value);
    ASSERT_EQ(d.code, 0u);
    const auto &tool = d.as<KvCERT_ISSUER_SIGN_TOOL>();
    LPWSTR fields[] = {tool.pwszSignTool, tool.pwszCATool, tool.pwszSignToolCert, tool.pwszCAToolCert};
    for (int i = 0; i < 4; ++i) {
        const ASN1_STRING *utf8 = sk_ASN1_TYPE_value(texts, i)->value.utf8string;
        std::vector<wchar_t> wide(static_cast<size_t>(utf8->length) + 1);
        const std::string expected(reinterpret_cast<const char *>(utf8->data), static_cast<size_t>(utf8->length));
        ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, expected.c_str(), -1, wide.data(), static_cast<int>(wide.size())), 0);
        EXPECT_EQ(std::wstring(fields[i]), std::wstring(wide.data())) << i;
    }
    EXPECT_EQ(encode(kSignTool, &tool), value);
    sk_ASN1_TYPE_pop_free(texts, ASN1_TYPE_free);
    ASN1_OBJECT_free(oid);
    X509_free(x509);
}

TEST(KeyExtensions, CyrillicSignToolsRoundTripAndNullTextsFail) {
    std::wstring sign = L"СКЗИ \"КриптоПро\"", ca = L"УЦ", sign_cert = L"", ca_cert = L"Сертификат № 1";
    KvCERT_ISSUER_SIGN_TOOL tool{sign.data(), ca.data(), sign_cert.data(), ca_cert.data()};
    const Bytes der = encode(kSignTool, &tool);
    const Decoded d = decode(kSignTool, der);
    ASSERT_EQ(d.code, 0u);
    EXPECT_EQ(d.block.size(), 32 + 4 * (sign.size() + ca.size() + sign_cert.size() + ca_cert.size() + 4));
    const auto &back = d.as<KvCERT_ISSUER_SIGN_TOOL>();
    EXPECT_EQ(std::wstring(back.pwszSignTool), sign);
    EXPECT_EQ(std::wstring(back.pwszCATool), ca);
    EXPECT_EQ(std::wstring(back.pwszSignToolCert), sign_cert);
    EXPECT_EQ(std::wstring(back.pwszCAToolCert), ca_cert);

    tool.pwszCATool = nullptr;
    capi_testing::TraceCapture trace;
    DWORD code = 0;
    EXPECT_TRUE(encode(kSignTool, &tool, &code).empty());
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(trace.contains("Malformed KvCERT_ISSUER_SIGN_TOOL"));
}

// --- ECC signatures ---

Bytes bn_little_endian(const BIGNUM *n) {
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size()));
    return out;
}

TEST(EccSignatures, OpenSslSignaturesDecodeAndEncodeBackByteForByte) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    const BYTE message[] = "message";
    bool top_bit_seen = false;
    for (int round = 0; round < 64 && !top_bit_seen; ++round) {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        size_t length = 0;
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
        ASSERT_EQ(EVP_DigestSign(md, nullptr, &length, message, sizeof message), 1);
        Bytes der(length);
        ASSERT_EQ(EVP_DigestSign(md, der.data(), &length, message, sizeof message), 1);
        der.resize(length);
        EVP_MD_CTX_free(md);
        const unsigned char *in = der.data();
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size()));
        ASSERT_NE(sig, nullptr);
        const Bytes r = bn_little_endian(ECDSA_SIG_get0_r(sig)), s = bn_little_endian(ECDSA_SIG_get0_s(sig));
        ECDSA_SIG_free(sig);
        top_bit_seen = (r.back() & 0x80) != 0;
        const Decoded d = decode(X509_ECC_SIGNATURE, der);
        ASSERT_EQ(d.code, 0u);
        const auto &ecc = d.as<CERT_ECC_SIGNATURE>();
        EXPECT_EQ(bytes(ecc.r), r);
        EXPECT_EQ(bytes(ecc.s), s);
        EXPECT_EQ(encode(X509_ECC_SIGNATURE, &ecc), der);
    }
    EXPECT_TRUE(top_bit_seen);
    EVP_PKEY_free(key);
}

TEST(EccSignatures, LeadingZerosGoAndEmptyIntegersFail) {
    BYTE r[] = {0x80};
    BYTE s[] = {0x01, 0x00, 0x00};
    BYTE zero[] = {0x00, 0x00};
    CERT_ECC_SIGNATURE sig{{1, r}, {3, s}};
    const Bytes der = encode(X509_ECC_SIGNATURE, &sig);
    EXPECT_EQ(der, Bytes({0x30, 0x07, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x01}));
    const Decoded d = decode(X509_ECC_SIGNATURE, der);
    EXPECT_EQ(bytes(d.as<CERT_ECC_SIGNATURE>().r), Bytes({0x80}));
    EXPECT_EQ(bytes(d.as<CERT_ECC_SIGNATURE>().s), Bytes({0x01}));
    CERT_ECC_SIGNATURE zeros{{2, zero}, {1, zero}};
    const Decoded z = decode(X509_ECC_SIGNATURE, encode(X509_ECC_SIGNATURE, &zeros));
    EXPECT_EQ(bytes(z.as<CERT_ECC_SIGNATURE>().r), Bytes({0x00}));

    CERT_ECC_SIGNATURE empty{{0, nullptr}, {3, s}};
    DWORD code = 0;
    EXPECT_TRUE(encode(X509_ECC_SIGNATURE, &empty, &code).empty());
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

}  // namespace oid_functions_test
