// TLS termination for the service's listeners. Each connection runs on a thread of its own: the handshake,
// then a relay between the TLS connection and one end of a socket pair, whose other end the service serves
// as a plain connection. The relay forwards each direction as far as the other side takes it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tls.h"

#include "service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

namespace vessa_service {
namespace {

// The GOST engine as the default for every method, so that libssl finds the GOST suites' ciphers, digests
// and key types; null when it does not load.
ENGINE *TlsEngine() {
    static ENGINE *const engine = [] {
        ENGINE_load_builtin_engines();
        ENGINE *e = ENGINE_by_id("gost");
        if (e != nullptr && (!ENGINE_init(e) || !ENGINE_set_default(e, ENGINE_METHOD_ALL))) {
            ENGINE_free(e);
            e = nullptr;
        }
        return e;
    }();
    return engine;
}

std::string OpenSslError(const char *what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::string(what) + ": " + text;
}

SSL_CTX *MakeContext(const TlsSpec &spec, std::string *error) {
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        *error = OpenSslError("context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    const char *step = nullptr;
    if (SSL_CTX_set_cipher_list(context, spec.ciphers.c_str()) != 1)
        step = "cipher list";
    else if (spec.certificates.empty() ||
             SSL_CTX_use_certificate_file(context, spec.certificates[0].c_str(), SSL_FILETYPE_PEM) != 1)
        step = "certificate";
    else if (SSL_CTX_use_PrivateKey_file(context, spec.key.c_str(), SSL_FILETYPE_PEM) != 1)
        step = "key";
    for (size_t i = 1; step == nullptr && i < spec.certificates.size(); ++i) {
        FILE *file = std::fopen(spec.certificates[i].c_str(), "r");
        X509 *issuer = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
        if (file != nullptr) std::fclose(file);
        if (issuer == nullptr || SSL_CTX_add0_chain_cert(context, issuer) != 1) {
            X509_free(issuer);
            step = "chain";
        }
    }
    if (step != nullptr) {
        *error = OpenSslError(step);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool WriteAll(int socket, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Moves bytes both ways until either side ends; the TLS side is blocking, the plaintext side is read only
// when poll says it has something.
void Relay(SSL *tls, int network, int plain) {
    char buffer[16384];
    bool clientDone = false;
    for (;;) {
        pollfd sides[2] = {{network, static_cast<short>(clientDone ? 0 : POLLIN), 0}, {plain, POLLIN, 0}};
        const bool pending = !clientDone && SSL_pending(tls) > 0;
        if (!pending) {
            const int ready = poll(sides, 2, kReadSeconds * 1000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return;
        }
        if (!clientDone && (pending || (sides[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
            const int got = SSL_read(tls, buffer, sizeof buffer);
            if (got > 0) {
                if (!WriteAll(plain, buffer, static_cast<size_t>(got))) return;
            } else {
                // The client has closed its side; the reply may still be on its way.
                clientDone = true;
                shutdown(plain, SHUT_WR);
            }
        }
        if ((sides[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = read(plain, buffer, sizeof buffer);
            if (got <= 0) {
                SSL_shutdown(tls);
                return;
            }
            if (SSL_write(tls, buffer, static_cast<int>(got)) <= 0) return;
        }
    }
}

void Connection(SSL_CTX *context, int network, Service *service) {
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context), SSL_free);
    timeval bound{kReadSeconds, 0};
    setsockopt(network, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    int pair[2];
    if (!tls || SSL_set_fd(tls.get(), network) != 1 || SSL_accept(tls.get()) != 1 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ERR_clear_error();
        close(network);
        return;
    }
    char suite[8];
    std::snprintf(suite, sizeof suite, "%04X", SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(tls.get())));
    std::thread served([service, plain = pair[1], name = std::string("0x") + suite] { service->Serve(plain, name); });
    Relay(tls.get(), network, pair[0]);
    close(pair[0]);
    served.join();
    ERR_clear_error();
    close(network);
}

}  // namespace

uint16_t ListenTls(const TlsSpec &spec, Service *service, std::string *error) {
    if (TlsEngine() == nullptr) {
        *error = "the GOST engine does not load";
        return 0;
    }
    SSL_CTX *context = MakeContext(spec, error);
    if (context == nullptr) return 0;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        *error = "listen";
        if (listener >= 0) close(listener);
        SSL_CTX_free(context);
        return 0;
    }
    // The listener and its context live as long as the service.
    std::thread([listener, context, service] {
        for (;;) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
                return;
            }
            std::thread(Connection, context, connection, service).detach();
        }
    }).detach();
    return ntohs(address.sin_port);
}

}  // namespace vessa_service
