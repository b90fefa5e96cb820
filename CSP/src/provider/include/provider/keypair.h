// The key-pair record: the payload of an elliptic-curve key object.
#pragma once

#include <winapi/types.h>

#include "provider/params.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DataBlob;
struct KeyMaterial;

#define CRYPT_KEY_PAIR_PUBLIC_ONLY 6u
#define CRYPT_KEY_PAIR_WITH_PRIVATE 7u
#define CRYPT_KEY_PAIR_VERSION 0x20u
#define CRYPT_KEY_PAIR_MAGIC 0x3147414Du /* "MAG1" */
#define CRYPT_KEY_PAIR_WRITE_DIGEST_PARAMS 0x1u

typedef struct CRYPT_KEY_PAIR {
    BYTE blobType;
    BYTE version;
    WORD reserved;
    DWORD algId;
    DWORD magic;
    DWORD bitLength;
    CRYPT_PARAMS *curveParams;
    CRYPT_PARAMS *digestParams;
    const KV_OID *cipherParamsOid;
    DWORD flags;
    struct KeyMaterial *publicKey;
    struct DataBlob *publicTable;
    struct KeyMaterial *privateKey;
    DWORD reservedWord;
} CRYPT_KEY_PAIR;

#ifdef __cplusplus
}
#endif
