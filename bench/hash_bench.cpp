// The GOST hashes of the engine's own provider by each road, in one run: a whole message of 64 bytes and
// of 8 KB through the provider's entries (CPHashData, HP_HASHVAL, then HP_RESTART 0 for the next message),
// through the same installed routines called directly (the primitives), and through OpenSSL's GOST engine;
// the HMAC 0x8034 keyed by a GOST key beside the same HMAC made of the installed routines with its pad
// blocks hashed once.
// After the run a table gives the ratios and the frame's cost per entry call. Then CryptHashData of 64
// bytes through the CryptoAPI layer beside the provider's CPHashData slot called directly, which gives the
// layer's cost per call.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gost/gr3411_94.h>
#include <gost/keymaterial.h>
#include <gost/streebog.h>
#include <winapi/alg_id.h>

#include "gost_engine.h"
#include "provider/hash.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "zovivira/capi.h"

namespace {

using zt::gost::testing::GostEngineAvailable;
using zt::gost::testing::PeerDigest;

constexpr DWORD kVerify = 0xF0000000u;
constexpr DWORD kRestart = 11;

// The engine's working tree goes to a folder of the benchmark's own, which gets the delivered
// configuration; removed at exit.
struct Tree {
    std::string base = (std::filesystem::temp_directory_path() / "zt-hash-bench-XXXXXX").string();
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv("ZENTARO_BASE_DIR", base.c_str(), 1);
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

CRYPT_CSP *Provider() {
    static Tree tree;
    static CRYPT_CSP *csp = KvGetDefaultCSP();
    return csp;
}

// One road: set up once, then hash one whole message per call.
using Operation = std::function<void(const std::vector<BYTE> &message)>;
using Setup = std::function<Operation()>;

void Run(benchmark::State &state, const Setup &setup, size_t length) {
    const std::vector<BYTE> message(length, 0x5c);
    Operation operation = setup();
    if (!operation) {
        state.SkipWithError("the road is not available");
        return;
    }
    for (auto _ : state) operation(message);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// A verify-only context of type 80 of the engine's provider, through its forwarders.
HCRYPTPROV_CSP EntryContext() {
    static HCRYPTPROV_CSP context = [] {
        Provider();
        HCRYPTPROV_CSP made = 0;
        if (!zt::provider::testing::AcquireContext(&made, nullptr, kVerify)) made = 0;
        return made;
    }();
    return context;
}

// A GOST key of a fixed value: the value set on a hash, then derived.
HCRYPTKEY_CSP GostKey(HCRYPTPROV_CSP context) {
    const KvFunctionTable *table = KvCSP_GetFunctionTable();
    HCRYPTHASH_CSP source = 0;
    HCRYPTKEY_CSP key = 0;
    const BYTE value[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (!table->CPCreateHash(context, 0x8021, 0, 0, &source)) return 0;
    if (!table->CPSetHashParam(context, source, HP_HASHVAL, value, 0) ||
        !table->CPDeriveKey(context, 0x661E, source, 0, &key))
        key = 0;
    table->CPDestroyHash(context, source);
    return key;
}

Setup ThroughEntries(ALG_ID algId) {
    return [algId]() -> Operation {
        const HCRYPTPROV_CSP context = EntryContext();
        const KvFunctionTable *table = KvCSP_GetFunctionTable();
        HCRYPTHASH_CSP hash = 0;
        const HCRYPTKEY_CSP key = algId == CALG_GR3411_2012_256_HMAC && context != 0 ? GostKey(context) : 0;
        if (context == 0 || (algId == CALG_GR3411_2012_256_HMAC && key == 0) ||
            !table->CPCreateHash(context, algId, key, 0, &hash))
            return nullptr;
        return [=](const std::vector<BYTE> &message) {
            BYTE value[64];
            DWORD length = sizeof value;
            const DWORD restart = 0;
            table->CPHashData(context, hash, message.data(), static_cast<DWORD>(message.size()), 0);
            table->CPGetHashParam(context, hash, HP_HASHVAL, value, &length, 0);
            table->CPSetHashParam(context, hash, kRestart, reinterpret_cast<const BYTE *>(&restart), 0);
            benchmark::DoNotOptimize(value);
        };
    };
}
constexpr int kEntryCallsPerMessage = 3;

// The routines the provider installed, on the tables of its default parameter sets.
Setup Streebog(ALG_ID algId) {
    return [algId]() -> Operation {
        const GostHashFunctions *slots = &Provider()->gostFunctions.hash;
        auto ctx = std::make_shared<_KV_CALL_CTX_>();
        rInitCallCtx(ctx.get(), Provider());
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx.get(), CRYPT_PARAMS_KIND_HASH_2012_256, nullptr);
        const uint64_t *tables = params != nullptr ? CryptParamsStreebogTables(params) : nullptr;
        if (tables == nullptr) return nullptr;
        auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots->Stribog_process_c);
        auto done = reinterpret_cast<STREEBOG_DONE_FN>(slots->Stribog_done_c);
        auto state = std::make_shared<StreebogState>();
        return [=](const std::vector<BYTE> &message) {
            Stribog_initStrbga(ctx.get(), algId, state.get(), tables);
            process(ctx.get(), slots, state.get(), message.data(), static_cast<DWORD>(message.size()));
            DWORD length = 0;
            done(ctx.get(), slots, state.get(), algId, &length);
            benchmark::DoNotOptimize(state->digest);
        };
    };
}

// HMAC_GOSTR3411_2012_256 on the installed routines: the states after the two pad blocks made once, then per
// message the inner hash from its start state and the outer hash of the inner value.
Setup StreebogHmac() {
    return []() -> Operation {
        const GostHashFunctions *slots = &Provider()->gostFunctions.hash;
        auto ctx = std::make_shared<_KV_CALL_CTX_>();
        rInitCallCtx(ctx.get(), Provider());
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx.get(), CRYPT_PARAMS_KIND_HASH_2012_256, nullptr);
        const uint64_t *tables = params != nullptr ? CryptParamsStreebogTables(params) : nullptr;
        if (tables == nullptr) return nullptr;
        auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots->Stribog_process_c);
        auto done = reinterpret_cast<STREEBOG_DONE_FN>(slots->Stribog_done_c);
        auto inner = std::make_shared<StreebogState>(), outer = std::make_shared<StreebogState>();
        BYTE pad[64];
        std::memset(pad, 0x36, sizeof pad);
        Stribog_initStrbga(ctx.get(), 0x8034, inner.get(), tables);
        process(ctx.get(), slots, inner.get(), pad, sizeof pad);
        std::memset(pad, 0x5C, sizeof pad);
        Stribog_initStrbga(ctx.get(), 0x8034, outer.get(), tables);
        process(ctx.get(), slots, outer.get(), pad, sizeof pad);
        auto state = std::make_shared<StreebogState>();
        return [=](const std::vector<BYTE> &message) {
            *state = *inner;
            process(ctx.get(), slots, state.get(), message.data(), static_cast<DWORD>(message.size()));
            DWORD length = 0;
            done(ctx.get(), slots, state.get(), 0x8034, &length);
            BYTE value[32];
            std::memcpy(value, state->digest, sizeof value);
            *state = *outer;
            process(ctx.get(), slots, state.get(), value, sizeof value);
            done(ctx.get(), slots, state.get(), 0x8034, &length);
            benchmark::DoNotOptimize(state->digest);
        };
    };
}

Setup Gost94() {
    return []() -> Operation {
        const GostHashFunctions *slots = &Provider()->gostFunctions.hash;
        auto ctx = std::make_shared<_KV_CALL_CTX_>();
        rInitCallCtx(ctx.get(), Provider());
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(ctx.get(), CRYPT_PARAMS_KIND_HASH, nullptr);
        if (params == nullptr || params->second.startVector == nullptr) return nullptr;
        const auto *tables = reinterpret_cast<const DWORD *>(static_cast<const DataBlob *>(params->tables)->data);
        const BYTE *start = params->second.startVector->data;
        auto update = reinterpret_cast<GR3411_UPDATE_FN>(slots->HContextGR3411HashNative);
        auto value = reinterpret_cast<GR3411_VALUE_FN>(slots->HContextGR3411GetHashValNative);
        auto step = reinterpret_cast<GR3411_STEP_FN>(slots->StepHashSLOW);
        auto state = std::make_shared<GR3411State>();
        return [=](const std::vector<BYTE> &message) {
            std::memset(state.get(), 0, sizeof(GR3411State));
            std::memcpy(state->H, start, GR3411_BLOCK);
            update(ctx.get(), slots, message.data(), static_cast<DWORD>(message.size()), state.get(), &tables, step);
            BYTE out[GR3411_BLOCK];
            value(ctx.get(), slots, out, state.get(), &tables, step);
            benchmark::DoNotOptimize(out);
        };
    };
}

Setup ThroughGostEngine(const char *name) {
    return [name]() -> Operation {
        if (!GostEngineAvailable()) return nullptr;
        auto peer = std::make_shared<PeerDigest>(name);
        return [peer](const std::vector<BYTE> &message) {
            peer->Restart();
            peer->Update(message.data(), message.size());
            benchmark::DoNotOptimize(peer->Value());
        };
    };
}

struct Hash {
    std::string name;
    ALG_ID algId;
    Setup primitives;
    const char *engine;
};

const std::vector<Hash> &Hashes() {
    static const std::vector<Hash> hashes = {
        {"streebog256", 0x8021, Streebog(0x8021), "md_gost12_256"},
        {"streebog512", 0x8022, Streebog(0x8022), "md_gost12_512"},
        {"gost94", 0x801E, Gost94(), "md_gost94"},
        {"hmac256", 0x8034, StreebogHmac(), nullptr},
    };
    return hashes;
}
const size_t kLengths[] = {64, 8192};

// CryptHashData of 64 bytes on one hash: through the CryptoAPI layer, which binds the engine's provider
// through the delivered configuration, and the provider's own slot called directly.
void BM_LayerCryptHashData64(benchmark::State &state) {
    Provider();
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash)) {
        state.SkipWithError("the engine's provider does not bind through the layer");
        return;
    }
    BYTE data[64] = {};
    for (auto _ : state) benchmark::DoNotOptimize(CryptHashData(hash, data, sizeof data, 0));
    CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
}
BENCHMARK(BM_LayerCryptHashData64);

void BM_SlotCPHashData64(benchmark::State &state) {
    const HCRYPTPROV_CSP context = EntryContext();
    const KvFunctionTable *table = KvCSP_GetFunctionTable();
    HCRYPTHASH_CSP hash = 0;
    if (context == 0 || !table->CPCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash)) {
        state.SkipWithError("no hash");
        return;
    }
    BYTE data[64] = {};
    for (auto _ : state) benchmark::DoNotOptimize(table->CPHashData(context, hash, data, sizeof data, 0));
    table->CPDestroyHash(context, hash);
}
BENCHMARK(BM_SlotCPHashData64);

// Keeps the time per message of every run so that the ratios can be printed after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            nanoseconds_[run.run_name.str()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\n%-20s %12s %12s %12s %10s %10s %14s\n", "hash", "entries ns", "primitive ns", "engine ns",
                    "entr/prim", "entr/eng", "frame ns/call");
        for (const Hash &h : Hashes()) {
            for (size_t length : kLengths) {
                const std::string base = h.name + "/" + std::to_string(length);
                const double entries = Find(base + "/entries"), primitives = Find(base + "/primitives"),
                             engine = Find(base + "/gost-engine");
                if (entries == 0 || primitives == 0) continue;
                std::printf("%-20s %12.0f %12.0f %12.0f %10.3f %10.3f %14.0f\n", base.c_str(), entries, primitives,
                            engine, entries / primitives, engine == 0 ? 0.0 : entries / engine,
                            (entries - primitives) / kEntryCallsPerMessage);
            }
        }
        const double layer = Find("BM_LayerCryptHashData64"), slot = Find("BM_SlotCPHashData64");
        if (layer != 0 && slot != 0)
            std::printf("\nCryptHashData of 64 bytes: layer %.0f ns, slot %.0f ns, the layer's cost %.0f ns per call\n",
                        layer, slot, layer - slot);
    }

private:
    double Find(const std::string &name) const {
        const auto it = nanoseconds_.find(name);
        return it == nanoseconds_.end() ? 0 : it->second;
    }
    std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char **argv) {
    for (const Hash &h : Hashes()) {
        for (size_t length : kLengths) {
            const std::string base = h.name + "/" + std::to_string(length);
            benchmark::RegisterBenchmark((base + "/entries").c_str(), Run, ThroughEntries(h.algId), length);
            benchmark::RegisterBenchmark((base + "/primitives").c_str(), Run, h.primitives, length);
            if (h.engine != nullptr)
                benchmark::RegisterBenchmark((base + "/gost-engine").c_str(), Run, ThroughGostEngine(h.engine), length);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
