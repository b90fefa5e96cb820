// Revocation checking with CRLs (RFC 5280 section 6.3): gathering the CRLs at hand and by download, the
// time budget of the downloads, the external revocation library, and the CRL algorithm over distribution
// points, issuing distribution points, reason coverage, complete and delta CRLs.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <exception>

#include <support/lasterror.h>
#include <support/modules.h>
#include <support/registry.h>
#include <support/supporttime.h>

#include "chain/retrieval.h"
#include "chain_builder.h"
#include "url_cache.h"
#include "url_retrieval.h"
#include "zovivira/store_helpers.h"

namespace {

// Reason coverage: bit i stands for ReasonFlags bit i, keyCompromise (1) to aACompromise (8).
constexpr DWORD kAllReasons = 0x1FE;

uint64_t Ticks(const FILETIME &t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

std::atomic<void (*)(FILETIME *)> budgetClock{nullptr};

// The time the downloads' budget is measured by.
FILETIME BudgetNow() {
    FILETIME now;
    void (*clock)(FILETIME *) = budgetClock.load();
    if (clock != nullptr)
        clock(&now);
    else
        GetSystemTimeAsFileTime(&now);
    return now;
}

bool HasExtension(const CRL_INFO *info, const char *oid) {
    return CertFindExtension(oid, info->cExtension, info->rgExtension) != nullptr;
}

bool IsDelta(const CRLItem &crl) { return HasExtension(crl.get()->pCrlInfo, "2.5.29.27"); }

// A CRL number or delta indicator as a signed 32-bit number; -1 when it does not decode or is negative.
int32_t CrlNumber(const CRL_INFO *info, const char *oid) {
    const CERT_EXTENSION *e = CertFindExtension(oid, info->cExtension, info->rgExtension);
    if (e == nullptr) return -1;
    DerElement el;
    if (!ReadDerElement(e->Value.pbData, e->Value.cbData, el) || el.tag != 0x02 || el.length == 0 || el.length > 4 ||
        el.size() != e->Value.cbData)
        return -1;
    const BYTE *p = el.contents(e->Value.pbData);
    if (p[0] & 0x80) return -1;
    int64_t value = 0;
    for (size_t k = 0; k < el.length; ++k) value = (value << 8) | p[k];
    return value > INT32_MAX ? -1 : static_cast<int32_t>(value);
}

// The reasons of a ReasonFlags bit string, across both of its octets.
DWORD ReasonSet(const CRYPT_BIT_BLOB &bits) {
    DWORD set = 0;
    for (DWORD i = 1; i <= 8; ++i) {
        const DWORD octet = i / 8, bit = 0x80 >> (i % 8);
        if (octet >= bits.cbData) break;
        const bool last = octet + 1 == bits.cbData;
        const BYTE mask = last ? static_cast<BYTE>(0xFF << bits.cUnusedBits) : 0xFF;
        if (bits.pbData[octet] & mask & bit) set |= 1u << i;
    }
    return set;
}

// Extensions the check processes; a CRL with any other critical one, in itself or in an entry, is unusable.
bool CrlExtensionsProcessed(const CRL_INFO *info) {
    static const char *const crlKnown[] = {"2.5.29.20", "2.5.29.27",        "2.5.29.28",           "2.5.29.35",
                                           "2.5.29.46", "1.2.643.2.2.49.1", "1.3.6.1.4.1.311.21.1"};
    static const char *const entryKnown[] = {"2.5.29.21", "2.5.29.23", "2.5.29.24"};
    auto known = [](const char *oid, const char *const *list, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (oid != nullptr && std::strcmp(oid, list[k]) == 0) return true;
        return false;
    };
    for (DWORD k = 0; k < info->cExtension; ++k)
        if (info->rgExtension[k].fCritical && !known(info->rgExtension[k].pszObjId, crlKnown, 7)) return false;
    for (DWORD e = 0; e < info->cCRLEntry; ++e) {
        const CRL_ENTRY &entry = info->rgCRLEntry[e];
        for (DWORD k = 0; k < entry.cExtension; ++k)
            if (entry.rgExtension[k].fCritical && !known(entry.rgExtension[k].pszObjId, entryKnown, 3)) return false;
    }
    return true;
}

// Whether an issuing distribution point value sets onlyContainsAttributeCerts ([5] TRUE).
bool OnlyAttributeCerts(const CACMPT_BLOB &idp) {
    DerElement outer;
    if (idp.length == 0 || !ReadDerElement(idp.data, idp.length, outer) || outer.tag != 0x30) return false;
    const BYTE *p = outer.contents(idp.data);
    size_t left = outer.length;
    while (left > 0) {
        DerElement el;
        if (!ReadDerElement(p, left, el)) return false;
        if (el.tag == 0x85 && el.length == 1 && el.contents(p)[0] != 0) return true;
        p += el.size();
        left -= el.size();
    }
    return false;
}

bool IsCa(const CertificateItem &c) { return c.hasBasicConstraints && c.basicConstraints.fCA; }

bool SameBytes(DWORD an, const BYTE *a, DWORD bn, const BYTE *b) {
    return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
}

CACMPT_BLOB KeyIdOf(const CRLItem &crl) {
    CACMPT_BLOB key;
    if (crl.aki && crl.aki->KeyId.cbData != 0) key.assign(crl.aki->KeyId.pbData, crl.aki->KeyId.cbData);
    return key;
}

bool CurrentAt(const CRL_INFO *info, const FILETIME &t) {
    return Ticks(info->ThisUpdate) <= Ticks(t) && Ticks(info->NextUpdate) >= Ticks(t);
}

}  // namespace

// --- URL lists ---

void dpName_as_strset(const CRL_DIST_POINT_NAME &name, UrlList &urls) {
    if (name.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) return;
    for (DWORD k = 0; k < name.FullName.cAltEntry; ++k) {
        const CERT_ALT_NAME_ENTRY &entry = name.FullName.rgAltEntry[k];
        if (entry.dwAltNameChoice != CERT_ALT_NAME_URL || entry.pwszURL == nullptr) continue;
        std::string url;
        if (!NarrowTextUnbounded(entry.pwszURL, url) || url.empty()) continue;
        urls.insert(url);
    }
}

UrlList dpList_as_strset(const CRL_DIST_POINTS_INFO *list) {
    UrlList urls;
    for (DWORD k = 0; list != nullptr && k < list->cDistPoint; ++k)
        dpName_as_strset(list->rgDistPoint[k].DistPointName, urls);
    return urls;
}

bool DeltaCrlExcludePred::operator()(const CRLHandle &delta) const {
    const CRL_INFO *info = delta->get()->pCrlInfo;
    if (!HasExtension(info, "2.5.29.27") || !HasExtension(info, "2.5.29.20")) return true;
    if (CrlNumber(info, "2.5.29.27") > base) return true;
    if (CrlNumber(info, "2.5.29.20") < base) return true;
    return Ticks(info->NextUpdate) < Ticks(time) || Ticks(info->ThisUpdate) > Ticks(time);
}

// --- The external revocation library ---

RevCheckLibraryHandle::RevCheckLibraryHandle() = default;

RevCheckLibraryHandle::~RevCheckLibraryHandle() {
    if (library_ != nullptr) support_unload_library_registry(library_);
    library_ = nullptr;
}

DWORD RevCheckLibraryHandle::Init() {
    DWORD size = 0;
    if (support_registry_get_string(revocationProviderPath_.c_str(), &size, nullptr) != 0 || size == 0) return 1157;
    std::string name(size, '\0');
    if (support_registry_get_string(revocationProviderPath_.c_str(), &size, name.data()) != 0) return 1157;
    name.resize(strnlen(name.c_str(), name.size()));
    void *library = support_load_library_registry(name.c_str(), 7);
    // Only the named library may answer: the loader's process-wide fallback is no revocation provider.
    if (library == nullptr) return ERROR_DLL_INIT_FAILED;
    if (library == SUPPORT_DEFAULT_LIBRARY) {
        support_unload_library_registry(library);
        return ERROR_DLL_INIT_FAILED;
    }
    library_ = library;
    function_ = reinterpret_cast<Function>(support_load_library_getaddr(library, revocationFunctionName_.c_str()));
    return function_ != nullptr ? 0 : ERROR_DLL_INIT_FAILED;
}

DWORD RevCheckLibraryHandle::VerifyRevocation(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD flags,
                                              const FILETIME *time) const {
    if (cert == nullptr || function_ == nullptr) return kRevocationUndetermined;
    DWORD passed = flags & 0x7FFFFFFF;
    if (flags & 0x80000000) passed |= CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION;
    CERT_REVOCATION_PARA para{};
    para.cbSize = sizeof para;
    para.pIssuerCert = issuer;
    FILETIME copy{};
    if (time != nullptr) {
        copy = *time;
        para.pftTimeToUse = &copy;
    }
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    void *contexts[1] = {const_cast<CERT_CONTEXT *>(cert)};
    SetLastError(0);
    if (function_(kChainEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, passed, &para, &status))
        return kNotRevoked;
    return GetLastError() == CRYPT_E_REVOKED ? 0 : kRevocationUndetermined;
}

// --- Gathering CRLs ---

void CertChainBuilder::file_crl(const CRLHandle &crl, BaseCrlSet &bases, DeltaCrlMap &deltas) {
    if (IsDelta(*crl))
        deltas[KeyIdOf(*crl)][crl->rawIdp].insert(crl);
    else
        bases.insert(crl);
}

void CertChainBuilder::find_crl(const CertHandle &cert, BaseCrlSet &bases, DeltaCrlMap &deltas) {
    for (const store_handle &store : crl_stores) {
        CRL_FIND_ISSUED_FOR_PARA para{cert->get(), nullptr};
        PCCRL_CONTEXT found = nullptr;
        while ((found = CertFindCRLInStore(store.get(), 0, 0, CRL_FIND_ISSUED_FOR, &para, found)) != nullptr)
            file_crl(crl_cache->insert(CRLItem(found), {}), bases, deltas);
    }
    const CRYPT_DATA_BLOB *keyId = cert->aki && cert->aki->KeyId.cbData != 0 ? &cert->aki->KeyId : nullptr;
    auto take = [&](const CRLHandle &crl) {
        if (!(crl->issuer == cert->issuer)) return;
        if (keyId != nullptr &&
            !(crl->aki && crl->aki->KeyId.cbData != 0 &&
              SameBytes(crl->aki->KeyId.cbData, crl->aki->KeyId.pbData, keyId->cbData, keyId->pbData)))
            return;
        file_crl(crl, bases, deltas);
    };
    for (const CRLHandle &crl : extra_crls) take(crl);
    crl_cache->for_each([&](const CRLHandle &crl) { take(crl); });
}

void CertChainBuilder::download_crl_all(const CertHandle &cert, BaseCrlSet &bases, DeltaCrlMap &deltas, DWORD r) {
    std::vector<CRLHandle> got;
    for (const CRL_DIST_POINTS_INFO *list : {cert->crlDistPoints.get(), cert->freshestCrl.get()}) {
        if (list == nullptr) continue;
        PCCRL_CONTEXT crl = nullptr;
        download_crl_from_dp_list(dpList_as_strset(list), &crl, r);
        if (crl == nullptr) continue;
        got.push_back(crl_cache->insert(CRLItem(crl), {}));
        CertFreeCRLContext(crl);
    }
    for (const CRLHandle &crl : got) file_crl(crl, bases, deltas);
}

void SetRevocationBudgetClock(void (*clock)(FILETIME *)) { budgetClock.store(clock); }

FILETIME RevocationBudgetNow() { return BudgetNow(); }

void CertChainBuilder::update_timeout(const FILETIME &start) {
    const FILETIME end = BudgetNow();
    if (Ticks(end) > Ticks(start)) ledger->elapsed_ms += (Ticks(end) - Ticks(start)) / 10000;
}

void CertChainBuilder::download_crl_from_dp_list(const UrlList &urls, PCCRL_CONTEXT *out, DWORD r) {
    *out = nullptr;
    if (urls.empty()) return;
    const bool accumulative = (flags & CertChainBuildFlags::REVOCATION_ACCUMULATIVE_TIMEOUT) != 0;
    if ((r & CRYPT_CACHE_ONLY_RETRIEVAL) || (flags & CertChainBuildFlags::REVOCATION_CHECK_CACHE_ONLY)) {
        if (accumulative && ledger->elapsed_ms >= timeout) return;
        UrlCache cache(kUrlObjectCrl, false);
        for (const std::string &url : urls) {
            CachedUrlObject *entry = cache.FindItem(url);
            if (entry == nullptr || !cache.contextFunc()->IsTimeValid(entry->context)) continue;
            *out = CertDuplicateCRLContext(static_cast<PCCRL_CONTEXT>(entry->context));
            return;
        }
        return;
    }
    for (const std::string &url : urls) {
        const FILETIME start = BudgetNow();
        if (!IsRetrievableUrl(url.c_str())) {
            trace("CRL URL skipped: only http and https URLs are retrieved.");
            continue;
        }
        if (accumulative && ledger->elapsed_ms >= timeout) {
            SetLastError(0);
            continue;
        }
        const DWORD left = static_cast<DWORD>(timeout - (accumulative ? ledger->elapsed_ms : 0));
        void *object = nullptr;
        if (!CryptRetrieveObjectByUrlA(url.c_str(), CONTEXT_OID_CRL, r, left, &object, nullptr, nullptr, nullptr,
                                       nullptr) ||
            object == nullptr) {
            SetLastError(0);
        } else {
            auto crl = static_cast<PCCRL_CONTEXT>(object);
            const CRL_INFO *info = crl->pCrlInfo;
            const bool current = Ticks(info->ThisUpdate) < Ticks(now) && Ticks(info->NextUpdate) > Ticks(now);
            if (*out != nullptr) CertFreeCRLContext(*out);
            *out = crl;
            if (current && !HasExtension(info, "2.5.29.46")) {
                if (accumulative) update_timeout(start);
                return;
            }
        }
        if (accumulative) update_timeout(start);
    }
}

// --- The CRL algorithm ---

bool CertChainBuilder::useMicrosoftMatching(const CRLHandle &crl) {
    if (crl->matchingMode == 0 || crl->matchingMode == 1) return crl->matchingMode == 0;
    return HasExtension(crl->get()->pCrlInfo, "1.3.6.1.4.1.311.21.1");
}

DeltaCrlSet CertChainBuilder::find_matching_delta_crl_set(const CRLHandle &base, DeltaCrlMap &deltas, DWORD r) {
    if (base->freshestCrl) {
        PCCRL_CONTEXT crl = nullptr;
        download_crl_from_dp_list(dpList_as_strset(base->freshestCrl.get()), &crl, r);
        if (crl != nullptr) {
            const CRLHandle handle = crl_cache->insert(CRLItem(crl), {});
            if (IsDelta(*handle)) deltas[KeyIdOf(*handle)][handle->rawIdp].insert(handle);
            CertFreeCRLContext(crl);
        }
    }
    DeltaCrlSet out;
    const auto byKey = deltas.find(KeyIdOf(*base));
    if (byKey == deltas.end()) return out;
    const auto byIdp = byKey->second.find(base->rawIdp);
    if (byIdp == byKey->second.end()) return out;
    const CRL_INFO *info = base->get()->pCrlInfo;
    if (!HasExtension(info, "2.5.29.20")) return out;
    const DeltaCrlExcludePred exclude{CrlNumber(info, "2.5.29.20"), now};
    for (const CRLHandle &delta : byIdp->second)
        if (!exclude(delta)) out.insert(delta);
    return out;
}

DeltaCrlSet CertChainBuilder::check_dcrlset(const DeltaCrlSet &deltas, const CRLHandle &base) {
    DeltaCrlSet out;
    for (const CRLHandle &d : deltas) {
        if (!(d->issuer == base->issuer)) continue;
        if (!SameBytes(d->rawIdp.length, d->rawIdp.data, base->rawIdp.length, base->rawIdp.data)) continue;
        if (!SameBytes(d->rawAkiLength, d->rawAki, base->rawAkiLength, base->rawAki)) continue;
        out.insert(d);
    }
    return out;
}

DeltaCrlSet::const_iterator CertChainBuilder::find_first_signed_by(const DeltaCrlSet &deltas,
                                                                   const CertHandle &signer) {
    for (auto it = deltas.begin(); it != deltas.end(); ++it)
        if ((*it)->was_valid_to_sign(*signer) && (*it)->is_signed_by(&signer->info()->SubjectPublicKeyInfo)) return it;
    return deltas.end();
}

DWORD CertChainBuilder::Verify_Certificate_InCrlInDP(const CertHandle &cert, const CRLHandle &base,
                                                     const DeltaCrlSet &deltas, const CRL_DIST_POINT *point,
                                                     DWORD &coverage, unsigned number) {
    const std::string at = "  (" + std::to_string(number);
    if (!(base->issuer == cert->issuer)) {
        trace(at + "). Certificate issuer dosn't, match crl issuer");
        return kNotRevoked;
    }
    if (!CrlExtensionsProcessed(base->get()->pCrlInfo)) {
        trace(at + "). Crl has an unsupported critical extension");
        return kNotRevoked;
    }
    const CRL_ISSUING_DIST_POINT *idp = base->idp.get();
    if (idp != nullptr && idp->DistPointName.dwDistPointNameChoice == CRL_DIST_POINT_FULL_NAME) {
        if (point == nullptr || point->DistPointName.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME ||
            point->DistPointName.FullName.cAltEntry == 0) {
            trace(at + "). Crl has no same dp match DistributionPointCRLIssuer");
            return kNotRevoked;
        }
        UrlList a, b;
        dpName_as_strset(idp->DistPointName, a);
        dpName_as_strset(point->DistPointName, b);
        bool match = false;
        for (const std::string &x : a)
            for (const std::string &y : b) match = match || strcasecmp(x.c_str(), y.c_str()) == 0;
        if (!match) {
            trace(at + "). Crl has no same dp match DistributionPointName");
            return kNotRevoked;
        }
    }
    if (idp != nullptr && idp->fOnlyContainsUserCerts && IsCa(*cert)) {
        trace(at + "). Crl only contains user certs");
        return kNotRevoked;
    }
    if (idp != nullptr && idp->fOnlyContainsCACerts && !IsCa(*cert)) {
        trace(at + "). Crl only contains CA certs");
        return kNotRevoked;
    }
    if (OnlyAttributeCerts(base->rawIdp)) {
        trace(at + "). Crl only contains attribute certs");
        return kNotRevoked;
    }
    const DeltaCrlSet matching = check_dcrlset(deltas, base);
    const bool idpReasons = idp != nullptr && idp->OnlySomeReasonFlags.cbData != 0;
    const bool dpReasons = point != nullptr && point->ReasonFlags.cbData != 0;
    DWORD interim = kAllReasons;
    if (idpReasons && dpReasons)
        interim = ReasonSet(idp->OnlySomeReasonFlags) & ReasonSet(point->ReasonFlags);
    else if (idpReasons)
        interim = ReasonSet(idp->OnlySomeReasonFlags);
    else if (dpReasons)
        interim = ReasonSet(point->ReasonFlags);
    if ((~coverage & interim) == 0) {
        trace(at + "). ( ~reasons_mask & interim_reasons_mask ) == 0");
        return kNotRevoked;
    }
    // Each CRL's signer is judged on a path of its own: a path left by the previous CRL's signer would
    // exclude the certificates it holds from this search.
    chain.items.clear();
    if (!verify_crl_prt(base)) {
        trace(at + "). CRL is not verified.");
        return kNotRevoked;
    }
    const std::optional<CertHandle> &signer = *base.info().signer;
    CRLHandle delta;
    if (signer) {
        const auto found = find_first_signed_by(matching, *signer);
        if (found != matching.end()) delta = *found;
    }
    const bool expected = cert->freshestCrl || base->freshestCrl;
    if (expected && !delta) return kNotRevoked;
    const CRYPT_INTEGER_BLOB &serial = cert->info()->SerialNumber;
    DWORD reason = kNotRevoked;
    if (delta) {
        if (!CrlExtensionsProcessed(delta->get()->pCrlInfo)) return kNotRevoked;
        reason = delta->get_CRLReason(serial, &time);
    }
    if (reason == kNotRevoked) reason = base->get_CRLReason(serial, &time);
    cert.info().crlPairs.insert(CRLPair(base, delta));
    if (reason != kNotRevoked) {
        cert.info().revokingBase = base;
        cert.info().revokingDelta = delta;
        if (reason != 8) {
            trace(at + "). Certificate found in crl.");
            return reason;
        }
    }
    trace(at + "). reasons_mask changed.");
    coverage |= interim;
    return kNotRevoked;
}

// In the first pass an exception in the checks of one CRL or distribution point gives no information.
template <class Check>
DWORD CertChainBuilder::TracingExceptions(unsigned number, Check &&check) {
    try {
        return check();
    } catch (const std::exception &e) {
        trace("  (" + std::to_string(number) + "). Verifing certificate in crl exception:" + e.what());
    } catch (...) {
        trace("  (" + std::to_string(number) + "). Verifing certificate in crl unknown exception.");
    }
    return kNotRevoked;
}

DWORD CertChainBuilder::Verify_Certificate_InCrlInAllDP(const CertHandle &cert, const CRLHandle &base,
                                                        const DeltaCrlSet &deltas, DWORD &coverage, unsigned number) {
    const CRL_DIST_POINTS_INFO *points = cert->crlDistPoints.get();
    if (points == nullptr) return kNotRevoked;
    DWORD result = kNotRevoked;
    for (DWORD k = 0; k < points->cDistPoint && coverage != kAllReasons && result == kNotRevoked; ++k) {
        result = TracingExceptions(number, [&] {
            return Verify_Certificate_InCrlInDP(cert, base, deltas, &points->rgDistPoint[k], coverage, number);
        });
    }
    return result;
}

DWORD CertChainBuilder::Verify_Certificate_InCrlLoop(const CertHandle &cert, const CERT_PUBLIC_KEY_INFO &key,
                                                     BaseCrlSet &bases, DeltaCrlMap &deltas, DWORD r) {
    DWORD coverage = 0, result = kNotRevoked;
    unsigned number = 0;
    // Steps a to d for one base CRL: false when the CRL is passed over; deltas when they are expected.
    auto prepare = [&](const CRLHandle &base, DeltaCrlSet &d) {
        const std::string at = "  (" + std::to_string(number);
        const bool expected = cert->freshestCrl || base->freshestCrl;
        if (!expected && !CurrentAt(base->get()->pCrlInfo, now)) {
            trace(at + "). Crl is not time valid");
            return false;
        }
        if (useMicrosoftMatching(base) && !base->is_signed_by(&key)) {
            trace(at + "). Crl is not signed by the certificate issuer");
            return false;
        }
        d.clear();
        if (expected) {
            d = find_matching_delta_crl_set(base, deltas, r);
            if (d.empty()) return false;
        }
        return true;
    };
    if (cert->crlDistPoints) {
        for (const CRLHandle &base : bases) {
            if (result != kNotRevoked || coverage == kAllReasons) break;
            ++number;
            trace("  (" + std::to_string(number) + "). Verifing certificate in crl");
            result = TracingExceptions(number, [&] {
                DeltaCrlSet d;
                return prepare(base, d) ? Verify_Certificate_InCrlInAllDP(cert, base, d, coverage, number)
                                        : kNotRevoked;
            });
        }
        if (coverage == kAllReasons && result == kNotRevoked) {
            cert.info().revocationVerified = true;
            cert.info().crls.clear();
        }
    }
    const bool firstDecided = (coverage == kAllReasons && result == kNotRevoked) || result != kNotRevoked;
    if (!firstDecided) {
        coverage = 0;
        BaseCrlSet fresh;
        find_crl(cert, fresh, deltas);
        if (fresh.empty()) {
            trace("Certificate crl status undetermined.");
            return kRevocationUndetermined;
        }
        for (const CRLHandle &base : fresh) {
            if (coverage == kAllReasons || result != kNotRevoked) break;
            ++number;
            DeltaCrlSet d;
            if (!prepare(base, d)) continue;
            result = Verify_Certificate_InCrlInDP(cert, base, d, nullptr, coverage, number);
        }
    }
    if (coverage == kAllReasons && result == kNotRevoked) {
        trace("Certificate not found at crl.");
        return kNotRevoked;
    }
    if (result == kNotRevoked) {
        trace("Certificate crl status undetermined.");
        return kRevocationUndetermined;
    }
    trace("Certificate found at crl.");
    return result;
}

DWORD CertChainBuilder::Verify_Certificate_InCrl(const CertHandle &handle) {
    trace("Searching certificate in crl.");
    CERT_PUBLIC_KEY_INFO key{};
    if (!find_issuer(handle, key)) return kRevocationUndetermined;
    BaseCrlSet bases;
    DeltaCrlMap deltas;
    find_crl(handle, bases, deltas);
    download_crl_all(handle, bases, deltas, CRYPT_CACHE_ONLY_RETRIEVAL);
    const DWORD cached = Verify_Certificate_InCrlLoop(handle, key, bases, deltas, CRYPT_CACHE_ONLY_RETRIEVAL);
    if (cached == kNotRevoked) return cached;
    chain.items.clear();
    download_crl_all(handle, bases, deltas, CRYPT_WIRE_ONLY_RETRIEVAL);
    return Verify_Certificate_InCrlLoop(handle, key, bases, deltas, 0);
}

DWORD CertChainBuilder::Verify_Revocation(Chain::Items::iterator element, Chain::Items::iterator issuer) {
    if (nesting > kMaxBuilderNesting) return kRevocationUndetermined;
    {
        RevCheckLibraryHandle library;
        const DWORD bound = library.Init();
        if (bound == 0) {
            const bool present = Ticks(time) == Ticks(now);
            return library.VerifyRevocation(element->cert->get(), issuer->cert->get(), flags,
                                            present ? nullptr : &time);
        }
        if (bound != 1157) trace("Revocation library not bound; OCSP and CRLs are checked.");
    }
    // An undetermined OCSP answer leaves the decision to the CRLs.
    const DWORD ocsp = Verify_Certificate_ByOcsp(element->cert, issuer->cert);
    if (ocsp != kRevocationUndetermined) return ocsp;
    return Verify_Certificate_InCrl(element->cert);
}
