// The TLS engine's way to the providers: thin wrappers of the CryptoAPI functions that take the
// credentials record first and use its provider, and the composite operations over them (acquiring the
// credentials' provider, the keyless HMAC, the EAP key block, the transfer key between providers).
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/sspi.h>

#include "records.h"

struct ASN1T_SubjectPublicKeyInfo;

namespace zt::ssp {

#define ZT_SSPKV_PARAMS(...) __VA_ARGS__

// Each row: wrapper, CryptoAPI function, its arguments after the provider (or all of them), their names.
// PROVIDER rows pass the credentials' package provider first; PLAIN rows pass the arguments as they are;
// TRACED rows trace a failure; CODE rows answer 0 or the failure's code.
#define ZT_SSPKV_WRAPPERS(PROVIDER, PLAIN, TRACED, CODE)                                                               \
    PROVIDER(SSPKvGenKey, CryptGenKey, (ALG_ID algId, DWORD flags, HCRYPTKEY * key), (algId, flags, key))              \
    PLAIN(SSPKvDestroyKey, CryptDestroyKey, (HCRYPTKEY key), (key))                                                    \
    PROVIDER(SSPKvCreateHash, CryptCreateHash, (ALG_ID algId, HCRYPTKEY key, DWORD flags, HCRYPTHASH * hash),          \
             (algId, key, flags, hash))                                                                                \
    PLAIN(SSPKvDestroyHash, CryptDestroyHash, (HCRYPTHASH hash), (hash))                                               \
    TRACED(SSPKvEncrypt, CryptEncrypt,                                                                                 \
           (HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE * data, DWORD * length, DWORD size),         \
           (key, hash, final, flags, data, length, size))                                                              \
    CODE(SSPKvCDecrypt, CryptDecrypt,                                                                                  \
         (HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE * data, DWORD * length),                       \
         (key, hash, final, flags, data, length))                                                                      \
    PROVIDER(SSPKvDeriveKey, CryptDeriveKey, (ALG_ID algId, HCRYPTHASH base, DWORD flags, HCRYPTKEY * key),            \
             (algId, base, flags, key))                                                                                \
    PLAIN(SSPKvDuplicateKey, CryptDuplicateKey, (HCRYPTKEY key, DWORD * reserved, DWORD flags, HCRYPTKEY * copy),      \
          (key, reserved, flags, copy))                                                                                \
    PLAIN(SSPKvDuplicateHash, CryptDuplicateHash, (HCRYPTHASH hash, DWORD * reserved, DWORD flags, HCRYPTHASH * copy), \
          (hash, reserved, flags, copy))                                                                               \
    PLAIN(SSPKvExportKey, CryptExportKey,                                                                              \
          (HCRYPTKEY key, HCRYPTKEY exportKey, DWORD type, DWORD flags, BYTE * data, DWORD * length),                  \
          (key, exportKey, type, flags, data, length))                                                                 \
    PROVIDER(SSPKvGenRandom, CryptGenRandom, (DWORD length, BYTE * buffer), (length, buffer))                          \
    PLAIN(SSPKvGetHashParam, CryptGetHashParam,                                                                        \
          (HCRYPTHASH hash, DWORD param, BYTE * data, DWORD * length, DWORD flags),                                    \
          (hash, param, data, length, flags))                                                                          \
    PLAIN(SSPKvGetKeyParam, CryptGetKeyParam, (HCRYPTKEY key, DWORD param, BYTE * data, DWORD * length, DWORD flags),  \
          (key, param, data, length, flags))                                                                           \
    PROVIDER(SSPKvGetUserKey, CryptGetUserKey, (DWORD keySpec, HCRYPTKEY * key), (keySpec, key))                       \
    PLAIN(SSPKvHashData, CryptHashData, (HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags),                \
          (hash, data, length, flags))                                                                                 \
    PROVIDER(SSPKvImportKey, CryptImportKey,                                                                           \
             (const BYTE *data, DWORD length, HCRYPTKEY publicKey, DWORD flags, HCRYPTKEY *key),                       \
             (data, length, publicKey, flags, key))                                                                    \
    PLAIN(SSPKvSetHashParam, CryptSetHashParam, (HCRYPTHASH hash, DWORD param, const BYTE *data, DWORD flags),         \
          (hash, param, data, flags))                                                                                  \
    PLAIN(SSPKvSetKeyParam, CryptSetKeyParam, (HCRYPTKEY key, DWORD param, const BYTE *data, DWORD flags),             \
          (key, param, data, flags))                                                                                   \
    PLAIN(                                                                                                             \
        SSPKvVerifySignature, CryptVerifySignatureA,                                                                   \
        (HCRYPTHASH hash, const BYTE *signature, DWORD length, HCRYPTKEY publicKey, LPCSTR description, DWORD flags),  \
        (hash, signature, length, publicKey, description, flags))

#define ZT_SSPKV_DECLARE(name, function, params, args) BOOL name(KvSSPCredentials *credentials, ZT_SSPKV_PARAMS params);
#define ZT_SSPKV_DECLARE_CODE(name, function, params, args) \
    DWORD name(KvSSPCredentials *credentials, ZT_SSPKV_PARAMS params);
ZT_SSPKV_WRAPPERS(ZT_SSPKV_DECLARE, ZT_SSPKV_DECLARE, ZT_SSPKV_DECLARE, ZT_SSPKV_DECLARE_CODE)
#undef ZT_SSPKV_DECLARE
#undef ZT_SSPKV_DECLARE_CODE

BOOL SSPKvAcquireProvider(KvSSPCredentials *credentials, DWORD requiredKeySpec);
// A client's key provider (the certificate's container) and, beside it, a package provider of the same name
// and type for the TLS operations.
BOOL AcquireCryptUserData(KvSSPCredentials *credentials);
void FreeCryptUserData(HCRYPTPROV provider, DWORD release);
BOOL SSPKvAcquireVerifyContext(KvSSPCredentials *credentials, LPCWSTR name, DWORD type, HCRYPTPROV *provider);
BOOL SSPKvReleaseContext(KvSSPCredentials *credentials, DWORD flags);
BOOL SSPKvImportOIDKeyParam(KvSSPCredentials *credentials, HCRYPTKEY key, DWORD param, const ASN1OBJID *oid);
BOOL SSPKvExportOIDKeyParam(KvSSPCredentials *credentials, HCRYPTKEY key, DWORD param, ASN1OBJID *oid);
ALG_ID OID_2_ALGID(const char *oid);
// The public key information of a key in one buffer (sized by a call without one).
BOOL SSPKvExportPublicKeyInfoEx(HCRYPTKEY key, void *reserved, CERT_PUBLIC_KEY_INFO *info, DWORD *size);
BOOL SSPKvExportSubjectPublicKeyInfo(ASN1CTXT *context, HCRYPTKEY key, ::ASN1T_SubjectPublicKeyInfo *info);
BOOL SSPKvImportPublicKeyInfoEx(HCRYPTPROV provider, const CERT_PUBLIC_KEY_INFO *info, HCRYPTKEY publicKey,
                                HCRYPTKEY *key);
// Fills key information from a decoded SubjectPublicKeyInfo; the key bits point into it, the OID text is new
// (the caller frees it with KvSUPFreeMemory).
BOOL pubKeyInfo2CertPubKeyInfo(const ::ASN1T_SubjectPublicKeyInfo *value, const CRYPT_OBJID_BLOB *parameters,
                               CERT_PUBLIC_KEY_INFO *info);
ALG_ID GetSuiteHashOrPRFAlgid(const KvSSPContext *context, DWORD selector);
BOOL SSPKvImportEAPKeyBlock(KvSSPContext *context, BYTE *output);
BOOL HMAC3411NoKey(KvSSPContext *context, const BYTE *data, DWORD length, BYTE *output);
HCRYPTKEY create_inter_provider_key(HCRYPTPROV provider, const BYTE *data, DWORD length);
void memcpy_rev(void *destination, const void *source, size_t length);
void rev(void *buffer, size_t length);
SECURITY_STATUS SecBuffer_put(SecBuffer *buffer, DWORD count, const void *bytes, BYTE **tail);

// The provider version that credentials record after acquiring their provider; the tests lower it to
// reach the probe of older providers (0 keeps what the provider answers).
void SetProviderVersionOverride(DWORD version);

}  // namespace zt::ssp
