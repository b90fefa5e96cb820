// The PKCS#12 and PKCS#8 module where it departs from RFC 7292 and RFC 5208: the MAC iterations as a
// compared member, the explicit [0] of the bags found by position and tag, attributes that may have no
// value beside the PKCS#8 ones that may not, the BMPString sizes, DER order of the attribute sets and the
// PKCS#8 attributes in either form.
#include "pkcs12.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pkcs12_test {

namespace {

const Bytes kIdDataOid = FromHex("06092A864886F70D010701");
const Bytes kLocalKeyIdOid = FromHex("06092A864886F70D010915");
const Bytes kFriendlyNameOid = FromHex("06092A864886F70D010914");
const Bytes kShaDigestInfo = tlv(0x30, FromHex("3009 06052B0E03021A 0500") + tlv(0x04, Bytes(20, 0x5A)));

Bytes macData(const Bytes &iterations) {
    return tlv(0x30, kShaDigestInfo + FromHex("0408 0102030405060708") + iterations);
}

}  // namespace

// The MAC iterations (DEFAULT 1) are written only when they are not 1; an absent count decodes as 1.
TEST(Pkcs12Module, MacIterationsDefaultToOne) {
    Context ctx;
    ASN1T_MacData value{};
    ASSERT_EQ(decode(ctx, asn1D_MacData, macData({}), value), 0);
    EXPECT_EQ(value.iterations, 1);
    EXPECT_EQ(encode(asn1E_MacData, value), macData({}));
    value.iterations = 2048;
    Bytes with = encode(asn1E_MacData, value);
    EXPECT_EQ(with, macData(FromHex("02020800")));
    ASSERT_EQ(decode(ctx, asn1D_MacData, macData(FromHex("020101")), value), 0);
    EXPECT_EQ(value.iterations, 1);
    EXPECT_EQ(encode(asn1E_MacData, value), macData({}));
}

// A PFX of any version, with or without its MAC; its content info is required.
TEST(Pkcs12Module, PfxVersionAndMac) {
    const Bytes authSafe = tlv(0x30, kIdDataOid + FromHex("A004 04023000"));
    const Bytes noMac = tlv(0x30, FromHex("020100") + authSafe);
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PFX, asn1E_PFX, noMac, &status), noMac) << status;
    Context ctx;
    ASN1T_PFX pfx{};
    ASSERT_EQ(decode(ctx, asn1D_PFX, noMac, pfx), 0);
    EXPECT_EQ(pfx.version, 0u);
    EXPECT_FALSE(pfx.m.macDataPresent);
    const Bytes withMac = tlv(0x30, FromHex("020103") + authSafe + macData(FromHex("02020800")));
    EXPECT_EQ(reencode(asn1D_PFX, asn1E_PFX, withMac, &status), withMac) << status;
    EXPECT_EQ(decodeStatus(asn1D_PFX, FromHex("3003 020103")), ASN1_ERR_MISSING);
}

// The explicit [0] of a bag is found by position and tag: another element there stays unread.
TEST(Pkcs12Module, BagValuesByPositionAndTag) {
    const Bytes keyBagOid = FromHex("060B2A864886F70D010C0A0101");
    const Bytes certBagOid = FromHex("060A2A864886F70D01091601");
    const Bytes attrs = tlv(0x31, tlv(0x30, kLocalKeyIdOid + FromHex("3103 040101")));
    EXPECT_EQ(decodeStatus(asn1D_SafeBag, tlv(0x30, keyBagOid + attrs)), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_CertBag, tlv(0x30, certBagOid + FromHex("0402AABB"))), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_CertBag, tlv(0x30, certBagOid)), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_CRLBag, tlv(0x30, certBagOid + FromHex("0402AABB"))), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_SecretBag, tlv(0x30, certBagOid + FromHex("0402AABB"))), ASN1_ERR_TOO_MANY);

    // either form of [0] is read; the encoder writes it constructed
    const Bytes bag = tlv(0x30, keyBagOid + FromHex("A004 04020102") + attrs);
    int status = 0;
    EXPECT_EQ(reencode(asn1D_SafeBag, asn1E_SafeBag, bag, &status), bag) << status;
    const Bytes certBag = tlv(0x30, certBagOid + FromHex("A004 04020102"));
    EXPECT_EQ(reencode(asn1D_CertBag, asn1E_CertBag, tlv(0x30, certBagOid + FromHex("8004 04020102")), &status),
              certBag)
        << status;
}

// The friendly name and the provider name hold 1 to 255 characters, on both sides.
TEST(Pkcs12Module, BmpNamesHoldOneTo255Characters) {
    using Enc = int (*)(ASN1CTXT *, ASN1T__friendlyName_Type *, ASN1TagType);
    using Dec = int (*)(ASN1CTXT *, ASN1T__friendlyName_Type *, ASN1TagType, int);
    const std::pair<Enc, Dec> codecs[] = {{asn1E__friendlyName_Type, asn1D__friendlyName_Type},
                                          {asn1E__providerName_Type, asn1D__providerName_Type}};
    for (const auto &codec : codecs) {
        for (ASN1UINT n : {255u, 256u, 0u}) {
            std::vector<ASN116BITCHAR> chars(n, 0x0430);
            ASN1T__friendlyName_Type name{n, chars.data()};
            int status = 0;
            Bytes der = encode(codec.first, name, &status);
            Bytes wire = tlv(0x1E, repeated(FromHex("0430"), n));
            Context ctx;
            ASN1T__friendlyName_Type back{};
            int decoded = decode(ctx, codec.second, wire, back);
            if (n == 255) {
                EXPECT_EQ(der, wire);
                EXPECT_EQ(decoded, 0);
                continue;
            }
            EXPECT_EQ(status, ASN1_ERR_CONSTRAINT) << n;
            EXPECT_EQ(decoded, ASN1_ERR_CONSTRAINT) << n;
            expectConstraint(ctx, "pvalue->nchars", n);
        }
    }
}

// A PKCS#12 attribute may have no value; the PKCS#8 attribute may not.
TEST(Pkcs12Module, AttributeValuesMayBeEmptyInBagsOnly) {
    const Bytes empty = tlv(0x30, kLocalKeyIdOid + FromHex("3100"));
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PKCS12Attribute, asn1E_PKCS12Attribute, empty, &status), empty) << status;
    Context ctx;
    ASN1T_PKCS12Attribute attr{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS12Attribute, empty, attr), 0);
    EXPECT_EQ(attr.attrValues.count, 0u);
    EXPECT_EQ(decodeStatus(asn1D_Attributes, tlv(0x31, empty)), ASN1_ERR_CONSTRAINT);
}

// Bag attributes are written in DER order whatever the list order; decoding keeps the wire order.
TEST(Pkcs12Module, BagAttributesInCanonicalOrder) {
    const Bytes localKeyId = tlv(0x30, kLocalKeyIdOid + FromHex("3106 040401020304"));
    const Bytes friendlyName = tlv(0x30, kFriendlyNameOid + FromHex("310A 1E08 0061006200630064"));
    Context ctx;
    ASN1T__SetOfPKCS12Attribute set{};
    ASSERT_EQ(decode(ctx, asn1D__SetOfPKCS12Attribute, tlv(0x31, friendlyName + localKeyId), set), 0);
    ASSERT_EQ(set.count, 2u);
    EXPECT_EQ(static_cast<ASN1T_PKCS12Attribute *>(set.head->data)->attrId.subid[6], 20u);
    EXPECT_EQ(encode(asn1E__SetOfPKCS12Attribute, set), tlv(0x31, localKeyId + friendlyName));
}

// PKCS#8 attributes come as [0] in either form; a fifth element is one too many.
TEST(Pkcs12Module, PrivateKeyInfoAttributes) {
    const Bytes head = FromHex("020100 300D06092A864886F70D0101010500 0404 01020304");
    const Bytes attribute = FromHex("300A 06032A0304 3103 020105");
    const Bytes constructed = tlv(0x30, head + tlv(0xA0, attribute));
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PrivateKeyInfo, asn1E_PrivateKeyInfo, constructed, &status), constructed) << status;
    EXPECT_EQ(reencode(asn1D_PrivateKeyInfo, asn1E_PrivateKeyInfo, tlv(0x30, head + tlv(0x80, attribute)), &status),
              constructed)
        << status;
    EXPECT_EQ(decodeStatus(asn1D_PrivateKeyInfo, tlv(0x30, head + tlv(0xA0, attribute) + FromHex("0500"))),
              ASN1_ERR_TOO_MANY);
    Context ctx;
    ASN1T_PrivateKeyInfo key{};
    ASSERT_EQ(decode(ctx, asn1D_PrivateKeyInfo,
                     tlv(0x30, FromHex("0205 00FFFFFFFF") + FromHex("300D06092A864886F70D0101010500 0400")), key),
              0);
    EXPECT_EQ(key.version, 0xFFFFFFFFu);
}

// A private key decoded, copied and encoded again leaves no key octets in the codec heap once it is
// released: every chunk goes back wiped.
TEST(Pkcs12Module, ReleasedHeapHoldsNoKeyOctets) {
    Bytes secret(48);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<ASN1OCTET>(0xC0 ^ (i * 7));
    const Bytes der = tlv(0x30, FromHex("020100 300D06092A864886F70D0101010500") + tlv(0x04, secret));
    struct Scan {
        const Bytes *secret;
        const void *keyAt = nullptr;
        bool keyChunkSeen = false, secretSeen = false;
    } scan{&secret};
    {
        Context ctx;
        ASN1T_PrivateKeyInfo key{}, copy{};
        ASSERT_EQ(decode(ctx, asn1D_PrivateKeyInfo, der, key), 0);
        asn1Copy_PrivateKeyInfo(&ctx, &key, &copy);
        xe_setp(&ctx, nullptr, 0);
        ASSERT_GT(asn1E_PrivateKeyInfo(&ctx, &copy, ASN1EXPL), 0);
        ASSERT_TRUE(rtMemHeapCheckPtr(&ctx, key.privateKey.data));
        scan.keyAt = key.privateKey.data;
        rtMemHeapSetReleaseHook(
            [](const void *data, size_t size, void *arg) {
                auto *s = static_cast<Scan *>(arg);
                const auto *p = static_cast<const ASN1OCTET *>(data);
                const auto *at = static_cast<const ASN1OCTET *>(s->keyAt);
                s->keyChunkSeen |= at >= p && at < p + size;
                s->secretSeen |= std::search(p, p + size, s->secret->begin(), s->secret->end()) != p + size;
            },
            &scan);
    }
    rtMemHeapSetReleaseHook(nullptr, nullptr);
    EXPECT_TRUE(scan.keyChunkSeen);
    EXPECT_FALSE(scan.secretSeen);
}

}  // namespace pkcs12_test
