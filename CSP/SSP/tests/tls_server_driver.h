// A TLS server over a real socket (127.0.0.1, port 0) that drives the package's AcceptSecurityContext as an
// application does: the accept loop, the handshake loop, then an HTTP/1.0 responder ("GET /bytes/<n>" answers
// n seeded printable bytes between "BEGIN\n" and "\nEND\n", "GET /echo/<text>" answers the text, and
// "GET /renegotiate/<n>" asks the client for a new handshake before answering n bytes).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <winapi/sspi.h>

namespace ssp_testing {

// The body "GET /bytes/<n>" answers: printable bytes from a fixed seed.
std::string SeededBody(size_t length);

class TlsServer {
public:
    struct Connection {
        SECURITY_STATUS handshake = SEC_E_INTERNAL_ERROR;
        unsigned long attributes = 0;
        std::string request;
        SECURITY_STATUS served = SEC_E_INTERNAL_ERROR;
        SECURITY_STATUS renegotiation = SEC_E_OK;  // the server's own request, when one was asked for
    };

    // Serves the connections one after another on the credentials (kept by the caller) with the request flags.
    TlsServer(const CredHandle &credentials, unsigned long request, int connections = 1);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    // Opens the listening socket and starts serving; the port (0 when it could not listen).
    int start();
    // Waits for the connections to end; their outcomes.
    std::vector<Connection> wait();
    // An application-protocols buffer (SEC_APPLICATION_PROTOCOLS) for each connection's first step; none when empty.
    std::vector<unsigned char> applicationProtocols;
    // Called on the server's thread once a handshake completed, with its context.
    std::function<void(CtxtHandle &, Connection &)> onHandshake;
    // The CPU seconds the server's thread has spent sending answers (protecting and writing their records), so
    // far; read from any thread.
    double sendingSeconds() const { return static_cast<double>(sendingNanoseconds_.load()) * 1e-9; }

private:
    void serve(int connections);
    void serveOne(int socket, Connection &connection);

    CredHandle credentials_;
    unsigned long request_;
    int connectionCount_;
    int listener_ = -1;
    std::vector<Connection> connections_;
    std::thread thread_;
    std::atomic<int64_t> sendingNanoseconds_{0};
};

}  // namespace ssp_testing
