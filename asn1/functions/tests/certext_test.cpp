// The certificate-extension and attribute-certificate function codecs: their departures from the
// published modules, their bounds, and every extension value of real certificates and CRLs.
#include "attrcert.h"
#include "certext.h"
#include "x509.h"

#include "codec_test_util.h"
#include "display_text.h"
#include "pem_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace certext_test {

namespace {

Bytes readVector(const std::string &path) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/" + path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class T>
int encodeStatus(int (*enc)(ASN1CTXT *, T *, ASN1TagType), T &value) {
    int status = 0;
    encode(enc, value, &status);
    return status;
}

// Decodes der, checks that the whole input was read, that it encodes back byte for byte and that a
// copy on another heap encodes the same after the first heap is gone.
template <class T>
void expectRoundTrip(const Bytes &der, int (*dec)(ASN1CTXT *, T *, ASN1TagType, int),
                     int (*enc)(ASN1CTXT *, T *, ASN1TagType), void (*cpy)(ASN1CTXT *, T *, T *)) {
    auto ctx = std::make_unique<Context>();
    T value{};
    ASSERT_EQ(decode(*ctx, dec, der, value), 0);
    EXPECT_EQ(ctx->c.buffer.byteIndex, der.size());
    EXPECT_EQ(encode(enc, value), der);
    Context copyCtx;
    T copy{};
    cpy(&copyCtx, &value, &copy);
    ctx.reset();
    EXPECT_EQ(encode(enc, copy), der);
}

// ---------------------------------------------------------------------------------------------
// Lists and arrays

TEST(CertExtLists, EmptyGeneralNamesButNoEmptySizedList) {
    ASN1T_GeneralNames names;
    rtDListInit(&names);
    EXPECT_EQ(encode(asn1E_GeneralNames, names), FromHex("30 00"));
    Context ctx;
    ASN1T_GeneralNames back{};
    ASSERT_EQ(decode(ctx, asn1D_GeneralNames, FromHex("30 00"), back), 0);
    EXPECT_EQ(back.count, 0u);

    ASN1T_CRLDistPointsSyntax points;
    rtDListInit(&points);
    Context enc;
    xe_setp(&enc, nullptr, 0);
    EXPECT_EQ(asn1E_CRLDistPointsSyntax(&enc, &points, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    expectConstraint(enc, "pvalue->count", 0);
    EXPECT_EQ(enc.c.buffer.byteIndex, enc.c.buffer.size);  // nothing written
    Context dec;
    ASN1T_CRLDistPointsSyntax decoded{};
    EXPECT_EQ(decode(dec, asn1D_CRLDistPointsSyntax, FromHex("30 00"), decoded), ASN1_ERR_CONSTRAINT);
    expectConstraint(dec, "pvalue->count", 0);
}

TEST(CertExtLists, ArraysOfIdentifiersCountedAndNeverEmpty) {
    ASN1T_CertPolicySet set{};
    Context enc;
    xe_setp(&enc, nullptr, 0);
    EXPECT_EQ(asn1E_CertPolicySet(&enc, &set, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    expectConstraint(enc, "pvalue->n", 0);
    Context dec;
    EXPECT_EQ(decode(dec, asn1D_CertPolicySet, FromHex("30 00"), set), ASN1_ERR_CONSTRAINT);
    expectConstraint(dec, "pvalue->n", 0);
    EXPECT_EQ(decodeStatus(asn1D__extKeyUsage_ExtnType, "30 00"), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(decodeStatus(asn1D_NameForms_otherNameForms, "A1 00"), ASN1_ERR_CONSTRAINT);

    // two key purposes in one block; the notice numbers may be empty
    Bytes eku = FromHex("30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 02");
    Context ctx;
    ASN1T__extKeyUsage_ExtnType usages{};
    ASSERT_EQ(decode(ctx, asn1D__extKeyUsage_ExtnType, eku, usages), 0);
    ASSERT_EQ(usages.n, 2u);
    EXPECT_EQ(usages.elem[1].subid[8], 2u);
    EXPECT_EQ(encode(asn1E__extKeyUsage_ExtnType, usages), eku);
    expectRoundTrip(FromHex("30 05 16 01 41 30 00"), asn1D_QTNoticeReference, asn1E_QTNoticeReference,
                    asn1Copy_QTNoticeReference);
    // the cut-out [1] list is written with its own tag and read in either form
    expectRoundTrip(FromHex("A1 03 06 01 2A"), asn1D_NameForms_otherNameForms, asn1E_NameForms_otherNameForms,
                    asn1Copy_NameForms_otherNameForms);
    EXPECT_EQ(decodeStatus(asn1D_NameForms_otherNameForms, "81 03 06 01 2A"), 0);
}

// ---------------------------------------------------------------------------------------------
// Strings and names

TEST(CertExtStrings, DirectoryStringAndDisplayTextBounds) {
    std::string utf8;
    for (int i = 0; i < 32768; ++i) utf8 += "\xD0\x96";  // two octets, one character
    ASN1T_EDIPartyName_partyName party{};
    party.t = T_EDIPartyName_partyName_utf8String;
    party.u.utf8String = utf8.c_str();
    Bytes der = encode(asn1E_EDIPartyName_partyName, party);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(decodeStatus(asn1D_EDIPartyName_partyName, der), 0);

    utf8 += "a";
    party.u.utf8String = utf8.c_str();
    Context enc;
    xe_setp(&enc, nullptr, 0);
    EXPECT_EQ(asn1E_EDIPartyName_partyName(&enc, &party, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    expectConstraint(enc, "pvalue->u.utf8String", 32769);

    Context empty;
    EXPECT_EQ(decode(empty, asn1D_EDIPartyName_partyName, FromHex("A1 02 13 00"), party), ASN1_ERR_CONSTRAINT);
    expectConstraint(empty, "pvalue->u.printableString", 0);

    // 200 characters of display text are written, 201 are not; a decoder takes 1 to 32768 (texts
    // that other CAs wrote past the limit)
    std::string text(200, 'x');
    ASN1T_QTDisplayText display{};
    display.t = T_QTDisplayText_ia5String;
    display.u.ia5String = text.c_str();
    Bytes ok = encode(asn1E_QTDisplayText, display);
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(ok[0], 0x16);
    text += 'x';
    display.u.ia5String = text.c_str();
    EXPECT_EQ(encodeStatus(asn1E_QTDisplayText, display), ASN1_ERR_CONSTRAINT);
    struct Case {
        Bytes der;
        int status;
        const char *path;
        int64_t count;
    } const reads[] = {
        {tlv(0x1A, Bytes(201, 'x')), 0, nullptr, 0},
        {tlv(0x16, Bytes(32768, 'x')), 0, nullptr, 0},
        {tlv(0x1E, Bytes(2 * 32768, 'x')), 0, nullptr, 0},
        {tlv(0x16, Bytes(32769, 'x')), ASN1_ERR_CONSTRAINT, "pvalue->u.ia5String", 32769},
        {tlv(0x1E, Bytes(2 * 32769, 'x')), ASN1_ERR_CONSTRAINT, "pvalue->u.bmpString.nchars", 32769},
        {FromHex("1A 00"), ASN1_ERR_CONSTRAINT, "pvalue->u.visibleString", 0},
        {FromHex("0C 00"), ASN1_ERR_CONSTRAINT, "pvalue->u.utf8String", 0},
    };
    for (const Case &c : reads) {
        SCOPED_TRACE(c.der.size());
        Context dec;
        ASN1T_QTDisplayText back{};
        EXPECT_EQ(decode(dec, asn1D_QTDisplayText, c.der, back), c.status);
        if (c.status) expectConstraint(dec, c.path, c.count);
    }
    // what was read past 200 characters is not written again
    Context dec;
    ASSERT_EQ(decode(dec, asn1D_QTDisplayText, tlv(0x0C, Bytes(201, 'x')), display), 0);
    EXPECT_EQ(encodeStatus(asn1E_QTDisplayText, display), ASN1_ERR_CONSTRAINT);
    // alternatives numbered in tag order: utf8String first
    EXPECT_EQ(T_QTDisplayText_utf8String, 1);
    EXPECT_EQ(T_QTDisplayText_bmpString, 4);
}

TEST(CertExtNames, GeneralNameForms) {
    // an rfc822Name in constructed form is no alternative
    EXPECT_EQ(decodeStatus(asn1D_GeneralName, "A1 03 16 01 61"), ASN1_ERR_BAD_CHOICE);
    // directoryName: [4] constructed around the whole Name
    Bytes name = FromHex("30 0D 31 0B 30 09 06 03 55 04 03 0C 02 41 42");
    Bytes dir = tlv(0xA4, name);
    Context ctx;
    ASN1T_GeneralName gn{};
    ASSERT_EQ(decode(ctx, asn1D_GeneralName, dir, gn), 0);
    EXPECT_EQ(gn.t, static_cast<ASN1UINT>(T_GeneralName_directoryName));
    EXPECT_EQ(encode(asn1E_GeneralName, gn), dir);
    // otherName: the value must be [0]; the contents must hold both components
    EXPECT_EQ(decodeStatus(asn1D_GeneralName, "A0 07 06 01 2A A1 02 05 00"), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_GeneralName, "A0 03 06 01 2A"), ASN1_ERR_MISSING);
    expectRoundTrip(FromHex("A0 07 06 01 2A A0 02 05 00"), asn1D_GeneralName, asn1E_GeneralName, asn1Copy_GeneralName);
}

TEST(CertExtNames, TextNamesWithAZeroOctetAreRefused) {
    struct Case {
        const char *der;
        const char *path;
    } cases[] = {
        {"81 13 61 2E 65 78 61 6D 70 6C 65 00 2E 65 76 69 6C 2E 63 6F 6D", "pvalue->u.rfc822Name"},
        {"82 13 61 2E 65 78 61 6D 70 6C 65 00 2E 65 76 69 6C 2E 63 6F 6D", "pvalue->u.dNSName"},
        {"86 02 61 00", "pvalue->u.uniformResourceIdentifier"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Bytes der = FromHex(c.der);
        Context ctx;
        ASN1T_GeneralName gn{};
        EXPECT_EQ(decode(ctx, asn1D_GeneralName, der, gn), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, c.path, der[1]);
    }
    EXPECT_EQ(decodeStatus(asn1D_GeneralName, "82 0B 61 2E 65 78 61 6D 70 6C 65 2E 63"), 0);
}

TEST(CertExtNames, EdiNameAssignerTriedInPlace) {
    // a name assigner whose [0] holds no string: the party name is sought there and not found
    EXPECT_EQ(decodeStatus(asn1D_EDIPartyName, "30 0A A0 03 04 01 41 A1 03 13 01 42"), ASN1_ERR_TAG_MISMATCH);
    expectRoundTrip(FromHex("30 0A A0 03 13 01 41 A1 03 13 01 42"), asn1D_EDIPartyName, asn1E_EDIPartyName,
                    asn1Copy_EDIPartyName);
    expectRoundTrip(FromHex("30 05 A1 03 0C 01 42"), asn1D_EDIPartyName, asn1E_EDIPartyName, asn1Copy_EDIPartyName);
}

// ---------------------------------------------------------------------------------------------
// Numbers, flags and defaults

TEST(CertExtValues, EnumeratedRanges) {
    struct Case {
        ASN1ENUM value;
        int status;
    } reasons[] = {{0, 0}, {7, 0}, {10, 0}, {11, ASN1_ERR_BAD_ENUM}, {-1, ASN1_ERR_BAD_ENUM}};
    for (const Case &c : reasons) {
        SCOPED_TRACE(c.value);
        ASN1T_CRLReason r = c.value;
        EXPECT_EQ(encodeStatus(asn1E_CRLReason, r), c.status);
        Bytes der = c.value < 0 ? FromHex("0A 01 FF") : Bytes{0x0A, 0x01, static_cast<ASN1OCTET>(c.value)};
        EXPECT_EQ(decodeStatus(asn1D_CRLReason, der), c.status);
    }
    for (ASN1ENUM form : {0, 9}) {
        ASN1T_AltNameType_builtinNameForm f = form;
        EXPECT_EQ(encodeStatus(asn1E_AltNameType_builtinNameForm, f), ASN1_ERR_BAD_ENUM);
        EXPECT_EQ(decodeStatus(asn1D_AltNameType_builtinNameForm, Bytes{0x0A, 0x01, static_cast<ASN1OCTET>(form)}),
                  ASN1_ERR_BAD_ENUM);
    }
    // inside AltNameType too; its alternatives are in tag order, the identifier first
    EXPECT_EQ(decodeStatus(asn1D_AltNameType, "0A 01 09"), ASN1_ERR_BAD_ENUM);
    EXPECT_EQ(T_AltNameType_otherNameForm, 1);
    expectRoundTrip(FromHex("0A 01 08"), asn1D_AltNameType, asn1E_AltNameType, asn1Copy_AltNameType);
}

TEST(CertExtValues, CrlNumbersAreSigned32Bits) {
    Context ctx;
    ASN1T_CRLNumber n = 0;
    EXPECT_EQ(decode(ctx, asn1D_CRLNumber, FromHex("02 05 01 00 00 00 00"), n), ASN1_ERR_INT_TOO_BIG);
    ASSERT_EQ(decode(ctx, asn1D_CRLNumber, FromHex("02 01 FE"), n), 0);
    EXPECT_EQ(n, -2);
    EXPECT_EQ(decodeStatus(asn1D_BaseCRLNumber, "02 05 01 00 00 00 00"), ASN1_ERR_INT_TOO_BIG);
}

TEST(CertExtValues, FlagsHeldInTwoOctets) {
    Context ctx;
    ASN1T_KeyUsage ku{};
    ASSERT_EQ(decode(ctx, asn1D_KeyUsage, FromHex("03 03 00 FF FF"), ku), 0);
    EXPECT_EQ(ku.numbits, 16u);
    ASSERT_EQ(decode(ctx, asn1D_KeyUsage, FromHex("03 02 05 A0"), ku), 0);
    EXPECT_EQ(ku.numbits, 3u);
    EXPECT_EQ(encode(asn1E_KeyUsage, ku), FromHex("03 02 05 A0"));
    EXPECT_EQ(decode(ctx, asn1D_KeyUsage, FromHex("03 04 07 FF FF 80"), ku), ASN1_ERR_STRING_OVERFLOW);
    EXPECT_EQ(decodeStatus(asn1D_ReasonFlags, "03 04 07 FF FF 80"), ASN1_ERR_STRING_OVERFLOW);

    // a count beyond the room writes nothing, also as a component
    ku.numbits = 17;
    EXPECT_EQ(encodeStatus(asn1E_KeyUsage, ku), ASN1_ERR_STRING_OVERFLOW);
    ASN1T_DistributionPoint dp{};
    dp.m.reasonsPresent = 1;
    dp.reasons.numbits = 17;
    Context enc;
    xe_setp(&enc, nullptr, 0);
    EXPECT_EQ(asn1E_DistributionPoint(&enc, &dp, ASN1EXPL), ASN1_ERR_STRING_OVERFLOW);
    EXPECT_EQ(enc.c.buffer.byteIndex, enc.c.buffer.size);
}

TEST(CertExtValues, DefaultsAreComparedNotFlagged) {
    ASN1T_BasicConstraintsSyntax bc{};
    EXPECT_EQ(encode(asn1E_BasicConstraintsSyntax, bc), FromHex("30 00"));
    Context ctx;
    ASN1T_BasicConstraintsSyntax spelt{};
    spelt.cA = 1;
    ASSERT_EQ(decode(ctx, asn1D_BasicConstraintsSyntax, FromHex("30 03 01 01 00"), spelt), 0);
    EXPECT_EQ(spelt.cA, 0);
    EXPECT_EQ(spelt.m.pathLenConstraintPresent, 0u);
    expectRoundTrip(FromHex("30 06 01 01 FF 02 01 03"), asn1D_BasicConstraintsSyntax, asn1E_BasicConstraintsSyntax,
                    asn1Copy_BasicConstraintsSyntax);

    ASN1T_GeneralSubtree st{};
    const char *dns = "example.org";
    st.base.t = T_GeneralName_dNSName;
    st.base.u.dNSName = dns;
    Bytes base = FromHex("82 0B 65 78 61 6D 70 6C 65 2E 6F 72 67");
    EXPECT_EQ(encode(asn1E_GeneralSubtree, st), tlv(0x30, base));
    st.minimum = 3;
    Bytes withMin = base;
    for (ASN1OCTET o : FromHex("80 01 03")) withMin.push_back(o);
    EXPECT_EQ(encode(asn1E_GeneralSubtree, st), tlv(0x30, withMin));
    Bytes spelledZero = base;
    for (ASN1OCTET o : FromHex("80 01 00")) spelledZero.push_back(o);
    ASN1T_GeneralSubtree back{};
    back.minimum = 9;
    ASSERT_EQ(decode(ctx, asn1D_GeneralSubtree, tlv(0x30, spelledZero), back), 0);
    EXPECT_EQ(back.minimum, 0u);
}

TEST(CertExtValues, IssuingDistributionPointFlags) {
    // onlyContainsAttributeCerts [5] is taken and written back only when TRUE
    Bytes attrOnly = FromHex("30 03 85 01 FF");
    Context ctx;
    ASN1T_IssuingDistPointSyntax idp{};
    ASSERT_EQ(decode(ctx, asn1D_IssuingDistPointSyntax, attrOnly, idp), 0);
    EXPECT_EQ(idp.onlyContainsAttributeCerts, 1);
    EXPECT_EQ(encode(asn1E_IssuingDistPointSyntax, idp), attrOnly);
    idp.onlyContainsAttributeCerts = 0;
    EXPECT_EQ(encode(asn1E_IssuingDistPointSyntax, idp), FromHex("30 00"));
    EXPECT_EQ(decodeStatus(asn1D_IssuingDistPointSyntax, "30 03 86 01 FF"), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_IssuingDistPointSyntax, "30 06 85 01 FF 86 01 FF"), ASN1_ERR_TOO_MANY);
    expectRoundTrip(FromHex("30 0F A0 0A A0 08 86 06 68 74 74 70 3A 2F 81 01 FF"), asn1D_IssuingDistPointSyntax,
                    asn1E_IssuingDistPointSyntax, asn1Copy_IssuingDistPointSyntax);
}

// ---------------------------------------------------------------------------------------------
// Keys, notices and assertions

TEST(CertExtStructures, ComponentsByPosition) {
    // an authority key identifier with issuer and no serial number
    expectRoundTrip(FromHex("30 06 A1 04 82 02 61 62"), asn1D_AuthorityKeyIdentifier, asn1E_AuthorityKeyIdentifier,
                    asn1Copy_AuthorityKeyIdentifier);
    // a user notice with explicit text only, and one whose text is no display string (left over: -10)
    expectRoundTrip(FromHex("30 03 0C 01 41"), asn1D_QTUserNotice, asn1E_QTUserNotice, asn1Copy_QTUserNotice);
    EXPECT_EQ(decodeStatus(asn1D_QTUserNotice, "30 03 04 01 41"), ASN1_ERR_TOO_MANY);
    // a policy qualifier without its qualifier
    expectRoundTrip(FromHex("30 03 06 01 2A"), asn1D_PolicyQualifierInfo, asn1E_PolicyQualifierInfo,
                    asn1Copy_PolicyQualifierInfo);
    // name constraints carry the required name forms [2]
    expectRoundTrip(FromHex("30 0B A2 09 80 02 07 80 A1 03 06 01 2A"), asn1D_NameConstraintsSyntax,
                    asn1E_NameConstraintsSyntax, asn1Copy_NameConstraintsSyntax);
    EXPECT_EQ(decodeStatus(asn1D_AccessDescription, "30 03 06 01 2A"), ASN1_ERR_MISSING);
}

TEST(CertExtStructures, AssertionsWithNamesAndTimes) {
    Bytes name = FromHex("30 0D 31 0B 30 09 06 03 55 04 03 0C 02 41 42");
    Bytes utc = FromHex("17 0D 32 36 30 31 30 31 30 30 30 30 30 30 5A");
    // a CRL assertion: issuer and time tried in place, the min number between them
    Bytes list = name;
    for (ASN1OCTET o : FromHex("80 01 05 03 02 07 80")) list.push_back(o);
    list.insert(list.end(), utc.begin(), utc.end());
    Context ctx;
    ASN1T_CertificateListAssertion cla{};
    ASSERT_EQ(decode(ctx, asn1D_CertificateListAssertion, tlv(0x30, list), cla), 0);
    EXPECT_TRUE(cla.m.issuerPresent && cla.m.minCRLNumberPresent && cla.m.reasonFlagsPresent &&
                cla.m.dateAndTimePresent);
    EXPECT_EQ(cla.dateAndTime->t, 1u);
    expectRoundTrip(tlv(0x30, list), asn1D_CertificateListAssertion, asn1E_CertificateListAssertion,
                    asn1Copy_CertificateListAssertion);
    // only a time: the issuer's holder is kept, its bit clear
    ASN1T_CertificateListAssertion timeOnly{};
    ASSERT_EQ(decode(ctx, asn1D_CertificateListAssertion, tlv(0x30, utc), timeOnly), 0);
    EXPECT_FALSE(timeOnly.m.issuerPresent);
    EXPECT_NE(timeOnly.issuer, nullptr);
    EXPECT_TRUE(timeOnly.m.dateAndTimePresent);
    EXPECT_EQ(decodeStatus(asn1D_CertificateListAssertion, "30 03 83 01 00"), ASN1_ERR_TOO_MANY);

    // an exact CRL assertion with a distribution point, and a certificate assertion with the explicit
    // [1] issuer, [4] time and [8] alternative name form next to implicit ones
    Bytes exact = name;
    exact.insert(exact.end(), utc.begin(), utc.end());
    for (ASN1OCTET o : FromHex("A0 04 86 02 61 62")) exact.push_back(o);
    expectRoundTrip(tlv(0x30, exact), asn1D_CertificateListExactAssertion, asn1E_CertificateListExactAssertion,
                    asn1Copy_CertificateListExactAssertion);
    Bytes ca = FromHex("80 01 07");
    Bytes issuer = tlv(0xA1, name);
    ca.insert(ca.end(), issuer.begin(), issuer.end());
    for (ASN1OCTET o : FromHex("A3 03 80 01 AA")) ca.push_back(o);
    Bytes valid = tlv(0xA4, utc);
    ca.insert(ca.end(), valid.begin(), valid.end());
    for (ASN1OCTET o : FromHex("87 02 07 80 A8 03 0A 01 02 A9 03 06 01 2A")) ca.push_back(o);
    expectRoundTrip(tlv(0x30, ca), asn1D_CertificateAssertion, asn1E_CertificateAssertion,
                    asn1Copy_CertificateAssertion);
    EXPECT_EQ(decodeStatus(asn1D_CertificateAssertion, "30 03 8B 01 00"), ASN1_ERR_TOO_MANY);
}

// ---------------------------------------------------------------------------------------------
// Attribute certificates and paths

TEST(AttrCert, EdgesOfTheModule) {
    ASN1T_CertificatePair pair{};
    EXPECT_EQ(encode(asn1E_CertificatePair, pair), FromHex("30 00"));
    Context ctx;
    pair.m.forwardPresent = 1;
    ASSERT_EQ(decode(ctx, asn1D_CertificatePair, FromHex("30 00"), pair), 0);
    EXPECT_FALSE(pair.m.forwardPresent || pair.m.reversePresent);

    ASN1T_AttributeCertificateAssertion none{};
    EXPECT_EQ(encode(asn1E_AttributeCertificateAssertion, none), FromHex("30 00"));
    // a [0] subject holding a [2]: left unread, then a surplus element
    EXPECT_EQ(decodeStatus(asn1D_AttributeCertificateAssertion, "30 06 A0 04 A2 02 30 00"), ASN1_ERR_TOO_MANY);
    // the [1] Name alternative and the [2] time
    expectRoundTrip(FromHex("30 1A A0 04 A1 02 30 00 A2 12 18 10 32 30 32 36 30 31 30 31 30 30 30 30 30 30 2E 5A"),
                    asn1D_AttributeCertificateAssertion, asn1E_AttributeCertificateAssertion,
                    asn1Copy_AttributeCertificateAssertion);

    // attType in DER order under [3], the wire order kept on decoding
    ASN1T_AttributeCertificateAssertion types{};
    types.m.attTypePresent = 1;
    ASN1OBJID two[] = {oid({2, 5, 4, 10}), oid({2, 5, 4, 3})};
    types.attType.n = 2;
    types.attType.elem = two;
    Bytes der = FromHex("30 0E A3 0C 31 0A 06 03 55 04 03 06 03 55 04 0A");
    EXPECT_EQ(encode(asn1E_AttributeCertificateAssertion, types), der);
    ASN1T_AttributeCertificateAssertion back{};
    ASSERT_EQ(decode(ctx, asn1D_AttributeCertificateAssertion,
                     FromHex("30 0E A3 0C 31 0A 06 03 55 04 0A 06 03 55 04 03"), back),
              0);
    ASSERT_EQ(back.attType.n, 2u);
    EXPECT_EQ(back.attType.elem[0].subid[3], 10u);
}

// A version-1 attribute certificate's info as built in code: subject by the given alternative.
Bytes attributeCertificateInfo(const Bytes &version, const Bytes &subject) {
    Bytes body = version;
    body.insert(body.end(), subject.begin(), subject.end());
    for (ASN1OCTET o : FromHex("30 04 82 02 63 61"  // issuer GeneralNames
                               "30 03 06 01 2A"  // signature
                               "02 01 05"  // serialNumber
                               "30 22 18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A"
                               "18 0F 32 30 32 37 30 31 30 31 30 30 30 30 30 30 5A"
                               "30 00"))  // no attributes
        body.push_back(o);
    return tlv(0x30, body);
}

TEST(AttrCert, InfoVersionAndSubject) {
    Bytes byName = FromHex("A1 06 30 04 82 02 73 75");
    Bytes noVersion = attributeCertificateInfo({}, byName);
    Context ctx;
    ASN1T_AttributeCertificateInfo info{};
    ASSERT_EQ(decode(ctx, asn1D_AttributeCertificateInfo, noVersion, info), 0);
    EXPECT_FALSE(info.m.versionPresent);
    EXPECT_EQ(info.subject.t, 2u);
    // v1 with its bit set is written as INTEGER 0
    info.m.versionPresent = 1;
    info.version = 0;
    EXPECT_EQ(encode(asn1E_AttributeCertificateInfo, info), attributeCertificateInfo(FromHex("02 01 00"), byName));
    // a [2] subject is no alternative
    EXPECT_EQ(decodeStatus(asn1D_AttributeCertificateInfo, attributeCertificateInfo({}, FromHex("A2 02 30 00"))),
              ASN1_ERR_BAD_CHOICE);
    expectRoundTrip(attributeCertificateInfo(FromHex("02 01 00"), FromHex("A0 0A 30 08 30 03 82 01 61 02 01 01")),
                    asn1D_AttributeCertificateInfo, asn1E_AttributeCertificateInfo, asn1Copy_AttributeCertificateInfo);
}

TEST(AttrCert, CertificationPathWithTheUserCertificateOnly) {
    Bytes cert = readVector("x509/openssl-rsa-cert.der");
    ASSERT_FALSE(cert.empty());
    Context ctx;
    ASN1T_CertificationPath path{};
    ASSERT_EQ(decode(ctx, asn1D_CertificationPath, tlv(0x30, cert), path), 0);
    EXPECT_FALSE(path.m.theCACertificatesPresent);
    expectRoundTrip(tlv(0x30, cert), asn1D_CertificationPath, asn1E_CertificationPath, asn1Copy_CertificationPath);
}

// Attribute certificates and the values around them from two independent encoders (openssl
// asn1parse -genconf and python3-asn1crypto), and a pair of two fixture certificates.
TEST(AttrCertFixtures, DecodeAndEncodeByteForByte) {
    for (const char *file : {"genconf-attcert_issuer_serial.der", "genconf-attcert_names.der",
                             "asn1crypto-by-issuer-serial.der", "asn1crypto-by-names.der"}) {
        SCOPED_TRACE(file);
        Bytes der = readVector(std::string("attrcert/") + file);
        ASSERT_FALSE(der.empty());
        expectRoundTrip(der, asn1D_AttributeCertificate, asn1E_AttributeCertificate, asn1Copy_AttributeCertificate);
    }
    expectRoundTrip(readVector("attrcert/genconf-path_body.der"), asn1D_AttributeCertificationPath,
                    asn1E_AttributeCertificationPath, asn1Copy_AttributeCertificationPath);
    expectRoundTrip(readVector("attrcert/genconf-assertion_body.der"), asn1D_AttributeCertificateAssertion,
                    asn1E_AttributeCertificateAssertion, asn1Copy_AttributeCertificateAssertion);
    expectRoundTrip(readVector("attrcert/certificate-pair.der"), asn1D_CertificatePair, asn1E_CertificatePair,
                    asn1Copy_CertificatePair);

    Context ctx;
    ASN1T_AttributeCertificate ac{};
    ASSERT_EQ(decode(ctx, asn1D_AttributeCertificate, readVector("attrcert/genconf-attcert_issuer_serial.der"), ac), 0);
    const ASN1T_AttributeCertificateInfo &info = ac.toBeSigned;
    EXPECT_TRUE(info.m.versionPresent && info.m.issuerUniqueIDPresent && info.m.extensionsPresent);
    EXPECT_EQ(info.subject.t, 1u);
    EXPECT_EQ(info.attributes.count, 3u);
    EXPECT_STREQ(info.serialNumber, "0x0102030405060708090a");
    ASN1T_AttributeCertificate byNames{};
    ASSERT_EQ(decode(ctx, asn1D_AttributeCertificate, readVector("attrcert/asn1crypto-by-names.der"), byNames), 0);
    EXPECT_FALSE(byNames.toBeSigned.m.versionPresent);
    EXPECT_EQ(byNames.toBeSigned.subject.t, 2u);
    EXPECT_EQ(byNames.toBeSigned.subject.u.subjectName->count, 2u);
}

// A one-attribute-per-RDN name on ctx's heap: each pair is the attribute type and its value's DER.
ASN1T_Name *buildName(Context &ctx, std::initializer_list<std::pair<ASN1OBJID, Bytes>> rdns) {
    auto *seq = static_cast<ASN1T_RDNSequence *>(rtMemHeapAllocZ(&ctx, sizeof(ASN1T_RDNSequence)));
    rtDListInit(seq);
    for (const auto &[type, value] : rdns) {
        auto *rdn = static_cast<ASN1T_RelativeDistinguishedName *>(
            rtMemHeapAllocZ(&ctx, sizeof(ASN1T_RelativeDistinguishedName)));
        rtDListInit(rdn);
        auto *atv =
            static_cast<ASN1T_AttributeTypeAndValue *>(rtMemHeapAllocZ(&ctx, sizeof(ASN1T_AttributeTypeAndValue)));
        atv->type = type;
        auto *octets = static_cast<ASN1OCTET *>(rtMemHeapAlloc(&ctx, value.size()));
        memcpy(octets, value.data(), value.size());
        atv->value.numocts = static_cast<ASN1UINT>(value.size());
        atv->value.data = octets;
        rtDListAppend(&ctx, rdn, atv);
        rtDListAppend(&ctx, seq, rdn);
    }
    auto *name = static_cast<ASN1T_Name *>(rtMemHeapAllocZ(&ctx, sizeof(ASN1T_Name)));
    name->t = 1;
    name->u.rdnSequence = seq;
    return name;
}

TEST(AttrCertFixtures, AssertionBuiltInCodeMatchesGenconf) {
    Context ctx;
    const ASN1OBJID cn = oid({2, 5, 4, 3}), country = oid({2, 5, 4, 6}), org = oid({2, 5, 4, 10});
    ASN1T_AttributeCertificateAssertion a{};
    a.m.subjectPresent = a.m.issuerPresent = a.m.attCertValidityPresent = a.m.attTypePresent = 1;
    a.subject.t = 2;
    a.subject.u.subjectName = buildName(ctx, {{cn, tlv(0x0C, Bytes{'H', 'o', 'l', 'd', 'e', 'r'})}});
    std::string authority = "Attribute authority";
    a.issuer = *buildName(
        ctx, {{country, FromHex("13 02 52 55")}, {cn, tlv(0x0C, Bytes(authority.begin(), authority.end()))}});
    a.attCertValidity = "20260601120000Z";
    ASN1OBJID types[] = {org, cn};  // written in DER order
    a.attType.n = 2;
    a.attType.elem = types;
    EXPECT_EQ(encode(asn1E_AttributeCertificateAssertion, a), readVector("attrcert/genconf-assertion_body.der"));
}

// Appends a copy of value, allocated on ctx's heap, to list.
template <class T>
void append(Context &ctx, Asn1RTDList &list, const T &value) {
    auto *elem = static_cast<T *>(rtMemHeapAllocZ(&ctx, sizeof(T)));
    *elem = value;
    rtDListAppend(&ctx, &list, elem);
}

// An open type holding the given octets (which outlive it).
ASN1OpenType open(const Bytes &octets) { return {static_cast<ASN1UINT>(octets.size()), octets.data()}; }

TEST(AttrCertFixtures, CertificateBuiltInCodeMatchesGenconf) {
    Context ctx;
    const ASN1OBJID cn = oid({2, 5, 4, 3}), country = oid({2, 5, 4, 6});
    std::string authority = "Attribute authority";
    ASN1T_Name *aaName =
        buildName(ctx, {{country, FromHex("13 02 52 55")}, {cn, tlv(0x0C, Bytes(authority.begin(), authority.end()))}});
    ASN1T_Name *holderName = buildName(ctx, {{cn, tlv(0x0C, Bytes{'H', 'o', 'l', 'd', 'e', 'r'})}});
    ASN1T_AttributeCertificate ac{};
    ASN1T_AttributeCertificateInfo &info = ac.toBeSigned;

    Asn1RTDList holder;
    rtDListInit(&holder);
    ASN1T_GeneralName gn{};
    gn.t = T_GeneralName_rfc822Name;
    gn.u.rfc822Name = "holder@example.test";
    append(ctx, holder, gn);
    gn.t = T_GeneralName_directoryName;
    gn.u.directoryName = holderName;
    append(ctx, holder, gn);
    info.subject.t = 2;
    info.subject.u.subjectName = &holder;

    rtDListInit(&info.issuer);
    gn.u.directoryName = aaName;
    append(ctx, info.issuer, gn);
    gn.t = T_GeneralName_uniformResourceIdentifier;
    gn.u.uniformResourceIdentifier = "http://aa.example.test/";
    append(ctx, info.issuer, gn);

    Bytes null = FromHex("05 00");
    ASN1T_AlgorithmIdentifier sha256Rsa{};
    sha256Rsa.m.parametersPresent = 1;
    sha256Rsa.algorithm = oid({1, 2, 840, 113549, 1, 1, 11});
    sha256Rsa.parameters = open(null);
    info.signature = sha256Rsa;
    info.serialNumber = "0x07";
    info.attCertValidityPeriod = {"20260101000000Z", "20270101000000Z"};

    std::string organization = "Example attribute authority";
    Bytes orgValue = tlv(0x0C, Bytes(organization.begin(), organization.end()));
    Bytes admin = tlv(0x0C, Bytes{'a', 'd', 'm', 'i', 'n', 'i', 's', 't', 'r', 'a', 't', 'o', 'r'});
    Bytes ops = FromHex("0C 03 6F 70 73"), staff = FromHex("0C 05 73 74 61 66 66");
    rtDListInit(&info.attributes);
    ASN1T_Attribute org{oid({2, 5, 4, 10}), {}};
    rtDListInit(&org.values);
    append(ctx, org.values, open(orgValue));
    append(ctx, info.attributes, org);
    ASN1T_Attribute role{oid({2, 5, 4, 72}), {}};
    rtDListInit(&role.values);
    append(ctx, role.values, open(admin));
    append(ctx, info.attributes, role);
    ASN1T_Attribute group{oid({1, 3, 6, 1, 5, 5, 7, 10, 4}), {}};
    rtDListInit(&group.values);
    append(ctx, group.values, open(staff));  // written in DER order all the same
    append(ctx, group.values, open(ops));
    append(ctx, info.attributes, group);

    ac.algorithmIdentifier = sha256Rsa;
    // the signature the fixture script made: the last 256 octets (an RSA-2048 signature)
    Bytes expected = readVector("attrcert/genconf-attcert_names.der");
    ASSERT_GT(expected.size(), 256u);
    Bytes signature(expected.end() - 256, expected.end());
    ac.encrypted = {2048, signature.data()};
    EXPECT_EQ(encode(asn1E_AttributeCertificate, ac), expected);
}

// ---------------------------------------------------------------------------------------------
// Every extension value of real certificates and CRLs through the codec its identifier names

using ValueCheck = std::function<void(const Bytes &)>;

template <class T>
ValueCheck check(int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), int (*enc)(ASN1CTXT *, T *, ASN1TagType),
                 void (*cpy)(ASN1CTXT *, T *, T *)) {
    return [=](const Bytes &der) { expectRoundTrip(der, dec, enc, cpy); };
}
#define CODEC(T) check<ASN1T_##T>(asn1D_##T, asn1E_##T, asn1Copy_##T)

// The longest text of a user notice, in characters (0 without any).
size_t longestText(const ASN1T_QTUserNotice &notice) {
    size_t longest = 0;
    if (notice.m.noticeRefPresent) longest = displayTextCharacters(notice.noticeRef.organization);
    if (notice.m.explicitTextPresent) longest = std::max(longest, displayTextCharacters(notice.explicitText));
    return longest;
}

// A user notice decodes; it encodes back byte for byte unless a text is longer than the 200
// characters an encoder writes (tolerated on decode only).
void checkUserNotice(const Bytes &der) {
    Context ctx;
    ASN1T_QTUserNotice notice{};
    ASSERT_EQ(decode(ctx, asn1D_QTUserNotice, der, notice), 0);
    if (longestText(notice) <= 200)
        expectRoundTrip(der, asn1D_QTUserNotice, asn1E_QTUserNotice, asn1Copy_QTUserNotice);
    else
        EXPECT_EQ(encodeStatus(asn1E_QTUserNotice, notice), ASN1_ERR_CONSTRAINT);
}

// The policies, and each qualifier they keep as octets through the codec of its identifier: user
// notices (with their display texts) and CPS pointers.
void checkPolicies(const Bytes &der) {
    expectRoundTrip(der, asn1D_CertificatePoliciesSyntax, asn1E_CertificatePoliciesSyntax,
                    asn1Copy_CertificatePoliciesSyntax);
    Context ctx;
    ASN1T_CertificatePoliciesSyntax policies{};
    ASSERT_EQ(decode(ctx, asn1D_CertificatePoliciesSyntax, der, policies), 0);
    const ASN1OBJID cps = oid({1, 3, 6, 1, 5, 5, 7, 2, 1}), notice = oid({1, 3, 6, 1, 5, 5, 7, 2, 2});
    for (Asn1RTDListNode *p = policies.head; p; p = p->next) {
        auto *policy = static_cast<ASN1T_PolicyInformation *>(p->data);
        if (!policy->m.policyQualifiersPresent) continue;
        for (Asn1RTDListNode *q = policy->policyQualifiers.head; q; q = q->next) {
            auto *info = static_cast<ASN1T_PolicyQualifierInfo *>(q->data);
            if (!info->m.qualifierPresent) continue;
            Bytes qualifier(info->qualifier.data, info->qualifier.data + info->qualifier.numocts);
            if (rtOidEqual(&info->policyQualifierId, &notice))
                checkUserNotice(qualifier);
            else if (rtOidEqual(&info->policyQualifierId, &cps))
                expectRoundTrip(qualifier, asn1D_CPSuri, asn1E_CPSuri, asn1Copy_CPSuri);
        }
    }
}

struct ExtensionCodec {
    ASN1OBJID id;
    ValueCheck check;
};

const std::vector<ExtensionCodec> &extensionCodecs() {
    static const std::vector<ExtensionCodec> table = {
        {oid({2, 5, 29, 9}), CODEC(AttributesSyntax)},
        {oid({2, 5, 29, 14}), CODEC(SubjectKeyIdentifier)},
        {oid({2, 5, 29, 15}), CODEC(KeyUsage)},
        {oid({2, 5, 29, 16}), CODEC(PrivateKeyUsagePeriod)},
        {oid({2, 5, 29, 17}), CODEC(GeneralNames)},
        {oid({2, 5, 29, 18}), CODEC(GeneralNames)},
        {oid({2, 5, 29, 19}), CODEC(BasicConstraintsSyntax)},
        {oid({2, 5, 29, 20}), CODEC(CRLNumber)},
        {oid({2, 5, 29, 21}), CODEC(CRLReason)},
        {oid({2, 5, 29, 23}), CODEC(HoldInstruction)},
        {oid({2, 5, 29, 24}), CODEC(InvalidityDate)},
        {oid({2, 5, 29, 27}), CODEC(BaseCRLNumber)},
        {oid({2, 5, 29, 28}), CODEC(IssuingDistPointSyntax)},
        {oid({2, 5, 29, 29}), CODEC(CertificateIssuer)},
        {oid({2, 5, 29, 30}), CODEC(NameConstraintsSyntax)},
        {oid({2, 5, 29, 31}), CODEC(CRLDistPointsSyntax)},
        {oid({2, 5, 29, 32}), checkPolicies},
        {oid({2, 5, 29, 33}), CODEC(PolicyMappingsSyntax)},
        {oid({2, 5, 29, 35}), CODEC(AuthorityKeyIdentifier)},
        {oid({2, 5, 29, 36}), CODEC(PolicyConstraintsSyntax)},
        {oid({2, 5, 29, 37}), CODEC(_extKeyUsage_ExtnType)},
        {oid({2, 5, 29, 46}), CODEC(FreshestCRL)},
        {oid({2, 5, 29, 54}), CODEC(SkipCerts)},
        {oid({1, 3, 6, 1, 5, 5, 7, 1, 1}), CODEC(AuthorityInfoAccessSyntax)},
        {oid({1, 3, 6, 1, 5, 5, 7, 1, 11}), CODEC(SubjectInfoAccessSyntax)},
    };
    return table;
}

// Checks every extension of the list whose identifier the table names; the number checked.
size_t checkExtensions(ASN1T_Extensions &extensions) {
    size_t checked = 0;
    for (Asn1RTDListNode *node = extensions.head; node; node = node->next) {
        auto *ext = static_cast<ASN1T_Extension *>(node->data);
        for (const ExtensionCodec &codec : extensionCodecs()) {
            if (!rtOidEqual(&codec.id, &ext->extnID)) continue;
            SCOPED_TRACE(ext->extnID.subid[ext->extnID.numids - 1]);
            codec.check(Bytes(ext->extnValue.data, ext->extnValue.data + ext->extnValue.numocts));
            ++checked;
        }
    }
    return checked;
}

const char *const kCertificateFiles[] = {
    "rfc5280-c1-ca-cert.der",
    "rfc5280-c2-ee-cert.der",
    "openssl-rsa-cert.der",
    "openssl-ec-cert.der",
    "openssl-gost2012-256-cert.der",
    "openssl-gost2012-512-cert.der",
    "class-rsa-ca-cert.der",
    "class-rsa-ee-cert.der",
    "class-ec-ca-cert.der",
    "class-ec-ee-cert.der",
    "class-gost256-ca-cert.der",
    "class-gost256-ee-cert.der",
    "class-gost512-ca-cert.der",
    "class-gost512-ee-cert.der",
    "rfc9215-256-testparam-cert.der",
    "certext-rsa-cert.der",
    "certext-ec-cert.der",
    "certext-gost256-cert.der",
    "rfc9215-256-paramseta-cert.der",
    "rfc9215-512-testparam-cert.der",
    "openssl-gost2012-256-xa-cert.der",
    "../generalnames/san-cert.der",
    "../gost-certs/gost2001-A-cert.der",
    "../gost-certs/gost2012-256-A-cert.der",
    "../gost-certs/gost2012-512-A-cert.der",
    "../gost-certs/gost2012-512-C-cert.der",
    "tolerated-notices-cert.der",
    "tolerated-serial-negative-cert.der",
    "tolerated-serial-zero-cert.der",
    "tolerated-serial-31-cert.der",
};
const char *const kCrlFiles[] = {
    "rfc5280-c4-crl.der",
    "openssl-gost2012-256-crl.der",
    "class-rsa-crl.der",
    "class-ec-crl.der",
    "class-gost256-crl.der",
    "certext-full-crl.der",
    "certext-delta-crl.der",
    "certext-attr-crl.der",
    "class-gost512-crl.der",
    "rfc9215-256-testparam-crl.der",
    "rfc9215-512-testparam-crl.der",
};

// Decodes the fixture x509/<file> into a fresh value and hands it to use.
template <class T>
void withFixture(const char *file, int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), const std::function<void(T &)> &use) {
    SCOPED_TRACE(file);
    Bytes der = readVector(std::string("x509/") + file);
    ASSERT_FALSE(der.empty());
    Context ctx;
    T value{};
    ASSERT_EQ(decode(ctx, dec, der, value), 0);
    use(value);
}

TEST(CertExtFixtures, EveryExtensionValueDecodesAndEncodesByteForByte) {
    size_t checked = 0;
    for (const char *file : kCertificateFiles)
        withFixture<ASN1T_Certificate>(file, asn1D_Certificate, [&](ASN1T_Certificate &cert) {
            if (cert.tbsCertificate.m.extensionsPresent) checked += checkExtensions(cert.tbsCertificate.extensions);
        });
    for (const char *file : kCrlFiles)
        withFixture<ASN1T_CertificateList>(file, asn1D_CertificateList, [&](ASN1T_CertificateList &crl) {
            if (crl.tbsCertList.m.crlExtensionsPresent) checked += checkExtensions(crl.tbsCertList.crlExtensions);
            if (!crl.tbsCertList.m.revokedCertificatesPresent) return;
            for (Asn1RTDListNode *node = crl.tbsCertList.revokedCertificates.head; node; node = node->next) {
                auto *entry = static_cast<ASN1T_TBSCertList_revokedCertificates_element *>(node->data);
                if (entry->m.crlEntryExtensionsPresent) checked += checkExtensions(entry->crlEntryExtensions);
            }
        });
    EXPECT_EQ(checked, 168u);  // every extension of the fixtures that the table names
}

// The system's CA bundle: every certificate, and every extension value the table names, decodes and
// encodes back byte for byte, also from a copy made after the decoded value's heap is gone.
TEST(CaCertificates, EveryCertificateThroughTheFunctionCodecs) {
    std::vector<CorpusCertificate> corpus = loadPemCertificates(caCertificatesFolder());
    if (corpus.empty()) GTEST_SKIP() << "no certificates in " << caCertificatesFolder() << " (ca-certificates)";
    size_t extensions = 0;
    for (const CorpusCertificate &cert : corpus) {
        SCOPED_TRACE(cert.name);
        expectRoundTrip(cert.der, asn1D_Certificate, asn1E_Certificate, asn1Copy_Certificate);
        Context ctx;
        ASN1T_Certificate value{};
        ASSERT_EQ(decode(ctx, asn1D_Certificate, cert.der, value), 0);
        if (value.tbsCertificate.m.extensionsPresent) extensions += checkExtensions(value.tbsCertificate.extensions);
    }
    EXPECT_GT(extensions, corpus.size());
}

// The extension value of the given identifier in the certificate of the file (empty when none).
Bytes extensionValue(const char *file, const ASN1OBJID &id) {
    Bytes der = readVector(std::string("x509/") + file);
    Context ctx;
    ASN1T_Certificate cert{};
    if (decode(ctx, asn1D_Certificate, der, cert) != 0) return {};
    for (Asn1RTDListNode *node = cert.tbsCertificate.extensions.head; node; node = node->next) {
        auto *ext = static_cast<ASN1T_Extension *>(node->data);
        if (rtOidEqual(&ext->extnID, &id))
            return Bytes(ext->extnValue.data, ext->extnValue.data + ext->extnValue.numocts);
    }
    return {};
}

// Texts past 200 characters that other CAs write: the certificate reads and writes back byte for byte
// (its extension values stay octets), and every notice reads with its whole text.
TEST(CertExtFixtures, LongDisplayTextsAreRead) {
    Bytes policiesDer = extensionValue("tolerated-notices-cert.der", oid({2, 5, 29, 32}));
    Context ctx;
    ASN1T_CertificatePoliciesSyntax policies{};
    ASSERT_EQ(decode(ctx, asn1D_CertificatePoliciesSyntax, policiesDer, policies), 0);
    std::vector<std::pair<ASN1UINT, size_t>> texts;  // alternative and characters, in order
    for (Asn1RTDListNode *p = policies.head; p; p = p->next) {
        auto *policy = static_cast<ASN1T_PolicyInformation *>(p->data);
        for (Asn1RTDListNode *q = policy->policyQualifiers.head; q; q = q->next) {
            auto *info = static_cast<ASN1T_PolicyQualifierInfo *>(q->data);
            ASN1T_QTUserNotice notice{};
            ASSERT_EQ(decode(ctx, asn1D_QTUserNotice,
                             Bytes(info->qualifier.data, info->qualifier.data + info->qualifier.numocts), notice),
                      0);
            const ASN1T_QTDisplayText &text =
                notice.m.noticeRefPresent ? notice.noticeRef.organization : notice.explicitText;
            texts.emplace_back(text.t, displayTextCharacters(text));
        }
    }
    const std::vector<std::pair<ASN1UINT, size_t>> expected = {
        {T_QTDisplayText_utf8String, 201}, {T_QTDisplayText_utf8String, 1000},   {T_QTDisplayText_bmpString, 201},
        {T_QTDisplayText_bmpString, 1000}, {T_QTDisplayText_visibleString, 201}, {T_QTDisplayText_visibleString, 1000},
        {T_QTDisplayText_ia5String, 201},
    };
    EXPECT_EQ(texts, expected);
}

// Values as `openssl x509 -text` shows them for the certificate the fixture script made.
TEST(CertExtFixtures, DecodedValuesAgreeWithOpenSsl) {
    Context ctx;
    ASN1T_KeyUsage ku{};  // Digital Signature, Certificate Sign, CRL Sign, Decipher Only
    ASSERT_EQ(decode(ctx, asn1D_KeyUsage, extensionValue("certext-rsa-cert.der", oid({2, 5, 29, 15})), ku), 0);
    EXPECT_EQ(ku.numbits, 9u);
    EXPECT_EQ(ku.data[0], 0x86);
    EXPECT_EQ(ku.data[1], 0x80);

    ASN1T_BasicConstraintsSyntax bc{};  // CA:TRUE, pathlen:2
    ASSERT_EQ(decode(ctx, asn1D_BasicConstraintsSyntax, extensionValue("certext-ec-cert.der", oid({2, 5, 29, 19})), bc),
              0);
    EXPECT_EQ(bc.cA, 1);
    ASSERT_TRUE(bc.m.pathLenConstraintPresent);
    EXPECT_EQ(bc.pathLenConstraint, 2u);

    ASN1T_CRLDistPointsSyntax dps{};  // full name with two URIs, then a relative name
    ASSERT_EQ(
        decode(ctx, asn1D_CRLDistPointsSyntax, extensionValue("certext-gost256-cert.der", oid({2, 5, 29, 31})), dps),
        0);
    ASSERT_EQ(dps.count, 2u);
    auto *full = static_cast<ASN1T_DistributionPoint *>(dps.head->data);
    ASSERT_EQ(full->distributionPoint.t, static_cast<ASN1UINT>(T_DistributionPointName_fullName));
    auto *uri = static_cast<ASN1T_GeneralName *>(full->distributionPoint.u.fullName->head->data);
    ASSERT_EQ(uri->t, static_cast<ASN1UINT>(T_GeneralName_uniformResourceIdentifier));
    EXPECT_STREQ(uri->u.uniformResourceIdentifier, "http://crl.example.test/full.crl");
    auto *relative = static_cast<ASN1T_DistributionPoint *>(dps.tail->data);
    EXPECT_EQ(relative->distributionPoint.t, static_cast<ASN1UINT>(T_DistributionPointName_nameRelativeToCRLIssuer));

    ASN1T_CertificatePoliciesSyntax policies{};  // 1.2.643.100.113.1, then .2 with CPS and notice
    ASSERT_EQ(decode(ctx, asn1D_CertificatePoliciesSyntax, extensionValue("certext-rsa-cert.der", oid({2, 5, 29, 32})),
                     policies),
              0);
    ASSERT_EQ(policies.count, 2u);
    auto *second = static_cast<ASN1T_PolicyInformation *>(policies.tail->data);
    ASN1OBJID kc2 = oid({1, 2, 643, 100, 113, 2});
    EXPECT_TRUE(rtOidEqual(&second->policyIdentifier, &kc2));
    ASSERT_TRUE(second->m.policyQualifiersPresent);
    auto *notice = static_cast<ASN1T_PolicyQualifierInfo *>(second->policyQualifiers.tail->data);
    ASN1T_QTUserNotice un{};
    Bytes q(notice->qualifier.data, notice->qualifier.data + notice->qualifier.numocts);
    ASSERT_EQ(decode(ctx, asn1D_QTUserNotice, q, un), 0);
    ASSERT_TRUE(un.m.noticeRefPresent && un.m.explicitTextPresent);
    ASSERT_EQ(un.noticeRef.noticeNumbers.n, 4u);
    EXPECT_EQ(un.noticeRef.noticeNumbers.elem[3], 40000);
}

// As `openssl crl -text` shows them: CRL number 43 and delta-CRL indicator 1000 of the delta CRL,
// and the hold instruction of the third entry of the full one.
TEST(CertExtFixtures, CrlValuesAgreeWithOpenSsl) {
    Context ctx;
    ASN1T_CertificateList delta{};
    ASSERT_EQ(decode(ctx, asn1D_CertificateList, readVector("x509/certext-delta-crl.der"), delta), 0);
    const ASN1OBJID number = oid({2, 5, 29, 20}), base = oid({2, 5, 29, 27});
    int seen = 0;
    for (Asn1RTDListNode *node = delta.tbsCertList.crlExtensions.head; node; node = node->next) {
        auto *ext = static_cast<ASN1T_Extension *>(node->data);
        Bytes value(ext->extnValue.data, ext->extnValue.data + ext->extnValue.numocts);
        ASN1T_CRLNumber n = 0;
        if (rtOidEqual(&ext->extnID, &number)) {
            ASSERT_EQ(decode(ctx, asn1D_CRLNumber, value, n), 0);
            EXPECT_EQ(n, 43);
            ++seen;
        } else if (rtOidEqual(&ext->extnID, &base)) {
            ASSERT_EQ(decode(ctx, asn1D_BaseCRLNumber, value, n), 0);
            EXPECT_EQ(n, 1000);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);

    ASN1T_CertificateList full{};
    ASSERT_EQ(decode(ctx, asn1D_CertificateList, readVector("x509/certext-full-crl.der"), full), 0);
    auto *held =
        static_cast<ASN1T_TBSCertList_revokedCertificates_element *>(full.tbsCertList.revokedCertificates.tail->data);
    auto *hold = static_cast<ASN1T_Extension *>(held->crlEntryExtensions.tail->data);
    ASN1T_HoldInstruction instruction{};
    ASSERT_EQ(decode(ctx, asn1D_HoldInstruction,
                     Bytes(hold->extnValue.data, hold->extnValue.data + hold->extnValue.numocts), instruction),
              0);
    const ASN1OBJID reject = oid({1, 2, 840, 10040, 2, 3});  // holdInstructionReject
    EXPECT_TRUE(rtOidEqual(&instruction, &reject));
}

}  // namespace

}  // namespace certext_test
