// Where the message catalogues live in the working tree, and opening one there.
#include "catalog_dir.h"

#include "support/paths.h"

namespace support::catalog {

namespace {

// Asking for the paths also sets up the working tree, catalogues included, on first use.
std::string path_entry(int index) {
    const TCspPaths_ *paths = csp_get_paths();
    if (paths == nullptr || paths->path[index] == nullptr) return {};
    return paths->path[index];
}

}  // namespace

std::string messages_directory() { return path_entry(CSP_PATH_LOCALE_MESSAGES); }

std::string cp1251_directory() { return path_entry(CSP_PATH_LOCALE_CP1251); }

nl_catd open_in(const std::string &directory, const char *file_name) {
    if (directory.empty()) return kClosed;
    return catopen((directory + "/" + file_name).c_str(), NL_CAT_LOCALE);
}

}  // namespace support::catalog
