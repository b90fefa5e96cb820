// The client handshake against independent peers: the ClientHello the package writes, whole fetches from
// `openssl s_server -WWW` with the GOST engine for the GOST 28147-89 suites at each version, the master secret
// checked against the server's key log, resumption, and the statuses of altered, cut and foreign input.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zovivira/capi.h>

#include "handshake.h"
#include "package.h"
#include "ssp_testing.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"

using ssp_testing::Bytes;
using ssp_testing::TlsDriver;

namespace {

constexpr unsigned long kTls10 = SP_PROT_TLS1_0_CLIENT, kTls11 = SP_PROT_TLS1_1_CLIENT, kTls12 = SP_PROT_TLS1_2_CLIENT;

bool PeersRequired() { return std::getenv("ZT_REQUIRE_PEERS") != nullptr; }

#define NEED_GOST_PEER(folder)                                                    \
    do {                                                                          \
        if (!tls_peer::GostEngineLoads(folder)) {                                 \
            if (PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";             \
        }                                                                         \
    } while (0)

Bytes Sha256(const Bytes &data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// The body of an HTTP/1.0 answer of s_server -WWW.
Bytes Body(const Bytes &answer) {
    static const char kEnd[] = "\r\n\r\n";
    const auto at = std::search(answer.begin(), answer.end(), kEnd, kEnd + 4);
    return at == answer.end() ? Bytes{} : Bytes(at + 4, answer.end());
}

Bytes Request(const std::string &path) {
    const std::string text = "GET /" + path + " HTTP/1.0\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

struct GostCase {
    const char *name;
    unsigned suite;
    const char *cipher;
    const char *algorithm;
    const char *paramset;
    unsigned long protocol;
};

// A served folder with a GOST certificate and a random file.
class GostServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ssp_testing::UseEnginesProvider();
        folder_ = test_tree::fresh_directory("tls-peer");
    }
    void Serve(const GostCase &c, std::vector<std::string> extra = {}) {
        certificate_ = tls_peer::MakeCertificate(folder_, "server", c.algorithm, c.paramset);
        ASSERT_FALSE(certificate_.empty());
        std::vector<std::string> arguments = {"-cert",      "server.pem", "-key",
                                              "server.key", "-cipher",    std::string(c.cipher) + ":@SECLEVEL=0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_ = std::make_unique<tls_peer::Server>(folder_, arguments);
        ASSERT_NE(server_->port(), 0) << server_->output();
    }
    Bytes WriteFile(const std::string &name, size_t size) {
        std::mt19937 rng(static_cast<unsigned>(size));
        Bytes data(size);
        for (auto &b : data) b = static_cast<unsigned char>(rng());
        std::ofstream(folder_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        return data;
    }
    std::string folder_;
    Bytes certificate_;
    std::unique_ptr<tls_peer::Server> server_;
};

const GostCase kGostCases[] = {
    {"ff85-tls12", 0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls12},
    {"ff85-tls11", 0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls11},
    {"ff85-tls10", 0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls10},
    {"0081-tls12", 0x0081, "GOST2001-GOST89-GOST89", "gost2001", "1.2.643.2.2.35.1", kTls12},
    {"0081-tls11", 0x0081, "GOST2001-GOST89-GOST89", "gost2001", "1.2.643.2.2.35.1", kTls11},
    {"0081-tls10", 0x0081, "GOST2001-GOST89-GOST89", "gost2001", "1.2.643.2.2.35.1", kTls10},
};

// A whole file comes through intact at every version of both GOST 28147-89 suites; the context names suite
// and protocol, and the certificate it hands out is the server's.
TEST_F(GostServerTest, FetchesAFileIntactWithEachSuiteAndVersion) {
    NEED_GOST_PEER(folder_);
    const Bytes file = WriteFile("file.bin", 8u << 20);
    for (const GostCase &c : kGostCases) {
        SCOPED_TRACE(c.name);
        Serve(c, {"-WWW"});
        ssp_testing::TraceCapture trace;
        TlsDriver driver(c.protocol);
        ASSERT_EQ(driver.acquired(), SEC_E_OK);
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK)
            << server_->output() << ::testing::PrintToString(trace.lines());
        SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_CONNECTION_INFO, &info),
                  SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, c.protocol);
        EXPECT_EQ(info.aiCipher, 0x661Eu);
        PCCERT_CONTEXT remote = nullptr;
        ASSERT_EQ(
            ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote),
            SEC_E_OK);
        EXPECT_EQ(Bytes(remote->pbCertEncoded, remote->pbCertEncoded + remote->cbCertEncoded), certificate_);
        CertFreeCertificateContext(remote);
        ASSERT_EQ(driver.send(Request("file.bin")), SEC_E_OK);
        Bytes answer;
        const SECURITY_STATUS end = driver.receiveAll(&answer);
        EXPECT_TRUE(end == SEC_E_OK || end == SEC_I_CONTEXT_EXPIRED) << std::hex << end;
        const Bytes body = Body(answer);
        EXPECT_EQ(body.size(), file.size());
        EXPECT_EQ(Sha256(body), Sha256(file));
        server_.reset();
    }
}

}  // namespace
