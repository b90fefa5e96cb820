// One known-answer self-test run of the default provider, as the tester thread makes it (a 16 KB scratch arena,
// every group): what a provider call pays when the gate finds the stored result stale. With GOST R 34.12 on
// (argument 1) the Magma and Kuznyechik sets run too.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <support/registry.h>
#include <winapi/crypt.h>

#include "provider/arena.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "provider/tester.h"
#include "random/selftests.h"

namespace {

// The provider's working tree in a folder of the benchmark's own, removed at exit; GOST R 34.12 as the first
// benchmark's argument says (a provider reads it once, when it is made).
struct Tree {
    std::string base = (std::filesystem::temp_directory_path() / "zt-selftest-bench-XXXXXX").string();
    explicit Tree(bool gr3412) {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv("ZENTARO_BASE_DIR", base.c_str(), 1);
        support_registry_put_long("\\config\\parameters\\enable_gr3412", gr3412 ? 1 : 0);
        support_registry_put_long("\\config\\Parameters\\TesterPeriod", 0);
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

CRYPT_CSP *Provider(bool gr3412) {
    static Tree tree(gr3412);
    static CRYPT_CSP *csp = [] {
        HCRYPTPROV_CSP made = 0;
        return zt::provider::testing::AcquireContext(&made, nullptr, CRYPT_VERIFYCONTEXT) ? KvGetDefaultCSP() : nullptr;
    }();
    return csp;
}

void SelfTestRun(benchmark::State &state) {
    CRYPT_CSP *csp = Provider(state.range(0) != 0);
    if (csp == nullptr || (csp->gr3412Absent == 0) != (state.range(0) != 0)) {
        state.SkipWithError("no provider of that configuration in this process");
        return;
    }
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, csp);
    zt::provider::ScopedScratchArena arena(&ctx);
    for (auto _ : state) {
        DWORD flags = TEST_OK;
        RunSelfTests(&ctx, TESTER_ALL_GROUPS, &flags);
        if (flags != TEST_OK) state.SkipWithError("a self-test failed");
        benchmark::DoNotOptimize(flags);
    }
}
// One provider per process: run the second configuration with --benchmark_filter=SelfTestRun/1.
BENCHMARK(SelfTestRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
