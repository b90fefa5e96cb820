// Access descriptions, the authority and subject information access lists and the subject directory
// attributes, with their extension objects: exact octets and statuses both ways.
#include "ext_test_util.h"

#include <gtest/gtest.h>

namespace access_test {

using namespace asn1data;

namespace {

// OCSP access method (1.3.6.1.5.5.7.48.1) at the URI "http://o".
const char kOcspAtUri[] = "30 14 06 08 2B 06 01 05 05 07 30 01 86 08 68 74 74 70 3A 2F 2F 6F";
// CA issuers (1.3.6.1.5.5.7.48.2) at an empty directory name: [4] around the Name's own SEQUENCE.
const char kIssuersAtName[] = "30 0E 06 08 2B 06 01 05 05 07 30 02 A4 02 30 00";

TEST(AccessDescription, Encodes) {
    ASN1T_GeneralName uri;
    uri.t = T_GeneralName_uniformResourceIdentifier;
    uri.u.uniformResourceIdentifier = "http://o";
    ASN1T_AccessDescription ad;
    ad.accessMethod = oid("1.3.6.1.5.5.7.48.1");
    Failure f{};
    // a location never filled in has no encoding
    EXPECT_EQ(ad.accessLocation, nullptr);
    EXPECT_EQ(encode<ASN1C_AccessDescription>(ad, nullptr, &f), ASN1_ERR_BAD_VALUE);
    ad.accessLocation = &uri;
    Octets out;
    EXPECT_GT(encode<ASN1C_AccessDescription>(ad, &out), 0);
    EXPECT_EQ(out, FromHex(kOcspAtUri));
    ad.accessLocation = nullptr;
}

TEST(AccessDescription, Decodes) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT location;  // the location's alternative
    } cases[] = {
        {kOcspAtUri, 0, T_GeneralName_uniformResourceIdentifier},
        {kIssuersAtName, 0, T_GeneralName_directoryName},
        {"30 07 06 03 2A 03 04 86 00", 0, T_GeneralName_uniformResourceIdentifier},  // any method is kept
        {"30 05 06 03 2A 03 04", ASN1_ERR_MISSING, 0},  // the identifier alone
        {"30 00", ASN1_ERR_MISSING, 0},
        {"30 09 06 03 2A 03 04 86 00 86 00", ASN1_ERR_TOO_MANY, 0},  // a third element
        {"30 04 86 00 86 00", ASN1_ERR_TAG_MISMATCH, 0},  // no method first
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_AccessDescription ad;
        ASSERT_EQ((decodesAndRewrites<ASN1C_AccessDescription>(c.der, ad, buf)), c.status) << c.der;
        if (c.status) continue;
        ASSERT_NE(ad.accessLocation, nullptr) << c.der;
        EXPECT_EQ(ad.accessLocation->t, c.location) << c.der;
    }
}

TEST(InfoAccess, ListsInInputOrderAndNeverEmpty) {
    const std::string two = "30 26 " + std::string(kOcspAtUri) + " " + kIssuersAtName;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_AuthorityInfoAccessSyntax aia;
    ASSERT_EQ((decodesAndRewrites<ASN1C_AuthorityInfoAccessSyntax>(two.c_str(), aia, buf)), 0);
    ASSERT_EQ(aia.count, 2u);
    EXPECT_EQ(static_cast<ASN1T_AccessDescription *>(aia.head->data)->accessMethod, oid("1.3.6.1.5.5.7.48.1"));
    EXPECT_EQ(static_cast<ASN1T_AccessDescription *>(aia.tail->data)->accessMethod, oid("1.3.6.1.5.5.7.48.2"));
    // the subject's list is a type of its own that behaves alike
    ASN1T_SubjectInfoAccessSyntax sia;
    ASSERT_EQ((decodesAndRewrites<ASN1C_SubjectInfoAccessSyntax>(two.c_str(), sia, buf)), 0);
    EXPECT_EQ(sia.count, 2u);

    Failure f{};
    ASN1T_AuthorityInfoAccessSyntax none;
    EXPECT_EQ(encode<ASN1C_AuthorityInfoAccessSyntax>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    ASN1T_SubjectInfoAccessSyntax noSubject;
    EXPECT_EQ(encode<ASN1C_SubjectInfoAccessSyntax>(noSubject, nullptr, &f), ASN1_ERR_CONSTRAINT);
    ASN1T_AuthorityInfoAccessSyntax empty;
    EXPECT_EQ((decodesAndRewrites<ASN1C_AuthorityInfoAccessSyntax>("30 00", empty, buf, &f)), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    ASN1T_SubjectInfoAccessSyntax emptySubject;
    EXPECT_EQ((decodesAndRewrites<ASN1C_SubjectInfoAccessSyntax>("30 00", emptySubject, buf)), ASN1_ERR_CONSTRAINT);
}

// A registered attribute (cn "a") decodes typed, an unregistered one (1.2.3.4) stays octets; both
// are written back as they came, a SEQUENCE OF around them.
TEST(AttributesSyntax, ResolvesRegisteredValues) {
    const char der[] = "30 1A 30 0C 06 03 55 04 03 31 05 0C 03 61 62 63 30 0A 06 03 2A 03 04 31 03 02 01 07";
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_AttributesSyntax attrs;
    ASSERT_EQ((decodesAndRewrites<ASN1C_AttributesSyntax>(der, attrs, buf)), 0);
    ASSERT_EQ(attrs.count, 2u);
    auto *cn = static_cast<ASN1T_Attribute *>(attrs.head->data);
    auto *other = static_cast<ASN1T_Attribute *>(attrs.tail->data);
    EXPECT_NE(static_cast<Asn1TObject *>(cn->values.head->data)->decoded, nullptr);
    EXPECT_EQ(static_cast<Asn1TObject *>(other->values.head->data)->decoded, nullptr);

    Failure f{};
    ASN1T_AttributesSyntax none;
    EXPECT_EQ(encode<ASN1C_AttributesSyntax>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    ASN1T_AttributesSyntax empty;
    EXPECT_EQ((decodesAndRewrites<ASN1C_AttributesSyntax>("30 00", empty, buf)), ASN1_ERR_CONSTRAINT);
    // a SET OF in place of the SEQUENCE OF is not this type
    ASN1T_AttributesSyntax set;
    EXPECT_EQ((decodesAndRewrites<ASN1C_AttributesSyntax>("31 00", set, buf)), ASN1_ERR_TAG_MISMATCH);
}

TEST(ExtensionObject, AccessValuesRoundTrip) {
    const std::string list = "30 16 " + std::string(kOcspAtUri);
    struct Case {
        const char *id;
        std::string der;
    } cases[] = {
        {"1.3.6.1.5.5.7.1.1", list},
        {"1.3.6.1.5.5.7.1.11", list},
        {"2.5.29.9", "30 0E 30 0C 06 03 55 04 03 31 05 0C 03 61 62 63"},
    };
    for (const Case &c : cases) extensionRoundTrip(c.id, c.der.c_str());
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    EXPECT_NE(dynamic_cast<authorityInfoAccess *>(set->lookupObject(oid("1.3.6.1.5.5.7.1.1"))), nullptr);
    EXPECT_NE(dynamic_cast<subjectInfoAccess *>(set->lookupObject(oid("1.3.6.1.5.5.7.1.11"))), nullptr);
    EXPECT_NE(dynamic_cast<subjectDirectoryAttributes *>(set->lookupObject(oid("2.5.29.9"))), nullptr);
}

}  // namespace

}  // namespace access_test
