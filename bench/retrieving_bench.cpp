// The retrieval bridge's cost: a GET of 1 KiB and a POST of 10 MB (echoed back) through
// CSPURLRetriever::retrieve beside a bare libcurl easy handle doing the same against the same Vessa test
// service in one run. The POST reports the peak resident memory it reached, against the body's size.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <bridge/url_retrieving.h>
#include <support/sandbox.h>

#include "vessa_service.h"

namespace {

constexpr size_t kPostSize = 10'000'000;

struct Setting {
    std::string base = std::filesystem::temp_directory_path() / "zt-retrieving-bench-XXXXXX";
    vessa_testing::VessaService service;
    Setting() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    }
    ~Setting() { std::filesystem::remove_all(base); }

    // The next request gets 1 KiB; scripted outside the timing.
    void scriptKilobyte(benchmark::State &state) {
        state.PauseTiming();
        Json::Value reply;
        reply["bodyLength"] = 1024;
        service.script(reply);
        state.ResumeTiming();
    }
};

Setting &setting() {
    static Setting made;
    return made;
}

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

size_t Append(char *data, size_t size, size_t count, void *to) {
    static_cast<std::vector<char> *>(to)->insert(static_cast<std::vector<char> *>(to)->end(), data,
                                                 data + size * count);
    return size * count;
}

// One transfer on a fresh easy handle, as the retriever makes one per call.
size_t Curl(const std::string &url, const std::vector<uint8_t> *body) {
    std::vector<char> received;
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    if (body != nullptr) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    }
    if (curl_easy_perform(easy) != CURLE_OK) abort();
    curl_easy_cleanup(easy);
    return received.size();
}

void BM_BridgeGet1KiB(benchmark::State &state) {
    std::string url = setting().service.url("/v1/get");
    for (auto _ : state) {
        setting().scriptKilobyte(state);
        auto result = CSPURLRetriever::retrieve(url, {}, false, std::nullopt, 0);
        if (result->data->size() != 1024) state.SkipWithError("short reply");
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}

void BM_CurlGet1KiB(benchmark::State &state) {
    std::string url = setting().service.url("/v1/get");
    for (auto _ : state) {
        setting().scriptKilobyte(state);
        if (Curl(url, nullptr) != 1024) state.SkipWithError("short reply");
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}

void BM_BridgePost10MB(benchmark::State &state) {
    std::string url = setting().service.url("/v1/echo");
    std::vector<uint8_t> body(kPostSize, 0x5a);
    long before = PeakKilobytes();
    for (auto _ : state) {
        auto result = CSPURLRetriever::retrieve(url, {"Content-Type: application/octet-stream"}, true, body, 0);
        if (result->data->size() != kPostSize) state.SkipWithError("short echo");
    }
    state.SetBytesProcessed(state.iterations() * kPostSize);
    state.counters["peak_growth_MB"] = static_cast<double>(PeakKilobytes() - before) / 1000.0;
}

void BM_CurlPost10MB(benchmark::State &state) {
    std::string url = setting().service.url("/v1/echo");
    std::vector<uint8_t> body(kPostSize, 0x5a);
    for (auto _ : state) {
        if (Curl(url, &body) != kPostSize) state.SkipWithError("short echo");
    }
    state.SetBytesProcessed(state.iterations() * kPostSize);
}

// The GETs first: the bridge's first call sets up the engine's working tree. The bridge's POST comes before
// the bare one, so that its peak is not hidden by another's.
BENCHMARK(BM_BridgeGet1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlGet1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgePost10MB)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_CurlPost10MB)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
