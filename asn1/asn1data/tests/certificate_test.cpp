// Certificates, CRLs and attributes: real certificates and CRLs decoded and written back byte for
// byte (the function codecs' tests read the same files to the same octets), the signed part kept as
// received, extension values resolved through the extension set, and the edge cases of the types.
#include "asn1data/certificate.h"
#include "asn1data/crl.h"
#include "asn1data/certext.h"
#include "asn1data/extnobjects.h"
#include "asn1data/dirstrings.h"
#include "class_test_util.h"
#include "display_text.h"
#include "pem_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace certificate_test {

using namespace asn1data;

namespace {

Octets fixture(const std::string &name) { return readFile(std::string(ZT_TEST_VECTORS) + "/" + name); }

// The whole first element inside the SEQUENCE at der[0] (definite lengths).
Octets firstInner(const Octets &der) {
    auto headerAt = [&](size_t at, size_t *len) {
        size_t n = der.at(at + 1), hdr = 2;
        *len = n;
        if (n & 0x80) {
            *len = 0;
            for (size_t i = 0; i < (n & 0x7F); ++i) *len = *len << 8 | der.at(at + 2 + i);
            hdr += n & 0x7F;
        }
        return hdr;
    };
    size_t len = 0;
    size_t at = headerAt(0, &len);
    size_t hdr = headerAt(at, &len);
    return Octets(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + hdr + len));
}

// A SEQUENCE around the given contents (short or two-octet length).
Octets sequenceOf(const Octets &contents) {
    Octets out{0x30};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<ASN1OCTET>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<ASN1OCTET>(contents.size() >> 8));
        out.push_back(static_cast<ASN1OCTET>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// The contents of the SEQUENCE at der[0].
Octets contentsOf(const Octets &der) {
    size_t n = der.at(1), hdr = 2 + ((n & 0x80) ? (n & 0x7F) : 0);
    return Octets(der.begin() + static_cast<long>(hdr), der.end());
}

Octets operator+(Octets a, const Octets &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const Octets &haystack, const Octets &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

const char *const kCertificates[] = {
    "x509/rfc5280-c1-ca-cert.der",
    "x509/rfc5280-c2-ee-cert.der",
    "x509/openssl-rsa-cert.der",
    "x509/openssl-ec-cert.der",
    "x509/openssl-gost2012-256-cert.der",
    "x509/openssl-gost2012-256-xa-cert.der",
    "x509/openssl-gost2012-512-cert.der",
    "x509/rfc9215-256-testparam-cert.der",
    "x509/rfc9215-256-paramseta-cert.der",
    "x509/rfc9215-512-testparam-cert.der",
    "x509/class-rsa-ca-cert.der",
    "x509/class-rsa-ee-cert.der",
    "x509/class-ec-ca-cert.der",
    "x509/class-ec-ee-cert.der",
    "x509/class-gost256-ca-cert.der",
    "x509/class-gost256-ee-cert.der",
    "x509/class-gost512-ca-cert.der",
    "x509/class-gost512-ee-cert.der",
    "gost-certs/gost2001-A-cert.der",
    "gost-certs/gost2012-256-A-cert.der",
    "gost-certs/gost2012-512-A-cert.der",
    "gost-certs/gost2012-512-C-cert.der",
    "x509/ext-rsa-ca-cert.der",
    "x509/ext-rsa-aki-keyid-cert.der",
    "x509/ext-rsa-aki-keyid-issuer-cert.der",
    "x509/ext-rsa-aki-issuer-cert.der",
    "x509/ext-ec-ca-cert.der",
    "x509/ext-ec-aki-keyid-cert.der",
    "x509/ext-ec-aki-keyid-issuer-cert.der",
    "x509/ext-ec-aki-issuer-cert.der",
    "x509/ext-gost256-ca-cert.der",
    "x509/ext-gost256-aki-keyid-cert.der",
    "x509/ext-gost256-aki-keyid-issuer-cert.der",
    "x509/ext-gost256-aki-issuer-cert.der",
    "x509/tolerated-serial-negative-cert.der",
    "x509/tolerated-serial-zero-cert.der",
    "x509/tolerated-serial-31-cert.der",
};

const char *const kCrls[] = {
    "x509/rfc5280-c4-crl.der",
    "x509/rfc9215-256-testparam-crl.der",
    "x509/rfc9215-512-testparam-crl.der",
    "x509/openssl-gost2012-256-crl.der",
    "x509/class-rsa-crl.der",
    "x509/class-ec-crl.der",
    "x509/class-gost256-crl.der",
    "x509/class-gost512-crl.der",
    "x509/ext-rsa-crl.der",
    "x509/ext-ec-crl.der",
    "x509/ext-gost256-crl.der",
};

// The signed part as received, and the whole written back from it unchanged.
void signedRoundTrip(const Octets &der) {
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_SignedOpenType value;
    ASSERT_EQ((decode<ASN1C_SignedOpenType>(in, value)), 0);
    EXPECT_EQ(Octets(value.toBeSigned.data, value.toBeSigned.data + value.toBeSigned.numocts), firstInner(der));
    Octets again;
    ASSERT_GT((encode<ASN1C_SignedOpenType>(value, &again)), 0);
    EXPECT_EQ(again, der);
}

TEST(Certificates, FixturesDecodeAndReencodeByteForByte) {
    for (const char *file : kCertificates) {
        SCOPED_TRACE(file);
        Octets der = fixture(file);
        roundTrip<ASN1C_Certificate, ASN1T_Certificate>(der);
        signedRoundTrip(der);
    }
}

TEST(Crls, FixturesDecodeAndReencodeByteForByte) {
    for (const char *file : kCrls) {
        SCOPED_TRACE(file);
        Octets der = fixture(file);
        roundTrip<ASN1C_CertificateList, ASN1T_CertificateList>(der);
        signedRoundTrip(der);
    }
}

// Texts past 200 characters that other CAs write are read, typed through the policy qualifiers, with
// their whole length; what was read past the limit is not written again (-23), from the value or
// from a deep copy.
TEST(Certificates, LongDisplayTextsAreReadButNotWritten) {
    Octets der = fixture("x509/tolerated-notices-cert.der");
    ASN1BEREncodeBuffer copyHome;
    ASN1T_Certificate copy;
    {
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_Certificate cert;
        ASSERT_EQ((decode<ASN1C_Certificate>(in, cert)), 0);
        std::vector<std::pair<ASN1UINT, size_t>> texts;  // alternative and characters, in order
        const ASN1OBJID policiesId{4, {2, 5, 29, 32}};
        for (Asn1RTDListNode *node = cert.tbsCertificate.extensions.head; node; node = node->next) {
            auto &ext = *static_cast<ASN1T_Extension *>(node->data);
            if (!(ext.extnID == policiesId)) continue;
            ASSERT_NE(ext.extnValueObject.decoded, nullptr);
            auto *policies = static_cast<ASN1T_CertificatePoliciesSyntax *>(ext.extnValueObject.decoded);
            for (Asn1RTDListNode *p = policies->head; p; p = p->next) {
                auto *policy = static_cast<ASN1T_PolicyInformation *>(p->data);
                for (Asn1RTDListNode *q = policy->policyQualifiers.head; q; q = q->next) {
                    auto *info = static_cast<ASN1T_PolicyQualifierInfo *>(q->data);
                    ASSERT_NE(info->qualifier.decoded, nullptr);
                    auto *notice = static_cast<ASN1T_QTUserNotice *>(info->qualifier.decoded);
                    const ASN1T_QTDisplayText &text =
                        notice->m.noticeRefPresent ? notice->noticeRef.organization : notice->explicitText;
                    texts.emplace_back(text.t, displayTextCharacters(text));
                }
            }
        }
        const std::vector<std::pair<ASN1UINT, size_t>> expected = {
            {T_QTDisplayText_utf8String, 201},    {T_QTDisplayText_utf8String, 1000},
            {T_QTDisplayText_bmpString, 201},     {T_QTDisplayText_bmpString, 1000},
            {T_QTDisplayText_visibleString, 201}, {T_QTDisplayText_visibleString, 1000},
            {T_QTDisplayText_ia5String, 201},
        };
        EXPECT_EQ(texts, expected);
        ASN1C_Certificate(copyHome, cert).getCopy(&copy);
        Failure f{};
        EXPECT_EQ((encode<ASN1C_Certificate>(cert, nullptr, &f)), ASN1_ERR_CONSTRAINT);
        EXPECT_EQ(f.path, "pvalue->u.ia5String");  // lists are written last to first: the organization
        EXPECT_EQ(f.value, 201);
    }
    EXPECT_EQ((encode<ASN1C_Certificate>(copy, nullptr)), ASN1_ERR_CONSTRAINT);
}

// The system's CA bundle through the class codecs: every certificate decodes, with each extension
// the set knows typed, and writes back byte for byte, also from a deep copy made after the decode
// buffer is gone.
TEST(CaCertificates, EveryCertificateThroughTheClassCodecs) {
    std::vector<CorpusCertificate> corpus = loadPemCertificates(caCertificatesFolder());
    if (corpus.empty()) GTEST_SKIP() << "no certificates in " << caCertificatesFolder() << " (ca-certificates)";
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    size_t typed = 0;
    for (const CorpusCertificate &cert : corpus) {
        SCOPED_TRACE(cert.name);
        Octets der(cert.der.begin(), cert.der.end());
        roundTrip<ASN1C_Certificate, ASN1T_Certificate>(der);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_Certificate value;
        ASSERT_EQ((decode<ASN1C_Certificate>(in, value)), 0);
        if (!value.tbsCertificate.m.extensionsPresent) continue;
        for (Asn1RTDListNode *node = value.tbsCertificate.extensions.head; node; node = node->next) {
            auto &ext = *static_cast<ASN1T_Extension *>(node->data);
            bool known = set->lookupObject(ext.extnID) != nullptr;
            EXPECT_EQ(ext.extnValueObject.decoded != nullptr, known);
            typed += known;
        }
    }
    EXPECT_GT(typed, corpus.size());
}

TEST(Certificates, RegisteredExtensionValuesAreTypedAndUnregisteredOnesStayOctets) {
    // key identifiers, basic constraints, subjectAltName and certificatePolicies
    Octets der = fixture("x509/openssl-rsa-cert.der");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_Certificate cert;
    ASSERT_EQ((decode<ASN1C_Certificate>(in, cert)), 0);
    ASSERT_TRUE(cert.tbsCertificate.m.extensionsPresent);
    const ASN1OBJID policies{4, {2, 5, 29, 32}};
    const ASN1OBJID altNames{4, {2, 5, 29, 17}};
    const ASN1OBJID subjectKeyId{4, {2, 5, 29, 14}};
    const ASN1OBJID authorityKeyId{4, {2, 5, 29, 35}};
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    int typed = 0;
    const ASN1TDynOctStr *skid = nullptr, *akid = nullptr;
    for (Asn1RTDListNode *node = cert.tbsCertificate.extensions.head; node; node = node->next) {
        auto &ext = *static_cast<ASN1T_Extension *>(node->data);
        // both forms of the value are the octets of extnValue
        EXPECT_EQ(ext.extnValueObject.data, ext.extnValue.data);
        EXPECT_EQ(ext.extnValueObject.numocts, ext.extnValue.numocts);
        // a value is typed exactly when the set has an object for its identifier
        EXPECT_EQ(ext.extnValueObject.decoded != nullptr, set->lookupObject(ext.extnID) != nullptr);
        if (ext.extnID == policies) {
            ASSERT_NE(ext.extnValueObject.decoded, nullptr);
            auto *value = static_cast<ASN1T_CertificatePoliciesSyntax *>(ext.extnValueObject.decoded);
            EXPECT_GE(value->count, 1u);
            ++typed;
        } else if (ext.extnID == altNames) {
            ASSERT_NE(ext.extnValueObject.decoded, nullptr);
            EXPECT_EQ(static_cast<ASN1T_GeneralNames *>(ext.extnValueObject.decoded)->count, 4u);
            ++typed;
        } else if (ext.extnID == subjectKeyId) {
            ASSERT_NE(ext.extnValueObject.decoded, nullptr);
            skid = static_cast<ASN1TDynOctStr *>(ext.extnValueObject.decoded);
            ++typed;
        } else if (ext.extnID == authorityKeyId) {
            ASSERT_NE(ext.extnValueObject.decoded, nullptr);
            auto *value = static_cast<ASN1T_AuthorityKeyIdentifier *>(ext.extnValueObject.decoded);
            EXPECT_TRUE(value->m.keyIdentifierPresent && !value->m.authorityCertIssuerPresent &&
                        !value->m.authorityCertSerialNumberPresent);
            akid = &value->keyIdentifier;
            ++typed;
        }
    }
    EXPECT_EQ(typed, 4);
    // self-signed: the authority's key identifier is the subject's
    ASSERT_TRUE(skid && akid);
    ASSERT_EQ(skid->numocts, 20u);
    EXPECT_EQ(Octets(skid->data, skid->data + 20), Octets(akid->data, akid->data + akid->numocts));
}

// Extension

TEST(Extensions, CriticalFalseIsNeverWritten) {
    struct Case {
        const char *in, *out;
        ASN1BOOL critical;
    } cases[] = {
        {"30 09 06 03 55 1d 13 04 02 30 00", "30 09 06 03 55 1d 13 04 02 30 00", 0},  // absent
        {"30 0c 06 03 55 1d 13 01 01 00 04 02 30 00", "30 09 06 03 55 1d 13 04 02 30 00", 0},  // FALSE given
        {"30 0c 06 03 55 1d 13 01 01 ff 04 02 30 00", "30 0c 06 03 55 1d 13 01 01 ff 04 02 30 00", 1},  // TRUE
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        Octets der = FromHex(c.in);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_Extension ext;
        ASSERT_EQ((decode<ASN1C_Extension>(in, ext)), 0);
        EXPECT_EQ(ext.critical != 0, c.critical != 0);
        Octets again;
        ASSERT_GT((encode<ASN1C_Extension>(ext, &again)), 0);
        EXPECT_EQ(again, FromHex(c.out));
    }
}

TEST(Extensions, RegisteredValueThatIsNotItsTypeFailsUnregisteredOneStaysOctets) {
    // a NULL where certificatePolicies needs a SEQUENCE
    Octets bad = FromHex("30 09 06 03 55 1d 20 04 02 05 00");
    ASN1BERDecodeBuffer in(bad.data(), bad.size());
    ASN1T_Extension ext;
    EXPECT_LT((decode<ASN1C_Extension>(in, ext)), 0);

    Octets other = FromHex("30 09 06 03 55 1d 63 04 02 05 00");
    ASN1BERDecodeBuffer in2(other.data(), other.size());
    ASN1T_Extension ext2;
    ASSERT_EQ((decode<ASN1C_Extension>(in2, ext2)), 0);
    EXPECT_EQ(ext2.extnValueObject.decoded, nullptr);
    Octets again;
    ASSERT_GT((encode<ASN1C_Extension>(ext2, &again)), 0);
    EXPECT_EQ(again, other);
}

TEST(Extensions, InnerLengthPastTheOctetsFails) {
    Octets der = FromHex("30 0a 06 03 55 1d 20 04 03 30 05 30");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_Extension ext;
    EXPECT_LT((decode<ASN1C_Extension>(in, ext)), 0);
}

TEST(Extensions, EmptyListFailsBothWays) {
    Octets der = FromHex("30 00");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_Extensions list;
    Failure f{};
    EXPECT_EQ((decode<ASN1C_Extensions>(in, list, &f)), -23);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);
    ASN1T_Extensions empty;
    EXPECT_EQ((encode<ASN1C_Extensions>(empty, nullptr, &f)), -23);
    EXPECT_EQ(f.path, "pvalue->count");
}

// ---------------------------------------------------------------------------------------------
// TBSCertificate and Certificate

class CertificateValue : public ::testing::Test {
protected:
    Octets der = fixture("x509/class-ec-ee-cert.der");
    ASN1BERDecodeBuffer in{der.data(), der.size()};
    ASN1T_Certificate cert;
    void SetUp() override { ASSERT_EQ((decode<ASN1C_Certificate>(in, cert)), 0); }
    Octets tbs() {
        Octets out;
        EXPECT_GT((encode<ASN1C_TBSCertificate>(cert.tbsCertificate, &out)), 0);
        return out;
    }
};

TEST_F(CertificateValue, VersionIsWrittenWheneverItsBitIsSet) {
    auto &t = cert.tbsCertificate;
    ASSERT_TRUE(t.m.versionPresent);
    EXPECT_EQ(t.version, 2u);
    t.version = 0;  // the default, but its bit is set
    EXPECT_EQ(contentsOf(tbs())[0], 0xA0);
    EXPECT_TRUE(contains(tbs(), FromHex("a0 03 02 01 00")));

    // a v1 certificate: no [0] element, and it reads back with the bit clear
    t.m.versionPresent = 0;
    t.m.extensionsPresent = 0;
    Octets v1 = tbs();
    EXPECT_EQ(contentsOf(v1)[0], 0x02);
    ASN1BERDecodeBuffer back(v1.data(), v1.size());
    ASN1T_TBSCertificate read;
    ASSERT_EQ((decode<ASN1C_TBSCertificate>(back, read)), 0);
    EXPECT_FALSE(read.m.versionPresent || read.m.issuerUniqueIDPresent || read.m.subjectUniqueIDPresent ||
                 read.m.extensionsPresent);
}

TEST_F(CertificateValue, UniqueIdentifiersAreWrittenImplicitlyAndReadBack) {
    auto &t = cert.tbsCertificate;
    static ASN1OCTET bits[] = {0xA5, 0x80};
    t.issuerUniqueID = {9, bits};
    t.subjectUniqueID = {8, bits};
    t.m.issuerUniqueIDPresent = t.m.subjectUniqueIDPresent = 1;
    Octets der2 = tbs();
    EXPECT_TRUE(contains(der2, FromHex("81 03 07 a5 80 82 02 00 a5 a3")));
    ASN1BERDecodeBuffer back(der2.data(), der2.size());
    ASN1T_TBSCertificate read;
    ASSERT_EQ((decode<ASN1C_TBSCertificate>(back, read)), 0);
    EXPECT_TRUE(read.m.issuerUniqueIDPresent && read.m.subjectUniqueIDPresent && read.m.extensionsPresent);
    EXPECT_EQ(read.issuerUniqueID.numbits, 9u);
}

TEST_F(CertificateValue, SurplusAndMissingElementsFail) {
    Octets tbsDer = tbs();
    Octets surplus = sequenceOf(contentsOf(tbsDer) + FromHex("05 00"));
    ASN1BERDecodeBuffer in1(surplus.data(), surplus.size());
    ASN1T_TBSCertificate t1;
    EXPECT_EQ((decode<ASN1C_TBSCertificate>(in1, t1)), -10);

    // a certificate without its signature
    Octets algorithm;
    ASSERT_GT((encode<ASN1C_AlgorithmIdentifier>(cert.signatureAlgorithm, &algorithm)), 0);
    Octets unsignedCert = sequenceOf(tbsDer + algorithm);
    ASN1BERDecodeBuffer in2(unsignedCert.data(), unsignedCert.size());
    ASN1T_Certificate c2;
    EXPECT_EQ((decode<ASN1C_Certificate>(in2, c2)), -8);
    ASN1BERDecodeBuffer in3(unsignedCert.data(), unsignedCert.size());
    ASN1T_SignedOpenType s3;
    EXPECT_EQ((decode<ASN1C_SignedOpenType>(in3, s3)), -8);
}

TEST(SignedOpenTypes, SignedPartThatIsNotDerIsKeptAsReceived) {
    Octets der = FromHex("30 10 30 81 03 02 01 05 30 04 06 02 2a 03 03 02 00 ff");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_SignedOpenType value;
    ASSERT_EQ((decode<ASN1C_SignedOpenType>(in, value)), 0);
    EXPECT_EQ(Octets(value.toBeSigned.data, value.toBeSigned.data + value.toBeSigned.numocts),
              FromHex("30 81 03 02 01 05"));
    Octets again;
    ASSERT_GT((encode<ASN1C_SignedOpenType>(value, &again)), 0);
    EXPECT_EQ(again, der);
}

// ---------------------------------------------------------------------------------------------
// TBSCertList

class CrlValue : public ::testing::Test {
protected:
    Octets der = fixture("x509/class-rsa-crl.der");  // v2, nextUpdate, one entry, CRL extensions
    ASN1BERDecodeBuffer in{der.data(), der.size()};
    ASN1T_CertificateList crl;
    void SetUp() override { ASSERT_EQ((decode<ASN1C_CertificateList>(in, crl)), 0); }

    Octets tbs(int expected = 0) {
        Octets out;
        Failure f{};
        int len = encode<ASN1C_TBSCertList>(crl.tbsCertList, &out, &f);
        if (expected) {
            EXPECT_EQ(len, expected);
        }
        return out;
    }
    ASN1T_TBSCertList readBack(ASN1BERDecodeBuffer &buf) {
        ASN1T_TBSCertList read;
        EXPECT_EQ((decode<ASN1C_TBSCertList>(buf, read)), 0);
        return read;
    }
};

TEST_F(CrlValue, VersionIsAPlainInteger) {
    auto &t = crl.tbsCertList;
    ASSERT_TRUE(t.m.versionPresent && t.m.nextUpdatePresent && t.m.revokedCertificatesPresent &&
                t.m.crlExtensionsPresent);
    EXPECT_EQ(t.version, 1u);
    Octets v2 = contentsOf(tbs());
    EXPECT_EQ(Octets(v2.begin(), v2.begin() + 3), FromHex("02 01 01"));

    t.m.versionPresent = 0;
    Octets v1 = tbs();
    EXPECT_EQ(contentsOf(v1)[0], 0x30);
    ASN1BERDecodeBuffer back(v1.data(), v1.size());
    EXPECT_FALSE(readBack(back).m.versionPresent);
}

TEST_F(CrlValue, WithoutNextUpdateTheNextElementIsReadFromTheSamePlace) {
    auto &t = crl.tbsCertList;
    t.m.nextUpdatePresent = 0;
    // the revoked list follows thisUpdate
    Octets noNext = tbs();
    ASN1BERDecodeBuffer in1(noNext.data(), noNext.size());
    ASN1T_TBSCertList r1 = readBack(in1);
    EXPECT_FALSE(r1.m.nextUpdatePresent);
    EXPECT_TRUE(r1.m.revokedCertificatesPresent && r1.m.crlExtensionsPresent);
    EXPECT_EQ(r1.revokedCertificates.count, 1u);

    // the [0] extensions follow thisUpdate
    t.m.revokedCertificatesPresent = 0;
    Octets extsNext = tbs();
    ASN1BERDecodeBuffer in2(extsNext.data(), extsNext.size());
    ASN1T_TBSCertList r2 = readBack(in2);
    EXPECT_FALSE(r2.m.nextUpdatePresent || r2.m.revokedCertificatesPresent);
    EXPECT_TRUE(r2.m.crlExtensionsPresent);

    // nothing follows thisUpdate
    t.m.crlExtensionsPresent = 0;
    Octets bare = tbs();
    ASN1BERDecodeBuffer in3(bare.data(), bare.size());
    ASN1T_TBSCertList r3 = readBack(in3);
    EXPECT_FALSE(r3.m.nextUpdatePresent || r3.m.revokedCertificatesPresent || r3.m.crlExtensionsPresent);
    Octets again;
    ASSERT_GT((encode<ASN1C_TBSCertList>(r3, &again)), 0);
    EXPECT_EQ(again, bare);
}

TEST_F(CrlValue, EmptyRevokedListIsWrittenAndEmptyEntryExtensionsAreRefused) {
    auto &t = crl.tbsCertList;
    auto *entry = static_cast<ASN1T_TBSCertList_revokedCertificates_element *>(t.revokedCertificates.head->data);
    ASSERT_TRUE(entry->m.crlEntryExtensionsPresent);
    ASN1T_Extensions none;
    ASN1T_Extensions kept = entry->crlEntryExtensions;
    entry->crlEntryExtensions = none;
    Failure f{};
    Octets out;
    EXPECT_EQ((encode<ASN1C_TBSCertList>(t, &out, &f)), -23);
    EXPECT_EQ(f.path, "pvalue->count");
    entry->crlEntryExtensions = kept;

    ASN1T__SeqOfTBSCertList_revokedCertificates_element emptyList;
    t.revokedCertificates = emptyList;
    t.m.nextUpdatePresent = 0;
    Octets withEmpty = tbs();
    EXPECT_TRUE(contains(withEmpty, FromHex("30 00 a0")));
    ASN1BERDecodeBuffer back(withEmpty.data(), withEmpty.size());
    ASN1T_TBSCertList read = readBack(back);
    EXPECT_TRUE(read.m.revokedCertificatesPresent);
    EXPECT_EQ(read.revokedCertificates.count, 0u);
}

TEST_F(CrlValue, SurplusElementFails) {
    Octets surplus = sequenceOf(contentsOf(tbs()) + FromHex("05 00"));
    ASN1BERDecodeBuffer back(surplus.data(), surplus.size());
    ASN1T_TBSCertList read;
    EXPECT_EQ((decode<ASN1C_TBSCertList>(back, read)), -10);
}

// ---------------------------------------------------------------------------------------------
// Attribute

// commonName (registered) with the values "B" and "A" as UTF8Strings, in that order
const char *const kTwoNames = "30 0d 06 03 55 04 03 31 06 0c 01 42 0c 01 41";
const char *const kTwoNamesSorted = "30 0d 06 03 55 04 03 31 06 0c 01 41 0c 01 42";
// an unregistered type with the same values
const char *const kUnregistered = "30 0d 06 03 2a 03 04 31 06 0c 01 42 0c 01 41";

TEST(Attributes, RegisteredValuesAreTypedAndWrittenInDerOrder) {
    Octets der = FromHex(kTwoNames);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_Attribute attr;
    ASSERT_EQ((decode<ASN1C_Attribute>(in, attr)), 0);
    ASSERT_EQ(attr.values.count, 2u);
    const char *texts[] = {"B", "A"};
    int i = 0;
    for (Asn1RTDListNode *node = attr.values.head; node; node = node->next, ++i) {
        auto *value = static_cast<ASN1T__commonName_Type *>(static_cast<Asn1TObject *>(node->data)->decoded);
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(value->t, static_cast<ASN1UINT>(T__commonName_Type_utf8String));
        EXPECT_STREQ(value->u.utf8String, texts[i]);
    }
    // a copy has its own typed values, from which it is written
    ASN1BEREncodeBuffer home;
    ASN1T_Attribute copy;
    ASN1C_Attribute(home, attr).getCopy(&copy);

    Octets again;
    ASSERT_GT((encode<ASN1C_Attribute>(attr, &again)), 0);
    EXPECT_EQ(again, FromHex(kTwoNamesSorted));
    auto *first = static_cast<Asn1TObject *>(copy.values.head->data);
    ASSERT_NE(first->decoded, nullptr);
    EXPECT_NE(first->decoded, static_cast<Asn1TObject *>(attr.values.head->data)->decoded);
    Octets copied;
    ASSERT_GT((encode<ASN1C_Attribute>(copy, &copied)), 0);
    EXPECT_EQ(copied, FromHex(kTwoNamesSorted));
}

TEST(Attributes, UnregisteredValuesStayOpenTypes) {
    Octets der = FromHex(kUnregistered);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_Attribute attr;
    ASSERT_EQ((decode<ASN1C_Attribute>(in, attr)), 0);
    for (Asn1RTDListNode *node = attr.values.head; node; node = node->next)
        EXPECT_EQ(static_cast<Asn1TObject *>(node->data)->decoded, nullptr);
    ASN1BEREncodeBuffer home;
    ASN1T_Attribute copy;
    ASN1C_Attribute(home, attr).getCopy(&copy);
    for (Asn1RTDListNode *node = copy.values.head; node; node = node->next)
        EXPECT_EQ(static_cast<Asn1TObject *>(node->data)->decoded, nullptr);
    Octets again;
    ASSERT_GT((encode<ASN1C_Attribute>(copy, &again)), 0);
    EXPECT_EQ(again, FromHex("30 0d 06 03 2a 03 04 31 06 0c 01 41 0c 01 42"));  // DER order
}

TEST(Attributes, CopyOfRegisteredValuesWithoutTypedValuesHasOpenTypesOnly) {
    ASN1T_Attribute attr;
    attr.type = ASN1OBJID{4, {2, 5, 4, 3}};
    static ASN1OCTET value[] = {0x0c, 0x01, 0x41};
    Asn1TObject element{};
    element.numocts = sizeof value;
    element.data = value;
    ASN1BEREncodeBuffer home;
    rtDListAppend(home.getCtxtPtr(), &attr.values, &element);
    ASN1T_Attribute copy;
    ASN1C_Attribute(home, attr).getCopy(&copy);
    auto *copied = static_cast<Asn1TObject *>(copy.values.head->data);
    EXPECT_EQ(copied->decoded, nullptr);
    EXPECT_EQ(Octets(copied->data, copied->data + copied->numocts), Octets(value, value + sizeof value));
}

TEST(Attributes, EmptyValueSetFailsBothWays) {
    Octets der = FromHex("30 07 06 03 55 04 03 31 00");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_Attribute attr;
    Failure f{};
    EXPECT_EQ((decode<ASN1C_Attribute>(in, attr, &f)), -23);
    EXPECT_EQ(f.path, "pvalue->count");
    ASN1T_Attribute empty;
    empty.type = ASN1OBJID{4, {2, 5, 4, 3}};
    EXPECT_EQ((encode<ASN1C_Attribute>(empty, nullptr, &f)), -23);
    EXPECT_EQ(f.path, "pvalue->count");
}

// ---- extensions typed through the extension set (fixtures of make-extension-fixtures.sh)

// The typed value of the extension id among exts, or null.
void *typedExtension(const ASN1T_Extensions &exts, const char *id) {
    ASN1TObjId oid;
    EXPECT_EQ(rtStrToOid(id, &oid), 0);
    for (Asn1RTDListNode *node = exts.head; node; node = node->next) {
        auto &ext = *static_cast<ASN1T_Extension *>(node->data);
        if (ext.extnID == oid) {
            EXPECT_NE(ext.extnValueObject.decoded, nullptr) << id;
            return ext.extnValueObject.decoded;
        }
    }
    return nullptr;
}

TEST(Certificates, ExtensionValuesFromOpenSslAreTyped) {
    for (const char *kind : {"rsa", "ec", "gost256"}) {
        SCOPED_TRACE(kind);
        std::string base = std::string("x509/ext-") + kind;
        Octets ca = fixture(base + "-ca-cert.der");
        ASN1BERDecodeBuffer caIn(ca.data(), ca.size());
        ASN1T_Certificate caCert;
        ASSERT_EQ((decode<ASN1C_Certificate>(caIn, caCert)), 0);
        auto *caKeyId = static_cast<ASN1TDynOctStr *>(typedExtension(caCert.tbsCertificate.extensions, "2.5.29.14"));
        ASSERT_NE(caKeyId, nullptr);
        auto *caUsage = static_cast<ASN1T_KeyUsage *>(typedExtension(caCert.tbsCertificate.extensions, "2.5.29.15"));
        ASSERT_NE(caUsage, nullptr);
        EXPECT_EQ(caUsage->numbits, 7u);  // keyCertSign, cRLSign
        EXPECT_EQ(caUsage->data[0], 0x06);

        // key id: every usage bit, the purposes, both usage-period times
        Octets der = fixture(base + "-aki-keyid-cert.der");
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_Certificate cert;
        ASSERT_EQ((decode<ASN1C_Certificate>(in, cert)), 0);
        const ASN1T_Extensions &exts = cert.tbsCertificate.extensions;
        auto *aki = static_cast<ASN1T_AuthorityKeyIdentifier *>(typedExtension(exts, "2.5.29.35"));
        ASSERT_NE(aki, nullptr);
        EXPECT_TRUE(aki->m.keyIdentifierPresent && !aki->m.authorityCertIssuerPresent &&
                    !aki->m.authorityCertSerialNumberPresent);
        EXPECT_EQ(Octets(aki->keyIdentifier.data, aki->keyIdentifier.data + aki->keyIdentifier.numocts),
                  Octets(caKeyId->data, caKeyId->data + caKeyId->numocts));
        auto *usage = static_cast<ASN1T_KeyUsage *>(typedExtension(exts, "2.5.29.15"));
        ASSERT_NE(usage, nullptr);
        EXPECT_EQ(usage->numbits, 9u);
        EXPECT_EQ(usage->data[0], 0xFF);
        EXPECT_EQ(usage->data[1], 0x80);
        auto *purposes = static_cast<ASN1T__extKeyUsage_ExtnType *>(typedExtension(exts, "2.5.29.37"));
        ASSERT_NE(purposes, nullptr);
        ASSERT_EQ(purposes->n, 8u);
        ASN1TObjId gostPurpose;
        ASSERT_EQ(rtStrToOid("1.2.643.2.2.34.6", &gostPurpose), 0);
        EXPECT_EQ(purposes->elem[6], gostPurpose);
        auto *period = static_cast<ASN1T_PrivateKeyUsagePeriod *>(typedExtension(exts, "2.5.29.16"));
        ASSERT_NE(period, nullptr);
        ASSERT_TRUE(period->m.notBeforePresent && period->m.notAfterPresent);
        EXPECT_STREQ(period->notBefore, "20240101000000Z");
        EXPECT_STREQ(period->notAfter, "20250101000000Z");

        // key id, issuer and serial; one usage-period time
        Octets der2 = fixture(base + "-aki-keyid-issuer-cert.der");
        ASN1BERDecodeBuffer in2(der2.data(), der2.size());
        ASN1T_Certificate cert2;
        ASSERT_EQ((decode<ASN1C_Certificate>(in2, cert2)), 0);
        aki = static_cast<ASN1T_AuthorityKeyIdentifier *>(typedExtension(cert2.tbsCertificate.extensions, "2.5.29.35"));
        ASSERT_NE(aki, nullptr);
        EXPECT_TRUE(aki->m.keyIdentifierPresent && aki->m.authorityCertIssuerPresent &&
                    aki->m.authorityCertSerialNumberPresent);
        ASSERT_EQ(aki->authorityCertIssuer.count, 1u);
        EXPECT_STREQ(aki->authorityCertSerialNumber, "0x7e02");
        period =
            static_cast<ASN1T_PrivateKeyUsagePeriod *>(typedExtension(cert2.tbsCertificate.extensions, "2.5.29.16"));
        ASSERT_NE(period, nullptr);
        EXPECT_FALSE(period->m.notBeforePresent);
        EXPECT_STREQ(period->notAfter, "20260630235959Z");

        // issuer and serial only
        Octets der3 = fixture(base + "-aki-issuer-cert.der");
        ASN1BERDecodeBuffer in3(der3.data(), der3.size());
        ASN1T_Certificate cert3;
        ASSERT_EQ((decode<ASN1C_Certificate>(in3, cert3)), 0);
        aki = static_cast<ASN1T_AuthorityKeyIdentifier *>(typedExtension(cert3.tbsCertificate.extensions, "2.5.29.35"));
        ASSERT_NE(aki, nullptr);
        EXPECT_TRUE(!aki->m.keyIdentifierPresent && aki->m.authorityCertIssuerPresent &&
                    aki->m.authorityCertSerialNumberPresent);
    }
}

TEST(Crls, ReasonsHoldInvalidityDateAndNumberFromOpenSslAreTyped) {
    for (const char *kind : {"rsa", "ec", "gost256"}) {
        SCOPED_TRACE(kind);
        Octets der = fixture(std::string("x509/ext-") + kind + "-crl.der");
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_CertificateList crl;
        ASSERT_EQ((decode<ASN1C_CertificateList>(in, crl)), 0);
        const ASN1T_TBSCertList &tbs = crl.tbsCertList;
        auto *number = static_cast<const char **>(typedExtension(tbs.crlExtensions, "2.5.29.20"));
        ASSERT_NE(number, nullptr);
        EXPECT_STREQ(*number, "0x0102030405060708090a0b0c0d0e0f1011121314");
        std::vector<ASN1ENUM> reasons;
        int holds = 0, dates = 0;
        for (Asn1RTDListNode *node = tbs.revokedCertificates.head; node; node = node->next) {
            auto &entry = *static_cast<ASN1T_TBSCertList_revokedCertificates_element *>(node->data);
            ASSERT_TRUE(entry.m.crlEntryExtensionsPresent);
            if (auto *reason = static_cast<ASN1ENUM *>(typedExtension(entry.crlEntryExtensions, "2.5.29.21")))
                reasons.push_back(*reason);
            for (Asn1RTDListNode *e = entry.crlEntryExtensions.head; e; e = e->next) {
                auto &ext = *static_cast<ASN1T_Extension *>(e->data);
                if (ext.extnID == id_ce_instructionCode) {
                    ASN1TObjId callIssuer;
                    ASSERT_EQ(rtStrToOid("1.2.840.10040.2.2", &callIssuer), 0);
                    EXPECT_EQ(*static_cast<ASN1TObjId *>(ext.extnValueObject.decoded), callIssuer);
                    ++holds;
                } else if (ext.extnID == id_ce_invalidityDate) {
                    EXPECT_STREQ(*static_cast<const char **>(ext.extnValueObject.decoded), "20240101120000Z");
                    ++dates;
                }
            }
        }
        // every reason openssl ca offers, then certificateHold for the hold and keyCompromise for the date
        EXPECT_EQ(reasons, (std::vector<ASN1ENUM>{0, 1, 2, 3, 4, 5, 6, 8, 6, 1}));
        EXPECT_EQ(holds, 1);
        EXPECT_EQ(dates, 1);
    }
}

}  // namespace

}  // namespace certificate_test
