// A host of the SDK walking a user's life against the loopback Vessa test service: a kInit QR code with
// an activation code, the registration, storing under a PIN, unlocking, and the three pending operations
// confirmed, declined and signed. It links libquillon.so and uses only its public headers; it starts the
// test service itself and speaks to it on its control channel, as a test would.
#include <host/HostEnvironment.h>
#include <quillon/Quillon.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>
#include <quillon/VessaUsersManager.h>
#include <quillon/VessaUsersManagerNonQual.h>
#include <zovivira/capi.h>

#include "vessa_service_child.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

using namespace quillon;
using examples::member;
using examples::Service;
using examples::setting;
using examples::text;

namespace {

// Waits for a manager's callback.
template <class T>
T await(const std::function<void(std::function<void(Result<T>)>)> &operation) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> outcome;
    operation([&](Result<T> result) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(result));
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    return outcome->get();
}

// The key containers the engine lists in its working tree, or nullopt when it cannot list them.
std::optional<size_t> keyContainerCount() {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT)) return std::nullopt;
    size_t count = 0;
    for (DWORD flags = CRYPT_FIRST;; flags = 0, ++count) {
        char name[1024];
        DWORD size = sizeof name;
        if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &size, flags)) break;
    }
    const bool ended = GetLastError() == ERROR_NO_MORE_ITEMS;
    CryptReleaseContext(provider, 0);
    return ended ? std::optional<size_t>(count) : std::nullopt;
}

}  // namespace

int main() {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("quillon-walkthrough-" + std::to_string(getpid()));
    host::HostEnvironment environment;
    environment.bundleIdentifier = "org.quillon.walkthrough";
    environment.documents = root / "Documents";
    environment.privateFolder = root / "Private";
    environment.resources = root / "Resources";
    std::filesystem::create_directories(environment.resources);
    host::setEnvironment(environment);
    // The engine's working tree is a fresh one of this run too, not the user's own.
    setenv("ZENTARO_BASE_DIR", (root / "Engine").c_str(), 1);

    try {
        Service service;
        std::printf("test service at %s\n", service.url().c_str());
        Quillon::initialize();
        Quillon::setDeviceProperties("Walkthrough device", "push-0", std::nullopt, std::nullopt);

        const std::string issued = service.command(
            R"({"command":"kinitQR","kid":"kid-walk-kinit","uid":"uid-walk","activationRequired":true})");
        const VessaQRCodeKinit scanned = Quillon::analyzeQR<VessaQRCodeKinit>(member(issued, "qr"));
        std::printf("1. scanned a kInit QR code; activated: %s\n", scanned.isActivated() ? "yes" : "no");
        const VessaQRCodeKinit activated = Quillon::activate(scanned, member(issued, "code"));
        std::printf("2. activated it with the code the user received\n");

        service.command(R"({"command":"enroll","kid":"kid-walk","uid":"uid-walk","flags":0,)"
                        R"("authKey":"1111111111111111111111111111111111111111111111111111111111111111",)"
                        R"("confirmKey":"2222222222222222222222222222222222222222222222222222222222222222",)"
                        R"("password":")" +
                        text(setting("BridgeRawKeyPassword")) + R"(","ukm":")" + setting("BridgeAgreementUkm") +
                        R"(","startVector":")" + setting("BridgeCounterStartVector") + R"(","serviceUrl":")" +
                        service.url() + R"("})");
        const VessaUser created = await<VessaUser>([&](auto callback) {
            VessaUsersManagerNonQual::createVessaUserWithInitQR(std::nullopt, "walkthrough", activated, callback);
        });
        std::printf("3. registered user %s (key id %s)\n", created.vessaUserId().c_str(),
                    created.QuillonKeyId().c_str());
        const VessaUser user = await<VessaUser>(
            [&](auto callback) { VessaUsersManagerNonQual::store(created, "Walkthrough", "123456", callback); });
        std::printf("4. stored under a PIN; state %s\n", std::string(rawValue(user.state())).c_str());
        VessaUsersManagerNonQual::submitPassword(user, "123456");
        std::printf("5. unlocked; ready to sign: %s\n", user.isReadyToSign() ? "yes" : "no");

        service.command(
            R"({"command":"operations","list":[)"
            R"({"description":{"type":"payment","caption":"Pay 100"},"expiresAt":0,"documentCount":1,"transactionId":"op-1",)"
            R"("documents":[{"id":"d-1","documentInfo":"Invoice","documentHash":"h1","snippet":"","snippetHash":"s1","fileSize":1,"pageCount":1}]},)"
            R"({"description":{"type":"payment","caption":"Pay 200"},"expiresAt":0,"documentCount":1,"transactionId":"op-2",)"
            R"("documents":[{"id":"d-2","documentInfo":"Invoice","documentHash":"h2","snippet":"","snippetHash":"s2","fileSize":1,"pageCount":1}]},)"
            R"({"description":{"type":"sign","caption":"Sign the contract"},"expiresAt":0,"documentCount":1,"transactionId":"op-3",)"
            R"("documents":[{"id":"d-3","documentInfo":"Contract","documentHash":"h3","snippet":"","snippetHash":"s3","fileSize":1,"pageCount":1}]}]})");
        const std::vector<VessaOperation> operations = await<std::vector<VessaOperation>>([&](auto callback) {
            VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback);
        });
        std::printf("6. %zu pending operations\n", operations.size());
        if (operations.size() != 3) return 1;

        await<Empty>([&](auto callback) {
            VessaOperationsManager::confirmOperation(
                VessaOperationsManagerNonQual::confirmOperation(operations[0], operations[0].documents, {}, user),
                callback);
        });
        std::printf("7. confirmed \"%s\"\n", operations[0].description.caption.c_str());
        await<Empty>([&](auto callback) {
            VessaOperationsManager::confirmOperation(
                VessaOperationsManagerNonQual::confirmOperation(operations[1], {}, operations[1].documents, user),
                callback);
        });
        std::printf("8. declined \"%s\"\n", operations[1].description.caption.c_str());
        const std::vector<VessaSignResult> results = await<std::vector<VessaSignResult>>([&](auto callback) {
            VessaOperationsManagerNonQual::signDocuments(operations[2].documents, {}, user,
                                                         {"template-1", "certificate-1", "000000"}, callback);
        });
        for (const VessaSignResult &result : results)
            std::printf("9. signed %s: %s\n", result.originalRefId.c_str(),
                        std::string(rawValue(result.status)).c_str());
        const std::vector<VessaOperation> left = await<std::vector<VessaOperation>>([&](auto callback) {
            VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback);
        });
        std::printf("10. %zu operations left; %zu stored users\n", left.size(), VessaUsersManager::users().size());
        // The SDK's keys are engine keys that never enter a key container.
        const std::optional<size_t> containers = keyContainerCount();
        if (!containers) throw std::runtime_error("the engine cannot list its key containers");
        std::printf("11. %zu key containers in the engine's tree\n", *containers);
        VessaUsersManager::delete_(user);
    } catch (const std::exception &error) {
        std::printf("failed: %s\n", error.what());
        std::filesystem::remove_all(root);
        return 1;
    }
    std::filesystem::remove_all(root);
    return 0;
}
