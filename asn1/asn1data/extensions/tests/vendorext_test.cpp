// Vendor extension types: the two-valued matching technique and the password-based GOST encryption
// parameters with their fixed-length salt and initialisation vector.
#include "asn1data/vendorext.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

namespace vendorext_test {

using namespace asn1data;

namespace {

template <class C, class T>
int decodeWire(const Octets &wire, T &back, Failure *f = nullptr) {
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    return decode<C>(in, back, f);
}

TEST(MatchingTechnique, OnlyZeroAndOne) {
    ASN1ENUM value = 1;
    Octets der;
    ASSERT_EQ(encode<ASN1C_CertificateAndCrlMatchingTechnique>(value, &der), 3);
    EXPECT_EQ(der, (Octets{0x0A, 0x01, 0x01}));
    value = 2;
    EXPECT_EQ(encode<ASN1C_CertificateAndCrlMatchingTechnique>(value, nullptr), ASN1_ERR_BAD_ENUM);
    for (ASN1OCTET octet : {0x02, 0xFF}) {
        ASN1ENUM back = 0;
        EXPECT_EQ((decodeWire<ASN1C_CertificateAndCrlMatchingTechnique>({0x0A, 0x01, octet}, back)), ASN1_ERR_BAD_ENUM);
    }
    ASN1ENUM back = 7;
    EXPECT_EQ((decodeWire<ASN1C_CertificateAndCrlMatchingTechnique>({0x0A, 0x01, 0x00}, back)), 0);
    EXPECT_EQ(back, 0);
}

ASN1T_PBEKorvelGostParameters sampleParameters(ASN1INT count) {
    ASN1T_PBEKorvelGostParameters p;
    p.salt.numocts = 16;
    for (int i = 0; i < 16; ++i) p.salt.data[i] = static_cast<ASN1OCTET>(i);
    p.iterationCount = count;
    p.iv.numocts = 8;
    for (int i = 0; i < 8; ++i) p.iv.data[i] = static_cast<ASN1OCTET>(i);
    return p;
}

Octets sampleWire(Octets countOctets) {
    Octets salt = {0x04, 0x10};
    for (int i = 0; i < 16; ++i) salt.push_back(static_cast<ASN1OCTET>(i));
    Octets out = {0x30, 0x00};
    out.insert(out.end(), salt.begin(), salt.end());
    out.push_back(0x02);
    out.push_back(static_cast<ASN1OCTET>(countOctets.size()));
    out.insert(out.end(), countOctets.begin(), countOctets.end());
    for (ASN1OCTET b : {0x04, 0x08, 0, 1, 2, 3, 4, 5, 6, 7}) out.push_back(b);
    out[1] = static_cast<ASN1OCTET>(out.size() - 2);
    return out;
}

TEST(PBEKorvelGostParameters, ReferenceEncodingAndCounts) {
    struct Case {
        ASN1INT count;
        Octets octets;
    } const cases[] = {{2048, {0x08, 0x00}}, {0, {0x00}}, {-1, {0xFF}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        ASN1T_PBEKorvelGostParameters p = sampleParameters(c.count);
        Octets der;
        ASSERT_GT(encode<ASN1C_PBEKorvelGostParameters>(p, &der), 0);
        EXPECT_EQ(der, sampleWire(c.octets));
        ASN1T_PBEKorvelGostParameters back;
        ASSERT_EQ(decodeWire<ASN1C_PBEKorvelGostParameters>(der, back), 0);
        EXPECT_EQ(back.iterationCount, c.count);
        EXPECT_EQ(back.salt.numocts, 16u);
        EXPECT_EQ(back.iv.numocts, 8u);
        EXPECT_EQ(back.iv.data[7], 7);
    }
    EXPECT_EQ(sampleWire({0x08, 0x00})[1], 0x20);
}

TEST(PBEKorvelGostParameters, SaltAndVectorLengths) {
    ASN1T_PBEKorvelGostParameters p = sampleParameters(1);
    p.salt.numocts = 15;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_PBEKorvelGostParameters>(p, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->numocts");
    EXPECT_EQ(f.value, 15);
    p = sampleParameters(1);
    p.iv.numocts = 7;
    EXPECT_EQ(encode<ASN1C_PBEKorvelGostParameters>(p, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.value, 7);

    struct Case {
        const char *what;
        Octets wire;
        int status;
    } const cases[] = {
        {"salt of 17",
         {0x04, 0x11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         ASN1_ERR_STRING_OVERFLOW},
        {"salt of 15", {0x04, 0x0F, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, ASN1_ERR_CONSTRAINT},
        {"salt constructed",
         {0x24, 0x12, 0x04, 0x10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         ASN1_ERR_TAG_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1T_PBEKorvelGostParameters_salt salt;
        EXPECT_EQ(decodeWire<ASN1C_PBEKorvelGostParameters_salt>(c.wire, salt, &f), c.status);
        if (c.status == ASN1_ERR_CONSTRAINT) {
            EXPECT_EQ(f.path, "pvalue->numocts");
            EXPECT_EQ(f.value, 15);
        }
    }
    ASN1T_PBEKorvelGostParameters_iv iv;
    Octets longIv = {0x04, 0x10};
    longIv.resize(18);
    EXPECT_EQ(decodeWire<ASN1C_PBEKorvelGostParameters_iv>(longIv, iv), ASN1_ERR_STRING_OVERFLOW);

    // Inside the parameters: a constructed salt, too few and too many components.
    Octets wire = sampleWire({0x01});
    Octets constructed = wire;
    constructed[2] = 0x24;
    ASN1T_PBEKorvelGostParameters back;
    EXPECT_EQ(decodeWire<ASN1C_PBEKorvelGostParameters>(constructed, back), ASN1_ERR_TAG_MISMATCH);
    Octets shortOne(wire.begin(), wire.end() - 10);
    shortOne[1] = static_cast<ASN1OCTET>(shortOne.size() - 2);
    EXPECT_EQ(decodeWire<ASN1C_PBEKorvelGostParameters>(shortOne, back), ASN1_ERR_MISSING);
    Octets longOne = wire;
    longOne.push_back(0x05);
    longOne.push_back(0x00);
    longOne[1] = static_cast<ASN1OCTET>(longOne.size() - 2);
    EXPECT_EQ(decodeWire<ASN1C_PBEKorvelGostParameters>(longOne, back), ASN1_ERR_TOO_MANY);
    Octets hugeCount = sampleWire({0x01, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(decodeWire<ASN1C_PBEKorvelGostParameters>(hugeCount, back), ASN1_ERR_INT_TOO_BIG);
}

TEST(PBEKorvelGostParameters, CopiesHoldNoContext) {
    ASN1T_PBEKorvelGostParameters p = sampleParameters(5);
    ASN1C_PBEKorvelGostParameters ctl(p);
    ASN1T_PBEKorvelGostParameters *copy = ctl.newCopy();
    EXPECT_EQ(copy->iterationCount, 5);
    EXPECT_EQ(copy->salt.data[15], 15);
    delete copy;
    ASN1T_PBEKorvelGostParameters_salt salt = p.salt;
    ASN1C_PBEKorvelGostParameters_salt sctl(salt);
    ASN1T_PBEKorvelGostParameters_salt *s = sctl.getCopy();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->numocts, 16u);
}

}  // namespace

}  // namespace vendorext_test
