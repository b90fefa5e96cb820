// PBKDF2 with HMAC_GOSTR3411_2012_512 at the 16,777,216 iterations of R 50.1.111-2016 Appendix A (too long for the
// tests): one derivation, checked against the published value, and a short one for the cost of an iteration.
#include <benchmark/benchmark.h>

#include <string>

#include "cipher_support.h"
#include "provider/kdf.h"
#include "provider_contexts.h"

namespace {

using zt::gost::testing::Bytes;

void Derive(benchmark::State &state, DWORD iterations) {
    zt::provider::testing::VerifyContext context;
    for (const auto &v : zt::gost::testing::VectorsOf("pbkdf2_streebog.vec", "PBKDF2-HMAC-GOSTR3411-2012-512")) {
        if (std::stoul(v.Text("Iterations")) != iterations) continue;
        const Bytes password = v.Hex("Password"), salt = v.Hex("Salt"), expected = v.Hex("Out");
        Bytes out(expected.size());
        for (auto _ : state) {
            if (!PBKDF2(context.ctx(), context.container(), 0x8035, password.data(),
                        static_cast<DWORD>(password.size()), salt.data(), static_cast<DWORD>(salt.size()), iterations,
                        out.data(), static_cast<DWORD>(out.size())))
                state.SkipWithError("PBKDF2 failed");
        }
        if (out != expected) state.SkipWithError("not the published value");
        state.counters["iterations/s"] =
            benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsIterationInvariantRate);
        return;
    }
    state.SkipWithError("vector missing");
}

void BM_Pbkdf2Streebog512_4096(benchmark::State &state) { Derive(state, 4096); }
void BM_Pbkdf2Streebog512_16777216(benchmark::State &state) { Derive(state, 16777216); }

BENCHMARK(BM_Pbkdf2Streebog512_4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2Streebog512_16777216)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
