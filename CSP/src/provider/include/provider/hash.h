// Hash objects: the provider object behind a hash handle, its creation by algorithm, feeding, duplication
// and destruction, the two GOST hash contexts, and the reading and setting of its parameters.
#pragma once

#include <gost/gr3411_94.h>
#include <gost/streebog.h>

#include <winapi/crypt.h>

#include "provider/handles.h"
#include "provider/params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Object class of hash objects (the class bits of a hash ALG_ID). */
#define CRYPT_OBJECT_CLASS_HASH 0x8000u

/* Flags of a hash object. */
#define CRYPT_HASH_FED 0x1u
#define CRYPT_HASH_FINAL 0x2u
#define CRYPT_HASH_SET_OUTSIDE 0x4u
#define CRYPT_HASH_VALUE_ARRAY 0x8u

/* Creation flags: a value array with its count in bits 24-31. */
#define CRYPT_HASH_CREATE_ARRAY 0x8u
#define CRYPT_HASH_ARRAY_MAX 64u

typedef struct CRYPT_HASH_OBJECT {
    _CRYPT_OBJECT_HEADER_ header;
    ALG_ID algId;
    DWORD flags;
    DWORD valueLength;
    void *state;
    void *carrierHash;
} CRYPT_HASH_OBJECT;

/* The GOST R 34.11-94 context: the running step state, an owned 32-byte block, the key use (bits 8-9) and
   counter (bits 10-13) word, and the ALG_ID of the key a UEC hash makes. The installed hash functions
   announce no extension area, so the context carries none; the GOST R 34.11-2012 context is the Streebog
   state of random/rndm.h. */
typedef struct HContext {
    GR3411State step;
    BYTE *ownedBlock;
    WORD flagWord;
    ALG_ID uecKeyAlgId;
} HContext;

CRYPT_HASH_OBJECT *CreateHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *key, DWORD flags,
                              CRYPT_PARAMS_ENTRY *oidEntry);
BOOL HashData(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data, DWORD length);
CRYPT_HASH_OBJECT *DuplicateHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *hash);
void DestroyHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);

/* The value area of the object, finishing the computation first when the value is not final yet (the
   object is not marked final here); null on failure. */
const BYTE *HashValueArea(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
/* Places a value given from outside (value length bytes) and marks the object final and set from outside. */
BOOL HashSetValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *value);

/* The key object a GOST R 34.11-94 HMAC (0x8027, 0x8028) or the GOST 28147-89 MAC (0x801F) holds, else null. */
struct CRYPT_KEY_OBJECT *GetHashKey(const CRYPT_HASH_OBJECT *hash);

DWORD getHashBlockSize(ALG_ID algId);
DWORD getOrdinaryHashSize(ALG_ID algId);
DWORD getTLSIntegrityFuncKeySize(ALG_ID algId, ALG_ID *keyAlgId);

HContext *HContextCreateContext(_KV_CALL_CTX_ *ctx, const struct DataBlob *startVector);
HContext *HContextDuplicateContext(_KV_CALL_CTX_ *ctx, const HContext *source);
void HContextDestroyContext(_KV_CALL_CTX_ *ctx, HContext *context);

BOOL GetHashParam_HP_HASHVAL(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *buffer,
                             DWORD *length);
BOOL GetHashParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param, BYTE *buffer,
                  DWORD *length);
BOOL SetHashParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param,
                  const BYTE *data);

#ifdef __cplusplus
}
#endif
