// Messages of the conventions module built to make a decoder hold far more than it reads, for the
// function and the class codec tests alike.
#pragma once

#include "codec_test_util.h"

// A Wrapper whose items and policies hold the given elements (its names are left empty).
inline Bytes craftedWrapper(const Bytes &items, const Bytes &policies) {
    Bytes contents = tlv(0x30, items), tail = tlv(0x30, policies);
    contents.insert(contents.end(), tail.begin(), tail.end());
    contents.insert(contents.end(), {0x31, 0x00});
    return tlv(0x30, contents);
}

// An Ext whose unknown trailing elements, each kept as an open type, are count empty SEQUENCEs.
inline Bytes craftedExt(size_t count) {
    Bytes contents = FromHex("02 01 00"), tail = repeated(FromHex("30 00"), count);
    contents.insert(contents.end(), tail.begin(), tail.end());
    return tlv(0x30, contents);
}

// An OID of three octets, held in a whole ASN1OBJID; an items element of seven, holding one.
inline const Bytes kSmallOid = FromHex("06 01 00");
inline const Bytes kSmallItem = FromHex("30 05 06 01 00 05 00");
