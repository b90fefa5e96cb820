// Conversions between big integers and their "0x" hexadecimal text.
#include "math/hexstr.h"

#include <cstring>

namespace {

// Any other character counts as 0, not as an error.
DWORD HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<DWORD>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<DWORD>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<DWORD>(c - 'A' + 10);
    return 0;
}

}  // namespace

extern "C" {

int HexStrToByte(const char *text, BYTE *out, DWORD outLength, int littleEndian) {
    if (out != nullptr) std::memset(out, 0, outLength);
    if (text == nullptr) return 0;
    if (text[0] == '\0') return 1;
    if (text[0] != '0' || text[1] != 'x') return 0;
    const char *digits = text + 2;
    size_t count = std::strlen(digits);
    if ((count & 1) != 0) {
        if (digits[0] != '0') return 0;
        ++digits;
        --count;
    }
    const size_t bytes = count / 2;
    if (bytes > outLength) return 0;
    for (size_t j = 0; j < bytes; ++j) {
        const char *pair = digits + count - 2 * (j + 1);
        const BYTE value = static_cast<BYTE>(HexDigitValue(pair[0]) << 4 | HexDigitValue(pair[1]));
        out[littleEndian != 0 ? j : outLength - 1 - j] = value;
    }
    return 1;
}

int ByteToHexStr(char *out, DWORD outSize, const BYTE *data, DWORD dataLength, int littleEndian) {
    if (out == nullptr || data == nullptr || outSize == 0 || dataLength == 0 || outSize < 2 * dataLength + 4) return 0;
    static const char kDigits[] = "0123456789abcdef";
    auto byteAt = [&](DWORD i) { return littleEndian != 0 ? data[dataLength - 1 - i] : data[i]; };
    char *p = out;
    *p++ = '0';
    *p++ = 'x';
    if ((byteAt(0) & 0x80) != 0) *p++ = '0';
    for (DWORD i = 0; i < dataLength; ++i) {
        *p++ = kDigits[byteAt(i) >> 4];
        *p++ = kDigits[byteAt(i) & 0xF];
    }
    *p = '\0';
    return 1;
}

}  // extern "C"
