// The certificate-store functions that the carrier layer below binds by name at run time: registered with the
// loader's built-in symbols when the library loads, so that the binding finds them whatever the symbol visibility
// of the final binary.
#include <support/modules.h>

#include "zovivira/capi.h"

namespace {

template <typename Fn>
void Register(const char *name, Fn *function) {
    support_register_builtin_symbol(name, reinterpret_cast<void *>(function));
}

const bool registered = [] {
    Register("CryptEncodeObject", &CryptEncodeObject);
    Register("CryptDecodeObject", &CryptDecodeObject);
    Register("CertOpenStore", &CertOpenStore);
    Register("CertCloseStore", &CertCloseStore);
    Register("CertSaveStore", &CertSaveStore);
    Register("CertEnumCertificatesInStore", &CertEnumCertificatesInStore);
    Register("CertAddCertificateContextToStore", &CertAddCertificateContextToStore);
    Register("CertAddEncodedCertificateToStore", &CertAddEncodedCertificateToStore);
    Register("CertDuplicateCertificateContext", &CertDuplicateCertificateContext);
    Register("CertGetCertificateContextProperty", &CertGetCertificateContextProperty);
    Register("CertSetCertificateContextProperty", &CertSetCertificateContextProperty);
    Register("CertCreateCertificateContext", &CertCreateCertificateContext);
    Register("CertFreeCertificateContext", &CertFreeCertificateContext);
    return true;
}();

}  // namespace
