// Cache insertion, CRL orderings and freshness, and the ranking of issuer candidates.
#include "chain_cache.h"

#include <cstring>

#include <support/supporttime.h>

template <>
CertHandle ChainCache<CertificateItem, CertificateCacheInfo>::insert(const CertificateItem &item,
                                                                     const CertificateCacheInfo &info) {
    auto found = entries_.find(EncodedLess::Key(item));
    if (found != entries_.end()) {
        // Trust is only ever granted by a later source, never withdrawn.
        if (info.trusted) found->second.trusted = true;
        return Handle(&*found);
    }
    return Handle(
        &*entries_.emplace(std::piecewise_construct, std::forward_as_tuple(item), std::forward_as_tuple(info)).first);
}

template <>
CRLHandle ChainCache<CRLItem, CRLCacheInfo>::insert(const CRLItem &item, const CRLCacheInfo &info) {
    auto found = entries_.find(EncodedLess::Key(item));
    if (found != entries_.end()) return Handle(&*found);
    CRLCacheInfo own;
    *own.signer = *info.signer;
    return Handle(
        &*entries_.emplace(std::piecewise_construct, std::forward_as_tuple(item), std::forward_as_tuple(own)).first);
}

namespace {
const CRL_INFO *Effective(const CRLPair &pair) { return (pair.second ? pair.second : pair.first)->context->pCrlInfo; }
}  // namespace

bool CertificateCacheInfo::this_update_less(const CRLPair &a, const CRLPair &b) {
    return CompareFileTime(&Effective(a)->ThisUpdate, &Effective(b)->ThisUpdate) < 0;
}

bool CertificateCacheInfo::next_update_less(const CRLPair &a, const CRLPair &b) {
    return CompareFileTime(&Effective(a)->NextUpdate, &Effective(b)->NextUpdate) < 0;
}

DWORD CertificateCacheInfo::freshnessTime(const FILETIME &t) const {
    if (crlPairs.empty()) return 0;
    const CRLPair *oldest = &*crlPairs.begin();
    for (const CRLPair &pair : crlPairs)
        if (this_update_less(pair, *oldest)) oldest = &pair;
    const FILETIME &issued = Effective(*oldest)->ThisUpdate;
    if (CompareFileTime(&t, &issued) < 0) return 0;
    auto ticks = [](const FILETIME &f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<DWORD>((ticks(t) - ticks(issued) + 5000001ull) / 10000000ull);
}

bool ThisUpdateDescendingOrder::operator()(const CRLHandle &a, const CRLHandle &b) const {
    return CompareFileTime(&a->context->pCrlInfo->ThisUpdate, &b->context->pCrlInfo->ThisUpdate) > 0;
}

CertificateChainCandidateSet::CertificateChainCandidateSet(const CACMPT_CERT_NAME &issuer, const CRYPT_DATA_BLOB *keyId,
                                                           const CRYPT_INTEGER_BLOB *serial,
                                                           const std::set<CertHandle> *excluded)
    : issuer(issuer), keyId(keyId), serial(serial), excluded(excluded) {}

CertificateChainCandidateSet CertificateChainCandidateSet::For(const CertificateItem &subject,
                                                               const std::set<CertHandle> *excluded) {
    const CRYPT_DATA_BLOB *keyId = nullptr;
    const CRYPT_INTEGER_BLOB *serial = nullptr;
    if (subject.aki) {
        if (subject.aki->KeyId.cbData != 0) keyId = &subject.aki->KeyId;
        if (subject.aki->AuthorityCertSerialNumber.cbData != 0) serial = &subject.aki->AuthorityCertSerialNumber;
    }
    return CertificateChainCandidateSet(subject.issuer, keyId, serial, excluded);
}

bool CertificateChainCandidateSet::matches(const CertificateItem &certificate) const {
    if (keyId != nullptr)
        return certificate.skiLength == keyId->cbData && certificate.skiLength != 0 &&
               std::memcmp(certificate.skiData, keyId->pbData, keyId->cbData) == 0;
    return certificate.subject == issuer;
}

int CertificateChainCandidateSet::get_level(const CertHandle &handle) const {
    const bool selfSigned = handle->is_self_signed();
    const bool trusted = handle.info().trusted;
    if (selfSigned && !trusted) return 0;
    if (excluded != nullptr && excluded->count(handle) != 0) return -1;
    const int level = (selfSigned ? 10 : 0) + (handle.info().revocationVerified ? 3 : 0);
    return is_duplicate(handle, level) ? -1 : level;
}

bool CertificateChainCandidateSet::is_duplicate(const CertHandle &handle, int level) const {
    for (const auto &[at, candidate] : candidates) {
        if (at < level) break;
        if (candidate == handle) return true;
    }
    return false;
}

void CertificateChainCandidateSet::insert(const CertHandle &handle) {
    const int level = get_level(handle);
    if (level < 0) return;
    candidates.emplace(level, handle);
}
