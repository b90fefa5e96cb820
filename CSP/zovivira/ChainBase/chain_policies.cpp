// CertVerifyCertificateChainPolicy: the base, SSL and private-key-usage-period policies and the policies
// that the configuration names by library and function.
#include "chain_policies.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <atl/atlexcept.h>
#include <pki/DateTime.h>
#include <support/lasterror.h>
#include <support/modules.h>
#include <support/registry.h>
#include <support/supporttime.h>
#include <zovivira/exceptions.h>

#include "cert_items.h"
#include "chain/policy.h"
#include "fail.h"
#include "policy_support.h"
#include "name_constraints.h"
#include "server_name.h"
#include "trace.h"
#include "zovivira/capi.h"

using zt::capi::Fail;
using zt::capi::Guarded;

namespace zt::chain {
namespace {

constexpr DWORD kNameConstraintBits =
    CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT | CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
constexpr DWORD kPkupParaFlags = 0x2F07;
constexpr DWORD kPolicyLoadFlags = 7;
constexpr char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";

bool IsSmallId(LPCSTR id) { return reinterpret_cast<uintptr_t>(id) <= 0xFFFF; }

// The base policy: the first of the chain's error bits that the para's flags do not excuse.
void BasePolicy(PCCERT_CHAIN_CONTEXT chain, const CERT_CHAIN_POLICY_PARA *para, PCERT_CHAIN_POLICY_STATUS status) {
    status->cbSize = sizeof(CERT_CHAIN_POLICY_STATUS);
    status->dwError = 0;
    status->lChainIndex = -1;
    status->lElementIndex = -1;
    const DWORD bits = chain->TrustStatus.dwErrorStatus;
    const DWORD flags = para != nullptr ? para->dwFlags : 0;
    struct Check {
        DWORD bit;
        DWORD ignoredBy;
        DWORD error;
    };
    static constexpr Check kChecks[] = {
        {CERT_TRUST_IS_PARTIAL_CHAIN, 0, CERT_E_CHAINING},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS, CERT_E_EXPIRED},
        {CERT_TRUST_IS_REVOKED, 0, CRYPT_E_REVOKED},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG, CERT_E_WRONG_USAGE},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG,
         TRUST_E_BASIC_CONSTRAINTS},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS,
         CERT_E_REVOCATION_FAILURE},
        // The builder also enforces name constraints and refuses unknown critical extensions.
        {kNameConstraintBits, 0, CERT_E_INVALID_NAME},
        {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, 0, CERT_E_CRITICAL},
    };
    for (const Check &check : kChecks) {
        if ((bits & check.bit) != 0 && (flags & check.ignoredBy) == 0) {
            status->dwError = check.error;
            return;
        }
    }
}

FILETIME Now() { return Korvel::CDateTime::Now().getFileTime(); }

std::string TimeText(const FILETIME &time) { return Korvel::CDateTime(time).tostring().c_str(); }

PCCERT_CHAIN_ELEMENT EndElement(PCCERT_CHAIN_CONTEXT chain) {
    if (chain->cChain == 0 || chain->rgpChain == nullptr || chain->rgpChain[0] == nullptr ||
        chain->rgpChain[0]->cElement == 0 || chain->rgpChain[0]->rgpElement == nullptr ||
        chain->rgpChain[0]->rgpElement[0] == nullptr || chain->rgpChain[0]->rgpElement[0]->pCertContext == nullptr)
        RaisePolicyError(ERROR_INVALID_PARAMETER);
    return chain->rgpChain[0]->rgpElement[0];
}

void PrivateKeyUsagePeriodImpl(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                               PCERT_CHAIN_POLICY_STATUS status) {
    PolicyExtraStatus *extraStatus = CheckInitAndGetExtraStatus(status, sizeof(PolicyExtraStatus));
    const auto *extraPara = static_cast<const KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA *>(
        CheckAndGetExtraPara(para, sizeof(KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA)));
    const DWORD flags = para != nullptr ? para->dwFlags : 0;

    CERT_CHAIN_POLICY_PARA basePara{sizeof(CERT_CHAIN_POLICY_PARA),
                                    flags & ~KVCERT_CHAIN_POLICY_IGNORE_END_CERT_PKUP_FLAG, nullptr};
    CERT_CHAIN_POLICY_STATUS baseStatus{sizeof(CERT_CHAIN_POLICY_STATUS), 0, -1, -1, nullptr};
    BasePolicy(chain, &basePara, &baseStatus);
    if (ReportError(status, extraStatus, baseStatus, nullptr)) return;

    if ((flags & KVCERT_CHAIN_POLICY_IGNORE_END_CERT_PKUP_FLAG) == 0) {
        const FILETIME checkTime =
            extraPara != nullptr && extraPara->cbSize >= sizeof(*extraPara) && extraPara->pCheckTime != nullptr
                ? *extraPara->pCheckTime
                : Now();
        bool valid = false;
        const HRESULT hr = IsCertContextValidOnTime(EndElement(chain)->pCertContext, checkTime, valid);
        if (hr < 0) ATL::AtlThrow(hr);
        if (!valid) {
            ReportError(status, extraStatus, KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD, CERT_E_EXPIRED, 0, 0);
            return;
        }
    }
    bool valid = false, crlRelated = false;
    LONG chainIndex = -1, elementIndex = -1;
    const HRESULT hr = IsChainContextValid(chain, valid, chainIndex, elementIndex, crlRelated);
    if (hr < 0) ATL::AtlThrow(hr);
    if (!valid)
        ReportError(status, extraStatus,
                    crlRelated ? KVCERT_PKUP_ERROR_CRL_ISSUER_NOT_IN_PERIOD : KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD,
                    CERT_E_EXPIRED, chainIndex, elementIndex);
}

void SSLImpl(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status) {
    if (para == nullptr || para->pvExtraPolicyPara == nullptr) RaisePolicyError(ERROR_INVALID_PARAMETER);
    const auto *ssl = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA *>(para->pvExtraPolicyPara);
    // Members are read only as far as the caller's size covers them.
    const auto covers = [&](size_t end) { return ssl->cbSize >= end; };
    const DWORD authType =
        covers(offsetof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA, dwAuthType) + sizeof(DWORD)) ? ssl->dwAuthType : 0;
    const DWORD checks =
        covers(offsetof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA, fdwChecks) + sizeof(DWORD)) ? ssl->fdwChecks : 0;
    const wchar_t *serverName = covers(sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA)) ? ssl->pwszServerName : nullptr;

    BasePolicy(chain, para, status);
    if (status->dwError != 0) return;

    PCCERT_CHAIN_ELEMENT end = EndElement(chain);
    const DWORD usage = IsValidByApplicationUsage(end->pCertContext, end->pApplicationUsage,
                                                  authType == AUTHTYPE_CLIENT ? kClientAuth : kServerAuth, {});
    if (usage != 0 && (checks & SECURITY_FLAG_IGNORE_WRONG_USAGE) == 0) {
        ReportError(status, nullptr, 0, CERT_E_WRONG_USAGE, 0, 0);
        return;
    }

    if (authType == AUTHTYPE_SERVER && (checks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0) {
        const std::wstring server = serverName != nullptr ? LowerName(serverName) : std::wstring();
        std::vector<NameConstraints> constraints;
        const bool hostAllowed =
            IssuerNameConstraints(*chain->rgpChain[0], constraints) && HostWithinConstraints(server, constraints);
        if (serverName == nullptr ||
            CheckServerName(end->pCertContext, server, NotStrictServerNameCheck, hostAllowed) != NameCheck::Matched) {
            ReportError(status, nullptr, 0, CERT_E_CN_NO_MATCH, 0, 0);
            return;
        }
    }

    if ((checks & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) != 0) {
        PolicyTrace(__func__,
                    "SSL_EXTRA_CERT_CHAIN_POLICY_PARA contains SECURITY_FLAG_IGNORE_CERT_DATE_INVALID in "
                    "fdwChecks - skipping PKUP check.");
        return;
    }
    if ((para->dwFlags & CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG) != 0) {
        PolicyTrace(__func__,
                    "CERT_CHAIN_POLICY_PARA contains CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG in dwFlags "
                    "- skipping PKUP check.");
        return;
    }
    KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA pkupExtraPara{
        sizeof(KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA), nullptr};
    CERT_CHAIN_POLICY_PARA pkupPara{sizeof(CERT_CHAIN_POLICY_PARA), kPkupParaFlags, &pkupExtraPara};
    PolicyExtraStatus pkupExtraStatus{sizeof(PolicyExtraStatus), 0, -1, -1};
    CERT_CHAIN_POLICY_STATUS pkupStatus{sizeof(CERT_CHAIN_POLICY_STATUS), 0, -1, -1, &pkupExtraStatus};
    CallPkupPolicy(chain, &pkupPara, &pkupStatus);
    if ((pkupExtraStatus.dwError &
         (KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD | KVCERT_PKUP_ERROR_CRL_ISSUER_NOT_IN_PERIOD)) != 0)
        ReportError(status, nullptr, 0, CERT_E_EXPIRED, 0, 0);
}

using PolicyFunction = BOOL (*)(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS);

// The policy exports of the engine itself, the only functions reached when a configured library does not
// open: the process-wide lookup would otherwise hand any function of the process policy arguments.
constexpr const char *kEnginePolicies[] = {
    "CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy", "CertDllVerifySignatureCertificateChainPolicy",
    "CertDllVerifyTimestampSigningCertificateChainPolicy", "CertDllVerifyOCSPSigningCertificateChainPolicy",
    "CertDllVerifyBasicConstraintsCertificateChainPolicy"};

PolicyFunction EnginePolicy(const std::string &name) {
    if (name == kEnginePolicies[0]) return CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy;
    if (name == kEnginePolicies[1]) return CertDllVerifySignatureCertificateChainPolicy;
    if (name == kEnginePolicies[2]) return CertDllVerifyTimestampSigningCertificateChainPolicy;
    if (name == kEnginePolicies[3]) return CertDllVerifyOCSPSigningCertificateChainPolicy;
    if (name == kEnginePolicies[4]) return CertDllVerifyBasicConstraintsCertificateChainPolicy;
    return nullptr;
}

// The function a configured policy names, or 0 with the last error set.
PolicyFunction ConfiguredPolicy(LPCSTR identifier) {
    const std::string path = std::string("\\config\\policy\\OIDs\\") + identifier;
    DWORD length = 0;
    std::string value;
    if (support_registry_get_string(path.c_str(), &length, nullptr) == 0) {
        value.assign(length + 1, '\0');
        if (support_registry_get_string(path.c_str(), &length, value.data()) != 0) length = 0, value.clear();
        value.resize(std::strlen(value.c_str()));
    }
    if (value.empty()) return Fail(ERROR_INVALID_PARAMETER);
    const size_t blank = value.find(' ');
    if (blank == std::string::npos) return Fail(ERROR_DLL_INIT_FAILED);
    const std::string library = value.substr(0, blank), function = value.substr(blank + 1);
    void *handle = support_load_library_registry(library.c_str(), kPolicyLoadFlags);
    PolicyFunction found = nullptr;
    if (handle == SUPPORT_DEFAULT_LIBRARY)
        found = EnginePolicy(function);
    else if (handle != nullptr)
        found = reinterpret_cast<PolicyFunction>(support_load_library_getaddr(handle, function.c_str()));
    if (found == nullptr) SetLastError(ERROR_DLL_INIT_FAILED);
    return found;
}

// The cached name-check switch: read at most once in ten seconds, under a lock made once.
struct NameCheckCache {
    std::shared_mutex lock;
    bool known = false;
    bool value = false;
    int64_t readAt = 0;
};

int64_t ClockSeconds() {
    TSupportTime_ now{};
    support_gettimeofday(&now);
    return now.tv_sec;
}

}  // namespace

namespace {
NameCheckCache &NameCheckSwitch() {
    static NameCheckCache cache;
    return cache;
}
}  // namespace

bool NotStrictServerNameCheck() {
    NameCheckCache &cache = NameCheckSwitch();
    const int64_t now = ClockSeconds();
    {
        std::shared_lock reading(cache.lock);
        if (cache.known && now - cache.readAt < 10 && now >= cache.readAt) return cache.value;
    }
    DWORD flag = 0;
    if (support_registry_get_bool("\\config\\Parameters\\Rfc6125_NotStrict_ServerName_Check", &flag) != 0) return false;
    std::unique_lock writing(cache.lock);
    cache.known = true;
    cache.value = flag != 0;
    cache.readAt = now;
    return cache.value;
}

void ExpireServerNameCheckForTesting() {
    NameCheckCache &cache = NameCheckSwitch();
    std::unique_lock writing(cache.lock);
    cache.known = false;
}

HRESULT IsCertContextValidOnTime(PCCERT_CONTEXT certificate, const FILETIME &time, bool &valid) {
    const CERT_INFO *info = certificate->pCertInfo;
    const FILETIME *lower = &info->NotBefore, *upper = &info->NotAfter;
    Decoded<KvCERT_PRIVATEKEY_USAGE_PERIOD> period;
    if (const CERT_EXTENSION *extension = CertFindExtension("2.5.29.16", info->cExtension, info->rgExtension)) {
        period.reset(
            static_cast<KvCERT_PRIVATEKEY_USAGE_PERIOD *>(DecodeExtension(KVCERT_PRIVATEKEY_USAGE_PERIOD, extension)));
        if (period == nullptr) {
            PolicyTrace(__func__, "Extension PRIVATEKEY_USAGE_PERIOD could not be decoded: hr = 0x%08x.", 0x80093100u);
            return E_FAIL;
        }
        lower = period->pNotBefore;
        upper = period->pNotAfter;
    }
    valid = (lower == nullptr || CompareFileTime(&time, lower) >= 0) &&
            (upper == nullptr || CompareFileTime(&time, upper) <= 0);
    if (!valid) PolicyTrace(__func__, "pCertContext(%d) has not been valid on time (%s)...", 0, TimeText(time).c_str());
    return S_OK;
}

namespace {

bool HasExtension(const CERT_EXTENSION *extensions, DWORD count, const char *oid) {
    return CertFindExtension(oid, count, const_cast<CERT_EXTENSION *>(extensions)) != nullptr;
}

// Whether the CRL's authority key identifier names the candidate's subject key identifier.
bool CrlAuthorityKeyMatches(PCCRL_CONTEXT crl, PCCERT_CONTEXT candidate) {
    const CRL_INFO *crlInfo = crl->pCrlInfo;
    const CERT_INFO *info = candidate->pCertInfo;
    const CERT_EXTENSION *ski = CertFindExtension("2.5.29.14", info->cExtension, info->rgExtension);
    const CERT_EXTENSION *akiExtension = CertFindExtension("2.5.29.35", crlInfo->cExtension, crlInfo->rgExtension);
    if (ski == nullptr || akiExtension == nullptr) return false;
    Decoded<CERT_AUTHORITY_KEY_ID2_INFO> aki(
        static_cast<CERT_AUTHORITY_KEY_ID2_INFO *>(DecodeExtension(X509_AUTHORITY_KEY_ID2, akiExtension)));
    const BYTE *keyId = nullptr;
    DWORD keyIdLength = 0;
    if (aki == nullptr || !SubjectKeyIdentifierView(ski->Value.pbData, ski->Value.cbData, &keyId, &keyIdLength))
        return false;
    return aki->KeyId.cbData == keyIdLength && keyIdLength != 0 &&
           std::memcmp(aki->KeyId.pbData, keyId, keyIdLength) == 0;
}

// Whether the CRL was issued by the candidate: by its authority key identifier against the candidate's
// subject key identifier, else by its signature under the candidate's key.
bool IsValidCrlIssuer(PCCRL_CONTEXT crl, PCCERT_CONTEXT candidate) {
    const CRL_INFO *crlInfo = crl->pCrlInfo;
    const CERT_INFO *info = candidate->pCertInfo;
    if (CertCompareCertificateName(kChainEncoding, const_cast<CERT_NAME_BLOB *>(&crlInfo->Issuer),
                                   const_cast<CERT_NAME_BLOB *>(&info->Subject))) {
        if (HasExtension(crlInfo->rgExtension, crlInfo->cExtension, "2.5.29.35") &&
            HasExtension(info->rgExtension, info->cExtension, "2.5.29.14")) {
            if (CrlAuthorityKeyMatches(crl, candidate)) {
                PolicyTrace(__func__, "CRL matches issuer by CRL_FIND_ISSUED_BY_AKI_FLAG");
                return true;
            }
        } else {
            PolicyTrace(__func__, "CRL or issuer does not contain AKI extension");
        }
    }
    if (CryptVerifyCertificateSignature(0, kChainEncoding, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                        const_cast<CERT_PUBLIC_KEY_INFO *>(&info->SubjectPublicKeyInfo))) {
        PolicyTrace(__func__, "CRL matches issuer by signature verification");
        return true;
    }
    PolicyTrace(__func__, "CRL does not match issuer by signature verification");
    return false;
}

}  // namespace

HRESULT IsChainContextValid(PCCERT_CHAIN_CONTEXT chain, bool &valid, LONG &chainIndex, LONG &elementIndex,
                            bool &crlRelated) {
    chainIndex = -1;
    elementIndex = -1;
    crlRelated = false;
    valid = true;
    if (!StrictPkupCheckEnabled()) return S_OK;
    FILETIME reference{};
    for (DWORD i = 0; i < chain->cChain; ++i) {
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[i];
        for (DWORD j = 0; j < simple->cElement; ++j) {
            const CERT_CHAIN_ELEMENT *element = simple->rgpElement[j];
            if (j > 0) reference = simple->rgpElement[j - 1]->pCertContext->pCertInfo->NotBefore;
            if (i != 0 || j != 0) {
                bool onTime = false;
                const HRESULT hr = IsCertContextValidOnTime(element->pCertContext, reference, onTime);
                if (hr < 0) return hr;
                if (!onTime) {
                    chainIndex = static_cast<LONG>(i);
                    elementIndex = static_cast<LONG>(j);
                    valid = false;
                    return S_OK;
                }
            }
            const auto *revocation = static_cast<const CERT_REVOCATION_INFO *>(element->pRevocationInfo);
            if (revocation == nullptr || revocation->pCrlInfo == nullptr ||
                revocation->pCrlInfo->pBaseCrlContext == nullptr)
                continue;
            const CERT_REVOCATION_CRL_INFO &crls = *revocation->pCrlInfo;
            PCCERT_CONTEXT candidate =
                j + 1 < simple->cElement ? simple->rgpElement[j + 1]->pCertContext : element->pCertContext;
            if (!IsValidCrlIssuer(crls.pBaseCrlContext, candidate)) continue;
            const PCCRL_CONTEXT issued[] = {crls.pBaseCrlContext, crls.pDeltaCrlContext};
            for (PCCRL_CONTEXT crl : issued) {
                if (crl == nullptr) continue;
                bool onTime = false;
                const HRESULT hr = IsCertContextValidOnTime(candidate, crl->pCrlInfo->ThisUpdate, onTime);
                if (hr < 0) return hr;
                if (!onTime) {
                    chainIndex = static_cast<LONG>(i);
                    elementIndex = static_cast<LONG>(j);
                    crlRelated = true;
                    valid = false;
                    return S_OK;
                }
            }
        }
        const auto *trustList = static_cast<const CERT_TRUST_LIST_INFO *>(simple->pTrustListInfo);
        if (trustList != nullptr && trustList->pCtlContext != nullptr && trustList->pCtlContext->pCtlInfo != nullptr)
            reference = trustList->pCtlContext->pCtlInfo->ThisUpdate;
    }
    return S_OK;
}

void CallPkupPolicy(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status) {
    if (!CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD, chain,
                                                                  para, status)) {
        const DWORD error = GetLastError();
        PolicyTrace(__func__,
                    "KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD check returned FALSE. Exception will be thrown.");
        RaisePolicyError(error);
    }
}

BOOL CertDllVerifyCertificateChainPolicyProxy(LPCSTR, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                                              PCERT_CHAIN_POLICY_STATUS status, PolicyImpl impl) {
    try {
        if (chain == nullptr) RaisePolicyError(ERROR_INVALID_PARAMETER);
        impl(chain, para, status);
        PolicyTrace(__func__, "Finish. Returning TRUE.");
        return TRUE;
    } catch (const ATL::CAtlException &e) {
        PolicyTrace(__func__, "CAtlException caught (m_hr=0x%08x) - setting last error and returning FALSE",
                    static_cast<DWORD>(e.m_hr));
        SetLastError(static_cast<DWORD>(e.m_hr));
    } catch (...) {
        PolicyTrace(__func__, "Unknown exception caught - setting last error and returning FALSE");
        SetLastError(static_cast<DWORD>(E_FAIL));
    }
    return FALSE;
}

}  // namespace zt::chain

using namespace zt::chain;

BOOL CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(LPCSTR, PCCERT_CHAIN_CONTEXT pChainContext,
                                                              PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                              PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        return CertDllVerifyCertificateChainPolicyProxy(nullptr, pChainContext, pPolicyPara, pPolicyStatus,
                                                        PrivateKeyUsagePeriodImpl);
    });
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    BOOL ok = FALSE;
    if (pChainContext == nullptr || pPolicyStatus == nullptr || pszPolicyOID == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (pszPolicyOID == CERT_CHAIN_POLICY_SSL) {
        try {
            SSLImpl(pChainContext, pPolicyPara, pPolicyStatus);
            ok = TRUE;
        } catch (const ATL::CAtlException &e) {
            SetLastError(static_cast<DWORD>(e.m_hr));
        } catch (...) {
            SetLastError(static_cast<DWORD>(E_FAIL));
        }
    } else if (pszPolicyOID == CERT_CHAIN_POLICY_BASE) {
        BasePolicy(pChainContext, pPolicyPara, pPolicyStatus);
        ok = TRUE;
    } else if (IsSmallId(pszPolicyOID)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (std::strcmp(pszPolicyOID, KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD) == 0) {
        ok = CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(pszPolicyOID, pChainContext, pPolicyPara,
                                                                      pPolicyStatus);
    } else if (PolicyFunction policy = ConfiguredPolicy(pszPolicyOID)) {
        policy(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus);
        ok = TRUE;
    }
    if (!ok) zt::capi::TraceError(__func__, "(failed: LastError = 0x%x)", GetLastError());
    return ok;
}
