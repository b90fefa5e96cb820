// Reads the published test-vector files: "[Section]" lines, blank-line separated "Key = value" groups,
// "#" comments.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <winapi/types.h>

namespace zt::gost::testing {

struct Vector {
    std::string section;
    std::map<std::string, std::string> fields;

    bool Has(const std::string &key) const { return fields.count(key) != 0; }
    const std::string &At(const std::string &key) const { return fields.at(key); }
    std::vector<BYTE> Bytes(const std::string &key) const;
    // The message: In, or Len copies of the byte Fill.
    std::vector<BYTE> Message() const;
};

// Every vector of a file under the project's tests/vectors folder, optionally of one section only.
std::vector<Vector> ReadVectors(const std::string &file, const std::string &section = "");

std::vector<BYTE> FromHex(const std::string &hex);
std::string ToHex(const BYTE *data, size_t length);
inline std::string ToHex(const std::vector<BYTE> &data) { return ToHex(data.data(), data.size()); }

}  // namespace zt::gost::testing
