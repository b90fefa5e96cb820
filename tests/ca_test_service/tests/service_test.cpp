// The CA test service's own checks: a request made by `openssl req` with the GOST engine passes them and what
// the service issues is accepted by `openssl verify`; a request with a broken signature, fields out of order or
// a bad escape is refused and journaled with the check that refused it; the CA 2.0 pages take only the tokens the
// service issued.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "ca_service.h"

namespace ca_testing {
namespace {

// One request on a new connection (extra header lines each ending in CR LF); the whole reply.
std::string Exchange(uint16_t port, const std::string &method, const std::string &path, const std::string &headers,
                     const std::string &body) {
    const std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string reply;
    char chunk[65536];
    for (ssize_t got; (got = recv(s, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(got));
    close(s);
    return reply;
}

// Posts the form to the standard CA's page.
std::string Post(uint16_t port, const std::string &form) {
    return Exchange(port, "POST", "/certsrv/certfnsh.asp", "Content-Type: application/x-www-form-urlencoded\r\n", form);
}

std::string ReadAll(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A folder for the openssl commands, which run with the GOST engine's configuration.
class OpenSsl {
public:
    OpenSsl() {
        char pattern[] = "/tmp/ca-service-test-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~OpenSsl() { std::system(("rm -rf " + dir_).c_str()); }
    bool Run(const std::string &arguments) const {
        const std::string command = "cd " + dir_ + " && OPENSSL_CONF=" ZT_CA_SERVICE_OPENSSL_CONF " openssl " +
                                    arguments + " >" + dir_ + "/output 2>&1";
        const bool ok = std::system(command.c_str()) == 0;
        if (!ok) ADD_FAILURE() << arguments << ": " << ReadAll(dir_ + "/output");
        return ok;
    }
    std::string Read(const std::string &name) const { return ReadAll(dir_ + "/" + name); }
    void Write(const std::string &name, const std::string &bytes) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }

private:
    std::string dir_;
};

// The request's Base64 (no line ends) as the standard CA's form carries it: "%XX" a byte.
std::string Escaped(const std::string &text) {
    std::string out;
    char escape[4];
    for (unsigned char c : text) {
        std::snprintf(escape, sizeof escape, "%%%X", c);
        out += escape;
    }
    return out;
}

std::string Form(const std::string &request) {
    return "CertRequest=" + request + "&Mode=newreq&TargetStoreFlags=0&SaveCert=no&FriendlyType=CryptKv%3A" +
           std::string(20, 'K');
}

std::string Base64Lines(const std::string &pem) {
    std::string text;
    for (size_t at = pem.find('\n') + 1; at < pem.size() && pem.compare(at, 5, "-----") != 0;) {
        const size_t end = pem.find('\n', at);
        text += pem.substr(at, end - at);
        at = end + 1;
    }
    return text;
}

class CaTestService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new CaService();
        peer_ = new OpenSsl();
        ASSERT_TRUE(
            peer_->Run("req -new -newkey gost2012_256 -pkeyopt paramset:1.2.643.2.2.35.1 -nodes -keyout "
                       "key.pem -subj /CN=ca-service-test -addext keyUsage=digitalSignature -out req.pem"));
        request_ = Base64Lines(peer_->Read("req.pem"));
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete service_;
    }
    void SetUp() override { service_->reset(); }

    static inline CaService *service_ = nullptr;
    static inline OpenSsl *peer_ = nullptr;
    static inline std::string request_;
};

TEST_F(CaTestService, IssuesForAnOpenSslRequestWhatOpenSslVerifies) {
    const Json::Value ca = service_->ca();
    peer_->Write("root.der", CaService::Unbase64(ca["root"].asString()));
    peer_->Write("issuer.der", CaService::Unbase64(ca["issuer"].asString()));
    ASSERT_TRUE(peer_->Run("x509 -inform DER -in root.der -out root.pem"));
    ASSERT_TRUE(peer_->Run("x509 -inform DER -in issuer.der -out issuer.pem"));
    ASSERT_TRUE(peer_->Run("req -in req.pem -noout -pubkey"));
    const std::string requestKey = peer_->Read("output");
    struct Options {
        bool highSerial;
        bool copyKey;
    };
    for (const Options options : {Options{false, false}, Options{true, false}, Options{false, true}}) {
        const bool highSerial = options.highSerial;
        service_->reset();
        Json::Value outcomes;
        outcomes["command"] = "outcomes";
        outcomes["outcomes"].append("issue");
        outcomes["highSerial"] = highSerial;
        outcomes["copyKey"] = options.copyKey;
        service_->command(outcomes);
        const std::string reply = Post(service_->port(), Form(Escaped(request_)));
        EXPECT_NE(reply.find("sPKCS7=\"\""), std::string::npos);
        const Json::Value journal = service_->journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["verdict"].asString(), "accepted");
        for (const Json::Value &check : journal[0]["checks"]) EXPECT_TRUE(check["ok"].asBool()) << check["check"];
        const Json::Value issued = service_->issued();
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_EQ(highSerial, std::string("89ABCDEF").find(issued[0]["serial"].asString()[0]) != std::string::npos);

        peer_->Write("issued.der", CaService::Unbase64(issued[0]["certificate"].asString()));
        ASSERT_TRUE(peer_->Run("x509 -inform DER -in issued.der -out issued.pem"));
        EXPECT_TRUE(peer_->Run("verify -CAfile root.pem -untrusted issuer.pem issued.pem"));
        // The subject, the requested key usage and the request's key.
        EXPECT_TRUE(peer_->Run("x509 -in issued.pem -noout -subject -ext keyUsage -pubkey"));
        const std::string shown = peer_->Read("output");
        EXPECT_NE(shown.find("ca-service-test"), std::string::npos);
        EXPECT_NE(shown.find("Digital Signature"), std::string::npos);
        EXPECT_NE(shown.find(requestKey), std::string::npos);
    }
    // Both CRLs are signed by the issuing CA.
    for (const char *crl : {"baseCrl", "deltaCrl"}) {
        peer_->Write("crl.der", CaService::Unbase64(ca[crl].asString()));
        EXPECT_TRUE(peer_->Run("crl -inform DER -in crl.der -CAfile issuer.pem -noout")) << crl;
    }
}

// A TLS listener that asks for a client certificate of the service's own issue journals its SHA-1, and lets no
// client without one reach a page.
TEST_F(CaTestService, TlsListenerAsksForAClientCertificateAndJournalsIt) {
    Post(service_->port(), Form(Escaped(request_)));
    const Json::Value ca = service_->ca();
    peer_->Write("root.der", CaService::Unbase64(ca["root"].asString()));
    peer_->Write("client.der", CaService::Unbase64(service_->issued()[0]["certificate"].asString()));
    ASSERT_TRUE(peer_->Run("x509 -inform DER -in root.der -out root.pem"));
    ASSERT_TRUE(peer_->Run("x509 -inform DER -in client.der -noout -fingerprint -sha1"));
    const std::string fingerprint = peer_->Read("output");
    ASSERT_TRUE(peer_->Run("x509 -inform DER -in client.der -out client.pem"));
    Json::Value listen;
    listen["command"] = "tls";
    listen["clientCertificate"] = true;
    const std::string port = std::to_string(service_->command(listen)["port"].asUInt());
    peer_->Write("get.txt", "GET /certsrv/certnew.cer?ReqID=CACert&enc=b64 HTTP/1.0\r\n\r\n");
    const std::string client = "s_client -connect 127.0.0.1:" + port +
                               " -tls1_2 -cipher GOST2012-MAGMA-MAGMAOMAC:@SECLEVEL=0 -CAfile root.pem -quiet";
    service_->reset();
    EXPECT_TRUE(peer_->Run(client + " -cert client.pem -key key.pem <get.txt"));
    EXPECT_NE(peer_->Read("output").find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    const Json::Value journal = service_->journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["tls"].asString(), "0xC101");
    std::string sha1 = journal[0]["clientSha1"].asString();
    for (size_t i = 2; i < sha1.size(); i += 3) sha1.insert(i, ":");
    EXPECT_NE(fingerprint.find(sha1), std::string::npos) << fingerprint << " " << sha1;

    // Without a certificate the handshake fails and nothing reaches a page.
    std::system(("cd /tmp && OPENSSL_CONF=" ZT_CA_SERVICE_OPENSSL_CONF " openssl " + client +
                 " -CAfile /dev/null </dev/null >/dev/null 2>&1")
                    .c_str());
    EXPECT_EQ(service_->journal().size(), 1u);
}

TEST_F(CaTestService, RefusesABrokenSignatureFieldsOutOfOrderAndBadEscapesAndJournalsTheCheck) {
    std::string broken = CaService::Unbase64(request_);
    broken[broken.size() - 5] ^= 0x01;  // inside the signature value
    peer_->Write("broken.der", broken);
    ASSERT_TRUE(peer_->Run("base64 -A -in broken.der -out broken.b64"));
    std::string brokenText = peer_->Read("broken.b64");
    while (!brokenText.empty() && (brokenText.back() == '\n' || brokenText.back() == '\r')) brokenText.pop_back();
    const std::string good = Escaped(request_);
    struct Case {
        const char *name;
        std::string form;
        const char *check;
    };
    const Case cases[] = {
        {"broken signature", Form(Escaped(brokenText)), "request signature"},
        {"fields out of order",
         "Mode=newreq&CertRequest=" + good + "&TargetStoreFlags=0&SaveCert=no&FriendlyType=CryptKv%3A" +
             std::string(20, 'A'),
         "fields in order"},
        {"lower-case escape", Form("%4d" + good.substr(3)), "percent escapes"},
        {"unescaped letter", Form("M" + good.substr(3)), "percent escapes"},
        {"escaped line end", Form(good + "%D%A"), "percent escapes"},
        {"friendly type with Z",
         "CertRequest=" + good +
             "&Mode=newreq&TargetStoreFlags=0&SaveCert=no&FriendlyType="
             "CryptKv%3A" +
             std::string(20, 'Z'),
         "friendly type"},
    };
    for (const Case &c : cases) {
        service_->reset();
        const std::string reply = Post(service_->port(), c.form);
        EXPECT_NE(reply.find("locReqFailed"), std::string::npos) << c.name;
        const Json::Value journal = service_->journal();
        ASSERT_EQ(journal.size(), 1u) << c.name;
        EXPECT_EQ(journal[0]["verdict"].asString(), c.check) << c.name;
        EXPECT_EQ(service_->issued().size(), 0u) << c.name;
    }
}

// The CA 2.0 pages: "/2/api/" only with a client certificate, the others only with the Basic credentials of a
// token the service issued, which a registration answers with; a request naming no template is refused.
TEST_F(CaTestService, Ca20PagesTakeOnlyTheirIssuedTokensAndRequestsNamingATemplate) {
    Json::Value personality;
    personality["command"] = "personality";
    personality["name"] = "KvCA20";
    personality["base"] = "/ui";
    ASSERT_TRUE(service_->command(personality)["ok"].asBool());
    const uint16_t port = service_->port();
    const std::string registered =
        Exchange(port, "POST", "/api/ui/regrequest", "Content-Type: application/json\r\n", "{\"OidArray\":[]}\n");
    ASSERT_NE(registered.find("\"Token\":\"t-1\""), std::string::npos) << registered;
    ASSERT_NE(registered.find("\"Password\":\"p:w 7919\""), std::string::npos) << registered;
    const std::string issued = "Authorization: Basic dC0xOnA6dyA3OTE5\r\n";  // "t-1:p:w 7919"
    EXPECT_NE(Exchange(port, "GET", "/ui/api/regrequest", issued, "").find("{\"RegRequest\":{\"Status\":\"Q\"}}"),
              std::string::npos);

    const std::string der = CaService::Unbase64(request_);
    struct Case {
        const char *method, *path, *headers;
        std::string body;
        const char *verdict;
    };
    const Case cases[] = {
        {"GET", "/ui/2/api/certtemplate", "", "", "client certificate"},
        {"GET", "/ui/api/certtemplate", "", "", "basic credentials"},
        {"GET", "/ui/api/certtemplate", "Authorization: Basic dC0xOnA6dyA3OTE4\r\n", "", "token issued here"},
        {"GET", "/ui/api/certtemplate", issued.c_str(), "", "accepted"},
        {"GET", "/other/api/certtemplate", issued.c_str(), "", "base path"},
        {"POST", "/ui/api/certrequest", issued.c_str(), der, "template extension"},
        {"POST", "/ui/api/certrequest", issued.c_str(), der.substr(0, der.size() - 1), "request signature"},
    };
    for (const Case &c : cases) Exchange(port, c.method, c.path, c.headers, c.body);
    const Json::Value journal = service_->journal();
    ASSERT_EQ(journal.size(), 2u + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(journal[Json::ArrayIndex(i + 2)]["verdict"].asString(), cases[i].verdict) << cases[i].path;
}

}  // namespace
}  // namespace ca_testing
