/* Retrieval of certificates, CRLs, PKCS#7 bundles and raw data by URL (through the URL cache and the
 * HTTP retriever), and the posting of a prepared PKI request such as an OCSP request. */
#pragma once

#include <winapi/crypt.h>
#include <winapi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Object types, as the small integer of the object-OID argument: null raw data (a CRYPT_BLOB_ARRAY),
 * 1 a certificate, 2 a CRL, 4 a PKCS#7 bundle (a store). Only http and https URLs are fetched.
 * A failed download leaves the reason in the last error: an HTTP status as 0x80190000 + status (0x80190194 for
 * 404), an unknown host 0x80072EE7, a refused connection 0x80072EFD, a time-out 0x80072EE2, a server whose
 * certificate is not trusted (untrusted issuer, revoked, expired, another name) 0x80072F0D, another TLS failure
 * 0x80072F8F; an object that is not in the cache when only the cache may be used, CRYPT_E_NOT_FOUND. */
ZT_EXPORT BOOL CryptRetrieveObjectByUrlA(LPCSTR pszUrl, LPCSTR pszObjectOid, DWORD dwRetrievalFlags, DWORD dwTimeout,
                                         LPVOID *ppvObject, HANDLE hAsyncRetrieve, void *pCredentials, LPVOID pvVerify,
                                         void *pAuxInfo);
ZT_EXPORT BOOL CryptRetrieveObjectByUrlW(LPCWSTR pszUrl, LPCSTR pszObjectOid, DWORD dwRetrievalFlags, DWORD dwTimeout,
                                         LPVOID *ppvObject, HANDLE hAsyncRetrieve, void *pCredentials, LPVOID pvVerify,
                                         void *pAuxInfo);

#ifdef __cplusplus
}

class CACMPT_BLOB;

/* Posts the request to the URL with the two header lines (whole "Name: value" lines) and answers 200
 * with the reply's body in `reply`, else the retriever's error (an HTTP status, a 0x8xxxxxxx code) or
 * 456; texts of more than 254 characters, or with a character outside code page 0, give 0x80070057. */
ZT_EXPORT int SendPKIRequest(const wchar_t *url, const wchar_t *header1, const wchar_t *header2, const wchar_t *proxy,
                             const wchar_t *proxyCredentials, const CRYPT_DATA_BLOB *request, CACMPT_BLOB *reply);
#endif
