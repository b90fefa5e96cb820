// Chain-engine records and the calls of this layer that reach chain validation through the upper-layer
// table: the search for a certificate with a chain, the revocation check over chains, and the reference
// count of a chain context.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "fail.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/chain_context.h"
#include "zovivira/exceptions.h"
#include "zovivira/upper_layer.h"

using zt::capi::Fail;
using zt::capi::Guarded;

namespace zt::capi {
namespace {

constexpr DWORD kBothEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The engine's copy of a configuration. The additional stores are references of its own, so a caller
// that closes its handles while the engine lives leaves the engine's stores open.
struct EngineRecord {
    CERT_CHAIN_ENGINE_CONFIG config{};
    std::vector<HCERTSTORE> stores;
    ~EngineRecord() {
        for (HCERTSTORE store : stores) CertCloseStore(store, 0);
    }
};

std::mutex &EnginesMutex() {
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}
std::set<EngineRecord *> &LiveEngines() {
    static auto *live = new std::set<EngineRecord *>;
    return *live;
}

// The user's Root store must hold every certificate of a restricted root store.
BOOL RestrictedRootTrusted(HCERTSTORE restricted) {
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kBothEncodings, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (root == nullptr) return Fail(ERROR_INTERNAL_ERROR);
    BOOL trusted = TRUE;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(restricted, certificate)) != nullptr) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(root, kBothEncodings, 0, CERT_FIND_EXISTING, certificate, nullptr);
        if (found == nullptr) {
            CertFreeCertificateContext(certificate);
            trusted = Fail(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
            break;
        }
        CertFreeCertificateContext(found);
    }
    CertCloseStore(root, 0);
    return trusted;
}

// The chain builder has no exclusive trust: it always ends chains in the user's Root store. A caller that
// names exclusive roots or peers relies on chains ending nowhere else, so its configuration is refused
// rather than taken and silently widened.
bool AsksExclusiveTrust(const CERT_CHAIN_ENGINE_CONFIG &config) {
    auto covers = [&](size_t offset, size_t size) { return config.cbSize >= offset + size; };
    return (covers(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot), sizeof(HCERTSTORE)) &&
            config.hExclusiveRoot != nullptr) ||
           (covers(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople), sizeof(HCERTSTORE)) &&
            config.hExclusiveTrustedPeople != nullptr) ||
           (covers(offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags), sizeof(DWORD)) &&
            config.dwExclusiveFlags != 0);
}

BOOL CreateEngine(const CERT_CHAIN_ENGINE_CONFIG *config, HCERTCHAINENGINE *engine) {
    constexpr DWORD kKnownUpToStores = offsetof(CERT_CHAIN_ENGINE_CONFIG, rghAdditionalStore) + sizeof(HCERTSTORE *);
    if (config == nullptr || engine == nullptr || config->cbSize < kKnownUpToStores ||
        (config->cAdditionalStore != 0 && config->rghAdditionalStore == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    if (AsksExclusiveTrust(*config)) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    auto record = std::make_unique<EngineRecord>();
    std::memcpy(&record->config, config, std::min<size_t>(config->cbSize, sizeof record->config));
    record->config.cbSize = static_cast<DWORD>(std::min<size_t>(config->cbSize, sizeof record->config));
    record->stores.reserve(config->cAdditionalStore);
    for (DWORD i = 0; i < config->cAdditionalStore; ++i) {
        HCERTSTORE own = CertDuplicateStore(config->rghAdditionalStore[i]);
        if (own == nullptr) return FALSE;  // the record closes those it already holds
        record->stores.push_back(own);
    }
    record->config.rghAdditionalStore = record->stores.empty() ? nullptr : record->stores.data();
    if (config->hRestrictedRoot != nullptr && !RestrictedRootTrusted(config->hRestrictedRoot)) return FALSE;
    std::lock_guard lock(EnginesMutex());
    LiveEngines().insert(record.get());
    *engine = record.release();
    return TRUE;
}

void FreeEngine(HCERTCHAINENGINE engine) {
    auto *record = static_cast<EngineRecord *>(engine);
    {
        std::lock_guard lock(EnginesMutex());
        if (LiveEngines().erase(record) == 0) return;
    }
    delete record;
}

// The first element of the first simple chain, or null.
CERT_CHAIN_ELEMENT *EndElement(PCCERT_CHAIN_CONTEXT chain) {
    if (chain == nullptr || chain->cChain == 0 || chain->rgpChain == nullptr || chain->rgpChain[0] == nullptr)
        return nullptr;
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    if (simple->cElement == 0 || simple->rgpElement == nullptr) return nullptr;
    return simple->rgpElement[0];
}

// Whether a member of the caller's find parameters lies within its cbSize.
#define COVERS(para, member) \
    ((para)->cbSize >= offsetof(CERT_CHAIN_FIND_BY_ISSUER_PARA, member) + sizeof((para)->member))

bool HasUsage(PCCERT_CONTEXT certificate, LPCSTR usage) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) return false;
    std::vector<BYTE> buffer(size);
    auto *list = reinterpret_cast<CERT_ENHKEY_USAGE *>(buffer.data());
    if (!CertGetEnhancedKeyUsage(certificate, 0, list, &size)) return false;
    for (DWORD i = 0; i < list->cUsageIdentifier; ++i)
        if (std::strcmp(list->rgpszUsageIdentifier[i], usage) == 0) return true;
    return false;
}

// Whether a certificate passes the find parameters; 120 is left for the members this engine does not serve.
bool Qualifies(PCCERT_CONTEXT certificate, const CERT_CHAIN_FIND_BY_ISSUER_PARA *para) {
    if (COVERS(para, pszUsageIdentifier) && para->pszUsageIdentifier != nullptr &&
        !HasUsage(certificate, para->pszUsageIdentifier))
        return false;
    if ((COVERS(para, dwKeySpec) && para->dwKeySpec != 0) ||
        (COVERS(para, dwAcquirePrivateKeyFlags) && para->dwAcquirePrivateKeyFlags != 0)) {
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    if (COVERS(para, rgIssuer) && para->cIssuer != 0 && para->rgIssuer != nullptr) {
        bool named = false;
        for (DWORD i = 0; i < para->cIssuer && !named; ++i)
            named = CertCompareCertificateName(kBothEncodings, &certificate->pCertInfo->Issuer, &para->rgIssuer[i]);
        if (!named) return false;
    }
    if ((COVERS(para, pfnFindCallback) && para->pfnFindCallback != nullptr) ||
        (COVERS(para, pvFindArg) && para->pvFindArg != nullptr)) {
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    return true;
}

PCCERT_CHAIN_CONTEXT FindChain(HCERTSTORE store, DWORD findType, const void *findPara, PCCERT_CHAIN_CONTEXT previous) {
    const UpperLayerTable upper = UpperLayer();
    if (findPara == nullptr || store == nullptr || findType != CERT_CHAIN_FIND_BY_ISSUER)
        return Fail(ERROR_INVALID_PARAMETER);
    PCCERT_CONTEXT after = nullptr;
    if (previous != nullptr) {
        if (const CERT_CHAIN_ELEMENT *end = EndElement(previous))
            after = CertDuplicateCertificateContext(end->pCertContext);
        if (upper.CertFreeCertificateChain != nullptr) upper.CertFreeCertificateChain(previous);
    }
    if (upper.CertGetCertificateChain == nullptr) {
        CertFreeCertificateContext(after);
        return Fail(ERROR_NOT_SUPPORTED);
    }
    const auto *para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA *>(findPara);
    PCCERT_CONTEXT certificate = after;
    bool unserved = false;
    while ((certificate = CertFindCertificateInStore(store, kBothEncodings, 0, CERT_FIND_ANY, nullptr, certificate)) !=
           nullptr) {
        SetLastError(0);
        if (!Qualifies(certificate, para)) {
            unserved = unserved || GetLastError() == ERROR_CALL_NOT_IMPLEMENTED;
            continue;
        }
        CERT_CHAIN_PARA chainPara{};
        chainPara.cbSize = offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!upper.CertGetCertificateChain(nullptr, certificate, nullptr, store, &chainPara, 0, nullptr, &chain)) {
            const DWORD code = GetLastError();
            CertFreeCertificateContext(certificate);
            return Fail(code);
        }
        // The chain hands out the very context the caller's search enumerated.
        if (CERT_CHAIN_ELEMENT *end = EndElement(chain)) {
            CertFreeCertificateContext(end->pCertContext);
            end->pCertContext = certificate;
        } else {
            CertFreeCertificateContext(certificate);
        }
        return chain;
    }
    // A search that ran out because of members this engine does not serve says so rather than "not found".
    if (unserved) SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

BOOL VerifyRevocation(DWORD count, void **contexts, DWORD flags, const CERT_REVOCATION_PARA *para,
                      CERT_REVOCATION_STATUS *status) {
    if (count == 0 || contexts == nullptr || status == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    const UpperLayerTable upper = UpperLayer();
    if (upper.CertGetCertificateChain == nullptr || upper.CertFreeCertificateChain == nullptr)
        return Fail(ERROR_NOT_SUPPORTED);
    HCERTSTORE collection = nullptr;
    if (para != nullptr && para->cCertStore != 0) {
        collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, kBothEncodings, 0, 0, nullptr);
        if (collection == nullptr) return FALSE;
        for (DWORD i = 0; i < para->cCertStore; ++i) CertAddStoreToCollection(collection, para->rgCertStore[i], 0, 0);
    }
    const DWORD examined = flags == CERT_VERIFY_REV_CHAIN_FLAG ? 1 : count;
    BOOL clean = TRUE;
    for (DWORD i = 0; i < examined && clean; ++i) {
        CERT_CHAIN_PARA chainPara{};
        chainPara.cbSize = offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!upper.CertGetCertificateChain(nullptr, static_cast<PCCERT_CONTEXT>(contexts[i]), nullptr, collection,
                                           &chainPara, CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr, &chain)) {
            status->dwIndex = i;
            status->dwError = GetLastError();
            clean = FALSE;
            break;
        }
        const DWORD trust = chain->TrustStatus.dwErrorStatus;
        upper.CertFreeCertificateChain(chain);
        if (trust != 0) {
            status->dwIndex = i;
            status->dwError = trust;
            clean = Fail(trust);
        }
    }
    if (collection != nullptr) {
        const DWORD code = GetLastError();
        CertCloseStore(collection, 0);
        SetLastError(code);
    }
    return clean;
}

std::mutex &ChainsMutex() {
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}
std::set<const void *> &LiveChains() {
    static auto *live = new std::set<const void *>;
    return *live;
}

}  // namespace

void RegisterChain(PCCERT_CHAIN_CONTEXT chain) {
    std::lock_guard lock(ChainsMutex());
    LiveChains().insert(chain);
}

bool ReferenceLiveChain(PCCERT_CHAIN_CONTEXT chain) {
    std::lock_guard lock(ChainsMutex());
    if (chain == nullptr || LiveChains().count(chain) == 0) return false;
    EngineChain(chain)->references.fetch_add(1);
    return true;
}

ChainRelease ReleaseLiveChain(PCCERT_CHAIN_CONTEXT chain) {
    std::lock_guard lock(ChainsMutex());
    if (chain == nullptr || LiveChains().count(chain) == 0) return ChainRelease::NotLive;
    if (EngineChain(chain)->references.fetch_sub(1) > 1) return ChainRelease::StillReferenced;
    LiveChains().erase(chain);
    return ChainRelease::Last;
}

const CERT_CHAIN_ENGINE_CONFIG *ChainEngineConfig(HCERTCHAINENGINE engine) {
    auto *record = static_cast<EngineRecord *>(engine);
    std::lock_guard lock(EnginesMutex());
    return LiveEngines().count(record) != 0 ? &record->config : nullptr;
}

}  // namespace zt::capi

extern "C" {

BOOL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig, HCERTCHAINENGINE *phChainEngine) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL { return zt::capi::CreateEngine(pConfig, phChainEngine); });
}

void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
    zt::capi::Guarded(__func__, [&] { zt::capi::FreeEngine(hChainEngine); });
}

PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    return Guarded(__func__, nullptr, [&]() -> PCCERT_CHAIN_CONTEXT {
        if (!zt::capi::ReferenceLiveChain(pChainContext)) return Fail(ERROR_INVALID_PARAMETER);
        return pChainContext;
    });
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/, DWORD /*dwFindFlags*/,
                                          DWORD dwFindType, const void *pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCCERT_CHAIN_CONTEXT {
        return zt::capi::FindChain(hCertStore, dwFindType, pvFindPara, pPrevChainContext);
    });
}

BOOL CertVerifyRevocation(DWORD /*dwEncodingType*/, DWORD /*dwRevType*/, DWORD cContext, PVOID rgpvContext[],
                          DWORD dwFlags, PCERT_REVOCATION_PARA pRevPara, PCERT_REVOCATION_STATUS pRevStatus) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return zt::capi::VerifyRevocation(cContext, rgpvContext, dwFlags, pRevPara, pRevStatus);
    });
}

}  // extern "C"
