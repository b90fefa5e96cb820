// The PKCS#15 public and secret keys: the key choices and their open alternative, the extension
// element after keyInfo, the directories and the sixteen secret-key object types of one shape.
#include "pkcs15.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

namespace pkcs15_keys_test {

namespace {

const Bytes kCommon = FromHex("3000 3007 040101 03020780");
const Bytes kRsaAlgorithm = FromHex("300D 06092A864886F70D010101 0500");
const Bytes kRsaPublicKey = FromHex("3008 0203010001 020103");

template <class T>
Bytes roundTrip(int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), int (*enc)(ASN1CTXT *, T *, ASN1TagType),
                const Bytes &in, ASN1UINT *t = nullptr) {
    Context ctx;
    T value{};
    int status = decode(ctx, dec, in, value);
    EXPECT_EQ(status, 0);
    if (status) return {};
    if constexpr (requires { value.t; })
        if (t) *t = value.t;
    return encode(enc, value);
}

}  // namespace

// A direct RSA value in spki form: [0] around [1], which holds the SubjectPublicKeyInfo components with
// no SEQUENCE of their own; in raw form the RsaPubKey SEQUENCE stands directly inside [0].
TEST(Pkcs15PublicKeys, RsaValueForms) {
    const Bytes spki = tlv(0xA1, kRsaAlgorithm + tlv(0x03, Bytes{0} + kRsaPublicKey));
    for (const Bytes &choice : {spki, kRsaPublicKey}) {
        const Bytes object = tlv(0x30, kCommon + tlv(0xA1, tlv(0x30, tlv(0xA0, choice) + FromHex("02020400"))));
        Context ctx;
        ASN1T_PKCS15PublicKeyType key{};
        ASSERT_EQ(decode(ctx, asn1D_PKCS15PublicKeyType, object, key), 0);
        ASSERT_EQ(key.t, static_cast<ASN1UINT>(T_PKCS15PublicKeyType_publicRSAKey));
        const ASN1T_PKCS15PublicRSAKeyAttributes &rsa = key.u.publicRSAKey->typeAttributes;
        ASSERT_EQ(rsa.value.t, 2u);
        EXPECT_EQ(rsa.value.u.direct->t, choice == spki ? 2u : 1u);
        EXPECT_EQ(rsa.modulusLength, 1024);
        EXPECT_EQ(encode(asn1E_PKCS15PublicKeyType, key), object);
    }
}

// Key choices: a constructed OCTET STRING is no raw point and a primitive [1] no spki, so both are
// kept whole; a raw DSA value holds at most four octets.
TEST(Pkcs15PublicKeys, KeyChoices) {
    ASN1UINT t = 0;
    EXPECT_EQ(roundTrip(asn1D_PKCS15ECPublicKeyChoice, asn1E_PKCS15ECPublicKeyChoice, FromHex("2403 0401AA"), &t),
              FromHex("2403 0401AA"));
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(roundTrip(asn1D_PKCS15ECPublicKeyChoice, asn1E_PKCS15ECPublicKeyChoice, FromHex("0401AA"), &t),
              FromHex("0401AA"));
    EXPECT_EQ(t, 1u);
    EXPECT_EQ(roundTrip(asn1D_PKCS15RSAPublicKeyChoice, asn1E_PKCS15RSAPublicKeyChoice, FromHex("8101AA"), &t),
              FromHex("8101AA"));
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15DSAPublicKeyChoice, FromHex("0205 0102030405")), ASN1_ERR_INT_TOO_BIG);
    EXPECT_EQ(roundTrip(asn1D_PKCS15DSAPublicKeyChoice, asn1E_PKCS15DSAPublicKeyChoice, FromHex("0204 01020304"), &t),
              FromHex("0204 01020304"));
    EXPECT_EQ(t, 1u);
}

// supportedOperations holds eight bits; keyInfo that is neither INTEGER nor SEQUENCE is the first
// extension element; a value has no extension alternative.
TEST(Pkcs15PublicKeys, KeyInformation) {
    const Bytes curve = FromHex("06082A8648CE3D030107");
    EXPECT_EQ(
        decodeStatus(asn1D_PKCS15PublicECKeyAttributes_keyInfo_paramsAndOps, tlv(0x30, curve + FromHex("0303 07FF80"))),
        ASN1_ERR_STRING_OVERFLOW);
    Context ctx;
    ASN1T_PKCS15PublicECKeyAttributes_keyInfo_paramsAndOps ops{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PublicECKeyAttributes_keyInfo_paramsAndOps,
                     tlv(0x30, curve + FromHex("0302 00FF")), ops),
              0);
    EXPECT_TRUE(ops.m.supportedOperationsPresent);
    EXPECT_EQ(ops.supportedOperations.numbits, 8u);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PublicECKeyAttributes_keyInfo_paramsAndOps, tlv(0x30, curve + FromHex("0500"))),
              ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PublicRSAKeyAttributes_keyInfo_paramsAndOps, FromHex("3000")), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PublicRSAKeyAttributes_keyInfo_paramsAndOps, FromHex("3004 03020780")),
              ASN1_ERR_TAG_MISMATCH);

    const Bytes kept = FromHex("300A A003 0401AA A503 020101");
    ASN1T_PKCS15PublicECKeyAttributes attributes{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PublicECKeyAttributes, kept, attributes), 0);
    EXPECT_FALSE(attributes.m.keyInfoPresent);
    EXPECT_EQ(attributes.extElem1.count, 1u);
    EXPECT_EQ(encode(asn1E_PKCS15PublicECKeyAttributes, attributes), kept);

    EXPECT_EQ(decodeStatus(asn1D_PKCS15PublicRSAKeyAttributes_value, FromHex("A403 020101")), ASN1_ERR_BAD_CHOICE);
}

// Unknown alternatives of the object choices and the directories are kept whole; an empty objects
// list stays empty; the object cases of -8 and -10.
TEST(Pkcs15PublicKeys, UnknownElementsAndDirectories) {
    ASN1UINT t = 0;
    EXPECT_EQ(roundTrip(asn1D_PKCS15PublicKeyType, asn1E_PKCS15PublicKeyType, FromHex("A403 020101"), &t),
              FromHex("A403 020101"));
    EXPECT_EQ(t, 6u);
    EXPECT_EQ(roundTrip(asn1D_PKCS15SecretKeyType, asn1E_PKCS15SecretKeyType, FromHex("AF03 020101"), &t),
              FromHex("AF03 020101"));
    EXPECT_EQ(t, 17u);
    EXPECT_EQ(roundTrip(asn1D_PKCS15PublicKeys, asn1E_PKCS15PublicKeys, FromHex("A303 020101"), &t),
              FromHex("A303 020101"));
    EXPECT_EQ(t, 5u);
    EXPECT_EQ(roundTrip(asn1D_PKCS15SecretKeys, asn1E_PKCS15SecretKeys, FromHex("A303 020101"), &t),
              FromHex("A303 020101"));
    EXPECT_EQ(t, 5u);

    Context ctx;
    ASN1T_PKCS15PublicKeys empty{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PublicKeys, FromHex("A000"), empty), 0);
    ASSERT_EQ(empty.t, 2u);
    EXPECT_EQ(empty.u.objects->count, 0u);
    EXPECT_EQ(encode(asn1E_PKCS15PublicKeys, empty), FromHex("A000"));

    const Bytes typeAttributes = FromHex("A107 3005 A003 0401AA");
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PublicKeyType, tlv(0xA0, kCommon)), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PublicKeyType, tlv(0xA0, kCommon + FromHex("A200") + typeAttributes)),
              ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PublicKeyType, tlv(0xA0, kCommon + typeAttributes + FromHex("A300"))),
              ASN1_ERR_TOO_MANY);
    EXPECT_EQ(roundTrip(asn1D_PKCS15PublicKeyType, asn1E_PKCS15PublicKeyType, tlv(0xA0, kCommon + typeAttributes), &t),
              tlv(0xA0, kCommon + typeAttributes));
    EXPECT_EQ(t, 2u);
}

// The secret-key object types share one shape under sixteen tags; otherKey needs both components.
TEST(Pkcs15SecretKeys, ObjectTypes) {
    const Bytes body = kCommon + FromHex("A10A 3008 A006 0404 00112233");
    struct Case {
        ASN1OCTET tag;
        ASN1UINT t;
    };
    for (Case c : {Case{0x30, 1}, Case{0xA0, 2}, Case{0xA6, 8}, Case{0xAD, 15}}) {
        ASN1UINT t = 0;
        EXPECT_EQ(roundTrip(asn1D_PKCS15SecretKeyType, asn1E_PKCS15SecretKeyType, tlv(c.tag, body), &t),
                  tlv(c.tag, body));
        EXPECT_EQ(t, c.t);
    }
    const Bytes other = tlv(0xAE, FromHex("06032A0304") + tlv(0x30, body));
    ASN1UINT t = 0;
    EXPECT_EQ(roundTrip(asn1D_PKCS15SecretKeyType, asn1E_PKCS15SecretKeyType, other, &t), other);
    EXPECT_EQ(t, 16u);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15OtherKey, FromHex("3005 06032A0304")), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15OtherKey, tlv(0x30, FromHex("06032A0304") + tlv(0x30, body) + FromHex("0500"))),
              ASN1_ERR_TOO_MANY);
}

// The genericSecretKey that key-container storage writes: no subclass attributes, the value
// direct-protected by an EnvelopedData whose SEQUENCE tag [2] replaces.
TEST(Pkcs15SecretKeys, GenericSecretKeyAsStored) {
    Context ctx;
    ASN1T_PKCS15PrivateKeyType holder{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PrivateKeyType, vectorFile("pkcs15/private-rsa-enveloped.der"), holder), 0);
    ASN1T_PKCS15PrivateRSAKeyAttributes_value &protectedValue = holder.u.privateRSAKey->typeAttributes.value;
    ASSERT_EQ(protectedValue.t, 4u);
    const Bytes enveloped = encode(asn1E_PKCS15PrivateRSAKeyAttributes_value, protectedValue);
    ASSERT_EQ(enveloped.at(0), 0xA2);

    ASN1T_PKCS15SecretKeyType_genericSecretKey key{};
    key.commonObjectAttributes.m.labelPresent = 1;
    key.commonObjectAttributes.label = "k";
    key.classAttributes.iD = {1, {0x01}};
    key.classAttributes.usage = {2, {0xC0}};
    key.classAttributes.native = 1;
    key.typeAttributes.value.t = 4;
    key.typeAttributes.value.u.direct_protected = protectedValue.u.direct_protected;
    const Bytes want = tlv(0x30, FromHex("3003 0C016B 3007 040101 030206C0") + tlv(0xA1, tlv(0x30, enveloped)));
    EXPECT_EQ(encode(asn1E_PKCS15SecretKeyType_genericSecretKey, key), want);
    Bytes again =
        roundTrip(asn1D_PKCS15SecretKeyType_genericSecretKey, asn1E_PKCS15SecretKeyType_genericSecretKey, want);
    EXPECT_EQ(again, want);
}

}  // namespace pkcs15_keys_test
