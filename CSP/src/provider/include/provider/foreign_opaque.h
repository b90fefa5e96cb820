// Opaque blobs (type 9) of foreign session keys: the key value encrypted and MACed under a foreign export key,
// with its IVs, mode, padding, flags, salt, effective length and cipher schedule, for moving a key between
// providers of this engine.
#pragma once

#include "provider/session_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* HMAC-SHA-512 of the data under the key (64 bytes); without output only the length. */
BOOL HmacData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data, DWORD length,
              BYTE *out, DWORD *outLength);
/* The key value encrypted with the export key as one final piece (out of *length bytes) and its HMAC-SHA-512
   under the export key (mac of 64 bytes); without out, the two lengths only. */
BOOL SerializeKeyMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *material,
                          CRYPT_KEY_OBJECT *exportKey, BYTE *out, DWORD *length, BYTE *mac, DWORD *macLength);
/* The opaque blob of a foreign session key under a foreign export key, in the two-call manner. */
BOOL ExportOpaqueForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                   CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length);
BOOL OpaqueExportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, BYTE *buffer,
                     DWORD *length, CRYPT_KEY_OBJECT *exportKey);
/* A new foreign session key, registered with the container, from an opaque blob under the import key. */
CRYPT_KEY_OBJECT *ImportOpaqueForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                                DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD genFlags);

#ifdef __cplusplus
}
#endif
