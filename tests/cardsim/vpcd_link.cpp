// The vpcd socket protocol, from the card's side.
#include "cardsim/vpcd_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cardsim {
namespace {

constexpr uint8_t kPowerOff = 0;
constexpr uint8_t kPowerOn = 1;
constexpr uint8_t kReset = 2;
constexpr uint8_t kAtr = 4;

bool ReadAll(int socket, uint8_t *buffer, size_t length) {
    while (length > 0) {
        // vpcd writes a command's length and its bytes in two sends without TCP_NODELAY: Nagle holds the bytes
        // back until the length is acknowledged, and a delayed acknowledgement would cost 40 ms or more on every
        // command. Quick acknowledgement is not sticky in Linux, so it is asked for before each read.
        int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        ssize_t got = recv(socket, buffer, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool Send(int socket, const Bytes &payload) {
    // The length field has 16 bits: a longer (faulty) answer is sent cut to what it can carry.
    size_t length = std::min<size_t>(payload.size(), 0xFFFF);
    Bytes message{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    message.insert(message.end(), payload.begin(), payload.begin() + static_cast<long>(length));
    const uint8_t *at = message.data();
    size_t rest = message.size();
    while (rest > 0) {
        ssize_t sent = send(socket, at, rest, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        rest -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

int ConnectToDriver(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

ServeEnd ServeDriver(int socket, Card &card, const TransmitFn &front, std::mutex &mutex) {
    for (;;) {
        uint8_t header[2];
        if (!ReadAll(socket, header, sizeof(header))) return ServeEnd::Connection;
        Bytes payload(static_cast<size_t>(header[0] << 8 | header[1]));
        if (!ReadAll(socket, payload.data(), payload.size())) return ServeEnd::Connection;
        Exchange exchange;
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (payload.size() == 1) {
                switch (payload[0]) {
                case kPowerOff:
                    card.PowerOff();
                    break;
                case kPowerOn:
                    card.PowerOn();
                    break;
                case kReset:
                    card.Reset();
                    break;
                case kAtr:
                    exchange.answer = card.Atr();
                    break;
                default:
                    break;
                }
            } else if (card.Powered()) {
                exchange = front ? front(payload) : card.Transmit(payload);
            } else {
                // A card without power gives no answer; the driver would wait for one forever.
                exchange.removed = true;
            }
        }
        if (exchange.answer && !Send(socket, *exchange.answer)) return ServeEnd::Connection;
        if (exchange.removed) return ServeEnd::Card;
    }
}

}  // namespace cardsim
