// Throughput of the GOST block modes (Kuznyechik, Magma, GOST 28147-89 in ECB, CBC, CFB and the
// counter mode) against the same operations through the EVP ciphers of OpenSSL's GOST engine, in one
// run, with the ratio ours / engine printed at the end (above 1 means faster than the engine).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "cipher_support.h"
#include "gost/meshing.h"
#include "gost/modes.h"

using namespace zt::gost::testing;

namespace {

constexpr size_t kBuffer = 64 * 1024;
// The engine's gost89 ciphers run id-Gost28147-89-Korvel-A-ParamSet (1.2.643.2.2.31.1) with key meshing;
// ours the same.
const char kSBox[] = "id-Gost28147-89-Korvel-A-ParamSet";

struct Mode {
    const char *cipher;
    DWORD algId;
    const char *mode;
    DWORD code;
    const char *engineName;  // null: the engine has no such cipher
};

const Mode kModes[] = {
    {"Kuznyechik", CALG_GR3412_2015_K, "ECB", GOST_MODE_ECB_ENCRYPT, "kuznyechik-ecb"},
    {"Kuznyechik", CALG_GR3412_2015_K, "CBC", GOST_MODE_CBC_ENCRYPT, "kuznyechik-cbc"},
    {"Kuznyechik", CALG_GR3412_2015_K, "CBC-decrypt", GOST_MODE_CBC_DECRYPT, nullptr},
    {"Kuznyechik", CALG_GR3412_2015_K, "CFB", GOST_MODE_CFB_ENCRYPT, "kuznyechik-cfb"},
    {"Kuznyechik", CALG_GR3412_2015_K, "CFB-decrypt", GOST_MODE_CFB_DECRYPT, nullptr},
    {"Magma", CALG_GR3412_2015_M, "ECB", GOST_MODE_ECB_ENCRYPT, nullptr},
    {"Magma", CALG_GR3412_2015_M, "CBC", GOST_MODE_CBC_ENCRYPT, "magma-cbc"},
    {"Magma", CALG_GR3412_2015_M, "CBC-decrypt", GOST_MODE_CBC_DECRYPT, nullptr},
    {"Magma", CALG_GR3412_2015_M, "CFB", GOST_MODE_CFB_ENCRYPT, nullptr},
    {"GOST28147", CALG_G28147, "ECB", GOST_MODE_ECB_ENCRYPT, nullptr},
    {"GOST28147", CALG_G28147, "CBC", GOST_MODE_CBC_ENCRYPT, "gost89-cbc"},
    {"GOST28147", CALG_G28147, "CFB", GOST_MODE_CFB_ENCRYPT, "gost89"},
    {"GOST28147", CALG_G28147, "CFB-decrypt", GOST_MODE_CFB_DECRYPT, nullptr},
    {"GOST28147", CALG_G28147, "CNT", GOST_MODE_CNT_SESSION, "gost89-cnt"},
};

ENGINE *Engine() {
    static ENGINE *engine = [] {
        ENGINE *e = ENGINE_by_id("gost");
        if (e != nullptr && ENGINE_init(e)) {
            ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", "1.2.643.2.2.31.1", 0);
            return e;
        }
        return static_cast<ENGINE *>(nullptr);
    }();
    return engine;
}

void Ours(benchmark::State &state, const Mode &m) {
    CipherBench bench;
    auto generator = zt::random::testing::MakeDeterministicGenerator(1);
    Bytes key(32, 0x5C);
    CContext *c = bench.Context(m.algId, key, generator.get(), false, kSBox);
    const void *tables = bench.TablesFor(m.algId, kSBox);
    c->ivLength = 2 * CContextBlockLength(m.algId);
    Bytes data(kBuffer, 0xA5);
    // GOST 28147-89 runs through the key-meshing driver, as the engine's ciphers mesh too.
    auto run = m.algId == CALG_G28147 ? CContextG28147Common1K : CContextG28147Common_NoDivers;
    for (auto _ : state) {
        if (!run(bench.ctx(), data.data(), kBuffer, c, tables, m.code)) state.SkipWithError("mode failed");
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuffer));
    CContextDestroyContext(bench.ctx(), c);
}

void Theirs(benchmark::State &state, const Mode &m) {
    const EVP_CIPHER *cipher = Engine() != nullptr ? ENGINE_get_cipher(Engine(), OBJ_sn2nid(m.engineName)) : nullptr;
    if (cipher == nullptr) {
        state.SkipWithError("engine cipher not available");
        return;
    }
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes key(32, 0x5C), iv(32, 0x11), data(kBuffer, 0xA5), out(kBuffer + 32);
    EVP_EncryptInit_ex(c, cipher, Engine(), key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    int length = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(c, out.data(), &length, data.data(), static_cast<int>(kBuffer));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuffer));
    EVP_CIPHER_CTX_free(c);
}

// Keeps the throughput of every run so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && !run.error_occurred) speed_[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\nThroughput ratio ours / GOST engine (above 1: faster than the engine)\n");
        for (const Mode &m : kModes) {
            const std::string base = std::string(m.cipher) + "/" + m.mode;
            auto ours = speed_.find(base + "/ours");
            auto theirs = speed_.find(base + "/engine");
            if (ours == speed_.end()) continue;
            if (theirs == speed_.end())
                std::printf("  %-16s %8.1f MB/s  (no engine cipher)\n", base.c_str(), ours->second / 1e6);
            else
                std::printf("  %-16s %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", base.c_str(), ours->second / 1e6,
                            theirs->second / 1e6, ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char **argv) {
    for (const Mode &m : kModes) {
        const std::string base = std::string(m.cipher) + "/" + m.mode;
        benchmark::RegisterBenchmark((base + "/ours").c_str(), [&m](benchmark::State &s) { Ours(s, m); });
        if (m.engineName != nullptr)
            benchmark::RegisterBenchmark((base + "/engine").c_str(), [&m](benchmark::State &s) { Theirs(s, m); });
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
