// Containers as folders below the reader's base path: opening, creating and removing them, and the
// enumerations of their names (direct, unique new names, and a snapshot taken at once).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include <winapi/errors.h>

#include "fat12_internal.h"
#include "support/asuser.h"
#include "support/rdr.h"
#include "support/users.h"

namespace zt::reader {

namespace {

constexpr size_t kShortNameMax = 12;
constexpr size_t kStemMax = 8;
constexpr unsigned kCounterEnd = 4096;
// "fff" stays free: the last counter that may be answered.
constexpr unsigned kCounterLast = 4094;
constexpr DWORD kDefaultNameLimit = 1024;
constexpr uint64_t kDirectStateSize = 8;
constexpr uint64_t kUniqueStateSize = 24;
constexpr uint64_t kSnapshotCursorSize = 8;
constexpr uint64_t kSnapshotGrowth = 1024;
constexpr uint32_t kFlagUnique = 0x1;
constexpr uint32_t kFlagProduced = 0x2;
// A folder name the reader cannot hold answers with the code of a failed allocation, as the carrier layer
// expects of these readers.
constexpr DWORD kInvalidName = NTE_NO_MEMORY;

void ForgetFolder(TFat12Context_ *reader) {
    free(reader->folder);
    reader->folder = nullptr;
}

// lstat(2) as the thread's user: 0, or the errno. A container is a folder inside the base path: a link there
// would send the key files to wherever it points, so it is never taken for a container (and a dangling one
// still holds its name).
int Examine(const std::string &path, struct stat *info) {
    const int rc = support::as_thread_user(
        {"fat12_stat", __LINE__}, [&] { return lstat(path.c_str(), info); }, [](int, int) {});
    return rc == 0 ? 0 : errno;
}

enum class EnumKind { Directory, Unique, Snapshot };

// The enumeration's own state behind the block's state pointer; the block's state size tells the caller
// what the layout would take, the kind tells this module how to go on.
struct EnumState {
    EnumKind kind;
    bool longNames;
    TSupportDir_ *dir = nullptr;
    std::string basePath;
    std::vector<char> entry;  // one directory entry's name as the system gives it
    std::string prefix;  // unique mode: base path + stem + "."
    size_t stemOffset = 0;  // where the stem starts in `prefix`
    unsigned counter = 0;
    std::vector<char> names;  // snapshot: the names, each ending in a zero
    size_t cursor = 0;
};

EnumState *StateOf(const TRdrFolderEnum_ *handle) { return static_cast<EnumState *>(handle->private_part); }

void Answer(TRdrFolderEnum_ *handle, const char *name, size_t length) {
    const size_t copied = length < handle->name_capacity ? length : handle->name_capacity;
    if (handle->name != nullptr) {
        memcpy(handle->name, name, copied);
        handle->name[copied] = '\0';
    }
    handle->name_capacity = length;
}

char StemCharacter(unsigned char c) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    return kept ? static_cast<char>(c) : static_cast<char>('a' + c % 26);
}

DWORD OpenDirect(TFat12Context_ *reader, TRdrFolderEnum_ *handle) {
    if (reader == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->base_path == nullptr) return ERROR_INVALID_PARAMETER;
    auto *state = new (std::nothrow) EnumState{};
    if (state == nullptr) return NTE_NO_MEMORY;
    state->longNames = reader->long_names != 0;
    if (!state->longNames && (handle->flags & kFlagUnique) != 0) {
        state->kind = EnumKind::Unique;
        std::string stem;
        const size_t filterLength = handle->prefix != nullptr ? strnlen(handle->prefix, handle->prefix_length) : 0;
        for (size_t i = 0; i < filterLength && i < kStemMax; ++i)
            stem += StemCharacter(static_cast<unsigned char>(handle->prefix[i]));
        state->stemOffset = strlen(reader->base_path);
        state->prefix = reader->base_path + stem + ".";
        handle->name_capacity = kShortNameMax;
        handle->private_size = kUniqueStateSize;
    } else {
        state->kind = EnumKind::Directory;
        DWORD limit = 0;
        state->basePath = reader->base_path;
        if (support_opendir(reader->base_path, &limit, &state->dir) != 0) {
            delete state;
            return ERROR_INVALID_PARAMETER;
        }
        if (limit == 0) limit = kDefaultNameLimit;
        state->entry.assign(limit + 1, '\0');
        handle->name_capacity = limit;
        handle->private_size = kDirectStateSize;
    }
    handle->private_part = state;
    return 0;
}

DWORD NextInDirectory(EnumState *state, TRdrFolderEnum_ *handle) {
    for (;;) {
        int kind = 0;
        const DWORD status = support_nextent(state->dir, state->entry.data(), &kind);
        if (status != 0) return ERROR_FILE_NOT_FOUND;
        if (kind != 2) continue;
        const char *name = state->entry.data();
        const size_t length = strlen(name);
        if (!state->longNames && (length > kShortNameMax || !IsShortName(name))) continue;
        // Listed only what opens: the listing follows links, the folder open does not.
        struct stat info {};
        if (Examine(state->basePath + name, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        Answer(handle, name, length);
        return 0;
    }
}

DWORD NextUnique(EnumState *state, TRdrFolderEnum_ *handle) {
    if ((handle->flags & kFlagProduced) != 0) return ERROR_FILE_NOT_FOUND;
    static const char kHex[] = "0123456789abcdef";
    for (; state->counter < kCounterEnd; ++state->counter) {
        const unsigned n = state->counter;
        const std::string path = state->prefix + kHex[(n >> 8) & 0xF] + kHex[(n >> 4) & 0xF] + kHex[n & 0xF];
        struct stat info {};
        if (Examine(path, &info) != ENOENT) continue;
        if (n > kCounterLast) break;
        ++state->counter;
        handle->flags |= kFlagProduced;
        Answer(handle, path.c_str() + state->stemOffset, path.size() - state->stemOffset);
        return 0;
    }
    state->counter = kCounterEnd;
    return ERROR_FILE_NOT_FOUND;
}

DWORD NextSnapshot(EnumState *state, TRdrFolderEnum_ *handle) {
    if (state->cursor >= state->names.size()) return ERROR_FILE_NOT_FOUND;
    const char *name = state->names.data() + state->cursor;
    const size_t length = strlen(name);
    state->cursor += length + 1;
    Answer(handle, name, length);
    return 0;
}

// Every name of a direct enumeration taken at once, so that the medium need not stay listed while the
// caller works through them.
DWORD TakeSnapshot(TFat12Context_ *reader, TRdrFolderEnum_ *handle) {
    TRdrFolderEnum_ direct = *handle;
    direct.private_part = nullptr;
    direct.private_size = 0;
    if (const DWORD status = OpenDirect(reader, &direct); status != 0) return status;
    EnumState *source = StateOf(&direct);
    const uint64_t limit = direct.name_capacity;
    std::vector<char> name(limit + 1);
    auto *snapshot = new (std::nothrow) EnumState{};
    if (snapshot == nullptr) {
        DirectEnumClose(reader, &direct);
        return NTE_NO_MEMORY;
    }
    snapshot->kind = EnumKind::Snapshot;
    try {
        snapshot->names.reserve(kSnapshotGrowth);
        for (;;) {
            direct.name = name.data();
            direct.name_capacity = limit;
            if (NextInDirectory(source, &direct) != 0) break;
            const size_t length = strnlen(name.data(), limit);
            if (snapshot->names.capacity() < snapshot->names.size() + length + 1)
                snapshot->names.reserve(snapshot->names.size() + std::max<size_t>(kSnapshotGrowth, length + 1));
            snapshot->names.insert(snapshot->names.end(), name.data(), name.data() + length);
            snapshot->names.push_back('\0');
        }
    } catch (const std::bad_alloc &) {
        DirectEnumClose(reader, &direct);
        delete snapshot;
        return NTE_NO_MEMORY;
    }
    DirectEnumClose(reader, &direct);
    handle->name_capacity = limit;
    handle->private_size = kSnapshotCursorSize + snapshot->names.size();
    handle->private_part = snapshot;
    return 0;
}

}  // namespace

DWORD FolderOpen(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    const auto *open = static_cast<const TRdrFolderOpenBlock_ *>(block);
    if (reader == nullptr || open == nullptr) return ERROR_INVALID_PARAMETER;
    if (open->name == nullptr) {
        ForgetFolder(reader);
        return 0;
    }
    const std::string name(open->name, strnlen(open->name, open->name_length));
    if (reader->folder != nullptr && name.size() == open->name_length && name == reader->folder) return 0;
    ForgetFolder(reader);
    if (!reader->long_names) {
        if (open->name_length > kShortNameMax) return ERROR_INVALID_PARAMETER;
        if (name.size() != open->name_length) return ERROR_INVALID_PARAMETER;
        if (!IsShortName(name.c_str())) return kInvalidName;
    } else if (!IsPathComponent(open->name, open->name_length)) {
        // A long name is still one folder: "..", "." or a "/" would leave the reader's base path.
        return kInvalidName;
    }
    if (reader->base_path == nullptr) return ERROR_INVALID_PARAMETER;
    if (!ReplaceText(&reader->folder, name.c_str())) return NTE_NO_MEMORY;

    const std::string path = reader->base_path + name;
    struct stat info {};
    const int examined = Examine(path, &info);
    if ((open->mode.mode & RDR_MODE_CREATE) == 0) {
        if (examined == 0 && S_ISDIR(info.st_mode)) return 0;
        ForgetFolder(reader);
        return ERROR_FILE_NOT_FOUND;
    }
    if (examined != ENOENT) {
        ForgetFolder(reader);
        return NTE_EXISTS;
    }
    const mode_t mode = reader->machine ? 0770 : 0700;
    if (support::support_an_mkdir(path.c_str(), mode) != 0) {
        const DWORD status = MapErrno(errno);
        ForgetFolder(reader);
        return status;
    }
    // mkdir is cut by the umask; the folder's mode must not depend on it. A folder made on a file system
    // without modes (FAT) refuses the change, which is no fault.
    if (support::support_an_chmod(path.c_str(), mode) != 0 && errno != EPERM) {
        const DWORD status = MapErrno(errno);
        ForgetFolder(reader);
        return status;
    }
    return 0;
}

DWORD FolderClose(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    ForgetFolder(reader);
    return 0;
}

DWORD FolderClear(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->folder == nullptr || reader->base_path == nullptr) return 0;
    const std::string path = std::string(reader->base_path) + reader->folder;
    const int rc = support::as_thread_user(
        {"fat12_rmdir", __LINE__}, [&] { return rmdir(path.c_str()); }, [](int, int) {});
    const DWORD status = rc == 0 ? 0 : MapErrno(errno);
    ForgetFolder(reader);
    return status;
}

DWORD DirectEnumOpen(void *context, void *block) {
    return OpenDirect(Of(context), static_cast<TRdrFolderEnum_ *>(block));
}

DWORD DirectEnumNext(void *context, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (context == nullptr || handle == nullptr || handle->private_part == nullptr) return ERROR_INVALID_PARAMETER;
    EnumState *state = StateOf(handle);
    switch (state->kind) {
    case EnumKind::Directory:
        return NextInDirectory(state, handle);
    case EnumKind::Unique:
        return NextUnique(state, handle);
    case EnumKind::Snapshot:
        return NextSnapshot(state, handle);
    }
    return ERROR_INVALID_PARAMETER;
}

DWORD DirectEnumClose(void *, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    EnumState *state = StateOf(handle);
    if (state != nullptr && state->dir != nullptr) support_closedir(state->dir);
    delete state;
    handle->private_part = nullptr;
    handle->private_size = 0;
    return 0;
}

DWORD SnapshotEnumOpen(void *context, void *block) {
    auto *handle = static_cast<TRdrFolderEnum_ *>(block);
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    if ((handle->flags & kFlagUnique) != 0) return OpenDirect(Of(context), handle);
    return TakeSnapshot(Of(context), handle);
}

DWORD SnapshotEnumNext(void *context, void *block) { return DirectEnumNext(context, block); }
DWORD SnapshotEnumClose(void *context, void *block) { return DirectEnumClose(context, block); }

}  // namespace zt::reader
