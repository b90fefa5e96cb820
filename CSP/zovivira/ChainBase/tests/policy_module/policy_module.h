// What the test policy library records of a call.
#pragma once

#include <winapi/cert_chain.h>

struct PolicyModuleCall {
    LPCSTR id = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    PCERT_CHAIN_POLICY_PARA para = nullptr;
    PCERT_CHAIN_POLICY_STATUS status = nullptr;
    int calls = 0;
};
