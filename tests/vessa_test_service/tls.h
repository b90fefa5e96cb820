// The service's TLS listeners: each ends TLS with OpenSSL and its GOST engine and hands the plaintext to the
// service's own HTTP transport through a socket pair, so that a request over TLS is read, checked, journaled
// (with the suite it came by) and answered like any other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vessa_service {

class Service;

struct TlsSpec {
    std::vector<std::string> certificates;  // PEM files: the server's certificate, then those sent beside it
    std::string key;  // PEM file of its key
    std::string ciphers;  // OpenSSL's cipher list; TLS 1.2 only
};

// Opens a listener on 127.0.0.1 with the given certificates, key and ciphers; its port, or 0 with the error.
uint16_t ListenTls(const TlsSpec &spec, Service *service, std::string *error);

}  // namespace vessa_service
