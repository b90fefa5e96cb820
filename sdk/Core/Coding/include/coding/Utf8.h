// UTF-8 checks and the decoding that never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillon::coding {

bool isValidUtf8(std::string_view text);

// Replaces each maximal invalid subpart (the Unicode practice the platform follows) by U+FFFD.
std::string lossyUtf8(std::span<const std::uint8_t> bytes);

}  // namespace quillon::coding
