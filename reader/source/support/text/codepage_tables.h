// Data of the code-page converters: the two 8-bit code tables and the composition pairs.
// The definitions are generated (tools/gen_codepage_tables.py) and committed.
#pragma once

#include <cstdint>

namespace support::codepage {

struct CodeRecord {
    uint8_t byte;
    uint32_t code_point;
};

struct ComposeRecord {
    uint32_t first;
    uint32_t second;
};

// Windows-1251 maps 255 bytes (0x98 has no character); its 256th record is {0, 0} and is
// never searched.
inline constexpr int kCodeTable1251Mapped = 255;
inline constexpr int kCodeTable28595Mapped = 256;
extern const CodeRecord CodeTable1251[256];
extern const CodeRecord CodeTable28595[256];

// First kComposeMarks records {mark, index of its first pair} sorted by mark, then a closing
// record {0, index after the last pair}, then the {base, composed} pairs grouped by mark and
// sorted by base within each group.
inline constexpr int kComposeMarks = 70;
inline constexpr int kComposePairs = 1000;
extern const ComposeRecord unicode_compose_table[kComposeMarks + 1 + kComposePairs];

}  // namespace support::codepage
