// Copying files and folders into the working tree, and the local timestamp text.
#include "support/filecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t kChunk = 1024;

bool ends_with(const char *text, const char *tail) {
    const size_t length = strlen(text), tail_length = strlen(tail);
    return length >= tail_length && strcmp(text + length - tail_length, tail) == 0;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

bool copy_bytes(int from, int to) {
    char chunk[kChunk];
    for (;;) {
        const ssize_t got = read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!write_all(to, chunk, static_cast<size_t>(got))) return false;
    }
}

// The shared folders of the tree are writable by all, so the destination is opened without following a
// link, without blocking on a FIFO, and must be a regular file before it is truncated.
int open_destination(const char *destination) {
    const int fd = open(destination, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int copy_regular_file(const char *source, const char *destination, mode_t mode) {
    const int from = open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        printf("Cannot open %s for reading\n", source);
        return -1;
    }
    struct stat existing;
    if (lstat(destination, &existing) == 0 && !support::replaced_by_release(source)) {
        close(from);
        return 0;
    }
    const int to = open_destination(destination);
    if (to < 0) {
        printf("Cannot open %s for writing\n", destination);
        close(from);
        return -1;
    }
    bool ok = copy_bytes(from, to);
    close(from);
    if (fchmod(to, mode & 07777) != 0) fprintf(stderr, "unable to set perms on '%s' to 0%o\n", destination, mode & 07777);
    if (close(to) != 0) ok = false;
    return ok ? 0 : -1;
}

}  // namespace

namespace support {

bool replaced_by_release(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    return strcmp(name, "config.ini") == 0 || ends_with(name, ".cat");
}

}  // namespace support

extern "C" {

int fexists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

int copyFileRecursive(const char *source, const char *destination) {
    struct stat st;
    if (stat(source, &st) != 0) {
        if (errno == ENOENT)
            fprintf(stderr, "acp: file '%s' does not exist\n", source);
        else
            fprintf(stderr, "acp: unable to stat '%s': %s\n", source, strerror(errno));
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return copyDirectory(source, destination, &st);
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "acp: skipping unusual file '%s' (mode=0%o)\n", source, st.st_mode);
        return -1;
    }
    return copy_regular_file(source, destination, st.st_mode);
}

int copyDirectory(const char *source, const char *destination, const struct stat *source_status) {
    struct stat st;
    if (lstat(destination, &st) != 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "acp: unable to stat destination '%s'\n", destination);
            return -1;
        }
        if (mkdir(destination, 0755) != 0) {
            fprintf(stderr, "acp: unable to create directory '%s'\n", destination);
            return -1;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "acp: destination '%s' exists and is not a directory\n", destination);
        return -1;
    }
    DIR *folder = opendir(source);
    if (!folder) {
        fprintf(stderr, "acp: unable to open directory '%s'\n", source);
        return -1;
    }
    int result = 0;
    while (const struct dirent *entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string from = std::string(source) + "/" + entry->d_name;
        const std::string to = std::string(destination) + "/" + entry->d_name;
        if (copyFileRecursive(from.c_str(), to.c_str()) != 0) result = -1;
    }
    closedir(folder);
    const mode_t mode = source_status->st_mode & 07777;
    if (chmod(destination, mode) != 0) fprintf(stderr, "unable to set perms on '%s' to 0%o\n", destination, mode);
    return result;
}

const char *get_time_milis(void) {
    static thread_local char text[39];
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    char date[32];
    const time_t seconds = now.tv_sec;
    if (!localtime_r(&seconds, &local) || strftime(date, sizeof date, "%m-%d-%Y  %T.", &local) == 0)
        snprintf(date, sizeof date, "%s", "error while getting time");
    // Six digits always: without the leading zeros 5 microseconds would read as half a second.
    snprintf(text, sizeof text, "%s%06ld", date, static_cast<long>(now.tv_usec));
    return text;
}
}
