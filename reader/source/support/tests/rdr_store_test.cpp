// Default passwords in the configuration store and the default reader.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winapi/errors.h>

#include "fake_modules.h"
#include "support/modules.h"
#include "support/paths.h"
#include "support/rdr.h"
#include "support/rdrlist.h"
#include "support/registry.h"
#include "test_tree.h"

namespace fs = std::filesystem;

namespace {

class StoredPasswords : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        support_registry_delete_section("\\local\\KeyDevices", nullptr);
        support_registry_delete_section("\\global\\KeyDevices", nullptr);
    }
    static bool section_exists(const std::string &path) { return support_registry_test_section(path.c_str()) == 0; }
    static std::string get(BOOL machine, const char *a, const char *b, const char *c, DWORD *status = nullptr) {
        char buffer[64] = {};
        uint64_t length = sizeof buffer - 1;
        const DWORD rc = rdr_passwd_default_get(nullptr, machine, a, b, c, &length, buffer);
        if (status) *status = rc;
        return rc == 0 ? std::string(buffer) : std::string();
    }
};

TEST_F(StoredPasswords, SectionPathTakesTheFirstNameAlwaysAndTheOthersWhenNotEmpty) {
    const struct {
        BOOL machine;
        const char *a, *b, *c;
        const char *path;
    } cases[] = {
        {FALSE, nullptr, nullptr, nullptr, "\\local\\KeyDevices\\passwords"},
        {FALSE, "", "", "", "\\local\\KeyDevices\\passwords\\"},
        {TRUE, "reader", "", "card", "\\global\\KeyDevices\\passwords\\reader\\card"},
        {FALSE, "reader", "card", "folder", "\\local\\KeyDevices\\passwords\\reader\\card\\folder"},
    };
    for (const auto &c : cases) {
        char *path = nullptr;
        ASSERT_EQ(rdr_passwd_default_malloc(c.machine, c.a, c.b, c.c, &path), 0u);
        EXPECT_STREQ(path, c.path);
        free(path);
    }
}

TEST_F(StoredPasswords, ReadingGivesThePasswordBackUnderTheStringConvention) {
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "reader", "card", nullptr, "s3cret-PIN"), 0u);
    ASSERT_EQ(rdr_passwd_default_set(nullptr, TRUE, "reader", "card", nullptr, "machine-PIN"), 0u);
    EXPECT_EQ(get(FALSE, "reader", "card", nullptr), "s3cret-PIN");
    EXPECT_EQ(get(TRUE, "reader", "card", ""), "machine-PIN");

    char buffer[8] = {};
    uint64_t length = 4;
    EXPECT_EQ(rdr_passwd_default_get(nullptr, FALSE, "reader", "card", nullptr, &length, buffer), 0u);
    EXPECT_EQ(length, 10u);
    EXPECT_STREQ(buffer, "s3cr");
    length = 0;
    EXPECT_EQ(rdr_passwd_default_get(nullptr, FALSE, "reader", "card", nullptr, &length, nullptr), 0u);
    EXPECT_EQ(length, 10u);

    // Setting again replaces; a null password is stored as empty.
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "reader", "card", nullptr, nullptr), 0u);
    DWORD status = 1;
    EXPECT_EQ(get(FALSE, "reader", "card", nullptr, &status), "");
    EXPECT_EQ(status, 0u);

    EXPECT_EQ(rdr_passwd_default_clear(nullptr, FALSE, "reader", "card", nullptr), 0u);
    get(FALSE, "reader", "card", nullptr, &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(rdr_passwd_default_clear(nullptr, FALSE, "reader", "card", nullptr), 0u);
}

TEST_F(StoredPasswords, NoFileOfTheWorkingTreeHoldsThePasswordInTheClear) {
    const std::string password = "Pa55-word-in-the-clear";
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "r", nullptr, nullptr, password.c_str()), 0u);
    ASSERT_EQ(rdr_passwd_default_set(nullptr, TRUE, "r", nullptr, nullptr, password.c_str()), 0u);
    ASSERT_EQ(get(FALSE, "r", nullptr, nullptr), password);

    size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(test_tree::base())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(password), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0u);

    const std::string key = std::string(csp_get_paths()->path[CSP_PATH_ETC]) + "/stored_passwords.key";
    struct stat status {};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 32);
}

TEST_F(StoredPasswords, AValueMovedToAnotherSectionOrAlteredDoesNotOpen) {
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "a", nullptr, nullptr, "first"), 0u);
    char sealed[512] = {};
    DWORD length = sizeof sealed - 1;
    ASSERT_EQ(support_registry_get_string("\\local\\KeyDevices\\passwords\\a\\passwd", &length, sealed), 0u);
    ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\passwords\\b\\passwd", sealed), 0u);
    DWORD status = 0;
    get(FALSE, "b", nullptr, nullptr, &status);
    EXPECT_EQ(status, ERROR_FILE_INVALID);

    sealed[length - 3] = sealed[length - 3] == 'A' ? 'B' : 'A';
    ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\passwords\\a\\passwd", sealed), 0u);
    get(FALSE, "a", nullptr, nullptr, &status);
    EXPECT_EQ(status, ERROR_FILE_INVALID);

    ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\passwords\\a\\passwd", "plain"), 0u);
    get(FALSE, "a", nullptr, nullptr, &status);
    EXPECT_EQ(status, ERROR_FILE_INVALID);
}

// A new password that cannot be sealed (the installation's key file is damaged) leaves the old one.
TEST_F(StoredPasswords, AFailedSealKeepsTheOldPassword) {
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "r", nullptr, nullptr, "old-PIN"), 0u);
    const std::string key = std::string(csp_get_paths()->path[CSP_PATH_ETC]) + "/stored_passwords.key";
    const std::string saved = key + ".saved";
    ASSERT_EQ(rename(key.c_str(), saved.c_str()), 0);
    std::ofstream(key, std::ios::binary) << "short";
    EXPECT_EQ(rdr_passwd_default_set(nullptr, FALSE, "r", nullptr, nullptr, "new-PIN"), NTE_PROVIDER_DLL_FAIL);
    ASSERT_EQ(rename(saved.c_str(), key.c_str()), 0);
    EXPECT_EQ(get(FALSE, "r", nullptr, nullptr), "old-PIN");
}

TEST_F(StoredPasswords, ClearingAllPrunesOnlySubtreesThatHoldPasswords) {
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "a", "b", nullptr, "1"), 0u);
    ASSERT_EQ(support_registry_put_section("\\local\\KeyDevices\\passwords\\a\\f"), 0u);
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "c", nullptr, nullptr, "2"), 0u);
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "g", "h", "i", "3"), 0u);
    ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\passwords\\d\\e\\note", "kept"), 0u);
    ASSERT_EQ(rdr_passwd_default_set(nullptr, TRUE, "a", nullptr, nullptr, "machine"), 0u);

    ASSERT_EQ(rdr_passwd_default_clear_all(FALSE), 0u);
    for (const char *gone : {"a", "c", "g"})
        EXPECT_FALSE(section_exists(std::string("\\local\\KeyDevices\\passwords\\") + gone)) << gone;
    EXPECT_TRUE(section_exists("\\local\\KeyDevices\\passwords\\d\\e"));
    EXPECT_EQ(get(TRUE, "a", nullptr, nullptr), "machine");

    // A root that holds nothing, or does not exist, is no error.
    EXPECT_EQ(rdr_passwd_default_clear_all(FALSE), 0u);
    clear();
    EXPECT_EQ(rdr_passwd_default_clear_all(TRUE), 0u);

    DWORD found = 7;
    ASSERT_EQ(rdr_passwd_default_set(nullptr, FALSE, "x", nullptr, nullptr, "4"), 0u);
    EXPECT_EQ(rdr_delete_section_with_param("\\local\\KeyDevices\\passwords\\x", &found), 0u);
    EXPECT_EQ(found, 1u);  // the section itself holds one: nothing is deleted
    EXPECT_EQ(get(FALSE, "x", nullptr, nullptr), "4");
}

// ---- The default reader, over readers registered from the configuration ----

class DefaultReader : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::register_getters();
        clear();
        ASSERT_EQ(support_registry_put_string("\\config\\apppath\\builtin", "/nonexistent/libbuiltin.so"), 0u);
        ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyDevices\\FAKE\\DLL", "builtin"), 0u);
        ASSERT_EQ(support_registry_put_section("\\CONFIG\\KeyDevices\\FAKE\\Default"), 0u);
        ASSERT_EQ(support_registry_put_section("\\CONFIG\\KeyDevices\\FAKE\\COM2"), 0u);
        ASSERT_EQ(rdr_register_start(&list_), 0u);
        ASSERT_EQ(supsys_register_all(list_), 0u);
    }
    void TearDown() override {
        supsys_unregister_all(list_, 1);
        clear();
    }
    static void clear() {
        for (const char *key :
             {"\\CONFIG\\KeyDevices", "\\CONFIG\\KeyCarriers", "\\config\\apppath", "\\local\\KeyDevices"})
            support_registry_delete_section(key, nullptr);
    }
    // The connect string of the default reader ("" for none), or the status.
    std::string default_connect() {
        TSupSysContext_ *instance = nullptr;
        const DWORD status = rdr_context_default_get(list_, &instance);
        if (status != 0) return "error " + std::to_string(status);
        std::string connect = instance->connect ? instance->connect : "";
        supsys_context_free(instance);
        return connect;
    }

    TSupSysList_ *list_ = nullptr;
};

TEST_F(DefaultReader, NamedReaderElseTheFirstRegistered) {
    EXPECT_EQ(default_connect(), "COM2");  // nothing configured: the first of the list

    ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyDevices\\default", "fake"), 0u);
    EXPECT_EQ(default_connect(), "");

    ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\default", "FAKE_COM9"), 0u);
    EXPECT_EQ(default_connect(), "");  // no longer registered: the next value

    ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyDevices\\default", "OTHER_COM1"), 0u);
    EXPECT_EQ(default_connect(), "COM2");

    ASSERT_EQ(support_registry_put_long("\\local\\KeyDevices\\default", 5), 0u);  // not a string
    ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyDevices\\default", "fake"), 0u);
    EXPECT_EQ(default_connect(), "");
}

TEST_F(DefaultReader, SettingWritesTheInternalName) {
    ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyDevices\\default", "fake"), 0u);
    TSupSysContext_ *com2 = nullptr;
    ASSERT_EQ(supsys_parse_internal_name(list_, "fake_com2", &com2), 0u);
    ASSERT_EQ(rdr_context_default_set(com2), 0u);
    supsys_context_free(com2);
    char name[32] = {};
    DWORD length = sizeof name - 1;
    ASSERT_EQ(support_registry_get_string("\\local\\KeyDevices\\default", &length, name), 0u);
    EXPECT_STREQ(name, "FAKE_COM2");
    EXPECT_EQ(default_connect(), "COM2");
}

TEST_F(DefaultReader, AnEmptyListHasNoDefault) {
    TSupSysList_ *empty = nullptr;
    ASSERT_EQ(rdr_media_register_start(&empty), 0u);
    TSupSysContext_ *instance = nullptr;
    EXPECT_EQ(rdr_context_default_get(empty, &instance), NTE_PROVIDER_DLL_FAIL);
    supsys_unregister_all(empty, 1);
}

}  // namespace
