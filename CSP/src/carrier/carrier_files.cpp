// Files and folders on a carrier: every operation wraps its reader call in the driver's bounded retries, keeps
// the record's reader-state bits exact, and closes what it opened on every way out. Also the carrier's
// properties, applet selection and deselection, and the post-action a carrier leaves behind when it demands a
// stronger login in the middle of a folder operation.
#include <algorithm>
#include <cstring>

#include <support/rdr.h>
#include <winapi/errors.h>

#include "carrier/auth_params.h"
#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/logins.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/provider_callbacks.h"
#include "carrier/reader_calls.h"
#include "container/file_set.h"

namespace {

using zt::carrier::ReaderRounds;
using zt::carrier::RoundEnd;

constexpr int kWholeFileAttempts = KCAR_READER_ROUNDS - 1;
constexpr uint64_t kMaxFileLength = 0xFFFF;
constexpr DWORD kPostCreateFolder = 1, kPostClearFolder = 2, kPostRestoreLogin = 4, kPostClearTries = 5;
// The reader's ids of the container parameters, by the caller's index.
constexpr DWORD kContainerParamIds[] = {8, 9, 10, 13, 14, 11, 12, 15, 16};
constexpr BYTE kDerSequence = 0x10;

bool ValidIndex(DWORD index) { return index < CARRIER_FILES; }

// The folder that holds the container: its name when the carrier names folders after containers.
const char *FolderName(const current_params *params) {
    if (params->names == nullptr) return nullptr;
    return (params->universal_flags & UNIVERSAL_FOLDER_IS_NAME) != 0 ? params->names->container_name
                                                                     : params->names->folder;
}

DWORD AppletFirst(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->reader_state & READER_APPLET) != 0) return 0;
    return crdr_select_applet(ctx, container, params, params->applet_index);
}

void ForgetOpenFile(current_params *params) {
    params->open_file_access[0] = '\0';
    params->open_file_index = 0;
    params->reader_state &= ~READER_FILE;
}

// Closes the open file without reporting: false when the reader could not be captured or its request could not
// be served. The handle is forgotten either way: after a failed close nobody knows which file it still names, so
// the next open must ask the reader afresh rather than write through it.
bool CloseQuietly(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->reader_state & READER_FILE) == 0) return true;
    for (int attempt = 0; attempt < KCAR_READER_ROUNDS; ++attempt) {
        if (car_capture_reader(ctx, container, params) != 0) break;
        const DWORD code = rdr_file_close(params->reader);
        if (code == 0) {
            ForgetOpenFile(params);
            return true;
        }
        if (RdrHandler(ctx, container, params, code) != 0) break;
    }
    ForgetOpenFile(params);
    return false;
}

// The container's folder is closed by one reader call; the folder bit goes only when the reader closed it.
void CloseFolderOnce(current_params *params) {
    if ((params->reader_state & READER_FOLDER) != 0 && rdr_folder_close(params->reader) == 0)
        params->reader_state &= ~READER_FOLDER;
}

// Sets a post-action, or says that another one is pending.
bool SetPostAction(current_params *params, DWORD action) {
    if (params->post_action != 0) return false;
    params->post_action_done = 0;
    params->post_action = action;
    return true;
}

// A code met in a folder operation: a demanded login of kind 0x20 leaves the operation (action, 0 for none)
// behind as a post-action that the login performs. The handler's answer, or 0 with *done when the login
// performed the operation.
DWORD HandleWithPostAction(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD code,
                           DWORD action, const char *folder, bool *done) {
    *done = false;
    const bool set = action != 0 && code == RDR_REQUEST_LOGIN_20;
    if (set) {
        if (!SetPostAction(params, action)) return NTE_FAIL;
        params->post_action_arg.folder = const_cast<char *>(folder);
    }
    const DWORD rc = RdrHandler(ctx, container, params, code);
    if (set && params->post_action == action) {
        params->post_action = 0;
        *done = params->post_action_done != 0;
    }
    return *done ? 0 : rc;
}

// Takes the folder name into the record's names under its lock.
DWORD AdoptFolder(_KV_CALL_CTX_ *ctx, current_params *params, const char *folder) {
    const char *current = FolderName(params);
    if (current == folder || (current != nullptr && std::strcmp(current, folder) == 0)) return 0;
    char *copy = zt::carrier::CopyText(ctx, folder);
    if (copy == nullptr) return NTE_NO_MEMORY;
    if (!KvC_RWLOCK_WRLOCK(ctx, &params->lock)) {
        rFreeMemory(ctx, copy, KV_POOL_DATA);
        return NTE_FAIL;
    }
    rFreeMemory(ctx, params->names->folder, KV_POOL_DATA);
    params->names->folder = nullptr;
    if ((params->universal_flags & UNIVERSAL_FOLDER_IS_NAME) != 0) {
        rFreeMemory(ctx, params->names->container_name, KV_POOL_DATA);
        params->names->container_name = copy;
    } else {
        params->names->folder = copy;
    }
    KvC_RWLOCK_UNLOCK(ctx, &params->lock);
    return 0;
}

// Reads what the target still lacks from the offset on; a reader code, with *stalled for a read that reports
// success without moving a byte (asked again it would never end).
DWORD ReadSome(const current_params *params, BYTE *buffer, uint64_t *offset, uint64_t want, bool *stalled) {
    uint64_t done = 0;
    const DWORD code = rdr_file_read(params->reader, *offset, want - *offset, buffer + *offset, &done);
    if (code != 0 && code != RDR_STATUS_PARTIAL) return code;
    *stalled = done == 0;
    *offset += std::min(done, want - *offset);
    return 0;
}

// The size of the DER element whose tag and length open the chunk: 2 for anything but a SEQUENCE,
// 0x80100065 when its header does not fit in the chunk or its length is indefinite or beyond the file.
DWORD FramedSize(const BYTE *chunk, uint64_t chunkLength, uint64_t fileLength, uint64_t *size) {
    if (chunkLength == 0 || (chunk[0] & 0xDF) != kDerSequence) return ERROR_FILE_NOT_FOUND;
    if (chunkLength < 2) return SCARD_W_UNSUPPORTED_CARD;
    uint64_t header = 2, length = chunk[1];
    if (length == 0x80) return SCARD_W_UNSUPPORTED_CARD;
    if (length > 0x80) {
        const uint64_t octets = length & 0x7F;
        if (octets > 8 || header + octets > chunkLength) return SCARD_W_UNSUPPORTED_CARD;
        length = 0;
        for (uint64_t i = 0; i < octets; ++i) length = length << 8 | chunk[2 + i];
        header += octets;
    }
    if (length > fileLength || header + length > fileLength) return SCARD_W_UNSUPPORTED_CARD;
    *size = header + length;
    return 0;
}

// One attempt of a whole-file read: 0 with the bytes, a final code, or RoundEnd::Retry for a new attempt.
DWORD ReadOnce(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, bool framed,
               DWORD pool, BYTE **out, uint64_t *outLength, bool *again) {
    *again = false;
    if (const DWORD rc = car_file_open(ctx, container, params, "r", index); rc != 0) return rc;
    uint64_t length = 0;
    if (const DWORD rc = car_file_length(ctx, container, params, &length); rc != 0) return rc;
    if (length == 0) return NTE_BAD_KEYSET;
    auto *buffer = static_cast<BYTE *>(rAllocMemory(ctx, length, pool));
    if (buffer == nullptr) return NTE_NO_MEMORY;
    const uint64_t chunk = std::min<uint64_t>(index == CARRIER_FILE_NAME ? 10 : 16, length);
    uint64_t target = framed ? chunk : length, offset = 0;
    bool framing = framed;
    DWORD rc = 0;
    while (offset < target) {
        if ((rc = car_capture_reader(ctx, container, params)) != 0) break;
        bool stalled = false;
        const DWORD code = ReadSome(params, buffer, &offset, target, &stalled);
        if (stalled) {
            *again = true;
            break;
        }
        if (code != 0) {
            rc = RdrHandler(ctx, container, params, code);
            *again = rc == 0;
            break;
        }
        if (framing && offset == target) {
            framing = false;
            if ((rc = FramedSize(buffer, chunk, length, &target)) != 0) break;
        }
    }
    if (rc == 0 && !*again) {
        *out = buffer;
        *outLength = target;
        return 0;
    }
    rFreeMemory(ctx, buffer, pool);
    return rc;
}

// Writes the data into the open file from offset 0; a reader code, with *stalled for a write that reports
// success without moving a byte.
DWORD WriteAll(const current_params *params, const BYTE *data, uint64_t length, bool *stalled) {
    *stalled = false;
    for (uint64_t offset = 0; offset < length;) {
        uint64_t done = 0;
        const DWORD code = rdr_file_write(params->reader, offset, length - offset, data + offset, &done);
        if (code != 0 && code != RDR_STATUS_PARTIAL) return code;
        if (done == 0) {
            *stalled = true;
            return 0;
        }
        offset += std::min(done, length - offset);
    }
    return 0;
}

// Closes the file after a complete write, with the usual attempts.
DWORD CloseAfterWrite(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    const DWORD rc =
        ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) { return rdr_file_close(params->reader); });
    ForgetOpenFile(params);
    return rc;
}

// The attempts of a write or fill: open, resize when asked, write from offset 0.
DWORD WriteAttempts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                    const BYTE *data, uint64_t length, bool resize) {
    for (int attempt = 0; attempt < kWholeFileAttempts; ++attempt) {
        if (const DWORD rc = car_file_open(ctx, container, params, "r+", index); rc != 0) return rc;
        if (resize) {
            uint64_t size = length;
            if (const DWORD code = car_file_chsize(ctx, container, params, &size); code != 0) {
                if (const DWORD rc = RdrHandler(ctx, container, params, code); rc != 0) {
                    CloseQuietly(ctx, container, params);
                    return rc;
                }
            } else if (size < length) {
                CloseQuietly(ctx, container, params);
                return NTE_TOKEN_KEYSET_STORAGE_FULL;
            }
        }
        if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) {
            CloseQuietly(ctx, container, params);
            return rc;
        }
        bool stalled = false;
        const DWORD code = WriteAll(params, data, length, &stalled);
        if (code == 0 && !stalled) return CloseAfterWrite(ctx, container, params);
        const DWORD rc = stalled ? 0 : RdrHandler(ctx, container, params, code);
        CloseQuietly(ctx, container, params);
        if (rc != 0) return rc;
    }
    return NTE_FAIL;
}

}  // namespace

namespace zt::carrier {

DWORD FolderGuard(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) == 0 || (params->reader_state & READER_FOLDER) != 0) return 0;
    if ((params->names->flags & CARRIER_ONLY) != 0) return SCARD_E_NO_KEY_CONTAINER;
    const char *folder = FolderName(params);
    if (folder == nullptr) return 0;
    const DWORD rc = car_folder_open(ctx, container, params, FALSE, folder);
    if (rc == ERROR_FILE_NOT_FOUND) params->state_flags &= ~STATE_FOLDER_EXISTS;
    if (rc != 0) return rc;
    params->state_flags |= STATE_FOLDER_EXISTS;
    return 0;
}

}  // namespace zt::carrier

// ---- Simple wrappers ----------------------------------------------------------------------------------------------

DWORD car_file_unlink(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index) {
    if (params == nullptr || !ValidIndex(index)) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        return rdr_file_unlink(params->reader, CARRIER_FILE_NAMES[index], CARRIER_FILE_NUMBERS[index]);
    });
}

DWORD car_get_free_space(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *bytes) {
    if (params == nullptr || bytes == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = crdr_select_applet(ctx, container, params, params->applet_index); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = rdr_get_free_space(params->reader, bytes);
        if (code == ERROR_NOT_SUPPORTED) *end = RoundEnd::Finish;
        return code;
    });
}

DWORD car_unique_get(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length,
                     char *buffer) {
    if (params == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_CONNECTED) == 0) {
        const DWORD known = params->applet_count;
        DWORD applets = 0;
        if (const DWORD rc = car_connect_carrier(ctx, container, params, &applets); rc != 0) return rc;
        if (known != 0 && applets != known) {
            if (const DWORD rc = RdrHandler(ctx, container, params, SCARD_W_REMOVED_CARD); rc != 0) return rc;
        }
    }
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_unique_get(params->reader, length, buffer); });
}

DWORD car_get_user_defined_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                uint64_t *length, char *buffer) {
    if (params == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_get_user_defined_name(params->reader, length, buffer); });
}

DWORD car_get_applet_text_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               uint64_t *length, char *buffer) {
    if (params == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_get_applet_text_info(params->reader, length, buffer); });
}

DWORD car_folder_enum_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           struct TRdrFolderEnum_ **enumeration, uint64_t *longest, const char *prefix, DWORD flags) {
    if (params == nullptr || enumeration == nullptr || longest == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        return rdr_folder_enum_open(params->reader, enumeration, longest, prefix, flags);
    });
    if (rc == 0) params->reader_state |= READER_FOLDER_ENUM;
    return rc;
}

DWORD car_folder_enum_next(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           struct TRdrFolderEnum_ *enumeration, char *name) {
    if (params == nullptr || enumeration == nullptr || name == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) { return rdr_folder_enum_next(enumeration, name); });
}

DWORD car_folder_enum_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, current_params *params,
                            struct TRdrFolderEnum_ *enumeration) {
    if (ctx == nullptr || params == nullptr || enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_FOLDER_ENUM) == 0) return 0;
    params->reader_state &= ~READER_FOLDER_ENUM;
    return rdr_folder_enum_close(enumeration);
}

DWORD car_get_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *flags) {
    if (params == nullptr || flags == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, zt::carrier::kRoundsNoCapture,
                        [&](RoundEnd *) { return rdr_get_universal_flags(params->reader, flags); });
}

DWORD car_get_fkc_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *flags) {
    if (params == nullptr || flags == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, zt::carrier::kRoundsNoCapture,
                        [&](RoundEnd *) { return rdr_get_fkc_flags(params->reader, flags); });
}

DWORD car_get_all_password_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 DWORD *flags) {
    if (params == nullptr || flags == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_all_password_flags(params->reader, flags); });
}

DWORD car_get_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   void *record) {
    if (params == nullptr || record == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_get_hardware_store_flags(params->reader, record); });
}

DWORD car_set_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   DWORD flags) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_set_hardware_store_flags(params->reader, flags); });
}

DWORD car_get_default_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text) {
    if (params == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    char folder[261];
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        std::memset(folder, 0, sizeof folder);
        return rdr_get_default_folder(params->reader, folder, sizeof folder - 1);
    });
    if (rc != 0) return rc;
    folder[sizeof folder - 1] = '\0';
    *text = zt::carrier::CopyText(ctx, folder);
    return *text != nullptr ? 0 : NTE_NO_MEMORY;
}

DWORD car_get_container_level(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *level) {
    if (params == nullptr || level == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        if (const DWORD guard = zt::carrier::FolderGuard(ctx, container, params); guard != 0) {
            *end = RoundEnd::Finish;
            return guard;
        }
        return rdr_get_container_level(params->reader, level);
    });
    if (rc == NTE_NOT_SUPPORTED) {
        *level = 1;
        return 0;
    }
    return rc;
}

// ---- Files --------------------------------------------------------------------------------------------------------

DWORD car_file_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_FILE) == 0) return 0;
    const DWORD rc =
        ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) { return rdr_file_close(params->reader); });
    // A failed close leaves a handle of unknown state: forgotten, so that no later write goes through it.
    ForgetOpenFile(params);
    return rc;
}

DWORD car_file_chsize(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *size) {
    if (params == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    char access[sizeof params->open_file_access];
    std::memcpy(access, params->open_file_access, sizeof access);
    const DWORD index = static_cast<DWORD>(params->open_file_index);
    for (int attempt = 0; attempt < KCAR_READER_ROUNDS; ++attempt) {
        if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
        if ((params->reader_state & READER_FILE) == 0) {
            if (const DWORD rc = car_file_open(ctx, container, params, access, index); rc != 0) return rc;
        }
        uint64_t asked = *size;
        const DWORD code = rdr_file_chsize(params->reader, &asked);
        *size = asked;
        if (code == 0) return 0;
        const DWORD rc = RdrHandler(ctx, container, params, code);
        CloseQuietly(ctx, container, params);
        if (rc != 0) return rc;
    }
    return NTE_FAIL;
}

DWORD car_file_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length) {
    if (params == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_FILE) == 0) {
        char access[sizeof params->open_file_access];
        std::memcpy(access, params->open_file_access, sizeof access);
        if (const DWORD rc = car_file_open(ctx, container, params, access, static_cast<DWORD>(params->open_file_index));
            rc != 0)
            return rc;
    }
    uint64_t told = 0;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = rdr_file_length(params->reader, &told);
        if (code == ERROR_NOT_SUPPORTED) {
            told = kMaxFileLength;
            *end = RoundEnd::Finish;
            return DWORD{0};
        }
        return code;
    });
    if (rc != 0) return rc;
    if (told > kMaxFileLength) return SCARD_W_UNSUPPORTED_CARD;
    *length = told;
    return 0;
}

DWORD car_file_holds_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                          bool *holds) {
    if (params == nullptr || holds == nullptr || !ValidIndex(index)) return ERROR_INVALID_PARAMETER;
    *holds = false;
    DWORD rc = car_file_open(ctx, container, params, "r", index);
    if (rc == ERROR_FILE_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    uint64_t length = 0;
    rc = car_file_length(ctx, container, params, &length);
    if (rc == 0 && length > 0) {
        // Every container file is one DER SEQUENCE: a first byte of anything else is a file never written, or one
        // a deletion overwrote where it could not remove it.
        BYTE first = 0;
        uint64_t done = 0;
        rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
            const DWORD code = rdr_file_read(params->reader, 0, 1, &first, &done);
            return code == RDR_STATUS_PARTIAL ? DWORD{0} : code;
        });
        *holds = rc == 0 && done == 1 && (first & 0xDF) == kDerSequence;
    }
    CloseQuietly(ctx, container, params);
    return rc;
}

DWORD create_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                  int64_t knownLength, uint64_t neededLength, const char *mode) {
    if (params == nullptr || !ValidIndex(index) || mode == nullptr) return ERROR_INVALID_PARAMETER;
    if (knownLength != -1 && static_cast<uint64_t>(knownLength) >= neededLength) {
        const DWORD rc = car_file_open(ctx, container, params, "r+", index);
        if (rc == 0) {
            CloseQuietly(ctx, container, params);
            return 0;
        }
        if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_FILE_CORRUPT) return rc;
    }
    const DWORD unlinked = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = rdr_file_unlink(params->reader, CARRIER_FILE_NAMES[index], CARRIER_FILE_NUMBERS[index]);
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NOT_SUPPORTED) *end = RoundEnd::Finish;
        return code;
    });
    if (unlinked != 0 && unlinked != ERROR_FILE_NOT_FOUND && unlinked != ERROR_NOT_SUPPORTED) return unlinked;
    if (const DWORD rc = car_file_open(ctx, container, params, mode, index); rc != 0) return rc;
    uint64_t size = neededLength;
    const DWORD rc = car_file_chsize(ctx, container, params, &size);
    CloseQuietly(ctx, container, params);
    return rc;
}

DWORD car_read_encoded_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                            ASN1CTXT *codec, DWORD pool, BYTE **buffer, uint64_t *length) {
    if (params == nullptr || buffer == nullptr || length == nullptr || !ValidIndex(index))
        return ERROR_INVALID_PARAMETER;
    for (int attempt = 0; attempt < kWholeFileAttempts; ++attempt) {
        bool again = false;
        const DWORD rc = ReadOnce(ctx, container, params, index, codec != nullptr, pool, buffer, length, &again);
        CloseQuietly(ctx, container, params);
        if (!again) return rc;
    }
    return NTE_FAIL;
}

DWORD car_read_linear_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                           DWORD pool, BYTE **buffer, uint64_t *length) {
    return car_read_encoded_file(ctx, container, params, index, nullptr, pool, buffer, length);
}

DWORD car_file_write(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                     const BYTE *data, uint64_t *length) {
    if (params == nullptr || data == nullptr || length == nullptr || !ValidIndex(index)) return ERROR_INVALID_PARAMETER;
    return WriteAttempts(ctx, container, params, index, data, *length, true);
}

DWORD car_file_fill(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index, BYTE fill,
                    uint64_t limit) {
    if (params == nullptr || !ValidIndex(index)) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = car_file_open(ctx, container, params, "r+", index); rc != 0) return rc;
    uint64_t length = 0;
    if (const DWORD rc = car_file_length(ctx, container, params, &length); rc != 0 || length == 0) {
        CloseQuietly(ctx, container, params);
        return rc;
    }
    const uint64_t count = std::min(length, limit);
    auto *bytes = static_cast<BYTE *>(rAllocMemory(ctx, count, KV_POOL_DATA));
    if (bytes == nullptr) {
        CloseQuietly(ctx, container, params);
        return NTE_NO_MEMORY;
    }
    std::memset(bytes, fill, count);
    const DWORD rc = WriteAttempts(ctx, container, params, index, bytes, count, false);
    rFreeMemory(ctx, bytes, KV_POOL_DATA);
    return rc;
}

// ---- Folders ------------------------------------------------------------------------------------------------------

DWORD car_folder_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BOOL create,
                      const char *folder) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    params->reader_state &= ~READER_FOLDER;
    for (int attempt = 0; attempt < KCAR_READER_ROUNDS; ++attempt) {
        if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
        const DWORD code = rdr_folder_open(params->reader, create, folder);
        bool opened = code == 0;
        if (!opened) {
            bool done = false;
            if (const DWORD rc =
                    HandleWithPostAction(ctx, container, params, code, create ? kPostCreateFolder : 0, folder, &done);
                rc != 0)
                return rc;
            opened = done;
        }
        if (!opened) continue;
        if (folder == nullptr) return 0;
        if (const DWORD rc = AdoptFolder(ctx, params, folder); rc != 0) return rc;
        params->reader_state |= READER_FOLDER;
        return 0;
    }
    return NTE_FAIL;
}

DWORD car_my_folder_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr || params->names == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->names->flags & CARRIER_ONLY) != 0) return SCARD_E_NO_KEY_CONTAINER;
    const char *folder = FolderName(params);
    if (folder == nullptr) return 0;
    const DWORD rc = car_folder_open(ctx, container, params, FALSE, folder);
    if (rc == 0) params->state_flags |= STATE_FOLDER_EXISTS;
    if (rc == ERROR_FILE_NOT_FOUND) params->state_flags &= ~STATE_FOLDER_EXISTS;
    return rc;
}

DWORD car_folder_clear(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const bool folders = (params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0;
    bool cleared = false;
    for (int attempt = 0; attempt < KCAR_READER_ROUNDS && !cleared; ++attempt) {
        if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
        if (folders && (params->reader_state & READER_FOLDER) == 0) {
            if (const DWORD rc = car_my_folder_open_with_restore_auth(ctx, container, params); rc != 0) return rc;
        }
        const DWORD code = rdr_folder_clear(params->reader);
        if (code == 0) {
            cleared = true;
            break;
        }
        bool done = false;
        if (const DWORD rc = HandleWithPostAction(ctx, container, params, code, kPostClearFolder, nullptr, &done);
            rc != 0)
            return rc;
        cleared = done;
    }
    if (!cleared) return NTE_FAIL;
    if (!folders) return 0;
    if (CloseQuietly(ctx, container, params)) CloseFolderOnce(params);
    params->state_flags &= ~STATE_FOLDER_EXISTS;
    return 0;
}

DWORD car_folder_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = car_file_close(ctx, container, params); rc != 0) return rc;
    if ((params->reader_state & READER_FOLDER) == 0) return 0;
    if (const DWORD rc = rdr_folder_close(params->reader); rc != 0) return rc;
    params->reader_state &= ~READER_FOLDER;
    return 0;
}

DWORD car_set_this_folder_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) == 0) return 0;
    if ((params->reader_state & READER_FOLDER) != 0 && CloseQuietly(ctx, container, params)) CloseFolderOnce(params);
    const char *folder = FolderName(params);
    if (folder == nullptr) return NTE_BAD_KEYSET;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_set_default_folder(params->reader, folder); });
}

DWORD car_set_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                              const BYTE *data, DWORD size) {
    if (params == nullptr || params->names == nullptr || index >= std::size(kContainerParamIds))
        return ERROR_INVALID_PARAMETER;
    const DWORD id = kContainerParamIds[index];
    const bool newKeyset = container != nullptr && (container->acquireFlags & 0x8) != 0;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        *end = RoundEnd::Finish;
        if ((params->names->flags & CARRIER_ONLY) != 0) return DWORD{SCARD_E_NO_KEY_CONTAINER};
        if (const char *folder = FolderName(params); folder != nullptr) {
            DWORD rc = car_folder_open(ctx, container, params, FALSE, folder);
            if (rc == 0) params->state_flags |= STATE_FOLDER_EXISTS;
            if (rc == ERROR_FILE_NOT_FOUND) {
                params->state_flags &= ~STATE_FOLDER_EXISTS;
                const DWORD both = UNIVERSAL_FOLDER_IS_NAME | UNIVERSAL_NEW_NEEDS_PASSWORD;
                if (newKeyset && (params->universal_flags & both) == both)
                    rc = car_folder_open(ctx, container, params, TRUE, params->names->container_name);
            }
            if (rc != 0) return rc;
        }
        *end = RoundEnd::Handle;
        return rdr_set_container_param(params->reader, id, data, size);
    });
}

// ---- Connection and applet ----------------------------------------------------------------------------------------

DWORD car_disconnect_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_CONNECTED) == 0) return 0;
    if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
    rdr_disconnect_carrier(params->reader);
    params->applet_index = 0;
    params->reader_state &= ~(READER_CONNECTED | READER_APPLET);
    return 0;
}

DWORD car_select_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD applet,
                        DWORD full) {
    const TRdrProviderCallbacks_ callbacks = zt::carrier::CarrierProviderCallbacks();
    if (const DWORD rc = crdr_select_applet(ctx, container, params, applet); rc != 0 || full == 0) return rc;
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    DeleteAuthParams(ctx, params);
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    DWORD universal = 0;
    if (const DWORD rc = ReaderRounds(ctx, container, params, zt::carrier::kRoundsNoCapture,
                                      [&](RoundEnd *) { return rdr_get_universal_flags(params->reader, &universal); });
        rc != 0)
        return rc;
    params->universal_flags = universal;
    if ((universal & UNIVERSAL_HAS_FOLDERS) == 0 &&
        (universal & (UNIVERSAL_FOLDER_IS_NAME | UNIVERSAL_NEW_NEEDS_PASSWORD)) != 0)
        return NTE_FAIL;
    if (const DWORD rc = FillConstantAuthParams(ctx, container, params); rc != 0) return rc;

    // Kinds in the order of their auth_flags bits: 0x30, 0x20, 0x10, 0x40, 0x50.
    static constexpr DWORD kKinds[] = {KCAR_AUTH_KIND_CONTAINER, KCAR_AUTH_KIND_PIN, KCAR_AUTH_KIND_UNBLOCKING,
                                       KCAR_AUTH_KIND_OTHER_1, KCAR_AUTH_KIND_OTHER_2};
    bool sespake = false, password = false, kind30ByEngine = false;
    for (size_t bit = 0; bit < std::size(kKinds); ++bit) {
        if ((params->auth_flags & (1u << bit)) == 0) continue;
        const DWORD method = params->auth_params[KCAR_AUTH_INDEX(kKinds[bit])].auth_type & 0x0F;
        if (kKinds[bit] == KCAR_AUTH_KIND_CONTAINER && method == KCAR_AUTH_METHOD_ENGINE) kind30ByEngine = true;
        if (kKinds[bit] != KCAR_AUTH_KIND_CONTAINER && method == KCAR_AUTH_METHOD_ENGINE)
            return SCARD_W_UNSUPPORTED_CARD;
        (method == 3 ? sespake : password) = true;
    }
    if (sespake == password) return SCARD_W_UNSUPPORTED_CARD;

    if ((universal & UNIVERSAL_FKC) != 0 || sespake) {
        if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
        DWORD fkc = 0;
        if (const DWORD rc = ReaderRounds(ctx, container, params, zt::carrier::kRoundsNoCapture,
                                          [&](RoundEnd *) { return rdr_get_fkc_flags(params->reader, &fkc); });
            rc != 0)
            return rc;
        params->fkc_flags = fkc;
    } else {
        params->fkc_flags = 0;
    }
    if (const DWORD rc = car_set_provider_callbacks(ctx, container, params, &callbacks); rc != 0) {
        if (rc != ERROR_NOT_SUPPORTED) return rc;
        if (sespake) return NTE_FAIL;
    }
    if ((universal & UNIVERSAL_FKC) != 0) return 0;
    params->enc_parent = nullptr;
    params->enc_carrier_params = nullptr;
    params->parts = nullptr;
    params->auth_source = 1;
    params->auth_state = static_cast<uint8_t>((params->auth_state & 0xF0) | 0x04 | (kind30ByEngine ? 0x08 : 0));
    params->old_primary_size = params->old_masks_size = params->reserved2 = -1;
    return 0;
}

void car_deselect_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (ctx == nullptr || params == nullptr) return;
    if ((params->fkc_flags & FKC_SECURE_MESSAGING) != 0 && params->reader != nullptr) {
        if ((params->sm_kind & 0xF0) == KCAR_AUTH_KIND_CONTAINER) delete_sm_context_from_cache(ctx, params);
        rdr_set_sm_state(params->reader, 0, 0);
    }
    if ((params->reader_state & READER_FOLDER) != 0 && CloseQuietly(ctx, container, params)) CloseFolderOnce(params);
    params->reader_state &= ~READER_APPLET;
}

void car_set_sm_state(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, current_params *params, DWORD state, DWORD kind) {
    if (params != nullptr) rdr_set_sm_state(params->reader, state, kind);
}

DWORD perform_post_action(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD rc = 0;
    switch (params->post_action) {
    case kPostCreateFolder:
        rc = car_folder_open(ctx, container, params, TRUE, params->post_action_arg.folder);
        break;
    case kPostClearFolder:
        rc = car_folder_clear(ctx, container, params);
        break;
    case kPostRestoreLogin:
        rc = car_restore_default_login(ctx, container, params);
        break;
    case kPostClearTries:
        rc = car_clear_tries(ctx, container, params, params->post_action_arg.words[0]);
        break;
    default:
        break;
    }
    params->post_action_done = params->post_action != 0 && rc == 0 ? 1 : 0;
    return rc;
}
