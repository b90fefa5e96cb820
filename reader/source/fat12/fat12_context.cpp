// The directory readers' handler context: registration of drives and key folders, duplicates, the choice
// of the machine key set, connection to a drive and to its carrier, and the helpers the handlers share.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <winapi/errors.h>

#include "fat12_internal.h"
#include "support/asuser.h"
#include "support/modules.h"
#include "support/paths.h"
#include "support/registry.h"

namespace zt::reader {

namespace {

constexpr char kDriveLongNames[] = "\\config\\KeyDevices\\FAT12\\";
constexpr char kHdimageLongNames[] = "\\config\\KeyDevices\\hdimage\\Default\\long_names";

bool LongNames(const std::string &path) {
    long value = 0;
    return support_registry_get_long(path.c_str(), &value) == 0 && value != 0;
}

void CopyName(char (&field)[SUPSYS_TEXT_BUFFER], const char *text, size_t length) {
    const size_t copied = length < sizeof(field) - 1 ? length : sizeof(field) - 1;
    memcpy(field, text, copied);
    field[copied] = '\0';
}

// The key folder of the user's or the machine's key set, with or without "hsm_keys", ending in "/". The
// user's folder is made private to its owner whatever the umask made of it.
DWORD KeyFolder(bool machine, bool hsm, char **path) {
    const char *logical = machine ? (hsm ? "\\protected_global\\hsm_keys" : "\\protected_global")
                                  : (hsm ? "\\protected_local\\hsm_keys" : "\\protected_local");
    DWORD size = 0;
    if (const DWORD status = support_path2dir(logical, &size, nullptr); status != 0) return status;
    char *folder = static_cast<char *>(malloc(size + 2));
    if (folder == nullptr) return NTE_NO_MEMORY;
    DWORD room = size + 1;
    if (const DWORD status = support_path2dir(logical, &room, folder); status != 0) {
        free(folder);
        return status;
    }
    if (!machine && support::support_an_chmod(folder, 0700) != 0) {
        const DWORD status = MapErrno(errno);
        free(folder);
        return status;
    }
    strcat(folder, "/");
    *path = folder;
    return 0;
}

DWORD RegisterKeyFolder(void *context, void *block, bool hsm) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (registration == nullptr || context != nullptr || registration->handler_context != nullptr)
        return ERROR_INVALID_PARAMETER;
    if (TakeLibraryReference() != 0) return NTE_PROVIDER_DLL_FAIL;
    TFat12Context_ *made = NewContext();
    if (made == nullptr) {
        ReleaseLibraryReference();
        return NTE_NO_MEMORY;
    }
    made->long_names = LongNames(kHdimageLongNames);
    made->hsm = hsm;
    made->path_owned = 1;
    if (const DWORD status = KeyFolder(false, hsm, &made->base_path); status != 0) {
        FreeContext(made);
        ReleaseLibraryReference();
        return status;
    }
    registration->handler_context = made;
    return 0;
}

DWORD Duplicate(void *context, void *block, bool withMutex) {
    const TFat12Context_ *source = Of(context);
    auto *cell = static_cast<void **>(block);
    if (source == nullptr || cell == nullptr) return ERROR_INVALID_PARAMETER;
    TFat12Context_ *made = NewContext();
    if (made == nullptr) return NTE_NO_MEMORY;
    if ((source->path_owned && !ReplaceText(&made->base_path, source->base_path)) ||
        !ReplaceText(&made->item_path, source->item_path)) {
        FreeContext(made);
        return NTE_NO_MEMORY;
    }
    made->long_names = source->long_names;
    made->path_owned = source->path_owned;
    memcpy(made->nickname, source->nickname, sizeof(made->nickname));
    memcpy(made->connect, source->connect, sizeof(made->connect));
    made->hsm = source->hsm;
    made->volume_serial = kNoSerial;
    if (withMutex) {
        if (const DWORD status = OpenMutex(made); status != 0) {
            FreeContext(made);
            return status;
        }
    }
    *cell = made;
    return 0;
}

}  // namespace

TFat12Context_ *NewContext() { return static_cast<TFat12Context_ *>(calloc(1, sizeof(TFat12Context_))); }

// An open file is closed without its flush result: the carrier layer closes files itself, so one still
// open here belongs to an operation that has already failed.
void FreeContext(TFat12Context_ *context) {
    if (context == nullptr) return;
    if (context->file != nullptr) fclose(context->file);
    free(context->base_path);
    free(context->volume_label);
    free(context->file_path);
    free(context->folder);
    free(context->item_path);
    if (context->mutex != nullptr) {
        if (context->locked) ubi_mutex_unlock(context->mutex);
        ubi_mutex_close(context->mutex);
    }
    free(context);
}

bool ReplaceText(char **field, const char *text) {
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr) return false;
    free(*field);
    *field = copy;
    return true;
}

// The loader's reference on a built-in module never fails; the check stays for modules loaded as files.
DWORD TakeLibraryReference() { return support_load_library(nullptr) == nullptr ? 0 : NTE_PROVIDER_DLL_FAIL; }
void ReleaseLibraryReference() { support_unload_library(nullptr); }

DWORD OpenMutex(TFat12Context_ *context) {
    return ubi_mutex_open(&context->mutex, kMutexName, UBI_MUTEX_BY_NAME) == 0 ? 0 : SCARD_E_READER_UNAVAILABLE;
}

DWORD MapErrno(int error) {
    switch (error) {
    case 0:
        return 0;
    case ENOENT:
    case EACCES:
    case ENOTDIR:
    case EISDIR:
        return ERROR_FILE_NOT_FOUND;
    case ENFILE:
    case EMFILE:
    case ENOSPC:
        return SCARD_E_READER_UNAVAILABLE;
    case ENOMEM:
        return NTE_NO_MEMORY;
    default:
        return SCARD_W_UNSUPPORTED_CARD;
    }
}

DWORD FailedCallStatus(int error) {
    const DWORD status = MapErrno(error);
    return status != 0 ? status : SCARD_W_UNSUPPORTED_CARD;
}

bool IsPathComponent(const char *name, size_t length) {
    if (name == nullptr || length == 0 || memchr(name, '\0', length) != nullptr) return false;
    if (memchr(name, '/', length) != nullptr) return false;
    return !(length == 1 && name[0] == '.') && !(length == 2 && name[0] == '.' && name[1] == '.');
}

bool IsShortName(const char *name) {
    size_t length = 0, afterDot = 0;
    bool dot = false;
    for (const char *c = name; *c != '\0'; ++c, ++length) {
        if (*c == '.') {
            if (dot) return false;
            dot = true;
            continue;
        }
        const bool allowed =
            (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-';
        if (!allowed) return false;
        if (dot) ++afterDot;
    }
    return length > 0 && length <= 12 && afterDot <= 3;
}

DWORD RegisterDrive(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (registration == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD status = TakeLibraryReference(); status != 0) return status;
    TFat12Context_ *made = NewContext();
    if (made == nullptr) {
        ReleaseLibraryReference();
        return NTE_NO_MEMORY;
    }
    std::string longNames = kDriveLongNames;
    if (registration->device != nullptr && registration->device_length > 0) {
        const std::string device(registration->device, strnlen(registration->device, registration->device_length));
        CopyName(made->nickname, device.data(), device.size());
        const size_t underscore = device.rfind('_');
        const std::string connect = underscore == std::string::npos ? "" : device.substr(underscore + 1, 1);
        CopyName(made->connect, connect.data(), connect.size());
        longNames += device + "\\Default\\long_names";
    } else {
        longNames += "Default\\long_names";
    }
    made->long_names = LongNames(longNames);
    if (const DWORD status = OpenMutex(made); status != 0) {
        FreeContext(made);
        ReleaseLibraryReference();
        return status;
    }
    registration->handler_context = made;
    return 0;
}

DWORD RegisterHdimage(void *context, void *block) { return RegisterKeyFolder(context, block, false); }
DWORD RegisterHsm(void *context, void *block) { return RegisterKeyFolder(context, block, true); }

DWORD Unregister(void *context, void *) {
    FreeContext(Of(context));
    ReleaseLibraryReference();
    return 0;
}

DWORD DuplicateWithMutex(void *context, void *block) { return Duplicate(context, block, true); }
DWORD DuplicatePlain(void *context, void *block) { return Duplicate(context, block, false); }

DWORD FreeHandlerContext(void *context, void *) {
    FreeContext(Of(context));
    return 0;
}

DWORD LocalMachine(void *context, void *block) {
    TFat12Context_ *reader = Of(context);
    const auto *word = static_cast<const TSupSysFlagWord_ *>(block);
    if (reader == nullptr || word == nullptr) return ERROR_INVALID_PARAMETER;
    const bool machine = (word->value & 1) != 0;
    char *path = nullptr;
    if (const DWORD status = KeyFolder(machine, reader->hsm != 0, &path); status != 0) return status;
    free(reader->base_path);
    reader->base_path = path;
    reader->machine = machine;
    return 0;
}

// The drive's folder below the data directory (the media root): drive 0 is the folder "0".
DWORD Connect(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr || reader->base_path != nullptr) return ERROR_INVALID_PARAMETER;
    const TCspPaths_ *paths = csp_get_paths();
    if (paths == nullptr || paths->path[CSP_PATH_DATA_ROOT] == nullptr) return NTE_NO_MEMORY;
    const std::string path = std::string(paths->path[CSP_PATH_DATA_ROOT]) + reader->connect + "/";
    if (!ReplaceText(&reader->base_path, path.c_str())) return NTE_NO_MEMORY;
    return 0;
}

DWORD Disconnect(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    free(reader->base_path);
    reader->base_path = nullptr;
    return 0;
}

DWORD ConnectCarrier(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    if (!ReplaceText(&reader->volume_label, "")) return NTE_NO_MEMORY;
    reader->volume_serial = kNoSerial;
    return 0;
}

DWORD DisconnectCarrier(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    free(reader->volume_label);
    reader->volume_label = nullptr;
    reader->volume_serial = kNoSerial;
    return 0;
}

}  // namespace zt::reader
