// TLS termination for the services' listeners. Each connection runs on a thread of its own: the handshake,
// then a relay between the TLS connection and one end of a socket pair, whose other end the service serves
// as a plain connection. The relay forwards each direction as far as the other side takes it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace tls_front {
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

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryBio(const std::string &text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Every certificate of the PEM text in order, handed to `use`; false when there is none or `use` refuses one.
bool EachCertificate(const std::string &pem, const std::function<bool(X509 *, bool first)> &use) {
    Bio bio = MemoryBio(pem);
    bool first = true;
    while (X509 *certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
        const bool used = use(certificate, first);
        X509_free(certificate);
        if (!used) return false;
        first = false;
    }
    ERR_clear_error();
    return !first;
}

SSL_CTX *MakeContext(const Spec &spec, std::string *error) {
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        *error = OpenSslError("context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    const char *step = nullptr;
    Bio keyBio = MemoryBio(spec.keyPem);
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (SSL_CTX_set_cipher_list(context, spec.ciphers.c_str()) != 1) {
        step = "cipher list";
    } else if (!EachCertificate(spec.chainPem, [context](X509 *certificate, bool first) {
                   // The chain takes its own reference; the caller frees the one it read.
                   return first ? SSL_CTX_use_certificate(context, certificate) == 1
                                : SSL_CTX_add1_chain_cert(context, certificate) == 1;
               })) {
        step = "certificates";
    } else if (key == nullptr || SSL_CTX_use_PrivateKey(context, key) != 1) {
        step = "key";
    } else if (!spec.clientCaPem.empty()) {
        X509_STORE *store = SSL_CTX_get_cert_store(context);
        if (!EachCertificate(spec.clientCaPem, [context, store](X509 *certificate, bool) {
                return X509_STORE_add_cert(store, certificate) == 1 && SSL_CTX_add_client_CA(context, certificate) == 1;
            })) {
            step = "client CA";
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    EVP_PKEY_free(key);
    if (step != nullptr) {
        *error = OpenSslError(step);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

std::string ClientSha1(SSL *tls) {
    X509 *client = SSL_get_peer_certificate(tls);
    if (client == nullptr) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string text;
    if (X509_digest(client, EVP_sha1(), digest, &length) == 1) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < length; ++i) {
            text += kDigits[digest[i] >> 4];
            text += kDigits[digest[i] & 15];
        }
    }
    X509_free(client);
    return text;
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
void Relay(SSL *tls, int network, int plain, int idleSeconds) {
    char buffer[16384];
    bool clientDone = false;
    for (;;) {
        pollfd sides[2] = {{network, static_cast<short>(clientDone ? 0 : POLLIN), 0}, {plain, POLLIN, 0}};
        const bool pending = !clientDone && SSL_pending(tls) > 0;
        if (!pending) {
            const int ready = poll(sides, 2, idleSeconds * 1000);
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

void Connection(SSL_CTX *context, int network, const Handler &handler, int idleSeconds) {
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context), SSL_free);
    timeval bound{idleSeconds, 0};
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
    Session session{std::string("0x") + suite, ClientSha1(tls.get())};
    std::thread served([&handler, plain = pair[1], session] { handler(plain, session); });
    Relay(tls.get(), network, pair[0], idleSeconds);
    close(pair[0]);
    served.join();
    ERR_clear_error();
    close(network);
}

}  // namespace

uint16_t Listen(const Spec &spec, Handler handler, int idleSeconds, std::string *error) {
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
    // The listener, its context and its handler live as long as the process.
    auto *kept = new Handler(std::move(handler));
    std::thread([listener, context, kept, idleSeconds] {
        for (;;) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
                return;
            }
            std::thread(Connection, context, connection, std::cref(*kept), idleSeconds).detach();
        }
    }).detach();
    return ntohs(address.sin_port);
}

std::string ReadFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace tls_front
