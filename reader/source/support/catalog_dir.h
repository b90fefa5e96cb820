// Where the working tree keeps the message catalogues.
#pragma once

#include <string>

namespace support::catalog {

// "<data root>/locale/default/LC_MESSAGES": the error catalogue and every module catalogue.
std::string messages_directory();
// "<data root>/locale/ru_RU.CP1251": the Windows-1251 error catalogue.
std::string cp1251_directory();

// The working tree's data root, until the data paths of the support runtime provide it.
// Empty (the default) leaves only the catalogue search path.
void set_data_root(const std::string &data_root);

}  // namespace support::catalog
