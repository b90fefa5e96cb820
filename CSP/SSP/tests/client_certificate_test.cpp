// Our client's own certificate: its key lives in a container of the test carrier, OpenSSL issues the certificate
// for the exported public key, and the certificate sits in the user's "MY" store naming its container. Against
// OpenSSL's server with the GOST engine, against our own server and through the libcurl back end the server
// sees and validates it; what cannot be used is refused.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <http/url_retriever.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include "carrier_standin.h"
#include "chain_testing.h"
#include "curl_backend.h"
#include "http/curl_binding.h"
#include "provider/provider.h"
#include "records.h"
#include "srv_identity.h"
#include "ssp_testing.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"
#include "tls_server_driver.h"

namespace {

using ssp_testing::Table;
using ssp_testing::TlsDriver;
using ssp_testing::TlsServer;
using CcBytes = std::vector<unsigned char>;

constexpr DWORD kCcEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// `openssl` with the GOST engine in the folder; true when it ended with 0.
bool CcOpenssl(const std::string &folder, const std::vector<std::string> &arguments) {
    std::string printed;
    const int code = tls_peer::RunClient(folder, "openssl", arguments, "", &printed);
    if (code != 0) ADD_FAILURE() << "openssl " << arguments[0] << ": " << printed;
    return code == 0;
}

using CcExtensions = ssp_testing::CertificateExtensions;

// A key pair made in a fresh container of the test carrier and its certificate, signed by the issuer given (or by
// itself) over the public key information the container exports. A certificate that is not a CA's is installed in
// the current user's "MY" with its container as its key's holder and taken back from there.
class CcIdentity {
public:
    CcIdentity(const std::string &name, DWORD providerType, const CcExtensions &extensions,
               const CcIdentity *issuer = nullptr, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER)
        : name_("O=Zentaro Tests, CN=" + name), keySpec_(AT_KEYEXCHANGE) {
        const DWORD keySpec = keySpec_;
        const std::string container = "cc-" + name;
        if (!CryptAcquireContextA(&provider_, container.c_str(), nullptr, providerType, CRYPT_NEWKEYSET | CRYPT_SILENT)) {
            ADD_FAILURE() << container << ": 0x" << std::hex << GetLastError();
            return;
        }
        HCRYPTKEY key = 0;
        if (!CryptGenKey(provider_, keySpec, 0, &key)) {
            ADD_FAILURE() << container << " key: 0x" << std::hex << GetLastError();
            return;
        }
        CryptDestroyKey(key);
        const CcIdentity &signer = issuer != nullptr ? *issuer : *this;
        static int issued = 0;
        ++issued;
        encoded_ = ssp_testing::SignContainerCertificate(
            provider_, keySpec, signer.provider_, signer.keySpec_, signer.signatureOid(), name_, signer.name_,
            {0x5C, static_cast<BYTE>(issued >> 8), static_cast<BYTE>(issued)}, 30 + static_cast<unsigned>(name.size()),
            extensions, false);
        if (encoded_.empty()) {
            ADD_FAILURE() << "signing: 0x" << std::hex << GetLastError();
            return;
        }
        const DWORD size = static_cast<DWORD>(encoded_.size());
        if (issuer == nullptr) {
            certificate_ = CertCreateCertificateContext(kCcEncoding, encoded_.data(), size);
            return;
        }
        // Installed from a silent context, the certificate opens its container silently too: a GOST R 34.10-2001
        // key would otherwise stop to warn before it signs.
        if (!KvCryptInstallCertificate(provider_, keySpec, encoded_.data(), size, L"My", location,
                                       FALSE, nullptr)) {
            ADD_FAILURE() << "install: 0x" << std::hex << GetLastError();
            return;
        }
        DWORD hashSize = sizeof thumbprint_;
        CryptHashCertificate(0, CALG_SHA1, 0, encoded_.data(), size, thumbprint_, &hashSize);
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, "MY");
        CRYPT_HASH_BLOB hash{sizeof thumbprint_, thumbprint_};
        if (my != nullptr) {
            certificate_ = CertFindCertificateInStore(my, kCcEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
            CertCloseStore(my, 0);
        }
        if (certificate_ == nullptr) ADD_FAILURE() << name << " is not in MY";
    }
    ~CcIdentity() {
        if (certificate_ != nullptr) CertFreeCertificateContext(certificate_);
        if (provider_ != 0) CryptReleaseContext(provider_, 0);
    }
    CcIdentity(const CcIdentity &) = delete;
    CcIdentity &operator=(const CcIdentity &) = delete;

    PCCERT_CONTEXT certificate() const { return certificate_; }
    const CcBytes &encoded() const { return encoded_; }
    std::string thumbprint() const {
        std::string text;
        for (BYTE b : thumbprint_) text += "0123456789ABCDEF"[b >> 4], text += "0123456789ABCDEF"[b & 15];
        return text;
    }

private:
    const char *signatureOid() const {
        const char *key = certificate_ != nullptr ? certificate_->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                                  : "1.2.643.7.1.1.1.1";
        if (std::strcmp(key, "1.2.643.2.2.19") == 0) return "1.2.643.2.2.3";
        if (std::strcmp(key, "1.2.643.7.1.1.1.2") == 0) return "1.2.643.7.1.1.3.3";
        return "1.2.643.7.1.1.3.2";
    }

    std::string name_;
    DWORD keySpec_;
    HCRYPTPROV provider_ = 0;
    PCCERT_CONTEXT certificate_ = nullptr;
    BYTE thumbprint_[20] = {};
    CcBytes encoded_;
};

// Extension values as DER: key usage, extended key usage, basic constraints, an address as alternative name.
const CcExtensions kCcCaExtensions = {{"2.5.29.19", {0x30, 0x03, 0x01, 0x01, 0xFF}},
                                      {"2.5.29.15", {0x03, 0x02, 0x01, 0x06}}};
const CcExtensions kCcClientExtensions = {
    {"2.5.29.15", {0x03, 0x02, 0x03, 0x88}},
    {"2.5.29.37", {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}}};
const CcExtensions kCcServerExtensions = {
    {"2.5.29.15", {0x03, 0x02, 0x03, 0xA8}},
    {"2.5.29.37", {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}},
    {"2.5.29.17", {0x30, 0x06, 0x87, 0x04, 0x7F, 0x00, 0x00, 0x01}}};
const CcExtensions kCcCertSignOnly = {{"2.5.29.15", {0x03, 0x02, 0x02, 0x04}}};

// A CA of ours in a container of the test carrier (also as "ca.pem" for OpenSSL), and the keys of the tests in
// containers beside it.
class ClientCertificates : public ssp_testing::StandInKeysTest {
protected:
    void SetUp() override {
        StandInKeysTest::SetUp();
        zt::provider::testing::CarrierStandIn::Instance().Reset();
        folder_ = test_tree::fresh_directory("tls-client-certificates");
    }
    void TearDown() override {
        ca_.reset();
        StandInKeysTest::TearDown();
    }
    // The CA; false (and the test skipped or failed) without the GOST engine.
    bool MakeCa() {
        if (!tls_peer::GostEngineLoads(folder_)) return false;
        ca_ = std::make_unique<CcIdentity>("ca", PROV_GOST_2012_256, kCcCaExtensions);
        const CcBytes &der = ca_->encoded();
        std::ofstream(folder_ + "/ca.der", std::ios::binary)
            .write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
        return !der.empty() && CcOpenssl(folder_, {"x509", "-inform", "DER", "-in", "ca.der", "-out", "ca.pem"});
    }
    std::string folder_;
    std::unique_ptr<CcIdentity> ca_;
};

#define CC_NEED_CA()                                                                        \
    do {                                                                                    \
        if (!MakeCa()) {                                                                    \
            if (tls_peer::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                       \
        }                                                                                   \
    } while (0)

// What `s_server` printed once the line sent after the handshake arrived (or after ten seconds).
std::string CcPrintedUntil(tls_peer::Server &server, const std::string &line) {
    std::string printed = server.output();
    for (int i = 0; i < 200 && printed.find(line) == std::string::npos; ++i) {
        usleep(50000);
        printed = server.output();
    }
    return printed;
}

// The arguments of `s_server` on 0xC100 with the 256-bit "server" key, demanding a certificate of the CA and
// printing the messages, followed by those given.
std::vector<std::string> CcVerifyingServer(std::vector<std::string> more) {
    std::vector<std::string> arguments = {"-cert",      "server.pem", "-key",   "server.key",
                                          "-cipher",    "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC",
                                          "-no_tls1_3", "-Verify",    "1",      "-CAfile",
                                          "ca.pem",     "-msg"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// `s_server -Verify 1` of the CA takes our certificate, whose key signs CertificateVerify inside its container,
// for each GOST suite at its versions and with 256- and 512-bit client keys; the line we send arrives.
TEST_F(ClientCertificates, OpenSslServerVerifiesOurCertificate) {
    CC_NEED_CA();
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    CcIdentity client256("client-256", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    CcIdentity client512("client-512", PROV_GOST_2012_512, kCcClientExtensions, ca_.get());
    CcIdentity client2001("client-2001", PROV_GOST_2001_DH, kCcClientExtensions, ca_.get());
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server2001", "gost2001", "1.2.643.2.2.35.1").empty());
    ASSERT_NE(client2001.certificate(), nullptr);
    ASSERT_NE(client256.certificate(), nullptr);
    ASSERT_NE(client512.certificate(), nullptr);
    const struct {
        const char *name;
        const char *cipher;
        unsigned long protocol;
        const CcIdentity *client;
        const char *subject;
        const char *server = "server";
    } rows[] = {
        {"c100 256", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", SP_PROT_TLS1_2_CLIENT, &client256, "CN = client-256"},
        {"c101 512", "GOST2012-MAGMA-MAGMAOMAC", SP_PROT_TLS1_2_CLIENT, &client512, "CN = client-512"},
        {"c100 512", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", SP_PROT_TLS1_2_CLIENT, &client512, "CN = client-512"},
        {"ff85 tls12", "LEGACY-GOST2012-GOST8912-GOST8912", SP_PROT_TLS1_2_CLIENT, &client256, "CN = client-256"},
        {"ff85 tls10", "LEGACY-GOST2012-GOST8912-GOST8912", SP_PROT_TLS1_0_CLIENT, &client256, "CN = client-256"},
        {"0081 2001 tls12", "GOST2001-GOST89-GOST89", SP_PROT_TLS1_2_CLIENT, &client2001, "CN = client-2001",
         "server2001"},
        {"0081 2001 tls10", "GOST2001-GOST89-GOST89", SP_PROT_TLS1_0_CLIENT, &client2001, "CN = client-2001",
         "server2001"},
    };
    int serial = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string stem = row.server;
        tls_peer::Server server(folder_, {"-cert", stem + ".pem", "-key", stem + ".key", "-cipher",
                                          std::string(row.cipher) + ":@SECLEVEL=0", "-Verify", "1", "-CAfile",
                                          "ca.pem", "-msg"});
        ASSERT_NE(server.port(), 0) << server.output();
        TlsDriver driver(row.protocol, {row.client->certificate()});
        ASSERT_EQ(driver.acquired(), SEC_E_OK);
        ASSERT_TRUE(driver.connect(server.port()));
        ssp_testing::TraceCapture trace;
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK)
            << server.output() << ::testing::PrintToString(trace.lines());
        const std::string line = "line " + std::to_string(serial++) + " from our client\n";
        ASSERT_EQ(driver.send(CcBytes(line.begin(), line.end())), SEC_E_OK);
        const std::string printed = CcPrintedUntil(server, line);
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
        EXPECT_NE(printed.find("CertificateVerify"), std::string::npos) << printed;
        EXPECT_NE(printed.find(row.subject), std::string::npos) << printed;
        EXPECT_EQ(printed.find("verify error"), std::string::npos) << printed;
    }
}

// Server credentials over the CA's server certificate, the CA as their root store and as a trusted root.
struct CcServerSide {
    explicit CcServerSide(const CcIdentity &ca, const std::string &name = "server-own",
                          DWORD providerType = PROV_GOST_2012_256)
        : identity(name, providerType, kCcServerExtensions, &ca) {
        const CcBytes &der = ca.encoded();
        chain_testing::TrustRootEncodings({der});
        roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        CertAddEncodedCertificateToStore(roots, kCcEncoding, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
        PCCERT_CONTEXT certificate = identity.certificate();
        SCHANNEL_CRED data{};
        data.dwVersion = 4;
        data.cCreds = 1;
        data.paCred = &certificate;
        data.hRootStore = roots;
        status = Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_INBOUND, nullptr, &data, nullptr,
                                                    nullptr, &handle, nullptr);
    }
    ~CcServerSide() {
        if (status == SEC_E_OK) Table()->FreeCredentialsHandle(&handle);
        if (roots != nullptr) CertCloseStore(roots, 0);
    }
    CcIdentity identity;
    HCERTSTORE roots = nullptr;
    CredHandle handle{};
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
};

constexpr unsigned long kCcMutual = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                                    ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_EXTENDED_ERROR |
                                    ASC_REQ_MUTUAL_AUTH;
const CcBytes kCcGet = {'G', 'E', 'T', ' ', '/', 'e', 'c', 'h', 'o', '/', 'm', 'e', ' ',
                        'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'};

// The certificate our server's context reports as its client's; empty when none.
CcBytes CcRemoteCertificate(CtxtHandle &context) {
    PCCERT_CONTEXT remote = nullptr;
    if (Table()->QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
        remote == nullptr)
        return {};
    CcBytes encoded(remote->pbCertEncoded, remote->pbCertEncoded + remote->cbCertEncoded);
    CertFreeCertificateContext(remote);
    return encoded;
}

// Our server asking for mutual authentication validates our client's certificate and its CertificateVerify, with
// the certificate given at once and with it given only after the step stopped for it; with use-supplied
// credentials an empty Certificate goes out and the server refuses it.
TEST_F(ClientCertificates, OurServerValidatesOurCertificate) {
    CC_NEED_CA();
    ssp_testing::SetParameter("tls_server_disable_revocation_check", 1);
    CcServerSide server(*ca_);
    ASSERT_EQ(server.status, SEC_E_OK);
    CcIdentity client("client-own", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    ASSERT_NE(client.certificate(), nullptr);
    enum Way { kAtOnce, kAfterTheStop, kWithout };
    const struct {
        const char *name;
        unsigned long protocol;
        Way way;
        bool completes;
        SECURITY_STATUS server;
    } rows[] = {
        {"c100 at once", SP_PROT_TLS1_2_CLIENT, kAtOnce, true, SEC_E_OK},
        {"ff85 tls10 at once", SP_PROT_TLS1_0_CLIENT, kAtOnce, true, SEC_E_OK},
        {"c100 after the stop", SP_PROT_TLS1_2_CLIENT, kAfterTheStop, true, SEC_E_OK},
        {"use supplied credentials", SP_PROT_TLS1_2_CLIENT, kWithout, false, SEC_E_NO_CREDENTIALS},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TlsServer listener(server.handle, kCcMutual);
        CcBytes seen;
        listener.onHandshake = [&seen](CtxtHandle &context, TlsServer::Connection &) {
            seen = CcRemoteCertificate(context);
        };
        const int port = listener.start();
        ASSERT_NE(port, 0);
        TlsDriver withCertificate(row.protocol, {client.certificate()});
        ASSERT_EQ(withCertificate.acquired(), SEC_E_OK);
        TlsDriver without(row.protocol);
        TlsDriver &driver = row.way == kAtOnce ? withCertificate : without;
        if (row.way == kWithout) driver.addRequest(ISC_REQ_USE_SUPPLIED_CREDS);
        ASSERT_TRUE(driver.connect(port));
        SECURITY_STATUS status = driver.handshake("127.0.0.1");
        if (row.way == kAfterTheStop) {
            ASSERT_EQ(status, SEC_I_INCOMPLETE_CREDENTIALS);
            status = driver.continueWith(withCertificate.credentials());
        }
        EXPECT_EQ(status == SEC_E_OK, row.completes) << std::hex << status;
        if (status == SEC_E_OK) {
            ASSERT_EQ(driver.send(kCcGet), SEC_E_OK);
            CcBytes answer;
            driver.receiveAll(&answer);
            EXPECT_EQ(std::string(answer.begin(), answer.end()), "HTTP/1.0 200 OK\r\n\r\nme");
        }
        const std::vector<TlsServer::Connection> connections = listener.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake, row.server) << std::hex << connections[0].handshake;
        EXPECT_EQ((connections[0].attributes & ASC_RET_MUTUAL_AUTH) != 0, row.server == SEC_E_OK);
        EXPECT_EQ(seen, row.server == SEC_E_OK ? client.encoded() : CcBytes{});
    }
    ssp_testing::RemoveParameter("tls_server_disable_revocation_check");
}

// A server's root store may hold a certificate that is no root, such as an intermediate CA whose name the server
// also asks for: the client certificates its roots vouch for stay valid, and one from a root outside the store is
// still refused.
TEST_F(ClientCertificates, ACertificateBelowTheRootsInTheServersRootStoreLeavesClientsValid) {
    CC_NEED_CA();
    ssp_testing::SetParameter("tls_server_disable_revocation_check", 1);
    CcServerSide server(*ca_);
    ASSERT_EQ(server.status, SEC_E_OK);
    CcIdentity client("client-below", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    CcIdentity issuedToo("client-beside", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    CcIdentity foreignRoot("foreign-root", PROV_GOST_2012_256, kCcCaExtensions);
    CcIdentity foreign("client-foreign", PROV_GOST_2012_256, kCcClientExtensions, &foreignRoot);
    ASSERT_NE(client.certificate(), nullptr);
    ASSERT_NE(foreign.certificate(), nullptr);
    // The store the credentials were made over takes a certificate its CA issued.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(server.roots, kCcEncoding, issuedToo.encoded().data(),
                                                 static_cast<DWORD>(issuedToo.encoded().size()), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
    for (const CcIdentity *identity : {&client, &foreign}) {
        const bool trusted = identity == &client;
        SCOPED_TRACE(trusted ? "issued by the root" : "issued by a root outside the store");
        TlsServer listener(server.handle, kCcMutual);
        const int port = listener.start();
        ASSERT_NE(port, 0);
        {
            TlsDriver driver(SP_PROT_TLS1_2_CLIENT, {identity->certificate()});
            ASSERT_TRUE(driver.connect(port));
            EXPECT_EQ(driver.handshake("127.0.0.1") == SEC_E_OK, trusted);
        }
        const std::vector<TlsServer::Connection> connections = listener.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake == SEC_E_OK, trusted) << std::hex << connections[0].handshake;
        EXPECT_EQ((connections[0].attributes & ASC_RET_MUTUAL_AUTH) != 0, trusted);
    }
    ssp_testing::RemoveParameter("tls_server_disable_revocation_check");
}

// The libcurl back end takes the certificate by its thumbprint from the user's or the machine's "MY" store, and
// `s_server -Verify` gets it with its CertificateVerify; without a certificate the server ends the handshake.
TEST_F(ClientCertificates, TheRetrieverSendsTheCertificateChosenByThumbprint) {
    CC_NEED_CA();
    ASSERT_TRUE(zt::ssp::curl::RegisterCurlBackEnd());
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    std::ofstream(folder_ + "/page.txt") << "a page for a known client\n";
    CcIdentity user("client-user", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    CcIdentity machine("client-machine", PROV_GOST_2012_256, kCcClientExtensions, ca_.get(),
                       CERT_SYSTEM_STORE_LOCAL_MACHINE);
    ASSERT_NE(user.certificate(), nullptr);
    ASSERT_NE(machine.certificate(), nullptr);
    const struct {
        const char *name;
        const CcIdentity *client;
        int machineStore;  // where the retriever looks
        bool fetched;
    } rows[] = {
        {"user", &user, 0, true},
        {"machine", &machine, 1, true},
        {"none", nullptr, 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        tls_peer::Server server(folder_, CcVerifyingServer({"-WWW"}));
        ASSERT_NE(server.port(), 0) << server.output();
        UrlRetriever retriever;
        retriever.set_verify_server(0);
        retriever.set_verify_host(0);
        if (row.client != nullptr) retriever.set_client_cert(row.client->thumbprint().c_str(), row.machineStore);
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/page.txt";
        ASSERT_EQ(retriever.retrieve_url(url.c_str()), row.fetched) << retriever.get_error() << "\n" << server.output();
        if (!row.fetched) {
            EXPECT_EQ(retriever.get_error(), 12169u);
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(retriever.get_data()), retriever.get_data_len()),
                  "a page for a known client\n");
        const std::string printed = server.output();
        EXPECT_NE(printed.find("CertificateVerify"), std::string::npos) << printed;
    }
}

// A key password (libcurl's KEYPASSWD) unlocks the PIN-protected container of the certificate chosen by its
// thumbprint, and `s_server -Verify 1 -WWW` serves after our CertificateVerify; a wrong password stops the transfer
// before a connection is made, and without one the key cannot sign, so the handshake fails; nothing is served.
TEST_F(ClientCertificates, AKeyPasswordUnlocksAPinProtectedContainer) {
    CC_NEED_CA();
    ASSERT_TRUE(zt::ssp::curl::RegisterCurlBackEnd());
    auto &curl = UrlRetrieverInternal::curl_global_handle;
    ASSERT_TRUE(curl.CURLAvailable());
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    std::ofstream(folder_ + "/page.txt") << "a page behind a PIN\n";
    CcIdentity client("client-pin", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    ASSERT_NE(client.certificate(), nullptr);
    zt::provider::testing::CarrierStandIn::Instance().SetPin("cc-client-pin", "31415926");
    const std::string thumbprint = client.thumbprint();
    const struct {
        const char *name;
        const char *password;
        bool fetched;
    } rows[] = {
        {"right password", "31415926", true},
        {"wrong password", "31415927", false},
        {"no password", nullptr, false},
        {"right password again", "31415926", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        tls_peer::Server server(folder_, CcVerifyingServer({"-WWW"}));
        ASSERT_NE(server.port(), 0) << server.output();
        CURL *handle = curl.curl_easy_init();
        ASSERT_NE(handle, nullptr);
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/page.txt";
        std::string body;
        curl.curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl.curl_easy_setopt(handle, CURLOPT_SSLCERT, thumbprint.c_str());
        if (row.password != nullptr) curl.curl_easy_setopt(handle, CURLOPT_KEYPASSWD, row.password);
        curl.curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl.curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
        curl.curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        curl.curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t count, void *to) {
                static_cast<std::string *>(to)->append(data, size * count);
                return size * count;
            });
        const CURLcode code = curl.curl_easy_perform(handle);
        curl.curl_easy_cleanup(handle);
        const std::string printed = server.output();
        if (row.fetched) {
            EXPECT_EQ(code, CURLE_OK) << printed;
            EXPECT_EQ(body, "a page behind a PIN\n");
            EXPECT_NE(printed.find("CertificateVerify"), std::string::npos) << printed;
            continue;
        }
        if (row.password != nullptr) {
            EXPECT_EQ(code, CURLE_SSL_CERTPROBLEM);
        }
        EXPECT_NE(code, CURLE_OK);
        EXPECT_TRUE(body.empty()) << body;
        EXPECT_EQ(printed.find("CertificateVerify"), std::string::npos) << printed;
    }
}

// Version-2 credential data carry only a certificate's encoding: the package takes the certificate with its key
// from the machine's "MY", so `s_server -Verify 1` sees it with its CertificateVerify; a certificate only the
// user's "MY" holds is not looked for there, has no key to sign with and makes no credentials (as a certificate
// naming no usable container).
TEST_F(ClientCertificates, VersionTwoDataTakeTheMachinesCertificate) {
    CC_NEED_CA();
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    CcIdentity machine("client-v2-machine", PROV_GOST_2012_256, kCcClientExtensions, ca_.get(),
                       CERT_SYSTEM_STORE_LOCAL_MACHINE);
    ASSERT_NE(machine.certificate(), nullptr);
    CcIdentity loose("client-v2-user", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    ASSERT_NE(loose.certificate(), nullptr);
    struct CcPublicPart {
        DWORD type;
        DWORD length;
        const BYTE *encoded;
    };
    const auto acquire = [](const CcBytes &encoded, CredHandle *handle) {
        const CcPublicPart part{1, static_cast<DWORD>(encoded.size()), encoded.data()};
        const CcPublicPart *parts[2] = {&part, nullptr};
        SCHANNEL_CRED data{};
        data.dwVersion = 2;
        data.hRootStore = reinterpret_cast<HCERTSTORE>(parts);
        data.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        return Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, &data, nullptr,
                                                  nullptr, handle, nullptr);
    };
    CredHandle handle{};
    ASSERT_EQ(acquire(machine.encoded(), &handle), SEC_E_OK);
    {
        tls_peer::Server server(folder_, CcVerifyingServer({}));
        ASSERT_NE(server.port(), 0) << server.output();
        TlsDriver driver(handle);
        ASSERT_TRUE(driver.connect(server.port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK) << server.output();
        const std::string line = "a line over version-2 credentials\n";
        ASSERT_EQ(driver.send(CcBytes(line.begin(), line.end())), SEC_E_OK);
        const std::string printed = CcPrintedUntil(server, line);
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
        EXPECT_NE(printed.find("CertificateVerify"), std::string::npos) << printed;
        EXPECT_NE(printed.find("CN = client-v2-machine"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("verify error"), std::string::npos) << printed;
    }
    Table()->FreeCredentialsHandle(&handle);
    CredHandle refused{};
    EXPECT_EQ(acquire(loose.encoded(), &refused), SEC_E_INTERNAL_ERROR);
}

// What is refused: a certificate whose container holds another key or none, or whose key usage allows no TLS client
// use, when the credentials are made; a key that refuses to sign, and a GOST R 34.10-2001 certificate where the
// suite needs a 2012 key, at CertificateVerify.
TEST_F(ClientCertificates, UnusableCertificatesAreRefused) {
    CC_NEED_CA();
    CcIdentity good("client-good", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    CcIdentity other("client-other", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    CcIdentity signOnly("client-certsign", PROV_GOST_2012_256, kCcCertSignOnly, ca_.get());
    ASSERT_NE(good.certificate(), nullptr);
    ASSERT_NE(other.certificate(), nullptr);
    ASSERT_NE(signOnly.certificate(), nullptr);
    // The good certificate pointing at the other container, and at one that does not exist.
    auto pointedAt = [&](const char *container, const CcIdentity &of, DWORD type) {
        PCCERT_CONTEXT copy = CertCreateCertificateContext(kCcEncoding, of.encoded().data(),
                                                           static_cast<DWORD>(of.encoded().size()));
        std::wstring name(container, container + std::char_traits<char>::length(container));
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = name.data();
        info.dwProvType = type;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        return copy;
    };
    PCCERT_CONTEXT wrongKey = pointedAt("cc-client-other", good, PROV_GOST_2012_256);
    PCCERT_CONTEXT noContainer = pointedAt("cc-no-such-container", good, PROV_GOST_2012_256);
    const struct {
        const char *name;
        PCCERT_CONTEXT certificate;
        const char *traced;
    } rows[] = {
        {"another key", wrongKey, " AcquireCryptUserData() failed!"},
        {"no container", noContainer, " AcquireCryptUserData() failed!"},
        {"key usage", signOnly.certificate(), " certificate doesn't allow required key usage!"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ssp_testing::TraceCapture trace;
        TlsDriver driver(SP_PROT_TLS1_2_CLIENT, {row.certificate});
        EXPECT_EQ(driver.acquired(), SEC_E_INTERNAL_ERROR);
        EXPECT_TRUE(trace.contains(row.traced)) << ::testing::PrintToString(trace.lines());
    }
    CertFreeCertificateContext(wrongKey);
    CertFreeCertificateContext(noContainer);

    // A GOST R 34.10-2001 certificate given for a session of 0xC100, after the step stopped for a certificate: the
    // client cannot sign with it on that suite.
    CcIdentity old("client-2001", PROV_GOST_2001_DH, kCcClientExtensions, ca_.get());
    ASSERT_NE(old.certificate(), nullptr);

    // A key that refuses to sign: a GOST R 34.10-2001 key asks to warn first, which a container opened without
    // CRYPT_SILENT cannot do here.
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server2001", "gost2001", "1.2.643.2.2.35.1").empty());
    PCCERT_CONTEXT warning = pointedAt("cc-client-2001", old, PROV_GOST_2001_DH);
    {
        tls_peer::Server openssl(folder_, {"-cert", "server2001.pem", "-key", "server2001.key", "-cipher",
                                           "GOST2001-GOST89-GOST89", "-Verify", "1", "-CAfile", "ca.pem"});
        ASSERT_NE(openssl.port(), 0) << openssl.output();
        TlsDriver driver(SP_PROT_TLS1_2_CLIENT, {warning});
        ASSERT_EQ(driver.acquired(), SEC_E_OK);
        ASSERT_TRUE(driver.connect(openssl.port()));
        ssp_testing::TraceCapture trace;
        EXPECT_EQ(driver.handshake("localhost"), SEC_E_INTERNAL_ERROR);
        EXPECT_TRUE(trace.contains(" signing CERTIFICATE_VERIFY failed!")) << ::testing::PrintToString(trace.lines());
    }
    CertFreeCertificateContext(warning);

    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    tls_peer::Server openssl(folder_, {"-cert", "server.pem", "-key", "server.key", "-cipher",
                                       "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "-Verify", "1", "-CAfile", "ca.pem"});
    ASSERT_NE(openssl.port(), 0) << openssl.output();
    TlsDriver with2001(SP_PROT_TLS1_2_CLIENT, {old.certificate()});
    ASSERT_EQ(with2001.acquired(), SEC_E_OK);
    TlsDriver driver(SP_PROT_TLS1_2_CLIENT);
    ASSERT_TRUE(driver.connect(openssl.port()));
    ASSERT_EQ(driver.handshake("localhost"), SEC_I_INCOMPLETE_CREDENTIALS) << openssl.output();
    ssp_testing::TraceCapture trace;
    EXPECT_EQ(driver.continueWith(with2001.credentials()), SEC_E_INTERNAL_ERROR);
    EXPECT_TRUE(trace.contains(" GOST R 34.10 2001 certificate cannot be used as 0xc100 and 0xc101 client auth!"))
        << ::testing::PrintToString(trace.lines());
}

// With `tls_client_fixed_dh_allowed` a GOST R 34.10-2001 client key on the server key's parameter set takes part in
// the 0x0081 exchange itself: the premaster goes into its container, and no CertificateVerify follows. OpenSSL's
// server accepts that; ours only under `tls_server_fixed_dh_allowed`.
TEST_F(ClientCertificates, AStaticKeyReplacesCertificateVerify) {
    CC_NEED_CA();
    ssp_testing::SetParameter("tls_client_fixed_dh_allowed", 1);
    ssp_testing::SetParameter("tls_server_disable_revocation_check", 1);
    CcIdentity client("client-static", PROV_GOST_2001_DH, kCcClientExtensions, ca_.get());
    ASSERT_NE(client.certificate(), nullptr);
    const char *keySet = "1.2.643.2.2.36.0";  // the set of the container's keys
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server-xch", "gost2001", keySet).empty());
    {
        tls_peer::Server openssl(folder_, {"-cert", "server-xch.pem", "-key", "server-xch.key", "-cipher",
                                           "GOST2001-GOST89-GOST89", "-Verify", "1", "-CAfile", "ca.pem", "-msg"});
        ASSERT_NE(openssl.port(), 0) << openssl.output();
        TlsDriver driver(SP_PROT_TLS1_2_CLIENT, {client.certificate()});
        ASSERT_TRUE(driver.connect(openssl.port()));
        ssp_testing::TraceCapture trace;
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK)
            << openssl.output() << ::testing::PrintToString(trace.lines());
        const std::string line = "a line over the static key\n";
        ASSERT_EQ(driver.send(CcBytes(line.begin(), line.end())), SEC_E_OK);
        const std::string printed = CcPrintedUntil(openssl, line);
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
        EXPECT_NE(printed.find("CN = client-static"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("CertificateVerify"), std::string::npos) << printed;
    }
    for (const long serverAllows : {1L, 0L}) {
        SCOPED_TRACE(serverAllows);
        ssp_testing::SetParameter("tls_server_fixed_dh_allowed", serverAllows);
        CcServerSide ours(*ca_, "server-static-" + std::to_string(serverAllows), PROV_GOST_2001_DH);
        ASSERT_EQ(ours.status, SEC_E_OK);
        TlsServer listener(ours.handle, kCcMutual);
        const int port = listener.start();
        {
            TlsDriver driver(SP_PROT_TLS1_2_CLIENT, {client.certificate()});
            ASSERT_TRUE(driver.connect(port));
            EXPECT_EQ(driver.handshake("127.0.0.1") == SEC_E_OK, serverAllows != 0);
        }
        const std::vector<TlsServer::Connection> connections = listener.wait();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].handshake, serverAllows != 0 ? SEC_E_OK : SEC_E_CERT_UNKNOWN)
            << std::hex << connections[0].handshake;
        EXPECT_EQ((connections[0].attributes & ASC_RET_MUTUAL_AUTH) != 0, serverAllows != 0);
    }
    ssp_testing::RemoveParameter("tls_server_fixed_dh_allowed");
    ssp_testing::RemoveParameter("tls_server_disable_revocation_check");
    ssp_testing::RemoveParameter("tls_client_fixed_dh_allowed");
}

// A Name of one common name, DER.
CcBytes CcCommonName(const std::string &name) {
    CcBytes attribute = {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, static_cast<BYTE>(name.size())};
    attribute.insert(attribute.end(), name.begin(), name.end());
    attribute.insert(attribute.begin(), {0x30, static_cast<BYTE>(attribute.size())});
    attribute.insert(attribute.begin(), {0x31, static_cast<BYTE>(attribute.size())});
    attribute.insert(attribute.begin(), {0x30, static_cast<BYTE>(attribute.size())});
    return attribute;
}

// The structure signed and encoded with the container's exchange key, or empty.
CcBytes CcSignedWithContainer(HCRYPTPROV provider, LPCSTR structure, const void *info) {
    CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(provider, AT_KEYEXCHANGE, kCcEncoding, structure, info, &algorithm, nullptr,
                                       nullptr, &size))
        return {};
    CcBytes der(size);
    if (!CryptSignAndEncodeCertificate(provider, AT_KEYEXCHANGE, kCcEncoding, structure, info, &algorithm, nullptr,
                                       der.data(), &size))
        return {};
    der.resize(size);
    return der;
}

void CcWrite(const std::string &path, const CcBytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

CcBytes CcRead(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return CcBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The road a user walks from a key to TLS client authentication with the certificate of an outside CA: a GOST
// R 34.10-2012 256 key in a container, a request signed by it, `openssl ca` issuing the certificate, the certificate
// bound to the container and found to match its key, and `s_server -Verify 1` authenticating the client with it on
// 0xFF85 and 0xC100. OpenSSL writes the key's parameters its own way: without the digest set on a TC26 curve set,
// with it on a GOST R 34.10-2001 one, and as it finds them (here with the cipher set) when it re-signs a certificate
// instead of a request.
TEST_F(ClientCertificates, ACertificateFromAnOutsideCaAuthenticatesTheContainersKey) {
    NEED_GOST_PEER(folder_);
    ASSERT_TRUE(CcOpenssl(
        folder_, {"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:1.2.643.7.1.2.1.1.1", "-nodes",
                  "-keyout", "road-ca.key", "-out", "road-ca.pem", "-days", "30", "-subj", "/CN=Road CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}));
    std::ofstream(folder_ + "/road-ca.cnf")
        << "[ca]\ndefault_ca = road\n[road]\ndatabase = road-index.txt\nnew_certs_dir = .\nserial = road-serial\n"
        << "default_md = md_gost12_256\ndefault_days = 30\npolicy = road_policy\nunique_subject = no\n"
        << "x509_extensions = road_client\n[road_policy]\ncommonName = supplied\n"
        << "[road_client]\nkeyUsage = critical,digitalSignature,keyAgreement\nextendedKeyUsage = clientAuth\n";
    std::ofstream(folder_ + "/road-index.txt");
    std::ofstream(folder_ + "/road-serial") << "1000\n";
    ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    const CcBytes setA = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};  // 1.2.643.7.1.2.1.1.1
    const CcBytes set2001A = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};  // 1.2.643.2.2.35.1
    const CcBytes digest = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};  // 1.2.643.7.1.1.2.2
    const CcBytes cipher = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};  // 1.2.643.7.1.2.5.1.1
    const auto sequence = [](std::initializer_list<CcBytes> parts) {
        CcBytes body;
        for (const CcBytes &part : parts) body.insert(body.end(), part.begin(), part.end());
        body.insert(body.begin(), {0x30, static_cast<BYTE>(body.size())});
        return body;
    };
    const struct {
        const char *name;
        const char *curveSet;
        bool resigned;  // a certificate of ours re-signed by `openssl x509 -CA` instead of a request to `openssl ca`
        CcBytes parameters;  // as the issued certificate has them
    } rows[] = {
        {"road-no-digest", "1.2.643.7.1.2.1.1.1", false, sequence({setA})},
        {"road-digest", "1.2.643.2.2.35.1", false, sequence({set2001A, digest})},
        {"road-cipher", "1.2.643.2.2.35.1", true, sequence({set2001A, cipher})},
    };
    int serial = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string stem = row.name;
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(
            CryptAcquireContextA(&provider, stem.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_TRUE(CryptSetProvParam(provider, PP_DH_OID, reinterpret_cast<const BYTE *>(row.curveSet), 0))
            << std::hex << GetLastError();
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
        CryptDestroyKey(key);
        DWORD size = 0;
        ASSERT_TRUE(CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, kCcEncoding, nullptr, &size));
        CcBytes exportedBlock(size);
        auto *exported = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(exportedBlock.data());
        ASSERT_TRUE(CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, kCcEncoding, exported, &size));
        CcBytes subject = CcCommonName(stem);
        if (!row.resigned) {
            CERT_REQUEST_INFO request{};
            request.dwVersion = CERT_REQUEST_V1;
            request.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
            request.SubjectPublicKeyInfo = *exported;
            const CcBytes der = CcSignedWithContainer(provider, X509_CERT_REQUEST_TO_BE_SIGNED, &request);
            ASSERT_FALSE(der.empty()) << std::hex << GetLastError();
            CcWrite(folder_ + "/" + stem + ".req.der", der);
            ASSERT_TRUE(CcOpenssl(folder_, {"req", "-inform", "DER", "-in", stem + ".req.der", "-out", stem + ".req"}));
            ASSERT_TRUE(CcOpenssl(folder_, {"ca", "-batch", "-notext", "-config", "road-ca.cnf", "-cert", "road-ca.pem",
                                            "-keyfile", "road-ca.key", "-in", stem + ".req", "-out", stem + ".pem"}));
        } else {
            CERT_PUBLIC_KEY_INFO given = *exported;
            given.Algorithm.Parameters = {static_cast<DWORD>(row.parameters.size()),
                                          const_cast<BYTE *>(row.parameters.data())};
            BYTE number[] = {0x21};
            CERT_INFO info{};
            info.dwVersion = CERT_V3;
            info.SerialNumber = {sizeof number, number};
            info.SignatureAlgorithm = {const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
            info.Issuer = info.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
            GetSystemTimeAsFileTime(&info.NotBefore);
            info.NotAfter = info.NotBefore;
            info.NotAfter.dwHighDateTime += 0x100;  // some months on
            info.SubjectPublicKeyInfo = given;
            const CcBytes der = CcSignedWithContainer(provider, X509_CERT_TO_BE_SIGNED, &info);
            ASSERT_FALSE(der.empty()) << std::hex << GetLastError();
            CcWrite(folder_ + "/" + stem + ".self.der", der);
            ASSERT_TRUE(CcOpenssl(folder_, {"x509", "-inform", "DER", "-in", stem + ".self.der", "-CA", "road-ca.pem",
                                            "-CAkey", "road-ca.key", "-set_serial", "2000", "-days", "30", "-extfile",
                                            "road-ca.cnf", "-extensions", "road_client", "-out", stem + ".pem"}));
        }
        ASSERT_TRUE(CcOpenssl(folder_, {"x509", "-in", stem + ".pem", "-outform", "DER", "-out", stem + ".der"}));
        const CcBytes issued = CcRead(folder_ + "/" + stem + ".der");
        ASSERT_FALSE(issued.empty());
        PCCERT_CONTEXT made =
            CertCreateCertificateContext(kCcEncoding, issued.data(), static_cast<DWORD>(issued.size()));
        ASSERT_NE(made, nullptr);
        const CRYPT_OBJID_BLOB &written = made->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
        EXPECT_EQ(CcBytes(written.pbData, written.pbData + written.cbData), row.parameters);
        CertFreeCertificateContext(made);

        // Bound to its container in the user's "MY", and found to match the container's key.
        ASSERT_TRUE(KvCryptInstallCertificate(provider, AT_KEYEXCHANGE, issued.data(),
                                              static_cast<DWORD>(issued.size()), L"My", CERT_SYSTEM_STORE_CURRENT_USER,
                                              FALSE, nullptr))
            << std::hex << GetLastError();
        BYTE thumbprint[20];
        DWORD thumbprintSize = sizeof thumbprint;
        ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, issued.data(), static_cast<DWORD>(issued.size()), thumbprint,
                                         &thumbprintSize));
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
        ASSERT_NE(my, nullptr);
        CRYPT_HASH_BLOB hash{sizeof thumbprint, thumbprint};
        PCCERT_CONTEXT certificate =
            CertFindCertificateInStore(my, kCcEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
        CertCloseStore(my, 0);
        ASSERT_NE(certificate, nullptr);
        HCRYPTPROV keyProvider = 0;
        DWORD keySpec = 0;
        BOOL callerFrees = FALSE;
        EXPECT_TRUE(CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                      &keyProvider, &keySpec, &callerFrees))
            << std::hex << GetLastError();
        if (keyProvider != 0 && callerFrees) CryptReleaseContext(keyProvider, 0);

        for (const char *cipherSuite : {"LEGACY-GOST2012-GOST8912-GOST8912", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"}) {
            SCOPED_TRACE(cipherSuite);
            tls_peer::Server server(folder_, {"-cert", "server.pem", "-key", "server.key", "-cipher",
                                              std::string(cipherSuite) + ":@SECLEVEL=0", "-no_tls1_3", "-Verify", "1",
                                              "-CAfile", "road-ca.pem"});
            ASSERT_NE(server.port(), 0) << server.output();
            TlsDriver driver(SP_PROT_TLS1_2_CLIENT, {certificate});
            ASSERT_EQ(driver.acquired(), SEC_E_OK);
            ASSERT_TRUE(driver.connect(server.port()));
            ssp_testing::TraceCapture trace;
            ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK)
                << server.output() << ::testing::PrintToString(trace.lines());
            const std::string line = "road line " + std::to_string(serial++) + "\n";
            ASSERT_EQ(driver.send(CcBytes(line.begin(), line.end())), SEC_E_OK);
            const std::string printed = CcPrintedUntil(server, line);
            EXPECT_NE(printed.find(line), std::string::npos) << printed;
            EXPECT_NE(printed.find("Client certificate"), std::string::npos) << printed;
            EXPECT_NE(printed.find("CN = " + stem), std::string::npos) << printed;
            EXPECT_EQ(printed.find("verify error"), std::string::npos) << printed;
        }
        CertFreeCertificateContext(certificate);
        CryptReleaseContext(provider, 0);
    }
}

// Credential data with three certificates makes three chained client records; the handle names the first and the
// expiry is its NotAfter.
TEST_F(ClientCertificates, SeveralCertificatesMakeChainedRecords) {
    CC_NEED_CA();
    CcIdentity first("chain-1", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    CcIdentity second("chain-2", PROV_GOST_2012_512, kCcClientExtensions, ca_.get());
    CcIdentity third("chain-3", PROV_GOST_2012_256, kCcClientExtensions, ca_.get());
    PCCERT_CONTEXT certificates[] = {first.certificate(), second.certificate(), third.certificate()};
    for (PCCERT_CONTEXT certificate : certificates) ASSERT_NE(certificate, nullptr);
    SCHANNEL_CRED data{};
    data.dwVersion = 4;
    data.cCreds = 3;
    data.paCred = certificates;
    CredHandle handle{};
    TimeStamp expiry{};
    ASSERT_EQ(Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, &data, nullptr,
                                                 nullptr, &handle, &expiry),
              SEC_E_OK);
    const auto *head = reinterpret_cast<const zt::ssp::KvSSPCredentials *>(handle.dwUpper);
    std::vector<PCERT_INFO> chained;
    for (const zt::ssp::KvSSPCredentials *record = head; record != nullptr; record = record->chainNext) {
        EXPECT_EQ(record->chainHead, head);
        chained.push_back(record->certificate->pCertInfo);
    }
    ASSERT_EQ(chained.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(CertCompareCertificate(kCcEncoding, chained[i], certificates[i]->pCertInfo));
    const FILETIME &notAfter = first.certificate()->pCertInfo->NotAfter;
    EXPECT_EQ(static_cast<uint64_t>(static_cast<DWORD>(expiry.HighPart)) << 32 | expiry.LowPart,
              static_cast<uint64_t>(notAfter.dwHighDateTime) << 32 | notAfter.dwLowDateTime);
    Table()->FreeCredentialsHandle(&handle);
}

}  // namespace

namespace {

// Which certificates a CertificateRequest's types and signature pairs admit, and the algorithms of a certificate's
// CertificateVerify.
TEST(ClientCertificateChoice, TypesPairsAndAlgorithmsOfACertificate) {
    const auto load = [](const std::string &name) {
        const CcBytes der = chain_testing::Fixture(name);
        return CertCreateCertificateContext(kCcEncoding, der.data(), static_cast<DWORD>(der.size()));
    };
    PCCERT_CONTEXT gost2001 = load("../gost-certs/gost2001-A-cert.der");
    PCCERT_CONTEXT gost256 = load("policy/tls-gost256-ee.der");
    PCCERT_CONTEXT gost512 = load("../gost-certs/gost2012-512-A-cert.der");
    PCCERT_CONTEXT rsa = load("policy/tls-rsa-ee.der");
    ASSERT_TRUE(gost2001 != nullptr && gost256 != nullptr && gost512 != nullptr && rsa != nullptr);
    using zt::ssp::kSigpairGost2001;
    using zt::ssp::kSigpairGost2012_256;
    using zt::ssp::kSigpairGost2012_512;
    using zt::ssp::kSigpairRsa;
    const struct {
        const char *name;
        PCCERT_CONTEXT certificate;
        CcBytes types;
        bool fits;
        BYTE pairs;
        bool strict;
        bool paired;
    } rows[] = {
        {"2001 by type 22", gost2001, {22}, true, kSigpairGost2001, false, true},
        {"2001 by type 21", gost2001, {0xEE, 21}, true, kSigpairGost2012_256, false, false},
        {"2001 not by 0xEE", gost2001, {0xEE, 0xEF, 67, 68}, false, kSigpairGost2001, true, true},
        {"256 by 0xEE", gost256, {1, 0xEE}, true, kSigpairGost2012_256, true, true},
        {"256 by 67", gost256, {67}, true, kSigpairGost2012_256 | kSigpairGost2012_512, false, true},
        {"256 not by 68", gost256, {22, 68, 0xEF}, false, kSigpairGost2012_512, false, false},
        {"512 by 68", gost512, {68}, true, kSigpairGost2012_512, false, true},
        {"512 by 0xEF", gost512, {0xEF}, true, kSigpairGost2001, false, false},
        {"rsa by 1", rsa, {1}, true, kSigpairRsa, true, true},
        {"rsa not by gost types", rsa, {0xEE, 0xEF, 22}, false, kSigpairGost2012_256, false, false},
        {"no types", gost256, {}, false, 0, false, false},
        {"no certificate", nullptr, {}, true, 0, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(zt::ssp::check_cert_matches_types(row.certificate, row.types.data(),
                                                     static_cast<DWORD>(row.types.size())) != FALSE,
                  row.fits);
        EXPECT_EQ(zt::ssp::check_cert_has_enabled_sigpairs(row.certificate, row.pairs, row.strict) != FALSE,
                  row.paired);
    }

    const struct {
        const char *oid;
        DWORD protocol;
        bool known;
        ALG_ID signature, hash;
        DWORD length;
    } algorithms[] = {
        {"1.2.643.2.2.19", SP_PROT_TLS1_0_CLIENT, true, CALG_GR3410EL, CALG_GR3411, 64},
        {"1.2.643.7.1.1.1.1", SP_PROT_TLS1_2_CLIENT, true, CALG_GR3410EL_12_256, CALG_GR3411_2012_256, 64},
        {"1.2.643.7.1.1.1.2", SP_PROT_TLS1_2_CLIENT, true, CALG_GR3410EL_12_512, CALG_GR3411_2012_512, 128},
        {"1.2.840.113549.1.1.1", SP_PROT_TLS1_2_CLIENT, true, CALG_RSA_KEYX, CALG_SHA1, 2048},
        {"1.2.840.113549.1.1.1", SP_PROT_TLS1_0_CLIENT, true, CALG_RSA_KEYX, CALG_SSL3_SHAMD5, 2048},
        // A signature OID names the signature but no hash.
        {"1.2.643.7.1.1.3.2", SP_PROT_TLS1_2_CLIENT, true, CALG_GR3410EL_12_256, 0, 64},
        {"1.2.840.10045.2.1", SP_PROT_TLS1_2_CLIENT, false, 0, 0, 0},
    };
    for (const auto &row : algorithms) {
        SCOPED_TRACE(row.oid);
        ALG_ID signature = 0, hash = 0;
        DWORD length = 0;
        BOOL enabled = FALSE;
        ASSERT_EQ(zt::ssp::get_hash_and_sign_algs_from_cert(row.oid, kSigpairGost2012_512, row.protocol, &signature,
                                                            &hash, &length, &enabled) != FALSE,
                  row.known);
        if (!row.known) continue;
        EXPECT_EQ(signature, row.signature);
        EXPECT_EQ(hash, row.hash);
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(enabled != FALSE, signature == CALG_GR3410EL_12_512);
    }
    for (PCCERT_CONTEXT certificate : {gost2001, gost256, gost512, rsa}) CertFreeCertificateContext(certificate);
}

}  // namespace
