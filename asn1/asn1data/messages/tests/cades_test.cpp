// The CAdES attribute values: references and values of the validation data, the time-stamp token
// aliases, the signature policy with its raw qualifiers, display texts and location names counted in
// characters, signer attributes, the statuses of each structure, list assignment, and the ten attribute
// objects that type these values inside any attribute.
#include "msg_test_util.h"

#include <asn1rt/scoped_context.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace cades_test {

using namespace asn1data;

namespace {

template <class C, class T>
Octets encoded(T &value, Failure *failure = nullptr) {
    Octets out;
    encode<C>(value, &out, failure);
    return out;
}

Octets text(const std::string &s) { return Octets(s.begin(), s.end()); }

const Octets kSha1Hash = tlv(0x04, Octets(20, 0xAB));
const Octets kUtcTime = tlv(0x17, text("260101120000Z"));
const Octets kGeneralizedTime = tlv(0x18, text("20260101120000Z"));
const Octets kCrlIdentifier = tlv(0x30, FromHex("30 00") + kUtcTime + FromHex("02 01 07"));
const Octets kCrlListId = tlv(0x30, tlv(0x30, tlv(0x30, kSha1Hash + kCrlIdentifier)));
const Octets kOcspIdentifier = tlv(0x30, tlv(0xA2, kSha1Hash) + kGeneralizedTime);
const Octets kOcspListId = tlv(0x30, tlv(0x30, tlv(0x30, kOcspIdentifier + kSha1Hash)));
const Octets kOtherRevRefs = tlv(0x30, FromHex("06 03 2A 03 04 A0 03 02 01 05"));

Octets protocolFile(const std::string &name) { return vectorFile("protocols/" + name); }

// ---- validation data

TEST(ValidationData, EmptyListsAreValues) {
    Decoded<ASN1C_CompleteCertificateRefs, ASN1T_CompleteCertificateRefs> certRefs(FromHex("30 00"));
    Decoded<ASN1C_CompleteRevocationRefs, ASN1T_CompleteRevocationRefs> revRefs(FromHex("30 00"));
    Decoded<ASN1C_CertificateValues, ASN1T_CertificateValues> values(FromHex("30 00"));
    for (int status : {certRefs.status, revRefs.status, values.status}) EXPECT_EQ(status, 0);
    EXPECT_EQ(certRefs.value.count + revRefs.value.count + values.value.count, 0u);
    ASN1T_CompleteCertificateRefs none;
    EXPECT_EQ(encoded<ASN1C_CompleteCertificateRefs>(none), FromHex("30 00"));
    ASN1T_CertificateValues noValues;
    EXPECT_EQ(encoded<ASN1C_CertificateValues>(noValues), FromHex("30 00"));
}

TEST(ValidationData, CrlOcspRefForms) {
    struct Case {
        const char *what;
        Octets der;
        int status;
        bool crlids, ocspids, otherRev;
    } cases[] = {
        {"nothing", FromHex("30 00"), 0, false, false, false},
        {"ocspids only", tlv(0x30, tlv(0xA1, kOcspListId)), 0, false, true, false},
        {"all three", tlv(0x30, tlv(0xA0, kCrlListId) + tlv(0xA1, kOcspListId) + tlv(0xA2, kOtherRevRefs)), 0, true,
         true, true},
        {"[1] before [0]", tlv(0x30, tlv(0xA1, kOcspListId) + tlv(0xA0, kCrlListId)), ASN1_ERR_TOO_MANY, false, true,
         false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_CrlOcspRef, ASN1T_CrlOcspRef> d(c.der);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.value.m.crlidsPresent, c.crlids);
        EXPECT_EQ(d.value.m.ocspidsPresent, c.ocspids);
        EXPECT_EQ(d.value.m.otherRevPresent, c.otherRev);
        if (c.status == 0) roundTrip<ASN1C_CrlOcspRef, ASN1T_CrlOcspRef>(c.der);
    }
    Decoded<ASN1C_CrlOcspRef, ASN1T_CrlOcspRef> all(cases[2].der);
    EXPECT_EQ(octetsOf(all.value.otherRev), kOtherRevRefs) << "the element inside [2], kept whole";
    Decoded<ASN1C_OtherRevRefs, ASN1T_OtherRevRefs> other(octetsOf(all.value.otherRev));
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(other.value.otherRevRefType, oid("1.2.3.4"));
    EXPECT_EQ(octetsOf(other.value.otherRevRefs), FromHex("A0 03 02 01 05"));
    auto &crl = at<ASN1T_CrlValidatedID>(all.value.crlids.crls, 0);
    EXPECT_EQ(crl.m.crlIdentifierPresent, 1u);
    EXPECT_STREQ(crl.crlIdentifier.crlIssuedTime, "260101120000Z");
}

// BER from other signers: indefinite lengths at the reference, the tag and the lists read as the DER form.
TEST(ValidationData, IndefiniteLengthsReadAsTheirDerForm) {
    const Octets der = tlv(0x30, tlv(0x30, tlv(0xA1, kOcspListId)));
    const Octets listContents(kOcspListId.begin() + 2, kOcspListId.end());
    const Octets ber = FromHex("30 80 30 80 A1 80 30 80") + listContents + FromHex("00 00 00 00 00 00 00 00");
    Decoded<ASN1C_CompleteRevocationRefs, ASN1T_CompleteRevocationRefs> d(ber);
    ASSERT_EQ(d.status, 0) << d.failure.status;
    EXPECT_EQ(d.in.getCtxtPtr()->buffer.byteIndex, ber.size());
    EXPECT_EQ(d.encoded(), der);
    Decoded<ASN1C_CompleteRevocationRefs, ASN1T_CompleteRevocationRefs> unended(Octets(ber.begin(), ber.end() - 2) +
                                                                                FromHex("05 00"));
    EXPECT_NE(unended.status, 0);
}

TEST(ValidationData, RevocationValues) {
    Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> ocsp(protocolFile("ocsp-good.der"));
    ASSERT_EQ(ocsp.status, 0);
    const Octets basic = octetsOf(ocsp.value.responseBytes.response);
    const Octets crl = vectorFile("x509/class-rsa-crl.der");
    struct Case {
        const char *what;
        Octets der;
        int status;
        bool crlVals, ocspVals;
    } cases[] = {
        {"both", tlv(0x30, tlv(0xA0, tlv(0x30, crl)) + tlv(0xA1, tlv(0x30, basic))), 0, true, true},
        {"ocspVals only", tlv(0x30, tlv(0xA1, tlv(0x30, basic))), 0, false, true},
        {"RFC 5126's otherRevVals [2]",
         tlv(0x30, tlv(0xA0, tlv(0x30, crl)) + tlv(0xA1, tlv(0x30, basic)) + tlv(0xA2, kOtherRevRefs)),
         ASN1_ERR_TOO_MANY, true, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_RevocationValues, ASN1T_RevocationValues> d(c.der);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.value.m.crlValsPresent, c.crlVals);
        EXPECT_EQ(d.value.m.ocspValsPresent, c.ocspVals);
        if (c.status == 0) roundTrip<ASN1C_RevocationValues, ASN1T_RevocationValues>(c.der);
    }
}

TEST(ValidationData, IdentifiersAndTheirStatuses) {
    const Octets head = FromHex("30 00") + kUtcTime;
    struct Case {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"crlNumber 2^31-1", tlv(0x30, head + FromHex("02 04 7F FF FF FF")), 0},
        {"no crlNumber", tlv(0x30, head), 0},
        {"crlNumber of five octets", tlv(0x30, head + FromHex("02 05 00 80 00 00 00")), ASN1_ERR_INT_TOO_BIG},
        {"no time", FromHex("30 02 30 00"), ASN1_ERR_MISSING},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_CrlIdentifier, ASN1T_CrlIdentifier> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.status == 0) roundTrip<ASN1C_CrlIdentifier, ASN1T_CrlIdentifier>(c.der);
    }
    Decoded<ASN1C_CrlIdentifier, ASN1T_CrlIdentifier> most(cases[0].der);
    EXPECT_EQ(most.value.crlNumber, 0x7FFFFFFF);
    Decoded<ASN1C_CrlIdentifier, ASN1T_CrlIdentifier> none(cases[1].der);
    EXPECT_EQ(none.value.m.crlNumberPresent, 0u);

    Decoded<ASN1C_CrlValidatedID, ASN1T_CrlValidatedID> hashOnly(tlv(0x30, kSha1Hash));
    ASSERT_EQ(hashOnly.status, 0);
    EXPECT_EQ(hashOnly.value.m.crlIdentifierPresent, 0u);
    Decoded<ASN1C_CrlValidatedID, ASN1T_CrlValidatedID> integer(tlv(0x30, kSha1Hash + FromHex("02 01 01")));
    EXPECT_EQ(integer.status, ASN1_ERR_TOO_MANY);

    // a response hash that is no hash is absent, and its element then one too many
    Decoded<ASN1C_OcspResponsesID, ASN1T_OcspResponsesID> boolean(tlv(0x30, kOcspIdentifier + FromHex("01 01 FF")));
    EXPECT_EQ(boolean.status, ASN1_ERR_TOO_MANY);
    Decoded<ASN1C_OcspResponsesID, ASN1T_OcspResponsesID> plain(tlv(0x30, kOcspIdentifier));
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.value.m.ocspRepHashPresent, 0u);

    plain.value.ocspIdentifier.producedAt = nullptr;
    Failure f{};
    EXPECT_LE(encode<ASN1C_OcspResponsesID>(plain.value, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_BAD_VALUE) << "a time without its text, as any text member in use without one";
}

TEST(ValidationData, TimeStampTokenAliasesWriteWhatTheTokenWrites) {
    const Octets token = component(protocolFile("tsr-granted.der"), 1);
    DecodedContentInfo ci(token);
    ASSERT_EQ(ci.status, 0);
    Octets asToken, asContent;
    ASSERT_GT(encode<ASN1C_TimeStampToken>(ci.value, &asToken), 0);
    ASSERT_GT(encode<ASN1C_ContentTimestamp>(ci.value, &asContent), 0);
    EXPECT_EQ(asContent, asToken);
    EXPECT_EQ(asToken, token);
    roundTrip<ASN1C_ArchiveTimeStampToken, ASN1T_ContentInfo>(token);
}

TEST(ValidationData, ListAssignment) {
    const Octets two = tlv(0x30, tlv(0x30, kSha1Hash) + tlv(0x30, tlv(0x04, Octets(20, 0xCD))));
    Decoded<ASN1C_CompleteCertificateRefs, ASN1T_CompleteCertificateRefs> source(two);
    ASSERT_EQ(source.status, 0);
    ASN1C_CompleteCertificateRefs self(source.in, source.value);
    ASN1C_CompleteCertificateRefs same(source.in, source.value);
    self = same;  // bound to the same value: unchanged
    EXPECT_EQ(source.value.count, 2u);
    EXPECT_EQ(source.encoded(), two);

    ASN1BEREncodeBuffer home;
    Decoded<ASN1C_CompleteCertificateRefs, ASN1T_CompleteCertificateRefs> target(tlv(0x30, tlv(0x30, kSha1Hash)));
    ASSERT_EQ(target.status, 0);
    ASN1C_CompleteCertificateRefs into(home, target.value);
    into = self;
    EXPECT_EQ(target.value.count, 2u);
    EXPECT_EQ(encoded<ASN1C_CompleteCertificateRefs>(target.value), two);
}

// ---- signature policy, commitment type, signer location and signer attributes

const Octets kPolicyHash = tlv(0x30, FromHex("30 07 06 05 2B 0E 03 02 1A") + kSha1Hash);
const Octets kUri =
    tlv(0x30, FromHex("06 0B 2A 86 48 86 F7 0D 01 09 10 05 01") + tlv(0x16, text("http://policy.example/")));
const Octets kUserNotice =
    tlv(0x30, FromHex("06 0B 2A 86 48 86 F7 0D 01 09 10 05 02") + tlv(0x30, tlv(0x0C, text("notice"))));

Octets policyId(const Octets &qualifiers) { return tlv(0x30, FromHex("06 03 2A 03 04") + kPolicyHash + qualifiers); }

TEST(SignaturePolicy, QualifiersStayTheirEncodings) {
    Decoded<ASN1C_SignaturePolicy, ASN1T_SignaturePolicy> d(policyId(tlv(0x30, kUri + kUserNotice)));
    ASSERT_EQ(d.status, 0) << d.failure.status;
    ASSERT_EQ(d.value.t, T_SignaturePolicy_signaturePolicyId);
    auto &qualifiers = d.value.u.signaturePolicyId->sigPolicyQualifiers;
    ASSERT_EQ(qualifiers.count, 2u);
    auto &uri = at<ASN1T_SigPolicyQualifierInfo>(qualifiers, 0);
    auto &notice = at<ASN1T_SigPolicyQualifierInfo>(qualifiers, 1);
    EXPECT_EQ(uri.qualifier.decoded, nullptr);
    EXPECT_EQ(Octets(uri.qualifier.data, uri.qualifier.data + uri.qualifier.numocts), component(kUri, 1));
    EXPECT_EQ(notice.qualifier.decoded, nullptr);
    EXPECT_EQ(d.encoded(), d.der);

    // their readers decode them
    Decoded<ASN1C_SPuri, const char *> spuri(component(kUri, 1));
    ASSERT_EQ(spuri.status, 0);
    EXPECT_STREQ(spuri.value, "http://policy.example/");
    Decoded<ASN1C_SPUserNotice, ASN1T_SPUserNotice> user(component(kUserNotice, 1));
    ASSERT_EQ(user.status, 0);
    EXPECT_EQ(user.value.m.noticeRefPresent, 0u);
    EXPECT_EQ(user.value.m.explicitTextPresent, 1u);
    EXPECT_STREQ(user.value.explicitText.u.utf8String, "notice");

    EXPECT_EQ(SupportedSigPolicyQualifiers::instance(nullptr)->numObjects(), 0u);
}

TEST(SignaturePolicy, AlternativesAndQualifierCounts) {
    Decoded<ASN1C_SignaturePolicy, ASN1T_SignaturePolicy> implied(FromHex("05 00"));
    ASSERT_EQ(implied.status, 0);
    EXPECT_EQ(implied.value.t, T_SignaturePolicy_signaturePolicyImplied);
    EXPECT_EQ(implied.encoded(), FromHex("05 00"));
    Decoded<ASN1C_SignaturePolicy, ASN1T_SignaturePolicy> bare(policyId({}));
    ASSERT_EQ(bare.status, 0);
    EXPECT_EQ(bare.value.u.signaturePolicyId->m.sigPolicyQualifiersPresent, 0u);

    Decoded<ASN1C_SignaturePolicy, ASN1T_SignaturePolicy> empty(policyId(FromHex("30 00")));
    EXPECT_EQ(empty.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(empty.failure.path, "pvalue->count");
    EXPECT_EQ(empty.failure.value, 0);
    bare.value.u.signaturePolicyId->m.sigPolicyQualifiersPresent = 1;
    Failure f{};
    EXPECT_LE(encode<ASN1C_SignaturePolicy>(bare.value, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");

    for (ASN1UINT t : {0u, 3u}) {
        ASN1T_SignaturePolicy none;
        none.t = t;
        EXPECT_LE(encode<ASN1C_SignaturePolicy>(none, nullptr, &f), 0);
        EXPECT_EQ(f.status, ASN1_ERR_BAD_CHOICE) << t;
    }
    Decoded<ASN1C_CommitmentTypeIndication, ASN1T_CommitmentTypeIndication> commitment(
        tlv(0x30, FromHex("06 03 2A 03 04 30 00")));
    EXPECT_EQ(commitment.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(commitment.failure.path, "pvalue->count");
    const Octets withQualifier =
        tlv(0x30, FromHex("06 03 2A 03 04") + tlv(0x30, tlv(0x30, FromHex("06 03 2A 03 05 A3 03 02 01 05"))));
    roundTrip<ASN1C_CommitmentTypeIndication, ASN1T_CommitmentTypeIndication>(withQualifier);
}

Octets cyrillic(size_t letters) {
    Octets out;
    for (size_t i = 0; i < letters; ++i) out.insert(out.end(), {0xD0, 0x96});  // U+0416
    return out;
}

TEST(DisplayText, SizesInCharacters) {
    struct Case {
        const char *what;
        Octets der;
        int status;
        const char *path;
    } cases[] = {
        {"200 Cyrillic letters", tlv(0x0C, cyrillic(200)), 0, nullptr},
        {"201 Cyrillic letters", tlv(0x0C, cyrillic(201)), ASN1_ERR_CONSTRAINT, "pvalue->u.utf8String"},
        {"empty", FromHex("0C 00"), ASN1_ERR_CONSTRAINT, "pvalue->u.utf8String"},
        {"a visible string of 200 bytes", tlv(0x1A, Octets(200, 'a')), 0, nullptr},
        {"a visible string of 201 bytes", tlv(0x1A, Octets(201, 'a')), ASN1_ERR_CONSTRAINT, "pvalue->u.visibleString"},
        {"an IA5String: not a display text here", tlv(0x16, text("a")), ASN1_ERR_BAD_CHOICE, nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_DisplayText, ASN1T_DisplayText> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.path) {
            EXPECT_EQ(d.failure.path, c.path);
        }
        if (c.status == 0) roundTrip<ASN1C_DisplayText, ASN1T_DisplayText>(c.der);
    }
    Decoded<ASN1C_DisplayText, ASN1T_DisplayText> most(cases[0].der);
    const std::string longer = std::string(most.value.u.utf8String) + "\xD0\x96";
    most.value.u.utf8String = longer.c_str();
    Failure f{};
    EXPECT_LE(encode<ASN1C_DisplayText>(most.value, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.value, 201);

    // an explicit text of another string type is left over
    Decoded<ASN1C_SPUserNotice, ASN1T_SPUserNotice> ia5(tlv(0x30, tlv(0x16, text("a"))));
    EXPECT_EQ(ia5.status, ASN1_ERR_TOO_MANY);
}

TEST(NoticeReference, NumbersInOrderAndAssignedOntoTheirOwnHeap) {
    const Octets der = tlv(0x30, tlv(0x0C, text("org")) + FromHex("30 09 02 01 03 02 01 01 02 01 02"));
    ASN1BEREncodeBuffer home;
    ASN1T_NoticeReference_noticeNumbers target;
    ASN1C_NoticeReference_noticeNumbers into(home, target);
    {
        Decoded<ASN1C_NoticeReference, ASN1T_NoticeReference> d(der);
        ASSERT_EQ(d.status, 0);
        ASSERT_EQ(d.value.noticeNumbers.n, 3u);
        EXPECT_EQ(d.value.noticeNumbers.elem[0], 3);
        EXPECT_EQ(d.value.noticeNumbers.elem[2], 2);
        EXPECT_EQ(d.encoded(), der);
        ASN1C_NoticeReference_noticeNumbers from(d.in, d.value.noticeNumbers);
        into = from;
    }  // the source's context is released
    EXPECT_EQ(encoded<ASN1C_NoticeReference_noticeNumbers>(target), FromHex("30 09 02 01 03 02 01 01 02 01 02"));

    Decoded<ASN1C_NoticeReference, ASN1T_NoticeReference> none(tlv(0x30, tlv(0x0C, text("org")) + FromHex("30 00")));
    ASSERT_EQ(none.status, 0);
    EXPECT_EQ(none.value.noticeNumbers.n, 0u);
}

TEST(SignerLocation, ComponentsAndNameSizes) {
    Decoded<ASN1C_SignerLocation, ASN1T_SignerLocation> empty(FromHex("30 00"));
    ASSERT_EQ(empty.status, 0);
    EXPECT_EQ(
        empty.value.m.countryNamePresent | empty.value.m.localityNamePresent | empty.value.m.postalAdddressPresent, 0u);
    EXPECT_EQ(empty.encoded(), FromHex("30 00"));

    const Octets country = tlv(0xA0, tlv(0x13, text("RU")));
    const Octets locality = tlv(0xA1, tlv(0x0C, text("\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0")));
    const Octets postal = tlv(0xA2, tlv(0x30, tlv(0x0C, text("street 1"))));
    struct Case {
        const char *what;
        Octets der;
        int status;
        const char *path;
    } cases[] = {
        {"all three", tlv(0x30, country + locality + postal), 0, nullptr},
        {"a country of 32768 characters", tlv(0x30, tlv(0xA0, tlv(0x13, Octets(32768, 'a')))), 0, nullptr},
        {"a country of 32769 characters", tlv(0x30, tlv(0xA0, tlv(0x13, Octets(32769, 'a')))), ASN1_ERR_CONSTRAINT,
         "pvalue->u.printableString"},
        {"a [3] after the locality", tlv(0x30, country + locality + tlv(0xA3, FromHex("05 00"))), ASN1_ERR_TOO_MANY,
         nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_SignerLocation, ASN1T_SignerLocation> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.path) {
            EXPECT_EQ(d.failure.path, c.path);
        }
        if (c.status == 0) roundTrip<ASN1C_SignerLocation, ASN1T_SignerLocation>(c.der);
    }
    Decoded<ASN1C_SignerLocation, ASN1T_SignerLocation> all(cases[0].der);
    EXPECT_EQ(all.value.localityName.t, T_SignerLocation_localityName_utf8String);
}

TEST(SignerAttribute, ClaimedAndCertifiedAttributes) {
    const Octets attrCert = vectorFile("attrcert/asn1crypto-by-issuer-serial.der");
    const Octets claimed = tlv(0xA0, tlv(0x30, tlv(0x30, FromHex("06 03 55 04 0C") + tlv(0x31, tlv(0x0C, text("x"))))));
    const Octets der = tlv(0x30, claimed + tlv(0xA1, attrCert));
    Decoded<ASN1C_SignerAttribute, ASN1T_SignerAttribute> d(der);
    ASSERT_EQ(d.status, 0) << d.failure.status;
    EXPECT_EQ(at<ASN1T_SignerAttribute_element>(d.value, 0).t, T_SignerAttribute_element_claimedAttributes);
    EXPECT_EQ(at<ASN1T_SignerAttribute_element>(d.value, 1).t, T_SignerAttribute_element_certifiedAttributes);
    roundTrip<ASN1C_SignerAttribute, ASN1T_SignerAttribute>(der);

    Decoded<ASN1C_SignerAttribute_element, ASN1T_SignerAttribute_element> two(tlv(0xA2, FromHex("30 00")));
    EXPECT_EQ(two.status, ASN1_ERR_BAD_CHOICE);
}

// ---- the attribute objects

// Whether an object is of class O.
template <class O>
ATTRIBUTE *as(ATTRIBUTE *a) {
    return dynamic_cast<O *>(a);
}
struct AttributeCase {
    const char *oid;
    ATTRIBUTE *(*is)(ATTRIBUTE *);
};

TEST(CadesAttributes, TheTenObjectsInTheAttributeSet) {
    SupportedAttributes *set = SupportedAttributes::instance(nullptr);
    EXPECT_EQ(set->numObjects(), 44u);
    const AttributeCase cases[] = {
        {"1.2.840.113549.1.9.16.2.21", as<certificateRefs>},
        {"1.2.840.113549.1.9.16.2.22", as<revocationRefs>},
        {"1.2.840.113549.1.9.16.2.23", as<certValues>},
        {"1.2.840.113549.1.9.16.2.24", as<revocationValues>},
        {"1.2.840.113549.1.9.16.2.15", as<sigPolicyId>},
        {"1.2.840.113549.1.9.16.2.20", as<contentTimestamp>},
        {"1.2.840.113549.1.9.16.2.14", as<signatureTimeStampToken>},
        {"1.2.840.113549.1.9.16.2.25", as<escTimeStamp>},
        {"1.2.840.113549.1.9.16.2.26", as<certCRLTimestamp>},
        {"1.2.840.113549.1.9.16.2.27", as<archiveTimestamp>},
        {"1.2.840.113549.1.9.16.2.19", as<otherSigningCertificate>},
    };
    for (const AttributeCase &c : cases) {
        ATTRIBUTE *found = set->lookupObject(oid(c.oid));
        ASSERT_NE(found, nullptr) << c.oid;
        EXPECT_NE(c.is(found), nullptr) << c.oid;
        EXPECT_EQ(found->id, oid(c.oid));
    }
    for (const char *open : {"1.2.840.113549.1.9.16.2.48", "1.2.840.113549.1.9.16.2.16", "1.2.840.113549.1.9.16.2.17",
                             "1.2.840.113549.1.9.16.2.18"})
        EXPECT_EQ(set->lookupObject(oid(open)), nullptr) << open;
}

// An attribute of the given type over the encodings of its values.
Octets attribute(const char *dotted, const Octets &values) {
    ASN1TObjId type = oid(dotted);
    ASN1ScopedContext ctxt;
    EXPECT_TRUE(ctxt.ready());
    xe_setp(ctxt.get(), nullptr, 0);
    int len = xe_objid(ctxt.get(), &type, ASN1EXPL);
    Octets encodedOid(xe_getp(ctxt.get()), xe_getp(ctxt.get()) + len);
    return tlv(0x30, encodedOid + tlv(0x31, values));
}

TEST(CadesAttributes, ValuesAreTypedInsideAnyAttribute) {
    const Octets token = component(protocolFile("tsr-granted.der"), 1);
    Decoded<ASN1C_Attribute, ASN1T_Attribute> stamp(attribute("1.2.840.113549.1.9.16.2.14", token));
    ASSERT_EQ(stamp.status, 0);
    auto *ci = typed<ASN1T_ContentInfo>(at<Asn1TObject>(stamp.value.values, 0));
    ASSERT_NE(ci, nullptr);
    EXPECT_NE(signedDataOf(*ci), nullptr);
    EXPECT_EQ(stamp.encoded(), stamp.der);

    Decoded<ASN1C_Attribute, ASN1T_Attribute> v2(attribute("1.2.840.113549.1.9.16.2.48", token));
    ASSERT_EQ(v2.status, 0);
    EXPECT_EQ(at<Asn1TObject>(v2.value.values, 0).decoded, nullptr) << "no object: an open type";

    Decoded<ASN1C_Attribute, ASN1T_Attribute> implied(attribute("1.2.840.113549.1.9.16.2.15", FromHex("05 00")));
    ASSERT_EQ(implied.status, 0);
    EXPECT_EQ(typed<ASN1T_SignaturePolicy>(at<Asn1TObject>(implied.value.values, 0))->t,
              T_SignaturePolicy_signaturePolicyImplied);

    const Octets cert = vectorFile("cms/cert-rsa.der"), ec = vectorFile("cms/cert-ec.der");
    Decoded<ASN1C_Attribute, ASN1T_Attribute> two(
        attribute("1.2.840.113549.1.9.16.2.23", tlv(0x30, cert) + tlv(0x30, ec + cert)));
    ASSERT_EQ(two.status, 0);
    EXPECT_EQ(typed<ASN1T_CertificateValues>(at<Asn1TObject>(two.value.values, 0))->count, 1u);
    EXPECT_EQ(typed<ASN1T_CertificateValues>(at<Asn1TObject>(two.value.values, 1))->count, 2u);
    EXPECT_EQ(two.encoded(), two.der);

    Decoded<ASN1C_Attribute, ASN1T_Attribute> bad(
        attribute("1.2.840.113549.1.9.16.2.23", tlv(0x30, cert) + FromHex("30 03 02 01 00")));
    EXPECT_EQ(bad.status, ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(typed<ASN1T_CertificateValues>(at<Asn1TObject>(bad.value.values, 0))->count, 1u)
        << "the first value stays decoded";

    // copyType gives an independent copy; freeType clears only its target
    ASN1BEREncodeBuffer home;
    Asn1TObject copy;
    ATTRIBUTE *object = SupportedAttributes::instance(nullptr)->lookupObject(oid("1.2.840.113549.1.9.16.2.23"));
    object->copyType(home.getCtxtPtr(), at<Asn1TObject>(two.value.values, 1), copy);
    ASSERT_NE(copy.decoded, nullptr);
    EXPECT_NE(copy.decoded, at<Asn1TObject>(two.value.values, 1).decoded);
    object->freeType(home.getCtxtPtr(), copy);
    EXPECT_EQ(copy.decoded, nullptr);
    EXPECT_NE(at<Asn1TObject>(two.value.values, 1).decoded, nullptr);
}

// A value of each of the ten kinds that is not of its type fails the signer info, with the status of the
// value's type.
TEST(CadesAttributes, AMalformedValueFailsTheSignerInfo) {
    const char *const oids[] = {"1.2.840.113549.1.9.16.2.14", "1.2.840.113549.1.9.16.2.15",
                                "1.2.840.113549.1.9.16.2.20", "1.2.840.113549.1.9.16.2.21",
                                "1.2.840.113549.1.9.16.2.22", "1.2.840.113549.1.9.16.2.23",
                                "1.2.840.113549.1.9.16.2.24", "1.2.840.113549.1.9.16.2.25",
                                "1.2.840.113549.1.9.16.2.26", "1.2.840.113549.1.9.16.2.27"};
    for (const char *type : oids) {
        SCOPED_TRACE(type);
        const Octets si = tlv(0x30, FromHex("02 01 01 30 07 30 00 02 03 01 00 01 30 0B 06 09 60 86 48 01 65 03 04 02 01"
                                            " 30 0B 06 09 2A 86 48 86 F7 0D 01 01 01 04 03 01 02 03") +
                                        tlv(0xA1, attribute(type, FromHex("02 01 00"))));
        Decoded<ASN1C_SignerInfo, ASN1T_SignerInfo> d(si);
        const bool policy = std::string(type) == "1.2.840.113549.1.9.16.2.15";
        EXPECT_EQ(d.status, policy ? ASN1_ERR_BAD_CHOICE : ASN1_ERR_TAG_MISMATCH);
    }
}

TEST(CadesAttributes, QualifierSetIsOneSetForManyThreads) {
    constexpr int kThreads = 16;
    std::vector<SupportedSigPolicyQualifiers *> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&seen, i] { seen[i] = SupportedSigPolicyQualifiers::instance(nullptr); });
    for (std::thread &t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
}

}  // namespace

}  // namespace cades_test
