// The value types of the OCSP extensions and their objects in the extension set: exact octets and
// statuses both ways, and the two objects whose value is a NULL.
#include "ext_test_util.h"

#include <gtest/gtest.h>

namespace ocsp_test {

using namespace asn1data;

namespace {

TEST(CrlID, Decodes) {
    struct Case {
        const char *der;
        int status;
        unsigned bits;
        ASN1INT number;
    } cases[] = {
        {"30 00", 0, 0, 0},
        {"30 05 A1 03 02 01 FF", 0, 2, -1},  // signed
        {"30 08 A1 06 02 04 7F FF FF FF", 0, 2, 0x7FFFFFFF},
        {"30 09 A1 07 02 05 00 80 00 00 00", ASN1_ERR_INT_TOO_BIG, 0, 0},  // the runtime's one status
        {"30 1A A0 05 16 03 61 2F 62 A1 03 02 01 05 A2 0C 18 0A 32 30 32 36 30 31 30 31 5A 5A", 0, 7, 5},
        {"30 05 A2 03 18 01 41", 0, 4, 0},
        {"30 07 A1 03 02 01 05 A0 00", ASN1_ERR_TOO_MANY, 0, 0},  // out of order
        {"30 02 A3 00", ASN1_ERR_TOO_MANY, 0, 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_CrlID id;
        ASSERT_EQ((decodesAndRewrites<ASN1C_CrlID>(c.der, id, buf)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(id.m.crlUrlPresent, (c.bits & 1) != 0) << c.der;
        EXPECT_EQ(id.m.crlNumPresent, (c.bits & 2) != 0) << c.der;
        EXPECT_EQ(id.m.crlTimePresent, (c.bits & 4) != 0) << c.der;
        if (c.bits & 2) {
            EXPECT_EQ(id.crlNum, c.number) << c.der;
        }
    }
}

TEST(AcceptableResponses, ArrayOfIdentifiers) {
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_AcceptableResponses none;
    ASSERT_EQ((decodesAndRewrites<ASN1C_AcceptableResponses>("30 00", none, buf)), 0);
    EXPECT_EQ(none.n, 0u);
    ASN1T_AcceptableResponses two;
    const char der[] = "30 17 06 09 2B 06 01 05 05 07 30 01 01 06 0A 2B 06 01 05 05 07 30 01 01 00";
    ASSERT_EQ((decodesAndRewrites<ASN1C_AcceptableResponses>(der, two, buf)), 0);
    ASSERT_EQ(two.n, 2u);
    EXPECT_EQ(two.elem[0], oid("1.3.6.1.5.5.7.48.1.1"));
    EXPECT_EQ(two.elem[1], oid("1.3.6.1.5.5.7.48.1.1.0"));
}

TEST(ServiceLocator, LocatorOptional) {
    struct Case {
        const char *der;
        int status;
        bool locator;
    } cases[] = {
        {"30 02 30 00", 0, false},  // only the issuer (an empty name)
        {"30 1A 30 00 30 16 30 14 06 08 2B 06 01 05 05 07 30 01 86 08 68 74 74 70 3A 2F 2F 6F", 0, true},
        {"30 04 30 00 04 00", ASN1_ERR_TOO_MANY, false},  // no locator, and something else
        {"30 04 30 00 30 00", ASN1_ERR_CONSTRAINT, false},  // an empty locator
        {"30 00", ASN1_ERR_MISSING, false},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_ServiceLocator sl;
        ASSERT_EQ((decodesAndRewrites<ASN1C_ServiceLocator>(c.der, sl, buf)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(sl.m.locatorPresent, c.locator) << c.der;
    }
}

TEST(CrlLocator, WritesWhatDistributionPointsWrite) {
    const char der[] = "30 0A 30 08 A0 06 A0 04 86 02 61 62";
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_CRLDistPointsSyntax points;
    ASSERT_EQ((decodesAndRewrites<ASN1C_CrlLocator>(der, points, buf)), 0);
    Octets a, b;
    ASSERT_GT(encode<ASN1C_CrlLocator>(points, &a), 0);
    ASSERT_GT(encode<ASN1C_CRLDistPointsSyntax>(points, &b), 0);
    EXPECT_EQ(a, b);
    ASN1T_CRLDistPointsSyntax none;
    EXPECT_EQ(encode<ASN1C_CrlLocator>(none, nullptr), ASN1_ERR_CONSTRAINT);
}

TEST(ExtensionObject, OcspValuesRoundTrip) {
    struct Case {
        const char *id, *der;
    } cases[] = {
        {"1.3.6.1.5.5.7.48.1.3", "30 05 A1 03 02 01 05"},
        {"1.2.643.2.2.47.5", "30 07 A0 05 16 03 61 2F 62"},
        {"1.3.6.1.5.5.7.48.1.4", "30 0B 06 09 2B 06 01 05 05 07 30 01 01"},
        {"1.3.6.1.5.5.7.48.1.6", "18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A"},
        {"1.3.6.1.5.5.7.48.1.7", "30 02 30 00"},
        {"1.2.643.2.2.47.2", "30 0A 30 08 A0 06 A0 04 86 02 61 62"},
    };
    for (const Case &c : cases) extensionRoundTrip(c.id, c.der);
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    EXPECT_NE(dynamic_cast<ocspCrl *>(set->lookupObject(oid("1.3.6.1.5.5.7.48.1.3"))), nullptr);
    EXPECT_NE(dynamic_cast<ocspHistoricalRequest *>(set->lookupObject(oid("1.2.643.2.2.47.5"))), nullptr);
    EXPECT_NE(dynamic_cast<ocspInstantRevocationIndicator *>(set->lookupObject(oid("1.2.643.2.2.47.3"))), nullptr);
    EXPECT_NE(dynamic_cast<ocspInstantRevocationAnnouncementReference *>(set->lookupObject(oid("1.2.643.2.2.47.4"))),
              nullptr);
    // the nonce has no object and the no-check object is in no set
    for (const char *other : {"1.3.6.1.5.5.7.48.1.2", "1.3.6.1.5.5.7.48.1.5"}) {
        EXPECT_EQ(set->lookupObject(oid(other)), nullptr) << other;
    }
}

// Both NULL objects write 05 00 and read a NULL without holding a value.
TEST(ExtensionObject, NullValues) {
    ocspNoCheck noCheck;
    EXTENSION *treats = ExtensionSet::instance(nullptr)->lookupObject(oid("1.2.643.2.2.47.1"));
    ASSERT_NE(dynamic_cast<ocspTreatsExpKeyOrExpCertRev *>(treats), nullptr);
    EXPECT_EQ(noCheck.id, oid("1.3.6.1.5.5.7.48.1.5"));
    ASN1BEREncodeBuffer heap;
    for (EXTENSION *ext : {static_cast<EXTENSION *>(&noCheck), treats}) {
        Asn1TObject holder, copy;
        xe_setp(heap.getCtxtPtr(), nullptr, 0);
        ASSERT_EQ(ext->encodeBERExtnType(heap.getCtxtPtr(), holder), 2);
        EXPECT_EQ(Octets(xe_getp(heap.getCtxtPtr()), xe_getp(heap.getCtxtPtr()) + 2), FromHex("05 00"));
        EXPECT_EQ(ext->constructASN1TExtnType(heap.getCtxtPtr()), nullptr);

        for (const char *der : {"05 00", "04 00", "05 01 00"}) {
            Octets in = FromHex(der);
            ASN1BERDecodeBuffer buf(in.data(), in.size());
            ASSERT_EQ(buf.init(), 0);
            holder.decoded = &holder;  // whatever it held before
            int stat = ext->decodeBERExtnType(buf.getCtxtPtr(), holder);
            EXPECT_EQ(stat == 0, in[0] == 0x05 && in[1] == 0) << der;
            EXPECT_LE(stat, 0) << der;
            EXPECT_EQ(holder.decoded, nullptr) << der;
        }
        copy.decoded = &copy;
        ext->copyExtnType(heap.getCtxtPtr(), holder, copy);
        EXPECT_EQ(copy.decoded, nullptr);
        ext->freeExtnType(heap.getCtxtPtr(), holder);
        EXPECT_EQ(holder.decoded, nullptr);
    }
    // only the no-check object has a control class for its (absent) value
    ASN1CType *control = noCheck.constructASN1CExtnType(heap, nullptr);
    EXPECT_NE(dynamic_cast<ASN1C_NULLParams *>(control), nullptr);
    noCheck.destructASN1CExtnType(control);
    EXPECT_EQ(treats->constructASN1CExtnType(heap, nullptr), nullptr);
}

// A malformed reference still leaves its value in the holder, which frees cleanly.
TEST(ExtensionObject, MalformedCrlIdKeepsTheValue) {
    EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(oid("1.3.6.1.5.5.7.48.1.3"));
    Octets in = FromHex("30 0B A0 05 16 03 61 2F 62 A1 02 02 01");  // the number cut short
    ASN1BERDecodeBuffer buf(in.data(), in.size());
    ASSERT_EQ(buf.init(), 0);
    Asn1TObject holder;
    EXPECT_LT(ext->decodeBERExtnType(buf.getCtxtPtr(), holder), 0);
    ASSERT_NE(holder.decoded, nullptr);
    EXPECT_EQ(static_cast<ASN1T_CrlID *>(holder.decoded)->m.crlUrlPresent, 1u);
    ext->freeExtnType(buf.getCtxtPtr(), holder);
    EXPECT_EQ(holder.decoded, nullptr);
}

}  // namespace

}  // namespace ocsp_test
