// PKCS#12 PFX files: certificates and their private keys read into a memory store and key containers of
// the GOST provider, and a store's certificates and keys written as one password-protected file.
//
// PFXImportCertStore answers a new memory store (closed by the caller) or NULL with the thread's last error;
// the export functions answer TRUE or FALSE and follow the sizing rule of the CryptoAPI for the output.
#pragma once

#include <winapi/crypt.h>
#include <winapi/export.h>
#include <winapi/types.h>

/* Flags of the export. */
#define REPORT_NO_PRIVATE_KEY 0x0001u
#define REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY 0x0002u
#define EXPORT_PRIVATE_KEYS 0x0004u
#define PKCS12_INCLUDE_EXTENDED_PROPERTIES 0x0010u
#define PKCS12_PROTECT_TO_DOMAIN_SIDS 0x0020u
#define PKCS12_EXPORT_SILENT 0x0040u
/* Flags of the import beside CRYPT_EXPORTABLE, CRYPT_USER_PROTECTED, CRYPT_MACHINE_KEYSET and PKCS12_NO_PERSIST_KEY. */
#define PKCS12_IMPORT_SILENT 0x0040u
#define CRYPT_USER_KEYSET 0x1000u
#define PKCS12_ALLOW_OVERWRITE_KEY 0x4000u

/* What the import and export answer and read beside the CryptoAPI's common values. */
#ifndef ERROR_INVALID_PASSWORD
#define ERROR_INVALID_PASSWORD 86u
#endif
#ifndef CERT_DESCRIPTION_PROP_ID
#define CERT_DESCRIPTION_PROP_ID 13u
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, DWORD dwFlags);
ZT_EXPORT BOOL PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, void *pvReserved,
                                    DWORD dwFlags);
ZT_EXPORT BOOL PFXExportCertStore(HCERTSTORE hStore, CRYPT_DATA_BLOB *pPFX, LPCWSTR szPassword, DWORD dwFlags);

#ifdef __cplusplus
}
#endif
