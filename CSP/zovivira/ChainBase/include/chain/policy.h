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

/* The chain may verify signatures: the private-key usage period, and a key usage with digitalSignature or
 * nonRepudiation. Registered under "{B52FF66F-13A5-402C-B958-A3A6B5300FB6}". */
ZT_EXPORT BOOL CertDllVerifySignatureCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                            PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                            PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
/* The end certificate may sign time stamps: the signature policy, then a critical extended key usage of
 * time stamping alone (flags 0x20000 and 0x40000 relax the two). */
ZT_EXPORT BOOL CertDllVerifyTimestampSigningCertificateChainPolicy(LPCSTR pszPolicyOID,
                                                                   PCCERT_CHAIN_CONTEXT pChainContext,
                                                                   PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                                   PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
/* The end certificate may sign OCSP responses: the signature policy, a CA or an end entity for OCSP signing,
 * and for each certificate id of the extra parameters whether it may sign that certificate's status. */
ZT_EXPORT BOOL CertDllVerifyOCSPSigningCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                              PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                              PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
/* The end certificate must be a CA (flag 0x80000000 of the para). */
ZT_EXPORT BOOL CertDllVerifyBasicConstraintsCertificateChainPolicy(LPCSTR pszPolicyOID,
                                                                   PCCERT_CHAIN_CONTEXT pChainContext,
                                                                   PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                                   PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

#ifdef __cplusplus
}

#include <string>

/* The English text of an error code ("Internal error." for codes without one); the second argument is not
 * used. */
ZT_EXPORT std::wstring GetErrorMessage(DWORD code, DWORD reserved);
#endif
