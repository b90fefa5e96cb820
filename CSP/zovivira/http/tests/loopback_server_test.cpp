// The loopback server itself, spoken to over a raw socket: keep-alive, "Expect: 100-continue", chunked
// request bodies, the journal, and CONNECT tunnels in proxy mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "loopback_server.h"

using loopback_http::LoopbackServer;
using loopback_http::Reply;
using loopback_http::Request;
using namespace std::string_literals;

namespace {

// A client connection with a bounded wait for every read.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        local_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~Client() { close(fd_); }

    bool connected() const { return connected_; }
    const std::string &local() const { return local_; }
    void Send(const std::string &text) {
        ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }

    // Everything up to and including `end` (empty when it does not come in time).
    std::string ReadThrough(const std::string &end) {
        while (buffer_.find(end) == std::string::npos) {
            if (!Fill()) return {};
        }
        size_t stop = buffer_.find(end) + end.size();
        std::string text = buffer_.substr(0, stop);
        buffer_.erase(0, stop);
        return text;
    }
    // A reply with a Content-Length: its head and body.
    std::string ReadReply() {
        std::string head = ReadThrough("\r\n\r\n");
        size_t at = head.find("Content-Length: ");
        if (at == std::string::npos) return head;
        size_t length = std::stoul(head.substr(at + 16));
        while (buffer_.size() < length) {
            if (!Fill()) return {};
        }
        std::string reply = head + buffer_.substr(0, length);
        buffer_.erase(0, length);
        return reply;
    }
    std::string ReadToEnd() {
        while (Fill()) {}
        return std::move(buffer_);
    }

private:
    bool Fill() {
        char chunk[4096];
        ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string local_;
    std::string buffer_;
};

}  // namespace

TEST(LoopbackServer, OneConnectionCarriesContinuedAndChunkedRequests) {
    LoopbackServer server;
    server.Script("/a", Reply::Text(200, "done"));
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.Send("POST /a?x HTTP/1.1\r\nHost: here\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(client.ReadThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("hello");
    EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    client.Send(
        "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Order: 2\r\n\r\n3;ext\r\nabc\r\n2\r\nd\0\r\n0\r\n\r\n"s +
        "GET /missing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    EXPECT_EQ(client.ReadReply().substr(0, 22), "HTTP/1.1 404 Not Found");

    std::vector<Request> journal = server.Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].target, "/a?x");
    EXPECT_EQ(journal[0].body, "hello");
    EXPECT_EQ(journal[0].peer, client.local());
    EXPECT_EQ(journal[1].method, "PUT");
    EXPECT_EQ(journal[1].body, std::string("abcd\0", 5));
    EXPECT_EQ(journal[1].header_lines, (std::vector<std::string>{"Transfer-Encoding: chunked", "X-Order: 2"}));
    EXPECT_EQ(journal[2].connection, journal[0].connection);
    EXPECT_EQ(server.Accepted(), 1u);
}

TEST(LoopbackServer, MalformedRequestsAreRefusedAndEndTheConnection) {
    LoopbackServer server;
    for (const std::string &request :
         {std::string("NONSENSE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nno colon\r\n\r\n"),
          std::string("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
          std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
          std::string("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n")}) {
        SCOPED_TRACE(request);
        Client client(server.port());
        client.Send(request);
        std::string reply = client.ReadToEnd();
        EXPECT_TRUE(reply.rfind("HTTP/1.1 400 ", 0) == 0 || reply.rfind("HTTP/1.1 413 ", 0) == 0) << reply;
    }
    EXPECT_TRUE(server.Journal().empty());
}

TEST(LoopbackServer, AProxyTunnelsToLoopbackOnlyAndWithItsCredentials) {
    LoopbackServer origin;
    origin.Script("/inside", Reply::Text(200, "tunnelled"));
    LoopbackServer proxy;
    proxy.EnableProxy("user:pw");
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    std::string credentials = "Proxy-Authorization: Basic " + loopback_http::Base64("user:pw") + "\r\n";

    Client client(proxy.port());
    client.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + credentials + "\r\n");
    EXPECT_EQ(client.ReadThrough("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    client.Send("GET /inside HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
    std::string reply = client.ReadToEnd();
    EXPECT_NE(reply.find("\r\n\r\ntunnelled"), std::string::npos) << reply;
    ASSERT_EQ(origin.Journal().size(), 1u);
    EXPECT_EQ(origin.Journal()[0].target, "/inside");

    struct Case {
        std::string request;
        const char *status;
    };
    const Case refused[] = {
        {"CONNECT " + authority + " HTTP/1.1\r\n\r\n", "HTTP/1.1 407 "},
        {"CONNECT example.com:80 HTTP/1.1\r\n" + credentials + "\r\n", "HTTP/1.1 502 "},
        {"CONNECT 10.0.0.1:80 HTTP/1.1\r\n" + credentials + "\r\n", "HTTP/1.1 502 "},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.request);
        Client other(proxy.port());
        other.Send(c.request);
        EXPECT_EQ(other.ReadToEnd().substr(0, 13), c.status);
    }
    EXPECT_EQ(proxy.Journal().size(), 4u);
    EXPECT_EQ(origin.Accepted(), 1u);
}

TEST(LoopbackServer, StoppingEndsStalledConnectionsAtOnce) {
    LoopbackServer server;
    server.Script("/stall", Reply::Stall());
    Client client(server.port());
    client.Send("GET /stall HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 500 && server.Journal().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.Journal().size(), 1u);
    auto started = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(client.ReadToEnd(), "");
}
