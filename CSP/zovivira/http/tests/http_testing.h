// What the HTTP tests share: digests of bodies, the retriever's results as text, a closed port.
#pragma once

#include <cstdint>
#include <string>

#include <http/url_retriever.h>

namespace http_testing {

std::string Sha256Hex(const void *data, size_t size);
// The digest of `size` pattern bytes of `seed`, made as the loopback server makes them.
std::string PatternSha256Hex(uint64_t seed, uint64_t size);
std::string Body(const UrlRetriever &retriever);
std::string HeaderText(const UrlRetriever &retriever);
uint64_t FileTimeValue(const FILETIME &time);

// A loopback port where nothing listens, held so for the object's life (bound, never listening).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace http_testing
