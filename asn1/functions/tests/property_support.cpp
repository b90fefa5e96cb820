// The compiled half of the generated round-trip tests: random contents, equality and the round trip.
#include "property_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

void rndOctets(Rng &r, ASN1UINT n, ASN1OCTET *out) {
    for (ASN1UINT i = 0; i < n; ++i) out[i] = static_cast<ASN1OCTET>(r.next());
}

const ASN1OCTET *rndOctetsOnHeap(ASN1CTXT *ctxt, Rng &r, ASN1UINT n) {
    if (n == 0) return nullptr;
    auto *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, n));
    rndOctets(r, n, p);
    return p;
}

void rndBits(Rng &r, ASN1UINT numbits, ASN1OCTET *out) {
    ASN1UINT n = (numbits + 7) / 8;
    rndOctets(r, n, out);
    if (numbits % 8) out[n - 1] &= static_cast<ASN1OCTET>(0xFF << (8 - numbits % 8));
}

const ASN1OCTET *rndBitsOnHeap(ASN1CTXT *ctxt, Rng &r, ASN1UINT numbits) {
    if (numbits == 0) return nullptr;
    auto *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, (numbits + 7) / 8));
    rndBits(r, numbits, p);
    return p;
}

const char *rndText(ASN1CTXT *ctxt, Rng &r, size_t nchars, int univ) {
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

const char *rndBigInt(ASN1CTXT *ctxt, Rng &r) {
    ASN1OCTET octets[40];
    size_t n = 1 + r.below(sizeof octets);
    rndOctets(r, static_cast<ASN1UINT>(n), octets);
    size_t first = 0;
    while (first + 1 < n && ((octets[first] == 0 && !(octets[first + 1] & 0x80)) ||
                             (octets[first] == 0xFF && (octets[first + 1] & 0x80))))
        ++first;
    return rtBigIntToText(ctxt, octets + first, n - first);
}

void rndOid(Rng &r, ASN1OBJID *oid) {
    oid->numids = 2 + r.below(12);
    oid->subid[0] = r.below(3);
    oid->subid[1] = oid->subid[0] < 2 ? r.below(40) : r.next();
    for (ASN1UINT i = 2; i < oid->numids; ++i) oid->subid[i] = r.below(2) ? r.below(200) : r.next();
}

namespace {

template <class Str>
void rndWide(ASN1CTXT *ctxt, Rng &r, size_t n, Str *out) {
    out->nchars = static_cast<ASN1UINT>(n);
    out->data = nullptr;
    if (!n) return;
    out->data = static_cast<decltype(out->data)>(rtMemHeapAlloc(ctxt, n * sizeof(*out->data)));
    for (size_t i = 0; i < n; ++i)
        out->data[i] = static_cast<std::remove_reference_t<decltype(*out->data)>>(0x20 + r.below(0xD000));
}

}  // namespace

void rnd16(ASN1CTXT *ctxt, Rng &r, size_t n, Asn116BitCharString *out) { rndWide(ctxt, r, n, out); }
void rnd32(ASN1CTXT *ctxt, Rng &r, size_t n, Asn132BitCharString *out) { rndWide(ctxt, r, n, out); }

void rndOpen(ASN1CTXT *ctxt, Rng &r, ASN1OpenType *out) {
    static const ASN1OCTET forms[][6] = {{0x02, 0x01, 0x05}, {0x04, 0x03, 0x01, 0x02, 0x03}, {0x05, 0x00}};
    static const ASN1UINT sizes[] = {3, 5, 2};
    unsigned k = r.below(3);
    auto *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, sizes[k]));
    memcpy(p, forms[k], sizes[k]);
    out->data = p;
    out->numocts = sizes[k];
}

bool eqText(const char *a, const char *b) { return (!a || !*a) ? (!b || !*b) : (b && strcmp(a, b) == 0); }

bool eqOctets(ASN1UINT na, const ASN1OCTET *a, ASN1UINT nb, const ASN1OCTET *b) {
    return na == nb && (na == 0 || memcmp(a, b, na) == 0);
}

bool eqBits(ASN1UINT na, const ASN1OCTET *a, ASN1UINT nb, const ASN1OCTET *b) {
    return eqOctets((na + 7) / 8, a, (nb + 7) / 8, b) && na == nb;
}

namespace {

class PropertyTest : public testing::Test {
public:
    explicit PropertyTest(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

}  // namespace

bool registerPropertyTest(const char *suite, const char *name, const char *file, int line, void (*body)()) {
    testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                          [body]() -> PropertyTest * { return new PropertyTest(body); });
    return true;
}

std::vector<ASN1OCTET> written(ASN1CTXT *c, int len) { return std::vector<ASN1OCTET>(xe_getp(c), xe_getp(c) + len); }

void runRoundTrip(const char *name, const RoundTripOps &ops, Rng &r, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(testing::Message() << name << " round " << i);
        ASN1ScopedContext src, dc, cc;
        ASSERT_TRUE(src.ready() && dc.ready() && cc.ready());
        HeldValue value(ops.value);
        ops.value.rnd(src.get(), value.p, r, 0);
        xe_setp(src.get(), nullptr, 0);
        int len = ops.enc(src.get(), value.p, ASN1EXPL);
        ASSERT_GT(len, 0) << "status " << src.get()->errInfo.status;
        std::vector<ASN1OCTET> der = written(src.get(), len);

        xd_setp(dc.get(), der.data(), der.size());
        HeldValue back(ops.value);
        ASSERT_EQ(ops.dec(dc.get(), back.p, ASN1EXPL, 0), 0);
        EXPECT_EQ(dc.get()->buffer.byteIndex, der.size());
        EXPECT_TRUE(ops.value.eq(value.p, back.p));

        HeldValue copy(ops.value);
        if (ops.cpy) {
            ops.cpy(cc.get(), back.p, copy.p);
            ops.cpy(cc.get(), copy.p, copy.p);
            EXPECT_EQ(cc.get()->errInfo.status, 0);
        }
        src.Release();
        xe_setp(dc.get(), nullptr, 0);
        int len2 = ops.enc(dc.get(), back.p, ASN1EXPL);
        ASSERT_EQ(len2, len);
        EXPECT_EQ(written(dc.get(), len2), der);
        dc.Release();
        if (ops.cpy) {
            xe_setp(cc.get(), nullptr, 0);
            int len3 = ops.enc(cc.get(), copy.p, ASN1EXPL);
            ASSERT_EQ(len3, len);
            EXPECT_EQ(written(cc.get(), len3), der);
        }
    }
}
