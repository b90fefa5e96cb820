// The CMP status record with its free text and failure bits, and the S/MIME capabilities: exact octets
// and statuses both ways.
#include "msg_test_util.h"

#include <gtest/gtest.h>

namespace cmp_smime_test {

using namespace asn1data;

namespace {

TEST(PkiStatusInfo, StatusTextAndFailureBits) {
    ASN1T_PKIStatusInfo granted;
    Octets out;
    ASSERT_GT(encode<ASN1C_PKIStatusInfo>(granted, &out), 0);
    EXPECT_EQ(out, FromHex("30 03 02 01 00"));

    struct Case {
        const char *what;
        const char *der;
        int status;
        ASN1UINT numbits;
    } cases[] = {
        {"27 failure bits (bit 26 set)", "30 0A 02 01 02 03 05 05 00 00 00 20", 0, 27},
        {"33 failure bits", "30 0B 02 01 02 03 06 07 00 00 00 00 80", ASN1_ERR_STRING_OVERFLOW, 0},
        {"the bits before the text", "30 0C 02 01 02 03 02 00 80 30 03 0C 01 61", ASN1_ERR_TOO_MANY, 0},
        {"a text of no strings", "30 05 02 01 00 30 00", ASN1_ERR_CONSTRAINT, 0},
        {"a status beyond the named ones", "30 03 02 01 07", 0, 0},
        {"two texts and a bit", "30 13 02 01 02 30 0A 0C 03 6F 6E 65 0C 03 74 77 6F 03 02 07 80", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_PKIStatusInfo, ASN1T_PKIStatusInfo> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status);
        if (c.status) continue;
        EXPECT_EQ(d.value.failInfo.numbits, c.numbits);
        EXPECT_EQ(d.encoded(), FromHex(c.der));
    }
    Decoded<ASN1C_PKIStatusInfo, ASN1T_PKIStatusInfo> texts(FromHex(cases[5].der));
    ASSERT_EQ(texts.value.statusString.n, 2u);
    EXPECT_STREQ(texts.value.statusString.elem[1], "two");
    Decoded<ASN1C_PKIStatusInfo, ASN1T_PKIStatusInfo> empty(FromHex(cases[3].der));
    EXPECT_EQ(empty.failure.path, "pvalue->n");

    ASN1T_PKIFreeText none;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_PKIFreeText>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    EXPECT_EQ(f.value, 0);
}

TEST(SmimeCapabilities, ParametersOfAnyTagAndListOrder) {
    struct Case {
        const char *der;
        int status;
        bool parameters;
    } cases[] = {
        {"30 04 06 02 2A 03", 0, false},
        {"30 07 06 02 2A 03 02 01 28", 0, true},
        {"30 06 06 02 2A 03 05 00", 0, true},
        {"30 09 06 02 2A 03 30 03 02 01 01", 0, true},
        {"30 08 06 02 2A 03 05 00 05 00", ASN1_ERR_TOO_MANY, false},
        {"30 00", ASN1_ERR_MISSING, false},
    };
    for (const Case &c : cases) {
        Decoded<ASN1C_SMIMECapability, ASN1T_SMIMECapability> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(d.value.m.parametersPresent, c.parameters) << c.der;
        roundTrip<ASN1C_SMIMECapability, ASN1T_SMIMECapability>(FromHex(c.der));
    }
    Decoded<ASN1C_SMIMECapabilities, ASN1T_SMIMECapabilities> none(FromHex("30 00"));
    ASSERT_EQ(none.status, 0);
    EXPECT_EQ(none.value.count, 0u);
    EXPECT_EQ(none.encoded(), FromHex("30 00"));
    const Octets three = tlv(0x30, FromHex("30 04 06 02 2A 05 30 04 06 02 2A 03 30 06 06 02 2A 04 05 00"));
    Decoded<ASN1C_SMIMECapabilities, ASN1T_SMIMECapabilities> list(three);
    ASSERT_EQ(list.status, 0);
    EXPECT_EQ(at<ASN1T_SMIMECapability>(list.value, 0).capabilityID, oid("1.2.5"));
    EXPECT_EQ(list.encoded(), three) << "a SEQUENCE OF: list order";
}

}  // namespace

}  // namespace cmp_smime_test
