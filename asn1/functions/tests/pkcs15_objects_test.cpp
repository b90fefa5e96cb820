// The PKCS#15 certificate, data and authentication objects, the directory, token information, the
// token and the application records where they depart from a plain reading of the module: values
// chosen by their tag, unknown elements kept whole, DEFAULT components written only when they
// differ, the record lengths and enumerations checked both ways, tagged components looked for at
// their position.
#include "pkcs15.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <string.h>

namespace pkcs15_objects_test {

namespace {

const Bytes kEmptyCommon = FromHex("3000");
const Bytes kCertificateClass = FromHex("3003 040101");
const Bytes kAuthClass = FromHex("3003 040101");
const Bytes kMasterFilePath = FromHex("3004 04023F00");
const Bytes kName = FromHex("300F 310D 300B 0603550403 0C0441424344");

// Decodes in whole and re-encodes, also through a copy; the selector of a CHOICE goes to *t.
template <class T>
Bytes roundTrip(int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), int (*enc)(ASN1CTXT *, T *, ASN1TagType),
                void (*cp)(ASN1CTXT *, T *, T *), const Bytes &in, ASN1UINT *t = nullptr) {
    Context ctx;
    T value{};
    int status = decode(ctx, dec, in, value);
    EXPECT_EQ(status, 0);
    if (status) return {};
    if constexpr (requires { value.t; })
        if (t) *t = value.t;
    Context target;
    T copy{};
    cp(&target, &value, &copy);
    Bytes out = encode(enc, value);
    EXPECT_EQ(encode(enc, copy), out);
    return out;
}

template <class T>
int encodeStatus(int (*enc)(ASN1CTXT *, T *, ASN1TagType), T &value) {
    int status = 0;
    encode(enc, value, &status);
    return status;
}

}  // namespace

// Certificate values: a URL is the untagged referenced value, a direct value is a whole Certificate,
// a value tagged [4] fits no alternative.
TEST(Pkcs15Certificates, ValueAlternatives) {
    ASN1UINT t = 0;
    const Bytes url = FromHex("1313 687474703A2F2F706B692E6578616D706C652F");
    EXPECT_EQ(roundTrip(asn1D_PKCS15X509CertificateAttributes_value, asn1E_PKCS15X509CertificateAttributes_value,
                        asn1Copy_PKCS15X509CertificateAttributes_value, url, &t),
              url);
    EXPECT_EQ(t, 1u);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15X509CertificateAttributes_value, FromHex("A403 020101")), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15SPKICertificateAttributes_value, FromHex("A403 020101")), ASN1_ERR_BAD_CHOICE);

    const Bytes certificate = vectorFile("cms/cert-rsa.der");
    const Bytes direct = tlv(0xA0, certificate);
    Context ctx;
    ASN1T_PKCS15X509CertificateAttributes_value value{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15X509CertificateAttributes_value, direct, value), 0);
    ASSERT_EQ(value.t, 2u);
    EXPECT_EQ(encode(asn1E_Certificate, *value.u.direct), certificate);
    EXPECT_EQ(encode(asn1E_PKCS15X509CertificateAttributes_value, value), direct);

    // The other kinds keep the one element inside [0] as it came.
    const Bytes opaque = FromHex("A005 3003 020101");
    EXPECT_EQ(roundTrip(asn1D_PKCS15PGPCertificateAttributes_value, asn1E_PKCS15PGPCertificateAttributes_value,
                        asn1Copy_PKCS15PGPCertificateAttributes_value, opaque, &t),
              opaque);
    EXPECT_EQ(t, 2u);
}

// An unknown certificate kind, data-object kind, authentication kind or directory is kept whole under
// the selector after the last alternative.
TEST(Pkcs15Certificates, UnknownAlternativesKeptWhole) {
    struct Case {
        const char *name;
        Bytes (*trip)(const Bytes &, ASN1UINT *);
        Bytes in;
        ASN1UINT t;
    };
    const Case cases[] = {
        {"certificate [6]",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15CertificateType, asn1E_PKCS15CertificateType, asn1Copy_PKCS15CertificateType,
                              in, t);
         },
         FromHex("A603 020101"), 8},
        {"data object [2]",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15DataType, asn1E_PKCS15DataType, asn1Copy_PKCS15DataType, in, t);
         },
         FromHex("A200"), 4},
        {"authentication object [3]",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15AuthenticationType, asn1E_PKCS15AuthenticationType,
                              asn1Copy_PKCS15AuthenticationType, in, t);
         },
         FromHex("A303 0401AA"), 5},
        {"certificate directory [3]",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15Certificates, asn1E_PKCS15Certificates, asn1Copy_PKCS15Certificates, in, t);
         },
         FromHex("A303 020101"), 5},
        {"directory [9]",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15Objects, asn1E_PKCS15Objects, asn1Copy_PKCS15Objects, in, t);
         },
         FromHex("A905 3003 020101"), 10},
        {"biometric type [1]",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15BiometricType, asn1E_PKCS15BiometricType, asn1Copy_PKCS15BiometricType, in,
                              t);
         },
         FromHex("8101 00"), 3},
        {"external attributes [1]",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15ExternalAuthObjectAttributes, asn1E_PKCS15ExternalAuthObjectAttributes,
                              asn1Copy_PKCS15ExternalAuthObjectAttributes, in, t);
         },
         FromHex("A100"), 3},
        {"last update UTCTime",
         [](const Bytes &in, ASN1UINT *t) {
             return roundTrip(asn1D_PKCS15LastUpdate, asn1E_PKCS15LastUpdate, asn1Copy_PKCS15LastUpdate, in, t);
         },
         FromHex("170D 3236303130313030303030305A"), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASN1UINT t = 0;
        EXPECT_EQ(c.trip(c.in, &t), c.in);
        EXPECT_EQ(t, c.t);
    }

    ASN1T_PKCS15Objects bad{};
    bad.t = 11;
    EXPECT_EQ(encodeStatus(asn1E_PKCS15Objects, bad), ASN1_ERR_BAD_CHOICE);
}

// An object of three components round-trips under its alternative's tag; with two it misses one, a
// fourth element other than [1] and a fifth element are left over.
TEST(Pkcs15Certificates, ObjectComponents) {
    const Bytes typeAttributes = tlv(0xA1, tlv(0x30, FromHex("1301 61")));
    ASN1UINT t = 0;
    for (ASN1OCTET tag : {0x30, 0xA2}) {
        const Bytes object = tlv(tag, kEmptyCommon + kCertificateClass + typeAttributes);
        EXPECT_EQ(roundTrip(asn1D_PKCS15CertificateType, asn1E_PKCS15CertificateType, asn1Copy_PKCS15CertificateType,
                            object, &t),
                  object);
        EXPECT_EQ(t, tag == 0x30 ? 1u : 4u);
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15CertificateType, tlv(0x30, kEmptyCommon + kCertificateClass)), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15CertificateType, tlv(0x30, kEmptyCommon + kCertificateClass + FromHex("A200"))),
              ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15CertificateType,
                           tlv(0x30, kEmptyCommon + kCertificateClass + typeAttributes + FromHex("A100"))),
              ASN1_ERR_TOO_MANY);

    // The subclass attributes are an explicit NULL known by their presence bit alone.
    const Bytes withSubclass = tlv(0x30, kEmptyCommon + kCertificateClass + FromHex("A002 0500") + typeAttributes);
    Context ctx;
    ASN1T_PKCS15CertificateType certificate{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15CertificateType, withSubclass, certificate), 0);
    EXPECT_TRUE(certificate.u.x509Certificate->m.subClassAttributesPresent);
    EXPECT_EQ(encode(asn1E_PKCS15CertificateType, certificate), withSubclass);
}

// subject is tried as a Name and given up without reading anything when the element is the issuer's
// [0]; serial numbers are integers of any size; the attribute types are a [0] array of OIDs.
TEST(Pkcs15Certificates, OptionalNamesAndAttributeTypes) {
    const Bytes url = FromHex("1301 61");
    const Bytes serial = FromHex("0211 00FFEEDDCCBBAA99887766554433221100");
    const Bytes issuerOnly = tlv(0x30, url + tlv(0xA0, kName) + serial);
    Context ctx;
    ASN1T_PKCS15X509CertificateAttributes attributes{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15X509CertificateAttributes, issuerOnly, attributes), 0);
    EXPECT_FALSE(attributes.m.subjectPresent);
    EXPECT_TRUE(attributes.m.issuerPresent);
    EXPECT_TRUE(attributes.m.serialNumberPresent);
    EXPECT_EQ(encode(asn1E_PKCS15X509CertificateAttributes, attributes), issuerOnly);

    const Bytes both = tlv(0x30, url + kName + tlv(0xA0, kName));
    EXPECT_EQ(roundTrip(asn1D_PKCS15X509CertificateAttributes, asn1E_PKCS15X509CertificateAttributes,
                        asn1Copy_PKCS15X509CertificateAttributes, both),
              both);

    const Bytes types = FromHex("A00A 06032A0304 06032A0305");
    const Bytes attrCert = tlv(0x30, url + FromHex("3006 8604 68747470") + FromHex("020105") + types);
    ASN1T_PKCS15X509AttributeCertificateAttributes ac{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15X509AttributeCertificateAttributes, attrCert, ac), 0);
    EXPECT_EQ(ac.m.issuerPresent + ac.m.serialNumberPresent + ac.m.attrTypesPresent, 3u);
    ASSERT_EQ(ac.attrTypes.n, 2u);
    EXPECT_EQ(ac.attrTypes.elem[1].subid[3], 5u);
    EXPECT_EQ(encode(asn1E_PKCS15X509AttributeCertificateAttributes, ac), attrCert);
    EXPECT_EQ(encode(asn1E_PKCS15X509AttributeCertificateAttributes_attrTypes, ac.attrTypes), types);
}

// Data objects: opaque and external values are CHOICEs inside [1]; an OID-named object holds two
// components and no more.
TEST(Pkcs15DataObjects, Kinds) {
    ASN1UINT t = 0;
    const Bytes opaque = tlv(0x30, kEmptyCommon + FromHex("3000") + tlv(0xA1, FromHex("A003 0401AA")));
    EXPECT_EQ(roundTrip(asn1D_PKCS15DataType, asn1E_PKCS15DataType, asn1Copy_PKCS15DataType, opaque, &t), opaque);
    EXPECT_EQ(t, 1u);
    const Bytes external = tlv(0xA0, kEmptyCommon + FromHex("3000") + tlv(0xA1, kMasterFilePath));
    EXPECT_EQ(roundTrip(asn1D_PKCS15DataType, asn1E_PKCS15DataType, asn1Copy_PKCS15DataType, external, &t), external);
    EXPECT_EQ(t, 2u);
    const Bytes oidDO = FromHex("3009 06032A0304 A002 0500");
    const Bytes named = tlv(0xA1, kEmptyCommon + FromHex("3000") + tlv(0xA1, oidDO));
    EXPECT_EQ(roundTrip(asn1D_PKCS15DataType, asn1E_PKCS15DataType, asn1Copy_PKCS15DataType, named, &t), named);
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15OidDO, FromHex("3005 06032A0304")), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15OidDO, FromHex("300B 06032A0304 A002 0500 0500")), ASN1_ERR_TOO_MANY);
}

// pinReference is written only when it is not 0, as a [0] primitive; pinType takes any value;
// pinFlags holds two octets, so sixteen bits are taken and seventeen are not.
TEST(Pkcs15AuthenticationObjects, PinAttributes) {
    ASN1T_PKCS15PinAttributes pin{};
    pin.pinFlags.numbits = 6;
    pin.pinFlags.data[0] = 0x84;
    pin.pinType = 9;
    pin.minLength = 4;
    pin.storedLength = 8;
    const Bytes plain = FromHex("300D 03020284 0A0109 020104 020108");
    expectRoundTrip(asn1E_PKCS15PinAttributes, asn1D_PKCS15PinAttributes, asn1Copy_PKCS15PinAttributes, pin, plain);
    pin.pinReference = 3;
    expectRoundTrip(asn1E_PKCS15PinAttributes, asn1D_PKCS15PinAttributes, asn1Copy_PKCS15PinAttributes, pin,
                    FromHex("3010 03020284 0A0109 020104 020108 800103"));

    Context ctx;
    ASN1T_PKCS15PinAttributes decoded{};
    decoded.pinReference = 7;
    ASSERT_EQ(decode(ctx, asn1D_PKCS15PinAttributes, plain, decoded), 0);
    EXPECT_EQ(decoded.pinReference, 0);
    EXPECT_EQ(decoded.pinType, 9);

    ASSERT_EQ(decode(ctx, asn1D_PKCS15PinAttributes, FromHex("300E 030300FFFF 0A0101 020104 020108"), decoded), 0);
    EXPECT_EQ(decoded.pinFlags.numbits, 16u);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PinAttributes, FromHex("300F 030407FFFF80 0A0101 020104 020108")),
              ASN1_ERR_STRING_OVERFLOW);
    pin.pinFlags.numbits = 17;
    EXPECT_EQ(encodeStatus(asn1E_PKCS15PinAttributes, pin), ASN1_ERR_STRING_OVERFLOW);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15PinAttributes, FromHex("300A 03020284 0A0101 020104")), ASN1_ERR_MISSING);
}

// derivedKey is written only when it is not TRUE, and read only when the first element is a BOOLEAN.
TEST(Pkcs15AuthenticationObjects, AuthKeyDerivedKey) {
    ASN1T_PKCS15AuthKeyAttributes key{};
    key.derivedKey = 1;
    key.authKeyId.numocts = 1;
    key.authKeyId.data[0] = 0x45;
    expectRoundTrip(asn1E_PKCS15AuthKeyAttributes, asn1D_PKCS15AuthKeyAttributes, asn1Copy_PKCS15AuthKeyAttributes, key,
                    FromHex("3003 040145"));
    key.derivedKey = 0;
    expectRoundTrip(asn1E_PKCS15AuthKeyAttributes, asn1D_PKCS15AuthKeyAttributes, asn1Copy_PKCS15AuthKeyAttributes, key,
                    FromHex("3006 010100 040145"));
    Context ctx;
    ASN1T_PKCS15AuthKeyAttributes decoded{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15AuthKeyAttributes, FromHex("3003 040145"), decoded), 0);
    EXPECT_EQ(decoded.derivedKey, 1);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15AuthKeyAttributes, FromHex("3003 010100")), ASN1_ERR_MISSING);
}

// Hand and eye lie below 2, finger below 5, compared unsigned, both ways; bioReference is an untagged
// INTEGER written only when it is not 0.
TEST(Pkcs15AuthenticationObjects, Biometrics) {
    struct Case {
        ASN1ENUM hand, finger;
        int status;
    };
    for (Case c : {Case{1, 4, 0}, Case{2, 0, ASN1_ERR_BAD_ENUM}, Case{0, 5, ASN1_ERR_BAD_ENUM},
                   Case{-1, 0, ASN1_ERR_BAD_ENUM}}) {
        SCOPED_TRACE(testing::Message() << c.hand << " " << c.finger);
        ASN1T_PKCS15FingerPrint finger{};
        finger.hand = c.hand;
        finger.finger = c.finger;
        EXPECT_EQ(encodeStatus(asn1E_PKCS15FingerPrint, finger), c.status);
        const Bytes der =
            tlv(0x30, tlv(0x0A, {static_cast<ASN1OCTET>(c.hand)}) + tlv(0x0A, {static_cast<ASN1OCTET>(c.finger)}));
        EXPECT_EQ(decodeStatus(asn1D_PKCS15FingerPrint, der), c.status);
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15IrisScan, FromHex("3003 0A0102")), ASN1_ERR_BAD_ENUM);

    const Bytes head = FromHex("03020780 06032A0304 3006 0A0100 0A0101");
    ASN1UINT t = 0;
    EXPECT_EQ(roundTrip(asn1D_PKCS15BiometricType, asn1E_PKCS15BiometricType, asn1Copy_PKCS15BiometricType,
                        FromHex("A003 0A0101"), &t),
              FromHex("A003 0A0101"));
    EXPECT_EQ(t, 2u);
    Context ctx;
    ASN1T_PKCS15BiometricAttributes bio{};
    const Bytes withReference = tlv(0x30, head + FromHex("020102") + kMasterFilePath);
    ASSERT_EQ(decode(ctx, asn1D_PKCS15BiometricAttributes, withReference, bio), 0);
    EXPECT_EQ(bio.bioReference, 2);
    EXPECT_TRUE(bio.m.pathPresent);
    EXPECT_EQ(encode(asn1E_PKCS15BiometricAttributes, bio), withReference);
    bio.bioReference = 0;
    EXPECT_EQ(encode(asn1E_PKCS15BiometricAttributes, bio), tlv(0x30, head + kMasterFilePath));
}

// Record lengths fit 0 to 16383 in 16 bits, each under its own tag in order; the encoder checks the
// last length first.
TEST(Pkcs15TokenInfo, RecordLengths) {
    ASN1T_PKCS15RecordInfo info{};
    info.m.oDFRecordLengthPresent = 1;
    info.oDFRecordLength = 16383;
    expectRoundTrip(asn1E_PKCS15RecordInfo, asn1D_PKCS15RecordInfo, asn1Copy_PKCS15RecordInfo, info,
                    FromHex("3004 80023FFF"));
    info.oDFRecordLength = 16384;
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15RecordInfo(&ctx, &info, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->oDFRecordLength", 16384);
    }
    info.m.aODFRecordLengthPresent = 1;
    info.aODFRecordLength = 20000;
    {
        Context ctx;
        xe_setp(&ctx, nullptr, 0);
        EXPECT_EQ(asn1E_PKCS15RecordInfo(&ctx, &info, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->aODFRecordLength", 20000);
    }
    {
        Context ctx;
        ASN1T_PKCS15RecordInfo decoded{};
        EXPECT_EQ(decode(ctx, asn1D_PKCS15RecordInfo, FromHex("3004 82024000"), decoded), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->puKDFRecordLength", 16384);
    }
    EXPECT_EQ(decodeStatus(asn1D_PKCS15RecordInfo, FromHex("3005 8103010000")), ASN1_ERR_INT_TOO_BIG);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15RecordInfo, FromHex("3006 810101 800101")), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15RecordInfo, FromHex("3006 800101 800101")), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(reencode(asn1D_PKCS15RecordInfo, asn1E_PKCS15RecordInfo, FromHex("3000")), FromHex("3000"));
}

// The token information: an element after preferredLanguage stays in the extension list and is
// written last; it ends with -8 after serialNumber and with -3 where tokenflags is no BIT STRING.
TEST(Pkcs15TokenInfo, ComponentsAndExtension) {
    const Bytes head = FromHex("020100 0402AABB");
    const Bytes extended = tlv(0x30, head + FromHex("03020780 1302656E 0101FF"));
    Context ctx;
    ASN1T_PKCS15TokenInfo info{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15TokenInfo, extended, info), 0);
    EXPECT_TRUE(info.m.preferredLanguagePresent);
    EXPECT_EQ(info.extElem1.count, 1u);
    EXPECT_EQ(encode(asn1E_PKCS15TokenInfo, info), extended);

    EXPECT_EQ(decodeStatus(asn1D_PKCS15TokenInfo, tlv(0x30, head)), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15TokenInfo, tlv(0x30, head + FromHex("020101"))), ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15TokenInfo, tlv(0x30, head + FromHex("0C0141 800141 020101"))),
              ASN1_ERR_TAG_MISMATCH);

    // Any version is taken; the algorithm parameters are any one element.
    const Bytes algorithms = FromHex("A214 3012 020101 020103 3003 020105 03020640 020110");
    const Bytes version5 = tlv(0x30, FromHex("020105 0400 03020780") + algorithms);
    ASN1T_PKCS15TokenInfo other{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15TokenInfo, version5, other), 0);
    EXPECT_EQ(other.version, 5u);
    ASSERT_TRUE(other.m.supportedAlgorithmsPresent);
    const auto &algorithm = *static_cast<ASN1T_PKCS15AlgorithmInfo *>(other.supportedAlgorithms.head->data);
    EXPECT_EQ(algorithm.parameters.numocts, 5u);
    EXPECT_FALSE(algorithm.m.algIdPresent);
    EXPECT_TRUE(algorithm.m.algRefPresent);
    EXPECT_EQ(encode(asn1E_PKCS15TokenInfo, other), version5);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15AlgorithmInfo, FromHex("3008 020101 020103 0500")), ASN1_ERR_MISSING);
}

// The last update is a time or a referenced value.
TEST(Pkcs15TokenInfo, LastUpdateForms) {
    struct Case {
        Bytes in;
        ASN1UINT t;
    };
    for (const Case &c :
         {Case{FromHex("180F 32303236303130313030303030305A"), 2}, Case{kMasterFilePath, 1}, Case{FromHex("1301 61"), 1}}) {
        ASN1UINT t = 0;
        EXPECT_EQ(roundTrip(asn1D_PKCS15LastUpdate, asn1E_PKCS15LastUpdate, asn1Copy_PKCS15LastUpdate, c.in, &t), c.in);
        EXPECT_EQ(t, c.t);
    }
}

// A token without key management, of version 5; key-management entries take a RecipientInfo (a
// SEQUENCE or [1] to [4]) or a [0] password info, and nothing else.
TEST(Pkcs15Token, VersionAndKeyManagement) {
    const Bytes bare = FromHex("3007 020105 3002 A900");
    Context ctx;
    ASN1T_PKCS15Token token{};
    ASSERT_EQ(decode(ctx, asn1D_PKCS15Token, bare, token), 0);
    EXPECT_FALSE(token.m.keyManagementInfoPresent);
    EXPECT_EQ(token.version, 5u);
    EXPECT_EQ(token.pkcs15Objects.count, 1u);
    EXPECT_EQ(encode(asn1E_PKCS15Token, token), bare);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15Token, FromHex("3003 020100")), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15Token, FromHex("3007 020100 3000 0500")), ASN1_ERR_TOO_MANY);

    const Bytes password = FromHex("A009 0C0161 3004 06022A03");
    ASN1UINT t = 0;
    EXPECT_EQ(roundTrip(asn1D_PKCS15KeyManagementInfo_element_keyInfo, asn1E_PKCS15KeyManagementInfo_element_keyInfo,
                        asn1Copy_PKCS15KeyManagementInfo_element_keyInfo, password, &t),
              password);
    EXPECT_EQ(t, 2u);
    const Bytes kek = FromHex("A223 020104 3007 0405 0102030405 300B 0609 608648016503040105 0408 0011223344556677");
    EXPECT_EQ(roundTrip(asn1D_PKCS15KeyManagementInfo_element_keyInfo, asn1E_PKCS15KeyManagementInfo_element_keyInfo,
                        asn1Copy_PKCS15KeyManagementInfo_element_keyInfo, kek, &t),
              kek);
    EXPECT_EQ(t, 1u);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15KeyManagementInfo_element_keyInfo, FromHex("A500")), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15KeyManagementInfo_element, FromHex("3003 04014B")), ASN1_ERR_MISSING);
}

// The directory record is [APPLICATION 1]; aid and path are looked for by their tag at their place.
TEST(Pkcs15DirRecord, ComponentsByTag) {
    const Bytes aid = FromHex("4F02 A000");
    const Bytes path = FromHex("5102 3F00");
    const Bytes ddo = FromHex("7305 06032A0304");
    Context ctx;
    ASN1T_PKCS15DIRRecord record{};
    const Bytes withDdo = tlv(0x61, aid + path + ddo);
    ASSERT_EQ(decode(ctx, asn1D_PKCS15DIRRecord, withDdo, record), 0);
    EXPECT_FALSE(record.m.labelPresent);
    EXPECT_TRUE(record.m.ddoPresent);
    EXPECT_EQ(encode(asn1E_PKCS15DIRRecord, record), withDdo);

    const Bytes labelled = tlv(0x61, aid + FromHex("5001 61") + path);
    EXPECT_EQ(reencode(asn1D_PKCS15DIRRecord, asn1E_PKCS15DIRRecord, labelled), labelled);

    struct Case {
        const char *name;
        Bytes in;
        int status;
    };
    for (const Case &c :
         {Case{"path only", tlv(0x61, path), ASN1_ERR_MISSING}, Case{"aid only", tlv(0x61, aid), ASN1_ERR_MISSING},
          Case{"fifth element", tlv(0x61, aid + FromHex("5001 61") + path + ddo + FromHex("0500")), ASN1_ERR_TOO_MANY},
          Case{"universal SEQUENCE", tlv(0x30, aid + path), ASN1_ERR_TAG_MISMATCH}}) {
        EXPECT_EQ(decodeStatus(asn1D_PKCS15DIRRecord, c.in), c.status) << c.name;
    }
}

// An access rule inside the unused space's list that claims more octets than the list holds is
// refused where it stands; it was once read on past the structure, failed there, and was kept whole
// as an unknown element whose re-encoding no longer decoded.
TEST(Pkcs15DirRecord, UnusedSpaceElementOverrunningItsList) {
    const Bytes overrun = FromHex("300E 3004 04023F00 3006 3006 0400 0500");
    EXPECT_EQ(decodeStatus(asn1D_PKCS15UnusedSpace, overrun + FromHex("0500")), ASN1_ERR_END_OF_DATA);
    EXPECT_EQ(decodeStatus(asn1D_PKCS15UnusedSpace, overrun), ASN1_ERR_END_OF_DATA);
    const Bytes whole = FromHex("3011 3004 04023F00 3007 3005 030100 0400 0500");
    EXPECT_EQ(reencode(asn1D_PKCS15UnusedSpace, asn1E_PKCS15UnusedSpace, whole), whole);
}

}  // namespace pkcs15_objects_test
