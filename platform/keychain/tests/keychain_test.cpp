// The keychain calls, their statuses, sealing and the database across processes.
#include <keychain/SecItem.h>
#include <securekey/internal/KeyMaterial.h>

#include <HostTesting.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace keychain {
namespace {

using namespace securekey;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using host::testing::hex;
using host::testing::plain;
using host::testing::secret;

std::filesystem::path databasePath() { return host::environment().privateFolder / databaseFileName; }

// Runs SQL on the database file with a connection of its own (as another program would).
void tamper(const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Flips one byte of a stored password value.
void flipStoredByte(const std::string &account, int index) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM generic_passwords WHERE account = ?", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, account.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const auto *stored = static_cast<const std::uint8_t *>(sqlite3_column_blob(statement, 0));
    Bytes value(stored, stored + sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    value.at(index) ^= 0x01;
    sqlite3_prepare_v2(db, "UPDATE generic_passwords SET value = ? WHERE account = ?", -1, &statement, nullptr);
    sqlite3_bind_blob(statement, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, account.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override { host::testing::useTestEnvironment(); }

    static Attributes password(const std::string &service, const std::string &account) {
        Attributes item;
        item.service = service;
        item.account = account;
        return item;
    }
    static Query search(const std::string &service, const std::string &account) {
        Query query;
        static_cast<Attributes &>(query) = password(service, account);
        return query;
    }
    static std::optional<Bytes> read(const std::string &service, const std::string &account,
                                     OSStatus *status = nullptr) {
        Query query = search(service, account);
        query.returnData = true;
        CopyResult result;
        const OSStatus got = SecItemCopyMatching(query, &result);
        if (status) *status = got;
        const auto *data = std::get_if<zt::SecretBytes>(&result);
        return data ? std::optional<Bytes>(plain(*data)) : std::nullopt;
    }
    static KeyGenerationParameters permanentKey(const std::string &tag, const std::string &label) {
        KeyGenerationParameters parameters;
        parameters.tokenID = TokenID::secureEnclave;
        parameters.privateKeyAttrs.isPermanent = true;
        parameters.privateKeyAttrs.applicationTag = bytes(tag);
        parameters.privateKeyAttrs.applicationLabel = bytes(label);
        parameters.privateKeyAttrs.accessControl =
            SecAccessControlCreateWithFlags(Accessibility::alwaysThisDeviceOnly, AccessControlFlags::privateKeyUsage);
        return parameters;
    }
    static Query keyQuery(const std::string &tag, const std::string &label) {
        Query query;
        query.itemClass = ItemClass::key;
        query.applicationTag = bytes(tag);
        query.applicationLabel = bytes(label);
        query.keyClass = KeyClass::privateKey;
        return query;
    }
};

TEST_F(KeychainTest, GenericPasswordsLiveByServiceAndAccount) {
    Attributes item = password("statuses", "a");
    item.valueData = secret("first");
    item.generic = bytes("g");
    EXPECT_EQ(SecItemAdd(item), errSecSuccess);
    EXPECT_EQ(SecItemAdd(item), errSecDuplicateItem);
    EXPECT_EQ(read("statuses", "a"), bytes("first"));

    OSStatus status = 0;
    EXPECT_FALSE(read("statuses", "missing", &status));
    EXPECT_EQ(status, errSecItemNotFound);
    EXPECT_EQ(SecItemCopyMatching(search("statuses", "a"), nullptr), errSecSuccess);

    Query withAttributes = search("statuses", "a");
    withAttributes.returnAttributes = true;
    withAttributes.returnData = true;
    CopyResult result;
    ASSERT_EQ(SecItemCopyMatching(withAttributes, &result), errSecSuccess);
    const auto *attributes = std::get_if<Attributes>(&result);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->generic, bytes("g"));
    EXPECT_EQ(plain(attributes->valueData), bytes("first"));
    EXPECT_FALSE(attributes->accessible);

    Attributes change;
    change.valueData = secret("second");
    change.accessible = Accessibility::whenUnlockedThisDeviceOnly;
    EXPECT_EQ(SecItemUpdate(search("statuses", "a"), change), errSecSuccess);
    EXPECT_EQ(read("statuses", "a"), bytes("second"));
    EXPECT_EQ(SecItemUpdate(search("statuses", "missing"), change), errSecItemNotFound);

    EXPECT_EQ(SecItemDelete(search("statuses", "a")), errSecSuccess);
    EXPECT_EQ(SecItemDelete(search("statuses", "a")), errSecItemNotFound);
}

TEST_F(KeychainTest, MalformedRecordsAreRefused) {
    Attributes mixed = password("bad", "a");
    mixed.applicationTag = bytes("tag");
    EXPECT_EQ(SecItemAdd(mixed), errSecParam);
    Query all = search("bad", "a");
    all.matchLimit = MatchLimit::all;
    EXPECT_EQ(SecItemCopyMatching(all, nullptr), errSecParam);
    Query keyBytes = keyQuery("bad", "a");
    keyBytes.returnData = true;
    EXPECT_EQ(SecItemCopyMatching(keyBytes, nullptr), errSecParam);
    Attributes publicOnly;
    publicOnly.itemClass = ItemClass::key;
    publicOnly.valueRef = SecKeyCopyPublicKey(SecKeyGenerateRandomPrivateKey());
    EXPECT_EQ(SecItemAdd(publicOnly), errSecParam);
}

TEST_F(KeychainTest, PermanentKeysAreStoredOnceAndComeBackAsReferences) {
    SecKeyRef publicKey, privateKey;
    ASSERT_EQ(SecKeyGeneratePair(permanentKey("keys.tag", "pair-private"), &publicKey, &privateKey), errSecSuccess);
    SecKeyRef other;
    EXPECT_EQ(SecKeyGeneratePair(permanentKey("keys.tag", "pair-private"), nullptr, &other), errSecDuplicateItem);
    EXPECT_FALSE(other);

    Query query = keyQuery("keys.tag", "pair-private");
    query.returnRef = true;
    query.returnAttributes = true;
    CopyResult result;
    ASSERT_EQ(SecItemCopyMatching(query, &result), errSecSuccess);
    const auto *found = std::get_if<Attributes>(&result);
    ASSERT_TRUE(found && found->valueRef);
    EXPECT_EQ(found->keySizeInBits, 256);
    EXPECT_EQ(found->tokenID, TokenID::secureEnclave);
    EXPECT_EQ(found->accessControl->protection, Accessibility::alwaysThisDeviceOnly);
    const auto sealed = SecKeyCreateEncryptedData(publicKey, SecKeyAlgorithm::eciesEncryptionCofactorX963SHA256AESGCM,
                                                  bytes("wrapped"));
    EXPECT_EQ(plain(SecKeyCreateDecryptedData(found->valueRef, SecKeyAlgorithm::eciesEncryptionCofactorX963SHA256AESGCM,
                                              *sealed)),
              bytes("wrapped"));

    Query publicClass = keyQuery("keys.tag", "pair-private");
    publicClass.keyClass = KeyClass::publicKey;
    EXPECT_EQ(SecItemCopyMatching(publicClass, nullptr), errSecItemNotFound);
    EXPECT_EQ(SecItemCopyMatching(keyQuery("other.tag", "pair-private"), nullptr), errSecItemNotFound);
}

TEST_F(KeychainTest, FileShowsNoValuesOrKeyBytesAndHasPrivateModes) {
    Attributes item = password("dump", "visible-account");
    item.valueData = secret("correct horse battery staple");
    ASSERT_EQ(SecItemAdd(item), errSecSuccess);
    SecKeyRef privateKey;
    ASSERT_EQ(SecKeyGeneratePair(permanentKey("dump.tag", "dump-private"), nullptr, &privateKey), errSecSuccess);
    const auto scalar = detail::privateScalar(*privateKey);
    ASSERT_TRUE(scalar);

    const std::string dump = host::testing::shellOutput("sqlite3 '" + databasePath().string() + "' .dump");
    ASSERT_NE(dump.find("visible-account"), std::string::npos) << "the sqlite3 CLI is needed";
    EXPECT_EQ(dump.find("horse"), std::string::npos);
    EXPECT_EQ(dump.find(hex(bytes("correct horse"))), std::string::npos);
    EXPECT_EQ(dump.find(hex(std::span(scalar->data(), scalar->size()))), std::string::npos);
    // Nor do the raw files (the database and its write-ahead log).
    const std::string scalarBytes(reinterpret_cast<const char *>(scalar->data()), scalar->size());
    for (const std::string suffix : {"", "-wal"}) {
        std::ifstream file(databasePath().string() + suffix, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(raw.find("horse"), std::string::npos) << suffix;
        EXPECT_EQ(raw.find(scalarBytes), std::string::npos) << suffix;
    }

    struct stat database {
    }, folder{};
    ASSERT_EQ(stat(databasePath().c_str(), &database), 0);
    ASSERT_EQ(stat(databasePath().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(database.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// A value stored, read back (alone and with the attributes) and sealed again by an update: no heap block
// handed back on the way still holds it.
TEST_F(KeychainTest, ValuesLeaveNoUnwipedCopyOnTheHeap) {
    static constexpr std::uint8_t value[] = "a stored value that no freed block may keep";
    const host::testing::FreedMemoryWatch watch(value);
    {
        Attributes item = password("wiped", "a");
        item.valueData = zt::SecretBytes::copyOf(value, sizeof value);
        ASSERT_EQ(SecItemAdd(item), errSecSuccess);
        for (const bool withAttributes : {false, true}) {
            Query query = search("wiped", "a");
            query.returnData = true;
            query.returnAttributes = withAttributes;
            CopyResult result;
            ASSERT_EQ(SecItemCopyMatching(query, &result), errSecSuccess);
        }
        Attributes change;
        change.accessible = Accessibility::whenUnlockedThisDeviceOnly;
        ASSERT_EQ(SecItemUpdate(search("wiped", "a"), change), errSecSuccess);
    }
    EXPECT_EQ(watch.sightings(), 0);
    { const Bytes copy(std::begin(value), std::end(value)); }
    EXPECT_EQ(watch.sightings(), 1) << "the watch sees a plain copy";
}

TEST_F(KeychainTest, SealedValuesOpenOnlyInTheirOwnRowUnchanged) {
    for (const char *account : {"moved-from", "moved-to", "flipped"}) {
        Attributes item = password("tamper", account);
        item.valueData = secret(std::string("value of ") + account);
        ASSERT_EQ(SecItemAdd(item), errSecSuccess);
    }
    tamper(
        "UPDATE generic_passwords SET value = (SELECT value FROM generic_passwords WHERE account = 'moved-from') "
        "WHERE account = 'moved-to'");
    flipStoredByte("flipped", 20);
    tamper("UPDATE generic_passwords SET value = substr(value, 1, 27) WHERE account = 'moved-from'");
    for (const char *account : {"moved-from", "moved-to", "flipped"}) {
        OSStatus status = 0;
        EXPECT_FALSE(read("tamper", account, &status)) << account;
        EXPECT_EQ(status, errSecDecode) << account;
    }

    ASSERT_EQ(SecKeyGeneratePair(permanentKey("tamper.tag", "a-private"), nullptr, nullptr), errSecSuccess);
    ASSERT_EQ(SecKeyGeneratePair(permanentKey("tamper.tag", "b-private"), nullptr, nullptr), errSecSuccess);
    tamper(
        "UPDATE keys SET private_key = (SELECT private_key FROM keys WHERE application_label = CAST('a-private' "
        "AS BLOB)) WHERE application_label = CAST('b-private' AS BLOB)");
    Query key = keyQuery("tamper.tag", "b-private");
    key.returnRef = true;
    EXPECT_EQ(SecItemCopyMatching(key, nullptr), errSecDecode);
}

QL_CHILD_BODY(KeychainWithUnusableSecret) {
    host::testing::useTestEnvironment();
    Attributes item;
    item.service = "s";
    item.account = "a";
    std::cout << SecItemAdd(item);
    return 0;
}

TEST_F(KeychainTest, UnusableInstallationSecretIsReported) {
    const std::filesystem::path root = host::testing::freshFolder("unusable-secret");
    ASSERT_TRUE(host::loadInstallationSecret(root / "Private"));
    chmod((root / "Private" / host::installationSecretFileName).c_str(), 0644);
    const auto child = host::testing::runChild("KeychainWithUnusableSecret", {{"QL_TEST_ROOT", root.string()}});
    EXPECT_EQ(child.output, std::to_string(errSecNotAvailable));
}

}  // namespace
}  // namespace keychain
