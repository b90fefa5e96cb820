// Public keys between a CERT_PUBLIC_KEY_INFO and a provider: the route is chosen by the key algorithm or,
// when the caller names none, by the provider's type, so that RSA providers get RSA blobs and every other
// key goes through the provider's own public key blob.
#include <cstring>

#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "fail.h"
#include "object_backends.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/pubkey_info.h"

using zt::capi::Fail;
using zt::capi::Guarded;

namespace {

constexpr char kRsaOid[] = "1.2.840.113549.1.1.1";
// Asks the provider to take a public key blob made from public key information.
constexpr DWORD kFromPublicKeyInfo = 0x10000;

bool ProviderType(HCRYPTPROV provider, DWORD *type) {
    DWORD size = sizeof *type;
    return CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(type), &size, 0) != FALSE;
}

bool IsRsaProvider(DWORD type) { return type == PROV_RSA_FULL || type == PROV_RSA_AES; }

// Imports a blob and releases it through the allocator that made it, on every path.
BOOL ImportBlob(HCRYPTPROV provider, BYTE *blob, DWORD length, DWORD flags, HCRYPTKEY *key, void (*release)(void *)) {
    const BOOL done = CryptImportKey(provider, blob, length, 0, flags, key);
    const DWORD code = GetLastError();
    release(blob);
    if (!done) SetLastError(code);
    return done;
}

BOOL ImportRsa(HCRYPTPROV provider, DWORD encoding, const CERT_PUBLIC_KEY_INFO *info, DWORD flags, HCRYPTKEY *key) {
    DWORD size = 0;
    if (!CryptDecodeObject(encoding, RSA_CSP_PUBLICKEYBLOB, info->PublicKey.pbData, info->PublicKey.cbData, 0, nullptr,
                           &size))
        return FALSE;
    auto *blob = static_cast<BYTE *>(LocalAlloc(LMEM_ZEROINIT, size));
    if (blob == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!CryptDecodeObject(encoding, RSA_CSP_PUBLICKEYBLOB, info->PublicKey.pbData, info->PublicKey.cbData, 0, blob,
                           &size)) {
        const DWORD code = GetLastError();
        LocalFree(blob);
        return Fail(code);
    }
    return ImportBlob(provider, blob, size, flags, key, [](void *made) { LocalFree(made); });
}

using Converter = BOOL (*)(DWORD, const CERT_PUBLIC_KEY_INFO *, DWORD, void *, BYTE **, DWORD *);

BOOL ImportConverted(Converter convert, HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO *info, DWORD flags,
                     HCRYPTKEY *key) {
    BYTE *blob = nullptr;
    DWORD length = 0;
    if (!convert(0, info, 0, nullptr, &blob, &length)) return FALSE;
    return ImportBlob(provider, blob, length, flags | kFromPublicKeyInfo, key,
                      [](void *made) { KvSUPFreeMemory(made); });
}

BOOL ImportPublicKeyInfo(HCRYPTPROV provider, DWORD encoding, const CERT_PUBLIC_KEY_INFO *info, ALG_ID keyAlg,
                         DWORD flags, HCRYPTKEY *key) {
    if (info == nullptr || key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    bool rsa = keyAlg == CALG_RSA_SIGN || keyAlg == CALG_RSA_KEYX;
    if (keyAlg == 0) {
        DWORD type = 0;
        if (!ProviderType(provider, &type)) return FALSE;
        if (IsRsaProvider(type))
            rsa = true;
        else if (type == PROV_EC_ECDSA_FULL)
            keyAlg = CALG_ECDSA;
    }
    if (rsa) return ImportRsa(provider, encoding, info, flags, key);
    if (keyAlg == CALG_ECDSA || keyAlg == CALG_ECDH)
        return ImportConverted(DIzeEcdsaConvertPublicKeyInfo, provider, info, flags, key);
    return ImportConverted(DIzeConvertPublicKeyInfo, provider, info, flags, key);
}

BOOL ExportPublicKeyInfo(HCRYPTPROV provider, DWORD keySpec, DWORD encoding, LPSTR oid, DWORD flags, void *aux,
                         CERT_PUBLIC_KEY_INFO *info, DWORD *size) {
    bool rsa = false;
    if (oid != nullptr) {
        rsa = std::strcmp(oid, kRsaOid) == 0;
    } else {
        DWORD type = 0;
        if (!ProviderType(provider, &type)) return FALSE;
        rsa = IsRsaProvider(type);
    }
    if (rsa)
        return CRYPT_ExportRsaPublicKeyInfoEx(provider, keySpec, encoding, const_cast<char *>(kRsaOid), flags, aux,
                                              info, size);
    return DIzeDllExportPublicKeyInfoEx(provider, keySpec, encoding, oid, flags, aux, info, size);
}

}  // namespace

extern "C" {

BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                ALG_ID aiKeyAlg, DWORD dwFlags, void * /*pvAuxInfo*/, HCRYPTKEY *phKey) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        const BOOL done = ImportPublicKeyInfo(hCryptProv, dwCertEncodingType, pInfo, aiKeyAlg, dwFlags, phKey);
        if (!done) zt::capi::TraceFailed(function);
        return done;
    });
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                              HCRYPTKEY *phKey) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        if (pInfo == nullptr || pInfo->Algorithm.pszObjId == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            zt::capi::TraceFailed(function);
            return FALSE;
        }
        const ALG_ID keyAlg = CertOIDToAlgId(pInfo->Algorithm.pszObjId);
        const BOOL done = ImportPublicKeyInfo(hCryptProv, dwCertEncodingType, pInfo, keyAlg, 0, phKey);
        if (!done) zt::capi::TraceFailed(function);
        return done;
    });
}

BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                DWORD dwCertEncodingType, LPSTR pszPublicKeyObjId, DWORD dwFlags, void *pvAuxInfo,
                                PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        const BOOL done = ExportPublicKeyInfo(hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, pszPublicKeyObjId,
                                              dwFlags, pvAuxInfo, pInfo, pcbInfo);
        if (!done) zt::capi::TraceFailed(function);
        return done;
    });
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                              DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        const BOOL done = ExportPublicKeyInfo(hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, nullptr, 0, nullptr,
                                              pInfo, pcbInfo);
        if (!done) zt::capi::TraceFailed(function);
        return done;
    });
}

// Kept for callers of the older interface: it neither checks nor changes anything, so flags the caller set
// to ask for checks stay set, which reads as "not verified".
BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT /*pSubject*/, PCCERT_CONTEXT /*pIssuer*/,
                                         DWORD * /*pdwFlags*/) {
    return Guarded(__func__, FALSE, [&]() -> BOOL { return TRUE; });
}

}  // extern "C"
