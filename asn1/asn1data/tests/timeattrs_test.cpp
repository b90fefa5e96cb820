// Time, the certificate hash and the enrollment attribute values: the text of a time is carried
// unexamined, the CSP name is bounded, and a malformed request attribute fails with the right status.
#include "asn1data/timeattrs.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace timeattrs_test {

using namespace asn1data;

namespace {

TEST(Time, TextTravelsUnexamined) {
    struct Case {
        ASN1UINT t;
        const char *text;
        Octets der;
    };
    const Case cases[] = {
        {1, "notadateok", {0x17, 0x0A, 'n', 'o', 't', 'a', 'd', 'a', 't', 'e', 'o', 'k'}},
        {1, "", {0x17, 0x00}},
        {2, "", {0x18, 0x00}},
        {2, "20260101000000Z", {0x18, 0x0F, '2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASN1T_Time value;
        value.t = c.t;
        value.u.utcTime = c.text;
        Octets der;
        ASSERT_EQ(encode<ASN1C_Time>(value, &der), static_cast<int>(c.der.size()));
        EXPECT_EQ(der, c.der);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_Time back;
        ASSERT_EQ(decode<ASN1C_Time>(in, back), 0);
        EXPECT_EQ(back.t, c.t);
        EXPECT_STREQ(back.u.generalTime, c.text);
    }
}

TEST(Time, NoAlternativeIsRejected) {
    for (ASN1UINT t : {0u, 3u}) {
        ASN1T_Time value;
        value.t = t;
        value.u.utcTime = "x";
        Failure f{};
        EXPECT_EQ(encode<ASN1C_Time>(value, nullptr, &f), ASN1_ERR_BAD_CHOICE);
        EXPECT_EQ(f.status, ASN1_ERR_BAD_CHOICE);
    }
    // An OCTET STRING, and UTCTime / GeneralizedTime in constructed form.
    for (Octets wire : {Octets{0x04, 0x00}, Octets{0x37, 0x02, 0x17, 0x00}, Octets{0x38, 0x00}}) {
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_Time back;
        Failure f{};
        EXPECT_EQ(decode<ASN1C_Time>(in, back, &f), ASN1_ERR_BAD_CHOICE);
        EXPECT_EQ(f.status, ASN1_ERR_BAD_CHOICE);
        EXPECT_EQ(back.t, 0u);
    }
}

TEST(Time, CopyOutlivesTheDecodeBuffer) {
    const Octets wire = {0x17, 0x03, '9', '9', 'Z'};
    ASN1T_Time *kept = nullptr;
    {
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_Time back;
        ASN1C_Time ctl(in, back);
        ASSERT_EQ(ctl.Decode(), 0);
        kept = ctl.newCopy();
    }
    EXPECT_EQ(kept->t, 1u);
    EXPECT_STREQ(kept->u.utcTime, "99Z");
    delete kept;
}

TEST(CertHash, EmptyValue) {
    ASN1TDynOctStr empty;
    Octets der;
    ASSERT_EQ(encode<ASN1C_CertHash>(empty, &der), 2);
    EXPECT_EQ(der, (Octets{0x04, 0x00}));
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1TDynOctStr back(5, nullptr);
    ASSERT_EQ(decode<ASN1C_CertHash>(in, back), 0);
    EXPECT_EQ(back.numocts, 0u);
}

TEST(EnrollmentCSPInfo, EncodesTheReferenceExample) {
    ASN1T_EnrollmentCSPInfo info;
    EXPECT_EQ(info.signature.numbits, 0u);
    ASN1USINT ch = 0x0410;
    info.keySpec = 1;
    info.name.nchars = 1;
    info.name.data = &ch;
    Octets der;
    ASSERT_EQ(encode<ASN1C_EnrollmentCSPInfo>(info, &der), 12);
    EXPECT_EQ(der, (Octets{0x30, 0x0A, 0x02, 0x01, 0x01, 0x1E, 0x02, 0x04, 0x10, 0x03, 0x01, 0x00}));

    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_EnrollmentCSPInfo back;
    ASSERT_EQ(decode<ASN1C_EnrollmentCSPInfo>(in, back), 0);
    EXPECT_EQ(back.keySpec, 1);
    ASSERT_EQ(back.name.nchars, 1u);
    EXPECT_EQ(back.name.data[0], 0x0410);
    EXPECT_EQ(back.signature.numbits, 0u);
}

TEST(EnrollmentCSPInfo, NameBounds) {
    ASN1T_EnrollmentCSPInfo info;
    info.keySpec = 2;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_EnrollmentCSPInfo>(info, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->name.nchars");
    EXPECT_EQ(f.value, 0);

    std::vector<ASN1USINT> chars(32769, 'a');
    info.name.data = chars.data();
    info.name.nchars = 32768;
    Octets der;
    ASSERT_GT(encode<ASN1C_EnrollmentCSPInfo>(info, &der), 0);
    info.name.nchars = 32769;
    EXPECT_EQ(encode<ASN1C_EnrollmentCSPInfo>(info, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.value, 32769);

    const Octets emptyName = {0x30, 0x07, 0x02, 0x01, 0x01, 0x1E, 0x00, 0x03, 0x01, 0x00};
    ASN1BERDecodeBuffer in(emptyName.data(), emptyName.size());
    ASN1T_EnrollmentCSPInfo back;
    EXPECT_EQ(decode<ASN1C_EnrollmentCSPInfo>(in, back, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->name.nchars");
    EXPECT_EQ(f.value, 0);
}

TEST(EnrollmentCSPInfo, MalformedSequences) {
    struct Case {
        const char *what;
        Octets wire;
        int status;
    } const cases[] = {
        {"no signature", {0x30, 0x07, 0x02, 0x01, 0x01, 0x1E, 0x02, 0x00, 0x41}, ASN1_ERR_MISSING},
        {"a fourth component",
         {0x30, 0x0C, 0x02, 0x01, 0x01, 0x1E, 0x02, 0x00, 0x41, 0x03, 0x01, 0x00, 0x05, 0x00},
         ASN1_ERR_TOO_MANY},
        {"name before keySpec",
         {0x30, 0x0A, 0x1E, 0x02, 0x00, 0x41, 0x02, 0x01, 0x01, 0x03, 0x01, 0x00},
         ASN1_ERR_TAG_MISMATCH},
        {"indefinite length, complete",
         {0x30, 0x80, 0x02, 0x01, 0x01, 0x1E, 0x02, 0x00, 0x41, 0x03, 0x01, 0x00, 0x00, 0x00},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.wire.data(), c.wire.size());
        ASN1T_EnrollmentCSPInfo back;
        Failure f{};
        EXPECT_EQ(decode<ASN1C_EnrollmentCSPInfo>(in, back, &f), c.status);
        EXPECT_EQ(f.status, c.status);
    }
}

TEST(MsOsVersion, Bounds) {
    const char *text = "";
    Failure f{};
    EXPECT_EQ(encode<ASN1C__msOsVersion_Type>(text, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "*pvalue");
    EXPECT_EQ(f.value, 0);
    const Octets empty = {0x16, 0x00};
    ASN1BERDecodeBuffer in(empty.data(), empty.size());
    const char *back = nullptr;
    EXPECT_EQ(decode<ASN1C__msOsVersion_Type>(in, back, &f), ASN1_ERR_CONSTRAINT);

    std::string longest(32768, '6');
    text = longest.c_str();
    Octets der;
    ASSERT_EQ(encode<ASN1C__msOsVersion_Type>(text, &der), 4 + 32768);
    ASN1BERDecodeBuffer in2(der.data(), der.size());
    ASSERT_EQ(decode<ASN1C__msOsVersion_Type>(in2, back), 0);
    EXPECT_EQ(std::string(back), longest);
}

}  // namespace

}  // namespace timeattrs_test
