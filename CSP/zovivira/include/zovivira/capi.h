// The CryptoAPI layer's exported C interface: provider binding, provider configuration and enumeration,
// dispatch of key, hash, signature, parameter and random calls, certificate and CRL contexts and stores,
// and the layer's small exports.
//
// Every BOOL function answers TRUE or FALSE and leaves the reason of a FALSE in the thread's last
// error (GetLastError). Wide strings are 32-bit characters; narrow ones are in the engine's default
// code page (Windows-1251).
#pragma once

#include <stdarg.h>

#include <winapi/cert_chain.h>
#include <winapi/crypt.h>
#include <winapi/crypt_stores.h>
#include <winapi/export.h>
#include <winapi/types.h>

/* The engine's cipher modes of KP_MODE beyond CRYPT_MODE_CBC (1), CRYPT_MODE_ECB (2), CRYPT_MODE_OFB (3) and
 * CRYPT_MODE_CFB (4) of <winapi/crypt.h>. Mode 3 is OFB for Magma and Kuznyechik and the counter mode
 * (gamma) for GOST 28147-89. */
#define CRYPT_MODE_CNT CRYPT_MODE_OFB
#define CRYPT_MODE_CBC_MESHED_IV 31u /* CBC whose chaining value is re-encrypted at key meshing */
#define CRYPT_MODE_CTR 32u           /* CTR; with ACPKM sections for Magma and Kuznyechik */
#define CRYPT_MODE_MGM 33u           /* Magma and Kuznyechik */
#define CRYPT_MODE_GCM 34u           /* AES */

#ifdef __cplusplus
extern "C" {
#endif

/* Provider binding */
ZT_EXPORT BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                                    DWORD dwFlags);
ZT_EXPORT BOOL CryptAcquireContextW(HCRYPTPROV *phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                                    DWORD dwFlags);
ZT_EXPORT BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
ZT_EXPORT BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags);
ZT_EXPORT BOOL CryptGetProviderDll(LPCSTR szProvider, LPSTR szDll, DWORD *pcbDll);

/* Provider configuration and enumeration. Name sizes are bytes: length + 1 for narrow names,
 * 4 x (length + 1) for wide ones. */
ZT_EXPORT BOOL CryptGetDefaultProviderA(DWORD dwProvType, DWORD *pdwReserved, DWORD dwFlags, LPSTR pszProvName,
                                        DWORD *pcbProvName);
ZT_EXPORT BOOL CryptGetDefaultProviderW(DWORD dwProvType, DWORD *pdwReserved, DWORD dwFlags, LPWSTR pszProvName,
                                        DWORD *pcbProvName);
ZT_EXPORT BOOL CryptSetProviderEx(LPCSTR pszProvName, DWORD dwProvType, DWORD *pdwReserved, DWORD dwFlags);
ZT_EXPORT BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD *pdwReserved, DWORD dwFlags, DWORD *pdwProvType,
                                       LPSTR pszTypeName, DWORD *pcbTypeName);
ZT_EXPORT BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD *pdwReserved, DWORD dwFlags, DWORD *pdwProvType,
                                       LPWSTR pszTypeName, DWORD *pcbTypeName);
ZT_EXPORT BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD *pdwReserved, DWORD dwFlags, DWORD *pdwProvType,
                                   LPSTR pszProvName, DWORD *pcbProvName);
ZT_EXPORT BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD *pdwReserved, DWORD dwFlags, DWORD *pdwProvType,
                                   LPWSTR pszProvName, DWORD *pcbProvName);

/* Dispatch to the bound provider */
ZT_EXPORT BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey);
ZT_EXPORT BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey);
ZT_EXPORT BOOL CryptDestroyKey(HCRYPTKEY hKey);
ZT_EXPORT BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
ZT_EXPORT BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
ZT_EXPORT BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
ZT_EXPORT BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
ZT_EXPORT BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags);
ZT_EXPORT BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags);
ZT_EXPORT BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer);
ZT_EXPORT BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey);
ZT_EXPORT BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                              DWORD *pdwDataLen);
ZT_EXPORT BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                              HCRYPTKEY *phKey);
ZT_EXPORT BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData,
                            DWORD *pdwDataLen, DWORD dwBufLen);
ZT_EXPORT BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData,
                            DWORD *pdwDataLen);
ZT_EXPORT BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash);
ZT_EXPORT BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags);
ZT_EXPORT BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
ZT_EXPORT BOOL CryptDestroyHash(HCRYPTHASH hHash);
ZT_EXPORT BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                              BYTE *pbSignature, DWORD *pdwSigLen);
ZT_EXPORT BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                              DWORD *pdwSigLen);
ZT_EXPORT BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                                     LPCWSTR szDescription, DWORD dwFlags);
ZT_EXPORT BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                                     LPCSTR szDescription, DWORD dwFlags);
ZT_EXPORT BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD *pdwReserved, DWORD dwFlags, HCRYPTKEY *phKey);
ZT_EXPORT BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags, HCRYPTHASH *phHash);

/* OID information: one process-wide table of at most 128 entries, filled from "\config\OID\<oid>!<group>"
 * at the first find or enumeration and by CryptRegisterOIDInfo. Entries are never removed; the pointers
 * handed out stay valid for the process. */
ZT_EXPORT BOOL CryptRegisterOIDInfo(PCCRYPT_OID_INFO pInfo, DWORD dwFlags);
ZT_EXPORT PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void *pvKey, DWORD dwGroupId);
ZT_EXPORT BOOL CryptEnumOIDInfo(DWORD dwGroupId, DWORD dwFlags, void *pvArg, PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo);
ZT_EXPORT LPCSTR CertAlgIdToOID(DWORD dwAlgId);
ZT_EXPORT DWORD CertOIDToAlgId(LPCSTR pszObjId);
/* The hash and signature algorithms of GOST public keys. */
ZT_EXPORT ALG_ID KvGetDefaultGostHashAlgId(LPCSTR pszPubKeyOID);
ZT_EXPORT PCCRYPT_OID_INFO KvCryptGetDefaultHashOIDInfo(LPCSTR pszOID);
ZT_EXPORT PCCRYPT_OID_INFO KvCryptGetDefaultSignatureOIDInfo(LPCSTR pszPubKeyOID);
ZT_EXPORT ALG_ID KvCryptGetProviderHashAlgId(HCRYPTPROV hProv, LPCSTR pszPubKeyOID);
ZT_EXPORT PCCRYPT_OID_INFO KvCryptGetSignatureOIDInfo(LPCSTR pszPubKeyOID, LPCSTR pszHashOID);
/* dwKeySpec 1 (exchange) or 2 (signature). */
ZT_EXPORT PCCRYPT_OID_INFO KvCryptGetPublicKeyOIDInfo(LPCSTR pszOID, DWORD dwKeySpec);

/* Verify contexts kept for the process, one per provider type (75, 80, 81, 1, 24, 16, and 0 for the
 * first of type 1 or else 75), and chosen by algorithm. Each handle carries one reference for the
 * caller, who releases it with CryptReleaseContext. */
ZT_EXPORT HCRYPTPROV KvCAPI_I_GetDefaultProvider(DWORD dwProvType);
ZT_EXPORT HCRYPTPROV KvCAPI_I_CryptGetDefaultCryptProv(ALG_ID aiAlgid);
ZT_EXPORT HCRYPTPROV KvCAPI_I_CryptGetDefaultCryptProvForEncrypt(ALG_ID aiPubKey, ALG_ID aiEncrypt);

/* Forwarders to the support runtime, arguments and results unchanged, except that the message functions answer
 * the length of the text they wrote (characters, without the terminating zero; 0 on failure). */
ZT_EXPORT DWORD CSP_GetLastError(void);
ZT_EXPORT void CSP_SetLastError(DWORD code);
ZT_EXPORT DWORD CSP_FormatMessage(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR output,
                                  DWORD size, va_list *arguments);
ZT_EXPORT DWORD CSP_FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR output,
                                   DWORD size, va_list *arguments);
ZT_EXPORT DWORD CSP_FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR output,
                                   DWORD size, va_list *arguments);
ZT_EXPORT BOOL CSP_FileTimeToSystemTime(const FILETIME *in, SYSTEMTIME *out);
ZT_EXPORT BOOL CSP_SystemTimeToFileTime(const SYSTEMTIME *in, FILETIME *out);
ZT_EXPORT LONG CSP_CompareFileTime(const FILETIME *a, const FILETIME *b);

/* Hash bytes to upper-case hexadecimal text and back. The text of n bytes takes 2n + 1 characters
 * (the size is in characters, the NUL included); a null text asks for that size. nibble_order 1 writes
 * and reads the low nibble of each byte first; reverse takes the bytes from the last to the first. */
ZT_EXPORT BOOL HashToHex(const BYTE *hash, DWORD hash_length, char *text, DWORD *text_size, DWORD nibble_order,
                         BOOL reverse);
/* Reads at most max_chars characters (an even count); with a negative max_chars the text must be 8, 64,
 * 128 or 256 characters long. Only hexadecimal digits are accepted; nothing is written on failure. */
ZT_EXPORT BOOL HexToHashEx(const char *text, BYTE *hash, int max_chars, DWORD nibble_order, BOOL reverse);
ZT_EXPORT BOOL HexToHash(const char *text, BYTE *hash, DWORD nibble_order, BOOL reverse);

/* Bytes to text and back: base64 lines of 64 characters ended by LF, base64 framed by the certificate,
 * request or CRL armour lines, upper-case hexadecimal without separators, or the bytes themselves
 * (CRYPT_STRING_*). Text sizes are in characters; a null output asks for the size, which counts the
 * NUL in the encoding direction. In the decoding direction cchString 0 means NUL-terminated, pdwSkip is
 * never written and pdwFlags receives the format decoded (the detecting formats 6 and 7 report 0 for
 * base64 with or without armour, 2 for raw bytes). */
ZT_EXPORT BOOL CryptBinaryToStringA(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString,
                                    DWORD *pcchString);
ZT_EXPORT BOOL CryptBinaryToStringW(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString,
                                    DWORD *pcchString);
ZT_EXPORT BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                                    DWORD *pdwSkip, DWORD *pdwFlags);
ZT_EXPORT BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                                    DWORD *pdwSkip, DWORD *pdwFlags);

/* Structures to DER and back. lpszStructType is a structure id (below 0x10000) or an OID text. A null
 * output asks for the size; a failed encode still reports the size the encoding needs. With the
 * allocation flag (0x8000) of the Ex forms the output is the address of a pointer that receives a new
 * buffer from the parameter block's allocator (both routines or neither; LocalAlloc by default). */
ZT_EXPORT BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                 BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                   DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                 DWORD cbEncoded, DWORD dwFlags, void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                   DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                   DWORD *pcbStructInfo);

/* CRL distribution points (X509_CRL_DIST_POINTS, "2.5.29.31") through the generated codecs. The Ex forms
 * take the allocation flag (0x8000) and use the parameter block's allocator only when cbSize is 24 and
 * both routines are set; the plain decoder refuses the flag with NTE_BAD_FLAGS. */
ZT_EXPORT BOOL DIzeDllCrlDistributionPointsEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                  const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllCrlDistributionPointsEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                    const void *pvStructInfo, DWORD dwFlags,
                                                    PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllCrlDistributionPointsDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                  const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                  void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllCrlDistributionPointsDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                    const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                    PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                                    DWORD *pcbStructInfo);

/* The CAdES and ESS signing-certificate attributes, the private-key usage period, the certificate stores
 * and derive counter of key containers and the issuer sign tool through the generated codecs, in the four
 * forms above. A decoded structure is one block: the structure, the arrays it points to, then the data. */
typedef struct _KvCMSG_SIGNING_CERT_ID {
    CRYPT_HASH_BLOB CertHash;
    CERT_ISSUER_SERIAL_NUMBER IssuerSerial; /* absent when Issuer.cbData is 0 */
} KvCMSG_SIGNING_CERT_ID, *PKvCMSG_SIGNING_CERT_ID;

typedef struct _KvCMSG_SIGNING_CERT_IDV2 {
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_HASH_BLOB CertHash;
    CERT_ISSUER_SERIAL_NUMBER IssuerSerial;
} KvCMSG_SIGNING_CERT_IDV2, *PKvCMSG_SIGNING_CERT_IDV2;

typedef struct _KvCMSG_SIGNING_CERTIFICATE {
    DWORD cCert;
    KvCMSG_SIGNING_CERT_ID *rgCert;
    DWORD cPolicy;
    CERT_POLICY_INFO *rgPolicy;
} KvCMSG_SIGNING_CERTIFICATE, *PKvCMSG_SIGNING_CERTIFICATE;

typedef struct _KvCMSG_SIGNING_CERTIFICATEV2 {
    DWORD cCert;
    KvCMSG_SIGNING_CERT_IDV2 *rgCert;
    DWORD cPolicy;
    CERT_POLICY_INFO *rgPolicy;
} KvCMSG_SIGNING_CERTIFICATEV2, *PKvCMSG_SIGNING_CERTIFICATEV2, KvCMSG_OTHER_SIGNING_CERTIFICATE,
    *PKvCMSG_OTHER_SIGNING_CERTIFICATE;

typedef struct _KvCERT_PRIVATEKEY_USAGE_PERIOD {
    FILETIME *pNotBefore; /* null when absent */
    FILETIME *pNotAfter;
} KvCERT_PRIVATEKEY_USAGE_PERIOD, *PKvCERT_PRIVATEKEY_USAGE_PERIOD;

typedef struct _KvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE {
    BOOL fModeBit0;
    BOOL fModeBit1;
} KvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE, *PKvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE;

typedef struct _KvCERT_ISSUER_SIGN_TOOL {
    LPWSTR pwszSignTool;
    LPWSTR pwszCATool;
    LPWSTR pwszSignToolCert;
    LPWSTR pwszCAToolCert;
} KvCERT_ISSUER_SIGN_TOOL, *PKvCERT_ISSUER_SIGN_TOOL;

ZT_EXPORT BOOL DIzeDllSigningCertificateEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                               const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllSigningCertificateEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                 const void *pvStructInfo, DWORD dwFlags,
                                                 PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllSigningCertificateDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                               DWORD cbEncoded, DWORD dwFlags, void *pvStructInfo,
                                               DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllSigningCertificateDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                                 DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                                                 void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllSigningCertificateV2Encode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                 const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllSigningCertificateV2EncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                   const void *pvStructInfo, DWORD dwFlags,
                                                   PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllSigningCertificateV2Decode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                                 DWORD cbEncoded, DWORD dwFlags, void *pvStructInfo,
                                                 DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllSigningCertificateV2DecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                   const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                   PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                                   DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllOtherSigningCertificateEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                    const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllOtherSigningCertificateEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                      const void *pvStructInfo, DWORD dwFlags,
                                                      PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded,
                                                      DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllOtherSigningCertificateDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                    const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                    void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllOtherSigningCertificateDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                      const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                      PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                                      DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllPrivateKeyUsagePeriodEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                  const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllPrivateKeyUsagePeriodEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                    const void *pvStructInfo, DWORD dwFlags,
                                                    PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllPrivateKeyUsagePeriodDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                  const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                  void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllPrivateKeyUsagePeriodDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                    const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                    PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                                    DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllGostPrivateCertificateStoreEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                        const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllGostPrivateCertificateStoreEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                          const void *pvStructInfo, DWORD dwFlags,
                                                          PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded,
                                                          DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllGostPrivateCertificateStoreDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                        const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                        void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllGostPrivateCertificateStoreDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                          const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                          PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                                          DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllIssuerSignToolEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                           BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllIssuerSignToolEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                             DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded,
                                             DWORD *pcbEncoded);
ZT_EXPORT BOOL DIzeDllIssuerSignToolDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                           DWORD cbEncoded, DWORD dwFlags, void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllIssuerSignToolDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                             DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                                             void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllPrivateKeyDeriveCounterDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                    const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                    void *pvStructInfo, DWORD *pcbStructInfo);
ZT_EXPORT BOOL DIzeDllPrivateKeyDeriveCounterDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                      const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                      PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                                                      DWORD *pcbStructInfo);

/* Certificate and CRL contexts over one encoded object each: shared, reference counted, checked
 * against the live contexts before use (a released or forged context fails with 87). */
ZT_EXPORT PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE *pbCertEncoded,
                                                      DWORD cbCertEncoded);
ZT_EXPORT PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE *pbCrlEncoded, DWORD cbCrlEncoded);
ZT_EXPORT PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
ZT_EXPORT PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
ZT_EXPORT BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
ZT_EXPORT BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);

/* Properties of contexts, in the order they were last set. The hashes (3, 4, 15), the key identifier
 * (20) and a CRL's issuer name (32000) are computed on first read and kept; 32001 reads property 2 in
 * its stored form. A serialized element is its properties and its encoded object as one context group
 * of the store file format. */
ZT_EXPORT BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void *pvData,
                                                 DWORD *pcbData);
ZT_EXPORT BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                                 const void *pvData);
ZT_EXPORT BOOL CertGetCRLContextProperty(PCCRL_CONTEXT pCrlContext, DWORD dwPropId, void *pvData, DWORD *pcbData);
ZT_EXPORT BOOL CertSetCRLContextProperty(PCCRL_CONTEXT pCrlContext, DWORD dwPropId, DWORD dwFlags, const void *pvData);
ZT_EXPORT DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);
ZT_EXPORT DWORD CertEnumCRLContextProperties(PCCRL_CONTEXT pCrlContext, DWORD dwPropId);
ZT_EXPORT BOOL CertSerializeCertificateStoreElement(PCCERT_CONTEXT pCertContext, DWORD dwFlags, BYTE *pbElement,
                                                    DWORD *pcbElement);
ZT_EXPORT BOOL CertSerializeCRLStoreElement(PCCRL_CONTEXT pCrlContext, DWORD dwFlags, BYTE *pbElement,
                                            DWORD *pcbElement);

/* Certificate stores: memory (2), empty (4), serialized (6), collection (11), file-backed (3, 7, 8), system
 * (9, 10) and system-registry (12, 13) stores, and message (1) and PKCS#7 (5) stores through the message
 * layer. Handles are checked against the live stores (a closed or forged one fails with 87). Contexts found
 * in a store are new references for the caller; a previous context passed back to a search is released by
 * it. A changed file-backed store is written back at its last close, which fails with the write's code
 * when the file could not be replaced (the store is freed all the same). */
ZT_EXPORT HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                                   DWORD dwFlags, const void *pvPara);
ZT_EXPORT HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
ZT_EXPORT HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
ZT_EXPORT BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
/* The store names of a location's folder ("root" for root.sto), and the two locations. */
ZT_EXPORT BOOL CertEnumSystemStore(DWORD dwFlags, void *pvSystemStoreLocationPara, void *pvArg,
                                   PFN_CERT_ENUM_SYSTEM_STORE pfnEnum);
ZT_EXPORT BOOL CertEnumSystemStoreLocation(DWORD dwFlags, void *pvArg, PFN_CERT_ENUM_SYSTEM_STORE_LOCATION pfnEnum);
ZT_EXPORT HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
ZT_EXPORT BOOL CertControlStore(HCERTSTORE hCertStore, DWORD dwFlags, DWORD dwCtrlType, const void *pvCtrlPara);
ZT_EXPORT BOOL CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore, DWORD dwUpdateFlags,
                                        DWORD dwPriority);
ZT_EXPORT void CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore);
ZT_EXPORT PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
ZT_EXPORT PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
ZT_EXPORT PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                                    DWORD dwFindType, const void *pvFindPara,
                                                    PCCERT_CONTEXT pPrevCertContext);
ZT_EXPORT PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                           DWORD dwFindType, const void *pvFindPara, PCCRL_CONTEXT pPrevCrlContext);
/* Answers NULL with CRYPT_E_NOT_FOUND: issuers are found by the chain engine. */
ZT_EXPORT PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                           PCCERT_CONTEXT pPrevIssuerContext, DWORD *pdwFlags);
ZT_EXPORT BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                DWORD dwAddDisposition, PCCERT_CONTEXT *ppStoreContext);
ZT_EXPORT BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                                        PCCRL_CONTEXT *ppStoreContext);
ZT_EXPORT BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                const BYTE *pbCertEncoded, DWORD cbCertEncoded, DWORD dwAddDisposition,
                                                PCCERT_CONTEXT *ppCertContext);
ZT_EXPORT BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE *pbCrlEncoded,
                                        DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT *ppCrlContext);
ZT_EXPORT BOOL CertAddEncodedCertificateToSystemStoreA(LPCSTR szCertStoreName, const BYTE *pbCertEncoded,
                                                       DWORD cbCertEncoded);
ZT_EXPORT BOOL CertAddEncodedCertificateToSystemStoreW(LPCWSTR szCertStoreName, const BYTE *pbCertEncoded,
                                                       DWORD cbCertEncoded);
ZT_EXPORT BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
ZT_EXPORT BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext);
/* To a stream (closed by the call), to memory or to a file name; the content is made before the target
 * is truncated. The PKCS#7 form goes through the message layer. */
ZT_EXPORT BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo,
                             void *pvSaveToPara, DWORD dwFlags);
ZT_EXPORT BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE *pbElement, DWORD cbElement,
                                               DWORD dwAddDisposition, DWORD dwFlags, DWORD dwContextTypeFlags,
                                               DWORD *pdwContextType, const void **ppvContext);

/* Integers and public keys compared as they are encoded (no leading-byte normalisation; the unused-bit
 * counts of the keys are not compared). */
ZT_EXPORT BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);
ZT_EXPORT BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                        PCERT_PUBLIC_KEY_INFO pPublicKey2);

/* Hashes of encoded certificates (Algid 0 is SHA-1) and of the to-be-signed part of a signed object
 * (the hash of its signature algorithm), through hCryptProv or a default verify context. */
ZT_EXPORT BOOL CryptHashCertificate(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags, const BYTE *pbEncoded,
                                    DWORD cbEncoded, BYTE *pbComputedHash, DWORD *pcbComputedHash);
ZT_EXPORT BOOL CryptHashToBeSigned(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType, const BYTE *pbEncoded,
                                   DWORD cbEncoded, BYTE *pbComputedHash, DWORD *pcbComputedHash);
ZT_EXPORT PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);

/* Public keys between a CERT_PUBLIC_KEY_INFO and a provider: RSA keys (by algorithm, or on an RSA provider
 * when none is named) as RSA blobs, ECDSA and ECDH keys and every other key through the provider's own
 * public key blob, imported with flag 0x10000. */
ZT_EXPORT BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                        HCRYPTKEY *phKey);
ZT_EXPORT BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                          ALG_ID aiKeyAlg, DWORD dwFlags, void *pvAuxInfo, HCRYPTKEY *phKey);
ZT_EXPORT BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                        DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo);
ZT_EXPORT BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                          DWORD dwCertEncodingType, LPSTR pszPublicKeyObjId, DWORD dwFlags,
                                          void *pvAuxInfo, PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo);
/* Answers TRUE and checks nothing: the caller's flags stay set. */
ZT_EXPORT BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer, DWORD *pdwFlags);

/* Chain engines: the record holds its own references to the additional stores (closed when it is freed);
 * a restricted root store must hold only certificates of the user's Root store. */
ZT_EXPORT BOOL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig, HCERTCHAINENGINE *phChainEngine);
ZT_EXPORT void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine);
ZT_EXPORT PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
ZT_EXPORT PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                                    DWORD dwFindType, const void *pvFindPara,
                                                    PCCERT_CHAIN_CONTEXT pPrevChainContext);
ZT_EXPORT BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext, PVOID rgpvContext[],
                                    DWORD dwFlags, PCERT_REVOCATION_PARA pRevPara, PCERT_REVOCATION_STATUS pRevStatus);

/* Signing and verifying certificates, CRLs and requests. The signature bytes are reversed between the
 * provider and the encoding unless the algorithm's OID information keeps their order. */
ZT_EXPORT BOOL CryptSignCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                    DWORD dwCertEncodingType, const BYTE *pbEncodedToBeSigned,
                                    DWORD cbEncodedToBeSigned, PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                    const void *pvHashAuxInfo, BYTE *pbSignature, DWORD *pcbSignature);
ZT_EXPORT BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                             DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                             PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void *pvHashAuxInfo,
                                             BYTE *pbEncoded, DWORD *pcbEncoded);
ZT_EXPORT BOOL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType,
                                               const BYTE *pbEncoded, DWORD cbEncoded,
                                               PCERT_PUBLIC_KEY_INFO pPublicKey);

/* Lookups, CRL coverage and validity times. Times compare as unsigned 64-bit numbers; a missing time is
 * the current one. */
ZT_EXPORT PCRYPT_ATTRIBUTE CertFindAttribute(LPCSTR pszObjId, DWORD cAttr, CRYPT_ATTRIBUTE rgAttr[]);
ZT_EXPORT PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                            PCERT_INFO pCertId);
ZT_EXPORT BOOL CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags,
                                        void *pvReserved, PCRL_ENTRY *ppCrlEntry);
ZT_EXPORT BOOL CertIsValidCRLForCertificate(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrl, DWORD dwFlags, void *pvReserved);
ZT_EXPORT LONG CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo);
ZT_EXPORT BOOL CertVerifyValidityNesting(PCERT_INFO pSubjectInfo, PCERT_INFO pIssuerInfo);
ZT_EXPORT LONG CertVerifyCRLTimeValidity(LPFILETIME pTimeToVerify, PCRL_INFO pCrlInfo);

/* Key usages. An empty list with CRYPT_E_NOT_FOUND means unrestricted, with 0 no valid usage. */
ZT_EXPORT BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                                       DWORD *pcbUsage);
ZT_EXPORT BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE *pbKeyUsage,
                                       DWORD cbKeyUsage);

/* What a file or blob holds, opened as a store, message or context; the URLs of a certificate's CRL
 * distribution points. */
ZT_EXPORT BOOL CryptQueryObject(DWORD dwObjectType, const void *pvObject, DWORD dwExpectedContentTypeFlags,
                                DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD *pdwMsgAndCertEncodingType,
                                DWORD *pdwContentType, DWORD *pdwFormatType, HCERTSTORE *phCertStore, HCRYPTMSG *phMsg,
                                const void **ppvContext);
ZT_EXPORT BOOL CryptGetObjectUrl(LPCSTR pszUrlOid, LPVOID pvPara, DWORD dwFlags, PCRYPT_URL_ARRAY pUrlArray,
                                 DWORD *pcbUrlArray, PCRYPT_URL_INFO pUrlInfo, DWORD *pcbUrlInfo, LPVOID pvReserved);

/* Distinguished names as text. Narrow text is UTF-8 in CertNameToStrA and code page 0 in the other
 * A-functions. Names compare equal when their RDN texts are the same multiset (RDN order does not count,
 * string types do not, letter case, white space and attribute order inside an RDN do). */
ZT_EXPORT DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz);
ZT_EXPORT DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz);
ZT_EXPORT BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void *pvReserved,
                              BYTE *pbEncoded, DWORD *pcbEncoded, LPCWSTR *ppszError);
ZT_EXPORT BOOL CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType, void *pvReserved,
                              BYTE *pbEncoded, DWORD *pcbEncoded, LPCSTR *ppszError);
ZT_EXPORT DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                                   LPWSTR pszNameString, DWORD cchNameString);
ZT_EXPORT DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                                   LPSTR pszNameString, DWORD cchNameString);
ZT_EXPORT DWORD CertRDNValueToStrW(DWORD dwValueType, PCERT_RDN_VALUE_BLOB pValue, LPWSTR psz, DWORD csz);
ZT_EXPORT DWORD CertRDNValueToStrA(DWORD dwValueType, PCERT_RDN_VALUE_BLOB pValue, LPSTR psz, DWORD csz);
ZT_EXPORT PCERT_RDN_ATTR CertFindRDNAttr(LPCSTR pszObjId, PCERT_NAME_INFO pName);
ZT_EXPORT BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1,
                                          PCERT_NAME_BLOB pCertName2);
ZT_EXPORT BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2);

/* The calling thread's last error: the reason of the last FALSE (or null) answer. */
ZT_EXPORT DWORD GetLastError(void);
ZT_EXPORT void SetLastError(DWORD code);

/* Fixed heap memory: LMEM_MOVEABLE is refused (null), LMEM_ZEROINIT zero-fills. LocalFree answers null. */
ZT_EXPORT HANDLE LocalAlloc(UINT flags, SIZE_T size);
ZT_EXPORT HANDLE LocalFree(HANDLE memory);

#ifdef __cplusplus
}
#endif

/* The unsuffixed names that CryptoAPI code is written with: the wide (W) forms when UNICODE is defined,
 * the narrow (A) forms otherwise. CertOpenSystemStore is an export of its own and takes narrow text. */
#ifdef UNICODE
#define CryptAcquireContext                    CryptAcquireContextW
#define CryptGetDefaultProvider                CryptGetDefaultProviderW
#define CryptEnumProviderTypes                 CryptEnumProviderTypesW
#define CryptEnumProviders                     CryptEnumProvidersW
#define CryptSignHash                          CryptSignHashW
#define CryptVerifySignature                   CryptVerifySignatureW
#define CryptBinaryToString                    CryptBinaryToStringW
#define CryptStringToBinary                    CryptStringToBinaryW
#define CertAddEncodedCertificateToSystemStore CertAddEncodedCertificateToSystemStoreW
#define CertNameToStr                          CertNameToStrW
#define CertStrToName                          CertStrToNameW
#define CertGetNameString                      CertGetNameStringW
#define CertRDNValueToStr                      CertRDNValueToStrW
#else
#define CryptAcquireContext                    CryptAcquireContextA
#define CryptGetDefaultProvider                CryptGetDefaultProviderA
#define CryptEnumProviderTypes                 CryptEnumProviderTypesA
#define CryptEnumProviders                     CryptEnumProvidersA
#define CryptSignHash                          CryptSignHashA
#define CryptVerifySignature                   CryptVerifySignatureA
#define CryptBinaryToString                    CryptBinaryToStringA
#define CryptStringToBinary                    CryptStringToBinaryA
#define CertAddEncodedCertificateToSystemStore CertAddEncodedCertificateToSystemStoreA
#define CertNameToStr                          CertNameToStrA
#define CertStrToName                          CertStrToNameA
#define CertGetNameString                      CertGetNameStringA
#define CertRDNValueToStr                      CertRDNValueToStrA
#endif
