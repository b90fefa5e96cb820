// Key material: every secret value held as a key share and a mask share under a mask type, with a
// 32-bit checksum over both shares; the data blobs that hold the shares and tables; the group orders
// that values are masked modulo.
#pragma once

#include <provider/callctx.h>
#include <provider/keypair.h>
#include <provider/params.h>
#include <random/prsg.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data blob flags: bits 0-3 the pool, bit 4 the record owns its buffer. */
#define DATA_BLOB_POOL_MASK 0x0Fu
#define DATA_BLOB_OWN 0x10u
/* CreateDataBlob options. */
#define DATA_BLOB_CHECKSUM 0x1u
#define DATA_BLOB_BY_WORDS 0x2u
/* An owned buffer is overwritten with this byte before it is freed. */
#define DATA_BLOB_WIPE_BYTE 0x42u

typedef struct DataBlob {
    BYTE *data;
    DWORD length;
    DWORD flags;
    DWORD checksum;
    DWORD tag;
} DataBlob;

/* Mask types: k from key share K and mask share M. */
#define KEY_MASK_ADD32 0u /* K - M per 32-bit word */
#define KEY_MASK_ADD2 16u /* K XOR M */
#define KEY_MASK_ADDGFQ 32u /* K - M mod q */
#define KEY_MASK_MULGFQ 48u /* K * M^-1 mod q */

/* CreateUserKeyMaterial options. */
#define KEY_OPTION_MASK 0x1u
#define KEY_OPTION_POINT_Z 0x2u
#define KEY_OPTION_POINT_ZT 0x8u
#define KEY_OPTION_ENTROPY 0x100u

/* Bits of the key-material flags that hold a public point's coordinate form. */
#define KEY_MATERIAL_POINT_FORM_MASK 0x0E00u

typedef struct KeyMaterial {
    uint64_t flags;
    DWORD maskType;
    DataBlob *keyShare;
    DataBlob *maskShare;
    const KV_OID *parameterOid;
} KeyMaterial;

ZT_EXPORT DataBlob *CreateDataBlob(_KV_CALL_CTX_ *ctx, const void *source, DWORD length, DWORD pool, DWORD own,
                                   DWORD options);
ZT_EXPORT DataBlob *DuplicateDataBlob(_KV_CALL_CTX_ *ctx, const DataBlob *blob);
ZT_EXPORT void DestroyDataBlob(_KV_CALL_CTX_ *ctx, DataBlob *blob);
ZT_EXPORT void CheckMem32_DWORD(const void *data, DWORD words, DWORD *checksum);
ZT_EXPORT int VerifyMem32_DWORD(const void *data, DWORD words, DWORD expected);

ZT_EXPORT KeyMaterial *CreateUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *source, DWORD n,
                                             DWORD options, DWORD maskType, const KV_OID *parameterOid,
                                             DWORD wordSource);
ZT_EXPORT int InitUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                  const BYTE *source, DWORD n, DWORD options, DWORD maskType,
                                  const KV_OID *parameterOid, DWORD wordSource);
ZT_EXPORT int CreateUserKeyData(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *out, DWORD n, const DWORD *modulus,
                                DWORD forbidden);
ZT_EXPORT int CheckKeyData(BYTE *value, const DWORD *modulus, DWORD forbidden, DWORD n);
ZT_EXPORT void CheckKeyMaterial(KeyMaterial *keyMaterial);
ZT_EXPORT int VerifyKeyMaterial(const KeyMaterial *keyMaterial);
ZT_EXPORT void DestroyKeyMaterial(_KV_CALL_CTX_ *ctx, KeyMaterial *keyMaterial);
ZT_EXPORT int CmpKeyMaterial(const KeyMaterial *a, const KeyMaterial *b);
ZT_EXPORT void DestroyKeyPair(_KV_CALL_CTX_ *ctx, CRYPT_KEY_PAIR *keyPair);
/* Wipes and frees a KDF-tree record with its seed and label (null: nothing). */
ZT_EXPORT void DestroyKdfTreeRecord(_KV_CALL_CTX_ *ctx, KDF_TREE_RECORD *record);

ZT_EXPORT const DWORD *getQ32ByCRYPT_PARAMS(const CRYPT_PARAMS *parameters);
ZT_EXPORT const uint64_t *getQ64ByCRYPT_PARAMS(const CRYPT_PARAMS *parameters);
ZT_EXPORT const DWORD *getQ32ByASN1OBJID(_KV_CALL_CTX_ *ctx, const KV_OID *oid);
ZT_EXPORT const uint64_t *getQ64ByASN1OBJID(_KV_CALL_CTX_ *ctx, const KV_OID *oid);

#ifdef __cplusplus
}
#endif
