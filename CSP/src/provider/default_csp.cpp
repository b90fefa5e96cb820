// The default provider and the CryptoSPI forwarders through which the CryptoAPI layer reaches it.
#include <mutex>

#include <support/lasterror.h>
#include <support/modules.h>
#include <winapi/errors.h>

#include "provider/entries.h"
#include "provider/provider.h"
#include "provider/tester.h"

KvDefaultCSP kvDefaultCSP;

namespace {

// The check resolves the getter through the loader: a host that loads the engine with RTLD_LOCAL keeps
// its symbols out of the global scope, so the getter is also one of the loader's built-in symbols.
const bool getterRegistered = [] {
    support_register_builtin_symbol("KvCSP_GetFunctionTable", reinterpret_cast<void *>(&KvCSP_GetFunctionTable));
    return true;
}();

// The provider library must resolve to this engine's own getter.
bool LibraryCheckPasses(KvDefaultCSP &owner) {
    owner.library = support_load_library_registry(KVC_PROVIDER_LIBRARY, KVC_LIBRARY_LOAD_FLAGS);
    if (owner.library == nullptr) return false;
    void *getter = support_load_library_getaddr(owner.library, "KvCSP_GetFunctionTable");
    if (getter == reinterpret_cast<void *>(&KvCSP_GetFunctionTable)) return true;
    support_unload_library_registry(owner.library);
    owner.library = nullptr;
    return false;
}

// Calls the slot of the default provider with the forwarder's own arguments.
template <class Entry, class... Args>
BOOL Forward(KvC_ENTRY_POINT KvC_FUNCTION_TABLE_::*slot, Entry *, Args... args) {
    CRYPT_CSP *csp = kvDefaultCSP.get_csp();
    if (csp == nullptr) {
        SetLastError(NTE_PROVIDER_DLL_FAIL);
        return FALSE;
    }
    const DWORD rc = reinterpret_cast<Entry *>(csp->table.*slot)(csp, args...);
    if (rc != 0) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

#define KVC_FORWARD(name, ...) Forward(&KvC_FUNCTION_TABLE_::KvC##name, KvC##name, __VA_ARGS__)

}  // namespace

KvDefaultCSP::KvDefaultCSP() { pthread_mutex_init(&lock, nullptr); }

// At unload or process exit the provider object stays; the tester thread, which may be inside a run,
// is stopped and waited for before the runtime it uses goes away.
KvDefaultCSP::~KvDefaultCSP() {
    forget();
    if (this == &kvDefaultCSP) StopTesterThread();
}

void KvDefaultCSP::forget() {
    if (CRYPT_CSP *csp = provider.exchange(nullptr, std::memory_order_acq_rel)) forgotten.store(csp);
    destroyed.store(1);
}

CRYPT_CSP *KvDefaultCSP::get_csp() {
    if (CRYPT_CSP *csp = provider.load(std::memory_order_acquire)) return csp;
    if (destroyed.load() != 0) return nullptr;
    pthread_mutex_lock(&lock);
    CRYPT_CSP *csp = provider.load(std::memory_order_acquire);
    if (csp != nullptr || destroyed.load() != 0) {
        pthread_mutex_unlock(&lock);
        return csp;
    }
    KvC_CONFIG_ config{};
    config.size = KVC_CONFIG_DEFAULT_SIZE;
    DWORD rc = KvCGetDefaultConfig(&config, 0);
    if (rc != 0) {
        SetLastError(rc);
    } else if (!LibraryCheckPasses(*this)) {
        provider.store(nullptr, std::memory_order_release);
        SetLastError(KVC_LIBRARY_CHECK_FAILED);
    } else if ((rc = KvCCreateProvider(this, &config)) != 0) {
        SetLastError(rc);
    }
    csp = provider.load(std::memory_order_acquire);
    if (csp != nullptr) {
        static std::once_flag forkHook;
        std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, CSCForkChild); });
    }
    pthread_mutex_unlock(&lock);
    return csp;
}

extern "C" {

CRYPT_CSP *KvGetDefaultCSP(void) { return kvDefaultCSP.get_csp(); }

// The child keeps the parent's objects untouched and never gets a provider; the tester thread does not
// exist in it, so nothing in the child waits for it.
void CSCForkChild(void) {
    kvDefaultCSP.forget();
    TesterForgetThreadInChild();
}

ZT_EXPORT BOOL CPAcquireContext(HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
    return KVC_FORWARD(AcquireContext, phProv, szContainer, dwFlags, pVTable);
}
ZT_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) { return KVC_FORWARD(ReleaseContext, hProv, dwFlags); }
ZT_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags) {
    return KVC_FORWARD(GetProvParam, hProv, dwParam, pbData, pdwDataLen, dwFlags);
}
ZT_EXPORT BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
    return KVC_FORWARD(SetProvParam, hProv, dwParam, pbData, dwFlags);
}
ZT_EXPORT BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey) {
    return KVC_FORWARD(GenKey, hProv, Algid, dwFlags, phKey);
}
ZT_EXPORT BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) { return KVC_FORWARD(DestroyKey, hProv, hKey); }
ZT_EXPORT BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey) {
    return KVC_FORWARD(DeriveKey, hProv, Algid, hBaseData, dwFlags, phKey);
}
ZT_EXPORT BOOL CPDuplicateKey(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD *pdwReserved, DWORD dwFlags, HCRYPTKEY *phKey) {
    return KVC_FORWARD(DuplicateKey, hUID, hKey, pdwReserved, dwFlags, phKey);
}
ZT_EXPORT BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE *pbData, DWORD *pdwDataLen) {
    return KVC_FORWARD(ExportKey, hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pdwDataLen);
}
ZT_EXPORT BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer) {
    return KVC_FORWARD(GenRandom, hProv, dwLen, pbBuffer);
}
ZT_EXPORT BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                             DWORD dwFlags) {
    return KVC_FORWARD(GetKeyParam, hProv, hKey, dwParam, pbData, pdwDataLen, dwFlags);
}
ZT_EXPORT BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey) {
    return KVC_FORWARD(GetUserKey, hProv, dwKeySpec, phUserKey);
}
ZT_EXPORT BOOL CPImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY *phKey) {
    return KVC_FORWARD(ImportKey, hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey);
}
ZT_EXPORT BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
    return KVC_FORWARD(SetKeyParam, hProv, hKey, dwParam, pbData, dwFlags);
}
ZT_EXPORT BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE *pbData,
                         DWORD *pdwDataLen, DWORD cbBufLen) {
    return KVC_FORWARD(Encrypt, hProv, hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen, cbBufLen);
}
ZT_EXPORT BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE *pbData,
                         DWORD *pdwDataLen) {
    return KVC_FORWARD(Decrypt, hProv, hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen);
}
ZT_EXPORT BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash) {
    return KVC_FORWARD(CreateHash, hProv, Algid, hKey, dwFlags, phHash);
}
ZT_EXPORT BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) { return KVC_FORWARD(DestroyHash, hProv, hHash); }
ZT_EXPORT BOOL CPDuplicateHash(HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags,
                               HCRYPTHASH *phHash) {
    return KVC_FORWARD(DuplicateHash, hUID, hHash, pdwReserved, dwFlags, phHash);
}
ZT_EXPORT BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                              DWORD dwFlags) {
    return KVC_FORWARD(GetHashParam, hProv, hHash, dwParam, pbData, pdwDataLen, dwFlags);
}
ZT_EXPORT BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags) {
    return KVC_FORWARD(HashData, hProv, hHash, pbData, cbDataLen, dwFlags);
}
ZT_EXPORT BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    return KVC_FORWARD(HashSessionKey, hProv, hHash, hKey, dwFlags);
}
ZT_EXPORT BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
    return KVC_FORWARD(SetHashParam, hProv, hHash, dwParam, pbData, dwFlags);
}
ZT_EXPORT BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                          BYTE *pbSignature, DWORD *pdwSigLen) {
    return KVC_FORWARD(SignHash, hProv, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
}
ZT_EXPORT BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbSignature, DWORD cbSigLen,
                                 HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    return KVC_FORWARD(VerifySignature, hProv, hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags);
}

// The table the CryptoAPI layer finds by its "Function Table Name".
static const KvFunctionTable kFunctionTable = {
    CPAcquireContext, CPReleaseContext, CPGetProvParam, CPSetProvParam,  CPGenKey,
    CPDestroyKey,     CPDeriveKey,      CPDuplicateKey, CPExportKey,     CPGenRandom,
    CPGetKeyParam,    CPGetUserKey,     CPImportKey,    CPSetKeyParam,   CPEncrypt,
    CPDecrypt,        CPCreateHash,     CPDestroyHash,  CPDuplicateHash, CPGetHashParam,
    CPHashData,       CPHashSessionKey, CPSetHashParam, CPSignHash,      CPVerifySignature};

const KvFunctionTable *KvCSP_GetFunctionTable(void) { return &kFunctionTable; }

}  // extern "C"
