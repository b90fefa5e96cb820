// Generators behind the PRSGenerator interface for tests, until the provider's own generators exist:
// a deterministic one (a counter through SHA-256) and one over the operating system's random source.
#pragma once

#include <memory>
#include <mutex>

#include <secmem/secmem.h>

#include "random/prsg.h"

namespace zt::random::testing {

struct TestGenerator : PRSGenerator {
    uint64_t counter = 0;
    uint64_t seed = 0;
    bool failing = false;
    bool initialised = true;
    int draws = 0;
    // The system generator's unserved bytes: it draws from OpenSSL in blocks, as a generator of the
    // process's own would, since each call into OpenSSL's generator costs far more than the bytes.
    zt::SecretArray<BYTE, 4096> pool;
    size_t poolLeft = 0;
    // Threads that share a generator are served one at a time, as by the provider's own generators.
    std::mutex lock;
};

std::unique_ptr<TestGenerator> MakeDeterministicGenerator(uint64_t seed);
std::unique_ptr<TestGenerator> MakeSystemGenerator();

}  // namespace zt::random::testing
