// Diversified keys: a GOST session key's value replaced in place from public diversification data
// (SetDiversKey), and new session keys made from a base key by a diversification blob or a KDF-tree blob
// (CreateDiversKey), with the KDF-tree record a base key keeps for the short KDF-tree blobs.
#pragma once

#include <provider/session_key.h>
#include <winapi/alg_id.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The magic at offset 12 of a record of the other algorithms: the bytes "DIV1". */
#define DIVERS_MAGIC 0x31564944u
/* Generation flag of CreateDiversKey: charge the base key's counters atomically. */
#define DIVERS_GEN_ATOMIC_LOAD 0x40u

/* Replaces the current key of a GOST session key (its context given) by the diversification of its original
   key. With dataIsBlob the data is a CRYPT_DATA_BLOB addressing the record, else the record itself; the out
   length (may be null) receives the record's data length. keepState skips the context reset and the marking of
   the key as diversified (which takes its export permissions and its duplication). */
BOOL SetDiversKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CContext *context,
                  const BYTE *data, DWORD *outLength, BOOL dataIsBlob, BOOL keepState);

/* A new session key from a base key (a GOST session key or a GOST key pair) and a type-112 or type-114 blob,
   added to the container; null with the code on failure. */
CRYPT_KEY_OBJECT *CreateDiversKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                  CRYPT_KEY_OBJECT *baseKey, DWORD keyFlags, DWORD genFlags);

#ifdef __cplusplus
}
#endif
