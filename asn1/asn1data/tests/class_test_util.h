// Encoding and decoding through the control classes, with the failure the context recorded.
#pragma once

#include "asn1rt/asn1cpp.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Octets = std::vector<ASN1OCTET>;
using zt::testing::FromHex;

struct Failure {
    int status;
    std::string path;
    int64_t value;
};

inline Failure failureOf(ASN1CTXT *ctxt) {
    const ASN1ErrInfo &e = ctxt->errInfo;
    Failure f{e.status, "", 0};
    if (e.parmcnt >= 2) f = {e.status, e.parms[0].text, e.parms[1].intValue};
    return f;
}

// Encodes through the control class; the octets, or the failure recorded in the buffer's context.
template <class C, class T>
int encode(T &value, Octets *out, Failure *failure = nullptr) {
    ASN1BEREncodeBuffer buf;
    C ctl(buf, value);
    int len = ctl.Encode();
    if (len > 0 && out) out->assign(buf.getMsgPtr(), buf.getMsgPtr() + len);
    if (failure) *failure = failureOf(buf.getCtxtPtr());
    return len;
}

// Decodes in a buffer that the caller keeps (the value's parts live in its heap).
template <class C, class T>
int decode(ASN1BERDecodeBuffer &buf, T &value, Failure *failure = nullptr) {
    C ctl(buf, value);
    int stat = ctl.Decode();
    if (failure) *failure = failureOf(buf.getCtxtPtr());
    return stat;
}

// Decodes `der` through C and re-encodes it to the same octets; the decoded value is handed to
// `check` first.
template <class C, class T, class Check>
void checkedRoundTrip(const Octets &der, Check check) {
    ASSERT_GT(der.size(), 2u);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    T value;
    ASSERT_EQ(decode<C>(in, value), 0);
    check(value);
    Octets back;
    ASSERT_GT(encode<C>(value, &back), 0);
    EXPECT_EQ(back, der);
}

// Decodes der through the control class C, checks that all of it was read, writes the value back and
// writes back a deep copy made in another context after the decode buffer is gone.
template <class C, class T>
inline void roundTrip(const Octets &der) {
    ASSERT_FALSE(der.empty());
    Octets again, copied;
    ASN1BEREncodeBuffer copyHome;
    T copy;
    {
        ASN1BERDecodeBuffer in(der.data(), der.size());
        T value;
        Failure f{};
        ASSERT_EQ((decode<C>(in, value, &f)), 0) << f.status << " " << f.path;
        EXPECT_EQ(in.getCtxtPtr()->buffer.byteIndex, der.size());
        // copied first: encoding points the value's registered open types at the encode buffer's heap
        C(copyHome, value).getCopy(&copy);
        ASSERT_GT((encode<C>(value, &again)), 0);
    }
    EXPECT_EQ(again, der);
    ASSERT_GT((encode<C>(copy, &copied)), 0);
    EXPECT_EQ(copied, der);
}

inline Octets readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Octets(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parts of fixture certificates and CRLs, found by walking their DER.

// The contents of the element at der[pos]: its start and length (short and long length forms).
struct Element {
    size_t header, length;
    size_t end(size_t pos) const { return pos + header + length; }
};
inline Element elementAt(const Octets &der, size_t pos) {
    size_t n = der.at(pos + 1), header = 2, length = n;
    if (n & 0x80) {
        length = 0;
        for (size_t i = 0; i < (n & 0x7F); ++i) length = length << 8 | der.at(pos + 2 + i);
        header += n & 0x7F;
    }
    return {header, length};
}

struct CertParts {
    Octets signature, issuer, subject;
};

// signature, issuer and (for a certificate) subject of a TBSCertificate or TBSCertList; a
// certificate's version is tagged [0], a CRL's an untagged optional INTEGER
inline CertParts signedParts(const Octets &der, bool crl) {
    size_t pos = elementAt(der, 0).header;  // the TBS part
    pos += elementAt(der, pos).header;  // its first element
    if (der.at(pos) == (crl ? 0x02 : 0xA0)) pos = elementAt(der, pos).end(pos);
    if (!crl) pos = elementAt(der, pos).end(pos);  // serialNumber
    auto take = [&](Octets &out) {
        size_t end = elementAt(der, pos).end(pos);
        out.assign(der.begin() + pos, der.begin() + end);
        pos = end;
    };
    CertParts parts;
    take(parts.signature);
    take(parts.issuer);
    if (!crl) {
        pos = elementAt(der, pos).end(pos);  // validity
        take(parts.subject);
    }
    return parts;
}
