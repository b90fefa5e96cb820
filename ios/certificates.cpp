// The service's root certificates in the engine's machine-wide "Root" store, which the SDK's TLS connections
// trust. Outcomes go to the system log; the caller learns only whether something was removed.
#include <cstdio>

#include <support/lasterror.h>
#include <support/syslog.h>

#include "bridge/libvessa.h"
#include "zovivira/capi.h"

namespace {

constexpr DWORD kCertificateEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenMachineRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

void LogCode(const char *format) {
    char line[96];
    std::snprintf(line, sizeof line, format, static_cast<unsigned>(GetLastError()));
    support_syslog_write(SUPPORT_SYSLOG_INFO, line);
}

}  // namespace

void CSPCertificatesManager::addCertificate(const std::vector<uint8_t> &certificate) {
    HCERTSTORE store = OpenMachineRoot();
    if (store == nullptr) {
        LogCode("[Certificates] Error %x");
        return;
    }
    if (CertAddEncodedCertificateToStore(store, kCertificateEncodings, certificate.data(),
                                         static_cast<DWORD>(certificate.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                         nullptr))
        support_syslog_write(SUPPORT_SYSLOG_INFO, "[Certificates] Certificate installed");
    else
        LogCode("[Certificates] Error %x");
    CertCloseStore(store, 0);
}

bool CSPCertificatesManager::removeCertificates() {
    HCERTSTORE store = OpenMachineRoot();
    if (store == nullptr) return false;
    bool removed = false;
    PCCERT_CONTEXT previous = nullptr;
    while (PCCERT_CONTEXT certificate =
               CertFindCertificateInStore(store, kCertificateEncodings, 0, CERT_FIND_ANY, nullptr, previous)) {
        // Deleting frees the context it is given; the walk goes on from a reference of its own.
        previous = CertDuplicateCertificateContext(certificate);
        if (CertDeleteCertificateFromStore(certificate)) {
            support_syslog_write(SUPPORT_SYSLOG_INFO, "[Certificates] Certificate removed");
            removed = true;
        } else {
            LogCode("[Certificates] Certificate cannot be removed. (%x)");
        }
    }
    CertCloseStore(store, 0);
    return removed;
}
