// GOST R 34.11-94: 256-bit hash whose step encrypts the chaining value with GOST 28147-89 under keys
// derived from the message block, on the expanded S-box tables of a hash parameter set.
#pragma once

#include <provider/callctx.h>
#include <provider/csp.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GR3411_BLOCK 32u
/* Scratch of the step function: it starts at the first 16-byte boundary and uses 368 bytes. */
#define GR3411_WORK_BYTES 384u

/* 32-byte blocks are little-endian 256-bit numbers. */
typedef struct GR3411State {
    BYTE H[GR3411_BLOCK];
    BYTE controlSum[GR3411_BLOCK];
    DWORD count;
    DWORD countHigh;
    BYTE buffer[GR3411_BLOCK];
    BYTE work[GR3411_WORK_BYTES];
} GR3411State;

/* The step function: H = step(H, M) on the four 256-word tables. */
typedef void (*GR3411_STEP_FN)(BYTE *H, const BYTE *M, const DWORD *tables, BYTE *work);

typedef BOOL (*GR3411_SINGLE_PASS_FN)(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, BYTE *out, const BYTE *data,
                                      DWORD length, const DWORD *tables, const BYTE *start, GR3411_STEP_FN step,
                                      BYTE *work);
typedef BOOL (*GR3411_UPDATE_FN)(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, const BYTE *data, DWORD length,
                                 GR3411State *state, const DWORD *const *tables, GR3411_STEP_FN step);
typedef BOOL (*GR3411_VALUE_FN)(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, BYTE *out, const GR3411State *state,
                                const DWORD *const *tables, GR3411_STEP_FN step);

ZT_EXPORT BOOL GR3411HashSinglePassNative(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, BYTE *out,
                                          const BYTE *data, DWORD length, const DWORD *tables, const BYTE *start,
                                          GR3411_STEP_FN step, BYTE *work);
ZT_EXPORT BOOL HContextGR3411HashNative(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, const BYTE *data,
                                        DWORD length, GR3411State *state, const DWORD *const *tables,
                                        GR3411_STEP_FN step);
ZT_EXPORT BOOL HContextGR3411GetHashValNative(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, BYTE *out,
                                              const GR3411State *state, const DWORD *const *tables,
                                              GR3411_STEP_FN step);
ZT_EXPORT void StepHashSLOW(BYTE *H, const BYTE *M, const DWORD *tables, BYTE *work);
ZT_EXPORT void SimpleSubst(const DWORD *key, const DWORD *tables, DWORD *block);
ZT_EXPORT void LongAdd(BYTE *a, const BYTE *b);

#ifdef __cplusplus
}
#endif
