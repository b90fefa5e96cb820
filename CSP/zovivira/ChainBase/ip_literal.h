// The bytes of an IPv4 or IPv6 address written as text. Kept apart from the CryptoAPI headers, whose
// message constants the socket headers also define.
#pragma once

#include <string>
#include <vector>

namespace zt::chain {

// 4 or 16 bytes for a dotted IPv4 or an IPv6 literal (brackets allowed); empty for any other text.
std::vector<unsigned char> IpLiteralBytes(const std::string &text);

}  // namespace zt::chain
