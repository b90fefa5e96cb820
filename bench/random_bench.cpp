// Draws from the provider's root generator (32 bytes, the size of a signature's nonce, and 4 KiB) beside
// OpenSSL's RAND_bytes in the same run. Compare the 32-byte draw with a 256-bit signature of sign_bench.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <vector>

#include "provider/provider.h"
#include "random/prsg.h"

namespace {

struct Root {
    Root() {
        KvC_CONFIG_ config{};
        config.size = KVC_CONFIG_DEFAULT_SIZE;
        KvCGetDefaultConfig(&config, 0);
        KvCCreateProvider(&owner, &config);
        rInitCallCtx(&ctx, owner.provider.load());
    }
    KvDefaultCSP owner;
    _KV_CALL_CTX_ ctx{};
};

Root &TheRoot() {
    static Root root;
    return root;
}

void BM_PRSGMakeRandom(benchmark::State &state) {
    Root &root = TheRoot();
    PRSGenerator *g = root.ctx.provider->generator;
    std::vector<BYTE> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (!PRSGMakeRandom(&root.ctx, g, out.data(), static_cast<DWORD>(out.size()), 0)) state.SkipWithError("draw");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PRSGMakeRandom)->Arg(32)->Arg(4096);

void BM_OpenSSL_RAND_bytes(benchmark::State &state) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) state.SkipWithError("draw");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_RAND_bytes)->Arg(32)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
