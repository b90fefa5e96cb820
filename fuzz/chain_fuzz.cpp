// libFuzzer target over chain building: the input is a set of certificates, each a 2-byte big-endian length
// and its encoding; the first is the certificate whose chain is built, the others form the additional store.
// The seeds are the RSA hierarchy of the chain tests, whose root the fuzzer's own working tree trusts.
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <random/screen.h>
#include <support/modules.h>
#include <support/sandbox.h>

#include "chain/chain.h"
#include "provider/provider.h"
#include "zovivira/capi.h"
#include "fuzz_support.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

DWORD Accept(const KV_MESSAGE_RECORD *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char base[] = "/tmp/zt-chain-fuzz-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    setenv(SUPPORT_BASE_DIR_ENV, base, 1);
    fuzz_support::RequireProvider();
    const ENGINE_SCREEN_HOOKS hooks{Accept, nullptr, nullptr, nullptr};
    KvSetEngineScreenHooks(&hooks);
    support_register_builtin_symbol("KvDisplayMessageEx", reinterpret_cast<void *>(&KvDisplayMessageEx));
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/chains/rsa-root.der", std::ios::binary);
    const std::vector<BYTE> root((std::istreambuf_iterator<char>(file)), {});
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (store == nullptr ||
        !CertAddEncodedCertificateToStore(store, kEncoding, root.data(), static_cast<DWORD>(root.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        abort();
    CertCloseStore(store, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PCCERT_CONTEXT end = nullptr;
    HCERTSTORE others = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at) break;
        if (end == nullptr)
            end = CertCreateCertificateContext(kEncoding, data + at, static_cast<DWORD>(length));
        else
            CertAddEncodedCertificateToStore(others, kEncoding, data + at, static_cast<DWORD>(length),
                                             CERT_STORE_ADD_ALWAYS, nullptr);
        at += length;
    }
    if (end != nullptr) {
        const unsigned long long ticks = (1780272000ull + 11644473600ull) * 10000000ull;
        FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(nullptr, end, &at, others, &para, CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS, nullptr,
                                    &chain))
            CertFreeCertificateChain(chain);
        CertFreeCertificateContext(end);
    }
    CertCloseStore(others, 0);
    return 0;
}
