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
    BYTE outputBuffer[PRSG_BUFFER_SIZE];
    BYTE checkBuffer[PRSG_BUFFER_SIZE];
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

/* The generator a draw uses: the call context's override when set, else the one given. */
static inline PRSGenerator *PRSGForCall(const _KV_CALL_CTX_ *ctx, PRSGenerator *generator) {
    return ctx->generatorOverride != NULL ? ctx->generatorOverride : generator;
}

#ifdef __cplusplus
}
#endif
