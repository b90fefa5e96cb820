// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <quillon/Foundation.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::coding {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Nothing for text that is not padded Base64 of the standard alphabet (blanks included).
std::optional<Data> base64Decode(std::string_view text);

}  // namespace quillon::coding
