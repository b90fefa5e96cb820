/* The chain policies: checking a built chain against the base, SSL and private-key-usage-period policies
 * or a policy that the configuration names. */
#pragma once

#include <winapi/cert_chain.h>
#include <winapi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE when the policy ran, whatever it found: the finding is in the status. */
ZT_EXPORT BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
ZT_EXPORT BOOL CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(LPCSTR pszPolicyOID,
                                                                        PCCERT_CHAIN_CONTEXT pChainContext,
                                                                        PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                                        PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

#ifdef __cplusplus
}
#endif
