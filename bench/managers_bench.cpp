// The managers' costs: unlocking a stored user with its PIN (target at most 5 ms), and one pending-operations
// round trip on loopback through VessaOperationsManager beside the same GET sent with libcurl and a header
// made beforehand, in one run. The user comes from a registration at the Vessa test service.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <host/HostEnvironment.h>
#include <models/UserKeys.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaUsersManagerNonQual.h>
#include <security/Cryptor.h>
#include <security/FixedKeyPassword.h>
#include <security/SecureEnclave.h>
#include <support/registry.h>
#include <support/sandbox.h>
#include <system/Device.h>

#include "provider/provider.h"

// After the engine's headers, whose CMSG_DATA would otherwise redefine the socket header's.
#include <curl/curl.h>
#include "vessa_service.h"

namespace {

using namespace quillon;

template <class T>
std::optional<T> await(const std::function<void(std::function<void(Result<T>)>)> &operation) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> outcome;
    operation([&](Result<T> result) {
        const std::lock_guard lock(mutex);
        outcome.emplace(std::move(result));
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    if (!outcome->isSuccess()) return std::nullopt;
    return outcome->value();
}

std::string settingHex(const char *name) {
    unsigned char value[8];
    DWORD size = sizeof value;
    if (support_registry_get_hex((std::string("\\config\\Parameters\\") + name).c_str(), &size, value) != 0) abort();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (DWORD i = 0; i < size; ++i) hex += {kDigits[value[i] >> 4], kDigits[value[i] & 15]};
    return hex;
}

struct Environment {
    std::filesystem::path root;
    std::optional<vessa_testing::VessaService> service;
    std::optional<VessaUser> user;
    Environment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ql-managers-bench-XXXXXX").string();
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
        SecureEnclave::local().createLocalKeyPairIfNeeded();
        service.emplace();
        Json::Value enroll;
        enroll["command"] = "enroll";
        enroll["kid"] = "kid-bench";
        enroll["uid"] = "uid-bench";
        enroll["authKey"] = std::string(64, '1');
        enroll["confirmKey"] = std::string(64, '2');
        enroll["password"] = fixedKeyPassword()->value();
        enroll["ukm"] = settingHex("BridgeAgreementUkm");
        enroll["startVector"] = settingHex("BridgeCounterStartVector");
        enroll["serviceUrl"] = service->url("");
        if (!service->command(enroll)["ok"].asBool()) abort();
        const URL url = *URL::make(service->url(""));
        const std::optional<VessaUser> created = await<VessaUser>([&](auto callback) {
            VessaUsersManagerNonQual::createVessaUser(std::nullopt, std::nullopt, url, callback);
        });
        if (!created) abort();
        user = await<VessaUser>(
            [&](auto callback) { VessaUsersManagerNonQual::store(*created, "bench", "123456", callback); });
        if (!user) abort();
    }
    ~Environment() {
        service.reset();
        std::filesystem::remove_all(root);
    }
};

Environment &environment() {
    static Environment made;
    return made;
}

void BM_SubmitPassword(benchmark::State &state) {
    const VessaUser &user = *environment().user;
    for (auto _ : state) VessaUsersManagerNonQual::submitPassword(user, "123456");
}
BENCHMARK(BM_SubmitPassword)->Unit(benchmark::kMillisecond);

void BM_OperationsListThroughTheManager(benchmark::State &state) {
    const VessaUser &user = *environment().user;
    for (auto _ : state) {
        const auto list = await<std::vector<VessaOperation>>([&](auto callback) {
            VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback);
        });
        if (!list) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_OperationsListThroughTheManager)->Unit(benchmark::kMillisecond);

size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

// The same GET with libcurl and one header made beforehand (the service refuses its nonce after the first
// use: the round trip is what counts).
void BM_OperationsListWithCurl(benchmark::State &state) {
    const VessaUser &user = *environment().user;
    const KeyDataHandle key = detail::getAuthKeyHandle(user);
    const std::string header =
        "Authorization: " +
        Cryptor::calculateAuthorizationHeader(key, user, Device::fingerprint(), std::nullopt).value();
    Cryptor::freeHandles(std::span(&key, 1));
    const std::string url = environment().service->url("/v1/operations");
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, header.c_str());
    for (auto _ : state) {
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_OperationsListWithCurl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
