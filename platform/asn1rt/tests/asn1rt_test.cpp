// The BER/DER runtime: lengths, tags, primitives, constructed forms and the context's status.
#include "asn1rt/asn1rt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using Bytes = std::vector<ASN1OCTET>;
using zt::testing::FromHex;

struct Ctxt {
    ASN1CTXT c;
    Ctxt() { EXPECT_EQ(rtInitContext(&c), 0); }
    ~Ctxt() { rtFreeContext(&c); }
    ASN1CTXT *operator&() { return &c; }
    void encodeInto() { ASSERT_EQ(xe_setp(&c, nullptr, 0), 0); }
    Bytes written() const { return Bytes(c.buffer.data + c.buffer.byteIndex, c.buffer.data + c.buffer.size); }
    void input(const Bytes &b) { xd_setp(&c, b.data(), b.size()); }
    ASN1Buffer &buf() { return c.buffer; }
    int status() const { return c.errInfo.status; }
};

TEST(Asn1Runtime, LengthFormsRoundTrip) {
    struct Case {
        int length;
        const char *header;
    };
    const Case cases[] = {
        {0, "04 00"},         {127, "04 7f"},         {128, "04 81 80"},         {255, "04 81 ff"},
        {256, "04 82 01 00"}, {65535, "04 82 ff ff"}, {65536, "04 83 01 00 00"},
    };
    for (const Case &k : cases) {
        Ctxt c;
        c.encodeInto();
        Bytes contents(static_cast<size_t>(k.length), 0x5a);
        ASSERT_EQ(xe_memcpy(&c, contents.data(), contents.size()), k.length);
        Bytes header = FromHex(k.header);
        EXPECT_EQ(xe_tag_len(&c, ASN1UNIV_OCTSTR, k.length), static_cast<int>(header.size()) + k.length);
        Bytes all = c.written();
        EXPECT_EQ(Bytes(all.begin(), all.begin() + static_cast<long>(header.size())), header) << k.length;

        Ctxt d;
        d.input(all);
        const ASN1OCTET *data = nullptr;
        ASN1UINT n = 0;
        EXPECT_EQ(xd_octstr(&d, &data, &n, ASN1EXPL, 0), 0);
        EXPECT_EQ(n, static_cast<ASN1UINT>(k.length));
        EXPECT_EQ(d.buf().byteIndex, all.size());
    }
}

TEST(Asn1Runtime, HighTagNumbers) {
    struct Case {
        ASN1TagType tag;
        const char *octets;
    };
    const Case cases[] = {
        {ASN1TAG_CONTEXT | 30, "9e 00"},
        {ASN1TAG_CONTEXT | 31, "9f 1f 00"},
        {ASN1TAG_CONTEXT | 127, "9f 7f 00"},
        {ASN1TAG_CONTEXT | 128, "9f 81 00 00"},
        {ASN1TAG_APPLICATION | ASN1TAG_CONSTRUCTED | 16384, "7f 81 80 00 00"},
        {ASN1TAG_PRIVATE | ASN1TAG_NUMBER_MASK, "df 81 ff ff ff 7f 00"},
    };
    for (const Case &k : cases) {
        Ctxt c;
        c.encodeInto();
        ASSERT_GT(xe_tag_len(&c, k.tag, 0), 0);
        EXPECT_EQ(c.written(), FromHex(k.octets)) << std::hex << k.tag;
        Ctxt d;
        Bytes in = FromHex(k.octets);
        d.input(in);
        ASN1TagType tag = 0;
        int len = -1;
        EXPECT_EQ(xd_tag_len(&d, &tag, &len, XM_ADVANCE), 0);
        EXPECT_EQ(tag, k.tag);
        EXPECT_EQ(len, 0);
    }
    Ctxt d;
    Bytes tooBig = FromHex("9f 82 80 80 80 80 00 00");
    d.input(tooBig);
    ASN1TagType tag;
    int len;
    EXPECT_EQ(xd_tag_len(&d, &tag, &len, XM_ADVANCE), ASN1_ERR_BAD_TAG);
}

enum class Kind { Integer, Unsigned, Uint16, OctStr, BitStr, ObjId, Boolean, Null, TagLen, OpenType };

int decodeOne(ASN1CTXT *c, Kind kind) {
    ASN1INT i;
    ASN1UINT u;
    ASN1USINT s;
    ASN1BOOL b;
    ASN1OBJID oid;
    const ASN1OCTET *data;
    ASN1UINT n;
    ASN1TagType tag;
    int len;
    switch (kind) {
    case Kind::Integer:
        return xd_integer(c, &i, ASN1EXPL, 0);
    case Kind::Unsigned:
        return xd_unsigned(c, &u, ASN1EXPL, 0);
    case Kind::Uint16:
        return xd_uint16(c, &s, ASN1EXPL, 0);
    case Kind::OctStr:
        return xd_octstr(c, &data, &n, ASN1EXPL, 0);
    case Kind::BitStr:
        return xd_bitstr(c, &data, &n, ASN1EXPL, 0);
    case Kind::ObjId:
        return xd_objid(c, &oid, ASN1EXPL, 0);
    case Kind::Boolean:
        return xd_boolean(c, &b, ASN1EXPL, 0);
    case Kind::Null:
        return xd_null(c, ASN1EXPL);
    case Kind::TagLen:
        return xd_tag_len(c, &tag, &len, XM_ADVANCE);
    case Kind::OpenType:
        return xd_OpenType(c, &data, &n);
    }
    return 0;
}

TEST(Asn1Runtime, MalformedInputStatuses) {
    struct Case {
        Kind kind;
        const char *in;
        int status;
    };
    const Case cases[] = {
        // truncation
        {Kind::TagLen, "02", ASN1_ERR_END_OF_DATA},
        {Kind::Integer, "02 02 01", ASN1_ERR_END_OF_DATA},
        {Kind::TagLen, "30 82 01", ASN1_ERR_END_OF_DATA},
        {Kind::OctStr, "04 05 00 00", ASN1_ERR_END_OF_DATA},
        {Kind::TagLen, "9f 81", ASN1_ERR_END_OF_DATA},
        {Kind::OpenType, "30 05 02 01", ASN1_ERR_BAD_ELEMENT},
        {Kind::OpenType, "30 80 02 01 01", ASN1_ERR_BAD_ELEMENT},
        {Kind::OpenType, "00 00", ASN1_ERR_BAD_ELEMENT},
        // indefinite length on a primitive, impossible lengths
        {Kind::OctStr, "04 80 41 00 00", ASN1_ERR_BAD_LENGTH},
        {Kind::Integer, "02 80 01 00 00", ASN1_ERR_BAD_LENGTH},
        {Kind::TagLen, "04 80 00 00", ASN1_ERR_BAD_LENGTH},
        {Kind::TagLen, "30 85 01 00 00 00 00", ASN1_ERR_BAD_LENGTH},
        {Kind::Integer, "02 00", ASN1_ERR_BAD_LENGTH},
        {Kind::Boolean, "01 02 00 00", ASN1_ERR_BAD_LENGTH},
        {Kind::Null, "05 01 00", ASN1_ERR_BAD_LENGTH},
        {Kind::BitStr, "03 01 01", ASN1_ERR_BAD_LENGTH},
        {Kind::BitStr, "03 02 08 00", ASN1_ERR_BAD_ELEMENT},  // more than 7 unused bits
        // oversized integers
        {Kind::Integer, "02 05 01 00 00 00 00", ASN1_ERR_INT_TOO_BIG},
        {Kind::Unsigned, "02 06 00 ff ff ff ff ff", ASN1_ERR_INT_TOO_BIG},
        {Kind::Unsigned, "02 05 01 00 00 00 00", ASN1_ERR_INT_TOO_BIG},  // five octets, the first not zero
        {Kind::Uint16, "02 03 01 00 00", ASN1_ERR_INT_TOO_BIG},
        // wrong tag
        {Kind::Integer, "04 01 00", ASN1_ERR_TAG_MISMATCH},
        {Kind::OctStr, "24 03 04 01 00", ASN1_ERR_TAG_MISMATCH},
        // object identifiers that cannot be held
        {Kind::ObjId, "06 00", ASN1_ERR_BAD_OBJID},
        {Kind::ObjId, "06 02 2a 86", ASN1_ERR_BAD_OBJID},
        {Kind::ObjId, "06 03 2a 80 01", ASN1_ERR_BAD_OBJID},
        {Kind::ObjId, "06 06 2a 90 80 80 80 00", ASN1_ERR_BAD_OBJID},
    };
    for (const Case &k : cases) {
        Ctxt c;
        Bytes in = FromHex(k.in);
        c.input(in);
        EXPECT_EQ(decodeOne(&c, k.kind), k.status) << k.in;
        EXPECT_EQ(c.status(), k.status) << k.in;
    }
}

TEST(Asn1Runtime, IntegersDecodeAtTheirWidth) {
    struct Case {
        const char *in;
        int64_t value;
        Kind kind;
    };
    const Case cases[] = {
        {"02 01 00", 0, Kind::Integer},
        {"02 01 ff", -1, Kind::Integer},
        {"02 04 80 00 00 00", INT32_MIN, Kind::Integer},
        {"02 05 00 ff ff ff ff", 0xffffffffll, Kind::Unsigned},
        {"02 03 00 ff ff", 0xffff, Kind::Uint16},
    };
    for (const Case &k : cases) {
        Ctxt c;
        Bytes in = FromHex(k.in);
        c.input(in);
        int64_t got = 0;
        if (k.kind == Kind::Integer) {
            ASN1INT v;
            ASSERT_EQ(xd_integer(&c, &v, ASN1EXPL, 0), 0);
            got = v;
        }
        if (k.kind == Kind::Unsigned) {
            ASN1UINT v;
            ASSERT_EQ(xd_unsigned(&c, &v, ASN1EXPL, 0), 0);
            got = v;
        }
        if (k.kind == Kind::Uint16) {
            ASN1USINT v;
            ASSERT_EQ(xd_uint16(&c, &v, ASN1EXPL, 0), 0);
            got = v;
        }
        EXPECT_EQ(got, k.value) << k.in;
        // and back, minimal
        Ctxt e;
        e.encodeInto();
        if (k.kind == Kind::Integer) {
            ASN1INT v = static_cast<ASN1INT>(k.value);
            xe_integer(&e, &v, ASN1EXPL);
        }
        if (k.kind == Kind::Unsigned) {
            ASN1UINT v = static_cast<ASN1UINT>(k.value);
            xe_unsigned(&e, &v, ASN1EXPL);
        }
        if (k.kind == Kind::Uint16) {
            ASN1USINT v = static_cast<ASN1USINT>(k.value);
            xe_uint16(&e, &v, ASN1EXPL);
        }
        EXPECT_EQ(e.written(), in) << k.in;
    }
}

TEST(Asn1Runtime, BigIntegerText) {
    struct Case {
        const char *der;
        const char *text;
    };
    const Case decodes[] = {
        {"02 01 00", "0x0"},        {"02 02 00 80", "0x080"}, {"02 01 80", "0x80"},          {"02 02 01 23", "0x0123"},
        {"02 03 00 00 7f", "0x7f"}, {"02 02 00 00", "0x0"},   {"02 03 00 ff 01", "0x0ff01"},
    };
    for (const Case &k : decodes) {
        Ctxt c;
        Bytes in = FromHex(k.der);
        c.input(in);
        const char *text = nullptr;
        ASSERT_EQ(xd_bigint(&c, &text, ASN1EXPL, 0), 0);
        EXPECT_STREQ(text, k.text);
    }
    const Case encodes[] = {
        {"02 01 00", "0x0"},      {"02 02 00 80", "0x080"}, {"02 01 80", "0x80"},     {"02 02 01 23", "0x0123"},
        {"02 01 7f", "0x00007f"}, {"02 01 80", "0xff80"},   {"02 02 01 23", "0X123"}, {"02 01 00", "0x"},
    };
    for (const Case &k : encodes) {
        Ctxt c;
        c.encodeInto();
        EXPECT_GT(xe_bigint(&c, k.text, ASN1EXPL), 0);
        EXPECT_EQ(c.written(), FromHex(k.der)) << k.text;
    }
    for (const char *bad : {"123", "0x12g"}) {
        Ctxt c;
        c.encodeInto();
        EXPECT_EQ(xe_bigint(&c, bad, ASN1EXPL), ASN1_ERR_BAD_VALUE) << bad;
    }
    for (const char *unset : {static_cast<const char *>(nullptr), ""}) {
        Ctxt c;
        c.encodeInto();
        EXPECT_EQ(xe_bigint(&c, unset, ASN1EXPL), ASN1_ERR_BAD_ELEMENT);
    }
}

TEST(Asn1Runtime, BigIntegerTextsCompareByValue) {
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"1", "0x01", 0},     {"0x0001", "1", 0},
        {"1", "0x1", 0},      {"2", "1", 1},
        {"0xff", "-1", 0},  // the decoder's text is two's complement
        {"0x0ff", "255", 0},  {"0x80", "-128", 0},
        {"-5", "3", -1},      {"-3", "-5", 1},
        {"0", "-0", 0},       {"0x", "0", 0},
        {"0x0100", "255", 1}, {"123456789012345678901234567890", "0x018ee90ff6c373e0ee4e3f0ad2", 0},
        {"12x", "12x", 0},  // no number: equal only to itself
        {"12x", "12", -1},    {"", "0", -1},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(rtBigIntStrCompare(k.a, k.b), k.want) << k.a << " " << k.b;
        EXPECT_EQ(rtBigIntStrCompare(k.b, k.a), -k.want) << k.b << " " << k.a;
    }
    EXPECT_EQ(rtBigIntStrCompare(nullptr, "1"), -1);
}

TEST(Asn1Runtime, SegmentedOctetStringsAreJoined) {
    struct Case {
        const char *der;
        int status;
        const char *joined;
    } cases[] = {
        {"04 02 61 62", 0, "ab"},
        {"24 80 04 01 61 04 02 62 63 00 00", 0, "abc"},  // indefinite, as streamed messages write it
        {"24 0A 04 01 61 24 03 04 01 62 04 00", 0, "ab"},  // nested and empty segments
        {"24 80 00 00", 0, ""},
        {"24 80 04 01 61 02 01 00 00 00", ASN1_ERR_TAG_MISMATCH, nullptr},  // a segment of another type
        {"24 80 04 80 61 00 00 00 00", ASN1_ERR_BAD_LENGTH, nullptr},  // a primitive segment of indefinite length
        {"24 03 04 02 61 62", ASN1_ERR_BAD_LENGTH, nullptr},  // a segment running past the string
        {"24 80 04 01 61", ASN1_ERR_END_OF_DATA, nullptr},  // no end-of-contents
        {"02 01 00", ASN1_ERR_TAG_MISMATCH, nullptr},
    };
    for (const Case &k : cases) {
        Ctxt c;
        Bytes in = FromHex(k.der);
        c.input(in);
        const ASN1OCTET *data = nullptr;
        ASN1UINT n = 99;
        EXPECT_EQ(xd_octstrJoin(&c, &data, &n, ASN1EXPL, 0), k.status) << k.der;
        if (k.joined) {
            EXPECT_EQ(std::string(data ? reinterpret_cast<const char *>(data) : "", n), k.joined) << k.der;
            EXPECT_EQ(c.buf().byteIndex, in.size()) << k.der;
        } else {
            EXPECT_EQ(c.buf().byteIndex, 0u) << "the cursor stays at the string: " << k.der;
        }
    }
    // Segments nested past the context's bound of nesting.
    Bytes deep;
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x24, 0x80});
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x00, 0x00});
    Ctxt c;
    c.input(deep);
    const ASN1OCTET *data = nullptr;
    ASN1UINT n = 0;
    EXPECT_EQ(xd_octstrJoin(&c, &data, &n, ASN1EXPL, 0), ASN1_ERR_TOO_DEEP);
    EXPECT_EQ(c.c.depth, 0u);
}

TEST(Asn1Runtime, ObjectIdentifiers) {
    struct Case {
        const char *dotted;
        const char *der;
    };
    const Case cases[] = {
        {"2.100.3", "06 03 81 34 03"},
        {"1.2.840.10045.2.1", "06 07 2a 86 48 ce 3d 02 01"},
        {"1.3.132.0.34", "06 05 2b 81 04 00 22"},
        {"0.39", "06 01 27"},
        {"2.999.4294967295", "06 07 88 37 8f ff ff ff 7f"},
    };
    for (const Case &k : cases) {
        ASN1OBJID oid;
        ASSERT_EQ(rtStrToOid(k.dotted, &oid), 0) << k.dotted;
        Ctxt c;
        c.encodeInto();
        EXPECT_GT(xe_objid(&c, &oid, ASN1EXPL), 0);
        EXPECT_EQ(c.written(), FromHex(k.der)) << k.dotted;
        Ctxt d;
        Bytes in = FromHex(k.der);
        d.input(in);
        ASN1OBJID back{};
        ASSERT_EQ(xd_objid(&d, &back, ASN1EXPL, 0), 0);
        EXPECT_TRUE(rtOidEqual(&oid, &back)) << k.dotted;
        // and back to the same text, in a buffer of exactly its size and not one less
        std::vector<char> text(strlen(k.dotted) + 1);
        EXPECT_STREQ(rtOidToStr(back.numids, back.subid, text.data(), text.size()), k.dotted);
        EXPECT_EQ(rtOidToStr(back.numids, back.subid, text.data(), text.size() - 1), nullptr);
    }
    for (const char *bad : {"", "1", "1..2", "1.2.", "1.x", "1.4294967296"}) {
        ASN1OBJID oid;
        EXPECT_EQ(rtStrToOid(bad, &oid), ASN1_ERR_BAD_OBJID) << bad;
    }
    // 128 arcs fit, 129 do not
    for (int arcs : {128, 129}) {
        Bytes der = {0x06, 0x81, static_cast<ASN1OCTET>(arcs - 1), 0x2a};
        der.insert(der.end(), static_cast<size_t>(arcs - 2), 0x01);
        Ctxt d;
        d.input(der);
        ASN1OBJID oid;
        EXPECT_EQ(xd_objid(&d, &oid, ASN1EXPL, 0), arcs == 128 ? 0 : ASN1_ERR_BAD_OBJID);
    }
    ASN1OBJID bad{};
    bad.numids = 2;
    bad.subid[0] = 1;
    bad.subid[1] = 40;
    Ctxt c;
    c.encodeInto();
    EXPECT_EQ(xe_objid(&c, &bad, ASN1EXPL), ASN1_ERR_BAD_OBJID);
}

TEST(Asn1Runtime, SetOfSortPutsPrefixFirst) {
    Ctxt c;
    c.encodeInto();
    Asn1RTSList list;
    rtSListInitEx(&c, &list);
    for (const char *element : {"42", "41 42", "41", "04 02 00 01", "04 01 ff"}) {
        Bytes b = FromHex(element);
        ASSERT_EQ(xe_recordElement(&c, &list, xe_memcpy(&c, b.data(), b.size())), static_cast<int>(b.size()));
    }
    EXPECT_EQ(xe_derCanonicalSort(&c, &list), 11);
    EXPECT_EQ(c.written(), FromHex("04 01 ff 04 02 00 01 41 41 42 42"));
}

TEST(Asn1Runtime, BufferGrowsPastItsFirstSize) {
    Ctxt c;
    c.encodeInto();
    Asn1RTSList list;
    rtSListInitEx(&c, &list);
    Bytes big(40000, 0x33), small = FromHex("11 22");
    ASSERT_GT(xe_recordElement(&c, &list, xe_octstr(&c, big.data(), static_cast<ASN1UINT>(big.size()), ASN1EXPL)), 0);
    ASSERT_GT(xe_recordElement(&c, &list, xe_octstr(&c, small.data(), 2, ASN1EXPL)), 0);
    int total = xe_derCanonicalSort(&c, &list);
    ASSERT_EQ(total, 4 + 40000 + 4);
    ASSERT_GT(xe_tag_len(&c, ASN1TAG_SET, total), 0);
    Bytes out = c.written();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), FromHex("31 82 9c 48 04 02 11 22 04 82 9c 40"));
    EXPECT_EQ(out.back(), 0x33);
    EXPECT_EQ(xe_getp(&c), c.buf().data + c.buf().byteIndex);

    ASN1OCTET fixed[4];
    Ctxt f;
    xe_setp(&f, fixed, sizeof fixed);
    EXPECT_EQ(xe_octstr(&f, big.data(), 3, ASN1EXPL), ASN1_ERR_BUFFER_FULL);
}

TEST(Asn1Runtime, StructureContentsDefiniteAndIndefinite) {
    // SEQUENCE { SEQUENCE { INTEGER 5 } } with nested indefinite lengths, then a trailing octet
    Bytes in = FromHex("30 80 30 80 02 01 05 00 00 00 00 ff");
    Ctxt c;
    c.input(in);
    ASN1CCB outer, inner;
    ASSERT_EQ(xd_beginContents(&c, &outer, ASN1UNIV_SEQUENCE, ASN1EXPL, 0), 0);
    ASSERT_EQ(xd_more(&c, &outer), 1);
    ASSERT_EQ(xd_beginContents(&c, &inner, ASN1UNIV_SEQUENCE, ASN1EXPL, 0), 0);
    ASN1INT v = 0;
    ASSERT_EQ(xd_integer(&c, &v, ASN1EXPL, 0), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(xd_more(&c, &inner), 0);
    ASSERT_EQ(xd_endContents(&c, &inner), 0);
    EXPECT_EQ(xd_more(&c, &outer), 0);
    ASSERT_EQ(xd_endContents(&c, &outer), 0);
    EXPECT_EQ(c.buf().byteIndex, in.size() - 1);

    // a primitive identifier with the SEQUENCE number is matched; an element overrunning its container is
    // not, and within a depth guard the rest of the message comes back when the structure is left
    Bytes prim = FromHex("10 03 02 02 01 05");
    Ctxt p;
    p.input(prim);
    {
        ASN1DepthGuard guard(&p);
        ASSERT_EQ(xd_beginContents(&p, &outer, ASN1UNIV_SEQUENCE, ASN1EXPL, 0), 0);
        EXPECT_EQ(p.buf().size, 5u);
        EXPECT_EQ(xd_integer(&p, &v, ASN1EXPL, 0), ASN1_ERR_END_OF_DATA);
    }
    EXPECT_EQ(p.buf().size, prim.size());

    int count = 0;
    Bytes list = FromHex("02 01 01 30 80 02 01 02 00 00 04 00");
    Ctxt l;
    l.input(list);
    ASSERT_EQ(xd_count(&l, static_cast<int>(list.size()), &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(l.buf().byteIndex, 0u);
}

TEST(Asn1Runtime, NestingDepthIsBounded) {
    Bytes deep;
    for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x30, 0x80});
    for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x00, 0x00});
    Ctxt c;
    c.input(deep);
    const ASN1OCTET *data;
    ASN1UINT n;
    EXPECT_EQ(xd_OpenType(&c, &data, &n), ASN1_ERR_TOO_DEEP);
    EXPECT_EQ(c.c.depth, 0u);
    c.c.maxDepth = 1000;
    c.input(deep);
    rtErrReset(&c.c.errInfo);
    EXPECT_EQ(xd_OpenType(&c, &data, &n), 0);
    EXPECT_EQ(n, deep.size());
}

TEST(Asn1Runtime, ErrorRecordKeepsTheFirstStatus) {
    Ctxt c;
    EXPECT_EQ(rtErrConstraint(&c, "pvalue->numocts", 7), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(rtErrFail(&c, ASN1_ERR_MISSING), ASN1_ERR_MISSING);
    EXPECT_EQ(c.status(), ASN1_ERR_CONSTRAINT);
    ASSERT_EQ(c.c.errInfo.parmcnt, 2u);
    EXPECT_STREQ(c.c.errInfo.parms[0].text, "pvalue->numocts");
    EXPECT_EQ(c.c.errInfo.parms[1].intValue, 7);
    EXPECT_EQ(rtErrAddStrParm(&c.c.errInfo, "later"), 0);
    rtErrReset(&c.c.errInfo);
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.c.errInfo.parmcnt, 0u);
}

TEST(Asn1Runtime, HeapLimitFailsAllocationsAndCopies) {
    Ctxt c;
    rtMemHeapSetLimit(&c, 1);
    EXPECT_EQ(rtMemHeapAlloc(&c, 8), nullptr);
    const char *dst = "untouched";
    EXPECT_EQ(rtCopyCharStr(&c, "text", &dst), ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(c.status(), ASN1_ERR_NO_MEMORY);
    Bytes in = FromHex("04 02 01 02");
    c.input(in);
    const ASN1OCTET *data;
    ASN1UINT n;
    EXPECT_EQ(xd_octstr(&c, &data, &n, ASN1EXPL, 0), ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(rtDListNewNode(&c, 16), nullptr);

    Ctxt d;
    void *a = rtMemHeapAllocZ(&d, 40);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(rtMemHeapCheckPtr(&d, a));
    int local;
    EXPECT_FALSE(rtMemHeapCheckPtr(&d, &local));
    rtMemHeapFreePtr(&d, &local);  // not a block: left alone
    rtMemHeapFreePtr(&d, a);
    EXPECT_FALSE(rtMemHeapCheckPtr(&d, a));
}

// A block given back early is wiped: the next block takes its place and finds none of the secret.
TEST(Asn1Runtime, BlockGivenBackIsWiped) {
    Ctxt c;
    unsigned char *secret = static_cast<unsigned char *>(rtMemHeapAlloc(&c, 32));
    ASSERT_NE(secret, nullptr);
    memset(secret, 0xA5, 32);
    rtMemHeapFreePtr(&c, secret);
    unsigned char *next = static_cast<unsigned char *>(rtMemHeapAlloc(&c, 32));
    ASSERT_EQ(next, secret);
    EXPECT_EQ(Bytes(next, next + 32), Bytes(32, 0));
}

// The encode buffer wipes what it outgrows, and a released heap hands back every chunk wiped.
TEST(Asn1Runtime, OutgrownBufferAndReleasedHeapAreWiped) {
    struct Scan {
        size_t chunks = 0;
        bool secretSeen = false;
    } scan;
    const std::vector<ASN1OCTET> secret(10000, 0xA5);
    {
        Ctxt c;
        ASSERT_EQ(xe_setp(&c.c, nullptr, 0), 0);
        ASSERT_EQ(xe_octstr(&c.c, secret.data(), static_cast<ASN1UINT>(secret.size()), ASN1EXPL), 10004);
        const ASN1OCTET *outgrown = xe_getp(&c.c);
        ASSERT_EQ(xe_octstr(&c.c, secret.data(), static_cast<ASN1UINT>(secret.size()), ASN1EXPL), 10004);
        ASSERT_NE(xe_getp(&c.c) + 10004, outgrown);  // the buffer grew into new storage
        ASSERT_TRUE(rtMemHeapCheckPtr(&c.c, outgrown));  // the old one is still the heap's, wiped
        EXPECT_EQ(std::vector<ASN1OCTET>(outgrown, outgrown + 10004), std::vector<ASN1OCTET>(10004, 0));
        rtMemHeapSetReleaseHook(
            [](const void *data, size_t size, void *arg) {
                auto *s = static_cast<Scan *>(arg);
                ++s->chunks;
                const auto *p = static_cast<const ASN1OCTET *>(data);
                for (size_t i = 0; i + 16 <= size && !s->secretSeen; ++i)
                    s->secretSeen = p[i] == 0xA5 && memcmp(p + i, p + i + 1, 15) == 0;
            },
            &scan);
    }
    rtMemHeapSetReleaseHook(nullptr, nullptr);
    EXPECT_GE(scan.chunks, 2u);
    EXPECT_FALSE(scan.secretSeen);
}

// A new heap, also one shared by a second context, has the default limit; a context may set another.
TEST(Asn1Runtime, HeapHasADefaultLimit) {
    Ctxt c;
    EXPECT_EQ(rtMemHeapAlloc(&c, ASN_K_HEAPLIMIT), nullptr);
    ASN1CTXT sharing;
    ASSERT_EQ(rtInitContext(&sharing, &c.c), 0);
    EXPECT_EQ(rtMemHeapAlloc(&sharing, ASN_K_HEAPLIMIT), nullptr);
    rtMemHeapSetLimit(&sharing, 64u << 10);
    EXPECT_NE(rtMemHeapAlloc(&c, 32u << 10), nullptr);
    EXPECT_EQ(rtMemHeapAlloc(&c, 32u << 10), nullptr);
    rtFreeContext(&sharing);
    EXPECT_NE(rtMemHeapAlloc(&c, 16), nullptr);
}

TEST(Asn1Runtime, CopiesShareNothing) {
    Ctxt c;
    const ASN1OCTET octets[] = {1, 2, 3};
    ASN1DynOctStr src{3, octets}, dst{};
    ASSERT_EQ(rtCopyDynOctStr(&c, &src, &dst), 0);
    EXPECT_NE(dst.data, src.data);
    EXPECT_EQ(0, memcmp(dst.data, octets, 3));
    ASN1DynBitStr bits{12, octets}, bitsCopy{};
    ASSERT_EQ(rtCopyDynBitStr(&c, &bits, &bitsCopy), 0);
    EXPECT_EQ(bitsCopy.numbits, 12u);
    EXPECT_TRUE(rtMemHeapCheckPtr(&c, bitsCopy.data));
    ASN1DynOctStr empty{0, nullptr}, emptyCopy{5, octets};
    ASSERT_EQ(rtCopyDynOctStr(&c, &empty, &emptyCopy), 0);
    EXPECT_EQ(emptyCopy.data, nullptr);
    ASN116BITCHAR units[] = {0x41, 0x0416};
    Asn116BitCharString bmp{2, units}, bmpCopy{};
    ASSERT_EQ(rtCopy16BitCharStr(&c, &bmp, &bmpCopy), 0);
    EXPECT_NE(bmpCopy.data, units);
    EXPECT_EQ(bmpCopy.data[1], 0x0416);

    Asn1RTDList ext, extCopy;
    rtDListInit(&ext);
    ASN1OpenType ot{3, octets};
    ASSERT_NE(rtDListAppend(&c, &ext, &ot), nullptr);
    ASSERT_EQ(rtCopyOpenTypeExt(&c, &ext, &extCopy), 0);
    ASSERT_EQ(extCopy.count, 1u);
    auto *copied = static_cast<ASN1OpenType *>(extCopy.head->data);
    EXPECT_NE(copied->data, octets);
    EXPECT_EQ(copied->numocts, 3u);
}

TEST(Asn1Runtime, Utf8LengthNeverReadsPastTheEnd) {
    struct Case {
        const char *text;
        int len;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xc3\xa9t\xc3\xa9", 3},
        {"\xe2\x82\xac", 1},
        {"\xf0\x9f\x98\x80", 1},
        {"\xc3", ASN1_ERR_BAD_UTF8},
        {"\xe2\x82", ASN1_ERR_BAD_UTF8},
        {"\xf0\x9f\x98", ASN1_ERR_BAD_UTF8},
        {"\xc0\x80", ASN1_ERR_BAD_UTF8},
        {"\xed\xa0\x80", ASN1_ERR_BAD_UTF8},
        {"\xff", ASN1_ERR_BAD_UTF8},
        {"\x80", ASN1_ERR_BAD_UTF8},
    };
    for (const Case &k : cases) {
        // exact-size heap copies so that a read past the NUL is caught under ASan
        std::string s(k.text);
        std::vector<char> exact(s.begin(), s.end());
        exact.push_back('\0');
        EXPECT_EQ(rtUTF8Len(exact.data()), k.len) << s;
    }
}

TEST(Asn1Runtime, BitHelpers) {
    ASN1OCTET bits[2] = {0, 0};
    EXPECT_EQ(rtSetBit(bits, 12, 0), 0);
    EXPECT_EQ(rtSetBit(bits, 12, 9), 0);
    EXPECT_EQ(rtSetBit(bits, 12, 9), 1);
    EXPECT_EQ(bits[0], 0x80);
    EXPECT_EQ(bits[1], 0x40);
    EXPECT_EQ(rtTestBit(bits, 12, 9), 1);
    EXPECT_EQ(rtClearBit(bits, 12, 9), 1);
    EXPECT_EQ(rtTestBit(bits, 12, 9), 0);
    EXPECT_EQ(rtSetBit(bits, 12, 12), -1);

    Ctxt c;
    c.encodeInto();
    const ASN1OCTET value[] = {0xff, 0xff};
    ASSERT_EQ(xe_bitstr(&c, value, 12, ASN1EXPL), 5);
    EXPECT_EQ(c.written(), FromHex("03 03 04 ff f0"));
    Ctxt d;
    Bytes in = c.written();
    d.input(in);
    ASN1OCTET fixed[1];
    ASN1UINT numbits = 8;
    EXPECT_EQ(xd_bitstr_s(&d, fixed, &numbits, ASN1EXPL, 0), ASN1_ERR_STRING_OVERFLOW);
}

TEST(Asn1Runtime, CharacterStrings) {
    Ctxt c;
    c.encodeInto();
    ASN116BITCHAR units[] = {0x0416, 0x0041};
    Asn116BitCharString bmp{2, units};
    ASSERT_EQ(xe_16BitCharStr(&c, &bmp, ASN1EXPL, ASN1UNIV_BMPSTR), 6);
    ASSERT_EQ(xe_charstr(&c, "hi", ASN1EXPL, ASN1UNIV_IA5STR), 4);
    Bytes out = c.written();
    EXPECT_EQ(out, FromHex("16 02 68 69 1e 04 04 16 00 41"));
    Ctxt d;
    d.input(out);
    const char *text;
    Asn116BitCharString back{};
    ASSERT_EQ(xd_charstr(&d, &text, ASN1EXPL, ASN1UNIV_IA5STR, 0), 0);
    EXPECT_STREQ(text, "hi");
    ASSERT_EQ(xd_16BitCharStr(&d, &back, ASN1EXPL, ASN1UNIV_BMPSTR, 0), 0);
    ASSERT_EQ(back.nchars, 2u);
    EXPECT_EQ(back.data[0], 0x0416);
}

TEST(Asn1Runtime, GeneralizedTimesAreMadeAndTakenApartWithTheirCalendarChecks) {
    Ctxt c;
    const ASN1DateTime leap{2024, 2, 29, 23, 59, 59, 0, 0, 1, 0};
    const char *text = nullptr;
    ASSERT_EQ(rtMakeGeneralizedTime(&c, &leap, &text), 0);
    EXPECT_STREQ(text, "20240229235959Z");
    ASN1DateTime bad = leap;
    bad.year = 2023;
    EXPECT_EQ(rtMakeGeneralizedTime(&c, &bad, &text), ASN1_ERR_BAD_VALUE);

    struct Case {
        const char *text;
        int status, month = 0, day = 0, second = 0, fraction = 0;
    } cases[] = {
        {"20240229235959Z", 0, 2, 29, 59, 0},       {"20230615101112.25+0300", 0, 6, 15, 12, 25},
        {"2023061510Z", 0, 6, 15, 0, 0},            {"20230229000000Z", ASN1_ERR_BAD_VALUE},
        {"20231301000000Z", ASN1_ERR_BAD_VALUE},    {"20230431000000Z", ASN1_ERR_BAD_VALUE},
        {"2023O615101112Z", ASN1_ERR_BAD_VALUE},    {"20230615101112Zjunk", ASN1_ERR_BAD_VALUE},
    };
    for (const Case &k : cases) {
        ASN1DateTime parts{};
        ASSERT_EQ(rtParseGeneralizedTime(nullptr, k.text, &parts), k.status) << k.text;
        if (k.status != 0) continue;
        EXPECT_EQ(parts.month, k.month) << k.text;
        EXPECT_EQ(parts.day, k.day) << k.text;
        EXPECT_EQ(parts.second, k.second) << k.text;
        EXPECT_EQ(parts.fraction, k.fraction) << k.text;
    }
}

TEST(Asn1Runtime, WideTextConversions) {
    Ctxt c;
    struct Case {
        const wchar_t *wide;
        const char *utf8;
    } cases[] = {{L"", ""},
                 {L"A", "41"},
                 {L"\u00e9", "c3 a9"},
                 {L"\u0416", "d0 96"},
                 {L"\u20ac", "e2 82 ac"},
                 {L"\U0001F600", "f0 9f 98 80"},
                 {L"a\u0416\U0001F600", "61 d0 96 f0 9f 98 80"}};
    for (const Case &k : cases) {
        const Bytes expected = FromHex(k.utf8);
        size_t size = 1;
        for (const wchar_t *p = k.wide; *p; ++p) size += static_cast<size_t>(rtUTF8CharSize(*p));
        EXPECT_EQ(size, expected.size() + 1);
        Bytes out(size);
        ASSERT_EQ(rtWCSToUTF8(&c, k.wide, out.data(), out.size()), static_cast<int>(expected.size()));
        EXPECT_EQ(Bytes(out.begin(), out.end() - 1), expected);
        EXPECT_EQ(out.back(), 0);
        std::vector<wchar_t> back(std::wcslen(k.wide) + 1);
        EXPECT_EQ(rtUTF8ToWCS(&c, out.data(), nullptr, 0), static_cast<int>(back.size() - 1));
        ASSERT_EQ(rtUTF8ToWCS(&c, out.data(), back.data(), back.size()), static_cast<int>(back.size() - 1));
        EXPECT_EQ(std::wstring(back.data()), k.wide);
    }
    // too little room, characters that are no scalar values, ill-formed UTF-8
    ASN1OCTET small[3];
    EXPECT_EQ(rtWCSToUTF8(&c, L"ab\u0416", small, sizeof small), ASN1_ERR_BUFFER_FULL);
    const wchar_t surrogate[] = {0xD800, 0};
    const wchar_t tooLarge[] = {static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(rtUTF8CharSize(surrogate[0]), 0);
    EXPECT_EQ(rtWCSToUTF8(&c, surrogate, small, sizeof small), ASN1_ERR_BAD_UTF8);
    EXPECT_EQ(rtWCSToUTF8(&c, tooLarge, small, sizeof small), ASN1_ERR_BAD_UTF8);
    for (const char *bad : {"c0 80", "ed a0 80", "e2 82", "f4 90 80 80", "80", "ff"}) {
        Bytes text = FromHex(bad);
        text.push_back(0);
        EXPECT_EQ(rtUTF8ToWCS(&c, text.data(), nullptr, 0), ASN1_ERR_BAD_UTF8) << bad;
    }
    wchar_t one[2];
    const ASN1OCTET two[] = {'a', 'b', 0};
    EXPECT_EQ(rtUTF8ToWCS(&c, two, one, 2), ASN1_ERR_BUFFER_FULL);

    Asn132BitCharString ucs{};
    ASSERT_EQ(rtWCSToUCSString(&c, L"a\U0001F600", &ucs), &ucs);
    ASSERT_EQ(ucs.nchars, 2u);
    EXPECT_EQ(ucs.data[1], 0x1F600u);
    wchar_t wide[3];
    EXPECT_EQ(rtUCSToWCSString(&ucs, wide, 2), nullptr);
    ASSERT_EQ(rtUCSToWCSString(&ucs, wide, 3), wide);
    EXPECT_EQ(std::wstring(wide), L"a\U0001F600");
}

}  // namespace
