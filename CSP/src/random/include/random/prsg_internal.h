// What the generator's files share among themselves.
#pragma once

#include <provider/kvtrace.h>
#include <provider/rwlock.h>

#include "random/prsg.h"

namespace zt::random {

// Takes the lock for writing, yielding between tries until it is granted; the number of retries.
int LockForWriting(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock);

// The last step of a seeding: an all-zero seed state becomes one whose first word is 15 (phi keeps zero
// at zero), then phi mixes in the 20-byte block.
void MixSeed(DWORD seed[PRSG_SEED_WORDS], const DWORD block[5]);

// The monobit and autocorrelation tests on up to five samples of 20 KiB of the generator's output.
BOOL PRSGStatistics(_KV_CALL_CTX_ *ctx, PRSGenerator *generator);

}  // namespace zt::random
