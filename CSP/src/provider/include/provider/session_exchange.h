// GOST session keys wrapped under an exchange key as simple blobs: export and import.
#pragma once

#include "provider/session_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The simple blob (type 1) of a GOST session key under the exchange key, in the two-call manner. Flag 0x40
   works on a copy of the exchange key's context. */
BOOL ExportSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                      CRYPT_KEY_OBJECT *exchangeKey, DWORD blobType, BYTE *buffer, DWORD *length, DWORD flags);
/* A new GOST session key (registered with the container) from a simple blob under the exchange key. */
CRYPT_KEY_OBJECT *ImportSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *exchangeKey, DWORD keyFlags, DWORD genFlags);

#ifdef __cplusplus
}
#endif
