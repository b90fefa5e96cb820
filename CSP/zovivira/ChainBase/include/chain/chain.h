/* The exported chain functions: building and releasing certificate chains, the CRL of an issuer from a
 * store, the length of a public key and the system-store shorthand. */
#pragma once

#include <winapi/cert_chain.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                       HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                                       LPVOID pvReserved, PCCERT_CHAIN_CONTEXT *ppChainContext);
ZT_EXPORT void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
ZT_EXPORT PCCRL_CONTEXT CertGetCRLFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pIssuerContext,
                                            PCCRL_CONTEXT pPrevCrlContext, DWORD *pdwFlags);
ZT_EXPORT DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey);
ZT_EXPORT HCERTSTORE CertOpenSystemStore(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);

#ifdef __cplusplus
}
#endif
