// Multi-precision integers: little-endian arrays of machine words with no header; every operation is
// told the length by its caller. The 64-bit family counts 64-bit words; the 32-bit family counts
// 16-bit units (k 32-bit words are passed as 2k) unless an operation says otherwise.
#pragma once

#include <provider/callctx.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Comparison and tests. */
ZT_EXPORT int uCMP(const uint64_t *a, const uint64_t *b, int64_t count);
ZT_EXPORT int ncmp(const DWORD *a, const DWORD *b, int length);
ZT_EXPORT int n_is_zero64(const uint64_t *a, int count);
ZT_EXPORT int n_is_zero(const DWORD *a, int length);
ZT_EXPORT int find_last_nonzero64(const uint64_t *a, int count);
ZT_EXPORT int find_last_nonzero(const DWORD *a, int count);
ZT_EXPORT int FindHiBit64(uint64_t word);

/* Assignment and single steps. */
ZT_EXPORT void nintassign64(uint64_t *out, uint64_t value, int count);
ZT_EXPORT void nintassign(DWORD *out, DWORD value, int length);
ZT_EXPORT int incriment64(uint64_t *a, int count);
ZT_EXPORT int decriment64(uint64_t *a, int count);

/* Addition and subtraction; each returns the carry or borrow out of the top word. */
ZT_EXPORT uint64_t nadd_64(uint64_t *out, const uint64_t *a, const uint64_t *b, uint64_t count);
ZT_EXPORT uint64_t nadd0_64(uint64_t *a, const uint64_t *b, uint64_t count);
ZT_EXPORT uint64_t nsub_64(uint64_t *out, const uint64_t *a, const uint64_t *b, uint64_t count);
ZT_EXPORT uint64_t nsub0_64(uint64_t *a, const uint64_t *b, uint64_t count);
ZT_EXPORT DWORD nadd(DWORD *out, const DWORD *a, const DWORD *b, int length);
ZT_EXPORT DWORD nadd0(DWORD *a, const DWORD *b, int length);
ZT_EXPORT DWORD nsub(DWORD *out, const DWORD *a, const DWORD *b, int length);
ZT_EXPORT DWORD nsub0(DWORD *a, const DWORD *b, int length);

/* Shifts and products. */
ZT_EXPORT void ShiftLeft(DWORD *out, const DWORD *in, int shift, int count);
ZT_EXPORT void nintmult64(uint64_t *out, const uint64_t *a, uint64_t w, uint64_t count);
ZT_EXPORT void nmul64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b, int countA, int countB);
ZT_EXPORT int nsqr64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, int count);
ZT_EXPORT void aSQR(uint64_t *t, const uint64_t *a, uint64_t count);
ZT_EXPORT void nmul(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, int lengthA, int lengthB);

/* Modular addition and subtraction of any length; 1 on success. */
ZT_EXPORT int AddModP_32bit(DWORD *out, const DWORD *a, const DWORD *b, const DWORD *p, int count);
ZT_EXPORT int SubModP_32bit(DWORD *out, const DWORD *a, const DWORD *b, const DWORD *p, int count);
ZT_EXPORT int SubModP_64bit(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p, int count);

/* Word-wise mask arithmetic on byte buffers: no carries between 32-bit words. */
ZT_EXPORT void BigAdd(const void *a, const void *b, void *out, DWORD length);
ZT_EXPORT void BigSub(const void *a, const void *b, void *out, DWORD length);
ZT_EXPORT void Excl_OR_Add(const void *a, const void *b, void *out, DWORD length);

#ifdef __cplusplus
}
#endif
