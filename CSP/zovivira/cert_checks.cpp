// Small checks over the published certificate structures: integers and public keys compared as they
// are encoded, lookups of attributes, subjects and CRL entries, validity times and whether a CRL covers a
// certificate.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <support/lasterror.h>
#include <support/supporttime.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

using zt::capi::Fail;
using zt::capi::Guarded;

namespace zt::capi {

struct CrlSerialIndex {
    const CRL_INFO *info;  // the decoded entries the index points into
    std::unordered_map<std::string_view, DWORD> entries;  // the serial number's bytes, the entry's position
};

void FreeCrlSerialIndex(CrlSerialIndex *index) { delete index; }

}  // namespace zt::capi

namespace {

bool SameBytes(const BYTE *a, DWORD aLength, const BYTE *b, DWORD bLength) {
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

bool SameText(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

constexpr char kIssuingDistributionPoint[] = "2.5.29.28";
constexpr char kCrlDistributionPoints[] = "2.5.29.31";
constexpr char kBasicConstraints[] = "2.5.29.19";

uint64_t Ticks(const FILETIME &time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; }

// A decoded structure in a buffer of its own; empty with the decoder's error when it does not decode.
std::vector<BYTE> Decoded(DWORD encoding, LPCSTR type, const CRYPT_DATA_BLOB &value) {
    DWORD size = 0;
    if (!CryptDecodeObject(encoding, type, value.pbData, value.cbData, 0, nullptr, &size)) return {};
    std::vector<BYTE> buffer(size);
    if (!CryptDecodeObject(encoding, type, value.pbData, value.cbData, 0, buffer.data(), &size)) return {};
    return buffer;
}

bool SameName(const CERT_ALT_NAME_ENTRY &a, const CERT_ALT_NAME_ENTRY &b) {
    if (a.dwAltNameChoice != b.dwAltNameChoice) return false;
    if (a.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME)
        return SameBytes(a.DirectoryName.pbData, a.DirectoryName.cbData, b.DirectoryName.pbData,
                         b.DirectoryName.cbData);
    if (a.dwAltNameChoice == CERT_ALT_NAME_URL)
        return a.pwszURL != nullptr && b.pwszURL != nullptr && std::wcscmp(a.pwszURL, b.pwszURL) == 0;
    return false;
}

bool PointMatches(const CRL_ISSUING_DIST_POINT &idp, const CRL_DIST_POINT &point) {
    if (idp.OnlySomeReasonFlags.cbData != 0 &&
        !SameBytes(idp.OnlySomeReasonFlags.pbData, idp.OnlySomeReasonFlags.cbData, point.ReasonFlags.pbData,
                   point.ReasonFlags.cbData))
        return false;
    if (idp.DistPointName.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME ||
        point.DistPointName.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME ||
        idp.DistPointName.FullName.cAltEntry == 0)
        return false;
    const CERT_ALT_NAME_INFO &crlNames = idp.DistPointName.FullName, &certNames = point.DistPointName.FullName;
    for (DWORD i = 0; i < crlNames.cAltEntry; ++i)
        for (DWORD j = 0; j < certNames.cAltEntry; ++j)
            if (SameName(crlNames.rgAltEntry[i], certNames.rgAltEntry[j])) return true;
    return false;
}

// A certificate is a CA's when its basic constraints say so; without them it is an end entity's.
bool IsCaCertificate(PCCERT_CONTEXT certificate, bool *ca) {
    const CERT_INFO *info = certificate->pCertInfo;
    const CERT_EXTENSION *extension = CertFindExtension(kBasicConstraints, info->cExtension, info->rgExtension);
    *ca = false;
    if (extension == nullptr) return true;
    const std::vector<BYTE> decoded =
        Decoded(certificate->dwCertEncodingType, X509_BASIC_CONSTRAINTS2, extension->Value);
    if (decoded.empty()) return false;
    *ca = reinterpret_cast<const CERT_BASIC_CONSTRAINTS2_INFO *>(decoded.data())->fCA != FALSE;
    return true;
}

BOOL NoMatch(const char *function, PCCERT_CONTEXT cert, PCCRL_CONTEXT crl, DWORD flags, const char *why) {
    zt::capi::TraceWarning(function, "(pCert = %p, pCrl = %p, dwFlags = 0x%x, pvReserved = %p) %s",
                           static_cast<const void *>(cert), static_cast<const void *>(crl), flags, nullptr, why);
    return Fail(CRYPT_E_NO_MATCH);
}

BOOL CrlCoversCertificate(const char *function, PCCERT_CONTEXT cert, PCCRL_CONTEXT crl, DWORD flags, void *reserved) {
    using zt::capi::ContextExists;
    if (!ContextExists(crl) || flags != 0 || reserved != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const CRL_INFO *crlInfo = crl->pCrlInfo;
    const CERT_EXTENSION *idpExtension =
        CertFindExtension(kIssuingDistributionPoint, crlInfo->cExtension, crlInfo->rgExtension);
    if (idpExtension == nullptr) return TRUE;
    if (!ContextExists(cert)) return Fail(ERROR_INVALID_PARAMETER);
    const std::vector<BYTE> idpBuffer = Decoded(crl->dwCertEncodingType, X509_ISSUING_DIST_POINT, idpExtension->Value);
    if (idpBuffer.empty()) return FALSE;
    const auto &idp = *reinterpret_cast<const CRL_ISSUING_DIST_POINT *>(idpBuffer.data());
    // A CRL that lists only end entities' certificates says nothing of a CA's, and the other way round.
    if (idp.fOnlyContainsUserCerts || idp.fOnlyContainsCACerts) {
        bool ca = false;
        if (!IsCaCertificate(cert, &ca)) return FALSE;
        if ((idp.fOnlyContainsUserCerts && ca) || (idp.fOnlyContainsCACerts && !ca))
            return NoMatch(function, cert, crl, flags, "CRL IDP scope excludes cert");
    }
    const CERT_INFO *certInfo = cert->pCertInfo;
    const CERT_EXTENSION *dpExtension =
        CertFindExtension(kCrlDistributionPoints, certInfo->cExtension, certInfo->rgExtension);
    if (dpExtension == nullptr)
        return NoMatch(function, cert, crl, flags, "no CRL DP extension in cert, but CRL has IDP");
    const std::vector<BYTE> dpBuffer = Decoded(cert->dwCertEncodingType, X509_CRL_DIST_POINTS, dpExtension->Value);
    if (dpBuffer.empty()) return FALSE;
    const auto &points = *reinterpret_cast<const CRL_DIST_POINTS_INFO *>(dpBuffer.data());
    for (DWORD i = 0; i < points.cDistPoint; ++i)
        if (PointMatches(idp, points.rgDistPoint[i])) return TRUE;
    return NoMatch(function, cert, crl, flags, "cert's DP don't match CRL IDP");
}

// The first entry that lists the serial number, by a scan as the entries come.
PCRL_ENTRY ScanCrlEntries(const CRL_INFO *info, const CRYPT_INTEGER_BLOB &serial) {
    for (DWORD i = 0; i < info->cCRLEntry; ++i)
        if (CertCompareIntegerBlob(&info->rgCRLEntry[i].SerialNumber, const_cast<CRYPT_INTEGER_BLOB *>(&serial)))
            return &info->rgCRLEntry[i];
    return nullptr;
}

std::string_view SerialBytes(const CRYPT_INTEGER_BLOB &serial) {
    return {reinterpret_cast<const char *>(serial.pbData), serial.pbData != nullptr ? serial.cbData : 0};
}

// The first entry that lists the serial number. A CRL of ours that is looked up again gets an index of its
// entries, so that a large CRL kept in a cache answers without a walk over all of its entries; a context
// made by the caller, or one whose decoded entries are not the indexed ones, is scanned.
PCRL_ENTRY FindCrlEntry(PCCRL_CONTEXT crl, const CRYPT_INTEGER_BLOB &serial) {
    const CRL_INFO *info = crl->pCrlInfo;
    if (info == nullptr) return nullptr;
    if (!zt::capi::ContextExists(crl)) return ScanCrlEntries(info, serial);
    CertEncoded *element = zt::capi::ElementOf(crl);
    zt::capi::CrlSerialIndex *index = element->crlIndex.load(std::memory_order_acquire);
    if (index == nullptr && element->crlLookups.fetch_add(1, std::memory_order_relaxed) >= 1) {
        auto *made = new zt::capi::CrlSerialIndex{info, {}};
        made->entries.reserve(info->cCRLEntry);
        // The first of equal serial numbers is kept, as the scan finds it.
        for (DWORD i = 0; i < info->cCRLEntry; ++i)
            made->entries.try_emplace(SerialBytes(info->rgCRLEntry[i].SerialNumber), i);
        if (element->crlIndex.compare_exchange_strong(index, made, std::memory_order_acq_rel)) {
            index = made;
        } else {
            delete made;  // another thread's index is in place; `index` holds it
        }
    }
    if (index == nullptr || index->info != info) return ScanCrlEntries(info, serial);
    const auto found = index->entries.find(SerialBytes(serial));
    return found != index->entries.end() ? &info->rgCRLEntry[found->second] : nullptr;
}

}  // namespace

extern "C" {

// No normalisation: {0x00, 0x01} and {0x01} are different integers here.
BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pInt1 == nullptr || pInt2 == nullptr) return FALSE;
        return SameBytes(pInt1->pbData, pInt1->cbData, pInt2->pbData, pInt2->cbData);
    });
}

// The unused-bit counts of the key bit strings are not compared; the encoding type plays no part.
BOOL CertComparePublicKeyInfo(DWORD /*dwCertEncodingType*/, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pPublicKey1 == nullptr || pPublicKey2 == nullptr) return FALSE;
        const CRYPT_ALGORITHM_IDENTIFIER &a = pPublicKey1->Algorithm, &b = pPublicKey2->Algorithm;
        return SameText(a.pszObjId, b.pszObjId) &&
               SameBytes(a.Parameters.pbData, a.Parameters.cbData, b.Parameters.pbData, b.Parameters.cbData) &&
               SameBytes(pPublicKey1->PublicKey.pbData, pPublicKey1->PublicKey.cbData, pPublicKey2->PublicKey.pbData,
                         pPublicKey2->PublicKey.cbData);
    });
}

PCRYPT_ATTRIBUTE CertFindAttribute(LPCSTR pszObjId, DWORD cAttr, CRYPT_ATTRIBUTE rgAttr[]) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCRYPT_ATTRIBUTE {
        for (DWORD i = 0; i < cAttr; ++i)
            if (SameText(rgAttr[i].pszObjId, pszObjId)) return &rgAttr[i];
        return nullptr;
    });
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, PCERT_INFO pCertId) {
    try {
        if (pCertId == nullptr) throw std::invalid_argument("no certificate id");
        PCCERT_CONTEXT found = nullptr;
        while ((found = CertFindCertificateInStore(hCertStore, dwCertEncodingType, 0, CERT_FIND_ISSUER_NAME,
                                                   &pCertId->Issuer, found)) != nullptr)
            if (CertCompareIntegerBlob(&found->pCertInfo->SerialNumber, &pCertId->SerialNumber)) return found;
        return nullptr;
    } catch (...) {
        zt::capi::TraceError(__func__, "exception");
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

BOOL CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags, void *pvReserved,
                              PCRL_ENTRY *ppCrlEntry) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pvReserved != nullptr || pCert == nullptr || pCrlContext == nullptr || ppCrlEntry == nullptr ||
            dwFlags != 0) {
            return Fail(static_cast<DWORD>(E_INVALIDARG));
        }
        *ppCrlEntry = FindCrlEntry(pCrlContext, pCert->pCertInfo->SerialNumber);
        return TRUE;
    });
}

BOOL CertIsValidCRLForCertificate(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrl, DWORD dwFlags, void *pvReserved) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        const BOOL valid = CrlCoversCertificate(function, pCert, pCrl, dwFlags, pvReserved);
        if (!valid) zt::capi::TraceFailed(function);
        return valid;
    });
}

// A missing time means now, as for CRLs; a missing certificate information is refused rather than
// answered as valid.
LONG CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo) {
    return Guarded(__func__, 1, [&]() -> LONG {
        if (pCertInfo == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 1;
        }
        FILETIME now{};
        if (pTimeToVerify == nullptr) GetSystemTimeAsFileTime(&now);
        const uint64_t at = Ticks(pTimeToVerify != nullptr ? *pTimeToVerify : now);
        if (at < Ticks(pCertInfo->NotBefore)) return -1;
        if (at > Ticks(pCertInfo->NotAfter)) return 1;
        return 0;
    });
}

BOOL CertVerifyValidityNesting(PCERT_INFO pSubjectInfo, PCERT_INFO pIssuerInfo) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pSubjectInfo == nullptr || pIssuerInfo == nullptr) return FALSE;
        return Ticks(pSubjectInfo->NotBefore) >= Ticks(pIssuerInfo->NotBefore) &&
               Ticks(pSubjectInfo->NotAfter) <= Ticks(pIssuerInfo->NotAfter);
    });
}

// A CRL without a next update answers +1 for every time: it cannot be shown current.
LONG CertVerifyCRLTimeValidity(LPFILETIME pTimeToVerify, PCRL_INFO pCrlInfo) {
    return Guarded(__func__, 1, [&]() -> LONG {
        if (pCrlInfo == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return ERROR_INVALID_PARAMETER;
        }
        FILETIME now{};
        if (pTimeToVerify == nullptr) GetSystemTimeAsFileTime(&now);
        const uint64_t at = Ticks(pTimeToVerify != nullptr ? *pTimeToVerify : now);
        if (at > Ticks(pCrlInfo->NextUpdate)) return 1;
        if (at < Ticks(pCrlInfo->ThisUpdate)) return -1;
        return 0;
    });
}

}  // extern "C"
