// The loopback server: a listener thread, a thread per connection, the script and the journal.
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace loopback_http {

struct LoopbackServer::Connection {
    int fd = -1;
    uint64_t number = 0;
    std::thread thread;
    std::atomic<bool> done{false};
};

// A TCP connection as a byte stream; the server knows it while it is open, so that Stop can end it.
class LoopbackServer::Socket : public ByteStream {
public:
    Socket(LoopbackServer &server, int fd) : server_(server), fd_(fd) { server_.Track(fd_); }
    ~Socket() override {
        server_.Untrack(fd_);
        close(fd_);
    }

    size_t Read(void *buffer, size_t size) override {
        for (;;) {
            ssize_t got = recv(fd_, buffer, size, 0);
            if (got > 0) return static_cast<size_t>(got);
            if (got < 0 && errno == EINTR) continue;
            return 0;
        }
    }
    bool Write(const void *data, size_t size) override {
        const char *bytes = static_cast<const char *>(data);
        while (size > 0) {
            ssize_t sent = send(fd_, bytes, size, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }
    void FinishWriting() override { shutdown(fd_, SHUT_WR); }
    void Abort() override { shutdown(fd_, SHUT_RDWR); }
    std::string Peer() const override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getpeername(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) return {};
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    }

    // After the last reply: the peer reads the end, and what it still sends is read and dropped for a
    // while, so that closing does not reset the connection under a reply it has not read yet.
    void Linger() {
        FinishWriting();
        timeval wait{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char sink[4096];
        for (int i = 0; i < 256 && Read(sink, sizeof sink) > 0; ++i) {}
    }

private:
    LoopbackServer &server_;
    int fd_;
};

namespace {

void Fatal(const char *what) {
    std::perror(what);
    std::abort();
}

}  // namespace

LoopbackServer::LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) Fatal("loopback server: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        Fatal("loopback server: listen");
    }
    port_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) Fatal("loopback server: pipe");
    acceptor_ = std::thread(&LoopbackServer::AcceptLoop, this);
}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::Script(const std::string &path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[path] = std::move(reply);
}

void LoopbackServer::ScriptRedirectChain(const std::string &prefix, int count, const std::string &final_path) {
    for (int i = 0; i < count; ++i) {
        std::string next = i + 1 < count ? prefix + "/" + std::to_string(i + 1) : final_path;
        Script(prefix + "/" + std::to_string(i), Reply::Redirect(302, next));
    }
}

void LoopbackServer::EnableProxy(const std::string &credentials) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_ = true;
    proxyAuthorization_ = credentials.empty() ? std::string() : "Basic " + Base64(credentials);
}

std::vector<Request> LoopbackServer::Journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

uint64_t LoopbackServer::Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

void LoopbackServer::Stop() {
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : live_) shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    char wake = 1;
    if (write(wake_[1], &wake, 1) != 1) Fatal("loopback server: wake");
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    for (auto &connection : connections) connection->thread.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void LoopbackServer::AcceptLoop() {
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Fatal("loopback server: poll");
        }
        if (waits[1].revents != 0) return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        ReapFinished();
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->number = ++accepted_;
        connection->thread = std::thread(&LoopbackServer::Serve, this, connection.get());
        connections_.push_back(std::move(connection));
    }
}

void LoopbackServer::Serve(Connection *connection) {
    {
        Socket socket(*this, connection->fd);
        ServeConnection(socket, *this, connection->number);
        socket.Linger();
    }
    connection->done = true;
}

void LoopbackServer::ReapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void LoopbackServer::Track(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(fd);
    // A socket opened while the server stops is ended at once, as Stop ended the others.
    if (stopping_) shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::Untrack(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(fd);
}

Reply LoopbackServer::Respond(const Request &request) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(request);
    bool proxied = request.method == "CONNECT" || request.target.find("://") != std::string::npos;
    if (proxied && proxy_ && !proxyAuthorization_.empty()) {
        std::optional<std::string> given = request.Header("Proxy-Authorization");
        if (!given || *given != proxyAuthorization_) {
            Reply refusal = Reply::Text(407, "");
            refusal.header_lines.push_back("Proxy-Authenticate: Basic realm=\"loopback\"");
            return refusal;
        }
    }
    if (request.method == "CONNECT") {
        if (!proxy_) return Reply::Text(405, "");
        Reply established;
        established.reason = "Connection established";
        return established;
    }
    auto scripted = script_.find(request.Path());
    if (scripted != script_.end()) return scripted->second;
    return Reply::Text(404, "nothing scripted for " + request.Path() + "\n");
}

bool LoopbackServer::Pause(std::optional<std::chrono::milliseconds> duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (duration) {
        stopped_.wait_for(lock, *duration, [this] { return stopping_; });
    } else {
        stopped_.wait(lock, [this] { return stopping_; });
    }
    return !stopping_;
}

std::unique_ptr<ByteStream> LoopbackServer::OpenTunnel(const std::string &authority) {
    // Tunnels lead to this machine's loopback address only, whatever the request names.
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return nullptr;
    std::string host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return nullptr;
    char *end = nullptr;
    unsigned long port = std::strtoul(authority.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return nullptr;

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto stream = std::make_unique<Socket>(*this, fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return nullptr;
    return stream;
}

std::string Base64(const std::string &bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t group =
            uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) text += kDigits[(group >> shift) & 63];
    }
    if (i < bytes.size()) {
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace loopback_http
