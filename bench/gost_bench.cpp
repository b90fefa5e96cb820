// The GOST hashes, MACs and modes of the engine next to the same operations of OpenSSL's GOST engine in
// the same run; after the run, a table of throughput ratios (engine / GOST engine, above 1 is faster).
// Ours run on the routines the provider installs for this processor; `--portable` installs those of
// set_SLOW_CIPHER and set_SLOW_HASH instead; `--one-block` runs every operation on 16-byte messages,
// `--kib N` on messages of N KiB. A `-xN` line runs N messages side by side under one key (its bytes are
// those of all N), beside the engine's one-message line.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cipher_support.h"
#include "gost/gr3411_94.h"
#include "gost/gr3413.h"
#include "gost/keyprep.h"
#include "gost/lanes.h"
#include "gost/meshing.h"
#include "gost/modes.h"
#include "gost/streebog.h"
#include "gost_engine.h"

namespace {

using zt::gost::testing::Bytes;
using zt::gost::testing::CipherBench;
using zt::gost::testing::GostEngineAvailable;
using zt::gost::testing::PeerCipher;
using zt::gost::testing::PeerDigest;
using zt::gost::testing::TakeFlag;

// Bytes per call: 8 KiB, or under `--one-block` 16 (one Kuznyechik block, two of the 64-bit ciphers), where
// a call's time is its set-up and the latency of its few blocks rather than the throughput of a long chain.
size_t messageBytes = 8192;
bool portable = false;

// One side of a comparison: set up once, then process one message per call.
using Operation = std::function<void(std::vector<BYTE> &message)>;
using Setup = std::function<Operation()>;

// messages: how many messages one call runs (the side-by-side lines hold their own).
void Run(benchmark::State &state, const Setup &setup, size_t messages) {
    std::vector<BYTE> message(messageBytes, 0x5c);
    Operation operation = setup();
    for (auto _ : state) {
        operation(message);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageBytes * messages));
}

// Through the slots a filler installs: set_SLOW_HASH the portable routines, cpuident_lite the ones the
// processor allows (the provider's).
Setup OursStreebog(DWORD identifier, void (*filler)(GostHashFunctions *)) {
    return [identifier, filler] {
        auto slots = std::make_shared<GostHashFunctions>();
        filler(slots.get());
        auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots->Stribog_process_c);
        auto done = reinterpret_cast<STREEBOG_DONE_FN>(slots->Stribog_done_c);
        auto tables = std::make_shared<std::vector<uint64_t>>(STREEBOG_TABLE_WORDS);
        SetTabs(StreebogMatrixA, tables->data());
        auto state = std::make_shared<StreebogState>();
        return [=](std::vector<BYTE> &message) {
            Stribog_initStrbga(nullptr, identifier, state.get(), tables->data());
            process(nullptr, slots.get(), state.get(), message.data(), static_cast<DWORD>(message.size()));
            DWORD length = 0;
            done(nullptr, slots.get(), state.get(), identifier, &length);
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

Setup PeerCipherOf(const char *name, std::vector<BYTE> key, std::vector<BYTE> iv) {
    return [name, key, iv] {
        auto peer = std::make_shared<PeerCipher>(name, key, iv);
        return [peer](std::vector<BYTE> &message) { peer->Update(message.data(), message.size()); };
    };
}

// The provider with its S-boxes and Kuznyechik tables, shared by the engine's side of every operation; its
// slots hold the portable routines under --portable.
CipherBench &Bench() {
    static CipherBench *bench = [] {
        auto *b = new CipherBench;
        if (portable) {
            set_SLOW_CIPHER(&b->ctx()->provider->gostFunctions);
            set_SLOW_HASH(&b->ctx()->provider->gostFunctions.hash);
        }
        return b;
    }();
    return *bench;
}

const Bytes kKey = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr char kMacSBox[] = "id-Gost28147-89-Korvel-A-ParamSet";
constexpr char kHashSBox[] = "id-GostR3411-94-KorvelParamSet";

Setup OursGost94() {
    return [] {
        auto tables = reinterpret_cast<const DWORD *>(Bench().SBox(kHashSBox)->data);
        auto state = std::make_shared<GR3411State>();
        return [=](std::vector<BYTE> &message) {
            *state = GR3411State{};
            const DWORD *t = tables;
            HContextGR3411HashNative(nullptr, nullptr, message.data(), static_cast<DWORD>(message.size()), state.get(),
                                     &t, StepHashSLOW);
            BYTE out[32];
            HContextGR3411GetHashValNative(nullptr, nullptr, out, state.get(), &t, StepHashSLOW);
            benchmark::DoNotOptimize(out);
        };
    };
}

// A context on the key with its round keys, kept alive by the operation.
std::shared_ptr<CContext> ContextOn(DWORD algId, const char *sbox = "id-tc26-gost-28147-param-Z") {
    static auto generator = zt::random::testing::MakeDeterministicGenerator(5);
    CContext *c = Bench().Context(algId, kKey, generator.get(), false, sbox);
    return std::shared_ptr<CContext>(c, [](CContext *p) { CContextDestroyContext(Bench().ctx(), p); });
}

// A slot of the provider's mode table run over the message, in place.
Setup OursMode(DWORD algId, GOST_CIPHER_MODE_FN CipherModeTable::*slot, DWORD ivLength) {
    return [=] {
        auto c = ContextOn(algId);
        c->ivLength = ivLength;
        const void *tables = Bench().TablesFor(algId);
        const GOST_CIPHER_MODE_FN routine = Bench().ctx()->provider->gostFunctions.cipherModes.*slot;
        return [=](std::vector<BYTE> &message) {
            routine(Bench().ctx(), message.data(), static_cast<DWORD>(message.size()), c.get(), tables, 0);
        };
    };
}

Setup OursCmac(DWORD algId) {
    return [=] {
        auto c = ContextOn(algId);
        const void *tables = Bench().TablesFor(algId);
        const DWORD n = CContextBlockLength(algId);
        Bytes zero(n, 0);
        CContextG28147EncryptECB_O(Bench().ctx(), zero.data(), n, c.get(), tables, 1);
        static auto generator = zt::random::testing::MakeDeterministicGenerator(6);
        KeyMaterial *k1 = nullptr, *k2 = nullptr;
        PrepareCmacDerivedKeyMaterial(Bench().ctx(), generator.get(), zero.data(), n, &k1, &k2);
        std::shared_ptr<KeyMaterial> keep1(k1, [](KeyMaterial *k) { DestroyKeyMaterial(Bench().ctx(), k); });
        std::shared_ptr<KeyMaterial> keep2(k2, [](KeyMaterial *k) { DestroyKeyMaterial(Bench().ctx(), k); });
        const GOST_CIPHER_MODE_FN absorb = Bench().ctx()->provider->gostFunctions.cipherModes.CContextGR3413Imit_O;
        return [=](std::vector<BYTE> &message) {
            c->processed = 0;
            std::memset(c->gamma, 0, sizeof c->gamma);
            absorb(Bench().ctx(), message.data(), static_cast<DWORD>(message.size()), c.get(), tables, 0);
            BYTE mac[16];
            CContextGR3413GetImitVal(mac, c.get(), tables, keep1.get(), keep2.get());
            benchmark::DoNotOptimize(mac);
        };
    };
}

// The GOST 28147-89 MAC with key meshing every kilobyte, as the engine computes it.
Setup OursImit() {
    return [] {
        auto c = ContextOn(CALG_G28147, kMacSBox);
        const void *tables = Bench().SBox(kMacSBox);
        return [=](std::vector<BYTE> &message) {
            c->processed = 0;
            std::memset(c->gamma, 0, sizeof c->gamma);
            CContextG28147Common1K(Bench().ctx(), message.data(), static_cast<DWORD>(message.size()), c.get(), tables,
                                   GOST_MODE_IMIT);
            BYTE mac[4];
            CContextG28147GetImitVal(mac, c.get(), tables);
            benchmark::DoNotOptimize(mac);
        };
    };
}

// MGM through the installed slots: the message encrypted and authenticated, then the tag (the GOST engine
// here has no MGM).
Setup OursMgm(DWORD algId) {
    return [=] {
        auto cipher = ContextOn(algId), mac = ContextOn(algId);
        const DWORD n = CContextBlockLength(algId);
        cipher->ivLength = mac->ivLength = n;
        const void *tables = Bench().TablesFor(algId);
        const CipherModeTable &t = Bench().ctx()->provider->gostFunctions.cipherModes;
        return [=, &t](std::vector<BYTE> &message) {
            mac->processed = 0;
            std::memset(mac->gamma, 0, sizeof mac->gamma);
            t.CContextGR3412MGMCrypt_O(Bench().ctx(), message.data(), static_cast<DWORD>(message.size()), cipher.get(),
                                       tables, GOST_MODE_MGM);
            t.CContextGR3412MGMAuth_O(Bench().ctx(), message.data(), static_cast<DWORD>(message.size()), mac.get(),
                                      tables, GOST_MODE_MGM);
            BYTE tag[16];
            CContextGR3412GetMGMAuthCode(Bench().ctx(), tag, 0, mac.get(), tables);
            benchmark::DoNotOptimize(tag);
        };
    };
}

// N messages side by side under one key: each call restarts the N contexts (a MAC's register, the IV of
// an encryption) and runs the N messages of its own through RunLanes, the MAC values taken as the one-message
// lines take theirs.
Setup OursLanes(zt::gost::LaneMode mode, DWORD algId, DWORD count) {
    return [=] {
        const bool imit = mode == zt::gost::LaneMode::Imit28147;
        const void *tables = imit ? static_cast<const void *>(Bench().SBox(kMacSBox)) : Bench().TablesFor(algId);
        const DWORD n = CContextBlockLength(algId);
        auto contexts = std::make_shared<std::vector<std::shared_ptr<CContext>>>();
        auto messages = std::make_shared<std::vector<Bytes>>(count, Bytes(messageBytes, 0x5c));
        for (DWORD i = 0; i < count; ++i) {
            contexts->push_back(imit ? ContextOn(CALG_G28147, kMacSBox) : ContextOn(algId));
            contexts->back()->ivLength = algId == CALG_G28147 ? 8 : n;
        }
        return [=](std::vector<BYTE> &) {
            zt::gost::Lane lanes[zt::gost::kMaxLanes];
            for (DWORD i = 0; i < count; ++i) {
                CContext *c = (*contexts)[i].get();
                c->processed = 0;
                c->position = 0;
                std::memset(c->gamma, 0, sizeof c->gamma);
                std::memset(c->state, 1, sizeof c->state);
                lanes[i] = {c, (*messages)[i].data(), nullptr, static_cast<DWORD>(messageBytes)};
            }
            zt::gost::RunLanes(Bench().ctx(), mode, lanes, count, tables, portable);
            BYTE mac[16];
            for (DWORD i = 0; i < count && imit; ++i) CContextG28147GetImitVal(mac, (*contexts)[i].get(), tables);
            benchmark::DoNotOptimize(mac);
        };
    };
}

struct Comparison {
    std::string name;
    Setup ours;
    Setup engine;
    size_t messages = 1;
};

// The serial lines (a MAC, CBC and CFB encryption of each cipher) one message at a time and side by side.
void AddSerialLines(std::vector<Comparison> *out) {
    using zt::gost::LaneMode;
    struct Line {
        const char *name;
        LaneMode mode;
        DWORD algId;
        Setup one;
        Setup engine;
    };
    using Modes = CipherModeTable;
    const Line lines[] = {
        {"gost28147-mac", LaneMode::Imit28147, CALG_G28147, nullptr, PeerDigestOf("gost-mac", kKey)},
        {"gost28147-cfb", LaneMode::CfbEncrypt, CALG_G28147,
         OursMode(CALG_G28147, &Modes::CContextG28147EncryptCFB_O, 8), PeerCipherOf("gost89", kKey, Bytes(8, 1))},
        {"magma-mac", LaneMode::Cmac, CALG_GR3412_2015_M, nullptr, PeerDigestOf("magma-mac", kKey)},
        {"magma-cbc", LaneMode::CbcEncrypt, CALG_GR3412_2015_M,
         OursMode(CALG_GR3412_2015_M, &Modes::CContextG28147EncryptCBC_O, 8),
         PeerCipherOf("magma-cbc", kKey, Bytes(8, 1))},
        {"magma-cfb", LaneMode::CfbEncrypt, CALG_GR3412_2015_M,
         OursMode(CALG_GR3412_2015_M, &Modes::CContextG28147EncryptCFB_O, 8), nullptr},
        {"kuznyechik-mac", LaneMode::Cmac, CALG_GR3412_2015_K, nullptr, PeerDigestOf("kuznyechik-mac", kKey)},
        {"kuznyechik-cbc", LaneMode::CbcEncrypt, CALG_GR3412_2015_K,
         OursMode(CALG_GR3412_2015_K, &Modes::CContextG28147EncryptCBC_O, 16),
         PeerCipherOf("kuznyechik-cbc", kKey, Bytes(16, 1))},
        {"kuznyechik-cfb", LaneMode::CfbEncrypt, CALG_GR3412_2015_K,
         OursMode(CALG_GR3412_2015_K, &Modes::CContextG28147EncryptCFB_O, 16),
         PeerCipherOf("kuznyechik-cfb", kKey, Bytes(16, 1))},
    };
    for (const Line &l : lines) {
        if (l.one) out->push_back({l.name, l.one, l.engine});
        for (DWORD count : {4u, 8u, 16u})
            out->push_back({std::string(l.name) + "-x" + std::to_string(count), OursLanes(l.mode, l.algId, count),
                            l.engine, count});
    }
}

std::vector<Comparison> Comparisons() {
    std::vector<Comparison> comparisons = {
        {"streebog256", OursStreebog(CALG_GR3411_2012_256, portable ? set_SLOW_HASH : cpuident_lite),
         PeerDigestOf("md_gost12_256")},
        {"streebog512", OursStreebog(CALG_GR3411_2012_512, portable ? set_SLOW_HASH : cpuident_lite),
         PeerDigestOf("md_gost12_512")},
        {"streebog256-portable", OursStreebog(CALG_GR3411_2012_256, set_SLOW_HASH), PeerDigestOf("md_gost12_256")},
        {"streebog512-portable", OursStreebog(CALG_GR3411_2012_512, set_SLOW_HASH), PeerDigestOf("md_gost12_512")},
        {"gost94", OursGost94(), PeerDigestOf("md_gost94")},
        {"gost28147-mac", OursImit(), PeerDigestOf("gost-mac", kKey)},
        {"magma-mac", OursCmac(CALG_GR3412_2015_M), PeerDigestOf("magma-mac", kKey)},
        {"kuznyechik-mac", OursCmac(CALG_GR3412_2015_K), PeerDigestOf("kuznyechik-mac", kKey)},
        {"magma-ctr", OursMode(CALG_GR3412_2015_M, &CipherModeTable::CContextGR3412GammaCTR_O, 4),
         PeerCipherOf("magma-ctr", kKey, Bytes(8, 1))},
        {"kuznyechik-ctr", OursMode(CALG_GR3412_2015_K, &CipherModeTable::CContextGR3412GammaCTR_O, 8),
         PeerCipherOf("kuznyechik-ctr", kKey, Bytes(16, 1))},
        {"kuznyechik-ofb", OursMode(CALG_GR3412_2015_K, &CipherModeTable::CContextGR3412GammaOFB_O, 16),
         PeerCipherOf("kuznyechik-ofb", kKey, Bytes(16, 1))},
        {"magma-ofb", OursMode(CALG_GR3412_2015_M, &CipherModeTable::CContextGR3412GammaOFB_O, 16), nullptr},
        {"magma-mgm", OursMgm(CALG_GR3412_2015_M), nullptr},
        {"kuznyechik-mgm", OursMgm(CALG_GR3412_2015_K), nullptr},
    };
    AddSerialLines(&comparisons);
    return comparisons;
}

// Cycles per Kuznyechik round on one block, as a dependent chain (each block is the previous one's output, so
// nothing overlaps and the time is the rounds' latency). The core clock comes from a chain of dependent
// one-cycle additions timed the same way, so the figure holds under turbo and on any base clock.
// Timed by the thread's CPU clock, and the best of a few tries, so that time off the core does not count.
double CoreCyclesPerNanosecond() {
    static const double rate = [] {
        constexpr uint64_t kAdds = 40000000;
        double best = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            uint64_t x = 0;
            timespec start{}, end{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            for (uint64_t i = 0; i < kAdds / 4; ++i)
                __asm__ volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
            const double ns =
                1e9 * static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec);
            best = std::max(best, kAdds / ns);
        }
        return best;
    }();
    return rate;
}

constexpr int kChainBlocks = 256;
constexpr int kLSRounds = 9;  // per block; the tenth key is only added

// Both are inverted rates over the CPU time; the library prints them as times, so cycles_per_round shows a
// seconds unit that stands for cycles.
void ReportRounds(benchmark::State &state, int64_t roundsPerIteration) {
    const double rounds = static_cast<double>(state.iterations() * roundsPerIteration);
    state.counters["ns_per_round"] =
        benchmark::Counter(rounds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cycles_per_round"] = benchmark::Counter(rounds / CoreCyclesPerNanosecond() / 1e9,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const BYTE *KuznyechikEncryptTables() { return KuznyechikTableData(Bench().Kuznyechik()->encrypt); }

// The whole single-block transform of the table path (the one every single-stream mode runs).
void KuznyechikBlockChain(benchmark::State &state) {
    const BYTE *tables = KuznyechikEncryptTables();
    Bytes key(160, 0x3a), mask(160, 0xc5), block(16, 0x5c);
    CoreCyclesPerNanosecond();
    for (auto _ : state) {
        for (int i = 0; i < kChainBlocks; ++i) ElemEncryptKuznyechikF(key.data(), mask.data(), tables, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    ReportRounds(state, int64_t{kChainBlocks} * kLSRounds);
}

// The round's critical path alone: key added to the two words, one index taken from the low word, its
// 16-byte table entry loaded, four XOR levels (the depth of a tree over 16 entries) and the sum moved back
// to the two words. A round cannot take less than this chain, whatever order its other 15 look-ups take.
void KuznyechikRoundLatencyFloor(benchmark::State &state) {
    const BYTE *tables = KuznyechikEncryptTables();
    uint64_t lo = 0x1234, hi = 0x5678;
    const __m128i a = _mm_set1_epi32(0x01020304), b = _mm_set1_epi32(0x05060708);
    CoreCyclesPerNanosecond();
    for (auto _ : state) {
        for (int i = 0; i < kChainBlocks * kLSRounds; ++i) {
            lo ^= 0x3a3a3a3a3a3a3a3aull;
            hi ^= 0xc5c5c5c5c5c5c5c5ull;
            __m128i sum = _mm_load_si128(reinterpret_cast<const __m128i *>(tables + 16 * (lo & 0xFF)));
            for (int level = 0; level < 4; ++level) {
                sum = _mm_xor_si128(sum, (level & 1) ? a : b);
                __asm__("" : "+x"(sum));
            }
            lo = static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) ^ hi;
            hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
        }
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    ReportRounds(state, int64_t{kChainBlocks} * kLSRounds);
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
            const std::string one = c.name.substr(0, c.messages == 1 ? std::string::npos : c.name.rfind("-x"));
            const auto engine = rates_.find(one + "/gost-engine");
            if (ours == rates_.end()) continue;
            if (engine == rates_.end()) {
                std::printf("%-22s %14.1f %14s %8s\n", c.name.c_str(), ours->second / 1e6, "-", "-");
                continue;
            }
            std::printf("%-22s %14.1f %14.1f %8.2f\n", c.name.c_str(), ours->second / 1e6, engine->second / 1e6,
                        ours->second / engine->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    portable = TakeFlag(argc, argv, "--portable");
    if (TakeFlag(argc, argv, "--one-block")) messageBytes = 16;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--kib") == 0) {
            messageBytes = 1024 * std::strtoul(argv[i + 1], nullptr, 10);
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    const auto comparisons = Comparisons();
    const bool engine = GostEngineAvailable();
    for (const auto &c : comparisons) {
        benchmark::RegisterBenchmark((c.name + "/zentaro").c_str(), Run, c.ours, c.messages);
        // A side-by-side line compares with the engine's one-message line, run once under its own name.
        if (engine && c.engine && c.messages == 1)
            benchmark::RegisterBenchmark((c.name + "/gost-engine").c_str(), Run, c.engine, size_t{1});
    }
    benchmark::RegisterBenchmark("kuznyechik-round/block-chain", KuznyechikBlockChain);
    benchmark::RegisterBenchmark("kuznyechik-round/latency-floor", KuznyechikRoundLatencyFloor);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(comparisons);
    benchmark::Shutdown();
    return 0;
}
