// Where trace contexts read their settings: the configuration store's typed reads.
#pragma once

#include <winapi/types.h>

namespace support::trace {

struct ConfigReader {
    DWORD (*get_long)(const char *path, long *value);
    DWORD (*get_string)(const char *path, DWORD *length, char *buffer);
};

const ConfigReader &config_reader();
// Puts another reader in place (null members restore the store's); returns the one replaced.
ConfigReader set_config_reader(const ConfigReader &reader);

}  // namespace support::trace
