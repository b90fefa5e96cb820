// A GOST R 34.10-2012 256-bit self-signed certificate verified with CryptVerifyCertificateSignature, through a
// provider the layer finds (and releases) for each call and through the caller's provider, beside OpenSSL's
// X509_verify with its GOST engine, in one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <support/sandbox.h>

#include "gost_engine.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Made by OpenSSL's GOST engine (parameter set 1.2.643.2.2.35.1, Streebog-256).
const Bytes &certificate() {
    static const Bytes made = [] {
        std::ifstream file(std::string(ZT_TEST_VECTORS) + "/x509/openssl-gost2012-256-cert.der", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }();
    return made;
}

// A working tree of its own in the delivered configuration (the engine's provider); removed at exit.
struct Tree {
    std::string base = std::filesystem::temp_directory_path() / "zt-verify-bench-XXXXXX";
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        if (KvCSP_GetFunctionTable() == nullptr) abort();
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

void Verify(benchmark::State &state, bool callersProvider) {
    static Tree tree;
    const Bytes &der = certificate();
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    HCRYPTPROV provider = 0;
    if (context == nullptr || (callersProvider && !CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256,
                                                                        CRYPT_VERIFYCONTEXT))) {
        state.SkipWithError("no context or no provider");
        return;
    }
    for (auto _ : state) {
        if (!CryptVerifyCertificateSignature(provider, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                             &context->pCertInfo->SubjectPublicKeyInfo)) {
            state.SkipWithError("the signature does not verify");
            break;
        }
    }
    if (provider != 0) CryptReleaseContext(provider, 0);
    CertFreeCertificateContext(context);
}

void BM_VerifyCertificateWithAFoundProvider(benchmark::State &state) { Verify(state, false); }
BENCHMARK(BM_VerifyCertificateWithAFoundProvider);

void BM_VerifyCertificateWithTheCallersProvider(benchmark::State &state) { Verify(state, true); }
BENCHMARK(BM_VerifyCertificateWithTheCallersProvider);

void BM_OpenSslX509VerifyWithTheGostEngine(benchmark::State &state) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const Bytes &der = certificate();
    const unsigned char *in = der.data();
    X509 *x = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    EVP_PKEY *key = x != nullptr ? X509_get_pubkey(x) : nullptr;
    if (key == nullptr) {
        state.SkipWithError("OpenSSL does not read the certificate");
        X509_free(x);
        return;
    }
    for (auto _ : state) {
        if (X509_verify(x, key) != 1) {
            state.SkipWithError("OpenSSL does not verify the certificate");
            break;
        }
    }
    EVP_PKEY_free(key);
    X509_free(x);
}
BENCHMARK(BM_OpenSslX509VerifyWithTheGostEngine);

}  // namespace

BENCHMARK_MAIN();
