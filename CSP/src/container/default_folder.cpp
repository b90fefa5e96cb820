// The default container of a carrier: the one the reader names, or that def.key records, or else the first folder
// that holds a container; and recording the current folder as the default.
#include <cstring>
#include <vector>

#include <winapi/errors.h>

#include "carrier/carrier_files.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include <asn1rt/scoped_context.h>

namespace {

void FreeText(_KV_CALL_CTX_ *ctx, char *text) {
    if (text != nullptr) rFreeMemory(ctx, text, KV_POOL_DATA);
}

bool FolderOpens(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *folder) {
    if (car_folder_open(ctx, container, params, FALSE, folder) != 0) return false;
    car_folder_close(ctx, container, params);
    return true;
}

// The container of one folder: the folder itself names it on folder-named carriers, else the name stored in it.
// The folder text becomes the result's or is freed.
bool ContainerOfFolder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char *folder,
                       char **name, char **folderOut) {
    if (folder == nullptr || folder[0] == '\0' || !FolderOpens(ctx, container, params, folder)) {
        FreeText(ctx, folder);
        return false;
    }
    if ((params->universal_flags & UNIVERSAL_FOLDER_IS_NAME) != 0) {
        *name = folder;
        *folderOut = nullptr;
        return true;
    }
    char *stored = nullptr;
    if (get_container_name_in_folder(ctx, container, params, folder, &stored) != 0 || stored == nullptr) {
        FreeText(ctx, folder);
        return false;
    }
    *name = stored;
    *folderOut = folder;
    return true;
}

// The first folder of the carrier, in the reader's order, that holds a container.
bool WalkFolders(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **name,
                 char **folderOut) {
    TRdrFolderEnum_ *enumeration = nullptr;
    uint64_t longest = 0;
    if (car_folder_enum_open(ctx, container, params, &enumeration, &longest, nullptr, 0) != 0) return false;
    std::vector<char> buffer(longest + 1);
    bool found = false;
    while (!found) {
        std::memset(buffer.data(), 0, buffer.size());
        if (car_folder_enum_next(ctx, container, params, enumeration, buffer.data()) != 0) break;
        buffer.back() = '\0';
        char *folder = zt::carrier::CopyText(ctx, buffer.data());
        if (folder == nullptr) break;
        found = ContainerOfFolder(ctx, container, params, folder, name, folderOut);
    }
    car_folder_enum_close(ctx, container, params, enumeration);
    return found;
}

}  // namespace

DWORD get_default_folder_on_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                    char **name, char **folder) {
    if (params == nullptr || name == nullptr || folder == nullptr) return NTE_BAD_KEYSET;
    *name = nullptr;
    *folder = nullptr;
    const bool hasFolders = (params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0;
    char *given = nullptr;
    DWORD rc = car_get_default_folder(ctx, container, params, &given);
    if (rc == ERROR_NOT_SUPPORTED) {
        given = nullptr;
        rc = hasFolders ? read_default(ctx, container, params, &given) : NTE_BAD_KEYSET;
    }
    if (rc == 0 && ContainerOfFolder(ctx, container, params, given, name, folder)) return 0;
    if (rc != 0) FreeText(ctx, given);
    if (hasFolders) return WalkFolders(ctx, container, params, name, folder) ? 0 : NTE_BAD_KEYSET;
    return get_carrier_name(ctx, container, params, name) == 0 && *name != nullptr ? 0 : NTE_BAD_KEYSET;
}

DWORD set_default_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD rc = car_set_this_folder_default(ctx, container, params);
    if (rc != ERROR_NOT_SUPPORTED) return rc;
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) == 0) return 0;
    const carrier_names *names = params->names;
    const char *text = names == nullptr                                            ? nullptr
                       : (params->universal_flags & UNIVERSAL_FOLDER_IS_NAME) != 0 ? names->container_name
                                                                                   : names->folder;
    if (text == nullptr) return NTE_BAD_KEY_STATE;
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_NO_MEMORY;
    return write_default(ctx, container, params, text, codec.get());
}
