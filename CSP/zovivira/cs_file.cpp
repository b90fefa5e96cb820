// The store code's file layer over the C library's streams, opened as the thread's effective user.
#include "cs_file.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include <support/asuser.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "fail.h"

namespace zt::capi {
namespace {

// Opens a stream as the thread's user; null with errno (EPERM when the user could not be put in force).
FILE *OpenAsUser(const char *path, const char *mode) {
    FILE *stream = nullptr;
    const support::FileStep step{"CSFile_CreateFile", __LINE__};
    const int rc = support::as_thread_user(
        step, [&] { return (stream = fopen(path, mode)) != nullptr ? 0 : -1; }, [](int, int) {});
    return rc == 0 ? stream : nullptr;
}

DWORD OpenFailure(int error) {
    switch (error) {
    case EACCES:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    default:
        return ERROR_OPEN_FAILED;
    }
}

// A file counts as existing unless the system says there is none. Asked of the file's metadata: opening it
// would cost an open, a read of its first block and a close, and every store open asks this before it opens
// the file itself.
bool Exists(const char *path) {
    struct stat st;
    const support::FileStep step{"CSFile_CreateFile", __LINE__};
    const int rc = support::as_thread_user(
        step, [&] { return stat(path, &st); }, [](int, int) {});
    return rc == 0 || errno != ENOENT;
}

// A refusal of an opening answers the invalid stream rather than null.
FILE *InvalidFile(DWORD code) {
    Fail(code);
    return kInvalidFile;
}

}  // namespace

FILE *CSFile_CreateFile(const char *path, DWORD access, DWORD disposition) {
    if (path == nullptr) return InvalidFile(ERROR_INVALID_PARAMETER);
    // An existing file opened for reading needs no question beforehand: its opening fails for a missing
    // file with the same code.
    const DWORD rights = access & (GENERIC_READ | GENERIC_WRITE);
    const bool present = disposition == OPEN_EXISTING && (rights & GENERIC_READ) != 0 ? true : Exists(path);
    std::string mode;
    switch (disposition) {
    case CREATE_NEW:
        if (present) return InvalidFile(ERROR_FILE_EXISTS);
        mode = "w";
        break;
    case CREATE_ALWAYS:
        mode = "w";
        break;
    case OPEN_EXISTING:
        if (!present) return InvalidFile(ERROR_FILE_NOT_FOUND);
        mode = "r";
        break;
    case OPEN_ALWAYS:
        if (!present) {
            FILE *made = OpenAsUser(path, "wb");
            if (made == nullptr) return InvalidFile(OpenFailure(errno));
            fclose(made);
        }
        mode = "r";
        break;
    default:
        return InvalidFile(ERROR_OPEN_FAILED);
    }
    if (rights == GENERIC_WRITE)
        mode = "a";
    else if (rights == (GENERIC_READ | GENERIC_WRITE))
        mode += "+";
    else if (rights == GENERIC_READ)
        mode = "r";
    mode += "b";
    FILE *stream = OpenAsUser(path, mode.c_str());
    if (stream == nullptr) return InvalidFile(OpenFailure(errno));
    return stream;
}

BOOL CSReadFile(FILE *stream, void *buffer, DWORD n, DWORD *read) {
    *read = 0;
    const size_t got = fread(buffer, 1, n, stream);
    if (got == n) {
        *read = n;
        return TRUE;
    }
    return ferror(stream) ? FALSE : TRUE;
}

BOOL CSWriteFile(FILE *stream, const void *data, DWORD n, DWORD *written) {
    *written = 0;
    if (data == nullptr) return FALSE;
    if (n == 0) return TRUE;
    // Flushed at once: a write the buffer took but the file refuses counts as a short write here.
    const size_t put = fwrite(data, 1, n, stream);
    if (put == n && fflush(stream) == 0) {
        *written = n;
        return TRUE;
    }
    return Fail(errno == ENOSPC || errno == EFBIG ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
}

int CSSetFilePointer(FILE *stream, long offset, int origin) {
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (whence == SEEK_SET && offset == 0) {
        rewind(stream);
        return 1;
    }
    return fseek(stream, offset, whence) == 0 ? 1 : -1;
}

BOOL CSSetEndOfFile(FILE *stream) {
    if (fflush(stream) != 0) return FALSE;
    const long position = ftell(stream);
    return position >= 0 && ftruncate(fileno(stream), position) == 0;
}

long GetLenOfFile(FILE *stream) {
    // A regular file with nothing waiting in the stream to be written is as long as its metadata says,
    // which is where a seek to its end would land; the seek there and back cost a stat, two seeks and two
    // refills of the stream's buffer, three times in every store open.
    struct stat status;
    const int descriptor = fileno(stream);
    if (descriptor >= 0 && __fpending(stream) == 0 && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size <= std::numeric_limits<long>::max())
        return static_cast<long>(status.st_size);
    const long position = ftell(stream);
    if (position < 0 || fseek(stream, 0, SEEK_END) != 0) return -1;
    const long length = ftell(stream);
    fseek(stream, position, SEEK_SET);
    return length;
}

BOOL CSFile_CloseHandle(FILE *stream) { return stream != nullptr && stream != kInvalidFile && fclose(stream) == 0; }

}  // namespace zt::capi
