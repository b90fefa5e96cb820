// Round trips of random values through the class family's control classes, and the check that the
// function family writes the same octets for the same value. Like the function family's round trip,
// one compiled routine (class_property_support.cpp) runs every type through a table of small functions.
#pragma once

#include "asn1rt/asn1cpp.h"
#include "property_support.h"

#include <type_traits>

// The control class C over values of type T (with TF, the function family's twin of T, and its codecs).
struct ClassRoundTripOps {
    ValueOps value;
    int (*enc)(ASN1CTXT *, void *, ASN1TagType);
    // A new control object over the value, using the buffer when one is given.
    ASN1CType *(*control)(ASN1MessageBufferIF *, void *);
    // Null when C has no copy half: getCopy, newCopy and the copy constructor.
    void *(*getCopy)(ASN1CType &, void *);
    void *(*newCopy)(ASN1CType &);
    ASN1CType *(*copyControl)(ASN1CType &);
    // The function family's twin: its value and codecs (null: no comparison).
    ValueOps twin;
    int (*encF)(ASN1CTXT *, void *, ASN1TagType);
    int (*decF)(ASN1CTXT *, void *, ASN1TagType, int);
};

// Encode through a control class over an encode buffer (octets equal to the free encoder's), decode
// through one over a decode buffer, then: the decoded value outlives its control object, the copies
// (getCopy, newCopy, the copy constructor's) encode the same, and with a twin, the function codecs
// read those octets and write them back unchanged.
void runClassRoundTrip(const char *name, const ClassRoundTripOps &ops, Rng &r, int rounds);

template <class C, class T, class TF, auto Rnd, auto Enc, auto Eq, auto EncF, auto DecF>
void classRoundTrip(const char *name, Rng &r, int rounds = 8) {
    constexpr bool copies = std::is_copy_constructible_v<C>;  // types without the copy half have none of it
    static constexpr ClassRoundTripOps ops = {
        valueOps<T, Rnd, Eq>(),
        [](ASN1CTXT *c, void *v, ASN1TagType tag) { return Enc(c, static_cast<T *>(v), tag); },
        [](ASN1MessageBufferIF *buf, void *v) -> ASN1CType * {
            return buf ? new C(*buf, *static_cast<T *>(v)) : new C(*static_cast<T *>(v));
        },
        [] {
            if constexpr (copies)
                return +[](ASN1CType &c, void *to) -> void * {
                    return static_cast<C &>(c).getCopy(static_cast<T *>(to));
                };
            else
                return static_cast<void *(*)(ASN1CType &, void *)>(nullptr);
        }(),
        [] {
            if constexpr (copies)
                return +[](ASN1CType &c) -> void * { return static_cast<C &>(c).newCopy(); };
            else
                return static_cast<void *(*)(ASN1CType &)>(nullptr);
        }(),
        [] {
            if constexpr (copies)
                return +[](ASN1CType &c) -> ASN1CType * { return new C(static_cast<C &>(c)); };
            else
                return static_cast<ASN1CType *(*)(ASN1CType &)>(nullptr);
        }(),
        [] {
            if constexpr (!std::is_void_v<TF>)
                return plainValueOps<TF>();
            else
                return ValueOps{};
        }(),
        [] {
            if constexpr (!std::is_void_v<TF>)
                return +[](ASN1CTXT *c, void *v, ASN1TagType tag) { return EncF(c, static_cast<TF *>(v), tag); };
            else
                return static_cast<int (*)(ASN1CTXT *, void *, ASN1TagType)>(nullptr);
        }(),
        [] {
            if constexpr (!std::is_void_v<TF>)
                return +[](ASN1CTXT *c, void *v, ASN1TagType tag, int len) {
                    return DecF(c, static_cast<TF *>(v), tag, len);
                };
            else
                return static_cast<int (*)(ASN1CTXT *, void *, ASN1TagType, int)>(nullptr);
        }()};
    runClassRoundTrip(name, ops, r, rounds);
}
