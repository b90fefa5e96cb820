// TLS master keys and the TLS pseudo-random function: the master-key object with its premaster or master
// secret and the TLS choices set on it, its expansion into the master secret, its export and import, the
// key-block and PRF hash objects made from it, and the PRF itself over the provider's HMAC objects.
#pragma once

#include <winapi/crypt.h>

#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;
struct DataBlob;

/* Flags of the master data. */
#define TLS_MASTER_CLIENT_RANDOM 0x1u
#define TLS_MASTER_SERVER_RANDOM 0x2u
#define TLS_MASTER_EXPANDED 0x4u
#define TLS_MASTER_EXTENDED 0x8u
#define TLS_MASTER_VERSION 0x10u
#define TLS_MASTER_MAC_SET 0x20u
#define TLS_MASTER_CIPHER_SET 0x40u
#define TLS_MASTER_PRF_SET 0x80u
#define TLS_MASTER_LENGTH_FIXED 0x100u
#define TLS_MASTER_AGREED 0x200u
/* An imported foreign premaster whose leading bytes are no TLS version (0x0301-0x0303); the version is kept. */
#define TLS_MASTER_NOT_TLS 0x400u
/* What a key block needs of its master key: both randoms, the MAC and the cipher choice. */
#define TLS_MASTER_KEY_BLOCK_READY 0x63u

#define TLS_RANDOM_BYTES 32u
#define TLS_MASTER_SECRET_BYTES 48u
#define TLS_GOST_PREMASTER_BYTES 32u

/* Creation flags of a master key beyond the common ones: a secret from a key agreement. */
#define TLS_MASTER_CREATE_AGREED 0x4000u

/* The master data a master-key object points to. */
typedef struct CRYPT_MASTER_KEY_DATA {
    struct KeyMaterial *secret;
    BYTE clientRandom[TLS_RANDOM_BYTES];
    BYTE serverRandom[TLS_RANDOM_BYTES];
    DWORD sessionHashLength;
    BYTE *sessionHash;
    DWORD flags;
    DWORD version;
    SCHANNEL_ALG cipher;
    SCHANNEL_ALG mac;
    SCHANNEL_ALG prf;
    DWORD gost; /* 1: a 32-byte additively masked GOST secret; 0: a foreign secret */
} CRYPT_MASTER_KEY_DATA;

/* The master data of a master key, or null for any other object. */
CRYPT_MASTER_KEY_DATA *MasterKeyData(CRYPT_KEY_OBJECT *key);

CRYPT_KEY_OBJECT *CreateMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct KeyMaterial *secret,
                                  DWORD objectFlags, DWORD creationFlags);
void SetupMasterKeyByKeyMaterial(CRYPT_KEY_OBJECT *key, struct KeyMaterial *secret, DWORD length);
BOOL ExpandPremaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key);
BOOL SetMasterKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                       const BYTE *data);
BOOL GetMasterKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data,
                       DWORD *length);
BOOL ExportMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                     CRYPT_KEY_OBJECT *exchangeKey, BYTE *buffer, DWORD *length, DWORD flags);
CRYPT_KEY_OBJECT *ImportMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                  CRYPT_KEY_OBJECT *exchangeKey, DWORD flags);
CRYPT_KEY_OBJECT *DuplicateMasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key);
void DestroyMasterKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key);
/* Fills the master-key rows of the key families. */
void InstallMasterKeys(void);

/* The secret of a master key brought to the block length of the PRF digest, as its own key material. */
struct KeyMaterial *PreparePRFKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                                  ALG_ID digest);
/* The TLS PRF of the digest (0x800F: the TLS 1.0/1.1 split) over the concatenated pieces (label, seed). */
BOOL PRF_COMMON(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *secret, ALG_ID digest,
                const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD length);
/* P_hash of one digest; scratch holds count + 1 pieces. */
BOOL calculate_prf(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *secret, ALG_ID digest,
                   KV_DATA_PIECE *scratch, const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD length);

/* The key-block and PRF hash objects (0x4C02, 0x8020, 0x8036; 0x800A, 0x8031). */
BOOL CreateTlsHashState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                        CRYPT_KEY_OBJECT *masterKey);
void DestroyTlsHashState(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash);
BOOL SetTlsPrfParam(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, DWORD param, const BYTE *data);
BOOL TlsPrfOutput(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *out, DWORD n);
/* The MAC and cipher choice of a key block, for the keys cut from it. */
const TLS_KEY_SUITE *TlsKeyBlockSuite(const CRYPT_HASH_OBJECT *hash);

#ifdef __cplusplus
}
#endif
