// Certificate policies: display texts and their bounds, user notices, qualifiers kept as octets,
// policy information with and without qualifier lists, and the two size-bounded lists.
#include "asn1data/extnmembers.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace policies_test {

using namespace asn1data;

namespace {

template <class C, class T>
void expectDecodeFails(const Octets &wire, int status) {
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    T back;
    Failure f{};
    EXPECT_EQ(decode<C>(in, back, &f), status);
    EXPECT_EQ(f.status, status);
}

TEST(QTDisplayText, SizeCountsCharacters) {
    std::string two200, two201;
    for (int i = 0; i < 200; ++i) two200 += "\xD1\x8F";  // two octets each
    two201 = two200 + "\xD1\x8F";
    ASN1T_QTDisplayText text;
    text.t = T_QTDisplayText_utf8String;
    text.u.utf8String = two200.c_str();
    Octets der;
    ASSERT_EQ(encode<ASN1C_QTDisplayText>(text, &der), 4 + 400);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_QTDisplayText back;
    ASSERT_EQ(decode<ASN1C_QTDisplayText>(in, back), 0);
    EXPECT_EQ(back.t, 1u);
    EXPECT_EQ(std::string(back.u.utf8String), two200);

    struct Case {
        ASN1UINT t;
        const char *text;
        const char *path;
        int64_t count;
    } const refused[] = {
        {T_QTDisplayText_utf8String, two201.c_str(), "pvalue->u.utf8String", 201},
        {T_QTDisplayText_visibleString, "", "pvalue->u.visibleString", 0},
        {T_QTDisplayText_ia5String, "", "pvalue->u.ia5String", 0},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.path);
        text.t = c.t;
        text.u.utf8String = c.text;
        Failure f{};
        EXPECT_EQ(encode<ASN1C_QTDisplayText>(text, nullptr, &f), ASN1_ERR_CONSTRAINT);
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(f.value, c.count);
    }
    text.t = T_QTDisplayText_bmpString;
    text.u.bmpString.nchars = 0;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_QTDisplayText>(text, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.bmpString.nchars");
    text.t = 5;
    EXPECT_EQ(encode<ASN1C_QTDisplayText>(text, nullptr), ASN1_ERR_BAD_CHOICE);
}

// Texts that other CAs wrote past 200 characters are read (up to 32768), but never written again.
TEST(QTDisplayText, DecoderToleratesLongTexts) {
    Octets utf8201;
    for (int i = 0; i < 201; ++i) utf8201.insert(utf8201.end(), {0xD1, 0x8F});
    struct Case {
        ASN1OCTET tag;
        Octets contents;
        int status;
        const char *path;
        int64_t count;
    } const cases[] = {
        {0x0C, utf8201, 0, nullptr, 0},
        {0x16, Octets(201, 'i'), 0, nullptr, 0},
        {0x1A, Octets(1000, 'v'), 0, nullptr, 0},
        {0x1E, Octets(2 * 32768, 'b'), 0, nullptr, 0},
        {0x1A, Octets(32769, 'v'), ASN1_ERR_CONSTRAINT, "pvalue->u.visibleString", 32769},
        {0x0C, Octets(32769, 'u'), ASN1_ERR_CONSTRAINT, "pvalue->u.utf8String", 32769},
        {0x1E, Octets{}, ASN1_ERR_CONSTRAINT, "pvalue->u.bmpString.nchars", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents.size());
        Octets der{c.tag};
        size_t n = c.contents.size();
        Octets length;
        for (size_t rest = n; rest; rest >>= 8) length.insert(length.begin(), static_cast<ASN1OCTET>(rest));
        if (n < 0x80)
            length = {static_cast<ASN1OCTET>(n)};
        else
            der.push_back(static_cast<ASN1OCTET>(0x80 | length.size()));
        der.insert(der.end(), length.begin(), length.end());
        der.insert(der.end(), c.contents.begin(), c.contents.end());
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_QTDisplayText text;
        Failure f{};
        ASSERT_EQ(decode<ASN1C_QTDisplayText>(in, text, &f), c.status);
        if (c.status) {
            EXPECT_EQ(f.path, c.path);
            EXPECT_EQ(f.value, c.count);
            continue;
        }
        EXPECT_EQ(encode<ASN1C_QTDisplayText>(text, nullptr, &f), ASN1_ERR_CONSTRAINT);
    }
}

TEST(QTDisplayText, OnlyPrimitiveStringTags) {
    expectDecodeFails<ASN1C_QTDisplayText, ASN1T_QTDisplayText>({0x2C, 0x03, 0x0C, 0x01, 'a'}, ASN1_ERR_BAD_CHOICE);
    expectDecodeFails<ASN1C_QTDisplayText, ASN1T_QTDisplayText>({0x13, 0x01, 'a'}, ASN1_ERR_BAD_CHOICE);
    expectDecodeFails<ASN1C_QTDisplayText, ASN1T_QTDisplayText>({0x1A, 0x00}, ASN1_ERR_CONSTRAINT);
}

TEST(QTUserNotice, ExplicitTextAlone) {
    ASN1T_QTUserNotice notice;
    notice.m.explicitTextPresent = 1;
    notice.explicitText.t = T_QTDisplayText_visibleString;
    notice.explicitText.u.visibleString = "abc";
    Octets der;
    ASSERT_EQ(encode<ASN1C_QTUserNotice>(notice, &der), 7);
    EXPECT_EQ(der, (Octets{0x30, 0x05, 0x1A, 0x03, 'a', 'b', 'c'}));
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_QTUserNotice back;
    ASSERT_EQ(decode<ASN1C_QTUserNotice>(in, back), 0);
    EXPECT_EQ(back.m.noticeRefPresent, 0u);
    EXPECT_EQ(back.m.explicitTextPresent, 1u);
    EXPECT_STREQ(back.explicitText.u.visibleString, "abc");
}

TEST(QTUserNotice, ComponentOrderAndNoticeReference) {
    ASN1T_QTUserNotice notice;
    notice.m.noticeRefPresent = 1;
    notice.m.explicitTextPresent = 1;
    notice.noticeRef.organization.t = T_QTDisplayText_ia5String;
    notice.noticeRef.organization.u.ia5String = "Org";
    ASN1INT numbers[] = {1, -2};
    notice.noticeRef.noticeNumbers.n = 2;
    notice.noticeRef.noticeNumbers.elem = numbers;
    notice.explicitText.t = T_QTDisplayText_utf8String;
    notice.explicitText.u.utf8String = "x";
    Octets der;
    ASSERT_GT(encode<ASN1C_QTUserNotice>(notice, &der), 0);
    const Octets expected = {0x30, 0x12, 0x30, 0x0D, 0x16, 0x03, 'O',  'r',  'g',  0x30,
                             0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0xFE, 0x0C, 0x01, 'x'};
    EXPECT_EQ(der, expected);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_QTUserNotice back;
    ASSERT_EQ(decode<ASN1C_QTUserNotice>(in, back), 0);
    ASSERT_EQ(back.noticeRef.noticeNumbers.n, 2u);
    EXPECT_EQ(back.noticeRef.noticeNumbers.elem[1], -2);

    // explicitText before noticeRef: taken as the text, then the reference is one element too many.
    expectDecodeFails<ASN1C_QTUserNotice, ASN1T_QTUserNotice>(
        {0x30, 0x0F, 0x0C, 0x01, 'x', 0x30, 0x0A, 0x16, 0x01, 'O', 0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x00},
        ASN1_ERR_TOO_MANY);
    // A notice reference whose organization is no string, or whose numbers are no SEQUENCE.
    expectDecodeFails<ASN1C_QTNoticeReference, ASN1T_QTNoticeReference>({0x30, 0x05, 0x02, 0x01, 0x01, 0x30, 0x00},
                                                                        ASN1_ERR_BAD_CHOICE);
    expectDecodeFails<ASN1C_QTNoticeReference, ASN1T_QTNoticeReference>({0x30, 0x06, 0x16, 0x01, 'O', 0x02, 0x01, 0x01},
                                                                        ASN1_ERR_TAG_MISMATCH);
    expectDecodeFails<ASN1C_QTNoticeReference, ASN1T_QTNoticeReference>({0x30, 0x03, 0x16, 0x01, 'O'},
                                                                        ASN1_ERR_MISSING);
    expectDecodeFails<ASN1C_QTNoticeReference_noticeNumbers, ASN1T_QTNoticeReference_noticeNumbers>(
        {0x30, 0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, ASN1_ERR_INT_TOO_BIG);
}

TEST(PolicyQualifierInfo, UnknownQualifierKeptAsOctets) {
    const Octets wire = {0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x02, 0x01, 0x05};
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    ASN1T_PolicyQualifierInfo back;
    ASSERT_EQ(decode<ASN1C_PolicyQualifierInfo>(in, back), 0);
    EXPECT_EQ(back.m.qualifierPresent, 1u);
    EXPECT_EQ(back.qualifier.decoded, nullptr);
    ASSERT_EQ(back.qualifier.numocts, 3u);
    Octets der;
    ASSERT_EQ(encode<ASN1C_PolicyQualifierInfo>(back, &der), static_cast<int>(wire.size()));
    EXPECT_EQ(der, wire);
    // a second element after the qualifier is one too many; no identifier at all is a missing one
    expectDecodeFails<ASN1C_PolicyQualifierInfo, ASN1T_PolicyQualifierInfo>(
        {0x30, 0x0A, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x02, 0x01, 0x05, 0x05, 0x00}, ASN1_ERR_TOO_MANY);
    expectDecodeFails<ASN1C_PolicyQualifierInfo, ASN1T_PolicyQualifierInfo>({0x30, 0x00}, ASN1_ERR_MISSING);
    expectDecodeFails<ASN1C_PolicyQualifierInfo, ASN1T_PolicyQualifierInfo>({0x30, 0x02, 0x05, 0x00},
                                                                            ASN1_ERR_TAG_MISMATCH);

    ASN1T_PolicyQualifierInfo bare;
    bare.policyQualifierId = id_qt_cps;
    ASSERT_EQ(encode<ASN1C_PolicyQualifierInfo>(bare, &der), 12);
    EXPECT_EQ(der, (Octets{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01}));
}

TEST(PolicyQualifierInfo, KnownQualifierResolves) {
    const Octets wire = {0x30, 0x0F, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05,
                         0x07, 0x02, 0x01, 0x16, 0x03, 'a',  '/',  'b'};
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    ASN1T_PolicyQualifierInfo back;
    ASSERT_EQ(decode<ASN1C_PolicyQualifierInfo>(in, back), 0);
    ASSERT_NE(back.qualifier.decoded, nullptr);
    EXPECT_STREQ(*static_cast<const char **>(back.qualifier.decoded), "a/b");

    // The typed value, not the stored octets, is what gets written for a known identifier.
    const char *other = "c/dd";
    back.qualifier.decoded = &other;
    Octets der;
    ASSERT_EQ(encode<ASN1C_PolicyQualifierInfo>(back, &der), 18);
    EXPECT_EQ(Octets(der.end() - 6, der.end()), (Octets{0x16, 0x04, 'c', '/', 'd', 'd'}));
    back.qualifier.decoded = nullptr;
    EXPECT_EQ(encode<ASN1C_PolicyQualifierInfo>(back, nullptr), ASN1_ERR_BAD_VALUE);

    // A known identifier whose qualifier is not of its type fails the whole decoding.
    Octets wrong = wire;
    wrong[12] = 0x02;  // an INTEGER where the IA5String belongs
    expectDecodeFails<ASN1C_PolicyQualifierInfo, ASN1T_PolicyQualifierInfo>(wrong, ASN1_ERR_TAG_MISMATCH);
}

TEST(PolicyInformation, WithAndWithoutQualifierList) {
    ASN1T_PolicyInformation info;
    info.policyIdentifier = anyPolicy;
    Octets der;
    ASSERT_EQ(encode<ASN1C_PolicyInformation>(info, &der), 8);
    EXPECT_EQ(der, (Octets{0x30, 0x06, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00}));
    {
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_PolicyInformation back;
        back.m.policyQualifiersPresent = 1;
        ASSERT_EQ(decode<ASN1C_PolicyInformation>(in, back), 0);
        EXPECT_EQ(back.m.policyQualifiersPresent, 0u);
        EXPECT_EQ(back.policyIdentifier, anyPolicy);
    }
    // A present but empty list is written and read back as such.
    info.m.policyQualifiersPresent = 1;
    ASSERT_EQ(encode<ASN1C_PolicyInformation>(info, &der), 10);
    EXPECT_EQ(der, (Octets{0x30, 0x08, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00, 0x30, 0x00}));
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_PolicyInformation back;
    ASSERT_EQ(decode<ASN1C_PolicyInformation>(in, back), 0);
    EXPECT_EQ(back.m.policyQualifiersPresent, 1u);
    EXPECT_EQ(back.policyQualifiers.count, 0u);
}

TEST(PolicyInformation, MalformedSequences) {
    struct Case {
        const char *what;
        Octets wire;
        int status;
    } const cases[] = {
        {"second element not a list", {0x30, 0x08, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00, 0x05, 0x00}, ASN1_ERR_TOO_MANY},
        {"list before identifier", {0x30, 0x08, 0x30, 0x00, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00}, ASN1_ERR_TAG_MISMATCH},
        {"empty", {0x30, 0x00}, ASN1_ERR_MISSING},
        {"trailing element",
         {0x30, 0x0A, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00, 0x30, 0x00, 0x30, 0x00},
         ASN1_ERR_TOO_MANY},
        {"indefinite length", {0x30, 0x80, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00, 0x00, 0x00}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectDecodeFails<ASN1C_PolicyInformation, ASN1T_PolicyInformation>(c.wire, c.status);
    }
}

TEST(PolicyLists, EmptyListsAreRefused) {
    ASN1T_CertificatePoliciesSyntax policies;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_CertificatePoliciesSyntax>(policies, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);
    expectDecodeFails<ASN1C_CertificatePoliciesSyntax, ASN1T_CertificatePoliciesSyntax>({0x30, 0x00},
                                                                                        ASN1_ERR_CONSTRAINT);
    ASN1T_PolicyMappingsSyntax mappings;
    EXPECT_EQ(encode<ASN1C_PolicyMappingsSyntax>(mappings, nullptr), ASN1_ERR_CONSTRAINT);
    expectDecodeFails<ASN1C_PolicyMappingsSyntax, ASN1T_PolicyMappingsSyntax>({0x30, 0x00}, ASN1_ERR_CONSTRAINT);
}

TEST(PolicyMappings, IssuerPolicyFirst) {
    ASN1T_PolicyMappingsSyntax_element mapping;
    ASSERT_EQ(rtStrToOid("1.2.3", &mapping.issuerDomainPolicy), 0);
    ASSERT_EQ(rtStrToOid("1.2.4", &mapping.subjectDomainPolicy), 0);
    Octets der;
    ASSERT_EQ(encode<ASN1C_PolicyMappingsSyntax_element>(mapping, &der), 10);
    EXPECT_EQ(der, (Octets{0x30, 0x08, 0x06, 0x02, 0x2A, 0x03, 0x06, 0x02, 0x2A, 0x04}));
    expectDecodeFails<ASN1C_PolicyMappingsSyntax_element, ASN1T_PolicyMappingsSyntax_element>(
        {0x30, 0x04, 0x06, 0x02, 0x2A, 0x03}, ASN1_ERR_MISSING);
}

// A list value copied through its control class (the copy outlives the control object), assigned
// onto itself and onto a control object over the same list, then freed twice.
TEST(PolicyLists, CopiesAndAssignment) {
    const Octets wire = {0x30, 0x10, 0x30, 0x06, 0x06, 0x04, 0x55, 0x1D, 0x20,
                         0x00, 0x30, 0x06, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x01};
    ASN1T_CertificatePoliciesSyntax *kept = nullptr;
    ASN1BERDecodeBuffer in(wire.data(), wire.size());  // its heap holds the copy
    {
        ASN1T_CertificatePoliciesSyntax back;
        ASN1C_CertificatePoliciesSyntax ctl(in, back);
        ASSERT_EQ(ctl.Decode(), 0);
        ctl = ctl;
        EXPECT_EQ(back.count, 2u);
        kept = ctl.getCopy();
        ASN1C_CertificatePoliciesSyntax other(in, back);
        other = ctl;
        EXPECT_EQ(back.count, 2u);
    }
    ASSERT_NE(kept, nullptr);
    Octets der;
    ASSERT_EQ(encode<ASN1C_CertificatePoliciesSyntax>(*kept, &der), static_cast<int>(wire.size()));
    EXPECT_EQ(der, wire);
    ASN1CTXT *ctxt = kept->mpContext->getPtr();
    asn1Free_CertificatePoliciesSyntax(ctxt, kept);
    asn1Free_CertificatePoliciesSyntax(ctxt, kept);
}

}  // namespace

}  // namespace policies_test
