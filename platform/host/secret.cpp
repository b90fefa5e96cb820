// The per-installation secret: 32 random bytes in a 0600 file of the private folder.
#include "host/HostEnvironment.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace host {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Repeats a partial transfer (`step` moves up to n bytes at p and says how many) until all
// `size` bytes are done; false on an error or at the end of a file.
template <class Step>
bool transferAll(std::uint8_t *bytes, std::size_t size, Step step) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = step(bytes + done, size - done);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

// The private folder, made 0700 when it is missing.
bool ensureFolder(const std::filesystem::path &folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(folder, error);
}

// Writes a fresh secret beside `target` and links it into place. Whoever links first wins;
// the loser's file is removed and everyone then reads the winner's.
bool createSecret(const std::filesystem::path &target) {
    std::string temporary = target.string() + ".XXXXXX";
    const int raw = mkostemp(temporary.data(), O_CLOEXEC);
    if (raw < 0) return false;
    FileDescriptor fd(raw);
    SecretKey secret;
    const bool written =
        fchmod(fd.get(), 0600) == 0 &&
        transferAll(secret.data(), secret.size(), [](std::uint8_t *p, std::size_t n) { return getrandom(p, n, 0); }) &&
        transferAll(secret.data(), secret.size(),
                    [&fd](std::uint8_t *p, std::size_t n) { return write(fd.get(), p, n); }) &&
        fsync(fd.get()) == 0;
    const bool linked = written && (link(temporary.c_str(), target.c_str()) == 0 || errno == EEXIST);
    unlink(temporary.c_str());
    if (linked) {
        FileDescriptor folder(open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder) fsync(folder.get());
    }
    return linked;
}

// Reads the secret only from a file that nobody else could have written or read.
std::optional<SecretKey> readSecret(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0 || status.st_size != static_cast<off_t>(SecretKey::size()))
        return std::nullopt;
    SecretKey secret;
    if (!transferAll(secret.data(), secret.size(), [fd](std::uint8_t *p, std::size_t n) { return read(fd, p, n); }))
        return std::nullopt;
    return secret;
}

}  // namespace

std::optional<SecretKey> loadInstallationSecret(const std::filesystem::path &folder) {
    if (folder.empty() || !ensureFolder(folder)) return std::nullopt;
    const std::filesystem::path target = folder / installationSecretFileName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        FileDescriptor fd(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd) return readSecret(fd.get());
        if (errno != ENOENT || !createSecret(target)) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace host
