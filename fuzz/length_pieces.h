// Inputs of the fuzz targets that feed several messages: each piece is a two-byte length (big-endian), then
// that many bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fuzz_pieces {

// The next piece of the input (or what is left of it); empty, with nothing left, once fewer than two bytes remain.
inline std::vector<uint8_t> Next(const uint8_t *&data, size_t &size) {
    if (size < 2) {
        size = 0;
        return {};
    }
    size_t length = static_cast<size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (length > size) length = size;
    std::vector<uint8_t> piece(data, data + length);
    data += length;
    size -= length;
    return piece;
}

}  // namespace fuzz_pieces
