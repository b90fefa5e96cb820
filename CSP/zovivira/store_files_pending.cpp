// The file-backed store kinds before the store files exist: their opens answer ERROR_NOT_SUPPORTED, so
// no store holds a file yet and there is nothing to write back or to read again.
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cs_file.h"
#include "store_files.h"

namespace zt::capi {

BOOL OpenFileBackedStore(_CERT_STORE *, const void *) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

_CERT_STORE *OpenSystemStore(bool, DWORD, HCRYPTPROV, DWORD, const void *) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

void CloseStoreFile(_CERT_STORE *store) {
    if (store->file != nullptr) CSFile_CloseHandle(store->file);
    store->file = nullptr;
}

BOOL ResyncFileMember(_CERT_STORE *) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace zt::capi
