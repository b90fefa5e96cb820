// libFuzzer target over the CryptoAPI layer's decoders, which see outside input (certificates, CRLs,
// requests, messages and container extensions from files and peers). The first input octet picks the
// structure type, the rest is the encoding. Predefined structures: whatever the size query accepts must
// decode into a buffer of exactly the reported size, in both the ordinary and the single-pass form, and
// never write past it; the decoded structure is then encoded again, and what the encoder measures it must
// write into exactly that size. The OID encoders and decoders are reached through CryptDecodeObjectEx,
// into a buffer of the size asked and into one it allocates.
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "predefined_codec.h"
#include "zovivira/capi.h"
#include "fuzz_support.h"

namespace {

const uintptr_t kTypes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  12, 14,     15,     17,    25,
                            26, 27, 28, 29, 30, 31, 32, 34, 36, 57, 0x1000, 0x1001, 0x1010};

// The routes to the OID encoders and decoders.
const LPCSTR kOidRoutes[] = {
    "{272ED084-4C55-42A9-AD88-A1502D9ED755}",
    "{42AB327A-BE56-4899-9B81-1BF2F3C5E154}",
    "{410F6306-0ADE-4485-80CC-462DEB3AD109}",
    "{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}",
    "1.2.643.2.2.37.3.1",
    "1.2.643.2.2.37.3.6",
    "1.2.643.2.2.37.3.11",
    "1.2.643.100.112",
    X509_ECC_SIGNATURE,
    X509_CERT_POLICIES,
    PKCS_ATTRIBUTE,
    X509_ISSUING_DIST_POINT,
    PKCS7_SIGNER_INFO,
    CMS_SIGNER_INFO,
    RSA_CSP_PUBLICKEYBLOB,
    X509_CRL_DIST_POINTS,
};
constexpr size_t kPredefined = sizeof kTypes / sizeof kTypes[0];
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void DecodeOidRoute(LPCSTR type, const BYTE *encoded, DWORD length) {
    DWORD needed = 0;
    if (CryptDecodeObjectEx(kEncoding, type, encoded, length, 0, nullptr, nullptr, &needed)) {
        std::vector<BYTE> block(needed);
        DWORD given = needed;
        if (!CryptDecodeObjectEx(kEncoding, type, encoded, length, 0, nullptr, block.data(), &given)) abort();
    }
    void *allocated = nullptr;
    DWORD size = 0;
    if (CryptDecodeObjectEx(kEncoding, type, encoded, length, CRYPT_DECODE_ALLOC_FLAG, nullptr, &allocated, &size))
        LocalFree(allocated);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::RequireProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const BYTE *encoded = data + 1;
    const auto length = static_cast<DWORD>(size - 1);
    const size_t pick = data[0] % (kPredefined + sizeof kOidRoutes / sizeof kOidRoutes[0]);
    if (pick >= kPredefined) {
        DecodeOidRoute(kOidRoutes[pick - kPredefined], encoded, length);
        return 0;
    }
    const auto type = reinterpret_cast<LPCSTR>(kTypes[pick]);
    for (DWORD flags : {0u, 2u}) {
        DWORD needed = 0;
        if (!zt::capi::KvDecodeObject(FALSE, type, encoded, length, flags, nullptr, &needed)) continue;
        // Heap blocks of exactly the size, so that the sanitizer sees any write past it.
        std::vector<BYTE> block(needed), single(needed);
        DWORD given = needed;
        if (!zt::capi::KvDecodeObject(FALSE, type, encoded, length, flags, block.data(), &given)) abort();
        given = needed;
        if (!zt::capi::KvDecodeObject(TRUE, type, encoded, length, flags, single.data(), &given)) abort();
        DWORD measured = 0;
        if (!zt::capi::KvEncodeObject(type, block.data(), nullptr, &measured)) continue;
        std::vector<BYTE> again(measured);
        DWORD written = measured;
        if (!zt::capi::KvEncodeObject(type, block.data(), again.data(), &written) || written != measured) abort();
    }
    return 0;
}
