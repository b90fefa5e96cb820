#include "ip_literal.h"

#include <arpa/inet.h>

namespace zt::chain {

std::vector<unsigned char> IpLiteralBytes(const std::string &text) {
    std::string literal = text;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, literal.c_str(), bytes) == 1) return {bytes, bytes + 4};
    if (inet_pton(AF_INET6, literal.c_str(), bytes) == 1) return {bytes, bytes + 16};
    return {};
}

}  // namespace zt::chain
