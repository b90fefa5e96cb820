// A CA's root certificate trusted in the machine's "Root" store, as an administrator installs the root of a CA
// whose server the clients reach over https.
#pragma once

#include <string>

#include <zovivira/capi.h>

// The root's DER added, or the one already there replaced; false when the store does not open or take it.
inline bool TrustRoot(const std::string &der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    if (!store) return false;
    const bool added =
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return added;
}
