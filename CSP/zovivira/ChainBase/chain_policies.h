// The private-key-usage-period checks of single certificates and whole chains, and the test hook of the
// SSL policy's cached name-check switch.
#pragma once

#include <winapi/cert_chain.h>

namespace zt::chain {

// S_OK with the answer in valid, or a failure HRESULT (the extension did not decode).
HRESULT IsCertContextValidOnTime(PCCERT_CONTEXT certificate, const FILETIME &time, bool &valid);
HRESULT IsChainContextValid(PCCERT_CHAIN_CONTEXT chain, bool &valid, LONG &chainIndex, LONG &elementIndex,
                            bool &crlRelated);

// Runs the private-key-usage-period policy for another policy; its FALSE answer raises its last error.
void CallPkupPolicy(PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para, PCERT_CHAIN_POLICY_STATUS status);

// Whether the subject's common name is also compared when alternative names were present (the
// configuration's value, kept for ten seconds).
bool NotStrictServerNameCheck();
// Lets the kept value expire now, as ten seconds would.
void ExpireServerNameCheckForTesting();

}  // namespace zt::chain
