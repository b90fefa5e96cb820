// The working tree made on first use and what it holds.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/sandbox.h"
#include "syslog_capture.h"
#include "test_tree.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Everything below a folder that a second start could change: kind, mode, size, modification time, bytes.
std::map<std::string, std::string> snapshot(const fs::path &root) {
    std::map<std::string, std::string> state;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        std::ostringstream line;
        line << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) line << " " << read(entry.path());
        state[fs::relative(entry.path(), root).string()] = line.str();
    }
    return state;
}

mode_t mode_of(const fs::path &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool has_line(const std::vector<std::pair<int, std::string>> &lines, const std::string &text) {
    for (const auto &line : lines) {
        if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(WorkingTree, IsCreatedOnceAndASecondStartChangesNothing) {
    SyslogCapture log;
    const std::string documents = test_tree::fresh_directory("once") + "/Documents";
    support::setup_working_tree(documents, false);
    const fs::path root = fs::path(documents) / "krvcsp";
    EXPECT_TRUE(has_line(log.lines(), "Copying files."));

    for (const char *folder : {"etc", "users", "users/stores", "keys", "tmp", "dsrf", "dsrf/db1", "dsrf/db2", "locale",
                               "locale/default/LC_MESSAGES", "locale/ru_RU.CP1251"}) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    }
    for (const char *shared : {"users", "users/stores", "keys", "tmp"})
        EXPECT_EQ(mode_of(root / shared), 01777u) << shared;
    EXPECT_NE(read(root / "etc/config.ini").find("[Parameters]"), std::string::npos);
    EXPECT_EQ(read(root / "etc/release").rfind("Zentaro ", 0), 0u);
    EXPECT_EQ(read(root / "users/stores/root.sto"), std::string("\0\0\0\0CERT", 8) + std::string(12, '\0'));
    EXPECT_FALSE(fs::exists(root / "locale/default/LC_MESSAGES/.keep"));

    const auto first = snapshot(root);
    log.clear();
    support::setup_working_tree(documents, false);
    EXPECT_EQ(snapshot(root), first);
    EXPECT_TRUE(has_line(log.lines(), "Not first run, will not copy."));
    EXPECT_FALSE(has_line(log.lines(), "Copying files."));
}

TEST(WorkingTree, SeedFilesAreMirroredCheckedAndOwnToEachInstallation) {
    const std::string one = test_tree::fresh_directory("seed1") + "/Documents";
    const std::string two = test_tree::fresh_directory("seed2") + "/Documents";
    support::setup_working_tree(one, false);
    support::setup_working_tree(two, false);
    const std::string db1 = read(fs::path(one) / "krvcsp/dsrf/db1/kis_1");
    ASSERT_EQ(db1.size() % 36, 0u);
    ASSERT_GE(db1.size(), 36u * 100);
    EXPECT_EQ(read(fs::path(one) / "krvcsp/dsrf/db2/kis_1"), db1);
    EXPECT_NE(read(fs::path(two) / "krvcsp/dsrf/db1/kis_1"), db1);
    EXPECT_EQ(mode_of(fs::path(one) / "krvcsp/dsrf/db1/kis_1"), 0600u);
    for (size_t at = 0; at < db1.size(); at += 36) {
        const auto *record = reinterpret_cast<const unsigned char *>(db1.data() + at);
        const uint32_t stored = record[32] | record[33] << 8 | record[34] << 16 | uint32_t{record[35]} << 24;
        ASSERT_EQ(stored, crc32(0L, record, 32)) << "record at " << at;
    }
}

TEST(WorkingTree, ANewReleaseRefreshesConfigurationAndKeepsTheRest) {
    SyslogCapture log;
    const std::string documents = test_tree::fresh_directory("update") + "/Documents";
    support::setup_working_tree(documents, false);
    const fs::path root = fs::path(documents) / "krvcsp";
    const std::string seeds = read(root / "dsrf/db1/kis_1");
    std::ofstream(root / "etc/release") << "an older release\n";
    std::ofstream(root / "etc/config.ini") << "[Edited]\n";
    std::ofstream(root / "users/stores/root.sto") << "kept";
    support::setup_working_tree(documents, false);
    EXPECT_NE(read(root / "etc/config.ini").find("[Parameters]"), std::string::npos);
    EXPECT_EQ(read(root / "etc/release").rfind("Zentaro ", 0), 0u);
    EXPECT_EQ(read(root / "users/stores/root.sto"), "kept");
    EXPECT_EQ(read(root / "dsrf/db1/kis_1"), seeds);
}

TEST(WorkingTree, CachesLocationAndTheDocumentsSwitch) {
    const std::string base = test_tree::fresh_directory("caches");
    support::setup_working_tree(base + "/Documents", true);
    EXPECT_TRUE(fs::is_regular_file(base + "/Library/Caches/krvcsp/etc/config.ini"));
    EXPECT_FALSE(fs::exists(base + "/Documents/krvcsp"));

    EXPECT_NE(use_documents_directory(), 0);
    USE_CACHE_DIR = 1;
    EXPECT_EQ(use_documents_directory(), 0);
    USE_CACHE_DIR = 2;
    EXPECT_NE(use_documents_directory(), 0);
    USE_CACHE_DIR = 0;
}

TEST(Paths, TableStringsAreExact) {
    const TCspPaths_ *paths = csp_get_paths();
    ASSERT_NE(paths, nullptr);
    EXPECT_EQ(csp_get_paths(), paths);
    const std::string base = test_tree::base() + "/Documents";
    const std::string root = base + "/../Documents/krvcsp/";
    const std::string expected[CSP_PATH_COUNT] = {
        base + "/",
        root + "/etc",
        root + "/",
        base + "/",
        root + "/users",
        root + "/dsrf",
        root + "/keys",
        base + "/",
        root + "/locale/ru_RU.CP1251",
        root + "/locale/ru_RU.CP866",
        root + "/locale/default/LC_MESSAGES",
        root + "/locale/ru_RU.ISO8859-5",
        root + "/locale/ru_RU.KOI8-R",
        root + "/locale/ru_RU.UTF-8",
        base + "/",
        base + "/",
    };
    for (int i = 0; i < CSP_PATH_COUNT; ++i) {
        ASSERT_NE(paths->path[i], nullptr);
        EXPECT_EQ(paths->path[i], expected[i]) << "entry " << i + 1;
    }
    EXPECT_TRUE(fs::is_regular_file(std::string(paths->path[CSP_PATH_ETC]) + "/config.ini"));
    EXPECT_TRUE(fs::is_directory(paths->path[CSP_PATH_LOCALE_MESSAGES]));
}
