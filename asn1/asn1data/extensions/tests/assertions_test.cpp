// The assertion types of the certificate matching rules and the six rules over them: exact octets
// and statuses both ways.
#include "ext_test_util.h"

#include <gtest/gtest.h>

namespace assertions_test {

using namespace asn1data;

namespace {

// An empty name inside its SEQUENCE, and a UTCTime.
const char kName[] = "30 00";
const char kUtcTime[] = "17 0D 32 36 30 31 30 31 30 30 30 30 30 30 5A";

TEST(AltNameType, Encodes) {
    struct Case {
        ASN1UINT selector;
        ASN1ENUM form;
        int status;
        const char *der;
    } cases[] = {
        {T_AltNameType_builtinNameForm, 4, 3, "0A 01 04"},
        {T_AltNameType_builtinNameForm, 8, 3, "0A 01 08"},
        {T_AltNameType_builtinNameForm, 9, ASN1_ERR_BAD_ENUM, nullptr},
        {T_AltNameType_builtinNameForm, 0, ASN1_ERR_BAD_ENUM, nullptr},
        {3, 4, ASN1_ERR_BAD_CHOICE, nullptr},
        {0, 4, ASN1_ERR_BAD_CHOICE, nullptr},
    };
    for (const Case &c : cases) {
        ASN1T_AltNameType alt;
        alt.t = c.selector;
        alt.u.builtinNameForm = c.form;
        Octets out;
        ASSERT_EQ(encode<ASN1C_AltNameType>(alt, &out), c.status) << c.selector << " " << c.form;
        if (c.der) {
            EXPECT_EQ(out, FromHex(c.der));
        }
        alt.t = 0;
    }
    ASN1TObjId form = oid("1.2.3.4");
    ASN1T_AltNameType alt;
    alt.t = T_AltNameType_otherNameForm;
    alt.u.otherNameForm = &form;
    Octets out;
    ASSERT_GT(encode<ASN1C_AltNameType>(alt, &out), 0);
    EXPECT_EQ(out, FromHex("06 03 2A 03 04"));
    alt.t = 0;  // the identifier is the test's own
}

TEST(AltNameType, Decodes) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT selector;
    } cases[] = {
        {"0A 01 04", 0, T_AltNameType_builtinNameForm},
        {"06 03 2A 03 04", 0, T_AltNameType_otherNameForm},
        {"0A 01 09", ASN1_ERR_BAD_ENUM, 0},
        {"0A 01 00", ASN1_ERR_BAD_ENUM, 0},
        {"04 00", ASN1_ERR_BAD_CHOICE, 0},
        {"26 03 06 01 2A", ASN1_ERR_BAD_CHOICE, 0},  // a constructed form
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_AltNameType alt;
        ASSERT_EQ((decodesAndRewrites<ASN1C_AltNameType>(c.der, alt, buf)), c.status) << c.der;
        EXPECT_EQ(alt.t, c.selector) << c.der;
        if (c.selector == T_AltNameType_builtinNameForm) {
            EXPECT_EQ(alt.u.builtinNameForm, AltNameType_builtinNameForm_directoryName);
        } else if (c.selector == T_AltNameType_otherNameForm) {
            ASSERT_NE(alt.u.otherNameForm, nullptr);
            EXPECT_EQ(*alt.u.otherNameForm, oid("1.2.3.4"));
        }
    }
}

TEST(CertPolicySet, NeverEmpty) {
    ASN1TObjId anyPolicyId = oid("2.5.29.32.0");
    ASN1T_CertPolicySet set;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_CertPolicySet>(set, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    set.n = 1;
    set.elem = &anyPolicyId;
    Octets out;
    ASSERT_GT(encode<ASN1C_CertPolicySet>(set, &out), 0);
    EXPECT_EQ(out, FromHex("30 06 06 04 55 1D 20 00"));
    set.n = 0;
    set.elem = nullptr;

    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_CertPolicySet empty, two;
    EXPECT_EQ((decodesAndRewrites<ASN1C_CertPolicySet>("30 00", empty, buf, &f)), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    ASSERT_EQ((decodesAndRewrites<ASN1C_CertPolicySet>("30 0B 06 04 55 1D 20 00 06 03 2A 03 04", two, buf)), 0);
    ASSERT_EQ(two.n, 2u);
    EXPECT_EQ(two.elem[1], oid("1.2.3.4"));
}

TEST(SupportedAlgorithm, BothWays) {
    struct Case {
        std::string der;
        int status;
        unsigned bits;
    } cases[] = {
        {"30 06 30 04 06 02 2A 03", 0, 0},
        {"30 0A 30 04 06 02 2A 03 80 02 07 80", 0, 1},  // intendedUsage, bit 0
        {"30 0E 30 04 06 02 2A 03 A1 06 30 04 06 02 2A 03", 0, 2},
        {"30 0C 30 04 06 02 2A 03 80 04 00 80 00 00", ASN1_ERR_STRING_OVERFLOW, 0},  // 24 bits
        {"30 04 80 02 07 80", ASN1_ERR_TAG_MISMATCH, 0},  // the identifier must come first
        {"30 00", ASN1_ERR_MISSING, 0},
        {"30 08 30 04 06 02 2A 03 A1 00", ASN1_ERR_CONSTRAINT, 0},  // no policies
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_SupportedAlgorithm sa;
        ASSERT_EQ((decodesAndRewrites<ASN1C_SupportedAlgorithm>(c.der.c_str(), sa, buf)), c.status) << c.der;
        if (c.status) continue;
        ASSERT_NE(sa.algorithmIdentifier, nullptr);
        EXPECT_EQ(sa.algorithmIdentifier->algorithm, oid("1.2.3"));
        EXPECT_EQ(sa.m.intendedUsagePresent, (c.bits & 1) != 0) << c.der;
        EXPECT_EQ(sa.m.intendedCertificatePoliciesPresent, (c.bits & 2) != 0) << c.der;
    }
    ASN1T_SupportedAlgorithm none;  // the identifier never filled in
    EXPECT_EQ(none.algorithmIdentifier, nullptr);
    EXPECT_EQ(encode<ASN1C_SupportedAlgorithm>(none, nullptr), ASN1_ERR_BAD_VALUE);
}

TEST(CertificateExactAssertion, BothWays) {
    const std::string pair = std::string("30 05 02 01 07 ") + kName;
    struct Case {
        std::string der;
        int status;
    } cases[] = {
        {pair, 0},
        {"30 03 02 01 07", ASN1_ERR_MISSING},
        {std::string("30 07 02 01 07 ") + kName + " 30 00", ASN1_ERR_TOO_MANY},
        {std::string("30 05 ") + kName + " 02 01 07", ASN1_ERR_TAG_MISMATCH},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_CertificateExactAssertion a;
        ASSERT_EQ((decodesAndRewrites<ASN1C_CertificateExactAssertion>(c.der.c_str(), a, buf)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_STREQ(a.serialNumber, "0x07");
        ASSERT_NE(a.issuer, nullptr);
        // releasing gives the name back; the serial number's text stays with the heap
        asn1Free_CertificateExactAssertion(buf->getCtxtPtr(), &a);
        EXPECT_EQ(a.issuer, nullptr);
        EXPECT_STREQ(a.serialNumber, "0x07");
    }
    ASN1T_CertificateExactAssertion none;
    none.serialNumber = "0x07";
    EXPECT_EQ(encode<ASN1C_CertificateExactAssertion>(none, nullptr), ASN1_ERR_BAD_VALUE);
}

TEST(CertificateAssertion, Encodes) {
    ASN1T_CertificateAssertion a;
    Octets out;
    ASSERT_GT(encode<ASN1C_CertificateAssertion>(a, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));
    a.m.subjectPublicKeyAlgIDPresent = 1;
    a.subjectPublicKeyAlgID = oid("1.2.3.4");
    ASSERT_GT(encode<ASN1C_CertificateAssertion>(a, &out), 0);
    EXPECT_EQ(out, FromHex("30 05 86 03 2A 03 04"));

    ASN1T_CertificateAssertion usage;
    usage.m.keyUsagePresent = 1;
    usage.keyUsage.numbits = 1;
    usage.keyUsage.data[0] = 0x80;
    ASSERT_GT(encode<ASN1C_CertificateAssertion>(usage, &out), 0);
    EXPECT_EQ(out, FromHex("30 04 87 02 07 80"));
    // a name marked present but never filled in has no encoding
    usage.m.issuerPresent = 1;
    EXPECT_EQ(encode<ASN1C_CertificateAssertion>(usage, nullptr), ASN1_ERR_BAD_VALUE);
}

TEST(CertificateAssertion, Decodes) {
    struct Case {
        std::string der;
        int status;
        unsigned bits;  // bit n for [n]
    } cases[] = {
        {"30 00", 0, 0},
        {"30 05 86 03 2A 03 04", 0, 1u << 6},
        {"30 04 87 02 07 80", 0, 1u << 7},
        {std::string("30 0A 80 01 07 A1 02 ") + kName + " 82 01 AA", 0, 7},
        {std::string("30 11 A4 0F ") + kUtcTime, 0, 1u << 4},
        {"30 07 A8 03 0A 01 02 A9 00", ASN1_ERR_CONSTRAINT, 0},  // an empty policy set
        {"30 0D A8 03 0A 01 02 A9 06 06 04 55 1D 20 00", 0, 3u << 8},
        {std::string("30 07 85 01 41 AA 02 ") + kName, 0, (1u << 5) | (1u << 10)},
        {std::string("30 07 82 01 AA A1 02 ") + kName, ASN1_ERR_TOO_MANY, 0},  // [2] then [1]
        {"30 06 80 01 07 80 01 08", ASN1_ERR_TOO_MANY, 0},  // repeated
        {"30 02 8B 00", ASN1_ERR_TOO_MANY, 0},  // unknown
        {"30 06 87 04 00 80 00 00", ASN1_ERR_STRING_OVERFLOW, 0},  // more than two octets of bits
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_CertificateAssertion a;
        ASSERT_EQ((decodesAndRewrites<ASN1C_CertificateAssertion>(c.der.c_str(), a, buf)), c.status) << c.der;
        if (c.status) continue;
        const unsigned bits = a.m.serialNumberPresent | a.m.issuerPresent << 1 | a.m.subjectKeyIdentifierPresent << 2 |
                              a.m.authorityKeyIdentifierPresent << 3 | a.m.certificateValidPresent << 4 |
                              a.m.privateKeyValidPresent << 5 | a.m.subjectPublicKeyAlgIDPresent << 6 |
                              a.m.keyUsagePresent << 7 | a.m.subjectAltNamePresent << 8 | a.m.policyPresent << 9 |
                              a.m.pathToNamePresent << 10;
        EXPECT_EQ(bits, c.bits) << c.der;
    }
}

TEST(CertificatePairAssertions, NeitherComponentRequired) {
    const std::string exact = std::string("A0 05 02 01 07 ") + kName;
    struct Case {
        std::string der;
        int status;
    } cases[] = {
        {"30 00", 0},
        {"30 07 " + exact, 0},
        {std::string("30 07 A1 05 02 01 07 ") + kName, 0},
        {"30 0E " + exact + " A1 05 02 01 07 " + kName, 0},
        {std::string("30 0E A1 05 02 01 07 ") + kName + " " + exact, ASN1_ERR_TOO_MANY},  // [0] after [1]
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_CertificatePairExactAssertion exactPair;
        EXPECT_EQ((decodesAndRewrites<ASN1C_CertificatePairExactAssertion>(c.der.c_str(), exactPair, buf)), c.status)
            << c.der;
    }
    ASN1T_CertificatePairExactAssertion none;
    ASN1T_CertificatePairAssertion noAssertion;
    Octets out;
    ASSERT_GT(encode<ASN1C_CertificatePairExactAssertion>(none, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));
    ASSERT_GT(encode<ASN1C_CertificatePairAssertion>(noAssertion, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_CertificatePairAssertion pair;
    ASSERT_EQ((decodesAndRewrites<ASN1C_CertificatePairAssertion>("30 09 A0 00 A1 05 86 03 2A 03 04", pair, buf)), 0);
    EXPECT_EQ(pair.m.forwardAssertionPresent, 1u);
    EXPECT_EQ(pair.reverseAssertion.m.subjectPublicKeyAlgIDPresent, 1u);
}

TEST(CertificateListExactAssertion, BothWays) {
    const std::string both = std::string(kName) + " " + kUtcTime;
    struct Case {
        std::string der;
        int status;
        bool point;
    } cases[] = {
        {"30 11 " + both, 0, false},
        {"30 19 " + both + " A0 06 86 04 68 74 74 70", 0, true},  // a full name
        {std::string("30 02 ") + kName, ASN1_ERR_MISSING, false},  // the issuer alone
        {"30 13 " + both + " 04 00", ASN1_ERR_TOO_MANY, false},  // no distribution point, then something else
        {"30 15 " + both + " A0 00 A0 00", ASN1_ERR_TOO_MANY, false},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_CertificateListExactAssertion a;
        ASSERT_EQ((decodesAndRewrites<ASN1C_CertificateListExactAssertion>(c.der.c_str(), a, buf)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(a.m.distributionPointPresent, c.point) << c.der;
    }
    ASN1T_CertificateListExactAssertion none;
    EXPECT_EQ(none.thisUpdate, nullptr);
    EXPECT_EQ(encode<ASN1C_CertificateListExactAssertion>(none, nullptr), ASN1_ERR_BAD_VALUE);
}

TEST(CertificateListAssertion, TriesEachPositionInTurn) {
    struct Case {
        std::string der;
        int status;
        unsigned bits;  // in component order
    } cases[] = {
        {"30 00", 0, 0},
        {"30 04 03 02 05 60", 0, 1u << 3},  // only reasons, after three positions tried
        {"30 04 A2 02 A0 00", 0, 1u << 5},  // only the distribution point
        {std::string("30 0F ") + kUtcTime, 0, 1u << 4},
        {std::string("30 08 ") + kName + " 80 01 01 81 01 09", 0, 7},
        {"30 06 81 01 09 80 01 01", ASN1_ERR_TOO_MANY, 0},  // max before min
        {"30 06 03 04 00 80 00 00", ASN1_ERR_STRING_OVERFLOW, 0},
        {"30 02 04 00", ASN1_ERR_TOO_MANY, 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_CertificateListAssertion a;
        ASSERT_EQ((decodesAndRewrites<ASN1C_CertificateListAssertion>(c.der.c_str(), a, buf)), c.status) << c.der;
        if (c.status) continue;
        const unsigned bits = a.m.issuerPresent | a.m.minCRLNumberPresent << 1 | a.m.maxCRLNumberPresent << 2 |
                              a.m.reasonFlagsPresent << 3 | a.m.dateAndTimePresent << 4 |
                              a.m.distributionPointPresent << 5;
        EXPECT_EQ(bits, c.bits) << c.der;
    }
}

// Each rule codes its assertion type through its operations, and no rule is in the extension set.
TEST(MatchingRule, AssertionRulesCodeTheirTypes) {
    certificateExactMatch exact;
    certificateMatch any;
    certificatePairExactMatch pairExact;
    certificatePairMatch pair;
    certificateListExactMatch listExact;
    certificateListMatch list;
    struct Case {
        MATCHING_RULE *rule;
        const char *id;
        std::string der;
    } cases[] = {
        {&exact, "2.5.13.34", std::string("30 05 02 01 07 ") + kName},
        {&any, "2.5.13.35", "30 05 86 03 2A 03 04"},
        {&pairExact, "2.5.13.36", std::string("30 07 A0 05 02 01 07 ") + kName},
        {&pair, "2.5.13.37", "30 02 A0 00"},
        {&listExact, "2.5.13.38", std::string("30 11 ") + kName + " " + kUtcTime},
        {&list, "2.5.13.39", "30 04 03 02 05 60"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rule->id, oid(c.id));
        EXPECT_EQ(c.rule->m.AssertionTypePresent, 1u);
        EXPECT_EQ(c.rule->m.ParentMatchingRulesPresent | c.rule->m.uniqueMatchIndicatorPresent, 0u);
        EXPECT_EQ(ExtensionSet::instance(nullptr)->lookupObject(c.rule->id), nullptr);
        Octets der = FromHex(c.der.c_str());
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASSERT_EQ(in.init(), 0);
        ASN1CTXT *ctxt = in.getCtxtPtr();
        Asn1TObject holder, copy;
        ASSERT_EQ(c.rule->decodeBERAssertionType(ctxt, holder), 0) << c.id;
        c.rule->copyAssertionType(ctxt, holder, copy);
        c.rule->freeAssertionType(ctxt, holder);
        EXPECT_EQ(holder.decoded, nullptr);
        xe_setp(ctxt, nullptr, 0);
        int len = c.rule->encodeBERAssertionType(ctxt, copy);
        ASSERT_EQ(len, static_cast<int>(der.size())) << c.id;
        EXPECT_EQ(Octets(xe_getp(ctxt), xe_getp(ctxt) + len), der) << c.id;
        ASN1BEREncodeBuffer out;
        ASN1CType *control = c.rule->constructASN1CAssertionType(out, copy.decoded);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->Encode(), static_cast<int>(der.size())) << c.id;
        c.rule->destructASN1CAssertionType(control);
    }
}

}  // namespace

}  // namespace assertions_test
