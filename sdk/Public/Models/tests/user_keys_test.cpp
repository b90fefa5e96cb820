// A user from the service's registration reply with both delivered keys unlocked, the stored
// authentication key unlocked per request, and readiness to sign; a stored user read back by another
// process.
#include <models/UserKeys.h>

#include <coding/Base64.h>
#include <extensions/Extensions.h>
#include <models/Access.h>
#include <quillon/VessaError.h>
#include <security/Cryptor.h>
#include <security/FixedKeyPassword.h>
#include <security/HandlesManager.h>
#include <security/SecureEnclave.h>
#include <storing/StorageManager.h>

#include <DeviceTesting.h>
#include <HostTesting.h>
#include <gost_engine.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <functional>
#include <sstream>

namespace quillon::user_keys_test {
namespace {

using testing::FixedClock;
using testing::RecordingBridge;

constexpr double kNow = 1750000000;
const std::string kKid = "kid-registration";

Data randomBytes(std::size_t length) {
    Data out(length);
    RAND_bytes(out.data(), static_cast<int>(out.size()));
    return out;
}

// Every field of a user, storage id included, as one text to compare across processes.
std::string describe(const VessaUser &user) {
    std::ostringstream out;
    out.precision(17);
    out << user.externalId().value_or("-") << '|' << user.alias().value_or("-") << '|' << user.name().value_or("-")
        << '|' << user.vessaUserId() << '|' << user.QuillonKeyId() << '|' << user.notBefore() << '|' << user.notAfter()
        << '|' << user.serviceURL().absoluteString() << '|' << user.keyFlags().rawValue << '|'
        << static_cast<int>(detail::UserAccess::keys(user).kind()) << '|' << rawValue(user.state()) << '|'
        << user.codeExpirationInterval() << '|' << user.profile().value_or("-") << '|' << rawValue(user.verification())
        << '|' << detail::UserAccess::storageId(user);
    return out.str();
}

QL_CHILD_BODY(DescribeStoredUsers) {
    host::testing::useTestEnvironment();
    for (const VessaUser &user : StorageManager::users()) std::printf("%s\n", describe(user).c_str());
    return 0;
}

void expectError(const std::function<void()> &operation, VessaError::Case expected) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), expected) << error.what();
    }
}

class UserKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::testing::useTestEnvironment();
        SecureEnclave::local().createLocalKeyPairIfNeeded();
        const std::optional<SecretText> password = fixedKeyPassword();
        ASSERT_TRUE(password);
        transport_ = Cryptor::importTransportKey();
        ASSERT_NE(transport_, 0);
        authValue_ = randomBytes(32);
        confirmValue_ = randomBytes(32);
        const testing::Delivery delivery =
            testing::deliverKeys(transport_, testing::singleKeyBlob(authValue_, 0x201, kKid, password->value()),
                                 testing::singleKeyBlob(confirmValue_, 0x221, kKid, password->value()));
        device_.QuillonKeyId = kKid;
        device_.vessaUserId = "uid-7";
        device_.notBefore = kNow - 10;
        device_.notAfter = kNow;
        device_.state = VessaDevice::State::created;
        device_.alias = "alias-7";
        device_.profile = "profile-7";
        device_.serviceURL = URL::make("https://vessa.test/7");
        device_.publicKey = coding::base64Encode(delivery.publicKey);
        device_.encryptedBlobs = coding::base64Encode(delivery.encryptedBlobs);
        device_.seed = randomBytes(32);
        bridge_.clear();
    }
    void TearDown() override {
        Cryptor::freeHandles(owned_);
        const KeyDataHandle transport[] = {{transport_, {}}};
        Cryptor::freeHandles(transport);
    }
    VessaUser make(const VessaDevice &device, std::optional<std::int64_t> transport) {
        VessaUser user = detail::makeUser(device, transport, "ext-7");
        if (const auto *keys = detail::UserAccess::keys(user).asActivated())
            owned_.insert(owned_.end(), {keys->authKey, keys->confirmKey});
        return user;
    }

    RecordingBridge bridge_;
    FixedClock clock_{kNow};
    std::int64_t transport_ = 0;
    Data authValue_, confirmValue_;
    VessaDevice device_;
    std::vector<KeyDataHandle> owned_;
};

TEST_F(UserKeysTest, ARegistrationReplyGivesAUserWhoseKeysAreTheDeliveredOnes) {
    ZT_NEED_GOST_ENGINE();
    const VessaUser user = make(device_, transport_);
    const auto *keys = detail::UserAccess::keys(user).asActivated();
    ASSERT_NE(keys, nullptr);
    const Data data = randomBytes(77);
    EXPECT_EQ(Cryptor::calculateHMAC(data, keys->authKey), testing::hmacStreebog256(authValue_, data));
    EXPECT_EQ(Cryptor::calculateHMAC(data, keys->confirmKey), testing::hmacStreebog256(confirmValue_, data));
    EXPECT_EQ(user.keyFlags(), KeyFlags(0x221));
    EXPECT_EQ(user.codeExpirationInterval(), 180);
    EXPECT_EQ(user.verification(), VessaUser::VerificationType::notRequired);
    EXPECT_EQ(user.name(), std::nullopt);
    EXPECT_EQ(user.externalId(), "ext-7");
    EXPECT_EQ(user.alias(), "alias-7");
    EXPECT_TRUE(user.isActivated());
    const std::string &storageId = detail::UserAccess::storageId(user);
    EXPECT_EQ(storageId.size(), 36u);
    EXPECT_EQ(storageId.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(storageId[14], '4');
    EXPECT_EQ(bridge_.callsOf("addEntropy").at(0).data, *device_.seed);
    EXPECT_TRUE(bridge_.released().empty()) << "the transport key stays with its owner";

    const VessaUser other = make(device_, transport_);
    EXPECT_NE(detail::UserAccess::storageId(other), storageId);

    // Stored, read back in another process, and unlocked again for a request.
    const VessaUser stored = StorageManager::store(user, "Registered", "123456");
    owned_.clear();
    owned_.insert(owned_.end(), {detail::UserAccess::keys(other).asActivated()->authKey,
                                 detail::UserAccess::keys(other).asActivated()->confirmKey});
    const auto child = host::testing::runChild("DescribeStoredUsers");
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_NE(child.output.find(describe(stored) + "\n"), std::string::npos) << child.output;
    const std::vector<VessaUser> listed = StorageManager::users();
    EXPECT_NE(std::find(listed.begin(), listed.end(), stored), listed.end());

    const KeyDataHandle auth = detail::getAuthKeyHandle(stored);
    owned_.push_back(auth);
    EXPECT_EQ(Cryptor::calculateHMAC(data, auth), testing::hmacStreebog256(authValue_, data));
}

TEST_F(UserKeysTest, RepliesThatCannotMakeAUserFailBeforeTheEngineIsAsked) {
    struct Row {
        const char *what;
        std::function<void(VessaDevice &)> change;
        bool withTransport;
        VessaError::Case expected;
        bool engineCalled;
    };
    const Row rows[] = {
        {"installed", [](VessaDevice &d) { d.state = VessaDevice::State::installed; }, true,
         VessaError::Case::keyStatusInvalid, false},
        {"installed and nothing else",
         [](VessaDevice &d) {
             d = VessaDevice{};
             d.state = VessaDevice::State::active;
         },
         false, VessaError::Case::keyStatusInvalid, false},
        {"a second too late", [](VessaDevice &d) { d.notAfter = kNow - 1; }, true, VessaError::Case::keyStatusInvalid,
         false},
        {"no service address", [](VessaDevice &d) { d.serviceURL.reset(); }, true,
         VessaError::Case::missingRequiredData, false},
        {"no public key", [](VessaDevice &d) { d.publicKey.reset(); }, true, VessaError::Case::missingRequiredData,
         false},
        {"a blob outside Base64", [](VessaDevice &d) { d.encryptedBlobs = "AAAA*AAA"; }, true,
         VessaError::Case::missingRequiredData, false},
        {"a public key outside Base64", [](VessaDevice &d) { d.publicKey = "AA AA"; }, true,
         VessaError::Case::missingRequiredData, false},
        {"no transport key", [](VessaDevice &) {}, false, VessaError::Case::missingRequiredData, false},
        {"a blob the transport key cannot open", [](VessaDevice &d) { d.encryptedBlobs = "AAAA"; }, true,
         VessaError::Case::decryptionError, true},
    };
    for (const Row &row : rows) {
        VessaDevice device = device_;
        row.change(device);
        bridge_.clear();
        expectError([&] { make(device, row.withTransport ? std::optional(transport_) : std::nullopt); }, row.expected);
        EXPECT_EQ(!bridge_.calls().empty(), row.engineCalled) << row.what;
    }
}

TEST_F(UserKeysTest, ASeedIsFedOnlyWhenItIsWhole) {
    for (const std::optional<Data> &seed : {std::optional<Data>(), std::optional<Data>(randomBytes(31))}) {
        VessaDevice device = device_;
        device.seed = seed;
        bridge_.clear();
        make(device, transport_);
        EXPECT_TRUE(bridge_.callsOf("addEntropy").empty());
    }
}

TEST_F(UserKeysTest, ReadinessFollowsTheHandleCacheAndAnUnstoredUserHasNoAuthKey) {
    const VessaUser user = make(device_, transport_);
    EXPECT_FALSE(user.isReadyToSign());
    const KeyDataHandle key = testing::engineKeyOfValue(randomBytes(32));
    HandlesManager::main().add(key, HandlesManager::HandleType::hmac, user);
    EXPECT_TRUE(user.isReadyToSign());
    HandlesManager::main().remove(HandlesManager::HandleType::hmac, user);
    EXPECT_FALSE(user.isReadyToSign());

    bridge_.clear();
    expectError([&] { detail::getAuthKeyHandle(user); }, VessaError::Case::userDoesNotExist);
    EXPECT_TRUE(bridge_.calls().empty());
}

}  // namespace
}  // namespace quillon::user_keys_test
