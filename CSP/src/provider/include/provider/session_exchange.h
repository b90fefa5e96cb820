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

/* How a KEK is diversified by the UKM in its context's IV. */
enum { KEK_PLAIN = 0, KEK_RFC4357 = 1, KEK_KDF = 2 };
/* The exchange key's own context made ready to wrap (import FALSE) or unwrap (import TRUE) under the UKM
   already in its IV: a pending agreement computed, a pending imported material activated (*importSlots
   says so, for KekDone), the current key started again from the original and diversified as asked. */
BOOL KekPrepare(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_SESSION_KEY *exchange, BOOL import,
                DWORD diversification, BOOL *importSlots);
/* The exchange key reset after a wrap or unwrap, the last error kept. */
void KekDone(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exchangeKey, BOOL importSlots);

#ifdef __cplusplus
}
#endif
