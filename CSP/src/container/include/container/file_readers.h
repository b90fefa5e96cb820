// The readers of the container files (header, name, keys, masks, default and extensions), over the carrier or
// bytes already read.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

DWORD get_carrier_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text);

DWORD check_header_correctness(_KV_CALL_CTX_ *ctx, DWORD tryVersion12, const BYTE *bytes, DWORD length);
DWORD import_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const void *header);
DWORD read_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **name);

/* The decoded header (a GostKeyContainer or a KrvKeyHeader by kind) lives in the codec context; the signed part
   is the first element inside the outer SEQUENCE. */
DWORD parse_header_universal(DWORD tryVersion12, ASN1CTXT *codec, const BYTE *bytes, DWORD length, void **header,
                             DWORD *totalLength, DWORD *signedLength, DWORD *signedOffset, DWORD *kind);
DWORD read_header_universal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                            void **header, DWORD *fileLength, BYTE **raw, DWORD *signedLength, DWORD *signedOffset,
                            DWORD *kind);
DWORD read_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                struct ASN1T_GostKeyContainerName *name, ASN1CTXT *codec);
/* The keys as 32-bit little-endian words; each key buffer holds 64 bytes. */
DWORD read_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                  ASN1CTXT *codec, struct ASN1T_GostPrivateKeys *keys, DWORD *first, DWORD *second, DWORD *fileLength);
/* The mask bytes into a 64-byte buffer. */
DWORD read_mask(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, ASN1CTXT *codec,
                struct ASN1T_GostPrivateMasks *masks, BYTE *mask, DWORD *fileLength);
/* One record of extensions.key: the flag as 0 or 1, the value length, then the value and the identifier text. */
typedef struct kcar_read_extension {
    BYTE *record;
    DWORD length;
} kcar_read_extension;
DWORD read_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                      kcar_read_extension **entries, DWORD *count);
void delete_read_extensions(_KV_CALL_CTX_ *ctx, kcar_read_extension *entries, DWORD count);
/* The records of extensions.key as read_extensions takes them from a buffer (the carrier read aside). */
DWORD parse_extensions(_KV_CALL_CTX_ *ctx, const BYTE *bytes, uint64_t length, kcar_read_extension **entries,
                       DWORD *count);

namespace zt::carrier {

/* The checks of the container file readers over bytes already read: the name file (NTE_BAD_KEYSET), the key and
   mask files (SCARD_W_UNSUPPORTED_CARD) and def.key (NTE_BAD_KEY_STATE); decoded values live in the codec. */
DWORD NameFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, struct ASN1T_GostKeyContainerName *name);
DWORD KeysFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, struct ASN1T_GostPrivateKeys *keys);
DWORD MasksFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, struct ASN1T_GostPrivateMasks *masks);
DWORD DefaultFromBytes(ASN1CTXT *codec, const BYTE *bytes, uint64_t length, const char **name);

}  // namespace zt::carrier
