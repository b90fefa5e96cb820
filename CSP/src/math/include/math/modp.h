// Arithmetic modulo the 256- and 512-bit field primes of the curves: fixed-size products, the
// reduction of a double-length product by the curve's reduction mode, its tables, and addition and
// subtraction modulo p.
#pragma once

#include <provider/callctx.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reduction modes of a curve. */
#define MODP_MODE_HALF_PLUS_C 1 /* p = 2^(n-1) + c */
#define MODP_MODE_FULL_MINUS_C 2 /* p = 2^n - c */
#define MODP_MODE_TABLE 4 /* table-driven for 256 bits, long division for 512 */
#define MODP_MODE_DIVISION 5 /* long division */
/* All of these bits set in a mode: square the first operand. */
#define MODP_SQUARE_FLAG 0xF00u

#define MODP_REDUCE_TAB_256_BYTES 256
#define MODP_REDUCE_TAB_512_BYTES 1024

/* Fixed-size products. */
ZT_EXPORT void cMULSET_256(uint64_t *out, const uint64_t *a, const uint64_t *b);
ZT_EXPORT void cQVSET_256(uint64_t *out, const uint64_t *a);
ZT_EXPORT void cMULSET_1_4(uint64_t *out, uint64_t w, const uint64_t *a);
ZT_EXPORT void cMULADD_1_4(uint64_t *acc, const uint64_t *w, const uint64_t *a, uint64_t *carryOut);
ZT_EXPORT void cMULADD_2_4(uint64_t *acc, const uint64_t *w, const uint64_t *a, uint64_t *carryOut);
ZT_EXPORT void uMULSET_512(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b);
ZT_EXPORT void uQVSET_512(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a);
ZT_EXPORT void uMULSET_1_8(uint64_t *out, uint64_t w, const uint64_t *a);
ZT_EXPORT void cADD_8(uint64_t *out, const uint64_t *a, const uint64_t *b, uint64_t *carryOut);

/* Field operations: 1 on success, 0 on failure. */
int MultModP_256Ex_OLD(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, const uint64_t *y, const uint64_t *p,
                       const uint64_t *reduceTab, const uint64_t *twoP, DWORD mode);
int MultModP_512Ex_OLD(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, const uint64_t *y, const uint64_t *p,
                       DWORD mode);
int MultModP_DW_(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, uint64_t w, const uint64_t *p,
                 const uint64_t *reduceTab, const uint64_t *twoP, DWORD pBytes);
int AddModP(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p);
int SubModP(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p);
int AddModP_8(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p);
int SubModP_8(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p);

int SetReduceTabP_256LL(_KV_CALL_CTX_ *ctx, const uint64_t *p, uint64_t *table);
int SetReduceTabP_512LF(_KV_CALL_CTX_ *ctx, const uint64_t *p, uint64_t *table);

int nmod64_4(uint64_t *out, const uint64_t *x, const uint64_t *p, const uint64_t *twoP, int length);
int nmod64_8(uint64_t *out, const uint64_t *x, const uint64_t *p, const uint64_t *twoP, int length);
int nmod64_4m(_KV_CALL_CTX_ *ctx, uint64_t *out, uint64_t *x, const uint64_t *p, const uint64_t *reduceTab,
              const uint64_t *twoP, int length);
int nmod64_8m(_KV_CALL_CTX_ *ctx, uint64_t *out, uint64_t *x, const uint64_t *p, const uint64_t *reduceTab,
              const uint64_t *twoP, int length);

#ifdef __cplusplus
}
#endif
