// The CryptoSPI interface between the CryptoAPI layer and a provider: the 64-bit handles, the table the
// layer passes to CPAcquireContext and the 25 provider functions it dispatches through.
#ifndef ZT_SHARED_CAPI_CRYPTSPI_H
#define ZT_SHARED_CAPI_CRYPTSPI_H

#include "winapi/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;

typedef BOOL (*CRYPT_VERIFY_IMAGE_A)(LPCSTR szImage, const BYTE *pbSigData);
typedef void (*CRYPT_RETURN_HWND)(DWORD *phWnd);

/* What the CryptoAPI layer tells the provider about the acquiring caller. */
typedef struct _VTableProvStruc {
    DWORD Version;
    CRYPT_VERIFY_IMAGE_A FuncVerifyImage;
    CRYPT_RETURN_HWND FuncReturnhWnd;
    DWORD dwProvType;
    BYTE *pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
} VTableProvStruc, *PVTableProvStruc;

typedef BOOL (*CPAcquireContext_t)(HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable);
typedef BOOL (*CPReleaseContext_t)(HCRYPTPROV hProv, DWORD dwFlags);
typedef BOOL (*CPGetProvParam_t)(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
typedef BOOL (*CPSetProvParam_t)(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
typedef BOOL (*CPGenKey_t)(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
typedef BOOL (*CPDestroyKey_t)(HCRYPTPROV hProv, HCRYPTKEY hKey);
typedef BOOL (*CPDeriveKey_t)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey);
typedef BOOL (*CPDuplicateKey_t)(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD *pdwReserved, DWORD dwFlags,
                                 HCRYPTKEY *phKey);
typedef BOOL (*CPExportKey_t)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                              BYTE *pbData, DWORD *pdwDataLen);
typedef BOOL (*CPGenRandom_t)(HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer);
typedef BOOL (*CPGetKeyParam_t)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                                DWORD dwFlags);
typedef BOOL (*CPGetUserKey_t)(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
typedef BOOL (*CPImportKey_t)(HCRYPTPROV hProv, const BYTE *pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                              DWORD dwFlags, HCRYPTKEY *phKey);
typedef BOOL (*CPSetKeyParam_t)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
typedef BOOL (*CPEncrypt_t)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                            BYTE *pbData, DWORD *pdwDataLen, DWORD cbBufLen);
typedef BOOL (*CPDecrypt_t)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                            BYTE *pbData, DWORD *pdwDataLen);
typedef BOOL (*CPCreateHash_t)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
typedef BOOL (*CPDestroyHash_t)(HCRYPTPROV hProv, HCRYPTHASH hHash);
typedef BOOL (*CPDuplicateHash_t)(HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags,
                                  HCRYPTHASH *phHash);
typedef BOOL (*CPGetHashParam_t)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen,
                                 DWORD dwFlags);
typedef BOOL (*CPHashData_t)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags);
typedef BOOL (*CPHashSessionKey_t)(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
typedef BOOL (*CPSetHashParam_t)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData,
                                 DWORD dwFlags);
typedef BOOL (*CPSignHash_t)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                             DWORD dwFlags, BYTE *pbSignature, DWORD *pdwSigLen);
typedef BOOL (*CPVerifySignature_t)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbSignature, DWORD cbSigLen,
                                    HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);

/* The provider's function table, in the order the CryptoAPI layer dispatches through it. */
typedef struct KvFunctionTable_ {
    CPAcquireContext_t CPAcquireContext;
    CPReleaseContext_t CPReleaseContext;
    CPGetProvParam_t CPGetProvParam;
    CPSetProvParam_t CPSetProvParam;
    CPGenKey_t CPGenKey;
    CPDestroyKey_t CPDestroyKey;
    CPDeriveKey_t CPDeriveKey;
    CPDuplicateKey_t CPDuplicateKey;
    CPExportKey_t CPExportKey;
    CPGenRandom_t CPGenRandom;
    CPGetKeyParam_t CPGetKeyParam;
    CPGetUserKey_t CPGetUserKey;
    CPImportKey_t CPImportKey;
    CPSetKeyParam_t CPSetKeyParam;
    CPEncrypt_t CPEncrypt;
    CPDecrypt_t CPDecrypt;
    CPCreateHash_t CPCreateHash;
    CPDestroyHash_t CPDestroyHash;
    CPDuplicateHash_t CPDuplicateHash;
    CPGetHashParam_t CPGetHashParam;
    CPHashData_t CPHashData;
    CPHashSessionKey_t CPHashSessionKey;
    CPSetHashParam_t CPSetHashParam;
    CPSignHash_t CPSignHash;
    CPVerifySignature_t CPVerifySignature;
} KvFunctionTable_;

typedef const KvFunctionTable_ *(*KvCSP_GetFunctionTable_t)(void);

#ifdef __cplusplus
}
static_assert(sizeof(HCRYPTPROV) == 8, "provider handles are 64-bit values");
static_assert(sizeof(VTableProvStruc) == 56, "the documented 64-bit layout");
static_assert(sizeof(KvFunctionTable_) == 25 * sizeof(void *), "25 provider functions");
#endif

#endif
