// The provider's pseudo-random sequence generator object. Every random draw of the engine goes
// through its first two operations, or through the call context's generator override when one is set.
#pragma once

#include <provider/callctx.h>
#include <provider/rwlock.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CContext;
struct DataBlob;
struct PRSGenerator;
struct KeyMaterial;
struct KvC_CONFIG_;

#define PRSG_SEED_WORDS 11
#define PRSG_BUFFER_SIZE 1024

/* Fills length bytes; non-zero on success. A length of 0 succeeds at once; a missing buffer fails. */
typedef BOOL (*PRSG_MAKE_RANDOM_FN)(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, BYTE *buffer, DWORD length,
                                    DWORD refill);
/* Non-zero for a generator that can deliver. */
typedef BOOL (*PRSG_IS_RANDOM_INITED_FN)(struct PRSGenerator *generator);
typedef BOOL (*PRSG_GET_RANDOM_SEED_FN)(struct PRSGenerator *generator, BYTE *output, DWORD length);
typedef BOOL (*PRSG_SET_RANDOM_SEED_FN)(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *seed,
                                        DWORD length);

typedef struct PRSGenerator {
    PRSG_MAKE_RANDOM_FN MakeRandom;
    PRSG_IS_RANDOM_INITED_FN IsRandomInited;
    PRSG_GET_RANDOM_SEED_FN GetRandomSeed;
    PRSG_SET_RANDOM_SEED_FN SetRandomSeed;
    DWORD keySeeded;
    struct CContext *seedCipher;
    struct DataBlob *storedSeed;
    struct DataBlob *workingSeed;
    BYTE *outputBuffer; /* PRSG_BUFFER_SIZE bytes of keystream not yet handed out, or null */
    BYTE *checkBuffer; /* its guard copy */
    struct DataBlob *sBoxTable;
    struct DataBlob *startVector;
    void *container;
    struct CContext *outputCipher;
    KvC_RWLOCK_ lock;
    DWORD fillCounter;
    DWORD readPosition;
    DWORD rekeyCounter;
    volatile LONG fallbackCounterLow;
    DWORD fallbackCounterHigh;
    DWORD physicallyInitialised;
    DWORD seeded;
} PRSGenerator;

/* The generator's fixed values: one of each for the whole provider. */
extern const BYTE PRSG_PACKED_SBOX[64];
extern const BYTE PRSG_SEED_FILL[4 * PRSG_SEED_WORDS];
extern const BYTE PRSG_BLOCK_FILL[20];
extern const uint64_t PRSG_CHECK_CONSTANT;

/* The persisted root seed: 44 seed bytes and their check word. */
#define PRSG_SEED_BYTES (4u * PRSG_SEED_WORDS)
#define PRSG_STORED_SEED_BYTES (PRSG_SEED_BYTES + 4u)
#define PRSG_ROOT_SEED_PATH "\\local\\Random\\RootRandomSeed"

/* The seed function: state <- state * y^E over GF(2^352), E made of the words xored into the state's last
   count words (count 4 or 5). */
void phi(DWORD state[PRSG_SEED_WORDS], const DWORD *words, DWORD count);

/* Seconds * 2^32 + microseconds + a processor-counter reading that differs from the first: 0, or 50 when
   the provider has no counter or a counter reads 0. */
DWORD KvCGetCompoundTime(_KV_CALL_CTX_ *ctx, uint64_t *time);
/* Fills length bytes from clock jitter, 4 samples a nibble and a 1 ms sleep a sample; 0. */
DWORD InitRootRandomSeed(const struct KvC_CONFIG_ *config, BYTE *buffer, DWORD length);
/* Copies length (at most 32) source bytes into events and adds three time readings to its first 16 bytes;
   encrypted with the generator's seed cipher when it has one. */
BOOL GetRandomEvents(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, BYTE *events, const BYTE *source,
                     DWORD length);

struct PRSGenerator *CreatePRSGenerator(_KV_CALL_CTX_ *ctx, void *container, struct DataBlob *sBox,
                                        struct DataBlob *startVector);
void PRSGeneratorDone(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator);
/* (Re)seeds the generator from key material, a seed with its check word or 44 + 20 (+ 20) bytes of seed
   material, the stored seed otherwise; optionally runs the statistical tests on its output. */
BOOL InitPRSG(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const struct KeyMaterial *keyMaterial,
              const BYTE *seedWithCheck, const BYTE *seedMaterial, DWORD runStatistics, DWORD mixSecondBlock);
BOOL PRSGMakeRandom(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, BYTE *out, DWORD length, DWORD rekey);
BOOL PRSGIsRandomInited(struct PRSGenerator *generator);
BOOL PRSGGetRandomSeed(struct PRSGenerator *generator, BYTE *out, DWORD length);
BOOL PRSGSetRandomSeed(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *seed, DWORD length);
BOOL PRSGSaveRandom(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator);
/* Refills the output buffer; the caller holds the generator's lock. */
BOOL FillRndBuffer(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, DWORD rekey);
/* Seeds the root generator from a physical source, then the generator from the root, and draws length
   bytes (32 at a time, each after a fresh seeding). */
BOOL DSRFInitRSG(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, DWORD acquireFlags, DWORD runStatistics,
                 DWORD unused, BYTE *out, DWORD length);

/* The generator a draw uses: the call context's override when set, else the one given. */
static inline PRSGenerator *PRSGForCall(const _KV_CALL_CTX_ *ctx, PRSGenerator *generator) {
    return ctx->generatorOverride != NULL ? ctx->generatorOverride : generator;
}

#ifdef __cplusplus
}
#endif
