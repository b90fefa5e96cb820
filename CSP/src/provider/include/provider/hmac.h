// Keying hash objects: the plain or hashed value of a key prepared for an HMAC block, and the one-call HMAC
// over GOST digests that key derivation, the TLS pseudo-random function and the carrier layer use.
#pragma once

#include <winapi/crypt.h>

#include "provider/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;

/* One piece of a message given in parts. */
typedef struct KV_DATA_PIECE {
    DWORD length;
    const BYTE *data;
} KV_DATA_PIECE;

/* HMAC pads (RFC 2104). */
#define HMAC_INNER_PAD 0x36u
#define HMAC_OUTER_PAD 0x5Cu

/* Writes the joined key into out, or (when a non-zero block length is shorter than the key) the value of a
   restarted copy of hash fed the key; out holds at least the larger of the key and the value. */
BOOL PrepareHashingKey(_KV_CALL_CTX_ *ctx, const struct KeyMaterial *key, const CRYPT_HASH_OBJECT *hash,
                       DWORD blockLength, BYTE *out);

/* HMAC (RFC 2104) with GOST R 34.11-94 (0x801E, 32-byte block) or GOST R 34.11-2012 (0x8021, 0x8022, 64-byte
   block) over the concatenated pieces; the key is at most one block. The value is delivered as HP_HASHVAL
   delivers it (null buffer: the length; short buffer: ERROR_MORE_DATA). */
BOOL GOSTR3411_HMAC(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *key, ALG_ID digest,
                    const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD *length);

#ifdef __cplusplus
}
#endif
