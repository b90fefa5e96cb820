// The chain builder: paths as lists of cached certificates, the depth-first search for an issuer path,
// its validation and the front object through which the chain functions drive one verification.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain_cache.h"
#include "chain_limits.h"
#include "trust_status.h"
#include "zovivira/store_helpers.h"

struct CertificateChainItem {
    explicit CertificateChainItem(const CertHandle &cert) : cert(cert) {}
    CertificateChainItem(const CertificateChainItem &other) = default;
    // The item keeps its own certificate.
    CertificateChainItem &operator=(const CertificateChainItem &other) {
        reason = other.reason;
        status = other.status;
        return *this;
    }
    std::wstring toString(const std::string &prefix) const;

    CertHandle cert;
    DWORD reason = 0;
    TrustStatus status;
};

struct Chain {
    using Items = std::list<CertificateChainItem>;
    Chain() = default;
    Chain(Items::const_iterator from, Items::const_iterator to) : items(from, to) {}
    Chain(const Chain &other) = default;
    Chain &operator=(const Chain &other) {
        Chain copy(other);
        swap(copy);
        return *this;
    }
    void swap(Chain &other) {
        items.swap(other.items);
        std::swap(status, other.status);
        std::swap(reason, other.reason);
    }
    std::wstring toString(const std::string &prefix) const;

    Items items;  // front: the root side; back: the certificate verified
    TrustStatus status;
    DWORD reason = 0;
};

struct CertChainBuildFlags {
    static constexpr DWORD CACHE_ONLY_URL_RETRIEVAL = 0x4;
    static constexpr DWORD DISABLE_PASS1_QUALITY_FILTERING = 0x40;
    static constexpr DWORD REVOCATION_ACCUMULATIVE_TIMEOUT = 0x08000000;
    static constexpr DWORD REVOCATION_CHECK_END_CERT = 0x10000000;
    static constexpr DWORD REVOCATION_CHECK_CHAIN = 0x20000000;
    static constexpr DWORD REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
    static constexpr DWORD REVOCATION_CHECK_MASK = 0x70000000;
    static constexpr DWORD REVOCATION_CHECK_CACHE_ONLY = 0x80000000;
};

struct Policy_leaf {
    std::string valid_policy = "2.5.29.32.0";
    std::string expected_policy = "2.5.29.32.0";
    int num_child = 0;
    int parent_i = 0;
    int parent_j = 0;
};
using PolicyTree = std::map<int, std::map<int, Policy_leaf>>;
void clear_tree(PolicyTree &tree);

// What one verification (the top builder and every nested one) shares: the issuer URLs already requested
// over the network, the number of network downloads of issuers, and the CRL time budget spent.
struct VerificationLedger {
    std::set<std::string> requestedIssuerUrls;
    unsigned issuerDownloads = 0;
    uint64_t elapsed_ms = 0;
};

// Complete CRLs, and delta CRLs by key identifier and raw issuing distribution point, newest first.
using BaseCrlSet = std::set<CRLHandle>;
using DeltaCrlSet = std::set<CRLHandle, ThisUpdateDescendingOrder>;
using DeltaCrlMap = std::map<CACMPT_BLOB, std::map<CACMPT_BLOB, DeltaCrlSet>>;
using UrlList = std::set<std::string>;

// Revocation results besides a reason code.
constexpr DWORD kNotRevoked = 0xFFFF;
constexpr DWORD kRevocationUndetermined = 0xFFFE;

UrlList dpList_as_strset(const CRL_DIST_POINTS_INFO *list);
void dpName_as_strset(const CRL_DIST_POINT_NAME &name, UrlList &urls);

// A delta CRL that must not serve a base of number `base` at `time`.
struct DeltaCrlExcludePred {
    int32_t base;
    FILETIME time;
    bool operator()(const CRLHandle &delta) const;
};

// The one retrieval of certificates by URL the builder makes; tests put their own in place.
using ChainRetrieveFunction = BOOL (*)(LPCSTR url, LPCSTR objectOid, DWORD flags, DWORD timeout, void **object);
ChainRetrieveFunction SetChainRetrieveFunction(ChainRetrieveFunction function);

// Candidate examinations of the current CertGetCertificateChain call (test hook).
unsigned ChainSearchExaminations();

struct OcspVerdict;
namespace Korvel {
class CBlobList;
namespace PKI::OCSP {
class CCertID;
}
}  // namespace Korvel

class CertChainBuilder {
public:
    CertChainBuilder();
    CertChainBuilder(const CertChainBuilder &parent);
    CertChainBuilder &operator=(const CertChainBuilder &) = delete;
    ~CertChainBuilder();

    void set_usage(const CERT_USAGE_MATCH *u) { usage = u; }
    void add_cert(const CertificateItem &item);
    void add_trust(const CertificateItem &item);
    void add_exclude_from_crl_verification(const CertificateItem &item);
    void add_crl(PCCRL_CONTEXT crl);
    void add_store(const store_handle &store) { stores.emplace(store); }
    void add_crl_store(const store_handle &store) { crl_stores.emplace(store); }
    bool is_blacklisted(PCCERT_CONTEXT context);

    bool verify_certificate(PCCERT_CONTEXT context);
    bool verify_certificate_prt(const CertHandle &handle);
    bool verify_step();
    bool verify_step_check(CertificateChainCandidateSet &set);
    // Offers a failed path to `backup`: the certificate at `position` gains `status`, and the path carries it
    // beside `alsoOnPath`, the statuses its walk found earlier without ending there.
    void backup_chain_item(TrustStatus status, Chain::Items::iterator position, DWORD reason = 0, DWORD alsoOnPath = 0);
    void backup_chain(TrustStatus status, Chain::Items::iterator position);
    void restore_chain();
    void find_cert_all(CertificateChainCandidateSet &set);
    void add_cert_from_cache(CertificateChainCandidateSet &set);
    void add_cert_from_msg(CertificateChainCandidateSet &set);
    void add_cert_from_store(CertificateChainCandidateSet &set);
    void download_certs_authInfo(const CERT_AUTHORITY_INFO_ACCESS *access, CertificateChainCandidateSet &set, DWORD r);
    void download_cert(const CERT_ALT_NAME_ENTRY &location, CertificateChainCandidateSet &set, DWORD r);
    void insert_downloaded_certs(HCERTSTORE store, CertificateChainCandidateSet &set);
    bool find_issuer(const CertHandle &subject, CERT_PUBLIC_KEY_INFO &key);
    bool verify_build_chain();
    bool verify_crl(PCCRL_CONTEXT crl);
    bool verify_crl_prt(const CRLHandle &crl);
    DWORD Verify_Certificate_InCrl(const CertHandle &handle);
    DWORD verify_certificate_revocation(const CertificateItem &item, CertificateCacheInfo &info);
    // What the revocation step found: a revoked certificate ends the walk (and is offered to `backup` here),
    // an undecided one does not, so that the path's other checks still run and stand beside it.
    enum class Revocation { Passed, Undecided, Revoked };
    Revocation Verify_Certificate_Revocation_With_Mask(Chain::Items::iterator element, Chain::Items::iterator issuer,
                                                       DWORD alsoOnPath);
    bool Need_Check_Crl(Chain::Items::iterator element);
    bool Detect_Cycle(Chain::Items::iterator element);
    DWORD Verify_Revocation(Chain::Items::iterator element, Chain::Items::iterator issuer);
    // OCSP for the certificate under its issuer: the stapled response first, then the responders of its
    // authorityInfoAccess; 0xFFFE when none decides.
    DWORD Verify_Certificate_ByOcsp(const CertHandle &cert, const CertHandle &issuer);
    void trace_ocsp(const OcspVerdict &verdict) const;
    // Whether a responder other than the issuer may answer for the certificate of `id`: a nested builder makes
    // its path (the response's certificates as extra candidates), which must pass through the issuer next, and
    // the OCSP signing policy must let it sign for `id`. Its own revocation is checked unless it carries
    // id-pkix-ocsp-nocheck.
    bool Verify_Ocsp_Responder(PCCERT_CONTEXT responder, PCCERT_CONTEXT issuer, const Korvel::CBlobList &extra,
                               const Korvel::PKI::OCSP::CCertID &id);
    void set_crl_valid(const CertHandle &cert, const std::set<CRLHandle> &crls);

    // CRL search, download and the CRL algorithm.
    void find_crl(const CertHandle &cert, BaseCrlSet &bases, DeltaCrlMap &deltas);
    void download_crl_all(const CertHandle &cert, BaseCrlSet &bases, DeltaCrlMap &deltas, DWORD r);
    void download_crl_from_dp_list(const UrlList &urls, PCCRL_CONTEXT *out, DWORD r);
    void update_timeout(const FILETIME &start);
    void file_crl(const CRLHandle &crl, BaseCrlSet &bases, DeltaCrlMap &deltas);
    DWORD Verify_Certificate_InCrlLoop(const CertHandle &cert, const CERT_PUBLIC_KEY_INFO &key, BaseCrlSet &bases,
                                       DeltaCrlMap &deltas, DWORD r);
    DWORD Verify_Certificate_InCrlInAllDP(const CertHandle &cert, const CRLHandle &base, const DeltaCrlSet &deltas,
                                          DWORD &coverage, unsigned number);
    DWORD Verify_Certificate_InCrlInDP(const CertHandle &cert, const CRLHandle &base, const DeltaCrlSet &deltas,
                                       const CRL_DIST_POINT *point, DWORD &coverage, unsigned number);
    DeltaCrlSet find_matching_delta_crl_set(const CRLHandle &base, DeltaCrlMap &deltas, DWORD r);
    DeltaCrlSet check_dcrlset(const DeltaCrlSet &deltas, const CRLHandle &base);
    DeltaCrlSet::const_iterator find_first_signed_by(const DeltaCrlSet &deltas, const CertHandle &signer);
    static bool useMicrosoftMatching(const CRLHandle &crl);
    template <class Check>
    DWORD TracingExceptions(unsigned number, Check &&check);

    // Trace lines (only with the chain-detail switch).
    void trace(const std::string &line) const;
    void trace(const std::wstring &text) const;
    // An item's dump is made only while the trace is on: its names and alternative names cost a third of
    // a silent chain call when they were made to be thrown away.
    template <class Item>
    void trace_item(const Item &item) const {
        if (zt::capi::ChainDetailSwitch()) trace(item.toString(prefix + "  "));
    }
    // The path as a chain context of its own (one simple chain, the verified certificate first).
    bool toChainContext(PCCERT_CHAIN_CONTEXT *out) const;

    std::set<CertHandle> certs;
    std::set<CRLHandle> extra_crls;
    std::set<store_handle> stores, crl_stores;
    DWORD flags = CertChainBuildFlags::REVOCATION_CHECK_CHAIN;
    HCERTSTORE blacklist_store = nullptr;
    uint64_t timeout = 0;
    const CERT_USAGE_MATCH *usage = nullptr;
    FILETIME now{};
    FILETIME time{};
    std::unique_ptr<Chain> backup;
    Chain chain;
    bool no_backup = false;
    std::set<CertHandle> crl_exclusions;
    ChainCache<CertificateItem, CertificateCacheInfo> *cert_cache;
    ChainCache<CRLItem, CRLCacheInfo> *crl_cache;
    bool owns_caches = true;
    std::shared_ptr<VerificationLedger> ledger = std::make_shared<VerificationLedger>();
    std::string prefix;
    // How deep this builder is nested inside revocation checks (0 for the top builder).
    unsigned nesting = 0;

private:
    bool search_exhausted() const;
    // The critical-extension and name-constraint checks of a finished path; a failure is recorded with
    // `alsoOnPath` beside its own status.
    bool check_critical_extensions(DWORD alsoOnPath);
    bool check_name_constraints(DWORD alsoOnPath);
};

class CertCC {
public:
    CertCC(bool root, bool crl, bool ca);
    ~CertCC();

    void add_stores(const wchar_t *name, bool machine);
    void add_crl_stores(const wchar_t *name, bool machine);
    void add_stores(const store_handle &store) { builder_->add_store(store); }
    void add_crl_stores(const store_handle &store) { builder_->add_crl_store(store); }
    void clear_stores() { builder_->stores.clear(); }
    void clear_crl_stores() { builder_->crl_stores.clear(); }
    void set_usage(const CERT_USAGE_MATCH *usage) { builder_->set_usage(usage); }
    void set_date(const FILETIME &time) { builder_->time = time; }
    void set_flags(DWORD flags) { builder_->flags = flags; }
    DWORD get_flags() const { return builder_->flags; }
    void set_blacklist_store(HCERTSTORE store) { builder_->blacklist_store = store; }
    void set_timeout(uint64_t timeout) { builder_->timeout = timeout; }
    uint64_t get_timeout() const { return builder_->timeout; }
    bool is_blacklisted(PCCERT_CONTEXT context) { return builder_->is_blacklisted(context); }
    bool verify_certificate(PCCERT_CONTEXT context) { return builder_->verify_certificate(context); }
    TrustStatus get_status() const { return builder_->chain.status; }
    bool toCERT_CHAIN_CONTEXT(PCCERT_CHAIN_CONTEXT *out) const;
    const CertChainBuilder &builder() const { return *builder_; }

private:
    std::unique_ptr<CertChainBuilder> builder_;
};

// Starts the count of candidate examinations for one chain call.
void ResetChainSearchBudget();

// The clock that the CRL downloads' shared time budget is measured by; null for the system clock. Tests give
// their own, so that a slow download is a step of their clock rather than a real wait.
void SetRevocationBudgetClock(void (*clock)(FILETIME *));
// The time by that clock.
FILETIME RevocationBudgetNow();
