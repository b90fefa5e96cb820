// The CryptoAPI's chain, revocation, object-query and URL structures and constants in their published
// 64-bit layouts. Chain validation builds the contexts described here; the CryptoAPI layer reads them and
// hands out its own records of the engine configuration.
#pragma once

#include "crypt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

typedef struct _CERT_CHAIN_ENGINE_CONFIG {
    DWORD cbSize;
    HCERTSTORE hRestrictedRoot;
    HCERTSTORE hRestrictedTrust;
    HCERTSTORE hRestrictedOther;
    DWORD cAdditionalStore;
    HCERTSTORE *rghAdditionalStore;
    DWORD dwFlags;
    DWORD dwUrlRetrievalTimeout;
    DWORD MaximumCachedCertificates;
    DWORD CycleDetectionModulus;
    HCERTSTORE hExclusiveRoot;
    HCERTSTORE hExclusiveTrustedPeople;
    DWORD dwExclusiveFlags;
} CERT_CHAIN_ENGINE_CONFIG, *PCERT_CHAIN_ENGINE_CONFIG;

typedef struct _CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

typedef struct _CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void *pRevocationInfo;
    PCERT_ENHKEY_USAGE pIssuanceUsage;
    PCERT_ENHKEY_USAGE pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;
typedef const CERT_CHAIN_ELEMENT *PCCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT *rgpElement;
    void *pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;
typedef const CERT_SIMPLE_CHAIN *PCCERT_SIMPLE_CHAIN;

typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT *PCCERT_CHAIN_CONTEXT;
struct _CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN *rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT *rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID ChainId;
};

typedef struct _CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

/* The members after RequestedUsage count only as far as cbSize covers them. */
typedef struct _CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
    CERT_USAGE_MATCH RequestedIssuancePolicy;
    DWORD dwUrlRetrievalTimeout;
    BOOL fCheckRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    LPFILETIME pftCacheResync;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

#define USAGE_MATCH_TYPE_AND 0u
#define USAGE_MATCH_TYPE_OR 1u

typedef struct _CERT_REVOCATION_CRL_INFO {
    DWORD cbSize;
    PCCRL_CONTEXT pBaseCrlContext;
    PCCRL_CONTEXT pDeltaCrlContext;
    PCRL_ENTRY pCrlEntry;
    BOOL fDeltaCrlEntry;
} CERT_REVOCATION_CRL_INFO, *PCERT_REVOCATION_CRL_INFO;

typedef struct _CERT_REVOCATION_INFO {
    DWORD cbSize;
    DWORD dwRevocationResult;
    LPCSTR pszRevocationOid;
    void *pvOidSpecificInfo;
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;
    PCERT_REVOCATION_CRL_INFO pCrlInfo;
} CERT_REVOCATION_INFO, *PCERT_REVOCATION_INFO;

/* Trust error bits of chains and elements */
#define CERT_TRUST_NO_ERROR 0x0u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x1u
#define CERT_TRUST_IS_NOT_TIME_NESTED 0x2u
#define CERT_TRUST_IS_REVOKED 0x4u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x8u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x10u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x20u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x40u
#define CERT_TRUST_IS_CYCLIC 0x80u
#define CERT_TRUST_INVALID_EXTENSION 0x100u
#define CERT_TRUST_INVALID_POLICY_CONSTRAINTS 0x200u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x400u
#define CERT_TRUST_INVALID_NAME_CONSTRAINTS 0x800u
#define CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT 0x1000u
#define CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT 0x2000u
#define CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT 0x4000u
#define CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT 0x8000u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x10000u
#define CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT 0x08000000u

/* Chain flags */
#define CERT_CHAIN_CACHE_END_CERT 0x1u
#define CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL 0x4u
#define CERT_CHAIN_DISABLE_PASS1_QUALITY_FILTERING 0x40u
#define CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS 0x80u
#define CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT 0x08000000u
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000u

/* CertGetCRLFromStore flags */
#define CERT_STORE_SIGNATURE_FLAG 0x1u
#define CERT_STORE_TIME_VALIDITY_FLAG 0x2u
#define CERT_STORE_BASE_CRL_FLAG 0x100u
#define CERT_STORE_DELTA_CRL_FLAG 0x200u
#define CERT_STORE_NO_ISSUER_FLAG 0x10000u

typedef BOOL (*PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK)(PCCERT_CONTEXT pCert, void *pvFindArg);

typedef struct _CERT_CHAIN_FIND_BY_ISSUER_PARA {
    DWORD cbSize;
    LPCSTR pszUsageIdentifier;
    DWORD dwKeySpec;
    DWORD dwAcquirePrivateKeyFlags;
    DWORD cIssuer;
    CERT_NAME_BLOB *rgIssuer;
    PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK pfnFindCallback;
    void *pvFindArg;
    DWORD *pdwIssuerChainIndex;
    DWORD *pdwIssuerElementIndex;
} CERT_CHAIN_FIND_BY_ISSUER_PARA, *PCERT_CHAIN_FIND_BY_ISSUER_PARA;

#define CERT_CHAIN_FIND_BY_ISSUER 1u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u

typedef struct _CERT_REVOCATION_PARA {
    DWORD cbSize;
    PCCERT_CONTEXT pIssuerCert;
    DWORD cCertStore;
    HCERTSTORE *rgCertStore;
    HCERTSTORE hCrlStore;
    LPFILETIME pftTimeToUse;
    DWORD dwUrlRetrievalTimeout;
    BOOL fCheckFreshnessTime;
    DWORD dwFreshnessTime;
    LPFILETIME pftCurrentTime;
    PCERT_REVOCATION_CRL_INFO pCrlInfo;
} CERT_REVOCATION_PARA, *PCERT_REVOCATION_PARA;

typedef struct _CERT_REVOCATION_STATUS {
    DWORD cbSize;
    DWORD dwIndex;
    DWORD dwError;
    DWORD dwReason;
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;
} CERT_REVOCATION_STATUS, *PCERT_REVOCATION_STATUS;

#define CERT_CONTEXT_REVOCATION_TYPE 1u
#define CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION 0x2u

/* Retrieval by URL: object types (the small integer of the object-OID argument) and flags */
#define CONTEXT_OID_CERTIFICATE ((LPCSTR)1)
#define CONTEXT_OID_CRL ((LPCSTR)2)
#define CONTEXT_OID_CTL ((LPCSTR)3)
#define CONTEXT_OID_PKCS7 ((LPCSTR)4)
#define CRYPT_RETRIEVE_MULTIPLE_OBJECTS 0x1u
#define CRYPT_CACHE_ONLY_RETRIEVAL 0x2u
#define CRYPT_WIRE_ONLY_RETRIEVAL 0x4u
#define CRYPT_DONT_CACHE_RESULT 0x8u

typedef struct _CRYPT_BLOB_ARRAY {
    DWORD cBlob;
    PCRYPT_DATA_BLOB rgBlob;
} CRYPT_BLOB_ARRAY, *PCRYPT_BLOB_ARRAY;
#define CERT_VERIFY_REV_CHAIN_FLAG 0x1u

/* Object query */
#define CERT_QUERY_OBJECT_FILE 1u
#define CERT_QUERY_OBJECT_BLOB 2u

#define CERT_QUERY_CONTENT_CERT 1u
#define CERT_QUERY_CONTENT_CTL 2u
#define CERT_QUERY_CONTENT_CRL 3u
#define CERT_QUERY_CONTENT_SERIALIZED_STORE 4u
#define CERT_QUERY_CONTENT_SERIALIZED_CERT 5u
#define CERT_QUERY_CONTENT_SERIALIZED_CTL 6u
#define CERT_QUERY_CONTENT_SERIALIZED_CRL 7u
#define CERT_QUERY_CONTENT_PKCS7_SIGNED 8u
#define CERT_QUERY_CONTENT_PKCS7_UNSIGNED 9u
#define CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED 10u
#define CERT_QUERY_CONTENT_PKCS10 11u
#define CERT_QUERY_CONTENT_PFX 12u
#define CERT_QUERY_CONTENT_CERT_PAIR 13u
#define CERT_QUERY_CONTENT_PFX_AND_LOAD 14u

#define CERT_QUERY_CONTENT_FLAG_CERT (1u << CERT_QUERY_CONTENT_CERT)
#define CERT_QUERY_CONTENT_FLAG_CTL (1u << CERT_QUERY_CONTENT_CTL)
#define CERT_QUERY_CONTENT_FLAG_CRL (1u << CERT_QUERY_CONTENT_CRL)
#define CERT_QUERY_CONTENT_FLAG_SERIALIZED_STORE (1u << CERT_QUERY_CONTENT_SERIALIZED_STORE)
#define CERT_QUERY_CONTENT_FLAG_SERIALIZED_CERT (1u << CERT_QUERY_CONTENT_SERIALIZED_CERT)
#define CERT_QUERY_CONTENT_FLAG_SERIALIZED_CTL (1u << CERT_QUERY_CONTENT_SERIALIZED_CTL)
#define CERT_QUERY_CONTENT_FLAG_SERIALIZED_CRL (1u << CERT_QUERY_CONTENT_SERIALIZED_CRL)
#define CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED (1u << CERT_QUERY_CONTENT_PKCS7_SIGNED)
#define CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED (1u << CERT_QUERY_CONTENT_PKCS7_UNSIGNED)
#define CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED (1u << CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED)
#define CERT_QUERY_CONTENT_FLAG_PKCS10 (1u << CERT_QUERY_CONTENT_PKCS10)
#define CERT_QUERY_CONTENT_FLAG_PFX (1u << CERT_QUERY_CONTENT_PFX)
#define CERT_QUERY_CONTENT_FLAG_CERT_PAIR (1u << CERT_QUERY_CONTENT_CERT_PAIR)
#define CERT_QUERY_CONTENT_FLAG_PFX_AND_LOAD (1u << CERT_QUERY_CONTENT_PFX_AND_LOAD)

#define CERT_QUERY_FORMAT_BINARY 1u
#define CERT_QUERY_FORMAT_BASE64_ENCODED 2u
#define CERT_QUERY_FORMAT_FLAG_BINARY (1u << CERT_QUERY_FORMAT_BINARY)
#define CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED (1u << CERT_QUERY_FORMAT_BASE64_ENCODED)

#define PKCS12_NO_PERSIST_KEY 0x8000u

/* Object URLs */
#define URL_OID_CERTIFICATE_CRL_DIST_POINT ((LPCSTR)2)

typedef struct _CRYPT_URL_ARRAY {
    DWORD cUrl;
    LPWSTR *rgwszUrl;
} CRYPT_URL_ARRAY, *PCRYPT_URL_ARRAY;

typedef struct _CRYPT_URL_INFO {
    DWORD cbSize;
    DWORD dwSyncDeltaTime;
    DWORD cGroup;
    DWORD *rgcGroupEntry;
} CRYPT_URL_INFO, *PCRYPT_URL_INFO;

/* Enhanced key usage sources */
#define CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG 0x2u
#define CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG 0x4u


/* Certificate trust lists, as far as a chain's trust-list information reaches them. */
typedef struct _CTL_ENTRY CTL_ENTRY, *PCTL_ENTRY;

typedef struct _CTL_INFO {
    DWORD dwVersion;
    CTL_USAGE SubjectUsage;
    CRYPT_DATA_BLOB ListIdentifier;
    CRYPT_INTEGER_BLOB SequenceNumber;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;
    CRYPT_ALGORITHM_IDENTIFIER SubjectAlgorithm;
    DWORD cCTLEntry;
    PCTL_ENTRY rgCTLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CTL_INFO, *PCTL_INFO;

typedef struct _CTL_CONTEXT {
    DWORD dwMsgAndCertEncodingType;
    BYTE *pbCtlEncoded;
    DWORD cbCtlEncoded;
    PCTL_INFO pCtlInfo;
    HCERTSTORE hCertStore;
    void *hCryptMsg;
    BYTE *pbCtlContent;
    DWORD cbCtlContent;
} CTL_CONTEXT, *PCTL_CONTEXT;
typedef const CTL_CONTEXT *PCCTL_CONTEXT;

/* What a simple chain's pTrustListInfo points to. */
typedef struct _CERT_TRUST_LIST_INFO {
    DWORD cbSize;
    PCTL_ENTRY pCtlEntry;
    PCCTL_CONTEXT pCtlContext;
} CERT_TRUST_LIST_INFO, *PCERT_TRUST_LIST_INFO;

/* Chain policies */
typedef struct _CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void *pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA, *PCERT_CHAIN_POLICY_PARA;

typedef struct _CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void *pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS, *PCERT_CHAIN_POLICY_STATUS;

typedef struct _SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    WCHAR *pwszServerName;
} SSL_EXTRA_CERT_CHAIN_POLICY_PARA, *PSSL_EXTRA_CERT_CHAIN_POLICY_PARA;

/* Extra parameters of the private-key-usage-period policy: the time to check at (null: now). */
typedef struct _KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    FILETIME *pCheckTime;
} KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA, *PKVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA;

/* Extra status of the private-key-usage-period policy and of the policies built on it: error bits. */
typedef struct _KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
} KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS, *PKVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS;

/* An OCSP certificate id: the issuer by the hashes of its name and key, and the certificate's serial. */
typedef struct _OCSP_CERT_ID {
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_HASH_BLOB IssuerNameHash;
    CRYPT_HASH_BLOB IssuerKeyHash;
    CRYPT_INTEGER_BLOB SerialNumber;
} OCSP_CERT_ID, *POCSP_CERT_ID;

/* Whether a responder may sign the status of any certificate, its own issuer's or not. */
typedef BOOL (*PFN_KVOCSP_RESPONDER_AUTHORIZED)(PCCERT_CONTEXT pResponderCert);

/* Extra parameters of the OCSP signing policy: the check time (null: now), the certificate ids whose
 * statuses the responder signs, and (only when cbSize is 40) the responder authorisation callback. */
typedef struct _KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    FILETIME *pCheckTime;
    DWORD cCertId;
    OCSP_CERT_ID *rgCertId;
    PFN_KVOCSP_RESPONDER_AUTHORIZED pfnIsAuthorizedForAnyCert;
} KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA, *PKVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA;

/* Extra status of the OCSP signing policy: error bits, indexes, the responder's no-check extension, and one
 * result per certificate id (1: the responder may sign its status). */
typedef struct _KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    DWORD fNoCheck;
    DWORD *rgCertIdStatus;
} KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS, *PKVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS;

#define CERT_CHAIN_POLICY_BASE ((LPCSTR)1)
#define CERT_CHAIN_POLICY_SSL ((LPCSTR)4)
#define KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD "{C03D5610-26C8-4B6F-9549-245B5B3AB743}"
/* The structure type that decodes a privateKeyUsagePeriod extension. */
#define KVCERT_PRIVATEKEY_USAGE_PERIOD "{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}"

#define CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG 0x1u
#define CERT_CHAIN_POLICY_IGNORE_CTL_NOT_TIME_VALID_FLAG 0x2u
#define CERT_CHAIN_POLICY_IGNORE_NOT_TIME_NESTED_FLAG 0x4u
#define CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS 0x7u
#define CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG 0x8u
#define CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG 0x10u
#define CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG 0x20u
#define CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG 0x40u
#define CERT_CHAIN_POLICY_IGNORE_INVALID_POLICY_FLAG 0x80u
#define CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG 0x100u
#define CERT_CHAIN_POLICY_IGNORE_CTL_SIGNER_REV_UNKNOWN_FLAG 0x200u
#define CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG 0x400u
#define CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG 0x800u
#define CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS 0xF00u
/* The private-key-usage-period policy: leave the end certificate's own period unchecked. */
#define KVCERT_CHAIN_POLICY_IGNORE_END_CERT_PKUP_FLAG 0x10000u

#define AUTHTYPE_CLIENT 1u
#define AUTHTYPE_SERVER 2u
#define SECURITY_FLAG_IGNORE_WRONG_USAGE 0x200u
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x1000u
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x2000u

/* Error bits of the private-key-usage-period extra status */
#define KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD 0x1u
#define KVCERT_PKUP_ERROR_CRL_ISSUER_NOT_IN_PERIOD 0x2u

/* What the policies write to dwError */
#define CERT_E_EXPIRED 0x800B0101u
#define CERT_E_UNTRUSTEDROOT 0x800B0109u
#define CERT_E_CHAINING 0x800B010Au
#define CERT_E_REVOCATION_FAILURE 0x800B010Eu
#define CERT_E_CN_NO_MATCH 0x800B010Fu
#define CERT_E_WRONG_USAGE 0x800B0110u
#define CERT_E_CRITICAL 0x800B0105u
#define CERT_E_INVALID_NAME 0x800B0114u
#define TRUST_E_CERT_SIGNATURE 0x80096004u
#define TRUST_E_BASIC_CONSTRAINTS 0x80096019u
#define CRYPT_E_REVOKED 0x80092010u

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(CERT_CHAIN_ENGINE_CONFIG) == 88, "CERT_CHAIN_ENGINE_CONFIG has its published 64-bit size");
static_assert(offsetof(CERT_CHAIN_ENGINE_CONFIG, cAdditionalStore) == 32, "the additional-store count is at 32");
static_assert(offsetof(CERT_CHAIN_ENGINE_CONFIG, rghAdditionalStore) == 40, "the additional stores are at 40");
static_assert(sizeof(CERT_CHAIN_ELEMENT) == 56, "CERT_CHAIN_ELEMENT has its published 64-bit size");
static_assert(sizeof(CERT_SIMPLE_CHAIN) == 40, "CERT_SIMPLE_CHAIN has its published 64-bit size");
static_assert(offsetof(CERT_SIMPLE_CHAIN, rgpElement) == 16, "the elements are at 16");
static_assert(sizeof(CERT_CHAIN_CONTEXT) == 72, "CERT_CHAIN_CONTEXT has its published 64-bit size");
static_assert(offsetof(CERT_CHAIN_CONTEXT, rgpChain) == 16, "the simple chains are at 16");
static_assert(offsetof(CERT_CHAIN_PARA, RequestedUsage) == 8, "the requested usage is at 8");
static_assert(offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy) == 32, "the issuance policy is at 32");
static_assert(offsetof(CERT_CHAIN_PARA, dwUrlRetrievalTimeout) == 56, "the URL time-out is at 56");
static_assert(sizeof(CERT_CHAIN_PARA) == 80, "CERT_CHAIN_PARA has its published 64-bit size");
static_assert(sizeof(CERT_USAGE_MATCH) == 24, "CERT_USAGE_MATCH has its published 64-bit size");
static_assert(sizeof(CERT_TRUST_STATUS) == 8, "CERT_TRUST_STATUS has its published size");
static_assert(offsetof(CERT_CHAIN_ELEMENT, TrustStatus) == 16, "an element's status is at 16");
static_assert(offsetof(CERT_CHAIN_ELEMENT, pRevocationInfo) == 24, "an element's revocation information is at 24");
static_assert(offsetof(CERT_CHAIN_ELEMENT, pIssuanceUsage) == 32, "an element's issuance usage is at 32");
static_assert(offsetof(CERT_CHAIN_ELEMENT, pApplicationUsage) == 40, "an element's application usage is at 40");
static_assert(offsetof(CERT_SIMPLE_CHAIN, fHasRevocationFreshnessTime) == 32, "a simple chain's freshness is at 32");
static_assert(offsetof(CERT_CHAIN_CONTEXT, cLowerQualityChainContext) == 24, "the lower-quality count is at 24");
static_assert(offsetof(CERT_CHAIN_CONTEXT, rgpLowerQualityChainContext) == 32, "the lower-quality chains are at 32");
static_assert(offsetof(CERT_CHAIN_CONTEXT, fHasRevocationFreshnessTime) == 40, "a chain's freshness is at 40");
static_assert(sizeof(CERT_REVOCATION_INFO) == 40, "CERT_REVOCATION_INFO has its published 64-bit size");
static_assert(offsetof(CERT_REVOCATION_INFO, pCrlInfo) == 32, "the CRL information is at 32");
static_assert(sizeof(CERT_REVOCATION_CRL_INFO) == 40, "CERT_REVOCATION_CRL_INFO has its published 64-bit size");
static_assert(offsetof(CERT_REVOCATION_CRL_INFO, fDeltaCrlEntry) == 32, "the delta flag is at 32");
static_assert(sizeof(CERT_CHAIN_FIND_BY_ISSUER_PARA) == 72, "the find parameters have their published size");
static_assert(offsetof(CERT_CHAIN_FIND_BY_ISSUER_PARA, dwKeySpec) == 16, "the key spec is at 16");
static_assert(offsetof(CERT_CHAIN_FIND_BY_ISSUER_PARA, pfnFindCallback) == 40, "the callback is at 40");
static_assert(sizeof(CERT_REVOCATION_PARA) == 80, "CERT_REVOCATION_PARA has its published 64-bit size");
static_assert(offsetof(CERT_REVOCATION_PARA, pftTimeToUse) == 40, "the time to use is at 40");
static_assert(offsetof(CERT_REVOCATION_PARA, pCrlInfo) == 72, "the CRL information is at 72");
static_assert(sizeof(CRYPT_BLOB_ARRAY) == 16, "CRYPT_BLOB_ARRAY has its published 64-bit size");
static_assert(sizeof(CERT_REVOCATION_STATUS) == 24, "CERT_REVOCATION_STATUS has its published 64-bit size");
static_assert(sizeof(CRYPT_URL_ARRAY) == 16, "CRYPT_URL_ARRAY has its published 64-bit size");
static_assert(sizeof(CTL_INFO) == 128, "CTL_INFO has its published 64-bit size");
static_assert(offsetof(CTL_INFO, ThisUpdate) == 56, "a trust list's thisUpdate is at 56");
static_assert(sizeof(CTL_CONTEXT) == 64, "CTL_CONTEXT has its published 64-bit size");
static_assert(offsetof(CTL_CONTEXT, pCtlInfo) == 24, "a trust list's information is at 24");
static_assert(sizeof(CERT_TRUST_LIST_INFO) == 24, "CERT_TRUST_LIST_INFO has its published 64-bit size");
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 16, "CERT_CHAIN_POLICY_PARA has its published 64-bit size");
static_assert(offsetof(CERT_CHAIN_POLICY_PARA, pvExtraPolicyPara) == 8, "the extra parameters are at 8");
static_assert(sizeof(CERT_CHAIN_POLICY_STATUS) == 24, "CERT_CHAIN_POLICY_STATUS has its published 64-bit size");
static_assert(offsetof(CERT_CHAIN_POLICY_STATUS, lElementIndex) == 12, "the element index is at 12");
static_assert(offsetof(CERT_CHAIN_POLICY_STATUS, pvExtraPolicyStatus) == 16, "the extra status is at 16");
static_assert(sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA) == 24, "SSL_EXTRA_CERT_CHAIN_POLICY_PARA has its published size");
static_assert(offsetof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA, fdwChecks) == 8, "the checks are at 8");
static_assert(offsetof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA, pwszServerName) == 16, "the server name is at 16");
static_assert(sizeof(KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA) == 16, "the period para has 16 bytes");
static_assert(offsetof(KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA, pCheckTime) == 8, "the time is at 8");
static_assert(sizeof(KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS) == 16, "the period status has 16 bytes");
static_assert(sizeof(OCSP_CERT_ID) == 72, "OCSP_CERT_ID has its published 64-bit size");
static_assert(offsetof(OCSP_CERT_ID, SerialNumber) == 56, "the serial number is at 56");
static_assert(sizeof(KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA) == 40, "the OCSP signing para has 40 bytes");
static_assert(offsetof(KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA, rgCertId) == 24, "the ids are at 24");
static_assert(offsetof(KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA, pfnIsAuthorizedForAnyCert) == 32,
              "the callback is at 32");
static_assert(sizeof(KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS) == 32, "the OCSP signing status has 32 bytes");
static_assert(offsetof(KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS, rgCertIdStatus) == 24, "the results are at 24");
#endif
