// Revocation checking with CRLs served by the loopback server, on hierarchies made at test time whose
// distribution points name that server, judged beside "openssl verify -crl_check_all -use_deltas".
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/supporttime.h>

#include "chain/chain.h"
#include "chain/policy.h"
#include "chain_builder.h"
#include "chain_testing.h"
#include "gost_engine.h"
#include "loopback_server.h"
#include "revocation_module/revocation_module.h"
#include "test_tree.h"
#include "zovivira/ASN1Blob.h"
#include "zovivira/capi.h"

using namespace chain_testing;
using loopback_http::LoopbackServer;
using loopback_http::Reply;

namespace {

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The revocation budget's test clock: the system's, moved on by a step each time the server answers the path the
// step is set for, as if that download had taken so long.
struct BudgetClock {
    static void Now(FILETIME *now) {
        GetSystemTimeAsFileTime(now);
        const uint64_t ticks = ((uint64_t{now->dwHighDateTime} << 32) | now->dwLowDateTime) + offset.load();
        now->dwLowDateTime = static_cast<DWORD>(ticks);
        now->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    }
    static void Step(const std::string &path) {
        std::lock_guard<std::mutex> lock(mutex);
        if (path == steppedPath) offset += stepTicks;
    }
    static inline std::atomic<uint64_t> offset{0};
    static inline std::mutex mutex;
    static inline std::string steppedPath;
    static inline uint64_t stepTicks = 0;
};

class SteppingServer : public LoopbackServer {
public:
    Reply Respond(const loopback_http::Request &request) override {
        BudgetClock::Step(request.Path());
        return LoopbackServer::Respond(request);
    }
};

// One hierarchy of an algorithm, its files served by one server for the whole test program. The CRL of 100,000
// entries takes longer to make than the rest together, so only the test that reads it asks for it.
enum class LargeCrl { without, with };

struct Hierarchy {
    std::string dir;
    std::unique_ptr<LoopbackServer> server;

    Hierarchy(const std::string &alg, LargeCrl large) : server(std::make_unique<SteppingServer>()) {
        dir = test_tree::fresh_directory(("revocation-" + alg).c_str());
        const std::string command = "sh '" + std::string(ZT_CHAIN_VECTORS) + "/make-revocation-fixtures.sh' '" + dir +
                                    "' '" + server->Url("") + "' " + alg +
                                    (large == LargeCrl::with ? " large" : "") + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        TrustRootEncodings({File("root.der")});
        server->Script("/root.der", Reply::Text(200, Text("root.der")));
        server->Script("/ca.der", Reply::Text(200, Text("ca.der")));
    }
    Bytes File(const std::string &name) const { return ReadFile(dir + "/" + name); }
    std::string Text(const std::string &name) const {
        const Bytes b = File(name);
        return std::string(b.begin(), b.end());
    }
    // What the server gives for the two CRL files of the CA (empty: 404) and the root's.
    void Serve(const std::string &caCrl, const std::string &delta, const std::string &rootCrl = "root.crl") {
        for (const auto &[path, file] :
             std::map<std::string, std::string>{{"/ca.crl", caCrl}, {"/delta.crl", delta}, {"/root.crl", rootCrl}})
            server->Script(path, file.empty() ? Reply::Text(404, "") : Reply::Text(200, Text(file)));
    }
    size_t Requests(const std::string &path) const {
        size_t n = 0;
        for (const auto &r : server->Journal()) n += r.Path() == path;
        return n;
    }
};

Hierarchy &Of(const std::string &alg, LargeCrl large = LargeCrl::without) {
    static std::map<std::pair<std::string, LargeCrl>, std::unique_ptr<Hierarchy>> made;
    auto &h = made[{alg, large}];
    if (!h) h = std::make_unique<Hierarchy>(alg, large);
    return *h;
}

// The chain of an end certificate of a folder at the judging time, the named certificates and CRLs of the
// folder in the additional store.
ChainPtr ChainOfFiles(const std::string &dir, const std::string &end, const std::vector<std::string> &certs,
                      const std::vector<std::string> &crls, DWORD flags, DWORD timeout = 1500,
                      FILETIME at = JudgingTime()) {
    const Bytes der = ReadFile(dir + "/" + end);
    Cert cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    EXPECT_TRUE(cert) << end;
    if (!cert) return nullptr;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const std::string &name : certs) {
        const Bytes other = ReadFile(dir + "/" + name);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, other.data(), static_cast<DWORD>(other.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr))
            << name;
    }
    for (const std::string &name : crls) {
        const Bytes crl = ReadFile(dir + "/" + name);
        EXPECT_TRUE(CertAddEncodedCRLToStore(store, kEncoding, crl.data(), static_cast<DWORD>(crl.size()),
                                             CERT_STORE_ADD_ALWAYS, nullptr))
            << name;
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.dwUrlRetrievalTimeout = timeout;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, cert.get(), &at, store, &para, flags, nullptr, &chain));
    CertCloseStore(store, 0);
    return ChainPtr(chain);
}

// The chain of an end certificate of a hierarchy, with its CA (unless told otherwise) in the additional store.
ChainPtr RevocationChain(const Hierarchy &h, const std::string &end, DWORD flags, bool withCa = true,
                         const std::vector<std::string> &crls = {}, const std::vector<std::string> &certs = {}) {
    std::vector<std::string> all = certs;
    if (withCa) all.insert(all.begin(), "ca.der");
    return ChainOfFiles(h.dir, end + ".der", all, crls, flags);
}

// "openssl verify" at the judging time with the named CRLs: "ok", "revoked" or "other".
std::string OpensslVerdict(const Hierarchy &h, const std::string &end, const std::vector<std::string> &crls) {
    const std::string &d = h.dir;
    std::ofstream(d + "/gost.cnf") << "openssl_conf = c\n[c]\nengines = e\n[e]\ngost = g\n[g]\n"
                                      "default_algorithms = ALL\n";
    std::string command = "cd '" + d + "' && cat";
    for (const std::string &c : crls) command += " " + c + ".pem";
    command += " > crls.pem && OPENSSL_CONF=gost.cnf openssl verify -attime " + std::to_string(kJudgingEpoch) +
               " -crl_check_all -use_deltas -CRLfile crls.pem -CAfile root.pem -untrusted ca.pem " + end + ".pem 2>&1";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        pclose(pipe);
    }
    if (out.find("certificate revoked") != std::string::npos) return "revoked";
    if (out.find(": OK") != std::string::npos) return "ok";
    return "other";
}

struct RevocationRow {
    const char *what;
    const char *end;
    const char *caCrl;
    const char *delta;
    const char *rootCrl;
    DWORD flags;
    DWORD status;  // the chain's error status
    DWORD reason;  // of element 0 when revoked
    bool deltaEntry;
    const char *openssl;  // its verdict with the CRLs served
};

constexpr DWORD kEnd = CERT_CHAIN_REVOCATION_CHECK_END_CERT;
constexpr DWORD kExcludeRoot = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
constexpr DWORD kAccumulative = CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
constexpr DWORD kRevoked = CERT_TRUST_IS_REVOKED;
constexpr DWORD kUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;

void CheckRows(const std::string &alg) {
    Hierarchy &h = Of(alg);
    const std::vector<RevocationRow> rows = {
        {"revoked for keyCompromise", "ee-revoked", "ca.crl", "", "root.crl", kEnd, kRevoked, 1, false, "revoked"},
        {"not listed", "ee-good", "ca.crl", "", "root.crl", kExcludeRoot, 0, 0, false, "ok"},
        {"intermediate revoked", "ee-good", "ca.crl", "", "root-revoking.crl", kExcludeRoot, kRevoked, 0, false,
         "revoked"},
        {"CRL signed by another key", "ee-good", "ca-otherkey.crl", "", "root.crl", kEnd, kUnknown, 0, false, "other"},
        {"stale CRL", "ee-good", "ca-stale.crl", "", "root.crl", kEnd, kUnknown, 0, false, "other"},
        {"no distribution point", "ee-nodp", "", "", "root.crl", kEnd, kUnknown, 0, false, "other"},
        {"hold lifted on the delta", "ee-hold", "ca.crl", "delta.crl", "root.crl", kEnd, 0, 0, false, "ok"},
        {"revoked on the delta", "ee-delta", "ca.crl", "delta.crl", "root.crl", kEnd, kRevoked, 1, true, "revoked"},
        {"user-only CRL for a CA", "ee-good", "ca.crl", "", "root-useronly.crl", kExcludeRoot, kUnknown, 0, false,
         "other"},
        {"unknown critical CRL extension", "ee-good", "ca-critical.crl", "", "root.crl", kEnd, kUnknown, 0, false,
         "other"},
        // Ours alone: a delta for a higher base, or older than the base, leaves the base undecided.
        {"delta for a later base", "ee-fresh", "ca.crl", "delta-high.crl", "root.crl", kEnd, kUnknown, 0, false,
         nullptr},
        {"delta older than the base", "ee-fresh", "ca.crl", "delta-low.crl", "root.crl", kEnd, kUnknown, 0, false,
         nullptr},
    };
    for (const RevocationRow &row : rows) {
        SCOPED_TRACE(alg + ": " + row.what);
        ClearUrlCache();
        h.Serve(row.caCrl, row.delta, row.rootCrl);
        ChainPtr chain = RevocationChain(h, row.end, row.flags);
        ASSERT_TRUE(chain);
        const DWORD revocationBits = kRevoked | kUnknown;
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & revocationBits, row.status)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        const CERT_CHAIN_ELEMENT *end = chain->rgpChain[0]->rgpElement[0];
        const auto *info = static_cast<const CERT_REVOCATION_INFO *>(end->pRevocationInfo);
        if (row.status == kRevoked && std::string(row.what) != "intermediate revoked") {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->dwRevocationResult, CRYPT_E_REVOKED);
            ASSERT_NE(info->pCrlInfo, nullptr);
            EXPECT_NE(info->pCrlInfo->pCrlEntry, nullptr);
            EXPECT_EQ(info->pCrlInfo->fDeltaCrlEntry != FALSE, row.deltaEntry);
            // Only the revoked end certificate carries the bit, no structure carries info bits, and the base
            // policy names no chain or element.
            EXPECT_EQ(chain->TrustStatus.dwErrorStatus, kRevoked);
            EXPECT_EQ(chain->TrustStatus.dwInfoStatus, 0u);
            const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
            EXPECT_EQ(simple->TrustStatus.dwErrorStatus, kRevoked);
            EXPECT_EQ(simple->TrustStatus.dwInfoStatus, 0u);
            for (DWORD i = 0; i < simple->cElement; ++i) {
                const CERT_CHAIN_ELEMENT *element = simple->rgpElement[i];
                EXPECT_EQ(element->TrustStatus.dwErrorStatus, i == 0 ? kRevoked : 0u) << i;
                EXPECT_EQ(element->TrustStatus.dwInfoStatus, 0u) << i;
                const auto *elementInfo = static_cast<const CERT_REVOCATION_INFO *>(element->pRevocationInfo);
                if (i != 0 && elementInfo != nullptr) {
                    EXPECT_EQ(elementInfo->dwRevocationResult, 0u) << i;
                }
            }
            CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
            ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), nullptr, &status));
            EXPECT_EQ(status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));
            EXPECT_EQ(status.lChainIndex, -1);
            EXPECT_EQ(status.lElementIndex, -1);
        }
        if (row.status == 0 && info != nullptr) {
            ASSERT_NE(info->pCrlInfo, nullptr);
            EXPECT_NE(info->pCrlInfo->pBaseCrlContext, nullptr);
            EXPECT_TRUE(chain->fHasRevocationFreshnessTime);
        }
        if (row.openssl != nullptr) {
            std::vector<std::string> crls;
            for (const char *c : {row.caCrl, row.rootCrl, row.delta})
                if (*c != 0) crls.push_back(c);
            EXPECT_EQ(OpensslVerdict(h, row.end, crls), row.openssl);
        }
    }
}

}  // namespace

TEST(Revocation, RsaHierarchyAgainstOpenSsl) { CheckRows("rsa"); }

TEST(Revocation, LargeCrlRevokesNearItsEndAndPassesTheUnlisted) {
    // The retrieval bound covers the download and the decoding of the whole list, which ThreadSanitizer slows
    // past the usual bound.
#ifdef __SANITIZE_THREAD__
    constexpr DWORD kLargeCrlRetrievalMs = 60000;
#else
    constexpr DWORD kLargeCrlRetrievalMs = 1500;
#endif
    Hierarchy &h = Of("rsa", LargeCrl::with);
    for (const auto &[end, status] : {std::pair{"ee-revoked", kRevoked}, std::pair{"ee-good", DWORD{0}}}) {
        SCOPED_TRACE(end);
        ClearUrlCache();
        h.Serve("ca-large.crl", "", "root.crl");
        ChainPtr chain = ChainOfFiles(h.dir, std::string(end) + ".der", {"ca.der"}, {}, kEnd, kLargeCrlRetrievalMs);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), status)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(OpensslVerdict(h, end, {"ca-large.crl", "root.crl"}), status == 0 ? "ok" : "revoked");
    }
}

// A CRL signed by a CRL signer of the CA (under the CA's name, with a key of its own) counts in matching mode 1
// and not in mode 0, where the CRL must verify with the key that issued the certificate. The signer's own
// distribution point serves that same CRL.
TEST(Revocation, MatchingModeDecidesWhetherADelegatedCrlSignerCounts) {
    Hierarchy &h = Of("rsa");
    struct Case {
        const char *crl, *end;
        DWORD flags, status;
    };
    // With the whole chain checked, the signer's own status rests on the CRL it signed: undetermined, and the
    // check ends.
    for (const Case &c : {Case{"ca-delegated-1.crl", "ee-revoked", kEnd, kRevoked},
                          Case{"ca-delegated-1.crl", "ee-good", kEnd, 0},
                          Case{"ca-delegated-0.crl", "ee-revoked", kEnd, kUnknown},
                          Case{"ca-delegated-1.crl", "ee-good", kExcludeRoot, kUnknown}}) {
        SCOPED_TRACE(std::string(c.crl) + " " + c.end);
        ClearUrlCache();
        h.Serve(c.crl, "", "root.crl");
        ChainPtr chain = RevocationChain(h, c.end, c.flags, true, {}, {"signer.der"});
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), c.status)
            << std::hex << chain->TrustStatus.dwErrorStatus;
    }
}

TEST(Revocation, GostHierarchyAgainstOpenSsl) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load";
        GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    }
    CheckRows("gost256");
}

TEST(Revocation, MasksAndCacheOnlyDecideWhatGoesOut) {
    Hierarchy &h = Of("rsa");
    struct Case {
        DWORD flags;
        size_t caCrl, rootCrl;
    };
    // Each mask checks exactly its elements; cache only and an exhausted budget send nothing.
    for (const Case &c :
         {Case{kEnd, 1, 0}, Case{kExcludeRoot, 1, 1}, Case{CERT_CHAIN_REVOCATION_CHECK_CHAIN, 1, 1}, Case{0, 0, 0},
          Case{kEnd | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, 0, 0}, Case{kEnd | kAccumulative, 1, 0}}) {
        SCOPED_TRACE(c.flags);
        ClearUrlCache();
        h.Serve("ca.crl", "", "root.crl");
        const size_t ca = h.Requests("/ca.crl"), root = h.Requests("/root.crl");
        ChainPtr chain = RevocationChain(h, "ee-good", c.flags);
        ASSERT_TRUE(chain);
        EXPECT_EQ(h.Requests("/ca.crl") - ca, c.caCrl);
        EXPECT_EQ(h.Requests("/root.crl") - root, c.rootCrl);
    }
    // The accumulative flag with a time-out of 0 downloads nothing.
    ClearUrlCache();
    const size_t before = h.Requests("/ca.crl");
    const Bytes der = h.File("ee-good.der");
    Cert cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const Bytes ca = h.File("ca.der");
    CertAddEncodedCertificateToStore(store, kEncoding, ca.data(), static_cast<DWORD>(ca.size()), CERT_STORE_ADD_ALWAYS,
                                     nullptr);
    FILETIME at = JudgingTime();
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, cert.get(), &at, store, &para, kEnd | kAccumulative, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus & kUnknown, kUnknown);
    CertFreeCertificateChain(chain);
    CertCloseStore(store, 0);
    EXPECT_EQ(h.Requests("/ca.crl"), before);
}

TEST(Revocation, IssuerDownloadedFromAuthorityInformationAccess) {
    Hierarchy &h = Of("rsa");
    ClearUrlCache();
    h.Serve("ca.crl", "", "root.crl");
    // The issuer as DER, PEM, bare base64 and a PKCS#7 bundle.
    const std::string p7 = h.dir + "/ca.p7b";
    ASSERT_EQ(std::system(
                  ("openssl crl2pkcs7 -nocrl -certfile '" + h.dir + "/ca.pem' -outform DER -out '" + p7 + "'").c_str()),
              0);
    const Bytes der = h.File("ca.der");
    CACMPT_BLOB blob(der.data(), static_cast<unsigned>(der.size()));
    const CACMPT_BLOB pem = blob.toBase64Hdr("-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----");
    const CACMPT_BLOB b64 = blob.toBase64();
    const Bytes bundle = ReadFile(p7);
    const std::vector<std::pair<const char *, std::string>> forms = {
        {"der", h.Text("ca.der")},
        {"pem", std::string(reinterpret_cast<const char *>(pem.data), pem.length)},
        {"base64", std::string(reinterpret_cast<const char *>(b64.data), b64.length)},
        {"pkcs7", std::string(bundle.begin(), bundle.end())}};
    for (const auto &[form, body] : forms) {
        SCOPED_TRACE(form);
        ClearUrlCache();
        h.server->Script("/ca.der", Reply::Text(200, body));
        const size_t before = h.Requests("/ca.der");
        ChainPtr chain = RevocationChain(h, "ee-good", 0, false);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u) << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);
        EXPECT_EQ(h.Requests("/ca.der") - before, 1u);
    }
    h.server->Script("/ca.der", Reply::Text(200, h.Text("ca.der")));
    // The second verification takes the issuer from the URL cache.
    const size_t before = h.Requests("/ca.der");
    ChainPtr again = RevocationChain(h, "ee-good", 0, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(h.Requests("/ca.der"), before);

    // A bundle of the sub CA and its own issuer: the search for the sub CA's issuer finds the second certificate
    // among what the download brought and does not follow the sub CA's issuer URL.
    ClearUrlCache();
    h.server->Script("/bundle.p7b", Reply::Text(200, h.Text("bundle.p7b")));
    const size_t caRequests = h.Requests("/ca.der"), bundleRequests = h.Requests("/bundle.p7b");
    ChainPtr sub = RevocationChain(h, "ee-sub", 0, false);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->TrustStatus.dwErrorStatus, 0u) << std::hex << sub->TrustStatus.dwErrorStatus;
    EXPECT_EQ(sub->rgpChain[0]->cElement, 4u);
    EXPECT_EQ(h.Requests("/bundle.p7b") - bundleRequests, 1u);
    EXPECT_EQ(h.Requests("/ca.der"), caRequests);
    // A later verification takes the bundle's URL from the URL cache, which keeps one certificate of it.
    ChainPtr cached = RevocationChain(h, "ee-sub", 0, false);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->TrustStatus.dwErrorStatus, 0u) << std::hex << cached->TrustStatus.dwErrorStatus;
    EXPECT_EQ(cached->rgpChain[0]->cElement, 4u);
    EXPECT_EQ(h.Requests("/bundle.p7b") - bundleRequests, 1u);
}

TEST(Revocation, ConfiguredLibraryAnswersInPlaceOfCrls) {
    Hierarchy &h = Of("rsa");
    // The test holds the library loaded, so that its record outlives each check's binding.
    void *module = dlopen(ZT_REVOCATION_MODULE, RTLD_NOW);
    ASSERT_NE(module, nullptr) << dlerror();
    auto *record = static_cast<RevocationModuleRecord *>(dlsym(module, "revocation_module_record"));
    ASSERT_NE(record, nullptr);
    const char *dir = "\\config\\OID\\EncodingType 1\\CertDllVerifyRevocation\\DEFAULT";
    const std::string value = std::string(dir) + "\\DLL";
    ASSERT_EQ(support_registry_put_string("\\config\\apppath\\revtest", ZT_REVOCATION_MODULE), 0u);
    ASSERT_EQ(support_registry_put_string(value.c_str(), "revtest"), 0u);
    struct Case {
        int answer;
        DWORD flags;
        DWORD status;
        DWORD passed;
    };
    // The check runs in a nested builder, whose flags no longer carry the end-certificate mask; bit 31
    // reaches the library as flag 2.
    for (const Case &c : {Case{0, kEnd, 0, 0}, Case{1, kEnd, kRevoked, 0}, Case{2, kEnd, kUnknown, 0},
                          Case{0, kEnd | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, 0, 2}}) {
        SCOPED_TRACE(c.answer);
        ClearUrlCache();
        h.Serve("ca.crl", "", "root.crl");
        const size_t before = h.Requests("/ca.crl");
        *record = RevocationModuleRecord{};
        record->answer = c.answer;
        ChainPtr chain = RevocationChain(h, "ee-revoked", c.flags);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), c.status);
        EXPECT_EQ(h.Requests("/ca.crl"), before);
        // An undetermined answer lets the search try the issuer again (from its download).
        ASSERT_GE(record->calls, 1);
        EXPECT_EQ(record->encoding, kEncoding);
        EXPECT_EQ(record->type, 1u);
        EXPECT_EQ(record->count, 1u);
        EXPECT_EQ(record->flags, c.passed);
        EXPECT_EQ(record->paraSize, 80u);
        EXPECT_EQ(record->statusSize, 24u);
        EXPECT_NE(record->issuer, nullptr);
        EXPECT_TRUE(record->otherMembersZero);
        if (c.status == kRevoked) {
            const auto *info =
                static_cast<const CERT_REVOCATION_INFO *>(chain->rgpChain[0]->rgpElement[0]->pRevocationInfo);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->dwRevocationResult, CRYPT_E_REVOKED);
        }
    }
    // A library that does not open, or no value: the CRLs decide (the end certificate is on ca.crl).
    for (const char *name : {"missing.so", ""}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(support_registry_put_string(value.c_str(), name), 0u);
        ClearUrlCache();
        *record = RevocationModuleRecord{};
        ChainPtr chain = RevocationChain(h, "ee-revoked", kEnd);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & kRevoked, kRevoked);
        EXPECT_EQ(record->calls, 0);
    }
    support_registry_delete_param(dir, "DLL");
    dlclose(module);
}

// Judged on 2025-03-17, between the base CRL's revocations (03-01) and the delta's (04-01): the delta's entries
// do not count yet, so the hold stands and the delta's revocation has not happened.
TEST(Revocation, EntriesDatedAfterTheTimeDoNotCount) {
    Hierarchy &h = Of("rsa");
    h.Serve("ca.crl", "delta.crl", "root.crl");
    struct Case {
        const char *end;
        DWORD status;
    };
    for (const Case &c : {Case{"ee-delta", 0}, Case{"ee-hold", kRevoked}}) {
        SCOPED_TRACE(c.end);
        ClearUrlCache();
        ChainPtr chain =
            ChainOfFiles(h.dir, std::string(c.end) + ".der", {"ca.der"}, {}, kEnd, 1500, FromUnix(1742169600));
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), c.status)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        const auto *info =
            static_cast<const CERT_REVOCATION_INFO *>(chain->rgpChain[0]->rgpElement[0]->pRevocationInfo);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dwRevocationResult, c.status == kRevoked ? CRYPT_E_REVOKED : 0u);
    }
}

TEST(Revocation, CrlsPartitionedByReasonsCompleteTheCoverageTogether) {
    Hierarchy &h = Of("rsa");
    h.Serve("", "", "root.crl");
    struct Case {
        std::vector<std::string> crls;
        DWORD status;
    };
    for (const Case &c : {Case{{"reasons-a.crl", "reasons-b.crl"}, 0}, Case{{"reasons-a.crl"}, kUnknown},
                          Case{{"reasons-b.crl"}, kUnknown}}) {
        SCOPED_TRACE(c.crls.size());
        ClearUrlCache();
        ChainPtr chain = RevocationChain(h, "ee-good", kEnd, true, c.crls);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), c.status)
            << std::hex << chain->TrustStatus.dwErrorStatus;
    }
}

TEST(Revocation, AStallingFirstUrlSpendsTheSharedBudget) {
    Hierarchy &h = Of("rsa");
    h.Serve("ca.crl", "", "root.crl");
    h.server->Script("/a-first.crl", Reply::Stall());
    struct Case {
        DWORD flags;
        DWORD status;
        size_t caCrl;
    };
    // Without the accumulative flag each URL has the whole time-out; with it the stall spends the budget.
    for (const Case &c : {Case{kEnd, 0, 1}, Case{kEnd | kAccumulative, kUnknown, 0}}) {
        SCOPED_TRACE(c.flags);
        ClearUrlCache();
        const size_t before = h.Requests("/ca.crl");
        ChainPtr chain = RevocationChain(h, "ee-two", c.flags);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), c.status)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(h.Requests("/ca.crl") - before, c.caCrl);
    }
}

// Every element's check runs in a nested builder of its own; under the accumulative flag they draw on one
// budget. The CA's slow but successful CRL (a step of the budget's clock: 4.25 of the 5 seconds) leaves the end
// certificate's check 0.75 s for its own, which its 1 s CRL cannot meet, while the whole time-out covers it.
TEST(Revocation, NestedChecksDrawOnOneBudget) {
    Hierarchy &h = Of("rsa");
    h.Serve("ca.crl", "", "root.crl");
    Reply slowCa = Reply::Text(200, h.Text("ca.crl"));
    slowCa.delay = std::chrono::milliseconds(1000);
    h.server->Script("/ca.crl", slowCa);
    {
        std::lock_guard<std::mutex> lock(BudgetClock::mutex);
        BudgetClock::steppedPath = "/root.crl";
        BudgetClock::stepTicks = 4250 * 10000ull;
    }
    SetRevocationBudgetClock(&BudgetClock::Now);
    struct Case {
        DWORD flags;
        DWORD status;
    };
    for (const Case &c : {Case{kExcludeRoot, 0}, Case{kExcludeRoot | kAccumulative, kUnknown}}) {
        SCOPED_TRACE(c.flags);
        ClearUrlCache();
        const size_t root = h.Requests("/root.crl"), ca = h.Requests("/ca.crl");
        ChainPtr chain = ChainOfFiles(h.dir, "ee-good.der", {"ca.der"}, {}, c.flags, 5000);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), c.status)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(chain->rgpChain[0]->rgpElement[1]->TrustStatus.dwErrorStatus & kUnknown, 0u);
        EXPECT_EQ(h.Requests("/root.crl") - root, 1u);
        EXPECT_EQ(h.Requests("/ca.crl") - ca, 1u);
    }
    SetRevocationBudgetClock(nullptr);
    {
        std::lock_guard<std::mutex> lock(BudgetClock::mutex);
        BudgetClock::steppedPath.clear();
    }
    h.Serve("ca.crl", "", "root.crl");
}

TEST(Revocation, CertificateUrlsOutsidePlainHttpAreNeverFollowed) {
    LoopbackServer server;
    const std::string dir = test_tree::fresh_directory("bad-urls");
    const std::string command = "sh '" + std::string(ZT_CHAIN_VECTORS) + "/make-bad-url-fixtures.sh' '" + dir + "' " +
                                std::to_string(server.port()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    TrustRootEncodings({ReadFile(dir + "/root.der")});
    ClearUrlCache();
    std::vector<std::string> urls;
    {
        std::ifstream in(dir + "/urls.txt");
        for (std::string line; std::getline(in, line);) urls.push_back(line);
    }
    ASSERT_EQ(urls.size(), 9u);
    // Every URL is refused before any connection, save the one whose bytes lie outside ASCII: it goes, percent-
    // encoded, to the loopback server alone. The issuer stays unknown, and so does the revocation status.
    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        ChainPtr issuer = ChainOfFiles(dir, "aia-" + std::to_string(i) + ".der", {}, {}, 0);
        ASSERT_TRUE(issuer);
        EXPECT_NE(issuer->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN, 0u)
            << std::hex << issuer->TrustStatus.dwErrorStatus;
        ChainPtr revocation = ChainOfFiles(dir, "cdp-" + std::to_string(i) + ".der", {"ca.der"}, {}, kEnd);
        ASSERT_TRUE(revocation);
        EXPECT_EQ(revocation->TrustStatus.dwErrorStatus & (kRevoked | kUnknown), kUnknown)
            << std::hex << revocation->TrustStatus.dwErrorStatus;
    }
    const auto sent = server.Journal();
    EXPECT_EQ(server.Accepted(), sent.size());
    for (const auto &r : sent) EXPECT_EQ(r.Path(), "/%e4%b8%ad.der");

    // Two CAs whose issuer URLs point at each other: each URL is requested once.
    for (const char *name : {"loop-a.der", "loop-b.der"}) {
        const Bytes der = ReadFile(dir + "/" + name);
        server.Script(std::string("/") + name, Reply::Text(200, std::string(der.begin(), der.end())));
    }
    ChainPtr loop = ChainOfFiles(dir, "loop-ee.der", {}, {}, 0);
    ASSERT_TRUE(loop);
    EXPECT_NE(loop->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN, 0u);
    std::map<std::string, int> requested;
    for (const auto &r : server.Journal()) ++requested[r.Path()];
    EXPECT_EQ(requested["/loop-a.der"], 1);
    EXPECT_EQ(requested["/loop-b.der"], 1);
}
