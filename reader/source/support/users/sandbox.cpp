// Creation of the working tree on first use: its folders, the delivered files and the random-seed files.
#include "support/sandbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <secmem/secmem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delivered.h"
#include "support/filecopy.h"
#include "support/strerror.h"
#include "support/syslog.h"

unsigned char USE_CACHE_DIR = 0;

namespace {

constexpr const char *kStep = "make_csp_directories";
constexpr const char *kReleaseFile = "etc/release";
constexpr const char *kConfigFile = "etc/config.ini";
// A seed file is a stock of 36-byte records consumed from its end: 32 random bytes and the CRC-32 of
// them, little-endian (the check that the mirrored seed-file module verifies; the other one ignores it).
constexpr size_t kSeedRecordCount = 1024;
constexpr size_t kSeedDataSize = 32;
constexpr size_t kSeedRecordSize = kSeedDataSize + 4;
// Longest base that still leaves room for the tree's own paths in the 1024-byte buffers.
constexpr size_t kMaxBaseLength = 900;

void log_failure(int line, const char *what, const std::string &path, int error) {
    support::syslog_event(SUPPORT_SYSLOG_ERROR, "", kStep, line, "%s(%s) fail %s(%d)", what, path.c_str(),
                          support_strerror(error), error);
}

void log_note(int line, const char *text) { support::syslog_event(SUPPORT_SYSLOG_INFO, "", kStep, line, "%s", text); }

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Creates a missing folder. exact_mode gives the folder (new, or left with another mode by an older
// release) the mode regardless of the process's file-creation mask; otherwise an existing one stays as it is.
bool make_folder(const std::string &path, mode_t mode, bool exact_mode = false) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        log_failure(__LINE__, "mkdir", path, errno);
        return false;
    }
    struct stat st;
    if (exact_mode && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != mode &&
        chmod(path.c_str(), mode) != 0) {
        log_failure(__LINE__, "chmod", path, errno);
    }
    return true;
}

bool make_folders(const std::string &path, mode_t mode) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (!make_folder(path.substr(0, slash), mode)) return false;
    }
    return make_folder(path, mode);
}

bool read_file(const std::string &path, std::string &content) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return false;
    char chunk[1024];
    size_t got;
    content.clear();
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
    const bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// Writes a whole file under a temporary name and renames it into place, so that a reader (or an
// interrupted set-up) never sees half a file.
bool write_file(const std::string &path, const unsigned char *data, size_t size, mode_t mode) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        log_failure(__LINE__, "mkstemp", temporary, errno);
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    bool ok = done == size && fchmod(fd, mode) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        log_failure(__LINE__, "write", path, error);
        unlink(temporary.c_str());
    }
    return ok;
}

const support::DeliveredEntry *delivered(const char *path) {
    for (size_t i = 0; i < support::kDeliveredEntryCount; ++i) {
        if (strcmp(support::kDeliveredEntries[i].path, path) == 0) return &support::kDeliveredEntries[i];
    }
    return nullptr;
}

// The configuration and the message catalogues follow the release; every other delivered file, once
// in the tree, belongs to the installation (the stores above all).
bool refreshed_with_release(const char *path) {
    return strcmp(path, kReleaseFile) == 0 || support::replaced_by_release(path);
}

bool tree_has_this_release(const std::string &root) {
    const support::DeliveredEntry *release = delivered(kReleaseFile);
    std::string installed;
    return release && read_file(root + "/" + kReleaseFile, installed) &&
           installed == std::string(reinterpret_cast<const char *>(release->data), release->size);
}

// Every installation gets random-seed files of its own, drawn from the operating system's source.
void make_seed_files(const std::string &root) {
    const std::string first = root + "/dsrf/db1/kis_1", second = root + "/dsrf/db2/kis_1";
    if (exists(first) || exists(second)) return;
    zt::SecretBytes stock(kSeedRecordCount * kSeedRecordSize);
    for (size_t offset = 0; offset < stock.size(); offset += kSeedRecordSize) {
        unsigned char *record = stock.data() + offset;
        for (size_t got = 0; got < kSeedDataSize;) {
            const ssize_t n = getrandom(record + got, kSeedDataSize - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                log_failure(__LINE__, "getrandom", first, errno);
                return;
            }
            got += static_cast<size_t>(n);
        }
        const uLong check = crc32(0L, record, kSeedDataSize);
        for (int i = 0; i < 4; ++i) record[kSeedDataSize + i] = static_cast<unsigned char>(check >> (8 * i));
    }
    write_file(first, stock.data(), stock.size(), 0600) && write_file(second, stock.data(), stock.size(), 0600);
}

std::string home_directory() {
    const char *home = getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd entry, *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/tmp";
}

void seed(const std::string &root) {
    log_note(__LINE__, "Copying files.");
    for (size_t i = 0; i < support::kDeliveredEntryCount; ++i) {
        const support::DeliveredEntry &entry = support::kDeliveredEntries[i];
        const std::string path = root + "/" + entry.path;
        if (entry.directory) {
            // The tree's named folders above are already made with their own modes.
            if (!exists(path)) make_folder(path, 0755, true);
        } else if (strcmp(entry.path, kReleaseFile) != 0 && (refreshed_with_release(entry.path) || !exists(path))) {
            write_file(path, entry.data, entry.size, 0644);
        }
    }
    make_seed_files(root);
    // The release goes in last: a set-up cut short is simply run again at the next start.
    if (const support::DeliveredEntry *release = delivered(kReleaseFile)) {
        write_file(root + "/" + kReleaseFile, release->data, release->size, 0644);
    }
}

// A tree made under Caches by an earlier start goes with the application to Documents when that is chosen,
// keeping its containers and stores; the rename is all or nothing.
void move_caches_tree(const std::string &caches_root, const std::string &documents_root) {
    struct stat st;
    if (lstat(documents_root.c_str(), &st) == 0 || lstat(caches_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (rename(caches_root.c_str(), documents_root.c_str()) != 0) {
        log_failure(__LINE__, "rename", caches_root, errno);
        return;
    }
    support::syslog_event(SUPPORT_SYSLOG_INFO, "", kStep, __LINE__, "Moved %s to %s.", caches_root.c_str(),
                          documents_root.c_str());
}

// Keeps the tree out of the device backup; a file system without user attributes only loses that.
void exclude_from_backup(const std::string &root) {
    const unsigned char on = 1;
    if (setxattr(root.c_str(), "user.com.apple.MobileBackup", &on, sizeof on, 0) != 0)
        log_note(__LINE__, "Failed to set com.apple.MobileBackup -> 1");
}

// The key and store folders would get a protection class that locks them until the device is first
// unlocked; this platform has no such class, so they are guarded by their modes alone.
void protect(const std::string &root) {
    support::syslog_event(SUPPORT_SYSLOG_INFO, "", kStep, __LINE__, "Trying to encrypt %s/keys, %s/users/stores.",
                          root.c_str(), root.c_str());
    log_note(__LINE__, "Encryption failed.");
}

}  // namespace

namespace support {

std::string base_directory() {
    const char *chosen = getenv(SUPPORT_BASE_DIR_ENV);
    if (chosen && *chosen) {
        if (chosen[0] == '/' && strlen(chosen) <= kMaxBaseLength) return chosen;
        syslog_event(SUPPORT_SYSLOG_ERROR, "", kStep, __LINE__, "%s must be an absolute path of at most %zu bytes",
                     SUPPORT_BASE_DIR_ENV, kMaxBaseLength);
    }
    const char *data_home = getenv("XDG_DATA_HOME");
    std::string base = data_home && data_home[0] == '/' ? std::string(data_home) + "/zentaro"
                                                        : home_directory() + "/.local/share/zentaro";
    return base.size() <= kMaxBaseLength ? base : "/tmp/zentaro-" + std::to_string(getuid());
}

void setup_working_tree(const std::string &documents, bool caches) {
    const std::string place = caches ? documents + "/../Library/Caches" : documents;
    if (!make_folders(documents, 0755) || !make_folders(place, 0755)) return;
    const std::string caches_root = documents + "/../Library/Caches/krvcsp";
    const std::string documents_root = documents + "/../Documents/krvcsp";
    const std::string &root = caches ? caches_root : documents_root;
    if (!caches) move_caches_tree(caches_root, documents_root);
    // The tree's own folders are the owner's alone: "etc/config.ini" names the modules the engine loads.
    if (!make_folder(root, 0755, true)) return;
    if (!caches) exclude_from_backup(root);

    // The shared folders hold entries of every identity the engine acts for (per-user folders, lock
    // files), so they are writable by all, with the sticky bit keeping each one's entries its own.
    static const struct {
        const char *path;
        mode_t mode;
    } folders[] = {
        {"etc", 0755},  {"users", 01777}, {"users/stores", 01777}, {"keys", 01777},
        {"tmp", 01777}, {"dsrf", 0755},   {"dsrf/db1", 0755},      {"dsrf/db2", 0755},
    };
    for (const auto &folder : folders) make_folder(root + "/" + folder.path, folder.mode, true);

    if (tree_has_this_release(root)) {
        log_note(__LINE__, "Not first run, will not copy.");
    } else {
        seed(root);
    }
    protect(root);
}

}  // namespace support

extern "C" {

int use_documents_directory(void) { return USE_CACHE_DIR ^ 1; }

void make_csp_directories(char *buffer) {
    const std::string documents = support::base_directory() + "/Documents";
    snprintf(buffer, SUPPORT_CSP_DIR_SIZE, "%s", documents.c_str());
    support::setup_working_tree(documents, !use_documents_directory());
}
}
