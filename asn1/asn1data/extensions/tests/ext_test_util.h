// What the extension tests share: decoding from hex pairs and identifiers from dotted text.
#pragma once

#include "class_test_util.h"

#include <memory>

// Decodes der with the control class C into value; the buffer stays with the caller.
template <class C, class T>
int decodeHex(const char *der, Octets &keep, std::unique_ptr<ASN1BERDecodeBuffer> &buf, T &value,
              Failure *failure = nullptr) {
    keep = hex(der);
    buf = std::make_unique<ASN1BERDecodeBuffer>(keep.data(), keep.size());
    return decode<C>(*buf, value, failure);
}

inline ASN1TObjId oid(const char *dotted) {
    ASN1TObjId out;
    EXPECT_EQ(rtStrToOid(dotted, &out), 0) << dotted;
    return out;
}
