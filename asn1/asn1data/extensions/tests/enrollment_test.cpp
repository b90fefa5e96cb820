// Enrollment types: the certificate-template value with and without its minor version, the 32-bit
// version range, and BMP name-value pairs; requests made by OpenSSL whose extension request resolves
// typed and whose certificate-template extension decodes and is written again the CryptoAPI way.
#include "asn1data/certificate.h"
#include "asn1data/crl.h"
#include "asn1data/enrollment.h"
#include "asn1data/extnobjects.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

namespace enrollment_test {

using namespace asn1data;

namespace {

// templateID 1.2.3
const char *kTemplateId = "06 02 2A 03 ";

Octets withId(const std::string &header, const std::string &versions) {
    return FromHex((header + kTemplateId + versions).c_str());
}

// The certificate-template extension as the CryptoAPI layer writes it: a default-constructed value
// filled member by member, encoded through the control class over an encode buffer.
Octets encodeTemplate(const char *oid, ASN1UINT major, const ASN1UINT *minor, int *status) {
    ASN1T_CertificateTemplate value;
    EXPECT_EQ(rtStrToOid(oid, &value.templateID), 0);
    value.templateMajorVersion = major;
    if (minor) {
        value.templateMinorVersion = *minor;
        value.m.templateMinorVersionPresent = 1;
    }
    ASN1BEREncodeBuffer buf;
    ASN1C_CertificateTemplate control(buf, value);
    *status = control.Encode();
    return *status > 0 ? Octets(buf.getMsgPtr(), buf.getMsgPtr() + *status) : Octets{};
}

TEST(CertificateTemplate, VersionsAsWritten) {
    const ASN1UINT zero = 0, seven = 7;
    struct Case {
        const char *what;
        ASN1UINT major;
        const ASN1UINT *minor;
        Octets der;
    } cases[] = {
        {"major version only", 100, nullptr, withId("30 07 ", "02 01 64")},
        {"minor version 0 is written", 100, &zero, withId("30 0A ", "02 01 64 02 01 00")},
        {"highest major version", 4294967295u, &seven, withId("30 0E ", "02 05 00 FF FF FF FF 02 01 07")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        EXPECT_EQ(encodeTemplate("1.2.3", c.major, c.minor, &status), c.der);
        EXPECT_EQ(status, static_cast<int>(c.der.size()));
        checkedRoundTrip<ASN1C_CertificateTemplate, ASN1T_CertificateTemplate>(
            c.der, [&](ASN1T_CertificateTemplate &t) {
                EXPECT_EQ(t.templateMajorVersion, c.major);
                EXPECT_EQ(t.m.templateMinorVersionPresent, c.minor ? 1u : 0u);
                if (c.minor) {
                    EXPECT_EQ(t.templateMinorVersion, *c.minor);
                }
            });
    }
}

TEST(CertificateTemplate, DecodingStatuses) {
    struct Case {
        const char *what;
        Octets der;
        int status;
        ASN1UINT major;
    } cases[] = {
        {"a negative encoding reads as unsigned", withId("30 07 ", "02 01 FF"), 0, 255},
        {"six content octets", withId("30 0C ", "02 06 00 00 00 00 00 01"), -33, 0},
        {"five content octets, the first not zero", withId("30 0B ", "02 05 01 00 00 00 00"), -33, 0},
        {"no major version", FromHex("30 04 06 02 2A 03"), -8, 0},
        {"a fourth element", withId("30 0C ", "02 01 01 02 01 02 05 00"), -10, 0},
        {"the minor version is no INTEGER", withId("30 09 ", "02 01 01 05 00"), -10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.der.data(), c.der.size());
        ASN1T_CertificateTemplate value;
        ASSERT_EQ(decode<ASN1C_CertificateTemplate>(in, value), c.status);
        if (c.status == 0) {
            EXPECT_EQ(value.templateMajorVersion, c.major);
        }
    }
}

TEST(EnrollmentNameValuePair, BmpStrings) {
    ASN1T_EnrollmentNameValuePair empty;
    Octets out;
    ASSERT_GT(encode<ASN1C_EnrollmentNameValuePair>(empty, &out), 0);
    EXPECT_EQ(out, FromHex("30 04 1E 00 1E 00"));

    Octets pair = FromHex("30 0A 1E 02 00 61 1E 04 04 10 00 62");  // "a" and "Аb"
    checkedRoundTrip<ASN1C_EnrollmentNameValuePair, ASN1T_EnrollmentNameValuePair>(
        pair, [](ASN1T_EnrollmentNameValuePair &p) {
            ASSERT_EQ(p.name.nchars, 1u);
            EXPECT_EQ(p.name.data[0], 0x61);
            ASSERT_EQ(p.value.nchars, 2u);
            EXPECT_EQ(p.value.data[0], 0x0410);
        });

    Octets third = FromHex("30 06 1E 00 1E 00 1E 00");
    ASN1BERDecodeBuffer in(third.data(), third.size());
    ASN1T_EnrollmentNameValuePair value;
    EXPECT_EQ(decode<ASN1C_EnrollmentNameValuePair>(in, value), -10);
}

Octets fixture(const std::string &name) { return readFile(std::string(ZT_TEST_VECTORS) + "/enrollment/" + name); }

// The attributes of a PKCS#10 request: CertificationRequest { info { version, subject, key, [0] attributes } }.
std::vector<Octets> requestAttributes(const Octets &der) {
    size_t pos = elementAt(der, 0).header;  // CertificationRequestInfo
    pos += elementAt(der, pos).header;
    for (int skip = 0; skip < 3; ++skip) pos = elementAt(der, pos).end(pos);  // version, subject, key
    EXPECT_EQ(der.at(pos), 0xA0);
    size_t end = elementAt(der, pos).end(pos);
    std::vector<Octets> out;
    for (pos += elementAt(der, pos).header; pos < end; pos = elementAt(der, pos).end(pos))
        out.emplace_back(der.begin() + pos, der.begin() + elementAt(der, pos).end(pos));
    return out;
}

// Checks each extension of an extension request: a registered one typed, any other kept as octets;
// hands the certificate-template extension's octets back.
Octets checkExtensionRequest(ASN1T_Attribute &attr) {
    Octets templateOctets;
    ASN1TObjId templateExtension;
    EXPECT_EQ(rtStrToOid("1.3.6.1.4.1.311.21.7", &templateExtension), 0);
    EXPECT_EQ(attr.values.count, 1u);
    auto *value = static_cast<Asn1TObject *>(attr.values.head->data);
    auto *extensions = static_cast<ASN1T_Extensions *>(value->decoded);
    if (!extensions) {
        ADD_FAILURE() << "the extension request is not typed";
        return templateOctets;
    }
    EXPECT_EQ(extensions->count, 5u);
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    int typed = 0;
    for (Asn1RTDListNode *node = extensions->head; node; node = node->next) {
        auto *ext = static_cast<ASN1T_Extension *>(node->data);
        bool registered = set->lookupObject(ext->extnID) != nullptr;
        EXPECT_EQ(ext->extnValueObject.decoded != nullptr, registered);
        typed += registered;
        if (ext->extnID == templateExtension) {
            EXPECT_FALSE(registered);
            templateOctets.assign(ext->extnValue.data, ext->extnValue.data + ext->extnValue.numocts);
        }
    }
    EXPECT_EQ(typed, 4) << "alternative names, key usage, extended key usage and basic constraints are typed";
    return templateOctets;
}

TEST(EnrollmentRequests, ExtensionRequestsResolveAndTheTemplateIsWrittenAgain) {
    for (const char *file : {"request-rsa.der", "request-p256.der", "request-gost2012.der"}) {
        SCOPED_TRACE(file);
        std::vector<Octets> attributes = requestAttributes(fixture(file));
        ASSERT_EQ(attributes.size(), 1u);
        Octets templateOctets;
        checkedRoundTrip<ASN1C_Attribute, ASN1T_Attribute>(
            attributes[0], [&](ASN1T_Attribute &attr) { templateOctets = checkExtensionRequest(attr); });
        const ASN1UINT minor = 3;
        checkedRoundTrip<ASN1C_CertificateTemplate, ASN1T_CertificateTemplate>(
            templateOctets, [&](ASN1T_CertificateTemplate &t) {
                ASN1TObjId expected;
                ASSERT_EQ(rtStrToOid("1.3.6.1.4.1.311.21.8.1", &expected), 0);
                EXPECT_TRUE(t.templateID == expected);
                EXPECT_EQ(t.templateMajorVersion, 100u);
                EXPECT_EQ(t.m.templateMinorVersionPresent, 1u);
                EXPECT_EQ(t.templateMinorVersion, minor);
            });
        int status = 0;
        EXPECT_EQ(encodeTemplate("1.3.6.1.4.1.311.21.8.1", 100, &minor, &status), templateOctets);
    }
}

TEST(EnrollmentRequests, HandBuiltAttributeAndPair) {
    checkedRoundTrip<ASN1C_Attribute, ASN1T_Attribute>(
        fixture("ms-cert-extensions-attr.der"), [](ASN1T_Attribute &attr) {
            auto *extensions =
                static_cast<ASN1T_Extensions *>(static_cast<Asn1TObject *>(attr.values.head->data)->decoded);
            ASSERT_NE(extensions, nullptr) << "msCertExtensions holds Extensions";
            EXPECT_EQ(extensions->count, 1u);
        });
    checkedRoundTrip<ASN1C_EnrollmentNameValuePair, ASN1T_EnrollmentNameValuePair>(
        fixture("enrollment-name-value-pair.der"), [](ASN1T_EnrollmentNameValuePair &p) {
            EXPECT_EQ(p.name.nchars, 19u);
            EXPECT_EQ(p.value.nchars, 4u);
        });
}

}  // namespace

}  // namespace enrollment_test
