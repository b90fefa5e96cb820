// Attribute value types: IA5 texts, directory strings of both alternative sets and PostalAddress.
#include "asn1data/dirstrings.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirstrings_test {

using namespace asn1data;

namespace {

template <class C>
void expectIA5(bool strict) {
    SCOPED_TRACE(strict ? "strict" : "non-strict");
    const char *text = "";
    Octets der;
    Failure f{};
    if (strict) {
        EXPECT_EQ((encode<C>(text, &der, &f)), ASN1_ERR_CONSTRAINT);
        EXPECT_EQ(f.path, "*pvalue");
        EXPECT_EQ(f.value, 0);
        const ASN1OCTET empty[] = {0x16, 0x00};
        ASN1BERDecodeBuffer in(empty, sizeof empty);
        const char *back = nullptr;
        EXPECT_EQ(decode<C>(in, back, &f), ASN1_ERR_CONSTRAINT);
        EXPECT_EQ(f.path, "*pvalue");
        EXPECT_EQ(f.value, 0);
    } else {
        EXPECT_EQ(encode<C>(text, &der), 2);
        EXPECT_EQ(der, (Octets{0x16, 0x00}));
    }
    for (size_t n : {size_t(32768), size_t(32769)}) {
        std::string s(n, 'a');
        text = s.c_str();
        int len = encode<C>(text, &der, &f);
        if (n == 32768) {
            ASSERT_EQ(len, 4 + 32768);
            ASN1BERDecodeBuffer in(der.data(), der.size());
            const char *back = nullptr;
            EXPECT_EQ(decode<C>(in, back), 0);
            EXPECT_EQ(std::string(back), s);
        } else {
            EXPECT_EQ(len, ASN1_ERR_CONSTRAINT);
            EXPECT_EQ(f.value, 32769);
            Octets wire = {0x16, 0x82, 0x80, 0x01};
            wire.insert(wire.end(), n, 'a');
            ASN1BERDecodeBuffer in(wire.data(), wire.size());
            const char *back = nullptr;
            EXPECT_EQ(decode<C>(in, back, &f), ASN1_ERR_CONSTRAINT);
            EXPECT_EQ(f.path, "*pvalue");
            EXPECT_EQ(f.value, 32769);
        }
    }
}

}  // namespace

TEST(IA5TextTypes, BoundsOfStrictAndNonStrictTwins) {
    expectIA5<ASN1C_CaseIgnoreIA5StringSyntax>(true);
    expectIA5<ASN1C_PHGString>(true);
    expectIA5<ASN1C_CaseIgnoreIA5StringSyntaxNonStrict>(false);
    expectIA5<ASN1C_PHGStringNonStrict>(false);
}

TEST(PrimitiveValueTypes, ContentTypeAndMessageDigest) {
    const ASN1UINT arcs[] = {1, 2, 840, 113549, 1, 7, 1};
    ASN1TObjId oid(7, arcs);
    Octets der;
    ASSERT_GT(encode<ASN1C_ContentTypeIdentifier>(oid, &der), 0);
    EXPECT_EQ(der, (Octets{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1TObjId back;
    ASSERT_EQ(decode<ASN1C_ContentTypeIdentifier>(in, back), 0);
    EXPECT_TRUE(back == oid);

    const ASN1OCTET digest[] = {0xDE, 0xAD};
    ASN1TDynOctStr md(2, digest);
    ASSERT_EQ(encode<ASN1C__messageDigest_Type>(md, &der), 4);
    EXPECT_EQ(der, (Octets{0x04, 0x02, 0xDE, 0xAD}));
}

TEST(DirectoryStrings, ChoiceSelectorsAndBounds) {
    Octets der;
    Failure f{};
    ASN1T__commonName_Type cn;
    cn.t = T__commonName_Type_printableString;
    cn.u.printableString = "";
    ASSERT_EQ(encode<ASN1C__commonName_Type>(cn, &der), 2);
    EXPECT_EQ(der, (Octets{0x13, 0x00}));

    ASN1T__postalCode_Type pc;
    pc.t = T__postalCode_Type_printableString;
    pc.u.printableString = "";
    EXPECT_EQ(encode<ASN1C__postalCode_Type>(pc, &der, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.printableString");
    EXPECT_EQ(f.value, 0);

    for (ASN1UINT t : {0u, 8u}) {
        ASN1T__name_Type name;
        name.t = t;
        EXPECT_EQ(encode<ASN1C__name_Type>(name, &der), ASN1_ERR_BAD_CHOICE);
    }
    pc.t = 6;
    EXPECT_EQ(encode<ASN1C__postalCode_Type>(pc, &der), ASN1_ERR_BAD_CHOICE);

    // printable and numeric repertoires are not checked
    ASN1T__localityName_Type loc;
    loc.t = T__localityName_Type_numericString;
    loc.u.numericString = "letters@";
    ASSERT_GT(encode<ASN1C__localityName_Type>(loc, &der), 0);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T__localityName_Type back;
    ASSERT_EQ(decode<ASN1C__localityName_Type>(in, back), 0);
    EXPECT_EQ(back.t, 2u);
    EXPECT_STREQ(back.u.numericString, "letters@");
}

TEST(DirectoryStrings, TagsOfEachSet) {
    struct Case {
        ASN1OCTET id;
        int setA, setB;  // status of a set-A and a set-B decoder
    } cases[] = {{0x0C, 0, 0}, {0x12, 0, -11}, {0x13, 0, 0},     {0x14, 0, 0},    {0x16, 0, -11},
                 {0x1C, 0, 0}, {0x1E, 0, 0},   {0x2C, -11, -11}, {0x04, -11, -11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "identifier " << int(c.id));
        bool wide = c.id == 0x1C || c.id == 0x1E;
        Octets wire = {c.id, ASN1OCTET(wide ? 4 : 1)};
        if (c.id == 0x1C)
            wire.insert(wire.end(), {0, 0, 0, 'a'});
        else if (c.id == 0x1E)
            wire.insert(wire.end(), {0, 'a', 0, 'b'});
        else if (c.id == 0x2C)
            wire = {0x2C, 0x03, 0x0C, 0x01, 'a'};
        else
            wire.push_back('a');
        ASN1BERDecodeBuffer a(wire.data(), wire.size()), b(wire.data(), wire.size()), e(wire.data(), wire.size());
        ASN1T__localityName_Type la;
        ASN1T__postalCode_Type pb;
        ASN1T_PostalAddress_element el;
        EXPECT_EQ(decode<ASN1C__localityName_Type>(a, la), c.setA);
        EXPECT_EQ(decode<ASN1C__postalCode_Type>(b, pb), c.setB);
        EXPECT_EQ(decode<ASN1C_PostalAddress_element>(e, el), c.setB);
    }
}

TEST(DirectoryStrings, Utf8CountedInCharacters) {
    std::string text;
    for (int i = 0; i < 32768; ++i) text += "\xD0\x96";
    ASN1T__surname_Type v;
    v.t = T__surname_Type_utf8String;
    v.u.utf8String = text.c_str();
    Octets der;
    ASSERT_EQ(encode<ASN1C__surname_Type>(v, &der), 5 + 65536);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T__surname_Type back;
    ASSERT_EQ(decode<ASN1C__surname_Type>(in, back), 0);
    EXPECT_EQ(std::string(back.u.utf8String), text);

    text += "\xD0\x96";  // 32769 characters
    v.u.utf8String = text.c_str();
    Failure f{};
    EXPECT_EQ(encode<ASN1C__surname_Type>(v, &der, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.value, 32769);

    v.u.utf8String = "\x80";
    EXPECT_EQ(encode<ASN1C__surname_Type>(v, &der, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.utf8String");
    EXPECT_EQ(f.value, ASN1_ERR_BAD_UTF8);
}

TEST(DirectoryStrings, BmpBoundsAndFreshSelectorAfterFailure) {
    std::vector<ASN116BITCHAR> chars(32768, 0x0416);
    ASN1T__title_Type title;
    title.t = T__title_Type_bmpString;
    title.u.bmpString = {32768, chars.data()};
    ASN1T__postalCode_Type pc;
    pc.t = T__postalCode_Type_bmpString;
    pc.u.bmpString = {32768, chars.data()};
    Octets der;
    EXPECT_EQ(encode<ASN1C__title_Type>(title, &der), 5 + 65536);
    EXPECT_EQ(encode<ASN1C__postalCode_Type>(pc, &der), 5 + 65536);
    title.u.bmpString.nchars = 0;
    pc.u.bmpString.nchars = 0;
    EXPECT_EQ(encode<ASN1C__title_Type>(title, &der), 2);
    Failure f{};
    EXPECT_EQ(encode<ASN1C__postalCode_Type>(pc, &der, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.bmpString.nchars");
    EXPECT_EQ(f.value, 0);

    const ASN1OCTET emptyBmp[] = {0x1E, 0x00};
    ASN1BERDecodeBuffer in(emptyBmp, sizeof emptyBmp);
    ASN1T__postalCode_Type fresh;
    EXPECT_EQ(decode<ASN1C__postalCode_Type>(in, fresh, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.bmpString.nchars");
    EXPECT_EQ(fresh.t, 0u);
}

TEST(DirectoryStrings, FreeLeavesWideArraysOnTheHeap) {
    const ASN1OCTET wire[] = {0x1E, 0x04, 0x04, 0x16, 0x04, 0x17};
    ASN1BERDecodeBuffer in(wire, sizeof wire);
    ASN1T__title_Type title;
    ASSERT_EQ(decode<ASN1C__title_Type>(in, title), 0);
    ASSERT_EQ(title.t, 7u);
    ASSERT_TRUE(rtMemHeapCheckPtr(in.getCtxtPtr(), title.u.bmpString.data));
    asn1Free__title_Type(in.getCtxtPtr(), &title);
    EXPECT_TRUE(rtMemHeapCheckPtr(in.getCtxtPtr(), title.u.bmpString.data));
    EXPECT_EQ(title.u.bmpString.data[1], 0x0417);
}

TEST(PostalAddressList, ElementCountBounds) {
    auto build = [](ASN1CSeqOfList &ctl, ASN1CTXT *ctxt, int n) {
        for (int i = 0; i < n; ++i) {
            auto *el =
                static_cast<ASN1T_PostalAddress_element *>(rtMemHeapAllocZ(ctxt, sizeof(ASN1T_PostalAddress_element)));
            el->t = T_PostalAddress_element_printableString;
            static const char *lines[] = {"1", "2", "3", "4", "5", "6", "7"};
            el->u.printableString = lines[i];
            ASSERT_TRUE(ctl.append(el));
        }
    };
    for (int n : {0, 6, 7}) {
        SCOPED_TRACE(n);
        ASN1T_PostalAddress addr;
        ASN1C_PostalAddress ctl(addr);
        build(ctl, ctl.getCtxtPtr(), n);
        Octets der;
        Failure f{};
        int len = encode<ASN1C_PostalAddress>(addr, &der, &f);
        if (n == 6) {
            ASSERT_EQ(len, 2 + 6 * 3);
            ASN1BERDecodeBuffer in(der.data(), der.size());
            ASN1T_PostalAddress back;
            ASSERT_EQ(decode<ASN1C_PostalAddress>(in, back), 0);
            ASSERT_EQ(back.count, 6u);
            int i = 0;
            for (Asn1RTDListNode *node = back.head; node; node = node->next, ++i)
                EXPECT_EQ(std::string(static_cast<ASN1T_PostalAddress_element *>(node->data)->u.printableString),
                          std::to_string(i + 1));
            continue;
        }
        EXPECT_EQ(len, ASN1_ERR_CONSTRAINT);
        EXPECT_EQ(f.path, "pvalue->count");
        EXPECT_EQ(f.value, n);
    }
    const ASN1OCTET empty[] = {0x30, 0x00};
    ASN1BERDecodeBuffer in(empty, sizeof empty);
    ASN1T_PostalAddress back;
    Failure f{};
    EXPECT_EQ(decode<ASN1C_PostalAddress>(in, back, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);

    Octets seven = {0x30, 21};
    for (int i = 0; i < 7; ++i) seven.insert(seven.end(), {0x13, 0x01, ASN1OCTET('1' + i)});
    ASN1BERDecodeBuffer in7(seven.data(), seven.size());
    EXPECT_EQ(decode<ASN1C_PostalAddress>(in7, back), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(back.count, 6u);
}

}  // namespace dirstrings_test
