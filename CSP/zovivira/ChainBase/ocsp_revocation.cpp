// Revocation by OCSP: a response counts only when it decodes, is signed by I or by a responder I authorised,
// carries no critical extension but the nonce, answers for our certificate id, and is current.
#include "ocsp_revocation.h"

#include <cstring>
#include <cwctype>
#include <exception>
#include <string>
#include <vector>

#include <pki/ocsp/OcspExtensions.h>
#include <pki/ocsp/Request.h>
#include <pki/ocsp/Response.h>

#include "chain/chain.h"
#include "chain/policy.h"
#include "chain/retrieval.h"
#include "chain_builder.h"
#include "zovivira/owned.h"

using Korvel::CBlob;
using Korvel::CBlobList;
using namespace Korvel::PKI::OCSP;

namespace {

constexpr char kBasicResponse[] = "1.3.6.1.5.5.7.48.1.1";
constexpr char kNonce[] = "1.3.6.1.5.5.7.48.1.2";
constexpr char kNoCheck[] = "1.3.6.1.5.5.7.48.1.5";
constexpr char kOcspSigning[] = "1.3.6.1.5.5.7.3.9";

constexpr DWORD kNonceMismatch = 0xC2110120;
constexpr DWORD kExpired = 0xC2110122;
constexpr DWORD kThisUpdateOff = 0xC2110123;
constexpr DWORD kNextBeforeThis = 0xC2110124;
constexpr DWORD kNoStatus = 0xC2110125;
constexpr DWORD kStatusUnknown = 0xC2110127;
constexpr DWORD kUnsuccessful = 0xC2110128;
constexpr DWORD kCriticalExtension = 0xC2110129;

// FILETIME ticks are 100 ns.
constexpr uint64_t kLeeway = 5ull * 60 * 10000000;
constexpr uint64_t kAgeWithoutNextUpdate = 24ull * 3600 * 10000000;

uint64_t Ticks(const FILETIME &t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }
uint64_t Ticks(const Korvel::CDateTime &t) { return Ticks(t.getFileTime()); }

CBlob DerOf(PCCERT_CONTEXT c) { return CBlob(c->pbCertEncoded, c->cbCertEncoded); }

bool SameSubjectAndKey(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return CertCompareCertificateName(kChainEncoding, &a->pCertInfo->Subject, &b->pCertInfo->Subject) &&
           CertComparePublicKeyInfo(kChainEncoding, &a->pCertInfo->SubjectPublicKeyInfo,
                                    &b->pCertInfo->SubjectPublicKeyInfo);
}

// Only the nonce may be critical.
bool OnlyNonceCritical(const Korvel::ASN1::CExtensions *extensions) {
    if (extensions == nullptr) return true;
    for (const Korvel::ASN1::CExtension &e : *extensions)
        if (e.get_critical() && std::strcmp(e.get_extnID(), kNonce) != 0) return false;
    return true;
}

OcspVerdict Undetermined(DWORD code = 0) { return {kRevocationUndetermined, code}; }

// The certificate the responder id names, among the response's certificates and I; held by `owned`.
PCCERT_CONTEXT FindSigner(const CBasicResponse &basic, const OcspQuestion &q, zt::capi::OwnedCertificate &owned) {
    const CResponderID &named = basic.get_responderID();
    auto names = [&](PCCERT_CONTEXT c) { return CResponderID().fromCert(named.get_type(), DerOf(c)) == named; };
    if (const CBlobList *certs = basic.get_certs()) {
        for (const CBlob &der : *certs) {
            owned.reset(CertCreateCertificateContext(kChainEncoding, der.pbData(), der.cbData()));
            if (owned && names(owned.get())) return owned.get();
        }
    }
    owned.reset();
    return names(q.issuer) ? q.issuer : nullptr;
}

OcspVerdict Judge(const CBlob &response, const OcspQuestion &q) {
    CResponseMessage message;
    message.decode(response);
    if (message.get_responseStatus() != successful) return Undetermined(kUnsuccessful);
    if (message.get_responseType() == nullptr || std::strcmp(message.get_responseType(), kBasicResponse) != 0 ||
        message.get_response() == nullptr)
        return Undetermined();
    CBasicResponse basic;
    basic.decode(*message.get_response());

    zt::capi::OwnedCertificate owned;
    const PCCERT_CONTEXT signer = FindSigner(basic, q, owned);
    if (signer == nullptr || !basic.verify(DerOf(signer))) return Undetermined();
    const bool issuerItself = signer == q.issuer ||
                              CertCompareCertificate(kChainEncoding, signer->pCertInfo, q.issuer->pCertInfo) ||
                              SameSubjectAndKey(signer, q.issuer);
    if (!issuerItself) {
        static const CBlobList none;
        const CBlobList *certs = basic.get_certs();
        if (!q.delegated || !q.delegated(signer, certs != nullptr ? *certs : none)) return Undetermined();
    }

    const Korvel::ASN1::CExtensions *extensions = basic.get_responseExtensions();
    if (!OnlyNonceCritical(extensions)) return Undetermined(kCriticalExtension);
    if (extensions != nullptr) {
        // RFC 8954: a responder may leave the nonce out, but one it returns must be ours.
        const auto nonce = extensions->find(kNonce);
        if (nonce != extensions->end() &&
            (q.nonce == nullptr || !(CExtNonce(nonce->get_extnValue()).get_nonce() == *q.nonce)))
            return Undetermined(kNonceMismatch);
    }

    const CSingleResponse *single = nullptr;
    for (const CSingleResponse &s : basic.get_responses()) {
        const CCertID *id = s.get_reqCert().get_certID();
        if (id != nullptr && *id == *q.id) {
            single = &s;
            break;
        }
    }
    if (single == nullptr) return Undetermined(kNoStatus);
    if (!OnlyNonceCritical(single->get_singleExtensions())) return Undetermined(kCriticalExtension);

    const uint64_t now = Ticks(q.now), thisUpdate = Ticks(single->get_thisUpdate());
    const Korvel::CDateTime *next = single->get_nextUpdate();
    if (next != nullptr && Ticks(*next) < thisUpdate) return Undetermined(kNextBeforeThis);
    if (next != nullptr && Ticks(*next) + kLeeway < now) return Undetermined(kExpired);
    if (thisUpdate > now + kLeeway) return Undetermined(kThisUpdateOff);
    if (next == nullptr && thisUpdate + kAgeWithoutNextUpdate + kLeeway < now) return Undetermined(kThisUpdateOff);

    const CCertStatus &status = single->get_certStatus();
    if (status.isGood()) return {kNotRevoked, 0};
    if (status.isRevoked()) {
        // As a CRL entry: a revocation after the moment judged does not touch it.
        const Korvel::CDateTime *at = status.get_revocationTime();
        if (at != nullptr && Ticks(*at) > Ticks(q.time)) return {kNotRevoked, 0};
        const Korvel::ASN1::CrlReason *reason = status.get_revocationReason();
        return {reason != nullptr ? static_cast<DWORD>(*reason) : 0, 0};
    }
    return Undetermined(kStatusUnknown);
}

}  // namespace

OcspVerdict JudgeOcspResponse(const CBlob &response, const OcspQuestion &question) {
    if (question.issuer == nullptr || question.id == nullptr) return Undetermined();
    try {
        return Judge(response, question);
    } catch (...) {
        // Whatever does not decode or verify tells nothing.
        return Undetermined();
    }
}

bool DelegatedResponderIssuedBy(PCCERT_CONTEXT responder, PCCERT_CONTEXT issuer, const FILETIME &time) {
    CERT_INFO *r = responder->pCertInfo;
    if (!CertCompareCertificateName(kChainEncoding, &r->Issuer, &issuer->pCertInfo->Subject)) return false;
    if (!CryptVerifyCertificateSignature(0, kChainEncoding, responder->pbCertEncoded, responder->cbCertEncoded,
                                         &issuer->pCertInfo->SubjectPublicKeyInfo))
        return false;
    FILETIME at = time;
    if (CertVerifyTimeValidity(&at, r) != 0) return false;
    if (CertFindExtension(kNoCheck, r->cExtension, r->rgExtension) == nullptr) return false;
    // The usage the certificate itself states: properties set on a context grant a responder nothing.
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(responder, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) return false;
    std::vector<BYTE> buffer(size);
    auto *usage = reinterpret_cast<CERT_ENHKEY_USAGE *>(buffer.data());
    if (!CertGetEnhancedKeyUsage(responder, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
    for (DWORD k = 0; k < usage->cUsageIdentifier; ++k)
        if (std::strcmp(usage->rgpszUsageIdentifier[k], kOcspSigning) == 0) return true;
    return false;
}

// --- The builder's OCSP check ---

namespace {

constexpr char kOcspMethod[] = "1.3.6.1.5.5.7.48.1";
constexpr DWORD kNoOcspUrl = 0xC2110121;
constexpr DWORD kStapledResponse = 70;
constexpr DWORD kNonceBytes = 16;
// The OCSP signing policy's findings: an end entity without the signing usage, and an id not of its issuer.
constexpr DWORD kNotForOcsp = 0x40;
constexpr DWORD kNotForThisId = 0x10;

std::vector<std::wstring> OcspUrls(const CERT_AUTHORITY_INFO_ACCESS *access) {
    std::vector<std::wstring> urls;
    for (DWORD k = 0; access != nullptr && k < access->cAccDescr; ++k) {
        const CERT_ACCESS_DESCRIPTION &d = access->rgAccDescr[k];
        if (d.pszAccessMethod == nullptr || std::strcmp(d.pszAccessMethod, kOcspMethod) != 0) continue;
        if (d.AccessLocation.dwAltNameChoice != CERT_ALT_NAME_URL || d.AccessLocation.pwszURL == nullptr) continue;
        urls.emplace_back(d.AccessLocation.pwszURL);
    }
    return urls;
}

bool IsHttp(const std::wstring &url) {
    static const wchar_t scheme[] = L"http://";
    if (url.size() <= 7) return false;
    for (size_t k = 0; k < 7; ++k)
        if (static_cast<wchar_t>(towlower(url[k])) != scheme[k]) return false;
    return true;
}

bool RandomNonce(CBlob &out) {
    zt::capi::OwnedProvider provider;
    BYTE bytes[kNonceBytes];
    if (!CryptAcquireContextA(provider.out(), nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT) ||
        !CryptGenRandom(provider.get(), kNonceBytes, bytes))
        return false;
    out = CBlob(bytes, kNonceBytes);
    return true;
}

}  // namespace

bool CertChainBuilder::Verify_Ocsp_Responder(PCCERT_CONTEXT responder, PCCERT_CONTEXT issuer, const CBlobList &extra,
                                             const CCertID &id) {
    if (nesting > kMaxBuilderNesting) return false;
    trace("OCSP: building the responder's path.");
    CertChainBuilder nested(*this);
    nested.no_backup = true;
    for (const CBlob &der : extra) {
        const zt::capi::OwnedCertificate c(CertCreateCertificateContext(kChainEncoding, der.pbData(), der.cbData()));
        if (c) nested.add_cert(CertificateItem(c.get()));
    }
    // The no-check extension is the responder's word that nobody asks about it; without it, its own status is
    // checked like an end certificate's.
    const CERT_INFO *info = responder->pCertInfo;
    const bool noCheck = CertFindExtension(kNoCheck, info->cExtension, info->rgExtension) != nullptr;
    nested.flags &= ~CertChainBuildFlags::REVOCATION_CHECK_MASK;
    if (!noCheck) nested.flags |= CertChainBuildFlags::REVOCATION_CHECK_END_CERT;
    nested.chain.items.clear();
    nested.chain.status = TrustStatus::CT_NO_ERROR;
    if (!nested.verify_certificate_prt(cert_cache->insert(CertificateItem(responder), {}))) {
        trace("OCSP: the responder has no valid path.");
        return false;
    }
    const Chain::Items &path = nested.chain.items;
    if (path.size() < 2 ||
        !CertCompareCertificate(kChainEncoding, std::prev(path.end(), 2)->cert->get()->pCertInfo, issuer->pCertInfo)) {
        trace("OCSP: the responder was not certified by the issuer.");
        return false;
    }
    PCCERT_CHAIN_CONTEXT context = nullptr;
    if (!nested.toChainContext(&context)) return false;
    const Korvel::CBlob &serial = id.get_serialNumber().get_bytes();
    OCSP_CERT_ID asked{};
    asked.HashAlgorithm.pszObjId = const_cast<char *>(id.get_hashAlgorithm().get_algorithm());
    asked.IssuerNameHash = {static_cast<DWORD>(id.get_issuerNameHash().cbData()),
                            const_cast<BYTE *>(id.get_issuerNameHash().pbData())};
    asked.IssuerKeyHash = {static_cast<DWORD>(id.get_issuerKeyHash().cbData()),
                           const_cast<BYTE *>(id.get_issuerKeyHash().pbData())};
    asked.SerialNumber = {static_cast<DWORD>(serial.cbData()), const_cast<BYTE *>(serial.pbData())};
    KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA extraPara{sizeof extraPara, &time, 1, &asked, nullptr};
    CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &extraPara};
    DWORD result = 0;
    KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS extraStatus{sizeof extraStatus, 0, -1, -1, 0, &result};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, -1, -1, &extraStatus};
    const BOOL ran = CertDllVerifyOCSPSigningCertificateChainPolicy(nullptr, context, &para, &status);
    CertFreeCertificateChain(context);
    const bool allowed = ran && result == 1 && (extraStatus.dwError & (kNotForOcsp | kNotForThisId)) == 0;
    trace(allowed ? "OCSP: the responder may answer for the certificate."
                  : "OCSP: the responder may not answer for the certificate.");
    return allowed;
}

void CertChainBuilder::trace_ocsp(const OcspVerdict &verdict) const {
    if (verdict.code != 0)
        trace(std::wstring(prefix.begin(), prefix.end()) + L"OCSP: " + GetErrorMessage(verdict.code, 0) + L"\n");
    else if (verdict.result == kRevocationUndetermined)
        trace("OCSP: the response is not usable.");
    else
        trace(verdict.result == kNotRevoked ? "OCSP: good." : "OCSP: revoked.");
}

DWORD CertChainBuilder::Verify_Certificate_ByOcsp(const CertHandle &cert, const CertHandle &issuer) {
    const std::vector<std::wstring> urls = OcspUrls(cert->authorityInfoAccess.get());
    DWORD size = 0;
    const bool stapled = CertGetCertificateContextProperty(cert->get(), kStapledResponse, nullptr, &size) && size != 0;
    if (!stapled && urls.empty()) {
        trace(std::wstring(prefix.begin(), prefix.end()) + GetErrorMessage(kNoOcspUrl, 0) + L"\n");
        return kRevocationUndetermined;
    }
    const Korvel::PKI::OCSP::CCertID id(Korvel::ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"), DerOf(cert->get()),
                                        DerOf(issuer->get()));
    OcspQuestion question;
    question.issuer = issuer->get();
    question.id = &id;
    question.now = now;
    question.time = time;
    question.delegated = [this, &question, &id](PCCERT_CONTEXT responder, const CBlobList &extra) {
        return Verify_Ocsp_Responder(responder, question.issuer, extra, id);
    };
    if (stapled) {
        std::vector<BYTE> staple(size);
        if (CertGetCertificateContextProperty(cert->get(), kStapledResponse, staple.data(), &size)) {
            trace("OCSP: the stapled response.");
            const OcspVerdict verdict = JudgeOcspResponse(CBlob(staple.data(), size), question);
            trace_ocsp(verdict);
            if (verdict.result != kRevocationUndetermined) return verdict.result;
        }
    }
    if (urls.empty() || (flags & CertChainBuildFlags::REVOCATION_CHECK_CACHE_ONLY)) return kRevocationUndetermined;

    CBlob nonce;
    if (!RandomNonce(nonce)) return kRevocationUndetermined;
    CRequestMessage request;
    request.put_requestList({CSingleRequest(CReqCert(id))});
    const Korvel::ASN1::CExtensions extensions{Korvel::ASN1::CExtension(CExtNonce(nonce))};
    request.put_requestExtensions(&extensions);
    const CBlob body = request.encode();
    const CRYPT_DATA_BLOB sent{static_cast<DWORD>(body.cbData()), body.pbData()};
    question.nonce = &nonce;
    const bool accumulative = (flags & CertChainBuildFlags::REVOCATION_ACCUMULATIVE_TIMEOUT) != 0;
    for (const std::wstring &url : urls) {
        if (!IsHttp(url)) {
            trace("OCSP URL skipped: only http responders are asked.");
            continue;
        }
        if (accumulative && ledger->elapsed_ms >= timeout) break;
        const FILETIME start = RevocationBudgetNow();
        CACMPT_BLOB reply;
        const int answer = SendPKIRequest(url.c_str(), L"Content-Type: application/ocsp-request",
                                          L"Accept: application/ocsp-response", nullptr, nullptr, &sent, &reply);
        if (accumulative) update_timeout(start);
        SetLastError(0);
        if (answer != 200 || reply.length == 0) continue;
        const OcspVerdict verdict = JudgeOcspResponse(CBlob(reply.data, reply.length), question);
        trace_ocsp(verdict);
        return verdict.result;
    }
    return kRevocationUndetermined;
}
