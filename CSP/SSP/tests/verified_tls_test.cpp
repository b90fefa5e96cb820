// The client validating its server: GOST and RSA server chains served by `openssl s_server` (GOST engine) and
// `gnutls-serv`, judged by their roots, names, dates and usages, with the root store of the credentials, with
// revocation checking on and off (CRLs and stapled OCSP responses), and under manual validation; then whole https
// transfers of the retriever.
// The back end's header first: it settles the name that the CryptoAPI and socket headers share.
#include "curl_backend.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <http/url_retriever.h>
#include <support/registry.h>
#include <zovivira/capi.h>

#include "chain_testing.h"
#include "fresh_process.h"
#include "http/curl_binding.h"
#include "loopback_server.h"
#include "ssp_testing.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"

namespace {

using zt::provider::testing::RunInFreshProcess;

constexpr DWORD kValidate = SCH_CRED_NO_DEFAULT_CREDS;
constexpr DWORD kManual = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
constexpr DWORD kManualRequest = 0x80000000u | kValidate;
constexpr char kHost[] = "tls.example.test";

std::string Fixture(const std::string &name) { return chain_testing::FixturePath("policy/" + name); }

// The chain's servers: the end certificate (good, expired or for clients only) with its CA sent beside it.
struct Chain {
    const char *alg;  // "gost256" or "rsa"
    bool gost;
};

// The server sends its CA and root beside its certificate, so that a chain without a trusted root is still whole.
std::unique_ptr<tls_peer::Server> Serve(const std::string &folder, const Chain &chain, const std::string &end,
                                        const std::vector<std::string> &mode = {}) {
    const std::string p = std::string("tls-") + chain.alg;
    const std::string cert = Fixture(p + "-" + end + ".pem"), key = Fixture(p + "-ee.key");
    const std::string issuers = folder + "/issuers.pem", bundle = folder + "/" + end + "-chain.pem";
    const std::string ca = Fixture(p + "-ca.pem"), root = Fixture(p + "-root.pem");
    EXPECT_EQ(std::system(("cat '" + ca + "' '" + root + "' > '" + issuers + "' && cat '" + cert + "' '" + issuers +
                           "' > '" + bundle + "'")
                              .c_str()),
              0);
    if (chain.gost) {
        std::vector<std::string> arguments = {
            "-cert",      cert,          "-key",
            key,          "-cert_chain", issuers,
            "-no_tls1_3", "-cipher",     "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0"};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        return std::make_unique<tls_peer::Server>(folder, arguments);
    }
    return std::make_unique<tls_peer::Server>(
        folder, "gnutls-serv",
        std::vector<std::string>{"-p", "0", "--disable-client-cert", "--x509certfile=" + bundle, "--x509keyfile=" + key,
                                 "--priority=NORMAL:+RSA:-VERS-TLS1.3"});
}

// A memory store of the named roots.
HCERTSTORE RootStore(const std::vector<std::string> &names) { return chain_testing::StoreOf(names); }

struct Case {
    const char *end;
    DWORD flags;  // kManualRequest: validating credentials, a context that asks for manual validation
    std::vector<std::string> rootStore;  // empty: none
    const char *target;
    bool revocation;
    SECURITY_STATUS status;
    const char *event;  // a text the package's trace must hold
};

// Our client's handshake with the loopback server on `port` for `target`; the client's context goes before the
// caller reads `status`.
void Handshake(int port, DWORD flags, SECURITY_STATUS *status, HCERTSTORE store = nullptr, bool manual = false,
               const char *target = kHost) {
    ssp_testing::TlsDriver driver(SP_PROT_TLS1_2_CLIENT, flags, store, manual);
    ASSERT_EQ(driver.acquired(), SEC_E_OK);
    ASSERT_TRUE(driver.connect(port));
    *status = driver.handshake(target);
}

void RunCases(const Chain &chain, const std::vector<Case> &cases) {
    const std::string folder = test_tree::fresh_directory("verified");
    std::map<std::string, std::unique_ptr<tls_peer::Server>> servers;
    for (const Case &c : cases) {
        auto &server = servers[c.end];
        if (!server) server = Serve(folder, chain, c.end);
        ASSERT_NE(server->port(), 0) << server->output();
        ssp_testing::SetParameter("tls_client_disable_revocation_check", c.revocation ? 0 : 1);
        HCERTSTORE store = c.rootStore.empty() ? nullptr : RootStore(c.rootStore);
        ssp_testing::TraceCapture trace;
        SECURITY_STATUS status;
        ASSERT_NO_FATAL_FAILURE(
            Handshake(server->port(), c.flags & ~0x80000000u, &status, store, c.flags == kManualRequest, c.target));
        if (store != nullptr) CertCloseStore(store, 0);
        const std::string row = std::string(chain.alg) + " " + c.end + " " + c.target + " flags " +
                                std::to_string(c.flags) + (c.revocation ? " revocation" : "");
        EXPECT_EQ(status, c.status) << row << std::hex << " got 0x" << status;
        EXPECT_TRUE(trace.contains(c.event)) << row << ": " << c.event;
    }
}

constexpr char kValidated[] = "Korvel TLS. Certificate validated successfully";

std::vector<Case> TrustedCases(const Chain &chain) {
    const std::string root = std::string("policy/tls-") + chain.alg + "-root";
    const std::string other = std::string("policy/tls-") + (chain.gost ? "rsa" : "gost256") + "-root";
    return {
        {"ee", kValidate, {}, kHost, false, SEC_E_OK, kValidated},
        {"ee", kValidate, {}, "127.0.0.1", false, SEC_E_OK, kValidated},
        {"ee",
         kValidate,
         {},
         "other.example.test",
         false,
         SEC_E_WRONG_PRINCIPAL,
         "validating server other.example.test certificate"},
        {"ee", kValidate | SCH_CRED_NO_SERVERNAME_CHECK, {}, "other.example.test", false, SEC_E_OK, kValidated},
        {"ee", kManual, {}, "other.example.test", false, SEC_E_OK, ""},
        {"ee-expired", kValidate, {}, kHost, false, SEC_E_CERT_EXPIRED, "Korvel TLS. Certificate status: 0x1"},
        {"ee-expired", kManual, {}, kHost, false, SEC_E_OK, ""},
        {"ee-expired", kManualRequest, {}, kHost, false, SEC_E_OK, ""},
        {"ee-clientonly", kValidate, {}, kHost, false, SEC_E_CERT_WRONG_USAGE, "Korvel TLS. Certificate status: 0x10"},
        {"ee-clientonly", kManual, {}, kHost, false, SEC_E_OK, ""},
        // The credentials' root store: only its roots count, and each must be in "Root" too.
        {"ee", kValidate, {root}, kHost, false, SEC_E_OK, kValidated},
        {"ee", kValidate, {other}, kHost, false, SEC_E_UNTRUSTED_ROOT, "Korvel TLS. Certificate status: 0x20"},
        {"ee", kValidate, {"policy/pkup-root"}, kHost, false, SEC_E_CERT_UNKNOWN, "validating server"},
        {"ee", kManual, {other}, kHost, false, SEC_E_OK, ""},
        // Revocation on: no CRL can be had, unless that status is ignored.
        {"ee",
         kValidate,
         {},
         kHost,
         true,
         static_cast<SECURITY_STATUS>(CRYPT_E_NO_REVOCATION_CHECK),
         "Korvel TLS. Certificate status: 0x40"},
        {"ee", kValidate | SCH_CRED_IGNORE_NO_REVOCATION_CHECK, {}, kHost, true, SEC_E_OK, kValidated},
        {"ee", kManual, {}, kHost, true, SEC_E_OK, ""},
    };
}

std::vector<Case> UntrustedCases() {
    return {
        {"ee", kValidate, {}, kHost, false, SEC_E_UNTRUSTED_ROOT, "Korvel TLS. Certificate status: 0x20"},
        {"ee", kManual, {}, kHost, false, SEC_E_OK, ""},
    };
}

void ExpectVerifiedHandshakes(const Chain &chain) {
    RunInFreshProcess([chain] {
        ssp_testing::UseEnginesProvider();
        chain_testing::TrustRoots({"policy/tls-gost256-root", "policy/tls-rsa-root"});
        RunCases(chain, TrustedCases(chain));
    });
    RunInFreshProcess([chain] {
        ssp_testing::UseEnginesProvider();
        RunCases(chain, UntrustedCases());
    });
}

TEST(VerifiedTls, GostServerChainsAgainstOpensslServer) {
    const std::string folder = test_tree::fresh_directory("gost-peer");
    NEED_GOST_PEER(folder);
    ExpectVerifiedHandshakes({"gost256", true});
}

TEST(VerifiedTls, RsaServerChainsAgainstGnutlsServer) {
    if (std::system("gnutls-serv --version >/dev/null 2>&1") != 0) {
        if (tls_peer::PeersRequired()) FAIL() << "gnutls-serv is not available";
        GTEST_SKIP() << "gnutls-serv is not available";
    }
    ExpectVerifiedHandshakes({"rsa", false});
}

// Whole transfers of the retriever against `openssl s_server -WWW` serving the GOST chain.
TEST(VerifiedTls, RetrieverTransfersCheckTheServer) {
    const std::string folder = test_tree::fresh_directory("verified-www");
    NEED_GOST_PEER(folder);
    RunInFreshProcess([folder] {
        ssp_testing::UseEnginesProvider();
        ASSERT_TRUE(zt::ssp::curl::RegisterCurlBackEnd());
        ssp_testing::SetParameter("tls_client_disable_revocation_check", 1);
        std::ofstream(folder + "/doc.txt") << "verified";
        auto server = Serve(folder, {"gost256", true}, "ee", {"-WWW"});
        ASSERT_NE(server->port(), 0) << server->output();
        const std::string port = std::to_string(server->port());
        auto fetch = [&](const std::string &host, int verifyServer, int verifyHost) {
            UrlRetriever retriever;
            retriever.set_timeout(60000);
            if (verifyServer >= 0) retriever.set_verify_server(verifyServer);
            if (verifyHost >= 0) retriever.set_verify_host(verifyHost);
            const bool fetched = retriever.retrieve_url(("https://" + host + ":" + port + "/doc.txt").c_str());
            return fetched ? 0u : static_cast<unsigned>(retriever.get_error());
        };
        EXPECT_EQ(fetch("127.0.0.1", -1, -1), ssp_testing::kRetrieverUntrustedServer) << "the root is not trusted yet";
        EXPECT_EQ(fetch("127.0.0.1", 0, -1), 0u);
        chain_testing::TrustRoots({"policy/tls-gost256-root"});
        EXPECT_EQ(fetch("127.0.0.1", -1, -1), 0u);
        EXPECT_EQ(fetch("localhost", -1, -1), ssp_testing::kRetrieverUntrustedServer)
            << "the certificate does not name localhost";
        EXPECT_EQ(fetch("localhost", -1, 0), 0u);

        // Without session-ID caching the host still reaches the package and is checked.
        auto &curl = UrlRetrieverInternal::curl_global_handle;
        ASSERT_TRUE(curl.CURLAvailable());
        for (const char *host : {"127.0.0.1", "localhost"}) {
            CURL *handle = curl.curl_easy_init();
            ASSERT_NE(handle, nullptr);
            const std::string url = std::string("https://") + host + ":" + port + "/doc.txt";
            curl.curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
            curl.curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
            curl.curl_easy_setopt(
                handle, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t count, void *) { return size * count; });
            const CURLcode code = curl.curl_easy_perform(handle);
            curl.curl_easy_cleanup(handle);
            if (std::string(host) == "localhost")
                EXPECT_NE(code, CURLE_OK) << host;
            else
                EXPECT_EQ(code, CURLE_OK) << host;
        }
    });
}

// Forged server chains under a trusted root, served by `openssl s_server`, refused by a client with the
// credentials of the how-to's example: revocation checked, an undecided status ignored. No CRL can be had, so
// every certificate's revocation is undecided; that must not hide what else is wrong with the chain.
TEST(VerifiedTls, ForgedServerChainsAreRefusedWhereRevocationCannotBeDecided) {
    const std::string folder = test_tree::fresh_directory("verified-forged");
    NEED_GOST_PEER(folder);
    RunInFreshProcess([folder] {
        ssp_testing::UseEnginesProvider();
        chain_testing::TrustRoots({"forgeries/f-root"});
        ssp_testing::SetParameter("tls_client_disable_revocation_check", 0);
        const auto fixture = [](const std::string &name) { return chain_testing::FixturePath("forgeries/" + name); };
        struct Row {
            const char *what;
            const char *end;
            std::vector<std::string> issuers;
            const char *target;
            SECURITY_STATUS status;
        };
        const Row rows[] = {
            {"a good server certificate", "f-ee", {"f-ca"}, kHost, SEC_E_OK},
            {"a certificate issued with a server certificate's key",
             "f-forged-by-ee",
             {"f-ee", "f-ca"},
             kHost,
             SEC_E_CERT_UNKNOWN},
            {"a path past its length",
             "f-ee-past-pathlen",
             {"f-sub-under-pathlen0", "f-ca-pathlen0"},
             kHost,
             SEC_E_CERT_UNKNOWN},
            {"a certificate for clients only", "f-ee-clientonly", {"f-ca"}, kHost, SEC_E_CERT_WRONG_USAGE},
            {"a server certificate of an e-mail CA", "f-ee-under-email", {"f-ca-email"}, kHost, SEC_E_CERT_WRONG_USAGE},
            {"a host in a URI entry outside the CA's permitted names",
             "f-ee-uri",
             {"f-ca-permitted"},
             "evil.test",
             SEC_E_WRONG_PRINCIPAL},
        };
        constexpr DWORD kExampleFlags =
            kValidate | SCH_CRED_IGNORE_NO_REVOCATION_CHECK | SCH_CRED_IGNORE_REVOCATION_OFFLINE;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            std::string chain = folder + "/" + row.end + "-issuers.pem", command = "cat";
            for (const std::string &issuer : row.issuers) command += " '" + fixture(issuer + ".pem") + "'";
            ASSERT_EQ(std::system((command + " '" + fixture("f-root.pem") + "' > '" + chain + "'").c_str()), 0);
            const std::string key = fixture(std::string(row.end) == "f-ee" ? "f-ee.key" : "f-leaf.key");
            tls_peer::Server server(folder,
                                    {"-cert", fixture(std::string(row.end) + ".pem"), "-key", key, "-cert_chain", chain,
                                     "-no_tls1_3", "-cipher", "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0"});
            ASSERT_NE(server.port(), 0) << server.output();
            SECURITY_STATUS status;
            ASSERT_NO_FATAL_FAILURE(Handshake(server.port(), kExampleFlags, &status, nullptr, false, row.target));
            EXPECT_EQ(status, row.status) << std::hex << status;
        }
    });
}

// A GOST hierarchy whose distribution points name a loopback server serving its CRLs: the server certificate
// listed on the CA's CRL fails the handshake and the retriever's transfer, an unlisted one completes them, both
// with revocation checking on.
TEST(VerifiedTls, ARevokedServerFailsOnItsLoopbackCrl) {
    const std::string folder = test_tree::fresh_directory("verified-revoked");
    NEED_GOST_PEER(folder);
    RunInFreshProcess([folder] {
        ssp_testing::UseEnginesProvider();
        ASSERT_TRUE(zt::ssp::curl::RegisterCurlBackEnd());
        loopback_http::LoopbackServer crls;
        const std::string made = folder + "/made";
        const std::string command = "sh '" + std::string(ZT_CHAIN_VECTORS) + "/make-revocation-fixtures.sh' '" + made +
                                    "' '" + crls.Url("") + "' gost256 >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto read = [&](const std::string &name) {
            std::ifstream in(made + "/" + name, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        for (const char *name : {"root.crl", "ca.crl"})
            crls.Script(std::string("/") + name, loopback_http::Reply::Text(200, read(name)));
        const std::string root = read("root.der");
        chain_testing::TrustRootEncodings({chain_testing::Bytes(root.begin(), root.end())});
        ssp_testing::SetParameter("tls_client_disable_revocation_check", 0);
        std::ofstream(folder + "/doc.txt") << "verified";
        struct Row {
            const char *end;
            SECURITY_STATUS handshake;
            unsigned transfer;
        };
        for (const Row &row :
             {Row{"ee-revoked", static_cast<SECURITY_STATUS>(CRYPT_E_REVOKED), ssp_testing::kRetrieverUntrustedServer},
              Row{"ee-good", SEC_E_OK, 0u}}) {
            SCOPED_TRACE(row.end);
            tls_peer::Server server(folder, {"-cert", made + "/" + row.end + ".pem", "-key", made + "/ee.key",
                                             "-cert_chain", made + "/ca.pem", "-no_tls1_3", "-cipher",
                                             "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0", "-WWW"});
            ASSERT_NE(server.port(), 0) << server.output();
            SECURITY_STATUS status;
            ASSERT_NO_FATAL_FAILURE(Handshake(server.port(), kValidate | SCH_CRED_NO_SERVERNAME_CHECK, &status));
            EXPECT_EQ(status, row.handshake) << std::hex << status;
            UrlRetriever retriever;
            retriever.set_timeout(60000);
            retriever.set_verify_host(0);
            const bool fetched =
                retriever.retrieve_url(("https://127.0.0.1:" + std::to_string(server.port()) + "/doc.txt").c_str());
            EXPECT_EQ(fetched ? 0u : static_cast<unsigned>(retriever.get_error()), row.transfer);
        }
        size_t caCrl = 0;
        for (const auto &request : crls.Journal()) caCrl += request.Path() == "/ca.crl";
        EXPECT_GE(caCrl, 1u);
    });
}

// A server certificate whose authorityInfoAccess names an OCSP responder that only records: a good response
// stapled by `openssl s_server -status_file` completes the handshake with revocation checking on, a revoked
// one fails it, and neither sends a request; without a staple the client asks the responder, which does not
// answer, and the status stays unknown.
TEST(VerifiedTls, AStapledResponseDecidesWithoutAskingTheResponder) {
    const std::string folder = test_tree::fresh_directory("verified-stapled");
    NEED_GOST_PEER(folder);
    RunInFreshProcess([folder] {
        ssp_testing::UseEnginesProvider();
        loopback_http::LoopbackServer responder;
        const std::string made = folder + "/made";
        const std::string command = "sh '" + std::string(ZT_CHAIN_VECTORS) + "/make-stapling-fixtures.sh' '" + made +
                                    "' '" + responder.Url("/ocsp") + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(made + "/root.der", std::ios::binary);
        chain_testing::TrustRootEncodings({chain_testing::Bytes(std::istreambuf_iterator<char>(in), {})});
        ssp_testing::SetParameter("tls_client_disable_revocation_check", 0);
        struct Row {
            const char *staple;  // empty: none
            SECURITY_STATUS handshake;
            bool asked;
        };
        for (const Row &row : {Row{"good.der", SEC_E_OK, false},
                               Row{"revoked.der", static_cast<SECURITY_STATUS>(CRYPT_E_REVOKED), false},
                               Row{"", static_cast<SECURITY_STATUS>(CRYPT_E_NO_REVOCATION_CHECK), true}}) {
            SCOPED_TRACE(*row.staple != '\0' ? row.staple : "no staple");
            std::vector<std::string> arguments = {"-cert",
                                                  made + "/ee.pem",
                                                  "-key",
                                                  made + "/ee.key",
                                                  "-no_tls1_3",
                                                  "-cipher",
                                                  "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0"};
            if (*row.staple != '\0') {
                arguments.push_back("-status_file");
                arguments.push_back(made + "/" + row.staple);
            }
            tls_peer::Server server(folder, arguments);
            ASSERT_NE(server.port(), 0) << server.output();
            const size_t before = responder.Journal().size();
            SECURITY_STATUS status;
            ASSERT_NO_FATAL_FAILURE(Handshake(server.port(), kValidate | SCH_CRED_REVOCATION_CHECK_END_CERT, &status));
            EXPECT_EQ(status, row.handshake) << std::hex << status;
            EXPECT_EQ(responder.Journal().size() > before, row.asked);
        }
    });
}

}  // namespace
