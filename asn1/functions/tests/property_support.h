// Random values and equality for the generated round-trip tests, and the round trip itself.
//
// The generated tests are many and large, so they include no GoogleTest: a type's round trip is one
// compiled routine (property_support.cpp) driven by a table of small functions over untyped values,
// and a module's test registers itself with GoogleTest through registerPropertyTest.
#pragma once

#include "asn1rt/asn1rt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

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

void rndOctets(Rng &r, ASN1UINT n, ASN1OCTET *out);
const ASN1OCTET *rndOctetsOnHeap(ASN1CTXT *ctxt, Rng &r, ASN1UINT n);
// Bits with the unused bits of the last octet clear, as DER writes them.
void rndBits(Rng &r, ASN1UINT numbits, ASN1OCTET *out);
const ASN1OCTET *rndBitsOnHeap(ASN1CTXT *ctxt, Rng &r, ASN1UINT numbits);
// Text of nchars characters from the repertoire of the string type (multi-octet ones for UTF8String).
const char *rndText(ASN1CTXT *ctxt, Rng &r, size_t nchars, int univ);
// Minimal two's-complement contents in the text the decoder writes.
const char *rndBigInt(ASN1CTXT *ctxt, Rng &r);
void rndOid(Rng &r, ASN1OBJID *oid);
void rnd16(ASN1CTXT *ctxt, Rng &r, size_t n, Asn116BitCharString *out);
void rnd32(ASN1CTXT *ctxt, Rng &r, size_t n, Asn132BitCharString *out);
// One complete element: an INTEGER, an OCTET STRING or a NULL.
void rndOpen(ASN1CTXT *ctxt, Rng &r, ASN1OpenType *out);

bool eqText(const char *a, const char *b);
bool eqOctets(ASN1UINT na, const ASN1OCTET *a, ASN1UINT nb, const ASN1OCTET *b);
bool eqBits(ASN1UINT na, const ASN1OCTET *a, ASN1UINT nb, const ASN1OCTET *b);

template <class Str>
inline bool eqWide(const Str &a, const Str &b) {
    return a.nchars == b.nchars && (a.nchars == 0 || memcmp(a.data, b.data, a.nchars * sizeof(*a.data)) == 0);
}

// Registers body as the GoogleTest test suite.name (before main runs: call it from a static initializer).
bool registerPropertyTest(const char *suite, const char *name, const char *file, int line, void (*body)());

// A value type's own functions over untyped values: made value-initialized, destroyed, drawn at random,
// compared.
struct ValueOps {
    void *(*make)();
    void (*destroy)(void *);
    void (*rnd)(ASN1CTXT *, void *, Rng &, int);
    bool (*eq)(const void *, const void *);
};

// The functions of one type that a round trip runs (cpy null: the type has no copy function).
struct RoundTripOps {
    ValueOps value;
    int (*enc)(ASN1CTXT *, void *, ASN1TagType);
    int (*dec)(ASN1CTXT *, void *, ASN1TagType, int);
    void (*cpy)(ASN1CTXT *, void *, void *);
};

// Random value -> encode -> decode equals and re-encodes to the same octets; a copy made into a
// third context still encodes the same once the other two contexts are gone (it shares nothing).
void runRoundTrip(const char *name, const RoundTripOps &ops, Rng &r, int rounds);

// Only made and destroyed (a value that is decoded and encoded, never drawn).
template <class T>
constexpr ValueOps plainValueOps() {
    return {[]() -> void * { return new T{}; }, [](void *v) { delete static_cast<T *>(v); }, nullptr, nullptr};
}

template <class T, auto Rnd, auto Eq>
constexpr ValueOps valueOps() {
    ValueOps ops = plainValueOps<T>();
    ops.rnd = [](ASN1CTXT *c, void *v, Rng &r, int depth) { Rnd(c, static_cast<T *>(v), r, depth); };
    ops.eq = [](const void *a, const void *b) -> bool {
        return Eq(static_cast<const T *>(a), static_cast<const T *>(b));
    };
    return ops;
}

// The round trip of type T through its builder Rnd, codecs Enc / Dec, copy Cpy (nullptr: none) and equality Eq.
template <class T, auto Rnd, auto Enc, auto Dec, auto Cpy, auto Eq>
void roundTrip(const char *name, Rng &r, int rounds = 16) {
    static constexpr RoundTripOps ops = {
        valueOps<T, Rnd, Eq>(), [](ASN1CTXT *c, void *v, ASN1TagType tag) { return Enc(c, static_cast<T *>(v), tag); },
        [](ASN1CTXT *c, void *v, ASN1TagType tag, int len) { return Dec(c, static_cast<T *>(v), tag, len); },
        [] {
            if constexpr (requires { Cpy(nullptr, static_cast<T *>(nullptr), static_cast<T *>(nullptr)); })
                return +[](ASN1CTXT *c, void *from, void *to) { Cpy(c, static_cast<T *>(from), static_cast<T *>(to)); };
            else
                return static_cast<void (*)(ASN1CTXT *, void *, void *)>(nullptr);
        }()};
    runRoundTrip(name, ops, r, rounds);
}
