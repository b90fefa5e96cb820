// CertGetCertificateChain of a three-certificate GOST R 34.10-2012 (256) chain, the root in the user's "Root"
// and the intermediate in his "CA" store, no revocation, beside OpenSSL's X509_verify_cert with its GOST
// engine on the same certificates, in one run. Then the same kind of chain with revocation checked against
// CRLs of a loopback server (the intermediate also downloaded from there), with the URL cache and without it,
// beside X509_verify_cert with the same CRLs loaded; and a lookup in a CRL of 100,000 entries, decoding
// included and on a CRL decoded once, beside OpenSSL's.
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
#include <support/registry.h>
#include <support/sandbox.h>

#include "chain/chain.h"
#include "gost_engine.h"
#include "loopback_server.h"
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

Tree &TheTree() {
    static Tree made;
    return made;
}

void BM_CertGetCertificateChain(benchmark::State &state) {
    TheTree();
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

X509 *ReadCert(const Bytes &der) {
    const unsigned char *in = der.data();
    return d2i_X509(nullptr, &in, static_cast<long>(der.size()));
}

X509_CRL *ReadCrl(const Bytes &der) {
    const unsigned char *in = der.data();
    return d2i_X509_CRL(nullptr, &in, static_cast<long>(der.size()));
}

// X509_verify_cert of the end certificate with the root trusted, the intermediate untrusted and, when given,
// CRLs checked for the whole chain, at the judging time.
void OpenSslVerify(benchmark::State &state, const Bytes &rootDer, const Bytes &caDer, const Bytes &eeDer,
                   const std::vector<Bytes> &crlDers) {
    X509 *root = ReadCert(rootDer), *ca = ReadCert(caDer), *ee = ReadCert(eeDer);
    X509_STORE *store = X509_STORE_new();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    bool read = root != nullptr && ca != nullptr && ee != nullptr && X509_STORE_add_cert(store, root) &&
                sk_X509_push(untrusted, ca);
    for (const Bytes &der : crlDers) {
        X509_CRL *crl = ReadCrl(der);
        read = read && crl != nullptr && X509_STORE_add_crl(store, crl);
        X509_CRL_free(crl);
    }
    if (!crlDers.empty()) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    if (!read) {
        state.SkipWithError("OpenSSL does not read the fixtures");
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

void BM_OpenSslX509VerifyCertWithTheGostEngine(benchmark::State &state) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    OpenSslVerify(state, Fixture("gost256-root.der"), Fixture("gost256-ca.der"), Fixture("gost256-ee.der"), {});
}
BENCHMARK(BM_OpenSslX509VerifyCertWithTheGostEngine);

// The hierarchies of make-revocation-fixtures.sh, their distribution points and issuers on one loopback
// server; the GOST root trusted.
struct Revocation {
    loopback_http::LoopbackServer server;
    std::string dir = std::filesystem::temp_directory_path() / "zt-revocation-bench-XXXXXX";
    bool made = false;

    Revocation() {
        TheTree();
        if (mkdtemp(dir.data()) == nullptr) abort();
        for (const char *alg : {"gost256", "rsa"}) {
            const std::string command =
                "sh '" + std::string(ZT_TEST_VECTORS) + "/chains/make-revocation-fixtures.sh' '" + dir + "/" + alg +
                "' '" + server.Url("") + "' " + alg + (std::string(alg) == "rsa" ? " large" : "") + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) return;
        }
        for (const char *name : {"root.der", "ca.der", "root.crl", "ca.crl"})
            server.Script(std::string("/") + name,
                          loopback_http::Reply::Text(200, Text("gost256/" + std::string(name))));
        Add("Root", File("gost256/root.der"));
        made = true;
    }
    ~Revocation() { std::filesystem::remove_all(dir); }
    Bytes File(const std::string &name) const {
        std::ifstream file(dir + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }
    std::string Text(const std::string &name) const {
        const Bytes b = File(name);
        return std::string(b.begin(), b.end());
    }
};

Revocation &Served() {
    static Revocation made;
    return made;
}

constexpr char kMaxElements[] = "\\config\\Zovivira\\cache_settings\\max_elements";

// The end certificate's chain with every certificate but the root's checked, the intermediate from the URL
// cache or the server; max_elements 0 leaves the cache off, so that each run downloads.
void ChainWithRevocation(benchmark::State &state, long maxElements) {
    Revocation &r = Served();
    if (!r.made) {
        state.SkipWithError("the fixtures were not made");
        return;
    }
    support_registry_put_long(kMaxElements, maxElements);
    const Bytes der = r.File("gost256/ee-good.der");
    PCCERT_CONTEXT ee = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    const unsigned long long ticks = (kJudgingEpoch + 11644473600ull) * 10000000ull;
    FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const size_t before = r.server.Journal().size();
    size_t runs = 0;
    for (auto _ : state) {
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (ee == nullptr ||
            !CertGetCertificateChain(nullptr, ee, &at, nullptr, &para, CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr,
                                     &chain) ||
            chain->TrustStatus.dwErrorStatus != 0 || chain->rgpChain[0]->cElement != 3) {
            state.SkipWithError("the chain is not built without errors");
            CertFreeCertificateChain(chain);
            break;
        }
        CertFreeCertificateChain(chain);
        ++runs;
    }
    state.counters["requests_per_run"] =
        runs == 0 ? 0.0 : static_cast<double>(r.server.Journal().size() - before) / static_cast<double>(runs);
    CertFreeCertificateContext(ee);
    support_registry_put_long(kMaxElements, 100);
}

void BM_ChainWithRevocationCached(benchmark::State &state) { ChainWithRevocation(state, 100); }
BENCHMARK(BM_ChainWithRevocationCached)->Unit(benchmark::kMillisecond);
void BM_ChainWithRevocationUncached(benchmark::State &state) { ChainWithRevocation(state, 0); }
BENCHMARK(BM_ChainWithRevocationUncached)->Unit(benchmark::kMillisecond);

void BM_OpenSslX509VerifyCertWithCrls(benchmark::State &state) {
    Revocation &r = Served();
    if (!r.made || !zt::gost::testing::GostEngineAvailable()) {
        state.SkipWithError("no fixtures or no GOST engine");
        return;
    }
    OpenSslVerify(state, r.File("gost256/root.der"), r.File("gost256/ca.der"), r.File("gost256/ee-good.der"),
                  {r.File("gost256/root.crl"), r.File("gost256/ca.crl")});
}
BENCHMARK(BM_OpenSslX509VerifyCertWithCrls)->Unit(benchmark::kMillisecond);

// The 100,000-entry CRL, the certificate it lists as its 99,990th entry and one it does not list, which
// is the common answer and takes a look at every entry.
struct LargeCrl {
    Bytes crl, der, goodDer;
    PCCERT_CONTEXT revoked = nullptr, good = nullptr;
    LargeCrl() {
        Revocation &r = Served();
        crl = r.File("rsa/ca-large.crl");
        der = r.File("rsa/ee-revoked.der");
        goodDer = r.File("rsa/ee-good.der");
        revoked = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        good = CertCreateCertificateContext(kEncoding, goodDer.data(), static_cast<DWORD>(goodDer.size()));
    }
    ~LargeCrl() {
        CertFreeCertificateContext(revoked);
        CertFreeCertificateContext(good);
    }
    // Both certificates checked: the one listed is found, the other is not.
    bool Answers(PCCRL_CONTEXT context) const {
        PCRL_ENTRY listed = nullptr, absent = nullptr;
        return context != nullptr && CertFindCertificateInCRL(revoked, context, 0, nullptr, &listed) &&
               listed != nullptr && CertFindCertificateInCRL(good, context, 0, nullptr, &absent) && absent == nullptr;
    }
};

// The first check: the CRL decoded, then the certificate it does not list looked up (every entry looked at).
void BM_LookupInLargeCrl(benchmark::State &state) {
    const LargeCrl large;
    if (large.revoked == nullptr || large.good == nullptr || large.crl.empty()) {
        state.SkipWithError("the fixtures were not made");
        return;
    }
    for (auto _ : state) {
        PCCRL_CONTEXT context = CertCreateCRLContext(kEncoding, large.crl.data(), static_cast<DWORD>(large.crl.size()));
        PCRL_ENTRY entry = nullptr;
        const bool answered =
            context != nullptr && CertFindCertificateInCRL(large.good, context, 0, nullptr, &entry) && entry == nullptr;
        CertFreeCRLContext(context);
        if (!answered) {
            state.SkipWithError("the CRL does not answer");
            break;
        }
    }
}
BENCHMARK(BM_LookupInLargeCrl)->Unit(benchmark::kMillisecond);

// Checks against a CRL decoded once, as a cached CRL is.
void BM_LookupInLargeCrlCached(benchmark::State &state) {
    const LargeCrl large;
    PCCRL_CONTEXT context = CertCreateCRLContext(kEncoding, large.crl.data(), static_cast<DWORD>(large.crl.size()));
    for (auto _ : state) {
        if (!large.Answers(context)) {
            state.SkipWithError("the certificate is not found in the CRL");
            break;
        }
    }
    CertFreeCRLContext(context);
}
BENCHMARK(BM_LookupInLargeCrlCached)->Unit(benchmark::kMicrosecond);

// OpenSSL's peer of both: d2i_X509_CRL and X509_CRL_get0_by_cert for the same certificates, the first time
// (the one not listed) and on a CRL decoded once (both).
void OpenSslLargeCrl(benchmark::State &state, bool cached) {
    const LargeCrl large;
    X509 *revoked = ReadCert(large.der), *good = ReadCert(large.goodDer);
    X509_CRL *decoded = cached ? ReadCrl(large.crl) : nullptr;
    for (auto _ : state) {
        X509_CRL *crl = cached ? decoded : ReadCrl(large.crl);
        X509_REVOKED *entry = nullptr;
        const bool answers = crl != nullptr && revoked != nullptr && good != nullptr &&
                             (!cached || X509_CRL_get0_by_cert(crl, &entry, revoked) == 1) &&
                             X509_CRL_get0_by_cert(crl, &entry, good) == 0;
        if (!cached) X509_CRL_free(crl);
        if (!answers) {
            state.SkipWithError("OpenSSL does not answer for the two certificates");
            break;
        }
    }
    X509_CRL_free(decoded);
    X509_free(revoked);
    X509_free(good);
}
void BM_OpenSslLookupInLargeCrl(benchmark::State &state) { OpenSslLargeCrl(state, false); }
BENCHMARK(BM_OpenSslLookupInLargeCrl)->Unit(benchmark::kMillisecond);
void BM_OpenSslLookupInLargeCrlCached(benchmark::State &state) { OpenSslLargeCrl(state, true); }
BENCHMARK(BM_OpenSslLookupInLargeCrlCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
