// The server's handshake: our client and `openssl s_client` with the GOST engine against our server on keys kept
// in containers, bodies both ways, the suite and protocol each side names.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <gtest/gtest.h>

#include <support/supporttime.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include "cms/pfx.h"

#include "carrier_standin.h"
#include "chain_testing.h"
#include "provider/provider.h"
#include "fresh_process.h"
#include "handshake.h"
#include "loopback_server.h"
#include "package.h"
#include "records.h"
#include "sspkv.h"
#include "tlsgost.h"
#include "ssp_testing.h"
#include "srv_identity.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"
#include "tls_server_driver.h"

namespace {

using ssp_testing::Table;
using ssp_testing::TlsDriver;
using ssp_testing::TlsServer;
using SrvBytes = std::vector<unsigned char>;

using ssp_testing::kSrv2001;
using ssp_testing::kSrv2012_256;
using ssp_testing::kSrv2012_512;
using ssp_testing::kSrvEncoding;
using ssp_testing::kSrvRsa;
using ssp_testing::kSrvRequest;
using ssp_testing::SrvCredentials;
using ssp_testing::SrvIdentity;
using ssp_testing::SrvKeyKind;

const zt::ssp::KvSSPContext *SrvContext(const CtxtHandle &handle) {
    return reinterpret_cast<const zt::ssp::KvSSPContext *>(handle.dwUpper);
}

// What a server context reports once its handshake ended.
struct SrvSeen {
    bool clientCertificate = false;  // REMOTE_CERT_CONTEXT came back
    std::string clientSubject;
    unsigned suite = 0;
    DWORD protocol = 0;
    bool ownCertificate = false;
    std::vector<DWORD> sessionFlags;  // SESSION_INFO of each connection
};

void SrvWatch(TlsServer &server, SrvSeen *seen, PCCERT_CONTEXT certificate) {
    server.onHandshake = [seen, certificate](CtxtHandle &context, TlsServer::Connection &) {
        SecPkgContext_ConnectionInfo info{};
        if (Table()->QueryContextAttributesA(&context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
            seen->protocol = info.dwProtocol;
        PCCERT_CONTEXT remote = nullptr;
        if (Table()->QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) == SEC_E_OK &&
            remote != nullptr) {
            seen->clientCertificate = true;
            char name[256] = {};
            CertNameToStrA(kSrvEncoding, &remote->pCertInfo->Subject, CERT_X500_NAME_STR, name, sizeof name);
            seen->clientSubject = name;
            CertFreeCertificateContext(remote);
        }
        SecPkgContext_SessionInfo session{};
        if (Table()->QueryContextAttributesA(&context, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK)
            seen->sessionFlags.push_back(session.dwFlags);
        const zt::ssp::KvSSPContext *record = SrvContext(context);
        seen->suite = record->session->suite != nullptr ? record->session->suite->id : 0;
        PCCERT_CONTEXT local = nullptr;
        if (Table()->QueryContextAttributesA(&context, SECPKG_ATTR_LOCAL_CERT_CONTEXT, &local) == SEC_E_OK &&
            local != nullptr) {
            seen->ownCertificate = CertCompareCertificate(kSrvEncoding, local->pCertInfo, certificate->pCertInfo);
            CertFreeCertificateContext(local);
        }
    };
}

std::string SrvExpectedBody(size_t length) { return "BEGIN\n" + ssp_testing::SeededBody(length) + "\nEND\n"; }

struct SrvSuiteCase {
    const char *name;
    const SrvKeyKind *kind;
    unsigned suite;
    DWORD protocols;  // client protocols
    const char *opensslCipher;
    const char *opensslVersion;
    bool curl;  // curl asks for it too (at TLS 1.2)
};

const SrvSuiteCase kSrvSuites[] = {
    {"c100", &kSrv2012_256, 0xC100, SP_PROT_TLS1_2_CLIENT, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-tls1_2", true},
    {"c101", &kSrv2012_512, 0xC101, SP_PROT_TLS1_2_CLIENT, "GOST2012-MAGMA-MAGMAOMAC", "-tls1_2", true},
    {"ff85-tls12", &kSrv2012_256, 0xFF85, SP_PROT_TLS1_2_CLIENT, "LEGACY-GOST2012-GOST8912-GOST8912", "-tls1_2", true},
    {"ff85-tls11", &kSrv2012_256, 0xFF85, SP_PROT_TLS1_1_CLIENT, "LEGACY-GOST2012-GOST8912-GOST8912", "-tls1_1", false},
    {"ff85-tls10", &kSrv2012_512, 0xFF85, SP_PROT_TLS1_0_CLIENT, "LEGACY-GOST2012-GOST8912-GOST8912", "-tls1", false},
    {"0081-tls12", &kSrv2001, 0x0081, SP_PROT_TLS1_2_CLIENT, "GOST2001-GOST89-GOST89", "-tls1_2", true},
    {"0081-tls10", &kSrv2001, 0x0081, SP_PROT_TLS1_0_CLIENT, "GOST2001-GOST89-GOST89", "-tls1", false},
};

// The RSA suites our client and GnuTLS's speak (the priority string names the suite's parts).
struct SrvRsaCase {
    const char *name;
    unsigned suite;
    DWORD protocols;
    const char *priority;
};
const SrvRsaCase kSrvRsaSuites[] = {
    {"002f-tls12", 0x002F, SP_PROT_TLS1_2_CLIENT, "NONE:+VERS-TLS1.2:+RSA:+AES-128-CBC:+SHA1:+COMP-NULL:+SIGN-ALL"},
    {"002f-tls10", 0x002F, SP_PROT_TLS1_0_CLIENT, "NONE:+VERS-TLS1.0:+RSA:+AES-128-CBC:+SHA1:+COMP-NULL:+SIGN-ALL"},
    {"0035-tls11", 0x0035, SP_PROT_TLS1_1_CLIENT, "NONE:+VERS-TLS1.1:+RSA:+AES-256-CBC:+SHA1:+COMP-NULL:+SIGN-ALL"},
    {"003c-tls12", 0x003C, SP_PROT_TLS1_2_CLIENT, "NONE:+VERS-TLS1.2:+RSA:+AES-128-CBC:+SHA256:+COMP-NULL:+SIGN-ALL"},
    {"003d-tls12", 0x003D, SP_PROT_TLS1_2_CLIENT, "NONE:+VERS-TLS1.2:+RSA:+AES-256-CBC:+SHA256:+COMP-NULL:+SIGN-ALL"},
    {"000a-tls10", 0x000A, SP_PROT_TLS1_0_CLIENT, "NONE:+VERS-TLS1.0:+RSA:+3DES-CBC:+SHA1:+COMP-NULL:+SIGN-ALL"},
};

constexpr DWORD kSrvAllProtocols = SP_PROT_TLS1_0_SERVER | SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_2_SERVER;

// Keys live in containers of the test carrier layer, which a seeded provider writes.
class TlsServerHandshake : public ssp_testing::StandInKeysTest {};

// Our client fetches a body from our server over each GOST suite at its versions; both ends name the suite, the
// protocol and the server's certificate.
TEST_F(TlsServerHandshake, OurClientFetchesFromOurServerOverEachGostSuite) {
    int serial = 0;
    for (const SrvSuiteCase &c : kSrvSuites) {
        SCOPED_TRACE(c.name);
        SrvIdentity identity(*c.kind, "srv-own-" + std::to_string(serial++));
        ASSERT_NE(identity.certificate(), nullptr);
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, c.suite);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), kSrvRequest);
        SrvSeen seen;
        SrvWatch(server, &seen, identity.certificate());
        const int port = server.start();
        ASSERT_NE(port, 0);
        TlsDriver client(c.protocols);
        ASSERT_EQ(client.acquired(), SEC_E_OK);
        ASSERT_TRUE(client.connect(port));
        ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
        EXPECT_EQ(SrvContext(client.context())->session->suite->id, c.suite);
        ASSERT_EQ(client.send(SrvBytes{'G', 'E', 'T', ' ', '/', 'b', 'y', 't', 'e', 's', '/',  '7',  '0',  '0', '0',
                                       '0', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'}),
                  SEC_E_OK);
        SrvBytes answer;
        client.receiveAll(&answer);
        const std::string text(answer.begin(), answer.end());
        EXPECT_EQ(text, "HTTP/1.0 200 OK\r\n\r\n" + SrvExpectedBody(70000));
        const std::vector<TlsServer::Connection> connections = server.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake, SEC_E_OK);
        EXPECT_EQ(seen.suite, c.suite);
        EXPECT_EQ(seen.protocol, c.protocols >> 1);
        EXPECT_TRUE(seen.ownCertificate);
    }
}

// `openssl s_client` with the GOST engine fetches an 8 MiB body from our server over each suite the engine speaks and
// prints our suite; curl with the engine does the same at TLS 1.2.
TEST_F(TlsServerHandshake, OpenSslClientsFetchFromOurServer) {
    const std::string folder = test_tree::fresh_directory("tls-server-peer");
    NEED_GOST_PEER(folder);
    int serial = 0;
    for (const SrvSuiteCase &c : kSrvSuites) {
        SCOPED_TRACE(c.name);
        SrvIdentity identity(*c.kind, "srv-peer-" + std::to_string(serial++));
        ASSERT_NE(identity.certificate(), nullptr);
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, c.suite);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), kSrvRequest, c.curl ? 2 : 1);
        SrvSeen seen;
        SrvWatch(server, &seen, identity.certificate());
        const int port = server.start();
        ASSERT_NE(port, 0);
        const size_t length = 8u << 20;
        std::string printed;
        tls_peer::RunClient(folder, "openssl",
                            {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
                             std::string(c.opensslCipher) + ":@SECLEVEL=0", c.opensslVersion, "-brief", "-ign_eof"},
                            "GET /bytes/" + std::to_string(length) + " HTTP/1.0\r\n\r\n", &printed);
        EXPECT_NE(printed.find(SrvExpectedBody(length)), std::string::npos) << printed.substr(0, 2000);
        EXPECT_NE(printed.find(std::string("Ciphersuite: ") + c.opensslCipher), std::string::npos)
            << printed.substr(0, 2000);
        if (c.curl) {
            std::string fetched;
            EXPECT_EQ(
                tls_peer::RunClient(folder, "curl",
                                    {"-sk", "--tlsv1.2", "--tls-max", "1.2", "--ciphers", c.opensslCipher,
                                     "https://127.0.0.1:" + std::to_string(port) + "/bytes/" + std::to_string(length)},
                                    "", &fetched),
                0);
            EXPECT_TRUE(fetched == SrvExpectedBody(length)) << fetched.substr(0, 200);
        }
        const std::vector<TlsServer::Connection> connections = server.wait();
        ASSERT_EQ(connections.size(), c.curl ? 2u : 1u);
        for (const TlsServer::Connection &connection : connections) {
            EXPECT_EQ(connection.handshake, SEC_E_OK);
            EXPECT_EQ(connection.served, SEC_E_OK) << std::hex << connection.served;
        }
        EXPECT_EQ(seen.suite, c.suite);
        EXPECT_TRUE(seen.ownCertificate);
    }
}

const SrvBytes kSrvGet = {'G', 'E', 'T', ' ', '/', 'e', 'c', 'h', 'o',  '/',  'h',  'i', ' ',
                          'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'};

// A client's second connection resumes the session of its first unless the server keeps no sessions;
// `s_client -reconnect` resumes five times, and every server context after the first reports it.
TEST_F(TlsServerHandshake, SessionsAreResumedOnlyWhileTheServerKeepsThem) {
    for (const long kept : {64L, 0L}) {
        SCOPED_TRACE(kept);
        ssp_testing::SetParameter("tls_max_sessions", kept);
        SrvIdentity identity(kSrv2012_256, "srv-resume-" + std::to_string(kept));
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, 0xC100);
        ssp_testing::RemoveParameter("tls_max_sessions");
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), kSrvRequest, 2);
        SrvSeen seen;
        SrvWatch(server, &seen, identity.certificate());
        const int port = server.start();
        TlsDriver first(SP_PROT_TLS1_2_CLIENT);
        ASSERT_TRUE(first.connect(port));
        ASSERT_EQ(first.handshake("localhost"), SEC_E_OK);
        ASSERT_EQ(first.send(kSrvGet), SEC_E_OK);
        SrvBytes answer;
        first.receiveAll(&answer);
        TlsDriver second(first.credentials());
        ASSERT_TRUE(second.connect(port));
        ASSERT_EQ(second.handshake("localhost"), SEC_E_OK);
        EXPECT_EQ((SrvContext(second.context())->handshakeFlags & zt::ssp::kHsResumed) != 0, kept != 0);
        ASSERT_EQ(second.send(kSrvGet), SEC_E_OK);
        answer.clear();
        second.receiveAll(&answer);
        EXPECT_EQ(std::string(answer.begin(), answer.end()), "HTTP/1.0 200 OK\r\n\r\nhi");
        server.wait();
        EXPECT_EQ(seen.sessionFlags, (std::vector<DWORD>{0, kept != 0 ? 1u : 0u}));
    }

    const std::string folder = test_tree::fresh_directory("tls-server-resume");
    NEED_GOST_PEER(folder);
    SrvIdentity identity(kSrv2012_256, "srv-reconnect");
    SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, 0xC100);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    TlsServer server(credentials.handle(), kSrvRequest, 6);
    SrvSeen seen;
    SrvWatch(server, &seen, identity.certificate());
    const int port = server.start();
    std::string printed;
    tls_peer::RunClient(folder, "openssl",
                        {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
                         "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-tls1_2", "-reconnect", "-ign_eof"},
                        "GET /echo/hi HTTP/1.0\r\n\r\n", &printed);
    size_t reused = 0;
    for (size_t at = printed.find("Reused,"); at != std::string::npos; at = printed.find("Reused,", at + 1)) ++reused;
    EXPECT_EQ(reused, 5u) << printed;
    server.wait();
    EXPECT_EQ(seen.sessionFlags, (std::vector<DWORD>{0, 1, 1, 1, 1, 1}));
}

struct SrvClientCase {
    const char *name;
    const char *certificate;  // a policy fixture, none: no certificate
    const char *trusted;  // the root the server's root store holds
    SECURITY_STATUS expected;
    const char *clientSees;  // what s_client prints of the server's refusal
};

// `s_client -cert` on a server asking for a client certificate: a valid one completes with mutual authentication
// and is the context's remote certificate; the CA names asked for are the root store's; an untrusted, an expired
// and a missing certificate end the handshake with their status and a fatal alert.
TEST_F(TlsServerHandshake, ClientCertificatesAreValidated) {
    const std::string folder = test_tree::fresh_directory("tls-server-client-certificates");
    NEED_GOST_PEER(folder);
    const SrvClientCase cases[] = {
        {"valid", "tls-gost256-ee", "tls-gost256-root", SEC_E_OK, "Acceptable client certificate CA names"},
        {"client-only", "tls-gost256-ee-clientonly", "tls-gost256-root", SEC_E_OK, "TLS Test Root gost256"},
        {"untrusted", "tls-gost256-ee", "tls-rsa-root", SEC_E_UNTRUSTED_ROOT, "unknown ca"},
        {"expired", "tls-gost256-ee-expired", "tls-gost256-root", SEC_E_CERT_EXPIRED, "certificate expired"},
        {"none", nullptr, "tls-gost256-root", SEC_E_NO_CREDENTIALS, "handshake failure"},
    };
    ssp_testing::SetParameter("tls_server_disable_revocation_check", 1);
    // A root store of the caller's restricts the anchors among the trusted roots.
    chain_testing::TrustRoots({"policy/tls-gost256-root", "policy/tls-rsa-root"});
    SrvIdentity identity(kSrv2012_256, "srv-client-certificates");
    // The client sends its whole chain, root included, so that an untrusted root is seen as such.
    const std::string issuers = folder + "/issuers.pem";
    {
        std::ofstream out(issuers);
        for (const char *name : {"policy/tls-gost256-ca.pem", "policy/tls-gost256-root.pem"})
            out << std::ifstream(chain_testing::FixturePath(name)).rdbuf();
    }
    int serial = 0;
    for (const SrvClientCase &c : cases) {
        SCOPED_TRACE(c.name);
        HCERTSTORE roots = chain_testing::StoreOf({std::string("policy/") + c.trusted});
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, 0xC100, roots);
        CertCloseStore(roots, 0);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), kSrvRequest | ASC_REQ_MUTUAL_AUTH);
        SrvSeen seen;
        SrvWatch(server, &seen, identity.certificate());
        const int port = server.start();
        std::vector<std::string> arguments = {"s_client",
                                              "-connect",
                                              "127.0.0.1:" + std::to_string(port),
                                              "-cipher",
                                              "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC",
                                              "-tls1_2",
                                              "-ign_eof"};
        if (c.certificate != nullptr) {
            const std::string certificate = chain_testing::FixturePath(std::string("policy/") + c.certificate + ".pem");
            for (const std::string &argument :
                 {std::string("-cert"), certificate, std::string("-key"),
                  chain_testing::FixturePath("policy/tls-gost256-ee.key"), std::string("-cert_chain"), issuers})
                arguments.push_back(argument);
        }
        std::string printed;
        tls_peer::RunClient(folder, "openssl", arguments, "GET /echo/" + std::to_string(serial++) + " HTTP/1.0\r\n\r\n",
                            &printed);
        EXPECT_NE(printed.find(c.clientSees), std::string::npos) << printed;
        const std::vector<TlsServer::Connection> connections = server.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake, c.expected) << std::hex << connections[0].handshake;
        EXPECT_EQ((connections[0].attributes & ASC_RET_MUTUAL_AUTH) != 0, c.expected == SEC_E_OK);
        EXPECT_EQ(seen.clientCertificate, c.expected == SEC_E_OK);
        if (c.expected == SEC_E_OK) {
            EXPECT_NE(seen.clientSubject.find("tls.example.test"), std::string::npos) << seen.clientSubject;
            EXPECT_NE(printed.find("O = Zentaro Tests, CN = TLS Test Root gost256"), std::string::npos) << printed;
        }
    }
    ssp_testing::RemoveParameter("tls_server_disable_revocation_check");
}

// Client certificates of a hierarchy whose CRLs a loopback server gives out, revocation checked: a certificate
// for server authentication alone and a revoked one end the handshake with their status and alert; one listed
// nowhere completes.
TEST_F(TlsServerHandshake, ClientCertificatesOfAnotherUsageOrRevokedAreRefused) {
    const std::string folder = test_tree::fresh_directory("tls-server-revoked-clients");
    NEED_GOST_PEER(folder);
    loopback_http::LoopbackServer site;
    const std::string command = "sh '" + std::string(ZT_CHAIN_VECTORS) + "/make-revocation-fixtures.sh' '" + folder +
                                "/pki' '" + site.Url("") + "' gost256 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto text = [&](const std::string &name) {
        std::ifstream in(folder + "/pki/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const char *name : {"root.der", "ca.der", "root.crl", "ca.crl"})
        site.Script(std::string("/") + name, loopback_http::Reply::Text(200, text(name)));
    const std::string chain = folder + "/chain.pem";
    std::ofstream(chain) << text("ca.pem") << text("root.pem");
    const std::string root = text("root.der");
    // A root store of the caller's restricts the anchors among the trusted roots.
    chain_testing::TrustRootEncodings({chain_testing::Bytes(root.begin(), root.end())});
    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE *>(root.data()),
                                                 static_cast<DWORD>(root.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    SrvIdentity identity(kSrv2012_256, "srv-revoked-clients");
    SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, 0xC100, roots);
    CertCloseStore(roots, 0);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    const struct {
        const char *certificate;
        SECURITY_STATUS expected;
        const char *clientSees;
    } cases[] = {
        {"ee-good", SEC_E_OK, "HTTP/1.0 200 OK"},
        {"ee-serveronly", SEC_E_CERT_WRONG_USAGE, "alert unsupported certificate"},
        {"ee-revoked", static_cast<SECURITY_STATUS>(CRYPT_E_REVOKED), "alert certificate revoked"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.certificate);
        TlsServer server(credentials.handle(), kSrvRequest | ASC_REQ_MUTUAL_AUTH);
        SrvSeen seen;
        SrvWatch(server, &seen, identity.certificate());
        const int port = server.start();
        std::string printed;
        tls_peer::RunClient(folder, "openssl",
                            {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
                             "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-tls1_2", "-ign_eof", "-cert",
                             folder + "/pki/" + c.certificate + ".pem", "-key", folder + "/pki/ee.key", "-cert_chain",
                             chain},
                            "GET /echo/x HTTP/1.0\r\n\r\n", &printed);
        EXPECT_NE(printed.find(c.clientSees), std::string::npos) << printed;
        const std::vector<TlsServer::Connection> connections = server.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake, c.expected) << std::hex << connections[0].handshake;
        EXPECT_EQ((connections[0].attributes & ASC_RET_MUTUAL_AUTH) != 0, c.expected == SEC_E_OK);
    }
}

// A GOST key and certificate that OpenSSL put into a PKCS#12 file come into a container through
// PFXImportCertStore; the imported certificate, which names that container, serves `s_client`.
TEST_F(TlsServerHandshake, AKeyImportedFromAnOpenSslPfxServesOpenSsl) {
    const std::string folder = test_tree::fresh_directory("tls-server-pfx");
    NEED_GOST_PEER(folder);
    ASSERT_FALSE(tls_peer::MakeCertificate(folder, "pfx", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    std::string printed;
    ASSERT_EQ(tls_peer::RunClient(folder, "openssl",
                                  {"pkcs12", "-export", "-keypbe", "gost89", "-certpbe", "gost89", "-macalg",
                                   "md_gost12_256", "-inkey", "pfx.key", "-in", "pfx.pem", "-name", "srv-pfx",
                                   "-passout", "pass:fixture", "-out", "pfx.p12"},
                                  "", &printed),
              0)
        << printed;
    std::ifstream in(folder + "/pfx.p12", std::ios::binary);
    SrvBytes file((std::istreambuf_iterator<char>(in)), {});
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, L"fixture", PKCS12_IMPORT_SILENT);
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(certificate, nullptr);
    certificate = CertDuplicateCertificateContext(certificate);
    CertCloseStore(store, 0);
    DWORD size = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    {
        SrvCredentials credentials({certificate}, kSrvAllProtocols, 0xC100);
        ASSERT_EQ(credentials.status(), SEC_E_OK) << std::hex << credentials.status();
        TlsServer server(credentials.handle(), kSrvRequest);
        SrvSeen seen;
        SrvWatch(server, &seen, certificate);
        const int port = server.start();
        ASSERT_NE(port, 0);
        tls_peer::RunClient(folder, "openssl",
                            {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
                             "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-tls1_2", "-brief", "-ign_eof"},
                            "GET /echo/pfx HTTP/1.0\r\n\r\n", &printed);
        EXPECT_NE(printed.find("Ciphersuite: GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"), std::string::npos) << printed;
        EXPECT_NE(printed.find("HTTP/1.0 200 OK"), std::string::npos) << printed;
        const std::vector<TlsServer::Connection> connections = server.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake, SEC_E_OK) << std::hex << connections[0].handshake;
        EXPECT_EQ(seen.suite, 0xC100u);
        EXPECT_TRUE(seen.ownCertificate);
    }
    CertFreeCertificateContext(certificate);
}

// The CA names `s_client` is offered: the subjects of the root store's certificates that may issue client
// certificates, each once; none at all once the names are more than `tls_server_max_certificate_request_cas` or
// would not fit one CertificateRequest. The client's certificate is still taken.
TEST_F(TlsServerHandshake, TheCaNamesOfferedKeepTheirLimits) {
    const std::string folder = test_tree::fresh_directory("tls-server-ca-names");
    NEED_GOST_PEER(folder);
    ssp_testing::SetParameter("tls_server_disable_revocation_check", 1);
    chain_testing::TrustRoots({"policy/tls-gost256-root"});
    SrvIdentity identity(kSrv2012_256, "srv-ca-names");
    // Certificates that only lend their subjects and usages; their keys never sign here.
    auto issuer = [&](const std::string &stem, const std::string &subject, const std::string &usage) {
        std::vector<std::string> arguments = {"req",  "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                              "-nodes", "-keyout", stem + ".key", "-outform", "DER", "-out",
                                              stem + ".der", "-days", "30", "-subj", subject};
        if (!usage.empty()) arguments.insert(arguments.end(), {"-addext", "extendedKeyUsage=" + usage});
        std::string printed;
        EXPECT_EQ(tls_peer::RunClient(folder, "openssl", arguments, "", &printed, false), 0) << printed;
        std::ifstream in(folder + "/" + stem + ".der", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string longSubject;
    for (int i = 0; i < 260; ++i) longSubject += "/OU=" + std::string(60, static_cast<char>('a' + i % 26));
    const std::string client = issuer("ca-client", "/CN=srv-ca-client", "clientAuth"),
                      twin = issuer("ca-client-twin", "/CN=srv-ca-client", ""),
                      server = issuer("ca-server", "/CN=srv-ca-server", "serverAuth"),
                      huge = issuer("ca-huge", longSubject + "/CN=srv-ca-huge", "");
    // A caller's root store may hold trusted roots only.
    std::vector<chain_testing::Bytes> trusted;
    for (const std::string *der : {&client, &twin, &server, &huge}) trusted.emplace_back(der->begin(), der->end());
    chain_testing::TrustRootEncodings(trusted);
    const std::string root = "O = Zentaro Tests, CN = TLS Test Root gost256";
    const struct {
        const char *name;
        long most;  // 0: the default
        std::vector<const std::string *> extra;
        std::vector<std::string> offered;  // empty: "No client certificate CA names sent"
    } cases[] = {
        {"root only", 0, {}, {root}},
        {"usages and twins", 0, {&client, &twin, &server}, {root, "CN = srv-ca-client"}},
        {"as many as allowed", 2, {&client, &server}, {root, "CN = srv-ca-client"}},
        {"one more than allowed", 1, {&client, &server}, {}},
        {"too long for a request", 0, {&client, &huge}, {}},
    };
    const std::string issuers = folder + "/issuers.pem";
    {
        std::ofstream out(issuers);
        for (const char *name : {"policy/tls-gost256-ca.pem", "policy/tls-gost256-root.pem"})
            out << std::ifstream(chain_testing::FixturePath(name)).rdbuf();
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.most != 0) ssp_testing::SetParameter("tls_server_max_certificate_request_cas", c.most);
        HCERTSTORE roots = chain_testing::StoreOf({"policy/tls-gost256-root"});
        for (const std::string *der : c.extra)
            ASSERT_TRUE(CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING,
                                                         reinterpret_cast<const BYTE *>(der->data()),
                                                         static_cast<DWORD>(der->size()), CERT_STORE_ADD_ALWAYS,
                                                         nullptr));
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, 0xC100, roots);
        CertCloseStore(roots, 0);
        if (c.most != 0) ssp_testing::RemoveParameter("tls_server_max_certificate_request_cas");
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), kSrvRequest | ASC_REQ_MUTUAL_AUTH);
        const int port = server.start();
        std::string printed;
        tls_peer::RunClient(folder, "openssl",
                            {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
                             "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-tls1_2", "-ign_eof", "-cert",
                             chain_testing::FixturePath("policy/tls-gost256-ee.pem"), "-key",
                             chain_testing::FixturePath("policy/tls-gost256-ee.key"), "-cert_chain", issuers},
                            "GET /echo/ca HTTP/1.0\r\n\r\n", &printed);
        const size_t from = printed.find("client certificate CA names");
        ASSERT_NE(from, std::string::npos) << printed;
        const std::string names = printed.substr(from, printed.find("Client Certificate Types", from) - from);
        if (c.offered.empty()) {
            EXPECT_NE(printed.find("No client certificate CA names sent"), std::string::npos) << names;
        } else {
            size_t lines = 0;
            for (char ch : names) lines += ch == '\n';
            EXPECT_EQ(lines, 1 + c.offered.size()) << names;
            for (const std::string &name : c.offered) EXPECT_NE(names.find(name), std::string::npos) << names;
        }
        const std::vector<TlsServer::Connection> connections = server.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake, SEC_E_OK) << std::hex << connections[0].handshake;
        EXPECT_NE(printed.find("HTTP/1.0 200 OK"), std::string::npos);
    }
    ssp_testing::RemoveParameter("tls_server_disable_revocation_check");
}

// Our client fetches an 8 MiB body from our server on an RSA key over each RSA suite, and `gnutls-cli` a smaller
// one (it takes about 30 s of its own to print 8 MiB).
TEST_F(TlsServerHandshake, RsaSuitesServeOurClientAndGnuTls) {
    const std::string folder = test_tree::fresh_directory("tls-server-rsa");
    SrvIdentity identity(kSrvRsa, "srv-rsa");
    ASSERT_NE(identity.certificate(), nullptr);
    const bool gnutls = std::system("gnutls-cli --version > /dev/null 2>&1") == 0;
    if (!gnutls && tls_peer::PeersRequired()) ADD_FAILURE() << "gnutls-cli is not installed";
    for (const SrvRsaCase &c : kSrvRsaSuites) {
        SCOPED_TRACE(c.name);
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, c.suite);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), kSrvRequest, gnutls ? 2 : 1);
        SrvSeen seen;
        SrvWatch(server, &seen, identity.certificate());
        const int port = server.start();
        TlsDriver client(c.protocols);
        ASSERT_TRUE(client.connect(port));
        ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
        const std::string request = "GET /bytes/" + std::to_string(8u << 20) + " HTTP/1.0\r\n\r\n";
        ASSERT_EQ(client.send(SrvBytes(request.begin(), request.end())), SEC_E_OK);
        SrvBytes answer;
        client.receiveAll(&answer);
        EXPECT_TRUE(std::string(answer.begin(), answer.end()) == "HTTP/1.0 200 OK\r\n\r\n" + SrvExpectedBody(8u << 20))
            << answer.size();
        if (gnutls) {
            std::string printed;
            tls_peer::RunClient(folder, "gnutls-cli",
                                {"--insecure", "--port", std::to_string(port), "--priority", c.priority, "127.0.0.1"},
                                "GET /bytes/50000 HTTP/1.0\r\n\r\n", &printed, false);
            EXPECT_NE(printed.find(SrvExpectedBody(50000)), std::string::npos) << printed.substr(0, 3000);
        }
        for (const TlsServer::Connection &connection : server.wait())
            EXPECT_EQ(connection.handshake, SEC_E_OK) << std::hex << connection.handshake;
        // Read once the server thread is done: it writes what it saw for each connection.
        EXPECT_EQ(seen.suite, c.suite);
    }
}

// The server's own renegotiation request in the middle of a body completes with our client and with s_client, the
// body intact. A client that did not bind renegotiations (GnuTLS without safe renegotiation) gets a handshake
// failure for its own new hello, and the server's request on such a connection is refused while data flows.
TEST_F(TlsServerHandshake, RenegotiationRunsOnlyWhereItIsBound) {
    const size_t length = 200000;
    SrvIdentity identity(kSrv2012_256, "srv-renegotiation");
    SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, 0xC100);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    {
        TlsServer server(credentials.handle(), kSrvRequest);
        const int port = server.start();
        TlsDriver client(SP_PROT_TLS1_2_CLIENT);
        ASSERT_TRUE(client.connect(port));
        ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
        const std::string request = "GET /renegotiate/" + std::to_string(length) + " HTTP/1.0\r\n\r\n";
        ASSERT_EQ(client.send(SrvBytes(request.begin(), request.end())), SEC_E_OK);
        SrvBytes answer;
        SECURITY_STATUS status = client.receiveAll(&answer);
        int renegotiations = 0;
        while (status == SEC_I_RENEGOTIATE && renegotiations++ < 2) {
            ASSERT_EQ(client.renegotiate(), SEC_E_OK);
            status = client.receiveAll(&answer);
        }
        EXPECT_EQ(renegotiations, 1);
        EXPECT_EQ(std::string(answer.begin(), answer.end()), "HTTP/1.0 200 OK\r\n\r\n" + SrvExpectedBody(length));
        const std::vector<TlsServer::Connection> connections = server.wait();
        EXPECT_EQ(connections.at(0).renegotiation, SEC_E_OK) << std::hex << connections.at(0).renegotiation;
    }
    const std::string folder = test_tree::fresh_directory("tls-server-renegotiation");
    NEED_GOST_PEER(folder);
    {
        // The client trusts the certificate, so that nothing of its checks is printed amid the body.
        std::ofstream(folder + "/server.der", std::ios::binary)
            .write(reinterpret_cast<const char *>(identity.encoded().data()),
                   static_cast<std::streamsize>(identity.encoded().size()));
        ASSERT_EQ(
            tls_peer::RunClient(folder, "openssl",
                                {"x509", "-inform", "DER", "-in", "server.der", "-out", "server.pem"}, "", nullptr),
            0);
        TlsServer server(credentials.handle(), kSrvRequest);
        const int port = server.start();
        std::string printed;
        tls_peer::RunClient(
            folder, "openssl",
            {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
             "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-tls1_2", "-quiet", "-verify_quiet", "-CAfile", "server.pem"},
            "GET /renegotiate/" + std::to_string(length) + " HTTP/1.0\r\n\r\n", &printed);
        // Each handshake prints this line on the client's error stream, amid the body.
        const std::string note = "Can't use SSL_get_servername\n";
        for (size_t at = printed.find(note); at != std::string::npos; at = printed.find(note))
            printed.erase(at, note.size());
        EXPECT_NE(printed.find(SrvExpectedBody(length)), std::string::npos) << printed.substr(0, 1000);
        const std::vector<TlsServer::Connection> connections = server.wait();
        EXPECT_EQ(connections.at(0).renegotiation, SEC_E_OK) << std::hex << connections.at(0).renegotiation;
    }
    const bool gnutls = std::system("gnutls-cli --version > /dev/null 2>&1") == 0;
    if (!gnutls) {
        if (tls_peer::PeersRequired()) ADD_FAILURE() << "gnutls-cli is not installed";
        return;
    }
    SrvIdentity rsa(kSrvRsa, "srv-renegotiation-rsa");
    SrvCredentials rsaCredentials({rsa.certificate()}, kSrvAllProtocols, 0x002F);
    ASSERT_EQ(rsaCredentials.status(), SEC_E_OK);
    const std::string unbound = "NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_SAFE_RENEGOTIATION";
    {
        ssp_testing::TraceCapture trace;
        TlsServer server(rsaCredentials.handle(), kSrvRequest);
        const int port = server.start();
        std::string printed;
        tls_peer::RunClient(
            folder, "gnutls-cli",
            {"--insecure", "--rehandshake", "--port", std::to_string(port), "--priority", unbound, "127.0.0.1"}, "",
            &printed, false);
        const std::vector<TlsServer::Connection> connections = server.wait();
        EXPECT_EQ(connections.at(0).handshake, SEC_E_OK);
        EXPECT_EQ(connections.at(0).served, SEC_E_ILLEGAL_MESSAGE) << std::hex << connections.at(0).served;
        EXPECT_TRUE(trace.contains("No renegotiation info received"));
        EXPECT_NE(printed.find("Handshake failed"), std::string::npos) << printed;
    }
    {
        TlsServer server(rsaCredentials.handle(), kSrvRequest);
        const int port = server.start();
        std::string printed;
        tls_peer::RunClient(folder, "gnutls-cli",
                            {"--insecure", "--port", std::to_string(port), "--priority", unbound, "127.0.0.1"},
                            "GET /renegotiate/" + std::to_string(length) + " HTTP/1.0\r\n\r\n", &printed, false);
        EXPECT_NE(printed.find(SrvExpectedBody(length)), std::string::npos) << printed.substr(0, 1000);
        const std::vector<TlsServer::Connection> connections = server.wait();
        EXPECT_EQ(connections.at(0).renegotiation, SEC_E_UNSUPPORTED_FUNCTION);
        EXPECT_EQ(connections.at(0).served, SEC_E_OK);
    }
}

// ---- Raw ClientHello records ----------------------------------------------------------------------------------

void SrvPut16(SrvBytes &out, size_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

SrvBytes SrvExtension(unsigned type, const SrvBytes &body) {
    SrvBytes out;
    SrvPut16(out, type);
    SrvPut16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A ClientHello record: the offered version, a session ID (of the length given, or the bytes given), the suites and
// the extension block (none when empty), in a record of the version given.
SrvBytes SrvHello(unsigned version, size_t idLength, const std::vector<unsigned> &suites, const SrvBytes &extensions,
                  unsigned recordVersion = 0x0301, const SrvBytes &sessionId = {}) {
    SrvBytes body;
    SrvPut16(body, version);
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<unsigned char>(i * 7));
    const SrvBytes id = sessionId.empty() ? SrvBytes(idLength, 0x11) : sessionId;
    body.push_back(static_cast<unsigned char>(id.size()));
    body.insert(body.end(), id.begin(), id.end());
    SrvPut16(body, suites.size() * 2);
    for (unsigned suite : suites) SrvPut16(body, suite);
    body.insert(body.end(), {1, 0});
    if (!extensions.empty()) {
        SrvPut16(body, extensions.size());
        body.insert(body.end(), extensions.begin(), extensions.end());
    }
    SrvBytes record = {22};
    SrvPut16(record, recordVersion);
    SrvPut16(record, body.size() + 4);
    record.insert(record.end(),
                  {1, static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
                   static_cast<unsigned char>(body.size())});
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// What a first server step answers to a hello: its status, its token, the alert it wrote, and the ServerHello read
// from the token.
struct SrvAnswer {
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    SrvBytes token, alert;
    unsigned version = 0, suite = 0;
    SrvBytes sessionId;
    std::vector<unsigned> extensions;  // types in order
    std::vector<SrvBytes> bodies;
};

// One server step over a whole flight, on a context made by the first step; the token and alert written.
SECURITY_STATUS SrvStep(const CredHandle &credentials, CtxtHandle *context, bool *hasContext, const SrvBytes &flight,
                        SrvBytes *token, SrvBytes *alert = nullptr, unsigned long request = kSrvRequest) {
    SrvBytes copy = flight;
    SecBuffer in[2] = {{static_cast<unsigned long>(copy.size()), SECBUFFER_TOKEN, copy.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input{SECBUFFER_VERSION, 2, in};
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc output{SECBUFFER_VERSION, 2, out};
    unsigned long attributes = 0;
    CredHandle handle = credentials;
    const SECURITY_STATUS status = Table()->AcceptSecurityContext(
        &handle, *hasContext ? context : nullptr, &input, request, 0, context, &output, &attributes, nullptr);
    if (!*hasContext && status >= 0) *hasContext = true;
    for (int i = 0; i < 2; ++i) {
        SrvBytes *into = i == 0 ? token : alert;
        if (into != nullptr) into->clear();
        if (out[i].pvBuffer == nullptr) continue;
        const auto *bytes = static_cast<const unsigned char *>(out[i].pvBuffer);
        if (into != nullptr) into->assign(bytes, bytes + out[i].cbBuffer);
        Table()->FreeContextBuffer(out[i].pvBuffer);
    }
    return status;
}

SrvAnswer SrvFirstStep(const CredHandle &credentials, const SrvBytes &hello, unsigned long request = kSrvRequest) {
    SrvAnswer answer;
    CtxtHandle context{};
    bool made = false;
    answer.status = SrvStep(credentials, &context, &made, hello, &answer.token, &answer.alert, request);
    if (made) Table()->DeleteSecurityContext(&context);
    const SrvBytes &t = answer.token;
    if (t.size() < 9 + 38 || t[5] != 2) return answer;
    size_t at = 9;
    answer.version = t[at] << 8 | t[at + 1];
    at += 34;
    answer.sessionId.assign(t.begin() + static_cast<long>(at + 1), t.begin() + static_cast<long>(at + 1 + t[at]));
    at += 1 + t[at];
    answer.suite = t[at] << 8 | t[at + 1];
    at += 3;
    const size_t end = 9 + (t[6] << 16 | t[7] << 8 | t[8]);
    if (at + 2 <= end) {
        for (at += 2; at + 4 <= end;) {
            const size_t length = t[at + 2] << 8 | t[at + 3];
            answer.extensions.push_back(t[at] << 8 | t[at + 1]);
            answer.bodies.emplace_back(t.begin() + static_cast<long>(at + 4),
                                       t.begin() + static_cast<long>(at + 4 + length));
            at += 4 + length;
        }
    }
    return answer;
}

// An SSLv2 CLIENT-HELLO of version 3.minor (another major version when given): the 3-byte cipher specs, an empty
// session ID and the challenge.
SrvBytes SrvV2Hello(unsigned char minor, const std::vector<unsigned> &specs, const SrvBytes &challenge,
                    unsigned char major = 3) {
    SrvBytes body = {1, major, minor};
    SrvPut16(body, specs.size() * 3);
    SrvPut16(body, 0);
    SrvPut16(body, challenge.size());
    for (unsigned spec : specs)
        body.insert(body.end(), {static_cast<unsigned char>(spec >> 16), static_cast<unsigned char>(spec >> 8),
                                 static_cast<unsigned char>(spec)});
    body.insert(body.end(), challenge.begin(), challenge.end());
    SrvBytes record = {static_cast<unsigned char>(0x80 | body.size() >> 8), static_cast<unsigned char>(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

const SrvBytes kSrvChallenge = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

// The HashMacSelect of a client: one triple of algorithm identifiers, the hash's last arc given.
SrvBytes SrvHashMacSelect(unsigned char hashArc) {
    SrvBytes triple = {0x30, 0x1E};
    for (unsigned char arc : {hashArc, static_cast<unsigned char>(22), static_cast<unsigned char>(23)})
        triple.insert(triple.end(), {0x30, 0x08, 0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, arc});
    SrvBytes list = {0x30, static_cast<unsigned char>(triple.size())};
    list.insert(list.end(), triple.begin(), triple.end());
    return list;
}

struct SrvHelloCase {
    const char *name;
    SrvBytes hello;
    const char *parameter;  // a switch set to 1 for the credentials, or none
    DWORD serverProtocols;
    SECURITY_STATUS status;
    unsigned version, suite;
    std::vector<unsigned> extensions;  // the ServerHello's, in order
    SrvBytes alert;  // the alert record's last two bytes, when one is due
};

// ClientHello edge cases against fresh server contexts: the version, suite and ServerHello extensions chosen, or
// the status and alert of a refusal.
TEST_F(TlsServerHandshake, RawClientHellosGetTheirAnswers) {
    SrvIdentity identity(kSrv2012_256, "srv-raw-hellos");
    const SrvBytes ems = SrvExtension(0x0017, {});
    const SrvBytes emptyRenegotiation = SrvExtension(0xFF01, {0});
    const std::vector<unsigned> gost = {0xC100, 0xFF85};
    auto join = [](std::initializer_list<SrvBytes> parts) {
        SrvBytes out;
        for (const SrvBytes &part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const SrvBytes handshakeFailure = {2, 40};
    // SSLv2 hellos: the cipher kind 07 00 C0 is SSLv2's own and names no TLS suite.
    const SrvBytes v2 = SrvV2Hello(3, {0x0700C0, 0x00C100, 0x00FF85}, kSrvChallenge);
    SrvBytes v2LengthsOff = v2, v2SpecCut = v2, v2Extra = v2, v2Cut = v2;
    v2LengthsOff[10] += 1;
    v2SpecCut[6] += 1;  // ten bytes of specs, one byte less of challenge
    v2SpecCut[10] -= 1;
    v2Extra.push_back(0);
    v2Cut.pop_back();
    SrvBytes tlsCut = SrvHello(0x0303, 0, gost, {});
    tlsCut.pop_back();
    const SrvHelloCase cases[] = {
        {"gost-tls12",
         SrvHello(0x0303, 0, gost, emptyRenegotiation),
         nullptr,
         kSrvAllProtocols,
         SEC_I_CONTINUE_NEEDED,
         0x0303,
         0xC100,
         {0xFF01},
         {}},
        {"no-common-suite",
         SrvHello(0x0303, 0, {0x002F}, {}),
         nullptr,
         kSrvAllProtocols,
         SEC_I_CONTINUE_NEEDED,
         0x0301,
         0x0031,
         {},
         {}},
        {"no-common-suite-legacy-off",
         SrvHello(0x0303, 0, {0x002F}, {}),
         "tls_server_disable_legacy_cipher_suites",
         kSrvAllProtocols,
         SEC_E_ALGORITHM_MISMATCH,
         0,
         0,
         {},
         handshakeFailure},
        {"session-id-33",
         SrvHello(0x0303, 33, gost, {}),
         nullptr,
         kSrvAllProtocols,
         SEC_E_ILLEGAL_MESSAGE,
         0,
         0,
         {},
         {}},
        {"tls10-only-server",
         SrvHello(0x0303, 0, {0xFF85}, {}),
         nullptr,
         SP_PROT_TLS1_0_SERVER,
         SEC_I_CONTINUE_NEEDED,
         0x0301,
         0xFF85,
         {},
         {}},
        {"tls10-hello-in-tls12-record",
         SrvHello(0x0301, 0, gost, {}, 0x0303),
         nullptr,
         kSrvAllProtocols,
         SEC_E_UNSUPPORTED_FUNCTION,
         0,
         0,
         {},
         {}},
        {"scsv",
         SrvHello(0x0303, 0, {0xC100, 0x00FF}, {}),
         nullptr,
         kSrvAllProtocols,
         SEC_I_CONTINUE_NEEDED,
         0x0303,
         0xC100,
         {0xFF01},
         {}},
        {"renegotiation-info-on-first-handshake",
         SrvHello(0x0303, 0, gost, SrvExtension(0xFF01, {1, 0x55})),
         nullptr,
         kSrvAllProtocols,
         SEC_E_ILLEGAL_MESSAGE,
         0,
         0,
         {},
         handshakeFailure},
        {"extension-past-block",
         SrvHello(0x0303, 0, gost, {0x00, 0x17, 0x00, 0x05, 0x00}),
         nullptr,
         kSrvAllProtocols,
         SEC_E_ILLEGAL_MESSAGE,
         0,
         0,
         {},
         {}},
        {"alpn-list-too-long",
         SrvHello(0x0303, 0, gost, SrvExtension(0x0010, {0x00, 0x09, 0x02, 'h', '2'})),
         nullptr,
         kSrvAllProtocols,
         SEC_E_ILLEGAL_MESSAGE,
         0,
         0,
         {},
         {}},
        {"signature-algorithms-odd",
         SrvHello(0x0303, 0, gost, SrvExtension(0x000D, {0x00, 0x03, 0xEE, 0xEE, 0x08})),
         nullptr,
         kSrvAllProtocols,
         SEC_E_ILLEGAL_MESSAGE,
         0,
         0,
         {},
         {}},
        {"0081-answers-hash-mac-select",
         SrvHello(0x0303, 0, {0x0081}, {}),
         nullptr,
         kSrvAllProtocols,
         SEC_I_CONTINUE_NEEDED,
         0x0303,
         0x0081,
         {0xFDE8},
         {}},
        {"0081-hash-mac-select-other",
         SrvHello(0x0303, 0, {0x0081}, SrvExtension(0xFDE8, SrvHashMacSelect(10))),
         nullptr,
         kSrvAllProtocols,
         SEC_E_ALGORITHM_MISMATCH,
         0,
         0,
         {},
         {}},
        {"extensions-in-order",
         SrvHello(0x0303, 0, {0x0081}, join({emptyRenegotiation, ems, SrvExtension(0xFDE8, SrvHashMacSelect(9))})),
         "tls_server_disable_extended_master_secret",
         kSrvAllProtocols,
         SEC_I_CONTINUE_NEEDED,
         0x0303,
         0x0081,
         {0xFDE8, 0xFF01},
         {}},
        {"c100-ems",
         SrvHello(0x0303, 0, gost, join({ems, emptyRenegotiation})),
         nullptr,
         kSrvAllProtocols,
         SEC_I_CONTINUE_NEEDED,
         0x0303,
         0xC100,
         {0x0017, 0xFF01},
         {}},
        {"sslv2-hello", v2, nullptr, kSrvAllProtocols, SEC_I_CONTINUE_NEEDED, 0x0303, 0xC100, {}, {}},
        {"sslv2-tls10-hello",
         SrvV2Hello(1, {0x00FF85}, kSrvChallenge),
         nullptr,
         kSrvAllProtocols,
         SEC_I_CONTINUE_NEEDED,
         0x0301,
         0xFF85,
         {},
         {}},
        {"sslv2-old-ssl",
         SrvV2Hello(2, {0x00C100}, kSrvChallenge, 2),
         nullptr,
         kSrvAllProtocols,
         SEC_E_INVALID_TOKEN,
         0,
         0,
         {},
         {}},
        {"sslv2-lengths-off", v2LengthsOff, nullptr, kSrvAllProtocols, SEC_E_INVALID_TOKEN, 0, 0, {}, {}},
        {"sslv2-spec-cut", v2SpecCut, nullptr, kSrvAllProtocols, SEC_E_INVALID_TOKEN, 0, 0, {}, {}},
        {"sslv2-bytes-after", v2Extra, nullptr, kSrvAllProtocols, SEC_E_INVALID_TOKEN, 0, 0, {}, {}},
        {"sslv2-record-of-8", {0x80, 0x08, 1, 3, 3, 0, 0, 0, 0, 0}, nullptr, kSrvAllProtocols, SEC_E_INVALID_TOKEN,
         0, 0, {}, {}},
        {"sslv2-incomplete", v2Cut, nullptr, kSrvAllProtocols, SEC_E_INCOMPLETE_MESSAGE, 0, 0, {}, {}},
        {"record-incomplete", tlsCut, nullptr, kSrvAllProtocols, SEC_E_INCOMPLETE_MESSAGE, 0, 0, {}, {}},
    };
    for (const SrvHelloCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.parameter != nullptr) ssp_testing::SetParameter(c.parameter, 1);
        SrvCredentials credentials({identity.certificate()}, c.serverProtocols);
        if (c.parameter != nullptr) ssp_testing::RemoveParameter(c.parameter);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        const SrvAnswer answer = SrvFirstStep(credentials.handle(), c.hello);
        EXPECT_EQ(answer.status, c.status) << std::hex << answer.status;
        if (c.status == SEC_I_CONTINUE_NEEDED) {
            EXPECT_EQ(answer.version, c.version);
            EXPECT_EQ(answer.suite, c.suite);
            EXPECT_EQ(answer.extensions, c.extensions);
        }
        if (!c.alert.empty()) {
            ASSERT_GE(answer.alert.size(), 7u);
            EXPECT_EQ(answer.alert[0], 21);
            EXPECT_EQ(SrvBytes(answer.alert.end() - 2, answer.alert.end()), c.alert);
        }
    }
}

// ---- The premaster extractions -------------------------------------------------------------------------------

// A server context on its own credentials, its suite chosen and its randoms set, and the server's key.
class SrvExtractBench {
public:
    SrvExtractBench(const SrvKeyKind &kind, const std::string &container, unsigned suite)
        : identity_(kind, container), credentials_({identity_.certificate()}, kSrvAllProtocols) {
        auto *record = reinterpret_cast<zt::ssp::KvSSPCredentials *>(credentials_.handle().dwUpper);
        context_ = zt::ssp::KvCreateSecurityContext(record, TRUE, nullptr, TRUE);
        context_->session->suite = zt::ssp::get_cipher_by_id(zt::ssp::get_all_ciphers(), suite);
        context_->session->offeredVersion = 0x0303;
        for (int i = 0; i < 32; ++i) {
            context_->clientRandom[i] = static_cast<BYTE>(i);
            context_->serverRandom[i] = static_cast<BYTE>(0x80 + i);
        }
        EXPECT_TRUE(zt::ssp::SSPKvGetUserKey(record, AT_KEYEXCHANGE, &own_));
    }
    ~SrvExtractBench() {
        if (own_ != 0) CryptDestroyKey(own_);
        zt::ssp::KvDeleteKvSSPContext(context_);
    }
    SrvExtractBench(const SrvExtractBench &) = delete;
    SrvExtractBench &operator=(const SrvExtractBench &) = delete;

    zt::ssp::KvSSPContext *context() { return context_; }
    SECURITY_STATUS extract(zt::ssp::PremasterExtract operation, const SrvBytes &body) {
        return operation(context_, own_, body.data(), static_cast<DWORD>(body.size()));
    }
    SrvBytes sv() {
        BYTE value[64];
        DWORD length = sizeof value;
        EXPECT_EQ(zt::ssp::CalculateSV(context_, value, &length), SEC_E_OK);
        return SrvBytes(value, value + length);
    }
    // The server certificate's key as a decoded SubjectPublicKeyInfo (an ephemeral key the agreement takes).
    SrvBytes encodedKey() {
        DWORD size = 0;
        const CERT_PUBLIC_KEY_INFO *info = &identity_.certificate()->pCertInfo->SubjectPublicKeyInfo;
        CryptEncodeObject(kSrvEncoding, X509_PUBLIC_KEY_INFO, info, nullptr, &size);
        SrvBytes out(size);
        EXPECT_TRUE(CryptEncodeObject(kSrvEncoding, X509_PUBLIC_KEY_INFO, info, out.data(), &size));
        out.resize(size);
        return out;
    }

private:
    SrvIdentity identity_;
    SrvCredentials credentials_;
    zt::ssp::KvSSPContext *context_ = nullptr;
    HCRYPTKEY own_ = 0;
};

// A GOST 28147-89 key transport; the changes a row makes come as a function over the value.
SrvBytes SrvKeyTransport(SrvExtractBench &bench, const std::function<void(ASN1T_TLSGostKeyTransportBlob &)> &change) {
    ASN1ScopedContext codec;
    EXPECT_TRUE(codec.ready());
    const SrvBytes key = bench.encodedKey();
    const SrvBytes sv = bench.sv();
    ASN1T_TLSGostKeyTransportBlob value{};
    ASN1T_GostR3410_KeyTransport &transport = value.keyBlob;
    transport.sessionEncryptedKey.encryptedKey.numocts = 32;
    std::memset(transport.sessionEncryptedKey.encryptedKey.data, 0x5A, 32);
    transport.sessionEncryptedKey.macKey.numocts = 4;
    std::memset(transport.sessionEncryptedKey.macKey.data, 0xA5, 4);
    transport.m.transportParametersPresent = 1;
    transport.transportParameters.encryptionParamSet = {9, {1, 2, 643, 7, 1, 2, 5, 1, 1}};
    transport.transportParameters.ukm.numocts = 8;
    std::memcpy(transport.transportParameters.ukm.data, sv.data(), 8);
    transport.transportParameters.m.ephemeralPublicKeyPresent = 1;
    EXPECT_EQ(xd_setp(codec.get(), key.data(), static_cast<int>(key.size())), 0);
    EXPECT_EQ(asn1D_SubjectPublicKeyInfo(codec.get(), &transport.transportParameters.ephemeralPublicKey, ASN1EXPL, 0),
              0);
    change(value);
    SrvBytes out;
    if (xe_setp(codec.get(), nullptr, 0) == 0) {
        const int length = asn1E_TLSGostKeyTransportBlob(codec.get(), &value, ASN1EXPL);
        if (length > 0) out.assign(xe_getp(codec.get()), xe_getp(codec.get()) + length);
    }
    return out;
}

// The extractions refuse what they must before the premaster is imported: a UKM unlike SV as altered, a mask key
// or missing parameters as failures to decrypt (a MAC of other than 4 bytes does not even decode), fixed Diffie-Hellman by its switch, a PSEXP without a MAC,
// an RSA body whose length is off; an RSA ciphertext that does not decrypt still yields a premaster.
TEST_F(TlsServerHandshake, PremasterExtractionsRefuseWhatTheyMust) {
    using ASN1Blob = ASN1T_TLSGostKeyTransportBlob;
    SrvExtractBench gost(kSrv2012_256, "srv-extract-gost", 0xFF85);
    ASSERT_NE(gost.context(), nullptr);
    const struct {
        const char *name;
        std::function<void(ASN1Blob &)> change;
        SECURITY_STATUS expected;
    } transports[] = {
        {"wrapped key that does not unwrap", [](ASN1Blob &) {}, SEC_E_DECRYPT_FAILURE},
        {"ukm unlike SV", [](ASN1Blob &v) { v.keyBlob.transportParameters.ukm.data[0] ^= 1; }, SEC_E_MESSAGE_ALTERED},
        {"mask key",
         [](ASN1Blob &v) {
             v.keyBlob.sessionEncryptedKey.m.maskKeyPresent = 1;
             v.keyBlob.sessionEncryptedKey.maskKey.numocts = 32;
         },
         SEC_E_DECRYPT_FAILURE},
        {"no transport parameters", [](ASN1Blob &v) { v.keyBlob.m.transportParametersPresent = 0; },
         SEC_E_DECRYPT_FAILURE},
        {"no ephemeral key", [](ASN1Blob &v) { v.keyBlob.transportParameters.m.ephemeralPublicKeyPresent = 0; },
         SEC_E_CERT_UNKNOWN},
    };
    for (const auto &row : transports) {
        SCOPED_TRACE(row.name);
        const SrvBytes body = SrvKeyTransport(gost, row.change);
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(gost.extract(zt::ssp::extract_premaster_g28147, body), row.expected);
    }
    EXPECT_EQ(gost.extract(zt::ssp::extract_premaster_g28147, SrvBytes{0x30, 0x03, 0x02, 0x01, 0x00}),
              SEC_E_DECRYPT_FAILURE);

    SrvExtractBench tree(kSrv2012_256, "srv-extract-gr3412", 0xC100);
    const SrvBytes key = tree.encodedKey();
    for (const size_t psexp : {size_t{32}, size_t{48}}) {
        SCOPED_TRACE(psexp);
        // SEQUENCE { OCTET STRING psexp, SubjectPublicKeyInfo }
        SrvBytes inner = {0x04, static_cast<unsigned char>(psexp)};
        inner.insert(inner.end(), psexp, 0x3C);
        inner.insert(inner.end(), key.begin(), key.end());
        SrvBytes body = {0x30, 0x81, static_cast<unsigned char>(inner.size())};
        body.insert(body.end(), inner.begin(), inner.end());
        EXPECT_EQ(tree.extract(zt::ssp::extract_premaster_gr3412, body), SEC_E_DECRYPT_FAILURE);
    }

    SrvExtractBench rsa(kSrvRsa, "srv-extract-rsa", 0x002F);
    SrvBytes cipher = {0x01, 0x00};
    for (int i = 0; i < 256; ++i) cipher.push_back(static_cast<unsigned char>(i * 13 + 1));
    SrvBytes off = cipher;
    off[1] = 0x01;
    EXPECT_EQ(rsa.extract(zt::ssp::extract_premaster_rsa, off), SEC_E_ILLEGAL_MESSAGE);
    EXPECT_EQ(rsa.extract(zt::ssp::extract_premaster_rsa, SrvBytes{0x00}), SEC_E_ILLEGAL_MESSAGE);
    EXPECT_EQ(rsa.extract(zt::ssp::extract_premaster_rsa, cipher), SEC_E_OK);
    EXPECT_NE(rsa.context()->session->premasterSecret, 0u);
}

// Eight threads, each with servers of its own on one of four group acquisitions (each limited to one suite) and
// our client, run handshakes and fetch bodies while another thread acquires and frees credentials on the same
// certificates; every connection completes with its suite.
TEST_F(TlsServerHandshake, EightThreadsServeWhileCredentialsComeAndGo) {
    SrvIdentity gost2012(kSrv2012_256, "srv-threads-2012"), gost2001(kSrv2001, "srv-threads-2001"),
        rsa(kSrvRsa, "srv-threads-rsa");
    const std::vector<PCCERT_CONTEXT> certificates = {gost2012.certificate(), gost2001.certificate(),
                                                      rsa.certificate()};
    const unsigned suites[] = {0xC100, 0x0081, 0xFF85, 0x002F};
    std::vector<std::unique_ptr<SrvCredentials>> groups;
    for (const unsigned suite : suites) {
        groups.push_back(std::make_unique<SrvCredentials>(certificates, kSrvAllProtocols, suite));
        ASSERT_EQ(groups.back()->status(), SEC_E_OK);
    }
    std::atomic<bool> done{false};
    std::atomic<int> acquired{0};
    std::thread churn([&] {
        for (int i = 0; i < 500 && !done.load(); ++i) {
            SrvCredentials again(certificates, kSrvAllProtocols);
            if (again.status() == SEC_E_OK) acquired.fetch_add(1);
        }
    });
    std::atomic<int> fetched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const unsigned suite = suites[t % 4];
            for (int round = 0; round < 2; ++round) {
                TlsServer server(groups[t % 4]->handle(), kSrvRequest);
                unsigned served = 0;
                server.onHandshake = [&served](CtxtHandle &context, TlsServer::Connection &) {
                    served = SrvContext(context)->session->suite->id;
                };
                TlsDriver client(SP_PROT_TLS1_2_CLIENT);
                const int port = server.start();
                if (!client.connect(port) || client.handshake("localhost") != SEC_E_OK) {
                    ADD_FAILURE() << "thread " << t << " round " << round << ": no handshake";
                    server.wait();
                    continue;
                }
                const std::string request = "GET /bytes/" + std::to_string(20000 + t) + " HTTP/1.0\r\n\r\n";
                EXPECT_EQ(client.send(SrvBytes(request.begin(), request.end())), SEC_E_OK);
                SrvBytes answer;
                client.receiveAll(&answer);
                if (std::string(answer.begin(), answer.end()) == "HTTP/1.0 200 OK\r\n\r\n" + SrvExpectedBody(20000 + t))
                    fetched.fetch_add(1);
                for (const TlsServer::Connection &connection : server.wait())
                    EXPECT_EQ(connection.served, SEC_E_OK) << std::hex << connection.served;
                EXPECT_EQ(served, suite);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    done = true;
    churn.join();
    EXPECT_EQ(fetched.load(), 16);
    EXPECT_GT(acquired.load(), 0);
}

// One acquisition of a GOST R 34.10-2012, a GOST R 34.10-2001 and an RSA certificate: each hello gets the member
// that serves its suites, 0x0081 the 2001 certificate although the 2012 member enables that suite too.
TEST_F(TlsServerHandshake, AGroupOfCredentialsServesEachSuiteWithItsCertificate) {
    SrvIdentity gost2012(kSrv2012_256, "srv-group-2012"), gost2001(kSrv2001, "srv-group-2001"),
        rsa(kSrvRsa, "srv-group-rsa");
    SrvCredentials group({gost2012.certificate(), gost2001.certificate(), rsa.certificate()}, kSrvAllProtocols);
    ASSERT_EQ(group.status(), SEC_E_OK);
    const struct {
        unsigned suite;
        const SrvIdentity *served;
    } rows[] = {{0x0081, &gost2001}, {0xC100, &gost2012}, {0xFF85, &gost2012}, {0x002F, &rsa}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.suite);
        const SrvAnswer answer = SrvFirstStep(group.handle(), SrvHello(0x0303, 0, {row.suite}, {}));
        ASSERT_EQ(answer.status, SEC_I_CONTINUE_NEEDED) << std::hex << answer.status;
        EXPECT_EQ(answer.suite, row.suite);
        for (const SrvIdentity *identity : {&gost2012, &gost2001, &rsa}) {
            const SrvBytes &certificate = identity->encoded();
            const bool sent = std::search(answer.token.begin(), answer.token.end(), certificate.begin(),
                                          certificate.end()) != answer.token.end();
            EXPECT_EQ(sent, identity == row.served);
        }
    }
}

// A cached session is resumed only at the version chosen for the new hello, and by a context asking for a client
// certificate only when the session holds one.
TEST_F(TlsServerHandshake, ResumptionKeepsToTheVersionAndTheClientCertificate) {
    SrvIdentity identity(kSrv2012_256, "srv-resume-rules");
    SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    TlsServer server(credentials.handle(), kSrvRequest);
    const int port = server.start();
    TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    ASSERT_TRUE(client.connect(port));
    ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
    ASSERT_EQ(client.send(kSrvGet), SEC_E_OK);
    SrvBytes answer;
    client.receiveAll(&answer);
    server.wait();
    const zt::ssp::KvSSPSession *session = SrvContext(client.context())->session;
    const SrvBytes id(session->sessionId, session->sessionId + session->sessionIdLength);
    const unsigned suite = session->suite->id;
    ASSERT_EQ(id.size(), 32u);
    const struct {
        const char *name;
        unsigned version;
        unsigned long request;
        bool resumed;
    } rows[] = {
        {"same version", 0x0303, kSrvRequest, true},
        {"tls 1.0 hello", 0x0301, kSrvRequest, false},
        {"context asking for a client certificate", 0x0303, kSrvRequest | ASC_REQ_MUTUAL_AUTH, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const SrvAnswer hello =
            SrvFirstStep(credentials.handle(), SrvHello(row.version, 0, {suite, 0xFF85}, {}, 0x0301, id), row.request);
        ASSERT_GE(hello.status, 0) << std::hex << hello.status;
        EXPECT_EQ(hello.sessionId == id, row.resumed);
        EXPECT_EQ(hello.sessionId.size(), 32u);
    }
}

// Server credentials need a certificate whose exchange key allows key encipherment or agreement.
TEST_F(TlsServerHandshake, ServerCredentialsRefuseUnusableCertificates) {
    const struct {
        const char *name;
        DWORD keySpec;
        SrvBytes keyUsage;
        const char *traced;
    } rows[] = {
        {"signature key", AT_SIGNATURE, {}, "Server requires exchange key (AT_KEYEXCHANGE)"},
        {"digital signature only",
         AT_KEYEXCHANGE,
         {0x03, 0x02, 0x07, 0x80},
         "Certificate does not allow such key usage"},
        {"key agreement", AT_KEYEXCHANGE, {0x03, 0x02, 0x03, 0x08}, nullptr},
    };
    int serial = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SrvIdentity identity(kSrv2012_256, "srv-unusable-" + std::to_string(serial++), row.keySpec, row.keyUsage);
        ASSERT_NE(identity.certificate(), nullptr);
        ssp_testing::TraceCapture trace;
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols);
        EXPECT_EQ(credentials.status(), row.traced == nullptr ? SEC_E_OK : SEC_E_INTERNAL_ERROR);
        if (row.traced != nullptr) {
            EXPECT_TRUE(trace.contains(row.traced));
        }
    }
    ssp_testing::TraceCapture trace;
    SrvCredentials none({}, kSrvAllProtocols);
    EXPECT_EQ(none.status(), SEC_E_INTERNAL_ERROR);
    EXPECT_TRUE(trace.contains("Server's certificate missing"));
}

// CertificateVerify on a server that holds the client's certificate: a signature of the log by the client's key
// passes, a flipped byte is an altered message, and a pair naming another hash is refused before any signature check.
TEST_F(TlsServerHandshake, CertificateVerifyChecksItsPairAndSignature) {
    SrvIdentity client(kSrv2012_256, "srv-verify-client");
    SrvExtractBench bench(kSrv2012_256, "srv-verify-server", 0xC100);
    zt::ssp::KvSSPContext *context = bench.context();
    context->session->protocol = SP_PROT_TLS1_2_SERVER;
    const BYTE earlier[] = {1, 0, 0, 2, 0xAB, 0xCD};
    ASSERT_EQ(zt::ssp::ssl3_finish_mac(context, earlier, sizeof earlier), SEC_E_OK);
    BYTE logHash[64];
    DWORD logLength = sizeof logHash;
    ASSERT_EQ(zt::ssp::get_chain_hash(context, CALG_GR3411_2012_256, logHash, &logLength, TRUE), SEC_E_OK);
    // The client signs the log with its own key.
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    BOOL release = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(client.certificate(), CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, nullptr,
                                                  &provider, &keySpec, &release));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, logHash, 0));
    DWORD signatureLength = 0;
    ASSERT_TRUE(CryptSignHashA(hash, keySpec, nullptr, 0, nullptr, &signatureLength));
    SrvBytes signature(signatureLength);
    ASSERT_TRUE(CryptSignHashA(hash, keySpec, nullptr, 0, signature.data(), &signatureLength));
    CryptDestroyHash(hash);
    if (release) CryptReleaseContext(provider, 0);
    if (context->session->suite->reversedSignatures != 0) std::reverse(signature.begin(), signature.end());
    context->session->peerCertificate = CertDuplicateCertificateContext(client.certificate());
    const BYTE *logged = context->messageLog;
    const SrvBytes log(logged, logged + context->messageLogLength);

    const struct {
        const char *name;
        BYTE hashByte, signatureByte;
        size_t flip;  // the signature byte flipped, or none
        SECURITY_STATUS expected;
    } rows[] = {
        {"signed log", 0x08, 0x40, SIZE_MAX, SEC_I_CONTINUE_NEEDED},
        {"flipped byte", 0x08, 0x40, 17, SEC_E_MESSAGE_ALTERED},
        {"another hash", 0x08, 0x41, SIZE_MAX, SEC_E_ILLEGAL_MESSAGE},
        {"legacy pair of the key", 0xEE, 0xEE, SIZE_MAX, SEC_I_CONTINUE_NEEDED},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        zt::ssp::ResetMessageLog(context);
        ASSERT_EQ(zt::ssp::ssl3_finish_mac(context, log.data(), static_cast<DWORD>(log.size())), SEC_E_OK);
        SrvBytes body = {row.hashByte, row.signatureByte};
        body.insert(body.end(), signature.begin(), signature.end());
        if (row.flip != SIZE_MAX) body[2 + row.flip] ^= 0x01;
        const BYTE header[4] = {15, 0, 0, static_cast<BYTE>(body.size())};
        zt::ssp::RecordBuffer *incoming = zt::ssp::FindRecordBuffer(context->incoming, zt::ssp::kContentHandshake);
        ASSERT_NE(incoming, nullptr);
        zt::ssp::ConsumeRecordBuffer(*incoming, incoming->length);
        ASSERT_TRUE(zt::ssp::AppendRecordBuffer(*incoming, header, 4));
        ASSERT_TRUE(zt::ssp::AppendRecordBuffer(*incoming, body.data(), static_cast<DWORD>(body.size())));
        context->state = 231;
        EXPECT_EQ(zt::ssp::ssl3_accept(context), row.expected);
        EXPECT_EQ(context->session->peerValidated != 0, row.expected == SEC_I_CONTINUE_NEEDED);
        context->session->peerValidated = 0;
    }
}

// With `kb2_tls_mode` set (read once per process) the fallback for a hello without a common suite is 0x0032.
TEST_F(TlsServerHandshake, TheLegacyFallbackFollowsKb2TlsMode) {
    zt::provider::testing::RunInFreshProcess([] {
        ssp_testing::SetParameter("kb2_tls_mode", 1);
        SrvIdentity identity(kSrv2012_256, "srv-kb2");
        SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        const SrvAnswer answer = SrvFirstStep(credentials.handle(), SrvHello(0x0303, 0, {0x002F}, {}));
        EXPECT_EQ(answer.status, SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(answer.version, 0x0301u);
        EXPECT_EQ(answer.suite, 0x0032u);
    });
}

// ALPN: the server takes the client's first protocol that it has too; NPN: the client chooses from the server's
// list. Both ends name the protocol and the extension that carried it.
TEST_F(TlsServerHandshake, BothEndsNameTheNegotiatedApplicationProtocol) {
    SrvIdentity identity(kSrv2012_256, "srv-alpn");
    SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols, 0xC100);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    for (const uint32_t extension : {SecApplicationProtocolNegotiationExt_ALPN, SecApplicationProtocolNegotiationExt_NPN}) {
        SCOPED_TRACE(extension);
        TlsServer server(credentials.handle(), kSrvRequest);
        server.applicationProtocols = ssp_testing::AlpnProtocols(std::string("\x02h2\x08http/1.1", 12), extension);
        std::string serverChose;
        DWORD serverExtension = 0;
        server.onHandshake = [&](CtxtHandle &context, TlsServer::Connection &) {
            SecPkgContext_ApplicationProtocol protocol{};
            if (Table()->QueryContextAttributesA(&context, SECPKG_ATTR_APPLICATION_PROTOCOL, &protocol) == SEC_E_OK &&
                protocol.ProtoNegoStatus == 1) {
                serverChose.assign(reinterpret_cast<const char *>(protocol.ProtocolId), protocol.ProtocolIdSize);
                serverExtension = protocol.ProtoNegoExt;
            }
        };
        const int port = server.start();
        TlsDriver client(SP_PROT_TLS1_2_CLIENT);
        client.applicationProtocols = ssp_testing::AlpnProtocols(std::string("\x08http/1.1\x02h2", 12), extension);
        ASSERT_TRUE(client.connect(port));
        ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
        SecPkgContext_ApplicationProtocol protocol{};
        ASSERT_EQ(Table()->QueryContextAttributesA(&client.context(), SECPKG_ATTR_APPLICATION_PROTOCOL, &protocol),
                  SEC_E_OK);
        EXPECT_EQ(protocol.ProtoNegoStatus, 1u);
        EXPECT_EQ(protocol.ProtoNegoExt, extension);
        // Under NPN the client chooses: the server's first protocol that it has too.
        const std::string expected = extension == SecApplicationProtocolNegotiationExt_ALPN ? "http/1.1" : "h2";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(protocol.ProtocolId), protocol.ProtocolIdSize), expected);
        ASSERT_EQ(client.send(kSrvGet), SEC_E_OK);
        SrvBytes answer;
        client.receiveAll(&answer);
        server.wait();
        EXPECT_EQ(serverChose, expected);
        EXPECT_EQ(serverExtension, extension);
    }
}

// An SSLv2 CLIENT-HELLO made here, handed to a fresh client context of ours and given to our server, completes the
// handshake between the two: both hashed the SSLv2 bytes (their Finished agree) and both read the 16-byte
// challenge as a random right-aligned behind zeros.
TEST_F(TlsServerHandshake, AnSslv2HelloCompletesBetweenOurClientAndServer) {
    SrvIdentity identity(kSrv2012_256, "srv-sslv2");
    SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    const SrvBytes hello = SrvV2Hello(3, {0x0700C0, 0x00C100, 0x00FF85}, kSrvChallenge);
    TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    SrvBytes toServer, toClient;
    SECURITY_STATUS clientStatus = client.stepWith(&hello, &toServer);
    ASSERT_EQ(clientStatus, SEC_I_CONTINUE_NEEDED);
    EXPECT_TRUE(toServer.empty()) << "no hello of its own";
    toServer = hello;
    CtxtHandle server{};
    bool hasServer = false;
    SECURITY_STATUS serverStatus = SEC_I_CONTINUE_NEEDED;
    for (int round = 0; round < 3 && (serverStatus != SEC_E_OK || clientStatus != SEC_E_OK); ++round) {
        if (!toServer.empty()) serverStatus = SrvStep(credentials.handle(), &server, &hasServer, toServer, &toClient);
        toServer.clear();
        if (!toClient.empty()) clientStatus = client.stepWith(&toClient, &toServer);
        toClient.clear();
    }
    EXPECT_EQ(serverStatus, SEC_E_OK) << std::hex << serverStatus;
    EXPECT_EQ(clientStatus, SEC_E_OK) << std::hex << clientStatus;
    SrvBytes random(16, 0);
    random.insert(random.end(), kSrvChallenge.begin(), kSrvChallenge.end());
    ASSERT_TRUE(hasServer);
    for (const zt::ssp::KvSSPContext *context : {SrvContext(server), SrvContext(client.context())}) {
        EXPECT_EQ(SrvBytes(context->clientRandom, context->clientRandom + 32), random);
        ASSERT_NE(context->session->suite, nullptr);
        EXPECT_EQ(context->session->suite->id, 0xC100u);
    }
    Table()->DeleteSecurityContext(&server);
}

// The server step's own edges: client credentials are refused, a step without input on a new context asks for
// input, a flight too large for the caller's buffer is handed out whole by the next step (without reading input),
// and the expiry is the own certificate's end (earlier than a year from now).
TEST_F(TlsServerHandshake, TheServerStepsEdges) {
    SrvIdentity identity(kSrv2012_256, "srv-step-edges");
    SrvCredentials credentials({identity.certificate()}, kSrvAllProtocols);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    const SrvBytes hello = SrvHello(0x0303, 0, {0xC100}, {});
    TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    EXPECT_EQ(SrvFirstStep(client.credentials(), hello).status, SEC_E_UNKNOWN_CREDENTIALS);
    {
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc output{SECBUFFER_VERSION, 1, out};
        CtxtHandle context{};
        unsigned long attributes = 0;
        CredHandle handle = credentials.handle();
        EXPECT_EQ(Table()->AcceptSecurityContext(&handle, nullptr, nullptr, kSrvRequest, 0, &context, &output,
                                                 &attributes, nullptr),
                  SEC_E_INCOMPLETE_MESSAGE);
    }
    const unsigned long request = kSrvRequest & ~static_cast<unsigned long>(ASC_REQ_ALLOCATE_MEMORY);
    SrvBytes copy = hello, room(16);
    SecBuffer in[2] = {{static_cast<unsigned long>(copy.size()), SECBUFFER_TOKEN, copy.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{static_cast<unsigned long>(room.size()), SECBUFFER_TOKEN, room.data()}};
    SecBufferDesc output{SECBUFFER_VERSION, 1, out};
    CtxtHandle context{};
    unsigned long attributes = 0;
    CredHandle handle = credentials.handle();
    ASSERT_EQ(Table()->AcceptSecurityContext(&handle, nullptr, &input, request, 0, &context, &output, &attributes,
                                             nullptr),
              SEC_E_BUFFER_TOO_SMALL);
    room.assign(8192, 0);
    out[0] = {static_cast<unsigned long>(room.size()), SECBUFFER_TOKEN, room.data()};
    TimeStamp expiry{};
    EXPECT_EQ(Table()->AcceptSecurityContext(&handle, &context, nullptr, request, 0, nullptr, &output, &attributes,
                                             &expiry),
              SEC_I_CONTINUE_NEEDED);
    ASSERT_GT(out[0].cbBuffer, 9u);
    EXPECT_EQ(room[0], 22);
    EXPECT_EQ(room[5], 2) << "the ServerHello first";
    const FILETIME &end = identity.certificate()->pCertInfo->NotAfter;
    EXPECT_EQ(expiry.LowPart, end.dwLowDateTime);
    EXPECT_EQ(static_cast<DWORD>(expiry.HighPart), end.dwHighDateTime);
    Table()->DeleteSecurityContext(&context);
}

}  // namespace
