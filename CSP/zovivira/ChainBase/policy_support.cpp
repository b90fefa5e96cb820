#include "policy_support.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <atl/atlexcept.h>
#include <support/lasterror.h>

#include "zovivira/capi.h"

namespace zt::chain {
namespace {

TSupportDbContext_ *context = nullptr;
DbTraceInitializer initializer(SUPPORT_DB_MODULE_PKIVALIDATOR, context, DbTraceInitializer::SimpleEmitters{});

constexpr DWORD kPolicyLevel = DB_TRACE;

}  // namespace

TSupportDbContext_ *PolicyTraceContext() { return context; }

void PolicyTrace(const char *function, const char *format, ...) {
    if (!support_print_is(context, SUPPORT_DB_ALL_SINKS(kPolicyLevel))) return;
    va_list args;
    va_start(args, format);
    support_print(context, kPolicyLevel, format, nullptr, 0, "", __LINE__, function, args);
    va_end(args);
}

void RaisePolicyError(DWORD code) { ATL::AtlThrow(static_cast<HRESULT>(code)); }

void CheckInitStatus(PCERT_CHAIN_POLICY_STATUS status) {
    if (status == nullptr || status->cbSize != sizeof(CERT_CHAIN_POLICY_STATUS)) {
        PolicyTrace(__func__, "Unknown pPolicyStatus structure (sizeof(*pPolicyStatus) != pPolicyStatus->cbSize)");
        RaisePolicyError(ERROR_INVALID_PARAMETER);
    }
    status->dwError = 0;
    status->lChainIndex = -1;
    status->lElementIndex = -1;
}

PolicyExtraStatus *CheckInitAndGetExtraStatus(PCERT_CHAIN_POLICY_STATUS status, DWORD extraSize) {
    CheckInitStatus(status);
    auto *extra = static_cast<PolicyExtraStatus *>(status->pvExtraPolicyStatus);
    if (extra == nullptr) return nullptr;
    if (extra->cbSize != extraSize) {
        PolicyTrace(__func__, "Unknown pExtraStatus structure (sizeof(*pExtraStatus) != pExtraStatus->cbSize)");
        RaisePolicyError(ERROR_INVALID_PARAMETER);
    }
    // Only the common part: a larger extra status carries the caller's own pointers after it.
    std::memset(reinterpret_cast<BYTE *>(extra) + sizeof(DWORD), 0, sizeof(PolicyExtraStatus) - sizeof(DWORD));
    extra->lChainIndex = -1;
    extra->lElementIndex = -1;
    return extra;
}

void *CheckAndGetExtraPara(PCERT_CHAIN_POLICY_PARA para, DWORD maxExtraSize) {
    if (para == nullptr) return nullptr;
    if (para->cbSize != sizeof(CERT_CHAIN_POLICY_PARA)) {
        PolicyTrace(__func__, "Unknown pPolicyPara structure (sizeof(*pPolicyPara) != pPolicyPara->cbSize)");
        RaisePolicyError(ERROR_INVALID_PARAMETER);
    }
    auto *extra = static_cast<DWORD *>(para->pvExtraPolicyPara);
    if (extra != nullptr && *extra > maxExtraSize) {
        PolicyTrace(__func__, "Unknown pExtraPara structure (sizeof(*pExtraPara) != pExtraPara->cbSize)");
        RaisePolicyError(ERROR_INVALID_PARAMETER);
    }
    return extra;
}

bool ReportError(PCERT_CHAIN_POLICY_STATUS own, PolicyExtraStatus *ownExtra, const CERT_CHAIN_POLICY_STATUS &other,
                 const PolicyExtraStatus *otherExtra) {
    if (other.dwError != 0) {
        own->dwError = other.dwError;
        own->lChainIndex = other.lChainIndex;
        own->lElementIndex = other.lElementIndex;
        PolicyTrace(__func__, "pOtherPolicyStatus->dwError = 0x%08x", other.dwError);
        PolicyTrace(__func__, "pOtherPolicyStatus->lChainIndex = %i, pOtherPolicyStatus->lElementIndex = %i",
                    other.lChainIndex, other.lElementIndex);
    }
    if (ownExtra != nullptr && otherExtra != nullptr && otherExtra->dwError != 0) {
        ownExtra->dwError |= otherExtra->dwError;
        ownExtra->lChainIndex = otherExtra->lChainIndex;
        ownExtra->lElementIndex = otherExtra->lElementIndex;
        PolicyTrace(__func__, "pOtherExtraStatus->dwError = 0x%08x", otherExtra->dwError);
        PolicyTrace(__func__, "pOtherExtraStatus->lChainIndex = %i, pOtherExtraStatus->lElementIndex = %i",
                    otherExtra->lChainIndex, otherExtra->lElementIndex);
    }
    if (ownExtra == nullptr && own->dwError != 0) {
        PolicyTrace(
            __func__,
            "Error encountered and no extra status supplied. Other checks must not be performed - returning true.");
        return true;
    }
    if (ownExtra != nullptr)
        PolicyTrace(__func__, "Extra status was supplied. Other checks can be performed - returning false.");
    else
        PolicyTrace(__func__, "No error encountered. Other checks can be performed - returning false.");
    return false;
}

void ReportError(PCERT_CHAIN_POLICY_STATUS own, PolicyExtraStatus *ownExtra, DWORD bit, DWORD error, LONG chainIndex,
                 LONG elementIndex) {
    if (ownExtra != nullptr) {
        PolicyTrace(__func__, "Extra status was supplied. Setting pExtraStatus->dwError |= 0x%08x", bit);
        ownExtra->dwError |= bit;
        ownExtra->lChainIndex = chainIndex;
        ownExtra->lElementIndex = elementIndex;
        return;
    }
    PolicyTrace(__func__,
                "No extra status supplied. Setting pPolicyStatus->dwError = 0x%08x, pPolicyStatus->lChainIndex = 0, "
                "pPolicyStatus->lElementIndex = 0.",
                error);
    own->dwError = error;
    own->lChainIndex = 0;
    own->lElementIndex = 0;
}

namespace {

bool HasUsage(const CERT_ENHKEY_USAGE &usage, LPCSTR oid) {
    for (DWORD i = 0; i < usage.cUsageIdentifier; ++i)
        if (usage.rgpszUsageIdentifier[i] != nullptr && std::strcmp(usage.rgpszUsageIdentifier[i], oid) == 0)
            return true;
    return false;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

DWORD IsValidByApplicationUsage(PCCERT_CONTEXT certificate, const CERT_ENHKEY_USAGE *effectiveUsage,
                                LPCSTR requiredUsage, UsageSwitches switches) {
    if (effectiveUsage == nullptr && switches.requireEffectiveUsage) {
        PolicyTrace(__func__, "pEffectiveUsage is NULL and certificate must have AppPolicy");
        return kUsageNotValid;
    }
    // An empty list is what the chain reports when its CAs leave no usage: the certificate's own usages cannot
    // bring one back.
    if (effectiveUsage != nullptr && effectiveUsage->cUsageIdentifier == 0) {
        PolicyTrace(__func__, "pEffectiveUsage is empty: the chain leaves the certificate no usage");
        return kUsageNotValid;
    }
    const bool found = effectiveUsage == nullptr || HasUsage(*effectiveUsage, requiredUsage);
    if (!found && !switches.allowOwnUsages) {
        PolicyTrace(__func__,
                    "Required usage (%s) not found in pEffectiveUsage and certificate cannot be valid by AppPolicy or "
                    "EKU in itself",
                    requiredUsage);
        return kUsageNotValid;
    }
    const CERT_INFO *info = certificate->pCertInfo;
    if (switches.requireExtension) {
        const CERT_EXTENSION *extension =
            CertFindExtension("1.3.6.1.4.1.311.21.10", info->cExtension, info->rgExtension);
        if (extension == nullptr) extension = CertFindExtension("2.5.29.37", info->cExtension, info->rgExtension);
        if (extension == nullptr) {
            PolicyTrace(__func__,
                        "Neither AppPolicy nor EKU found in certificate, but at least one of them is required");
            return kUsageNotValid;
        }
        if (!extension->fCritical) {
            PolicyTrace(__func__, "AppPolicy or EKU is not a critical extension, but it should be");
            return kUsageNotCritical;
        }
    }
    if (found && !switches.requireSingleUsage) return 0;

    DWORD size = 0;
    std::unique_ptr<CERT_ENHKEY_USAGE, FreeDeleter> own;
    if (CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) {
        own.reset(static_cast<CERT_ENHKEY_USAGE *>(std::malloc(size)));
        if (own == nullptr) RaisePolicyError(static_cast<DWORD>(E_OUTOFMEMORY));
    }
    if (own == nullptr || !CertGetEnhancedKeyUsage(certificate, 0, own.get(), &size)) {
        PolicyTrace(__func__,
                    "CertGetEnhancedKeyUsage failed with last error of 0x%08x - considering certificate as not valid",
                    GetLastError());
        return kUsageNotValid;
    }
    if (switches.requireSingleUsage && own->cUsageIdentifier > 1) {
        PolicyTrace(__func__,
                    "There should be only one usage in AppPolicy or EKU extension, but there are some of them");
        return kUsageNotSingle;
    }
    if (found) return 0;
    if (own->cUsageIdentifier == 0 || !HasUsage(*own, requiredUsage)) {
        PolicyTrace(__func__, "Certificate is not valid by pEffectiveUsage and by AppPolicy or EKU in itself");
        return kUsageNotValid;
    }
    return 0;
}

}  // namespace zt::chain
