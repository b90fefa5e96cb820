// CryptoAPI structures of certificate information that the engine's modules hand to each other.
#ifndef ZT_SHARED_CAPI_CERT_INFO_H
#define ZT_SHARED_CAPI_CERT_INFO_H

#include "winapi/types.h"

// A counted run of octets; the CryptoAPI names it after what it carries.
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE *pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_OBJID_BLOB,
    *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_BLOB, *PCERT_BLOB;

// An algorithm: its object identifier as dotted-decimal text and the DER of its parameters.
typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

// A bit string: whole octets and the number of unused bits in the last one.
typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE *pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

// The subject public key of a certificate: algorithm and key bits.
typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

#endif  // ZT_SHARED_CAPI_CERT_INFO_H
