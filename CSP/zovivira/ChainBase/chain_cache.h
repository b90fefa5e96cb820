// The builder's caches of certificates and CRLs with what it learned about each, the handles into them,
// the orderings of CRL sets and the ranked set of possible issuers of one certificate.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "cert_items.h"

// A handle to one cache entry, compared by the entry's identity.
template <class K, class V>
class KeyPairPtr {
public:
    using Entry = std::pair<const K, V>;
    KeyPairPtr(Entry *entry = nullptr) : entry_(entry) {}
    const K &item() const { return entry_->first; }
    V &info() const { return entry_->second; }
    const K *operator->() const { return &entry_->first; }
    const K &operator*() const { return entry_->first; }
    explicit operator bool() const { return entry_ != nullptr; }
    bool operator<(const KeyPairPtr &other) const { return std::less<Entry *>()(entry_, other.entry_); }
    bool operator==(const KeyPairPtr &other) const { return entry_ == other.entry_; }

private:
    Entry *entry_;
};

struct CRLCacheInfo;
struct CertificateCacheInfo;
using CertHandle = KeyPairPtr<CertificateItem, CertificateCacheInfo>;
using CRLHandle = KeyPairPtr<CRLItem, CRLCacheInfo>;
using CRLPair = std::pair<CRLHandle, CRLHandle>;

struct CRLCacheInfo {
    // The certificate that CRL verification found to have signed the CRL, in a cell of its own.
    std::shared_ptr<std::optional<CertHandle>> signer = std::make_shared<std::optional<CertHandle>>();
};

struct CertificateCacheInfo {
    bool trusted = false;
    bool revocationVerified = false;
    std::set<CRLHandle> crls;
    std::set<CertHandle> issuers;
    std::set<CRLPair> crlPairs;
    CRLHandle revokingBase;
    CRLHandle revokingDelta;

    // Age in seconds (rounded) at t of the oldest revocation information used; 0 without any.
    DWORD freshnessTime(const FILETIME &t) const;
    static bool this_update_less(const CRLPair &a, const CRLPair &b);
    static bool next_update_less(const CRLPair &a, const CRLPair &b);
};

// Items ordered by the length of their encoding, then by its bytes.
struct EncodedLess {
    using is_transparent = void;
    static std::pair<DWORD, const BYTE *> Key(const CertificateItem &c) {
        return {c.context->cbCertEncoded, c.context->pbCertEncoded};
    }
    static std::pair<DWORD, const BYTE *> Key(const CRLItem &c) {
        return {c.context->cbCrlEncoded, c.context->pbCrlEncoded};
    }
    static std::pair<DWORD, const BYTE *> Key(std::pair<DWORD, const BYTE *> k) { return k; }
    template <class A, class B>
    bool operator()(const A &a, const B &b) const {
        const auto x = Key(a), y = Key(b);
        if (x.first != y.first) return x.first < y.first;
        return std::memcmp(x.second, y.second, x.first) < 0;
    }
};

template <class K, class V>
class ChainCache {
public:
    using Handle = KeyPairPtr<K, V>;
    // A copy of the item and information enters unless an entry of the same encoding exists.
    Handle insert(const K &item, const V &info);
    const std::map<K, V, EncodedLess> &entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    template <class Each>
    void for_each(Each &&each) {
        for (auto &entry : entries_) each(Handle(&entry));
    }

private:
    std::map<K, V, EncodedLess> entries_;
};

// Delta CRL sets: the latest thisUpdate first; equal thisUpdates are one.
struct ThisUpdateDescendingOrder {
    bool operator()(const CRLHandle &a, const CRLHandle &b) const;
};

class CertificateChainCandidateSet {
public:
    CertificateChainCandidateSet(const CACMPT_CERT_NAME &issuer, const CRYPT_DATA_BLOB *keyId,
                                 const CRYPT_INTEGER_BLOB *serial, const std::set<CertHandle> *excluded);
    // The criteria of a certificate's issuer (from its name and authority key identifier).
    static CertificateChainCandidateSet For(const CertificateItem &subject, const std::set<CertHandle> *excluded);

    void insert(const CertHandle &handle);
    int get_level(const CertHandle &handle) const;
    bool is_duplicate(const CertHandle &handle, int level) const;
    // Whether a certificate matches by subject key identifier or (without one) by normalized subject.
    bool matches(const CertificateItem &certificate) const;

    const CACMPT_CERT_NAME &issuer;
    const CRYPT_DATA_BLOB *keyId;
    const CRYPT_INTEGER_BLOB *serial;
    const std::set<CertHandle> *excluded;
    std::multimap<int, CertHandle, std::greater<int>> candidates;
};
