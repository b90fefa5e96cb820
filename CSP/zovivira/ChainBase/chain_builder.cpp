// The builder's set-up, the depth-first search for an issuer path with its best failed path, the issuer
// sources and the entry of the revocation check.
#include "chain_builder.h"

#include <cstdio>
#include <cstring>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/supporttime.h>

#include "chain/retrieval.h"
#include "url_retrieval.h"
#include "zovivira/exceptions.h"
#include "zovivira/owned.h"

namespace {

BOOL UrlRetrieval(LPCSTR url, LPCSTR objectOid, DWORD flags, DWORD timeout, void **object) {
    return CryptRetrieveObjectByUrlA(url, objectOid, flags, timeout, object, nullptr, nullptr, nullptr, nullptr);
}
ChainRetrieveFunction retrieve = UrlRetrieval;

thread_local unsigned examinations = 0;
thread_local bool limitTraced = false;

}  // namespace

ChainRetrieveFunction SetChainRetrieveFunction(ChainRetrieveFunction function) {
    ChainRetrieveFunction previous = retrieve;
    retrieve = function != nullptr ? function : UrlRetrieval;
    return previous;
}

unsigned ChainSearchExaminations() { return examinations; }

void ResetChainSearchBudget() {
    examinations = 0;
    limitTraced = false;
}

std::wstring CertificateChainItem::toString(const std::string &prefix) const {
    return cert->toString(prefix + "  ") + WidenAscii(prefix + "Cert status:" + status.toString() + "\n");
}

std::wstring Chain::toString(const std::string &prefix) const {
    std::wstring out = WidenAscii(prefix + "Chain status:" + status.toString() + "\n");
    out += WidenAscii(prefix + "Revocation reason:" + CRLReasonName(reason) + "\n");
    unsigned k = 0;
    for (const CertificateChainItem &item : items) {
        out += WidenAscii(prefix + std::to_string(++k) + ". \n");
        out += item.toString(prefix + " ");
    }
    return out;
}

// The trace goes to one stream as UTF-8: mixing the narrow and wide streams garbles Cyrillic.
void CertChainBuilder::trace(const std::string &line) const {
    if (!zt::capi::ChainDetailSwitch()) return;
    std::fputs((prefix + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void CertChainBuilder::trace(const std::wstring &text) const {
    if (!zt::capi::ChainDetailSwitch()) return;
    std::fputs(Utf8Text(text).c_str(), stdout);
    std::fflush(stdout);
}

CertChainBuilder::CertChainBuilder()
    : cert_cache(new ChainCache<CertificateItem, CertificateCacheInfo>),
      crl_cache(new ChainCache<CRLItem, CRLCacheInfo>) {
    GetSystemTimeAsFileTime(&now);
    time = now;
}

CertChainBuilder::CertChainBuilder(const CertChainBuilder &parent)
    : certs(parent.certs),
      extra_crls(parent.extra_crls),
      flags(parent.flags),
      blacklist_store(parent.blacklist_store),
      timeout(parent.timeout),
      now(parent.now),
      time(parent.time),
      chain(parent.chain),
      no_backup(parent.no_backup),
      crl_exclusions(parent.crl_exclusions),
      cert_cache(parent.cert_cache),
      crl_cache(parent.crl_cache),
      owns_caches(false),
      ledger(parent.ledger),
      prefix(parent.prefix + "  "),
      nesting(parent.nesting + 1) {
    for (const store_handle &s : parent.stores) stores.emplace(s);
    for (const store_handle &s : parent.crl_stores) crl_stores.emplace(s);
    if ((flags & CertChainBuildFlags::REVOCATION_CHECK_MASK) == CertChainBuildFlags::REVOCATION_CHECK_END_CERT)
        flags &= ~CertChainBuildFlags::REVOCATION_CHECK_MASK;
}

CertChainBuilder::~CertChainBuilder() {
    backup.reset();
    chain.items.clear();
    certs.clear();
    extra_crls.clear();
    crl_exclusions.clear();
    if (owns_caches) {
        delete cert_cache;
        delete crl_cache;
    }
}

void CertChainBuilder::add_cert(const CertificateItem &item) { certs.insert(cert_cache->insert(item, {})); }

void CertChainBuilder::add_trust(const CertificateItem &item) {
    CertificateCacheInfo info;
    info.trusted = true;
    certs.insert(cert_cache->insert(item, info));
}

void CertChainBuilder::add_exclude_from_crl_verification(const CertificateItem &item) {
    crl_exclusions.insert(cert_cache->insert(item, {}));
}

void CertChainBuilder::add_crl(PCCRL_CONTEXT crl) { extra_crls.insert(crl_cache->insert(CRLItem(crl), {})); }

bool CertChainBuilder::is_blacklisted(PCCERT_CONTEXT context) {
    if (blacklist_store == nullptr) return false;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(blacklist_store, kChainEncoding, 0, CERT_FIND_EXISTING, context, nullptr);
    if (found == nullptr) return false;
    CertFreeCertificateContext(found);
    trace("Certificate was already used during chain building.");
    return true;
}

namespace {

// A system store of the chain, read only. A user who has no file of it yet still sees the machine's, as he
// would beside a file of his own: roots put into the machine's "Root" are trusted on a fresh installation.
bool OpenChainStore(store_handle &store, const wchar_t *name, bool machine) {
    constexpr DWORD kFlags = CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG;
    if (store.open(name, machine, kFlags)) return true;
    return !machine && GetLastError() == ERROR_FILE_NOT_FOUND && store.open(name, true, kFlags);
}

}  // namespace

bool CertChainBuilder::verify_certificate(PCCERT_CONTEXT context) {
    bool trusted = false;
    store_handle root;
    if (OpenChainStore(root, L"Root", false)) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(root.get(), kChainEncoding, 0, CERT_FIND_EXISTING, context, nullptr);
        trusted = found != nullptr;
        CertFreeCertificateContext(found);
    }
    CertificateCacheInfo info;
    info.trusted = trusted;
    const CertHandle handle = cert_cache->insert(CertificateItem(context), info);
    certs.insert(handle);
    const bool valid = verify_certificate_prt(handle);
    if (!valid) restore_chain();
    if (zt::capi::ChainDetailSwitch()) {
        std::fputs(valid ? "----------- Valid chain -----------\n" : "----------- Error chain -----------\n", stdout);
        trace(chain.toString(""));
    }
    return valid;
}

bool CertChainBuilder::verify_certificate_prt(const CertHandle &handle) {
    chain.items.emplace_front(handle);
    const auto formerFront = std::next(chain.items.begin());
    bool ok = false;
    try {
        ok = verify_step();
    } catch (...) {
        ok = false;
    }
    if (!ok) chain.items.erase(chain.items.begin(), formerFront);
    return ok;
}

bool CertChainBuilder::search_exhausted() const {
    if (examinations < kMaxCandidateExaminations) return false;
    if (!limitTraced) {
        limitTraced = true;
        trace("Search limit reached.");
    }
    return true;
}

bool CertChainBuilder::verify_step() {
    const CertHandle subject = chain.items.front().cert;
    trace(std::to_string(chain.items.size()) + "." + "Find path for:\n");
    trace_item(*subject);
    const bool selfSigned = subject->is_self_signed();
    if (selfSigned && is_blacklisted(subject->get())) return false;
    const bool trusted = subject.info().trusted;
    if (selfSigned || trusted) {
        if (!trusted) {
            backup_chain_item(TrustStatus::IS_UNTRUSTED_ROOT, chain.items.begin());
            return false;
        }
        if (selfSigned) {
            const bool valid = verify_build_chain();
            trace(valid ? "Build chain is valid." : "Build chain is not valid.");
            return valid;
        }
    }
    if (chain.items.size() >= kMaxChainLength) {
        backup_chain(TrustStatus::IS_PARTIAL_CHAIN, chain.items.begin());
        return false;
    }
    std::set<CertHandle> excluded;
    for (const CertificateChainItem &item : chain.items) excluded.insert(item.cert);
    {
        CertificateChainCandidateSet set = CertificateChainCandidateSet::For(*subject, &excluded);
        find_cert_all(set);
        if (subject->authorityInfoAccess) download_certs_authInfo(subject->authorityInfoAccess.get(), set, 2);
        if (verify_step_check(set)) return true;
    }
    if (subject->authorityInfoAccess && !(flags & CertChainBuildFlags::REVOCATION_CHECK_CACHE_ONLY) &&
        !search_exhausted()) {
        CertificateChainCandidateSet set = CertificateChainCandidateSet::For(*subject, &excluded);
        download_certs_authInfo(subject->authorityInfoAccess.get(), set, 0);
        if (verify_step_check(set)) return true;
    }
    backup_chain(TrustStatus::IS_PARTIAL_CHAIN, chain.items.begin());
    trace("There is no valid issuer.");
    return false;
}

bool CertChainBuilder::verify_step_check(CertificateChainCandidateSet &set) {
    const auto subjectAt = chain.items.begin();
    const CertificateItem &subject = *subjectAt->cert;
    for (const auto &[level, candidate] : set.candidates) {
        (void)level;
        if (search_exhausted()) return false;
        ++examinations;
        chain.items.emplace_front(candidate);
        try {
            const CertificateItem &c = *candidate;
            if (!c.time_valid(time)) {
                trace("  Certificate is not time valid.");
                backup_chain_item(TrustStatus::IS_NOT_TIME_VALID, chain.items.begin());
            } else if (!(flags & CertChainBuildFlags::DISABLE_PASS1_QUALITY_FILTERING) &&
                       !subject.was_valid_to_sign(c)) {
                backup_chain_item(TrustStatus::IS_NOT_TIME_VALID, chain.items.begin());
            } else if (!(flags & CertChainBuildFlags::DISABLE_PASS1_QUALITY_FILTERING) &&
                       !subject.is_signed_by(&c.info()->SubjectPublicKeyInfo)) {
                backup_chain_item(TrustStatus::IS_NOT_SIGNATURE_VALID, chain.items.begin());
            } else if (verify_step()) {
                return true;
            }
        } catch (...) {}
        chain.items.erase(chain.items.begin(), subjectAt);
    }
    return false;
}

void CertChainBuilder::backup_chain_item(TrustStatus status, Chain::Items::iterator position, DWORD reason,
                                         DWORD alsoOnPath) {
    if (no_backup) return;
    const TrustStatus pathStatus = status | alsoOnPath;
    if (backup && pathStatus.compare(backup->status) != 1) return;
    auto copy = std::make_unique<Chain>();
    *copy = chain;
    auto at = copy->items.begin();
    std::advance(at, std::distance(chain.items.begin(), position));
    // The item keeps what the walk marked on it before (an undecided revocation) beside the new status.
    at->status = at->status | status;
    if (reason != 0) {
        at->reason = reason;
        copy->reason = reason;
    }
    copy->status = pathStatus;
    backup = std::move(copy);
}

void CertChainBuilder::backup_chain(TrustStatus status, Chain::Items::iterator position) {
    if (no_backup) return;
    if (backup && status.compare(backup->status) <= 0) return;
    auto copy = std::make_unique<Chain>(position, Chain::Items::const_iterator(chain.items.end()));
    copy->status = status;
    backup = std::move(copy);
}

void CertChainBuilder::restore_chain() {
    if (no_backup || !backup) return;
    chain = *backup;
    backup.reset();
}

void CertChainBuilder::find_cert_all(CertificateChainCandidateSet &set) {
    add_cert_from_cache(set);
    add_cert_from_msg(set);
    add_cert_from_store(set);
}

void CertChainBuilder::add_cert_from_cache(CertificateChainCandidateSet &set) {
    cert_cache->for_each([&](const CertHandle &handle) {
        try {
            if (!set.matches(*handle)) return;
            trace("Found at attached list:\n");
            trace_item(*handle);
            set.insert(handle);
        } catch (...) {}
    });
}

void CertChainBuilder::add_cert_from_msg(CertificateChainCandidateSet &set) {
    for (const CertHandle &handle : certs) {
        try {
            if (!set.matches(*handle)) continue;
            trace("Found at attached list:\n");
            trace_item(*handle);
            set.insert(handle);
        } catch (...) {}
    }
}

void CertChainBuilder::add_cert_from_store(CertificateChainCandidateSet &set) {
    for (const store_handle &store : stores) {
        const DWORD type = set.keyId != nullptr ? CERT_FIND_KEY_IDENTIFIER : CERT_FIND_ANY;
        PCCERT_CONTEXT found = nullptr;
        while ((found = CertFindCertificateInStore(store.get(), kChainEncoding, 0, type, set.keyId, found)) !=
               nullptr) {
            try {
                if (set.keyId == nullptr) {
                    const CRYPT_INTEGER_BLOB &serial = found->pCertInfo->SerialNumber;
                    if (set.serial != nullptr && (serial.cbData != set.serial->cbData ||
                                                  std::memcmp(serial.pbData, set.serial->pbData, serial.cbData) != 0))
                        continue;
                    CACMPT_CERT_NAME subject(&found->pCertInfo->Subject);
                    if (!(subject == set.issuer)) continue;
                }
                CertificateCacheInfo info;
                info.trusted = store.isRoot();
                const CertHandle handle = cert_cache->insert(CertificateItem(found), info);
                char line[64];
                std::snprintf(line, sizeof line, "Found at store %p:\n", store.get());
                trace(line);
                trace_item(*handle);
                set.insert(handle);
            } catch (...) {}
        }
    }
}

void CertChainBuilder::download_certs_authInfo(const CERT_AUTHORITY_INFO_ACCESS *access,
                                               CertificateChainCandidateSet &set, DWORD r) {
    for (DWORD k = 0; k < access->cAccDescr; ++k)
        if (access->rgAccDescr[k].pszAccessMethod != nullptr &&
            std::strcmp(access->rgAccDescr[k].pszAccessMethod, "1.3.6.1.5.5.7.48.2") == 0)
            download_cert(access->rgAccDescr[k].AccessLocation, set, r);
}

void CertChainBuilder::download_cert(const CERT_ALT_NAME_ENTRY &location, CertificateChainCandidateSet &set, DWORD r) {
    if (location.dwAltNameChoice != CERT_ALT_NAME_URL || location.pwszURL == nullptr) return;
    std::string url;
    if (!NarrowTextUnbounded(location.pwszURL, url) || url.empty()) {
        trace("Issuer URL skipped: not in the code page.");
        return;
    }
    if (!IsRetrievableUrl(url.c_str())) {
        trace("Issuer URL skipped: only http and https URLs are retrieved.");
        return;
    }
    DWORD retrieval = r | CRYPT_RETRIEVE_MULTIPLE_OBJECTS;
    if (flags & CertChainBuildFlags::CACHE_ONLY_URL_RETRIEVAL) retrieval |= CRYPT_CACHE_ONLY_RETRIEVAL;
    // Issuer downloads of one verification are bounded: each URL goes out once, and only so many go out.
    if (!(retrieval & CRYPT_CACHE_ONLY_RETRIEVAL)) {
        if (!ledger->requestedIssuerUrls.insert(url).second)
            retrieval |= CRYPT_CACHE_ONLY_RETRIEVAL;
        else if (ledger->issuerDownloads >= kMaxIssuerDownloads) {
            trace("Issuer URL skipped: download limit reached.");
            retrieval |= CRYPT_CACHE_ONLY_RETRIEVAL;
        } else {
            ++ledger->issuerDownloads;
        }
    }
    void *store = nullptr;
    if (!retrieve(url.c_str(), CONTEXT_OID_CERTIFICATE, retrieval, static_cast<DWORD>(timeout), &store) ||
        store == nullptr) {
        SetLastError(0);
        return;
    }
    insert_downloaded_certs(static_cast<HCERTSTORE>(store), set);
}

void CertChainBuilder::insert_downloaded_certs(HCERTSTORE store, CertificateChainCandidateSet &set) {
    const zt::capi::OwnedStore closer(store);
    PCCERT_CONTEXT found = nullptr;
    unsigned taken = 0;
    while ((found = CertEnumCertificatesInStore(store, found)) != nullptr) {
        if (taken++ == kMaxDownloadedCertificates) {
            trace("Further downloaded certificates dropped.");
            CertFreeCertificateContext(found);
            break;
        }
        const CertHandle handle = cert_cache->insert(CertificateItem(found), {});
        if (!set.matches(*handle)) continue;
        trace("Downloaded: \n");
        trace_item(*handle);
        set.insert(handle);
    }
}

bool CertChainBuilder::find_issuer(const CertHandle &subject, CERT_PUBLIC_KEY_INFO &key) {
    const std::set<CertHandle> excluded;
    auto pick = [&](CertificateChainCandidateSet &set) {
        for (const auto &[level, c] : set.candidates) {
            (void)level;
            if (!c->time_valid(time) || !subject->was_valid_to_sign(*c)) continue;
            key = c->info()->SubjectPublicKeyInfo;
            if (subject->is_signed_by(&key)) return true;
        }
        return false;
    };
    CertificateChainCandidateSet first = CertificateChainCandidateSet::For(*subject, &excluded);
    find_cert_all(first);
    if (subject->authorityInfoAccess) download_certs_authInfo(subject->authorityInfoAccess.get(), first, 2);
    if (pick(first)) return true;
    if (!subject->authorityInfoAccess || (flags & CertChainBuildFlags::REVOCATION_CHECK_CACHE_ONLY)) return false;
    CertificateChainCandidateSet second = CertificateChainCandidateSet::For(*subject, &excluded);
    download_certs_authInfo(subject->authorityInfoAccess.get(), second, 0);
    return pick(second);
}

bool CertChainBuilder::verify_crl(PCCRL_CONTEXT crl) { return verify_crl_prt(crl_cache->insert(CRLItem(crl), {})); }

bool CertChainBuilder::verify_crl_prt(const CRLHandle &crl) {
    trace("Verifing crl signature.");
    CertificateChainCandidateSet set(
        crl->issuer, crl->aki && crl->aki->KeyId.cbData != 0 ? &crl->aki->KeyId : nullptr,
        crl->aki && crl->aki->AuthorityCertSerialNumber.cbData != 0 ? &crl->aki->AuthorityCertSerialNumber : nullptr,
        nullptr);
    find_cert_all(set);
    bool verified = false;
    for (const auto &[level, c] : set.candidates) {
        (void)level;
        try {
            const CRYPT_BIT_BLOB *usage = c->keyUsage.get();
            if (usage != nullptr && usage->cbData != 0 && !(usage->pbData[0] & 0x02)) continue;
            if (!crl->was_valid_to_sign(*c) || !crl->is_signed_by(&c->info()->SubjectPublicKeyInfo) ||
                !verify_certificate_prt(c))
                continue;
            *crl.info().signer = c;
            verified = true;
            break;
        } catch (...) {}
    }
    trace(verified ? "Crl signature verified." : "Crl signature is not verified.");
    if (!verified) restore_chain();
    return verified;
}

DWORD CertChainBuilder::verify_certificate_revocation(const CertificateItem &item, CertificateCacheInfo &info) {
    const CertHandle handle = cert_cache->insert(item, {});
    const DWORD code = Verify_Certificate_InCrl(handle);
    const CertificateCacheInfo &found = handle.info();
    info.trusted = found.trusted;
    info.revocationVerified = found.revocationVerified;
    info.crls = found.crls;
    info.issuers = found.issuers;
    info.crlPairs = found.crlPairs;
    info.revokingBase = found.revokingBase;
    info.revokingDelta = found.revokingDelta;
    return code;
}

void CertChainBuilder::set_crl_valid(const CertHandle &cert, const std::set<CRLHandle> &crls) {
    if (&cert.info().crls != &crls) cert.info().crls = crls;
    cert.info().revocationVerified = true;
}

bool CertChainBuilder::Detect_Cycle(Chain::Items::iterator element) {
    if (crl_exclusions.count(element->cert) == 0) return false;
    trace("  Cycle detected while checking CRL.");
    return true;
}

bool CertChainBuilder::Need_Check_Crl(Chain::Items::iterator element) {
    const DWORD m = flags & CertChainBuildFlags::REVOCATION_CHECK_MASK;
    const bool last = std::next(element) == chain.items.end();
    const bool first = element == chain.items.begin();
    const char *reason = nullptr;
    bool check;
    if (last && m == 0) {
        check = false;
        reason = "tested cert\n";
    } else if (last && m == CertChainBuildFlags::REVOCATION_CHECK_END_CERT) {
        check = true;
    } else if (first && m != CertChainBuildFlags::REVOCATION_CHECK_CHAIN) {
        check = false;
        reason = "root cert\n";
    } else if (m == CertChainBuildFlags::REVOCATION_CHECK_CHAIN ||
               m == CertChainBuildFlags::REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) {
        check = true;
    } else {
        check = false;
        reason = "midle cert\n";
    }
    if (check && element->cert.info().revocationVerified) {
        trace("  Certificate already verified at CRL.");
        return false;
    }
    if (!check) trace(std::string("  CRL not checked. Reason:") + reason);
    return check;
}

CertChainBuilder::Revocation CertChainBuilder::Verify_Certificate_Revocation_With_Mask(Chain::Items::iterator element,
                                                                                       Chain::Items::iterator issuer,
                                                                                       DWORD alsoOnPath) {
    if (Detect_Cycle(element)) return Revocation::Undecided;
    if (!Need_Check_Crl(element)) return Revocation::Passed;
    CertChainBuilder nested(*this);
    nested.no_backup = true;
    for (auto it = element; it != chain.items.end(); ++it) nested.crl_exclusions.insert(it->cert);
    nested.chain.items.clear();
    nested.chain.status = TrustStatus::CT_NO_ERROR;
    const DWORD r = nested.Verify_Revocation(element, issuer);
    if (r == kNotRevoked) return Revocation::Passed;
    if (r == kRevocationUndetermined) return Revocation::Undecided;
    backup_chain_item(TrustStatus::IS_REVOKED, element, r, alsoOnPath);
    return Revocation::Revoked;
}

CertCC::CertCC(bool root, bool crl, bool ca) : builder_(std::make_unique<CertChainBuilder>()) {
    if (root) add_stores(L"Root", false);
    if (ca) add_stores(L"CA", false);
    if (crl) {
        add_crl_stores(L"CA", false);
        add_crl_stores(L"Root", false);
    }
}

CertCC::~CertCC() = default;

void CertCC::add_stores(const wchar_t *name, bool machine) {
    store_handle store;
    if (OpenChainStore(store, name, machine)) builder_->add_store(store);
}

void CertCC::add_crl_stores(const wchar_t *name, bool machine) {
    store_handle store;
    if (OpenChainStore(store, name, machine)) builder_->add_crl_store(store);
}
