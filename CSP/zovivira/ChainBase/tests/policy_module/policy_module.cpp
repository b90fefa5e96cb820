// A chain-policy library as a configuration names one: it records the arguments it was called with in the
// record its para carries, reports a finding and answers FALSE, which the dispatcher must not pass on.
#include <winapi/cert_chain.h>

#include "policy_module.h"

extern "C" __attribute__((visibility("default"))) BOOL TestChainPolicy(LPCSTR id, PCCERT_CHAIN_CONTEXT chain,
                                                                       PCERT_CHAIN_POLICY_PARA para,
                                                                       PCERT_CHAIN_POLICY_STATUS status) {
    auto *seen = static_cast<PolicyModuleCall *>(para->pvExtraPolicyPara);
    seen->id = id;
    seen->chain = chain;
    seen->para = para;
    seen->status = status;
    ++seen->calls;
    status->dwError = 0x1234;
    return FALSE;
}
