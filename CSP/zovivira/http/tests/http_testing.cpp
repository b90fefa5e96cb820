// What the HTTP tests share.
#include "http_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "http_core.h"
#include "test_tree.h"

namespace http_testing {
namespace {

// The retriever reads its settings from the configuration store.
[[maybe_unused]] const bool kOwnTree = test_tree::use_own_tree();

std::string Hex(const unsigned char *bytes, unsigned size) {
    std::string text;
    char digits[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

}  // namespace

std::string Sha256Hex(const void *data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    return Hex(digest, length);
}

std::string PatternSha256Hex(uint64_t seed, uint64_t size) {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<unsigned char> piece(1 << 20);
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
        loopback_http::FillPattern(seed, done, piece.data(), n);
        EVP_DigestUpdate(context, piece.data(), n);
        done += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return Hex(digest, length);
}

std::string Body(const UrlRetriever &retriever) {
    return std::string(reinterpret_cast<const char *>(retriever.get_data()), retriever.get_data_len());
}

std::string HeaderText(const UrlRetriever &retriever) {
    return std::string(retriever.get_header(), retriever.get_header_len());
}

uint64_t FileTimeValue(const FILETIME &time) { return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

ClosedPort::ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("closed port");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

}  // namespace http_testing
