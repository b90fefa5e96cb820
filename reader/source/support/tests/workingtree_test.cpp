// The working tree made on first use and what it holds, the copy functions and the timestamp text.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "users/delivered.h"
#include "support/filecopy.h"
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

// The lines of the log that carry one of the texts, as those texts, in the order logged.
std::vector<std::string> logged(const std::vector<std::string> &texts) {
    std::vector<std::string> found;
    for (const auto &line : SyslogCapture::lines()) {
        for (const auto &text : texts) {
            if (line.second.find(text) != std::string::npos) found.push_back(text);
        }
    }
    return found;
}

std::vector<std::string> start_lines(const std::string &root, const char *first) {
    return {first, "Trying to encrypt " + root + "/keys, " + root + "/users/stores.", "Encryption failed."};
}

const char kBackupAttribute[] = "user.com.apple.MobileBackup";

// The backup attribute's value, "absent", or "unsupported" where the file system has no user attributes.
std::string backup_attribute(const fs::path &root) {
    char value[8];
    const ssize_t got = getxattr(root.c_str(), kBackupAttribute, value, sizeof value);
    if (got >= 0) return std::string(value, static_cast<size_t>(got));
    return errno == ENOTSUP ? "unsupported" : "absent";
}

// What the call wrote on the standard output and error streams.
struct Printed {
    std::string out, err;
};

Printed capture(const std::function<void()> &call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    Printed printed;
    printed.err = testing::internal::GetCapturedStderr();
    printed.out = testing::internal::GetCapturedStdout();
    return printed;
}

void write(const fs::path &path, const std::string &bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), mode);
}

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
    return bytes;
}

class Umask {
public:
    explicit Umask(mode_t mask) : previous_(umask(mask)) {}
    ~Umask() { umask(previous_); }

private:
    mode_t previous_;
};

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
    const std::string shown = documents + "/../Documents/krvcsp";
    EXPECT_EQ(logged(start_lines(shown, "Not first run, will not copy.")),
              start_lines(shown, "Not first run, will not copy."));
    EXPECT_FALSE(has_line(log.lines(), "Copying files."));
}

// Every entry of the seeded tree, with its kind, exact mode and bytes, whatever the file-creation mask.
TEST(WorkingTree, SeedingGivesExactModesAndTheDeliveredBytesUnderAnyMask) {
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        SyslogCapture log;
        const std::string documents = test_tree::fresh_directory("modes") + "/Documents";
        {
            Umask set(mask);
            support::setup_working_tree(documents, false);
        }
        const fs::path root = fs::path(documents) / "krvcsp";
        const std::map<std::string, mode_t> folders = {
            {"", 0755},         {"etc", 0755},  {"locale", 0755},   {"users", 01777},   {"users/stores", 01777},
            {"keys", 01777},    {"tmp", 01777}, {"dsrf", 0755},     {"dsrf/db1", 0755}, {"dsrf/db2", 0755},
        };
        for (const auto &[folder, mode] : folders) {
            EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
            EXPECT_EQ(mode_of(root / folder), mode) << folder;
        }
        for (size_t i = 0; i < support::kDeliveredEntryCount; ++i) {
            const support::DeliveredEntry &entry = support::kDeliveredEntries[i];
            const fs::path path = root / entry.path;
            if (entry.directory) {
                EXPECT_TRUE(fs::is_directory(path)) << entry.path;
                if (!folders.count(entry.path)) {
                    EXPECT_EQ(mode_of(path), 0755u) << entry.path;
                }
            } else {
                EXPECT_EQ(read(path), std::string(reinterpret_cast<const char *>(entry.data), entry.size))
                    << entry.path;
                EXPECT_EQ(mode_of(path), 0644u) << entry.path;
            }
        }
        for (const char *seed : {"dsrf/db1/kis_1", "dsrf/db2/kis_1"}) EXPECT_EQ(mode_of(root / seed), 0600u) << seed;

        const std::string attribute = backup_attribute(root);
        if (attribute != "unsupported") {
            EXPECT_EQ(attribute, "\x01");
        }
        const std::string shown = documents + "/../Documents/krvcsp";
        EXPECT_EQ(logged(start_lines(shown, "Copying files.")), start_lines(shown, "Copying files."));
    }
}

TEST(WorkingTree, ADeletedTreeIsSeededAgain) {
    const std::string documents = test_tree::fresh_directory("deleted") + "/Documents";
    support::setup_working_tree(documents, false);
    const fs::path root = fs::path(documents) / "krvcsp";
    fs::remove_all(root);
    support::setup_working_tree(documents, false);
    EXPECT_NE(read(root / "etc/config.ini").find("[Parameters]"), std::string::npos);
    EXPECT_EQ(read(root / "dsrf/db1/kis_1").size() % 36, 0u);
    EXPECT_FALSE(read(root / "dsrf/db1/kis_1").empty());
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
    std::vector<fs::path> catalogues;
    for (const auto &entry : fs::recursive_directory_iterator(root / "locale"))
        if (entry.path().extension() == ".cat") catalogues.push_back(entry.path());
    ASSERT_FALSE(catalogues.empty());
    const std::string catalogue = read(catalogues.front());
    std::ofstream(catalogues.front()) << "edited";
    chmod((root / "etc").c_str(), 0777);
    support::setup_working_tree(documents, false);
    EXPECT_NE(read(root / "etc/config.ini").find("[Parameters]"), std::string::npos);
    EXPECT_EQ(read(catalogues.front()), catalogue);
    EXPECT_EQ(mode_of(root / "etc"), 0755u);
    EXPECT_EQ(read(root / "etc/release").rfind("Zentaro ", 0), 0u);
    EXPECT_EQ(read(root / "users/stores/root.sto"), "kept");
    EXPECT_EQ(read(root / "dsrf/db1/kis_1"), seeds);
}

TEST(WorkingTree, CachesLocationAndTheDocumentsSwitch) {
    SyslogCapture log;
    const std::string base = test_tree::fresh_directory("caches");
    support::setup_working_tree(base + "/Documents", true);
    EXPECT_TRUE(fs::is_regular_file(base + "/Library/Caches/krvcsp/etc/config.ini"));
    EXPECT_FALSE(fs::exists(base + "/Documents/krvcsp"));
    EXPECT_NE(backup_attribute(base + "/Library/Caches/krvcsp"), "\x01");
    const std::string shown = base + "/Documents/../Library/Caches/krvcsp";
    EXPECT_EQ(logged(start_lines(shown, "Copying files.")), start_lines(shown, "Copying files."));

    // Choosing Documents later takes the tree along, with what the installation made in it.
    std::ofstream(base + "/Library/Caches/krvcsp/keys/container") << "kept";
    const std::string seeds = read(base + "/Library/Caches/krvcsp/dsrf/db1/kis_1");
    log.clear();
    support::setup_working_tree(base + "/Documents", false);
    EXPECT_FALSE(fs::exists(base + "/Library/Caches/krvcsp"));
    EXPECT_EQ(read(base + "/Documents/krvcsp/keys/container"), "kept");
    EXPECT_EQ(read(base + "/Documents/krvcsp/dsrf/db1/kis_1"), seeds);
    EXPECT_TRUE(has_line(log.lines(), "Moved " + base + "/Documents/../Library/Caches/krvcsp"));
    EXPECT_TRUE(has_line(log.lines(), "Not first run, will not copy."));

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

// One copy each: the source made by the case, the call's result and what it printed on either stream.
TEST(FileCopy, CopiesFilesAndFoldersAndReportsWhatItCouldNot) {
    const fs::path dir = test_tree::fresh_directory("copy");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0640), 0);
    struct stat fifo_status {};
    stat(fifo.c_str(), &fifo_status);
    char unusual[160];
    snprintf(unusual, sizeof unusual, "acp: skipping unusual file '%s' (mode=0%o)\n", fifo.c_str(), fifo_status.st_mode);
    write(dir / "file", "x");
    fs::create_directory(dir / "folder");

    const struct {
        std::string source, destination, err;
        int result;
    } cases[] = {
        {(dir / "missing").string(), (dir / "m").string(), "acp: file '" + (dir / "missing").string() + "' does not exist\n", -1},
        {fifo, (dir / "f").string(), unusual, -1},
        {(dir / "folder").string(), (dir / "file").string(),
         "acp: destination '" + (dir / "file").string() + "' exists and is not a directory\n", -1},
        {(dir / "file/below").string(), (dir / "b").string(),
         "acp: unable to stat '" + (dir / "file/below").string() + "': Not a directory\n", -1},
    };
    for (const auto &c : cases) {
        int result = 0;
        const Printed printed = capture([&] { result = copyFileRecursive(c.source.c_str(), c.destination.c_str()); });
        EXPECT_EQ(result, c.result) << c.source;
        EXPECT_EQ(printed.err, c.err) << c.source;
        EXPECT_EQ(printed.out, "") << c.source;
        EXPECT_EQ(fexists(c.destination.c_str()), c.destination == (dir / "file").string() ? 1 : 0) << c.source;
    }
}

TEST(FileCopy, CopiesEveryByteAndThePermissionBits) {
    const fs::path dir = test_tree::fresh_directory("sizes");
    const struct {
        size_t size;
        mode_t mode;
    } cases[] = {{0, 0644}, {1, 0600}, {1023, 0755}, {1024, 0640}, {1025, 04711}, {3 << 20, 0444}};
    for (const auto &c : cases) {
        const fs::path source = dir / ("s" + std::to_string(c.size)), destination = dir / ("d" + std::to_string(c.size));
        write(source, pattern(c.size), c.mode);
        EXPECT_EQ(copyFileRecursive(source.c_str(), destination.c_str()), 0) << c.size;
        EXPECT_EQ(read(destination), pattern(c.size)) << c.size;
        EXPECT_EQ(mode_of(destination), c.mode) << c.size;
    }
}

TEST(FileCopy, AFolderCopyGoesOnPastAFailingEntry) {
    const fs::path dir = test_tree::fresh_directory("tree");
    fs::create_directories(dir / "from/inner");
    write(dir / "from/a", "a");
    write(dir / "from/inner/b", "b", 0600);
    fs::create_symlink(dir / "nowhere", dir / "from/broken");
    chmod((dir / "from/inner").c_str(), 0750);
    chmod((dir / "from").c_str(), 0705);
    int result = 0;
    const Printed printed = capture([&] { result = copyFileRecursive((dir / "from").c_str(), (dir / "to").c_str()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed.err, "acp: file '" + (dir / "from/broken").string() + "' does not exist\n");
    EXPECT_EQ(read(dir / "to/a"), "a");
    EXPECT_EQ(read(dir / "to/inner/b"), "b");
    EXPECT_EQ(mode_of(dir / "to/inner/b"), 0600u);
    EXPECT_EQ(mode_of(dir / "to/inner"), 0750u);
    EXPECT_EQ(mode_of(dir / "to"), 0705u);
    EXPECT_FALSE(fs::exists(dir / "to/broken"));

    // A file its owner may not read, where the owner is bound by the modes.
    if (geteuid() != 0) {
        write(dir / "from/locked", "secret", 0);
        const Printed locked = capture([&] { result = copyFileRecursive((dir / "from").c_str(), (dir / "again").c_str()); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(locked.out, "Cannot open " + (dir / "from/locked").string() + " for reading\n");
        EXPECT_EQ(read(dir / "again/a"), "a");
    }
}

TEST(FileCopy, AnExistingDestinationIsKeptUnlessConfigurationOrCatalogue) {
    const fs::path dir = test_tree::fresh_directory("existing");
    fs::create_directories(dir / "from");
    fs::create_directories(dir / "to");
    const char *names[] = {"plain", "config.ini", "x.cat", "y.catalog", "config.ini.bak"};
    const bool replaced[] = {false, true, true, false, false};
    for (const char *name : names) {
        write(dir / "from" / name, "new");
        write(dir / "to" / name, "old");
    }
    EXPECT_EQ(copyFileRecursive((dir / "from").c_str(), (dir / "to").c_str()), 0);
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(read(dir / "to" / names[i]), replaced[i] ? "new" : "old") << names[i];

    // A link in the destination's place is neither followed nor replaced.
    write(dir / "target", "target");
    fs::create_symlink(dir / "target", dir / "link.cat");
    const fs::path source = dir / "from/x.cat";
    int result = 0;
    const Printed printed = capture([&] { result = copyFileRecursive(source.c_str(), (dir / "link.cat").c_str()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed.out, "Cannot open " + (dir / "link.cat").string() + " for writing\n");
    EXPECT_EQ(read(dir / "target"), "target");
    EXPECT_TRUE(fs::is_symlink(dir / "link.cat"));
}

TEST(FileCopy, AWriteBeyondTheFileSizeLimitFails) {
    const fs::path dir = test_tree::fresh_directory("limit");
    write(dir / "big", pattern(64 << 10));
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {16 << 10, 16 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(copyFileRecursive((dir / "big").c_str(), (dir / "copy").c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FileCopy, TimestampTextHasSixDigitsOfMicroseconds) {
    const char *previous = getenv("TZ");
    const std::string kept = previous ? previous : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string text = get_time_milis();
    previous ? setenv("TZ", kept.c_str(), 1) : unsetenv("TZ");
    tzset();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d-\d\d-\d{4}  \d\d:\d\d:\d\d\.\d{6})"))) << text;
}
