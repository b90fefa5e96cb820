// The pump of one https hop: the socket callback that connects, tunnels and shakes hands, the loopback
// listener that only libcurl's own socket may reach, and the non-blocking moves between the two sides.
#include "curl_pump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zt::ssp::curl {
namespace {

constexpr size_t kChunk = 16384;
constexpr size_t kMaxProxyAnswer = 16384;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

int LoopbackSocket(sockaddr_in *bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(bound), &length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// RFC 4648 base64 of the proxy credentials.
std::string Base64(const std::string &text) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (size_t at = 0; at < text.size(); at += 3) {
        const size_t left = text.size() - at;
        uint32_t group = uint32_t(uint8_t(text[at])) << 16;
        if (left > 1) group |= uint32_t(uint8_t(text[at + 1])) << 8;
        if (left > 2) group |= uint8_t(text[at + 2]);
        for (size_t digit = 0; digit < 4; ++digit) {
            encoded += digit <= left ? kDigits[(group >> (18 - 6 * digit)) & 63] : '=';
        }
    }
    return encoded;
}

// The authority of a CONNECT line: an IPv6 literal in brackets.
std::string Authority(const HopTarget &target) {
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    return host + ":" + std::to_string(target.port);
}

}  // namespace

Pump::Pump(const TransferSsl &transfer, const HopTarget &target, const Deadline &deadline)
    : transfer_(transfer), target_(target) {
    connection_.transfer = &transfer_;
    connection_.deadline = deadline;
}

Pump::~Pump() { CloseAll(); }

void Pump::CloseAll() {
    Curl_sspi_close(&connection_, 0);
    for (int *fd : {&connection_.sockets[0], &listener_, &accepted_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

curl_socket_t Pump::OpenSocket(void *pump, curlsocktype purpose, curl_sockaddr *address) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    return static_cast<Pump *>(pump)->Open(address);
}

bool Pump::ConnectTcp(const curl_sockaddr *address) {
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->protocol);
    if (fd < 0) return false;
    connection_.sockets[0] = fd;
    if (connect(fd, &address->addr, address->addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, connection_.deadline.PollMilliseconds());
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// CONNECT through the proxy; the answer is read to its blank line and no further, since the server says
// nothing before the client's hello.
bool Pump::Tunnel() {
    std::string request = "CONNECT " + Authority(target_) + " HTTP/1.1\r\nHost: " + Authority(target_) + "\r\n";
    if (!target_.proxyCredentials.empty()) {
        request += "Proxy-Authorization: Basic " + Base64(target_.proxyCredentials) + "\r\n";
    }
    request += "\r\n";
    const int fd = connection_.sockets[0];
    if (!SendAll(fd, request.data(), request.size(), connection_.deadline)) return false;
    std::string answer;
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        if (answer.size() > kMaxProxyAnswer) return false;
        char c;
        ssize_t got = recv(fd, &c, 1, 0);
        if (got == 1) {
            answer += c;
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, connection_.deadline.PollMilliseconds()) == 0) return false;
    }
    // "HTTP/1.x 2yz"
    return answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0 && answer[9] == '2';
}

curl_socket_t Pump::Open(curl_sockaddr *address) {
    // One server connection per hop: another address libcurl tries after a success gets none.
    if (used_) return CURL_SOCKET_BAD;
    if (!ConnectTcp(address)) {
        if (connection_.sockets[0] >= 0) close(connection_.sockets[0]);
        connection_.sockets[0] = -1;
        if (connection_.deadline.Passed()) connectFailure_ = CURLE_OPERATION_TIMEDOUT;
        return CURL_SOCKET_BAD;
    }
    used_ = true;
    if (target_.viaProxy && !Tunnel()) {
        connectFailure_ = connection_.deadline.Passed() ? CURLE_OPERATION_TIMEDOUT : CURLE_RECV_ERROR;
        return CURL_SOCKET_BAD;
    }
    if (const CURLcode tls = Curl_sspi_connect(&connection_, 0); tls != CURLE_OK) {
        connectFailure_ = connection_.deadline.Passed() ? CURLE_OPERATION_TIMEDOUT : tls;
        return CURL_SOCKET_BAD;
    }

    sockaddr_in listening{};
    listener_ = LoopbackSocket(&listening);
    if (listener_ < 0 || listen(listener_, 1) != 0) {
        connectFailure_ = CURLE_COULDNT_CONNECT;
        return CURL_SOCKET_BAD;
    }
    SetNonBlocking(listener_);
    // Bound here, without address reuse, so that the peer the listener accepts is known before it connects.
    curlSocket_ = LoopbackSocket(&curlAddress_);
    if (curlSocket_ < 0) {
        connectFailure_ = CURLE_COULDNT_CONNECT;
        return CURL_SOCKET_BAD;
    }
    address->family = AF_INET;
    address->socktype = SOCK_STREAM;
    address->protocol = IPPROTO_TCP;
    address->addrlen = sizeof listening;
    std::memcpy(&address->addr, &listening, sizeof listening);
    return curlSocket_;
}

void Pump::Accept() {
    while (listener_ >= 0) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (peer.sin_port != curlAddress_.sin_port || peer.sin_addr.s_addr != curlAddress_.sin_addr.s_addr) {
            close(fd);  // someone else on this machine: the plaintext is libcurl's alone
            continue;
        }
        accepted_ = fd;
        close(listener_);
        listener_ = -1;
    }
}

bool Pump::MoveToServer() {
    bool moved = false;
    const int server = connection_.sockets[0];
    if (toServerAt_ == toServer_.size() && !curlEnded_ && !serverEnded_) {
        toServer_.clear();
        toServerAt_ = 0;
        unsigned char plain[kChunk];
        ssize_t got = recv(accepted_, plain, sizeof plain, 0);
        if (got > 0) {
            if (EncryptRecords(&connection_, 0, plain, static_cast<size_t>(got), &toServer_) != CURLE_OK) {
                EndTowardsCurl(false);
                return true;
            }
            moved = true;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            curlEnded_ = true;
            moved = true;
        }
    }
    while (toServerAt_ < toServer_.size()) {
        ssize_t sent = send(server, toServer_.data() + toServerAt_, toServer_.size() - toServerAt_, MSG_NOSIGNAL);
        if (sent > 0) {
            toServerAt_ += static_cast<size_t>(sent);
            moved = true;
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
        EndTowardsCurl(false);
        return true;
    }
    return moved;
}

bool Pump::MoveToCurl() {
    bool moved = false;
    if (toCurlAt_ == toCurl_.size() && !serverEnded_) {
        toCurl_.resize(kChunk * 4);
        toCurlAt_ = 0;
        CURLcode code = CURLE_OK;
        ssize_t got = sspi_recv(&connection_, 0, reinterpret_cast<char *>(toCurl_.data()), toCurl_.size(), &code);
        if (got > 0) {
            toCurl_.resize(static_cast<size_t>(got));
            moved = true;
        } else {
            toCurl_.clear();
            if (got == 0) {
                EndTowardsCurl(connection_.ssl[0].closeNotify);
                moved = true;
            } else if (code != CURLE_AGAIN) {
                EndTowardsCurl(false);
                moved = true;
            }
        }
    }
    while (accepted_ >= 0 && toCurlAt_ < toCurl_.size()) {
        ssize_t sent = send(accepted_, toCurl_.data() + toCurlAt_, toCurl_.size() - toCurlAt_, MSG_NOSIGNAL);
        if (sent > 0) {
            toCurlAt_ += static_cast<size_t>(sent);
            moved = true;
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
        curlEnded_ = true;
        break;
    }
    return moved;
}

// The server's side ended: with its close_notify libcurl sees the end of the data; a cut, or a failure,
// reaches libcurl as a reset once it has read all that came before, so that a body ended by the connection
// is never taken as whole when it was not.
void Pump::EndTowardsCurl(bool clean) {
    serverEnded_ = true;
    if (clean) {
        shutdown(accepted_, SHUT_WR);
    } else {
        resetPending_ = true;
    }
}

void Pump::Step() {
    if (listener_ >= 0) Accept();
    if (accepted_ < 0) return;
    bool moved = true;
    while (moved) {
        moved = false;
        if (!serverEnded_) moved |= MoveToServer();
        moved |= MoveToCurl();
    }
    if (resetPending_ && toCurlAt_ == toCurl_.size()) {
        int unread = 0;
        if (curlSocket_ >= 0 && ioctl(curlSocket_, FIONREAD, &unread) == 0 && unread == 0) {
            linger abort{1, 0};
            setsockopt(accepted_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(accepted_);
            accepted_ = -1;
            resetPending_ = false;
        }
    }
}

std::vector<curl_waitfd> Pump::WaitSet() const {
    std::vector<curl_waitfd> set;
    if (listener_ >= 0) set.push_back({listener_, CURL_WAIT_POLLIN, 0});
    if (accepted_ < 0) return set;
    short curlEvents = 0;
    if (toServerAt_ == toServer_.size() && !curlEnded_ && !serverEnded_) curlEvents |= CURL_WAIT_POLLIN;
    if (toCurlAt_ < toCurl_.size()) curlEvents |= CURL_WAIT_POLLOUT;
    if (curlEvents != 0) set.push_back({accepted_, curlEvents, 0});
    short serverEvents = 0;
    if (!serverEnded_ && toCurlAt_ == toCurl_.size()) serverEvents |= CURL_WAIT_POLLIN;
    if (!serverEnded_ && toServerAt_ < toServer_.size()) serverEvents |= CURL_WAIT_POLLOUT;
    if (serverEvents != 0) set.push_back({connection_.sockets[0], serverEvents, 0});
    return set;
}

}  // namespace zt::ssp::curl
