// Byte strings: storage with its growth rule, files, hexadecimal and base64 text, and serial-number
// increments.
#include "zovivira/ASN1Blob.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <support/asuser.h>

#include "text_forms.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/exceptions.h"

namespace {

constexpr unsigned kFirstCapacity = 4096;

CACMPT_BLOB BlobOf(const std::string &text) {
    return CACMPT_BLOB(reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned>(text.size()));
}

CACMPT_BLOB BlobOf(const std::vector<BYTE> &bytes) {
    return CACMPT_BLOB(bytes.data(), static_cast<unsigned>(bytes.size()));
}

}  // namespace

const char *const CACMPT_BLOB::Base64CertificateHeader = zt::capi::kCertificateArmour.header;
const char *const CACMPT_BLOB::Base64CertificateFooter = zt::capi::kCertificateArmour.footer;
const char *const CACMPT_BLOB::Base64RequestHeader = zt::capi::kRequestArmour.header;
const char *const CACMPT_BLOB::Base64RequestFooter = zt::capi::kRequestArmour.footer;
const char *const CACMPT_BLOB::Base64CRLHeader = zt::capi::kCrlArmour.header;
const char *const CACMPT_BLOB::Base64CRLFooter = zt::capi::kCrlArmour.footer;
const BASE64_HEADER_INFO CACMPT_BLOB::Base64CertificateHdrs = {
    sizeof(BASE64_HEADER_INFO), zt::capi::kCertificateArmour.header, zt::capi::kCertificateArmour.footer};
const BASE64_HEADER_INFO CACMPT_BLOB::Base64RequestHdrs = {sizeof(BASE64_HEADER_INFO), zt::capi::kRequestArmour.header,
                                                           zt::capi::kRequestArmour.footer};
const BASE64_HEADER_INFO CACMPT_BLOB::Base64CRLHdrs = {sizeof(BASE64_HEADER_INFO), zt::capi::kCrlArmour.header,
                                                       zt::capi::kCrlArmour.footer};

CACMPT_BLOB::CACMPT_BLOB(const CACMPT_BLOB &other) { assign(other.data, other.length); }

CACMPT_BLOB &CACMPT_BLOB::operator=(const CACMPT_BLOB &other) {
    if (this != &other) assign(other.data, other.length);
    return *this;
}

CACMPT_BLOB::~CACMPT_BLOB() { delete[] data; }

void CACMPT_BLOB::reserve(unsigned n, bool keep) {
    if (n <= capacity) return;
    uint64_t grown = capacity ? capacity : kFirstCapacity;
    while (grown < n) grown *= 2;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    auto *bigger = new unsigned char[grown];
    if (keep && length) memcpy(bigger, data, length);
    delete[] data;
    data = bigger;
    capacity = static_cast<unsigned>(grown);
}

void CACMPT_BLOB::assign(const unsigned char *bytes, unsigned n) {
    if (n == 0) {
        delete[] data;
        data = nullptr;
        length = capacity = 0;
        return;
    }
    reserve(n, true);
    memmove(data, bytes, n);
    length = n;
}

void CACMPT_BLOB::readFromFile(const char *path) {
    const std::string failure = std::string("couldn't open file ") + (path ? path : "");
    FILE *file = path ? support::support_an_fopen(path, "rb") : nullptr;
    if (file == nullptr) throw CAException(failure, __FILE__, __LINE__);
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    // A file of 4 GiB or more cannot be held: refuse it rather than read a cut length.
    if (size < 0 || static_cast<uint64_t>(size) > UINT32_MAX || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        throw CAException(failure, __FILE__, __LINE__);
    }
    try {
        reserve(static_cast<unsigned>(size), false);
    } catch (...) {
        fclose(file);
        throw;
    }
    length = size ? static_cast<unsigned>(fread(data, 1, static_cast<size_t>(size), file)) : 0;
    fclose(file);
}

void CACMPT_BLOB::writeToFile(const char *path) const {
    if (length == 0) return;
    const std::string name = path ? path : "";
    FILE *file = path ? support::support_an_fopen(path, "wb") : nullptr;
    if (file == nullptr) throw Asn1Exception("couldn't open file " + name, __FILE__, __LINE__);
    const bool written = fwrite(data, 1, length, file) == length;
    // A full device shows only when the buffered bytes are flushed at the close.
    const bool closed = fclose(file) == 0;
    if (!written || !closed) throw Asn1Exception("couldn't write file " + name, __FILE__, __LINE__);
}

void CACMPT_BLOB::readFromHexString(const char *text) { readFromHexString(text, text ? strlen(text) : 0); }

void CACMPT_BLOB::readFromHexString(const char *text, unsigned long n) {
    reserve(static_cast<unsigned>(n / 2 + 1), false);
    length = 0;
    if (text == nullptr) return;
    const std::vector<BYTE> bytes = zt::capi::ReadHexString(text, n);
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    length = static_cast<unsigned>(bytes.size());
}

std::string CACMPT_BLOB::writeToHexString() const { return zt::capi::ToHexString(data, length); }

CACMPT_BLOB CACMPT_BLOB::toBase64() const { return BlobOf(zt::capi::ToBase64(data, length)); }

CACMPT_BLOB CACMPT_BLOB::fromBase64() const {
    return BlobOf(zt::capi::FromBase64(reinterpret_cast<const char *>(data), length));
}

CACMPT_BLOB CACMPT_BLOB::toBase64Hdr(const char *header, const char *footer) const {
    if (header == nullptr || footer == nullptr) throw CAException("base64_encode failed", __FILE__, __LINE__);
    return BlobOf(zt::capi::ToBase64Armoured(data, length, {header, footer}));
}

CACMPT_BLOB CACMPT_BLOB::fromBase64Hdr() const {
    return BlobOf(zt::capi::FromBase64Armoured(reinterpret_cast<const char *>(data), length));
}

bool CACMPT_BLOB::operator==(const CACMPT_BLOB &other) const {
    return length == other.length && (length == 0 || memcmp(data, other.data, length) == 0);
}

bool CACMPT_BLOB::operator<(const CACMPT_BLOB &other) const {
    if (length != other.length) return length < other.length;
    return length != 0 && memcmp(data, other.data, length) < 0;
}

void CACMPT_BigInteger::increment(int skip) { ASN1T_BigInt_inc(data, static_cast<int>(length), skip); }

CACMPT_BigInteger &CACMPT_BigInteger::operator++() {
    increment(0);
    return *this;
}

CACMPT_BigInteger CACMPT_BigInteger::operator++(int) {
    CACMPT_BigInteger before(*this);
    increment(0);
    return before;
}
