// The managers against the loopback test service: a user registered, stored, unlocked and used for its
// operations, the other ways of registering, the failures found before a request, the release of every
// engine key, the threads results arrive on, account changes under the service's verification code, and the
// main road again over https.

#include <quillon/Quillon.h>
#include <quillon/VessaCertificatesManager.h>
#include <quillon/VessaDevicesManager.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>
#include <quillon/VessaPolicyManager.h>
#include <quillon/VessaUsersManager.h>
#include <quillon/VessaUsersManagerNonQual.h>

#include <coding/Base64.h>
#include <models/Access.h>
#include <network/FutureExtensions.h>
#include <network/VessaURLSession.h>
#include <security/Biometry.h>
#include <security/FixedKeyPassword.h>
#include <security/HandlesManager.h>
#include <support/registry.h>

#include "ServiceFixture.h"
#include "bridge/libvessa.h"
#include "engine_tls.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

namespace quillon {
namespace {

using testing::RecordingBridge;
using testing::vessaError;
using testing::wait;
using State = VessaDevice::State;

const std::string kPin = "123456";
// The moment the service fixture holds both clocks at, which a child process holds its own at too.
constexpr double kServiceNow = 1700000030.0;

// Runs a manager operation and hands its result over as a future, noting whether it arrived before the
// call returned, on which thread, and whether that thread was the service queue's.
struct Outcome {
    bool beforeReturn = false;
    std::thread::id thread;
    bool onServiceQueue = false;
};
template <class T, class Call>
Future<T> call(Call operation, Outcome *outcome = nullptr) {
    Promise<T> promise;
    auto returned = std::make_shared<std::atomic<bool>>(false);
    operation([promise, returned, outcome](Result<T> result) {
        if (outcome != nullptr)
            *outcome = {!returned->load(), std::this_thread::get_id(), VessaURLSession::shared().queue().isCurrent()};
        promise.set(std::move(result));
    });
    returned->store(true);
    return promise;
}

// What a failed result failed with, for the messages of failed checks.
template <class T>
std::string describe(const Result<T> &result) {
    if (result.isSuccess()) return "success";
    try {
        std::rethrow_exception(result.error());
    } catch (const std::exception &error) {
        return error.what();
    }
}

template <class T>
std::optional<VessaError::Case> failure(const Result<T> &result) {
    const std::optional<VessaError> error = vessaError(result);
    return error ? std::optional(error->kind()) : std::nullopt;
}

Data setting(const char *name) {
    Data value(8);
    DWORD size = static_cast<DWORD>(value.size());
    EXPECT_EQ(support_registry_get_hex((std::string("\\config\\Parameters\\") + name).c_str(), &size, value.data()),
              0u);
    return value;
}

// Whether every key the bridge made under this number has been released once (the engine may hand a
// released key's number out again).
bool releasedOnce(const RecordingBridge &bridge, std::int64_t handle) {
    const std::vector<KeyDataHandle> made = bridge.made();
    const auto times =
        std::count_if(made.begin(), made.end(), [&](const KeyDataHandle &key) { return key.handle == handle; });
    return bridge.releases(handle) == times;
}

VessaDevice deviceOf(const std::string &kid) {
    VessaDevice device;
    device.QuillonKeyId = kid;
    return device;
}

VessaDocument document(const std::string &id) {
    VessaDocument record;
    record.id = id;
    record.documentHash = "hash-" + id;
    record.snippetHash = "snippet-" + id;
    return record;
}

class ManagersTest : public testing::ServiceFixture {
protected:
    static_assert(kNow == kServiceNow);

    void SetUp() override {
        testing::ServiceFixture::SetUp();
        // The device's local key pair, which wraps the stored keys.
        Quillon::initialize();
    }

    // The identity the service gives the next registration: two raw keys, which it delivers under the fixed key
    // password to the device's transport key.
    void enrollNext(const std::string &kid, const std::string &confirmState = "Active",
                    const Json::Value &recordChanges = Json::Value()) {
        const std::optional<SecretText> password = fixedKeyPassword();
        ASSERT_TRUE(password);
        authValue_ = randomKey();
        confirmValue_ = randomKey();
        Json::Value command;
        command["command"] = "enroll";
        command["kid"] = kid;
        command["uid"] = "uid-" + kid;
        command["authKey"] = host::testing::hex(authValue_);
        command["confirmKey"] = host::testing::hex(confirmValue_);
        command["password"] = password->value();
        command["ukm"] = host::testing::hex(setting("BridgeAgreementUkm"));
        command["startVector"] = host::testing::hex(setting("BridgeCounterStartVector"));
        command["serviceUrl"] = serviceURL().absoluteString();
        command["confirmState"] = confirmState;
        if (!recordChanges.isNull()) command["record"] = recordChanges;
        ASSERT_TRUE(service_.command(command)["ok"].asBool());
    }

    // The service's address, over https once a test has opened its TLS listener.
    URL serviceURL() const { return *URL::make(https_.empty() ? service_.url("") : https_); }

    // A user registered from the service's address and stored under the PIN.
    VessaUser storedUser(const std::string &kid) {
        enrollNext(kid);
        const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
            VessaUsersManagerNonQual::createVessaUser(std::nullopt, std::nullopt, serviceURL(), callback);
        }));
        EXPECT_TRUE(created.isSuccess()) << describe(created) << service_.journal().toStyledString();
        if (!created.isSuccess()) return testing::userFor(kid);
        const Result<VessaUser> stored = wait(call<VessaUser>(
            [&](auto callback) { VessaUsersManagerNonQual::store(created.value(), "Name", kPin, callback); }));
        EXPECT_TRUE(stored.isSuccess());
        return stored.isSuccess() ? stored.value() : created.value();
    }

    // The journal's requests to a path under "/v1", with their verdicts.
    std::vector<Json::Value> requests(const std::string &path) {
        std::vector<Json::Value> found;
        for (const Json::Value &entry : service_.journal())
            if (entry["target"].asString().rfind("/v1/" + path, 0) == 0) found.push_back(entry);
        return found;
    }

    void seedOperations() {
        Json::Value list(Json::arrayValue);
        for (const char *id : {"op-1", "op-2", "op-3"}) {
            Json::Value operation;
            operation["transactionId"] = id;
            operation["description"]["type"] = "payment";
            operation["description"]["caption"] = std::string("Operation ") + id;
            operation["expiresAt"] = 0;
            operation["documentCount"] = 1;
            operation["parameters"] = Json::Value(Json::objectValue);
            Json::Value record;
            record["id"] = std::string("doc-") + id;
            record["documentInfo"] = "info";
            record["documentHash"] = std::string("hash-doc-") + id;
            record["snippet"] = "";
            record["snippetHash"] = std::string("snippet-doc-") + id;
            record["fileSize"] = 10;
            record["pageCount"] = 1;
            operation["documents"].append(record);
            list.append(operation);
        }
        Json::Value command;
        command["command"] = "operations";
        command["list"] = list;
        ASSERT_TRUE(service_.command(command)["ok"].asBool());
    }

    Data authValue_, confirmValue_;
    std::string https_;
};

// The stored user as a fresh process finds it, its PIN and what the service still lists for it.
QL_CHILD_BODY(FreshProcessFindsTheUser) {
    host::testing::useTestEnvironment();
    testing::FixedClock clock(kServiceNow);
    const std::vector<VessaUser> users = VessaUsersManager::users();
    const auto found = std::find_if(users.begin(), users.end(),
                                    [](const VessaUser &user) { return user.QuillonKeyId() == "kid-e2e"; });
    if (found == users.end()) return 2;
    const VessaUser &user = *found;
    std::printf("%s %d\n", user.QuillonKeyId().c_str(), user.isReadyToSign() ? 1 : 0);
    try {
        VessaUsersManagerNonQual::submitPassword(user, "000000");
        return 3;
    } catch (const VessaError &error) {
        if (error.kind() != VessaError::Case::wrongPassword) return 4;
    }
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    const Result<std::vector<VessaOperation>> list = wait(call<std::vector<VessaOperation>>(
        [&](auto callback) { VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback); }));
    std::printf("%d %zu\n", user.isReadyToSign() ? 1 : 0, list.isSuccess() ? list.value().size() : 99);
    return 0;
}

// The record a fresh process reads for the kid named in QL_TEST_KID: state, verification kind and profile.
QL_CHILD_BODY(FreshProcessReadsTheRecord) {
    host::testing::useTestEnvironment();
    const char *kid = std::getenv("QL_TEST_KID");
    for (const VessaUser &user : VessaUsersManager::users())
        if (kid != nullptr && user.QuillonKeyId() == kid)
            std::printf("%d %d %s\n", static_cast<int>(user.state()), static_cast<int>(user.verification()),
                        user.profile().value_or("-").c_str());
    return 0;
}

TEST_F(ManagersTest, AUserRegisteredStoredAndUnlockedConfirmsDeclinesAndSigns) {
    Quillon::setDeviceProperties("Test device", "push-1", std::nullopt, std::nullopt);
    RecordingBridge bridge;
    const VessaUser user = storedUser("kid-e2e");
    EXPECT_EQ(user.state(), State::active);
    EXPECT_FALSE(user.isReadyToSign());
    const std::vector<VessaUser> users = VessaUsersManager::users();
    EXPECT_NE(std::find(users.begin(), users.end(), user), users.end());
    // The registration's transport key is released once the registration has ended.
    ASSERT_FALSE(bridge.made().empty());  // the transport key first
    EXPECT_TRUE(releasedOnce(bridge, bridge.made()[0].handle));

    VessaUsersManagerNonQual::submitPassword(user, kPin);
    EXPECT_TRUE(user.isReadyToSign());

    seedOperations();
    const Result<std::vector<VessaOperation>> listed = wait(call<std::vector<VessaOperation>>(
        [&](auto callback) { VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback); }));
    ASSERT_TRUE(listed.isSuccess());
    ASSERT_EQ(listed.value().size(), 3u);
    const VessaOperation &confirmed = listed.value()[0], &declined = listed.value()[1], &signed_ = listed.value()[2];

    const VessaApproveRequest confirmation =
        VessaOperationsManagerNonQual::confirmOperation(confirmed, confirmed.documents, {}, user);
    EXPECT_TRUE(wait(call<Empty>([&](auto callback) {
                    VessaOperationsManager::confirmOperation(confirmation, callback);
                })).isSuccess());
    const VessaApproveRequest refusal =
        VessaOperationsManagerNonQual::confirmOperation(declined, {}, declined.documents, user);
    EXPECT_TRUE(wait(call<Empty>([&](auto callback) {
                    VessaOperationsManagerNonQual::confirmOperation(refusal, callback);
                })).isSuccess());
    const VessaSignParams params{"template-1", "cert-1", "pin-1"};
    const Result<std::vector<VessaSignResult>> signedResult =
        wait(call<std::vector<VessaSignResult>>([&](auto callback) {
            VessaOperationsManagerNonQual::signDocuments(signed_.documents, {}, user, params, callback);
        }));
    ASSERT_TRUE(signedResult.isSuccess());
    ASSERT_EQ(signedResult.value().size(), 1u);
    EXPECT_EQ(signedResult.value()[0].originalRefId, signed_.documents[0].id);

    // The service accepted every request under its own checks, and saw what was approved.
    for (const Json::Value &entry : service_.journal())
        EXPECT_EQ(entry["verdict"].asString(), "accepted") << entry["target"].asString();
    const std::vector<Json::Value> confirms = requests("operations/confirm");
    ASSERT_EQ(confirms.size(), 2u);
    Json::Value body, approved;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(vessa_testing::VessaService::body(confirms[1]), body));
    ASSERT_TRUE(reader.parse(body["approvedOperation"].asString(), approved));
    EXPECT_EQ(approved["declinedDocuments"][0]["reason"].asString(), "Undefined");
    EXPECT_FALSE(approved.isMember("confirmedDocuments") && !approved["confirmedDocuments"].empty());
    const std::vector<Json::Value> signs = requests("operations/sign");
    ASSERT_EQ(signs.size(), 1u);
    ASSERT_TRUE(reader.parse(vessa_testing::VessaService::body(signs[0]), body));
    EXPECT_EQ(body["approvedOperation"]["parameters"]["signTemplateId"].asString(), "template-1");
    EXPECT_EQ(body["approvedOperation"]["confirmedDocuments"][0]["id"].asString(), signed_.documents[0].id);

    // Every authentication key unlocked for a request was released once; the confirmation key stays.
    const KeyDataHandle confirmKey = *HandlesManager::main().value(HandlesManager::HandleType::hmac, user);
    // The engine may hand a released key's number out again: each number is released as often as it was made,
    // but for the unlocked confirmation key.
    std::map<std::int64_t, int> made;
    for (const KeyDataHandle &key : bridge.made()) ++made[key.handle];
    for (const auto &[handle, times] : made)
        EXPECT_EQ(bridge.releases(handle), times - (handle == confirmKey.handle ? 1 : 0)) << handle;

    const host::testing::ChildResult child =
        host::testing::runChild("FreshProcessFindsTheUser", {{"ZT_FRESH_PROCESS_TEST", "1"}});
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "kid-e2e 0\n1 0\n");
}

// The same road over https through the engine's TLS package: the service's GOST listener, its root installed
// as a host installs its service's root; every request arrives over a GOST suite and passes the service's checks.
TEST_F(ManagersTest, AUserRegistersConfirmsAndSignsOverHttps) {
    ASSERT_TRUE(engine_tls::Use());
    const uint16_t port = service_.listenTls("gost256", "ee", vessa_testing::VessaService::kGostSuites);
    https_ = "https://127.0.0.1:" + std::to_string(port);
    CSPCertificatesManager::removeCertificates();
    CSPCertificatesManager::addCertificate(vessa_testing::VessaService::root("gost256"));

    const VessaUser user = storedUser("kid-https");
    EXPECT_EQ(user.state(), State::active);
    EXPECT_EQ(user.serviceURL().absoluteString(), https_);
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    seedOperations();
    const Result<std::vector<VessaOperation>> listed = wait(call<std::vector<VessaOperation>>(
        [&](auto callback) { VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, callback); }));
    ASSERT_TRUE(listed.isSuccess()) << describe(listed);
    ASSERT_EQ(listed.value().size(), 3u);
    const VessaOperation &confirmed = listed.value()[0], &signed_ = listed.value()[1];
    const VessaApproveRequest confirmation =
        VessaOperationsManagerNonQual::confirmOperation(confirmed, confirmed.documents, {}, user);
    EXPECT_TRUE(wait(call<Empty>([&](auto callback) {
                    VessaOperationsManager::confirmOperation(confirmation, callback);
                })).isSuccess());
    EXPECT_TRUE(
        wait(call<std::vector<VessaSignResult>>([&](auto callback) {
            VessaOperationsManagerNonQual::signDocuments(signed_.documents, {}, user, {"t", "c", "p"}, callback);
        })).isSuccess());

    const Json::Value journal = service_.journal();
    ASSERT_GE(journal.size(), 6u);  // policy, registration, confirmation, list, confirm, sign
    for (const Json::Value &entry : journal) {
        EXPECT_EQ(entry["verdict"].asString(), "accepted") << entry["target"].asString();
        const std::string suite = entry["tls"].asString();
        EXPECT_TRUE(suite == "0xC100" || suite == "0xC101" || suite == "0xFF85") << entry["target"] << " " << suite;
    }
    EXPECT_TRUE(CSPCertificatesManager::removeCertificates());
}

TEST_F(ManagersTest, AKinitCodeWithAnActivationCodeRegistersUnderItsKey) {
    Json::Value command;
    command["command"] = "kinitQR";
    command["kid"] = "kid-kinit";
    command["uid"] = "uid-k";
    command["activationRequired"] = true;
    const Json::Value issued = service_.command(command);
    ASSERT_TRUE(issued["ok"].asBool()) << issued["error"].asString();
    const std::string code = issued["code"].asString();
    const VessaQRCodeKinit scanned = Quillon::analyzeQR<VessaQRCodeKinit>(issued["qr"].asString());

    // Before activation nothing is sent.
    const Result<VessaUser> early = wait(call<VessaUser>([&](auto callback) {
        VessaUsersManagerNonQual::createVessaUserWithInitQR(std::nullopt, std::nullopt, scanned, callback);
    }));
    EXPECT_EQ(failure(early), VessaError::Case::activationRequired);
    EXPECT_TRUE(service_.journal().empty());

    RecordingBridge bridge;
    const VessaQRCodeKinit activated = Quillon::activate(scanned, code);
    enrollNext("kid-from-kinit");
    const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
        VessaUsersManagerNonQual::createVessaUserWithInitQR(std::nullopt, "alias", activated, callback);
    }));
    ASSERT_TRUE(created.isSuccess());
    const std::vector<Json::Value> registrations = requests("devices/kinit");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]["verdict"].asString(), "accepted");
    // The kInit key is released after the registration it served, the transport key as well.
    ASSERT_GE(bridge.made().size(), 2u);
    EXPECT_TRUE(releasedOnce(bridge, bridge.made()[0].handle));
    EXPECT_TRUE(releasedOnce(bridge, bridge.made()[1].handle));

    const Result<VessaUser> stored = wait(
        call<VessaUser>([&](auto callback) { VessaUsersManagerNonQual::store(created.value(), "K", kPin, callback); }));
    ASSERT_TRUE(stored.isSuccess());
    EXPECT_EQ(stored.value().state(), State::active);
}

TEST_F(ManagersTest, AKinitCodeWithoutAnActivationCodeRegistersAtOnce) {
    const std::optional<SecretText> password = fixedKeyPassword();
    ASSERT_TRUE(password);
    Json::Value command;
    command["command"] = "kinitQR";
    command["kid"] = "kid-kinit-plain";
    command["uid"] = "uid-p";
    command["password"] = password->value();
    const Json::Value issued = service_.command(command);
    ASSERT_TRUE(issued["ok"].asBool()) << issued["error"].asString();
    const VessaQRCodeKinit scanned = Quillon::analyzeQR<VessaQRCodeKinit>(issued["qr"].asString());
    EXPECT_TRUE(scanned.isActivated());
    enrollNext("kid-from-plain-kinit");
    const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
        VessaUsersManagerNonQual::createVessaUserWithInitQR(std::nullopt, std::nullopt, scanned, callback);
    }));
    ASSERT_TRUE(created.isSuccess()) << describe(created);
    EXPECT_EQ(created.value().QuillonKeyId(), "kid-from-plain-kinit");
    EXPECT_EQ(requests("devices/kinit").at(0)["verdict"].asString(), "accepted");
}

TEST_F(ManagersTest, TheStatusComesFromTheServicesRecordOfThisDevice) {
    const VessaUser user = storedUser("kid-status");
    const auto update = [&] {
        return wait(call<VessaUser>([&](auto callback) { VessaUsersManager::updateStatus(user, callback); }));
    };
    // The service's list lacks this device.
    EXPECT_EQ(failure(update()), VessaError::Case::deviceNotFound);
    scriptChecked("GET", "/v1/devices/kid-status",
                  R"({"devices":[{"kid":"kid-other","uid":"u","notBefore":0,"notAfter":0,"state":"Active"},)"
                  R"({"kid":"kid-status","uid":"uid-kid-status","notBefore":0,"notAfter":0,"state":"NotVerified",)"
                  R"("profile":"Профиль","nonceRequired":true}]})");
    const Result<VessaUser> updated = update();
    ASSERT_TRUE(updated.isSuccess()) << describe(updated);
    EXPECT_EQ(updated.value().state(), State::notVerified);
    EXPECT_EQ(updated.value().profile(), "Профиль");
    EXPECT_EQ(updated.value().verification(), VessaUser::VerificationType::qrRequired);
    EXPECT_EQ(VessaUsersManager::users().back(), updated.value());

    // Accepting the changes needs the verification QR code the service demands.
    VessaUsersManagerNonQual::submitPassword(updated.value(), kPin);
    EXPECT_EQ(failure(wait(call<VessaUser>([&](auto callback) {
                  VessaUsersManagerNonQual::acceptAccountChanges(updated.value(), std::nullopt, callback);
              }))),
              VessaError::Case::verificationQRValueRequired);
    EXPECT_EQ(requests("devices/verify").size(), 0u);
}

// Account changes accepted under the service's verification code: the code's nonce and the profile's HMAC
// under the confirmation key pass the service's own checks, and the record takes the service's answer; the same
// code is refused the second time and the record stays as the first acceptance left it.
TEST_F(ManagersTest, AccountChangesAreAcceptedOnceUnderTheServicesVerificationCode) {
    const VessaUser user = storedUser("kid-verify");
    scriptChecked("GET", "/v1/devices/kid-verify",
                  R"({"devices":[{"kid":"kid-verify","uid":"uid-kid-verify","notBefore":0,"notAfter":0,)"
                  R"("state":"NotVerified","profile":"Профиль","nonceRequired":true}]})");
    const Result<VessaUser> changed =
        wait(call<VessaUser>([&](auto callback) { VessaUsersManager::updateStatus(user, callback); }));
    ASSERT_TRUE(changed.isSuccess()) << describe(changed);
    ASSERT_EQ(changed.value().verification(), VessaUser::VerificationType::qrRequired);
    VessaUsersManagerNonQual::submitPassword(changed.value(), kPin);

    Json::Value command;
    command["command"] = "verificationQR";
    command["kid"] = "kid-verify";
    command["uid"] = "uid-kid-verify";
    command["profile"] = "Профиль";
    const Json::Value issued = service_.command(command);
    ASSERT_TRUE(issued["ok"].asBool());
    const VessaQRCodeVerification code = Quillon::analyzeQR<VessaQRCodeVerification>(issued["qr"].asString());
    const auto accept = [&] {
        return wait(call<VessaUser>(
            [&](auto callback) { VessaUsersManagerNonQual::acceptAccountChanges(changed.value(), code, callback); }));
    };
    const Result<VessaUser> accepted = accept();
    ASSERT_TRUE(accepted.isSuccess()) << describe(accepted) << " " << verdict().first;
    EXPECT_EQ(verdict(), std::make_pair(std::string("accepted"), 200));
    EXPECT_EQ(accepted.value().state(), State::active);
    EXPECT_EQ(accepted.value().verification(), VessaUser::VerificationType::notRequired);
    EXPECT_EQ(VessaUsersManager::users().back(), accepted.value());

    EXPECT_FALSE(accept().isSuccess());
    EXPECT_EQ(verdict().first, "no verification asked");  // its one nonce is used up
    EXPECT_EQ(VessaUsersManager::users().back(), accepted.value());
}

// A status check, an approval check or an acceptance of account changes that fails leaves the stored record as
// it was, for a fresh process too.
TEST_F(ManagersTest, FailedChecksAndVerificationsLeaveTheStoredRecordAsItWas) {
    const VessaUser user = storedUser("kid-kept");
    scriptChecked("GET", "/v1/devices/kid-kept",
                  R"({"devices":[{"kid":"kid-kept","uid":"uid-kid-kept","notBefore":0,"notAfter":0,)"
                  R"("state":"NotVerified","profile":"Профиль","nonceRequired":true}]})");
    const Result<VessaUser> changed =
        wait(call<VessaUser>([&](auto callback) { VessaUsersManager::updateStatus(user, callback); }));
    ASSERT_TRUE(changed.isSuccess()) << describe(changed);
    VessaUsersManagerNonQual::submitPassword(changed.value(), kPin);
    const auto readBack = [] {
        const host::testing::ChildResult child = host::testing::runChild(
            "FreshProcessReadsTheRecord", {{"ZT_FRESH_PROCESS_TEST", "1"}, {"QL_TEST_KID", "kid-kept"}});
        EXPECT_EQ(child.exitCode, 0);
        return child.output;
    };
    const std::string before = readBack();
    ASSERT_EQ(before, std::to_string(static_cast<int>(State::notVerified)) + " " +
                          std::to_string(static_cast<int>(VessaUser::VerificationType::qrRequired)) + " Профиль\n");

    const auto scriptFailure = [&](const char *method, const char *path) {
        Json::Value reply;
        reply["method"] = method;
        reply["path"] = path;
        reply["status"] = 500;
        reply["body"] = R"({"error":"internal","error_description":"scripted"})";
        service_.script(reply);
    };
    struct Row {
        const char *what;
        std::function<Result<VessaUser>()> run;
    };
    const VessaUser &current = changed.value();
    const Row rows[] = {
        {"status update answered 500",
         [&] {
             scriptFailure("GET", "/v1/devices/kid-kept");
             return wait(call<VessaUser>([&](auto callback) { VessaUsersManager::updateStatus(current, callback); }));
         }},
        {"approval check answered 500",
         [&] {
             scriptFailure("POST", "/v1/devices/check");
             return wait(call<VessaUser>(
                 [&](auto callback) { VessaUsersManagerNonQual::checkApprovalStatus(current, callback); }));
         }},
        {"verification under a code issued for another device",
         [&] {
             Json::Value command;
             command["command"] = "verificationQR";
             command["kid"] = "kid-elsewhere";
             command["uid"] = "uid-kid-elsewhere";
             command["profile"] = "Профиль";
             const Json::Value issued = service_.command(command);
             EXPECT_TRUE(issued["ok"].asBool());
             const auto code = Quillon::analyzeQR<VessaQRCodeVerification>(issued["qr"].asString());
             return wait(call<VessaUser>([&](auto callback) {
                 VessaUsersManagerNonQual::acceptAccountChanges(current, code, callback);
             }));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(row.run().isSuccess());
        EXPECT_EQ(VessaUsersManager::users().back(), current);
        EXPECT_EQ(readBack(), before);
    }
}

// A faulty registration reply gives its error, stores nothing and releases the transport key once.
TEST_F(ManagersTest, AFaultyRegistrationReplyStoresNothingAndReleasesTheTransportKey) {
    using Case = VessaError::Case;
    struct Row {
        const char *what;
        const char *changes;  // members replacing the delivered record's
        Case expected;
    };
    const Row rows[] = {
        {"state Installed", R"({"state":"Installed"})", Case::keyStatusInvalid},
        {"no blobs", R"({"encryptedBlobs":null})", Case::missingRequiredData},
        {"a blob outside Base64", R"({"encryptedBlobs":"AAAA*AAA"})", Case::missingRequiredData},
        {"a blob of odd length", R"({"encryptedBlobs":"AAAA"})", Case::decryptionError},
        {"blobs under another kid", R"({"kid":"kid-someone-else"})", Case::wrongPassword},
    };
    for (const Row &row : rows) {
        Json::Value changes;
        std::istringstream text(row.changes);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &changes, nullptr)) << row.what;
        enrollNext("kid-faulty", "Active", changes);
        RecordingBridge bridge;
        const std::size_t stored = VessaUsersManager::users().size();
        const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
            VessaUsersManagerNonQual::createVessaUser(std::nullopt, std::nullopt, serviceURL(), callback);
        }));
        EXPECT_EQ(failure(created), row.expected) << row.what << ": " << describe(created);
        EXPECT_EQ(VessaUsersManager::users().size(), stored) << row.what;
        ASSERT_FALSE(bridge.made().empty()) << row.what;  // the transport key first
        EXPECT_TRUE(releasedOnce(bridge, bridge.made()[0].handle)) << row.what;
    }
}

TEST_F(ManagersTest, ARegistrationWithApprovalWaitsUntilTheServiceApproves) {
    enrollNext("kid-approval", "ApproveRequired");
    const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
        VessaUsersManagerNonQual::createVessaUserWithApproval(std::nullopt, std::nullopt, serviceURL(), "uid-first",
                                                              callback);
    }));
    ASSERT_TRUE(created.isSuccess());
    EXPECT_EQ(created.value().vessaUserId(), "uid-first");
    const Result<VessaUser> stored = wait(
        call<VessaUser>([&](auto callback) { VessaUsersManagerNonQual::store(created.value(), "A", kPin, callback); }));
    ASSERT_TRUE(stored.isSuccess());
    EXPECT_EQ(stored.value().state(), State::approveRequired);

    const auto check = [&] {
        return wait(
            call<VessaUser>([&](auto callback) { VessaUsersManager::checkApprovalStatus(stored.value(), callback); }));
    };
    EXPECT_EQ(failure(check()), VessaError::Case::approveRequired);
    EXPECT_EQ(VessaUsersManager::users().back().state(), State::approveRequired);
    Json::Value approve;
    approve["command"] = "state";
    approve["kid"] = "kid-approval";
    approve["state"] = "Active";
    service_.command(approve);
    const Result<VessaUser> approved = check();
    ASSERT_TRUE(approved.isSuccess());
    EXPECT_EQ(approved.value().state(), State::active);
    EXPECT_EQ(VessaUsersManager::users().back().state(), State::active);
    VessaUsersManager::delete_(stored.value());
}

TEST_F(ManagersTest, AConfirmationThatTheServiceRejectsLeavesNoRecord) {
    enrollNext("kid-rejected", "Rejected");
    const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
        VessaUsersManagerNonQual::createVessaUser(std::nullopt, std::nullopt, serviceURL(), callback);
    }));
    ASSERT_TRUE(created.isSuccess());
    const std::size_t before = VessaUsersManager::users().size();
    const Result<VessaUser> stored = wait(
        call<VessaUser>([&](auto callback) { VessaUsersManagerNonQual::store(created.value(), "R", kPin, callback); }));
    EXPECT_EQ(failure(stored), VessaError::Case::userIsRejected);
    EXPECT_EQ(VessaUsersManager::users().size(), before);
}

// Storing keeps the state the service confirms when it is one of the five a new device may be in; another state
// gives its own error and leaves no record.
TEST_F(ManagersTest, StoringKeepsTheFiveConfirmedStatesAndNoOther) {
    struct Row {
        const char *state;
        std::optional<State> kept;  // none: the record is dropped with the error
        VessaError::Case error = VessaError::Case::internalError;
    };
    const Row rows[] = {
        {"Active", State::active},           {"ApproveRequired", State::approveRequired},
        {"Created", State::created},         {"Installed", State::installed},
        {"NotVerified", State::notVerified}, {"Expired", std::nullopt, VessaError::Case::userIsExpired},
    };
    for (const Row &row : rows) {
        const std::string kid = std::string("kid-confirm-") + row.state;
        enrollNext(kid, row.state);
        const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
            VessaUsersManagerNonQual::createVessaUser(std::nullopt, std::nullopt, serviceURL(), callback);
        }));
        ASSERT_TRUE(created.isSuccess()) << row.state;
        const std::size_t before = VessaUsersManager::users().size();
        const Result<VessaUser> stored = wait(call<VessaUser>(
            [&](auto callback) { VessaUsersManagerNonQual::store(created.value(), "N", kPin, callback); }));
        if (row.kept) {
            ASSERT_TRUE(stored.isSuccess()) << row.state << ": " << describe(stored);
            EXPECT_EQ(stored.value().state(), *row.kept) << row.state;
            EXPECT_EQ(VessaUsersManager::users().back(), stored.value()) << row.state;
        } else {
            EXPECT_EQ(failure(stored), row.error) << row.state << ": " << describe(stored);
            EXPECT_EQ(VessaUsersManager::users().size(), before) << row.state;
        }
    }
}

// A failed step removes exactly the user it was given and passes its own error on; a step that succeeds keeps it.
TEST_F(ManagersTest, AFailedStepRemovesExactlyItsUserAndKeepsItsError) {
    const VessaUser kept = storedUser("kid-kept"), dropped = storedUser("kid-dropped");
    const auto stored = [](const VessaUser &user) {
        const std::vector<VessaUser> users = VessaUsersManager::users();
        return std::find(users.begin(), users.end(), user) != users.end();
    };
    ASSERT_TRUE(stored(kept) && stored(dropped));
    const std::exception_ptr cause = std::make_exception_ptr(VessaError::keyStatusInvalid());
    const Result<VessaUser> failed = wait(removeUserIfError(Future<VessaUser>(Promise<VessaUser>(cause)), dropped));
    ASSERT_FALSE(failed.isSuccess());
    EXPECT_EQ(failed.error(), cause);
    EXPECT_FALSE(stored(dropped));
    EXPECT_TRUE(stored(kept));
    EXPECT_TRUE(wait(removeUserIfError(Promise<VessaUser>(std::optional(kept)), kept)).isSuccess());
    EXPECT_TRUE(stored(kept));
}

TEST_F(ManagersTest, APolicyWithoutSelfRegistrationStopsAfterThePolicy) {
    scriptChecked("GET", "/v1/policy",
                  R"({"selfRegistrationEnabled":false,"externalLoginRequired":false,"keyActivationRequired":false})");
    RecordingBridge bridge;
    const Result<VessaUser> created = wait(call<VessaUser>([&](auto callback) {
        VessaUsersManagerNonQual::createVessaUser(std::nullopt, std::nullopt, serviceURL(), callback);
    }));
    EXPECT_EQ(failure(created), VessaError::Case::selfRegistrationIsForbidden);
    ASSERT_EQ(service_.journal().size(), 1u);
    EXPECT_EQ(service_.journal()[0]["target"].asString(), "/v1/policy");
    EXPECT_TRUE(bridge.made().empty());
}

TEST_F(ManagersTest, FailuresFoundBeforeARequestArriveAtOnceAndSendNothing) {
    const VessaUser user = storedUser("kid-early");  // PIN not submitted in this test
    VessaUser installed = user;
    detail::UserAccess::setState(installed, State::installed);
    const VessaUser unknown = testing::userFor("kid-unknown");
    const VessaDevice device = deviceOf("kid-other");
    const std::size_t sent = service_.journal().size();
    using Case = VessaError::Case;

    struct Row {
        const char *what;
        std::function<Future<Empty>(Outcome *)> run;
        Case expected;
    };
    const auto empty = [](auto operation) {
        return [operation](Outcome *outcome) { return call<Empty>(operation, outcome); };
    };
    const std::vector<Row> rows = {
        {"revoke", empty([&](auto cb) { VessaUsersManagerNonQual::revoke(user, cb); }), Case::handleInvalid},
        {"approve", empty([&](auto cb) { VessaDevicesManager::approve(device, user, cb); }), Case::handleInvalid},
        {"reject", empty([&](auto cb) { VessaDevicesManager::reject(device, user, cb); }), Case::handleInvalid},
        {"revoke device", empty([&](auto cb) { VessaDevicesManager::revoke(device, user, cb); }), Case::handleInvalid},
        {"install", empty([&](auto cb) { VessaCertificatesManager::setCertificate(user, "crt", cb); }),
         Case::handleInvalid},
        {"delete certificate",
         empty([&](auto cb) { VessaCertificatesManager::deleteCertificate(user, "c", std::nullopt, cb); }),
         Case::handleInvalid},
        {"hold", empty([&](auto cb) { VessaCertificatesManager::suspendCertificate(user, "c", 1, 2, cb); }),
         Case::handleInvalid},
        {"hold at infinity",
         empty([&](auto cb) { VessaCertificatesManager::suspendCertificate(user, "c", INFINITY, 2, cb); }),
         Case::internalError},
        {"hold beyond 64 bits",
         empty([&](auto cb) { VessaCertificatesManager::suspendCertificate(user, "c", 1, 1e19, cb); }),
         Case::internalError},
        {"unhold", empty([&](auto cb) { VessaCertificatesManager::unSuspendCertificate(user, "c", cb); }),
         Case::handleInvalid},
        {"revoke certificate", empty([&](auto cb) {
             VessaCertificatesManager::revokeCertificate(user, "c", CertificateRevokingReason::superseded, cb);
         }),
         Case::handleInvalid},
        {"friendly name of a user not stored",
         empty([&](auto cb) { VessaCertificatesManager::setCertificateFriendlyName(unknown, "c", "n", cb); }),
         Case::userDoesNotExist},
    };
    for (const Row &row : rows) {
        Outcome outcome;
        const Result<Empty> result = wait(row.run(&outcome));
        EXPECT_EQ(failure(result), row.expected) << row.what;
        EXPECT_TRUE(outcome.beforeReturn) << row.what;
        EXPECT_EQ(outcome.thread, std::this_thread::get_id()) << row.what;
    }

    Outcome outcome;
    EXPECT_EQ(failure(wait(call<VessaUser>(
                  [&](auto cb) { VessaUsersManagerNonQual::acceptAccountChanges(user, std::nullopt, cb); }, &outcome))),
              Case::handleInvalid);
    EXPECT_TRUE(outcome.beforeReturn);
    EXPECT_EQ(
        failure(wait(call<std::vector<VessaOperation>>(
            [&](auto cb) { VessaOperationsManager::getOperationsList(installed, std::nullopt, std::nullopt, cb); },
            &outcome))),
        Case::userIsNotActivated);
    EXPECT_TRUE(outcome.beforeReturn);
    EXPECT_EQ(failure(wait(call<std::string>(
                  [&](auto cb) {
                      VessaOperationsManager::uploadDocument({1, 2}, "t", "s", "p", installed, cb);
                  },
                  &outcome))),
              Case::userIsNotActivated);
    EXPECT_EQ(failure(wait(call<std::vector<VessaDevice>>(
                  [&](auto cb) { VessaDevicesManager::listDevices(unknown, cb); }, &outcome))),
              Case::userDoesNotExist);
    EXPECT_TRUE(outcome.beforeReturn);
    EXPECT_EQ(failure(wait(call<VessaSignServerParams>(
                  [&](auto cb) { VessaPolicyManager::getVessaSignServerParams(unknown, cb); }, &outcome))),
              Case::userDoesNotExist);
    VessaUser expired = user;
    detail::UserAccess::setState(expired, State::expired);
    EXPECT_EQ(failure(wait(call<std::vector<VessaSignResult>>([&](auto cb) {
                  VessaOperationsManagerNonQual::signDocuments({document("d")}, {}, expired, {"t", "c", "p"}, cb);
              }))),
              Case::userIsNotActivated);
    try {
        VessaOperationsManagerNonQual::confirmOperation(VessaOperation{}, {}, {}, user);
        ADD_FAILURE() << "built without the PIN";
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), Case::handleInvalid);
    }
    EXPECT_EQ(service_.journal().size(), sent);

    // A preview has no state check: the installed user still reads it.
    EXPECT_TRUE(wait(call<Data>([&](auto cb) {
                    VessaOperationsManagerNonQual::getDocumentPreview("doc-9", installed, cb);
                })).isSuccess());
}

TEST_F(ManagersTest, EveryAuthenticationKeyIsReleasedOnceWhateverTheReply) {
    const VessaUser user = storedUser("kid-release");
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    const KeyDataHandle confirmKey = *HandlesManager::main().value(HandlesManager::HandleType::hmac, user);
    const auto listed = [&] {
        return wait(call<std::vector<VessaCertificate>>(
            [&](auto cb) { VessaCertificatesManager::listCertificates(user, cb); }));
    };
    struct Row {
        const char *what;
        std::function<void()> arrange;
        bool succeeds;
    };
    const std::vector<Row> rows = {
        {"success", [] {}, true},
        {"500 reply",
         [&] {
             Json::Value reply;
             reply["method"] = "POST";
             reply["path"] = "/v1/certificates/get";
             reply["status"] = 500;
             reply["body"] = R"({"error":"internal","errorDescription":"down"})";
             service_.script(reply);
         },
         false},
        {"malformed JSON", [&] { scriptChecked("POST", "/v1/certificates/get", "{\"certificates\": ["); }, false},
        {"a record in an unknown state",
         [&] {
             scriptChecked("POST", "/v1/certificates/get",
                           R"({"certificates":[{"type":"Crt","caId":1,"content":"","state":"expired","dn":{},)"
                           R"("notBefore":0,"notAfter":0,"isDefault":false}]})");
         },
         false},
    };
    for (const Row &row : rows) {
        RecordingBridge bridge;
        row.arrange();
        EXPECT_EQ(listed().isSuccess(), row.succeeds) << row.what;
        ASSERT_EQ(bridge.made().size(), 1u) << row.what;
        EXPECT_TRUE(releasedOnce(bridge, bridge.made()[0].handle)) << row.what;
        EXPECT_EQ(bridge.releases(confirmKey.handle), 0) << row.what;
    }
    // A deleted user's unlocked key and biometry-held PIN go with it.
    std::promise<bool> stored;
    Biometry::store(zt::SecretString(std::string(kPin.begin(), kPin.end())), Biometry::account(user),
                    [&stored](bool written) { stored.set_value(written); });
    ASSERT_TRUE(stored.get_future().get());
    RecordingBridge bridge;
    VessaUsersManager::delete_(user);
    EXPECT_EQ(bridge.releases(confirmKey.handle), 1);
    EXPECT_FALSE(user.isReadyToSign());
    Biometry::Kind afterwards = Biometry::Kind::retrieved;
    Biometry::retrievePassword(Biometry::account(user),
                               [&afterwards](Biometry::BiometryResult result) { afterwards = result.kind; });
    EXPECT_EQ(afterwards, Biometry::Kind::missing);
    VessaUsersManager::delete_(user);  // not stored any more: returns normally
}

TEST_F(ManagersTest, DevicesCertificatesAndPoliciesReachTheServiceUnderTheirKeys) {
    const VessaUser user = storedUser("kid-account");
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    const VessaDevice second = deviceOf("kid-second");
    Outcome outcome;
    EXPECT_TRUE(
        wait(call<Empty>([&](auto cb) { VessaDevicesManager::approve(second, user, cb); }, &outcome)).isSuccess());
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_TRUE(wait(call<Empty>([&](auto cb) { VessaDevicesManager::reject(second, user, cb); })).isSuccess());
    EXPECT_TRUE(wait(call<Empty>([&](auto cb) { VessaDevicesManager::revoke(second, user, cb); })).isSuccess());
    for (const char *verb : {"approve", "reject", "delete"}) {
        const std::vector<Json::Value> sent = requests(std::string("devices/") + verb);
        ASSERT_EQ(sent.size(), 1u) << verb;
        EXPECT_EQ(sent[0]["verdict"].asString(), "accepted") << verb;
        EXPECT_EQ(vessa_testing::VessaService::body(sent[0]), R"({"kid":"kid-second"})") << verb;
    }
    EXPECT_TRUE(
        wait(call<std::vector<VessaDevice>>([&](auto cb) { VessaDevicesManager::listDevices(user, cb); })).isSuccess());

    const std::vector<std::function<Result<Empty>()>> verbs = {
        [&] { return wait(call<Empty>([&](auto cb) { VessaCertificatesManager::setCertificate(user, "crt", cb); })); },
        [&] {
            return wait(call<Empty>(
                [&](auto cb) { VessaCertificatesManager::setCertificateFriendlyName(user, "c", "name", cb); }));
        },
        [&] {
            return wait(call<Empty>([&](auto cb) { VessaCertificatesManager::setDefaultCertificate(user, "c", cb); }));
        },
        [&] {
            return wait(call<Empty>(
                [&](auto cb) { VessaCertificatesManager::deleteCertificate(user, std::nullopt, "r", cb); }));
        },
        [&] {
            return wait(
                call<Empty>([&](auto cb) { VessaCertificatesManager::suspendCertificate(user, "c", 2.9, -1.5, cb); }));
        },
        [&] {
            return wait(call<Empty>([&](auto cb) { VessaCertificatesManager::unSuspendCertificate(user, "c", cb); }));
        },
        [&] {
            return wait(call<Empty>([&](auto cb) {
                VessaCertificatesManager::revokeCertificate(user, "c", CertificateRevokingReason::keyCompromise, cb);
            }));
        },
    };
    for (const auto &verb : verbs) EXPECT_TRUE(verb().isSuccess()) << lastRequest()["target"].asString();
    EXPECT_TRUE(wait(call<VessaCertificate>([&](auto cb) {
                    VessaCertificatesManager::createCertificate(user, {{"CN", "x"}}, "t", 3, cb);
                })).isSuccess());
    EXPECT_TRUE(wait(call<std::vector<VessaCertificate>>([&](auto cb) {
                    VessaCertificatesManager::listCertificates(user, cb);
                })).isSuccess());
    EXPECT_EQ(vessa_testing::VessaService::body(requests("certificates/hold")[0]),
              R"({"cid":"c","holdDate":2,"unholdDate":-1})");

    const Result<VessaParams> policy =
        wait(call<VessaParams>([&](auto cb) { VessaPolicyManager::getVessaParams(user, cb); }));
    ASSERT_TRUE(policy.isSuccess());
    EXPECT_TRUE(policy.value().selfRegistrationEnabled);
    EXPECT_TRUE(wait(call<VessaSignServerParams>([&](auto cb) {
                    VessaPolicyManager::getVessaSignServerParams(user, cb);
                })).isSuccess());
    const std::vector<Json::Value> policies = requests("policy");
    ASSERT_GE(policies.size(), 2u);
    bool unsignedPolicy = false, signedPolicy = false;
    for (const Json::Value &entry : policies) {
        bool authorized = false;
        for (const Json::Value &line : entry["headers"])
            authorized = authorized || line.asString().rfind("Authorization:", 0) == 0;
        (entry["target"].asString() == "/v1/policy" ? unsignedPolicy : signedPolicy) |=
            entry["target"].asString() == "/v1/policy" ? !authorized : authorized;
    }
    EXPECT_TRUE(unsignedPolicy);
    EXPECT_TRUE(signedPolicy);
    for (const Json::Value &entry : service_.journal())
        EXPECT_EQ(entry["verdict"].asString(), "accepted") << entry["target"].asString();

    const Result<VessaOperationsHistory> history = wait(call<VessaOperationsHistory>([&](auto cb) {
        VessaUsersManager::getOperationsHistory(user, 20, 140, {3, 7}, cb);
    }));
    EXPECT_TRUE(history.isSuccess());
    EXPECT_EQ(lastRequest()["target"].asString(), "/v1/history?Count=20&Bookmark=140&OperationCodes=3,7");
}

TEST_F(ManagersTest, DocumentsTravelThroughTheOperationsManagers) {
    const VessaUser user = storedUser("kid-docs");
    Data content(300000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
    const Result<std::string> uploaded = wait(call<std::string>(
        [&](auto cb) { VessaOperationsManager::uploadDocument(content, "Contract", "snippet", "preview", user, cb); }));
    ASSERT_TRUE(uploaded.isSuccess());
    unsigned char digest[32];
    SHA256(content.data(), content.size(), digest);
    EXPECT_EQ(requests("data")[0]["bodySha256"].asString(), host::testing::hex(digest));

    const std::string id = uploaded.value();
    const Result<VessaDocument> described = wait(
        call<VessaDocument>([&](auto cb) { VessaOperationsManagerNonQual::getDocumentDescription(id, user, cb); }));
    ASSERT_TRUE(described.isSuccess());
    EXPECT_EQ(described.value().documentInfo, "Contract");
    struct Row {
        std::optional<std::int64_t> offset, count;
        const char *query;
    };
    for (const Row &row : {Row{std::nullopt, std::nullopt, "type=raw"}, Row{1, std::nullopt, "type=raw&pageOffset=1"},
                           Row{1, 2, "type=raw&pageCount=2&pageOffset=1"}}) {
        const Result<VessaRawPDFData> pages = wait(call<VessaRawPDFData>([&](auto cb) {
            VessaOperationsManagerNonQual::getDocumentRawPDF("stored-pdf", row.offset, row.count, user, cb);
        }));
        ASSERT_TRUE(pages.isSuccess()) << row.query;
        EXPECT_EQ(pages.value().totalPageCount, 7) << row.query;
        EXPECT_EQ(lastRequest()["target"].asString(), std::string("/v1/data/stored-pdf/preview?") + row.query);
    }
}

// A loopback reply is often complete before the manager attaches its observer; it must still arrive on the
// service's queue, never inside the call. Repeated, since the race goes either way on any one request.
TEST_F(ManagersTest, ResultsOfEveryManagerArriveOnTheServiceQueue) {
    const VessaUser user = storedUser("kid-threads");
    const auto succeeded = [](const auto &result) { return result.isSuccess(); };
    const std::vector<std::pair<const char *, std::function<bool(Outcome *)>>> rows = {
        {"users",
         [&](Outcome *o) {
             return succeeded(wait(call<VessaOperationsHistory>(
                 [&](auto cb) { VessaUsersManager::getOperationsHistory(user, 20, std::nullopt, {}, cb); }, o)));
         }},
        {"users without screens",
         [&](Outcome *o) {
             return succeeded(
                 wait(call<VessaUser>([&](auto cb) { VessaUsersManagerNonQual::checkApprovalStatus(user, cb); }, o)));
         }},
        {"operations",
         [&](Outcome *o) {
             return succeeded(wait(call<std::vector<VessaOperation>>(
                 [&](auto cb) { VessaOperationsManager::getOperationsList(user, std::nullopt, std::nullopt, cb); },
                 o)));
         }},
        {"operations without screens",
         [&](Outcome *o) {
             return succeeded(wait(call<Data>(
                 [&](auto cb) { VessaOperationsManagerNonQual::getDocumentPreview("doc-1", user, cb); }, o)));
         }},
        {"policy",
         [&](Outcome *o) {
             return succeeded(
                 wait(call<VessaParams>([&](auto cb) { VessaPolicyManager::getVessaParams(user, cb); }, o)));
         }},
        {"devices",
         [&](Outcome *o) {
             return succeeded(
                 wait(call<std::vector<VessaDevice>>([&](auto cb) { VessaDevicesManager::listDevices(user, cb); }, o)));
         }},
        {"certificates",
         [&](Outcome *o) {
             return succeeded(wait(call<std::vector<VessaCertificate>>(
                 [&](auto cb) { VessaCertificatesManager::listCertificates(user, cb); }, o)));
         }},
    };
    for (int round = 0; round < 50; ++round) {
        for (const auto &[what, run] : rows) {
            Outcome outcome;
            ASSERT_TRUE(run(&outcome)) << what << ", round " << round;
            ASSERT_TRUE(outcome.onServiceQueue) << what << ", round " << round;
        }
    }
}

TEST_F(ManagersTest, ThePinChangeLocksTheUserUntilTheNewPinIsSubmitted) {
    const VessaUser user = storedUser("kid-pin");
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    VessaUsersManagerNonQual::changePassword(user, "654321");
    const auto revoke = [&] { return wait(call<Empty>([&](auto cb) { VessaUsersManagerNonQual::revoke(user, cb); })); };
    EXPECT_EQ(failure(revoke()), VessaError::Case::handleInvalid);
    try {
        VessaUsersManagerNonQual::submitPassword(user, kPin);
        ADD_FAILURE() << "the old PIN still unlocks";
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::wrongPassword);
    }
    VessaUsersManagerNonQual::submitPassword(user, "654321");
    EXPECT_TRUE(revoke().isSuccess());
    EXPECT_EQ(requests("devices/delete").back()["verdict"].asString(), "accepted");
    EXPECT_TRUE(user.isReadyToSign());
    EXPECT_EQ(VessaUsersManager::users().back().QuillonKeyId(), "kid-pin");

    // Storing a stored user again sends nothing.
    const std::size_t sent = service_.journal().size();
    EXPECT_TRUE(
        wait(call<VessaUser>([&](auto cb) { VessaUsersManagerNonQual::store(user, "N", kPin, cb); })).isSuccess());
    EXPECT_EQ(service_.journal().size(), sent);
    VessaUsersManager::rename(user, "Renamed");
    EXPECT_EQ(VessaUsersManager::users().back().name(), "Renamed");
}

TEST_F(ManagersTest, ActivationTurnsDeliveredHalvesIntoKeysOnlyOnce) {
    const std::string kid = "kid-halves", code = "135790";
    const Data auth = randomKey(), confirm = randomKey();
    const auto halves = [&](const std::string &password) {
        return VessaUser::Keys::nonActivated(coding::base64Encode(testing::singleKeyBlob(auth, 0, kid, password)),
                                             coding::base64Encode(testing::singleKeyBlob(confirm, 0, kid, password)));
    };
    const auto userWith = [&](VessaUser::Keys keys) {
        return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "u", kid, 0, 0, serviceURL(), {},
                                        std::move(keys), State::created, 60, std::nullopt,
                                        VessaUser::VerificationType::notRequired, "S-halves");
    };
    const VessaUser activated = VessaUsersManagerNonQual::activate(userWith(halves(code)), code);
    ASSERT_EQ(detail::UserAccess::keys(activated).kind(), VessaUser::Keys::Case::activated);
    EXPECT_EQ(activated.codeExpirationInterval(), 180);
    const VessaUser::Keys::Activated keys = *detail::UserAccess::keys(activated).asActivated();
    EXPECT_EQ(Cryptor::calculateHMAC(Data{1, 2, 3}, keys.confirmKey), testing::hmacStreebog256(confirm, {1, 2, 3}));
    Cryptor::freeHandles(std::vector<KeyDataHandle>{keys.authKey, keys.confirmKey});

    using Case = VessaError::Case;
    const std::vector<std::pair<VessaUser, Case>> rows = {
        {userWith(halves(code)), Case::wrongPassword},  // under another code below
        {activated, Case::userHasAlreadyActivated},
        {userWith(VessaUser::Keys::stored()), Case::userHasAlreadyActivated},
        {userWith(VessaUser::Keys::nonActivated("not*base64", "AAAA")), Case::userHasAlreadyActivated},
    };
    for (const auto &[user, expected] : rows) {
        try {
            VessaUsersManagerNonQual::activate(user, "000000");
            ADD_FAILURE() << "activated";
        } catch (const VessaError &error) {
            EXPECT_EQ(error.kind(), expected);
        }
    }
}

}  // namespace
}  // namespace quillon
