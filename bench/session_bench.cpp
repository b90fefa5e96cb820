// The service session's cost per request: a GET through Request::perform and the session's queue to the
// Vessa test service, beside the bare CSPURLRetriever::retrieve of the same request, in one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <bridge/url_retrieving.h>
#include <network/Request.h>
#include <support/sandbox.h>

#include "vessa_service.h"

namespace {

using namespace quillon;

struct Setting {
    std::string base = std::filesystem::temp_directory_path() / "ql-session-bench-XXXXXX";
    vessa_testing::VessaService service;
    Setting() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    }
    ~Setting() { std::filesystem::remove_all(base); }
};

Setting &setting() {
    static Setting made;
    return made;
}

// Blocks until the future reports; true on success.
bool finished(const Future<VessaURLSession::Response> &future) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> succeeded;
    future.observe([&](const Result<VessaURLSession::Response> &result) {
        const std::lock_guard lock(mutex);
        succeeded = result.isSuccess();
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return succeeded.has_value(); });
    return *succeeded;
}

void BM_SessionGet(benchmark::State &state) {
    const URL base = *URL::make(setting().service.url("/v1"));
    for (auto _ : state) {
        Request request(Endpoint(base, {"echo"}), Request::HTTPMethod::get);
        if (!finished(request.perform())) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_SessionGet)->Unit(benchmark::kMillisecond);

void BM_BareRetrieveGet(benchmark::State &state) {
    const std::string url = setting().service.url("/v1/echo");
    for (auto _ : state) {
        auto result = CSPURLRetriever::retrieve(url, {}, false, std::nullopt, 30);
        if (result->httpCode != 200) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_BareRetrieveGet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
