// PKCS#8 private-key blobs (type 25): a PrivateKeyInfo encrypted under a wrapping session key.
#pragma once

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the blob (without output the length is written back). */
BOOL ExportPkcs8PrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                           CRYPT_KEY_OBJECT *wrapKey, BYTE *out, DWORD *length);
/* Reads the blob under wrapKey into a new key object. */
CRYPT_KEY_OBJECT *ImportPkcs8PrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                        DWORD blobLength, CRYPT_KEY_OBJECT *wrapKey, DWORD flags);

#ifdef __cplusplus
}
#endif
