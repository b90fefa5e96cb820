// TLS peers for interoperability tests: `openssl s_server`, with OpenSSL's GOST engine loaded through an
// OPENSSL_CONF written into the test's folder and given only to the child processes or as OpenSSL comes
// without it, and the keys and certificates it serves, made with `openssl req -x509` (parameter sets by OID).
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tls_peer {

// Whether the GOST engine loads under the configuration written into the folder.
bool GostEngineLoads(const std::string &folder);

// Writes the configuration that loads the GOST engine into the folder; its path.
std::string WriteGostConfig(const std::string &folder);

// Makes a self-signed certificate and its key (PEM files in the folder, named by the stem) with
// `openssl req -x509 -newkey <algorithm> -pkeyopt paramset:<oid>` (no -pkeyopt with an empty paramset, and
// without the GOST engine unless asked for); the certificate's DER, empty on failure.
std::vector<unsigned char> MakeCertificate(const std::string &folder, const std::string &stem,
                                           const std::string &algorithm, const std::string &paramset,
                                           bool gostEngine = true);

// Runs a client program (`openssl` with its arguments, `curl`, `gnutls-cli`) in the folder with the input on its
// standard input, which stays open until the program ends; the engine's configuration is given to it when asked for. It is stopped by
// its pid after the seconds given. What it printed on both streams; its exit code, -1 when stopped or not started.
int RunClient(const std::string &folder, const std::string &program, const std::vector<std::string> &arguments,
              const std::string &input, std::string *printed, bool gostEngine = true, int seconds = 60);

// `openssl s_server` on 127.0.0.1, port 0, serving the folder; stopped by its pid when destroyed.
class Server {
public:
    // The arguments after "s_server" besides -accept (e.g. -cert, -key, -cipher, -WWW); the GOST engine is
    // loaded unless gostEngine is false.
    Server(const std::string &folder, const std::vector<std::string> &arguments, bool gostEngine = true);
    // Another server program, without the GOST engine, whose arguments have it listen on port 0 (gnutls-serv with
    // "-p 0", openssl ocsp with "-port 0"); its port is the one the kernel gave its listening socket, and it is
    // ready once that socket listens.
    Server(const std::string &folder, const std::string &program, const std::vector<std::string> &arguments);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // The port the server listens on (s_server's ACCEPT line, or the kernel's table for another program); 0 when
    // it did not start.
    int port() const { return port_; }
    // The server's process id (-1 when it did not start).
    int pid() const { return pid_; }
    // Writes a line to the server's standard input (its commands).
    void command(const std::string &line);
    // Waits until the server has read every command written so far, so that the next one reaches it in a read of
    // its own (s_server takes "r" only at the start of what one read brings); false when it has not after the
    // seconds given or the server is gone.
    bool WaitUntilCommandsRead(int seconds = 60);
    // What the server printed so far.
    std::string output();
    // Waits until what the server printed holds the text that many times; false when it does not after the seconds
    // given.
    bool WaitForOutput(const std::string &text, size_t times = 1, int seconds = 60);

private:
    void WaitUntilListening(const std::function<int(const std::string &)> &portOf);
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int port_ = 0;
    std::string printed_;
};

// True when ZT_REQUIRE_PEERS is set (CI sets it): a peer that does not load then fails its test.
inline bool PeersRequired() { return std::getenv("ZT_REQUIRE_PEERS") != nullptr; }

}  // namespace tls_peer

// Skips the calling test when OpenSSL's GOST engine does not load for the peer's folder, or fails it when peers
// are required.
#define NEED_GOST_PEER(folder)                                                              \
    do {                                                                                    \
        if (!tls_peer::GostEngineLoads(folder)) {                                           \
            if (tls_peer::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                       \
        }                                                                                   \
    } while (0)
