// The SSPI structures, statuses and constants of the TLS security package, in the published layout of a
// platform whose `unsigned long` is 64 bits wide: every `unsigned long` field takes 8 bytes (lengths kept
// in them are 32-bit values), while SCHANNEL_CRED keeps its 32-bit integers beside 64-bit pointers.
#pragma once

#include <winapi/crypt.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef LONG SECURITY_STATUS;
typedef char SEC_CHAR;

/* Statuses */
#define SEC_E_OK ((SECURITY_STATUS)0)
#define SEC_E_INSUFFICIENT_MEMORY ((SECURITY_STATUS)0x80090300u)
#define SEC_E_INVALID_HANDLE ((SECURITY_STATUS)0x80090301u)
#define SEC_E_UNSUPPORTED_FUNCTION ((SECURITY_STATUS)0x80090302u)
#define SEC_E_TARGET_UNKNOWN ((SECURITY_STATUS)0x80090303u)
#define SEC_E_INTERNAL_ERROR ((SECURITY_STATUS)0x80090304u)
#define SEC_E_SECPKG_NOT_FOUND ((SECURITY_STATUS)0x80090305u)
#define SEC_E_INVALID_TOKEN ((SECURITY_STATUS)0x80090308u)
#define SEC_E_NO_IMPERSONATION ((SECURITY_STATUS)0x8009030Bu)
#define SEC_E_UNKNOWN_CREDENTIALS ((SECURITY_STATUS)0x8009030Du)
#define SEC_E_NO_CREDENTIALS ((SECURITY_STATUS)0x8009030Eu)
#define SEC_E_LOGON_DENIED ((SECURITY_STATUS)0x8009030Cu)
#define SEC_E_MESSAGE_ALTERED ((SECURITY_STATUS)0x8009030Fu)
#define SEC_E_OUT_OF_SEQUENCE ((SECURITY_STATUS)0x80090310u)
#define SEC_E_CONTEXT_EXPIRED ((SECURITY_STATUS)0x80090317u)
#define SEC_E_INCOMPLETE_MESSAGE ((SECURITY_STATUS)0x80090318u)
#define SEC_E_INCOMPLETE_CREDENTIALS ((SECURITY_STATUS)0x80090320u)
#define SEC_E_BUFFER_TOO_SMALL ((SECURITY_STATUS)0x80090321u)
#define SEC_E_WRONG_PRINCIPAL ((SECURITY_STATUS)0x80090322u)
#define SEC_E_UNTRUSTED_ROOT ((SECURITY_STATUS)0x80090325u)
#define SEC_E_ILLEGAL_MESSAGE ((SECURITY_STATUS)0x80090326u)
#define SEC_E_CERT_UNKNOWN ((SECURITY_STATUS)0x80090327u)
#define SEC_E_CERT_EXPIRED ((SECURITY_STATUS)0x80090328u)
#define SEC_E_ENCRYPT_FAILURE ((SECURITY_STATUS)0x80090329u)
#define SEC_E_DECRYPT_FAILURE ((SECURITY_STATUS)0x80090330u)
#define SEC_E_ALGORITHM_MISMATCH ((SECURITY_STATUS)0x80090331u)
#define SEC_E_CERT_WRONG_USAGE ((SECURITY_STATUS)0x80090349u)
#define SEC_E_ISSUING_CA_UNTRUSTED ((SECURITY_STATUS)0x80090352u)
#define SEC_I_CONTINUE_NEEDED ((SECURITY_STATUS)0x00090312u)
#define SEC_I_COMPLETE_NEEDED ((SECURITY_STATUS)0x00090313u)
#define SEC_I_INCOMPLETE_CREDENTIALS ((SECURITY_STATUS)0x00090320u)
#define SEC_I_RENEGOTIATE ((SECURITY_STATUS)0x00090321u)
#define SEC_I_CONTEXT_EXPIRED ((SECURITY_STATUS)0x00090317u)

/* Trust results of certificate validation and the revocation codes the package maps them to */
#define CERT_E_EXPIRED 0x800B0101u
#define CERT_E_UNTRUSTEDROOT 0x800B0109u
#define CERT_E_CHAINING 0x800B010Au
#define TRUST_E_FAIL 0x800B010Bu
#define CERT_E_REVOKED 0x800B010Cu
#define CERT_E_REVOCATION_FAILURE 0x800B010Eu
#define CERT_E_CN_NO_MATCH 0x800B010Fu
#define CERT_E_WRONG_USAGE 0x800B0110u
#define CERT_E_UNTRUSTEDCA 0x800B0112u
#define CRYPT_E_REVOKED 0x80092010u
#define CRYPT_E_NO_REVOCATION_CHECK 0x80092012u

/* Handles: the package writes {0, object}; a released handle is {-1, -1}. */
typedef struct _SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle, *PCredHandle;
typedef SecHandle CtxtHandle, *PCtxtHandle;

/* Expiry times: 100-nanosecond units since 1601, as one 64-bit value. */
typedef struct _SECURITY_INTEGER {
    DWORD LowPart;
    LONG HighPart;
} SECURITY_INTEGER, TimeStamp, *PTimeStamp;

typedef struct _SecBuffer {
    unsigned long cbBuffer;
    unsigned long BufferType;
    void *pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc {
    unsigned long ulVersion;
    unsigned long cBuffers;
    PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECBUFFER_PKG_PARAMS 3
#define SECBUFFER_MISSING 4
#define SECBUFFER_EXTRA 5
#define SECBUFFER_STREAM_TRAILER 6
#define SECBUFFER_STREAM_HEADER 7
#define SECBUFFER_ALERT 17
#define SECBUFFER_APPLICATION_PROTOCOLS 18
#define SECBUFFER_ATTRMASK 0xF0000000u
#define SECBUFFER_READONLY 0x80000000u
#define SECBUFFER_READONLY_WITH_CHECKSUM 0x10000000u
#define SECBUFFER_RESERVED 0x60000000u

/* Application protocols buffer: lists of {ProtoNegoExt, ProtocolListSize, ProtocolList} */
#define SecApplicationProtocolNegotiationExt_None 0
#define SecApplicationProtocolNegotiationExt_NPN 1
#define SecApplicationProtocolNegotiationExt_ALPN 2

typedef struct _SecPkgInfoA {
    unsigned long fCapabilities;
    unsigned short wVersion;
    unsigned short wRPCID;
    unsigned long cbMaxToken;
    SEC_CHAR *Name;
    SEC_CHAR *Comment;
} SecPkgInfoA, *PSecPkgInfoA;

#define SECPKG_FLAG_INTEGRITY 0x1u
#define SECPKG_FLAG_PRIVACY 0x2u
#define SECPKG_FLAG_CONNECTION 0x10u
#define SECPKG_FLAG_MULTI_REQUIRED 0x20u
#define SECPKG_FLAG_EXTENDED_ERROR 0x80u
#define SECPKG_FLAG_IMPERSONATION 0x100u
#define SECPKG_FLAG_ACCEPT_WIN32_NAME 0x200u
#define SECPKG_FLAG_STREAM 0x400u
#define SECPKG_FLAG_MUTUAL_AUTH 0x10000u

#define SECPKG_CRED_INBOUND 1
#define SECPKG_CRED_OUTBOUND 2

/* Request and return flags of the two handshake steps */
#define ISC_REQ_DELEGATE 0x1u
#define ISC_REQ_MUTUAL_AUTH 0x2u
#define ISC_REQ_REPLAY_DETECT 0x4u
#define ISC_REQ_SEQUENCE_DETECT 0x8u
#define ISC_REQ_CONFIDENTIALITY 0x10u
#define ISC_REQ_USE_SESSION_KEY 0x20u
#define ISC_REQ_PROMPT_FOR_CREDS 0x40u
#define ISC_REQ_USE_SUPPLIED_CREDS 0x80u
#define ISC_REQ_ALLOCATE_MEMORY 0x100u
#define ISC_REQ_USE_DCE_STYLE 0x200u
#define ISC_REQ_DATAGRAM 0x400u
#define ISC_REQ_CONNECTION 0x800u
#define ISC_REQ_CALL_LEVEL 0x1000u
#define ISC_REQ_FRAGMENT_SUPPLIED 0x2000u
#define ISC_REQ_EXTENDED_ERROR 0x4000u
#define ISC_REQ_STREAM 0x8000u
#define ISC_REQ_INTEGRITY 0x10000u
#define ISC_REQ_IDENTIFY 0x20000u
#define ISC_REQ_NULL_SESSION 0x40000u
#define ISC_REQ_MANUAL_CRED_VALIDATION 0x80000u

#define ASC_REQ_DELEGATE 0x1u
#define ASC_REQ_MUTUAL_AUTH 0x2u
#define ASC_REQ_REPLAY_DETECT 0x4u
#define ASC_REQ_SEQUENCE_DETECT 0x8u
#define ASC_REQ_CONFIDENTIALITY 0x10u
#define ASC_REQ_USE_SESSION_KEY 0x20u
#define ASC_REQ_ALLOCATE_MEMORY 0x100u
#define ASC_REQ_USE_DCE_STYLE 0x200u
#define ASC_REQ_DATAGRAM 0x400u
#define ASC_REQ_CONNECTION 0x800u
#define ASC_REQ_CALL_LEVEL 0x1000u
#define ASC_REQ_FRAGMENT_SUPPLIED 0x2000u
#define ASC_REQ_EXTENDED_ERROR 0x8000u
#define ASC_REQ_STREAM 0x10000u
#define ASC_REQ_INTEGRITY 0x20000u
#define ASC_RET_MUTUAL_AUTH 0x2u

/* Context and credentials attributes */
#define SECPKG_ATTR_SIZES 0
#define SECPKG_ATTR_NAMES 1
#define SECPKG_ATTR_LIFESPAN 2
#define SECPKG_ATTR_DCE_INFO 3
#define SECPKG_ATTR_STREAM_SIZES 4
#define SECPKG_ATTR_KEY_INFO 5
#define SECPKG_ATTR_AUTHORITY 6
#define SECPKG_ATTR_PROTO_INFO 7
#define SECPKG_ATTR_PASSWORD_EXPIRY 8
#define SECPKG_ATTR_SESSION_KEY 9
#define SECPKG_ATTR_PACKAGE_INFO 10
#define SECPKG_ATTR_NEGOTIATION_INFO 12
#define SECPKG_ATTR_NATIVE_NAMES 13
#define SECPKG_ATTR_FLAGS 14
#define SECPKG_ATTR_UNIQUE_BINDINGS 25
#define SECPKG_ATTR_ENDPOINT_BINDINGS 26
#define SECPKG_ATTR_APPLICATION_PROTOCOL 35
#define SECPKG_ATTR_REMOTE_CERT_CONTEXT 0x53
#define SECPKG_ATTR_LOCAL_CERT_CONTEXT 0x54
#define SECPKG_ATTR_ROOT_STORE 0x55
#define SECPKG_ATTR_SUPPORTED_ALGS 0x56
#define SECPKG_ATTR_CIPHER_STRENGTHS 0x57
#define SECPKG_ATTR_SUPPORTED_PROTOCOLS 0x58
#define SECPKG_ATTR_ISSUER_LIST_EX 0x59
#define SECPKG_ATTR_CONNECTION_INFO 0x5a
#define SECPKG_ATTR_EAP_KEY_BLOCK 0x5b
#define SECPKG_ATTR_SESSION_INFO 0x5d
#define SECPKG_ATTR_CIPHER_INFO 0x64
#define SECPKG_ATTR_REMOTE_CRED 0x51
#define SECPKG_ATTR_LOCAL_CRED 0x52
#define SECPKG_ATTR_SUPPORTED_SIGNATURES 0x66

typedef struct _SecPkgContext_NamesA {
    SEC_CHAR *sUserName;
} SecPkgContext_NamesA, *PSecPkgContext_NamesA;

typedef struct _SecPkgContext_Lifespan {
    TimeStamp tsStart;
    TimeStamp tsExpiry;
} SecPkgContext_Lifespan, *PSecPkgContext_Lifespan;

typedef struct _SecPkgContext_KeyInfoA {
    SEC_CHAR *sSignatureAlgorithmName;
    SEC_CHAR *sEncryptAlgorithmName;
    unsigned long KeySize;
    unsigned long SignatureAlgorithm;
    unsigned long EncryptAlgorithm;
} SecPkgContext_KeyInfoA, *PSecPkgContext_KeyInfoA;

#define SecApplicationProtocolNegotiationStatus_Success 1
#define SecApplicationProtocolNegotiationExt_NPN 1
#define SecApplicationProtocolNegotiationExt_ALPN 2
typedef struct _SecPkgContext_ApplicationProtocol {
    DWORD ProtoNegoStatus;  // enumerations: 32 bits
    DWORD ProtoNegoExt;
    unsigned char ProtocolIdSize;
    unsigned char ProtocolId[255];
} SecPkgContext_ApplicationProtocol, *PSecPkgContext_ApplicationProtocol;

typedef struct _SecPkgContext_RemoteCredentialInfo {
    DWORD cbCertificateChain;
    BYTE *pbCertificateChain;
    DWORD cCertificates;
    DWORD fFlags;
    DWORD dwBits;
} SecPkgContext_RemoteCredentialInfo, SecPkgContext_LocalCredentialInfo;

typedef struct _SecPkgContext_IssuerListInfoEx {
    CERT_NAME_BLOB *aIssuers;
    DWORD cIssuers;
} SecPkgContext_IssuerListInfoEx, *PSecPkgContext_IssuerListInfoEx;

#define SZ_ALG_MAX_SIZE 64
typedef struct _SecPkgContext_CipherInfo {
    DWORD dwVersion;
    DWORD dwProtocol;
    DWORD dwCipherSuite;
    DWORD dwBaseCipherSuite;
    WCHAR szCipherSuite[SZ_ALG_MAX_SIZE];
    WCHAR szCipher[SZ_ALG_MAX_SIZE];
    DWORD dwCipherLen;
    DWORD dwCipherBlockLen;
    WCHAR szHash[SZ_ALG_MAX_SIZE];
    DWORD dwHashLen;
    WCHAR szExchange[SZ_ALG_MAX_SIZE];
    DWORD dwMinExchangeLen;
    DWORD dwMaxExchangeLen;
    WCHAR szCertificate[SZ_ALG_MAX_SIZE];
    DWORD dwKeyType;
} SecPkgContext_CipherInfo, *PSecPkgContext_CipherInfo;

typedef struct _SecPkgContext_SupportedSignatures {
    WORD cSignatureAndHashAlgorithms;
    WORD *pSignatureAndHashAlgorithms;
} SecPkgContext_SupportedSignatures, *PSecPkgContext_SupportedSignatures;

typedef struct _SecPkgCred_SupportedAlgs {
    DWORD cSupportedAlgs;
    ALG_ID *palgSupportedAlgs;
} SecPkgCred_SupportedAlgs, *PSecPkgCred_SupportedAlgs;

typedef struct _SecPkgCred_CipherStrengths {
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
} SecPkgCred_CipherStrengths, *PSecPkgCred_CipherStrengths;

typedef struct _SecPkgCred_SupportedProtocols {
    DWORD grbitProtocol;
} SecPkgCred_SupportedProtocols, *PSecPkgCred_SupportedProtocols;

typedef struct _SecPkgContext_StreamSizes {
    unsigned long cbHeader;
    unsigned long cbTrailer;
    unsigned long cbMaximumMessage;
    unsigned long cBuffers;
    unsigned long cbBlockSize;
} SecPkgContext_StreamSizes, *PSecPkgContext_StreamSizes;

typedef struct _SecPkgContext_Sizes {
    unsigned long cbMaxToken;
    unsigned long cbMaxSignature;
    unsigned long cbBlockSize;
    unsigned long cbSecurityTrailer;
} SecPkgContext_Sizes, *PSecPkgContext_Sizes;

typedef struct _SecPkgContext_Flags {
    unsigned long Flags;
} SecPkgContext_Flags, *PSecPkgContext_Flags;

typedef struct _SecPkgContext_PackageInfoA {
    PSecPkgInfoA PackageInfo;
} SecPkgContext_PackageInfoA, *PSecPkgContext_PackageInfoA;

typedef struct _SecPkgContext_SessionKey {
    unsigned long SessionKeyLength;
    unsigned char *SessionKey;
} SecPkgContext_SessionKey, *PSecPkgContext_SessionKey;

typedef struct _SecPkgContext_ConnectionInfo {
    DWORD dwProtocol;
    ALG_ID aiCipher;
    DWORD dwCipherStrength;
    ALG_ID aiHash;
    DWORD dwHashStrength;
    ALG_ID aiExch;
    DWORD dwExchStrength;
} SecPkgContext_ConnectionInfo, *PSecPkgContext_ConnectionInfo;

typedef struct _SecPkgContext_SessionInfo {
    DWORD dwFlags;
    DWORD cbSessionId;
    BYTE rgbSessionId[32];
} SecPkgContext_SessionInfo, *PSecPkgContext_SessionInfo;

typedef struct _SecPkgContext_EapKeyBlock {
    BYTE rgbKeys[128];
    BYTE rgbIVs[64];
} SecPkgContext_EapKeyBlock, *PSecPkgContext_EapKeyBlock;

typedef struct _SecPkgContext_Bindings {
    unsigned long BindingsLength;
    struct _SEC_CHANNEL_BINDINGS *Bindings;
} SecPkgContext_Bindings, *PSecPkgContext_Bindings;

typedef struct _SEC_CHANNEL_BINDINGS {
    unsigned long dwInitiatorAddrType;
    unsigned long cbInitiatorLength;
    unsigned long dwInitiatorOffset;
    unsigned long dwAcceptorAddrType;
    unsigned long cbAcceptorLength;
    unsigned long dwAcceptorOffset;
    unsigned long cbApplicationDataLength;
    unsigned long dwApplicationDataOffset;
} SEC_CHANNEL_BINDINGS, *PSEC_CHANNEL_BINDINGS;

/* Protocol bits */
#define SP_PROT_PCT1_SERVER 0x1u
#define SP_PROT_PCT1_CLIENT 0x2u
#define SP_PROT_SSL2_SERVER 0x4u
#define SP_PROT_SSL2_CLIENT 0x8u
#define SP_PROT_SSL3_SERVER 0x10u
#define SP_PROT_SSL3_CLIENT 0x20u
#define SP_PROT_TLS1_0_SERVER 0x40u
#define SP_PROT_TLS1_0_CLIENT 0x80u
#define SP_PROT_TLS1_1_SERVER 0x100u
#define SP_PROT_TLS1_1_CLIENT 0x200u
#define SP_PROT_TLS1_2_SERVER 0x400u
#define SP_PROT_TLS1_2_CLIENT 0x800u

/* Credential data in the layout of SCHANNEL_CRED: 32-bit integers, 64-bit pointers */
#define SCHANNEL_CRED_VERSION 4
#define SCH_CRED_NO_SYSTEM_MAPPER 0x2u
#define SCH_CRED_NO_SERVERNAME_CHECK 0x4u
#define SCH_CRED_MANUAL_CRED_VALIDATION 0x8u
#define SCH_CRED_NO_DEFAULT_CREDS 0x10u
#define SCH_CRED_AUTO_CRED_VALIDATION 0x20u
#define SCH_CRED_USE_DEFAULT_CREDS 0x40u
#define SCH_CRED_REVOCATION_CHECK_END_CERT 0x100u
#define SCH_CRED_REVOCATION_CHECK_CHAIN 0x200u
#define SCH_CRED_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x400u
#define SCH_CRED_IGNORE_NO_REVOCATION_CHECK 0x800u
#define SCH_CRED_IGNORE_REVOCATION_OFFLINE 0x1000u

typedef struct _SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    PCCERT_CONTEXT *paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    struct _HMAPPER **aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID *palgSupportedAlgs;
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
} SCHANNEL_CRED, *PSCHANNEL_CRED;

/* Control tokens of ApplyControlToken */
#define SCHANNEL_RENEGOTIATE 0
#define SCHANNEL_SHUTDOWN 1
#define SCHANNEL_ALERT 2
#define SCHANNEL_SESSION 3
#define SSL_SESSION_ENABLE_RECONNECTS 1
#define SSL_SESSION_DISABLE_RECONNECTS 2

/* Context export: the size query flag */
#define SECPKG_CONTEXT_EXPORT_RESET_NEW 0x1u
#define SECPKG_CONTEXT_EXPORT_DELETE_OLD 0x2u
#define STATUS_INVALID_PARAMETER_NT 0xC000000Du
#define STATUS_INVALID_HANDLE_NT 0xC0000008u

typedef void (*SEC_GET_KEY_FN)(void *Arg, void *Principal, unsigned long KeyVer, void **Key, SECURITY_STATUS *Status);

typedef SECURITY_STATUS (*ENUMERATE_SECURITY_PACKAGES_FN_A)(unsigned long *, PSecPkgInfoA *);
typedef SECURITY_STATUS (*QUERY_CREDENTIALS_ATTRIBUTES_FN_A)(PCredHandle, unsigned long, void *);
typedef SECURITY_STATUS (*ACQUIRE_CREDENTIALS_HANDLE_FN_A)(SEC_CHAR *, SEC_CHAR *, unsigned long, void *, void *,
                                                           SEC_GET_KEY_FN, void *, PCredHandle, PTimeStamp);
typedef SECURITY_STATUS (*FREE_CREDENTIALS_HANDLE_FN)(PCredHandle);
typedef SECURITY_STATUS (*INITIALIZE_SECURITY_CONTEXT_FN_A)(PCredHandle, PCtxtHandle, SEC_CHAR *, unsigned long,
                                                            unsigned long, unsigned long, PSecBufferDesc, unsigned long,
                                                            PCtxtHandle, PSecBufferDesc, unsigned long *, PTimeStamp);
typedef SECURITY_STATUS (*ACCEPT_SECURITY_CONTEXT_FN)(PCredHandle, PCtxtHandle, PSecBufferDesc, unsigned long,
                                                      unsigned long, PCtxtHandle, PSecBufferDesc, unsigned long *,
                                                      PTimeStamp);
typedef SECURITY_STATUS (*COMPLETE_AUTH_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS (*DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle);
typedef SECURITY_STATUS (*APPLY_CONTROL_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS (*QUERY_CONTEXT_ATTRIBUTES_FN_A)(PCtxtHandle, unsigned long, void *);
typedef SECURITY_STATUS (*IMPERSONATE_SECURITY_CONTEXT_FN)(PCtxtHandle);
typedef SECURITY_STATUS (*REVERT_SECURITY_CONTEXT_FN)(PCtxtHandle);
typedef SECURITY_STATUS (*MAKE_SIGNATURE_FN)(PCtxtHandle, unsigned long, PSecBufferDesc, unsigned long);
typedef SECURITY_STATUS (*VERIFY_SIGNATURE_FN)(PCtxtHandle, PSecBufferDesc, unsigned long, unsigned long *);
typedef SECURITY_STATUS (*FREE_CONTEXT_BUFFER_FN)(void *);
typedef SECURITY_STATUS (*QUERY_SECURITY_PACKAGE_INFO_FN_A)(SEC_CHAR *, PSecPkgInfoA *);
typedef SECURITY_STATUS (*ENCRYPT_MESSAGE_FN)(PCtxtHandle, unsigned long, PSecBufferDesc, unsigned long);
typedef SECURITY_STATUS (*DECRYPT_MESSAGE_FN)(PCtxtHandle, PSecBufferDesc, unsigned long, unsigned long *);
typedef SECURITY_STATUS (*EXPORT_SECURITY_CONTEXT_FN)(PCtxtHandle, unsigned long, PSecBuffer, void **);
typedef SECURITY_STATUS (*IMPORT_SECURITY_CONTEXT_FN_A)(SEC_CHAR *, PSecBuffer, void *, PCtxtHandle);
typedef SECURITY_STATUS (*QUERY_SECURITY_CONTEXT_TOKEN_FN)(PCtxtHandle, void **);

/* The function table, version 1: 28 pointer-sized slots. */
typedef struct _SecurityFunctionTableA {
    unsigned long dwVersion;
    ENUMERATE_SECURITY_PACKAGES_FN_A EnumerateSecurityPackagesA;
    QUERY_CREDENTIALS_ATTRIBUTES_FN_A QueryCredentialsAttributesA;
    ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    void *Reserved2;
    INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
    COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    APPLY_CONTROL_TOKEN_FN ApplyControlToken;
    QUERY_CONTEXT_ATTRIBUTES_FN_A QueryContextAttributesA;
    IMPERSONATE_SECURITY_CONTEXT_FN ImpersonateSecurityContext;
    REVERT_SECURITY_CONTEXT_FN RevertSecurityContext;
    MAKE_SIGNATURE_FN MakeSignature;
    VERIFY_SIGNATURE_FN VerifySignature;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    QUERY_SECURITY_PACKAGE_INFO_FN_A QuerySecurityPackageInfoA;
    ENCRYPT_MESSAGE_FN Reserved3;
    DECRYPT_MESSAGE_FN Reserved4;
    EXPORT_SECURITY_CONTEXT_FN ExportSecurityContext;
    IMPORT_SECURITY_CONTEXT_FN_A ImportSecurityContextA;
    void *AddCredentialsA;
    void *Reserved8;
    QUERY_SECURITY_CONTEXT_TOKEN_FN QuerySecurityContextToken;
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
    void *SetContextAttributesA;
} SecurityFunctionTableA, *PSecurityFunctionTableA;

#define SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION 1

#ifdef __cplusplus
}

#include <cstddef>

#define ZT_SSPI_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " has its 64-bit size")
#define ZT_SSPI_OFFSET(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field " offset")

ZT_SSPI_LAYOUT(SecHandle, 16);
ZT_SSPI_LAYOUT(TimeStamp, 8);
ZT_SSPI_LAYOUT(SecBuffer, 24);
ZT_SSPI_OFFSET(SecBuffer, pvBuffer, 16);
ZT_SSPI_LAYOUT(SecBufferDesc, 24);
ZT_SSPI_OFFSET(SecBufferDesc, pBuffers, 16);
ZT_SSPI_LAYOUT(SecPkgInfoA, 40);
ZT_SSPI_OFFSET(SecPkgInfoA, wVersion, 8);
ZT_SSPI_OFFSET(SecPkgInfoA, cbMaxToken, 16);
ZT_SSPI_OFFSET(SecPkgInfoA, Name, 24);
ZT_SSPI_LAYOUT(SecPkgContext_StreamSizes, 40);
ZT_SSPI_LAYOUT(SecPkgContext_Sizes, 32);
ZT_SSPI_LAYOUT(SecPkgContext_SessionKey, 16);
ZT_SSPI_LAYOUT(SecPkgContext_ConnectionInfo, 28);
ZT_SSPI_LAYOUT(SecPkgContext_EapKeyBlock, 192);
ZT_SSPI_LAYOUT(SecPkgContext_Bindings, 16);
ZT_SSPI_LAYOUT(SecPkgContext_NamesA, 8);
ZT_SSPI_LAYOUT(SecPkgContext_Lifespan, 16);
ZT_SSPI_LAYOUT(SecPkgContext_KeyInfoA, 40);
ZT_SSPI_OFFSET(SecPkgContext_KeyInfoA, EncryptAlgorithm, 32);
ZT_SSPI_LAYOUT(SecPkgContext_ApplicationProtocol, 264);
ZT_SSPI_OFFSET(SecPkgContext_ApplicationProtocol, ProtocolId, 9);
ZT_SSPI_LAYOUT(SecPkgContext_RemoteCredentialInfo, 32);
ZT_SSPI_OFFSET(SecPkgContext_RemoteCredentialInfo, cCertificates, 16);
ZT_SSPI_LAYOUT(SecPkgContext_IssuerListInfoEx, 16);
ZT_SSPI_LAYOUT(SecPkgContext_CipherInfo, 16 + 5 * 64 * sizeof(WCHAR) + 24);
ZT_SSPI_OFFSET(SecPkgContext_CipherInfo, dwCipherLen, 16 + 2 * 64 * sizeof(WCHAR));
ZT_SSPI_OFFSET(SecPkgContext_CipherInfo, dwKeyType, 16 + 5 * 64 * sizeof(WCHAR) + 20);
ZT_SSPI_LAYOUT(SecPkgContext_SupportedSignatures, 16);
ZT_SSPI_OFFSET(SecPkgContext_SupportedSignatures, pSignatureAndHashAlgorithms, 8);
ZT_SSPI_LAYOUT(SecPkgCred_SupportedAlgs, 16);
ZT_SSPI_LAYOUT(SecPkgCred_CipherStrengths, 8);
ZT_SSPI_LAYOUT(SecPkgCred_SupportedProtocols, 4);
ZT_SSPI_LAYOUT(SEC_CHANNEL_BINDINGS, 64);
ZT_SSPI_LAYOUT(SCHANNEL_CRED, 80);
ZT_SSPI_OFFSET(SCHANNEL_CRED, paCred, 8);
ZT_SSPI_OFFSET(SCHANNEL_CRED, hRootStore, 16);
ZT_SSPI_OFFSET(SCHANNEL_CRED, aphMappers, 32);
ZT_SSPI_OFFSET(SCHANNEL_CRED, palgSupportedAlgs, 48);
ZT_SSPI_OFFSET(SCHANNEL_CRED, grbitEnabledProtocols, 56);
ZT_SSPI_OFFSET(SCHANNEL_CRED, dwFlags, 72);
ZT_SSPI_OFFSET(SCHANNEL_CRED, dwCredFormat, 76);
ZT_SSPI_LAYOUT(SecurityFunctionTableA, 28 * 8);
ZT_SSPI_OFFSET(SecurityFunctionTableA, SetContextAttributesA, 27 * 8);

#undef ZT_SSPI_LAYOUT
#undef ZT_SSPI_OFFSET
#endif
