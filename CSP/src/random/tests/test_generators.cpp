// Deterministic and system-backed generators for the tests.
#include "test_generators.h"

#include <secmem/secmem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace zt::random::testing {
namespace {

TestGenerator *AsTest(PRSGenerator *generator) { return static_cast<TestGenerator *>(generator); }

BOOL IsInited(PRSGenerator *generator) { return generator != nullptr && AsTest(generator)->initialised ? 1 : 0; }

BOOL DeterministicMakeRandom(_KV_CALL_CTX_ *, PRSGenerator *generator, BYTE *buffer, DWORD length, DWORD) {
    TestGenerator *g = AsTest(generator);
    if (length == 0) return 1;
    std::lock_guard<std::mutex> serving(g->lock);
    if (buffer == nullptr || g->failing) return 0;
    ++g->draws;
    DWORD done = 0;
    while (done < length) {
        BYTE input[16], digest[SHA256_DIGEST_LENGTH];
        std::memcpy(input, &g->seed, 8);
        std::memcpy(input + 8, &g->counter, 8);
        ++g->counter;
        SHA256(input, sizeof(input), digest);
        const DWORD take = std::min<DWORD>(length - done, sizeof(digest));
        std::memcpy(buffer + done, digest, take);
        done += take;
    }
    return 1;
}

BOOL SystemMakeRandom(_KV_CALL_CTX_ *, PRSGenerator *generator, BYTE *buffer, DWORD length, DWORD) {
    TestGenerator *g = AsTest(generator);
    if (length == 0) return 1;
    std::lock_guard<std::mutex> serving(g->lock);
    if (buffer == nullptr || g->failing) return 0;
    ++g->draws;
    if (length > g->pool.size()) return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 1 : 0;
    if (g->poolLeft < length) {
        if (RAND_bytes(g->pool.data(), static_cast<int>(g->pool.size())) != 1) return 0;
        g->poolLeft = g->pool.size();
    }
    // Served from the end of the pool, and wiped there so that no byte is served twice or kept.
    g->poolLeft -= length;
    std::memcpy(buffer, g->pool.data() + g->poolLeft, length);
    zt::SecureWipe(g->pool.data() + g->poolLeft, length);
    return 1;
}

std::unique_ptr<TestGenerator> Make(PRSG_MAKE_RANDOM_FN makeRandom, uint64_t seed) {
    auto generator = std::make_unique<TestGenerator>();
    PRSGenerator &base = *generator;
    std::memset(&base, 0, sizeof(base));
    base.MakeRandom = makeRandom;
    base.IsRandomInited = IsInited;
    generator->seed = seed;
    return generator;
}

}  // namespace

std::unique_ptr<TestGenerator> MakeDeterministicGenerator(uint64_t seed) { return Make(DeterministicMakeRandom, seed); }

std::unique_ptr<TestGenerator> MakeSystemGenerator() { return Make(SystemMakeRandom, 0); }

}  // namespace zt::random::testing
