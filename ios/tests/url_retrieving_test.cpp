// The retrieval bridge against the Vessa test service: what goes on the wire (read from the service's
// journal) and what the result carries for each kind of reply and failure, over http and over https.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bridge/libvessa.h"
#include "bridge/url_retrieving.h"
#include "engine_tls.h"
#include "fresh_process.h"
#include "vessa_service.h"

namespace {

using vessa_testing::VessaService;
using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }
std::string TextOf(const std::optional<Bytes> &bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nil>");
}

Json::Value Parse(const char *json) {
    Json::Value value;
    std::istringstream text(json);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &value, nullptr)) << json;
    return value;
}

// Only the test service is reached: no proxy from the environment.
void NoProxy() {
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
}

class Retrieving : public testing::Test {
protected:
    static void SetUpTestSuite() {
        NoProxy();
        service_ = new VessaService();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { service_->reset(); }

    static VessaService *service_;
};

VessaService *Retrieving::service_ = nullptr;

TEST_F(Retrieving, EachReplyGivesItsStatusCodesAndBody) {
    struct Case {
        const char *name;
        std::vector<const char *> script;  // JSON replies, in order
        uint64_t timeout;
        uint64_t httpCode;
        uint32_t errorCode;  // connectionErrorCode is the same unless noted
        uint32_t connectionErrorCode;
        std::string body;
        int statusLines;  // in the header text
    };
    const uint64_t kTenMegabytes = 10'000'000;
    const uint64_t kBeyondCap = (uint64_t{64} << 20) + 1;
    const Case cases[] = {
        {"200", {R"({"body": "hello"})"}, 0, 200, 0, 0, "hello", 1},
        {"404 with an error body",
         {R"({"status": 404, "body": "{\"error\": \"x\"}"})"},
         0,
         404,
         404,
         404,
         "{\"error\": \"x\"}",
         1},
        {"301, 301, 200",
         {R"({"redirectTo": "/v1/r1"})", R"({"redirectTo": "/v1/r2"})", R"({"body": "last"})"},
         0,
         200,
         0,
         0,
         "last",
         3},
        {"10 MB body", {R"({"bodyLength": 10000000})"}, 0, 200, 0, 0, VessaService::generatedBody(kTenMegabytes), 1},
        {"body cut short: what came", {R"({"body": "abcdef", "shortBy": 2})"}, 0, 0, 12030, 12030, "abcd", 1},
        {"timeout 1 s, 3-s stall", {R"({"delayMs": 3000})"}, 1, 0, 12002, 12002, "", 0},
        {"timeout 2^32 + 1 s is 1 s, 3-s stall",
         {R"({"delayMs": 3000})"},
         (uint64_t{1} << 32) + 1,
         0,
         12002,
         12002,
         "",
         0},
        {"timeout 0, 2-s stall", {R"({"delayMs": 2000, "body": "late"})"}, 0, 200, 0, 0, "late", 1},
    };
    for (const Case &c : cases) {
        service_->reset();
        for (const char *reply : c.script) service_->script(Parse(reply));
        auto result = CSPURLRetriever::retrieve(service_->url("/v1/start"), {}, false, std::nullopt, c.timeout);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->httpCode, c.httpCode) << c.name;
        EXPECT_EQ(result->errorCode, c.errorCode) << c.name;
        EXPECT_EQ(result->connectionErrorCode, c.connectionErrorCode) << c.name;
        ASSERT_TRUE(result->data && result->header) << c.name;
        EXPECT_TRUE(TextOf(result->data) == c.body) << c.name << ": " << result->data->size() << " bytes";
        std::string header = TextOf(result->header);
        int lines = 0;
        for (size_t at = 0; (at = header.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, c.statusLines) << c.name << ": " << header;
    }

    // Past the bound nothing of the body is kept.
    service_->reset();
    Json::Value huge;
    huge["bodyLength"] = static_cast<Json::UInt64>(kBeyondCap);
    service_->script(huge);
    auto result = CSPURLRetriever::retrieve(service_->url("/v1/huge"), {}, false, std::nullopt, 0);
    EXPECT_EQ(result->errorCode, 12030u);
    EXPECT_EQ(result->connectionErrorCode, 12030u);
    EXPECT_TRUE(result->data && result->data->empty());
}

TEST_F(Retrieving, ElevenRedirectsFail) {
    for (int i = 0; i < 11; ++i) {
        Json::Value hop;
        hop["redirectTo"] = "/v1/hop" + std::to_string(i);
        service_->script(hop);
    }
    service_->script(Parse(R"({"body": "never"})"));
    auto result = CSPURLRetriever::retrieve(service_->url("/v1/start"), {}, false, std::nullopt, 0);
    EXPECT_EQ(result->httpCode, 0u);
    EXPECT_NE(result->errorCode, 0u);
    EXPECT_EQ(result->connectionErrorCode, result->errorCode);
    EXPECT_EQ(service_->journal().size(), 11u) << "the eleventh redirect is not followed";
}

TEST_F(Retrieving, SendsTheMethodBodyAndHeaderLinesAsAsked) {
    struct Case {
        const char *name;
        bool isPost;
        std::optional<Bytes> body;
        const char *method;
        std::optional<std::string> contentLength;  // absent: no such header
        std::string sent;
    };
    const Bytes binary = {'a', 0, '\r', '\n', 0xff};
    const Case cases[] = {
        {"GET with a body", false, BytesOf("ignored"), "GET", std::nullopt, ""},
        {"POST without a body", true, std::nullopt, "POST", "0", ""},
        {"POST with an empty body", true, Bytes(), "POST", "0", ""},
        {"POST with binary bytes", true, binary, "POST", "5", std::string(binary.begin(), binary.end())},
    };
    const std::vector<std::string> headers = {"X-Second: 2", "X-First: 1", "Authorization: HMAC abc", "X-Third:3"};
    for (const Case &c : cases) {
        service_->reset();
        auto result = CSPURLRetriever::retrieve(service_->url("/v1/echo"), headers, c.isPost, c.body, 30);
        EXPECT_EQ(result->httpCode, 200u) << c.name;
        EXPECT_EQ(TextOf(result->data), c.sent) << c.name;
        Json::Value journal = service_->journal();
        ASSERT_EQ(journal.size(), 1u) << c.name;
        const Json::Value &entry = journal[0];
        EXPECT_EQ(entry["method"].asString(), c.method) << c.name;
        EXPECT_EQ(VessaService::body(entry), c.sent) << c.name;
        std::optional<std::string> length;
        std::vector<std::string> ours;
        for (const Json::Value &line : entry["headers"]) {
            std::string text = line.asString();
            if (text.rfind("Content-Length: ", 0) == 0) length = text.substr(16);
            if (text.rfind("X-", 0) == 0 || text.rfind("Authorization", 0) == 0) ours.push_back(text);
            EXPECT_NE(text.rfind("Content-Type", 0), 0u) << c.name << ": no type but the caller's, " << text;
        }
        EXPECT_EQ(length, c.contentLength) << c.name;
        EXPECT_EQ(ours, headers) << c.name;
    }

    // The caller's own type goes out alone.
    service_->reset();
    CSPURLRetriever::retrieve(service_->url("/v1/echo"), {"content-type: application/json"}, true, BytesOf("{}"), 0);
    Json::Value journal = service_->journal();
    ASSERT_EQ(journal.size(), 1u);
    std::vector<std::string> types;
    for (const Json::Value &line : journal[0]["headers"]) {
        if (strncasecmp(line.asCString(), "Content-Type", 12) == 0) types.push_back(line.asString());
    }
    EXPECT_EQ(types, std::vector<std::string>{"content-type: application/json"});
}

TEST_F(Retrieving, RefusesUnsendableLinesBeforeConnecting) {
    struct Case {
        const char *name;
        std::string url;
        std::vector<std::string> headers;
        uint32_t code;
    };
    const Case cases[] = {
        {"header with CR LF", "/v1/echo", {"X-A: 1", "X-B: 2\r\nX-Injected: 3"}, 12153},
        {"header with NUL", "/v1/echo", {std::string("X-A: 1\0X", 8)}, 12153},
        {"header without colon", "/v1/echo", {"X-A 1"}, 12153},
        {"URL with CR LF", "/v1/echo\r\nX-Injected: 3", {}, 12005},
    };
    for (const Case &c : cases) {
        auto result = CSPURLRetriever::retrieve(service_->url(c.url), c.headers, true, BytesOf("x"), 0);
        EXPECT_EQ(result->httpCode, 0u) << c.name;
        EXPECT_EQ(result->errorCode, c.code) << c.name;
        EXPECT_EQ(result->connectionErrorCode, c.code) << c.name;
        EXPECT_TRUE(result->data && result->data->empty() && result->header) << c.name;
    }
    EXPECT_EQ(service_->journal().size(), 0u);
}

TEST(RetrievingWithoutServer, AClosedPortGivesEqualConnectionCodes) {
    NoProxy();
    // A port held bound but not listening while the request goes out: it is refused, and no other process can
    // take the port meanwhile as it could one released first.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&address), &length), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/echo";
    auto result = CSPURLRetriever::retrieve(url, {}, false, std::nullopt, 0);
    close(s);
    EXPECT_EQ(result->httpCode, 0u);
    EXPECT_EQ(result->errorCode, 12029u);
    EXPECT_EQ(result->connectionErrorCode, 12029u);
}

}  // namespace

// https through the engine's TLS package, against the service's TLS listeners: once its root is installed
// with the certificates manager, a GET and a POST arrive over each GOST suite and over 0x002F; without the
// root, with an expired certificate or under a name the certificate lacks, the call fails before any request
// reaches the service. In a process of its own, whose provider starts with the GR 34.12 suites switched on.
TEST_F(Retrieving, HttpsReachesOnlyATrustedServerOverEachSuite) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        CSPCertificatesManager::removeCertificates();
        struct Listener {
            const char *suite;
            const char *chain;
            std::string ciphers;
            uint16_t port = 0;
        };
        Listener listeners[] = {
            {"0xC100", "gost256", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:@SECLEVEL=0"},
            {"0xC101", "gost256", "GOST2012-MAGMA-MAGMAOMAC:@SECLEVEL=0"},
            {"0xFF85", "gost256", "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0"},
            {"0x002F", "rsa", VessaService::kRsaSuite},
        };
        for (Listener &listener : listeners)
            listener.port = service_->listenTls(listener.chain, "ee", listener.ciphers);
        const uint16_t expired = service_->listenTls("gost256", "ee-expired", VessaService::kGostSuites);
        auto url = [](const char *host, uint16_t port) {
            return "https://" + std::string(host) + ":" + std::to_string(port) + "/v1/echo";
        };
        // A failure before any request: no status, equal non-zero codes, nothing in the journal.
        auto refused = [&](const std::string &target, const std::string &why) {
            service_->reset();
            auto result = CSPURLRetriever::retrieve(target, {}, false, std::nullopt, 30);
            EXPECT_EQ(result->httpCode, 0u) << why;
            EXPECT_NE(result->errorCode, 0u) << why;
            EXPECT_EQ(result->connectionErrorCode, result->errorCode) << why;
            EXPECT_EQ(service_->journal().size(), 0u) << why;
        };
        for (const Listener &listener : listeners) refused(url("127.0.0.1", listener.port), "unknown root");

        for (const char *chain : {"gost256", "rsa"}) CSPCertificatesManager::addCertificate(VessaService::root(chain));
        for (const Listener &listener : listeners) {
            for (const bool isPost : {false, true}) {
                service_->reset();
                const std::string sent = isPost ? "posted" : "";
                auto result =
                    CSPURLRetriever::retrieve(url("127.0.0.1", listener.port), {}, isPost, BytesOf("posted"), 30);
                EXPECT_EQ(result->httpCode, 200u) << listener.suite << " " << result->errorCode;
                EXPECT_EQ(TextOf(result->data), sent) << listener.suite;
                const Json::Value journal = service_->journal();
                ASSERT_EQ(journal.size(), 1u) << listener.suite;
                EXPECT_EQ(journal[0]["method"].asString(), isPost ? "POST" : "GET") << listener.suite;
                EXPECT_EQ(journal[0]["tls"].asString(), listener.suite);
            }
        }
        refused(url("127.0.0.1", expired), "expired");
        refused(url("localhost", listeners[0].port), "another name");
        EXPECT_TRUE(CSPCertificatesManager::removeCertificates());
        refused(url("127.0.0.1", listeners[0].port), "root removed");
    });
}
