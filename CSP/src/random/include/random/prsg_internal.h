// What the generator's files share among themselves.
#pragma once

#include <provider/kvtrace.h>
#include <provider/rwlock.h>

#include "random/prsg.h"

/* A call line of the call's provider. */
#define KVC_TRACE_CALL(ctx, format, ...)                                                                               \
    do {                                                                                                               \
        TSupportDbContext_ *kvTrace_ = KvCTraceContext(ctx);                                                           \
        if (support_print_is(kvTrace_, KVC_TRACE_CALL_MASK))                                                           \
            support_cprint_print_N_DB_CALL(kvTrace_, format, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

namespace zt::random {

// Takes the lock for writing, yielding between tries until it is granted; the number of retries.
int LockForWriting(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock);

// The last step of a seeding: an all-zero seed state becomes one whose first word is 15 (phi keeps zero
// at zero), then phi mixes in the 20-byte block.
void MixSeed(DWORD seed[PRSG_SEED_WORDS], const DWORD block[5]);

// The monobit and autocorrelation tests on up to five samples of 20 KiB of the generator's output.
BOOL PRSGStatistics(_KV_CALL_CTX_ *ctx, PRSGenerator *generator);

}  // namespace zt::random
