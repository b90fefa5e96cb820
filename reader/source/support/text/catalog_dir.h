// Where the working tree keeps the message catalogues.
#pragma once

#include <nl_types.h>

#include <string>

namespace support::catalog {

// "<data root>/locale/default/LC_MESSAGES": the error catalogue and every module catalogue.
std::string messages_directory();
// "<data root>/locale/ru_RU.CP1251": the Windows-1251 error catalogue.
std::string cp1251_directory();

// What a catalogue handle holds while no catalogue is open.
inline const nl_catd kClosed = reinterpret_cast<nl_catd>(-1);

// Opens "<directory>/<file name>" with the locale-aware flag; kClosed for an empty directory.
nl_catd open_in(const std::string &directory, const char *file_name);

}  // namespace support::catalog
