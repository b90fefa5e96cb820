// PFX files through PFXImportCertStore (keys in verify-only contexts) and PFXExportCertStore, each beside
// libcrypto's PKCS12_parse / PKCS12_create with the GOST engine in the same run: OpenSSL's GOST file (PBES2 with
// PBKDF2 over HMAC GOST R 34.11-2012 512 and GOST 28147-89, 2048 iterations, a GOST R 34.11-2012 512 MAC) and
// its default file (PBES2 AES-256-CBC with HMAC-SHA-256, a SHA-256 MAC); the export writes the certificate of
// the default file with RC2-40 and an HMAC-SHA-1 MAC, as libcrypto does with the same algorithms.
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cms/pfx.h>
#include <zovivira/capi.h>

#include "gost_engine.h"
#include "provider/provider.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes PfxFile(const char *name) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The engine's working tree goes to a folder of this run, set before the first call into the engine.
void Ready() {
    static const bool ready = [] {
        char folder[] = "/tmp/zt-pfx-io-bench-XXXXXX";
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
        return mkdtemp(folder) != nullptr && setenv("ZENTARO_BASE_DIR", folder, 1) == 0 &&
               KvCSP_GetFunctionTable() != nullptr && zt::gost::testing::GostEngine() != nullptr;
    }();
    if (!ready) std::abort();
}

void BM_Import(benchmark::State &state, const char *file) {
    Ready();
    Bytes pfx = PfxFile(file);
    for (auto _ : state) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
        HCERTSTORE store = PFXImportCertStore(&blob, L"fixture", PKCS12_NO_PERSIST_KEY);
        if (store == nullptr) state.SkipWithError("import failed");
        else CertCloseStore(store, 0);
    }
}

void BM_OpenSslParse(benchmark::State &state, const char *file) {
    Ready();
    const Bytes pfx = PfxFile(file);
    for (auto _ : state) {
        const unsigned char *p = pfx.data();
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        STACK_OF(X509) *ca = nullptr;
        if (p12 == nullptr || PKCS12_parse(p12, "fixture", &key, &cert, &ca) != 1) state.SkipWithError("parse failed");
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
        PKCS12_free(p12);
    }
}

// The certificate of the default file, DER.
Bytes DefaultCertificate() {
    Bytes pfx = PfxFile("cms/pfx-default.p12");
    const unsigned char *p = pfx.data();
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    if (p12 == nullptr || PKCS12_parse(p12, "fixture", &key, &cert, nullptr) != 1) std::abort();
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);
    return out;
}

void BM_Export(benchmark::State &state) {
    Ready();
    const Bytes der = DefaultCertificate();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_ALWAYS, nullptr))
        std::abort();
    Bytes out(16384);
    for (auto _ : state) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(out.size()), out.data()};
        if (!PFXExportCertStore(store, &blob, L"fixture", 0)) state.SkipWithError("export failed");
    }
    CertCloseStore(store, 0);
}

void BM_OpenSslCreate(benchmark::State &state) {
    Ready();
    const Bytes der = DefaultCertificate();
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    for (auto _ : state) {
        PKCS12 *p12 = PKCS12_create("fixture", nullptr, nullptr, cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                    NID_pbe_WithSHA1And40BitRC2_CBC, 2000, 2000, 0);
        if (p12 == nullptr) state.SkipWithError("create failed");
        PKCS12_free(p12);
    }
    X509_free(cert);
}

BENCHMARK_CAPTURE(BM_Import, GostFile, "cms/pfx-gost512.p12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSslParse, GostFile, "cms/pfx-gost512.p12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Import, DefaultFile, "cms/pfx-default.p12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSslParse, DefaultFile, "cms/pfx-default.p12")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslCreate)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
