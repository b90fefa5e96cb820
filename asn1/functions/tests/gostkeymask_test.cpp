// The GOST private-key and key-mask codecs.
#include "gostkeymask.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace gostkeymask_test {

namespace {

using zt::testing::ToHex;

Bytes octets(size_t n, ASN1OCTET first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<ASN1OCTET>(first + i);
    return b;
}

TEST(GostPrivateKey, MaskAloneAndWithThePublicKey) {
    Bytes mask = octets(64, 1);
    ASN1T_GostR3410_KeyValueMask maskValue{64, mask.data()};
    ASN1T_GostR3410_PrivateKey key{T_GostR3410_PrivateKey_keyValueMask, {&maskValue}};
    Bytes der = encode(asn1E_GostR3410_PrivateKey, key);
    EXPECT_EQ(der, FromHex("04 40 " + ToHex(mask)));
    Context ctx;
    ASN1T_GostR3410_PrivateKey back{};
    ASSERT_EQ(decode(ctx, asn1D_GostR3410_PrivateKey, der, back), 0);
    ASSERT_EQ(back.t, T_GostR3410_PrivateKey_keyValueMask);
    EXPECT_EQ(Bytes(back.u.keyValueMask->data, back.u.keyValueMask->data + back.u.keyValueMask->numocts), mask);

    Bytes shortMask = octets(32, 0x80), pub = octets(64, 0x10);
    ASN1T_GostR3410_KeyValueInfo info{{32, shortMask.data()}, {}};
    info.keyValuePublicKey.numocts = 64;
    std::copy(pub.begin(), pub.end(), info.keyValuePublicKey.data);
    ASN1T_GostR3410_PrivateKey both{};
    both.t = T_GostR3410_PrivateKey_keyValueInfo;
    both.u.keyValueInfo = &info;
    Bytes der2 = encode(asn1E_GostR3410_PrivateKey, both);
    EXPECT_EQ(der2, FromHex("30 64 04 20 " + ToHex(shortMask) + "04 40 " + ToHex(pub)));
    Context ctx2;
    ASN1T_GostR3410_PrivateKey back2{};
    ASSERT_EQ(decode(ctx2, asn1D_GostR3410_PrivateKey, der2, back2), 0);
    EXPECT_EQ(back2.t, T_GostR3410_PrivateKey_keyValueInfo);
    EXPECT_EQ(back2.u.keyValueInfo->keyValuePublicKey.numocts, 64u);
}

TEST(GostPrivateKey, PublicKeyOf96OctetsIsRefused) {
    Bytes mask = octets(32, 0), pub = octets(96, 0);
    ASN1T_GostR3410_KeyValueInfo info{{32, mask.data()}, {}};
    info.keyValuePublicKey.numocts = 96;
    Context e;
    xe_setp(&e, nullptr, 0);
    EXPECT_EQ(asn1E_GostR3410_KeyValueInfo(&e, &info, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    ASSERT_EQ(e.c.errInfo.parmcnt, 2u);
    EXPECT_STREQ(e.c.errInfo.parms[0].text, "pvalue->numocts");
    EXPECT_EQ(e.c.errInfo.parms[1].intValue, 96);

    Context d;
    ASN1T_GostR3410_KeyValueInfo back{};
    EXPECT_EQ(
        decode(d, asn1D_GostR3410_KeyValueInfo, FromHex("30 81 84 04 20 " + ToHex(mask) + "04 60 " + ToHex(pub)), back),
        ASN1_ERR_CONSTRAINT);
    ASSERT_EQ(d.c.errInfo.parmcnt, 2u);
    EXPECT_STREQ(d.c.errInfo.parms[0].text, "pvalue->numocts");
    EXPECT_EQ(d.c.errInfo.parms[1].intValue, 96);
}

TEST(GostPrivateKey, DecodingStatuses) {
    struct Case {
        const char *der;
        int status;
    };
    const Case cases[] = {
        {"03 02 00 01", ASN1_ERR_BAD_CHOICE},  // BIT STRING
        {"02 01 01", ASN1_ERR_BAD_CHOICE},  // INTEGER
        {"24 04 04 02 01 02", ASN1_ERR_BAD_CHOICE},  // constructed OCTET STRING
        {"30 04 04 02 01 02", ASN1_ERR_MISSING},  // the mask alone
    };
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_GostR3410_PrivateKey key{};
        EXPECT_EQ(decode(ctx, asn1D_GostR3410_PrivateKey, FromHex(k.der), key), k.status) << k.der;
        EXPECT_EQ(key.t, 0u) << k.der;
    }
    ASN1T_GostR3410_PrivateKey none{};
    none.t = 3;
    int status = 0;
    encode(asn1E_GostR3410_PrivateKey, none, &status);
    EXPECT_EQ(status, ASN1_ERR_BAD_CHOICE);
}

TEST(GostPrivateKey, Copies) {
    Context ctx;
    Bytes mask = octets(32, 7);
    ASN1T_GostR3410_KeyValueMask maskValue{32, mask.data()};
    ASN1T_GostR3410_PrivateKey key{T_GostR3410_PrivateKey_keyValueMask, {&maskValue}};
    asn1Copy_GostR3410_PrivateKey(&ctx, &key, &key);
    EXPECT_EQ(key.u.keyValueMask, &maskValue);
    ASN1T_GostR3410_PrivateKey copy{};
    asn1Copy_GostR3410_PrivateKey(&ctx, &key, &copy);
    ASSERT_NE(copy.u.keyValueMask, nullptr);
    EXPECT_NE(copy.u.keyValueMask->data, mask.data());
    EXPECT_EQ(Bytes(copy.u.keyValueMask->data, copy.u.keyValueMask->data + 32), mask);
    ASN1T_GostR3410_PrivateKey unset{}, unsetCopy{};
    unsetCopy.t = 9;
    asn1Copy_GostR3410_PrivateKey(&ctx, &unset, &unsetCopy);
    EXPECT_EQ(unsetCopy.t, 0u);
    EXPECT_EQ(unsetCopy.u.keyValueMask, nullptr);
}

}  // namespace

}  // namespace gostkeymask_test
