// Key blobs: the common checks of an import and the dispatch of both directions by blob type, with the
// elliptic public-key blobs (types 6 and 10) imported without an import key and exported from key pairs.
#pragma once

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new key object registered with the container, or null with the code in the call context. */
CRYPT_KEY_OBJECT *ImportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                            CRYPT_KEY_OBJECT *importKey, DWORD flags);
/* The blob of a key in the two-call manner; a short buffer fails with ERROR_MORE_DATA and the needed length. */
BOOL ExportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_KEY_OBJECT *exportKey,
               DWORD blobType, DWORD flags, BYTE *buffer, DWORD *length);

#ifdef __cplusplus
}
#endif
