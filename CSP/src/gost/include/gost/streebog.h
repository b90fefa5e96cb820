// GOST R 34.11-2012 (Streebog), 256- and 512-bit, on combined LPS tables; and a self-contained context
// that carries its own tables.
#pragma once

#include <provider/callctx.h>
#include <provider/csp.h>
#include <winapi/alg_id.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STREEBOG_BLOCK 64u
/* Eight tables of 256 64-bit words. */
#define STREEBOG_TABLE_WORDS 2048u
#define STREEBOG_TABLE_BYTES (STREEBOG_TABLE_WORDS * 8u)

/* Blocks and numbers are little-endian 64-byte values held as eight 64-bit words. */
typedef struct StreebogState {
    uint64_t h[8];
    uint64_t N[8];
    uint64_t Sigma[8];
    uint64_t hFinal[8]; /* h' while finishing; the digest afterwards */
    uint64_t NFinal[8]; /* N' while finishing */
    uint64_t SigmaFinal[8]; /* Sigma' while finishing */
    uint64_t digest[8];
    uint64_t zero[8];
    uint64_t m[8];
    uint64_t work[16]; /* round key and round state of the compression */
    const uint64_t *tables;
    DWORD buffered;
    BYTE buffer[STREEBOG_BLOCK];
    DWORD secret; /* set at initialisation for a MAC or a key derivation: the work values are wiped */
} StreebogState;

/* A state with its failure flag and, behind it, its own tables. */
typedef struct StreebogSimpleContext {
    StreebogState state;
    DWORD failed;
    uint64_t tables[STREEBOG_TABLE_WORDS];
} StreebogSimpleContext;

/* The 64 rows of the linear map of the standard, row 0 first. */
ZT_EXPORT extern const uint64_t StreebogMatrixA[64];

typedef BOOL (*STREEBOG_PROCESS_FN)(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, StreebogState *state,
                                    const BYTE *data, DWORD length);
typedef BOOL (*STREEBOG_DONE_FN)(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, StreebogState *state,
                                 DWORD identifier, DWORD *length);

ZT_EXPORT void SetTabs(const uint64_t *matrix, uint64_t *tables);
ZT_EXPORT BOOL Stribog_initStrbga(_KV_CALL_CTX_ *ctx, DWORD identifier, StreebogState *state, const uint64_t *tables);
ZT_EXPORT BOOL Stribog_process_c(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, StreebogState *state,
                                 const BYTE *data, DWORD length);
ZT_EXPORT BOOL Stribog_done_c(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, StreebogState *state,
                              DWORD identifier, DWORD *length);
ZT_EXPORT void gNt8(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h, const uint64_t *tables);
ZT_EXPORT DWORD SetNSigma(DWORD length, const uint64_t *m, uint64_t *N, uint64_t *Sigma);
ZT_EXPORT void LSPXt8(const uint64_t *a, const uint64_t *b, uint64_t *out, const uint64_t *tables);

ZT_EXPORT BOOL HContextStribogInitSimple(DWORD identifier, StreebogSimpleContext *context);
ZT_EXPORT BOOL HContextStribogReinitSimple(DWORD identifier, StreebogSimpleContext *context);
ZT_EXPORT BOOL HContextStribogHashSimpleStep(const GostHashFunctions *slots, const BYTE *data, DWORD length,
                                             StreebogSimpleContext *context);
ZT_EXPORT BOOL HContextStribogGetHashValSimple(const GostHashFunctions *slots, StreebogSimpleContext *context,
                                               BYTE *out, DWORD identifier);

/* The provider's hash slots. */
ZT_EXPORT void set_SLOW_HASH(GostHashFunctions *slots);
ZT_EXPORT void cpuident_lite(GostHashFunctions *slots);

#ifdef __cplusplus
}
#endif
