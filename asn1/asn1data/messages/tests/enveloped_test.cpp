// Enveloped, encrypted and authenticated data, their recipient infos and the CMS algorithm parameters:
// the statuses of each structure, sets written in DER order whatever the list order, the attribute sets'
// size rule, BER read (segments, indefinite lengths) and DER written, the CHOICEs' whole-tag dispatch,
// open types kept whole, the parameters' bounds, and copies.
#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace enveloped_test {

using namespace asn1data;

namespace {

const Octets kData = FromHex("06 09 2A 86 48 86 F7 0D 01 07 01");
// An algorithm no object knows (1.2.3.4), so that its identifier stays as written.
const Octets kAlg = FromHex("30 05 06 03 2A 03 04");
const Octets kKey = FromHex("04 02 01 02");
const Octets kIssuerSerial = FromHex("30 07 30 00 02 03 01 00 01");
const Octets kKtri = tlv(0x30, FromHex("02 01 02 80 02 AB CD") + kAlg + kKey);
const Octets kKekri = tlv(0xA2, FromHex("02 01 04") + tlv(0x30, FromHex("04 02 0A 0B")) + kAlg + kKey);
const Octets kEci = tlv(0x30, kData + kAlg + FromHex("80 03 61 62 63"));
const Octets kAttrA = tlv(0x30, FromHex("06 03 2A 03 04") + tlv(0x31, FromHex("02 01 01")));
const Octets kAttrB = tlv(0x30, FromHex("06 03 2A 03 05") + tlv(0x31, FromHex("02 01 02")));

Octets enveloped(const Octets &contents) { return tlv(0x30, contents); }

template <class C, class T>
Octets encoded(T &value, Failure *failure = nullptr) {
    Octets out;
    encode<C>(value, &out, failure);
    return out;
}

// ---- enveloped, encrypted and authenticated data

TEST(EnvelopedData, Statuses) {
    const Octets ris = tlv(0x31, kKtri);
    struct Case {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"the smallest", enveloped(FromHex("02 01 00") + ris + kEci), 0},
        {"version 7: never checked", enveloped(FromHex("02 01 07") + ris + kEci), 0},
        {"an empty originator info and attributes",
         enveloped(FromHex("02 01 02 A0 00") + ris + kEci + tlv(0xA1, kAttrA)), 0},
        {"no recipient: RFC 2630's empty set", enveloped(FromHex("02 01 00 31 00") + kEci), 0},
        {"ends after its recipients", enveloped(FromHex("02 01 00") + ris), ASN1_ERR_MISSING},
        {"attributes in the place of the content", enveloped(FromHex("02 01 00") + ris + tlv(0xA1, kAttrA)),
         ASN1_ERR_TAG_MISMATCH},
        {"an element after the attributes", enveloped(FromHex("02 01 00") + ris + kEci + tlv(0xA1, kAttrA) + kKey),
         ASN1_ERR_TOO_MANY},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_EnvelopedData, ASN1T_EnvelopedData> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.status == 0) roundTrip<ASN1C_EnvelopedData, ASN1T_EnvelopedData>(c.der);
    }
    Decoded<ASN1C_EnvelopedData, ASN1T_EnvelopedData> seven(cases[1].der);
    EXPECT_EQ(seven.value.version, 7u);
}

TEST(UnprotectedAttributes, HoldAtLeastOneAttributeBothWays) {
    Decoded<ASN1C_EnvelopedData, ASN1T_EnvelopedData> empty(
        enveloped(FromHex("02 01 00") + tlv(0x31, kKtri) + kEci + FromHex("A1 00")));
    EXPECT_EQ(empty.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(empty.failure.path, "pvalue->count");
    EXPECT_EQ(empty.failure.value, 0);

    Decoded<ASN1C_EnvelopedData, ASN1T_EnvelopedData> d(enveloped(FromHex("02 01 00") + tlv(0x31, kKtri) + kEci));
    ASSERT_EQ(d.status, 0);
    d.value.m.unprotectedAttrsPresent = 1;  // present, holding nothing
    Failure f{};
    EXPECT_LE(encode<ASN1C_EnvelopedData>(d.value, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);

    ASN1T_AuthAttributes none;
    EXPECT_LE(encode<ASN1C_AuthAttributes>(none, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
}

// Lists hold their elements in the order they were read (or appended); the sets are written in DER
// order all the same, so two lists of the same elements write the same octets.
TEST(EnvelopedData, SetsAreWrittenInDerOrderWhateverTheListOrder) {
    ASSERT_LT(kKtri, kKekri);
    ASSERT_LT(kAttrA, kAttrB);
    const Octets der = enveloped(FromHex("02 01 02") + tlv(0x31, kKtri + kKekri) + kEci + tlv(0xA1, kAttrA + kAttrB));
    const Octets swapped =
        enveloped(FromHex("02 01 02") + tlv(0x31, kKekri + kKtri) + kEci + tlv(0xA1, kAttrB + kAttrA));
    Decoded<ASN1C_EnvelopedData, ASN1T_EnvelopedData> d(swapped);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(at<ASN1T_RecipientInfo>(d.value.recipientInfos, 0).t, T_RecipientInfo_kekri) << "read in wire order";
    EXPECT_EQ(d.encoded(), der);

    Decoded<ASN1C_AuthAttributes, ASN1T_AuthAttributes> attrs(tlv(0x31, kAttrB + kAttrA));
    ASSERT_EQ(attrs.status, 0);
    EXPECT_EQ(attrs.encoded(), tlv(0x31, kAttrA + kAttrB));

    // appended in code against DER order
    ASN1BEREncodeBuffer home;
    ASN1T_RecipientInfos built;
    for (const Octets *ri : {&kKekri, &kKtri}) {
        auto &info = appendNew<ASN1T_RecipientInfo>(home.getCtxtPtr(), built);
        xd_setp(home.getCtxtPtr(), ri->data(), ri->size());
        ASSERT_EQ(asn1D_RecipientInfo(home.getCtxtPtr(), &info, ASN1EXPL, 0), 0);
    }
    EXPECT_EQ(encoded<ASN1C_RecipientInfos>(built), tlv(0x31, kKtri + kKekri));
}

TEST(EncryptedContentInfo, DetachedAndSegmentedContent) {
    struct Case {
        const char *what;
        Octets der;
        bool present;
        Octets written;  // empty: the input
    } cases[] = {
        {"detached: no content", tlv(0x30, kData + kAlg), false, {}},
        {"primitive", kEci, true, {}},
        {"segments under an indefinite [0]",
         FromHex("30 80") + kData + kAlg + FromHex("A0 80 04 02 61 62 04 01 63 00 00 00 00"), true, kEci},
        {"segments nested under a definite [0]", tlv(0x30, kData + kAlg + FromHex("A0 09 04 01 61 24 04 04 02 62 63")),
         true, kEci},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_EncryptedContentInfo, ASN1T_EncryptedContentInfo> d(c.der);
        ASSERT_EQ(d.status, 0) << d.failure.status;
        EXPECT_EQ(d.value.m.encryptedContentPresent, c.present);
        if (c.present) {
            EXPECT_EQ(octetsOf(d.value.encryptedContent), FromHex("61 62 63"));
        }
        EXPECT_EQ(d.encoded(), c.written.empty() ? c.der : c.written);
    }
    // a segment that is no OCTET STRING
    Decoded<ASN1C_EncryptedContentInfo, ASN1T_EncryptedContentInfo> bad(
        tlv(0x30, kData + kAlg + FromHex("A0 04 02 02 61 62")));
    EXPECT_EQ(bad.status, ASN1_ERR_TAG_MISMATCH);
}

TEST(EnvelopedData, IndefiniteLengthsEverywhereReadAsTheirDerForm) {
    const Octets der = enveloped(FromHex("02 01 00") + tlv(0x31, kKtri) + kEci + tlv(0xA1, kAttrA));
    const Octets ber = FromHex(
                           "30 80 02 01 00"
                           " 31 80 30 80 02 01 02 80 02 AB CD 30 80 06 03 2A 03 04 00 00 04 02 01 02 00 00 00 00"
                           " 30 80") +
                       kData +
                       FromHex(
                           "30 80 06 03 2A 03 04 00 00 A0 80 04 01 61 04 02 62 63 00 00 00 00"
                           " A1 80 30 80 06 03 2A 03 04 31 80 02 01 01 00 00 00 00 00 00"
                           " 00 00");
    Decoded<ASN1C_EnvelopedData, ASN1T_EnvelopedData> d(ber);
    ASSERT_EQ(d.status, 0) << d.failure.status;
    EXPECT_EQ(d.in.getCtxtPtr()->buffer.byteIndex, ber.size());
    EXPECT_EQ(d.encoded(), der);
}

// CRMF carries an enveloped data under an implicit [0]: the encoder and decoder with tagging 0.
TEST(EnvelopedData, ImplicitlyTaggedContents) {
    const Octets der = enveloped(FromHex("02 01 00") + tlv(0x31, kKtri) + kEci);
    Decoded<ASN1C_EnvelopedData, ASN1T_EnvelopedData> d(der);
    ASSERT_EQ(d.status, 0);
    ASN1BEREncodeBuffer out;
    ASSERT_EQ(out.init(), 0);
    int len = asn1E_EnvelopedData(out.getCtxtPtr(), &d.value, ASN1IMPL);
    ASSERT_GT(len, 0);
    len = xe_tag_len(out.getCtxtPtr(), 0xA0000000u, len);
    const Octets tagged(out.getMsgPtr(), out.getMsgPtr() + len);
    EXPECT_EQ(tagged, tlv(0xA0, Octets(der.begin() + 2, der.end())));

    ASN1BERDecodeBuffer in(tagged.data(), tagged.size());
    ASSERT_EQ(in.init(), 0);
    ASN1TagType tag;
    int contents;
    ASSERT_EQ(xd_tag_len(in.getCtxtPtr(), &tag, &contents, XM_ADVANCE), 0);
    ASN1T_EnvelopedData back;
    EXPECT_EQ(asn1D_EnvelopedData(in.getCtxtPtr(), &back, ASN1IMPL, contents), 0);
    EXPECT_EQ(back.recipientInfos.count, 1u);
}

TEST(EncryptedData, Statuses) {
    struct Case {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"content alone", tlv(0x30, FromHex("02 01 00") + kEci), 0},
        {"with attributes", tlv(0x30, FromHex("02 01 02") + kEci + tlv(0xA1, kAttrA)), 0},
        {"an element after the content", tlv(0x30, FromHex("02 01 00") + kEci + kKey), ASN1_ERR_TOO_MANY},
        {"an element after the attributes", tlv(0x30, FromHex("02 01 02") + kEci + tlv(0xA1, kAttrA) + kKey),
         ASN1_ERR_TOO_MANY},
        {"the version alone", FromHex("30 03 02 01 00"), ASN1_ERR_MISSING},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_EncryptedData, ASN1T_EncryptedData> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.status == 0) roundTrip<ASN1C_EncryptedData, ASN1T_EncryptedData>(c.der);
    }
}

TEST(AuthenticatedData, AllNineComponentsAndAnIndependentCopy) {
    const Octets der = vectorFile("cms/authenticated-data.der");
    DecodedContentInfo ci(der);
    ASSERT_EQ(ci.status, 0) << ci.failure.status;
    auto *ad = typed<ASN1T_AuthenticatedData>(ci.value.content);
    ASSERT_NE(ad, nullptr) << "typed through authData";
    EXPECT_TRUE(ad->m.originatorInfoPresent && ad->m.digestAlgorithmPresent && ad->m.authAttrsPresent &&
                ad->m.unauthAttrsPresent);
    ASSERT_NE(ad->encapContentInfo, nullptr);
    EXPECT_EQ(ad->recipientInfos.count, 4u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(at<ASN1T_RecipientInfo>(ad->recipientInfos, i).t, i + 1);
    EXPECT_EQ(encoded<ASN1C_AuthAttributes>(ad->authAttrs), vectorFile("cms/authenticated-data-attrs.der"));
    roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(der);

    ASN1BEREncodeBuffer home;
    ASN1T_AuthenticatedData copy;
    asn1Copy_AuthenticatedData(home.getCtxtPtr(), ad, &copy);
    ASSERT_NE(copy.encapContentInfo, nullptr);
    EXPECT_NE(copy.encapContentInfo, ad->encapContentInfo) << "its own encapsulated content";
    EXPECT_EQ(encoded<ASN1C_AuthenticatedData>(copy), encoded<ASN1C_AuthenticatedData>(*ad));
    asn1Copy_AuthenticatedData(home.getCtxtPtr(), &copy, &copy);  // onto itself: nothing changes
    EXPECT_EQ(encoded<ASN1C_AuthenticatedData>(copy), encoded<ASN1C_AuthenticatedData>(*ad));

    ASN1T_AuthenticatedData fresh;  // no context, a null encapsulated content: freeing does nothing
    asn1Free_AuthenticatedData(home.getCtxtPtr(), &fresh);
    fresh.macAlgorithm.algorithm = oid("1.2.3.4");
    Failure f{};
    ASN1BEREncodeBuffer out;
    ASN1C_AuthenticatedData ctl(out, fresh);
    EXPECT_EQ(ctl.Encode(), ASN1_ERR_BAD_VALUE) << "a required component held by a null pointer";
    EXPECT_EQ(out.getMsgLen(), 0u) << "nothing written";
}

// The heap that cannot take the next element fails the decode with -12, as the CHOICEs do.
TEST(RecipientInfos, AnExhaustedHeapFailsTheListDecoders) {
    const Octets sets[] = {tlv(0x31, kKtri + kKekri), tlv(0x31, kAttrA + kAttrB)};
    for (int i = 0; i < 2; ++i) {
        ASN1BERDecodeBuffer in(sets[i].data(), sets[i].size());
        ASSERT_EQ(in.init(), 0);
        rtMemHeapSetLimit(in.getCtxtPtr(), 1);
        ASN1T_RecipientInfos ris;
        ASN1T_UnprotectedAttributes attrs;
        EXPECT_EQ(i ? asn1D_UnprotectedAttributes(in.getCtxtPtr(), &attrs, ASN1EXPL, 0)
                    : asn1D_RecipientInfos(in.getCtxtPtr(), &ris, ASN1EXPL, 0),
                  ASN1_ERR_NO_MEMORY);
    }
}

// ---- recipient infos

TEST(RecipientInfo, AlternativesByWholeTag) {
    const Octets kari =
        tlv(0xA1, FromHex("02 01 03") + tlv(0xA0, kIssuerSerial) + kAlg + tlv(0x30, tlv(0x30, kIssuerSerial + kKey)));
    const Octets pwri = tlv(0xA3, FromHex("02 01 00") + kAlg + kKey);
    const Octets ori = tlv(0xA4, FromHex("06 03 2A 03 04 02 01 05"));
    struct Case {
        const char *what;
        Octets der;
        int status;
        ASN1UINT t;
    } cases[] = {
        {"ktri", kKtri, 0, T_RecipientInfo_ktri},
        {"kari", kari, 0, T_RecipientInfo_kari},
        {"kekri", kKekri, 0, T_RecipientInfo_kekri},
        {"pwri without a key derivation algorithm", pwri, 0, T_RecipientInfo_pwri},
        {"ori", ori, 0, T_RecipientInfo_ori},
        {"a primitive [1]", FromHex("81 02 01 02"), ASN1_ERR_BAD_CHOICE, 0},
        {"[5]", tlv(0xA5, FromHex("02 01 00")), ASN1_ERR_BAD_CHOICE, 0},
        {"an indefinite kekri without its end", FromHex("A2 80") + Octets(kKekri.begin() + 2, kKekri.end()),
         ASN1_ERR_END_OF_DATA, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_RecipientInfo, ASN1T_RecipientInfo> d(c.der);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.value.t, c.t) << "set only after success";
        if (c.status == 0) roundTrip<ASN1C_RecipientInfo, ASN1T_RecipientInfo>(c.der);
    }
    Decoded<ASN1C_RecipientInfo, ASN1T_RecipientInfo> p(pwri);
    EXPECT_EQ(p.value.u.pwri->m.keyDerivationAlgorithmPresent, 0u);
    Decoded<ASN1C_RecipientInfo, ASN1T_RecipientInfo> o(ori);
    EXPECT_EQ(octetsOf(o.value.u.ori->oriValue), FromHex("02 01 05"));

    // a key derivation algorithm under [0], in place of the identifier's SEQUENCE tag
    const Octets derived = tlv(0xA3, FromHex("02 01 00 A0 05 06 03 2A 03 04") + kAlg + kKey);
    Decoded<ASN1C_RecipientInfo, ASN1T_RecipientInfo> k(derived);
    ASSERT_EQ(k.status, 0);
    EXPECT_EQ(k.value.u.pwri->m.keyDerivationAlgorithmPresent, 1u);
    EXPECT_EQ(k.encoded(), derived);

    for (ASN1UINT t : {0u, 6u}) {
        ASN1T_RecipientInfo none;
        none.t = t;
        Failure f{};
        EXPECT_LE(encode<ASN1C_RecipientInfo>(none, nullptr, &f), 0);
        EXPECT_EQ(f.status, ASN1_ERR_BAD_CHOICE) << t;
    }
}

TEST(RecipientIdentifier, KeyIdentifierIsAPrimitiveZeroOnly) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT t;
    } cases[] = {
        {"80 02 AB CD", 0, T_RecipientIdentifier_subjectKeyIdentifier},
        {"A0 04 04 02 AB CD", ASN1_ERR_BAD_CHOICE, 0},
        {"30 07 30 00 02 03 01 00 01", 0, T_RecipientIdentifier_issuerAndSerialNumber},
    };
    for (const Case &c : cases) {
        Decoded<ASN1C_RecipientIdentifier, ASN1T_RecipientIdentifier> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status) << c.der;
        EXPECT_EQ(d.value.t, c.t) << c.der;
        if (c.status == 0) {
            EXPECT_EQ(d.encoded(), FromHex(c.der));
        }
    }
    Decoded<ASN1C_RecipientIdentifier, ASN1T_RecipientIdentifier> skid(FromHex(cases[0].der));
    EXPECT_EQ(octetsOf(*skid.value.u.subjectKeyIdentifier), FromHex("AB CD"));
}

TEST(KeyAgreeRecipientInfo, OriginatorIsRequiredAndMayBeAKey) {
    const Octets keys = tlv(0x30, tlv(0x30, tlv(0xA0, FromHex("04 02 AB CD")) + kKey));  // by rKeyId
    const Octets ukm = tlv(0xA1, FromHex("04 02 55 4B"));
    const Octets originatorKey = tlv(0xA0, tlv(0xA1, kAlg + FromHex("03 03 00 04 05")));

    Decoded<ASN1C_KeyAgreeRecipientInfo, ASN1T_KeyAgreeRecipientInfo> none(
        tlv(0x30, FromHex("02 01 03") + ukm + kAlg + keys));
    EXPECT_EQ(none.status, ASN1_ERR_MISSING);

    const Octets der = tlv(0x30, FromHex("02 01 03") + originatorKey + ukm + kAlg + keys);
    Decoded<ASN1C_KeyAgreeRecipientInfo, ASN1T_KeyAgreeRecipientInfo> d(der);
    ASSERT_EQ(d.status, 0) << d.failure.status;
    ASSERT_EQ(d.value.originator.t, T_OriginatorIdentifierOrKey_originatorKey);
    EXPECT_EQ(d.value.originator.u.originatorKey->algorithm.algorithm, oid("1.2.3.4"));
    EXPECT_EQ(d.value.originator.u.originatorKey->publicKey.numbits, 16u);
    EXPECT_EQ(d.value.m.ukmPresent, 1u);
    EXPECT_EQ(octetsOf(d.value.ukm), FromHex("55 4B"));
    auto &rek = at<ASN1T_RecipientEncryptedKey>(d.value.recipientEncryptedKeys, 0);
    ASSERT_EQ(rek.rid.t, T_KeyAgreeRecipientIdentifier_rKeyId);
    EXPECT_EQ(octetsOf(rek.rid.u.rKeyId->subjectKeyIdentifier), FromHex("AB CD"));
    roundTrip<ASN1C_KeyAgreeRecipientInfo, ASN1T_KeyAgreeRecipientInfo>(der);
}

TEST(RecipientEncryptedKeys, WrittenInListOrder) {
    const Octets first = tlv(0x30, kIssuerSerial + kKey), second = tlv(0x30, tlv(0xA0, FromHex("04 01 01")) + kKey);
    ASSERT_GT(first, second);
    const Octets der = tlv(0x30, first + second);
    Decoded<ASN1C_RecipientEncryptedKeys, ASN1T_RecipientEncryptedKeys> d(der);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.encoded(), der);
}

TEST(RecipientInfos, EmptySetIsAValue) {
    Decoded<ASN1C_RecipientInfos, ASN1T_RecipientInfos> d(FromHex("31 00"));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.value.count, 0u);
    ASN1T_RecipientInfos none;
    EXPECT_EQ(encoded<ASN1C_RecipientInfos>(none), FromHex("31 00"));
}

TEST(RecipientKeyIdentifier, OptionalDateAndOther) {
    const Octets other = FromHex("30 05 06 03 2A 03 04");
    const Octets date =
        FromHex("18 0F") + Octets{'2', '0', '2', '6', '0', '1', '0', '1', '1', '2', '0', '0', '0', '0', 'Z'};
    struct Case {
        const char *what;
        Octets der;
        int status;
        bool date, other;
    } cases[] = {
        {"key identifier and other", tlv(0x30, FromHex("04 02 AB CD") + other), 0, false, true},
        {"all three", tlv(0x30, FromHex("04 02 AB CD") + date + other), 0, true, true},
        {"the key identifier alone", FromHex("30 04 04 02 AB CD"), 0, false, false},
        {"a fourth element", tlv(0x30, FromHex("04 02 AB CD") + date + other + FromHex("05 00")), ASN1_ERR_TOO_MANY,
         true, true},
        {"other before date", tlv(0x30, FromHex("04 02 AB CD") + other + date), ASN1_ERR_TOO_MANY, false, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_RecipientKeyIdentifier, ASN1T_RecipientKeyIdentifier> d(c.der);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.value.m.datePresent, c.date);
        EXPECT_EQ(d.value.m.otherPresent, c.other);
        if (c.status == 0) roundTrip<ASN1C_RecipientKeyIdentifier, ASN1T_RecipientKeyIdentifier>(c.der);
    }
    Decoded<ASN1C_RecipientKeyIdentifier, ASN1T_RecipientKeyIdentifier> d(cases[1].der);
    EXPECT_STREQ(d.value.date, "20260101120000Z");
}

TEST(OtherKeyAttribute, AnyElementIsKeptWhole) {
    for (const char *attr : {"02 01 05", "A3 03 02 01 05", ""}) {
        SCOPED_TRACE(attr);
        const Octets der = tlv(0x30, FromHex("06 03 2A 03 04") + FromHex(attr));
        Decoded<ASN1C_OtherKeyAttribute, ASN1T_OtherKeyAttribute> d(der);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.value.m.keyAttrPresent, *attr != '\0');
        EXPECT_EQ(octetsOf(d.value.keyAttr), FromHex(attr));
        roundTrip<ASN1C_OtherKeyAttribute, ASN1T_OtherKeyAttribute>(der);
    }
}

// ---- algorithm parameters

TEST(AlgorithmParameters, InitialisationVectors) {
    for (size_t n : {0, 8, 20}) {
        SCOPED_TRACE(n);
        Octets der = tlv(0x04, Octets(n, 0x5A));
        Decoded<ASN1C_IV, ASN1TDynOctStr> iv(der);
        ASSERT_EQ(iv.status, 0);
        EXPECT_EQ(iv.value.numocts, n);
        EXPECT_EQ(iv.encoded(), der);
        Decoded<ASN1C_CBCParameter, ASN1TDynOctStr> cbc(der);
        ASSERT_EQ(cbc.status, 0);
        EXPECT_EQ(cbc.encoded(), der);
    }

    ASN1T_AES_IV short15{15, {}};
    Failure f{};
    EXPECT_LE(encode<ASN1C_AES_IV>(short15, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->numocts");
    EXPECT_EQ(f.value, 15);
    struct Case {
        size_t length;
        int status;
    } cases[] = {{16, 0}, {8, ASN1_ERR_CONSTRAINT}, {17, ASN1_ERR_STRING_OVERFLOW}};
    for (const Case &c : cases) {
        Decoded<ASN1C_AES_IV, ASN1T_AES_IV> aes(tlv(0x04, Octets(c.length, 0x11)));
        EXPECT_EQ(aes.status, c.status) << c.length;
        if (c.status == ASN1_ERR_CONSTRAINT) {
            EXPECT_EQ(aes.failure.path, "pvalue->numocts");
            EXPECT_EQ(aes.failure.value, 8);
        }
    }

    const Octets rc2 = tlv(0x30, FromHex("02 01 3A") + tlv(0x04, Octets(8, 0x22)));
    Decoded<ASN1C_RC2CBCParameter, ASN1T_RC2CBCParameter> p(rc2);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.value.rc2ParameterVersion, 58);
    roundTrip<ASN1C_RC2CBCParameter, ASN1T_RC2CBCParameter>(rc2);
    Decoded<ASN1C_RC2CBCParameter, ASN1T_RC2CBCParameter> wide(
        tlv(0x30, FromHex("02 05 01 00 00 00 3A") + tlv(0x04, Octets(8, 0x22))));
    EXPECT_EQ(wide.status, ASN1_ERR_INT_TOO_BIG);
}

const Octets kSalt = FromHex("04 08 01 02 03 04 05 06 07 08");
const Octets kHmacSha256 = FromHex("30 0C 06 08 2A 86 48 86 F7 0D 02 09 05 00");

TEST(PBKDF2Params, Decoding) {
    struct Case {
        const char *what;
        Octets contents;
        int status;
        bool keyLength, prf;
        const char *path;
    } cases[] = {
        {"salt and 2048 only", kSalt + FromHex("02 02 08 00"), 0, false, false, nullptr},
        {"all four", kSalt + FromHex("02 02 08 00 02 01 20") + kHmacSha256, 0, true, true, nullptr},
        {"prf without keyLength", kSalt + FromHex("02 02 08 00") + kHmacSha256, 0, false, true, nullptr},
        {"2^32-1 iterations", kSalt + FromHex("02 05 00 FF FF FF FF"), 0, false, false, nullptr},
        {"2^32 iterations", kSalt + FromHex("02 05 01 00 00 00 00"), ASN1_ERR_INT_TOO_BIG, false, false, nullptr},
        {"0 iterations", kSalt + FromHex("02 01 00"), ASN1_ERR_CONSTRAINT, false, false, "pvalue->iterationCount"},
        {"keyLength 0", kSalt + FromHex("02 02 08 00 02 01 00"), ASN1_ERR_CONSTRAINT, false, false,
         "pvalue->keyLength"},
        {"a BOOLEAN where keyLength or prf could stand", kSalt + FromHex("02 02 08 00 01 01 FF"), ASN1_ERR_TOO_MANY,
         false, false, nullptr},
        {"a segmented salt", FromHex("24 80 04 02 01 02 00 00 02 02 08 00"), ASN1_ERR_BAD_CHOICE, false, false,
         nullptr},
        {"an algorithm as salt source", kHmacSha256 + FromHex("02 02 08 00"), 0, false, false, nullptr},
        {"the salt alone", kSalt, ASN1_ERR_MISSING, false, false, nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Octets der = tlv(0x30, c.contents);
        Decoded<ASN1C_PBKDF2_params, ASN1T_PBKDF2_params> d(der);
        EXPECT_EQ(d.status, c.status);
        if (c.path) {
            EXPECT_EQ(d.failure.path, c.path);
            EXPECT_EQ(d.failure.value, 0);
        }
        if (c.status != 0) continue;
        EXPECT_EQ(d.value.m.keyLengthPresent, c.keyLength);
        EXPECT_EQ(d.value.m.prfPresent, c.prf) << "never filled with hmacWithSHA1";
        roundTrip<ASN1C_PBKDF2_params, ASN1T_PBKDF2_params>(der);
    }
    Decoded<ASN1C_PBKDF2_params, ASN1T_PBKDF2_params> most(tlv(0x30, cases[3].contents));
    EXPECT_EQ(most.value.iterationCount, 0xFFFFFFFFu);
}

TEST(PBKDF2Params, BuiltInCodeAndCopied) {
    ASN1BEREncodeBuffer home;
    ASN1T_PBKDF2_params p;
    static const ASN1OCTET salt[] = {1, 2, 3, 4, 5, 6, 7, 8};
    p.salt.t = T_PBKDF2_params_salt_specified;
    p.salt.u.specified = new (rtMemHeapAllocZ(home.getCtxtPtr(), sizeof(ASN1TDynOctStr))) ASN1TDynOctStr(8, salt);
    p.iterationCount = 2048;
    const Octets plain = tlv(0x30, kSalt + FromHex("02 02 08 00"));
    EXPECT_EQ(encoded<ASN1C_PBKDF2_params>(p), plain);

    // counts of 0: keyLength is reported first
    p.iterationCount = 0;
    p.m.keyLengthPresent = 1;
    Failure f{};
    EXPECT_LE(encode<ASN1C_PBKDF2_params>(p, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->keyLength");
    p.keyLength = 32;
    EXPECT_LE(encode<ASN1C_PBKDF2_params>(p, nullptr, &f), 0);
    EXPECT_EQ(f.path, "pvalue->iterationCount");

    p.iterationCount = 2048;
    p.m.prfPresent = 1;
    p.prf.algorithm = oid("1.2.840.113549.2.9");
    static const ASN1OCTET null[] = {0x05, 0x00};  // no object knows the algorithm: its parameters as written
    p.prf.m.parametersPresent = 1;
    p.prf.parameters.numocts = sizeof null;
    p.prf.parameters.data = null;
    const Octets full = tlv(0x30, kSalt + FromHex("02 02 08 00 02 01 20") + kHmacSha256);
    EXPECT_EQ(encoded<ASN1C_PBKDF2_params>(p), full);

    ASN1T_PBKDF2_params copy;
    asn1Copy_PBKDF2_params(home.getCtxtPtr(), &p, &copy);
    EXPECT_NE(copy.salt.u.specified, p.salt.u.specified) << "the salt's alternative copied";
    asn1Copy_PBKDF2_params(home.getCtxtPtr(), &copy, &copy);
    EXPECT_EQ(encoded<ASN1C_PBKDF2_params>(copy), full);
    copy.m.keyLengthPresent = copy.m.prfPresent = 0;
    ASN1T_PBKDF2_params again;
    asn1Copy_PBKDF2_params(home.getCtxtPtr(), &copy, &again);
    EXPECT_EQ(again.m.keyLengthPresent | again.m.prfPresent, 0u);
    EXPECT_EQ(encoded<ASN1C_PBKDF2_params>(again), plain);
}

TEST(PBES2Params, TwoIdentifiersExactly) {
    const Octets kdf =
        tlv(0x30, FromHex("06 09 2A 86 48 86 F7 0D 01 05 0C") + tlv(0x30, kSalt + FromHex("02 02 08 00")));
    struct Case {
        const char *what;
        Octets contents;
        int status;
    } cases[] = {
        {"two", kdf + kAlg, 0},
        {"one", kdf, ASN1_ERR_MISSING},
        {"three", kdf + kAlg + kAlg, ASN1_ERR_TOO_MANY},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_PBES2_params, ASN1T_PBES2_params> d(tlv(0x30, c.contents));
        EXPECT_EQ(d.status, c.status);
        if (c.status == 0) roundTrip<ASN1C_PBES2_params, ASN1T_PBES2_params>(tlv(0x30, c.contents));
    }
}

}  // namespace

}  // namespace enveloped_test
