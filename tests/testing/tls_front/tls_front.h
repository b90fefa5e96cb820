// The TLS front of the tests' service programs: each listener ends TLS with OpenSSL and its GOST engine and hands
// the plaintext to the program's own HTTP handling through one end of a socket pair, so that a request over TLS is
// read, checked, journaled (with the suite it came by and the client's certificate) and answered like any other.
// It links none of the project's libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tls_front {

struct Spec {
    std::string chainPem;  // the server's certificate, then those sent beside it
    std::string keyPem;  // its key
    std::string ciphers;  // OpenSSL's cipher list; TLS 1.2 only
    // Non-empty: a client certificate is required and must chain to one of these certificates (PEM).
    std::string clientCaPem;
};

// What the handshake settled, for the journal.
struct Session {
    std::string suite;  // "0xC100" and the like
    std::string clientSha1;  // the client certificate's SHA-1 in upper-case hexadecimal; empty without one
};

// Serves one connection's plaintext, of which it owns the socket; called on the connection's thread.
using Handler = std::function<void(int plain, const Session &session)>;

// Opens a listener on 127.0.0.1 whose connections wait at most `idleSeconds` for either side; its port, or 0 with
// the error. The listener lives as long as the process.
uint16_t Listen(const Spec &spec, Handler handler, int idleSeconds, std::string *error);

// A file's whole text; empty when it cannot be read.
std::string ReadFile(const std::string &path);

}  // namespace tls_front
