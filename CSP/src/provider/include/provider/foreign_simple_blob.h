// The simple blob of a foreign session key (type 1, version 2) under a foreign cipher or an RSA exchange pair.
#pragma once

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the blob (without a buffer the length is written back); flags 0 or 0x40 (OAEP for an RSA exchange key). */
BOOL ExportForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                             CRYPT_KEY_OBJECT *exchangeKey, DWORD blobType, BYTE *buffer, DWORD *length, DWORD flags);
/* Reads the blob under exchangeKey; the new key is registered with the container. */
CRYPT_KEY_OBJECT *ImportForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                          DWORD blobLength, CRYPT_KEY_OBJECT *exchangeKey, DWORD keyFlags,
                                          DWORD genFlags);

#ifdef __cplusplus
}
#endif
