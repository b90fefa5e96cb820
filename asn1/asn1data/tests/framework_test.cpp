// The class-codec base layer: context counts, buffers, copies that share storage, control-class
// copies and assignment, the bit-string and time bases.
#include "asn1data/conventions.h"
#include "asn1data/dirstrings.h"
#include "crafted_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace framework_test {

using namespace asn1data;

namespace {

ASN1T_PostalAddress_element *line(ASN1CTXT *ctxt, const char *text) {
    auto *el = static_cast<ASN1T_PostalAddress_element *>(rtMemHeapAllocZ(ctxt, sizeof(ASN1T_PostalAddress_element)));
    el->t = T_PostalAddress_element_utf8String;
    rtCopyCharStr(ctxt, text, &el->u.utf8String);
    return el;
}

std::string firstLine(const ASN1T_PostalAddress &a) {
    return a.head ? static_cast<ASN1T_PostalAddress_element *>(a.head->data)->u.utf8String : "";
}

}  // namespace

TEST(ClassFramework, ContextCountsFollowBuffersControlsAndValues) {
    ASN1BEREncodeBuffer buf;
    ASN1Context *ctx = buf.getContext();
    EXPECT_EQ(ctx->getRefCount(), 1u);
    ASN1T__name_Type value;
    {
        ASN1C__name_Type ctl(buf, value);
        EXPECT_EQ(ctx->getRefCount(), 2u);
        ASN1T__name_Type attached(ctl);  // constructor from a control object: a copy holding the context
        EXPECT_EQ(attached.mpContext, ctx);
        EXPECT_EQ(ctx->getRefCount(), 3u);
    }
    EXPECT_EQ(ctx->getRefCount(), 1u);

    // counts are atomic: controls made and dropped on several threads leave the count where it was
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) ASN1C__name_Type ctl(buf, value);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(ctx->getRefCount(), 1u);
}

TEST(ClassFramework, GetCopyDestinations) {
    ASN1T__givenName_Type value;
    value.t = T__givenName_Type_ia5String;
    value.u.ia5String = "Ivan";
    ASN1C__givenName_Type ctl(value);
    EXPECT_EQ(ctl.getCopy(&value), &value);
    EXPECT_STREQ(value.u.ia5String, "Ivan");
    ASN1T__givenName_Type *heap = ctl.getCopy();
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(rtMemHeapCheckPtr(ctl.getCtxtPtr(), heap));
    EXPECT_EQ(heap->mpContext, ctl.getContext());
    EXPECT_NE(heap->u.ia5String, value.u.ia5String);
    EXPECT_STREQ(heap->u.ia5String, "Ivan");
    // encoding switches the control object's context to the buffer's heap; the copy made in the old
    // heap stays valid
    ASN1BEREncodeBuffer buf;
    ASSERT_EQ(ctl.EncodeTo(buf), 6);
    EXPECT_STREQ(heap->u.ia5String, "Ivan");
    ASN1T__givenName_Type *owned = ctl.newCopy();
    EXPECT_STREQ(owned->u.ia5String, "Ivan");
    delete owned;
}

TEST(ClassFramework, MemberwiseCopiesShareStorageSafely) {
    const ASN1OCTET wire[] = {0x0C, 0x03, 'a', 'b', 'c'};
    auto *in = new ASN1BERDecodeBuffer(wire, sizeof wire);
    auto *a = new ASN1T__initials_Type;
    {
        ASN1C__initials_Type ctl(*in, *a);
        ASSERT_EQ(ctl.Decode(), 0);
        ctl.getCopy(a);  // bound value: unchanged, no context attached
    }
    EXPECT_EQ(a->mpContext, nullptr);
    a->setContext(in->getContext());
    ASN1T__initials_Type b = *a;  // shares the text and the context
    ASN1T__initials_Type c;
    c = b;
    EXPECT_EQ(in->getContext()->getRefCount(), 4u);
    delete in;
    delete a;  // frees through the context; the others still read the shared text
    EXPECT_STREQ(b.u.utf8String, "abc");
    EXPECT_STREQ(c.u.utf8String, "abc");
}

TEST(ClassFramework, ControlCopiesAndListAssignment) {
    ASN1T_PostalAddress addr;
    ASN1C_PostalAddress ctl(addr);
    ASSERT_TRUE(ctl.append(line(ctl.getCtxtPtr(), "Main St 1")));
    ASSERT_TRUE(ctl.append(line(ctl.getCtxtPtr(), "Springfield")));

    ASN1C_PostalAddress twin(ctl);  // binds a deep copy in the shared heap
    EXPECT_EQ(twin.size(), 2);
    EXPECT_NE(&twin.getData(), &addr);
    EXPECT_NE(twin.getData().head, addr.head);

    ASN1C_PostalAddress same(addr);
    same = ctl;  // both bind the same value: left as it is
    EXPECT_EQ(addr.count, 2u);
    EXPECT_EQ(firstLine(addr), "Main St 1");

    ASN1T_PostalAddress other;
    ASN1C_PostalAddress otherCtl(other);
    ASSERT_TRUE(otherCtl.append(line(otherCtl.getCtxtPtr(), "PO Box 7")));
    otherCtl = ctl;
    EXPECT_EQ(other.count, 2u);
    EXPECT_EQ(firstLine(other), "Main St 1");
    EXPECT_NE(other.head, addr.head);
    EXPECT_STREQ(static_cast<const char *>(static_cast<ASN1T_PostalAddress_element *>(ctl.get(1))->u.utf8String),
                 "Springfield");
    EXPECT_EQ(ctl.get(2), nullptr);
}

TEST(ClassFramework, DecodedValueOutlivesItsControlObject) {
    const ASN1OCTET wire[] = {0x30, 0x05, 0x13, 0x03, 'R', 'o', 'w'};
    ASN1BERDecodeBuffer in(wire, sizeof wire);
    ASN1T_PostalAddress addr;
    { ASN1C_PostalAddress(in, addr).Decode(); }
    ASSERT_EQ(addr.count, 1u);
    EXPECT_STREQ(static_cast<ASN1T_PostalAddress_element *>(addr.head->data)->u.printableString, "Row");
}

TEST(ClassFramework, EncodeIntoCallerBuffer) {
    ASN1OCTET room[4];
    ASN1BEREncodeBuffer small(room, sizeof room);
    const char *text = "toolong";
    ASN1C_PHGString ctl(small, text);
    EXPECT_EQ(ctl.Encode(), ASN1_ERR_BUFFER_FULL);
    text = "ok";
    EXPECT_EQ(ctl.Encode(), 4);
    EXPECT_EQ(std::vector<ASN1OCTET>(small.getMsgPtr(), small.getMsgPtr() + 4),
              (std::vector<ASN1OCTET>{0x16, 2, 'o', 'k'}));
}

TEST(ClassFramework, BitStringBase) {
    ASN1TDynBitStr bits;
    ASN1CBitStr ctl(bits);
    EXPECT_EQ(ctl.set(9), 0);
    EXPECT_EQ(ctl.length(), 10u);
    EXPECT_TRUE(ctl.get(9));
    EXPECT_FALSE(ctl.get(3));
    EXPECT_EQ(ctl.set(3), 0);
    EXPECT_EQ(ctl.clear(9), 1);
    EXPECT_FALSE(ctl.get(9));
    EXPECT_FALSE(ctl.get(100));
    EXPECT_EQ(bits.data[0], 0x10);
}

TEST(ClassFramework, TimeBases) {
    const char *utc = "491231235959Z";
    ASN1CUTCTime u(utc);
    ASN1CTime::Fields f{};
    ASSERT_TRUE(u.getFields(f));
    EXPECT_EQ(f.year, 2049);
    EXPECT_EQ(f.second, 59);
    const char *gen = "19991231120000.5Z";
    ASN1CGeneralizedTime g(gen);
    ASSERT_TRUE(g.getFields(f));
    EXPECT_EQ(f.year, 1999);
    f.year = 2050;
    EXPECT_EQ(u.setFields(f), ASN1_ERR_BAD_VALUE);
    f.year = 2024;
    ASSERT_EQ(u.setFields(f), 0);
    EXPECT_STREQ(utc, "241231120000Z");
    for (const char *bad : {"2412311200Z0", "241331120000Z", "24123112", ""}) {
        utc = bad;
        EXPECT_FALSE(u.getFields(f)) << bad;
    }
}

TEST(ClassFramework, MissingArraysAndOverlongCopiesFailWithAStatus) {
    ASN1BEREncodeBuffer buf;
    ASN1T__name_Type name;
    name.t = T__name_Type_utf8String;  // chosen, but no text
    EXPECT_EQ(ASN1C__name_Type(buf, name).Encode(), ASN1_ERR_BAD_VALUE);
    name.t = T__name_Type_bmpString;
    name.u.bmpString = {3, nullptr};
    EXPECT_EQ(ASN1C__name_Type(buf, name).Encode(), ASN1_ERR_BAD_VALUE);
    ASN1TDynOctStr digest(3, nullptr);
    EXPECT_EQ(ASN1C__messageDigest_Type(buf, digest).Encode(), ASN1_ERR_BAD_VALUE);

    ASN1T_Fixed8 src{}, dst{};
    src.numocts = 9;  // more than the array holds
    rtErrReset(&buf.getCtxtPtr()->errInfo);
    asn1Copy_Fixed8(buf.getCtxtPtr(), &src, &dst);
    EXPECT_EQ(buf.getStatus(), ASN1_ERR_STRING_OVERFLOW);
    EXPECT_EQ(dst.numocts, 0u);
    src.numocts = 8;
    src.data[7] = 0x5A;
    rtErrReset(&buf.getCtxtPtr()->errInfo);
    asn1Copy_Fixed8(buf.getCtxtPtr(), &src, &dst);
    EXPECT_EQ(buf.getStatus(), 0);
    EXPECT_EQ(dst.data[7], 0x5A);
}

namespace {

// Decodes in into value through the control class C, with the buffer context's heap limit set to
// limit (0: the default kept).
template <class C, class T>
int decodeWithLimit(T &value, const Bytes &in, size_t limit) {
    ASN1BERDecodeBuffer buf(in.data(), in.size());
    if (limit) rtMemHeapSetLimit(buf.getCtxtPtr(), limit);
    int stat = C(buf, value).Decode();
    EXPECT_EQ(buf.getStatus(), stat);
    return stat;
}

}  // namespace

// The heap limit holds for the class codecs too: by default, and as set for a buffer's context.
TEST(ClassFramework, HeapLimitStopsDecodesThatGrowFasterThanTheirInput) {
    ASN1T_Wrapper fine;
    ASSERT_EQ(
        decodeWithLimit<ASN1C_Wrapper>(fine, craftedWrapper(repeated(kSmallItem, 100), repeated(kSmallOid, 1000)), 0),
        0);
    EXPECT_EQ(fine.items.count, 100u);
    EXPECT_EQ(fine.policies.n, 1000u);

    const size_t beyondDefault = ASN_K_HEAPLIMIT / sizeof(ASN1OBJID) + 1;
    ASN1T_Wrapper oids, items;
    EXPECT_EQ(decodeWithLimit<ASN1C_Wrapper>(oids, craftedWrapper({}, repeated(kSmallOid, beyondDefault)), 0),
              ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(decodeWithLimit<ASN1C_Wrapper>(items, craftedWrapper(repeated(kSmallItem, 10000), {}), 4u << 20),
              ASN1_ERR_NO_MEMORY);
    ASN1T_Ext empties;
    EXPECT_EQ(decodeWithLimit<ASN1C_Ext>(empties, craftedExt(100000), 4u << 20), ASN1_ERR_NO_MEMORY);
}

}  // namespace framework_test
