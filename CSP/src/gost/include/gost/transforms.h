// Single-block transforms of the GOST block ciphers on masked keys: the GOST 28147-89 / Magma rounds
// and the Kuznyechik rounds with their combined LS tables and masked key schedule.
#pragma once

#include "gost/keymaterial.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CContext;

/* Bytes of the expanded S-box: four round-function tables of 256 words, then eight S-box rows. */
#define GOST_SBOX_TABLES_BYTES 4096u
#define GOST_SBOX_EXPANDED_BYTES 4224u
/* Packed S-box handed over by a parameter set. */
#define GOST_SBOX_PACKED_BYTES 64u

#define KUZNYECHIK_BLOCK 16u
#define KUZNYECHIK_ROUND_KEYS_BYTES 160u
/* 16 tables of 256 entries of 16 bytes, plus room to align them on 16 bytes. */
#define KUZNYECHIK_TABLES_BYTES 65536u
#define KUZNYECHIK_TABLES_BLOB_BYTES 65551u

/* The Kuznyechik tables of a parameter set: encryption (L after S) and decryption (L^-1 after S^-1). */
typedef struct KuznyechikTables {
    DataBlob *encrypt;
    DataBlob *decrypt;
} KuznyechikTables;

/* GOST 28147-89: keyShare and maskShare are eight 32-bit words, tables the 1024 words T0..T3. */
ZT_EXPORT void ElemEncryptFC(const DWORD *keyShare, const DWORD *maskShare, const DWORD *tables, DWORD *half1,
                             DWORD *half2);
ZT_EXPORT void ElemDecryptFC(const DWORD *keyShare, const DWORD *maskShare, const DWORD *tables, DWORD *half1,
                             DWORD *half2);
ZT_EXPORT void ElemImitFC(const DWORD *keyShare, const DWORD *maskShare, const DWORD *tables, DWORD *half1,
                          DWORD *half2);

/* Kuznyechik: tables are the 64 KB of one direction, already aligned on 16 bytes. */
ZT_EXPORT void ElemEncryptKuznyechikF(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *block);
ZT_EXPORT void ElemDecryptKuznyechikF(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *block);

/* The aligned start of a Kuznyechik table blob. */
ZT_EXPORT const BYTE *KuznyechikTableData(const DataBlob *blob);

ZT_EXPORT int PrepareKuznyechikKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, struct CContext *context,
                                           const KuznyechikTables *tables, DWORD which);
ZT_EXPORT int PrepareKuznyechikExtendedKeyMaterialBuffers(_KV_CALL_CTX_ *ctx, KeyMaterial **slot, const BYTE *keyShare,
                                                          const BYTE *maskShare, int fresh);
ZT_EXPORT KuznyechikTables *CreateKuznyechikTables(_KV_CALL_CTX_ *ctx, const BYTE *matrix);
ZT_EXPORT void DestroyKuznyechikTables(_KV_CALL_CTX_ *ctx, KuznyechikTables *tables);

#ifdef __cplusplus
}
#endif
