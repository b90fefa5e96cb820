// The container's files: one open file per context, read and written at offsets, resized and measured.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <winapi/errors.h>

#include "fat12_internal.h"
#include "support/asuser.h"
#include "support/rdr.h"

namespace zt::reader {

namespace {

bool Writable(FILE *file) {
    const int flags = fcntl(fileno(file), F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

std::string FilePath(const TFat12Context_ *reader, const std::string &name) {
    std::string path = reader->base_path;
    if (reader->folder != nullptr) path.append(reader->folder).append("/");
    return path + name;
}

}  // namespace

DWORD FileOpen(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    const auto *open = static_cast<const TRdrFileOpenBlock_ *>(block);
    if (reader == nullptr || open == nullptr || reader->file != nullptr || open->mode.bits < 8 ||
        open->name == nullptr || open->name_length == 0 || reader->base_path == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (!IsPathComponent(open->name, strnlen(open->name, open->name_length))) return ERROR_INVALID_PARAMETER;
    const std::string name(open->name, strnlen(open->name, open->name_length));
    const std::string path = FilePath(reader, name);

    const uint8_t mode = open->mode.mode;
    const bool create = (mode & RDR_MODE_CREATE) != 0, write = (mode & RDR_MODE_WRITE) != 0,
               read = (mode & RDR_MODE_READ) != 0;
    const char *letters;
    int flags = O_CLOEXEC;
    if (create && write) {
        letters = read ? "w+" : "w";
        flags |= (read ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    } else {
        letters = write ? "r+" : "r";
        flags |= write ? O_RDWR : O_RDONLY;
    }
    const mode_t access = reader->machine ? 0660 : 0600;

    // Made with its final mode, so that a key file is never readable by others, even for a moment.
    int fd = -1;
    if (support::as_thread_user(
            {"fat12_open", __LINE__}, [&] { return fd = ::open(path.c_str(), flags, access); }, [](int, int) {}) < 0) {
        const int error = errno;
        if (error == ENOENT) return ERROR_FILE_NOT_FOUND;
        if (error == EACCES) return NTE_PERM;
        return MapErrno(error);
    }
    if (create && fchmod(fd, access) != 0 && errno != EPERM) {
        const DWORD status = MapErrno(errno);
        close(fd);
        return status;
    }
    FILE *file = fdopen(fd, letters);
    if (file == nullptr) {
        const DWORD status = FailedCallStatus(errno);
        close(fd);
        return status;
    }
    if (!ReplaceText(&reader->file_path, path.c_str())) {
        fclose(file);
        return NTE_NO_MEMORY;
    }
    reader->file = file;
    return 0;
}

// A file written and closed is on the medium when the close answers: a key container must survive a crash
// right after it was saved.
DWORD FileClose(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr || reader->file == nullptr) return 0;
    int error = 0;
    if (Writable(reader->file) && (fflush(reader->file) != 0 || fsync(fileno(reader->file)) != 0)) error = errno;
    if (fclose(reader->file) != 0 && error == 0) error = errno ? errno : EIO;
    reader->file = nullptr;
    free(reader->file_path);
    reader->file_path = nullptr;
    return error != 0 ? FailedCallStatus(error) : 0;
}

DWORD FileUnlink(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    const auto *unlink = static_cast<const TRdrFileUnlinkBlock_ *>(block);
    if (reader == nullptr || unlink == nullptr || unlink->name == nullptr || reader->file != nullptr ||
        reader->base_path == nullptr)
        return ERROR_INVALID_PARAMETER;
    const size_t length = strnlen(unlink->name, unlink->name_length);
    if (!IsPathComponent(unlink->name, length)) return ERROR_INVALID_PARAMETER;
    const std::string path = FilePath(reader, std::string(unlink->name, length));
    const int rc = support::as_thread_user(
        {"fat12_unlink", __LINE__}, [&] { return ::unlink(path.c_str()); }, [](int, int) {});
    return rc == 0 ? 0 : MapErrno(errno);
}

DWORD FileRead(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (reader == nullptr || io == nullptr || io->buffer == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->file == nullptr) return SCARD_E_NOT_READY;
    if (static_cast<int64_t>(io->offset) < 0) return ERROR_INVALID_PARAMETER;
    if (fseeko(reader->file, static_cast<off_t>(io->offset), SEEK_SET) != 0) return FailedCallStatus(errno);
    const size_t got = fread(io->buffer, 1, io->length, reader->file);
    if (ferror(reader->file)) {
        const int error = errno;
        clearerr(reader->file);
        return FailedCallStatus(error);
    }
    io->length -= got;
    return 0;
}

DWORD FileWrite(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    auto *io = static_cast<TRdrFileIoBlock_ *>(block);
    if (reader == nullptr || io == nullptr || io->buffer == nullptr || static_cast<int64_t>(io->offset) < 0 ||
        static_cast<int64_t>(io->length) < 0)
        return ERROR_INVALID_PARAMETER;
    if (reader->file == nullptr) return SCARD_E_NOT_READY;
    if (fseeko(reader->file, static_cast<off_t>(io->offset), SEEK_SET) != 0) return FailedCallStatus(errno);
    errno = 0;
    const size_t put = fwrite(io->buffer, 1, io->length, reader->file);
    if (put != io->length) {
        const int error = errno;
        clearerr(reader->file);
        return FailedCallStatus(error);
    }
    io->length = 0;
    return 0;
}

DWORD FileChangeSize(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (reader == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->file == nullptr) return SCARD_E_NOT_READY;
    if (static_cast<int64_t>(size->size) < 0) return ERROR_INVALID_PARAMETER;
    if (fflush(reader->file) != 0) return FailedCallStatus(errno);
    const int fd = fileno(reader->file);
    if (ftruncate(fd, static_cast<off_t>(size->size)) == 0) return 0;
    const int error = errno;
    // A medium that cannot grow a file in one step grows it on the next write past the end; a file that
    // cannot shrink would keep old key bytes after its new end, so that refusal is an error.
    struct stat info {};
    if (fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) > size->size) return FailedCallStatus(error);
    if (fseeko(reader->file, static_cast<off_t>(size->size), SEEK_SET) != 0) return FailedCallStatus(errno);
    return 0;
}

DWORD FileLength(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    auto *size = static_cast<TSupSysSizeBlock_ *>(block);
    if (reader == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->file == nullptr) return SCARD_E_NOT_READY;
    if (fseeko(reader->file, 0, SEEK_END) != 0) return FailedCallStatus(errno);
    const off_t end = ftello(reader->file);
    if (end < 0) return FailedCallStatus(errno);
    size->size = static_cast<uint64_t>(end);
    return 0;
}

}  // namespace zt::reader
