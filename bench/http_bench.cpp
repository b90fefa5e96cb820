// The HTTP retriever's cost: 1 KiB and 64 MiB fetched from the loopback server through UrlRetriever
// beside a bare libcurl easy handle (made, set with the URL and a body callback that appends, performed
// and cleaned up per fetch, as the retriever does) in one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <http/url_retriever.h>
#include <support/sandbox.h>

#include "loopback_server.h"

namespace {

using loopback_http::Framing;
using loopback_http::LoopbackServer;
using loopback_http::Reply;

// A working tree of its own (the retriever reads its configuration) and a server with both bodies.
struct Setting {
    std::string base = std::filesystem::temp_directory_path() / "zt-http-bench-XXXXXX";
    LoopbackServer server;
    Setting() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        // Only the loopback server is reached: no proxy from the environment.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        server.Script("/1k", Reply::Pattern(1024, 1, Framing::kLength));
        server.Script("/64m", Reply::Pattern(uint64_t{64} << 20, 2, Framing::kLength));
    }
    ~Setting() { std::filesystem::remove_all(base); }
};

Setting &setting() {
    static Setting made;
    return made;
}

const char *PathOf(const benchmark::State &state) { return state.range(0) == 1024 ? "/1k" : "/64m"; }

void BM_Retriever(benchmark::State &state) {
    std::string url = setting().server.Url(PathOf(state));
    size_t bytes = 0;
    for (auto _ : state) {
        UrlRetriever retriever;
        if (!retriever.retrieve_url(url.c_str())) {
            state.SkipWithError("the retrieval failed");
            return;
        }
        bytes += retriever.get_data_len();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

size_t Append(char *data, size_t size, size_t count, void *body) {
    auto *to = static_cast<std::vector<unsigned char> *>(body);
    to->insert(to->end(), data, data + size * count);
    return size * count;
}

void BM_BareLibcurl(benchmark::State &state) {
    std::string url = setting().server.Url(PathOf(state));
    curl_global_init(CURL_GLOBAL_DEFAULT);
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<unsigned char> body;
        CURL *handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Append);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        CURLcode code = curl_easy_perform(handle);
        curl_easy_cleanup(handle);
        if (code != CURLE_OK) {
            state.SkipWithError("the transfer failed");
            return;
        }
        bytes += body.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_Retriever)->Arg(1024)->Arg(64 << 20)->ArgName("bytes")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLibcurl)->Arg(1024)->Arg(64 << 20)->ArgName("bytes")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
