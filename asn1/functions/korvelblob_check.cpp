// The check value of the opaque key blob: sealing on encode and checking on decode.
#include "korvelblob_check.h"

#include <zlib.h>

#include <string.h>

namespace {

void storeLittleEndian(uint32_t value, ASN1OCTET *out) {
    for (ASN1UINT i = 0; i < kKorvelBlobCheckValueSize; ++i) out[i] = static_cast<ASN1OCTET>(value >> (8 * i));
}

uint32_t loadLittleEndian(const ASN1OCTET *in) {
    uint32_t value = 0;
    for (ASN1UINT i = kKorvelBlobCheckValueSize; i-- > 0;) value = value << 8 | in[i];
    return value;
}

// Octets of the identifier and length of the DER element at p (a low tag number, definite length).
size_t derHeaderSize(const ASN1OCTET *p) { return p[1] < 0x80 ? 2 : 2 + (p[1] & 0x7f); }

int refuse(ASN1CTXT *ctxt, int64_t value) { return rtErrConstraint(ctxt, "pvalue->crc", value); }

}  // namespace

uint32_t KorvelOpaqueBlob_checkValue(const ASN1OCTET *octets, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {  // zlib takes 32-bit lengths
        uInt chunk = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = crc32(crc, octets, chunk);
        octets += chunk;
        length -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

int KorvelOpaqueBlob_encodeSealed(ASN1CTXT *ctxt, ASN1T_KorvelOpaqueBlob *pvalue) {
    auto *crc = static_cast<ASN1OCTET *>(rtMemHeapAllocZ(ctxt, kKorvelBlobCheckValueSize));
    if (!crc) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    pvalue->crc.numocts = kKorvelBlobCheckValueSize;
    pvalue->crc.data = crc;
    // The crc is the last element: encode with a zero check value, then fill it in place.
    int len = asn1E_KorvelOpaqueBlob(ctxt, pvalue, ASN1EXPL);
    if (len < 0) return len;
    ASN1OCTET *blob = xe_getp(ctxt);
    const size_t crcElement = 2 + kKorvelBlobCheckValueSize;  // 04 04 and the value
    const ASN1OCTET *data = blob + derHeaderSize(blob);
    size_t dataSize = static_cast<size_t>(len) - derHeaderSize(blob) - crcElement;
    storeLittleEndian(KorvelOpaqueBlob_checkValue(data, dataSize), crc);
    memcpy(blob + len - kKorvelBlobCheckValueSize, crc, kKorvelBlobCheckValueSize);
    return len;
}

int KorvelOpaqueBlob_decodeWithData(ASN1CTXT *ctxt, ASN1T_KorvelOpaqueBlob *pvalue, const ASN1OCTET **data,
                                    size_t *dataSize) {
    size_t start = ctxt->buffer.byteIndex;
    int stat = asn1D_KorvelOpaqueBlob(ctxt, pvalue, ASN1EXPL, 0);
    if (stat != 0) return stat;
    size_t end = ctxt->buffer.byteIndex;

    // Find blobData as it stands in the message; a check value covers DER, so definite lengths only.
    ctxt->buffer.byteIndex = start;
    ASN1TagType tag;
    int outerLength, dataLength;
    stat = xd_tag_len(ctxt, &tag, &outerLength, XM_ADVANCE);
    size_t dataStart = ctxt->buffer.byteIndex;
    if (stat == 0) stat = xd_tag_len(ctxt, &tag, &dataLength, XM_ADVANCE);
    size_t contentStart = ctxt->buffer.byteIndex;
    ctxt->buffer.byteIndex = end;
    if (stat != 0) return stat;
    if (dataLength < 0) return refuse(ctxt, dataLength);
    *data = ctxt->buffer.data + dataStart;
    *dataSize = contentStart - dataStart + static_cast<size_t>(dataLength);
    return 0;
}

int KorvelOpaqueBlob_decodeChecked(ASN1CTXT *ctxt, ASN1T_KorvelOpaqueBlob *pvalue) {
    const ASN1OCTET *data = nullptr;
    size_t dataSize = 0;
    int stat = KorvelOpaqueBlob_decodeWithData(ctxt, pvalue, &data, &dataSize);
    if (stat != 0) return stat;
    if (pvalue->crc.numocts != kKorvelBlobCheckValueSize) return refuse(ctxt, pvalue->crc.numocts);
    uint32_t expected = KorvelOpaqueBlob_checkValue(data, dataSize);
    uint32_t carried = loadLittleEndian(pvalue->crc.data);
    if (expected != carried) return refuse(ctxt, carried);
    return 0;
}
