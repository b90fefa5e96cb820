// User identities in each impersonation mode.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "support/asuser.h"
#include "support/paths.h"
#include "support/users.h"
#include "syslog_capture.h"
#include "test_tree.h"
#include "child_process.h"

namespace fs = std::filesystem;

namespace {

// Runs body on a fresh thread (whose identity record starts from the real identity) in the given modes,
// then puts direct mode back.
template <typename Body>
void in_mode(int delayed, int hsm, int kb2, Body body) {
    support_set_impersonate(delayed, hsm, kb2);
    std::thread(body).join();
    support_set_impersonate(0, 0, 0);
}

std::string user_id() {
    char buffer[64] = "";
    DWORD length = sizeof buffer - 1;
    EXPECT_EQ(support_user_id(&length, buffer), 0u);
    return buffer;
}

uid_t owner_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

TEST(Users, ParsingOfUserNames) {
    struct Case {
        const char *user;
        DWORD result;
        uint32_t uid, gid;
    };
    const Case cases[] = {
        {"0.0", 0, 0, 0},
        {"1234.5678", 0, 1234, 5678},
        {"32766.1", 0, 32766, 1},
        {"root", 0, 0, 0},  // looked up in the user database
        {"32767.0", 0x80090010u, 0, 0},  // out of range: a login name, and no such user
        {"00.1", 0x80090010u, 0, 0},  // a zero must be written "0"
        {"1.2.3", 0x80090010u, 0, 0},
        {"abc", 0x80090010u, 0, 0},
        {".5", 0x80090010u, 0, 0},
    };
    in_mode(1, 0, 1, [&] {
        for (const Case &c : cases) {
            ASSERT_EQ(support_impersonate_user_by_uids(77, 77), 0u);
            EXPECT_EQ(support_impersonate_user(c.user), c.result) << c.user;
            uint32_t uid = 0, gid = 0;
            ASSERT_EQ(support_user_id_ex(nullptr, nullptr, &uid, &gid), 0u);
            if (c.result == 0) {
                EXPECT_EQ(uid, c.uid) << c.user;
                EXPECT_EQ(gid, c.gid) << c.user;
            } else {
                EXPECT_EQ(uid, 77u) << c.user;  // a failed call changes nothing
            }
        }
        EXPECT_EQ(support_impersonate_user(nullptr), 87u);
    });
}

TEST(Users, IdentifiersAndSizeRules) {
    in_mode(1, 0, 1, [] {
        ASSERT_EQ(support_impersonate_user("123.45"), 0u);
        char buffer[16] = "";
        DWORD length = 3;
        EXPECT_EQ(support_user_id(&length, buffer), NTE_NO_MEMORY);
        EXPECT_EQ(length, 6u);
        length = 3;
        EXPECT_EQ(support_user_id(&length, nullptr), 0u);
        EXPECT_EQ(length, 6u);
        length = 6;
        EXPECT_EQ(support_user_name(buffer, &length), 0u);
        EXPECT_STREQ(buffer, "123.45");
        EXPECT_EQ(support_user_id(nullptr, buffer), 87u);

        length = sizeof buffer - 1;
        EXPECT_EQ(support_user_dir(&length, buffer), 0u);
        EXPECT_STREQ(buffer, "123.45");

        ASSERT_EQ(support_impersonate_user("root"), 0u);
        EXPECT_EQ(user_id(), "root");
        uint32_t uid = 9;
        length = sizeof buffer - 1;
        EXPECT_EQ(support_user_id_ex(&length, buffer, &uid, nullptr), 0u);
        EXPECT_EQ(uid, 0u);
        EXPECT_STREQ(buffer, "root");
        EXPECT_EQ(support_user_id_ex(&length, buffer, nullptr, nullptr), 87u);
        EXPECT_EQ(support_user_id_ex(nullptr, buffer, &uid, nullptr), 87u);

        ASSERT_EQ(support_revert_to_self(), 0u);
        uint32_t gid = 9;
        EXPECT_EQ(support_user_id_ex(nullptr, nullptr, &uid, &gid), 0u);
        EXPECT_EQ(uid, getuid());
        EXPECT_EQ(gid, getgid());
    });
    // HSM mode names users and their directories by their ids.
    in_mode(1, 1, 1, [] {
        ASSERT_EQ(support_impersonate_user("root"), 0u);
        EXPECT_EQ(user_id(), "0.0");
        ASSERT_EQ(support_impersonate_user_by_uids(12, 34), 0u);
        char buffer[16] = "";
        DWORD length = sizeof buffer - 1;
        EXPECT_EQ(support_user_dir(&length, buffer), 0u);
        EXPECT_STREQ(buffer, "34.34");
        EXPECT_EQ(user_id(), "12.34");
    });
}

TEST(Users, DirectModeNeedsNoSwitchPerOperation) {
    EXPECT_EQ(support_thread_actualize_uids(), 0u);
    EXPECT_EQ(support_thread_deactualize_uids(), 0u);
    uint32_t uid = 9;
    EXPECT_EQ(support_user_id_ex(nullptr, nullptr, &uid, nullptr), 0u);
    EXPECT_EQ(uid, geteuid());
}

TEST(Users, DirectoryEnumeration) {
    const std::string dir = test_tree::fresh_directory("enum");
    fs::create_directory(dir + "/sub");
    std::ofstream(dir + "/file") << "x";
    TSupportDir_ *handle = nullptr;
    DWORD max_path = 0;
    ASSERT_EQ(support_opendir(dir.c_str(), &max_path, &handle), 0u);
    EXPECT_GE(max_path, 256u);
    std::map<std::string, int> kinds;
    std::string name(max_path, '\0');
    int kind = -1;
    DWORD rc;
    while ((rc = support_nextent(handle, name.data(), &kind)) == 0) kinds[name.c_str()] = kind;
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_closedir(handle), 0u);
    EXPECT_EQ(kinds, (std::map<std::string, int>{{".", 0}, {"..", 0}, {"sub", 2}, {"file", 1}}));

    EXPECT_EQ(support_opendir((dir + "/missing").c_str(), nullptr, &handle), 87u);
    EXPECT_EQ(support_opendir(nullptr, nullptr, &handle), 87u);
    EXPECT_EQ(support_nextent(nullptr, name.data(), &kind), 87u);
    EXPECT_EQ(support_closedir(nullptr), 0u);
}

TEST(Users, ChildActingForAnotherUserCreatesItsDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    const std::string users = csp_get_paths()->path[CSP_PATH_USERS];
    const int status = in_child([] {
        if (support_impersonate_user("1234.1234") != 0 || geteuid() != 1234 || getegid() != 1234) return 1;
        if (user_id() != "1234.1234") return 2;
        char path[1024];
        DWORD size = sizeof path - 1;
        if (support_path2dir("\\local\\stores\\", &size, path) != 0) return 3;
        if (support_impersonate_user("2345.2345") != 0 || geteuid() != 2345) return 4;  // from one user to another
        if (support_revert_to_self() != 0 || geteuid() != 0 || getegid() != 0) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(owner_of(users + "/1234.1234"), 1234u);
    EXPECT_EQ(owner_of(users + "/1234.1234/stores"), 1234u);
}

TEST(Users, DelayedModeSwitchesAroundEachOperationPerThread) {
    if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    const std::string users = csp_get_paths()->path[CSP_PATH_USERS];
    const int status = in_child([] {
        support_set_impersonate(1, 0, 0);
        int failures = 0;
        auto make = [&](const char *user, const char *logical) {
            std::thread([&] {
                char path[1024];
                DWORD size = sizeof path - 1;
                if (support_impersonate_user(user) != 0 || support_path2dir(logical, &size, path) != 0) ++failures;
                if (geteuid() != 0 && std::string(user) == "0.0") ++failures;
            }).join();
        };
        make("3456.3456", "\\local\\delayed\\");
        make("0.0", "\\global\\delayed_by_root\\");
        make("4567.4567", "\\local\\");
        return failures;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(owner_of(users + "/3456.3456/delayed"), 3456u);
    EXPECT_EQ(owner_of(users + "/delayed_by_root"), 0u);
    EXPECT_EQ(owner_of(users + "/4567.4567"), 4567u);
}

TEST(Users, FolderThatTheUserMayNotMakeFailsAndIsLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    const std::string users = csp_get_paths()->path[CSP_PATH_USERS];
    fs::create_directory(users + "/5678.5678");  // made by root, closed to the user
    chmod((users + "/5678.5678").c_str(), 0755);
    const int status = in_child([] {
        SyslogCapture log;
        if (support_impersonate_user("5678.5678") != 0) return 1;
        char path[1024];
        DWORD size = sizeof path - 1;
        if (support_path2dir("\\local\\refused", &size, path) != NTE_PROVIDER_DLL_FAIL) return 2;
        const auto lines = log.lines();
        if (lines.size() != 1 || lines[0].first != 39) return 3;
        const std::regex expected(R"(.* support_an_mkdir:53 p:\d+ t:0x\S+ mkdir\(.*/users/5678\.5678/refused, 0777\) )"
                                  R"(= -1 fail .*\(13\)$)");
        return std::regex_match(lines[0].second, expected) ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(users + "/5678.5678/refused"));
}

TEST(Users, FilesOpenAsTheThreadUser) {
    const std::string dir = csp_get_paths()->path[CSP_PATH_USERS];
    const std::string mine = dir + "/fopen-test.bin";
    std::ofstream(mine, std::ios::binary) << "abc";
    FILE *stream = support::support_an_fopen(mine.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    char read[4] = {};
    EXPECT_EQ(fread(read, 1, 3, stream), 3u);
    EXPECT_STREQ(read, "abc");
    fclose(stream);

    // A missing file: null, its errno kept, one debug line of the system log naming the call.
    {
        SyslogCapture log;
        const std::string missing = dir + "/no-such-file";
        EXPECT_EQ(support::support_an_fopen(missing.c_str(), "rb"), nullptr);
        EXPECT_EQ(errno, ENOENT);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, 39);  // LOG_AUTH | LOG_DEBUG
        const std::regex expected(R"(.* support_an_fopen:87 p:\d+ t:0x\S+ fopen\(".*/no-such-file", "rb"\) = 0x\S+ )"
                                  R"(fail .*\(2\)$)");
        EXPECT_TRUE(std::regex_match(lines[0].second, expected)) << lines[0].second;
    }

    // Acting for another user, a file closed to that user does not open.
    if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    chmod(mine.c_str(), 0600);
    const int status = in_child([&] {
        if (support_impersonate_user("6789.6789") != 0) return 1;
        if (support::support_an_fopen(mine.c_str(), "rb") != nullptr) return 2;
        return errno == EACCES ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    fs::remove(mine);
}
