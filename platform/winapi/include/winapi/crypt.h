// The CryptoAPI's handle types, structures and constants in their published 64-bit layouts: pointers of
// 8 bytes, DWORD and BOOL of 4, wide characters of 4, blobs {32-bit count, pointer}. The engine's
// encoders, contexts, stores and provider binding all hand these shapes to callers, so the sizes and
// offsets that callers rely on are checked at the end.
#pragma once

#include "alg_id.h"
#include "errors.h"
#include "gost_oids.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handles: opaque pointer-sized values. */
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef void *HCERTSTORE;
typedef void *HCRYPTMSG;
typedef void *HCERTCHAINENGINE;
typedef void *HCRYPTOIDFUNCSET;
typedef void *HCRYPTOIDFUNCADDR;

/* ---------------------------------------------------------------------------------------------- */
/* Provider types */
#define PROV_RSA_FULL 1u
#define PROV_RSA_SIG 2u
#define PROV_DSS 3u
#define PROV_DSS_DH 13u
#define PROV_EC_ECDSA_FULL 16u
#define PROV_RSA_AES 24u
#define PROV_GOST_2001_DH 75u
#define PROV_GOST_2012_256 80u
#define PROV_GOST_2012_512 81u

/* Acquire-context flags */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x8u
#define CRYPT_DELETEKEYSET 0x10u
#define CRYPT_MACHINE_KEYSET 0x20u
#define CRYPT_SILENT 0x40u

/* Default-provider flags */
#define CRYPT_MACHINE_DEFAULT 0x1u
#define CRYPT_USER_DEFAULT 0x2u
#define CRYPT_DELETE_DEFAULT 0x4u

/* Key flags and key specs */
#define CRYPT_EXPORTABLE 0x1u
#define CRYPT_USER_PROTECTED 0x2u
#define CRYPT_CREATE_SALT 0x4u
#define CRYPT_UPDATE_KEY 0x8u
#define CRYPT_NO_SALT 0x10u
#define CRYPT_PREGEN 0x40u
#define CRYPT_ARCHIVABLE 0x4000u
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

/* Key blob types */
#define SIMPLEBLOB 0x1u
#define PUBLICKEYBLOB 0x6u
#define PRIVATEKEYBLOB 0x7u
#define PLAINTEXTKEYBLOB 0x8u
#define OPAQUEKEYBLOB 0x9u
#define PUBLICKEYBLOBEX 0xAu
#define SYMMETRICWRAPKEYBLOB 0xBu

/* Provider parameters */
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u
#define PP_ENUMALGS 1u
#define PP_ENUMCONTAINERS 2u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_KEYSET_SEC_DESCR 8u
#define PP_CERTCHAIN 9u
#define PP_KEY_TYPE_SUBTYPE 10u
#define PP_PROVTYPE 16u
#define PP_KEYSTORAGE 17u
#define PP_SYM_KEYSIZE 19u
#define PP_SESSION_KEYSIZE 20u
#define PP_UI_PROMPT 21u
#define PP_ENUMALGS_EX 22u
#define PP_ENUMMANDROOTS 25u
#define PP_ENUMELECTROOTS 26u
#define PP_KEYSET_TYPE 27u
#define PP_ADMIN_PIN 31u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define PP_SIG_KEYSIZE_INC 34u
#define PP_KEYX_KEYSIZE_INC 35u
#define PP_UNIQUE_CONTAINER 36u
#define PP_SGC_INFO 37u
#define PP_USE_HARDWARE_RNG 38u
#define PP_KEYSPEC 39u
#define PP_ENUMEX_SIGNING_PROT 40u
#define PP_CONTAINER_EXTENSION 132u
#define PP_ENUM_CONTAINER_EXTENSION 133u
/* The provider's own parameters, beside the interface's: carriers, parameter sets, generators and state. */
#define PP_CHANGE_PASSWORD 7u
#define PP_DROP_KEY_PAIRS 24u
#define PP_USER_CERTSTORE 42u
#define PP_SMARTCARD_READER 43u
#define PP_SMARTCARD_GUID 45u
#define PP_ROOT_CERTSTORE 46u
#define PP_ENUM_ALL_OIDS 91u
#define PP_HASH_OID 92u
#define PP_CIPHER_OID 93u
#define PP_SIGNATURE_OID 94u
#define PP_DH_OID 95u
#define PP_RANDOM_KEY_BLOB 100u
#define PP_ENUM_HASH_OIDS 103u
#define PP_ENUM_CIPHER_OIDS 104u
#define PP_ENUM_SIGNATURE_OIDS 105u
#define PP_ENUM_DH_OIDS 106u
#define PP_SET_PIN_RECORD 107u
#define PP_CHANGE_PIN 108u
#define PP_RELOAD_CONTAINER 109u
#define PP_SELECT_CONTAINER 110u
#define PP_FQCN 111u
#define PP_ACCEPTED_112 112u
#define PP_ACCEPTED_113 113u
#define PP_ENUMREADERS 114u
#define PP_CACHE_SIZE 115u
#define PP_SPLIT_SYNC 117u
#define PP_TIME_RECORD 118u
#define PP_PIN_INFO 120u
#define PP_PASSWORD_TERM 123u
#define PP_SAME_MEDIA 124u
#define PP_DELETE_CONTAINER 125u
#define PP_CLEAR_PASSWORD 126u
#define PP_VERSION_TIMESTAMP 127u
#define PP_SECURITY_LEVEL 129u
#define PP_DELETE_CONTAINER_EXTENSION 134u
#define PP_SET_AS_DEFAULT 135u
#define PP_BUILD_RECORD 138u
#define PP_FAST_CODE_PATHS 139u
#define PP_ENCRYPTION_CARRIER 140u
#define PP_NO_ANSWER_141 141u
#define PP_ACCEPTED_144 144u
#define PP_SELFTEST 145u
#define PP_CONTAINER_STATUS 146u
#define PP_CONTAINER_VERSION 147u
#define PP_REGISTER_GENERATOR 160u
#define PP_CLONE_THREAD 161u
#define PP_PROVIDER_CLONE 162u
#define PP_HANDLE_COUNT 163u
#define PP_CARRIER_FORMAT_VERSION 164u
#define PP_PASSWORD_CACHE 165u
#define PP_ROOT_GENERATOR_COUNTER 166u
#define PP_KEY_TIME_VALIDITY_CONTROL 169u
#define PP_SIGNATURE_KEY_FP 211u
#define PP_EXCHANGE_KEY_FP 212u
#define PP_FIXED_WORD_213 213u
#define PP_READER_WINDOW_INFO 214u
#define PP_WINDOW_LIST 215u
#define PP_READER_ICON 216u
#define PP_CARRIER_TYPES 217u
#define PP_AUTH_INFO 218u
#define PP_CHANGE_AUTH 219u
#define PP_CHANGE_AUTH_EX 220u
#define PP_DISABLE_PASSWORDS 221u
#define PP_CARRIER_CONTAINER_PARAM 222u
#define PP_CARRIER_FLAGS 223u
#define PP_ENUM_RANDOM_SOURCES 224u
#define PP_HARDWARE_STORE_FLAGS 225u
#define PP_AUTO_WINDOW_CLOSE 226u
#define PP_SPLIT_HEADER 227u

/* Key parameters */
#define KP_IV 1u
#define KP_SALT 2u
#define KP_PADDING 3u
#define KP_MODE 4u
#define KP_MODE_BITS 5u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_SALT_EX 10u
#define KP_P 11u
#define KP_G 12u
#define KP_Q 13u
#define KP_X 14u
#define KP_Y 15u
#define KP_EFFECTIVE_KEYLEN 19u
#define KP_CERTIFICATE 26u
#define KP_KEY_MESHING 101u
#define KP_CIPHEROID 104u
#define KP_DHOID 106u
#define KP_IV_EX 108u
#define KP_ACPKM_SECTION 111u
#define KP_AUTH_TAG 112u
/* The provider's own key parameters: the key's own handle, parameter sets and fingerprints of key pairs, the
   usage end of a container's key, the derive counter of a UEC key, the audit record of a signature key, the
   load counters, check value and storing of a GOST session key. */
#define KP_OAEP_PARAMS 36u
#define KP_UEC_DERIVE_COUNTER 45u
#define KP_HANDLE 46u
#define KP_HASHOID 103u
#define KP_SIGNATUREOID 105u
#define KP_FP 107u
#define KP_USAGE_END 109u
#define KP_AUDIT_START 0x800000D1u
#define KP_AUDIT_INFO 0x800000D2u
#define KP_KEY_LOAD_COUNTERS 0x800000EFu
#define KP_KEY_CHECK_VALUE 0x800000FAu
#define KP_ORIGINAL_KEY_BYTES 0x800000FDu
#define KP_STORE 0x800000FFu
/* Cipher modes of KP_MODE */
#define CRYPT_MODE_CBC 1u
#define CRYPT_MODE_ECB 2u
#define CRYPT_MODE_OFB 3u
#define CRYPT_MODE_CFB 4u
/* The TLS parameters of a master key. */
#define KP_SCHANNEL_ALG 20u
#define KP_CLIENT_RANDOM 21u
#define KP_SERVER_RANDOM 22u
#define KP_PREHASH 34u
#define KP_HIGHEST_VERSION 41u
#define KP_SESSION_HASH 110u

/* A TLS algorithm choice of a master key (KP_SCHANNEL_ALG). */
#define SCHANNEL_MAC_KEY 0u
#define SCHANNEL_ENC_KEY 1u
#define SCHANNEL_PRF 2u
typedef struct _SCHANNEL_ALG {
    DWORD dwUse;
    ALG_ID Algid;
    DWORD cBits;
    DWORD dwFlags;
    DWORD dwReserved;
} SCHANNEL_ALG, *PSCHANNEL_ALG;

/* Hash parameters */
#define HP_ALGID 0x1u
#define HP_HASHVAL 0x2u
#define HP_HASHSIZE 0x4u
#define HP_HMAC_INFO 0x5u
#define HP_TLS1PRF_LABEL 0x6u
#define HP_TLS1PRF_SEED 0x7u
#define HP_OID 10u
/* The provider's own hash parameters. */
#define HP_RESTART 11u
#define HP_MAC_STATE 12u
#define HP_HMAC_KEY_VALUE 21u
#define HP_SALT_VALUE 23u
#define HP_PASSWORD_VALUE 24u
#define HP_ITERATIONS 25u
#define HP_KDF_SEED 32u
#define HP_HASHVAL_DATA 33u
#define HP_PBKDF_DIGEST 34u

/* CALG_HMAC set-up: the digest and the inner and outer pad strings (length 0: the default pad). */
typedef struct _HMAC_INFO {
    ALG_ID HashAlgid;
    BYTE *pbInnerString;
    DWORD cbInnerString;
    BYTE *pbOuterString;
    DWORD cbOuterString;
} HMAC_INFO, *PHMAC_INFO;

/* ---------------------------------------------------------------------------------------------- */
/* Encoding types */
#define CRYPT_ASN_ENCODING 0x1u
#define X509_ASN_ENCODING 0x1u
#define PKCS_7_ASN_ENCODING 0x10000u
#define CERT_ENCODING_TYPE_MASK 0xFFFFu
#define CMSG_ENCODING_TYPE_MASK 0xFFFF0000u

/* Predefined structure types (the pointer-sized structure-type argument below 0x10000). */
#define X509_CERT ((LPCSTR)1)
#define X509_CERT_TO_BE_SIGNED ((LPCSTR)2)
#define X509_CERT_CRL_TO_BE_SIGNED ((LPCSTR)3)
#define X509_CERT_REQUEST_TO_BE_SIGNED ((LPCSTR)4)
#define X509_EXTENSIONS ((LPCSTR)5)
#define X509_NAME_VALUE ((LPCSTR)6)
#define X509_NAME ((LPCSTR)7)
#define X509_PUBLIC_KEY_INFO ((LPCSTR)8)
#define X509_AUTHORITY_KEY_ID ((LPCSTR)9)
#define X509_KEY_ATTRIBUTES ((LPCSTR)10)
#define X509_KEY_USAGE_RESTRICTION ((LPCSTR)11)
#define X509_ALTERNATE_NAME ((LPCSTR)12)
#define X509_BASIC_CONSTRAINTS ((LPCSTR)13)
#define X509_KEY_USAGE ((LPCSTR)14)
#define X509_BASIC_CONSTRAINTS2 ((LPCSTR)15)
#define X509_CERT_POLICIES ((LPCSTR)16)
#define PKCS_UTC_TIME ((LPCSTR)17)
#define PKCS_TIME_REQUEST ((LPCSTR)18)
#define RSA_CSP_PUBLICKEYBLOB ((LPCSTR)19)
#define X509_UNICODE_NAME ((LPCSTR)20)
#define X509_KEYGEN_REQUEST_TO_BE_SIGNED ((LPCSTR)21)
#define PKCS_ATTRIBUTE ((LPCSTR)22)
#define PKCS_CONTENT_INFO_SEQUENCE_OF_ANY ((LPCSTR)23)
#define X509_UNICODE_NAME_VALUE ((LPCSTR)24)
#define X509_ANY_STRING X509_NAME_VALUE
#define X509_UNICODE_ANY_STRING X509_UNICODE_NAME_VALUE
#define X509_OCTET_STRING ((LPCSTR)25)
#define X509_BITS ((LPCSTR)26)
#define X509_INTEGER ((LPCSTR)27)
#define X509_MULTI_BYTE_INTEGER ((LPCSTR)28)
#define X509_ENUMERATED ((LPCSTR)29)
#define X509_CHOICE_OF_TIME ((LPCSTR)30)
#define X509_AUTHORITY_KEY_ID2 ((LPCSTR)31)
#define X509_AUTHORITY_INFO_ACCESS ((LPCSTR)32)
#define X509_CRL_REASON_CODE X509_ENUMERATED
#define PKCS_CONTENT_INFO ((LPCSTR)33)
#define X509_SEQUENCE_OF_ANY ((LPCSTR)34)
#define X509_CRL_DIST_POINTS ((LPCSTR)35)
#define X509_ENHANCED_KEY_USAGE ((LPCSTR)36)
#define PKCS_CTL ((LPCSTR)37)
#define X509_MULTI_BYTE_UINT ((LPCSTR)38)
#define X509_DSS_PUBLICKEY X509_MULTI_BYTE_UINT
#define X509_DSS_PARAMETERS ((LPCSTR)39)
#define X509_DSS_SIGNATURE ((LPCSTR)40)
#define PKCS_RC2_CBC_PARAMETERS ((LPCSTR)41)
#define PKCS_SMIME_CAPABILITIES ((LPCSTR)42)
#define PKCS_ATTRIBUTES ((LPCSTR)48)
#define X509_ISSUING_DIST_POINT ((LPCSTR)54)
#define X509_POLICY_CONSTRAINTS ((LPCSTR)57)
#define X509_CERTIFICATE_TEMPLATE ((LPCSTR)64)
#define X509_ECC_SIGNATURE ((LPCSTR)47)
#define X509_ALGORITHM_IDENTIFIER ((LPCSTR)74)
#define PKCS7_SIGNER_INFO ((LPCSTR)500)
#define CMS_SIGNER_INFO ((LPCSTR)501)

/* Encode and decode flags */
#define CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8u
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000u
#define CRYPT_DECODE_NOCOPY_FLAG 0x1u
#define CRYPT_DECODE_TO_BE_SIGNED_FLAG 0x2u
#define CRYPT_DECODE_SHARE_OID_STRING_FLAG 0x4u
#define CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8u
#define CRYPT_DECODE_ALLOC_FLAG 0x8000u

/* Text forms of CryptBinaryToString and CryptStringToBinary */
#define CRYPT_STRING_BASE64HEADER 0x0u
#define CRYPT_STRING_BASE64 0x1u
#define CRYPT_STRING_BINARY 0x2u
#define CRYPT_STRING_BASE64REQUESTHEADER 0x3u
#define CRYPT_STRING_HEX 0x4u
#define CRYPT_STRING_BASE64_ANY 0x6u
#define CRYPT_STRING_ANY 0x7u
#define CRYPT_STRING_BASE64X509CRLHEADER 0x9u
#define CRYPT_STRING_STRICT 0x20000000u
#define CRYPT_STRING_NOCRLF 0x40000000u

/* ---------------------------------------------------------------------------------------------- */
/* CryptoAPI result codes */
#define CRYPT_E_MSG_ERROR 0x80091001u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_OID_FORMAT 0x80091003u
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#define CRYPT_E_UNEXPECTED_ENCODING 0x80091005u
#define CRYPT_E_AUTH_ATTR_MISSING 0x80091006u
#define CRYPT_E_HASH_VALUE 0x80091007u
#define CRYPT_E_INVALID_INDEX 0x80091008u
#define CRYPT_E_ALREADY_DECRYPTED 0x80091009u
#define CRYPT_E_NOT_DECRYPTED 0x8009100Au
#define CRYPT_E_RECIPIENT_NOT_FOUND 0x8009100Bu
#define CRYPT_E_CONTROL_TYPE 0x8009100Cu
#define CRYPT_E_ISSUER_SERIALNUMBER 0x8009100Du
#define CRYPT_E_SIGNER_NOT_FOUND 0x8009100Eu
#define CRYPT_E_ATTRIBUTES_MISSING 0x8009100Fu
#define CRYPT_E_STREAM_MSG_NOT_READY 0x80091010u
#define CRYPT_E_STREAM_INSUFFICIENT_DATA 0x80091011u
#define CRYPT_E_BAD_LEN 0x80092001u
#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_FILE_ERROR 0x80092003u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_NO_PROVIDER 0x80092006u
#define CRYPT_E_SELF_SIGNED 0x80092007u
#define CRYPT_E_DELETED_PREV 0x80092008u
#define CRYPT_E_NO_MATCH 0x80092009u
#define CRYPT_E_UNEXPECTED_MSG_TYPE 0x8009200Au
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_NO_DECRYPT_CERT 0x8009200Cu
#define CRYPT_E_BAD_MSG 0x8009200Du
#define CRYPT_E_NO_SIGNER 0x8009200Eu
#define CRYPT_E_PENDING_CLOSE 0x8009200Fu
#define CRYPT_E_REVOKED 0x80092010u
#define CRYPT_E_NO_REVOCATION_DLL 0x80092011u
#define CRYPT_E_NO_REVOCATION_CHECK 0x80092012u
#define CRYPT_E_REVOCATION_OFFLINE 0x80092013u
#define CRYPT_E_NOT_IN_REVOCATION_DATABASE 0x80092014u
#define CRYPT_E_INVALID_NUMERIC_STRING 0x80092020u
#define CRYPT_E_INVALID_PRINTABLE_STRING 0x80092021u
#define CRYPT_E_INVALID_IA5_STRING 0x80092022u
#define CRYPT_E_INVALID_X500_STRING 0x80092023u
#define CRYPT_E_NOT_CHAR_STRING 0x80092024u
#define CRYPT_E_FILERESIZED 0x80092025u
#define CRYPT_E_SECURITY_SETTINGS 0x80092026u
#define CRYPT_E_NO_VERIFY_USAGE_DLL 0x80092027u
#define CRYPT_E_NO_VERIFY_USAGE_CHECK 0x80092028u
#define CRYPT_E_VERIFY_USAGE_OFFLINE 0x80092029u
#define CRYPT_E_NOT_IN_CTL 0x8009202Au
#define CRYPT_E_NO_TRUSTED_SIGNER 0x8009202Bu
#define CRYPT_E_OSS_ERROR 0x80093000u
#define CRYPT_E_ASN1_ERROR 0x80093100u
#define CRYPT_E_OID_FORMAT 0x80091003u
#define CRYPT_E_ASN1_INTERNAL 0x80093101u
#define CRYPT_E_ASN1_EOD 0x80093102u
#define CRYPT_E_ASN1_CORRUPT 0x80093103u
#define CRYPT_E_ASN1_LARGE 0x80093104u
#define CRYPT_E_ASN1_CONSTRAINT 0x80093105u
#define CRYPT_E_ASN1_MEMORY 0x80093106u
#define CRYPT_E_ASN1_OVERFLOW 0x80093107u
#define CRYPT_E_ASN1_BADPDU 0x80093108u
#define CRYPT_E_ASN1_BADARGS 0x80093109u
#define CRYPT_E_ASN1_BADREAL 0x8009310Au
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define CRYPT_E_ASN1_CHOICE 0x8009310Cu
#define CRYPT_E_ASN1_RULE 0x8009310Du
#define CRYPT_E_ASN1_UTF8 0x8009310Eu
#define CRYPT_E_ASN1_PDU_TYPE 0x80093133u
#define CRYPT_E_ASN1_NYI 0x80093134u
#define CRYPT_E_ASN1_EXTENDED 0x80093201u
#define CRYPT_E_ASN1_NOEOD 0x80093202u
#define CERT_E_EXPIRED 0x800B0101u
#define CERT_E_UNTRUSTEDROOT 0x800B0109u
#define CERT_E_CHAINING 0x800B010Au
#define CERT_E_REVOKED 0x800B010Cu
#define CERT_E_WRONG_USAGE 0x800B0110u

/* ---------------------------------------------------------------------------------------------- */
/* Blobs and basic structures */

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE *pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB, CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB,
    CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB, CERT_BLOB, *PCERT_BLOB, CRL_BLOB,
    *PCRL_BLOB, DATA_BLOB, *PDATA_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB,
    CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB, CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

/* An algorithm: its object identifier as dotted-decimal text and the DER of its parameters. */
typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

/* A bit string: whole octets and the number of unused bits in the last one. */
typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE *pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;
typedef const CERT_EXTENSION *PCCERT_EXTENSION;

typedef struct _CERT_EXTENSIONS {
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

typedef struct _CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CRYPT_ATTRIBUTES {
    DWORD cAttr;
    PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

typedef struct _CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

/* ---------------------------------------------------------------------------------------------- */
/* Names */

/* Value types of a name attribute */
#define CERT_RDN_ANY_TYPE 0u
#define CERT_RDN_ENCODED_BLOB 1u
#define CERT_RDN_OCTET_STRING 2u
#define CERT_RDN_NUMERIC_STRING 3u
#define CERT_RDN_PRINTABLE_STRING 4u
#define CERT_RDN_TELETEX_STRING 5u
#define CERT_RDN_T61_STRING 5u
#define CERT_RDN_VIDEOTEX_STRING 6u
#define CERT_RDN_IA5_STRING 7u
#define CERT_RDN_GRAPHIC_STRING 8u
#define CERT_RDN_VISIBLE_STRING 9u
#define CERT_RDN_ISO646_STRING 9u
#define CERT_RDN_GENERAL_STRING 10u
#define CERT_RDN_UNIVERSAL_STRING 11u
#define CERT_RDN_INT4_STRING 11u
#define CERT_RDN_BMP_STRING 12u
#define CERT_RDN_UNICODE_STRING 12u
#define CERT_RDN_UTF8_STRING 13u
#define CERT_RDN_TYPE_MASK 0xFFu
#define CERT_RDN_FLAGS_MASK 0xFF000000u

typedef struct _CERT_RDN_ATTR {
    LPSTR pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
} CERT_RDN_ATTR, *PCERT_RDN_ATTR;

typedef struct _CERT_RDN {
    DWORD cRDNAttr;
    PCERT_RDN_ATTR rgRDNAttr;
} CERT_RDN, *PCERT_RDN;

typedef struct _CERT_NAME_INFO {
    DWORD cRDN;
    PCERT_RDN rgRDN;
} CERT_NAME_INFO, *PCERT_NAME_INFO;

typedef struct _CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

/* Name string formats */
#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u

#define CERT_NAME_EMAIL_TYPE 1u
#define CERT_NAME_RDN_TYPE 2u
#define CERT_NAME_ATTR_TYPE 3u
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5u
#define CERT_NAME_DNS_TYPE 6u
#define CERT_NAME_URL_TYPE 7u
#define CERT_NAME_UPN_TYPE 8u
#define CERT_NAME_ISSUER_FLAG 0x1u

/* ---------------------------------------------------------------------------------------------- */
/* Certificates, CRLs and requests */

#define CERT_V1 0u
#define CERT_V2 1u
#define CERT_V3 2u
#define CRL_V1 0u
#define CRL_V2 1u
#define CERT_REQUEST_V1 0u

typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;
    FILETIME RevocationDate;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CRL_ENTRY, *PCRL_ENTRY;

typedef struct _CRL_INFO {
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;
    DWORD cCRLEntry;
    PCRL_ENTRY rgCRLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CRL_INFO, *PCRL_INFO;

typedef struct _CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    PCRYPT_ATTRIBUTE rgAttribute;
} CERT_REQUEST_INFO, *PCERT_REQUEST_INFO;

typedef struct _CERT_SIGNED_CONTENT_INFO {
    CRYPT_DER_BLOB ToBeSigned;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;
} CERT_SIGNED_CONTENT_INFO, *PCERT_SIGNED_CONTENT_INFO;

/* The certificate and CRL contexts handed to callers: the encoded element, its decoded information
 * and the store that holds it. */
typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE *pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT *PCCERT_CONTEXT;

typedef struct _CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE *pbCrlEncoded;
    DWORD cbCrlEncoded;
    PCRL_INFO pCrlInfo;
    HCERTSTORE hCertStore;
} CRL_CONTEXT, *PCRL_CONTEXT;
typedef const CRL_CONTEXT *PCCRL_CONTEXT;

typedef struct _CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
} CERT_ISSUER_SERIAL_NUMBER, *PCERT_ISSUER_SERIAL_NUMBER;

#define CERT_ID_ISSUER_SERIAL_NUMBER 1u
#define CERT_ID_KEY_IDENTIFIER 2u
#define CERT_ID_SHA1_HASH 3u

typedef struct _CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
        CRYPT_HASH_BLOB HashId;
    };
} CERT_ID, *PCERT_ID;

/* ---------------------------------------------------------------------------------------------- */
/* Extensions */

#define CERT_ALT_NAME_OTHER_NAME 1u
#define CERT_ALT_NAME_RFC822_NAME 2u
#define CERT_ALT_NAME_DNS_NAME 3u
#define CERT_ALT_NAME_X400_ADDRESS 4u
#define CERT_ALT_NAME_DIRECTORY_NAME 5u
#define CERT_ALT_NAME_EDI_PARTY_NAME 6u
#define CERT_ALT_NAME_URL 7u
#define CERT_ALT_NAME_IP_ADDRESS 8u
#define CERT_ALT_NAME_REGISTERED_ID 9u

typedef struct _CERT_OTHER_NAME {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Value;
} CERT_OTHER_NAME, *PCERT_OTHER_NAME;

typedef struct _CERT_ALT_NAME_ENTRY {
    DWORD dwAltNameChoice;
    union {
        PCERT_OTHER_NAME pOtherName;
        LPWSTR pwszRfc822Name;
        LPWSTR pwszDNSName;
        CERT_NAME_BLOB DirectoryName;
        LPWSTR pwszURL;
        CRYPT_DATA_BLOB IPAddress;
        LPSTR pszRegisteredID;
    };
} CERT_ALT_NAME_ENTRY, *PCERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
    DWORD cAltEntry;
    PCERT_ALT_NAME_ENTRY rgAltEntry;
} CERT_ALT_NAME_INFO, *PCERT_ALT_NAME_INFO;

typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
    BOOL fCA;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO, *PCERT_BASIC_CONSTRAINTS2_INFO;

typedef struct _CERT_BASIC_CONSTRAINTS_INFO {
    CRYPT_BIT_BLOB SubjectType;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
    DWORD cSubtreesConstraint;
    CERT_NAME_BLOB *rgSubtreesConstraint;
} CERT_BASIC_CONSTRAINTS_INFO, *PCERT_BASIC_CONSTRAINTS_INFO;

typedef struct _CERT_AUTHORITY_KEY_ID_INFO {
    CRYPT_DATA_BLOB KeyId;
    CERT_NAME_BLOB CertIssuer;
    CRYPT_INTEGER_BLOB CertSerialNumber;
} CERT_AUTHORITY_KEY_ID_INFO, *PCERT_AUTHORITY_KEY_ID_INFO;

typedef struct _CERT_AUTHORITY_KEY_ID2_INFO {
    CRYPT_DATA_BLOB KeyId;
    CERT_ALT_NAME_INFO AuthorityCertIssuer;
    CRYPT_INTEGER_BLOB AuthorityCertSerialNumber;
} CERT_AUTHORITY_KEY_ID2_INFO, *PCERT_AUTHORITY_KEY_ID2_INFO;

typedef struct _CERT_ACCESS_DESCRIPTION {
    LPSTR pszAccessMethod;
    CERT_ALT_NAME_ENTRY AccessLocation;
} CERT_ACCESS_DESCRIPTION, *PCERT_ACCESS_DESCRIPTION;

typedef struct _CERT_AUTHORITY_INFO_ACCESS {
    DWORD cAccDescr;
    PCERT_ACCESS_DESCRIPTION rgAccDescr;
} CERT_AUTHORITY_INFO_ACCESS, *PCERT_AUTHORITY_INFO_ACCESS;

typedef struct _CERT_POLICY_QUALIFIER_INFO {
    LPSTR pszPolicyQualifierId;
    CRYPT_OBJID_BLOB Qualifier;
} CERT_POLICY_QUALIFIER_INFO, *PCERT_POLICY_QUALIFIER_INFO;

typedef struct _CERT_POLICY_INFO {
    LPSTR pszPolicyIdentifier;
    DWORD cPolicyQualifier;
    CERT_POLICY_QUALIFIER_INFO *rgPolicyQualifier;
} CERT_POLICY_INFO, *PCERT_POLICY_INFO;

typedef struct _CERT_POLICIES_INFO {
    DWORD cPolicyInfo;
    CERT_POLICY_INFO *rgPolicyInfo;
} CERT_POLICIES_INFO, *PCERT_POLICIES_INFO;

typedef struct _CERT_POLICY_CONSTRAINTS_INFO {
    BOOL fRequireExplicitPolicy;
    DWORD dwRequireExplicitPolicySkipCerts;
    BOOL fInhibitPolicyMapping;
    DWORD dwInhibitPolicyMappingSkipCerts;
} CERT_POLICY_CONSTRAINTS_INFO, *PCERT_POLICY_CONSTRAINTS_INFO;

typedef struct _CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR *rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

typedef struct _CERT_TEMPLATE_EXT {
    LPSTR pszObjId;
    DWORD dwMajorVersion;
    BOOL fMinorVersion;
    DWORD dwMinorVersion;
} CERT_TEMPLATE_EXT, *PCERT_TEMPLATE_EXT;

#define CRL_DIST_POINT_NO_NAME 0u
#define CRL_DIST_POINT_FULL_NAME 1u
#define CRL_DIST_POINT_ISSUER_RDN_NAME 2u

typedef struct _CRL_DIST_POINT_NAME {
    DWORD dwDistPointNameChoice;
    union {
        CERT_ALT_NAME_INFO FullName;
    };
} CRL_DIST_POINT_NAME, *PCRL_DIST_POINT_NAME;

typedef struct _CRL_DIST_POINT {
    CRL_DIST_POINT_NAME DistPointName;
    CRYPT_BIT_BLOB ReasonFlags;
    CERT_ALT_NAME_INFO CRLIssuer;
} CRL_DIST_POINT, *PCRL_DIST_POINT;

typedef struct _CRL_DIST_POINTS_INFO {
    DWORD cDistPoint;
    PCRL_DIST_POINT rgDistPoint;
} CRL_DIST_POINTS_INFO, *PCRL_DIST_POINTS_INFO;

typedef struct _CRL_ISSUING_DIST_POINT {
    CRL_DIST_POINT_NAME DistPointName;
    BOOL fOnlyContainsUserCerts;
    BOOL fOnlyContainsCACerts;
    CRYPT_BIT_BLOB OnlySomeReasonFlags;
    BOOL fIndirectCRL;
} CRL_ISSUING_DIST_POINT, *PCRL_ISSUING_DIST_POINT;

/* A signer of a signed message (PKCS7_SIGNER_INFO, 500) and its CMS form (CMS_SIGNER_INFO, 501). */
typedef struct _CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;

typedef struct _CMSG_CMS_SIGNER_INFO {
    DWORD dwVersion;
    CERT_ID SignerId;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_CMS_SIGNER_INFO, *PCMSG_CMS_SIGNER_INFO;

/* Message types of CryptMsgOpenToEncode and CryptMsgOpenToDecode (0: decoding finds it in the message).
 * Enumerators, not macros: <sys/socket.h> defines the function-like macro CMSG_DATA(cmsg), which expands only
 * before a parenthesis, so a program may include both headers in either order and use both meanings. */
enum {
    CMSG_DATA = 1,
    CMSG_SIGNED = 2,
    CMSG_ENVELOPED = 3,
    CMSG_SIGNED_AND_ENVELOPED = 4,
    CMSG_HASHED = 5,
    CMSG_ENCRYPTED = 6
};

/* Message flags. Bits 0x700 steer the CAdES attributes of the message functions and never reach a context. */
#define CMSG_BARE_CONTENT_FLAG 0x1u
#define CMSG_DETACHED_FLAG 0x4u
#define CMSG_CRYPT_RELEASE_CONTEXT_FLAG 0x8000u
#define KVCMSG_CADES_STRICT 0x100u
#define KVCMSG_CADES_OFF 0x200u
#define KVCMSG_CADES_NO_CERT_SEARCH 0x400u
#define KVCMSG_CADES_FLAGS 0x700u

/* CryptMsgGetParam parameter numbers (16 and 23 to 25 are unassigned). */
#define CMSG_TYPE_PARAM 1u
#define CMSG_CONTENT_PARAM 2u
#define CMSG_BARE_CONTENT_PARAM 3u
#define CMSG_INNER_CONTENT_TYPE_PARAM 4u
#define CMSG_SIGNER_COUNT_PARAM 5u
#define CMSG_SIGNER_INFO_PARAM 6u
#define CMSG_SIGNER_CERT_INFO_PARAM 7u
#define CMSG_SIGNER_HASH_ALGORITHM_PARAM 8u
#define CMSG_SIGNER_AUTH_ATTR_PARAM 9u
#define CMSG_SIGNER_UNAUTH_ATTR_PARAM 10u
#define CMSG_CERT_COUNT_PARAM 11u
#define CMSG_CERT_PARAM 12u
#define CMSG_CRL_COUNT_PARAM 13u
#define CMSG_CRL_PARAM 14u
#define CMSG_ENVELOPE_ALGORITHM_PARAM 15u
#define CMSG_RECIPIENT_COUNT_PARAM 17u
#define CMSG_RECIPIENT_INDEX_PARAM 18u
#define CMSG_RECIPIENT_INFO_PARAM 19u
#define CMSG_HASH_ALGORITHM_PARAM 20u
#define CMSG_HASH_DATA_PARAM 21u
#define CMSG_COMPUTED_HASH_PARAM 22u
#define CMSG_ENCRYPT_PARAM 26u
#define CMSG_ENCRYPTED_DIGEST 27u
#define CMSG_ENCODED_SIGNER 28u
#define CMSG_ENCODED_MESSAGE 29u
#define CMSG_VERSION_PARAM 30u
#define CMSG_ATTR_CERT_COUNT_PARAM 31u
#define CMSG_ATTR_CERT_PARAM 32u
#define CMSG_CMS_RECIPIENT_COUNT_PARAM 33u
#define CMSG_CMS_RECIPIENT_INDEX_PARAM 34u
#define CMSG_CMS_RECIPIENT_ENCRYPTED_KEY_INDEX_PARAM 35u
#define CMSG_CMS_RECIPIENT_INFO_PARAM 36u
#define CMSG_UNPROTECTED_ATTR_PARAM 37u
#define CMSG_SIGNER_CERT_ID_PARAM 38u
#define CMSG_CMS_SIGNER_INFO_PARAM 39u

/* CryptMsgControl control numbers (3 and 4 are unassigned). */
#define CMSG_CTRL_VERIFY_SIGNATURE 1u
#define CMSG_CTRL_DECRYPT 2u
#define CMSG_CTRL_VERIFY_HASH 5u
#define CMSG_CTRL_ADD_SIGNER 6u
#define CMSG_CTRL_DEL_SIGNER 7u
#define CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR 8u
#define CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR 9u
#define CMSG_CTRL_ADD_CERT 10u
#define CMSG_CTRL_DEL_CERT 11u
#define CMSG_CTRL_ADD_CRL 12u
#define CMSG_CTRL_DEL_CRL 13u
#define CMSG_CTRL_ADD_ATTR_CERT 14u
#define CMSG_CTRL_DEL_ATTR_CERT 15u
#define CMSG_CTRL_KEY_TRANS_DECRYPT 16u
#define CMSG_CTRL_KEY_AGREE_DECRYPT 17u
#define CMSG_CTRL_MAIL_LIST_DECRYPT 18u
#define CMSG_CTRL_VERIFY_SIGNATURE_EX 19u

/* cbContent of a stream whose length is not known in advance. */
#define CMSG_INDEFINITE_LENGTH 0xFFFFFFFFu

/* The output function of a streamed message: (argument, bytes, count, final); FALSE stops the message with
   the thread's last error. */
typedef BOOL (*PFN_CMSG_STREAM_OUTPUT)(const void *pvArg, BYTE *pbData, DWORD cbData, BOOL fFinal);

typedef struct _CMSG_STREAM_INFO {
    DWORD cbContent;
    PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
    void *pvArg;
} CMSG_STREAM_INFO, *PCMSG_STREAM_INFO;

/* A signer of a message to encode. The PKCS#7 form ends after rgUnauthAttr; the CMS form adds the fields
   from SignerId on, and readers tell the two apart by cbSize. */
typedef struct _CMSG_SIGNER_ENCODE_INFO {
    DWORD cbSize;
    PCERT_INFO pCertInfo;
    union {
        HCRYPTPROV hCryptProv;
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hNCryptKey;
    };
    DWORD dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void *pvHashAuxInfo;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
    CERT_ID SignerId;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    void *pvHashEncryptionAuxInfo;
} CMSG_SIGNER_ENCODE_INFO, *PCMSG_SIGNER_ENCODE_INFO;

/* A signed message to encode; the CMS form adds the attribute certificates. */
typedef struct _CMSG_SIGNED_ENCODE_INFO {
    DWORD cbSize;
    DWORD cSigners;
    PCMSG_SIGNER_ENCODE_INFO rgSigners;
    DWORD cCertEncoded;
    PCERT_BLOB rgCertEncoded;
    DWORD cCrlEncoded;
    PCRL_BLOB rgCrlEncoded;
    DWORD cAttrCertEncoded;
    PCERT_BLOB rgAttrCertEncoded;
} CMSG_SIGNED_ENCODE_INFO, *PCMSG_SIGNED_ENCODE_INFO;

/* A hashed message to encode: the provider (0: the default one for the algorithm) and the digest algorithm. */
typedef struct _CMSG_HASHED_ENCODE_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void *pvHashAuxInfo;
} CMSG_HASHED_ENCODE_INFO, *PCMSG_HASHED_ENCODE_INFO;

/* CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: one DER Attribute for a signer. */
typedef struct _CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
    DWORD cbSize;
    DWORD dwSignerIndex;
    CRYPT_DATA_BLOB blob;
} CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA, *PCMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA;

typedef struct _CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA {
    DWORD cbSize;
    DWORD dwSignerIndex;
    DWORD dwUnauthAttrIndex;
} CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA, *PCMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA;

/* CMSG_CTRL_VERIFY_SIGNATURE_EX: a signer by index and the public key to verify it with, given as
   CERT_PUBLIC_KEY_INFO (1), a certificate context (2) or a chain context whose end certificate holds it (3). */
#define CMSG_VERIFY_SIGNER_PUBKEY 1u
#define CMSG_VERIFY_SIGNER_CERT 2u
#define CMSG_VERIFY_SIGNER_CHAIN 3u
#define CMSG_VERIFY_SIGNER_NULL 4u
typedef struct _CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void *pvSigner;
} CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA, *PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA;

/* Recipients of an enveloped message to encode. */
#define CMSG_KEY_TRANS_RECIPIENT 1u
#define CMSG_KEY_AGREE_RECIPIENT 2u
#define CMSG_MAIL_LIST_RECIPIENT 3u

typedef struct _CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO {
    DWORD cbSize;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    void *pvKeyEncryptionAuxInfo;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_BIT_BLOB RecipientPublicKey;
    CERT_ID RecipientId;
} CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO, *PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO;

struct _CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO;
struct _CMSG_MAIL_LIST_RECIPIENT_ENCODE_INFO;

typedef struct _CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO {
    DWORD cbSize;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    void *pvKeyEncryptionAuxInfo;
    CRYPT_ALGORITHM_IDENTIFIER KeyWrapAlgorithm;
    void *pvKeyWrapAuxInfo;
    HCRYPTPROV_LEGACY hCryptProv;
    DWORD dwKeySpec;
    DWORD dwKeyChoice;
    union {
        PCRYPT_ALGORITHM_IDENTIFIER pEphemeralAlgorithm;
        PCERT_ID pSenderId;
    };
    CRYPT_DATA_BLOB UserKeyingMaterial;
    DWORD cRecipientEncryptedKeys;
    struct _CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO **rgpRecipientEncryptedKeys;
} CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO, *PCMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO;

typedef struct _CMSG_RECIPIENT_ENCODE_INFO {
    DWORD dwRecipientChoice;
    union {
        PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO pKeyTrans;
        PCMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO pKeyAgree;
        struct _CMSG_MAIL_LIST_RECIPIENT_ENCODE_INFO *pMailList;
    };
} CMSG_RECIPIENT_ENCODE_INFO, *PCMSG_RECIPIENT_ENCODE_INFO;

/* An enveloped message to encode; the CMS form adds the fields from rgCmsRecipients on. */
typedef struct _CMSG_ENVELOPED_ENCODE_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void *pvEncryptionAuxInfo;
    DWORD cRecipients;
    PCERT_INFO *rgpRecipients;
    PCMSG_RECIPIENT_ENCODE_INFO rgCmsRecipients;
    DWORD cCertEncoded;
    PCERT_BLOB rgCertEncoded;
    DWORD cCrlEncoded;
    PCRL_BLOB rgCrlEncoded;
    DWORD cAttrCertEncoded;
    PCERT_BLOB rgAttrCertEncoded;
    DWORD cUnprotectedAttr;
    PCRYPT_ATTRIBUTE rgUnprotectedAttr;
} CMSG_ENVELOPED_ENCODE_INFO, *PCMSG_ENVELOPED_ENCODE_INFO;

/* An ECDSA signature as two little-endian integers. */
typedef struct _CERT_ECC_SIGNATURE {
    CRYPT_UINT_BLOB r;
    CRYPT_UINT_BLOB s;
} CERT_ECC_SIGNATURE, *PCERT_ECC_SIGNATURE;

/* ---------------------------------------------------------------------------------------------- */
/* Encoding parameters and OID information */

typedef LPVOID (*PFN_CRYPT_ALLOC)(size_t cbSize);
typedef VOID (*PFN_CRYPT_FREE)(LPVOID pv);

typedef struct _CRYPT_ENCODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_ENCODE_PARA, *PCRYPT_ENCODE_PARA;

typedef struct _CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;

/* OID groups */
#define CRYPT_HASH_ALG_OID_GROUP_ID 1u
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2u
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3u
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4u
#define CRYPT_RDN_ATTR_OID_GROUP_ID 5u
#define CRYPT_EXT_OR_ATTR_OID_GROUP_ID 6u
#define CRYPT_ENHKEY_USAGE_OID_GROUP_ID 7u
#define CRYPT_POLICY_OID_GROUP_ID 8u
#define CRYPT_TEMPLATE_OID_GROUP_ID 9u
#define CRYPT_LAST_OID_GROUP_ID 9u

/* Key types of CryptFindOIDInfo */
#define CRYPT_OID_INFO_OID_KEY 1u
#define CRYPT_OID_INFO_NAME_KEY 2u
#define CRYPT_OID_INFO_ALGID_KEY 3u
#define CRYPT_OID_INFO_SIGN_KEY 4u

#define CRYPT_OID_NO_NULL_ALGORITHM_PARA_FLAG 0x4u

typedef struct _CRYPT_OID_INFO {
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;
    union {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };
    CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO, *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO CCRYPT_OID_INFO, *PCCRYPT_OID_INFO;
typedef BOOL (*PFN_CRYPT_ENUM_OID_INFO)(PCCRYPT_OID_INFO pInfo, void *pvArg);

/* ---------------------------------------------------------------------------------------------- */
/* Provider information */

typedef struct _PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
} PROV_ENUMALGS;

typedef struct _PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
} PROV_ENUMALGS_EX;

/* What the binding hands to a provider's CPAcquireContext. */
typedef BOOL (*CRYPT_VERIFY_IMAGE_A)(LPCSTR szImage, const BYTE *pbSigData);
typedef void (*CRYPT_RETURN_HWND)(HANDLE *phWnd);

typedef struct _VTableProvStruc {
    DWORD Version;
    CRYPT_VERIFY_IMAGE_A FuncVerifyImage;
    CRYPT_RETURN_HWND FuncReturnhWnd;
    DWORD dwProvType;
    BYTE *pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
} VTableProvStruc, *PVTableProvStruc;

/* Certificate properties */
#define CERT_KEY_PROV_HANDLE_PROP_ID 1u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_MD5_HASH_PROP_ID 4u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_CONTEXT_PROP_ID 5u
#define CERT_KEY_SPEC_PROP_ID 6u
#define CERT_ENHKEY_USAGE_PROP_ID 9u
#define CERT_FRIENDLY_NAME_PROP_ID 11u
#define CERT_SIGNATURE_HASH_PROP_ID 15u
#define CERT_KEY_IDENTIFIER_PROP_ID 20u
#define CERT_ISSUER_PUBLIC_KEY_MD5_HASH_PROP_ID 24u
#define CERT_SUBJECT_PUBLIC_KEY_MD5_HASH_PROP_ID 25u
/* The engine's own: a CRL's encoded issuer name, and property 2 in its stored form (read only). */
#define CRL_ISSUER_NAME_PROP_ID 32000u
#define KEY_PROV_INFO_SERIALIZED_PROP_ID 32001u

#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x1u
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x1u

/* The key a certificate's private key lives under, as a property. */
typedef struct _CERT_KEY_CONTEXT {
    DWORD cbSize;
    union {
        HCRYPTPROV hCryptProv;
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hNCryptKey;
    };
    DWORD dwKeySpec;
} CERT_KEY_CONTEXT, *PCERT_KEY_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE *pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

/* ---------------------------------------------------------------------------------------------- */
/* Simplified message parameters */

typedef struct _CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void *pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT *rgpMsgCert;
    DWORD cMsgCrl;
    PCCRL_CONTEXT *rgpMsgCrl;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
} CRYPT_SIGN_MESSAGE_PARA, *PCRYPT_SIGN_MESSAGE_PARA;

typedef PCCERT_CONTEXT (*PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void *pvGetArg, DWORD dwCertEncodingType,
                                                           PCERT_INFO pSignerId, HCERTSTORE hMsgCertStore);

typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
    void *pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA, *PCRYPT_VERIFY_MESSAGE_PARA;

typedef struct _CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void *pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA, *PCRYPT_ENCRYPT_MESSAGE_PARA;

typedef struct _CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE *rghCertStore;
#ifdef CRYPT_DECRYPT_MESSAGE_PARA_HAS_EXTRA_FIELDS
    /* Read only when cbSize covers it: CRYPT_MESSAGE_SILENT_KEYSET_FLAG (0x40). */
    DWORD dwFlags;
#endif
} CRYPT_DECRYPT_MESSAGE_PARA, *PCRYPT_DECRYPT_MESSAGE_PARA;

#define CRYPT_MESSAGE_SILENT_KEYSET_FLAG 0x40u

/* ---------------------------------------------------------------------------------------------- */
/* Certificate stores */

/* Store kinds (the lpszStoreProvider argument as a number). */
#define CERT_STORE_PROV_MSG ((LPCSTR)1)
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_FILE ((LPCSTR)3)
#define CERT_STORE_PROV_REG ((LPCSTR)4)
#define CERT_STORE_PROV_PKCS7 ((LPCSTR)5)
#define CERT_STORE_PROV_SERIALIZED ((LPCSTR)6)
#define CERT_STORE_PROV_FILENAME_A ((LPCSTR)7)
#define CERT_STORE_PROV_FILENAME_W ((LPCSTR)8)
#define CERT_STORE_PROV_FILENAME CERT_STORE_PROV_FILENAME_W
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define CERT_STORE_PROV_COLLECTION ((LPCSTR)11)
#define CERT_STORE_PROV_SYSTEM_REGISTRY_A ((LPCSTR)12)
#define CERT_STORE_PROV_SYSTEM_REGISTRY_W ((LPCSTR)13)
#define CERT_STORE_PROV_SYSTEM_REGISTRY CERT_STORE_PROV_SYSTEM_REGISTRY_W

/* Open flags and the location in bits 16-23. */
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x1u
#define CERT_STORE_DELETE_FLAG 0x10u
#define CERT_STORE_CREATE_NEW_FLAG 0x2000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x4000u
#define CERT_STORE_READONLY_FLAG 0x8000u
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER 0x10000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x20000u

#define CERT_CLOSE_STORE_FORCE_FLAG 0x1u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x2u

#define CERT_STORE_CTRL_RESYNC 1u
#define CERT_STORE_CTRL_AUTO_RESYNC 4u

#define CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG 0x1u

/* Add dispositions */
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u

/* Saving */
#define CERT_STORE_SAVE_AS_STORE 1u
#define CERT_STORE_SAVE_AS_PKCS7 2u
#define CERT_STORE_SAVE_TO_FILE 1u
#define CERT_STORE_SAVE_TO_MEMORY 2u
#define CERT_STORE_SAVE_TO_FILENAME_A 3u
#define CERT_STORE_SAVE_TO_FILENAME_W 4u
#define CERT_STORE_SAVE_TO_FILENAME CERT_STORE_SAVE_TO_FILENAME_W

/* Context types of serialized elements */
#define CERT_STORE_CERTIFICATE_CONTEXT 1u
#define CERT_STORE_CRL_CONTEXT 2u
#define CERT_STORE_ALL_CONTEXT_FLAG 0xFFFFFFFFu
#define CERT_STORE_CERTIFICATE_CONTEXT_FLAG 0x2u
#define CERT_STORE_CRL_CONTEXT_FLAG 0x4u

/* Certificate find types: a comparison in the high word, the CERT_INFO field in the low one. */
#define CERT_COMPARE_SHIFT 16
#define CERT_INFO_ISSUER_FLAG 4u
#define CERT_INFO_SUBJECT_FLAG 7u
#define CERT_FIND_ANY 0u
#define CERT_FIND_SHA1_HASH 0x10000u
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_MD5_HASH 0x40000u
#define CERT_FIND_KEY_IDENTIFIER 0xF0000u
#define CERT_FIND_ISSUER_NAME 0x20004u
#define CERT_FIND_SUBJECT_NAME 0x20007u
#define CERT_FIND_PROPERTY 0x50000u
#define CERT_FIND_PUBLIC_KEY 0x60000u
#define CERT_FIND_ISSUER_STR_A 0x70004u
#define CERT_FIND_SUBJECT_STR_A 0x70007u
#define CERT_FIND_ISSUER_STR_W 0x80004u
#define CERT_FIND_SUBJECT_STR_W 0x80007u
#define CERT_FIND_ENHKEY_USAGE 0xA0000u
#define CERT_FIND_SUBJECT_CERT 0xB0000u
#define CERT_FIND_EXISTING 0xD0000u
#define CERT_FIND_CERT_ID 0x100000u
#define CERT_FIND_OPTIONAL_ENHKEY_USAGE_FLAG 0x1u
/* With CERT_FIND_PUBLIC_KEY: GOST public keys match by key identity (algorithm family, curve parameter set and
   public point), so a certificate whose CA wrote the key's optional parameter sets its own way still matches. */
#define CERT_FIND_GOST_KEY_IDENTITY_FLAG 0x80000000u

/* CRL find types */
#define CRL_FIND_ANY 0u
#define CRL_FIND_ISSUED_BY 1u
#define CRL_FIND_EXISTING 2u
#define CRL_FIND_ISSUED_FOR 3u

typedef struct _CRL_FIND_ISSUED_FOR_PARA {
    PCCERT_CONTEXT pSubjectCert;
    PCCERT_CONTEXT pIssuerCert;
} CRL_FIND_ISSUED_FOR_PARA, *PCRL_FIND_ISSUED_FOR_PARA;

/* The search request a store search works from. */
typedef struct _CERT_STORE_PROV_FIND_INFO {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD dwFindFlags;
    DWORD dwFindType;
    const void *pvFindPara;
} CERT_STORE_PROV_FIND_INFO, *PCERT_STORE_PROV_FIND_INFO;
typedef const CERT_STORE_PROV_FIND_INFO CCERT_STORE_PROV_FIND_INFO, *PCCERT_STORE_PROV_FIND_INFO;

/* LocalAlloc flags */
#define LMEM_FIXED 0x0u
#define LMEM_MOVEABLE 0x2u
#define LMEM_ZEROINIT 0x40u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

/* FormatMessage flags */
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x200u
#define FORMAT_MESSAGE_FROM_STRING 0x400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x1000u

#ifdef __cplusplus
}

#include <cstddef>

#define ZT_CAPI_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " has its published 64-bit size")
#define ZT_CAPI_OFFSET(type, field, at) \
    static_assert(offsetof(type, field) == (at), #type "." #field " is at its published offset")

ZT_CAPI_LAYOUT(CRYPT_INTEGER_BLOB, 16);
ZT_CAPI_LAYOUT(CRYPT_ALGORITHM_IDENTIFIER, 24);
ZT_CAPI_LAYOUT(CRYPT_BIT_BLOB, 24);
ZT_CAPI_LAYOUT(CERT_PUBLIC_KEY_INFO, 48);
ZT_CAPI_OFFSET(CERT_PUBLIC_KEY_INFO, PublicKey, 24);
ZT_CAPI_LAYOUT(CERT_EXTENSION, 32);
ZT_CAPI_OFFSET(CERT_EXTENSION, fCritical, 8);
ZT_CAPI_OFFSET(CERT_EXTENSION, Value, 16);
ZT_CAPI_LAYOUT(CERT_EXTENSIONS, 16);
ZT_CAPI_LAYOUT(CRYPT_ATTRIBUTE, 24);
ZT_CAPI_LAYOUT(CRYPT_ATTRIBUTES, 16);
ZT_CAPI_LAYOUT(CRYPT_SEQUENCE_OF_ANY, 16);
ZT_CAPI_LAYOUT(CERT_RDN_ATTR, 32);
ZT_CAPI_OFFSET(CERT_RDN_ATTR, dwValueType, 8);
ZT_CAPI_OFFSET(CERT_RDN_ATTR, Value, 16);
ZT_CAPI_LAYOUT(CERT_RDN, 16);
ZT_CAPI_LAYOUT(CERT_NAME_INFO, 16);
ZT_CAPI_LAYOUT(CERT_NAME_VALUE, 24);
ZT_CAPI_LAYOUT(CERT_INFO, 208);
ZT_CAPI_OFFSET(CERT_INFO, SerialNumber, 8);
ZT_CAPI_OFFSET(CERT_INFO, SignatureAlgorithm, 24);
ZT_CAPI_OFFSET(CERT_INFO, Issuer, 48);
ZT_CAPI_OFFSET(CERT_INFO, NotBefore, 64);
ZT_CAPI_OFFSET(CERT_INFO, NotAfter, 72);
ZT_CAPI_OFFSET(CERT_INFO, Subject, 80);
ZT_CAPI_OFFSET(CERT_INFO, SubjectPublicKeyInfo, 96);
ZT_CAPI_OFFSET(CERT_INFO, IssuerUniqueId, 144);
ZT_CAPI_OFFSET(CERT_INFO, SubjectUniqueId, 168);
ZT_CAPI_OFFSET(CERT_INFO, cExtension, 192);
ZT_CAPI_OFFSET(CERT_INFO, rgExtension, 200);
ZT_CAPI_LAYOUT(CRL_ENTRY, 40);
ZT_CAPI_OFFSET(CRL_ENTRY, RevocationDate, 16);
ZT_CAPI_OFFSET(CRL_ENTRY, cExtension, 24);
ZT_CAPI_OFFSET(CRL_ENTRY, rgExtension, 32);
ZT_CAPI_LAYOUT(CRL_INFO, 96);
ZT_CAPI_OFFSET(CRL_INFO, SignatureAlgorithm, 8);
ZT_CAPI_OFFSET(CRL_INFO, Issuer, 32);
ZT_CAPI_OFFSET(CRL_INFO, ThisUpdate, 48);
ZT_CAPI_OFFSET(CRL_INFO, NextUpdate, 56);
ZT_CAPI_OFFSET(CRL_INFO, cCRLEntry, 64);
ZT_CAPI_OFFSET(CRL_INFO, rgCRLEntry, 72);
ZT_CAPI_OFFSET(CRL_INFO, cExtension, 80);
ZT_CAPI_OFFSET(CRL_INFO, rgExtension, 88);
ZT_CAPI_LAYOUT(CERT_REQUEST_INFO, 88);
ZT_CAPI_OFFSET(CERT_REQUEST_INFO, Subject, 8);
ZT_CAPI_OFFSET(CERT_REQUEST_INFO, SubjectPublicKeyInfo, 24);
ZT_CAPI_OFFSET(CERT_REQUEST_INFO, cAttribute, 72);
ZT_CAPI_OFFSET(CERT_REQUEST_INFO, rgAttribute, 80);
ZT_CAPI_LAYOUT(CERT_SIGNED_CONTENT_INFO, 64);
ZT_CAPI_OFFSET(CERT_SIGNED_CONTENT_INFO, SignatureAlgorithm, 16);
ZT_CAPI_OFFSET(CERT_SIGNED_CONTENT_INFO, Signature, 40);
ZT_CAPI_LAYOUT(CERT_CONTEXT, 40);
ZT_CAPI_OFFSET(CERT_CONTEXT, pbCertEncoded, 8);
ZT_CAPI_OFFSET(CERT_CONTEXT, cbCertEncoded, 16);
ZT_CAPI_OFFSET(CERT_CONTEXT, pCertInfo, 24);
ZT_CAPI_OFFSET(CERT_CONTEXT, hCertStore, 32);
ZT_CAPI_LAYOUT(CRL_CONTEXT, 40);
ZT_CAPI_OFFSET(CRL_CONTEXT, pCrlInfo, 24);
ZT_CAPI_LAYOUT(CERT_ISSUER_SERIAL_NUMBER, 32);
ZT_CAPI_LAYOUT(CERT_ID, 40);
ZT_CAPI_LAYOUT(CERT_OTHER_NAME, 24);
ZT_CAPI_LAYOUT(CERT_ALT_NAME_ENTRY, 24);
ZT_CAPI_OFFSET(CERT_ALT_NAME_ENTRY, pOtherName, 8);
ZT_CAPI_LAYOUT(CERT_ALT_NAME_INFO, 16);
ZT_CAPI_LAYOUT(CERT_BASIC_CONSTRAINTS2_INFO, 12);
ZT_CAPI_LAYOUT(CERT_AUTHORITY_KEY_ID_INFO, 48);
ZT_CAPI_LAYOUT(CERT_AUTHORITY_KEY_ID2_INFO, 48);
ZT_CAPI_LAYOUT(CERT_ACCESS_DESCRIPTION, 32);
ZT_CAPI_LAYOUT(CERT_POLICY_QUALIFIER_INFO, 24);
ZT_CAPI_LAYOUT(CERT_POLICY_INFO, 24);
ZT_CAPI_LAYOUT(CERT_POLICY_CONSTRAINTS_INFO, 16);
ZT_CAPI_LAYOUT(CERT_ENHKEY_USAGE, 16);
ZT_CAPI_LAYOUT(CERT_TEMPLATE_EXT, 24);
ZT_CAPI_LAYOUT(CRL_DIST_POINT_NAME, 24);
ZT_CAPI_LAYOUT(CRL_DIST_POINT, 64);
ZT_CAPI_OFFSET(CRL_DIST_POINT, ReasonFlags, 24);
ZT_CAPI_OFFSET(CRL_DIST_POINT, CRLIssuer, 48);
ZT_CAPI_LAYOUT(CRL_DIST_POINTS_INFO, 16);
ZT_CAPI_LAYOUT(CRL_ISSUING_DIST_POINT, 64);
ZT_CAPI_LAYOUT(CERT_ECC_SIGNATURE, 32);
ZT_CAPI_LAYOUT(CMSG_SIGNER_INFO, 136);
ZT_CAPI_OFFSET(CMSG_SIGNER_INFO, HashAlgorithm, 40);
ZT_CAPI_OFFSET(CMSG_SIGNER_INFO, AuthAttrs, 104);
ZT_CAPI_LAYOUT(CMSG_CMS_SIGNER_INFO, 144);
ZT_CAPI_OFFSET(CMSG_CMS_SIGNER_INFO, HashAlgorithm, 48);
ZT_CAPI_OFFSET(CMSG_CMS_SIGNER_INFO, UnauthAttrs, 128);
ZT_CAPI_LAYOUT(CMSG_STREAM_INFO, 24);
ZT_CAPI_OFFSET(CMSG_STREAM_INFO, pfnStreamOutput, 8);
ZT_CAPI_OFFSET(CMSG_STREAM_INFO, pvArg, 16);
ZT_CAPI_LAYOUT(CRYPT_ATTR_BLOB, 16);
ZT_CAPI_LAYOUT(CERT_ID, 40);
ZT_CAPI_OFFSET(CRYPT_SIGN_MESSAGE_PARA, HashAlgorithm, 16);
static_assert(offsetof(CRYPT_SIGN_MESSAGE_PARA, HashAlgorithm) + sizeof(CRYPT_ALGORITHM_IDENTIFIER) == 40,
              "CRYPT_SIGN_MESSAGE_PARA.HashAlgorithm ends at its published offset");
ZT_CAPI_LAYOUT(CMSG_SIGNER_ENCODE_INFO, 168);
ZT_CAPI_OFFSET(CMSG_SIGNER_ENCODE_INFO, HashAlgorithm, 32);
ZT_CAPI_OFFSET(CMSG_SIGNER_ENCODE_INFO, pvHashAuxInfo, 56);
ZT_CAPI_OFFSET(CMSG_SIGNER_ENCODE_INFO, SignerId, 96);
ZT_CAPI_OFFSET(CMSG_SIGNER_ENCODE_INFO, HashEncryptionAlgorithm, 136);
ZT_CAPI_LAYOUT(CMSG_SIGNED_ENCODE_INFO, 64);
ZT_CAPI_OFFSET(CMSG_SIGNED_ENCODE_INFO, cAttrCertEncoded, 48);
ZT_CAPI_LAYOUT(CMSG_HASHED_ENCODE_INFO, 48);
ZT_CAPI_OFFSET(CMSG_HASHED_ENCODE_INFO, HashAlgorithm, 16);
ZT_CAPI_OFFSET(CMSG_HASHED_ENCODE_INFO, pvHashAuxInfo, 40);
ZT_CAPI_LAYOUT(CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA, 24);
ZT_CAPI_OFFSET(CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA, blob, 8);
ZT_CAPI_LAYOUT(CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA, 12);
ZT_CAPI_LAYOUT(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA, 32);
ZT_CAPI_OFFSET(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA, hCryptProv, 8);
ZT_CAPI_OFFSET(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA, dwSignerIndex, 16);
ZT_CAPI_OFFSET(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA, pvSigner, 24);
ZT_CAPI_OFFSET(CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO, KeyEncryptionAlgorithm, 8);
ZT_CAPI_LAYOUT(CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO, 112);
ZT_CAPI_OFFSET(CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO, KeyEncryptionAlgorithm, 8);
ZT_CAPI_LAYOUT(CMSG_RECIPIENT_ENCODE_INFO, 16);
ZT_CAPI_OFFSET(CMSG_ENVELOPED_ENCODE_INFO, ContentEncryptionAlgorithm, 16);
ZT_CAPI_OFFSET(CMSG_ENVELOPED_ENCODE_INFO, cRecipients, 48);
ZT_CAPI_OFFSET(CMSG_ENVELOPED_ENCODE_INFO, rgpRecipients, 56);
ZT_CAPI_OFFSET(CMSG_ENVELOPED_ENCODE_INFO, rgCmsRecipients, 64);
ZT_CAPI_LAYOUT(CMSG_ENVELOPED_ENCODE_INFO, 136);
ZT_CAPI_LAYOUT(CRYPT_ENCODE_PARA, 24);
ZT_CAPI_OFFSET(CRYPT_ENCODE_PARA, pfnAlloc, 8);
ZT_CAPI_OFFSET(CRYPT_ENCODE_PARA, pfnFree, 16);
ZT_CAPI_LAYOUT(CRYPT_DECODE_PARA, 24);
ZT_CAPI_LAYOUT(CRYPT_OID_INFO, 48);
ZT_CAPI_OFFSET(CRYPT_OID_INFO, pszOID, 8);
ZT_CAPI_OFFSET(CRYPT_OID_INFO, pwszName, 16);
ZT_CAPI_OFFSET(CRYPT_OID_INFO, dwGroupId, 24);
ZT_CAPI_OFFSET(CRYPT_OID_INFO, Algid, 28);
ZT_CAPI_OFFSET(CRYPT_OID_INFO, ExtraInfo, 32);
ZT_CAPI_LAYOUT(PROV_ENUMALGS, 32);
ZT_CAPI_OFFSET(PROV_ENUMALGS, szName, 12);
ZT_CAPI_LAYOUT(PROV_ENUMALGS_EX, 88);
ZT_CAPI_OFFSET(PROV_ENUMALGS_EX, dwNameLen, 20);
ZT_CAPI_OFFSET(PROV_ENUMALGS_EX, szName, 24);
ZT_CAPI_OFFSET(PROV_ENUMALGS_EX, dwLongNameLen, 44);
ZT_CAPI_OFFSET(PROV_ENUMALGS_EX, szLongName, 48);
ZT_CAPI_LAYOUT(VTableProvStruc, 56);
ZT_CAPI_OFFSET(VTableProvStruc, FuncVerifyImage, 8);
ZT_CAPI_OFFSET(VTableProvStruc, FuncReturnhWnd, 16);
ZT_CAPI_OFFSET(VTableProvStruc, dwProvType, 24);
ZT_CAPI_OFFSET(VTableProvStruc, pbContextInfo, 32);
ZT_CAPI_OFFSET(VTableProvStruc, cbContextInfo, 40);
ZT_CAPI_OFFSET(VTableProvStruc, pszProvName, 48);
ZT_CAPI_LAYOUT(CERT_KEY_CONTEXT, 24);
ZT_CAPI_OFFSET(CERT_KEY_CONTEXT, hCryptProv, 8);
ZT_CAPI_OFFSET(CERT_KEY_CONTEXT, dwKeySpec, 16);
ZT_CAPI_LAYOUT(CRYPT_KEY_PROV_PARAM, 24);
ZT_CAPI_LAYOUT(CRYPT_KEY_PROV_INFO, 48);
ZT_CAPI_OFFSET(CRYPT_KEY_PROV_INFO, dwProvType, 16);
ZT_CAPI_OFFSET(CRYPT_KEY_PROV_INFO, cProvParam, 24);
ZT_CAPI_OFFSET(CRYPT_KEY_PROV_INFO, rgProvParam, 32);
ZT_CAPI_OFFSET(CRYPT_KEY_PROV_INFO, dwKeySpec, 40);
ZT_CAPI_LAYOUT(CRYPT_SIGN_MESSAGE_PARA, 120);
ZT_CAPI_LAYOUT(CRYPT_VERIFY_MESSAGE_PARA, 32);
ZT_CAPI_LAYOUT(CRYPT_ENCRYPT_MESSAGE_PARA, 56);
#ifdef CRYPT_DECRYPT_MESSAGE_PARA_HAS_EXTRA_FIELDS
ZT_CAPI_LAYOUT(CRYPT_DECRYPT_MESSAGE_PARA, 32);
ZT_CAPI_OFFSET(CRYPT_DECRYPT_MESSAGE_PARA, dwFlags, 24);
#else
ZT_CAPI_LAYOUT(CRYPT_DECRYPT_MESSAGE_PARA, 24);
#endif

ZT_CAPI_LAYOUT(CRL_FIND_ISSUED_FOR_PARA, 16);
ZT_CAPI_LAYOUT(CERT_STORE_PROV_FIND_INFO, 24);
ZT_CAPI_OFFSET(CERT_STORE_PROV_FIND_INFO, pvFindPara, 16);

#undef ZT_CAPI_LAYOUT
#undef ZT_CAPI_OFFSET
#endif
