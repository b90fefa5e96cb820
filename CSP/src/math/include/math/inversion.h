// Inversion modulo a number by Lehmer's extended Euclidean algorithm on 64-bit words, checked by a
// multiplication, and the entry for numbers of 32-bit words.
#pragma once

#include <provider/callctx.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A number that carries its length: words in use (0 for zero); its buffer holds n + 1 words. */
typedef struct MPNumber {
    uint64_t *words;
    DWORD count;
} MPNumber;

/* Largest modulus, in words, of the matrix variant, and the steps it records before folding them in. */
#define EUCLID_MATRIX_MAX_WORDS 8
#define EUCLID_MATRIX_MAX_STEPS 44
#define EUCLID_MATRIX_BLOCK_SIZE 8328

#define EUCLID_STEP_MATRIX 1u
#define EUCLID_STEP_QUOTIENT 2u
/* Bit of a matrix step's signs: the step sign is -1 (an odd number of single-word steps). */
#define EUCLID_STEP_NEGATIVE 0x1u

/* A recorded step of the matrix variant: a run of single-word steps as the cofactor matrix
   [[A0, B0], [A1, B1]] with its sign, or one division step as its quotient. */
typedef struct EuclidStep {
    DWORD kind;
    DWORD signs;
    uint64_t entries[4];
    DWORD quotientCount;
    uint64_t quotient[EUCLID_MATRIX_MAX_WORDS + 1];
} EuclidStep;

/* The pair of remainders of the matrix variant, with spare numbers for their update. */
typedef struct EuclidMatrixState {
    MPNumber u, v, spare1, spare2, temp;
} EuclidMatrixState;

int EuclidInversModP_64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *p, int n);
int EuclidInversModP_ui(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *p, int count);
int EuclidInverseNewModP_64_base(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *p, int n);
int EuclidInversModP_64_base(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *p, int n);

/* One division step: records the quotient of u by v in the slot and sets (u, v) = (v, u mod v);
   1, 3 when the remainder became zero, 0 when the division fails. */
int GetNumberANDEuclidStep(_KV_CALL_CTX_ *ctx, EuclidMatrixState *state, EuclidStep *slot);
/* Applies a recorded matrix step to the remainders: u' = s (A0 u - B0 v), v' = -s (A1 u - B1 v);
   0 when a result would be negative (the step does not belong to these remainders). */
int MultLeftMatr_Q_2_2(EuclidMatrixState *state, const EuclidStep *matrix, uint64_t *work);

void Mult64_MPbySP(MPNumber *out, const MPNumber *x, uint64_t w);
void Add0_64_MP(MPNumber *x, const MPNumber *y);
void LinCombMPbySP_signed(MPNumber *out, const MPNumber *x, const MPNumber *y, uint64_t a, uint64_t b, int sign,
                          uint64_t *temporary);
void SpecialLinCombMPbyMP(MPNumber *out, const MPNumber *x, const MPNumber *y, const MPNumber *q, uint64_t *temporary);

#ifdef __cplusplus
}
#endif
