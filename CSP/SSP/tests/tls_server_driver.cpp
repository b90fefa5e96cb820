// The test server's socket, its handshake loop and its HTTP/1.0 responder.
#include "tls_server_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <time.h>

#include "ssp_testing.h"

namespace ssp_testing {
namespace {

using Bytes = std::vector<unsigned char>;

// How long a connection may stay silent before the server gives up on it: only a bound on a broken run. A
// test may keep its client busy between the handshake and the request (loops of context imports), which
// ThreadSanitizer slows past the usual bound.
#ifdef __SANITIZE_THREAD__
constexpr time_t kSilenceLimitSeconds = 300;
#else
constexpr time_t kSilenceLimitSeconds = 20;
#endif

bool SendAll(int socket, const void *data, size_t length) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (length != 0) {
        const ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReadMore(int socket, Bytes &pending) {
    unsigned char buffer[32768];
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.insert(pending.end(), buffer, buffer + n);
    return true;
}

// One AcceptSecurityContext step over the pending bytes (none: a step without input); what it wrote is sent.
SECURITY_STATUS Step(const CredHandle &credentials, CtxtHandle &context, bool &hasContext, unsigned long request,
                     Bytes *pending, int socket, unsigned long *attributes, Bytes *protocols = nullptr) {
    SecBuffer in[3] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input{SECBUFFER_VERSION, 2, in};
    if (pending != nullptr) in[0] = {static_cast<unsigned long>(pending->size()), SECBUFFER_TOKEN, pending->data()};
    // The application protocols go with the first step.
    if (protocols != nullptr && !protocols->empty() && !hasContext) {
        in[2] = {static_cast<unsigned long>(protocols->size()), SECBUFFER_APPLICATION_PROTOCOLS, protocols->data()};
        input.cBuffers = 3;
    }
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc output{SECBUFFER_VERSION, 2, out};
    CredHandle handle = credentials;
    const SECURITY_STATUS status =
        Table()->AcceptSecurityContext(&handle, hasContext ? &context : nullptr, pending != nullptr ? &input : nullptr,
                                       request, 0, hasContext ? nullptr : &context, &output, attributes, nullptr);
    if (!hasContext && status >= 0) hasContext = true;
    for (SecBuffer &buffer : out) {
        if (buffer.pvBuffer == nullptr) continue;
        if (buffer.cbBuffer != 0) SendAll(socket, buffer.pvBuffer, buffer.cbBuffer);
        Table()->FreeContextBuffer(buffer.pvBuffer);
    }
    if (pending != nullptr && status != SEC_E_INCOMPLETE_MESSAGE) {
        if (in[1].BufferType == SECBUFFER_EXTRA)
            pending->erase(pending->begin(), pending->end() - static_cast<long>(in[1].cbBuffer));
        else
            pending->clear();
    }
    return status;
}

// Runs handshake steps until the handshake ends; pending keeps the bytes after it.
SECURITY_STATUS Handshake(const CredHandle &credentials, CtxtHandle &context, bool &hasContext, unsigned long request,
                          Bytes &pending, int socket, unsigned long *attributes, Bytes *protocols = nullptr) {
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    for (;;) {
        if ((pending.empty() || status == SEC_E_INCOMPLETE_MESSAGE) && !ReadMore(socket, pending))
            return SEC_E_INCOMPLETE_MESSAGE;
        status = Step(credentials, context, hasContext, request, &pending, socket, attributes, protocols);
        if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) return status;
    }
}

int64_t ThreadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

SECURITY_STATUS Send(CtxtHandle &context, int socket, const std::string &data) {
    return SendInRecords(context, reinterpret_cast<const unsigned char *>(data.data()), data.size(), false,
                         [socket](const Bytes &wire) { return SendAll(socket, wire.data(), wire.size()); });
}

// Decrypts records until the request's blank line (or, with untilHandshake, until a new handshake ended); a
// renegotiation the client starts is run on the way.
SECURITY_STATUS ReadRecords(const CredHandle &credentials, CtxtHandle &context, bool &hasContext, unsigned long request,
                            Bytes &pending, int socket, std::string *text, bool untilHandshake) {
    while (untilHandshake || text->find("\r\n\r\n") == std::string::npos) {
        if (pending.empty() && !ReadMore(socket, pending)) return SEC_E_INCOMPLETE_MESSAGE;
        SecBuffer buffers[4] = {{static_cast<unsigned long>(pending.size()), SECBUFFER_DATA, pending.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = Table()->DecryptMessage(&context, &message, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (!ReadMore(socket, pending)) return status;
            continue;
        }
        if (status == SEC_I_RENEGOTIATE) {
            // The client's hello is the record itself: it goes to the handshake step.
            unsigned long attributes = 0;
            const SECURITY_STATUS renegotiated =
                Handshake(credentials, context, hasContext, request, pending, socket, &attributes);
            if (renegotiated != SEC_E_OK || untilHandshake) return renegotiated;
            continue;
        }
        Bytes extra;
        for (SecBuffer &buffer : buffers) {
            const auto *bytes = static_cast<const char *>(buffer.pvBuffer);
            if (buffer.BufferType == SECBUFFER_DATA && status == SEC_E_OK) text->append(bytes, buffer.cbBuffer);
            if (buffer.BufferType == SECBUFFER_EXTRA) extra.assign(bytes, bytes + buffer.cbBuffer);
        }
        pending = extra;
        if (status != SEC_E_OK) return status;
    }
    return SEC_E_OK;
}

}  // namespace

std::string SeededBody(size_t length) {
    std::string body(length, ' ');
    uint32_t state = 0x2545F491u;
    for (char &c : body) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>('a' + (state >> 16) % 26);
    }
    return body;
}

TlsServer::TlsServer(const CredHandle &credentials, unsigned long request, int connections)
    : credentials_(credentials), request_(request), connectionCount_(connections) {}

int TlsServer::start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    thread_ = std::thread([this] { serve(connectionCount_); });
    return ntohs(address.sin_port);
}

TlsServer::~TlsServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

std::vector<TlsServer::Connection> TlsServer::wait() {
    if (thread_.joinable()) thread_.join();
    return connections_;
}

void TlsServer::serve(int connections) {
    for (int i = 0; i < connections; ++i) {
        const int socket = accept(listener_, nullptr, nullptr);
        if (socket < 0) return;
        timeval timeout{kSilenceLimitSeconds, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connections_.emplace_back();
        serveOne(socket, connections_.back());
        close(socket);
    }
}

void TlsServer::serveOne(int socket, Connection &connection) {
    CtxtHandle context{};
    bool hasContext = false;
    Bytes pending;
    connection.handshake = Handshake(credentials_, context, hasContext, request_, pending, socket,
                                     &connection.attributes, &applicationProtocols);
    if (connection.handshake == SEC_E_OK) {
        if (onHandshake) onHandshake(context, connection);
        connection.served =
            ReadRecords(credentials_, context, hasContext, request_, pending, socket, &connection.request, false);
        std::string body;
        const std::string &request = connection.request;
        size_t renegotiateAt = std::string::npos;
        if (request.rfind("GET /bytes/", 0) == 0) {
            body = "BEGIN\n" + SeededBody(std::strtoul(request.c_str() + 11, nullptr, 10)) + "\nEND\n";
        } else if (request.rfind("GET /renegotiate/", 0) == 0) {
            body = "BEGIN\n" + SeededBody(std::strtoul(request.c_str() + 17, nullptr, 10)) + "\nEND\n";
            renegotiateAt = body.size() / 2;
        } else if (request.rfind("GET /echo/", 0) == 0) {
            body = request.substr(10, request.find(' ', 10) - 10);
        }
        if (connection.served == SEC_E_OK) {
            const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, renegotiateAt);
            const int64_t sendingFrom = ThreadCpuNanoseconds();
            connection.served = Send(context, socket, answer);
            sendingNanoseconds_ += ThreadCpuNanoseconds() - sendingFrom;
            if (connection.served == SEC_E_OK && renegotiateAt != std::string::npos) {
                // The server's own request: a step without input sends HelloRequest, the client answers.
                unsigned long attributes = 0;
                connection.renegotiation =
                    Step(credentials_, context, hasContext, request_, nullptr, socket, &attributes);
                if (connection.renegotiation == SEC_I_CONTINUE_NEEDED) {
                    std::string ignored;
                    connection.renegotiation =
                        ReadRecords(credentials_, context, hasContext, request_, pending, socket, &ignored, true);
                }
                connection.served = Send(context, socket, body.substr(renegotiateAt));
            }
        }
        unsigned long type = SCHANNEL_SHUTDOWN;
        SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc control{SECBUFFER_VERSION, 1, &token};
        if (Table()->ApplyControlToken(&context, &control) == SEC_E_OK) {
            unsigned long attributes = 0;
            Step(credentials_, context, hasContext, request_, nullptr, socket, &attributes);
        }
    }
    if (hasContext) Table()->DeleteSecurityContext(&context);
}

}  // namespace ssp_testing
