// What every chain policy shares: the trace module "pkivalidator", the checks of the status and parameter
// structures a caller hands in, the one way findings are reported, and the application-usage check.
#pragma once

#include <winapi/cert_chain.h>
#include <winapi/crypt.h>

#include <support/trace.h>

namespace zt::chain {

using PolicyExtraStatus = KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS;

// The module's context; the tests point its emitters elsewhere.
TSupportDbContext_ *PolicyTraceContext();
void PolicyTrace(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Raises a Win32 code or HRESULT as the policies' exception (ATL::CAtlException).
[[noreturn]] void RaisePolicyError(DWORD code);

// Checks the status (24 bytes) and initialises it: no error, indexes -1. Raises 87 for a wrong size.
void CheckInitStatus(PCERT_CHAIN_POLICY_STATUS status);
// Checks the status (24 bytes) and, when it carries one, the extra status (exactly extraSize bytes), and
// initialises both: no error, indexes -1 (of a larger extra status only its first 16 bytes). Raises 87 for a wrong size. The extra status or null.
PolicyExtraStatus *CheckInitAndGetExtraStatus(PCERT_CHAIN_POLICY_STATUS status, DWORD extraSize);
// Checks the para (16 bytes) and its extra parameters (at most maxExtraSize bytes); raises 87 for a wrong
// size. The extra parameters or null.
void *CheckAndGetExtraPara(PCERT_CHAIN_POLICY_PARA para, DWORD maxExtraSize);

// Takes another policy's finding over (its error and indexes, and its extra bits when both sides have
// extra statuses). True when the caller must stop: an error and no extra status to collect it in.
bool ReportError(PCERT_CHAIN_POLICY_STATUS own, PolicyExtraStatus *ownExtra, const CERT_CHAIN_POLICY_STATUS &other,
                 const PolicyExtraStatus *otherExtra);
// Reports a finding of the caller's own: the bit ORed into the extra status with the given indexes, or
// without one the error code with indexes 0.
void ReportError(PCERT_CHAIN_POLICY_STATUS own, PolicyExtraStatus *ownExtra, DWORD bit, DWORD error, LONG chainIndex,
                 LONG elementIndex);

// Problem bits of IsValidByApplicationUsage.
constexpr DWORD kUsageNotValid = 0x10;
constexpr DWORD kUsageNotSingle = 0x8;
constexpr DWORD kUsageNotCritical = 0x4;

struct UsageSwitches {
    bool requireExtension = false;
    bool requireSingleUsage = false;
    bool allowOwnUsages = false;
    bool requireEffectiveUsage = false;
};
// 0 when the certificate may be used for the usage given its chain's effective usage list, else a bit.
DWORD IsValidByApplicationUsage(PCCERT_CONTEXT certificate, const CERT_ENHKEY_USAGE *effectiveUsage,
                                LPCSTR requiredUsage, UsageSwitches switches);

using PolicyImpl = void (*)(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status);
// Runs a policy's implementation: TRUE when it ran ("Finish. Returning TRUE."), else FALSE with the raised
// code (0x80004005 for an exception without one) as the last error.
BOOL CertDllVerifyCertificateChainPolicyProxy(LPCSTR id, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                                              PCERT_CHAIN_POLICY_STATUS status, PolicyImpl impl);

}  // namespace zt::chain
