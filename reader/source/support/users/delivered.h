// The files delivered with the engine (the project's resources folder), embedded at build time.
#pragma once

#include <cstddef>

namespace support {

struct DeliveredEntry {
    const char *path;  // relative to the working tree, "/"-separated
    const unsigned char *data;
    size_t size;
    bool directory;
};

extern const DeliveredEntry kDeliveredEntries[];
extern const size_t kDeliveredEntryCount;

}  // namespace support
