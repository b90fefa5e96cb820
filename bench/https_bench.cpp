// The cost of https through the package: 1 KiB and 20 MiB over 0xFF85 and over 0xC100, each from an
// `openssl s_server -WWW` with the GOST engine that serves that suite only, fetched with UrlRetriever (libcurl,
// the loopback pump and the package) and with the curl command line (OpenSSL with the GOST engine) in the same
// run, in wall time (curl works in a child process). Each fetch is a new connection with a full handshake.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <http/url_retriever.h>
#include <provider/provider.h>
#include <support/registry.h>
#include <support/sandbox.h>

#include "curl_backend.h"
#include "tls_peer.h"

namespace {

// The suites measured, by the second argument of each benchmark.
const char *const kCiphers[] = {"LEGACY-GOST2012-GOST8912-GOST8912", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"};

// A working tree of its own, the served files and a server per suite, made on first use and removed at exit.
struct Setting {
    std::string base = std::filesystem::temp_directory_path() / "zt-https-bench-XXXXXX";
    std::string served;
    std::unique_ptr<tls_peer::Server> servers[std::size(kCiphers)];
    std::string config;

    Setting() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        // The provider reads the GR 34.12 switch when it starts, so it is set before the first provider call.
        if (support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0) return;
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        // Linked from archives, the back end registers when asked; the engine's library registers it at load.
        if (KvCSP_GetFunctionTable() == nullptr || !zt::ssp::curl::RegisterCurlBackEnd()) return;
        served = base + "/served";
        std::filesystem::create_directories(served);
        if (!tls_peer::GostEngineLoads(served)) return;
        config = tls_peer::WriteGostConfig(served);
        if (tls_peer::MakeCertificate(served, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty()) return;
        std::ofstream(served + "/1k", std::ios::binary) << std::string(1024, 'a');
        std::ofstream(served + "/20m", std::ios::binary) << std::string(size_t{20} << 20, 'b');
        for (size_t suite = 0; suite < std::size(kCiphers); ++suite) {
            auto &server = servers[suite];
            server = std::make_unique<tls_peer::Server>(
                served, std::vector<std::string>{"-cert", "server.pem", "-key", "server.key", "-cipher",
                                                 std::string(kCiphers[suite]) + ":@SECLEVEL=0", "-no_tls1_3", "-WWW"});
            if (server->port() == 0) server.reset();
        }
    }
    ~Setting() {
        for (auto &server : servers) server.reset();
        std::filesystem::remove_all(base);
    }
    const tls_peer::Server *server(const benchmark::State &state) const { return servers[state.range(1)].get(); }
    std::string Url(const benchmark::State &state) const {
        return "https://127.0.0.1:" + std::to_string(server(state)->port()) + (state.range(0) == 1024 ? "/1k" : "/20m");
    }
};

Setting &setting() {
    static Setting made;
    return made;
}

void BM_Retriever(benchmark::State &state) {
    if (setting().server(state) == nullptr) {
        state.SkipWithError("no s_server with the GOST engine");
        return;
    }
    const std::string url = setting().Url(state);
    size_t bytes = 0;
    for (auto _ : state) {
        UrlRetriever retriever;
        retriever.set_verify_server(0);
        retriever.set_verify_host(0);
        if (!retriever.retrieve_url(url.c_str())) {
            state.SkipWithError("the retrieval failed");
            return;
        }
        bytes += retriever.get_data_len();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CurlCommandLine(benchmark::State &state) {
    if (setting().server(state) == nullptr) {
        state.SkipWithError("no s_server with the GOST engine");
        return;
    }
    const std::string command = "OPENSSL_CONF='" + setting().config + "' curl -sS -k --fail -o /dev/null --ciphers " +
                                kCiphers[state.range(1)] + " '" + setting().Url(state) + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Suite 0 is 0xFF85, suite 1 is 0xC100.
BENCHMARK(BM_Retriever)
    ->ArgsProduct({{1024, 20 << 20}, {0, 1}})
    ->ArgNames({"bytes", "suite"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)
    ->ArgsProduct({{1024, 20 << 20}, {0, 1}})
    ->ArgNames({"bytes", "suite"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
