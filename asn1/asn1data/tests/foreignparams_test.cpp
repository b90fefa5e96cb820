// DSA, X9.42 Diffie-Hellman and RSA parameter types through the class codecs, on hand-built octets
// and on OpenSSL's output (tests/vectors/foreign-keys, made by make-fixtures.sh there).
#include "asn1data/foreignparams.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace foreignparams_test {

using namespace asn1data;

namespace {

Octets fixture(const char *name) { return readFile(std::string(ZT_TEST_VECTORS) + "/foreign-keys/" + name); }

template <class... P>
Octets join(const P &...parts) {
    Octets out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

bool isHexText(const char *text) { return text && std::strncmp(text, "0x", 2) == 0 && std::strlen(text) > 2; }

TEST(ForeignParameters, RealInputsReencodeUnchanged) {
    checkedRoundTrip<ASN1C_Dss_Parms, ASN1T_Dss_Parms>(fixture("dsa-params.der"), [](ASN1T_Dss_Parms &v) {
        EXPECT_TRUE(isHexText(v.p) && isHexText(v.q) && isHexText(v.g));
        EXPECT_GE(std::strlen(v.p), 2u + 256u) << "a 1024-bit prime";
    });
    checkedRoundTrip<ASN1C_Dss_Sig_Value, ASN1T_Dss_Sig_Value>(
        fixture("dsa-sig.der"), [](ASN1T_Dss_Sig_Value &v) { EXPECT_TRUE(isHexText(v.r) && isHexText(v.s)); });
    checkedRoundTrip<ASN1C_DomainParameters, ASN1T_DomainParameters>(
        fixture("dhx-params.der"),
        [](ASN1T_DomainParameters &v) { EXPECT_TRUE(isHexText(v.p) && isHexText(v.g) && isHexText(v.q)); });
    for (const char *name : {"rsa-2048-pub.der", "rsa-4096-pub.der"}) {
        SCOPED_TRACE(name);
        checkedRoundTrip<ASN1C_RsaPubKey, ASN1T_RsaPubKey>(fixture(name), [](ASN1T_RsaPubKey &v) {
            EXPECT_EQ(v.publicExponent, 65537);
            EXPECT_EQ(std::strncmp(v.modulus, "0x0", 3), 0) << "the leading zero octet before the top bit is kept";
        });
    }
}

TEST(ForeignParameters, StructureEdges) {
    const Octets big20 = FromHex("02 14 00 F1 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
    Octets p128 = FromHex("02 81 80 7F");
    p128.resize(3 + 128, 0x55);
    struct Case {
        const char *what;
        Octets input;
        int status;
        int kind;  // 0 Dss_Parms, 1 Dss_Sig_Value, 2 DomainParameters, 3 ValidationParms
        unsigned flags;
    } cases[] = {
        {"DSA parameters of two integers", FromHex("30 06 02 01 17 02 01 05"), ASN1_ERR_MISSING, 0, 0},
        {"DSA parameters of four integers", FromHex("30 0C 02 01 17 02 01 05 02 01 0B 02 01 01"), ASN1_ERR_TOO_MANY, 0,
         0},
        {"signature value 1, 2", FromHex("30 06 02 01 01 02 01 02"), 0, 1, 0},
        {"signature value of 20-octet integers", join(FromHex("30 2C"), big20, big20), 0, 1, 0},
        {"p, g, q", FromHex("30 09 02 01 17 02 01 05 02 01 0B"), 0, 2, 0},
        {"p, g, q, validation", FromHex("30 12 02 01 17 02 01 05 02 01 0B 30 07 03 02 00 AA 02 01 07"), 0, 2, 2},
        {"p, g, q, j", FromHex("30 0C 02 01 17 02 01 05 02 01 0B 02 01 02"), 0, 2, 1},
        {"p, g, q, j, validation", FromHex("30 15 02 01 17 02 01 05 02 01 0B 02 01 02 30 07 03 02 00 AA 02 01 07"), 0,
         2, 3},
        {"a 128-octet prime", join(FromHex("30 81 89"), p128, FromHex("02 01 05 02 01 0B")), 0, 2, 0},
        {"fourth element neither", FromHex("30 0B 02 01 17 02 01 05 02 01 0B 04 00"), ASN1_ERR_TOO_MANY, 2, 0},
        {"p and g only", FromHex("30 06 02 01 17 02 01 05"), ASN1_ERR_MISSING, 2, 0},
        {"validation without seed", FromHex("30 03 02 01 07"), ASN1_ERR_TAG_MISMATCH, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        Octets der;
        int stat = 0;
        if (c.kind == 0) {
            ASN1T_Dss_Parms v;
            if ((stat = decode<ASN1C_Dss_Parms>(in, v)) == 0) {
                ASSERT_GT(encode<ASN1C_Dss_Parms>(v, &der), 0);
            }
        } else if (c.kind == 1) {
            ASN1T_Dss_Sig_Value v;
            if ((stat = decode<ASN1C_Dss_Sig_Value>(in, v)) == 0) {
                ASSERT_GT(encode<ASN1C_Dss_Sig_Value>(v, &der), 0);
            }
            if (stat == 0 && c.input.size() == 8) {
                EXPECT_STREQ(v.r, "0x01");
            }
        } else if (c.kind == 2) {
            ASN1T_DomainParameters v;
            if ((stat = decode<ASN1C_DomainParameters>(in, v)) == 0) {
                EXPECT_EQ(v.m.jPresent | v.m.validationParmsPresent << 1, c.flags);
                ASSERT_GT(encode<ASN1C_DomainParameters>(v, &der), 0);
            }
        } else {
            ASN1T_ValidationParms v;
            if ((stat = decode<ASN1C_ValidationParms>(in, v)) == 0) {
                ASSERT_GT(encode<ASN1C_ValidationParms>(v, &der), 0);
            }
        }
        ASSERT_EQ(stat, c.status);
        if (stat == 0) {
            EXPECT_EQ(der, c.input);
        }
    }
}

TEST(ForeignParameters, UnsetIntegersAreRefused) {
    ASN1T_Dss_Parms dss;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_Dss_Parms>(dss, nullptr, &f), ASN1_ERR_BAD_ELEMENT);
    ASN1T_RsaPubKey rsa;
    rsa.publicExponent = 3;
    EXPECT_EQ(encode<ASN1C_RsaPubKey>(rsa, nullptr), ASN1_ERR_BAD_ELEMENT);
    rsa.modulus = "";
    EXPECT_EQ(encode<ASN1C_RsaPubKey>(rsa, nullptr), ASN1_ERR_BAD_ELEMENT);
    rsa.modulus = "0x0C3";
    Octets der;
    ASSERT_GT(encode<ASN1C_RsaPubKey>(rsa, &der), 0);
    EXPECT_EQ(der, FromHex("30 07 02 02 00 C3 02 01 03"));
    rsa.modulus = "12";
    EXPECT_EQ(encode<ASN1C_RsaPubKey>(rsa, nullptr), ASN1_ERR_BAD_VALUE) << "malformed text keeps its status";
}

TEST(ForeignParameters, CopiesOutliveTheirSource) {
    const Octets input = FromHex("30 15 02 01 17 02 01 05 02 01 0B 02 01 02 30 07 03 02 00 AA 02 01 07");
    ASN1BEREncodeBuffer keeper;
    ASN1T_DomainParameters *copy = nullptr;
    const char *modulus = nullptr;
    {
        ASN1BERDecodeBuffer in(input.data(), input.size());
        ASN1T_DomainParameters value;
        ASSERT_EQ(decode<ASN1C_DomainParameters>(in, value), 0);
        ASN1C_DomainParameters ctl(keeper, value);
        copy = ctl.getCopy();
        ASSERT_NE(copy, nullptr);

        const char *text = "0x00C3";
        ASN1C_RsaModulus mod(keeper, text);
        const char **held = mod.getCopy();
        ASSERT_NE(held, nullptr);
        modulus = *held;
    }
    Octets der;
    ASSERT_GT(encode<ASN1C_DomainParameters>(*copy, &der), 0);
    EXPECT_EQ(der, input);
    EXPECT_STREQ(modulus, "0x00C3");
}

}  // namespace

}  // namespace foreignparams_test
