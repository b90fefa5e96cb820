// The few value types that the SDK's interface shares with the platform: bytes and addresses.
#pragma once

#include <winapi/export.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// A byte string (the platform's Data).
using Data = std::vector<std::uint8_t>;

// An absolute or relative address as the service and the QR codes give it. Only texts that
// can be addresses are accepted: not empty, no blanks or control characters, and only the
// characters that RFC 3986 allows (with "%" followed by two hexadecimal digits).
class ZT_EXPORT URL {
public:
    static std::optional<URL> make(std::string_view text);

    const std::string &absoluteString() const { return text_; }

    bool operator==(const URL &) const = default;
    auto operator<=>(const URL &) const = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace quillon
