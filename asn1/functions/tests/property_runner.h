// What the compiled round trips share (property_support.cpp, class_property_support.cpp); the
// generated tests never include it.
#pragma once

#include "property_support.h"

#include <vector>

#include <asn1rt/scoped_context.h>

// A value-initialized value of one type, destroyed with its holder (as a local of that type would be).
struct HeldValue {
    const ValueOps &ops;
    void *p;
    explicit HeldValue(const ValueOps &o) : ops(o), p(o.make()) {}
    ~HeldValue() { ops.destroy(p); }
    HeldValue(const HeldValue &) = delete;
    HeldValue &operator=(const HeldValue &) = delete;
};

std::vector<ASN1OCTET> written(ASN1CTXT *c, int len);
