// The user's records of guesses that cards refused, kept across processes: one file per card and kind in a private
// folder of the user's part of the working tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <support/asuser.h>
#include <support/paths.h>
#include <support/strerror.h>
#include <support/users.h>

#include "carrier/guessed_pins.h"

namespace zt::carrier::guesses {
namespace {

constexpr char kFolder[] = "refused_guesses";
// A record says only that a refusal happened; the fixed text tells a record from anything else put in its place.
constexpr char kRecord[] = "refused\n";
constexpr size_t kRecordLength = sizeof kRecord - 1;

// The user's folder of records, "" when the working tree names no user.
std::string FolderPath() {
    const TCspPaths_ *paths = csp_get_paths();
    if (paths == nullptr || paths->path[CSP_PATH_USERS] == nullptr) return {};
    DWORD length = 0;
    if (support_user_dir(&length, nullptr) != 0 || length == 0) return {};
    std::string user(length + 1, '\0');
    if (support_user_dir(&length, user.data()) != 0) return {};
    user.resize(length);
    std::string users = paths->path[CSP_PATH_USERS];
    while (!users.empty() && users.back() == '/') users.pop_back();
    return users + "/" + user + "/" + kFolder;
}

// The record's file: named by a digest, since a card's unique name comes from the card and may hold anything. ""
// when the digest cannot be made, which would give every card the same file.
std::string RecordPath(const std::string &folder, const std::string &card, DWORD kind) {
    const char kindByte = static_cast<char>(kind & 0xF0);
    const Digest name = Hash({"refused guess", card, std::string_view(&kindByte, 1)});
    if (name == Digest{}) return {};
    std::string path = folder + "/";
    static constexpr char kHex[] = "0123456789abcdef";
    for (const BYTE b : name) {
        path += kHex[b >> 4];
        path += kHex[b & 0xF];
    }
    return path;
}

// What went wrong before the path it went wrong at: a trace line holds 256 characters, and a long working tree
// would otherwise push the reason out of it.
std::string Problem(const std::string &what, int error, const std::string &path) {
    return what + (error != 0 ? std::string(" (") + support_strerror(error) + ")" : std::string()) + ": " + path;
}

// A step run as the thread's user; -1 with errno on failure.
int AsUser(const std::function<int()> &step) {
    return support::as_thread_user({"refused_guesses", __LINE__}, step, [](int, int) {});
}

// The folder made where missing; "" when it is the user's own and others may not write into it (the user's folder
// above it too, which the user's hive file makes so), else why not. A folder where others may write could lose the
// user's records, or hold some the user never made.
std::string MakeFolder(const std::string &folder) {
    const std::string user = folder.substr(0, folder.rfind('/'));
    std::string why;
    const auto fault = [&](const std::string &path, const char *subject) -> std::string {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return Problem(std::string(subject) + " cannot be examined", errno, path);
        const char *what = !S_ISDIR(st.st_mode)      ? " is not a folder"
                           : st.st_uid != geteuid()  ? " belongs to another user"
                           : (st.st_mode & 022) != 0 ? " is open to other users"
                                                     : nullptr;
        return what != nullptr ? Problem(std::string(subject) + what, 0, path) : std::string();
    };
    const int rc = AsUser([&] {
        if (mkdir(user.c_str(), 0700) != 0 && errno != EEXIST)
            why = Problem("the user's folder cannot be made", errno, user);
        else if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST && errno != ENOTDIR)
            why = Problem("the folder of records cannot be made", errno, folder);
        else
            why = fault(user, "the user's folder");
        if (why.empty()) why = fault(folder, "the folder of records");
        return why.empty() ? 0 : -1;
    });
    if (rc != 0 && why.empty()) why = Problem("the folder of records cannot be reached as the user", errno, folder);
    return why;
}

// Where the record of the card's refusals of the kind goes; "" and why not when it cannot go anywhere.
std::string RecordPlace(const std::string &card, DWORD kind, std::string *why) {
    const std::string folder = FolderPath();
    if (folder.empty()) {
        *why = "the working tree has no folder for the user";
        return {};
    }
    *why = MakeFolder(folder);
    if (!why->empty()) return {};
    std::string path = RecordPath(folder, card, kind);
    if (path.empty()) *why = "the record could be given no name";
    return path;
}

}  // namespace

Stored StoredRefusal(const std::string &card, DWORD kind, std::string *why) {
    const std::string folder = FolderPath();
    if (card.empty() || folder.empty()) return Stored::kNone;
    const std::string path = RecordPath(folder, card, kind);
    if (path.empty()) return Stored::kNone;
    const char *what = nullptr;
    int error = 0;
    const int opened = AsUser([&] {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return -1;
        struct stat st;
        char content[kRecordLength + 1];
        ssize_t got = 0;
        if (fstat(fd, &st) != 0) {
            what = "cannot be examined";
            error = errno;
        } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
            what = "is not a file private to the user";
        } else if ((got = read(fd, content, sizeof content)) < 0) {
            what = "cannot be read";
            error = errno;
        } else if (got != static_cast<ssize_t>(kRecordLength) || std::memcmp(content, kRecord, kRecordLength) != 0) {
            what = "holds something other than a record";
        }
        close(fd);
        return 0;
    });
    if (opened != 0) {
        error = errno;
        if (error == ENOENT || error == ENOTDIR) return Stored::kNone;
        what = "cannot be opened";
    }
    if (what == nullptr) return Stored::kRefused;
    if (why != nullptr) *why = Problem(what, error, path);
    return Stored::kUnreadable;
}

std::string PreparedRecord::Prepare(const std::string &card, DWORD kind) {
    Drop();
    if (card.empty()) return {};
    std::string why;
    const std::string path = RecordPlace(card, kind, &why);
    if (path.empty()) return why;
    std::string staged = path + ".XXXXXX";
    const int rc = AsUser([&] {
        const int fd = mkstemp(staged.data());
        if (fd < 0) return -1;
        int error = 0;
        if (write(fd, kRecord, kRecordLength) != static_cast<ssize_t>(kRecordLength)) error = errno != 0 ? errno : EIO;
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0) return 0;
        unlink(staged.c_str());
        errno = error;
        return -1;
    });
    if (rc != 0) return Problem("the record cannot be written", errno, path);
    path_ = path;
    staged_ = staged;
    return {};
}

std::string PreparedRecord::Keep() {
    if (staged_.empty()) return {};
    const int rc = AsUser([&] { return rename(staged_.c_str(), path_.c_str()); });
    if (rc == 0) {
        staged_.clear();
        return {};
    }
    const std::string why = Problem("cannot be put in place", errno, path_);
    Drop();
    return why;
}

void PreparedRecord::Drop() {
    if (!staged_.empty()) AsUser([&] { return unlink(staged_.c_str()); });
    staged_.clear();
}

std::string ForgetStoredRefusal(const std::string &card, DWORD kind) {
    const std::string folder = FolderPath();
    if (card.empty() || folder.empty()) return {};
    const std::string path = RecordPath(folder, card, kind);
    if (path.empty()) return {};
    const int rc = AsUser([&] { return unlink(path.c_str()); });
    if (rc == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return Problem("cannot be removed", errno, path);
}

}  // namespace zt::carrier::guesses
