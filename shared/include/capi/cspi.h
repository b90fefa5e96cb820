// The CryptoSPI function table that a provider's getter returns and that the CryptoAPI layer calls by
// position. A provider fills it; the layer never reaches a provider any other way.
#ifndef ZT_SHARED_CAPI_CSPI_H
#define ZT_SHARED_CAPI_CSPI_H

#include "winapi/crypt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The provider's own handles, as it hands them to the layer. */
typedef ULONG_PTR HCRYPTPROV_CSP;
typedef ULONG_PTR HCRYPTKEY_CSP;
typedef ULONG_PTR HCRYPTHASH_CSP;

typedef BOOL (*PFN_CPAcquireContext)(HCRYPTPROV_CSP *phProv, LPCSTR szContainer, DWORD dwFlags,
                                     PVTableProvStruc pVTable);
typedef BOOL (*PFN_CPReleaseContext)(HCRYPTPROV_CSP hProv, DWORD dwFlags);
typedef BOOL (*PFN_CPGetProvParam)(HCRYPTPROV_CSP hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CPSetProvParam)(HCRYPTPROV_CSP hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
typedef BOOL (*PFN_CPGenKey)(HCRYPTPROV_CSP hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY_CSP *phKey);
typedef BOOL (*PFN_CPDestroyKey)(HCRYPTPROV_CSP hProv, HCRYPTKEY_CSP hKey);
typedef BOOL (*PFN_CPDeriveKey)(HCRYPTPROV_CSP hProv, ALG_ID Algid, HCRYPTHASH_CSP hBaseData, DWORD dwFlags,
                                HCRYPTKEY_CSP *phKey);
typedef BOOL (*PFN_CPDuplicateKey)(HCRYPTPROV_CSP hProv, HCRYPTKEY_CSP hKey, DWORD *pdwReserved, DWORD dwFlags,
                                   HCRYPTKEY_CSP *phKey);
typedef BOOL (*PFN_CPExportKey)(HCRYPTPROV_CSP hProv, HCRYPTKEY_CSP hKey, HCRYPTKEY_CSP hExpKey, DWORD dwBlobType,
                                DWORD dwFlags, BYTE *pbData, DWORD *pdwDataLen);
typedef BOOL (*PFN_CPGenRandom)(HCRYPTPROV_CSP hProv, DWORD dwLen, BYTE *pbBuffer);
typedef BOOL (*PFN_CPGetKeyParam)(HCRYPTPROV_CSP hProv, HCRYPTKEY_CSP hKey, DWORD dwParam, BYTE *pbData,
                                  DWORD *pdwDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CPGetUserKey)(HCRYPTPROV_CSP hProv, DWORD dwKeySpec, HCRYPTKEY_CSP *phUserKey);
typedef BOOL (*PFN_CPImportKey)(HCRYPTPROV_CSP hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY_CSP hPubKey,
                                DWORD dwFlags, HCRYPTKEY_CSP *phKey);
typedef BOOL (*PFN_CPSetKeyParam)(HCRYPTPROV_CSP hProv, HCRYPTKEY_CSP hKey, DWORD dwParam, const BYTE *pbData,
                                  DWORD dwFlags);
typedef BOOL (*PFN_CPEncrypt)(HCRYPTPROV_CSP hProv, HCRYPTKEY_CSP hKey, HCRYPTHASH_CSP hHash, BOOL Final, DWORD dwFlags,
                              BYTE *pbData, DWORD *pdwDataLen, DWORD dwBufLen);
typedef BOOL (*PFN_CPDecrypt)(HCRYPTPROV_CSP hProv, HCRYPTKEY_CSP hKey, HCRYPTHASH_CSP hHash, BOOL Final, DWORD dwFlags,
                              BYTE *pbData, DWORD *pdwDataLen);
typedef BOOL (*PFN_CPCreateHash)(HCRYPTPROV_CSP hProv, ALG_ID Algid, HCRYPTKEY_CSP hKey, DWORD dwFlags,
                                 HCRYPTHASH_CSP *phHash);
typedef BOOL (*PFN_CPDestroyHash)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash);
typedef BOOL (*PFN_CPDuplicateHash)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash, DWORD *pdwReserved, DWORD dwFlags,
                                    HCRYPTHASH_CSP *phHash);
typedef BOOL (*PFN_CPGetHashParam)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash, DWORD dwParam, BYTE *pbData,
                                   DWORD *pdwDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CPHashData)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash, const BYTE *pbData, DWORD dwDataLen,
                               DWORD dwFlags);
typedef BOOL (*PFN_CPHashSessionKey)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash, HCRYPTKEY_CSP hKey, DWORD dwFlags);
typedef BOOL (*PFN_CPSetHashParam)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash, DWORD dwParam, const BYTE *pbData,
                                   DWORD dwFlags);
typedef BOOL (*PFN_CPSignHash)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                               DWORD dwFlags, BYTE *pbSignature, DWORD *pdwSigLen);
typedef BOOL (*PFN_CPVerifySignature)(HCRYPTPROV_CSP hProv, HCRYPTHASH_CSP hHash, const BYTE *pbSignature,
                                      DWORD dwSigLen, HCRYPTKEY_CSP hPubKey, LPCWSTR szDescription, DWORD dwFlags);

/* The 25 entry points in the order the layer calls them by position. */
typedef struct KvFunctionTable {
    PFN_CPAcquireContext CPAcquireContext;
    PFN_CPReleaseContext CPReleaseContext;
    PFN_CPGetProvParam CPGetProvParam;
    PFN_CPSetProvParam CPSetProvParam;
    PFN_CPGenKey CPGenKey;
    PFN_CPDestroyKey CPDestroyKey;
    PFN_CPDeriveKey CPDeriveKey;
    PFN_CPDuplicateKey CPDuplicateKey;
    PFN_CPExportKey CPExportKey;
    PFN_CPGenRandom CPGenRandom;
    PFN_CPGetKeyParam CPGetKeyParam;
    PFN_CPGetUserKey CPGetUserKey;
    PFN_CPImportKey CPImportKey;
    PFN_CPSetKeyParam CPSetKeyParam;
    PFN_CPEncrypt CPEncrypt;
    PFN_CPDecrypt CPDecrypt;
    PFN_CPCreateHash CPCreateHash;
    PFN_CPDestroyHash CPDestroyHash;
    PFN_CPDuplicateHash CPDuplicateHash;
    PFN_CPGetHashParam CPGetHashParam;
    PFN_CPHashData CPHashData;
    PFN_CPHashSessionKey CPHashSessionKey;
    PFN_CPSetHashParam CPSetHashParam;
    PFN_CPSignHash CPSignHash;
    PFN_CPVerifySignature CPVerifySignature;
} KvFunctionTable;

/* The exported getter a provider's configuration names under "Function Table Name". */
typedef const KvFunctionTable *(*PFN_GetFunctionTable)(void);

#ifdef __cplusplus
}

static_assert(sizeof(KvFunctionTable) == 25 * sizeof(void *), "the table is 25 entry points by position");
static_assert(offsetof(KvFunctionTable, CPVerifySignature) == 24 * sizeof(void *), "slot 24 is the last");
#endif

#endif  // ZT_SHARED_CAPI_CSPI_H
