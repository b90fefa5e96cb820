// The set-up of https through the engine's TLS package for tests.
#include "curl_backend.h"

#include <support/registry.h>
#include <zovivira/capi.h>

#include "engine_tls.h"

namespace engine_tls {

bool Use() {
    if (!zt::ssp::curl::RegisterCurlBackEnd() ||
        support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0 ||
        support_registry_put_long("\\config\\parameters\\tls_client_disable_revocation_check", 1) != 0)
        return false;
    HCERTSTORE userRoot = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (userRoot == nullptr) return false;
    CertCloseStore(userRoot, 0);
    return true;
}

}  // namespace engine_tls
