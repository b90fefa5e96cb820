// What the store files add to the CryptoAPI types: the callbacks of the system-store enumeration, the
// message parameters a PKCS#7 store reads, and the Win32 codes of store file paths and lock names. Kept
// apart from crypt.h and errors.h, which nearly every file includes, until those next change anyway.
#pragma once

#include "crypt.h"
#include "errors.h"

#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_BAD_USERNAME 2202u

typedef BOOL (*PFN_CERT_ENUM_SYSTEM_STORE)(const void *pvSystemStore, DWORD dwFlags, void *pStoreInfo, void *pvReserved,
                                           void *pvArg);
typedef BOOL (*PFN_CERT_ENUM_SYSTEM_STORE_LOCATION)(LPCWSTR pwszStoreLocation, DWORD dwFlags, void *pvReserved,
                                                    void *pvArg);

/* The certificates and CRLs a decoded message carries */
#define CMSG_CERT_COUNT_PARAM 11u
#define CMSG_CERT_PARAM 12u
#define CMSG_CRL_COUNT_PARAM 13u
#define CMSG_CRL_PARAM 14u
