// Small helpers of the codec tests: hex octets and elements built from them, a context that frees
// itself, encode and decode; OpenSSL's command line as a peer comes with openssl_cli.h.
#pragma once

#include "asn1rt/asn1rt.h"
#include "asn1rt/scoped_context.h"
#include "hex.h"
#include "openssl_cli.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<ASN1OCTET>;

using zt::testing::FromHex;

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

// The shared owner of a codec context, reached as `c` and as `&ctx`, as the codecs take it.
struct Context {
    ASN1ScopedContext held;
    ASN1CTXT &c = *held.get();
    ASN1CTXT *operator&() { return held.get(); }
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

// Decodes in whole and returns its re-encoding (empty, with the status in *status, when either fails).
template <class T>
Bytes reencode(int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), int (*enc)(ASN1CTXT *, T *, ASN1TagType), const Bytes &in,
               int *status = nullptr) {
    Context ctx;
    T value{};
    int stat = decode(ctx, dec, in, value);
    if (status) *status = stat;
    if (stat) return {};
    return encode(enc, value, status);
}

// The status of decoding der whole into a fresh value.
template <class T>
int decodeStatus(int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), const Bytes &der) {
    Context ctx;
    T value{};
    return decode(ctx, dec, der, value);
}

template <class T>
int decodeStatus(int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), const std::string &hexDer) {
    return decodeStatus(dec, FromHex(hexDer));
}

// The status of ctx is a constraint failure with the given member path and value.
inline void expectConstraint(Context &ctx, const char *text, int64_t value) {
    EXPECT_EQ(ctx.status(), ASN1_ERR_CONSTRAINT);
    ASSERT_EQ(ctx.c.errInfo.parmcnt, 2u);
    EXPECT_STREQ(ctx.c.errInfo.parms[0].text, text);
    EXPECT_EQ(ctx.c.errInfo.parms[1].intValue, value);
}

// unit written n times over.
inline std::string repeat(const std::string &unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

inline ASN1OBJID oid(std::initializer_list<ASN1UINT> arcs) {
    ASN1OBJID o{};
    for (ASN1UINT a : arcs) o.subid[o.numids++] = a;
    return o;
}

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Octets held by b, for a value that points at them.
inline ASN1DynOctStr octs(const Bytes &b) { return {static_cast<ASN1UINT>(b.size()), b.data()}; }

// Encoding the value gives want; want decodes and re-encodes byte for byte; a copy made into a
// second context, whose source context is then freed, still encodes to want.
template <class T>
inline void expectRoundTrip(int (*enc)(ASN1CTXT *, T *, ASN1TagType), int (*dec)(ASN1CTXT *, T *, ASN1TagType, int),
                            void (*cp)(ASN1CTXT *, T *, T *), T &value, const Bytes &want) {
    ASSERT_FALSE(want.empty());
    int status = 0;
    EXPECT_EQ(encode(enc, value, &status), want) << "status " << status;
    Context target;
    T copy{};
    {
        Context source;
        T decoded{};
        ASSERT_EQ(decode(source, dec, want, decoded), 0);
        EXPECT_EQ(encode(enc, decoded), want);
        cp(&target, &decoded, &copy);
        ASSERT_EQ(target.status(), 0);
    }
    EXPECT_EQ(encode(enc, copy), want);
}

// A file of the project's test vectors, by its path below tests/vectors; empty when it is missing.
inline Bytes vectorFile(const std::string &path) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/" + path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes readFile(const std::filesystem::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
