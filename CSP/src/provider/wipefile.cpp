// Wiping a file before it is removed: seven passes of 0x00 and 0xFF over every byte, synced to the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "provider/container.h"

namespace {

constexpr size_t kChunk = 65536;
constexpr BYTE kPasses[] = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};

// Writes one chunk seven times in place, seeking back before each repeat: 0 or -2 after a short write.
int WipeChunk(int fd, std::vector<BYTE> &buffer, off_t at, size_t length) {
    for (BYTE fill : kPasses) {
        std::fill_n(buffer.begin(), length, fill);
        if (lseek(fd, at, SEEK_SET) != at) return errno;
        if (write(fd, buffer.data(), length) != static_cast<ssize_t>(length)) return -2;
    }
    return 0;
}

}  // namespace

extern "C" int WipeFile(const char *path, int remove) {
    std::vector<BYTE> buffer;
    try {
        buffer.resize(kChunk);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    // The key and lock folders are writable by every user: a link planted there must not turn the wipe
    // onto another file, and only a regular file is wiped.
    const int fd = open(path, O_WRONLY | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat status {};
    int rc = fstat(fd, &status) != 0 ? errno : 0;
    if (rc == 0 && !S_ISREG(status.st_mode)) rc = EINVAL;
    const off_t size = status.st_size;
    for (off_t at = 0; rc == 0 && at < size; at += static_cast<off_t>(kChunk))
        rc = WipeChunk(fd, buffer, at, static_cast<size_t>(std::min<off_t>(size - at, kChunk)));
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    close(fd);
    if (rc == 0 && remove != 0 && unlink(path) != 0) rc = errno;
    return rc;
}
