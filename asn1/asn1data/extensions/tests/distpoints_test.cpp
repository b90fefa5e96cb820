// CRL distribution points, issuing distribution points, freshest CRL and delta-CRL indicator, with
// their extension objects: exact octets and statuses both ways.
#include "ext_test_util.h"

#include <gtest/gtest.h>

namespace distpoints_test {

using namespace asn1data;

namespace {

// One distribution point with fullName = URI "ab": the outer [0] is the explicit wrapper around the
// CHOICE, the inner [0] the implicitly tagged name list.
const char kUriPoint[] = "30 08 A0 06 A0 04 86 02 61 62";

TEST(DistributionPoint, Decodes) {
    struct Case {
        const char *der;
        int status;
        unsigned bits;  // presence bits
        ASN1UINT selector;
    } cases[] = {
        {kUriPoint, 0, 1, T_DistributionPointName_fullName},
        {"30 00", 0, 0, 0},
        {"30 04 81 02 05 60", 0, 2, 0},  // reasons only
        {"30 05 81 03 07 60 80", 0, 2, 0},  // nine bits
        {"30 06 81 04 00 60 80 00", ASN1_ERR_STRING_OVERFLOW, 0, 0},  // 24 bits
        {"30 04 81 02 08 00", ASN1_ERR_BAD_ELEMENT, 0, 0},
        {"30 06 A2 04 86 02 61 62", 0, 4, 0},  // CRL issuer only
        // relative name cn=a, a SET of its own under [1]
        {"30 0E A0 0C A1 0A 30 08 06 03 55 04 03 0C 01 61", 0, 1, T_DistributionPointName_nameRelativeToCRLIssuer},
        {"30 04 A0 02 A1 00", ASN1_ERR_CONSTRAINT, 0, 0},  // an empty relative name
        {"30 04 A0 02 A0 00", 0, 1, T_DistributionPointName_fullName},  // an empty full name
        {"30 04 A0 02 A2 00", ASN1_ERR_BAD_CHOICE, 0, 0},
        {"30 08 81 02 05 60 A0 02 A0 00", ASN1_ERR_TOO_MANY, 0, 0},  // out of order
        {"30 02 83 00", ASN1_ERR_TOO_MANY, 0, 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_DistributionPoint dp;
        ASSERT_EQ((decodesAndRewrites<ASN1C_DistributionPoint>(c.der, dp, buf)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(dp.m.distributionPointPresent, (c.bits & 1) != 0) << c.der;
        EXPECT_EQ(dp.m.reasonsPresent, (c.bits & 2) != 0) << c.der;
        EXPECT_EQ(dp.m.cRLIssuerPresent, (c.bits & 4) != 0) << c.der;
        if (c.bits & 1) {
            EXPECT_EQ(dp.distributionPoint.t, c.selector) << c.der;
        }
    }
}

TEST(DistributionPoint, Encodes) {
    ASN1BEREncodeBuffer heap;
    ASN1CTXT *ctxt = heap.getCtxtPtr();
    ASN1T_GeneralName uri;
    uri.t = T_GeneralName_uniformResourceIdentifier;
    uri.u.uniformResourceIdentifier = "ab";
    ASN1T_GeneralNames names;
    ASSERT_NE(rtDListAppend(ctxt, &names, &uri), nullptr);

    ASN1T_DistributionPoint dp;
    Octets out;
    EXPECT_GT(encode<ASN1C_DistributionPoint>(dp, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));

    dp.m.distributionPointPresent = 1;
    dp.distributionPoint.t = T_DistributionPointName_fullName;
    dp.distributionPoint.u.fullName = &names;
    EXPECT_GT(encode<ASN1C_DistributionPoint>(dp, &out), 0);
    EXPECT_EQ(out, FromHex(kUriPoint));

    dp.m.reasonsPresent = 1;  // the octets as held, no trimming
    dp.reasons.numbits = 9;
    dp.reasons.data[0] = 0x60;
    dp.reasons.data[1] = 0x80;
    EXPECT_GT(encode<ASN1C_DistributionPoint>(dp, &out), 0);
    EXPECT_EQ(out, FromHex("30 0D A0 06 A0 04 86 02 61 62 81 03 07 60 80"));

    dp.distributionPoint.t = 3;
    EXPECT_EQ(encode<ASN1C_DistributionPoint>(dp, nullptr), ASN1_ERR_BAD_CHOICE);
    dp.distributionPoint.t = 0;
    rtDListInit(&names);  // the node goes with the heap
}

TEST(CRLDistPoints, EmptyRefusedAndFreshestWritesTheSame) {
    ASN1T_CRLDistPointsSyntax none;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_CRLDistPointsSyntax>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(encode<ASN1C_FreshestCRL>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    for (const char *der : {"30 00"}) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_CRLDistPointsSyntax value;
        EXPECT_EQ((decodesAndRewrites<ASN1C_CRLDistPointsSyntax>(der, value, buf)), ASN1_ERR_CONSTRAINT);
        EXPECT_EQ((decodesAndRewrites<ASN1C_FreshestCRL>(der, value, buf)), ASN1_ERR_CONSTRAINT);
    }
    const char two[] = "30 0E 30 08 A0 06 A0 04 86 02 61 62 30 02 30 00";
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_CRLDistPointsSyntax value;
    ASSERT_EQ((decodesAndRewrites<ASN1C_CRLDistPointsSyntax>(two, value, buf)), ASN1_ERR_TOO_MANY);
    const char pair[] = "30 0C 30 08 A0 06 A0 04 86 02 61 62 30 00";
    ASSERT_EQ((decodesAndRewrites<ASN1C_CRLDistPointsSyntax>(pair, value, buf)), 0);
    EXPECT_EQ(value.count, 2u);
    Octets a, b;
    ASSERT_GT(encode<ASN1C_CRLDistPointsSyntax>(value, &a), 0);
    ASSERT_GT(encode<ASN1C_FreshestCRL>(value, &b), 0);
    EXPECT_EQ(a, b);
}

TEST(IssuingDistributionPoint, BothWays) {
    struct Case {
        const char *der;
        int status;
        ASN1BOOL user, ca, indirect, attribute;
    } cases[] = {
        {"30 00", 0, 0, 0, 0, 0},
        {"30 03 82 01 FF", 0, 0, 1, 0, 0},
        {"30 03 81 01 FF", 0, 1, 0, 0, 0},
        {"30 03 84 01 FF", 0, 0, 0, 1, 0},
        {"30 03 85 01 FF", 0, 0, 0, 0, 1},  // only attribute certificates (RFC 5280)
        {"30 0F A0 06 A0 04 86 02 61 62 83 02 05 60 84 01 FF", 0, 0, 0, 1, 0},
        {"30 03 86 01 FF", ASN1_ERR_TOO_MANY, 0, 0, 0, 0},
        {"30 06 82 01 FF 81 01 FF", ASN1_ERR_TOO_MANY, 0, 0, 0, 0},  // out of order
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_IssuingDistPointSyntax idp;
        ASSERT_EQ((decodesAndRewrites<ASN1C_IssuingDistPointSyntax>(c.der, idp, buf)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(idp.onlyContainsUserCerts, c.user) << c.der;
        EXPECT_EQ(idp.onlyContainsCACerts, c.ca) << c.der;
        EXPECT_EQ(idp.indirectCRL, c.indirect) << c.der;
        EXPECT_EQ(idp.onlyContainsAttributeCerts, c.attribute) << c.der;
    }
    // FALSE sent explicitly reads as FALSE and is not written back
    Octets keep;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_IssuingDistPointSyntax idp;
    ASSERT_EQ((decodeHex<ASN1C_IssuingDistPointSyntax>("30 06 81 01 00 85 01 00", keep, buf, idp)), 0);
    EXPECT_EQ(idp.onlyContainsUserCerts, 0);
    Octets out;
    EXPECT_GT(encode<ASN1C_IssuingDistPointSyntax>(idp, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));
}

TEST(CertificateIssuer, EmptyListIsAValue) {
    ASN1T_GeneralNames none;
    Octets out;
    EXPECT_GT(encode<ASN1C_CertificateIssuer>(none, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));
}

// Each object decodes its value, copies it, frees the original and writes the copy back.
TEST(ExtensionObject, DistributionPointValuesRoundTrip) {
    struct Case {
        const char *id, *der;
    } cases[] = {
        {"2.5.29.31", "30 0C 30 08 A0 06 A0 04 86 02 61 62 30 00"},
        {"2.5.29.28", "30 0F A0 06 A0 04 86 02 61 62 83 02 05 60 84 01 FF"},
        {"2.5.29.27", "02 02 00 FF"},
        {"2.5.29.46", "30 0A 30 08 A0 06 A0 04 86 02 61 62"},
        {"2.5.29.31", "30 10 30 0E A0 0C A1 0A 30 08 06 03 55 04 03 0C 01 61"},
    };
    for (const Case &c : cases) extensionRoundTrip(c.id, c.der);
    EXPECT_NE(dynamic_cast<freshestCrl *>(ExtensionSet::instance(nullptr)->lookupObject(oid("2.5.29.46"))), nullptr);
}

}  // namespace

}  // namespace distpoints_test
