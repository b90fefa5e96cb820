// Throughput of the GOST block modes (Kuznyechik, Magma, GOST 28147-89 in ECB, CBC, CFB, OFB, CTR,
// CTR-ACPKM and the counter mode) against the same operations through the EVP ciphers of OpenSSL's GOST
// engine, in one run, on messages of 16 KiB and 1 MiB, with the ratio ours / engine printed at the end
// (above 1 means faster than the engine).
//
// Ours run through the provider's mode table as set_GOST_functions fills it (the routines the processor
// allows); `--portable` refills it with set_SLOW_CIPHER first, to measure the portable routines.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "cipher_support.h"
#include "gost/meshing.h"
#include "gost/modes.h"

using namespace zt::gost::testing;

namespace {

const size_t kSizes[] = {16 * 1024, 1024 * 1024};
// CTR-ACPKM meshes the key every 4096 bytes on both sides.
constexpr DWORD kAcpkmSection = 4096;
constexpr DWORD kModeCtrAcpkm = 0xACu;  // our CTR through the key-meshing driver (the mode code is CTR's)
// The engine's gost89 ciphers run id-Gost28147-89-Korvel-A-ParamSet (1.2.643.2.2.31.1) with key meshing;
// ours the same.
const char kSBox[] = "id-Gost28147-89-Korvel-A-ParamSet";

bool portable = false;

struct Mode {
    const char *cipher;
    DWORD algId;
    const char *mode;
    DWORD code;
    const char *engineName;  // null: the engine has no such cipher
    bool engineDecrypts;
};

const Mode kModes[] = {
    {"Kuznyechik", CALG_GR3412_2015_K, "ECB", GOST_MODE_ECB_ENCRYPT, "kuznyechik-ecb", false},
    {"Kuznyechik", CALG_GR3412_2015_K, "CBC", GOST_MODE_CBC_ENCRYPT, "kuznyechik-cbc", false},
    {"Kuznyechik", CALG_GR3412_2015_K, "CBC-decrypt", GOST_MODE_CBC_DECRYPT, "kuznyechik-cbc", true},
    {"Kuznyechik", CALG_GR3412_2015_K, "CFB", GOST_MODE_CFB_ENCRYPT, "kuznyechik-cfb", false},
    {"Kuznyechik", CALG_GR3412_2015_K, "CFB-decrypt", GOST_MODE_CFB_DECRYPT, "kuznyechik-cfb", true},
    {"Kuznyechik", CALG_GR3412_2015_K, "OFB", GOST_MODE_OFB, "kuznyechik-ofb", false},
    {"Kuznyechik", CALG_GR3412_2015_K, "CTR", GOST_MODE_CTR, "kuznyechik-ctr", false},
    {"Kuznyechik", CALG_GR3412_2015_K, "CTR-ACPKM", kModeCtrAcpkm, "kuznyechik-ctr-acpkm", false},
    {"Magma", CALG_GR3412_2015_M, "ECB", GOST_MODE_ECB_ENCRYPT, nullptr, false},
    {"Magma", CALG_GR3412_2015_M, "CBC", GOST_MODE_CBC_ENCRYPT, "magma-cbc", false},
    {"Magma", CALG_GR3412_2015_M, "CBC-decrypt", GOST_MODE_CBC_DECRYPT, "magma-cbc", true},
    {"Magma", CALG_GR3412_2015_M, "CFB", GOST_MODE_CFB_ENCRYPT, nullptr, false},
    {"Magma", CALG_GR3412_2015_M, "CFB-decrypt", GOST_MODE_CFB_DECRYPT, nullptr, false},
    {"Magma", CALG_GR3412_2015_M, "OFB", GOST_MODE_OFB, nullptr, false},
    {"Magma", CALG_GR3412_2015_M, "CTR", GOST_MODE_CTR, "magma-ctr", false},
    {"Magma", CALG_GR3412_2015_M, "CTR-ACPKM", kModeCtrAcpkm, "magma-ctr-acpkm", false},
    {"GOST28147", CALG_G28147, "ECB", GOST_MODE_ECB_ENCRYPT, nullptr, false},
    {"GOST28147", CALG_G28147, "CBC", GOST_MODE_CBC_ENCRYPT, "gost89-cbc", false},
    {"GOST28147", CALG_G28147, "CBC-decrypt", GOST_MODE_CBC_DECRYPT, "gost89-cbc", true},
    {"GOST28147", CALG_G28147, "CFB", GOST_MODE_CFB_ENCRYPT, "gost89", false},
    {"GOST28147", CALG_G28147, "CFB-decrypt", GOST_MODE_CFB_DECRYPT, "gost89", true},
    {"GOST28147", CALG_G28147, "CNT", GOST_MODE_CNT_SESSION, "gost89-cnt", false},
};

const Bytes kKey(32, 0x5C), kIv(32, 0x11);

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

// Our context for a mode, its IV set as the session-key layer sets it for CTR (half a block, counted
// from zero) and for the others (two blocks of register).
CContext *OurContext(CipherBench &bench, const Mode &m, PRSGenerator *generator) {
    CContext *c = bench.Context(m.algId, kKey, generator, false, kSBox);
    const DWORD n = CContextBlockLength(m.algId);
    const bool ctr = m.code == GOST_MODE_CTR || m.code == kModeCtrAcpkm;
    c->ivLength = ctr ? n / 2 : 2 * n;
    std::memcpy(c->state, kIv.data(), c->ivLength);
    if (m.code == kModeCtrAcpkm) c->sectionBlocks = static_cast<int32_t>(kAcpkmSection / n);
    return c;
}

// GOST 28147-89 and CTR-ACPKM run through the key-meshing driver, as the engine's ciphers mesh too.
int RunOurs(CipherBench &bench, const Mode &m, CContext *c, BYTE *data, DWORD length) {
    const void *tables = bench.TablesFor(m.algId, kSBox);
    if (m.code == kModeCtrAcpkm) return CContextG28147Common1K(bench.ctx(), data, length, c, tables, GOST_MODE_CTR);
    auto run = m.algId == CALG_G28147 ? CContextG28147Common1K : CContextG28147Common_NoDivers;
    return run(bench.ctx(), data, length, c, tables, m.code);
}

EVP_CIPHER_CTX *EngineContext(const Mode &m, bool acpkm) {
    const EVP_CIPHER *cipher = Engine() != nullptr ? ENGINE_get_cipher(Engine(), OBJ_sn2nid(m.engineName)) : nullptr;
    if (cipher == nullptr) return nullptr;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher, Engine(), kKey.data(), kIv.data(), m.engineDecrypts ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    if (acpkm) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_KEY_MESH, static_cast<int>(kAcpkmSection), nullptr);
    return c;
}

// CTR-ACPKM must really change the key: over two sections of zeros its first section is plain CTR's and
// its second is not. Checked on both sides before they are timed.
bool OursMeshes(CipherBench &bench, const Mode &m, PRSGenerator *generator) {
    Bytes meshed(2 * kAcpkmSection, 0), plain(2 * kAcpkmSection, 0);
    Mode ctr = m;
    ctr.code = GOST_MODE_CTR;
    for (auto [mode, data] : {std::pair<const Mode *, Bytes *>{&m, &meshed}, {&ctr, &plain}}) {
        CContext *c = OurContext(bench, *mode, generator);
        const int ok = RunOurs(bench, *mode, c, data->data(), static_cast<DWORD>(data->size()));
        CContextDestroyContext(bench.ctx(), c);
        if (!ok) return false;
    }
    return std::memcmp(meshed.data(), plain.data(), kAcpkmSection) == 0 &&
           std::memcmp(meshed.data() + kAcpkmSection, plain.data() + kAcpkmSection, kAcpkmSection) != 0;
}

bool EngineMeshes(const Mode &m) {
    const std::string plainName(m.engineName, std::strlen(m.engineName) - std::strlen("-acpkm"));
    Mode ctr = m;
    ctr.engineName = plainName.c_str();
    Bytes zeros(2 * kAcpkmSection, 0), meshed(zeros.size()), plain(zeros.size());
    for (auto [mode, out, acpkm] :
         {std::tuple<const Mode *, Bytes *, bool>{&m, &meshed, true}, {&ctr, &plain, false}}) {
        EVP_CIPHER_CTX *c = EngineContext(*mode, acpkm);
        if (c == nullptr) return false;
        int length = 0;
        EVP_EncryptUpdate(c, out->data(), &length, zeros.data(), static_cast<int>(zeros.size()));
        EVP_CIPHER_CTX_free(c);
    }
    return std::memcmp(meshed.data(), plain.data(), kAcpkmSection) == 0 &&
           std::memcmp(meshed.data() + kAcpkmSection, plain.data() + kAcpkmSection, kAcpkmSection) != 0;
}

void Ours(benchmark::State &state, const Mode &m, size_t size) {
    CipherBench bench;
    if (portable) set_SLOW_CIPHER(&bench.ctx()->provider->gostFunctions);
    auto generator = zt::random::testing::MakeDeterministicGenerator(1);
    if (m.code == kModeCtrAcpkm && !OursMeshes(bench, m, generator.get())) {
        state.SkipWithError("CTR-ACPKM did not change the key");
        return;
    }
    CContext *c = OurContext(bench, m, generator.get());
    Bytes data(size, 0xA5);
    for (auto _ : state) {
        if (!RunOurs(bench, m, c, data.data(), static_cast<DWORD>(size))) state.SkipWithError("mode failed");
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    CContextDestroyContext(bench.ctx(), c);
}

void Theirs(benchmark::State &state, const Mode &m, size_t size) {
    const bool acpkm = m.code == kModeCtrAcpkm;
    if (acpkm && !EngineMeshes(m)) {
        state.SkipWithError("the engine's CTR-ACPKM did not change the key");
        return;
    }
    EVP_CIPHER_CTX *c = EngineContext(m, acpkm);
    if (c == nullptr) {
        state.SkipWithError("engine cipher not available");
        return;
    }
    Bytes data(size, 0xA5), out(size + 32);
    int length = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(c, out.data(), &length, data.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    EVP_CIPHER_CTX_free(c);
}

std::string SizeName(size_t size) {
    return size >= 1024 * 1024 ? std::to_string(size >> 20) + "MiB" : std::to_string(size >> 10) + "KiB";
}

std::string BaseName(const Mode &m, size_t size) { return std::string(m.cipher) + "/" + m.mode + "/" + SizeName(size); }

// Keeps the throughput of every run so that the ratios can be printed after the table; with repetitions
// the median stands for the operation.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && !run.error_occurred) speed_[run.run_name.str()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\nThroughput ratio ours (%s routines) / GOST engine (above 1: faster than the engine)\n",
                    portable ? "portable" : "processor-chosen");
        for (size_t size : kSizes) {
            for (const Mode &m : kModes) {
                const std::string base = BaseName(m, size);
                auto ours = speed_.find(base + "/ours");
                auto theirs = speed_.find(base + "/engine");
                if (ours == speed_.end()) continue;
                if (theirs == speed_.end())
                    std::printf("  %-30s %8.1f MB/s  (no engine cipher)\n", base.c_str(), ours->second / 1e6);
                else
                    std::printf("  %-30s %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", base.c_str(), ours->second / 1e6,
                                theirs->second / 1e6, ours->second / theirs->second);
            }
        }
    }

private:
    std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char **argv) {
    portable = TakeFlag(argc, argv, "--portable");
    for (size_t size : kSizes) {
        for (const Mode &m : kModes) {
            const std::string base = BaseName(m, size);
            benchmark::RegisterBenchmark((base + "/ours").c_str(),
                                         [&m, size](benchmark::State &s) { Ours(s, m, size); });
            if (m.engineName != nullptr)
                benchmark::RegisterBenchmark((base + "/engine").c_str(),
                                             [&m, size](benchmark::State &s) { Theirs(s, m, size); });
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
