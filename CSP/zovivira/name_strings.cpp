// The name-text entry points: encoded names to text and back, a certificate's display name, RDN values
// as text, and comparisons of names and certificate identities.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "trace.h"
#include "zovivira/ASN1Types.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

using zt::capi::Guarded;

namespace {

using zt::capi::TraceError;
using zt::capi::TraceFailed;

constexpr unsigned long kNoPosition = CACMPT_ATAVRegister::kNoPosition;
// The display name is the first of these attributes the name holds.
const char *const kDisplayNameOrder[] = {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"};
const char kSubjectAltName[] = "2.5.29.17";
const char kIssuerAltName[] = "2.5.29.18";
const char kObsoleteAltName[] = "2.5.29.8";

// Turns the exception being handled into the last error as the name functions report it: a
// CryptException its code, an ASN.1 failure CRYPT_E_ASN1_ERROR, a CAException of the text parser
// CRYPT_E_INVALID_X500_STRING, anything else ERROR_INTERNAL_ERROR. Answers the code.
DWORD ReportNameException(const char *function, bool parsing) noexcept {
    DWORD code = ERROR_INTERNAL_ERROR;
    try {
        throw;
    } catch (const CryptException &error) {
        TraceError(function, "() %s", error.what());
        code = error.code();
    } catch (const Asn1Exception &error) {
        TraceError(function, "() %s", error.what());
        code = CRYPT_E_ASN1_ERROR;
    } catch (const CAException &error) {
        TraceError(function, "() %s", error.what());
        code = parsing ? CRYPT_E_INVALID_X500_STRING : ERROR_INTERNAL_ERROR;
    } catch (const std::exception &error) {
        TraceError(function, "() %s", error.what());
    } catch (...) {
        TraceError(function, "() Unknown exception catched");
    }
    SetLastError(code);
    TraceFailed(function);
    return code;
}

CACMPT_BLOB BlobOf(const CERT_NAME_BLOB *name) {
    CACMPT_BLOB blob;
    if (name != nullptr) blob.assign(name->pbData, name->cbData);
    return blob;
}

// Copies at most limit - 1 characters and a NUL; the number copied + 1.
template <class Char>
DWORD CopyCut(const Char *text, size_t length, Char *out, DWORD limit) {
    const size_t copied = length < limit - 1 ? length : limit - 1;
    std::memcpy(out, text, copied * sizeof(Char));
    out[copied] = Char(0);
    return static_cast<DWORD>(copied + 1);
}

// The text of an alternative-name entry; kinds that carry none give the empty text.
std::wstring AltNameText(const CERT_ALT_NAME_ENTRY &entry) {
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_RFC822_NAME:
    case CERT_ALT_NAME_DNS_NAME:
    case CERT_ALT_NAME_URL:
        return entry.pwszRfc822Name != nullptr ? std::wstring(entry.pwszRfc822Name) : std::wstring();
    default:
        return std::wstring();
    }
}

// The alternative-name fallback of the display name: the e-mail entry, else the first entry.
DWORD AltNameDisplay(PCCERT_CONTEXT cert, bool issuer, LPWSTR psz, DWORD cch) {
    const PCERT_INFO info = cert->pCertInfo;
    PCERT_EXTENSION extension =
        CertFindExtension(issuer ? kIssuerAltName : kSubjectAltName, info->cExtension, info->rgExtension);
    if (extension == nullptr) extension = CertFindExtension(kObsoleteAltName, info->cExtension, info->rgExtension);
    if (extension == nullptr) return 0;
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(cert->dwCertEncodingType, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return 0;
    DWORD result = 0;
    const CERT_ALT_NAME_ENTRY *chosen = nullptr;
    for (DWORD i = 0; i < names->cAltEntry && chosen == nullptr; ++i)
        if (names->rgAltEntry[i].dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) chosen = &names->rgAltEntry[i];
    if (chosen == nullptr && names->cAltEntry > 0) chosen = &names->rgAltEntry[0];
    if (chosen != nullptr) {
        const std::wstring text = AltNameText(*chosen);
        if (psz == nullptr)
            result = static_cast<DWORD>(text.size() + 1);
        else if (cch > 0)
            result = CopyCut(text.c_str(), text.size(), psz, cch);
    }
    LocalFree(names);
    return result;
}

}  // namespace

DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
    try {
        CACMPT_Name name;
        name.decode(BlobOf(pName));
        const DWORD type = (dwStrType & 0xFFFF) == 0 ? (dwStrType | CERT_SIMPLE_NAME_STR) : dwStrType;
        const std::wstring text = name.toString(type);
        SetLastError(0);
        if (psz != nullptr && csz > 0) {
            if (text.size() < csz) {
                std::wmemcpy(psz, text.c_str(), text.size() + 1);
                return static_cast<DWORD>(text.size() + 1);
            }
            std::wmemcpy(psz, text.c_str(), csz - 1);
            psz[csz - 1] = L'\0';
            return csz;
        }
        return static_cast<DWORD>(text.size() + 1);
    } catch (...) {
        const bool crypt = [] {
            try {
                throw;
            } catch (const CryptException &) {
                return true;
            } catch (...) {
                return false;
            }
        }();
        ReportNameException(__func__, false);
        if (!crypt && psz != nullptr && csz > 0) psz[0] = L'\0';
        return 0;
    }
}

DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz) {
    try {
        if (psz == nullptr || csz == 0) return 4 * CertNameToStrW(dwCertEncodingType, pName, dwStrType, nullptr, 0);
        std::vector<wchar_t> wide(csz);
        if (CertNameToStrW(dwCertEncodingType, pName, dwStrType, wide.data(), csz) == 0) return 0;
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
        if (size < 1 || static_cast<DWORD>(size) > csz) return 0;
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, psz, size, nullptr, nullptr);
        return static_cast<DWORD>(size);
    } catch (...) {
        ReportNameException(__func__, false);
        if (psz != nullptr && csz > 0) psz[0] = '\0';
        SetLastError(ERROR_INTERNAL_ERROR);
        return 0;
    }
}

BOOL CertStrToNameW(DWORD, LPCWSTR pszX500, DWORD dwStrType, void *, BYTE *pbEncoded, DWORD *pcbEncoded,
                    LPCWSTR *ppszError) {
    if (ppszError != nullptr) *ppszError = nullptr;
    const std::wstring text = pszX500 != nullptr ? std::wstring(pszX500) : std::wstring();
    unsigned long errorPos = kNoPosition;
    try {
        switch (dwStrType & 0xFFFF) {
        case 0:
        case CERT_OID_NAME_STR:
        case CERT_X500_NAME_STR:
            break;
        case CERT_SIMPLE_NAME_STR:
            if (!text.empty()) ZT_THROW_CRYPT(E_INVALIDARG);
            break;
        default:
            ZT_THROW_CRYPT(E_INVALIDARG);
        }
        const CACMPT_Name name(text, dwStrType, &errorPos);
        const CACMPT_BLOB der = name.encode();
        if (pcbEncoded == nullptr) ZT_THROW_CRYPT(ERROR_INVALID_PARAMETER);
        if (pbEncoded == nullptr) {
            *pcbEncoded = der.length;
        } else if (*pcbEncoded < der.length) {
            *pcbEncoded = der.length;
            SetLastError(ERROR_MORE_DATA);
            TraceFailed(__func__);
            return FALSE;
        } else {
            if (der.length > 0) std::memcpy(pbEncoded, der.data, der.length);
            *pcbEncoded = der.length;
        }
        SetLastError(0);
        return TRUE;
    } catch (...) {
        const DWORD code = ReportNameException(__func__, true);
        if (ppszError != nullptr && pszX500 != nullptr && code >= CRYPT_E_INVALID_NUMERIC_STRING &&
            code <= CRYPT_E_INVALID_X500_STRING)
            // a failure at the end of the text points at its terminating NUL
            *ppszError = pszX500 + (errorPos == kNoPosition || errorPos > text.size() ? text.size() : errorPos);
        return FALSE;
    }
}

BOOL CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType, void *pvReserved, BYTE *pbEncoded,
                    DWORD *pcbEncoded, LPCSTR *ppszError) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (ppszError != nullptr) *ppszError = nullptr;
        if (pszX500 == nullptr) return FALSE;
        const int size = MultiByteToWideChar(CP_ACP, 0, pszX500, -1, nullptr, 0);
        if (size <= 0) {
            TraceFailed(function);
            return FALSE;
        }
        std::vector<wchar_t> wide(static_cast<size_t>(size));
        MultiByteToWideChar(CP_ACP, 0, pszX500, -1, wide.data(), size);
        LPCWSTR wideError = nullptr;
        const BOOL ok = CertStrToNameW(dwCertEncodingType, wide.data(), dwStrType, pvReserved, pbEncoded, pcbEncoded,
                                       ppszError != nullptr ? &wideError : nullptr);
        // code page 0 gives one character per byte, so the index carries over
        if (!ok && ppszError != nullptr && wideError != nullptr) *ppszError = pszX500 + (wideError - wide.data());
        return ok;
    });
}

DWORD CertRDNValueToStrW(DWORD dwValueType, PCERT_RDN_VALUE_BLOB pValue, LPWSTR psz, DWORD csz) {
    const char *const function = __func__;
    return Guarded(__func__, 0, [&]() -> DWORD {
        std::wstring text;
        switch (dwValueType) {
        case CERT_RDN_ANY_TYPE:
            if (psz != nullptr && csz > 0) psz[0] = L'\0';
            return 1;
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UTF8_STRING:
            text.assign(reinterpret_cast<const wchar_t *>(pValue->pbData), pValue->cbData / sizeof(wchar_t));
            break;
        default:
            if (dwValueType < CERT_RDN_NUMERIC_STRING || dwValueType > CERT_RDN_GENERAL_STRING) {
                SetLastError(static_cast<DWORD>(E_NOTIMPL));
                TraceFailed(function);
                return 0;
            }
            for (DWORD i = 0; i < pValue->cbData; ++i) text += static_cast<wchar_t>(pValue->pbData[i]);
        }
        if (psz == nullptr || csz == 0) return static_cast<DWORD>(text.size() + 1);
        return CopyCut(text.c_str(), text.size(), psz, csz);
    });
}

DWORD CertRDNValueToStrA(DWORD dwValueType, PCERT_RDN_VALUE_BLOB pValue, LPSTR psz, DWORD csz) {
    const char *const function = __func__;
    return Guarded(__func__, 0, [&]() -> DWORD {
        switch (dwValueType) {
        case CERT_RDN_ANY_TYPE:
            if (psz != nullptr && csz > 0) psz[0] = '\0';
            return 1;
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UTF8_STRING: {
            const auto *wide = reinterpret_cast<const wchar_t *>(pValue->pbData);
            const int count = static_cast<int>(pValue->cbData / sizeof(wchar_t));
            if (psz == nullptr || csz == 0) {
                const int size =
                    count == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, wide, count, nullptr, 0, nullptr, nullptr);
                return static_cast<DWORD>(size + 1);
            }
            const int take = count < static_cast<int>(csz - 1) ? count : static_cast<int>(csz - 1);
            const int written = take == 0 ? 0
                                          : WideCharToMultiByte(CP_ACP, 0, wide, take, psz, static_cast<int>(csz - 1),
                                                                nullptr, nullptr);
            psz[written > 0 ? written : 0] = '\0';
            return static_cast<DWORD>((written > 0 ? written : 0) + 1);
        }
        default:
            if (dwValueType < CERT_RDN_NUMERIC_STRING || dwValueType > CERT_RDN_GENERAL_STRING) {
                SetLastError(static_cast<DWORD>(E_NOTIMPL));
                TraceFailed(function);
                return 0;
            }
            if (psz == nullptr || csz == 0) return pValue->cbData + 1;
            return CopyCut(reinterpret_cast<const char *>(pValue->pbData), pValue->cbData, psz, csz);
        }
    });
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *, LPWSTR psz,
                         DWORD cchNameString) {
    const char *const function = __func__;
    return Guarded(__func__, 0, [&]() -> DWORD {
        if (pCertContext == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            zt::capi::TraceInvalidArguments(function);
            return 1;
        }
        if (dwType != CERT_NAME_SIMPLE_DISPLAY_TYPE) {
            SetLastError(static_cast<DWORD>(E_NOTIMPL));
            TraceFailed(function);
            return 0;
        }
        const bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
        const CERT_NAME_BLOB &blob = issuer ? pCertContext->pCertInfo->Issuer : pCertContext->pCertInfo->Subject;
        CERT_NAME_INFO *name = nullptr;
        DWORD size = 0;
        if (CryptDecodeObjectEx(pCertContext->dwCertEncodingType, X509_NAME, blob.pbData, blob.cbData,
                                CRYPT_DECODE_ALLOC_FLAG, nullptr, &name, &size)) {
            DWORD result = 0;
            for (const char *oid : kDisplayNameOrder) {
                const CERT_RDN_ATTR *attr = CertFindRDNAttr(oid, name);
                if (attr == nullptr) continue;
                result = CertRDNValueToStrW(attr->dwValueType, const_cast<PCERT_RDN_VALUE_BLOB>(&attr->Value), psz,
                                            cchNameString);
                break;
            }
            LocalFree(name);
            if (result != 0) return result;
        }
        return AltNameDisplay(pCertContext, issuer, psz, cchNameString);
    });
}

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara, LPSTR psz,
                         DWORD cchNameString) {
    const DWORD count = CertGetNameStringW(pCertContext, dwType, dwFlags, pvTypePara, nullptr, 0);
    if (psz == nullptr) return count;
    if (count == 0) {
        if (cchNameString > 0) psz[0] = '\0';
        return 0;
    }
    DWORD result = 0;
    std::vector<wchar_t> wide;
    try {
        wide.resize(count > 0 ? count : 1);
    } catch (const std::bad_alloc &) {
        if (cchNameString > 0) psz[0] = '\0';
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        TraceFailed(__func__);
        return 1;
    }
    SetLastError(0);
    CertGetNameStringW(pCertContext, dwType, dwFlags, pvTypePara, wide.data(), static_cast<DWORD>(wide.size()));
    const int needed = WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    std::vector<char> narrow(needed > 0 ? static_cast<size_t>(needed) : 1);
    if (needed <= 0 || WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, narrow.data(), needed, nullptr, nullptr) <= 0) {
        // a name the code page cannot hold gives the empty text, never a cut one
        if (cchNameString > 0) psz[0] = '\0';
        result = 1;
    } else if (static_cast<DWORD>(needed) > cchNameString) {
        if (cchNameString > 0) {
            std::memcpy(psz, narrow.data(), cchNameString);
            psz[cchNameString - 1] = '\0';
        }
        result = cchNameString;
    } else {
        std::memcpy(psz, narrow.data(), static_cast<size_t>(needed));
        result = static_cast<DWORD>(needed);
    }
    if (GetLastError() != 0) TraceFailed(__func__);
    return result;
}

PCERT_RDN_ATTR CertFindRDNAttr(LPCSTR pszObjId, PCERT_NAME_INFO pName) {
    const char *const function = __func__;
    return Guarded(__func__, nullptr, [&]() -> PCERT_RDN_ATTR {
        if (pszObjId == nullptr || pName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            zt::capi::TraceInvalidArguments(function);
            return nullptr;
        }
        for (DWORD i = 0; i < pName->cRDN; ++i) {
            const CERT_RDN &rdn = pName->rgRDN[i];
            for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
                CERT_RDN_ATTR &attr = rdn.rgRDNAttr[j];
                if (attr.pszObjId != nullptr && std::strcmp(attr.pszObjId, pszObjId) == 0) return &attr;
            }
        }
        return nullptr;
    });
}

BOOL CertCompareCertificateName(DWORD, PCERT_NAME_BLOB pCertName1, PCERT_NAME_BLOB pCertName2) {
    try {
        CACMPT_Name first;
        CACMPT_Name second;
        first.decode(BlobOf(pCertName1));
        second.decode(BlobOf(pCertName2));
        return first == second ? TRUE : FALSE;
    } catch (...) {
        ReportNameException(__func__, false);
        return FALSE;
    }
}

BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2) {
    const char *const function = __func__;
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pCertId1 == nullptr || pCertId2 == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            zt::capi::TraceInvalidArguments(function);
            return FALSE;
        }
        if (!CertCompareCertificateName(dwCertEncodingType, &pCertId1->Issuer, &pCertId2->Issuer)) return FALSE;
        return CertCompareIntegerBlob(&pCertId1->SerialNumber, &pCertId2->SerialNumber);
    });
}
