// Qualified-certificate attributes: the signing-tool texts of subject and issuer and the registration
// numbers carried as directory strings.
#include "asn1data/qualified.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qualified_test {

using namespace asn1data;

namespace {

TEST(SubjectSignTool, AnyLengthIncludingEmpty) {
    const char *empty = "";
    Octets out;
    ASSERT_GT(encode<ASN1C_SubjectSignTool>(empty, &out), 0);
    EXPECT_EQ(out, FromHex("0C 00"));
    ASN1BERDecodeBuffer in(out.data(), out.size());
    const char *back = nullptr;
    ASSERT_EQ(decode<ASN1C_SubjectSignTool>(in, back), 0);
    EXPECT_STREQ(back, "");

    std::string big(100000, 'x');
    const char *text = big.c_str();
    ASSERT_EQ(encode<ASN1C_SubjectSignTool>(text, &out), 100000 + 5) << "no size bound";
}

TEST(IssuerSignTool, FourRequiredTexts) {
    ASN1T_IssuerSignTool tools;
    tools.signTool = tools.cATool = tools.signToolCert = tools.cAToolCert = "";
    Octets out;
    ASSERT_GT(encode<ASN1C_IssuerSignTool>(tools, &out), 0);
    EXPECT_EQ(out, FromHex("30 08 0C 00 0C 00 0C 00 0C 00"));

    struct Case {
        const char *what;
        const char *input;
        int status;
    } cases[] = {
        {"four texts", "30 0C 0C 01 61 0C 01 62 0C 01 63 0C 01 64", 0},
        {"three texts", "30 09 0C 01 61 0C 01 62 0C 01 63", ASN1_ERR_MISSING},
        {"five texts", "30 0F 0C 01 61 0C 01 62 0C 01 63 0C 01 64 0C 01 65", ASN1_ERR_TOO_MANY},
        {"a PrintableString second", "30 0C 0C 01 61 13 01 62 0C 01 63 0C 01 64", ASN1_ERR_TAG_MISMATCH},
        {"a SET around them", "31 08 0C 00 0C 00 0C 00 0C 00", ASN1_ERR_TAG_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Octets der = FromHex(c.input);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_IssuerSignTool back;
        EXPECT_EQ(decode<ASN1C_IssuerSignTool>(in, back), c.status);
        if (c.status == 0) {
            EXPECT_STREQ(back.signTool, "a");
            EXPECT_STREQ(back.cAToolCert, "d");
        }
    }
}

TEST(RegistrationNumbers, AlternativeKeptAsGiven) {
    const char *digits = "771234567890";
    for (ASN1UINT t : {static_cast<ASN1UINT>(T_INN_numericString), static_cast<ASN1UINT>(T_INN_utf8String)}) {
        SCOPED_TRACE(t);
        ASN1T_INN inn;
        inn.t = t;
        inn.u.utf8String = digits;  // every text alternative is the same member type
        Octets out;
        ASSERT_GT(encode<ASN1C_INN>(inn, &out), 0);
        Octets expected = FromHex(t == T_INN_numericString ? "12 0C" : "0C 0C");
        expected.insert(expected.end(), digits, digits + 12);
        EXPECT_EQ(out, expected);
        ASN1BERDecodeBuffer in(out.data(), out.size());
        ASN1T_INN back;
        ASSERT_EQ(decode<ASN1C_INN>(in, back), 0);
        EXPECT_EQ(back.t, t);
        EXPECT_STREQ(back.u.numericString, digits);
    }
}

TEST(RegistrationNumbers, SelectorsAndBounds) {
    for (ASN1UINT t : {0u, 8u}) {
        ASN1T_OGRN ogrn;
        ogrn.t = t;
        EXPECT_EQ(encode<ASN1C_OGRN>(ogrn, nullptr), ASN1_ERR_BAD_CHOICE) << t;
    }
    Octets constructed = FromHex("2C 03 0C 01 31");
    ASN1BERDecodeBuffer in(constructed.data(), constructed.size());
    ASN1T_SNILS snils;
    EXPECT_EQ(decode<ASN1C_SNILS>(in, snils), ASN1_ERR_BAD_CHOICE);

    std::vector<ASN116BITCHAR> chars(32769, u'7');
    ASN1T_OGRNIP ogrnip;
    ogrnip.t = T_OGRNIP_bmpString;
    ogrnip.u.bmpString.data = chars.data();
    ogrnip.u.bmpString.nchars = 32768;
    EXPECT_EQ(encode<ASN1C_OGRNIP>(ogrnip, nullptr), 5 + 2 * 32768);
    ogrnip.u.bmpString.nchars = 32769;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_OGRNIP>(ogrnip, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.bmpString.nchars");
    EXPECT_EQ(f.value, 32769);
}

}  // namespace

}  // namespace qualified_test
