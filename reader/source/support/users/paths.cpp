// The working tree's named folders and the translation of logical paths into folders.
#include "support/paths.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include <winapi/errors.h>

#include "support/asuser.h"
#include "support/sandbox.h"
#include "support/snapshot.h"
#include "support/users.h"

const char *SUPPORT_REGISTRY_DIR_LOCAL = nullptr;
const char *SUPPORT_REGISTRY_DIR_GLOBAL = nullptr;
const char *SUPPORT_REGISTRY_DIR_PROTECTED_LOCAL = nullptr;
const char *SUPPORT_REGISTRY_DIR_PROTECTED_GLOBAL = nullptr;
const char *SUPPORT_REGISTRY_DIR_PROTECTED_FKC_LOCAL = nullptr;
const char *SUPPORT_REGISTRY_DIR_PROTECTED_FKC_GLOBAL = nullptr;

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
    char root[SUPPORT_CSP_DIR_SIZE + 32];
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

// The user directory names fit the configuration store's buffers.
constexpr DWORD kUserDirCapacity = 265;

struct LogicalRoot {
    const char *prefix;
    const char **directory;
    bool per_user;
};

const LogicalRoot logical_roots[] = {
    {"\\LOCAL", &SUPPORT_REGISTRY_DIR_LOCAL, true},
    {"\\GLOBAL", &SUPPORT_REGISTRY_DIR_GLOBAL, false},
    {"\\PROTECTED_LOCAL", &SUPPORT_REGISTRY_DIR_PROTECTED_LOCAL, true},
    {"\\PROTECTED_GLOBAL", &SUPPORT_REGISTRY_DIR_PROTECTED_GLOBAL, false},
    {"\\PROTECTED_FKC_LOCAL", &SUPPORT_REGISTRY_DIR_PROTECTED_FKC_LOCAL, true},
    {"\\PROTECTED_FKC_GLOBAL", &SUPPORT_REGISTRY_DIR_PROTECTED_FKC_GLOBAL, false},
    {"\\CONFIG", &SUPPORT_REGISTRY_DIR_GLOBAL, false},
};

pthread_once_t sp2p_once_init = PTHREAD_ONCE_INIT;

void sp2p_once() {
    const TCspPaths_ *paths = csp_get_paths();
    if (!paths) return;
    const char *users = format_entry(paths->path[CSP_PATH_USERS], "");
    const char *keys = format_entry(paths->path[CSP_PATH_KEYS], "");
    // "<dir>/" from "%s/%s" with an empty name.
    SUPPORT_REGISTRY_DIR_LOCAL = SUPPORT_REGISTRY_DIR_GLOBAL = users;
    SUPPORT_REGISTRY_DIR_PROTECTED_LOCAL = SUPPORT_REGISTRY_DIR_PROTECTED_GLOBAL = keys;
    SUPPORT_REGISTRY_DIR_PROTECTED_FKC_LOCAL = SUPPORT_REGISTRY_DIR_PROTECTED_FKC_GLOBAL = keys;
}

// One folder of the walk: passed when it is a directory, made (0777, then 0755) as the thread's user
// when missing.
bool ensure_folder(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    if (support::support_an_mkdir(path, 0777) == 0) return support::support_an_chmod(path, 0755) == 0;
    return errno == EEXIST;  // made meanwhile by someone else
}

// The folders the thread's operation snapshot has already walked (made or found to be folders): a chain
// validation opens a dozen stores in the same two folders.
struct WalkedFolders {
    uint64_t snapshot = 0;
    std::unordered_set<std::string> paths;
};
thread_local WalkedFolders walked;

bool walked_in_snapshot(const std::string &path) {
    const uint64_t snapshot = support::snapshot_in_force();
    return snapshot != 0 && walked.snapshot == snapshot && walked.paths.count(path) != 0;
}

void note_walked(const std::string &path) {
    const uint64_t snapshot = support::snapshot_in_force();
    if (snapshot == 0) return;
    if (walked.snapshot != snapshot) {
        walked.paths.clear();
        walked.snapshot = snapshot;
    }
    walked.paths.insert(path);
}

// Every folder below the root's directory, up to the whole path, which it leaves as it was.
bool walk_folders(char *path, size_t below) {
    for (char *cut = strchr(path + below, '\\');; cut = strchr(cut + 1, '\\')) {
        if (cut) *cut = '\0';
        if (!ensure_folder(path)) return false;
        if (!cut) return true;
        *cut = '/';
    }
}

}  // namespace

extern "C" TCspPaths_ *csp_get_paths(void) {
    pthread_once(&cpgp_once_init, cpgp_once);
    return paths_table;
}

extern "C" DWORD support_path2dir(const char *logical_path, DWORD *size, char *output) {
    if (!logical_path || !size) return ERROR_INVALID_PARAMETER;
    pthread_once(&sp2p_once_init, sp2p_once);
    const LogicalRoot *root = nullptr;
    for (const LogicalRoot &candidate : logical_roots) {
        if (strncasecmp(logical_path, candidate.prefix, strlen(candidate.prefix)) == 0) {
            root = &candidate;
            break;
        }
    }
    if (!root) return ERROR_INVALID_PARAMETER;
    const char *directory = *root->directory;
    if (!directory) return NTE_NO_MEMORY;
    const char *rest = logical_path + strlen(root->prefix);
    if (*rest != '\0' && *rest != '\\') return NTE_PROVIDER_DLL_FAIL;

    char user_dir[kUserDirCapacity + 1] = "";
    if (root->per_user) {
        DWORD capacity = kUserDirCapacity;
        if (support_user_dir(&capacity, user_dir) != 0) return NTE_PROVIDER_DLL_FAIL;
    }
    if (*rest == '\\') ++rest;
    const size_t room = strlen(directory) + strlen(user_dir) + 1 + strlen(rest) + 1;
    char *path = static_cast<char *>(malloc(room));
    if (!path) return NTE_NO_MEMORY;
    snprintf(path, room, "%s%s\\%s", directory, user_dir, rest);
    size_t length = strlen(path);
    if (path[length - 1] == '\\') path[--length] = '\0';

    if (!output || *size == 0) {
        *size = static_cast<DWORD>(length);
        free(path);
        return 0;
    }
    if (*size <= length) {
        free(path);
        return ERROR_INVALID_PARAMETER;
    }
    std::string folder = path;
    for (size_t i = strlen(directory); i < folder.size(); ++i)
        if (folder[i] == '\\') folder[i] = '/';
    if (!walked_in_snapshot(folder)) {
        if (!walk_folders(path, strlen(directory))) {
            free(path);
            errno = 0;
            return NTE_PROVIDER_DLL_FAIL;
        }
        note_walked(folder);
    }
    memcpy(output, folder.c_str(), length + 1);
    *size = static_cast<DWORD>(length);
    free(path);
    return 0;
}
