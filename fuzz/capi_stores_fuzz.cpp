// libFuzzer target over the store file format and serialized elements from outside bytes: the input as a
// serialized store (CertOpenStore of CERT_STORE_PROV_SERIALIZED), its certificates and CRLs enumerated,
// serialized and added back, the store saved, read again and saved once more (which must give the same
// bytes); then the input as one serialized element added to an empty store.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include <support/sandbox.h>

#include "zovivira/capi.h"
#include "fuzz_support.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// A provider handle the stores keep and never release: nothing here computes through a provider.
constexpr HCRYPTPROV kCallersProvider = 0x1003;

HCERTSTORE open_serialized(const BYTE *data, size_t size) {
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(size), const_cast<BYTE *>(data)};
    return CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEncoding, kCallersProvider, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                         &blob);
}

std::vector<BYTE> saved(HCERTSTORE store) {
    CRYPT_DATA_BLOB blob{};
    if (!CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0)) abort();
    std::vector<BYTE> out(blob.cbData);
    blob.pbData = out.data();
    if (!CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0)) abort();
    return out;
}

// Serializes a context and adds the element back to its store.
template <class Context, class Serialize>
void add_back(HCERTSTORE store, Context context, Serialize serialize) {
    DWORD size = 0;
    if (!serialize(context, 0, nullptr, &size)) return;
    std::vector<BYTE> element(size);
    if (serialize(context, 0, element.data(), &size))
        CertAddSerializedElementToStore(store, element.data(), size, CERT_STORE_ADD_ALWAYS, 0,
                                        CERT_STORE_ALL_CONTEXT_FLAG, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-capi-stores-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (HCERTSTORE store = open_serialized(data, size)) {
        const std::vector<BYTE> first = saved(store);
        HCERTSTORE again = open_serialized(first.data(), first.size());
        if (again == nullptr || saved(again) != first) abort();
        CertCloseStore(again, 0);
        std::vector<PCCERT_CONTEXT> certificates;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
            certificates.push_back(CertDuplicateCertificateContext(c));
        for (PCCERT_CONTEXT c : certificates) add_back(store, c, CertSerializeCertificateStoreElement);
        std::vector<PCCRL_CONTEXT> crls;
        for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;)
            crls.push_back(CertDuplicateCRLContext(c));
        for (PCCRL_CONTEXT c : crls) add_back(store, c, CertSerializeCRLStoreElement);
        for (PCCERT_CONTEXT c : certificates) CertDeleteCertificateFromStore(c);
        for (PCCRL_CONTEXT c : crls) CertFreeCRLContext(c);
        saved(store);
        CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    }
    HCERTSTORE target =
        CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, kCallersProvider, CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr);
    const void *added = nullptr;
    DWORD type = 0;
    if (CertAddSerializedElementToStore(target, data, static_cast<DWORD>(size), CERT_STORE_ADD_ALWAYS, 0,
                                        CERT_STORE_ALL_CONTEXT_FLAG, &type, &added)) {
        if (type == CERT_STORE_CERTIFICATE_CONTEXT)
            CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(added));
        else
            CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(added));
    }
    CertCloseStore(target, 0);
    return 0;
}
