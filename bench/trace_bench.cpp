// The cost of a trace call: a disabled level must cost one mask test, an enabled one a bounded line.
#include <benchmark/benchmark.h>

#include <cstdarg>

#include <support/trace.h>

namespace {

void discard(void *, const char *text) { benchmark::DoNotOptimize(text); }
uint64_t thread_id() { return 0x1a2b; }

struct Context {
    TSupportDbContext_ context{};
    Context(uint32_t level, uint32_t format) {
        uint64_t size = sizeof context;
        support_print_init_ex(&context, &size, nullptr, "bench", level, format, discard, discard, discard, discard, 0,
                              0, 0, nullptr, thread_id, nullptr);
        // Configured from the defaults, without the configuration store.
        context.level = level;
        context.format = format;
        context.configured = 1;
    }
};

void BM_DisabledLevel(benchmark::State &state) {
    Context trace(0, 0x1FF);
    for (auto _ : state) benchmark::DoNotOptimize(support_print_is(&trace.context, SUPPORT_DB_ALL_SINKS(DB_TRACE)));
}
BENCHMARK(BM_DisabledLevel);

void BM_ErrorLineToOneSink(benchmark::State &state) {
    Context trace(DB_ERROR << 6, 0x1F);
    for (auto _ : state) {
        if (support_print_is(&trace.context, SUPPORT_DB_ALL_SINKS(DB_ERROR)))
            support_cprint_print_N_DB_ERROR(&trace.context, "failed: LastError = 0x%X", __FILE__, __LINE__, __func__,
                                            0x80090020u);
    }
}
BENCHMARK(BM_ErrorLineToOneSink);

}  // namespace

BENCHMARK_MAIN();
