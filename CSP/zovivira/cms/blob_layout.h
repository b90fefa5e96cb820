// Structured answers in the CryptoAPI layouts: a fixed structure and everything it points at, laid out one
// after another in one caller's buffer.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <asn1data/cms.h>
#include <winapi/crypt.h>

#include "zovivira/ASN1Blob.h"
#include "zovivira/ASN1Types.h"
#include "signed_internal.h"

namespace zt::cms {

inline size_t RoundUp8(size_t offset) { return (offset + 7) & ~size_t{7}; }

// Places data one after another from an offset of the caller's buffer; without a buffer it only counts, so
// the size pass and the fill pass walk the same offsets.
class BlobLayout {
public:
    BlobLayout(unsigned char *buffer, size_t start) : buffer_(buffer), offset_(start) {}

    unsigned char *place(const void *bytes, size_t n) {
        unsigned char *at = buffer_ ? buffer_ + offset_ : nullptr;
        if (at != nullptr && n != 0) memcpy(at, bytes, n);
        offset_ += n;
        return n == 0 ? nullptr : at;
    }
    char *placeText(const std::string &text) { return reinterpret_cast<char *>(place(text.c_str(), text.size() + 1)); }
    void blob(CRYPT_DATA_BLOB *target, const void *bytes, size_t n) {
        unsigned char *at = place(bytes, n);
        if (target != nullptr) *target = CRYPT_DATA_BLOB{static_cast<DWORD>(n), at};
    }
    void algorithm(CRYPT_ALGORITHM_IDENTIFIER *target, const asn1data::ASN1T_AlgorithmIdentifier &source) {
        char *oid = placeText(OidText(source.algorithm));
        const size_t n = source.m.parametersPresent ? source.parameters.numocts : 0;
        unsigned char *parameters = place(source.parameters.data, n);
        if (target != nullptr) *target = CRYPT_ALGORITHM_IDENTIFIER{oid, {static_cast<DWORD>(n), parameters}};
    }
    // The CRYPT_ATTRIBUTE array, then every CRYPT_ATTR_BLOB of all attributes, then attribute by attribute
    // its OID text and its values' DER.
    void attributes(CRYPT_ATTRIBUTES *target, const CACMPT_Attributes &list) {
        const size_t count = list.size();
        size_t values = 0;
        for (const CACMPT_Attribute &attribute : list) values += attribute.values.size();
        auto *array = reinterpret_cast<CRYPT_ATTRIBUTE *>(reserve(count * sizeof(CRYPT_ATTRIBUTE)));
        auto *blobs = reinterpret_cast<CRYPT_ATTR_BLOB *>(reserve(values * sizeof(CRYPT_ATTR_BLOB)));
        size_t attributeIndex = 0, valueIndex = 0;
        for (const CACMPT_Attribute &attribute : list) {
            char *oid = placeText(attribute.type);
            if (array != nullptr)
                array[attributeIndex] = CRYPT_ATTRIBUTE{oid, static_cast<DWORD>(attribute.values.size()),
                                                        attribute.values.empty() ? nullptr : blobs + valueIndex};
            for (const CACMPT_AttrValue &value : attribute.values) {
                unsigned char *bytes = place(value.value.data, value.value.length);
                if (blobs != nullptr) blobs[valueIndex] = CRYPT_ATTR_BLOB{value.value.length, bytes};
                ++valueIndex;
            }
            ++attributeIndex;
        }
        if (target != nullptr) *target = CRYPT_ATTRIBUTES{static_cast<DWORD>(count), count ? array : nullptr};
    }
    void alignTo8() { offset_ = RoundUp8(offset_); }
    size_t offset() const { return offset_; }

private:
    unsigned char *reserve(size_t n) {
        unsigned char *at = buffer_ && n ? buffer_ + offset_ : nullptr;
        offset_ += n;
        return at;
    }

    unsigned char *buffer_;
    size_t offset_;
};

// The CryptoAPI form of a DER INTEGER: little-endian, as the object decoder gives it.
std::vector<BYTE> SerialBlob(const CACMPT_BLOB &der);

}  // namespace zt::cms
