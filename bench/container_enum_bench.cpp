// Walking 1000 containers in the folders of one test-reader carrier, the container names only and with every header
// read (the filter on the provider type), beside reading the same 1000 header.key files straight from the file
// system in the same run: the ratio is what the carrier layer adds to the file reads. The counter "header_reads"
// is the number of header.key opens the reader served per folder and walk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "carrier/context.h"
#include "carrier/enumeration.h"
#include "carrier/open_container.h"
#include "provider/kcar.h"
#include "provider_fixture.h"
#include "reader_script.h"
#include "test_tree.h"

namespace {

constexpr int kContainers = 1000;

test_reader::State &Reader() { return zt::carrier::testing::ReaderState("walk"); }

bool Prepare() {
    static const bool ready = [] {
        test_tree::base();
        zt::carrier::testing::InstallTestReaders({"walk"});
        test_reader::State &state = Reader();
        state.universalFlags = UNIVERSAL_HAS_FOLDERS;
        state.passwordFlags = 0x2;
        state.passwordTypes[0x20] = 0x22;
        state.passwordInfo[0x20] = {4, 8, 0};
        for (int i = 0; i < kContainers; ++i) {
            char folder[32];
            std::snprintf(folder, sizeof folder, "c%04d.000", i);
            const std::string path = state.folder + "/" + folder;
            zt::carrier::testing::PutContainerName(path, folder);
            std::ofstream(path + "/header.key", std::ios::binary) << std::string(300, '\x30');
        }
        return std::filesystem::exists(state.folder + "/c0999.000/header.key");
    }();
    return ready;
}

// One whole walk: the number of records.
int Walk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags) {
    void *list = nullptr;
    if (kcar_open_rdr_list(ctx, &list) != 0) return -1;
    void *walk = nullptr;
    DWORD maximum = 0;
    int records = 0;
    if (kcar_enum_containers_open(ctx, container, list, nullptr, &walk, &maximum, flags) == 0) {
        std::vector<BYTE> buffer(maximum);
        for (;;) {
            KvCBuffer out{maximum, buffer.data()};
            if (kcar_enum_containers_next(ctx, walk, &out) != 0) break;
            ++records;
        }
        kcar_enum_containers_close(ctx, walk);
    }
    kcar_close_rdr_list(ctx, list);
    return records;
}

void WalkCarrier(benchmark::State &state, DWORD filter) {
    if (!Prepare()) state.SkipWithError("the containers could not be written");
    zt::provider::testing::CallWithArena call;
    _KV_CALL_CTX_ *ctx = call.ctx();
    ctx->provider->kcar_context = kcar_init(ctx);
    auto *context = static_cast<kcar_context *>(ctx->provider->kcar_context);
    if (context == nullptr) {
        state.SkipWithError("no carrier layer");
        return;
    }
    context->filter_enum_by_provider_type = filter;
    _CRYPT_CONTAINER_ container{};
    int64_t headerReads = 0, walks = 0;
    for (auto _ : state) {
        const int records = Walk(ctx, &container, 0);
        state.PauseTiming();
        if (records != (filter == 0 ? kContainers : 0)) state.SkipWithError("the walk did not list every container");
        for (const test_reader::Call &logged : Reader().log)
            if (logged.id == SUPSYS_FUN_FILE_OPEN && logged.detail.find("header.key") != std::string::npos)
                ++headerReads;
        Reader().log.clear();
        ++walks;
        state.ResumeTiming();
    }
    state.counters["header_reads"] = walks != 0 ? static_cast<double>(headerReads) / (walks * kContainers) : 0;
    kcar_done(ctx, ctx->provider->kcar_context);
    ctx->provider->kcar_context = nullptr;
}

void BM_WalkNames(benchmark::State &state) { WalkCarrier(state, 0); }
// Every header is read (and, not being a container header, refused): the walk lists nothing.
void BM_WalkReadingHeaders(benchmark::State &state) { WalkCarrier(state, 1); }

void BM_ReadHeadersDirectly(benchmark::State &state) {
    if (!Prepare()) state.SkipWithError("the containers could not be written");
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::directory_iterator(Reader().folder))
        paths.push_back(entry.path().string() + "/header.key");
    std::vector<char> bytes(4096);
    for (auto _ : state) {
        size_t total = 0;
        for (const std::string &path : paths) {
            std::ifstream in(path, std::ios::binary);
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            total += static_cast<size_t>(in.gcount());
        }
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_WalkNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkReadingHeaders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHeadersDirectly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
