// The statistical tests a seeding may ask for: the monobit test and the autocorrelation test over 256 lags
// on 20 KiB samples of the generator's output.
#include <array>
#include <cstdlib>
#include <cstring>

#include <secmem/secmem.h>

#include "random/prsg_internal.h"

namespace {

constexpr DWORD kRounds = 5;
constexpr DWORD kSampleBytes = 20 * 1024;
constexpr DWORD kTestedWords = 4608;
constexpr int64_t kExpectedOnes = 73728;
constexpr int64_t kMonobitSpread = 710;
constexpr int64_t kLagSpread = 709;

constexpr std::array<BYTE, 256> kBitCounts = [] {
    std::array<BYTE, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<BYTE>(__builtin_popcount(static_cast<unsigned>(b)));
    return t;
}();

DWORD Ones(DWORD w) {
    return kBitCounts[w & 0xFF] + kBitCounts[(w >> 8) & 0xFF] + kBitCounts[(w >> 16) & 0xFF] + kBitCounts[w >> 24];
}

bool MonobitPasses(const DWORD *words) {
    int64_t ones = 0;
    for (DWORD k = 0; k < kTestedWords; ++k) ones += Ones(words[k]);
    return std::llabs(ones - kExpectedOnes) < kMonobitSpread;
}

// Clears from the mask every lag L = 32q + s whose summed distance stays within the spread.
void TestLags(const DWORD *words, DWORD mask[8]) {
    for (DWORD q = 0; q < 8; ++q)
        for (DWORD s = 1; s <= 32; ++s) {
            const DWORD lag = 32 * q + s - 1;
            if ((mask[lag / 32] >> (lag % 32) & 1u) == 0) continue;
            int64_t distance = 0;
            for (DWORD k = 0; k < kTestedWords; ++k) {
                const DWORD window = s == 32 ? words[k + q + 1] : (words[k + q] >> s) | (words[k + q + 1] << (32 - s));
                distance += Ones(words[k] ^ window);
            }
            if (std::llabs(distance - kExpectedOnes) <= kLagSpread) mask[lag / 32] &= ~(1u << (lag % 32));
        }
}

}  // namespace

namespace zt::random {

BOOL PRSGStatistics(_KV_CALL_CTX_ *ctx, PRSGenerator *generator) {
    PRSGenerator *source = PRSGForCall(ctx, generator);
    std::array<DWORD, kSampleBytes / 4> sample{};
    DWORD mask[8];
    std::memset(mask, 0xFF, sizeof mask);
    bool monobit = false;
    BOOL passed = FALSE;
    for (DWORD round = 0; round < kRounds && !passed; ++round) {
        bool drawn = true;
        for (DWORD part = 0; part < 20 && drawn; ++part)
            drawn =
                source->MakeRandom(ctx, source, reinterpret_cast<BYTE *>(sample.data()) + 1024 * part, 1024, 1) != 0;
        if (!drawn) break;
        monobit = monobit || MonobitPasses(sample.data());
        TestLags(sample.data(), mask);
        DWORD left = 0;
        for (DWORD m : mask) left |= m;
        passed = monobit && left == 0 ? TRUE : FALSE;
    }
    zt::SecureWipe(sample.data(), sizeof sample);
    return passed;
}

}  // namespace zt::random
