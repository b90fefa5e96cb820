// The paths on which every provider call runs: the self-test gate's fast path, and locking a container
// with one of its keys through the handle table, on one thread and on eight threads with handles of
// their own, with 10 and with 100,000 live handles (the lookup must not grow with the handles). Then
// whole entries through the CryptoSPI forwarders of the default provider: one that does almost nothing
// (PP_VERSION), which is the cost of the entry-point frame, and 32 random bytes, each thread with a
// verify-only context of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "provider/handles.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "provider/tester.h"
#include "provider_fixture.h"

namespace {

using zt::provider::testing::DefaultTestConfig;
using zt::provider::testing::TestProvider;

constexpr int kMaxThreads = 8;

KvC_CONFIG_ BenchConfig() {
    KvC_CONFIG_ config = DefaultTestConfig();
    config.TesterPeriod = 0;
    config.MaxHandles = 262144;  // room for 100,000 live handles
    return config;
}

// A provider with its table and tester, a container and a key for each thread, and filler handles.
struct Table {
    explicit Table(int liveHandles) : provider(BenchConfig()) {
        rInitCallCtx(&ctx, provider.csp());
        KvCSPInitHandleTable(&ctx, provider.csp()->usePlatformLocks);
        SetTester(&ctx, 0);
        _CRYPT_CONTAINER_ *filler = NewContainer();
        KvCSPNewHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(filler), nullptr);
        for (int i = 0; i < kMaxThreads; ++i) {
            _CRYPT_CONTAINER_ *container = NewContainer();
            containers.push_back(KvCSPNewHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), nullptr));
            keys.push_back(KvCSPNewHandle(&ctx, NewKey(), container));
        }
        for (int live = 1 + 2 * kMaxThreads; live < liveHandles; ++live) KvCSPNewHandle(&ctx, NewKey(), filler);
    }
    _CRYPT_CONTAINER_ *NewContainer() {
        auto *container = static_cast<_CRYPT_CONTAINER_ *>(rAllocMemory(&ctx, sizeof(_CRYPT_CONTAINER_), KV_POOL_DATA));
        container->kind = CRYPT_OBJECT_KIND_CONTAINER;
        KvC_RWLOCK_INIT(&ctx, &container->lock, 1);
        return container;
    }
    _CRYPT_OBJECT_HEADER_ *NewKey() {
        auto *key =
            static_cast<_CRYPT_OBJECT_HEADER_ *>(rAllocMemory(&ctx, sizeof(_CRYPT_OBJECT_HEADER_), KV_POOL_DATA));
        key->kind = CRYPT_OBJECT_KIND_KEY;
        return key;
    }

    TestProvider provider;
    _KV_CALL_CTX_ ctx{};
    std::vector<DWORD> containers, keys;
};

Table &TableWith(int liveHandles) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<Table>> tables;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Table> &table = tables[liveHandles];
    if (!table) table = std::make_unique<Table>(liveHandles);
    return *table;
}

void BM_GateFastPath(benchmark::State &state) {
    Table &table = TableWith(10);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, table.provider.csp());
    for (auto _ : state) benchmark::DoNotOptimize(QueryTester(&ctx, 15));
}
BENCHMARK(BM_GateFastPath)->Threads(1)->Threads(8);

void BM_LockContainerAndKey(benchmark::State &state) {
    Table &table = TableWith(static_cast<int>(state.range(0)));
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, table.provider.csp());
    const int mine = state.thread_index();
    CSPHandleLock container{
        table.containers[mine], CRWLOCK_READ, CRYPT_OBJECT_KIND_CONTAINER, nullptr, NTE_BAD_UID, NTE_BAD_UID};
    CSPHandleLock key{table.keys[mine], CRWLOCK_WRITE, CRYPT_OBJECT_KIND_ANY_KEY, nullptr, NTE_BAD_KEY, NTE_BAD_KEY};
    CSPHandleLock *locks[] = {&container, &key};
    CSPHandleLocks set(&ctx, locks, 2);
    for (auto _ : state) {
        if (!set.AcquireLocks()) state.SkipWithError("lock failed");
        set.ReleaseLocks();
    }
}
BENCHMARK(BM_LockContainerAndKey)->Arg(10)->Arg(100000)->Threads(1)->Threads(8);

// A verify-only context of provider type 80 for each benchmark thread, acquired before the timing starts.
HCRYPTPROV_CSP ThreadContext(benchmark::State &state) {
    static std::mutex mutex;
    static std::map<int, HCRYPTPROV_CSP> contexts;
    std::lock_guard<std::mutex> lock(mutex);
    HCRYPTPROV_CSP &context = contexts[state.thread_index()];
    if (context == 0) {
        // The engine's working tree goes to a folder of the benchmark's own unless one is named.
        setenv("ZENTARO_BASE_DIR", "/tmp/zentaro-provider-bench", 0);
        if (!zt::provider::testing::AcquireContext(&context, nullptr, 0xF0000000u)) context = 0;
    }
    return context;
}

void BM_EntryGetProvParamVersion(benchmark::State &state) {
    const HCRYPTPROV_CSP context = ThreadContext(state);
    if (context == 0) state.SkipWithError("no context");
    const KvFunctionTable *table = KvCSP_GetFunctionTable();
    for (auto _ : state) {
        DWORD version = 0, length = sizeof version;
        benchmark::DoNotOptimize(
            table->CPGetProvParam(context, PP_VERSION, reinterpret_cast<BYTE *>(&version), &length, 0));
    }
}
BENCHMARK(BM_EntryGetProvParamVersion)->Threads(1)->Threads(8);

void BM_EntryGenRandom32(benchmark::State &state) {
    const HCRYPTPROV_CSP context = ThreadContext(state);
    if (context == 0) state.SkipWithError("no context");
    const KvFunctionTable *table = KvCSP_GetFunctionTable();
    BYTE random[32];
    for (auto _ : state) benchmark::DoNotOptimize(table->CPGenRandom(context, sizeof random, random));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof random));
}
BENCHMARK(BM_EntryGenRandom32)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
