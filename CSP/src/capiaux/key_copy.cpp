// Key copy between containers through transport keys derived in both providers from one random value,
// and the copy of container extensions. Every failure traces the step it happened in; no line carries
// key data, and the random value and every exported blob are wiped on every path.
#include "capiaux/key_copy.h"

#include <cstring>
#include <new>

#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "trace.h"
#include "zovivira/capi.h"

namespace {

using zt::capi::TraceError;

constexpr DWORD kRandomLength = 32;
constexpr DWORD kAlgidsDoNotMatch = 4315;
// The key parameter that stores a key in its container, with the value asking for it.
constexpr DWORD kStoreKeyParam = 0x800000FF;
constexpr DWORD kStoreKeyValue = 0x80000005;

constexpr TRANSPORT_ALGIDS kGost2012 = {CALG_G28147, CALG_PRO12_EXPORT, CALG_GR3411_2012_256, nullptr,
                                        "1.2.643.7.1.2.5.1.1"};
constexpr TRANSPORT_ALGIDS kGost2001 = {CALG_G28147, CALG_PRO_EXPORT, CALG_GR3411, "1.2.643.2.2.30.1",
                                        "1.2.643.2.2.31.1"};
constexpr TRANSPORT_ALGIDS kOther = {CALG_3DES, 0, CALG_SHA1, nullptr, nullptr};

TRANSPORT_ALGIDS AlgidsOfProviderType(DWORD type) {
    if (type == 80 || type == 81) return kGost2012;
    if (type == 75) return kGost2001;
    return kOther;
}

TRANSPORT_ALGIDS AlgidsOfKey(ALG_ID algid) {
    switch (algid) {
    case CALG_G28147:
    case CALG_SYMMETRIC_512:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
        return kGost2012;
    default:
        return kOther;
    }
}

// The code of a failed step: the thread's last error, traced with the step. A step that fails without
// setting one still must not read as success.
DWORD Failed(const char *function, const char *step) {
    const DWORD code = GetLastError();
    TraceError(function, "%s", step);
    return code != 0 ? code : NTE_FAIL;
}

DWORD BadParameters(const char *function) {
    TraceError(function, "Bad parameters");
    return ERROR_INVALID_PARAMETER;
}

DWORD OutOfMemory(const char *function) {
    TraceError(function, "Out of memory.");
    return ERROR_NOT_ENOUGH_MEMORY;
}

// Destroys a key unless it is 0; a failing destroy replaces the code so far.
void DestroyKey(const char *function, HCRYPTKEY key, const char *step, DWORD &code) {
    if (key != 0 && !CryptDestroyKey(key)) code = Failed(function, step);
}

// A key parameter read in two calls (size, then value) and set on another key. A target that does not
// know the parameter (NTE_BAD_TYPE) takes nothing and that is no failure.
DWORD CopyKeyParam(HCRYPTKEY source, HCRYPTKEY target, DWORD param) {
    constexpr char kFunction[] = "CopyKeyParam";
    DWORD length = 0;
    if (!CryptGetKeyParam(source, param, nullptr, &length, 0)) return Failed(kFunction, "GetKeyParam(NULL)");
    zt::SecretBytes value;
    try {
        value.resize(length);
    } catch (const std::bad_alloc &) {
        return OutOfMemory(kFunction);
    }
    if (!CryptGetKeyParam(source, param, value.data(), &length, 0)) return Failed(kFunction, "GetKeyParam()");
    if (!CryptSetKeyParam(target, param, value.data(), 0) && GetLastError() != NTE_BAD_TYPE)
        return Failed(kFunction, "SetKeyParam()");
    return 0;
}

// Exports the source key as `blobType` under the source transport key and imports it into the target
// under the target transport key; the new key's handle goes to *imported.
DWORD MoveKeyBlob(const char *function, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey, HCRYPTKEY hSrcAgree,
                  HCRYPTKEY hDestAgree, DWORD blobType, const char *sizeStep, const char *dataStep, DWORD importFlags,
                  HCRYPTKEY *imported) {
    DWORD length = 0;
    if (!CryptExportKey(hSrcKey, hSrcAgree, blobType, 0, nullptr, &length)) return Failed(function, sizeStep);
    zt::SecretBytes blob;
    try {
        blob.resize(length);
    } catch (const std::bad_alloc &) {
        return OutOfMemory(function);
    }
    if (!CryptExportKey(hSrcKey, hSrcAgree, blobType, 0, blob.data(), &length)) return Failed(function, dataStep);
    if (!CryptImportKey(hDestProv, blob.data(), length, hDestAgree, importFlags, imported))
        return Failed(function, "ImportKey()");
    return 0;
}

// The copy shared by private and symmetric keys: transport keys, the blob, then what the kind of key
// adds on the new key; the three keys made here are destroyed in the order target transport key,
// source transport key, new key, whatever happened before.
template <class AfterImport>
DWORD CopyKey(const char *function, HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey,
              HCRYPTKEY transportChoice, DWORD blobType, const char *sizeStep, const char *dataStep, DWORD importFlags,
              AfterImport afterImport) {
    HCRYPTKEY srcAgree = 0, destAgree = 0, imported = 0;
    DWORD code = CreateTransportKeys(hSrcProv, hDestProv, transportChoice, &srcAgree, &destAgree);
    if (code == 0)
        code = MoveKeyBlob(function, hDestProv, hSrcKey, srcAgree, destAgree, blobType, sizeStep, dataStep, importFlags,
                           &imported);
    if (code == 0) code = afterImport(imported);
    DestroyKey(function, destAgree, "DestroyKey(DestAgree)", code);
    DestroyKey(function, srcAgree, "DestroyKey(SrcAgree)", code);
    DestroyKey(function, imported, "DestroyKey(Dest)", code);
    return code;
}

// One container extension record as the provider enumerates it: {critical, length, bytes, OID text}.
struct ExtensionRecord {
    const char *oid;
    BOOL critical;
    DWORD length;
    const BYTE *bytes;
};

bool ParseExtension(const BYTE *data, DWORD size, ExtensionRecord &record) {
    if (size < 2 * sizeof(DWORD)) return false;
    DWORD critical = 0, length = 0;
    std::memcpy(&critical, data, sizeof critical);
    std::memcpy(&length, data + sizeof critical, sizeof length);
    const DWORD start = 2 * sizeof(DWORD);
    if (length > size - start) return false;
    const DWORD oid = start + length;
    if (oid >= size || std::memchr(data + oid, '\0', size - oid) == nullptr) return false;
    record = {reinterpret_cast<const char *>(data + oid), static_cast<BOOL>(critical), length, data + start};
    return true;
}

}  // namespace

DWORD GetAlgids(HCRYPTPROV hProv, TRANSPORT_ALGIDS *algids) {
    if (algids == nullptr) return BadParameters(__func__);
    DWORD type = 0, length = sizeof type;
    if (!CryptGetProvParam(hProv, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &length, 0))
        return Failed(__func__, "GetProvParam(PP_PROVTYPE)");
    *algids = AlgidsOfProviderType(type);
    return 0;
}

DWORD DeriveTransportKey(HCRYPTPROV hProv, const BYTE *random, HCRYPTKEY *phKey, const TRANSPORT_ALGIDS *algids) {
    if (random == nullptr || phKey == nullptr || algids == nullptr) return BadParameters(__func__);
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(hProv, algids->hash, 0, 0, &hash)) return Failed(__func__, "CreateHash()");
    HCRYPTKEY key = 0;
    DWORD code = 0;
    if (algids->hash_oid != nullptr &&
        !CryptSetHashParam(hash, HP_OID, reinterpret_cast<const BYTE *>(algids->hash_oid), 0))
        code = Failed(__func__, "SetHashParam(HP_OID)");
    else if (!CryptHashData(hash, random, kRandomLength, 0))
        code = Failed(__func__, "HashData()");
    else if (!CryptDeriveKey(hProv, algids->cipher, hash, 0, &key))
        code = Failed(__func__, "DeriveKey()");
    else if (algids->cipher_after != 0 &&
             !CryptSetKeyParam(key, KP_ALGID, reinterpret_cast<const BYTE *>(&algids->cipher_after), 0))
        code = Failed(__func__, "SetKeyParam(KP_ALGID)");
    else if (algids->cipher_oid != nullptr &&
             !CryptSetKeyParam(key, KP_CIPHEROID, reinterpret_cast<const BYTE *>(algids->cipher_oid), 0))
        code = Failed(__func__, "SetKeyParam(KP_CIPHEROID)");
    if (!CryptDestroyHash(hash)) code = Failed(__func__, "DestroyHash()");
    // A key that did not become the transport key is of no use to anyone.
    if (code != 0 && key != 0) {
        CryptDestroyKey(key);
        key = 0;
    }
    *phKey = key;
    return code;
}

DWORD CreateTransportKeys(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey, HCRYPTKEY *phSrcAgree,
                          HCRYPTKEY *phDestAgree) {
    if (phSrcAgree == nullptr || phDestAgree == nullptr) return BadParameters(__func__);
    *phSrcAgree = *phDestAgree = 0;
    TRANSPORT_ALGIDS algids{};
    if (hSrcKey != 0) {
        ALG_ID algid = 0;
        DWORD length = sizeof algid;
        if (!CryptGetKeyParam(hSrcKey, KP_ALGID, reinterpret_cast<BYTE *>(&algid), &length, 0))
            return Failed(__func__, "GetProvParam(PP_PROVTYPE)");
        algids = AlgidsOfKey(algid);
    } else {
        TRANSPORT_ALGIDS target{};
        if (const DWORD code = GetAlgids(hSrcProv, &algids)) return code;
        if (const DWORD code = GetAlgids(hDestProv, &target)) return code;
        if (algids.cipher != target.cipher) {
            TraceError("AgreeAlgs", "Transport algids do not match: %u VS %u", algids.cipher, target.cipher);
            return kAlgidsDoNotMatch;
        }
    }
    BYTE random[kRandomLength];
    DWORD code = 0;
    if (!CryptGenRandom(hSrcProv, kRandomLength, random))
        code = Failed(__func__, "GenRandom()");
    else if ((code = DeriveTransportKey(hSrcProv, random, phSrcAgree, &algids)) == 0)
        code = DeriveTransportKey(hDestProv, random, phDestAgree, &algids);
    zt::SecureWipe(random, sizeof random);
    return code;
}

DWORD CopyPrivateKey(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey, BOOL copyCertificate,
                     DWORD importFlags) {
    // A key pair's own algorithm names no cipher: the providers' types choose the transport.
    return CopyKey(__func__, hSrcProv, hDestProv, hSrcKey, 0, PRIVATEKEYBLOB, "ExportKey(PRIVATEKEYBLOB, NULL)",
                   "ExportKey(PRIVATEKEYBLOB, pbData)", importFlags, [&](HCRYPTKEY imported) -> DWORD {
                       if (!copyCertificate) return 0;
                       const DWORD code = CopyKeyParam(hSrcKey, imported, KP_CERTIFICATE);
                       if (code != 0) TraceError("CopyPrivateKey", "CopyKeyParam(KP_CERTIFICATE)");
                       return code;
                   });
}

DWORD CopySymmetricKey(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv, HCRYPTKEY hSrcKey, DWORD importFlags) {
    return CopyKey(__func__, hSrcProv, hDestProv, hSrcKey, hSrcKey, SIMPLEBLOB, "ExportKey(PRIVATEKEYBLOB, NULL)",
                   "ExportKey(PRIVATEKEYBLOB, pbData)", importFlags, [](HCRYPTKEY imported) -> DWORD {
                       const DWORD store = kStoreKeyValue;
                       if (CryptSetKeyParam(imported, kStoreKeyParam, reinterpret_cast<const BYTE *>(&store), 0))
                           return 0;
                       return Failed("CopySymmetricKey", "SetProvParam(KP_STORE)");
                   });
}

DWORD CopyContainerExtensions(HCRYPTPROV hSrcProv, HCRYPTPROV hDestProv) {
    DWORD size = 0;
    if (!CryptGetProvParam(hSrcProv, PP_ENUM_CONTAINER_EXTENSION, nullptr, &size, CRYPT_FIRST)) {
        const DWORD code = GetLastError();
        if (code == NTE_BAD_TYPE || code == ERROR_NO_MORE_ITEMS) return 0;
        return Failed(__func__, "GetProvParam(PP_ENUM_CONTAINER_EXTENSION)");
    }
    zt::SecretBytes buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc &) {
        return OutOfMemory(__func__);
    }
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (!CryptGetProvParam(hSrcProv, PP_ENUM_CONTAINER_EXTENSION, buffer.data(), &length, flags)) {
            // A record longer than the first one must not be dropped: read it again with room for it.
            if (GetLastError() != ERROR_MORE_DATA || length <= buffer.size()) return 0;
            try {
                buffer.resize(length);
            } catch (const std::bad_alloc &) {
                return OutOfMemory(__func__);
            }
            if (!CryptGetProvParam(hSrcProv, PP_ENUM_CONTAINER_EXTENSION, buffer.data(), &length, flags)) return 0;
        }
        ExtensionRecord record{};
        if (!ParseExtension(buffer.data(), length, record)) {
            SetLastError(NTE_BAD_DATA);
            return Failed(__func__, "GetProvParam(PP_ENUM_CONTAINER_EXTENSION)");
        }
        if (!CryptSetProvParam(hDestProv, PP_CONTAINER_EXTENSION, reinterpret_cast<const BYTE *>(&record), 0)) {
            if (GetLastError() == NTE_BAD_TYPE) return 0;
            return Failed(__func__, "SetProvParam(PP_CONTAINER_EXTENSION)");
        }
    }
}
