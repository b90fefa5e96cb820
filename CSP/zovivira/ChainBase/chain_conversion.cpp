// A built path as a CERT_CHAIN_CONTEXT: one simple chain, element 0 the certificate verified, usage lists
// and revocation information copied into blocks the context owns.
#include <cstdlib>
#include <cstring>
#include <new>

#include <support/lasterror.h>

#include "chain_builder.h"
#include "chain_functions.h"
#include "zovivira/chain_context.h"
#include "fail.h"

using zt::capi::Fail;

namespace {

struct OutOfMemory {};

template <class T>
T *Allocate() {
    void *p = std::calloc(1, sizeof(T));
    if (p == nullptr) throw OutOfMemory{};
    return static_cast<T *>(p);
}

// A list as the context reports it, even when it is empty: an empty list is "no usage", null is "any".
CTL_USAGE *CopyUsage(const std::vector<std::string> &list) {
    CTL_USAGE *usage = Allocate<CTL_USAGE>();
    usage->rgpszUsageIdentifier = new (std::nothrow) LPSTR[list.size()]();
    if (usage->rgpszUsageIdentifier == nullptr) {
        std::free(usage);
        throw OutOfMemory{};
    }
    for (const std::string &oid : list) {
        char *copy = static_cast<char *>(std::malloc(oid.size() + 1));
        if (copy == nullptr) {
            FreeChainUsage(usage);
            throw OutOfMemory{};
        }
        std::memcpy(copy, oid.c_str(), oid.size() + 1);
        usage->rgpszUsageIdentifier[usage->cUsageIdentifier++] = copy;
    }
    return usage;
}

PCRL_ENTRY EntryFor(PCCERT_CONTEXT certificate, PCCRL_CONTEXT crl) {
    PCRL_ENTRY entry = nullptr;
    if (!CertFindCertificateInCRL(certificate, crl, 0, nullptr, &entry)) return nullptr;
    return entry;
}

void FillRevocation(CERT_CHAIN_ELEMENT *element, const CertificateChainItem &item, const FILETIME &now) {
    auto *info = Allocate<CERT_REVOCATION_INFO>();
    element->pRevocationInfo = info;
    info->cbSize = sizeof(CERT_REVOCATION_INFO);
    info->dwRevocationResult = item.status.toRevocationResult();
    const CertificateCacheInfo &cache = item.cert.info();
    if (cache.crlPairs.empty()) return;
    info->fHasFreshnessTime = TRUE;
    info->dwFreshnessTime = cache.freshnessTime(now);
    auto *crl = Allocate<CERT_REVOCATION_CRL_INFO>();
    info->pCrlInfo = crl;
    crl->cbSize = sizeof(CERT_REVOCATION_CRL_INFO);
    const CRLPair *chosen = nullptr;
    CRLHandle base = cache.revokingBase;
    if (!base) {
        for (const CRLPair &pair : cache.crlPairs)
            if (chosen == nullptr || CertificateCacheInfo::next_update_less(pair, *chosen)) chosen = &pair;
        base = chosen->first;
    }
    crl->pBaseCrlContext = base->get_ctx();
    if (PCRL_ENTRY entry = EntryFor(item.cert->get(), crl->pBaseCrlContext)) crl->pCrlEntry = entry;
    if (cache.crlPairs.begin()->second) {
        const CRLHandle delta = cache.revokingBase ? cache.revokingDelta : (chosen ? chosen->second : CRLHandle());
        if (delta) {
            crl->pDeltaCrlContext = delta->get_ctx();
            if (PCRL_ENTRY entry = EntryFor(item.cert->get(), crl->pDeltaCrlContext)) {
                crl->pCrlEntry = entry;
                crl->fDeltaCrlEntry = TRUE;
            }
        }
    }
}

}  // namespace

void FreeChainUsage(CTL_USAGE *usage) {
    if (usage == nullptr) return;
    for (DWORD k = 0; k < usage->cUsageIdentifier; ++k) std::free(usage->rgpszUsageIdentifier[k]);
    delete[] usage->rgpszUsageIdentifier;
    std::free(usage);
}

bool CertCC::toCERT_CHAIN_CONTEXT(PCCERT_CHAIN_CONTEXT *out) const { return builder_->toChainContext(out); }

bool CertChainBuilder::toChainContext(PCCERT_CHAIN_CONTEXT *out) const {
    const CertChainBuilder &b = *this;
    const Chain &path = b.chain;
    if (path.items.empty()) {
        SetLastError(0x800B010Bu);  // TRUST_E_FAIL
        return false;
    }
    zt::capi::EngineChainContext *record = nullptr;
    try {
        record = static_cast<zt::capi::EngineChainContext *>(std::calloc(1, sizeof(zt::capi::EngineChainContext)));
        if (record == nullptr) throw OutOfMemory{};
        new (&record->references) std::atomic<LONG>(1);
        CERT_CHAIN_CONTEXT &context = record->context;
        context.cbSize = 48;
        context.TrustStatus.dwErrorStatus = path.status;
        bool fresh = false;
        DWORD freshness = 0;
        for (const CertificateChainItem &item : path.items) {
            if (item.cert.info().crlPairs.empty()) continue;
            fresh = true;
            freshness = std::max(freshness, item.cert.info().freshnessTime(b.now));
        }
        context.fHasRevocationFreshnessTime = fresh;
        context.dwRevocationFreshnessTime = freshness;
        context.rgpChain = static_cast<PCERT_SIMPLE_CHAIN *>(std::calloc(1, sizeof(PCERT_SIMPLE_CHAIN)));
        if (context.rgpChain == nullptr) throw OutOfMemory{};
        context.cChain = 1;
        CERT_SIMPLE_CHAIN *simple = Allocate<CERT_SIMPLE_CHAIN>();
        context.rgpChain[0] = simple;
        simple->cbSize = sizeof(CERT_SIMPLE_CHAIN);
        simple->TrustStatus.dwErrorStatus = path.status;
        simple->fHasRevocationFreshnessTime = fresh;
        simple->dwRevocationFreshnessTime = freshness;
        const size_t n = path.items.size();
        simple->rgpElement = static_cast<PCERT_CHAIN_ELEMENT *>(std::calloc(n, sizeof(PCERT_CHAIN_ELEMENT)));
        if (simple->rgpElement == nullptr) throw OutOfMemory{};
        simple->cElement = static_cast<DWORD>(n);
        const bool revocation = (b.flags & CertChainBuildFlags::REVOCATION_CHECK_MASK) != 0;
        size_t k = 0;
        for (const CertificateChainItem &item : path.items) {
            CERT_CHAIN_ELEMENT *element = Allocate<CERT_CHAIN_ELEMENT>();
            simple->rgpElement[n - 1 - k++] = element;
            element->cbSize = sizeof(CERT_CHAIN_ELEMENT);
            PCCERT_CONTEXT source = item.cert->get();
            element->pCertContext =
                CertCreateCertificateContext(kChainEncoding, source->pbCertEncoded, source->cbCertEncoded);
            if (element->pCertContext == nullptr) throw OutOfMemory{};
            element->TrustStatus.dwErrorStatus = item.status;
            if (revocation) FillRevocation(element, item, b.now);
            const CertificateItem &certificate = *item.cert;
            if (!certificate.issuanceUsage.empty()) element->pIssuanceUsage = CopyUsage(certificate.issuanceUsage);
            if (certificate.applicationUsage) element->pApplicationUsage = CopyUsage(*certificate.applicationUsage);
        }
    } catch (...) {
        if (record != nullptr) FreeChainPieces(&record->context);
        std::free(record);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    zt::capi::RegisterChain(&record->context);
    *out = &record->context;
    return true;
}
