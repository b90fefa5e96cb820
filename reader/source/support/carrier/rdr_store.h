// Reading whole string values of the configuration store for the carrier interface.
#pragma once

#include <string>

#include <winapi/types.h>

namespace support::rdr {

// The string value at the path: 0, or the store's status (2 absent, 1006 not a string ...).
DWORD read_store_string(const std::string &path, std::string *text);

}  // namespace support::rdr
