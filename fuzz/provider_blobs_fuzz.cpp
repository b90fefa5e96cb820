// libFuzzer target over the provider's key import: the first octet picks one of a fixed set of import keys
// (none, GOST 28147-89 keys under each export id, an ephemeral exchange pair and an agreed key), the
// second the flags, the rest is the blob, fed to CPImportKey of a verify-only context.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include <support/sandbox.h>

#include "provider/entries.h"
#include "provider/provider.h"

namespace {

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

HCRYPTPROV_CSP prov = 0;
std::vector<HCRYPTKEY> importKeys;

void SetAlgId(HCRYPTKEY key, DWORD algId) {
    Table()->CPSetKeyParam(prov, key, 7, reinterpret_cast<const BYTE *>(&algId), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-provider-blobs-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    VTableProvStruc vtable{};
    vtable.Version = 3;
    vtable.dwProvType = 80;
    vtable.pszProvName = const_cast<char *>("Fuzz Provider");
    if (!Table()->CPAcquireContext(&prov, nullptr, 0xF0000000u, &vtable)) abort();
    importKeys.push_back(0);
    for (DWORD algId : {0x661Fu, 0x6620u, 0x6621u}) {
        HCRYPTKEY key = 0;
        if (!Table()->CPGenKey(prov, 0x661E, 0, &key)) abort();
        SetAlgId(key, algId);
        importKeys.push_back(key);
    }
    // An ephemeral exchange pair, and the agreed key of it with its own public key.
    HCRYPTKEY pair = 0;
    if (Table()->CPGenKey(prov, 0xAA47, 0, &pair)) {
        importKeys.push_back(pair);
        BYTE blob[256];
        DWORD length = sizeof blob;
        HCRYPTKEY agreed = 0;
        if (Table()->CPExportKey(prov, pair, 0, 6, 0, blob, &length) &&
            Table()->CPImportKey(prov, blob, length, pair, 0, &agreed))
            importKeys.push_back(agreed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const HCRYPTKEY importKey = importKeys[data[0] % importKeys.size()];
    const DWORD flags = (data[1] & 1) != 0 ? 0x40 : 0;
    HCRYPTKEY key = 0;
    if (Table()->CPImportKey(prov, data + 2, static_cast<DWORD>(size - 2), importKey, flags, &key))
        Table()->CPDestroyKey(prov, key);
    return 0;
}
