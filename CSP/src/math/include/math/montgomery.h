// Multiplication modulo any modulus, Montgomery reduction and fixed-window exponentiation.
#pragma once

#include <provider/callctx.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest modulus, in words, of the exponentiation and of the word multiplication. */
#define BIG_CPOW64_MAX_WORDS 17
#define MULTMODP_DWC_MAX_WORDS 17

ZT_EXPORT int mmul64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m, int n);
ZT_EXPORT int mmul(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, const DWORD *m, int length);
ZT_EXPORT int MultModP_DWC(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *w, const DWORD *m, int n);

ZT_EXPORT int montgomery_calc_normalization64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *m, int n);
ZT_EXPORT int nmul_mont_reduce64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b,
                                 const uint64_t *m, int n, uint64_t mPrime);
ZT_EXPORT int nsqr_mont_reduce64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *m, int n,
                                 uint64_t mPrime);
ZT_EXPORT int montgomery_reduce_short64(_KV_CALL_CTX_ *ctx, uint64_t *a, const uint64_t *m, int n, uint64_t mPrime);
ZT_EXPORT void aMontReduce(uint64_t *t, const uint64_t *m, int n, uint64_t mPrime);

ZT_EXPORT int big_cpow64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, const uint64_t *e, const uint64_t *m,
                         int exponentLength, int n);

#ifdef __cplusplus
}
#endif
