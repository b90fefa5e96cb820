// A 10 MiB document uploaded through APIInteractorV1::uploadDocument to the Vessa test service, beside a
// plain libcurl POST of the same bytes with the same headers to the same endpoint, in one run. Each reports
// how far the process's peak resident size rose above the size it had with the document made ("peakMiB"):
// the caller's document is one copy, so the SDK's own copies are what that figure adds beyond 10.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

// The engine's headers first: the socket header that libcurl brings defines a name they define too.
#include "bridge_internal.h"
#include "provider/provider.h"

#include <curl/curl.h>

#include <coding/Base64.h>
#include <host/HostEnvironment.h>
#include <models/Access.h>
#include <network/APIInteractor.h>
#include <security/Cryptor.h>
#include <support/sandbox.h>
#include <system/Device.h>

#include "vessa_service.h"

namespace {

using namespace quillon;

constexpr std::size_t kDocumentSize = 10u << 20;

struct Environment {
    std::filesystem::path root;
    KeyDataHandle key;
    std::string keyHex;
    vessa_testing::VessaService service;
    VessaUser user = detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "user", "kid-bench", 0, 0,
                                              *URL::make("http://127.0.0.1"), {}, VessaUser::Keys::stored(),
                                              VessaDevice::State::active, 60, std::nullopt,
                                              VessaUser::VerificationType::notRequired, "S-bench");
    Environment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ql-upload-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) abort();
        root = pattern;
        setenv(SUPPORT_BASE_DIR_ENV, (root / "engine").c_str(), 1);
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        if (KvCSP_GetFunctionTable() == nullptr) abort();
        host::HostEnvironment environment;
        environment.bundleIdentifier = "org.quillon.bench";
        environment.documents = root / "Documents";
        environment.privateFolder = root / "Private";
        host::setEnvironment(environment);
        uint8_t value[32];
        static const char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 32; ++i) {
            value[i] = static_cast<uint8_t>(i * 7 + 1);
            keyHex += kHex[value[i] >> 4];
            keyHex += kHex[value[i] & 15];
        }
        HCRYPTKEY made = 0;
        if (SetSymKey(CALG_G28147, value, sizeof value, &made) != 0) abort();
        key = {static_cast<std::int64_t>(made), {}};
        fresh();
    }
    ~Environment() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
    // An empty journal (each upload keeps its body there) and the user again.
    void fresh() {
        service.reset();
        Json::Value command;
        command["command"] = "user";
        command["kid"] = "kid-bench";
        command["authKey"] = keyHex;
        command["confirmKey"] = std::string(64, '0');
        if (!service.command(command)["ok"].asBool()) abort();
    }
};

Environment &environment() {
    static Environment instance;
    return instance;
}

Data document() {
    Data bytes(kDocumentSize);
    std::mt19937 random(7);
    for (auto &byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

template <class Value>
bool finished(const Future<Value> &future) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> succeeded;
    future.observe([&](const Result<Value> &result) {
        const std::lock_guard lock(mutex);
        succeeded = result.isSuccess();
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return succeeded.has_value(); });
    return *succeeded;
}

void BM_InteractorUpload(benchmark::State &state) {
    Environment &setting = environment();
    APIInteractorV1 interactor(*URL::make(setting.service.url("")), "v1");
    const Data original = document();
    const double before = peakMiB() + static_cast<double>(kDocumentSize) / (1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        setting.fresh();
        Data copy = original;
        state.ResumeTiming();
        if (!finished(
                interactor.uploadDocument(std::move(copy), "Title", "snippet", "preview", setting.user, setting.key)))
            state.SkipWithError("upload failed");
    }
    state.counters["peakMiB"] = peakMiB() - before + static_cast<double>(kDocumentSize) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentSize));
}
BENCHMARK(BM_InteractorUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discard(char *, std::size_t size, std::size_t count, void *) { return size * count; }

void BM_PlainCurlUpload(benchmark::State &state) {
    Environment &setting = environment();
    const std::string url = setting.service.url("/v1/data");
    const Data original = document();
    const std::string metadata = coding::base64Encode(Data(
        std::string_view(R"({"documentInfo":"Title","snippetTemplate":"snippet","previewTemplate":"preview"})").begin(),
        std::string_view(R"({"documentInfo":"Title","snippetTemplate":"snippet","previewTemplate":"preview"})").end()));
    const double before = peakMiB() + static_cast<double>(kDocumentSize) / (1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        setting.fresh();
        state.ResumeTiming();
        // The same headers as the SDK's, the Authorization value made afresh for its nonce.
        const auto authorization =
            Cryptor::calculateAuthorizationHeader(setting.key, setting.user, Device::fingerprint(), std::nullopt);
        CURL *curl = curl_easy_init();
        curl_slist *headers = nullptr;
        headers = curl_slist_append(headers, ("Authorization: " + authorization.value_or("")).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        headers = curl_slist_append(headers, ("TRUV-UPLOAD: " + metadata).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, original.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(original.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            state.SkipWithError("upload failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    state.counters["peakMiB"] = peakMiB() - before + static_cast<double>(kDocumentSize) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocumentSize));
}
BENCHMARK(BM_PlainCurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
