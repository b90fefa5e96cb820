// What the message class-codec tests share: fixtures decoded through a control class and kept with
// the buffer their values live in, identifiers from dotted text, and the typed values that the object
// sets attach.
#pragma once

#include "asn1data/msgmembers.h"
#include "class_test_util.h"
#include "openssl_cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Whether OpenSSL's command line runs; when it does not and ZT_REQUIRE_PEERS=1 (as CI sets it), the
// calling test fails instead of skipping its peer part.
inline bool opensslPeer() {
    if (run("openssl version")) return true;
    const char *required = std::getenv("ZT_REQUIRE_PEERS");
    if (required && std::string(required) == "1") ADD_FAILURE() << "ZT_REQUIRE_PEERS=1 and openssl does not run";
    return false;
}

inline Octets vectorFile(const std::string &path) { return readFile(std::string(ZT_TEST_VECTORS) + "/" + path); }

inline ASN1TObjId oid(const char *dotted) {
    ASN1TObjId out;
    EXPECT_EQ(rtStrToOid(dotted, &out), 0) << dotted;
    return out;
}

// Tag, length in its shortest definite form, contents; and octets one after the other.
inline Octets tlv(ASN1OCTET tag, const Octets &contents) {
    Octets out{tag};
    size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<ASN1OCTET>(n));
    } else {
        Octets len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<ASN1OCTET>(n));
        out.push_back(static_cast<ASN1OCTET>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
inline Octets operator+(Octets a, const Octets &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The encodings of the elements in the contents of a constructed der, in the order they stand.
inline std::vector<Octets> elementsOf(const Octets &set) {
    std::vector<Octets> out;
    size_t pos = elementAt(set, 0).header;
    while (pos < set.size()) {
        size_t end = elementAt(set, pos).end(pos);
        out.emplace_back(set.begin() + static_cast<long>(pos), set.begin() + static_cast<long>(end));
        pos = end;
    }
    return out;
}

// The element at index of the contents of a constructed der.
inline Octets component(const Octets &der, unsigned index) {
    size_t pos = elementAt(der, 0).header;
    for (unsigned i = 0; i < index; ++i) pos = elementAt(der, pos).end(pos);
    return Octets(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(elementAt(der, pos).end(pos)));
}

// A value of T on the context's heap (constructed, never destroyed: it goes with the heap), appended to
// list.
template <class T>
T &appendNew(ASN1CTXT *ctxt, Asn1RTDList &list) {
    T *value = new (rtMemHeapAllocZ(ctxt, sizeof(T))) T();
    EXPECT_NE(rtDListAppend(ctxt, &list, value), nullptr);
    return *value;
}

// A value of T on the context's heap (constructed, never destroyed: it goes with the heap).
template <class T>
T *heapNew(ASN1CTXT *ctxt) {
    return new (rtMemHeapAllocZ(ctxt, sizeof(T))) T();
}

inline Octets octetsOf(const ASN1OpenType &o) { return o.numocts ? Octets(o.data, o.data + o.numocts) : Octets{}; }
inline Octets octetsOf(const ASN1DynOctStr &o) { return o.numocts ? Octets(o.data, o.data + o.numocts) : Octets{}; }

// Octets decoded through the control class C, with the buffer the value's parts live in.
template <class C, class T>
struct Decoded {
    explicit Decoded(Octets octets) : der(std::move(octets)), in(der.data(), der.size()) {
        status = decode<C>(in, value, &failure);
    }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    // Encodes the value again (a fresh DER encoding of its typed parts).
    Octets encoded() {
        Octets out;
        EXPECT_GT(encode<C>(value, &out), 0);
        return out;
    }
    Octets der;
    ASN1BERDecodeBuffer in;
    T value;
    int status;
    Failure failure{};
};
using DecodedContentInfo = Decoded<asn1data::ASN1C_ContentInfo, asn1data::ASN1T_ContentInfo>;

// The typed value that an object set attached to an open type, as T (null when there is none).
template <class T>
T *typed(const Asn1TObject &object) {
    return static_cast<T *>(object.decoded);
}

// The element at index of a list of T.
template <class T>
T &at(const Asn1RTDList &list, unsigned index) {
    Asn1RTDListNode *node = list.head;
    for (unsigned i = 0; i < index && node; ++i) node = node->next;
    EXPECT_NE(node, nullptr) << index;
    return *static_cast<T *>(node->data);
}

// The SignedData of a content info of type signed data, or of an encapsulated content of that type.
inline asn1data::ASN1T_SignedData *signedDataOf(asn1data::ASN1T_ContentInfo &ci) {
    EXPECT_TRUE(ci.contentType == asn1data::id_signedData);
    return typed<asn1data::ASN1T_SignedData>(ci.content);
}

// A decode case: what it shows, the octets, and the status they decode to.
struct DecodeCase {
    const char *what;
    Octets der;
    int status;
};

// Each case decoded through C: the status (also in the context's error information), and a successful
// decode written back to the same octets.
template <class C, class T>
void expectDecodes(std::initializer_list<DecodeCase> cases) {
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<C, T> d(c.der);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.failure.status, c.status) << "the status is in the context's error information";
        if (c.status == 0) {
            EXPECT_EQ(d.encoded(), c.der);
        }
    }
}
