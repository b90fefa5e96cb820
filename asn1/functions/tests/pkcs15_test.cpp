// The PKCS#15 basic types, locations, access control and common attributes where they depart from a
// plain reading of the module: sizes held in place, the extension additions held as members, unknown
// elements kept, the DEFAULT booleans and the optional untagged CHOICEs.
#include "pkcs15.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace pkcs15_test {

namespace {

const Bytes kPath = FromHex("04043F005015");

}  // namespace

// A path alone, with index and length, with length only; an element after length fits nowhere.
TEST(Pkcs15Module, PathIndexAndLength) {
    Bytes pathOctets = FromHex("3F005015");
    ASN1T_PKCS15Path path{};
    path.path = octs(pathOctets);
    expectRoundTrip(asn1E_PKCS15Path, asn1D_PKCS15Path, asn1Copy_PKCS15Path, path, FromHex("3006") + kPath);

    path.m.indexPresent = 1;
    path.m.lengthPresent = 1;
    path.length = 10;
    const Bytes both = FromHex("300C") + kPath + FromHex("020100 80010A");
    expectRoundTrip(asn1E_PKCS15Path, asn1D_PKCS15Path, asn1Copy_PKCS15Path, path, both);
    Context ctx;
    ASN1T_PKCS15Path decoded{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15Path, both, decoded), 0);
    EXPECT_TRUE(decoded.m.indexPresent && decoded.m.lengthPresent);
    EXPECT_EQ(decoded.index, 0);
    EXPECT_EQ(decoded.length, 10);

    path.m.indexPresent = 0;
    expectRoundTrip(asn1E_PKCS15Path, asn1D_PKCS15Path, asn1Copy_PKCS15Path, path,
                    FromHex("3009") + kPath + FromHex("80010A"));
    EXPECT_EQ(decodeStatus(asn1D_PKCS15Path, FromHex("300C") + kPath + FromHex("80010A 020100")), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15Path, FromHex("3000")), ASN1_ERR_MISSING);
}

// Labels count UTF-8 characters, not octets; identifiers and the pad character hold their octets in place.
TEST(Pkcs15Module, SizesOfLabelsIdentifiersAndPadChar) {
    std::string wide = repeat("\xC3\xA9", 255);
    ASN1T_PKCS15Label label = wide.c_str();
    Bytes text(wide.begin(), wide.end());
    expectRoundTrip(asn1E_PKCS15Label, asn1D_PKCS15Label, asn1Copy_PKCS15Label, label, FromHex("0C8201FE") + text);
    std::string narrow(256, 'a');
    label = narrow.c_str();
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15Label(&ctx, &label, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "*pvalue", 256);
    }
    std::string broken = "a\xFF";
    label = broken.c_str();
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15Label(&ctx, &label, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "*pvalue", ASN1_ERR_BAD_UTF8);
    }
    {
        Context ctx;
        EXPECT_EQ(decode(ctx, asn1D_PKCS15Label, FromHex("0C02 61FF"), label), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "*pvalue", ASN1_ERR_BAD_UTF8);
    }

    ASN1T_PKCS15Identifier id{};
    id.numocts = 256;
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15Identifier(&ctx, &id, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->numocts", 256);
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15Identifier, FromHex("04820100") + Bytes(256, 7)), ASN1_ERR_STRING_OVERFLOW);
    id.numocts = 255;
    expectRoundTrip(asn1E_PKCS15Identifier, asn1D_PKCS15Identifier, asn1Copy_PKCS15Identifier, id,
                    FromHex("0481FF") + Bytes(255, 0));

    ASN1T_PKCS15PinAttributes_padChar pad{};
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15PinAttributes_padChar(&ctx, &pad, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->numocts", 0);
    }
    {
        Context ctx;
        EXPECT_EQ(decode(ctx, asn1D_PKCS15PinAttributes_padChar, FromHex("0400"), pad), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->numocts", 0);
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PinAttributes_padChar, FromHex("0402FFFF")), ASN1_ERR_STRING_OVERFLOW);
    pad.numocts = 1;
    pad.data[0] = 0xFF;
    expectRoundTrip(asn1E_PKCS15PinAttributes_padChar, asn1D_PKCS15PinAttributes_padChar,
                    asn1Copy_PKCS15PinAttributes_padChar, pad, FromHex("0401FF"));
}

// The finger, hand and eye enumerations are checked both ways.
TEST(Pkcs15Module, BiometricEnumerations) {
    struct Case {
        ASN1ENUM value;
        int status;
    };
    for (Case c : {Case{4, 0}, Case{5, ASN1_ERR_BAD_ENUM}, Case{-1, ASN1_ERR_BAD_ENUM}}) {
        ASN1T_PKCS15FingerPrint_finger finger = c.value;
        int status = 0;
        encode(asn1E_PKCS15FingerPrint_finger, finger, &status);
        EXPECT_EQ(status, c.status) << c.value;
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15FingerPrint_finger, FromHex("0A0105")), ASN1_ERR_BAD_ENUM);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15FingerPrint_hand, FromHex("0A0102")), ASN1_ERR_BAD_ENUM);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15IrisScan_eye, FromHex("0A01FF")), ASN1_ERR_BAD_ENUM);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15IrisScan_eye, FromHex("0A0101")), 0);
}

// A URL is a PrintableString or a [3] structure; an IA5String fits neither.
TEST(Pkcs15Module, UrlAlternatives) {
    EXPECT_EQ(decodeStatus(asn1D_PKCS15URL, FromHex("1603 616263")), ASN1_ERR_BAD_CHOICE);
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PKCS15URL, asn1E_PKCS15URL, FromHex("1303 616263"), &status), FromHex("1303 616263"))
        << status;
    const Bytes digest = FromHex("3021 3009 06052B0E03021A 0500 0414") + Bytes(20, 0x11);
    const Bytes withDigest = tlv(0xA3, FromHex("1603 616263") + digest);
    EXPECT_EQ(reencode(asn1D_PKCS15URL, asn1E_PKCS15URL, withDigest, &status), withDigest) << status;
    EXPECT_EQ(reencode(asn1D_PKCS15ReferencedValue, asn1E_PKCS15ReferencedValue, withDigest, &status), withDigest)
        << status;
    const Bytes path = FromHex("3006") + kPath;
    EXPECT_EQ(reencode(asn1D_PKCS15ReferencedValue, asn1E_PKCS15ReferencedValue, path, &status), path) << status;
    EXPECT_EQ(decodeStatus(asn1D_PKCS15ReferencedValue, FromHex("0401AA")), ASN1_ERR_BAD_CHOICE);
}

// not(authId 01); an and-list below two refused before anything is written; an unknown [5] kept whole.
TEST(Pkcs15Module, SecurityConditions) {
    ASN1T_PKCS15Identifier id{1, {0x01}};
    ASN1T_PKCS15SecurityCondition inner{};
    inner.t = T_PKCS15SecurityCondition_authId;
    inner.u.authId = &id;
    ASN1T_PKCS15SecurityCondition negated{};
    negated.t = T_PKCS15SecurityCondition_not_;
    negated.u.not_ = &inner;
    expectRoundTrip(asn1E_PKCS15SecurityCondition, asn1D_PKCS15SecurityCondition, asn1Copy_PKCS15SecurityCondition,
                    negated, FromHex("A003 040101"));

    Context heap;
    ASN1T_PKCS15SecurityCondition_and_ list;
    rtDListInit(&list);
    rtDListAppend(&heap, &list, &inner);
    ASN1T_PKCS15SecurityCondition both{};
    both.t = T_PKCS15SecurityCondition_and_;
    both.u.and_ = &list;
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15SecurityCondition(&ctx, &both, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->count", 1);
    }
    rtDListAppend(&heap, &list, &negated);
    expectRoundTrip(asn1E_PKCS15SecurityCondition, asn1D_PKCS15SecurityCondition, asn1Copy_PKCS15SecurityCondition,
                    both, FromHex("A108 040101 A003040101"));
    {
        Context ctx;
        ASN1T_PKCS15SecurityCondition value{};
        EXPECT_EQ(decode(ctx, asn1D_PKCS15SecurityCondition, FromHex("A203 040101"), value), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->count", 1);
    }
    Bytes many;
    for (int i = 0; i < 256; ++i) many = many + FromHex("040101");
    EXPECT_EQ(decodeStatus(asn1D_PKCS15SecurityCondition, FromHex("A1820300") + many), ASN1_ERR_TOO_MANY);

    const Bytes unknown = FromHex("A503 020101");
    Context ctx;
    ASN1T_PKCS15SecurityCondition kept{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15SecurityCondition, unknown, kept), 0);
    EXPECT_EQ(kept.t, static_cast<ASN1UINT>(T_PKCS15SecurityCondition_extElem1));
    expectRoundTrip(asn1E_PKCS15SecurityCondition, asn1D_PKCS15SecurityCondition, asn1Copy_PKCS15SecurityCondition,
                    kept, unknown);
}

// Outside input nests not-conditions only as deep as the context allows.
TEST(Pkcs15Module, DeepNotChainStops) {
    Bytes chain = FromHex("040101");
    for (int i = 0; i < 200; ++i) {
        Bytes wrapped{0xA0};
        if (chain.size() < 128) {
            wrapped.push_back(static_cast<ASN1OCTET>(chain.size()));
        } else {
            wrapped.push_back(0x82);
            wrapped.push_back(static_cast<ASN1OCTET>(chain.size() >> 8));
            wrapped.push_back(static_cast<ASN1OCTET>(chain.size()));
        }
        chain = wrapped + chain;
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15SecurityCondition, chain), ASN1_ERR_TOO_DEEP);
}

// native (DEFAULT TRUE) keeps the octet it came with and is written whenever it is not 1; an absent
// one reads as 1.
TEST(Pkcs15Module, NativeDefault) {
    const Bytes head = FromHex("040101 03020780");
    struct Case {
        Bytes element;
        ASN1BOOL native;
        Bytes written;
    };
    const Case cases[] = {{{}, 1, {}},
                          {FromHex("010100"), 0, FromHex("010100")},
                          {FromHex("010101"), 1, {}},
                          {FromHex("0101FF"), 0xFF, FromHex("0101FF")}};
    for (const Case &c : cases) {
        Context ctx;
        ASN1T_PKCS15CommonKeyAttributes value{};
        ASSERT_EQ(decode(ctx, asn1D_PKCS15CommonKeyAttributes, tlv(0x30, head + c.element), value), 0);
        EXPECT_EQ(value.native, c.native);
        EXPECT_EQ(encode(asn1E_PKCS15CommonKeyAttributes, value), tlv(0x30, head + c.written));
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15CommonKeyAttributes, FromHex("3003 040101")), ASN1_ERR_MISSING);
}

// Label, an unknown element and an authId: the unknown element and everything after it are kept in
// the extension list and written back after the known components.
TEST(Pkcs15Module, ObjectAttributesKeepUnknownTail) {
    const Bytes in = FromHex("300B 0C0161 8A0200FF 0402AABB");
    Context ctx;
    ASN1T_PKCS15CommonObjectAttributes value{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15CommonObjectAttributes, in, value), 0);
    EXPECT_TRUE(value.m.labelPresent);
    EXPECT_FALSE(value.m.flagsPresent || value.m.authIdPresent);
    EXPECT_EQ(value.extElem1.count, 2u);
    EXPECT_EQ(encode(asn1E_PKCS15CommonObjectAttributes, value), in);
}

// Every component, the additions and a rule with an or-list; the access rules need one rule at least.
TEST(Pkcs15Module, ObjectAttributesWithEveryComponent) {
    const Bytes rule = FromHex("300E 03020640 A208 040101 A003040102");
    const Bytes in = tlv(0x30, FromHex("0C036B6579 03020780 040101 020103") + tlv(0x30, rule));
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PKCS15CommonObjectAttributes, asn1E_PKCS15CommonObjectAttributes, in, &status), in)
        << status;
    Context ctx;
    ASN1T_PKCS15CommonObjectAttributes value{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15CommonObjectAttributes, in, value), 0);
    EXPECT_TRUE(value.m.userConsentPresent && value.m.accessControlRulesPresent);
    EXPECT_EQ(value.userConsent, 3);
    Context bad;
    EXPECT_EQ(decode(bad, asn1D_PKCS15CommonObjectAttributes, FromHex("3002 3000"), value), ASN1_ERR_CONSTRAINT);
    expectConstraint(bad, "pvalue->count", 0);
}

// A first element [0] is no Name: subjectName is absent and the key identifiers are read.
TEST(Pkcs15Module, PrivateKeyAttributesWithoutSubject) {
    const Bytes in = FromHex("3009 A007 3005 020101 0400");
    Context ctx;
    ASN1T_PKCS15CommonPrivateKeyAttributes value{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15CommonPrivateKeyAttributes, in, value), 0);
    EXPECT_FALSE(value.m.subjectNamePresent);
    EXPECT_TRUE(value.m.keyIdentifiersPresent);
    EXPECT_EQ(value.keyIdentifiers.count, 1u);
    EXPECT_EQ(encode(asn1E_PKCS15CommonPrivateKeyAttributes, value), in);
    const Bytes named = FromHex("300F 300D 310B 3009 0603550403 0C026162");
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PKCS15CommonPrivateKeyAttributes, asn1E_PKCS15CommonPrivateKeyAttributes, named, &status),
              named)
        << status;
}

// Private-key objects: the EC object under [0], an unknown alternative kept whole, the
// object's required components, the value sizes and the RSA components in their order.
TEST(Pkcs15Module, PrivateKeyObjects) {
    const Bytes ecContents = FromHex("3000 3007 040101 03020780 A107 3005 A003020105");
    const Bytes ec = tlv(0xA0, ecContents);
    Context ctx;
    ASN1T_PKCS15PrivateKeyType key{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PrivateKeyType, ec, key), 0);
    EXPECT_EQ(key.t, 2u);
    EXPECT_EQ(encode(asn1E_PKCS15PrivateKeyType, key), ec);
    ASN1T_PKCS15PrivateKeyType other{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PrivateKeyType, FromHex("A503 020101"), other), 0);
    EXPECT_EQ(other.t, 6u);
    EXPECT_EQ(encode(asn1E_PKCS15PrivateKeyType, other), FromHex("A503 020101"));

    EXPECT_EQ(decodeStatus(asn1D_PKCS15PrivateKeyType, FromHex("A00D 3000 3007 040101 03020780 A200")),
              ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PrivateKeyType, FromHex("A00B 3000 3007 040101 03020780")), ASN1_ERR_MISSING);

    EXPECT_EQ(decodeStatus(asn1D_PKCS15PrivateDHKeyAttributes_value, FromHex("A007 02050102030405")),
              ASN1_ERR_INT_TOO_BIG);
    const Bytes longEc = FromHex("A00B 0209 010203040506070809");
    int status = 0;
    EXPECT_EQ(
        reencode(asn1D_PKCS15PrivateECKeyAttributes_value, asn1E_PKCS15PrivateECKeyAttributes_value, longEc, &status),
        longEc)
        << status;

    ASN1T_PKCS15RSAPrivateKeyObject rsa{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15RSAPrivateKeyObject, FromHex("3006 800105 820107"), rsa), 0);
    EXPECT_TRUE(rsa.m.modulusPresent && rsa.m.privateExponentPresent);
    EXPECT_FALSE(rsa.m.publicExponentPresent);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15RSAPrivateKeyObject, FromHex("3006 820107 800105")), ASN1_ERR_TOO_MANY);
}

// implicitTrust is written whenever it is nonzero, whatever its presence bit says; the decoder sets
// the bit, and a copy takes the value always, so it encodes exactly as its source. authority keeps
// the octet it came with.
TEST(Pkcs15Module, CertificateBooleans) {
    ASN1T_PKCS15CommonCertificateAttributes value{};
    value.iD = {1, {0x01}};
    value.implicitTrust = 1;
    const Bytes trusted = FromHex("3006 040101 8301FF");
    EXPECT_EQ(encode(asn1E_PKCS15CommonCertificateAttributes, value), trusted);
    Context ctx;
    ASN1T_PKCS15CommonCertificateAttributes copy{};
    asn1Copy_PKCS15CommonCertificateAttributes(&ctx, &value, &copy);
    EXPECT_EQ(copy.implicitTrust, 1);
    EXPECT_FALSE(copy.m.implicitTrustPresent);
    EXPECT_EQ(encode(asn1E_PKCS15CommonCertificateAttributes, copy), trusted);

    ASN1T_PKCS15CommonCertificateAttributes decoded{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15CommonCertificateAttributes, trusted, decoded), 0);
    EXPECT_TRUE(decoded.m.implicitTrustPresent);
    EXPECT_EQ(decoded.implicitTrust, 0xFF);
    expectRoundTrip(asn1E_PKCS15CommonCertificateAttributes, asn1D_PKCS15CommonCertificateAttributes,
                    asn1Copy_PKCS15CommonCertificateAttributes, decoded, trusted);

    const Bytes notTrusted = FromHex("3006 040101 830100");
    ASSERT_EQ(decode(ctx, asn1D_PKCS15CommonCertificateAttributes, notTrusted, decoded), 0);
    EXPECT_TRUE(decoded.m.implicitTrustPresent);
    EXPECT_EQ(encode(asn1E_PKCS15CommonCertificateAttributes, decoded), FromHex("3003 040101"));

    const Bytes authority = FromHex("3006 040101 010101");
    ASSERT_EQ(decode(ctx, asn1D_PKCS15CommonCertificateAttributes, authority, decoded), 0);
    EXPECT_EQ(decoded.authority, 1);
    EXPECT_EQ(encode(asn1E_PKCS15CommonCertificateAttributes, decoded), FromHex("3006 040101 0101FF"));
}

// An object type coded on its own carries the tag of the alternative it stands for.
TEST(Pkcs15Module, ObjectTypesCarryTheirAlternativesTag) {
    const Bytes contents = FromHex("3000 3007 040101 03020780 A107 3005 A003020105");
    Context ctx;
    ASN1T_PKCS15PrivateKeyType_privateECKey ec{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PrivateKeyType_privateECKey, tlv(0xA0, contents), ec), 0);
    EXPECT_EQ(encode(asn1E_PKCS15PrivateKeyType_privateECKey, ec), tlv(0xA0, contents));
    EXPECT_NE(decodeStatus(asn1D_PKCS15PrivateKeyType_privateECKey, tlv(0x30, contents)), 0);
    EXPECT_NE(decodeStatus(asn1D_PKCS15PrivateKeyType_privateECKey, tlv(0xA1, contents)), 0);

    const Bytes rsaContents = FromHex("3000 3007 040101 03020780 A10C 300A A005 3003 800105 020108");
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PKCS15PrivateKeyType_privateRSAKey, asn1E_PKCS15PrivateKeyType_privateRSAKey,
                       tlv(0x30, rsaContents), &status),
              tlv(0x30, rsaContents))
        << status;
}

// Positions 2 and 3 of an object are known by their first identifier octet: a [0] at position 2 is
// the subclass attributes, anything else leaves it empty; position 3 must be [1].
TEST(Pkcs15Module, ObjectPositions) {
    const Bytes head = FromHex("3000 3007 040101 03020780");
    const Bytes typeAttributes = FromHex("A107 3005 A003020105");
    struct Case {
        Bytes rest;
        int status;
        bool subClass;
    };
    const Case cases[] = {
        {FromHex("A002 3000") + typeAttributes, 0, true},
        {typeAttributes, 0, false},
        {FromHex("A002 3000"), ASN1_ERR_MISSING, false},
        {FromHex("A002 3000 A200"), ASN1_ERR_TOO_MANY, false},
        {FromHex("A002 3000") + typeAttributes + FromHex("A300"), ASN1_ERR_TOO_MANY, false},
        {FromHex("A200") + typeAttributes, ASN1_ERR_TOO_MANY, false},
    };
    for (const Case &c : cases) {
        const Bytes in = tlv(0xA0, head + c.rest);
        Context ctx;
        ASN1T_PKCS15PrivateKeyType_privateECKey value{};
        ASSERT_EQ(decode(ctx, asn1D_PKCS15PrivateKeyType_privateECKey, in, value), c.status);
        if (c.status) continue;
        EXPECT_EQ(value.m.subClassAttributesPresent, c.subClass);
        EXPECT_EQ(encode(asn1E_PKCS15PrivateKeyType_privateECKey, value), in);
    }
}

// An object value: a reference read whole from its first octet (a url, a path, a url with digest),
// the direct value under [0], a reference under [1]; anything else fits no alternative.
TEST(Pkcs15Module, ObjectValueAlternatives) {
    const Bytes digest = FromHex("3021 3009 06052B0E03021A 0500 0414") + Bytes(20, 0x11);
    struct Case {
        Bytes in;
        ASN1UINT t;
    };
    const Case cases[] = {
        {FromHex("1303 616263"), 1},
        {FromHex("3006") + kPath, 1},
        {tlv(0xA3, FromHex("1603 616263") + digest), 1},
        {FromHex("A108 3006") + kPath, 3},
        {FromHex("A005 3003 800105"), 2},
    };
    for (const Case &c : cases) {
        Context ctx;
        ASN1T_PKCS15PrivateRSAKeyAttributes_value value{};
        ASSERT_EQ(decode(ctx, asn1D_PKCS15PrivateRSAKeyAttributes_value, c.in, value), 0);
        EXPECT_EQ(value.t, c.t);
        EXPECT_EQ(encode(asn1E_PKCS15PrivateRSAKeyAttributes_value, value), c.in);
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PrivateRSAKeyAttributes_value, FromHex("0401AA")), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PrivateRSAKeyAttributes_value, FromHex("A403 020101")), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PrivateRSAKeyAttributes_value, FromHex("A103 0401AA")), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15RSAPrivateKeyObject, FromHex("3003 880105")), ASN1_ERR_TOO_MANY);
}

// An and-list of one is refused before any of it is written: the or-list's later element is
// written (last first), then the encoder stops where the and-list would begin.
TEST(Pkcs15Module, AndListCheckedBeforeWriting) {
    ASN1T_PKCS15Identifier id{1, {0x01}};
    ASN1T_PKCS15SecurityCondition leaf{};
    leaf.t = T_PKCS15SecurityCondition_authId;
    leaf.u.authId = &id;
    ASN1T_PKCS15SecurityCondition negated{};
    negated.t = T_PKCS15SecurityCondition_not_;
    negated.u.not_ = &leaf;
    Context heap;
    ASN1T_PKCS15SecurityCondition_and_ single;
    rtDListInit(&single);
    rtDListAppend(&heap, &single, &leaf);
    ASN1T_PKCS15SecurityCondition lonely{};
    lonely.t = T_PKCS15SecurityCondition_and_;
    lonely.u.and_ = &single;
    ASN1T_PKCS15SecurityCondition_or_ pair;
    rtDListInit(&pair);
    rtDListAppend(&heap, &pair, &lonely);
    rtDListAppend(&heap, &pair, &negated);
    ASN1T_PKCS15SecurityCondition either{};
    either.t = T_PKCS15SecurityCondition_or_;
    either.u.or_ = &pair;

    ASN1OCTET buffer[64];
    Context ctx;
    xe_setp(&ctx, buffer, sizeof buffer);
    EXPECT_EQ(asn1E_PKCS15SecurityCondition(&ctx, &either, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    expectConstraint(ctx, "pvalue->count", 1);
    EXPECT_EQ(ctx.c.buffer.byteIndex, sizeof buffer - FromHex("A003 040101").size());
}

// extKeyUsage holds one OID at least, both ways.
TEST(Pkcs15Module, ExtKeyUsageNeedsOne) {
    ASN1T_PKCS15Usage_extKeyUsage usages{};
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15Usage_extKeyUsage(&ctx, &usages, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->n", 0);
    }
    {
        Context ctx;
        EXPECT_EQ(decode(ctx, asn1D_PKCS15Usage_extKeyUsage, FromHex("3000"), usages), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->n", 0);
    }
    const Bytes two = FromHex("3012 06082B06010505070301 06062A8503020202");
    int status = 0;
    const Bytes usage = tlv(0x30, two);
    EXPECT_EQ(reencode(asn1D_PKCS15Usage, asn1E_PKCS15Usage, usage, &status), usage) << status;
}

}  // namespace pkcs15_test
