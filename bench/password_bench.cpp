// Password evaluation of containers (2000 rounds of one hash) over GOST R 34.11-2012 and GOST R 34.11-94, beside
// the same construction run on the GOST engine's digests in the same process, for the ratio between them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "carrier/password_eval.h"
#include "gost/gost_functions.h"
#include "gost/keymaterial.h"
#include "gost_engine.h"
#include "provider/params.h"
#include "provider_fixture.h"
#include "test_generators.h"

namespace {

using Bytes = std::vector<BYTE>;

const DWORD kStreebog256[] = {8, 1, 2, 643, 7, 1, 1, 2, 2};
const DWORD kGost94Korvel[] = {7, 1, 2, 643, 2, 2, 30, 1};

void Evaluate(benchmark::State &state, const DWORD *oid) {
    zt::provider::testing::CallWithArena call;
    set_GOST_functions(call.ctx());
    CreateParamsStorage(call.ctx());
    auto generator = zt::random::testing::MakeDeterministicGenerator(1);
    CRYPT_PARAMS *hash =
        ConnectCryptParams(call.ctx(), FindeOIDPointer(call.ctx(), reinterpret_cast<const KV_OID *>(oid)));
    const BYTE salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        KeyMaterial *key = EvaluateTxtPassWord(call.ctx(), generator.get(), "password", salt, 8, hash, 0x661E);
        if (key == nullptr) state.SkipWithError("evaluation failed");
        DestroyKeyMaterial(call.ctx(), key);
    }
    DestroyParamsStorage(call.ctx());
}

// The rounds alone on the engine's digest: 2000 hashes of the pads and the salted password hash.
void Engine(benchmark::State &state, const char *md, size_t block) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    Bytes k(32, 0x5A), h0(32, 0x11);
    for (auto _ : state) {
        for (int round = 0; round < 2000; ++round) {
            Bytes ipad(block, 0x36), opad(block, 0x5C);
            for (size_t i = 0; i < 32; ++i) {
                ipad[i] ^= k[i];
                opad[i] ^= k[i];
            }
            zt::gost::testing::PeerDigest d(md);
            d.Update(ipad.data(), ipad.size());
            d.Update(h0.data(), h0.size());
            d.Update(opad.data(), opad.size());
            d.Update(h0.data(), h0.size());
            k = d.Value();
        }
        benchmark::DoNotOptimize(k.data());
    }
}

void BM_EvaluateStreebog(benchmark::State &state) { Evaluate(state, kStreebog256); }
void BM_EvaluateGost94(benchmark::State &state) { Evaluate(state, kGost94Korvel); }
void BM_EngineRoundsStreebog(benchmark::State &state) { Engine(state, "md_gost12_256", 64); }
void BM_EngineRoundsGost94(benchmark::State &state) { Engine(state, "md_gost94", 32); }

BENCHMARK(BM_EvaluateStreebog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineRoundsStreebog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateGost94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineRoundsGost94)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
