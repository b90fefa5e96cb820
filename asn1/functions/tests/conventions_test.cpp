// The codec conventions on a test-only module that holds one type for each construct.
#include "conventions.h"

#include "codec_test_util.h"
#include "crafted_inputs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace conventions_test {

namespace {

TEST(Conventions, FixedSizeStringInPlace) {
    Context over, under;
    ASN1T_Fixed8 v{};
    EXPECT_EQ(decode(over, asn1D_Fixed8, FromHex("04 09 01 02 03 04 05 06 07 08 09"), v), ASN1_ERR_STRING_OVERFLOW);
    EXPECT_EQ(decode(under, asn1D_Fixed8, FromHex("04 07 01 02 03 04 05 06 07"), v), ASN1_ERR_CONSTRAINT);
    ASSERT_EQ(under.c.errInfo.parmcnt, 2u);
    EXPECT_STREQ(under.c.errInfo.parms[0].text, "pvalue->numocts");
    EXPECT_EQ(under.c.errInfo.parms[1].intValue, 7);

    Context enc;
    xe_setp(&enc, nullptr, 0);
    size_t before = enc.c.buffer.byteIndex;
    v.numocts = 7;
    EXPECT_EQ(asn1E_Fixed8(&enc, &v, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(enc.c.buffer.byteIndex, before);
    v.numocts = 8;
    EXPECT_EQ(encode(asn1E_Fixed8, v).size(), 10u);
}

TEST(Conventions, SetOfIsSortedOnEncodingAndAcceptedInAnyOrder) {
    Context ctx;
    ASN1T_Blobs blobs;
    rtDListInit(&blobs);
    ASN1T_Blob items[] = {{2, FromHex("41 42").data()}, {1, nullptr}, {0, nullptr}};
    static const ASN1OCTET a[] = {0x41}, ab[] = {0x41, 0x42};
    items[0] = {2, ab};
    items[1] = {1, a};
    for (auto &b : items) rtDListAppend(&ctx, &blobs, &b);
    Bytes der = encode(asn1E_Blobs, blobs);
    EXPECT_EQ(der, FromHex("31 09 04 00 04 01 41 04 02 41 42"));

    ASN1T_Blobs back{};
    ASSERT_EQ(decode(ctx, asn1D_Blobs, FromHex("31 09 04 02 41 42 04 00 04 01 41"), back), 0);
    ASSERT_EQ(back.count, 3u);
    EXPECT_EQ(static_cast<ASN1T_Blob *>(back.head->data)->numocts, 2u);  // input order kept

    ASN1T_Blobs empty;
    rtDListInit(&empty);
    int status = 0;
    encode(asn1E_Blobs, empty, &status);
    EXPECT_EQ(status, ASN1_ERR_CONSTRAINT);
    Context d;
    EXPECT_EQ(decode(d, asn1D_Blobs, FromHex("31 00"), back), ASN1_ERR_CONSTRAINT);
    EXPECT_STREQ(d.c.errInfo.parms[0].text, "pvalue->count");
    EXPECT_EQ(d.c.errInfo.parms[1].intValue, 0);
}

TEST(Conventions, ChoiceSelectorAndUnknownTag) {
    ASN1T_Pick p{};
    int status = 0;
    encode(asn1E_Pick, p, &status);
    EXPECT_EQ(status, ASN1_ERR_BAD_CHOICE);
    p.t = 9;
    encode(asn1E_Pick, p, &status);
    EXPECT_EQ(status, ASN1_ERR_BAD_CHOICE);
    Context ctx;
    EXPECT_EQ(decode(ctx, asn1D_Pick, FromHex("04 00"), p), ASN1_ERR_BAD_CHOICE);
    Context ok;
    ASSERT_EQ(decode(ok, asn1D_Pick, FromHex("a2 06 02 01 07 0a 01 05"), p), 0);
    EXPECT_EQ(p.t, static_cast<ASN1UINT>(T_Pick_nested));
    EXPECT_EQ(p.u.nested->a, 7);
    EXPECT_EQ(p.u.nested->color, Color_blue);
    Context bad;
    EXPECT_EQ(decode(bad, asn1D_Pick, FromHex("a2 06 02 01 07 0a 01 04"), p), ASN1_ERR_BAD_ENUM);
}

TEST(Conventions, AbsentOptionalLeavesTheErrorRecordEmpty) {
    const char *key = "04 08 01 02 03 04 05 06 07 08";
    Context ctx;
    ASN1T_Holder h{};
    ASSERT_EQ(decode(ctx, asn1D_Holder, FromHex(std::string("30 13 02 01 05 ") + key + " 02 01 03 02 01 04"), h),
              ASN1_ERR_TOO_MANY);
    Context ok;
    ASSERT_EQ(decode(ok, asn1D_Holder, FromHex(std::string("30 10 02 01 05 ") + key + " 01 01 ff"), h), 0);
    EXPECT_EQ(ok.status(), 0);
    EXPECT_FALSE(h.m.notePresent);
    EXPECT_EQ(h.flag, 1);
    EXPECT_EQ(h.level, 3);  // the default, stored before the components were read
    EXPECT_EQ(encode(asn1E_Holder, h), FromHex(std::string("30 10 02 01 05 ") + key + " 01 01 ff"));
    h.flag = 0;
    h.level = 4;
    EXPECT_EQ(encode(asn1E_Holder, h), FromHex(std::string("30 10 02 01 05 ") + key + " 02 01 04"));

    Context required;
    EXPECT_EQ(decode(required, asn1D_Holder, FromHex(std::string("30 0a ") + key), h), ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(required.status(), ASN1_ERR_TAG_MISMATCH);

    Context sized;
    Bytes tail = FromHex(std::string("30 13 02 01 05 ") + key + " 82 04 01 02 03 04");
    EXPECT_EQ(decode(sized, asn1D_Holder, tail, h), ASN1_ERR_CONSTRAINT);
    EXPECT_STREQ(sized.c.errInfo.parms[0].text, "pvalue->tail.numocts");
}

TEST(Conventions, AbsentUntaggedChoiceByAnnotation) {
    // pick is an optional CHOICE without a tag: its decoder answers -11 to the policies SEQUENCE,
    // which the module's annotation makes mean "absent"
    Context ctx;
    ASN1T_Wrapper w{};
    Bytes der = FromHex("30 0c 30 00 02 01 07 30 00 31 03 13 01 41");
    ASSERT_EQ(decode(ctx, asn1D_Wrapper, der, w), 0);
    EXPECT_TRUE(w.m.pickPresent);
    EXPECT_EQ(w.pick.u.num, 7);
    Bytes without = FromHex("30 09 30 00 30 00 31 03 13 01 41");
    ASSERT_EQ(decode(ctx, asn1D_Wrapper, without, w), 0);
    EXPECT_FALSE(w.m.pickPresent);
    EXPECT_EQ(ctx.status(), 0);
    EXPECT_EQ(encode(asn1E_Wrapper, w), without);
}

TEST(Conventions, SetComponentsInAnyOrderOnceEach) {
    struct Case {
        const char *der;
        int status;
    };
    const Case cases[] = {
        {"31 06 81 01 02 80 01 01", 0},
        {"31 06 80 01 01 81 01 02", 0},
        {"31 03 80 01 01", 0},
        {"31 06 80 01 01 80 01 01", ASN1_ERR_SET_DUPLICATE},
        {"31 03 81 01 02", ASN1_ERR_MISSING},
        {"31 03 82 01 02", ASN1_ERR_NOT_IN_SET},
    };
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_Pair p{};
        EXPECT_EQ(decode(ctx, asn1D_Pair, FromHex(k.der), p), k.status) << k.der;
    }
    ASN1T_Pair p{};
    p.m.rightPresent = 1;
    p.right = 2;
    p.left = 1;
    EXPECT_EQ(encode(asn1E_Pair, p), FromHex("31 06 80 01 01 81 01 02"));
}

TEST(Conventions, TagsOfEveryForm) {
    Context ctx;
    ASN1T_Tagged t{};
    Bytes der = FromHex("65 10 a0 03 02 01 09 9f 1f 01 ff bf 81 48 03 02 01 01");
    ASSERT_EQ(decode(ctx, asn1D_Tagged, der, t), 0);
    EXPECT_EQ(t.x, 9);
    EXPECT_EQ(t.y, 1);
    EXPECT_EQ(t.z.t, static_cast<ASN1UINT>(T_Pick_num));
    EXPECT_EQ(encode(asn1E_Tagged, t), der);
}

TEST(Conventions, ExtensionAdditionsKeptAndWrittenBack) {
    Context ctx;
    ASN1T_Ext e{};
    Bytes der = FromHex("30 09 02 01 01 04 01 aa 30 01 05");
    ASSERT_EQ(decode(ctx, asn1D_Ext, der, e), 0);
    EXPECT_EQ(e.extElem1.count, 2u);
    EXPECT_EQ(encode(asn1E_Ext, e), der);
    ASN1T_ExtChoice c{};
    Bytes unknown = FromHex("81 01 05");
    ASSERT_EQ(decode(ctx, asn1D_ExtChoice, unknown, c), 0);
    EXPECT_EQ(c.t, static_cast<ASN1UINT>(T_ExtChoice_extElem1));
    EXPECT_EQ(encode(asn1E_ExtChoice, c), unknown);
}

TEST(Conventions, ValueAndCharacterConstraints) {
    struct Case {
        ASN1T_Ranged value;
        int status;
    };
    for (const Case &k :
         {Case{0, 0}, Case{10, 0}, Case{11, ASN1_ERR_CONSTRAINT}, Case{25, 0}, Case{-1, ASN1_ERR_CONSTRAINT}}) {
        ASN1T_Ranged v = k.value;
        int status = 1;
        encode(asn1E_Ranged, v, &status);
        EXPECT_EQ(status, k.status) << k.value;
    }
    ASN1T_Short s = "\xd0\x96\xd0\x96\xd0\x96\xd0\x96";  // four characters, eight octets
    int status = 1;
    EXPECT_EQ(encode(asn1E_Short, s, &status).size(), 10u);
    s = "abcde";
    encode(asn1E_Short, s, &status);
    EXPECT_EQ(status, ASN1_ERR_CONSTRAINT);
    s = "\xd0";  // not UTF-8: fails the size test
    encode(asn1E_Short, s, &status);
    EXPECT_EQ(status, ASN1_ERR_CONSTRAINT);
}

TEST(Conventions, DepthAndMemoryBoundsOnOutsideInput) {
    Bytes deep;
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x30, 0x80, 0x02, 0x01, 0x00, 0x30, 0x80});
    Context ctx;
    ASN1T_Tree tree{};
    EXPECT_EQ(decode(ctx, asn1D_Tree, deep, tree), ASN1_ERR_TOO_DEEP);

    Context starved;
    rtMemHeapSetLimit(&starved, 1);
    ASN1T_Blobs blobs{};
    EXPECT_EQ(decode(starved, asn1D_Blobs, FromHex("31 02 04 00"), blobs), ASN1_ERR_NO_MEMORY);
    ASN1T_Numbers numbers{};
    EXPECT_EQ(decode(starved, asn1D_Numbers, FromHex("30 03 02 01 01"), numbers), ASN1_ERR_NO_MEMORY);
    Context many;
    EXPECT_EQ(decode(many, asn1D_Numbers, FromHex("30 0f 02 01 01 02 01 01 02 01 01 02 01 01 02 01 01"), numbers),
              ASN1_ERR_TOO_MANY);
}

// Held values are far larger than their encodings (an OID of three octets takes 516): the heap's
// limit, there by default, ends a decode that would otherwise take memory without bound.
TEST(Conventions, HeapLimitStopsDecodesThatGrowFasterThanTheirInput) {
    Context fine;
    ASN1T_Wrapper w{};
    ASSERT_EQ(decode(fine, asn1D_Wrapper, craftedWrapper(repeated(kSmallItem, 100), repeated(kSmallOid, 1000)), w), 0);
    EXPECT_EQ(w.items.count, 100u);
    EXPECT_EQ(w.policies.n, 1000u);

    // 6 MB of OIDs would be held in about 1.1 GB: refused by the default limit before it is taken
    Context oids;
    const size_t beyondDefault = ASN_K_HEAPLIMIT / sizeof(ASN1OBJID) + 1;
    EXPECT_EQ(decode(oids, asn1D_Wrapper, craftedWrapper({}, repeated(kSmallOid, beyondDefault)), w),
              ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(oids.status(), ASN1_ERR_NO_MEMORY);

    // lists grow element by element up to a limit set for the context
    Context items;
    rtMemHeapSetLimit(&items, 4u << 20);
    EXPECT_EQ(decode(items, asn1D_Wrapper, craftedWrapper(repeated(kSmallItem, 10000), {}), w), ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(items.status(), ASN1_ERR_NO_MEMORY);

    // empty SEQUENCEs kept as unknown extensions of an extensible type
    Context empties;
    rtMemHeapSetLimit(&empties, 4u << 20);
    ASN1T_Ext e{};
    EXPECT_EQ(decode(empties, asn1D_Ext, craftedExt(100000), e), ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(empties.status(), ASN1_ERR_NO_MEMORY);
}

}  // namespace

}  // namespace conventions_test
