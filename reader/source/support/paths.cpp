#include "support/paths.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/sandbox.h"

namespace {

TCspPaths_ *paths_table = nullptr;
pthread_once_t cpgp_once_init = PTHREAD_ONCE_INIT;

char *format_entry(const char *directory, const char *name) {
    const int length = snprintf(nullptr, 0, "%s/%s", directory, name);
    char *entry = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (entry) snprintf(entry, static_cast<size_t>(length) + 1, "%s/%s", directory, name);
    return entry;
}

void cpgp_once() {
    auto *table = static_cast<TCspPaths_ *>(calloc(1, sizeof(TCspPaths_)));
    if (!table) return;
    char base[SUPPORT_CSP_DIR_SIZE] = "";
    make_csp_directories(base);
    for (int index : {CSP_PATH_BASE, CSP_PATH_READER_BASE, CSP_PATH_BASE_2, CSP_PATH_BASE_3, CSP_PATH_BASE_4}) {
        table->path[index] = format_entry(base, "");
    }
    char root[SUPPORT_CSP_DIR_SIZE + 1];
    snprintf(root, sizeof root, "%s%s", base,
             use_documents_directory() ? "/../Documents/krvcsp/" : "/../Library/Caches/krvcsp/");
    static const struct {
        int index;
        const char *name;
    } under_root[] = {
        {CSP_PATH_LOCALE_CP1251, "locale/ru_RU.CP1251"},
        {CSP_PATH_LOCALE_CP866, "locale/ru_RU.CP866"},
        {CSP_PATH_LOCALE_MESSAGES, "locale/default/LC_MESSAGES"},
        {CSP_PATH_LOCALE_ISO8859_5, "locale/ru_RU.ISO8859-5"},
        {CSP_PATH_LOCALE_KOI8_R, "locale/ru_RU.KOI8-R"},
        {CSP_PATH_LOCALE_UTF8, "locale/ru_RU.UTF-8"},
        {CSP_PATH_ETC, "etc"},
        {CSP_PATH_DATA_ROOT, ""},
        {CSP_PATH_USERS, "users"},
        {CSP_PATH_DSRF, "dsrf"},
        {CSP_PATH_KEYS, "keys"},
    };
    for (const auto &entry : under_root) table->path[entry.index] = format_entry(root, entry.name);
    paths_table = table;
}

}  // namespace

extern "C" TCspPaths_ *csp_get_paths(void) {
    pthread_once(&cpgp_once_init, cpgp_once);
    return paths_table;
}
