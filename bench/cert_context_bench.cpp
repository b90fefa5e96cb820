// A certificate context made from a certificate of about 1.5 KB and its SHA-1 property read twice (the
// first read computes it through the engine's own provider, the second finds it kept), beside OpenSSL's
// d2i_X509 and X509_digest of the same bytes, in one run.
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

#include "provider/provider.h"
#include "zovivira/capi.h"

namespace {

using Bytes = std::vector<BYTE>;

// A P-256 certificate with every extension OpenSSL writes (1515 bytes).
const Bytes &certificate() {
    static const Bytes made = [] {
        std::ifstream file(std::string(ZT_TEST_VECTORS) + "/x509/certext-ec-cert.der", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }();
    return made;
}

// A working tree of its own in the delivered configuration (the engine's provider); removed at exit.
struct Tree {
    std::string base = std::filesystem::temp_directory_path() / "zt-cert-bench-XXXXXX";
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        // Linked into this program, the engine's provider is one of the loader's built-in symbols.
        if (KvCSP_GetFunctionTable() == nullptr) abort();
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

void BM_CertContextSha1TwiceThroughTheEngine(benchmark::State &state) {
    static Tree tree;
    const Bytes &der = certificate();
    BYTE hash[20];
    for (auto _ : state) {
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        DWORD size = sizeof hash;
        if (context == nullptr || !CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size) ||
            !CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
            state.SkipWithError("no context or no SHA-1 property");
            break;
        }
        benchmark::DoNotOptimize(hash);
        CertFreeCertificateContext(context);
    }
    state.counters["certificate_bytes"] = static_cast<double>(der.size());
}
BENCHMARK(BM_CertContextSha1TwiceThroughTheEngine);

void BM_OpenSslD2iX509AndDigest(benchmark::State &state) {
    const Bytes &der = certificate();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        const unsigned char *in = der.data();
        X509 *x = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
        if (x == nullptr || !X509_digest(x, EVP_sha1(), hash, &size) || !X509_digest(x, EVP_sha1(), hash, &size)) {
            state.SkipWithError("OpenSSL does not read the certificate");
            X509_free(x);
            break;
        }
        benchmark::DoNotOptimize(hash);
        X509_free(x);
    }
}
BENCHMARK(BM_OpenSslD2iX509AndDigest);

}  // namespace

BENCHMARK_MAIN();
