// The user store over a real SQLite file: records as the CLI sees them, nothing unsealed in the file,
// the update rules, re-wrapping under a new PIN, and what a failed, locked, damaged or older file does.
#include <storing/CoreDataManager.h>
#include <storing/StorageManager.h>

#include <extensions/Extensions.h>
#include <logging/Logger.h>
#include <models/Access.h>
#include <quillon/StoreError.h>
#include <quillon/VessaError.h>
#include <security/Cryptor.h>
#include <security/FixedKeyPassword.h>
#include <security/HandlesManager.h>
#include <security/SecureEnclave.h>

#include <DeviceTesting.h>
#include <HostTesting.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace quillon::storage_test {
namespace {

using host::testing::runChild;
using host::testing::shellOutput;
using testing::RecordingBridge;

const std::string kPin = "271828";

Data randomBytes(std::size_t length) {
    Data out(length);
    RAND_bytes(out.data(), static_cast<int>(out.size()));
    return out;
}

std::string uniqueId() { return host::testing::hex(randomBytes(8)); }

bool contains(const Data &haystack, std::span<const std::uint8_t> needle) {
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Data fileBytes(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return Data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The bytes of a file this process holds open as a database, read by another process: closing a descriptor
// of the file here would drop the connection's locks on it.
Data liveFileBytes(const std::filesystem::path &path) {
    return host::testing::fromHex(shellOutput("od -An -v -tx1 '" + path.string() + "' 2>/dev/null | tr -d ' \\n'"));
}

void writeFile(const std::filesystem::path &path, const Data &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a script through SQLite's own CLI and gives what it printed (errors included).
std::string cli(const std::filesystem::path &database, const std::string &script) {
    const std::filesystem::path file = host::testing::testRoot() / ("cli-" + uniqueId() + ".sql");
    std::ofstream(file) << script << "\n";
    return shellOutput("sqlite3 -batch '" + database.string() + "' < '" + file.string() + "' 2>&1");
}

const std::string kVersionOneSchema =
    "CREATE TABLE UserEntity (name TEXT, storageId TEXT NOT NULL, externalId TEXT, alias TEXT, vessaUserId TEXT NOT "
    "NULL, QuillonKeyId TEXT NOT NULL, serviceURL TEXT NOT NULL, codeExpirationInterval REAL NOT NULL, keyFlags "
    "INTEGER NOT NULL, notBefore REAL NOT NULL, notAfter REAL NOT NULL, state TEXT NOT NULL, profile TEXT, "
    "verification TEXT NOT NULL, confirmKey BLOB NOT NULL, authKey BLOB NOT NULL) STRICT; "
    "CREATE UNIQUE INDEX UserEntityStorageId ON UserEntity (storageId); PRAGMA user_version = 1;";

// A row planted by the CLI, with stand-in key blobs.
std::string plantedRow(const std::string &storageId, const std::string &verification = "none",
                       const std::string &keyFlags = "0") {
    return "INSERT INTO UserEntity VALUES ('planted', '" + storageId +
           "', NULL, NULL, 'uid', 'kid', 'https://vessa.test', 60.0, " + keyFlags + ", 1.0, 2.0, 'Active', NULL, '" +
           verification + "', x'00', x'00');";
}

VessaUser storedUser(const std::string &storageId, VessaDevice::State state = VessaDevice::State::active) {
    return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "uid", "kid", 0, 0,
                                    *URL::make("https://vessa.test"), {}, VessaUser::Keys::stored(), state, 180,
                                    std::nullopt, VessaUser::VerificationType::notRequired, storageId);
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::testing::useTestEnvironment();
        SecureEnclave::local().createLocalKeyPairIfNeeded();
    }
    void TearDown() override {
        Logger::setLevel(LogLevels());
        Cryptor::freeHandles(owned_);
    }

    // A registered user whose two keys hold fresh random values.
    VessaUser activatedUser(KeyFlags userFlags = KeyFlags(1), KeyFlags keyFlags = KeyFlags(0x260),
                            double interval = 60) {
        authValue_ = randomBytes(32);
        confirmValue_ = randomBytes(32);
        auth_ = testing::engineKeyOfValue(authValue_, keyFlags);
        confirm_ = testing::engineKeyOfValue(confirmValue_, keyFlags);
        return detail::UserAccess::make("ext-1", "alias-1", std::nullopt, "uid-1", "kid-" + uniqueId(), 1700000000.5,
                                        1800000000.25, *URL::make("https://vessa.test/service"), userFlags,
                                        VessaUser::Keys::activated(auth_, confirm_), VessaDevice::State::active,
                                        interval, "profile-1", VessaUser::VerificationType::notRequired, uniqueId());
    }
    std::string column(const VessaUser &user, const std::string &expression) {
        return cli(CoreDataManager::storeURL(), "SELECT " + expression + " FROM UserEntity WHERE storageId = '" +
                                                    detail::UserAccess::storageId(user) + "';");
    }
    // The keys of a failed store stay with the test.
    void keep() { owned_.insert(owned_.end(), {auth_, confirm_}); }

    RecordingBridge bridge_;
    Data authValue_, confirmValue_;
    KeyDataHandle auth_, confirm_;
    std::vector<KeyDataHandle> owned_;
};

TEST_F(StorageTest, StoredUserListsBackAndTheRowHoldsWhatWasGiven) {
    const VessaUser user = activatedUser(KeyFlags(-5), KeyFlags(0x260), 60);
    const VessaUser stored = StorageManager::store(user, "Анна", kPin);

    EXPECT_EQ(stored.codeExpirationInterval(), 180);
    EXPECT_EQ(stored.keyFlags(), KeyFlags(0x260));
    EXPECT_EQ(stored.name(), "Анна");
    EXPECT_EQ(stored.alias(), "alias-1");
    EXPECT_EQ(detail::UserAccess::keys(stored), VessaUser::Keys::stored());
    EXPECT_EQ(detail::UserAccess::storageId(stored), detail::UserAccess::storageId(user));
    EXPECT_EQ(bridge_.released(), (std::vector<std::int64_t>{auth_.handle, confirm_.handle}));

    const std::vector<VessaUser> listed = StorageManager::users();
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const VessaUser &u) {
        return detail::UserAccess::storageId(u) == detail::UserAccess::storageId(user);
    });
    ASSERT_NE(found, listed.end());
    // The record keeps the given interval and flags, so the listed user differs from the returned one there.
    EXPECT_EQ(found->codeExpirationInterval(), 60);
    EXPECT_EQ(found->keyFlags(), KeyFlags(-5));
    EXPECT_EQ(found->name(), stored.name());
    EXPECT_EQ(found->notBefore(), 1700000000.5);

    EXPECT_EQ(column(user,
                     "name, state, verification, serviceURL, keyFlags, codeExpirationInterval, "
                     "length(confirmKey), length(authKey), typeof(profile)"),
              "Анна|Active|none|https://vessa.test/service|-5|60.0|162|162|text\n");

    bridge_.clear();
    EXPECT_THROW(StorageManager::store(user, "again", kPin), VessaError);
    try {
        StorageManager::store(user, "again", kPin);
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::userExists);
    }
    EXPECT_TRUE(bridge_.calls().empty());
    EXPECT_EQ(column(user, "name"), "Анна\n");

    const VessaUser notActivated = storedUser(uniqueId());
    try {
        StorageManager::store(notActivated, "n", kPin);
        ADD_FAILURE();
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::userIsNotActivated);
    }
}

TEST_F(StorageTest, NothingUnsealedReachesTheFileAndADeleteLeavesNoBlobBehind) {
    const std::optional<SecretText> fixed = fixedKeyPassword();
    ASSERT_TRUE(fixed);
    const VessaUser user = activatedUser();
    StorageManager::store(user, "sealed", kPin);
    const std::filesystem::path path = CoreDataManager::storeURL();
    const Data confirmBlob = host::testing::fromHex(column(user, "lower(hex(confirmKey))").substr(0, 324));
    const Data authBlob = host::testing::fromHex(column(user, "lower(hex(authKey))").substr(0, 324));
    ASSERT_EQ(confirmBlob.size(), 162u);

    const std::string dump = cli(path, ".dump");
    Data everything(dump.begin(), dump.end());
    for (const char *suffix : {"", "-wal"}) {
        const Data bytes = liveFileBytes(path.string() + suffix);
        everything.insert(everything.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(contains(everything, confirmBlob));
    for (const std::string &text : {kPin, fixed->value()}) EXPECT_FALSE(contains(everything, utf8Data(text))) << text;
    for (const Data &value : {authValue_, confirmValue_}) EXPECT_FALSE(contains(everything, value));
    ASSERT_EQ(bridge_.exports().size(), 2u);
    for (const Data &exported : bridge_.exports()) EXPECT_FALSE(contains(everything, exported));

    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    StorageManager::delete_(user);
    StorageManager::delete_(storedUser(uniqueId()));  // never stored: no error
    EXPECT_EQ(cli(path, "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
    for (const char *suffix : {"", "-wal"}) {
        const Data bytes = liveFileBytes(path.string() + suffix);
        EXPECT_FALSE(contains(bytes, confirmBlob)) << suffix;
        EXPECT_FALSE(contains(bytes, authBlob)) << suffix;
    }
}

struct VerificationRow {
    VessaDevice::State state;
    std::optional<bool> nonceRequired;
    const char *written;
};

TEST_F(StorageTest, UpdateFromTheServiceWritesTheVerificationRule) {
    using S = VessaDevice::State;
    const VerificationRow rows[] = {
        {S::notVerified, std::nullopt, "none"},
        {S::notVerified, false, "required"},
        {S::notVerified, true, "qrRequired"},
        {S::active, std::nullopt, "none"},
        {S::active, false, "none"},
        {S::active, true, "none"},
        {S::approveRequired, true, "none"},
        {S::created, false, "none"},
    };
    const VessaUser user = activatedUser();
    StorageManager::store(user, "u", kPin);
    for (const VerificationRow &row : rows) {
        VessaDevice device;
        device.vessaUserId = "uid-2";
        device.state = row.state;
        device.nonceRequired = row.nonceRequired;
        device.profile = row.nonceRequired ? std::optional<std::string>("p") : std::nullopt;
        const VessaUser updated = StorageManager::update(user, device);
        EXPECT_EQ(column(user, "verification || '|' || state || '|' || ifnull(profile, 'NULL')"),
                  std::string(row.written) + "|" + std::string(rawValue(row.state)) + "|" +
                      (row.nonceRequired ? "p" : "NULL") + "\n");
        EXPECT_EQ(updated.vessaUserId(), "uid-2");
        EXPECT_EQ(updated.state(), row.state);
    }
    EXPECT_EQ(StorageManager::updateState(user, S::expired).state(), S::expired);
    StorageManager::rename(user, "new name");
    EXPECT_EQ(column(user, "name"), "new name\n");

    const VessaUser missing = storedUser(uniqueId());
    for (const auto &operation : std::vector<std::function<void()>>{
             [&] { StorageManager::updateState(missing, S::active); },
             [&] { StorageManager::update(missing, VessaDevice{}); },
             [&] { StorageManager::rename(missing, "x"); },
             [&] { StorageManager::changePassword(missing, "000000"); },
         }) {
        try {
            operation();
            ADD_FAILURE();
        } catch (const VessaError &error) {
            EXPECT_EQ(error.kind(), VessaError::Case::userDoesNotExist);
        }
    }
}

TEST_F(StorageTest, RowsThatDoNotMapAreSkippedAndFlagsReadBackWhole) {
    const std::string bad = uniqueId(), negative = uniqueId(), wide = uniqueId(), badUrl = uniqueId();
    StorageManager::users();  // makes the file
    ASSERT_EQ(cli(CoreDataManager::storeURL(),
                  plantedRow(bad, "Required") + plantedRow(negative, "none", "-2147483648") +
                      plantedRow(wide, "qrRequired", "4294967296") + "INSERT INTO UserEntity SELECT name, '" + badUrl +
                      "', externalId, alias, vessaUserId, QuillonKeyId, 'not a url', "
                      "codeExpirationInterval, keyFlags, notBefore, notAfter, state, "
                      "profile, verification, confirmKey, authKey FROM UserEntity "
                      "WHERE storageId = '" +
                      negative + "';"),
              "");
    std::map<std::string, VessaUser> listed;
    for (const VessaUser &user : StorageManager::users()) listed.emplace(detail::UserAccess::storageId(user), user);
    EXPECT_FALSE(listed.contains(bad));
    EXPECT_FALSE(listed.contains(badUrl));
    ASSERT_TRUE(listed.contains(negative) && listed.contains(wide));
    EXPECT_EQ(listed.at(negative).keyFlags().rawValue, -2147483648LL);
    EXPECT_EQ(listed.at(wide).keyFlags().rawValue, 4294967296LL);
    EXPECT_EQ(listed.at(wide).verification(), VessaUser::VerificationType::qrRequired);

    for (const std::string &id : {bad, badUrl}) {
        try {
            StorageManager::updateState(storedUser(id), VessaDevice::State::active);
            ADD_FAILURE();
        } catch (const VessaError &error) {
            EXPECT_EQ(error.kind(), VessaError::Case::internalError);
        }
    }
    EXPECT_TRUE(StorageManager::entity(storedUser(bad)).has_value());
}

TEST_F(StorageTest, ChangingThePinRewrapsOnlyTheConfirmationKey) {
    const VessaUser user = activatedUser();
    const VessaUser stored = StorageManager::store(user, "u", kPin);
    const std::string confirmBefore = column(user, "hex(confirmKey)"), authBefore = column(user, "hex(authKey)");

    // No cached handle: nothing changes.
    try {
        StorageManager::changePassword(stored, "314159");
        ADD_FAILURE();
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::handleInvalid);
    }
    EXPECT_EQ(column(user, "hex(confirmKey)"), confirmBefore);

    const std::string &kid = user.QuillonKeyId();
    HandlesManager::main().add(Cryptor::decrypt(StorageManager::entity(stored)->confirmKey, kid, kPin),
                               HandlesManager::HandleType::hmac, stored);
    EXPECT_TRUE(stored.isReadyToSign());
    StorageManager::changePassword(stored, "314159");
    EXPECT_FALSE(stored.isReadyToSign());
    EXPECT_NE(column(user, "hex(confirmKey)"), confirmBefore);
    EXPECT_EQ(column(user, "hex(authKey)"), authBefore);

    const UserEntity entity = *StorageManager::entity(stored);
    const KeyDataHandle unlocked = Cryptor::decrypt(entity.confirmKey, kid, "314159");
    owned_.push_back(unlocked);
    const Data data = randomBytes(40);
    EXPECT_EQ(Cryptor::calculateHMAC(data, unlocked), testing::hmacStreebog256(confirmValue_, data));
    try {
        owned_.push_back(Cryptor::decrypt(entity.confirmKey, kid, kPin));
        ADD_FAILURE();
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::wrongPassword);
    }
}

TEST_F(StorageTest, AFailedWrappingLeavesNoRowAndTheKeysWithTheCaller) {
    const VessaUser user = activatedUser();
    keep();
    bridge_.fail("exportKey", 2);
    try {
        StorageManager::store(user, "u", kPin);
        ADD_FAILURE();
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::encryptionError);
    }
    EXPECT_TRUE(bridge_.released().empty());
    EXPECT_FALSE(StorageManager::entity(user));
    EXPECT_EQ(column(user, "count(*)"), "0\n");
}

TEST_F(StorageTest, AWriterHeldPastTheTimeoutMakesStoreFailAndARetrySucceed) {
    StorageManager::users();
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(CoreDataManager::storeURL().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const VessaUser user = activatedUser();
    try {
        StorageManager::store(user, "u", kPin);
        ADD_FAILURE();
    } catch (const StoreError &error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_BUSY);
    }
    EXPECT_TRUE(bridge_.released().empty());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_FALSE(StorageManager::entity(user));
    StorageManager::store(user, "u", kPin);
    EXPECT_TRUE(StorageManager::entity(user));
}

// In a tree of its own: list the users, then try to store one; print the count and the store's error code.
QL_CHILD_BODY(ListAndStore) {
    host::testing::useTestEnvironment();
    const std::size_t count = StorageManager::users().size();
    int code = 0;
    try {
        const KeyDataHandle key = testing::engineKeyOfValue(Data(32, 7));
        StorageManager::store(
            detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "u", "k", 0, 0,
                                     *URL::make("https://vessa.test"), {}, VessaUser::Keys::activated(key, key),
                                     VessaDevice::State::active, 180, std::nullopt,
                                     VessaUser::VerificationType::notRequired, "child-" + uniqueId()),
            "c", kPin);
    } catch (const StoreError &error) {
        code = error.code();
    } catch (...) {
        code = -1;
    }
    std::printf("%zu %d", count, code);
    return 0;
}

std::filesystem::path documentsOf(const std::filesystem::path &root) {
    std::filesystem::create_directories(root / "Documents");
    return root / "Documents" / "QuillonStorage.sqlite";
}

TEST_F(StorageTest, ADamagedOrLinkedFileIsRefusedAndNeverRewritten) {
    const std::filesystem::path good = host::testing::freshFolder("good");
    const std::filesystem::path goodFile = documentsOf(good);
    ASSERT_EQ(cli(goodFile, "PRAGMA journal_mode = WAL;" + kVersionOneSchema + plantedRow("a") + plantedRow("b") +
                                "INSERT INTO UserEntity SELECT * FROM UserEntity WHERE 0;"),
              "wal\n");
    // Enough rows to span several pages, so that a cut falls inside the table.
    std::string many;
    for (int i = 0; i < 300; ++i) many += plantedRow("row-" + std::to_string(i));
    ASSERT_EQ(cli(goodFile, "BEGIN;" + many + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
    const Data goodBytes = fileBytes(goodFile);
    ASSERT_GT(goodBytes.size(), 3 * 4096u);

    const Data random = randomBytes(8192);
    const Data cut(goodBytes.begin(), goodBytes.begin() + static_cast<std::ptrdiff_t>(goodBytes.size() / 2 + 100));
    for (const Data &damaged : {random, cut}) {
        const std::filesystem::path root = host::testing::freshFolder("damaged");
        const std::filesystem::path file = documentsOf(root);
        writeFile(file, damaged);
        const auto child = runChild("ListAndStore", {{"QL_TEST_ROOT", root.string()}});
        ASSERT_EQ(child.exitCode, 0);
        const int code = std::stoi(child.output.substr(child.output.find(' ') + 1));
        EXPECT_EQ(child.output.substr(0, 2), "0 ") << child.output;
        EXPECT_TRUE((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB) << child.output;
        EXPECT_EQ(fileBytes(file), damaged);

        writeFile(file, goodBytes);
        const auto again = runChild("ListAndStore", {{"QL_TEST_ROOT", root.string()}});
        EXPECT_EQ(again.output.substr(0, 4), "302 ") << again.output;
    }

    const std::filesystem::path linked = host::testing::freshFolder("linked");
    const std::filesystem::path target = linked / "target";
    writeFile(target, Data{'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(target, documentsOf(linked));
    const auto child = runChild("ListAndStore", {{"QL_TEST_ROOT", linked.string()}});
    EXPECT_EQ(child.output, "0 " + std::to_string(SQLITE_CANTOPEN));
    EXPECT_EQ(fileBytes(target), (Data{'k', 'e', 'e', 'p'}));
}

// Opens the store under one more migration step (a column) and prints the users' count.
QL_CHILD_BODY(OpenWithAStepMore) {
    host::testing::useTestEnvironment();
    CoreDataManager::migrationSteps().push_back("ALTER TABLE UserEntity ADD COLUMN extra TEXT;");
    try {
        const VessaUser probe = storedUser("a");
        if (!StorageManager::entity(probe)) return 2;
        std::printf("%zu", StorageManager::users().size());
    } catch (...) {
        return 1;
    }
    return 0;
}

TEST_F(StorageTest, AnOlderFileTakesTheNewStepOnceAndKeepsItsRows) {
    for (int processes : {1, 2}) {
        const std::filesystem::path root = host::testing::freshFolder("migrate");
        const std::filesystem::path file = documentsOf(root);
        ASSERT_EQ(cli(file, kVersionOneSchema + plantedRow("a") + plantedRow("b")), "");
        std::vector<std::pair<int, int>> started;
        for (int i = 0; i < processes; ++i) {
            int output = -1;
            started.emplace_back(
                host::testing::startChild("OpenWithAStepMore", {{"QL_TEST_ROOT", root.string()}}, output), output);
        }
        for (const auto &[pid, output] : started) {
            const auto result = host::testing::waitChild(pid, output);
            EXPECT_EQ(result.exitCode, 0);
            EXPECT_EQ(result.output, "2");
        }
        EXPECT_EQ(cli(file, "PRAGMA user_version; SELECT count(*) FROM pragma_table_info('UserEntity');"), "2\n17\n");
    }
}

}  // namespace
}  // namespace quillon::storage_test
