// The register generator: a word-oriented linear recurrence over GF(2^32) whose output can be read at any
// position of its sequence, forwards or backwards, with a jump-ahead for long distances. A container gets one
// from a 32-byte value; each session key made in that container starts with a copy of its state.
#pragma once

#include <provider/callctx.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DataBlob;
struct _CRYPT_CONTAINER_;
struct CRYPT_KEY_OBJECT;
struct REG13Generator;

#define REG13_WORDS 13
#define REG13_SEED_BYTES 32u
/* Steps of the initial mixing: 13 rounds of 13, so the circular index ends where it started. */
#define REG13_INIT_STEPS 169u
/* Moves shorter than this are taken step by step, longer ones by the jump-ahead. */
#define REG13_JUMP_DISTANCE 4000u
/* The flag bit of the circular orientation. */
#define REG13_CIRCULAR 0x80u
/* RegMakeData's status when the generator already stands at the position asked for. */
#define REG13_STATUS_ALREADY_THERE 3u

/* Leaves the generator at position a with the output word of that position; 1, or 0 for a null generator. */
typedef DWORD (*REG13_MAKE_DATA_FN)(_KV_CALL_CTX_ *ignored, struct REG13Generator *generator,
                                    const struct REG13Generator *start, uint64_t position, DWORD *word, DWORD *status);

typedef struct REG13Generator {
    REG13_MAKE_DATA_FN RegMakeData;
    struct DataBlob *words; /* the 13 state words, 52 bytes */
    BYTE flags; /* REG13_CIRCULAR: word 0 stands at index (-position) mod 13, else at index 0 */
    uint64_t position; /* forward steps from the initial state */
} REG13Generator;

/* Makes, initialises and attaches the register generator of a container that has none. */
BOOL CreateREG13RND(_KV_CALL_CTX_ *ctx, struct _CRYPT_CONTAINER_ *container, const BYTE *seed);
/* The state from the seed, 8 bytes of the container's generator, 1, mixed by 169 forward steps. */
BOOL Reg13Init(_KV_CALL_CTX_ *ctx, struct _CRYPT_CONTAINER_ *container, const BYTE *seed, REG13Generator *generator);
/* Gives a session key a copy of the container's register state (made on first use). */
BOOL InitREG13RND(_KV_CALL_CTX_ *ctx, const REG13Generator *source, struct CRYPT_KEY_OBJECT *key);
/* Destroys a generator's words and frees it; null is ignored. */
void REG13Done(_KV_CALL_CTX_ *ctx, REG13Generator *generator);
DWORD RegMakeData(_KV_CALL_CTX_ *ignored, REG13Generator *generator, const REG13Generator *start, uint64_t position,
                  DWORD *word, DWORD *status);

/* destination word i = source word (i - rotation) mod 13. */
void LtoR(DWORD *destination, const DWORD *source, DWORD rotation);
/* W <- W * y^a in GF(2^32)[y]/(y^13 + y^9 + x). */
void phi_bit(DWORD *words, uint64_t a);

#ifdef __cplusplus
}
#endif
