// CertGetCertificateChain with its stores, time-outs and lower-quality chains, the release of chain
// contexts, CertGetCRLFromStore, CertGetPublicKeyLength and CertOpenSystemStore.
#include "chain_functions.h"

#include <cstdlib>
#include <memory>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/snapshot.h>
#include <winapi/errors.h>

#include "chain/chain.h"
#include "chain_builder.h"
#include "default_providers.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/chain_context.h"
#include "zovivira/exceptions.h"
#include "zovivira/upper_layer.h"

using zt::capi::Fail;
using zt::capi::Guarded;

namespace {

constexpr char kConfig[] = "\\CRYPTOGRAPHY\\OID\\EncodingType 0\\CertDllCreateCertificateChainEngine\\Config\\";

DWORD ConfiguredTimeout(DWORD flags) {
    const bool accumulative = (flags & CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT) != 0;
    const std::string path =
        std::string(kConfig) +
        (accumulative ? "ChainRevAccumulativeUrlRetrievalTimeoutMilliseconds" : "ChainUrlRetrievalTimeoutMilliseconds");
    const DWORD fallback = accumulative ? 20000 : 15000;
    long value = 0;
    if (support_registry_get_long(path.c_str(), &value) != 0 || value < 1 || value > 65535) return fallback;
    return static_cast<DWORD>(value);
}

BOOL GetSingleCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, LPFILETIME time,
                               HCERTSTORE additional, PCERT_CHAIN_PARA para, DWORD flags, PCCERT_CHAIN_CONTEXT *out,
                               HCERTSTORE exclusion) {
    if (certificate == nullptr || para == nullptr || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const CERT_CHAIN_ENGINE_CONFIG *config = nullptr;
    if (engine != nullptr && (config = zt::capi::ChainEngineConfig(engine)) == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    CertCC cc(true, true, true);
    if (config != nullptr) {
        cc.clear_stores();
        cc.clear_crl_stores();
        if (config->hRestrictedRoot != nullptr) {
            store_handle root(config->hRestrictedRoot, true, true);
            cc.add_stores(root);
            cc.add_crl_stores(root);
        } else {
            cc.add_stores(L"Root", false);
        }
        if (config->hRestrictedOther != nullptr) {
            store_handle other(config->hRestrictedOther, true);
            cc.add_stores(other);
            cc.add_crl_stores(other);
        } else {
            cc.add_stores(L"CA", false);
            cc.add_crl_stores(L"CA", false);
        }
        if (config->hRestrictedTrust != nullptr) {
            store_handle trust(config->hRestrictedTrust, true);
            cc.add_stores(trust);
            cc.add_crl_stores(trust);
        }
        for (DWORD k = 0; k < config->cAdditionalStore; ++k) {
            store_handle store(config->rghAdditionalStore[k], true);
            cc.add_stores(store);
            cc.add_crl_stores(store);
        }
        cc.set_timeout(config->dwUrlRetrievalTimeout != 0 ? config->dwUrlRetrievalTimeout : ConfiguredTimeout(flags));
    }
    for (HCERTSTORE extra : {certificate->hCertStore, additional}) {
        if (extra == nullptr) continue;
        store_handle store(extra, true);
        cc.add_stores(store);
        cc.add_crl_stores(store);
    }
    if (time != nullptr) cc.set_date(*time);
    cc.set_flags(flags);
    cc.set_blacklist_store(exclusion);
    // A para too small to hold the requested usage asks for none.
    if (para->cbSize >= offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy)) cc.set_usage(&para->RequestedUsage);
    if (para->cbSize > offsetof(CERT_CHAIN_PARA, dwUrlRetrievalTimeout)) cc.set_timeout(para->dwUrlRetrievalTimeout);
    cc.verify_certificate(certificate);
    return cc.toCERT_CHAIN_CONTEXT(out) ? TRUE : FALSE;
}

PCCERT_CONTEXT RootOf(PCCERT_CHAIN_CONTEXT chain) {
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    return simple->rgpElement[simple->cElement - 1]->pCertContext;
}

BOOL GetChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, LPFILETIME time, HCERTSTORE additional,
              PCERT_CHAIN_PARA para, DWORD flags, PCCERT_CHAIN_CONTEXT *out) {
    ResetChainSearchBudget();
    PCCERT_CHAIN_CONTEXT first = nullptr;
    if (!GetSingleCertificateChain(engine, certificate, time, additional, para, flags, &first, nullptr)) return FALSE;
    if (!(flags & CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS)) {
        *out = first;
        return TRUE;
    }
    HCERTSTORE exclusion = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (exclusion == nullptr) {
        CertFreeCertificateChain(first);
        return FALSE;
    }
    PCCERT_CHAIN_CONTEXT current = first;
    BOOL ok = TRUE;
    for (;;) {
        if (!CertAddCertificateContextToStore(exclusion, RootOf(current), CERT_STORE_ADD_NEW, nullptr)) {
            ok = FALSE;
            break;
        }
        PCCERT_CHAIN_CONTEXT next = nullptr;
        if (!GetSingleCertificateChain(engine, certificate, time, additional, para, flags, &next, exclusion)) break;
        if (next->TrustStatus.dwErrorStatus != 0) {
            CertFreeCertificateChain(next);
            break;
        }
        auto *context = const_cast<CERT_CHAIN_CONTEXT *>(first);
        auto *grown = static_cast<PCCERT_CHAIN_CONTEXT *>(
            std::realloc(context->rgpLowerQualityChainContext,
                         (context->cLowerQualityChainContext + 1) * sizeof(PCCERT_CHAIN_CONTEXT)));
        if (grown == nullptr) {
            CertFreeCertificateChain(next);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            ok = FALSE;
            break;
        }
        context->rgpLowerQualityChainContext = grown;
        grown[context->cLowerQualityChainContext++] = next;
        current = next;
    }
    const DWORD code = GetLastError();
    CertCloseStore(exclusion, 0);
    if (!ok) {
        CertFreeCertificateChain(first);
        return Fail(code);
    }
    SetLastError(0);
    *out = first;
    return TRUE;
}

}  // namespace

void FreeChainPieces(CERT_CHAIN_CONTEXT *context) {
    for (DWORD k = 0; k < context->cLowerQualityChainContext; ++k)
        CertFreeCertificateChain(context->rgpLowerQualityChainContext[k]);
    std::free(context->rgpLowerQualityChainContext);
    context->rgpLowerQualityChainContext = nullptr;
    context->cLowerQualityChainContext = 0;
    for (DWORD c = 0; context->rgpChain != nullptr && c < context->cChain; ++c) {
        CERT_SIMPLE_CHAIN *simple = context->rgpChain[c];
        if (simple == nullptr) continue;
        for (DWORD e = 0; simple->rgpElement != nullptr && e < simple->cElement; ++e) {
            CERT_CHAIN_ELEMENT *element = simple->rgpElement[e];
            if (element == nullptr) continue;
            if (element->pCertContext != nullptr) CertFreeCertificateContext(element->pCertContext);
            if (auto *revocation = static_cast<CERT_REVOCATION_INFO *>(element->pRevocationInfo)) {
                if (CERT_REVOCATION_CRL_INFO *crl = revocation->pCrlInfo) {
                    if (crl->pBaseCrlContext != nullptr) CertFreeCRLContext(crl->pBaseCrlContext);
                    if (crl->pDeltaCrlContext != nullptr) CertFreeCRLContext(crl->pDeltaCrlContext);
                    std::free(crl);
                }
                std::free(revocation);
            }
            FreeChainUsage(element->pIssuanceUsage);
            FreeChainUsage(element->pApplicationUsage);
            std::free(element);
        }
        std::free(simple->rgpElement);
        std::free(simple);
    }
    std::free(context->rgpChain);
    context->rgpChain = nullptr;
    context->cChain = 0;
}

extern "C" {

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                             LPVOID /*pvReserved*/, PCCERT_CHAIN_CONTEXT *ppChainContext) {
    const BOOL ok = zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        // A validation opens a dozen stores and reads the settings of each: one view of the user, the
        // settings and the store folders for all of them.
        const support::OperationSnapshot snapshot;
        return GetChain(hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags, ppChainContext);
    });
    if (!ok) zt::capi::TraceError(__func__, "(failed: LastError = 0x%x)", GetLastError());
    return ok;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    Guarded(__func__, [&] {
        if (pChainContext == nullptr) return;
        switch (zt::capi::ReleaseLiveChain(pChainContext)) {
        case zt::capi::ChainRelease::NotLive:
            SetLastError(ERROR_INVALID_PARAMETER);
            return;
        case zt::capi::ChainRelease::StillReferenced:
            return;
        case zt::capi::ChainRelease::Last: {
            auto *record = zt::capi::EngineChain(pChainContext);
            FreeChainPieces(&record->context);
            record->references.~atomic();
            std::free(record);
        }
        }
    });
}

PCCRL_CONTEXT CertGetCRLFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pIssuerContext, PCCRL_CONTEXT pPrevCrlContext,
                                  DWORD *pdwFlags) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCCRL_CONTEXT {
        // Without an issuer any CRL serves: its signature then stays unchecked and the caller is told so.
        PCCRL_CONTEXT crl =
            CertFindCRLInStore(hCertStore, 0, 0, pIssuerContext != nullptr ? CRL_FIND_ISSUED_BY : CRL_FIND_ANY,
                               pIssuerContext, pPrevCrlContext);
        if (crl == nullptr || pdwFlags == nullptr) return crl;
        DWORD &flags = *pdwFlags;
        if ((flags & CERT_STORE_TIME_VALIDITY_FLAG) && CertVerifyCRLTimeValidity(nullptr, crl->pCrlInfo) == 0)
            flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
        if (flags & CERT_STORE_SIGNATURE_FLAG) {
            if (pIssuerContext == nullptr) {
                flags |= 0x20000;
            } else if (CryptVerifyCertificateSignature(0, kChainEncoding, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                                       &pIssuerContext->pCertInfo->SubjectPublicKeyInfo)) {
                flags &= ~CERT_STORE_SIGNATURE_FLAG;
            }
        }
        const bool delta =
            CertFindExtension("2.5.29.27", crl->pCrlInfo->cExtension, crl->pCrlInfo->rgExtension) != nullptr;
        if (!delta) flags &= ~CERT_STORE_BASE_CRL_FLAG;
        if (delta) flags &= ~CERT_STORE_DELTA_CRL_FLAG;
        return crl;
    });
}

DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey) {
    return zt::capi::Guarded(__func__, DWORD{0}, [&]() -> DWORD {
        if (pPublicKey == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const ALG_ID alg = CertOIDToAlgId(pPublicKey->Algorithm.pszObjId);
        HCRYPTPROV provider = 0;
        try {
            provider = Korvel::KvGetDefaultCSPThrow(alg, 0);
        } catch (...) {
            return 0;
        }
        if (provider == 0) return 0;
        DWORD length = 0;
        HCRYPTKEY key = 0;
        if (CryptImportPublicKeyInfoEx(provider, dwCertEncodingType, pPublicKey, 0, 0, nullptr, &key)) {
            DWORD size = 0;
            if (CryptGetKeyParam(key, KP_KEYLEN, nullptr, &size, 0) && size != sizeof(DWORD)) {
                SetLastError(0x80090020u);  // NTE_FAIL
            } else if (size == sizeof(DWORD)) {
                DWORD value = 0;
                if (CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE *>(&value), &size, 0)) length = value;
            }
            const DWORD code = GetLastError();
            CryptDestroyKey(key);
            SetLastError(code);
        }
        const DWORD code = GetLastError();
        CryptReleaseContext(provider, 0);
        SetLastError(code);
        return length;
    });
}

HCERTSTORE CertOpenSystemStore(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
    return Guarded(__func__, nullptr, [&]() -> HCERTSTORE { return CertOpenSystemStoreA(hProv, szSubsystemProtocol); });
}

}  // extern "C"

namespace {

// The CryptoAPI layer's own chain users reach these through its table.
const bool installed = [] {
    zt::capi::UpperLayerTable entries{};
    entries.CertGetCertificateChain = CertGetCertificateChain;
    entries.CertFreeCertificateChain = CertFreeCertificateChain;
    zt::capi::InstallUpperLayer(entries);
    return true;
}();

}  // namespace
