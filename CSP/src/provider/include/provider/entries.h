// The 26 provider entry points of the function table at the head of the provider object. Each takes
// the hCSP and then the arguments of the CryptoSPI function of the same name; 0 or an error code.
#pragma once

#include <capi/cspi.h>

#include "provider/csp.h"

#ifdef __cplusplus
extern "C" {
#endif

DWORD KvCAcquireContext(void *hCSP, HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable);
DWORD KvCReleaseContext(void *hCSP, HCRYPTPROV hProv, DWORD dwFlags);
DWORD KvCGetProvParam(void *hCSP, HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
DWORD KvCSetProvParam(void *hCSP, HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
DWORD KvCGenKey(void *hCSP, HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
DWORD KvCDestroyKey(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey);
DWORD KvCCreateHash(void *hCSP, HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
DWORD KvCDestroyHash(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash);
DWORD KvCEncrypt(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                 BYTE *pbData, DWORD *pdwDataLen, DWORD cbBufLen);
DWORD KvCDecrypt(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                 BYTE *pbData, DWORD *pdwDataLen);
DWORD KvCDeriveKey(void *hCSP, HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey);
DWORD KvCDuplicateKey(void *hCSP, HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD *pdwReserved, DWORD dwFlags, HCRYPTKEY *phKey);
DWORD KvCDuplicateHash(void *hCSP, HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags,
                       HCRYPTHASH *phHash);
DWORD KvCExportKey(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                   BYTE *pbData, DWORD *pdwDataLen);
DWORD KvCGenRandom(void *hCSP, HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer);
DWORD KvCGetHashParam(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                      DWORD dwFlags);
DWORD KvCGetKeyParam(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                     DWORD dwFlags);
DWORD KvCGetUserKey(void *hCSP, HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
DWORD KvCHashData(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags);
DWORD KvCHashSessionKey(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
DWORD KvCImportKey(void *hCSP, HCRYPTPROV hProv, const BYTE *pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                   HCRYPTKEY *phKey);
DWORD KvCSetHashParam(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
DWORD KvCSetKeyParam(void *hCSP, HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
DWORD KvCSignHash(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                  BYTE *pbSignature, DWORD *pdwSigLen);
DWORD KvCVerifySignature(void *hCSP, HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbSignature, DWORD cbSigLen,
                         HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
DWORD KvCDestroyProvider(void *hCSP);

/* Fills the 26 slots of the provider's entry table. */
void KvCFillEntryTable(KvC_FUNCTION_TABLE_ *table);

#ifdef __cplusplus
}
#endif
