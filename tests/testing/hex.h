// Hexadecimal text and bytes, as the tests write their expected values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zt::testing {

using Bytes = std::vector<std::uint8_t>;

// The bytes of pairs of hexadecimal digits in either case; white space between the digits is skipped, so a
// DER dump may keep its spacing. Any other character or an odd digit count throws std::invalid_argument: a
// mistyped expected value must fail its test, not shorten it.
Bytes FromHex(std::string_view text);

// Lower-case digits, two per byte, first byte first.
std::string ToHex(const void *data, std::size_t length);
inline std::string ToHex(const Bytes &bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace zt::testing
