// libFuzzer target over the provider's key import: the first octet picks one of a fixed set of import keys
// (none, GOST 28147-89 keys under each export id, an ephemeral exchange pair and an agreed key), the
// second the flags, the rest is the blob, fed to CPImportKey of a verify-only context. With bit 1 of the second
// octet the rest is laid by XOR over a valid opaque blob (type 9) of a running key under that import key (a GOST
// key under the GOST keys, an AES key under the AES key), so that the import's checks meet blobs that pass the
// frame.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include <support/sandbox.h>

#include "provider/entries.h"
#include "provider/provider.h"
#include "fuzz_support.h"

namespace {

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

HCRYPTPROV_CSP prov = 0;
std::vector<HCRYPTKEY> importKeys;
std::vector<std::vector<BYTE>> opaqueBlobs;  // one per import key, empty where none could be made

void SetAlgId(HCRYPTKEY key, DWORD algId) {
    Table()->CPSetKeyParam(prov, key, 7, reinterpret_cast<const BYTE *>(&algId), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-provider-blobs-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    fuzz_support::RequireProvider();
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
    HCRYPTKEY aes = 0;
    if (!Table()->CPGenKey(prov, 0x6610, 0, &aes)) abort();
    importKeys.push_back(aes);
    // A GOST 28147-89 key and an AES key in the middle of a message, exported under every import key that takes
    // one of them.
    HCRYPTKEY gostRunning = 0, aesRunning = 0;
    if (!Table()->CPGenKey(prov, 0x661E, 1, &gostRunning) || !Table()->CPGenKey(prov, 0x660E, 1, &aesRunning)) abort();
    BYTE message[64] = {};
    DWORD messageLength = 21;
    Table()->CPEncrypt(prov, gostRunning, 0, FALSE, 0, message, &messageLength, sizeof message);
    messageLength = 32;
    Table()->CPEncrypt(prov, aesRunning, 0, FALSE, 0, message, &messageLength, sizeof message);
    for (HCRYPTKEY key : importKeys) {
        std::vector<BYTE> blob(1024);
        DWORD length = static_cast<DWORD>(blob.size());
        if (key == 0 || (!Table()->CPExportKey(prov, gostRunning, key, 9, 0, blob.data(), &length) &&
                         !Table()->CPExportKey(prov, aesRunning, key, 9, 0, blob.data(), &length)))
            length = 0;
        blob.resize(length);
        opaqueBlobs.push_back(blob);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const size_t which = data[0] % importKeys.size();
    const HCRYPTKEY importKey = importKeys[which];
    const DWORD flags = (data[1] & 1) != 0 ? 0x40 : 0;
    std::vector<BYTE> blob(data + 2, data + size);
    if ((data[1] & 2) != 0 && !opaqueBlobs[which].empty()) {
        blob = opaqueBlobs[which];
        for (size_t i = 2; i < size; ++i) blob[(i - 2) % blob.size()] ^= data[i];
    }
    HCRYPTKEY key = 0;
    if (Table()->CPImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), importKey, flags, &key))
        Table()->CPDestroyKey(prov, key);
    return 0;
}
