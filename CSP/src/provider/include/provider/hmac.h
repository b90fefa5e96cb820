// Keying hash objects: the plain or hashed value of a key prepared for an HMAC block, and the one-call HMAC
// over GOST digests that key derivation, the TLS pseudo-random function and the carrier layer use.
#pragma once

#include <winapi/crypt.h>

#include "provider/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;
struct CRYPT_KEY_OBJECT;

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

/* Flags of hashing a key value: the bytes as stored (else last byte first), one HMAC block of the key xor
   0x36, or xor 0x5C. */
#define HASH_KEY_STORED_ORDER 0x1u
#define HASH_KEY_INNER_BLOCK 0x2u
#define HASH_KEY_OUTER_BLOCK 0x4u

/* Hashes a key value into a GOST hash: the whole key (at most 64 bytes), or one HMAC block of the hash's
   block length (32 for GOST R 34.11-94, 64 for GOST R 34.11-2012) made from the key or, when it is longer
   than the block, from its hash. The joined bytes are wiped. */
BOOL HashKeyMaterial(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const struct KeyMaterial *key, DWORD flags);

/* Hashing the value of a key into a hash object (CryptHashSessionKey): GOST keys, TLS master keys and the
   class-6 keys the GOST way, foreign keys through HashForeignSessionKey. Flags: 1 the bytes as stored. */
BOOL HashSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                    struct CRYPT_KEY_OBJECT *key, DWORD flags);
/* A GOST key (or class-6 key) into a hash: the flags of HashKeyMaterial. */
BOOL HashInternalSessionKey(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, struct CRYPT_KEY_OBJECT *key, DWORD flags);
/* A foreign key into a hash: the whole key, or with an HMAC_INFO one block xor its inner (flag 2) or outer
   (flag 4) pad string. */
BOOL HashForeignSessionKey(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const struct KeyMaterial *key, DWORD flags,
                           const HMAC_INFO *info);

/* The inner and outer start states of a GOST HMAC from its key; the GOST R 34.11-94 form hashes the outer pad
   block under the set 1.2.643.2.2.30.1 when outerSet is non-zero. */
BOOL PrepareHmac_GR3411(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD outerSet);
BOOL PrepareHmac_GR3411_2012(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash);

/* Closes the associated data of an MGM tag object (0x8041): FALSE when it is closed already. */
BOOL MGM_FinalizeAuthData(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);

/* One call: the 32-byte hash of a key value (GOST R 34.11-2012 256 for GOST keys, SHA-256 for foreign ones),
   hashed last byte first; 0 or a code. */
DWORD ComputeFullKeyHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *key,
                         ALG_ID keyAlgId, CRYPT_PARAMS *params, BYTE *out, DWORD *length);

/* One call: the value of a new hash of the ALG_ID over the data (0 or a code). A null data pointer only
   writes the value length back; a shorter buffer gets the length and ERROR_MORE_DATA. */
DWORD ComputeFullHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const BYTE *data,
                      DWORD dataLength, BYTE *out, DWORD *length);

/* HMAC (RFC 2104) with GOST R 34.11-94 (0x801E, 32-byte block) or GOST R 34.11-2012 (0x8021, 0x8022, 64-byte
   block) over the concatenated pieces; the key is at most one block. The value is delivered as HP_HASHVAL
   delivers it (null buffer: the length; short buffer: ERROR_MORE_DATA). */
BOOL GOSTR3411_HMAC(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *key, ALG_ID digest,
                    const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD *length);

#ifdef __cplusplus
}
#endif
