// An ASN.1 INTEGER of any size, such as a certificate serial number, kept as its content octets:
// big-endian two's complement, the first byte carrying the sign, possibly with redundant leading 00 or FF.
#pragma once

#include <winapi/export.h>

#include "pki/Blob.h"

namespace Korvel::ASN1 {

class ZT_EXPORT CBigInteger {
public:
    CBigInteger() = default;
    CBigInteger(const unsigned char *data, unsigned long length) : bytes_(data, length) {}
    CBigInteger(const CBigInteger &other) = default;
    CBigInteger &operator=(const CBigInteger &other) = default;

    const CBlob &get_bytes() const { return bytes_; }

    // Negative, zero or positive; redundant sign bytes do not count. An empty value lies above every negative
    // and below every non-negative one.
    int compare(const CBigInteger &other) const;

    // The DER INTEGER; an empty value throws 0x80093101.
    CBlob encode() const;
    // Reads a DER INTEGER (a positive value with its top bit set keeps its leading 00; zero becomes {00});
    // throws 0x80093101 for anything else and leaves the value unchanged.
    void decode(const CBlob &der);

private:
    CBlob bytes_;
};

inline bool operator==(const CBigInteger &a, const CBigInteger &b) { return a.compare(b) == 0; }
inline bool operator!=(const CBigInteger &a, const CBigInteger &b) { return a.compare(b) != 0; }
inline bool operator<(const CBigInteger &a, const CBigInteger &b) { return a.compare(b) < 0; }
inline bool operator>(const CBigInteger &a, const CBigInteger &b) { return a.compare(b) > 0; }
inline bool operator<=(const CBigInteger &a, const CBigInteger &b) { return a.compare(b) <= 0; }
inline bool operator>=(const CBigInteger &a, const CBigInteger &b) { return a.compare(b) >= 0; }

// The runtime's text of an unbounded INTEGER ("0x" and upper-case hex digits, zero-terminated) and back.
ZT_EXPORT void BigIntegerToString(const CBigInteger &value, CBlob &text);
// Throws 0x80093101 for a text of two characters or less or without the "0x" prefix; an odd digit count
// starting with 0 is read with one more 0 in front.
ZT_EXPORT void StringToBigInteger(const char *text, CBigInteger &value);

}  // namespace Korvel::ASN1
