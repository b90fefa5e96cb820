// The GOST private-key blob (type 7): a key pair's private key wrapped under an exchange key in a DER
// GostKeyTransfer with its MAC, written and read.
#pragma once

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ASN1OBJID;

/* Whether a pair's private-key forms (this blob, PKCS#8) write the digest set of its parameters: as the pair says
   (always for a GOST R 34.10-2001 key), within what their readers take back: always with a GOST R 34.10-2001
   curve set (a 2012 key made on one and opened again keeps no flag for it), never with a legacy 256 set. */
DWORD PrivateKeyWritesDigestSet(ALG_ID algId, DWORD pairFlags, const struct ASN1OBJID *keySet);

/* The DER GostKeyTransfer of the pair's private key under the export key; without out only its length.
   The ukm is the export key's IV; the KEK is diversified by it unless an ephemeral key goes under 0x6620. */
BOOL export_key_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, DWORD keySpec,
                        DWORD attributeFlags, CRYPT_KEY_OBJECT *exportKey, BYTE *out, DWORD *length);
/* The whole blob (16-byte head, then the transfer) in the two-call manner; ERROR_MORE_DATA on a short buffer. */
BOOL ExportPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, DWORD keySpec,
                      CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length, DWORD attributeFlags);
/* The export key's rules for a GOST pair, the key spec and attributes, then ExportPrivateKey. */
BOOL ExportGostPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                          CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length);
/* A new key pair from a GOST private-key blob whose frame and import key have been checked; the MAC of the
   transfer content and of the wrapped key are checked before the key is made. */
CRYPT_KEY_OBJECT *ImportGostPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                       DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD flags);

#ifdef __cplusplus
}
#endif
