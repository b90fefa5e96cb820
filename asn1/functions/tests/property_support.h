// Random values and equality for the generated round-trip tests, and the round trip itself.
#pragma once

#include "asn1rt/asn1rt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

struct Rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 11);
    }
    uint32_t below(uint64_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
};

struct Span {
    int64_t lo, hi;
};

// A value from one of the spans, with the edges of each span drawn often.
inline int64_t pick(Rng &r, std::initializer_list<Span> spans) {
    const Span &s = spans.begin()[r.below(spans.size())];
    uint64_t width = static_cast<uint64_t>(s.hi - s.lo);
    switch (r.below(4)) {
    case 0:
        return s.lo;
    case 1:
        return s.hi;
    default:
        return s.lo + static_cast<int64_t>((static_cast<uint64_t>(r.next()) << 32 | r.next()) %
                                           (width + 1 ? width + 1 : width));
    }
}

inline void rndOctets(Rng &r, ASN1UINT n, ASN1OCTET *out) {
    for (ASN1UINT i = 0; i < n; ++i) out[i] = static_cast<ASN1OCTET>(r.next());
}

inline const ASN1OCTET *rndOctetsOnHeap(ASN1CTXT *ctxt, Rng &r, ASN1UINT n) {
    if (n == 0) return nullptr;
    auto *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, n));
    rndOctets(r, n, p);
    return p;
}

// Bits with the unused bits of the last octet clear, as DER writes them.
inline void rndBits(Rng &r, ASN1UINT numbits, ASN1OCTET *out) {
    ASN1UINT n = (numbits + 7) / 8;
    rndOctets(r, n, out);
    if (numbits % 8) out[n - 1] &= static_cast<ASN1OCTET>(0xFF << (8 - numbits % 8));
}

inline const ASN1OCTET *rndBitsOnHeap(ASN1CTXT *ctxt, Rng &r, ASN1UINT numbits) {
    if (numbits == 0) return nullptr;
    auto *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, (numbits + 7) / 8));
    rndBits(r, numbits, p);
    return p;
}

// Text of nchars characters from the repertoire of the string type (multi-octet ones for UTF8String).
inline const char *rndText(ASN1CTXT *ctxt, Rng &r, size_t nchars, int univ) {
    static const char printable[] = "ABCXYZabcxyz0189 '()+,-./:=?";
    static const char numeric[] = "0123456789 ";
    static const char *wide[] = {"\xc3\xa9", "\xd0\x96", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string s;
    for (size_t i = 0; i < nchars; ++i) {
        if (univ == ASN1UNIV_UTF8STR && r.below(3) == 0)
            s += wide[r.below(4)];
        else if (univ == ASN1UNIV_NUMERICSTR)
            s += numeric[r.below(sizeof numeric - 1)];
        else
            s += printable[r.below(sizeof printable - 1)];
    }
    auto *p = static_cast<char *>(rtMemHeapAlloc(ctxt, s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Minimal two's-complement contents in the text the decoder writes.
inline const char *rndBigInt(ASN1CTXT *ctxt, Rng &r) {
    ASN1OCTET octets[40];
    size_t n = 1 + r.below(sizeof octets);
    rndOctets(r, static_cast<ASN1UINT>(n), octets);
    size_t first = 0;
    while (first + 1 < n && ((octets[first] == 0 && !(octets[first + 1] & 0x80)) ||
                             (octets[first] == 0xFF && (octets[first + 1] & 0x80))))
        ++first;
    return rtBigIntToText(ctxt, octets + first, n - first);
}

inline void rndOid(Rng &r, ASN1OBJID *oid) {
    oid->numids = 2 + r.below(12);
    oid->subid[0] = r.below(3);
    oid->subid[1] = oid->subid[0] < 2 ? r.below(40) : r.next();
    for (ASN1UINT i = 2; i < oid->numids; ++i) oid->subid[i] = r.below(2) ? r.below(200) : r.next();
}

template <class Str>
inline void rndWide(ASN1CTXT *ctxt, Rng &r, size_t n, Str *out) {
    out->nchars = static_cast<ASN1UINT>(n);
    out->data = nullptr;
    if (!n) return;
    out->data = static_cast<decltype(out->data)>(rtMemHeapAlloc(ctxt, n * sizeof(*out->data)));
    for (size_t i = 0; i < n; ++i)
        out->data[i] = static_cast<std::remove_reference_t<decltype(*out->data)>>(0x20 + r.below(0xD000));
}
inline void rnd16(ASN1CTXT *ctxt, Rng &r, size_t n, Asn116BitCharString *out) { rndWide(ctxt, r, n, out); }
inline void rnd32(ASN1CTXT *ctxt, Rng &r, size_t n, Asn132BitCharString *out) { rndWide(ctxt, r, n, out); }

// One complete element: an INTEGER, an OCTET STRING or a NULL.
inline void rndOpen(ASN1CTXT *ctxt, Rng &r, ASN1OpenType *out) {
    static const ASN1OCTET forms[][6] = {{0x02, 0x01, 0x05}, {0x04, 0x03, 0x01, 0x02, 0x03}, {0x05, 0x00}};
    static const ASN1UINT sizes[] = {3, 5, 2};
    unsigned k = r.below(3);
    auto *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, sizes[k]));
    memcpy(p, forms[k], sizes[k]);
    out->data = p;
    out->numocts = sizes[k];
}

inline bool eqText(const char *a, const char *b) { return (!a || !*a) ? (!b || !*b) : (b && strcmp(a, b) == 0); }

inline bool eqOctets(ASN1UINT na, const ASN1OCTET *a, ASN1UINT nb, const ASN1OCTET *b) {
    return na == nb && (na == 0 || memcmp(a, b, na) == 0);
}

inline bool eqBits(ASN1UINT na, const ASN1OCTET *a, ASN1UINT nb, const ASN1OCTET *b) {
    return eqOctets((na + 7) / 8, a, (nb + 7) / 8, b) && na == nb;
}

template <class Str>
inline bool eqWide(const Str &a, const Str &b) {
    return a.nchars == b.nchars && (a.nchars == 0 || memcmp(a.data, b.data, a.nchars * sizeof(*a.data)) == 0);
}

// A context that is released however the test ends.
struct OwnedContext {
    ASN1CTXT c;
    bool live = false;
    OwnedContext() { live = rtInitContext(&c) == 0; }
    ~OwnedContext() { release(); }
    void release() {
        if (live) rtFreeContext(&c);
        live = false;
    }
    OwnedContext(const OwnedContext &) = delete;
    OwnedContext &operator=(const OwnedContext &) = delete;
};

inline std::vector<ASN1OCTET> written(ASN1CTXT *c, int len) {
    return std::vector<ASN1OCTET>(xe_getp(c), xe_getp(c) + len);
}

// Random value -> encode -> decode equals and re-encodes to the same octets; a copy made into a
// third context still encodes the same once the other two contexts are gone (it shares nothing).
template <class T>
void roundTrip(const char *name, void (*rnd)(ASN1CTXT *, T *, Rng &, int), int (*enc)(ASN1CTXT *, T *, ASN1TagType),
               int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), void (*cpy)(ASN1CTXT *, T *, T *),
               bool (*eq)(const T *, const T *), Rng &r, int rounds = 16) {
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(testing::Message() << name << " round " << i);
        OwnedContext src, dc, cc;
        ASSERT_TRUE(src.live && dc.live && cc.live);
        T value{};
        rnd(&src.c, &value, r, 0);
        xe_setp(&src.c, nullptr, 0);
        int len = enc(&src.c, &value, ASN1EXPL);
        ASSERT_GT(len, 0) << "status " << src.c.errInfo.status;
        std::vector<ASN1OCTET> der = written(&src.c, len);

        xd_setp(&dc.c, der.data(), der.size());
        T back{};
        ASSERT_EQ(dec(&dc.c, &back, ASN1EXPL, 0), 0);
        EXPECT_EQ(dc.c.buffer.byteIndex, der.size());
        EXPECT_TRUE(eq(&value, &back));

        T copy{};
        if (cpy) {
            cpy(&cc.c, &back, &copy);
            cpy(&cc.c, &copy, &copy);
            EXPECT_EQ(cc.c.errInfo.status, 0);
        }
        src.release();
        xe_setp(&dc.c, nullptr, 0);
        int len2 = enc(&dc.c, &back, ASN1EXPL);
        ASSERT_EQ(len2, len);
        EXPECT_EQ(written(&dc.c, len2), der);
        dc.release();
        if (cpy) {
            xe_setp(&cc.c, nullptr, 0);
            int len3 = enc(&cc.c, &copy, ASN1EXPL);
            ASSERT_EQ(len3, len);
            EXPECT_EQ(written(&cc.c, len3), der);
        }
    }
}
