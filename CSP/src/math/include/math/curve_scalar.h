// Scalar multiplication k·P on the curves: four table-driven methods behind one entry point, the
// builders of their tables and kept tables of a point, the Montgomery ladder of the 256-bit Edwards
// curves, and multiplication by a private key held as masked key material.
#pragma once

#include "math/curve.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;
struct PRSGenerator;

/* Table methods. */
#define EC_TAB_WINDOW 0u /* 2^(5i)·P, i = 0..51, signed 5-digit windows (256-bit curves only) */
#define EC_TAB_ODD 1u /* (2i + 1)·P, i = 0..31, signed sliding window of width 7 */
#define EC_TAB_COMB 2u /* comb of five teeth, 31 entries */
#define EC_TAB_POWERS 3u /* 2^(w·i)·P, i = 0..64, w = 4 (256-bit) or 8 (512-bit) */

#define EC_TAB_WINDOW_ENTRIES 52u
#define EC_TAB_WINDOW_BYTES 4992u
#define EC_TAB_ODD_ENTRIES 32u
#define EC_TAB_COMB_ENTRIES 31u
#define EC_TAB_POWERS_ENTRIES 65u

/* Scratch bytes that a multiplication, a table builder or the ladder take from the call's arena. */
#define EC_SCALAR_SCRATCH_BYTES 1776u
/* Scratch bytes of the plain scalar of a masked multiplication. */
#define EC_SCALAR_PLAIN_BYTES 64u

/* A kept table: a data blob (pool 3) that owns the entries, with their checksum, and the method in
   its tag word. */
typedef struct DataBlob EllipticTab;

/* Bytes of one table entry: X, Y, Z, and T when the curve's base point has the extended Edwards form. */
DWORD EllipticTabEntryBytes(const EllipticCurve *curve);
/* Bytes of a whole table of a method; 0 for a method the curve cannot have. */
DWORD EllipticTabBytes(const EllipticCurve *curve, DWORD method);

/* Kept tables. */
EllipticTab *CreateEllipticTab(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const EllipticPoint *p,
                               const EllipticCurve *curve, DWORD method);
EllipticTab *CreateEllipticTabPublic(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const EllipticCurve *curve,
                                     const struct KeyMaterial *publicKey, DWORD method);

/* Table builders: a new pool-3 buffer of the method's entries (freed with rFreeMemory). */
void *CreateEllipticTMP4Tab(_KV_CALL_CTX_ *ctx, const EllipticPoint *p, const EllipticCurve *curve);
int WTNAFInitTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, void **table);
int GornerStepInitTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, void **table);
int FTNAFInitTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, void **table, DWORD w);

/* R = k·P, P the table's point, else the base point when R's Z is zero, else R itself. k is len/4
   32-bit words, least significant first. R ends in the form of the curve's base point. */
int EllipticTabMultiple(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const void *table,
                        const DWORD *k, DWORD method);
/* The same with k joined from private key material inside the call's scratch bytes. */
int EllipticTabMultiple_mask(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const void *table,
                             const struct KeyMaterial *key, DWORD method);
/* R = R + entry, or R - entry with negate set; the entry is read in R's form. */
int AddTabElPointCMOFull(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const void *entry,
                         int negate, EllipticWorkArea *work);

/* P = k·P with the Montgomery ladder (curves with a Montgomery base point; P of form 0 to 4). */
int EllipticMultipleMontgomery(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *p, const DWORD *k,
                               int xOnly);
/* One ladder step on X and Z: B = A + B (D = B - A), A = 2·A. */
int MontgomeryStep(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *a, EllipticPoint *b,
                   const EllipticPoint *d, EllipticWorkArea *work);

#ifdef __cplusplus
}
#endif
