// Files and folders on a carrier, and the enumeration of its folders.
#include <cstdlib>
#include <cstring>

#include "rdr_internal.h"

using namespace support::rdr;

namespace {

TRdrOpenMode_ open_mode(uint8_t mode) { return TRdrOpenMode_{8, mode, {0, 0, 0}}; }

// The mode bits of the letters of a file mode; false for a letter that means nothing.
bool parse_file_mode(const char *letters, uint8_t *mode) {
    *mode = 0;
    for (const char *letter = letters; *letter; ++letter) {
        switch (*letter) {
        case 'r':
            *mode |= RDR_MODE_READ;
            break;
        case 'w':
            *mode |= RDR_MODE_WRITE | RDR_MODE_CREATE;
            break;
        case '+':
            *mode |= RDR_MODE_READ | RDR_MODE_WRITE;
            break;
        case 'p':
            *mode |= RDR_MODE_P;
            break;
        default:
            return false;
        }
    }
    return true;
}

void free_enumeration(TRdrFolderEnum_ *handle) {
    free(handle->name);
    free(handle->prefix);
    free(handle);
}

DWORD transfer(const TSupSysContext_ *instance, DWORD id, uint64_t offset, uint64_t length, void *buffer,
               uint64_t *done) {
    TRdrFileIoBlock_ block{offset, length, buffer};
    const DWORD status = supsys_call(instance, id, &block);
    if (file_success(status) && done) *done = length - block.length;
    return status;
}

}  // namespace

extern "C" {

DWORD rdr_folder_open(const TSupSysContext_ *instance, BOOL create, const char *name) {
    RDR_TRACE_CALL();
    const uint8_t mode = RDR_MODE_READ | RDR_MODE_WRITE | (create ? RDR_MODE_CREATE : 0);
    TRdrFolderOpenBlock_ block{text_length(name), name, open_mode(mode)};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_FOLDER_OPEN, &block);
    return create ? status : unsupported_is_success(status);
}

DWORD rdr_folder_close(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    return unsupported_is_success(supsys_call(instance, SUPSYS_FUN_FOLDER_CLOSE, nullptr));
}

DWORD rdr_folder_clear(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    return unsupported_is_success(supsys_call(instance, SUPSYS_FUN_FOLDER_CLEAR, nullptr));
}

DWORD rdr_folder_enum_open(const TSupSysContext_ *instance, TRdrFolderEnum_ **handle, uint64_t *longest,
                           const char *prefix, DWORD flags) {
    RDR_TRACE_CALL();
    if (!handle || !longest) return ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    *longest = 0;

    auto *made = static_cast<TRdrFolderEnum_ *>(calloc(1, sizeof(TRdrFolderEnum_)));
    if (!made) return NTE_NO_MEMORY;
    made->instance = instance;
    made->flags = flags;
    if (prefix) {
        made->prefix = strdup(prefix);
        if (!made->prefix) {
            free_enumeration(made);
            return NTE_NO_MEMORY;
        }
        made->prefix_length = strlen(prefix);
    }
    if (const DWORD status = supsys_call(instance, SUPSYS_FUN_FOLDER_ENUM_OPEN, made); status != 0) {
        free_enumeration(made);
        return status;
    }
    made->name = static_cast<char *>(malloc(made->name_capacity + 1));
    if (!made->name) {
        supsys_call(instance, SUPSYS_FUN_FOLDER_ENUM_CLOSE, made);
        free_enumeration(made);
        return NTE_NO_MEMORY;
    }
    *handle = made;
    *longest = made->name_capacity;
    return 0;
}

DWORD rdr_folder_enum_next(TRdrFolderEnum_ *handle, char *buffer) {
    RDR_TRACE_CALL();
    if (!handle || !buffer) return ERROR_INVALID_PARAMETER;
    const uint64_t capacity = handle->name_capacity;
    const DWORD status = supsys_call(handle->instance, SUPSYS_FUN_FOLDER_ENUM_NEXT, handle);
    if (status == 0) {
        const uint64_t length = handle->name_capacity < capacity ? handle->name_capacity : capacity;
        memcpy(buffer, handle->name, length);
        buffer[length] = 0;
    }
    handle->name_capacity = capacity;
    return status;
}

DWORD rdr_folder_enum_close(TRdrFolderEnum_ *handle) {
    RDR_TRACE_CALL();
    if (!handle) return ERROR_INVALID_PARAMETER;
    const DWORD status = supsys_call(handle->instance, SUPSYS_FUN_FOLDER_ENUM_CLOSE, handle);
    free_enumeration(handle);
    return status;
}

DWORD rdr_get_default_folder(const TSupSysContext_ *instance, char *buffer, uint64_t capacity) {
    RDR_TRACE_CALL();
    if (!instance) return ERROR_INVALID_PARAMETER;
    TSupSysStringBlock_ block{capacity, buffer};
    return supsys_call(instance, SUPSYS_FUN_GET_DEFAULT_FOLDER, &block);
}

DWORD rdr_set_default_folder(const TSupSysContext_ *instance, const char *name) {
    RDR_TRACE_CALL();
    if (!instance) return ERROR_INVALID_PARAMETER;
    TSupSysNameBlock_ block{text_length(name), name};
    return supsys_call(instance, SUPSYS_FUN_SET_DEFAULT_FOLDER, &block);
}

DWORD rdr_file_open(const TSupSysContext_ *instance, const char *mode, const char *name, DWORD flags) {
    RDR_TRACE_CALL();
    uint8_t bits = 0;
    if (!mode || !parse_file_mode(mode, &bits)) return ERROR_INVALID_PARAMETER;
    TRdrFileOpenBlock_ block{open_mode(bits), text_length(name), name, flags};
    return supsys_call(instance, SUPSYS_FUN_FILE_OPEN, &block);
}

DWORD rdr_file_close(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    return supsys_call(instance, SUPSYS_FUN_FILE_CLOSE, nullptr);
}

DWORD rdr_file_unlink(const TSupSysContext_ *instance, const char *name, DWORD flags) {
    RDR_TRACE_CALL();
    TRdrFileUnlinkBlock_ block{text_length(name), name, flags};
    return supsys_call(instance, SUPSYS_FUN_FILE_UNLINK, &block);
}

DWORD rdr_file_read(const TSupSysContext_ *instance, uint64_t offset, uint64_t length, void *buffer, uint64_t *done) {
    RDR_TRACE_CALL();
    return transfer(instance, SUPSYS_FUN_FILE_READ, offset, length, buffer, done);
}

DWORD rdr_file_write(const TSupSysContext_ *instance, uint64_t offset, uint64_t length, const void *buffer,
                     uint64_t *done) {
    RDR_TRACE_CALL();
    // The block is shared with reads; a module does not write through it on a write.
    return transfer(instance, SUPSYS_FUN_FILE_WRITE, offset, length, const_cast<void *>(buffer), done);
}

DWORD rdr_file_chsize(const TSupSysContext_ *instance, uint64_t *size) {
    RDR_TRACE_CALL();
    if (!size) return ERROR_INVALID_PARAMETER;
    TSupSysSizeBlock_ block{*size};
    const uint64_t asked = *size;
    const DWORD status = supsys_call(instance, SUPSYS_FUN_FILE_CHSIZE, &block);
    *size = block.size;
    if (status == 0 && block.size < asked) return NTE_TOKEN_KEYSET_STORAGE_FULL;
    return status;
}

DWORD rdr_file_length(const TSupSysContext_ *instance, uint64_t *length) {
    RDR_TRACE_CALL();
    TSupSysSizeBlock_ block{0};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_FILE_SIZE, &block);
    if (status == 0 && length) *length = block.size;
    return status;
}

DWORD rdr_get_free_space(const TSupSysContext_ *instance, uint64_t *space) {
    RDR_TRACE_CALL();
    if (!instance || !space) return ERROR_INVALID_PARAMETER;
    TSupSysSizeBlock_ block{0};
    const DWORD status = supsys_call(instance, SUPSYS_FUN_GET_FREE_SPACE, &block);
    if (status == 0) *space = block.size;
    return status;
}

}  // extern "C"
