// An ASN.1 INTEGER of any size, such as a certificate serial number, kept as its content octets:
// big-endian two's complement, the first byte carrying the sign, possibly with redundant leading 00 or FF.
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/export.h>

#include "pki/Blob.h"

namespace Korvel::ASN1 {

class ZT_EXPORT CBigInteger {
public:
    CBigInteger() = default;
    CBigInteger(const unsigned char *data, unsigned long length) : bytes_(data, length) {}
    // That many zero bytes.
    explicit CBigInteger(unsigned long count) : bytes_(count) {}
    CBigInteger(const CBigInteger &other) = default;
    CBigInteger &operator=(const CBigInteger &other) = default;

    const CBlob &get_bytes() const { return bytes_; }

    // Negative, zero or positive; redundant sign bytes do not count. An empty value lies above every negative
    // and below every non-negative one.
    int compare(const CBigInteger &other) const;

    // Unsigned big-endian arithmetic of a fixed width, wrapping to zero; an empty value stays empty.
    // increment adds one to the bytes from index first on, carrying towards the front within them.
    void increment(int first);
    CBigInteger &operator++();
    CBigInteger operator++(int);
    // Same lengths only (E_INVALIDARG, value unchanged); the low bytes of the sum stay, the carry out of
    // the first byte is returned.
    bool add(const CBigInteger &other);
    // The top bit of the first byte cleared; no two's-complement negation.
    CBigInteger abs() const;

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
// The same texts as the generated codecs keep INTEGER values of any size: read, and written into the
// context's heap.
ZT_EXPORT void ASN1StringToBigInteger(const char *text, CBigInteger &value);
ZT_EXPORT const char *BigIntegerToASN1String(ASN1CTXT *ctxt, const CBigInteger &value);
// Adds one to the bytes of buffer from index first to the end (the last byte always changes); a length
// not above first changes nothing.
ZT_EXPORT void ASN1T_BigInt_inc(unsigned char *buffer, int length, int first);

}  // namespace Korvel::ASN1
