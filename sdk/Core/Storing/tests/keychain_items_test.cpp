// The SDK's keychain items.
#include <storing/Keychain.h>

#include <extensions/Extensions.h>
#include <keychain/SecItem.h>
#include <logging/Logger.h>

#include <HostTesting.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace quillon::keychain_items_test {
namespace {

class KeychainItems : public ::testing::Test {
protected:
    void SetUp() override {
        host::testing::useTestEnvironment();
        Logger::setLevel(LogLevels::debug);
    }
    void TearDown() override { Logger::setLevel(LogLevels()); }

    std::vector<std::string> lines(oslog::LogType type) const {
        std::vector<std::string> found;
        for (const oslog::Record &record : capture.records())
            if (record.type == type && record.category == "Unmanaged" && record.subsystem == Logger::subsystem)
                found.push_back(record.message);
        return found;
    }

    static keychain::Query item(const std::string &service, const std::string &account) {
        keychain::Query query;
        query.service = service;
        query.account = account;
        return query;
    }

    static std::optional<keychain::Accessibility> accessibility(const std::string &service,
                                                                const std::string &account) {
        keychain::Query query = item(service, account);
        query.returnAttributes = true;
        keychain::CopyResult result;
        keychain::SecItemCopyMatching(query, &result);
        const auto *attributes = std::get_if<keychain::Attributes>(&result);
        return attributes ? attributes->accessible : std::nullopt;
    }

    static int rows(const std::string &service) {
        sqlite3 *db = nullptr;
        sqlite3_open((host::environment().privateFolder / keychain::databaseFileName).c_str(), &db);
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM generic_passwords WHERE service = ?", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, service.c_str(), -1, SQLITE_TRANSIENT);
        const int count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return count;
    }

    oslog::Capture capture;
};

TEST_F(KeychainItems, SavingTwiceUpdatesTheOneItem) {
    Keychain::shared().savePassword("items.twice", "acc", "one", true);
    Keychain::shared().savePassword("items.twice", "acc", "two", true);
    EXPECT_EQ(rows("items.twice"), 1);
    EXPECT_EQ(Keychain::shared().retrievePassword("items.twice", "acc"), "two");
    EXPECT_EQ(lines(oslog::LogType::defaultType),
              (std::vector<std::string>{
                  "Saving the item into the \"acc\" account", "The item has been successfully created and saved",
                  "Saving the item into the \"acc\" account", "The item has been successfully updated",
                  "Retrieving the item from the \"acc\" account", "The item has been successfully retrieved"}));
    EXPECT_TRUE(lines(oslog::LogType::error).empty());
}

TEST_F(KeychainItems, SavingWithoutThisDeviceOnlyKeepsTheAccessibility) {
    Keychain::shared().savePassword("items.access", "acc", "one", true);
    EXPECT_EQ(accessibility("items.access", "acc"), keychain::Accessibility::whenUnlockedThisDeviceOnly);
    Keychain::shared().savePassword("items.access", "acc", "two", false);
    EXPECT_EQ(accessibility("items.access", "acc"), keychain::Accessibility::whenUnlockedThisDeviceOnly);
    Keychain::shared().savePassword("items.access", "fresh", "one", false);
    EXPECT_EQ(accessibility("items.access", "fresh"), std::nullopt);
}

TEST_F(KeychainItems, InvalidUtf8ComesBackWithReplacementCharacters) {
    keychain::Attributes raw = item("items.utf8", "acc");
    raw.valueData = host::testing::secret(
        "a\xFF"
        "b");
    ASSERT_EQ(keychain::SecItemAdd(raw), 0);
    EXPECT_EQ(Keychain::shared().retrievePassword("items.utf8", "acc"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(KeychainItems, MissingItemGivesNothingAndLogsTheNotFoundStatus) {
    EXPECT_EQ(Keychain::shared().retrievePassword("items.never", "acc"), std::nullopt);
    EXPECT_EQ(lines(oslog::LogType::error),
              std::vector<std::string>{"Could not retrieve the item from the keychain. OSStatus: The specified item "
                                       "could not be found in the keychain."});
}

TEST_F(KeychainItems, NothingIsLoggedWithoutALevel) {
    Logger::setLevel(LogLevels());
    Keychain::shared().savePassword("items.quiet", "acc", "value", true);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace quillon::keychain_items_test
