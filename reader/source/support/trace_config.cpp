#include "trace_config.h"

#include <winapi/errors.h>

namespace support::trace {

namespace {

DWORD store_get_long(const char *, long *) { return ERROR_FILE_NOT_FOUND; }
DWORD store_get_string(const char *, DWORD *, char *) { return ERROR_FILE_NOT_FOUND; }

ConfigReader current{store_get_long, store_get_string};

}  // namespace

const ConfigReader &config_reader() { return current; }

ConfigReader set_config_reader(const ConfigReader &reader) {
    const ConfigReader previous = current;
    current.get_long = reader.get_long ? reader.get_long : store_get_long;
    current.get_string = reader.get_string ? reader.get_string : store_get_string;
    return previous;
}

}  // namespace support::trace
