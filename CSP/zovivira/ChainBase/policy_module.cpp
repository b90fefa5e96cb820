// The policy module: the basic-constraints, signature, time-stamp signing and OCSP signing policies, and
// its English texts of error codes.
#include <atl/atlexcept.h>
#include <pki/ocsp/CertIDChecker.h>
#include <support/lasterror.h>

#include <memory>
#include <vector>
#include <zovivira/exceptions.h>

#include "chain/policy.h"
#include "cert_items.h"
#include "chain_policies.h"
#include "policy_support.h"
#include "zovivira/capi.h"

using zt::capi::Guarded;

namespace zt::chain {
namespace {

constexpr DWORD kMustBeCa = 0x80000000;
constexpr DWORD kEndEntityOnly = 0x40000000;
constexpr DWORD kPartialChain = 0x10000;

void BasicConstraintsImpl(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status) {
    CheckInitStatus(status);
    if (para == nullptr) return;
    const DWORD flags = para->dwFlags & (kMustBeCa | kEndEntityOnly);
    if (flags == kEndEntityOnly) {
        PolicyTrace(__func__,
                    "Check for BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG only is not implemented .");
        ReportError(status, nullptr, 0, TRUST_E_BASIC_CONSTRAINTS, 0, 0);
        RaisePolicyError(static_cast<DWORD>(E_NOTIMPL));
    }
    if (flags != kMustBeCa) return;
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    const CERT_INFO *end = simple->rgpElement[0]->pCertContext->pCertInfo;
    const CERT_EXTENSION *e = CertFindExtension("2.5.29.19", end->cExtension, end->rgExtension);
    if (e == nullptr) e = CertFindExtension("2.5.29.10", end->cExtension, end->rgExtension);
    if (e == nullptr) {
        if (simple->cElement == 1 && (chain->TrustStatus.dwErrorStatus & kPartialChain) == 0) {
            PolicyTrace(__func__, "Self-signed certificate without BASIC CONSTRAINTS can be CA");
            return;
        }
        ReportError(status, nullptr, 0, TRUST_E_BASIC_CONSTRAINTS, 0, 0);
        return;
    }
    CERT_BASIC_CONSTRAINTS2_INFO info{};
    DWORD size = sizeof info;
    if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, "2.5.29.19", e->Value.pbData, e->Value.cbData, 0,
                           &info, &size)) {
        const DWORD error = GetLastError();
        ReportError(status, nullptr, 0, TRUST_E_BASIC_CONSTRAINTS, 0, 0);
        RaisePolicyError(error);
    }
    if (!info.fCA) ReportError(status, nullptr, 0, TRUST_E_BASIC_CONSTRAINTS, 0, 0);
}

constexpr DWORD kNoSigningKeyUsage = 0x20;

void SignatureImpl(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status) {
    using ExtraPara = KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA;
    PolicyExtraStatus *extra = CheckInitAndGetExtraStatus(status, sizeof(PolicyExtraStatus));
    const auto *extraPara = static_cast<const ExtraPara *>(CheckAndGetExtraPara(para, sizeof(ExtraPara)));

    ExtraPara pkupExtraPara{sizeof(ExtraPara), extraPara != nullptr ? extraPara->pCheckTime : nullptr};
    CERT_CHAIN_POLICY_PARA pkupPara{sizeof(CERT_CHAIN_POLICY_PARA), para != nullptr ? para->dwFlags : 0,
                                    extraPara != nullptr ? &pkupExtraPara : nullptr};
    PolicyExtraStatus pkupExtra{sizeof(PolicyExtraStatus), 0, -1, -1};
    CERT_CHAIN_POLICY_STATUS pkupStatus{sizeof(CERT_CHAIN_POLICY_STATUS), 0, -1, -1,
                                        extra != nullptr ? &pkupExtra : nullptr};
    CallPkupPolicy(chain, &pkupPara, &pkupStatus);
    if (ReportError(status, extra, pkupStatus, extra != nullptr ? &pkupExtra : nullptr)) return;

    const CERT_INFO *end = chain->rgpChain[0]->rgpElement[0]->pCertContext->pCertInfo;
    const CERT_EXTENSION *e = CertFindExtension("2.5.29.15", end->cExtension, end->rgExtension);
    if (e == nullptr) return;
    std::vector<BYTE> buffer(32);
    DWORD size = static_cast<DWORD>(buffer.size());
    BOOL decoded =
        CryptDecodeObject(kChainEncoding, "2.5.29.15", e->Value.pbData, e->Value.cbData, 1, buffer.data(), &size);
    if (!decoded && GetLastError() == ERROR_MORE_DATA) {
        PolicyTrace(__func__, "Key Usage extension requires more than 32 bytes (notably, %i) to decode.",
                    static_cast<int>(size));
        buffer.resize(size);
        decoded =
            CryptDecodeObject(kChainEncoding, "2.5.29.15", e->Value.pbData, e->Value.cbData, 1, buffer.data(), &size);
    }
    if (!decoded) {
        const DWORD error = GetLastError();
        PolicyTrace(__func__, "Key Usage extension could not be decoded.");
        RaisePolicyError(error);
    }
    const auto *bits = reinterpret_cast<const CRYPT_BIT_BLOB *>(buffer.data());
    if (bits->cbData == 0 || (bits->pbData[0] & 0xC0) == 0) {
        PolicyTrace(__func__, "Key Usage extension does not contain neither digitalSignature nor nonRepudiation bits.");
        ReportError(status, extra, kNoSigningKeyUsage, CERT_E_WRONG_USAGE, 0, 0);
    }
}

using PolicyFunction = BOOL (*)(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS);

// Runs another policy of the module with the given flags, the caller's check time (when the caller gave extra
// parameters) and, when the caller collects bits, an extra status; takes its finding over, then raises its
// last error when it answered FALSE. True when the caller must stop.
bool RunInnerPolicy(PolicyFunction inner, LPCSTR identifier, const char *falseTrace, PCCERT_CHAIN_CONTEXT chain,
                    DWORD flags, bool withTime, FILETIME *checkTime, PCERT_CHAIN_POLICY_STATUS status,
                    PolicyExtraStatus *extra) {
    using ExtraPara = KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA;
    ExtraPara innerExtraPara{sizeof(ExtraPara), checkTime};
    CERT_CHAIN_POLICY_PARA innerPara{sizeof(CERT_CHAIN_POLICY_PARA), flags, withTime ? &innerExtraPara : nullptr};
    PolicyExtraStatus innerExtra{sizeof(PolicyExtraStatus), 0, -1, -1};
    CERT_CHAIN_POLICY_STATUS innerStatus{sizeof(CERT_CHAIN_POLICY_STATUS), 0, -1, -1,
                                         extra != nullptr ? &innerExtra : nullptr};
    const BOOL ran = inner(identifier, chain, &innerPara, &innerStatus);
    const DWORD error = GetLastError();
    const bool stop = ReportError(status, extra, innerStatus, extra != nullptr ? &innerExtra : nullptr);
    if (!ran) {
        if (falseTrace != nullptr) PolicyTrace(__func__, "%s", falseTrace);
        RaisePolicyError(error);
    }
    return stop;
}

constexpr char kSignaturePolicy[] = "{B52FF66F-13A5-402C-B958-A3A6B5300FB6}";
const LPCSTR kBasicConstraintsPolicy = reinterpret_cast<LPCSTR>(5);

constexpr DWORD kTimestampKnownFlags = 0x0006FFFF;
constexpr DWORD kTimestampNoUsageExtension = 0x20000;
constexpr DWORD kTimestampManyUsages = 0x40000;

void TimestampSigningImpl(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status) {
    using ExtraPara = KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA;
    PolicyExtraStatus *extra = CheckInitAndGetExtraStatus(status, sizeof(PolicyExtraStatus));
    const auto *extraPara = static_cast<const ExtraPara *>(CheckAndGetExtraPara(para, sizeof(ExtraPara)));
    const DWORD flags = para != nullptr ? para->dwFlags : 0;
    if ((flags & ~kTimestampKnownFlags) != 0) {
        PolicyTrace(__func__, "pPolicyPara->dwFlags contains unknown flags");
        RaisePolicyError(ERROR_INVALID_PARAMETER);
    }
    if (RunInnerPolicy(CertDllVerifySignatureCertificateChainPolicy, kSignaturePolicy, nullptr, chain,
                       (flags & 0xFFFF) | kEndEntityOnly, extraPara != nullptr,
                       extraPara != nullptr ? extraPara->pCheckTime : nullptr, status, extra))
        return;
    const CERT_CHAIN_ELEMENT *end = chain->rgpChain[0]->rgpElement[0];
    UsageSwitches switches;
    switches.requireExtension = (flags & kTimestampNoUsageExtension) == 0;
    switches.requireSingleUsage = (flags & kTimestampManyUsages) == 0;
    switches.requireEffectiveUsage = true;
    const DWORD bits = IsValidByApplicationUsage(end->pCertContext, end->pApplicationUsage, "1.3.6.1.5.5.7.3.8",
                                                 switches);
    if (bits != 0) ReportError(status, extra, bits, CERT_E_WRONG_USAGE, 0, 0);
}

using OcspExtraPara = KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA;
using OcspExtraStatus = KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS;
constexpr DWORD kOcspEndEntityNotForOcsp = 0x40;
constexpr DWORD kOcspNotForCertId = kUsageNotValid;

// The certificate ids of the extra parameters (none when the structure ends before them), each checked for
// the members a comparison reads; raises 87 otherwise.
std::pair<DWORD, const OCSP_CERT_ID *> CheckedCertIds(const OcspExtraPara *extraPara) {
    if (extraPara == nullptr || extraPara->cbSize < offsetof(OcspExtraPara, pfnIsAuthorizedForAnyCert))
        return {0, nullptr};
    const DWORD count = extraPara->cCertId;
    const OCSP_CERT_ID *ids = extraPara->rgCertId;
    for (DWORD i = 0; i < count; ++i) {
        const OCSP_CERT_ID *id = ids != nullptr ? &ids[i] : nullptr;
        const bool usable = id != nullptr && id->HashAlgorithm.pszObjId != nullptr &&
                            id->IssuerNameHash.cbData != 0 && id->IssuerNameHash.pbData != nullptr &&
                            id->IssuerKeyHash.cbData != 0 && id->IssuerKeyHash.pbData != nullptr &&
                            id->SerialNumber.cbData != 0 && id->SerialNumber.pbData != nullptr &&
                            id->IssuerNameHash.pbData != id->IssuerKeyHash.pbData &&
                            reinterpret_cast<const BYTE *>(id->HashAlgorithm.pszObjId) != id->SerialNumber.pbData;
        if (!usable) {
            PolicyTrace(__func__, "rgCertId[i] if set must not be NULL");
            RaisePolicyError(ERROR_INVALID_PARAMETER);
        }
    }
    return {count, ids};
}

[[noreturn]] void RaiseCertIdFinding(const char *format, DWORD index) {
    PolicyTrace("OCSPSigningImpl", format, static_cast<int>(index));
    RaisePolicyError(CERT_E_WRONG_USAGE);
}

Korvel::CBlob BlobOf(const CRYPT_DATA_BLOB &blob) { return Korvel::CBlob(blob.pbData, blob.cbData); }

// Whether the responder may sign the status of one certificate id; raises when it may not.
void CheckCertId(const OCSP_CERT_ID &id, DWORD index, bool endEntity, const OcspExtraPara &extraPara,
                 PCCERT_CONTEXT responder, const Korvel::PKI::OCSP::CCertIDChecker &checker,
                 const Korvel::ASN1::CBigInteger &responderSerial) {
    const Korvel::ASN1::CAlgorithmIdentifierEx algorithm(id.HashAlgorithm.pszObjId);
    const auto &entry = checker.findEntry(algorithm).second;
    // The name alone would let a responder certified by another key under the same issuer name pass: the
    // key hash must match as well.
    const bool sameIssuer = BlobOf(id.IssuerNameHash) == entry.nameHash && BlobOf(id.IssuerKeyHash) == entry.keyHash;
    if (!endEntity) {
        if (!sameIssuer)
            RaiseCertIdFinding("Certificate of OCSP responder is not valid for signing status of "
                               "pExtraPara->rgCertId[%i]: issuer in CertId differs from subject of OCSP certificate "
                               "(CA case).",
                               index);
        return;
    }
    if (!sameIssuer) {
        if (extraPara.cbSize != sizeof(OcspExtraPara) || extraPara.pfnIsAuthorizedForAnyCert == nullptr)
            RaiseCertIdFinding("Certificate of OCSP responder is not valid for signing status of "
                               "pExtraPara->rgCertId[%i]: issuer in CertId differs from one of OCSP certificate (end "
                               "entity case).",
                               index);
        if (!extraPara.pfnIsAuthorizedForAnyCert(responder))
            RaiseCertIdFinding("Certificate of OCSP responder is not valid for signing status of "
                               "pExtraPara->rgCertId[%i]: issuer in CertId differs from one of OCSP certificate and "
                               "OCSP responder is not authorized to sign status of any certificate (end entity case).",
                               index);
        PolicyTrace(__func__, "Certificate of OCSP service is authorized to sign status of any certificate.");
    }
    const Korvel::ASN1::CBigInteger serial(id.SerialNumber.pbData, id.SerialNumber.cbData);
    if (serial == responderSerial && BlobOf(id.IssuerKeyHash) == entry.keyHash)
        RaiseCertIdFinding("\"Cyclic\" status checking in pExtraPara->rgCertId[%i].", index);
}

void OCSPSigningImpl(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status) {
    auto *extra = reinterpret_cast<OcspExtraStatus *>(CheckInitAndGetExtraStatus(status, sizeof(OcspExtraStatus)));
    const auto *extraPara = static_cast<const OcspExtraPara *>(CheckAndGetExtraPara(para, sizeof(OcspExtraPara)));
    const auto [count, ids] = CheckedCertIds(extraPara);
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    const CERT_CHAIN_ELEMENT *end = simple->rgpElement[0];
    PCCERT_CONTEXT responder = end->pCertContext;
    const CERT_INFO *info = responder->pCertInfo;
    if (extra != nullptr) {
        extra->fNoCheck = 0;
        if (extra->rgCertIdStatus != nullptr)
            for (DWORD i = 0; i < count; ++i) extra->rgCertIdStatus[i] = 0;
        extra->fNoCheck =
            CertFindExtension("1.3.6.1.5.5.7.48.1.5", info->cExtension, info->rgExtension) != nullptr ? 1 : 0;
    }
    auto *commonExtra = reinterpret_cast<PolicyExtraStatus *>(extra);
    const DWORD flags = para != nullptr ? para->dwFlags : 0;
    if (flags > 0xFFFF) {
        PolicyTrace(__func__, "pPolicyPara->dwFlags contains unknown flags");
        RaisePolicyError(ERROR_INVALID_PARAMETER);
    }
    if (RunInnerPolicy(CertDllVerifySignatureCertificateChainPolicy, kSignaturePolicy, nullptr, chain, flags,
                       extraPara != nullptr, extraPara != nullptr ? extraPara->pCheckTime : nullptr, status,
                       commonExtra))
        return;

    CERT_CHAIN_POLICY_PARA caPara{sizeof(CERT_CHAIN_POLICY_PARA), kMustBeCa, nullptr};
    CERT_CHAIN_POLICY_STATUS caStatus{sizeof(CERT_CHAIN_POLICY_STATUS), 0, -1, -1, nullptr};
    if (!CertDllVerifyBasicConstraintsCertificateChainPolicy(kBasicConstraintsPolicy, chain, &caPara, &caStatus)) {
        const DWORD error = GetLastError();
        PolicyTrace(__func__, "CERT_CHAIN_POLICY_BASIC_CONSTRAINTS check returned FALSE. Exception will be thrown.");
        RaisePolicyError(error);
    }
    const bool endEntity = caStatus.dwError != 0;
    if (endEntity) {
        UsageSwitches switches;
        switches.allowOwnUsages = true;
        switches.requireEffectiveUsage = true;
        if (IsValidByApplicationUsage(responder, end->pApplicationUsage, "1.3.6.1.5.5.7.3.9", switches) != 0) {
            PolicyTrace(__func__,
                        "Certificate of OCSP responder is strictly EE certificate and is not valid for signing OCSP "
                        "responses by Application Policy or EKU.");
            ReportError(status, commonExtra, kOcspEndEntityNotForOcsp, CERT_E_WRONG_USAGE, 0, 0);
            return;
        }
    }
    if (count == 0) return;

    // The end-entity responder speaks for its own issuer (named in its certificate, with the key of the next
    // certificate), a CA responder for the certificates it issued (its subject name and its own key).
    const CERT_CONTEXT *issuer = endEntity && simple->cElement > 1 ? simple->rgpElement[1]->pCertContext : responder;
    const CRYPT_BIT_BLOB &issuerKey = issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    const Korvel::PKI::OCSP::CCertIDChecker checker(true, BlobOf(endEntity ? info->Issuer : info->Subject),
                                                    Korvel::CBlob(issuerKey.pbData, issuerKey.cbData));
    const Korvel::ASN1::CBigInteger responderSerial = Korvel::ASN1::GetSerialFromCertContext(responder);

    bool reported = false;
    for (DWORD i = 0; i < count; ++i) {
        try {
            CheckCertId(ids[i], i, endEntity, *extraPara, responder, checker, responderSerial);
            if (extra != nullptr && extra->rgCertIdStatus != nullptr) extra->rgCertIdStatus[i] = 1;
            continue;
        } catch (const ATL::CAtlException &e) {
            PolicyTrace(__func__, "CAtlException raised while checking pExtraPara->rgCertId[%i]: m_hr = 0x%08x",
                        static_cast<int>(i), static_cast<DWORD>(e.m_hr));
        } catch (...) {
            PolicyTrace(__func__, "Unknown exception raised while checking pExtraPara->rgCertId[%i]",
                        static_cast<int>(i));
        }
        if (!reported) ReportError(status, commonExtra, kOcspNotForCertId, CERT_E_WRONG_USAGE, 0, 0);
        reported = true;
        if (extra == nullptr) return;
    }
}

struct ErrorText {
    DWORD code;
    const wchar_t *text;
};

constexpr ErrorText kErrorTexts[] = {
    {183, L"Cannot create a file when that file already exists."},
    {0x800700B7, L"Cannot create a file when that file already exists."},
    {1104, L"The data you supplied have zero length."},
    {8344, L"Insufficient access rights to perform the operation."},
    {0x80004001, L"Not implemented."},
    {0x80040007, L"Uninitialized object."},
    {0x80040154, L"Class not registered."},
    {0x80070002, L"The system cannot find the file specified."},
    {0x80070057, L"The parameter is incorrect."},
    {0x8007006E, L"The system cannot open the device or file specified."},
    {0x800705B9, L"The system was unable to parse the requested XML data."},
    {0x800705BA, L"An error was encountered while processing an XML digital signature."},
    {0x8007139F, L"The group or resource is not in the correct state to perform the requested operation."},
    {0x80090006, L"Invalid Signature."},
    {0x80090008, L"Invalid algorithm specified."},
    {0x80091003, L"Invalid algorithm specified."},
    {0x8009000F, L"Object already exists."},
    {0x80090010, L"Access denied"},
    {0x80091007, L"The hash value is not correct"},
    {0x80092004, L"Cannot find object or property."},
    {0x80092010, L"The certificate is revoked."},
    {0x80092012, L"The revocation function was unable to check revocation for the certificate."},
    {0x800B0109,
     L"A certificate chain processed correctly, but terminated in a root certificate which is not trusted by the "
     L"trust provider"},
    {0x800B010E, L"The revocation process could not continue - the certificate(s) could not be checked."},
    {0x8010001C, L"Wrong name format or an attempt is made to open container of another CSP."},
    {0x8010006B, L"The private key cannot be accessed because the wrong PIN was presented."},
    {0x80880230, L"The Store object does not represent an opened certificate store."},
    {0xC00D1328, L"The URL contains an invalid scheme."},
    {0xC2100100, L"HTTP error occurred while sending request."},
    {0xC2110100, L"HTTP error occurred while sending request."},
    {0xC2100101, L"Specified authentication type prohibited by group policy."},
    {0xC2110101, L"Specified authentication type prohibited by group policy."},
    {0xC2100102, L"Specified proxy authentication type prohibited by group policy."},
    {0xC2110102, L"Specified proxy authentication type prohibited by group policy."},
    {0xC2100103, L"Specified time-stamp authority prohibited by group policy."},
    {0xC2100104, L"Nonce usage prohibited by group policy."},
    {0xC2100110, L"Specified hash algorithm prohibited by group policy."},
    {0xC2100111, L"Specified PolicyID prohibited by group policy."},
    {0xC2100120, L" The values of request's and stamp's \"Nonce\" fields are not equal."},
    {0xC2100121, L"The URL of TSP service is not specified."},
    {0xC2100122, L"The time stamp is expired (ProducedAt value)."},
    {0xC2100123, L"Request does not contain data hash."},
    {0xC2100124, L"TSA response is unsuccessful."},
    {0xC2110103, L"Specified OCSP server authority prohibited by group policy."},
    {0xC2110104, L"Encountered extension (AcceptableTypes or Nonce) prohibited by group policy."},
    {0xC2110110, L"Signed OCSP requests prohibited by group policy."},
    {0xC2110111, L"Unsigned OCSP requests prohibited by group policy."},
    {0xC2110120, L"The values of OCSP-request's and response's \"Nonce\" extensions are not equal."},
    {0xC2110121, L"The URL of OCSP service is not specified."},
    {0xC2110122, L"OCSP-response is expired by ProducedAt or by NextUpdate."},
    {0xC2110123, L"ThisUpdate value of single response is expired."},
    {0xC2110124, L" NextUpdate value of single response is less than ThisUpdate."},
    {0xC2110125, L"OCSP-response does not contain requested certificate status."},
    {0xC2110126, L"Certificate is revoked."},
    {0xC2110127, L"Certificate status is unknown."},
    {0xC2110128, L"OCSP-response is unsuccessful."},
    {0xC2110129, L"OCSP-response contains unallowed critical extension."},
    {0xC2110130, L"OCSP Responder time is out of sync with Time Stamping Authority"},
    {0xC2110F00, L"Untrusted sites disabled"},
};

}  // namespace
}  // namespace zt::chain

using namespace zt::chain;

BOOL CertDllVerifyBasicConstraintsCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                         PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                         PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        PolicyTrace(function, "Start");
        return CertDllVerifyCertificateChainPolicyProxy(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus,
                                                        BasicConstraintsImpl);
    });
}

BOOL CertDllVerifySignatureCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                  PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                  PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        PolicyTrace(function, "Start");
        return CertDllVerifyCertificateChainPolicyProxy(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus,
                                                        SignatureImpl);
    });
}

BOOL CertDllVerifyTimestampSigningCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                         PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                         PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        PolicyTrace(function, "Start");
        return CertDllVerifyCertificateChainPolicyProxy(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus,
                                                        TimestampSigningImpl);
    });
}

BOOL CertDllVerifyOCSPSigningCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                    PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                    PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        PolicyTrace(function, "Start");
        return CertDllVerifyCertificateChainPolicyProxy(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus,
                                                        OCSPSigningImpl);
    });
}

std::wstring GetErrorMessage(DWORD code, DWORD) {
    for (const ErrorText &e : kErrorTexts)
        if (e.code == code) return e.text;
    return L"Internal error.";
}
