// The vendor types and the qualified-certificate registration numbers.
#include "korvel.h"
#include "qualified.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace korvel_qualified_test {

namespace {

TEST(MatchingTechnique, OnlyZeroAndOne) {
    for (ASN1ENUM v : {0, 1, 2, -1}) {
        int status;
        Bytes der = encode(asn1E_CertificateAndCrlMatchingTechnique, v, &status);
        EXPECT_EQ(status, v == 0 || v == 1 ? 0 : ASN1_ERR_BAD_ENUM) << v;
        if (v == 1) {
            EXPECT_EQ(der, FromHex("0a 01 01"));
        }
    }
    for (const char *der : {"0a 01 02", "0a 01 ff"}) {
        Context ctx;
        ASN1ENUM v = 0;
        EXPECT_EQ(decode(ctx, asn1D_CertificateAndCrlMatchingTechnique, FromHex(der), v), ASN1_ERR_BAD_ENUM) << der;
    }
}

ASN1T_PBEKorvelGostParameters pbe(ASN1UINT saltLen, ASN1INT count) {
    ASN1T_PBEKorvelGostParameters p{};
    p.salt.numocts = saltLen;
    for (ASN1UINT i = 0; i < 16; ++i) p.salt.data[i] = static_cast<ASN1OCTET>(i);
    p.iterationCount = count;
    p.iv.numocts = 8;
    for (ASN1UINT i = 0; i < 8; ++i) p.iv.data[i] = static_cast<ASN1OCTET>(i);
    return p;
}

TEST(PBEKorvelGostParameters, EncodingAndSizes) {
    ASN1T_PBEKorvelGostParameters p = pbe(16, 2048);
    EXPECT_EQ(
        encode(asn1E_PBEKorvelGostParameters, p),
        FromHex(
            "30 20 04 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 02 02 08 00 04 08 00 01 02 03 04 05 06 07"));
    for (ASN1INT count : {0, -1}) {
        ASN1T_PBEKorvelGostParameters q = pbe(16, count);
        Bytes der = encode(asn1E_PBEKorvelGostParameters, q);
        Context ctx;
        ASN1T_PBEKorvelGostParameters back{};
        ASSERT_EQ(decode(ctx, asn1D_PBEKorvelGostParameters, der, back), 0);
        EXPECT_EQ(back.iterationCount, count);
    }

    ASN1T_PBEKorvelGostParameters shortSalt = pbe(15, 1);
    Context enc;
    xe_setp(&enc, nullptr, 0);
    EXPECT_EQ(asn1E_PBEKorvelGostParameters(&enc, &shortSalt, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    ASSERT_GE(enc.c.errInfo.parmcnt, 2u);
    EXPECT_STREQ(enc.c.errInfo.parms[0].text, "pvalue->numocts");
    EXPECT_EQ(enc.c.errInfo.parms[1].intValue, 15);

    struct Case {
        const char *what, *der;
        int status;
    };
    const Case cases[] = {
        {"salt of 15",
         "30 1e 04 0f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 02 01 01 04 08 00 01 02 03 04 05 06 07",
         ASN1_ERR_CONSTRAINT},
        {"salt of 17",
         "30 20 04 11 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 02 01 01 04 08 00 01 02 03 04 05 06 07",
         ASN1_ERR_STRING_OVERFLOW},
        {"iv of 16",
         "30 27 04 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 02 01 01 04 10 00 01 02 03 04 05 06 07 08 09 0a "
         "0b 0c 0d 0e 0f",
         ASN1_ERR_STRING_OVERFLOW},
        {"no iv", "30 15 04 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 02 01 01", ASN1_ERR_MISSING},
    };
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_PBEKorvelGostParameters v{};
        EXPECT_EQ(decode(ctx, asn1D_PBEKorvelGostParameters, FromHex(k.der), v), k.status) << k.what;
    }
}

TEST(RegistrationNumbers, BoundsCountCharactersAndNameTheAlternative) {
    std::string digits(32769, '7');
    ASN1T_INN inn{};
    inn.t = T_INN_numericString;
    inn.u.numericString = digits.c_str();
    Context enc;
    xe_setp(&enc, nullptr, 0);
    EXPECT_EQ(asn1E_INN(&enc, &inn, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    ASSERT_GE(enc.c.errInfo.parmcnt, 1u);
    EXPECT_STREQ(enc.c.errInfo.parms[0].text, "pvalue->u.numericString");

    digits.pop_back();
    inn.u.numericString = digits.c_str();
    Bytes der = encode(asn1E_INN, inn);
    ASSERT_EQ(der.size(), 4u + 32768);
    EXPECT_EQ(der[0], 18);
    Context ctx;
    ASN1T_INN back{};
    ASSERT_EQ(decode(ctx, asn1D_INN, der, back), 0);
    EXPECT_EQ(back.t, static_cast<ASN1UINT>(T_INN_numericString));

    // 32,768 two-octet characters: more octets than the bound, but the bound counts characters.
    std::string cyrillic;
    for (int i = 0; i < 32768; ++i) cyrillic += "\xd0\x96";
    ASN1T_SNILS snils{};
    snils.t = T_SNILS_utf8String;
    snils.u.utf8String = cyrillic.c_str();
    Bytes utf8 = encode(asn1E_SNILS, snils);
    ASSERT_FALSE(utf8.empty());
    Context sctx;
    ASN1T_SNILS sback{};
    EXPECT_EQ(decode(sctx, asn1D_SNILS, utf8, sback), 0);

    std::string tooMany = cyrillic + "\xd0\x96";
    snils.u.utf8String = tooMany.c_str();
    int status;
    encode(asn1E_SNILS, snils, &status);
    EXPECT_EQ(status, ASN1_ERR_CONSTRAINT);
}

TEST(RegistrationNumbers, AlternativesByTag) {
    struct Case {
        const char *der;
        ASN1UINT t;
    };
    const Case cases[] = {{"0c 01 31", 1},    {"12 01 31", 2}, {"13 01 31", 3},
                          {"14 01 31", 4},    {"16 01 31", 5}, {"1c 04 00 00 00 31", 6},
                          {"1e 02 00 31", 7}, {"12 00", 2},    {"13 02 41 42", 3}};
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_OGRN v{};
        ASSERT_EQ(decode(ctx, asn1D_OGRN, FromHex(k.der), v), 0) << k.der;
        EXPECT_EQ(v.t, k.t) << k.der;
        EXPECT_EQ(encode(asn1E_OGRN, v), FromHex(k.der)) << k.der;
        ASN1T_OGRN copy{};
        asn1Copy_OGRN(&ctx, &v, &copy);
        EXPECT_EQ(encode(asn1E_OGRN, copy), FromHex(k.der)) << k.der;
    }
    Context ctx;
    ASN1T_OGRN v{};
    EXPECT_EQ(decode(ctx, asn1D_OGRN, FromHex("1a 01 31"), v), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(v.t, 0u);
    v.t = 0;
    int status;
    encode(asn1E_OGRN, v, &status);
    EXPECT_EQ(status, ASN1_ERR_BAD_CHOICE);
}

TEST(IssuerSignTool, FourStringsRequired) {
    ASN1T_IssuerSignTool t{"sign tool", "CA tool", "sign cert", "CA cert"};
    Bytes der = encode(asn1E_IssuerSignTool, t);
    Context ctx;
    ASN1T_IssuerSignTool back{};
    ASSERT_EQ(decode(ctx, asn1D_IssuerSignTool, der, back), 0);
    EXPECT_STREQ(back.cAToolCert, "CA cert");
    Context three;
    EXPECT_EQ(decode(three, asn1D_IssuerSignTool, FromHex("30 09 0c 01 61 0c 01 62 0c 01 63"), back), ASN1_ERR_MISSING);
    Context five;
    EXPECT_EQ(decode(five, asn1D_IssuerSignTool, FromHex("30 0f 0c 01 61 0c 01 62 0c 01 63 0c 01 64 0c 01 65"), back),
              ASN1_ERR_TOO_MANY);
}

}  // namespace

}  // namespace korvel_qualified_test
