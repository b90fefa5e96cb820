// The host environment, the installation secret and its sub-keys.
#include "HostTesting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

namespace host {
namespace {

using testing::freshFolder;

std::vector<std::uint8_t> bytesOf(const SecretKey &key) { return {key.data(), key.data() + key.size()}; }

struct stat statusOf(const std::filesystem::path &path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status;
}

// Sets an environment variable for one scope (absent value: unset).
class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedVariable() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST(HostEnvironment, LocaleIdentifierFromTheLocaleVariables) {
    struct Case {
        const char *all, *messages, *lang, *expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "en_US_POSIX"},       {"C", nullptr, "ru_RU.UTF-8", "en_US_POSIX"},
        {"POSIX", nullptr, nullptr, "en_US_POSIX"},       {"C.UTF-8", nullptr, nullptr, "en_US_POSIX"},
        {nullptr, nullptr, "ru_RU.UTF-8", "ru_RU"},       {nullptr, "de_DE@euro", "ru_RU.UTF-8", "de_DE"},
        {"sr_RS.UTF-8@latin", "de_DE", "ru_RU", "sr_RS"}, {"", "", "fr_FR", "fr_FR"},
    };
    for (const Case &c : cases) {
        ScopedVariable all("LC_ALL", c.all), messages("LC_MESSAGES", c.messages), lang("LANG", c.lang);
        EXPECT_EQ(localeIdentifier(), c.expected) << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(HostEnvironment, GivenOnceAndOsVersionOverridable) {
    testing::useTestEnvironment();
    EXPECT_FALSE(setEnvironment(HostEnvironment{}));
    EXPECT_EQ(environment().privateFolder, testing::testRoot() / "Private");
    EXPECT_FALSE(osVersion().empty());
    EXPECT_GT(osMajorVersion(), 0);
}

TEST(InstallationSecret, MadeOnceWithPrivateModesAndReadBack) {
    const std::filesystem::path folder = freshFolder("secret") / "Private";
    const auto first = loadInstallationSecret(folder);
    ASSERT_TRUE(first);
    const std::filesystem::path file = folder / installationSecretFileName;
    const struct stat made = statusOf(file);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(statusOf(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(made.st_size, 32);

    const auto second = loadInstallationSecret(folder);
    ASSERT_TRUE(second);
    EXPECT_EQ(bytesOf(*first), bytesOf(*second));
    EXPECT_EQ(statusOf(file).st_ino, made.st_ino);
    // Only the secret is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(InstallationSecret, ConcurrentFirstRunsAgree) {
    const std::filesystem::path folder = freshFolder("concurrent") / "Private";
    std::vector<std::optional<SecretKey>> results(8);
    std::vector<std::thread> threads;
    for (auto &result : results) threads.emplace_back([&result, &folder] { result = loadInstallationSecret(folder); });
    for (auto &thread : threads) thread.join();
    for (const auto &result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(bytesOf(*result), bytesOf(*results.front()));
    }
}

TEST(InstallationSecret, UntrustworthyFilesAreRefusedAndLeftAlone) {
    const std::filesystem::path base = freshFolder("untrusted");
    const auto prepare = [&](const std::string &name) {
        const std::filesystem::path folder = base / name;
        EXPECT_TRUE(loadInstallationSecret(folder));
        return folder;
    };
    const std::filesystem::path open = prepare("mode0644");
    chmod((open / installationSecretFileName).c_str(), 0644);
    EXPECT_FALSE(loadInstallationSecret(open));
    EXPECT_EQ(statusOf(open / installationSecretFileName).st_mode & 07777, 0644u);

    const std::filesystem::path linked = prepare("symlink");
    const std::filesystem::path real = prepare("real") / installationSecretFileName;
    std::filesystem::remove(linked / installationSecretFileName);
    std::filesystem::create_symlink(real, linked / installationSecretFileName);
    EXPECT_FALSE(loadInstallationSecret(linked));
    EXPECT_TRUE(std::filesystem::is_symlink(linked / installationSecretFileName));

    const std::filesystem::path truncated = prepare("short");
    truncate((truncated / installationSecretFileName).c_str(), 16);
    EXPECT_FALSE(loadInstallationSecret(truncated));
}

TEST(InstallationSecret, AnotherUsersFileIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    constexpr uid_t nobody = 65534;
    const std::filesystem::path base = freshFolder("owner");
    chmod(base.c_str(), 0755);
    chmod(base.parent_path().c_str(), 0755);
    chmod(testing::testRoot().c_str(), 0755);

    // Root itself refuses a secret that belongs to somebody else.
    const std::filesystem::path theirs = base / "theirs";
    ASSERT_TRUE(loadInstallationSecret(theirs));
    ASSERT_EQ(chown((theirs / installationSecretFileName).c_str(), nobody, nobody), 0);
    EXPECT_FALSE(loadInstallationSecret(theirs));

    // And another user refuses root's, in a folder of its own.
    const std::filesystem::path mine = base / "mine";
    ASSERT_TRUE(loadInstallationSecret(mine));
    ASSERT_EQ(chown(mine.c_str(), nobody, nobody), 0);
    const int code = testing::runForked([&] {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) return 2;
        return loadInstallationSecret(mine) ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
}

QL_CHILD_BODY(PrintVendorIdentifier) {
    testing::useTestEnvironment();
    std::cout << vendorIdentifier().value_or("none");
    return 0;
}

TEST(InstallationSecret, VendorIdentifierStaysForTheInstallationAndChangesWithANewOne) {
    const std::string first = freshFolder("vendor-a").string(), second = freshFolder("vendor-b").string();
    const auto vendor = [](const std::string &root) {
        return testing::runChild("PrintVendorIdentifier", {{"QL_TEST_ROOT", root}}).output;
    };
    const std::string a = vendor(first);
    ASSERT_EQ(a.size(), 36u) << a;
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[dash], '-');
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    EXPECT_EQ(vendor(first), a);
    EXPECT_NE(vendor(second), a);
}

TEST(InstallationSecret, SubKeysDifferByLabel) {
    testing::useTestEnvironment();
    const auto a = deriveInstallationKey("one use"), b = deriveInstallationKey("another use");
    ASSERT_TRUE(a && b);
    EXPECT_NE(bytesOf(*a), bytesOf(*b));
    EXPECT_EQ(bytesOf(*a), bytesOf(*deriveInstallationKey("one use")));
}

}  // namespace
}  // namespace host
