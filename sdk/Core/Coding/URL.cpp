// URLs made from text, refusing what cannot stand in one.
#include <quillon/Foundation.h>

#include <cctype>

namespace quillon {
namespace {

bool allowedInUrl(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
    // RFC 3986: unreserved, general and sub-delimiters.
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::optional<URL> URL::make(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            i += 2;
        } else if (!allowedInUrl(c)) {
            return std::nullopt;
        }
    }
    return URL(std::string(text));
}

}  // namespace quillon
