// SEQUENCE OF and SET OF values: an object-model list (a standard list of value-class objects) converted to
// and from the runtime's linked list element by element through the element's traits.
#pragma once

#include <asn1rt/asn1cpp.h>

namespace Korvel::ASN1 {

// E the generated element type, ET its traits, V the element value class, L the list class. The bodies
// live in the library, which makes the instances it offers.
template <class E, class ET, class V, class L>
struct ASN1TSeqOfList_traits {
    // Every element and node comes from the context's heap; the list keeps the order of the input, duplicates
    // included. A failure leaves the output list as it was.
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const L &in);
    // Replaces the list's elements; an element that fails to convert ends the call with the ones before it kept.
    static void get(const Asn1RTDList &in, L &out);
};

}  // namespace Korvel::ASN1
