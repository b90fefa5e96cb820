// Logical paths translated into folders, for the user and the machine.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "support/paths.h"
#include "support/snapshot.h"
#include "support/users.h"

namespace fs = std::filesystem;

namespace {

// The cases act for the user 501.501 without switching identities (the second mode keeps the ids
// per thread but puts none in force), so they run as any user.
template <typename Body>
void as_user_501(Body body) {
    support_set_impersonate(1, 0, 1);
    std::thread([&] {
        ASSERT_EQ(support_impersonate_user("501.501"), 0u);
        body();
    }).join();
    support_set_impersonate(0, 0, 0);
}

std::string users() { return std::string(csp_get_paths()->path[CSP_PATH_USERS]) + "/"; }
std::string keys() { return std::string(csp_get_paths()->path[CSP_PATH_KEYS]) + "/"; }

mode_t mode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string resolve(const char *logical, DWORD *rc = nullptr) {
    char out[1024] = "";
    DWORD size = sizeof out - 1;
    const DWORD result = support_path2dir(logical, &size, out);
    if (rc) *rc = result;
    return result == 0 ? std::string(out, size) : std::string();
}

}  // namespace

TEST(Path2Dir, SizeQueryCreatesNothing) {
    as_user_501([] {
        DWORD size = 0;
        char out[8];
        EXPECT_EQ(support_path2dir("\\LOCAL", &size, out), 0u);
        EXPECT_EQ(size, (users() + "501.501").size());
        size = 77;
        EXPECT_EQ(support_path2dir("\\local\\deeper\\still", &size, nullptr), 0u);
        EXPECT_EQ(size, (users() + "501.501\\deeper\\still").size());
        EXPECT_FALSE(fs::exists(users() + "501.501/deeper"));
    });
}

TEST(Path2Dir, ResolvesRootsAndCreatesFolders) {
    as_user_501([] {
        struct Case {
            const char *logical;
            std::string directory;
        };
        const Case cases[] = {
            {"\\local\\stores\\", users() + "501.501/stores"},
            {"\\global\\stores\\", users() + "/stores"},
            {"\\GLOBAL", users()},
            {"\\Config\\apppath", users() + "/apppath"},
            {"\\PROTECTED_LOCAL\\cont\\one", keys() + "501.501/cont/one"},
            {"\\protected_global\\shared", keys() + "/shared"},
            {"\\PROTECTED_FKC_LOCAL\\fkc", keys() + "501.501/fkc"},
            {"\\PROTECTED_FKC_GLOBAL", keys()},
        };
        for (const Case &c : cases) {
            DWORD rc = 1;
            EXPECT_EQ(resolve(c.logical, &rc), c.directory) << c.logical;
            EXPECT_EQ(rc, 0u) << c.logical;
            EXPECT_TRUE(fs::is_directory(c.directory)) << c.logical;
        }
        EXPECT_EQ(mode_of(users() + "501.501/stores"), 0755u);
        EXPECT_EQ(mode_of(keys() + "501.501/cont"), 0755u);
    });
}

TEST(Path2Dir, ErrorsAndSizeLimits) {
    as_user_501([] {
        DWORD rc = 0;
        resolve("\\LOCALX", &rc);
        EXPECT_EQ(rc, NTE_PROVIDER_DLL_FAIL);
        resolve("\\OTHER", &rc);
        EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
        EXPECT_EQ(support_path2dir(nullptr, nullptr, nullptr), 87u);

        const std::string expected = users() + "501.501/sized";
        fs::remove_all(expected);
        char out[1024];
        DWORD size = static_cast<DWORD>(expected.size());
        EXPECT_EQ(support_path2dir("\\local\\sized", &size, out), 87u);
        EXPECT_FALSE(fs::exists(expected));
        size = static_cast<DWORD>(expected.size()) + 1;
        EXPECT_EQ(support_path2dir("\\local\\sized", &size, out), 0u);
        EXPECT_EQ(size, expected.size());
        EXPECT_EQ(std::string(out), expected);

        std::ofstream(users() + "501.501/a_file") << "x";
        resolve("\\local\\a_file\\below", &rc);
        EXPECT_EQ(rc, NTE_PROVIDER_DLL_FAIL);
    });
}

TEST(Path2Dir, ExistingFoldersKeepTheirMode) {
    as_user_501([] {
        const std::string kept = resolve("\\local\\kept");
        ASSERT_FALSE(kept.empty());
        chmod(kept.c_str(), 0700);
        EXPECT_EQ(resolve("\\local\\kept\\"), kept);
        EXPECT_EQ(mode_of(kept), 0700u);
    });
}

// One operation walks a folder once; the next walks it again, so a folder removed meanwhile is made anew.
TEST(Path2Dir, TheNextOperationMakesARemovedFolderAgain) {
    as_user_501([] {
        const std::string folder = users() + "501.501/walked/once";
        for (int operation = 0; operation < 2; ++operation) {
            const support::OperationSnapshot snapshot;
            EXPECT_EQ(resolve("\\LOCAL\\walked\\once"), folder) << operation;
            EXPECT_EQ(resolve("\\LOCAL\\walked\\once"), folder) << operation;
            EXPECT_TRUE(fs::is_directory(folder)) << operation;
            fs::remove_all(users() + "501.501/walked");
        }
    });
}
