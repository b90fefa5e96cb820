// https through the HTTP retriever with the TLS back end registered: whole bodies from `openssl s_server`
// (GOST-only with the GOST engine, so that only the package can have run the TLS), redirects followed by the
// back end's driver, the failures and their codes, the proxy tunnel, the pump's loopback socket, the client
// certificate choice and the hooks' own answers.
#include "curl_backend.h"
#include "curl_pump.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <chain/retrieval.h>
#include <http/url_retriever.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "loopback_server.h"
#include "ssp_testing.h"
#include "test_tree.h"
#include "tls_peer.h"

namespace {

using Bytes = std::vector<unsigned char>;
using loopback_http::LoopbackServer;
using loopback_http::Reply;

// A listening TCP socket on a free loopback port, or -1.
int LoopbackListener(int backlog, int *port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

std::string Sha256(const void *data, size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char *>(data), size, digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

std::string BodyOf(const UrlRetriever &retriever) {
    return std::string(reinterpret_cast<const char *>(retriever.get_data()), retriever.get_data_len());
}

size_t OpenDescriptors() {
    size_t count = 0;
    DIR *folder = opendir("/proc/self/fd");
    while (dirent *entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
    return count;
}

struct SuiteCase {
    const char *name;
    const char *cipher;
    const char *algorithm;  // of the server's key
    const char *paramset;
    bool gost;
};

using ssp_testing::kRetrieverTlsFailure;
using ssp_testing::kRetrieverUntrustedServer;
constexpr DWORD kWin32ErrorBase = 0x80070000;

const SuiteCase kSuites[] = {
    {"ff85", "LEGACY-GOST2012-GOST8912-GOST8912", "gost2012_256", "1.2.643.7.1.2.1.1.1", true},
    {"0081", "GOST2001-GOST89-GOST89", "gost2001", "1.2.643.2.2.35.1", true},
    {"002f", "AES128-SHA", "rsa:2048", "", false},
    {"0035", "AES256-SHA", "rsa:2048", "", false},
    {"003c", "AES128-SHA256", "rsa:2048", "", false},
    {"003d", "AES256-SHA256", "rsa:2048", "", false},
    // The GR 34.12 suites, which the client offers while "enable_gr3412" is on (the test support sets it).
    {"c100", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "gost2012_256", "1.2.643.7.1.2.1.1.1", true},
    {"c101", "GOST2012-MAGMA-MAGMAOMAC", "gost2012_512", "1.2.643.7.1.2.1.2.1", true},
};

// A served folder, `openssl s_server` on one suite, and a retriever that trusts the server by hand.
class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ssp_testing::UseEnginesProvider();
        ASSERT_TRUE(zt::ssp::curl::RegisterCurlBackEnd());
        folder_ = test_tree::fresh_directory("https");
    }
    void Serve(const SuiteCase &c, std::vector<std::string> mode = {"-WWW"}) {
        server_.reset();
        ASSERT_FALSE(tls_peer::MakeCertificate(folder_, "server", c.algorithm, c.paramset, c.gost).empty());
        std::vector<std::string> arguments = {"-cert",      "server.pem", "-key",
                                              "server.key", "-cipher",    std::string(c.cipher) + ":@SECLEVEL=0",
                                              "-no_tls1_3"};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        server_ = std::make_unique<tls_peer::Server>(folder_, arguments, c.gost);
        ASSERT_NE(server_->port(), 0) << server_->output();
    }
    std::string Url(const std::string &path) const {
        return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    std::string WriteFile(const std::string &name, size_t size) {
        std::mt19937 rng(static_cast<unsigned>(size));
        std::string data(size, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        std::ofstream(folder_ + "/" + name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        return data;
    }
    void WriteText(const std::string &name, const std::string &text) {
        std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
    }
    static void Trusting(UrlRetriever &retriever) {
        retriever.set_verify_server(0);
        retriever.set_verify_host(0);
        retriever.set_timeout(kTransferLimitMs);
    }
    // The limit only ends a broken run; ThreadSanitizer slows the unoptimised ciphers of a 20 MiB body tenfold.
#ifdef __SANITIZE_THREAD__
    static constexpr unsigned kTransferLimitMs = 600000;
#else
    static constexpr unsigned kTransferLimitMs = 60000;
#endif

    std::string folder_;
    std::unique_ptr<tls_peer::Server> server_;
};

// Every suite the package runs brings a 20 MiB body, ended by the closing connection, through whole; with
// GOST-only servers nothing but the package could have spoken their TLS.
TEST_F(HttpsTest, WholeBodiesArriveOverEverySuite) {
    NEED_GOST_PEER(folder_);
    const std::string file = WriteFile("file.bin", 20u << 20);
    for (const SuiteCase &c : kSuites) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Serve(c));
        UrlRetriever retriever;
        Trusting(retriever);
        ASSERT_TRUE(retriever.retrieve_url(Url("/file.bin").c_str())) << retriever.get_error() << "\n"
                                                                      << server_->output();
        EXPECT_EQ(retriever.get_code(), 200);
        ASSERT_EQ(retriever.get_data_len(), file.size());
        EXPECT_EQ(Sha256(retriever.get_data(), retriever.get_data_len()), Sha256(file.data(), file.size()));
    }
}

// A server that asks for a client certificate without requiring one gets none, and the transfer goes on.
TEST_F(HttpsTest, AServerAskingForACertificateGetsNoneAndServes) {
    NEED_GOST_PEER(folder_);
    WriteText("doc.txt", "without a certificate");
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0], {"-WWW", "-verify", "1"}));
    UrlRetriever retriever;
    Trusting(retriever);
    ASSERT_TRUE(retriever.retrieve_url(Url("/doc.txt").c_str())) << retriever.get_error() << server_->output();
    EXPECT_EQ(BodyOf(retriever), "without a certificate");
}

// Response heads written into the served files: the 302's head stays in the header text, its body never
// reaches the body, and a relative Location resolves against the https URL, not the plain one libcurl sees.
TEST_F(HttpsTest, HttpsRedirectsAreFollowedAgainstTheHttpsUrl) {
    NEED_GOST_PEER(folder_);
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0], {"-HTTP"}));
    const std::string port = std::to_string(server_->port());
    WriteText("first", "HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1:" + port +
                           "/dir/second\r\nContent-Length: 13\r\n\r\nbody-of-302!\n");
    ASSERT_EQ(mkdir((folder_ + "/dir").c_str(), 0700), 0);
    WriteText("dir/second", "HTTP/1.0 301 Moved\r\nLocation: third\r\n\r\n");
    WriteText("dir/third", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\narrived");
    UrlRetriever retriever;
    Trusting(retriever);
    ASSERT_TRUE(retriever.retrieve_url(Url("/first").c_str())) << retriever.get_error();
    EXPECT_EQ(BodyOf(retriever), "arrived");
    EXPECT_EQ(retriever.get_code(), 200);
    const std::string header(retriever.get_header(), retriever.get_header_len());
    EXPECT_NE(header.find("HTTP/1.0 302 Found"), std::string::npos) << header;
    EXPECT_NE(header.find("HTTP/1.0 301 Moved"), std::string::npos) << header;
    EXPECT_LT(header.find("302 Found"), header.find("200 OK"));
}

// The driver's loop over plain http keeps libcurl's rules: the method after each status, ten redirects and no
// eleventh, a 3xx without Location as the end, and an http page redirecting to https reaches the package.
TEST_F(HttpsTest, TheRedirectLoopKeepsLibcurlsRules) {
    NEED_GOST_PEER(folder_);
    LoopbackServer plain;
    plain.Script("/final", Reply::Text(200, "arrived"));
    for (int status : {301, 302, 303, 307, 308}) {
        plain.Script("/post-" + std::to_string(status), Reply::Redirect(status, "/final"));
    }
    struct MethodCase {
        int status;
        const char *method;
    };
    for (const MethodCase &c : {MethodCase{301, "GET"}, MethodCase{302, "GET"}, MethodCase{303, "GET"},
                                MethodCase{307, "POST"}, MethodCase{308, "POST"}}) {
        SCOPED_TRACE(c.status);
        UrlRetriever retriever;
        retriever.set_postmessage("payload");
        ASSERT_TRUE(retriever.retrieve_url(plain.Url("/post-" + std::to_string(c.status)).c_str()));
        EXPECT_EQ(BodyOf(retriever), "arrived");
        const auto journal = plain.Journal();
        EXPECT_EQ(journal.back().method, c.method);
        EXPECT_EQ(journal.back().body, std::string(c.method) == "POST" ? "payload" : "");
    }

    plain.ScriptRedirectChain("/ten", 10, "/final");
    plain.ScriptRedirectChain("/eleven", 11, "/final");
    UrlRetriever ten;
    ASSERT_TRUE(ten.retrieve_url(plain.Url("/ten/0").c_str()));
    EXPECT_EQ(BodyOf(ten), "arrived");
    UrlRetriever eleven;
    EXPECT_FALSE(eleven.retrieve_url(plain.Url("/eleven/0").c_str()));
    EXPECT_EQ(eleven.get_error(), NTE_FAIL);

    plain.Script("/moved", Reply::Text(301, "moved, but where"));
    UrlRetriever moved;
    ASSERT_TRUE(moved.retrieve_url(plain.Url("/moved").c_str()));
    EXPECT_EQ(moved.get_code(), 301);
    EXPECT_EQ(BodyOf(moved), "moved, but where");

    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[1]));
    WriteText("doc.txt", "over the package");
    plain.Script("/to-https", Reply::Redirect(302, Url("/doc.txt")));
    plain.Script("/to-file", Reply::Redirect(302, "file:///etc/passwd"));
    UrlRetriever upgraded;
    Trusting(upgraded);
    ASSERT_TRUE(upgraded.retrieve_url(plain.Url("/to-https").c_str())) << upgraded.get_error();
    EXPECT_EQ(BodyOf(upgraded), "over the package");
    // An https redirect to the very host and port of a kept plain connection is no reason to use it in plaintext.
    plain.Script("/downgrade", Reply::Redirect(302, "https://127.0.0.1:" + std::to_string(plain.port()) + "/final"));
    const size_t before = plain.Journal().size();
    UrlRetriever downgrade;
    Trusting(downgrade);
    downgrade.set_timeout(2000);  // the plain server waits for the end of a request head in the hello
    EXPECT_FALSE(downgrade.retrieve_url(plain.Url("/downgrade").c_str()));
    EXPECT_EQ(plain.Journal().size(), before + 1) << "no request of the https hop in plaintext";
    UrlRetriever toFile;
    EXPECT_FALSE(toFile.retrieve_url(plain.Url("/to-file").c_str()));
    EXPECT_EQ(toFile.get_error(), 12006u);
}

// Each way a transfer fails gives its own code, and a mute server costs the time-out, not more.
TEST_F(HttpsTest, FailuresGiveTheirCodes) {
    // A server offering only a suite the package does not run.
    ASSERT_NO_FATAL_FAILURE(Serve({"chacha", "ECDHE-RSA-CHACHA20-POLY1305", "rsa:2048", "", false}));
    UrlRetriever foreign;
    Trusting(foreign);
    EXPECT_FALSE(foreign.retrieve_url(Url("/x").c_str()));
    EXPECT_EQ(foreign.get_error(), kRetrieverTlsFailure);

    // Verification on: the server's self-signed certificate is trusted by nobody. Retrieval by URL says so
    // too, as the HRESULT of that error.
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[2]));
    UrlRetriever verifying;
    verifying.set_timeout(60000);
    EXPECT_FALSE(verifying.retrieve_url(Url("/x").c_str()));
    EXPECT_EQ(verifying.get_error(), kRetrieverUntrustedServer);
    void *object = nullptr;
    EXPECT_FALSE(CryptRetrieveObjectByUrlA(Url("/x").c_str(), nullptr, CRYPT_DONT_CACHE_RESULT, 60000, &object, nullptr,
                                           nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kWin32ErrorBase + kRetrieverUntrustedServer) << std::hex << GetLastError();

    int port = 0;
    const int listener = LoopbackListener(4, &port);
    ASSERT_GE(listener, 0);
    const std::string mutePort = std::to_string(port);
    UrlRetriever waiting;
    waiting.set_verify_server(0);
    waiting.set_timeout(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiting.retrieve_url(("https://127.0.0.1:" + mutePort + "/").c_str()));
    EXPECT_EQ(waiting.get_error(), 12002u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(listener);

    UrlRetriever refused;
    EXPECT_FALSE(refused.retrieve_url(("https://127.0.0.1:" + mutePort + "/").c_str()));
    EXPECT_EQ(refused.get_error(), 12029u);
    UrlRetriever unknown;
    EXPECT_FALSE(unknown.retrieve_url("https://no-such-host.invalid/"));
    EXPECT_EQ(unknown.get_error(), 12007u);
}

// A relay that passes the server's records and then closes TCP inside a body ended by the connection, with
// no close_notify: libcurl sees a broken transfer, not a shorter body.
TEST_F(HttpsTest, ABodyCutWithoutCloseNotifyIsABrokenTransfer) {
    NEED_GOST_PEER(folder_);
    WriteFile("file.bin", 4u << 20);
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0]));
    int relayPort = 0;
    const int listener = LoopbackListener(1, &relayPort);
    ASSERT_GE(listener, 0);
    const int serverPort = server_->port();
    std::thread relay([listener, serverPort] {
        int client = accept(listener, nullptr, nullptr);
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(serverPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client < 0 || connect(server, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return;
        size_t fromServer = 0;
        char buffer[16384];
        while (fromServer < (1u << 20)) {
            pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(both, 2, 20000) <= 0) break;
            if (both[0].revents & POLLIN) {
                ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0 || send(server, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
            }
            if (both[1].revents & POLLIN) {
                ssize_t got = recv(server, buffer, sizeof buffer, 0);
                if (got <= 0 || send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
                fromServer += static_cast<size_t>(got);
            }
        }
        close(client);
        close(server);
    });
    UrlRetriever retriever;
    Trusting(retriever);
    EXPECT_FALSE(retriever.retrieve_url(("https://127.0.0.1:" + std::to_string(relayPort) + "/file.bin").c_str()));
    EXPECT_EQ(retriever.get_error(), 12030u);
    relay.join();
    close(listener);
}

// Through the loopback server's CONNECT proxy: the proxy sees the tunnel with its credentials and never the
// request in plaintext.
TEST_F(HttpsTest, HttpsGoesThroughAProxyTunnelOnly) {
    NEED_GOST_PEER(folder_);
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[1]));
    WriteText("doc.txt", "tunnelled");
    LoopbackServer proxy;
    proxy.EnableProxy("user:secret");
    UrlRetriever retriever;
    Trusting(retriever);
    retriever.set_proxy_addr(proxy.Url("").c_str());
    retriever.set_proxy_auth("user:secret");
    const bool fetched = retriever.retrieve_url(Url("/doc.txt").c_str());
    const auto journal = proxy.Journal();
    ASSERT_TRUE(fetched) << retriever.get_error();
    EXPECT_EQ(BodyOf(retriever), "tunnelled");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "CONNECT");
    EXPECT_EQ(journal[0].target, "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(journal[0].Header("Proxy-Authorization").value_or(""), "Basic " + loopback_http::Base64("user:secret"));
}

// Proxies come from the caller only. With every proxy variable of the environment naming the loopback proxy,
// as a plain proxy or as an https one (which libcurl would speak its own TLS to), an https request still runs
// the package's TLS straight to the GOST-only server, and a plain request goes straight to its server.
TEST_F(HttpsTest, EnvironmentProxiesAreNeverTaken) {
    NEED_GOST_PEER(folder_);
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0]));
    WriteText("doc.txt", "direct");
    LoopbackServer plain;
    plain.Script("/doc", Reply::Text(200, "plain"));
    LoopbackServer proxy;
    proxy.EnableProxy();
    const char *const kVariables[] = {"all_proxy", "ALL_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY"};
    const std::string port = std::to_string(proxy.port());
    for (const std::string &address : {"http://127.0.0.1:" + port, "https://127.0.0.1:" + port}) {
        SCOPED_TRACE(address);
        for (const char *name : kVariables) setenv(name, address.c_str(), 1);
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        UrlRetriever secure;
        Trusting(secure);
        const bool secureFetched = secure.retrieve_url(Url("/doc.txt").c_str());
        UrlRetriever clear;
        const bool clearFetched = clear.retrieve_url(plain.Url("/doc").c_str());
        for (const char *name : kVariables) unsetenv(name);
        ASSERT_TRUE(secureFetched) << secure.get_error() << "\n" << server_->output();
        EXPECT_EQ(BodyOf(secure), "direct");
        ASSERT_TRUE(clearFetched) << clear.get_error();
        EXPECT_EQ(BodyOf(clear), "plain");
    }
    EXPECT_EQ(proxy.Accepted(), 0u);
    EXPECT_EQ(plain.Journal().size(), 2u);
}

// Eight threads at once each get their own file, and the pump leaves no socket behind.
TEST_F(HttpsTest, ConcurrentTransfersGetTheirOwnBodiesAndLeaveNoSocket) {
    NEED_GOST_PEER(folder_);
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) files.push_back(WriteFile("f" + std::to_string(i), 100000 + 1000 * i));
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0]));
    {
        UrlRetriever warm;
        Trusting(warm);
        ASSERT_TRUE(warm.retrieve_url(Url("/f0").c_str()));
    }
    const size_t before = OpenDescriptors();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            UrlRetriever retriever;
            Trusting(retriever);
            if (retriever.retrieve_url(Url("/f" + std::to_string(i)).c_str()) && BodyOf(retriever) == files[i]) ++good;
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(OpenDescriptors(), before);
}

// A pump to the served port that a test steps by hand, and the address libcurl would connect to: opening
// libcurl's socket through the pump turns that address into the pump's own loopback listener.
struct HandDrivenPump {
    explicit HandDrivenPump(int port)
        : transfer(Unverified()),
          target(Loopback(port)),
          pump(transfer, target, zt::ssp::curl::Deadline::After(20000)) {
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.family = AF_INET;
        address.socktype = SOCK_STREAM;
        address.protocol = IPPROTO_TCP;
        address.addrlen = sizeof server;
        std::memcpy(&address.addr, &server, sizeof server);
    }
    int OpenCurlSide() { return zt::ssp::curl::Pump::OpenSocket(&pump, CURLSOCKTYPE_IPCXN, &address); }
    static zt::ssp::curl::TransferSsl Unverified() {
        zt::ssp::curl::TransferSsl transfer;
        transfer.host = "127.0.0.1";
        transfer.verifyPeer = false;
        transfer.verifyHost = 0;
        return transfer;
    }
    static zt::ssp::curl::HopTarget Loopback(int port) {
        zt::ssp::curl::HopTarget target;
        target.host = "127.0.0.1";
        target.port = static_cast<unsigned>(port);
        return target;
    }

    zt::ssp::curl::TransferSsl transfer;
    zt::ssp::curl::HopTarget target;
    zt::ssp::curl::Pump pump;
    sockaddr_in server{};
    curl_sockaddr address{};
};

// The pump hands libcurl a socket bound before it connects: a connection that reaches the listener first is
// closed, libcurl's is carried to the server, and the listener is gone after that one accept.
TEST_F(HttpsTest, ThePumpAcceptsOnlyLibcurlsSocket) {
    NEED_GOST_PEER(folder_);
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0]));
    WriteText("doc.txt", "only for libcurl");
    HandDrivenPump hand(server_->port());
    zt::ssp::curl::Pump &pump = hand.pump;
    const sockaddr_in &server = hand.server;
    curl_sockaddr &address = hand.address;
    const int curlSide = hand.OpenCurlSide();
    ASSERT_GE(curlSide, 0);
    sockaddr_in listening{};
    std::memcpy(&listening, &address.addr, sizeof listening);
    EXPECT_EQ(ntohl(listening.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(listening.sin_port, server.sin_port);

    const int intruder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(intruder, reinterpret_cast<sockaddr *>(&listening), sizeof listening), 0);
    pump.Step();
    ASSERT_EQ(connect(curlSide, reinterpret_cast<sockaddr *>(&listening), sizeof listening), 0);
    const std::string request = "GET /doc.txt HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(curlSide, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    for (int rounds = 0; rounds < 2000; ++rounds) {
        pump.Step();
        pollfd ready{curlSide, POLLIN, 0};
        if (poll(&ready, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t got = recv(curlSide, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_NE(answer.find("\r\n\r\nonly for libcurl"), std::string::npos) << answer;
    char byte;
    EXPECT_LE(recv(intruder, &byte, 1, 0), 0) << "the intruder's connection is closed unanswered";
    const int late = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(late, reinterpret_cast<sockaddr *>(&listening), sizeof listening), 0);
    for (int fd : {intruder, late, curlSide}) close(fd);
}

// A plain s_server asked to renegotiate in the middle of a body: the renegotiation runs inside the receive and
// the body comes through intact, whether its second part follows the second handshake or is written while that
// runs. The server writes as soon as its HelloRequest is out, so that part arrives under the old keys in the
// middle of the handshake, which must hand it on and go on.
TEST_F(HttpsTest, ARenegotiationInsideABodyLeavesItIntact) {
    NEED_GOST_PEER(folder_);
    for (const bool duringTheHandshake : {false, true}) {
        SCOPED_TRACE(duringTheHandshake ? "part two during the handshake" : "part two after the handshake");
        ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0], {"-state"}));
        UrlRetriever retriever;
        Trusting(retriever);
        bool fetched = false;
        std::thread transfer([&] { fetched = retriever.retrieve_url(Url("/x").c_str()); });
        EXPECT_TRUE(server_->WaitForOutput("GET /x")) << server_->output();
        // The head and the first part; "r" in a read of its own (the server drops what follows it in one read),
        // which starts the renegotiation; the second part as soon as "r" is read, or once the server has finished
        // the second handshake (its state lines name each step).
        for (const char *line : {"HTTP/1.0 200 OK", "Content-Length: 18", "", "part one"}) server_->command(line);
        EXPECT_TRUE(server_->WaitUntilCommandsRead());
        server_->command("r");
        if (duringTheHandshake) {
            EXPECT_TRUE(server_->WaitUntilCommandsRead());
        } else {
            EXPECT_TRUE(server_->WaitForOutput("SSL_accept:SSLv3/TLS write finished", 2)) << server_->output();
        }
        server_->command("part two");
        transfer.join();
        ASSERT_TRUE(fetched) << retriever.get_error() << "\n" << server_->output();
        EXPECT_EQ(BodyOf(retriever), "part one\npart two\n");
        EXPECT_NE(server_->output().find("SSL_do_handshake -> 1"), std::string::npos) << "the server renegotiated";
    }
}

// The pump driven by hand holds the client back while the server asks to renegotiate and then writes the second
// part: that part is on the wire before the server has seen a ClientHello, so it always arrives inside the
// client's handshake, under the old keys, and must reach libcurl between the two parts it belongs between.
TEST_F(HttpsTest, DataWrittenAfterAHelloRequestArrivesInsideTheHandshake) {
    NEED_GOST_PEER(folder_);
    ASSERT_NO_FATAL_FAILURE(Serve(kSuites[0], {"-state"}));
    HandDrivenPump hand(server_->port());
    zt::ssp::curl::Pump &pump = hand.pump;
    curl_sockaddr &address = hand.address;
    const int curlSide = hand.OpenCurlSide();
    ASSERT_GE(curlSide, 0);
    ASSERT_EQ(connect(curlSide, &address.addr, address.addrlen), 0);
    std::string answer;
    // Steps the pump and reads what reaches libcurl's side, waiting on the pump's own descriptors in between.
    auto stepUntil = [&](const std::function<bool()> &done) {
        for (int rounds = 0; rounds < 2000 && !done(); ++rounds) {
            pump.Step();
            char buffer[4096];
            ssize_t got;
            while ((got = recv(curlSide, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                answer.append(buffer, static_cast<size_t>(got));
            std::vector<pollfd> ready{{curlSide, POLLIN, 0}};
            for (const curl_waitfd &wait : pump.WaitSet())
                ready.push_back({wait.fd, static_cast<short>(wait.events), 0});
            poll(ready.data(), ready.size(), 10);
        }
        return done();
    };
    const std::string request = "GET /x HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(curlSide, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(stepUntil([&] { return server_->WaitForOutput("GET /x", 1, 0); })) << server_->output();
    for (const char *line : {"HTTP/1.0 200 OK", "Content-Length: 18", "", "part one"}) server_->command(line);
    EXPECT_TRUE(server_->WaitUntilCommandsRead());
    server_->command("r");
    EXPECT_TRUE(server_->WaitUntilCommandsRead());
    server_->command("part two");
    EXPECT_TRUE(server_->WaitUntilCommandsRead());
    EXPECT_TRUE(stepUntil([&] { return answer.find("part two\n") != std::string::npos; })) << answer << "\n"
                                                                                           << server_->output();
    EXPECT_NE(answer.find("\n\npart one\npart two\n"), std::string::npos) << answer;
    EXPECT_TRUE(server_->WaitForOutput("SSL_accept:SSLv3/TLS write finished", 2)) << server_->output();
    close(curlSide);
}

// The certificate-type text and the thumbprint: where the certificate is looked for and what is a miss, before
// any connection is made.
TEST_F(HttpsTest, TheClientCertificateIsChosenByTypeTextAndThumbprint) {
    const Bytes der = tls_peer::MakeCertificate(folder_, "client", "rsa:2048", "", false);
    ASSERT_FALSE(der.empty());
    BYTE hash[20];
    DWORD hashLength = sizeof hash;
    ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), hash, &hashLength));
    std::string thumbprint;
    for (BYTE b : hash) thumbprint += "0123456789abcdef"[b >> 4], thumbprint += "0123456789ABCDEF"[b & 15];
    const std::string store99(99, 'S'), store100(100, 'S');
    auto add = [&](DWORD location, const std::string &name) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, name.c_str());
        ASSERT_NE(store, nullptr) << name;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
        CertCloseStore(store, 0);
    };
    add(CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    add(CERT_SYSTEM_STORE_LOCAL_MACHINE, "MachineOnly");
    add(CERT_SYSTEM_STORE_CURRENT_USER, store99);
    add(CERT_SYSTEM_STORE_CURRENT_USER, store100);

    struct Case {
        std::string type;
        std::string thumbprint;
        bool found;
    };
    const Case cases[] = {
        {"", thumbprint, true},
        {"CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_CURRENT_USER:MY", thumbprint, true},
        {"cert_sha1_hash_prop_id:CERT_SYSTEM_STORE_LOCAL_MACHINE:MachineOnly", thumbprint, true},
        {"CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_CURRENT_USER:MachineOnly", thumbprint, false},
        {":CERT_SYSTEM_STORE_CURRENT_USER", thumbprint, true},
        {"CERT_KEY_PROV_INFO_PROP_ID", thumbprint, false},
        {"CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_CURRENT_USE", thumbprint, false},
        {"::" + store99, thumbprint, true},
        {"::" + store100, thumbprint, false},
        {"", thumbprint.substr(1), false},
        {"", thumbprint + "0", false},
        {"", "g" + thumbprint.substr(1), false},
        {"CERT_SHA1_HASH_PROP_ID", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type + " / " + c.thumbprint);
        zt::ssp::curl::TransferSsl transfer;
        transfer.certificateType = c.type;
        transfer.certificate = c.thumbprint;
        zt::ssp::curl::SslData ssl;
        EXPECT_EQ(zt::ssp::curl::SelectClientCertificate(transfer, &ssl), c.found);
        EXPECT_EQ(ssl.clientCertificate != nullptr, c.found);
        zt::ssp::curl::ReleaseClientCertificate(&ssl);
    }

    // Through the retriever: a thumbprint that cannot be a hash fails before a connection is made.
    LoopbackServer untouched;
    UrlRetriever retriever;
    retriever.set_client_cert(("g" + thumbprint.substr(1)).c_str(), 0);
    EXPECT_FALSE(retriever.retrieve_url(("https://127.0.0.1:" + std::to_string(untouched.port()) + "/").c_str()));
    EXPECT_EQ(retriever.get_error(), 12169u);
    EXPECT_EQ(untouched.Accepted(), 0u);
}

TEST(CurlHooks, AnswerAsLibcurlExpects) {
    zt::ssp::curl::Connection connection;
    EXPECT_EQ(zt::ssp::curl::Curl_sspi_check_cxn(&connection), 1);
    EXPECT_EQ(zt::ssp::curl::Curl_sspi_close_all(), 0);
    EXPECT_EQ(zt::ssp::curl::Curl_sspi_seed(), 0);
    char whole[64];
    // "SSPI/Krv Mmm dd yyyy hh:mm:ss"
    const size_t length = zt::ssp::curl::Curl_sspi_version(whole, sizeof whole);
    EXPECT_EQ(length, 29u);
    EXPECT_EQ(std::string(whole, 9), "SSPI/Krv ");
    EXPECT_EQ(whole[length], '\0');
    char cut[10];
    EXPECT_EQ(zt::ssp::curl::Curl_sspi_version(cut, sizeof cut), 9u);
    EXPECT_STREQ(cut, "SSPI/Krv ");
}

}  // namespace
