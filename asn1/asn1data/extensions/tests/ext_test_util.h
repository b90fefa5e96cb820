// What the extension tests share: decoding from hex pairs and identifiers from dotted text.
#pragma once

#include "asn1data/extnmembers.h"
#include "class_test_util.h"

#include <memory>

// Decodes der with the control class C into value; the buffer stays with the caller.
template <class C, class T>
int decodeHex(const char *der, Octets &keep, std::unique_ptr<ASN1BERDecodeBuffer> &buf, T &value,
              Failure *failure = nullptr) {
    keep = FromHex(der);
    buf = std::make_unique<ASN1BERDecodeBuffer>(keep.data(), keep.size());
    return decode<C>(*buf, value, failure);
}

inline ASN1TObjId oid(const char *dotted) {
    ASN1TObjId out;
    EXPECT_EQ(rtStrToOid(dotted, &out), 0) << dotted;
    return out;
}

// Decodes der through C, then (on success) writes it back to the same octets.
template <class C, class T>
int decodesAndRewrites(const char *der, T &value, std::unique_ptr<ASN1BERDecodeBuffer> &buf,
                       Failure *failure = nullptr) {
    Octets keep;
    int stat = decodeHex<C>(der, keep, buf, value, failure);
    if (stat == 0) {
        Octets again;
        EXPECT_GT(encode<C>(value, &again), 0) << der;
        EXPECT_EQ(again, keep) << der;
    }
    return stat;
}

// The extension object registered under id decodes der, copies the value, frees the original and
// writes the copy back to the same octets.
inline void extensionRoundTrip(const char *id, const char *der) {
    asn1data::EXTENSION *ext = asn1data::ExtensionSet::instance(nullptr)->lookupObject(oid(id));
    ASSERT_NE(ext, nullptr) << id;
    Octets in = FromHex(der);
    ASN1BERDecodeBuffer buf(in.data(), in.size());
    ASSERT_EQ(buf.init(), 0);
    ASN1CTXT *ctxt = buf.getCtxtPtr();
    Asn1TObject holder, copy;
    ASSERT_EQ(ext->decodeBERExtnType(ctxt, holder), 0) << id;
    ext->copyExtnType(ctxt, holder, copy);
    ext->freeExtnType(ctxt, holder);
    EXPECT_EQ(holder.decoded, nullptr);
    xe_setp(ctxt, nullptr, 0);
    int len = ext->encodeBERExtnType(ctxt, copy);
    ASSERT_EQ(len, static_cast<int>(in.size())) << id;
    EXPECT_EQ(Octets(xe_getp(ctxt), xe_getp(ctxt) + len), in) << id;
}
