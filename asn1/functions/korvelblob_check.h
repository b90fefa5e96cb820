// The check value of an opaque key blob: the CRC-32 (IEEE 802.3, zlib's crc32) of the complete DER of
// its KorvelOpaqueBlobData, carried in the blob's crc octet string least significant octet first.
// The exporting provider seals a blob with it; the importing provider refuses a blob whose octets no
// longer match it.
#pragma once

#include "korvelblob.h"

#include <stddef.h>
#include <stdint.h>

// Octets in the crc octet string of a blob.
constexpr ASN1UINT kKorvelBlobCheckValueSize = 4;

uint32_t KorvelOpaqueBlob_checkValue(const ASN1OCTET *octets, size_t length);

// Encodes pvalue with tagging 1 into the context's encode buffer with the check value of its
// blobData, which it also stores in pvalue->crc (octets on the context heap). Returns the length of
// the encoding or a negative status.
int KorvelOpaqueBlob_encodeSealed(ASN1CTXT *ctxt, ASN1T_KorvelOpaqueBlob *pvalue);

// Decodes a whole blob at the cursor and reports where the octets of its blobData stand in the message
// (definite lengths only), for a check value computed over them. Returns 0 or the decoder's status.
int KorvelOpaqueBlob_decodeWithData(ASN1CTXT *ctxt, ASN1T_KorvelOpaqueBlob *pvalue, const ASN1OCTET **data,
                                    size_t *dataSize);

// Decodes a whole blob at the cursor and checks its crc against the octets of its blobData as they
// stand in the message. Returns 0, the decoder's status, or ASN1_ERR_CONSTRAINT (with "pvalue->crc"
// attached) when the check value is missing, malformed or does not match.
int KorvelOpaqueBlob_decodeChecked(ASN1CTXT *ctxt, ASN1T_KorvelOpaqueBlob *pvalue);
