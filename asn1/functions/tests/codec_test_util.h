// Small helpers of the codec tests: hex octets and elements built from them, a context that frees
// itself, encode and decode.
#pragma once

#include "asn1rt/asn1rt.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<ASN1OCTET>;

inline Bytes hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<ASN1OCTET>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Tag, length in its shortest definite form, contents.
inline Bytes tlv(ASN1OCTET tag, const Bytes &contents) {
    Bytes out{tag};
    size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<ASN1OCTET>(n));
    } else {
        Bytes len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<ASN1OCTET>(n));
        out.push_back(static_cast<ASN1OCTET>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// count copies of element, one after the other.
inline Bytes repeated(const Bytes &element, size_t count) {
    Bytes out;
    out.reserve(element.size() * count);
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), element.begin(), element.end());
    return out;
}

struct Context {
    ASN1CTXT c;
    Context() { rtInitContext(&c); }
    ~Context() { rtFreeContext(&c); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ASN1CTXT *operator&() { return &c; }
    int status() const { return c.errInfo.status; }
};

// Encodes value with tagging 1 into a fresh buffer; the octets, or empty with *status set.
template <class T>
Bytes encode(int (*enc)(ASN1CTXT *, T *, ASN1TagType), T &value, int *status = nullptr) {
    Context ctx;
    xe_setp(&ctx, nullptr, 0);
    int len = enc(&ctx, &value, ASN1EXPL);
    if (status) *status = len < 0 ? len : 0;
    if (len < 0) return {};
    return Bytes(xe_getp(&ctx), xe_getp(&ctx) + len);
}

// Decodes a whole message with tagging 1 into value on ctx's heap.
template <class T>
int decode(Context &ctx, int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), const Bytes &in, T &value) {
    xd_setp(&ctx, in.data(), in.size());
    return dec(&ctx, &value, ASN1EXPL, 0);
}

// The status of ctx is a constraint failure with the given member path and value.
inline void expectConstraint(Context &ctx, const char *text, int64_t value) {
    EXPECT_EQ(ctx.status(), ASN1_ERR_CONSTRAINT);
    ASSERT_EQ(ctx.c.errInfo.parmcnt, 2u);
    EXPECT_STREQ(ctx.c.errInfo.parms[0].text, text);
    EXPECT_EQ(ctx.c.errInfo.parms[1].intValue, value);
}

inline ASN1OBJID oid(std::initializer_list<ASN1UINT> arcs) {
    ASN1OBJID o{};
    for (ASN1UINT a : arcs) o.subid[o.numids++] = a;
    return o;
}
