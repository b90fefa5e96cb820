// What the store code asks of the file-backed stores: opening the file, PKCS#7 and system kinds, closing
// a store's file (with the write-back of a changed store), re-reading a file-backed member, replacing a
// file's content safely and the user's confirmation before a certificate enters his root store file.
#pragma once

#include <string>
#include <vector>

#include <winapi/crypt.h>

#include "cert_stores.h"

namespace zt::capi {

// Loads a file (kind 3: a stream), PKCS#7 (5: a CRYPT_DATA_BLOB), file-name (8: a wide path) or
// system-registry (13: the record's name) store into a new record.
BOOL OpenFileBackedStore(_CERT_STORE *store, const void *pvPara);
// A system store (kinds 9 and 10): a collection of the user's and the machine's store files.
_CERT_STORE *OpenSystemStore(bool narrow, DWORD encoding, HCRYPTPROV provider, DWORD flags, const void *pvPara);
// At the last close: a changed store that may be written goes back to its file, which is closed. FALSE
// with the code when the write-back failed (the previous file is then whole).
BOOL CloseStoreFile(_CERT_STORE *store);
// Brings a file-backed member in line with its file.
BOOL ResyncFileMember(_CERT_STORE *member);

// The store's named mutex, opened by the first caller; null with the open's code.
TUbiMutex_ *OpenedStoreLock(_CERT_STORE *store);

// Holds a store's named mutex for a scope; the lock's code is the last error when it could not be taken.
class FileLock {
public:
    explicit FileLock(_CERT_STORE *store);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return locked_; }

private:
    _CERT_STORE *store_;
    bool locked_ = false;
};

// The groups of a file-name or system-registry store as they stood in its file when it was loaded or last
// brought in line with it: the write-back applies only this store's changes since then to the file.
void RememberLoadedGroups(_CERT_STORE *member);
// The file of a file-name or system-registry store read as it stands now (the caller holds the named
// mutex) into a new memory record; null with CRYPT_E_FILE_ERROR or 234 when it does not read.
_CERT_STORE *ReadStoreFileNow(_CERT_STORE *member);
// Writes a changed file-name or system-registry store back under its named mutex: the file as it stands
// now with this store's changes applied, through ReplaceFileContent.
BOOL WriteBackFileStore(_CERT_STORE *member);
// Replaces a file's content: a temporary file in the same folder, synced, renamed over the file, the
// folder synced. The file is never truncated in place, so a failure leaves the previous one whole.
BOOL ReplaceFileContent(const std::string &path, const std::vector<BYTE> &content);
// Tests only: runs after the temporary file is written and synced, before it is renamed.
void SetReplacePauseHook(void (*hook)());

// The SHA-1 thumbprint of encoded bytes, computed without caching it on the element: a property cached
// there would be written into the store file with it.
bool Sha1Thumbprint(const BYTE *bytes, DWORD length, BYTE (&hash)[20]);

// Whether a member store's file is the current user's root store file (by the file, not by its name).
bool IsUserRootFile(const _CERT_STORE *member);
// The member write's question to the user before a certificate enters his root store file.
BOOL ConfirmRootWrite(_CERT_STORE *member, const void *certificateContext);

// The folder of a location's store files, ending with "/"; false with the path layer's code or 3.
bool StoreDirectory(bool machine, std::string &directory);

}  // namespace zt::capi
