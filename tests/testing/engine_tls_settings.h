// The settings an installed system's https runs with, for the tests: those that set the engine's TLS up themselves
// and a program linked against the engine library, whose TLS back end registers itself when loaded.
#pragma once

#include <support/registry.h>
#include <zovivira/capi.h>

namespace engine_tls {

// The GR 34.12 suites switched on (the provider reads the switch when it starts, so only a call before the
// process's first provider call brings them), revocation checking off (the test chains name no revocation source)
// and the user's Root store made, which an installed system has: without its file the chain engine reads no Root
// at all, not even the machine's, where the certificates manager puts the service's roots. False when a step fails.
inline bool Settings() {
    if (support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0 ||
        support_registry_put_long("\\config\\parameters\\tls_client_disable_revocation_check", 1) != 0)
        return false;
    HCERTSTORE userRoot = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (userRoot == nullptr) return false;
    CertCloseStore(userRoot, 0);
    return true;
}

}  // namespace engine_tls
