// What the store code asks of the file-backed stores: opening the file, PKCS#7 and system kinds, closing
// a store's file (with the write-back of a changed store) and re-reading a file-backed member.
#pragma once

#include <winapi/crypt.h>

#include "cert_stores.h"

namespace zt::capi {

// Loads a file (kind 3: a stream), PKCS#7 (5: a CRYPT_DATA_BLOB), file-name (8: a wide path) or
// system-registry (13: the record's name) store into a new record.
BOOL OpenFileBackedStore(_CERT_STORE *store, const void *pvPara);
// A system store (kinds 9 and 10): a collection of the user's and the machine's store files.
_CERT_STORE *OpenSystemStore(bool narrow, DWORD encoding, HCRYPTPROV provider, DWORD flags, const void *pvPara);
// At the last close: a changed store that may be written goes back to its file, which is closed.
void CloseStoreFile(_CERT_STORE *store);
// Brings a file-backed member in line with its file.
BOOL ResyncFileMember(_CERT_STORE *member);

}  // namespace zt::capi
