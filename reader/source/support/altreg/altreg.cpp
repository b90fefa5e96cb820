// The alternative back end holds no data: it only knows its three files and which of them a write
// touched, so that releasing it leaves those files empty.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/altreg.h"
#include "support/paths.h"

namespace {

enum AltFile { kSystemFile = 0, kUserFile = 1, kGlobalFile = 2, kFileCount = 3 };

// Switched before any other store call (not guarded).
struct AltState {
    bool on = false;
    std::string files[kFileCount];
    bool marked[kFileCount] = {};
} state;

enum PathKind { kOther = 0, kConfig = 1, kCryptography = 2, kLocal = 4, kGlobal = 5 };

PathKind path_kind(const char *path, const char **rest) {
    static const struct {
        const char *prefix;
        PathKind kind;
    } kPrefixes[] = {
        {"\\config", kConfig}, {"\\cryptography", kCryptography}, {"\\local", kLocal}, {"\\global", kGlobal}};
    for (const auto &entry : kPrefixes) {
        const size_t length = strlen(entry.prefix);
        if (strncasecmp(path, entry.prefix, length) == 0) {
            *rest = path + length;
            return entry.kind;
        }
    }
    *rest = path;
    return kOther;
}

AltFile getref_parent(PathKind kind) {
    switch (kind) {
    case kConfig:
    case kCryptography:
        return kSystemFile;
    case kGlobal:
        return kGlobalFile;
    default:
        return kUserFile;
    }
}

void touch_for_reading(const std::string &path) {
    if (FILE *file = fopen(path.c_str(), "r")) fclose(file);
}

}  // namespace

namespace support::altreg {

bool active() { return state.on; }

void note_write(const char *path) {
    if (!state.on || !path) return;
    const char *rest = nullptr;
    state.marked[getref_parent(path_kind(path, &rest))] = true;
}

std::string normalize_key(const char *path) {
    const char *rest = nullptr;
    path_kind(path ? path : "", &rest);
    if (*rest == '\\') ++rest;
    std::string dotted;
    for (const char *c = rest; *c; ++c) {
        char mapped = *c;
        switch (*c) {
        case ' ':
            mapped = '_';
            break;
        case '{':
        case '}':
            mapped = '*';
            break;
        case '.':
            mapped = '_';
            break;
        case '/':
        case '\\':
            mapped = '.';
            break;
        default:
            break;
        }
        if (mapped == '.' && !dotted.empty() && dotted.back() == '.') continue;
        dotted += mapped;
    }
    if (!dotted.empty() && dotted.back() == '.') dotted.pop_back();
    std::string key;
    bool name_start = true;
    for (char c : dotted) {
        if (name_start && c >= '0' && c <= '9') key += '*';
        key += c;
        name_start = c == '.';
    }
    return key;
}

}  // namespace support::altreg

extern "C" {

int usenewreg(void) {
    char local[1024];
    DWORD size = sizeof local;
    if (support_path2dir("\\local", &size, local) != 0) return 1;
    state.files[kSystemFile] = SUPPORT_ALTREG_SYSTEM_FILE;
    state.files[kUserFile] = std::string(local) + "/local";
    state.files[kGlobalFile] = std::string(local) + "/../global";
    for (const auto &file : state.files) touch_for_reading(file);
    for (bool &marked : state.marked) marked = false;
    state.on = true;
    return 0;
}

int rlsnewreg(void) {
    for (int i = 0; i < kFileCount; ++i) {
        if (state.marked[i] && !state.files[i].empty()) truncate(state.files[i].c_str(), 0);
        state.marked[i] = false;
    }
    state.on = false;
    return 0;
}

int isnewreg(void) { return state.on ? 1 : 0; }

int write_random_seed(void) {
    if (state.files[kUserFile].empty()) return 1;
    FILE *file = fopen(state.files[kUserFile].c_str(), "w");
    if (!file) return 1;
    fclose(file);
    return 0;
}

// The setting library of the back end is present but empty.
int config_init(config_t *) { return 0; }
int config_destroy(config_t *) { return 0; }
int config_read(config_t *, void *) { return 0; }
int config_write(const config_t *, void *) { return 0; }
config_setting_t *config_lookup(const config_t *, const char *) { return nullptr; }
config_setting_t *config_lookup_from(config_setting_t *, const char *) { return nullptr; }
int config_setting_lookup_int(const config_setting_t *, const char *, int *) { return 0; }
config_setting_t *config_setting_add(config_setting_t *, const char *, int) { return nullptr; }
int config_setting_remove(config_setting_t *, const char *) { return 0; }
int config_setting_index(const config_setting_t *) { return -1; }
int config_setting_length(const config_setting_t *) { return 0; }
config_setting_t *config_setting_get_elem(const config_setting_t *, unsigned int) { return nullptr; }
config_setting_t *config_setting_get_member(const config_setting_t *, const char *) { return nullptr; }
int config_setting_get_int_elem(const config_setting_t *, int) { return 0; }
const char *config_setting_get_string_elem(const config_setting_t *, int) { return nullptr; }
int config_setting_get_int(const config_setting_t *) { return 0; }
long long config_setting_get_int64(const config_setting_t *) { return 0; }
int config_setting_get_bool(const config_setting_t *) { return 0; }
const char *config_setting_get_string(const config_setting_t *) { return nullptr; }
config_setting_t *config_setting_set_int_elem(config_setting_t *, int, int) { return nullptr; }
config_setting_t *config_setting_set_string_elem(config_setting_t *, int, const char *) { return nullptr; }
int config_setting_set_int(config_setting_t *, int) { return 0; }
int config_setting_set_int64(config_setting_t *, long long) { return 0; }
int config_setting_set_bool(config_setting_t *, int) { return 0; }
int config_setting_set_string(config_setting_t *, const char *) { return 0; }
int config_setting_remove_elem(config_setting_t *, unsigned int) { return -1; }
}
