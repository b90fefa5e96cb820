// Long division of multi-precision integers and the word-level divisions under it.
#pragma once

#include <provider/callctx.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Quotient and remainder may each be null. Lengths in 64-bit words. */
ZT_EXPORT int ndiv64(_KV_CALL_CTX_ *ctx, uint64_t *quotient, uint64_t *remainder, const uint64_t *dividend,
                     const uint64_t *divisor, int quotientCapacity, int dividendLength, int divisorLength);
/* The same on 32-bit words, lengths in 16-bit units. */
ZT_EXPORT int nt_div32(_KV_CALL_CTX_ *ctx, DWORD *quotient, DWORD *remainder, const DWORD *dividend,
                       const DWORD *divisor, int quotientCapacity, int dividendLength, int divisorLength);

/* One top subtraction step of a running remainder by a normalised divisor whose top word is at divisorTop:
   *top (in and out) is the remainder's top index. Keeps dividend = remainder + divisor * sum(counters[k] * B^k),
   B the word base, and the remainder non-negative. */
ZT_EXPORT void ReduseCom64(uint64_t *remainder, const uint64_t *divisor, int64_t *counters, int *top, int divisorTop);
/* The same on 32-bit words. */
ZT_EXPORT void ReduseCom(DWORD *remainder, const DWORD *divisor, int32_t *counters, int *top, int divisorTop);

/* (hi * 2^64 + lo) / d with hi < d; the remainder goes to *remainder. */
ZT_EXPORT uint64_t uDIV_64(uint64_t *remainder, uint64_t hi, uint64_t lo, uint64_t d);
/* The same for d >= 2^32. */
ZT_EXPORT uint64_t adiv64_(uint64_t *remainder, uint64_t hi, uint64_t lo, uint64_t d);
/* (hi * 2^32 + lo) / d as a 64-bit value. */
ZT_EXPORT uint64_t DIV32_(DWORD *remainder, DWORD hi, DWORD lo, DWORD d);

#ifdef __cplusplus
}
#endif
