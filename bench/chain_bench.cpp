// CertGetCertificateChain of a three-certificate GOST R 34.10-2012 (256) chain, the root in the user's "Root"
// and the intermediate in his "CA" store, no revocation, beside OpenSSL's X509_verify_cert with its GOST
// engine on the same certificates, in one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <random/screen.h>
#include <support/modules.h>
#include <support/sandbox.h>

#include "chain/chain.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr long kJudgingEpoch = 1780272000;  // 2026-06-01, when the fixtures are valid

Bytes Fixture(const char *name) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/chains/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

DWORD Accept(const KV_MESSAGE_RECORD *) { return 0; }

void Add(const char *store, const Bytes &der) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    if (s == nullptr || !CertAddEncodedCertificateToStore(s, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        abort();
    CertCloseStore(s, 0);
}

// A working tree of its own with the root and the intermediate installed; removed at exit.
struct Tree {
    std::string base = std::filesystem::temp_directory_path() / "zt-chain-bench-XXXXXX";
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        if (KvCSP_GetFunctionTable() == nullptr) abort();
        const ENGINE_SCREEN_HOOKS hooks{Accept, nullptr, nullptr, nullptr};
        KvSetEngineScreenHooks(&hooks);
        support_register_builtin_symbol("KvDisplayMessageEx", reinterpret_cast<void *>(&KvDisplayMessageEx));
        Add("Root", Fixture("gost256-root.der"));
        Add("CA", Fixture("gost256-ca.der"));
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

void BM_CertGetCertificateChain(benchmark::State &state) {
    static Tree tree;
    const Bytes der = Fixture("gost256-ee.der");
    PCCERT_CONTEXT ee = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    const unsigned long long ticks = (kJudgingEpoch + 11644473600ull) * 10000000ull;
    FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    for (auto _ : state) {
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (ee == nullptr || !CertGetCertificateChain(nullptr, ee, &at, nullptr, &para, 0, nullptr, &chain) ||
            chain->TrustStatus.dwErrorStatus != 0 || chain->rgpChain[0]->cElement != 3) {
            state.SkipWithError("the chain is not built");
            CertFreeCertificateChain(chain);
            break;
        }
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(ee);
}
BENCHMARK(BM_CertGetCertificateChain);

X509 *Read(const char *name) {
    const Bytes der = Fixture(name);
    const unsigned char *in = der.data();
    return d2i_X509(nullptr, &in, static_cast<long>(der.size()));
}

void BM_OpenSslX509VerifyCertWithTheGostEngine(benchmark::State &state) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    X509 *root = Read("gost256-root.der"), *ca = Read("gost256-ca.der"), *ee = Read("gost256-ee.der");
    X509_STORE *store = X509_STORE_new();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    if (root == nullptr || ca == nullptr || ee == nullptr || !X509_STORE_add_cert(store, root) ||
        !sk_X509_push(untrusted, ca)) {
        state.SkipWithError("OpenSSL does not read the certificates");
    } else {
        for (auto _ : state) {
            X509_STORE_CTX *ctx = X509_STORE_CTX_new();
            X509_STORE_CTX_init(ctx, store, ee, untrusted);
            X509_STORE_CTX_set_time(ctx, 0, kJudgingEpoch);
            const int ok = X509_verify_cert(ctx);
            X509_STORE_CTX_free(ctx);
            if (ok != 1) {
                state.SkipWithError("OpenSSL does not verify the chain");
                break;
            }
        }
    }
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    X509_free(root);
    X509_free(ca);
    X509_free(ee);
}
BENCHMARK(BM_OpenSslX509VerifyCertWithTheGostEngine);

}  // namespace

BENCHMARK_MAIN();
