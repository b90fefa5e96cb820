// The package's three records and their lifetimes: credentials (KvSSPCredentials), the per-connection
// security context (KvSSPContext) and the TLS session (KvSSPSession), tied by reference counts; the session
// cache of each credentials record; and the registries of live handles, checked before a handle is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <shared_mutex>

#include <support/memory.h>

#include <winapi/sspi.h>

#include "ciphers.h"

struct _CERT_CHAIN_CONTEXT;

namespace zt::ssp {

struct KvSSPSession;

// Flag bits of a credentials record.
enum : uint64_t {
    kCredServer = 0x1,
    kCredClient = 0x2,
    kCredFailed = 0x4,
    kCredClientFixedDh = 0x8,
    kCredServerFixedDh = 0x10,
    kCredClientLegacyDisabled = 0x20,
    kCredServerLegacyDisabled = 0x40,
    kCredClientOcsp = 0x80,
    kCredServerOcsp = 0x100,
    kCredClientNoRevocation = 0x200,
    kCredServerNoRevocation = 0x400,
    kCredClientNoSelfUsage = 0x800,
    kCredServerNoSelfUsage = 0x1000,
    kCredServerUseRenegotiationInfo = 0x4000,
    kCredServerRequireRenegotiationInfo = 0x8000,
    kCredSplitByMessages = 0x10000,
    kCredClientStrictCertificateVerify = 0x20000,
    kCredClientEms = 0x40000,
    kCredServerEms = 0x80000,
    kCredServerEmsDefault = 0x100000,
    kCredClientForeign = 0x200000,
    kCredServerForeign = 0x400000,
    kCredClientStrictSigpairCert = 0x800000,
    kCredServerStrictSigpairCert = 0x1000000,
    kCredClientStrictSigpairIntersection = 0x2000000,
    kCredServerStrictSigpairIntersection = 0x4000000,
    kCredNaiveLog = 0x8000000,
    // The extension switches: client bit, server bit one above it.
    kCredNoHashMacSelect = 1ull << 28,
    kCredNoNpn = 1ull << 30,
    kCredNoAlpn = 1ull << 32,
    kCredNoSigAlgs = 1ull << 34,
    kCredNoSni = 1ull << 36,
    kCredNoRenegotiationInfo = 1ull << 38,
    kCredNoSessionTicket = 1ull << 40,
    kCredNoOcspExtension = 1ull << 42,
    kCredNoEmsExtension = 1ull << 44,
};

struct KvSSPCredentials {
    uint64_t flags = 0;
    DWORD schannelFlags = 0;
    DWORD caNameLimit = 0;
    uint64_t sessionLimit = 0;
    PCCERT_CONTEXT certificate = nullptr;
    HCERTSTORE rootStore = nullptr;
    HCRYPTPROV provider = 0;
    DWORD providerRelease = 0;
    DWORD keySpec = 0;
    DWORD providerVersion = 0;
    std::atomic<LONG> references{0};
    KvSSPSession *cacheHead = nullptr;  // newest
    KvSSPSession *cacheTail = nullptr;  // oldest
    uint64_t cacheCount = 0;
    DWORD issuerCount = 0;
    CRYPT_DATA_BLOB *issuers = nullptr;
    KvSSPCredentials *listPrevious = nullptr;
    KvSSPCredentials *listNext = nullptr;
    DWORD supportedAlgCount = 0;
    ALG_ID *supportedAlgs = nullptr;
    HCRYPTPROV keyProvider = 0;
    DWORD keyProviderRelease = 0;
    DWORD credFormat = 0;
    std::shared_mutex cacheLock;
    DWORD configuredProtocols = 0;
    DWORD enabledProtocols = 0;  // the configured ones the caller asked for
    DWORD protocol = 0;
    BYTE enabled[kCipherCount + 1] = {};  // a suite list
    KvSSPCredentials *chainHead = nullptr;
    KvSSPCredentials *chainNext = nullptr;
    const _CERT_CHAIN_CONTEXT *ownChain = nullptr;  // the certificate's chain, sent in Certificate
    DWORD rootStoreGiven = 0;  // the root store is the caller's (it restricts the trust anchors)
    std::atomic<DWORD> issuersBuilt{0};
    std::shared_mutex issuerLock;  // guards the issuer-name list

    bool IsServer() const { return (flags & kCredServer) != 0; }
};

// A channel binding record made by the key schedule.
struct ChannelBinding {
    DWORD length = 0;
    BYTE *data = nullptr;
};

struct KvSSPSession {
    PCCERT_CONTEXT peerCertificate = nullptr;
    ChannelBinding serverEndPoint;
    ChannelBinding tlsUnique;
    HCERTSTORE peerChain = nullptr;
    BYTE randoms[64] = {};
    HCRYPTKEY premasterSecret = 0;
    HCRYPTKEY masterSecret = 0;
    BYTE sessionIdLength = 0;
    BYTE sessionId[32] = {};
    wchar_t *targetName = nullptr;
    DWORD clientSession = 0;
    std::atomic<LONG> references{0};
    DWORD cached = 0;
    KvSSPSession *next = nullptr;  // toward older sessions
    KvSSPSession *previous = nullptr;
    int64_t insertedAt = 0;
    int64_t lifetime = 0;
    KvSSPCredentials *credentials = nullptr;
    DWORD issuerCount = 0;
    CRYPT_DATA_BLOB *issuers = nullptr;
    std::shared_mutex keyLock;
    DWORD protocol = 0;
    DWORD offeredVersion = 0;
    ALG_ID signatureAlgorithm = 0;
    ALG_ID exchangeAlgorithm = 0;
    const CipherSuite *suite = nullptr;
    BYTE sigpairs = 0;
    DWORD peerValidated = 0;  // the peer's certificate was validated and its key proven
    BYTE sessionHashLength = 0;  // the extended master secret's handshake hash, kept to export the session
    BYTE sessionHash[64] = {};
};

// One direction's record buffer of one content type.
struct RecordBuffer {
    BYTE contentType = 0;
    BYTE *data = nullptr;
    DWORD length = 0;
};

enum : BYTE { kControlClosed = 0x2, kControlShutdown = 0x1 };

// Handshake flags of a context: what the handshake learnt and which extensions are in use.
enum : DWORD {
    kHsClientAuth = 0x2,
    kHsStaticKey = 0x10,
    kHsCertificateVerify = 0x10,  // the server's reading of the same bit: CertificateVerify is due
    kHsHashMacSent = 0x400,
    kHsHashMacMatch = 0x800,
    kHsLogged = 0x40,
    kHsServerName = 0x80,
    kHsRenegotiationInfo = 0x100,
    kHsSessionTicket = 0x200,
    kHsNpn = 0x1000,
    kHsAlpn = 0x2000,
    kHsStatusRequest = 0x4000,
    kHsSignatureAlgorithms = 0x8000,
    kHsExtendedMasterSecret = 0x10000,
    kHsResumed = 0x20000,
    kHsLegacySuite = 0x40000,
    kHsPeerStaticKey = 0x80000,  // the server's mark: the client's certificate key took part in the exchange
    kHsExtensionMask = 0x17380,
};

struct KvSSPContext {
    DWORD serverSide = 0;
    DWORD splitRecords = 0;
    DWORD resumed = 0;
    DWORD clientAuthentication = 0;
    DWORD useSuppliedCredentials = 0;
    DWORD manualValidation = 0;
    DWORD renegotiating = 0;
    DWORD imported = 0;  // rebuilt from an exported blob: its credentials have no handle of the application's
    DWORD madeCredentials = 0;  // the import made its credentials, whose cache no handle's release empties
    KvSSPSession *session = nullptr;
    KvSSPCredentials *writeCredentials = nullptr;
    KvSSPCredentials *readCredentials = nullptr;
    KvSSPCredentials *otherCredentials = nullptr;
    DWORD state = 0;
    RecordBuffer outgoing[3];
    RecordBuffer incoming[3];
    FILETIME created = {};
    BYTE *alpn = nullptr;
    DWORD alpnLength = 0;
    BYTE *npn = nullptr;
    DWORD npnLength = 0;
    BYTE *selectedAlpn = nullptr;
    BYTE *selectedNpn = nullptr;
    std::atomic<SecBuffer *> outputToken{nullptr};
    DWORD outputCapacity = 0;
    SECURITY_STATUS lastStatus = 0;
    SECURITY_STATUS deferredStatus = 0;  // the handshake's status while its output waits for a larger buffer
    BYTE control = 0;
    BYTE *messageLog = nullptr;
    DWORD messageLogLength = 0;
    DWORD messageLogCapacity = 0;
    DWORD messageLogBefore = 0;  // the length before the last message
    DWORD handshakeFlags = 0;
    BYTE clientRandom[32] = {};
    BYTE serverRandom[32] = {};
    BYTE ownVerifyLength = 0;
    BYTE peerVerifyLength = 0;
    BYTE ownVerify[64] = {};
    BYTE peerVerify[64] = {};
    BYTE readSequence[8] = {};
    BYTE writeSequence[8] = {};
    DWORD recordVersion = 0;
    const CipherSuite *readSuite = nullptr;
    const CipherSuite *writeSuite = nullptr;
    BYTE selectedAlpnLength = 0;
    BYTE selectedNpnLength = 0;
    // Keys of the record layer, destroyed with the context.
    HCRYPTHASH keyBlockHash = 0;
    HCRYPTKEY readKey = 0, readMacKey = 0, writeKey = 0, writeMacKey = 0;
    HCRYPTKEY aeadKeys[4] = {};
    HCRYPTKEY keyTree[8] = {};
    HCRYPTHASH readMac = 0, writeMac = 0;
};

// Records come from the package allocator.
template <class T>
T *NewRecord() {
    void *memory = KvSUPAllocZeroMemory(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T;
}
template <class T>
void FreeRecord(T *record) {
    if (record == nullptr) return;
    record->~T();
    KvSUPFreeMemory(record);
}

// Credentials (creation reads the configuration; the caller's SCHANNEL_CRED-style data may be null).
KvSSPCredentials *KvSSPCreateCredentials(const SCHANNEL_CRED *data, unsigned long credentialUse, DWORD index);
// The role's switches of the configuration, in their order, into the flags and limits of the record.
void ReadCredentialSwitches(KvSSPCredentials *credentials);
LONG GetCertsCountFromAuthData(const SCHANNEL_CRED *data);
// A new reference to the certificate of the credential data (version 4: paCred[index]; 3: the first entry;
// 2: the first public-part record, taken from the local machine's "MY" when found there), or null.
PCCERT_CONTEXT GetCertFromAuthData(const SCHANNEL_CRED *data, DWORD index);
// The own certificate's key usage and chain; TRUE without a certificate.
BOOL GetCredentialsCertificateChain(KvSSPCredentials *credentials);
// Whether a certificate fits one of CertificateRequest's certificate types (TRUE without a certificate).
BOOL check_cert_matches_types(PCCERT_CONTEXT certificate, const BYTE *types, DWORD count);
// Whether the pair of the certificate's public key (and, strict, of its signature) is in the pair set; TRUE
// without a certificate.
BOOL check_cert_has_enabled_sigpairs(PCCERT_CONTEXT certificate, BYTE pairs, BOOL strict);
// The signature algorithm, hash (by public-key OID only, else 0), signature length and whether the pair is in the
// set, for a public-key or signature OID; FALSE for an unknown OID.
BOOL get_hash_and_sign_algs_from_cert(const char *oid, BYTE pairs, DWORD protocol, ALG_ID *signature, ALG_ID *hash,
                                      DWORD *signatureLength, BOOL *enabled);
// The CA names a server asks its clients for, built once from the issuer store; locked: the caller holds
// issuerLock for reading.
void ssl3_refresh_issuer_list(KvSSPCredentials *credentials, BOOL locked);
// Makes another record of the acquisition the session's (the group's member chosen for a ClientHello).
void KvSSPChangeSessionCredentials(KvSSPContext *context, KvSSPCredentials *credentials);
DWORD KvSSPValidateRemoteCredentials(KvSSPContext *context, BOOL noRevocation);
SECURITY_STATUS MapTrustStatusToSecurityStatus(DWORD trust);
// `\config\Parameters\kb2_tls_mode`, read once per process (0 when missing).
long Kb2TlsMode();
// The suites a record enables, from its protocol, the certificate's key OID (or null) and the provider.
void set_enabled_ciphers(KvSSPCredentials *credentials, const char *keyOid);

// Sessions and the cache.
KvSSPSession *KvSSPCreateSession(KvSSPCredentials *credentials, const wchar_t *targetName, DWORD suiteId,
                                 DWORD protocol, DWORD clientSession, DWORD offeredVersion);
KvSSPSession *KvSSPLookupSession(KvSSPCredentials *credentials, const void *key, DWORD keyLength, BOOL shared);
void KvSSPInsertSession(KvSSPSession *session);
void KvSSPExtractCachedSession(KvSSPSession *session);
void KvSSPExtractCachedSessionNoLock(KvSSPSession *session);
SECURITY_STATUS KvSSPRestartSession(KvSSPContext *context);
SECURITY_STATUS KvDeleteKvSSPSession(KvSSPSession *session);
SECURITY_STATUS KvDeleteKvSSPCredentials(KvSSPCredentials *credentials, BOOL direct);
SECURITY_STATUS KvDeleteKvSSPContext(KvSSPContext *context);
// The seconds the cache counts in (the tests set their own clock; null gives the real one back).
int64_t SessionClock();
void SetSessionClock(int64_t (*clock)());

// The process-wide list of live credentials records.
extern std::shared_mutex KvSecHandleTableLock;
void LinkCredentials(KvSSPCredentials *credentials);
void UnlinkCredentials(KvSSPCredentials *credentials);

// The first credentials whose certificate has the SHA-1 thumbprint, with a reference the caller releases
// (KvDeleteKvSSPCredentials); null when none has it.
KvSSPCredentials *KvSSPFindCredentialsBySHA1(const BYTE *thumbprint, DWORD length);

// Registries of the handles handed out: a handle is read only while its record is registered.
void RegisterCredentialsHandle(KvSSPCredentials *credentials);
bool UnregisterCredentialsHandle(KvSSPCredentials *credentials);
// The record of a usable, registered credentials handle with a new reference, or null.
KvSSPCredentials *ReferenceCredentialsHandle(const CredHandle *handle);
void RegisterContextHandle(KvSSPContext *context);
bool UnregisterContextHandle(KvSSPContext *context);
// The context of a usable, registered context handle, or null.
KvSSPContext *ContextOfHandle(const CtxtHandle *handle);
// A pointer that is not null, 8-byte aligned, and whose dwUpper is neither 0 nor -1.
bool UsableHandle(const SecHandle *handle);

}  // namespace zt::ssp
