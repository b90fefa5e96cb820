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

/* The KDF-tree parameters a base key keeps for the keys derived from it one by one (a session key's GOST part
   or a key pair holds one): output length L in bits, counter length R in bytes, label and seed (owned), and the
   ALG_ID of the keys derived. */
typedef struct KDF_TREE_RECORD {
    DWORD L;
    DWORD R;
    DWORD seedLength;
    DWORD labelLength;
    BYTE *label;
    BYTE *seed;
    DWORD algId;
} KDF_TREE_RECORD;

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
    KDF_TREE_RECORD *kdfTree; /* may be absent; not copied with the pair */
} CRYPT_KEY_PAIR;

#ifdef __cplusplus
}
#endif
