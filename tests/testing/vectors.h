// The test-vector files of tests/vectors: sections in brackets, vectors of "Key = Value" lines.
//
//   # a comment
//   [Section]
//   Key = 00112233
//   Out = 44556677
//
// A blank line or a section header ends a vector; comments do not. White space around keys and values
// is dropped, and lines without "=" are no fields. "Fill = xx" with "Len = n" stands for "In" of n bytes xx.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hex.h"

namespace zt::testing {

struct Vector {
    std::string section;
    std::map<std::string, std::string> fields;

    bool Has(const std::string &key) const { return fields.count(key) != 0; }
    // A field's text, or std::out_of_range naming the key.
    const std::string &Text(const std::string &key) const;
    Bytes Hex(const std::string &key) const { return FromHex(Text(key)); }
};

// Every vector of a file of tests/vectors in file order; a missing file throws std::runtime_error.
std::vector<Vector> ReadVectors(const std::string &file);
// The vectors of one section.
std::vector<Vector> VectorsOf(const std::string &file, const std::string &section);

}  // namespace zt::testing
