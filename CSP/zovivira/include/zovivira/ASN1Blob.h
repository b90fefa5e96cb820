// The owned byte string of the layer's class-based code, with its file, hexadecimal, base64 and armoured
// base64 forms, and the unsigned big-endian integer over the same bytes.
#pragma once

#include <string>

#include <capiaux/base64_lite.h>
#include <winapi/export.h>

class ZT_EXPORT CACMPT_BLOB {
public:
    CACMPT_BLOB() = default;
    CACMPT_BLOB(const unsigned char *bytes, unsigned n) { assign(bytes, n); }
    CACMPT_BLOB(const CACMPT_BLOB &other);
    CACMPT_BLOB &operator=(const CACMPT_BLOB &other);
    ~CACMPT_BLOB();

    // n = 0 drops the storage; otherwise grows by the growth rule and copies the bytes.
    void assign(const unsigned char *bytes, unsigned n);

    // The whole file (CAException "couldn't open file <path>" when it cannot be opened, measured or is
    // 4 GiB or more). An empty blob writes nothing and makes no file; a file that cannot be opened or
    // written in full throws Asn1Exception.
    void readFromFile(const char *path);
    void writeToFile(const char *path) const;

    // Pairs of hexadecimal digits, white space around them; reading stops silently at the first
    // character that does not start a pair.
    void readFromHexString(const char *text);
    void readFromHexString(const char *text, unsigned long n);
    std::string writeToHexString() const;

    // Base64 lines of 64 characters ended by a line feed. Encoding a blob that never held storage
    // throws "base64_encode failed"; text that is refused or holds no bytes, "invalid base 64 format".
    CACMPT_BLOB toBase64() const;
    CACMPT_BLOB fromBase64() const;
    CACMPT_BLOB toBase64Hdr(const char *header, const char *footer) const;
    CACMPT_BLOB fromBase64Hdr() const;

    bool operator==(const CACMPT_BLOB &other) const;
    bool operator!=(const CACMPT_BLOB &other) const { return !(*this == other); }
    // Shorter blobs first, then bytewise as unsigned bytes.
    bool operator<(const CACMPT_BLOB &other) const;

    static const char *const Base64CertificateHeader;
    static const char *const Base64CertificateFooter;
    static const char *const Base64RequestHeader;
    static const char *const Base64RequestFooter;
    static const char *const Base64CRLHeader;
    static const char *const Base64CRLFooter;
    static const BASE64_HEADER_INFO Base64CertificateHdrs;
    static const BASE64_HEADER_INFO Base64RequestHdrs;
    static const BASE64_HEADER_INFO Base64CRLHdrs;

    // length <= capacity; data is null exactly when capacity is 0.
    unsigned length = 0;
    unsigned char *data = nullptr;
    unsigned capacity = 0;

protected:
    // Room for n bytes: the array is kept when it holds n, else it grows from 4096 by doubling
    // (keeping the old bytes when `keep`).
    void reserve(unsigned n, bool keep);
};

// An unsigned integer, most significant byte first.
class ZT_EXPORT CACMPT_BigInteger : public CACMPT_BLOB {
public:
    using CACMPT_BLOB::CACMPT_BLOB;

    // Adds one; the first `skip` bytes never change and a carry out of the front is dropped.
    void increment(int skip);
    CACMPT_BigInteger &operator++();
    CACMPT_BigInteger operator++(int);
};
