// The GOST hashes, MACs and modes of the engine next to the same operations of OpenSSL's GOST engine in
// the same run; after the run, a table of throughput ratios (engine / GOST engine, above 1 is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gost/streebog.h"
#include "gost_engine.h"

namespace {

using zt::gost::testing::GostEngineAvailable;
using zt::gost::testing::PeerCipher;
using zt::gost::testing::PeerDigest;

constexpr size_t kMessage = 8192;

// One side of a comparison: set up once, then process one message per call.
using Operation = std::function<void(std::vector<BYTE> &message)>;
using Setup = std::function<Operation()>;

void Run(benchmark::State &state, const Setup &setup) {
    std::vector<BYTE> message(kMessage, 0x5c);
    Operation operation = setup();
    for (auto _ : state) {
        operation(message);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}

Setup OursStreebog(DWORD identifier) {
    return [identifier] {
        auto slots = std::make_shared<GostHashFunctions>();
        set_SLOW_HASH(slots.get());
        auto tables = std::make_shared<std::vector<uint64_t>>(STRIBOG_TABLE_WORDS);
        SetTabs(StribogMatrixA, tables->data());
        auto state = std::make_shared<StribogState>();
        return [=](std::vector<BYTE> &message) {
            Stribog_initStrbga(nullptr, identifier, state.get(), tables->data());
            Stribog_process_c(nullptr, slots.get(), state.get(), message.data(), static_cast<DWORD>(message.size()));
            DWORD length = 0;
            Stribog_done_c(nullptr, slots.get(), state.get(), identifier, &length);
        };
    };
}

Setup PeerDigestOf(const char *name, std::vector<BYTE> key = {}) {
    return [name, key] {
        auto peer = std::make_shared<PeerDigest>(name, key);
        return [peer](std::vector<BYTE> &message) {
            peer->Restart();
            peer->Update(message.data(), message.size());
            benchmark::DoNotOptimize(peer->Value());
        };
    };
}

[[maybe_unused]] Setup PeerCipherOf(const char *name, std::vector<BYTE> key, std::vector<BYTE> iv) {
    return [name, key, iv] {
        auto peer = std::make_shared<PeerCipher>(name, key, iv);
        return [peer](std::vector<BYTE> &message) { peer->Update(message.data(), message.size()); };
    };
}

struct Comparison {
    std::string name;
    Setup ours;
    Setup engine;
};

std::vector<Comparison> Comparisons() {
    return {
        {"streebog256", OursStreebog(CALG_GR3411_2012_256), PeerDigestOf("md_gost12_256")},
        {"streebog512", OursStreebog(CALG_GR3411_2012_512), PeerDigestOf("md_gost12_512")},
    };
}

// Keeps the bytes per second of every run so that the ratios can be printed after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // With repetitions the median stands for the operation.
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates_[run.run_name.str()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios(const std::vector<Comparison> &comparisons) const {
        std::printf("\n%-22s %14s %14s %8s\n", "operation", "zentaro MB/s", "engine MB/s", "ratio");
        for (const auto &c : comparisons) {
            const auto ours = rates_.find(c.name + "/zentaro");
            const auto engine = rates_.find(c.name + "/gost-engine");
            if (ours == rates_.end() || engine == rates_.end()) continue;
            std::printf("%-22s %14.1f %14.1f %8.2f\n", c.name.c_str(), ours->second / 1e6, engine->second / 1e6,
                        ours->second / engine->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    const auto comparisons = Comparisons();
    const bool engine = GostEngineAvailable();
    for (const auto &c : comparisons) {
        benchmark::RegisterBenchmark((c.name + "/zentaro").c_str(), Run, c.ours);
        if (engine) benchmark::RegisterBenchmark((c.name + "/gost-engine").c_str(), Run, c.engine);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(comparisons);
    benchmark::Shutdown();
    return 0;
}
