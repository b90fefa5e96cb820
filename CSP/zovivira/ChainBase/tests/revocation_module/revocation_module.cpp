// A revocation library as the configuration names one: it records its arguments in its exported record
// and answers as the record says.
#include <support/lasterror.h>
#include <winapi/cert_chain.h>

#include "revocation_module.h"

extern "C" {
__attribute__((visibility("default"))) RevocationModuleRecord revocation_module_record{};
}

extern "C" __attribute__((visibility("default"))) BOOL CertDllVerifyRevocation(DWORD encoding, DWORD type, DWORD count,
                                                                               void **contexts, DWORD flags,
                                                                               PCERT_REVOCATION_PARA para,
                                                                               PCERT_REVOCATION_STATUS status) {
    RevocationModuleRecord &r = revocation_module_record;
    ++r.calls;
    r.encoding = encoding;
    r.type = type;
    r.count = count;
    r.flags = flags;
    r.cert = count > 0 ? static_cast<PCCERT_CONTEXT>(contexts[0]) : nullptr;
    r.paraSize = para->cbSize;
    r.statusSize = status->cbSize;
    r.issuer = para->pIssuerCert;
    r.hasTime = para->pftTimeToUse != nullptr;
    r.otherMembersZero = para->cCertStore == 0 && para->rgCertStore == nullptr && para->hCrlStore == nullptr &&
                         para->dwUrlRetrievalTimeout == 0 && !para->fCheckFreshnessTime &&
                         para->pftCurrentTime == nullptr && para->pCrlInfo == nullptr;
    if (r.answer == 0) return TRUE;
    SetLastError(r.answer == 1 ? CRYPT_E_REVOKED : 0x80092013u);
    return FALSE;
}
