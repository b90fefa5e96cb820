// libFuzzer target over the CryptoAPI layer's object entry points that see outside input: the first
// octet picks a structure type for CryptDecodeObjectEx (the predefined structures and the CRL
// distribution points, with the allocation flag), the rest is the encoding; the same bytes then make a
// certificate and a CRL context, whose computed properties that need no provider are read.
#include <stdint.h>
#include <stdlib.h>

#include <support/sandbox.h>

#include "zovivira/capi.h"
#include "fuzz_support.h"

namespace {

const uintptr_t kTypes[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 14, 15, 17, 25, 26, 27, 29, 31, 32, 34, 35, 36, 57};

}  // namespace

// A key identifier without its extension is hashed through a provider: the configuration it looks in is
// that of a working tree of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-capi-objects-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const auto type = reinterpret_cast<LPCSTR>(kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])]);
    const BYTE *encoded = data + 1;
    const auto length = static_cast<DWORD>(size - 1);
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    void *decoded = nullptr;
    DWORD decoded_size = 0;
    if (CryptDecodeObjectEx(kEncoding, type, encoded, length, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                            &decoded_size))
        LocalFree(decoded);

    if (PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, encoded, length)) {
        DWORD property_size = 0;
        CertGetCertificateContextProperty(context, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &property_size);
        CertFreeCertificateContext(context);
    }
    if (PCCRL_CONTEXT crl = CertCreateCRLContext(kEncoding, encoded, length)) {
        DWORD property_size = 0;
        CertGetCRLContextProperty(crl, CRL_ISSUER_NAME_PROP_ID, nullptr, &property_size);
        CertFreeCRLContext(crl);
    }
    return 0;
}
