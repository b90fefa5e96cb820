// The biometry-held PIN against the scripted LocalAuthentication policy and the keychain stand-in in
// the test's private folder: what each keychain status and evaluation reply gives, items per user,
// what the device offers, the log lines, and a write the keychain refuses.
#include <security/Biometry.h>

#include <extensions/Extensions.h>
#include <keychain/SecItem.h>
#include <localauth/LAContext.h>
#include <logging/Logger.h>
#include <models/Access.h>

#include <HostTesting.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

namespace quillon::biometry_test {
namespace {

using localauth::LABiometryType;
using localauth::LAError;
using localauth::Outcome;
using Kind = Biometry::Kind;

VessaUser userOf(const std::string &uid, const std::string &kid) {
    return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, uid, kid, 0, 0,
                                    *URL::make("https://vessa.test"), {}, VessaUser::Keys::stored(),
                                    VessaDevice::State::active, 60, std::nullopt,
                                    VessaUser::VerificationType::notRequired, "storage-" + uid);
}

zt::SecretString pin(const char *digits) { return zt::SecretString(std::string(digits)); }

struct Retrieved {
    Kind kind;
    std::string password;
    bool onCallingThread;
};

Retrieved retrieve(const std::string &account) {
    std::promise<Retrieved> answer;
    const auto caller = std::this_thread::get_id();
    Biometry::retrievePassword(account, [&answer, caller](Biometry::BiometryResult result) {
        answer.set_value({result.kind, result.password.value(), std::this_thread::get_id() == caller});
    });
    return answer.get_future().get();
}

bool store(const char *digits, const std::string &account) {
    std::promise<bool> stored;
    Biometry::store(pin(digits), account, [&stored](bool written) { stored.set_value(written); });
    return stored.get_future().get();
}

class BiometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::testing::useTestEnvironment();
        Logger::setLevel(LogLevels::debug);
        localauth::setPolicy(policy_);
    }
    void TearDown() override {
        localauth::setPolicy(nullptr);
        host::setSystemMajorVersion(std::nullopt);
        Logger::setLevel(LogLevels());
    }

    std::vector<std::pair<oslog::LogType, std::string>> keychainLines() const {
        std::vector<std::pair<oslog::LogType, std::string>> found;
        for (const oslog::Record &record : capture_.records())
            if (record.category == "Keychain" && record.subsystem == Logger::subsystem)
                found.emplace_back(record.type, record.message);
        return found;
    }

    std::shared_ptr<localauth::ScriptedPolicy> policy_ =
        std::make_shared<localauth::ScriptedPolicy>(LABiometryType::faceID);
    oslog::Capture capture_;
};

TEST_F(BiometryTest, AccountIsTheUserIdFollowedByTheKeyIdAndTheServiceIsTheSdks) {
    EXPECT_EQ(Biometry::account(userOf("user-7", "kid-9")), "user-7kid-9");
    EXPECT_EQ(Biometry::service(), "org.quillon.sdk.biometry");
    EXPECT_EQ(rawValue(BiometryType::faceID), "Face ID");
    EXPECT_EQ(fromRawValue<BiometryType>("None"), BiometryType::none);
}

TEST_F(BiometryTest, MissingItemAnswersOnTheCallingThreadWithoutAnEvaluation) {
    const Retrieved answer = retrieve("nobody");
    EXPECT_EQ(answer.kind, Kind::missing);
    EXPECT_TRUE(answer.onCallingThread);
    EXPECT_TRUE(policy_->reasons().empty());
}

TEST_F(BiometryTest, EachEvaluationReplyGivesItsOutcome) {
    ASSERT_TRUE(store("123456", "replies"));
    struct Row {
        Outcome outcome;
        Kind expected;
    };
    const Row rows[] = {
        {{true, std::nullopt}, Kind::retrieved},
        {{false, LAError{localauth::LAErrorCode::userCancel, "x"}}, Kind::canceled},
        {{false, LAError{localauth::LAErrorCode::systemCancel, "x"}}, Kind::canceled},
        {{false, LAError{localauth::LAErrorCode::appCancel, "x"}}, Kind::canceled},
        {{false, LAError{localauth::LAErrorCode::authenticationFailed, "x"}}, Kind::error},
        // The error is read before the flag.
        {{true, LAError{localauth::LAErrorCode::userCancel, "x"}}, Kind::canceled},
        {{true, LAError{localauth::LAErrorCode::biometryLockout, "x"}}, Kind::error},
        {{false, std::nullopt}, Kind::error},
    };
    for (const Row &row : rows) {
        policy_->enqueue(row.outcome);
        const Retrieved answer = retrieve("replies");
        EXPECT_EQ(answer.kind, row.expected) << "error code " << (row.outcome.error ? row.outcome.error->code : 0);
        EXPECT_EQ(answer.password, row.expected == Kind::retrieved ? "123456" : "");
        EXPECT_FALSE(answer.onCallingThread);
    }
    EXPECT_EQ(policy_->reasons(), std::vector<std::string>(std::size(rows), "Получение доступа к пин-коду"));
}

TEST_F(BiometryTest, KeychainStatusesDecidedBeforeTheEvaluation) {
    EXPECT_EQ(detail::biometryKeychainOutcome(securekey::errSecItemNotFound, false), Kind::missing);
    EXPECT_EQ(detail::biometryKeychainOutcome(securekey::errSecUserCanceled, false), Kind::canceled);
    EXPECT_EQ(detail::biometryKeychainOutcome(securekey::errSecSuccess, false), Kind::error);
    EXPECT_EQ(detail::biometryKeychainOutcome(securekey::errSecSuccess, true), std::nullopt);
    EXPECT_EQ(detail::biometryKeychainOutcome(securekey::errSecIO, false), Kind::error);
}

TEST_F(BiometryTest, ItemsArePerUserUpdatedInPlaceAndRemovedAlone) {
    const std::string first = Biometry::account(userOf("u1", "k1"));
    const std::string second = Biometry::account(userOf("u2", "k2"));
    ASSERT_TRUE(store("111111", first));
    ASSERT_TRUE(store("222222", second));
    ASSERT_TRUE(store("333333", first));
    Biometry::removePassword(second);

    policy_->enqueue({true, std::nullopt});
    EXPECT_EQ(retrieve(first).password, "333333");
    EXPECT_EQ(retrieve(second).kind, Kind::missing);

    using enum oslog::LogType;
    const std::vector<std::pair<oslog::LogType, std::string>> expected = {
        {defaultType, "Storing a password using biometry context"},
        {defaultType, "Creating new item"},
        {defaultType, "Storing a password using biometry context"},
        {defaultType, "Creating new item"},
        {defaultType, "Storing a password using biometry context"},
        {defaultType, "Updating current item"},
        {defaultType, "Removing existing password with biometry context"},
        {defaultType, "Checking a password with biometry context"},
        {defaultType, "Result: No error."},
        {defaultType, "Checking a password with biometry context"},
        {defaultType, "Result: The specified item could not be found in the keychain."},
    };
    EXPECT_EQ(keychainLines(), expected);

    // A second removal finds nothing and only says so.
    Biometry::removePassword(second);
    EXPECT_EQ(keychainLines().back(),
              std::make_pair(defaultType, std::string("Could't remove the password. Reason: The specified item could "
                                                      "not be found in the keychain.")));
}

TEST_F(BiometryTest, NothingIsLoggedBelowDebug) {
    Logger::setLevel(LogLevels());
    ASSERT_TRUE(store("444444", "quiet"));
    EXPECT_EQ(retrieve("nobody-quiet").kind, Kind::missing);
    EXPECT_TRUE(keychainLines().empty());
}

TEST_F(BiometryTest, AvailableTypeFollowsThePolicyAndTheSystemVersion) {
    struct Row {
        LABiometryType hardware;
        std::optional<int> unavailable;
        int version;
        BiometryType expected;
    };
    const Row rows[] = {
        {LABiometryType::faceID, std::nullopt, 16, BiometryType::faceID},
        {LABiometryType::touchID, std::nullopt, 16, BiometryType::touchID},
        {LABiometryType::none, std::nullopt, 16, BiometryType::none},
        {LABiometryType::faceID, localauth::LAErrorCode::biometryNotEnrolled, 16, BiometryType::none},
        {LABiometryType::faceID, std::nullopt, 11, BiometryType::faceID},
        {LABiometryType::faceID, std::nullopt, 10, BiometryType::touchID},
        {LABiometryType::none, localauth::LAErrorCode::biometryNotAvailable, 10, BiometryType::none},
    };
    for (const Row &row : rows) {
        std::optional<LAError> unavailable;
        if (row.unavailable) unavailable = LAError{*row.unavailable, "x"};
        localauth::setPolicy(std::make_shared<localauth::ScriptedPolicy>(row.hardware, unavailable));
        host::setSystemMajorVersion(row.version);
        EXPECT_EQ(Biometry::availableType(), row.expected)
            << int(row.hardware) << " " << row.unavailable.value_or(0) << " " << row.version;
    }
    localauth::setPolicy(nullptr);
    EXPECT_EQ(Biometry::availableType(), BiometryType::none);
}

// In a process of its own whose keychain file cannot be opened for writing (a folder stands where the
// file goes: the tests run as root, for whom a read-only mode stops nothing).
QL_CHILD_BODY(StoreIntoAnUnwritableKeychain) {
    const host::HostEnvironment &environment = host::testing::useTestEnvironment();
    std::filesystem::create_directories(environment.privateFolder / keychain::databaseFileName);
    Logger::setLevel(LogLevels::debug);
    oslog::Capture capture;
    std::promise<bool> stored;
    Biometry::store(pin("555555"), "unwritable", [&stored](bool written) { stored.set_value(written); });
    std::cout << (stored.get_future().get() ? "stored" : "not stored") << "\n";
    for (const oslog::Record &record : capture.records())
        if (record.type == oslog::LogType::error && record.category == "Keychain") std::cout << record.message << "\n";
    return 0;
}

TEST_F(BiometryTest, AWriteTheKeychainRefusesCallsBackWithTheFailure) {
    const std::filesystem::path root = host::testing::freshFolder("unwritable-keychain");
    const host::testing::ChildResult child =
        host::testing::runChild("StoreIntoAnUnwritableKeychain", {{"QL_TEST_ROOT", root.string()}});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "not stored\nCould not save the item. OSStatus: " +
                                std::string(osStatusDescription(securekey::errSecIO)) + "\n");
}

}  // namespace
}  // namespace quillon::biometry_test
