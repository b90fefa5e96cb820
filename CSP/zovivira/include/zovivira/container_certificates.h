/* Certificates bound to the key containers that hold their private keys: stamping a certificate with an
 * open container's identity, a self-signed placeholder certificate for a container's key pair, the way back
 * from a certificate to an open provider context, and the per-thread PIN callback that the key check uses. */
#pragma once

#include <winapi/crypt.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPT_ACQUIRE_CACHE_FLAG         0x1u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x2u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG   0x4u
#define CRYPT_ACQUIRE_SILENT_FLAG        0x40u

/* Fills a PIN buffer of the given size with NUL-terminated text; FALSE refuses. */
typedef BOOL (*KV_PIN_CALLBACK)(char *pszPin, DWORD cbPin, void *pvArg);

/* Sets property 2 of the certificate to the open container (its unique name, the provider's name and
 * type, CRYPT_MACHINE_KEYSET for a local-machine store) and adds it to the system store, replacing an
 * equal one. With fSetKeyParam the certificate is also stored in the key pair; when only that step fails
 * the answer is TRUE and its code goes to *pdwKeyParamError. */
ZT_EXPORT BOOL KvCryptInstallCertificate(HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE *pbCert, DWORD cbCert,
                                         const void *pvStorePara, DWORD dwStoreFlags, BOOL fSetKeyParam,
                                         DWORD *pdwKeyParamError);
/* A version-1 certificate over the request's subject and public key, signed by the container's key with
 * the default signature of its algorithm, valid for ten years from now, installed as above. */
ZT_EXPORT BOOL KvCryptInstallTemplate(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                      PCERT_REQUEST_INFO pRequestInfo, const void *pvStorePara, DWORD dwStoreFlags);
/* The provider context of the certificate's private key, found through property 2. A context cached in
 * property 5 belongs to the certificate (*pfCallerFreeProv FALSE); any other the caller releases. */
ZT_EXPORT BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void *pvReserved,
                                                 HCRYPTPROV *phProv, DWORD *pdwKeySpec, BOOL *pfCallerFreeProv);
/* The calling thread's PIN callback and its argument (null clears); each thread sees its own. */
ZT_EXPORT void KvCryptSetPinCallback(KV_PIN_CALLBACK pfnCallback, void *pvArg);
ZT_EXPORT void KvCryptGetPinCallback(KV_PIN_CALLBACK *ppfnCallback, void **ppvArg);
/* The callback's answer for the buffer; without a callback an empty PIN and TRUE. */
ZT_EXPORT BOOL KvCryptGetPinFromCallback(char *pszPin, DWORD cbPin);

#ifdef __cplusplus
}
#endif
