// Credentials records: the configuration switches of the role, the protocol, the provider, the
// extended-master-secret probe, the caller's root store and algorithm list, and the enabled suites.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <support/lasterror.h>
#include <support/memory.h>
#include <support/registry.h>
#include <winapi/alg_id.h>
#include <zovivira/capi.h>

#include "chain/chain.h"
#include "chain/policy.h"

#include "events.h"
#include "records.h"
#include "sspkv.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr char kParameters[] = "\\config\\Parameters\\";
constexpr char kRsaOid[] = "1.2.840.113549.1.1.1";
constexpr char kGost2001Oid[] = "1.2.643.2.2.19";
constexpr char kGost2012_256Oid[] = "1.2.643.7.1.1.1.1";
constexpr char kGost2012_512Oid[] = "1.2.643.7.1.1.1.2";
constexpr DWORD kDefaultSchannelFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
constexpr DWORD kKpSessionHash = 110;

// A value under \config\Parameters\, or the default when it is missing or unreadable.
long Value(const std::string &name, long fallback, bool *present = nullptr) {
    long value = 0;
    const bool found = support_registry_get_long((kParameters + name).c_str(), &value) == 0;
    if (present != nullptr) *present = found;
    return found ? value : fallback;
}

// A switch of the role: only bit 0 counts.
bool Switch(const std::string &name, long fallback) { return (Value(name, fallback) & 1) != 0; }

// The nine extension switches, client bit first.
const struct {
    const char *name;
    uint64_t bit;
} kExtensionSwitches[] = {
    {"HashMacSelect", kCredNoHashMacSelect},
    {"NPN", kCredNoNpn},
    {"ALPN", kCredNoAlpn},
    {"SigAlgs", kCredNoSigAlgs},
    {"SNI", kCredNoSni},
    {"RenegotiationInfo", kCredNoRenegotiationInfo},
    {"SessionTicket", kCredNoSessionTicket},
    {"OCSP", kCredNoOcspExtension},
    {"EMS", kCredNoEmsExtension},
};

}  // namespace

void ReadCredentialSwitches(KvSSPCredentials *credentials) {
    const bool server = credentials->IsServer();
    const std::string role = server ? "tls_server_" : "tls_client_";
    auto set = [&](bool on, uint64_t clientBit, uint64_t serverBit) {
        if (on) credentials->flags |= server ? serverBit : clientBit;
    };
    if (Switch("tls_korvel_naive_log", 0)) credentials->flags |= kCredNaiveLog;
    if (Switch("tls_split_by_messages", 0)) credentials->flags |= kCredSplitByMessages;
    credentials->sessionLimit = static_cast<uint64_t>(Value("tls_max_sessions", 64));
    for (const auto &extension : kExtensionSwitches)
        set(Switch(role + "disable_extension_" + extension.name, 0), extension.bit, extension.bit << 1);
    set(Value(role + "disable_ocsp_extensions", 0) == 0, kCredClientOcsp, kCredServerOcsp);
    set(Switch(role + "fixed_dh_allowed", 0), kCredClientFixedDh, kCredServerFixedDh);
    set(Switch(role + "disable_legacy_cipher_suites", server ? 0 : 1), kCredClientLegacyDisabled,
        kCredServerLegacyDisabled);
    set(Switch(role + "disable_revocation_check", 0), kCredClientNoRevocation, kCredServerNoRevocation);
    set(Switch(role + "disable_self_certificate_usage_validation", 0), kCredClientNoSelfUsage, kCredServerNoSelfUsage);
    if (server) {
        // Without the binding of RFC 5746 current clients refuse the server, and renegotiation would be open to
        // splicing: a missing value counts as on, an explicit 0 turns it off.
        if (Switch("tls_server_use_renegotiation_info_extension", 1))
            credentials->flags |= kCredServerUseRenegotiationInfo;
        if (Switch("tls_server_require_renegotiation_info_extension", 0))
            credentials->flags |= kCredServerRequireRenegotiationInfo;
        credentials->caNameLimit = static_cast<DWORD>(Value("tls_server_max_certificate_request_cas", 100));
    }
    bool present = false;
    set(Value(role + "disable_extended_master_secret", 0, &present) == 0, kCredClientEms, kCredServerEms);
    if (server && !present) credentials->flags |= kCredServerEmsDefault;
    set(Switch(role + "support_foreign_cipher_suites", 1), kCredClientForeign, kCredServerForeign);
    if (!server && Switch("tls_client_strict_certificate_verify", 0))
        credentials->flags |= kCredClientStrictCertificateVerify;
    set(Switch(role + "strict_sigpair_cert_check", 0), kCredClientStrictSigpairCert, kCredServerStrictSigpairCert);
    set(Switch(role + "strict_sigpair_intersection_check", 0), kCredClientStrictSigpairIntersection,
        kCredServerStrictSigpairIntersection);
}

long Kb2TlsMode() {
    static long mode = 0;
    static std::once_flag once;
    std::call_once(once, [] { mode = Value("kb2_tls_mode", 0); });
    return mode;
}

namespace {

// Whether the credential data names a certificate.
bool NamesCertificate(const SCHANNEL_CRED *data) {
    if (data == nullptr) return false;
    if (data->dwVersion == 4) return data->cCreds != 0 && data->paCred != nullptr;
    if (data->dwVersion == 3) return data->paCred != nullptr;
    if (data->dwVersion == 2) return data->hRootStore != nullptr;
    return false;
}

// Probes an older provider for the session hash of the extended master secret.
void ProbeExtendedMasterSecret(KvSSPCredentials *credentials) {
    HCRYPTKEY key = 0;
    const BYTE zero = 0;
    const CRYPT_DATA_BLOB value = {1, const_cast<BYTE *>(&zero)};
    const bool supported =
        SSPKvGenKey(credentials, CALG_TLS1_MASTER, 0, &key) &&
        SSPKvSetKeyParam(credentials, key, kKpSessionHash, reinterpret_cast<const BYTE *>(&value), 0);
    if (key != 0) SSPKvDestroyKey(credentials, key);
    if (!supported) credentials->flags &= ~(kCredClientEms | kCredServerEms);
}

// Credentials that could not be made ready are let go; the code of the step that failed stays the last error.
KvSSPCredentials *Abandon(KvSSPCredentials *credentials) {
    const DWORD saved = GetLastError();
    credentials->flags |= kCredFailed;
    KvDeleteKvSSPCredentials(credentials, TRUE);
    SetLastError(saved);
    return nullptr;
}

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG
constexpr DWORD kMachineStoreReadOnly = 0x2C000;

// Without a root store of the caller's, the machine's "ClientAuthIssuer" (when it holds a certificate), else its
// "ROOT", supplies the CA names a server asks for. Such a store only names CAs: the client's chain is still judged
// against the usual trust anchors.
void OpenIssuerStore(KvSSPCredentials *credentials) {
    if (credentials->rootStore == nullptr) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kMachineStoreReadOnly, L"ClientAuthIssuer");
        if (store != nullptr) {
            PCCERT_CONTEXT any = CertEnumCertificatesInStore(store, nullptr);
            if (any != nullptr) {
                CertFreeCertificateContext(any);
                credentials->rootStore = store;
            } else {
                CertCloseStore(store, 0);
            }
        }
        if (credentials->rootStore == nullptr)
            credentials->rootStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kMachineStoreReadOnly, L"ROOT");
    }
    if (credentials->rootStore != nullptr) ssl3_refresh_issuer_list(credentials, FALSE);
}

// The suite entry of the caller's algorithm list: the suite id with the bits 0x1E00 set.
constexpr DWORD kSuiteMark = 0x1E00;

}  // namespace

void set_enabled_ciphers(KvSSPCredentials *credentials, const char *keyOid) {
    const bool tls12 = credentials->protocol == SP_PROT_TLS1_2_SERVER || credentials->protocol == SP_PROT_TLS1_2_CLIENT;
    const bool rsa = keyOid != nullptr && std::strcmp(keyOid, kRsaOid) == 0;
    const bool gost2001 = keyOid != nullptr && std::strcmp(keyOid, kGost2001Oid) == 0;
    const bool gost2012 =
        keyOid != nullptr && (std::strcmp(keyOid, kGost2012_256Oid) == 0 || std::strcmp(keyOid, kGost2012_512Oid) == 0);
    const bool client = !credentials->IsServer();
    const DWORD version = credentials->providerVersion;
    if (rsa) credentials->flags |= kCredClientLegacyDisabled | kCredServerLegacyDisabled;
    const bool foreign = (credentials->flags & (client ? kCredClientForeign : kCredServerForeign)) != 0;
    bool namesSuites = false;
    for (DWORD i = 0; i < credentials->supportedAlgCount; ++i)
        namesSuites |= (credentials->supportedAlgs[i] & kSuiteMark) == kSuiteMark;
    auto passes = [&](DWORD id) {
        if (!namesSuites) return true;
        if (id == 0x0031 || id == 0x0032) id = 0x0081;
        for (DWORD i = 0; i < credentials->supportedAlgCount; ++i)
            if (credentials->supportedAlgs[i] == (id | kSuiteMark)) return true;
        return false;
    };
    bool gr3412Checked = false, gr3412 = false;
    BYTE count = 0;
    for (size_t index = 0; index < kCipherCount; ++index) {
        const DWORD id = g_ciphers[index].id;
        bool on = false;
        switch (id) {
        case 0xC101:
        case 0xC100:
            if (tls12 && version >= 0x500 && passes(id) && (keyOid == nullptr || gost2012)) {
                if (!gr3412Checked) {
                    gr3412 = check_gr3412_support(credentials->provider) != FALSE;
                    gr3412Checked = true;
                }
                on = gr3412;
            }
            break;
        case 0xFF85:
            on = !rsa && version >= 0x400 && passes(id) && (client || gost2001 || gost2012);
            break;
        case 0x0081:
            on = !rsa && passes(id) && (client || gost2001 || gost2012);
            break;
        case 0x0032:
        case 0x0031:
            on = (credentials->flags & kCredClientLegacyDisabled) == 0 && passes(id) && (client || gost2001) &&
                 (id == 0x0032 || Kb2TlsMode() == 0);
            break;
        default:
            on = version >= 0x500 && foreign && passes(id) && (keyOid == nullptr || rsa);
        }
        if (on) credentials->enabled[++count] = static_cast<BYTE>(index);
    }
    credentials->enabled[0] = count;
}

LONG GetCertsCountFromAuthData(const SCHANNEL_CRED *data) {
    if (data == nullptr || data->dwVersion != 4 || data->cCreds == 0 || data->paCred == nullptr) return -1;
    return static_cast<LONG>(data->cCreds);
}

PCCERT_CONTEXT GetCertFromAuthData(const SCHANNEL_CRED *data, DWORD index) {
    if (data == nullptr) return nullptr;
    if (data->dwVersion == 4)
        return data->paCred != nullptr && index < data->cCreds && data->paCred[index] != nullptr
                   ? CertDuplicateCertificateContext(data->paCred[index])
                   : nullptr;
    if (data->dwVersion == 3)
        return data->paCred != nullptr && data->paCred[0] != nullptr ? CertDuplicateCertificateContext(data->paCred[0])
                                                                     : nullptr;
    if (data->dwVersion != 2 || data->hRootStore == nullptr) return nullptr;
    struct PublicPart {
        DWORD type;
        DWORD length;
        const BYTE *encoded;
    };
    const auto *const *parts = reinterpret_cast<const PublicPart *const *>(data->hRootStore);
    if (parts[0] == nullptr || parts[0]->encoded == nullptr) return nullptr;
    PCCERT_CONTEXT created = CertCreateCertificateContext(kEncoding, parts[0]->encoded, parts[0]->length);
    if (created == nullptr) return nullptr;
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kMachineStoreReadOnly, L"MY");
    if (my == nullptr) {
        TraceError("GetCertFromAuthData", " failed to open LM/MY store!");
        CertFreeCertificateContext(created);
        return nullptr;
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_EXISTING, created, nullptr);
    CertCloseStore(my, 0);
    if (found == nullptr) return created;
    CertFreeCertificateContext(created);
    return found;
}

KvSSPCredentials *KvSSPCreateCredentials(const SCHANNEL_CRED *data, unsigned long credentialUse, DWORD index) {
    KvSSPCredentials *credentials = NewRecord<KvSSPCredentials>();
    if (credentials == nullptr) return nullptr;
    const DWORD role = static_cast<DWORD>(credentialUse & 3);
    credentials->flags = role != 0 ? uint64_t{role} : uint64_t{kCredClient};
    // Without credential data the record asks for nothing in particular: the configured protocols stand, as for
    // data whose mask is zero. A fixed TLS 1.0 mask would hold such a client to the weakest version.
    const DWORD requested = data != nullptr ? data->grbitEnabledProtocols : 0;
    ReadCredentialSwitches(credentials);

    read_supported_tls_version_list(&credentials->configuredProtocols);
    DWORD usable = credentials->configuredProtocols;
    if (requested != 0) {
        usable &= requested;
        if (usable == 0) {
            TraceError(__func__, " no configured protocol is requested!");
            SetLastError(static_cast<DWORD>(SEC_E_ALGORITHM_MISMATCH));
            FreeRecord(credentials);
            return nullptr;
        }
    }
    credentials->enabledProtocols = usable;
    credentials->protocol =
        downgrade_tls_version(usable, credentials->IsServer() ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT);
    if (credentials->protocol == 0xFFFFFFFFu) {
        TraceError(__func__, " no protocol of the role is usable!");
        SetLastError(static_cast<DWORD>(SEC_E_ALGORITHM_MISMATCH));
        FreeRecord(credentials);
        return nullptr;
    }

    credentials->certificate = GetCertFromAuthData(data, index);
    if (credentials->certificate == nullptr && NamesCertificate(data)) {
        // A certificate named but not usable must not leave credentials that quietly go without one.
        TraceError(__func__, " GetCredentialsCertificateChain fail!");
        SetLastError(static_cast<DWORD>(SEC_E_NO_CREDENTIALS));
        FreeRecord(credentials);
        return nullptr;
    }
    credentials->references = 1;
    LinkCredentials(credentials);
    credentials->credFormat = data != nullptr ? data->dwCredFormat : 0;

    if (!SSPKvAcquireProvider(credentials, credentials->IsServer() ? AT_KEYEXCHANGE : 0)) {
        TraceError(__func__, " failed to acquire provider!");
        return Abandon(credentials);
    }
    if (credentials->providerVersion < 0x500 && (credentials->flags & (kCredClientEms | kCredServerEms)) != 0)
        ProbeExtendedMasterSecret(credentials);

    if (data != nullptr && data->dwVersion == 4 && data->hRootStore != nullptr) {
        credentials->rootStore = CertDuplicateStore(data->hRootStore);
        credentials->rootStoreGiven = 1;
    }

    if (credentials->certificate != nullptr) {
        if (!GetCredentialsCertificateChain(credentials)) {
            TraceError(__func__, " GetCredentialsCertificateChain fail!");
            return Abandon(credentials);
        }
    } else if (credentials->IsServer()) {
        TraceError(__func__, " certificate required for server credentials!");
        AddToMessageLog(FALSE, kEventServerCertificateMissing, 0, 0, nullptr, nullptr);
        SetLastError(static_cast<DWORD>(SEC_E_NO_CREDENTIALS));
        return Abandon(credentials);
    }

    credentials->schannelFlags = data != nullptr && data->dwVersion > 3 ? data->dwFlags : kDefaultSchannelFlags;
    if (data != nullptr && data->dwVersion > 3 && data->cSupportedAlgs != 0 && data->palgSupportedAlgs != nullptr) {
        credentials->supportedAlgs =
            static_cast<ALG_ID *>(KvSUPAllocMemory(sizeof(ALG_ID) * static_cast<size_t>(data->cSupportedAlgs)));
        if (credentials->supportedAlgs == nullptr) {
            return Abandon(credentials);
        }
        std::memcpy(credentials->supportedAlgs, data->palgSupportedAlgs, sizeof(ALG_ID) * data->cSupportedAlgs);
        credentials->supportedAlgCount = data->cSupportedAlgs;
    }
    if (credentials->IsServer()) OpenIssuerStore(credentials);

    set_enabled_ciphers(credentials, credentials->certificate != nullptr
                                         ? credentials->certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                         : nullptr);
    AddToMessageLog(TRUE, kEventCredentialsCreated, 0, credentials->schannelFlags, nullptr, nullptr);
    return credentials;
}

namespace {

constexpr char kServerAuthUsage[] = "1.3.6.1.5.5.7.3.1";
constexpr char kClientAuthUsage[] = "1.3.6.1.5.5.7.3.2";
constexpr DWORD kTrustCodeMask = 0x800B01FFu;
constexpr DWORD kEngineConfigSize = 64;
constexpr DWORD kChainParaSize = 32;
constexpr DWORD kOfflineRevocation = 0x01000000u;

// A trust code of the CERT_E_/TRUST_E_ family: non-zero, and every bit within 0x800B01FF.
bool IsTrustCode(DWORD code) { return code != 0 && (code & ~kTrustCodeMask) == 0; }

DWORD ChainFlags(const KvSSPCredentials &credentials, BOOL noRevocation) {
    if (noRevocation) return CERT_CHAIN_CACHE_END_CERT;
    const DWORD flags = credentials.schannelFlags;
    if ((flags & SCH_CRED_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) != 0)
        return CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_CACHE_END_CERT;
    if ((flags & SCH_CRED_REVOCATION_CHECK_CHAIN) != 0)
        return CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_CACHE_END_CERT;
    if ((flags & SCH_CRED_REVOCATION_CHECK_END_CERT) != 0)
        return CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_CACHE_END_CERT;
    return CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_CACHE_END_CERT;
}

// The trust code of a chain's error status, the first that applies.
DWORD ChainStatusCode(DWORD status) {
    if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) return CERT_E_UNTRUSTEDROOT;
    if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return CERT_E_EXPIRED;
    if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) return CERT_E_CHAINING;
    if ((status & CERT_TRUST_IS_REVOKED) != 0) return CERT_E_REVOKED;
    if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return CERT_E_WRONG_USAGE;
    if ((status & (CERT_TRUST_REVOCATION_STATUS_UNKNOWN | kOfflineRevocation)) != 0) return CERT_E_REVOCATION_FAILURE;
    return CERT_E_CHAINING;
}

// The SSL policy over a built chain: 0 or the trust code it found.
DWORD CheckSslPolicy(PCCERT_CHAIN_CONTEXT chain, const KvSSPCredentials &credentials, bool client,
                     wchar_t *targetName) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = client ? AUTHTYPE_SERVER : AUTHTYPE_CLIENT;
    ssl.fdwChecks = client && (credentials.schannelFlags & SCH_CRED_NO_SERVERNAME_CHECK) != 0
                        ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID
                        : 0;
    ssl.pwszServerName = client ? targetName : nullptr;
    // A status that the chain step was told to ignore must not fail the policy's base check either.
    const DWORD policyFlags = (credentials.schannelFlags & SCH_CRED_IGNORE_NO_REVOCATION_CHECK) != 0
                                  ? CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS
                                  : 0;
    CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), policyFlags, &ssl};
    CERT_CHAIN_POLICY_STATUS status{sizeof(CERT_CHAIN_POLICY_STATUS), 0, 0, 0, nullptr};
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
        const DWORD error = GetLastError();
        TraceError("KvSSPValidateRemoteCredentials", " CertVerifyCertificateChainPolicy error 0x0x%lx.",
                   static_cast<unsigned long>(error));
        return IsTrustCode(error) ? error : TRUST_E_FAIL;
    }
    if (status.dwError == 0) {
        AddToMessageLog(FALSE, kEventCertificateValidated, 0, 0, nullptr, nullptr);
        return 0;
    }
    AddToMessageLog(FALSE, kEventCertificatePolicyStatus, 0, status.dwError, nullptr, nullptr);
    return IsTrustCode(status.dwError) ? status.dwError : CERT_E_CHAINING;
}

// The caller's root store split for a chain engine: its self-issued certificates as the roots, the others (an
// intermediate CA whose name a server asks for sits there as well) as a store the chains may draw on. The engine
// takes as roots only what the user's Root trusts, so one certificate below a root would otherwise fail the engine,
// and with it every peer.
struct SplitRootStore {
    explicit SplitRootStore(HCERTSTORE given)
        : roots(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)),
          below(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)) {
        if (roots == nullptr || below == nullptr) return;
        for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(given, nullptr); certificate != nullptr;
             certificate = CertEnumCertificatesInStore(given, certificate)) {
            CERT_INFO *info = certificate->pCertInfo;
            const bool selfIssued = CertCompareCertificateName(kEncoding, &info->Subject, &info->Issuer) != FALSE;
            CertAddCertificateContextToStore(selfIssued ? roots : below, certificate, CERT_STORE_ADD_ALWAYS, nullptr);
        }
    }
    ~SplitRootStore() {
        if (roots != nullptr) CertCloseStore(roots, 0);
        if (below != nullptr) CertCloseStore(below, 0);
    }
    SplitRootStore(const SplitRootStore &) = delete;
    SplitRootStore &operator=(const SplitRootStore &) = delete;
    HCERTSTORE roots;
    HCERTSTORE below;
};

// The peer's chain built and judged: 0 or a trust code.
DWORD ValidatePeerChain(KvSSPContext *context, BOOL noRevocation) {
    KvSSPSession *session = context->session;
    if (session == nullptr || session->credentials == nullptr) return TRUST_E_FAIL;
    const KvSSPCredentials &credentials = *session->credentials;
    const bool client = context->serverSide == 0;

    LPSTR usage = const_cast<LPSTR>(client ? kServerAuthUsage : kClientAuthUsage);
    CERT_CHAIN_PARA para{};
    para.cbSize = kChainParaSize;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;

    HCERTCHAINENGINE engine = nullptr;
    std::optional<SplitRootStore> split;
    if (credentials.rootStore != nullptr && credentials.rootStoreGiven != 0) {
        split.emplace(credentials.rootStore);
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = kEngineConfigSize;
        config.hRestrictedRoot = split->roots;
        config.cAdditionalStore = 1;
        config.rghAdditionalStore = &split->below;
        if (split->roots == nullptr || split->below == nullptr || !CertCreateCertificateChainEngine(&config, &engine)) {
            TraceError("KvSSPValidateRemoteCredentials", " CertCreateCertificateChainEngine FAILED! 0x%X",
                       GetLastError());
            return TRUST_E_FAIL;
        }
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD result = 0;
    if (!CertGetCertificateChain(engine, session->peerCertificate, nullptr, session->peerChain, &para,
                                 ChainFlags(credentials, noRevocation), nullptr, &chain)) {
        const DWORD error = GetLastError();
        TraceError("KvSSPValidateRemoteCredentials", " certificate validation FAILED! err = 0x%lx",
                   static_cast<unsigned long>(error));
        result = IsTrustCode(error) ? error : CERT_E_CHAINING;
    } else {
        DWORD status = chain->TrustStatus.dwErrorStatus;
        if ((credentials.schannelFlags & SCH_CRED_IGNORE_REVOCATION_OFFLINE) != 0) status &= ~kOfflineRevocation;
        if ((credentials.schannelFlags & SCH_CRED_IGNORE_NO_REVOCATION_CHECK) != 0)
            status &= ~CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        if (status != 0) {
            AddToMessageLog(TRUE, kEventCertificateStatus, 0, status, nullptr, nullptr);
            result = ChainStatusCode(status);
        } else {
            result = CheckSslPolicy(chain, credentials, client, session->targetName);
        }
        CertFreeCertificateChain(chain);
    }
    if (engine != nullptr) CertFreeCertificateChainEngine(engine);
    return result;
}

}  // namespace

DWORD KvSSPValidateRemoteCredentials(KvSSPContext *context, BOOL noRevocation) {
    const DWORD result = ValidatePeerChain(context, noRevocation);
    if (result == 0) return 0;
    if (context->serverSide == 0) {
        std::string target;
        if (const wchar_t *name = context->session != nullptr ? context->session->targetName : nullptr) {
            for (const wchar_t *at = name; *at != 0; ++at) target += *at < 0x80 ? static_cast<char>(*at) : '?';
        }
        AddToMessageLog(FALSE, kEventServerCertificateInvalid, 0, result, target.c_str(), nullptr);
    } else {
        AddToMessageLog(FALSE, kEventClientCertificateInvalid, 0, result, nullptr, nullptr);
    }
    return result;
}

SECURITY_STATUS MapTrustStatusToSecurityStatus(DWORD trust) {
    switch (trust) {
    case 0:
        return SEC_E_OK;
    case CERT_E_EXPIRED:
        return SEC_E_CERT_EXPIRED;
    case CERT_E_UNTRUSTEDROOT:
        return SEC_E_UNTRUSTED_ROOT;
    case CERT_E_REVOKED:
        return static_cast<SECURITY_STATUS>(CRYPT_E_REVOKED);
    case CERT_E_REVOCATION_FAILURE:
        return static_cast<SECURITY_STATUS>(CRYPT_E_NO_REVOCATION_CHECK);
    case CERT_E_CN_NO_MATCH:
        return SEC_E_WRONG_PRINCIPAL;
    case CERT_E_WRONG_USAGE:
        return SEC_E_CERT_WRONG_USAGE;
    case CERT_E_UNTRUSTEDCA:
        return SEC_E_ISSUING_CA_UNTRUSTED;
    default:
        return SEC_E_CERT_UNKNOWN;
    }
}

}  // namespace zt::ssp
