// UTF-8 validation and lossy decoding.
#include "coding/Utf8.h"

namespace quillon::coding {
namespace {

// Length of the well-formed sequence at `pos`, or 0; `consumed` is then the length of its
// maximal invalid subpart (at least 1), as Unicode's table of well-formed byte sequences says.
std::size_t sequenceAt(std::span<const std::uint8_t> b, std::size_t pos, std::size_t &consumed) {
    const std::uint8_t lead = b[pos];
    consumed = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= b.size()) return 0;
        const std::uint8_t c = b[pos + i];
        const std::uint8_t low = i == 1 ? lo : 0x80, high = i == 1 ? hi : 0xBF;
        if (c < low || c > high) return 0;
        consumed = i + 1;
    }
    return need + 1;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    for (std::size_t pos = 0, consumed; pos < b.size(); pos += consumed)
        if (sequenceAt(b, pos, consumed) == 0) return false;
    return true;
}

std::string lossyUtf8(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t pos = 0, consumed; pos < b.size(); pos += consumed) {
        if (sequenceAt(b, pos, consumed) == 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(reinterpret_cast<const char *>(b.data() + pos), consumed);
    }
    return out;
}

}  // namespace quillon::coding
