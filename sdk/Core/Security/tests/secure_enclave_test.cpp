// The device key pair and the wrapping of secrets.
#include <security/SecureEnclave.h>

#include <extensions/Extensions.h>
#include <keychain/SecItem.h>
#include <logging/Logger.h>
#include <quillon/VessaError.h>

#include <HostTesting.h>

#include <gtest/gtest.h>

#include <iostream>

namespace quillon::secure_enclave_test {
namespace {

Data bytes(std::string_view text) { return utf8Data(text); }

using host::testing::fromHex;
using host::testing::plain;

// Key rows of a tag, counted by the sqlite3 CLI.
int keyRows(const std::string &tag) {
    const std::string command = "sqlite3 '" +
                                (host::environment().privateFolder / keychain::databaseFileName).string() +
                                "' \"SELECT count(*) FROM keys WHERE application_tag = CAST('" + tag + "' AS BLOB)\"";
    const std::string output = host::testing::shellOutput(command);
    return output.empty() ? -1 : std::stoi(output);
}

class SecureEnclaveTest : public ::testing::Test {
protected:
    void SetUp() override { host::testing::useTestEnvironment(); }
    void TearDown() override { Logger::setLevel(LogLevels()); }

    std::vector<std::string> messages(const char *category, oslog::LogType type) const {
        std::vector<std::string> found;
        for (const oslog::Record &record : capture.records())
            if (record.category == category && record.type == type) found.push_back(record.message);
        return found;
    }

    oslog::Capture capture;
};

TEST_F(SecureEnclaveTest, LocalPairIsMadeOnceAndWrapsData) {
    const SecureEnclave &local = SecureEnclave::local();
    EXPECT_EQ(local.applicationTag(), "org.quillon.sdk.local");
    local.createLocalKeyPairIfNeeded();
    local.createLocalKeyPairIfNeeded();
    EXPECT_EQ(keyRows("org.quillon.sdk.local"), 1);

    const Data plaintext(81, 0x5A);
    const auto wrapped = local.encrypt(plaintext);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->size(), 162u);
    EXPECT_EQ(plain(local.decrypt(*wrapped)), plaintext);

    const SecureEnclave::KeyPair pair = local.retrieveKeyPair("local");
    std::optional<securekey::Error> error;
    EXPECT_FALSE(securekey::SecKeyCopyExternalRepresentation(pair.privateKey, &error));
    EXPECT_EQ(error->code(), -4);
    EXPECT_TRUE(secKeyDer(pair.publicKey->publicHalf()));
}

TEST_F(SecureEnclaveTest, RetrievalLogsAndDerivesThePublicKey) {
    Logger::setLevel(LogLevels{LogLevels::debug, LogLevels::keys});
    const SecureEnclave enclave("tests.retrieval");
    const auto created = enclave.createKeyPair("tests.retrieval", "pair");
    const auto found = enclave.retrieveKeyPair("pair");
    EXPECT_EQ(secKeyDer(found.publicKey->publicHalf()), secKeyDer(created.publicKey->publicHalf()));
    EXPECT_EQ(
        messages("Security", oslog::LogType::defaultType),
        (std::vector<std::string>{"Generating a keypair with label: pair", "Retrieving the keypair with label: pair",
                                  "Getting the private key", "Getting the public key"}));
    // The public key's SPKI goes only through the key-material type.
    EXPECT_EQ(messages("Security", oslog::LogType::info),
              std::vector<std::string>{*secKeyDer(created.publicKey->publicHalf())});
}

TEST_F(SecureEnclaveTest, AnotherTagFindsNothing) {
    SecureEnclave("tests.one").createLocalKeyPairIfNeeded();
    Logger::setLevel(LogLevels::debug);
    const SecureEnclave other("tests.two");
    try {
        other.retrieveKeyPair("local");
        FAIL() << "found a pair of another tag";
    } catch (const SecureEnclave::SecureEnclaveError &error) {
        EXPECT_EQ(error.kind(), SecureEnclave::SecureEnclaveError::Case::retrievingError);
    }
    EXPECT_EQ(messages("Security", oslog::LogType::error),
              std::vector<std::string>{"Could not retrieve the key from the keychain. OSStatus: The specified item "
                                       "could not be found in the keychain."});
    EXPECT_FALSE(other.localKeyPair());
    EXPECT_FALSE(other.encrypt(bytes("data")));
}

TEST_F(SecureEnclaveTest, CreatingAnExistingPairFailsWithoutReplacingIt) {
    const SecureEnclave enclave("tests.duplicate");
    const auto first = enclave.createKeyPair("tests.duplicate", "pair");
    Logger::setLevel(LogLevels::debug);
    EXPECT_THROW(enclave.createKeyPair("tests.duplicate", "pair"), VessaError);
    EXPECT_EQ(messages("Security", oslog::LogType::error),
              std::vector<std::string>{
                  "Could not generate the keypair. OSStatus: The specified item already exists in the keychain."});
    const Data wrapped = enclave.encrypt(bytes("kept"), first.publicKey);
    EXPECT_EQ(plain(enclave.decrypt(wrapped, enclave.retrieveKeyPair("pair").privateKey)), bytes("kept"));
}

TEST_F(SecureEnclaveTest, ForeignDataFailsWithInternalError) {
    const SecureEnclave enclave("tests.foreign");
    const auto mine = enclave.createKeyPair("tests.foreign", "mine");
    const auto theirs = enclave.createKeyPair("tests.foreign", "theirs");
    const Data wrapped = enclave.encrypt(bytes("secret"), theirs.publicKey);
    Logger::setLevel(LogLevels::debug);
    try {
        enclave.decrypt(wrapped, mine.privateKey);
        FAIL() << "decrypted under another pair";
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::internalError);
    }
    const auto errors = messages("Unmanaged", oslog::LogType::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Could not decrypt the data. Error: ", 0), 0u);
    EXPECT_THROW(enclave.decrypt(wrapped, mine.publicKey), VessaError);
    EXPECT_EQ(messages("Unmanaged", oslog::LogType::error).back(), "Algorithm is not supported");
    EXPECT_THROW(enclave.encrypt(bytes("x"), mine.privateKey), securekey::Error);
}

// A user key decrypted and then abandoned by an exception before its user wiped it: no heap block handed
// back still holds it, whichever of the two decryptions gave it.
TEST_F(SecureEnclaveTest, DecryptedKeysAreWipedWhenAnExceptionAbandonsThem) {
    static constexpr std::uint8_t userKey[] = "a user key that no freed block may keep";
    const SecureEnclave enclave("tests.abandoned");
    enclave.createLocalKeyPairIfNeeded();
    const auto pair = enclave.retrieveKeyPair("local");
    const Data wrapped = enclave.encrypt(userKey, pair.publicKey);
    const host::testing::FreedMemoryWatch watch(userKey);
    for (const bool localPair : {false, true}) {
        try {
            const zt::SecretBytes key =
                localPair ? std::move(*enclave.decrypt(wrapped)) : enclave.decrypt(wrapped, pair.privateKey);
            ASSERT_EQ(key.size(), sizeof userKey);
            throw std::runtime_error("between decrypting and wiping");
        } catch (const std::runtime_error &) {}
    }
    EXPECT_EQ(watch.sightings(), 0);
    // The watch itself sees a plain copy freed unwiped.
    { const Data copy(std::begin(userKey), std::end(userKey)); }
    EXPECT_EQ(watch.sightings(), 1);
}

TEST_F(SecureEnclaveTest, RemovingThePairDeletesItsKeyRow) {
    const SecureEnclave enclave("tests.remove");
    enclave.createKeyPair("tests.remove", "pair");
    EXPECT_EQ(keyRows("tests.remove"), 1);
    EXPECT_TRUE(enclave.removeKeyPair("pair"));
    EXPECT_EQ(keyRows("tests.remove"), 0);
    EXPECT_FALSE(enclave.removeKey("pair", SecureEnclave::KeyClass::private_));
    EXPECT_THROW(enclave.retrieveKeyPair("pair"), SecureEnclave::SecureEnclaveError);
}

// Makes (or finds) the local pair of QL_TEST_TAG and prints the hexadecimal of a wrapped text.
QL_CHILD_BODY(WrapWithLocalPair) {
    host::testing::useTestEnvironment();
    const SecureEnclave enclave(std::getenv("QL_TEST_TAG"));
    enclave.createLocalKeyPairIfNeeded();
    const auto wrapped = enclave.encrypt(bytes("from the child"));
    std::cout << (wrapped ? hexadecimal(*wrapped) : "none");
    return 0;
}

TEST_F(SecureEnclaveTest, PairMadeInAChildDecryptsInTheParent) {
    const auto child = host::testing::runChild("WrapWithLocalPair", {{"QL_TEST_TAG", "tests.child"}});
    ASSERT_EQ(child.exitCode, 0);
    const SecureEnclave enclave("tests.child");
    EXPECT_EQ(plain(enclave.decrypt(fromHex(child.output))), bytes("from the child"));
}

TEST_F(SecureEnclaveTest, ProcessesCreatingAtOnceEndWithOnePair) {
    constexpr int processes = 4;
    std::vector<std::pair<int, int>> started;
    for (int i = 0; i < processes; ++i) {
        int output = -1;
        const int pid = host::testing::startChild("WrapWithLocalPair", {{"QL_TEST_TAG", "tests.race"}}, output);
        ASSERT_GT(pid, 0);
        started.emplace_back(pid, output);
    }
    const SecureEnclave enclave("tests.race");
    for (const auto &[pid, output] : started) {
        const auto child = host::testing::waitChild(pid, output);
        EXPECT_EQ(child.exitCode, 0);
        // Every process wrapped under the one pair that remains.
        EXPECT_EQ(plain(enclave.decrypt(fromHex(child.output))), bytes("from the child")) << child.output;
    }
    EXPECT_EQ(keyRows("tests.race"), 1);
}

}  // namespace
}  // namespace quillon::secure_enclave_test
