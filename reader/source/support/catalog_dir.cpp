#include "catalog_dir.h"

#include <mutex>

namespace support::catalog {

namespace {

std::mutex root_mutex;
std::string root;

std::string under_root(const char *folder) {
    std::lock_guard<std::mutex> lock(root_mutex);
    if (root.empty()) return {};
    return root + "/" + folder;
}

}  // namespace

std::string messages_directory() { return under_root("locale/default/LC_MESSAGES"); }

std::string cp1251_directory() { return under_root("locale/ru_RU.CP1251"); }

nl_catd open_in(const std::string &directory, const char *file_name) {
    if (directory.empty()) return kClosed;
    return catopen((directory + "/" + file_name).c_str(), NL_CAT_LOCALE);
}

void set_data_root(const std::string &data_root) {
    std::lock_guard<std::mutex> lock(root_mutex);
    root = data_root;
}

}  // namespace support::catalog
