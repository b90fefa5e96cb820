// The path-based interface of the configuration store: each call splits its path, opens the key, does
// its work and closes the key again.
#include "support/registry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "support/altreg.h"
#include "support/ubimutex.h"
#include "support/users.h"

namespace {

constexpr DWORD kOpenForWrite = SUPPORT_REG_CREATE | SUPPORT_REG_WRITE;
constexpr size_t kUserIdSize = 64;

bool too_long(const char *path) { return strnlen(path, SUPPORT_REG_MAX_PATH + 1) > SUPPORT_REG_MAX_PATH; }

// A value path split into its key path and value name.
struct ValuePath {
    char buffer[SUPPORT_REG_MAX_PATH + 1];
    char *key = nullptr;
    char *name = nullptr;

    DWORD split(const char *path) {
        if (!path || too_long(path)) return ERROR_INVALID_PARAMETER;
        strcpy(buffer, path);
        return support_registry_split(buffer, &key, &name);
    }
};

// Opens the key of a value path, runs body on it and closes it: body's result, else the close's.
template <typename Body>
DWORD with_value_key(const char *path, DWORD access, Body body) {
    ValuePath value_path;
    if (const DWORD rc = value_path.split(path); rc != 0) return rc;
    TSupportRegistryKey_ *key = nullptr;
    if (const DWORD rc = support_registry_open(value_path.key, access, &key); rc != 0) return rc;
    const DWORD rc = body(key, value_path.name);
    const DWORD closed = support_registry_close(key);
    return rc != 0 ? rc : closed;
}

// Finds a value and hands its record to decode.
template <typename Decode>
DWORD read_value(const char *path, Decode decode) {
    if (!path) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return ERROR_FILE_NOT_FOUND;
    ValuePath value_path;
    if (const DWORD rc = value_path.split(path); rc != 0) return rc;
    TSupportRegistryValue_ *value = nullptr;
    DWORD rc = support::registry::find_value(value_path.key, value_path.name, &value);
    if (rc == 0) rc = decode(value);
    old_support_registry_value_free(value);
    return rc;
}

template <typename Put>
DWORD write_value(const char *path, Put put) {
    if (!path) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) {
        support::altreg::note_write(path);
        return 0;
    }
    return with_value_key(path, kOpenForWrite, put);
}

// The value of the given path in the user's own \local hive, the thread acting for that user meanwhile.
template <typename Body>
DWORD as_user(const char *user, const char *relative_path, Body body) {
    if (!user || !relative_path) return ERROR_INVALID_PARAMETER;
    const std::string path = std::string("\\local\\") + relative_path;
    char caller[kUserIdSize] = "";
    DWORD length = kUserIdSize - 1;
    const bool known_caller = support_user_id(&length, caller) == 0;
    support_revert_to_self();
    DWORD rc = support_impersonate_user(user);
    if (rc == 0) rc = body(path.c_str());
    support_revert_to_self();
    if (known_caller) support_impersonate_user(caller);
    return rc;
}

// The names an enumeration has given. Names compare without regard to ASCII case: each is kept in lower case.
using GivenNames = std::unordered_set<std::string>;

std::string lowered(std::string name) {
    for (char &c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    return name;
}

DWORD open_search_key(const char *key_path, DWORD access, TSupportRegistryKey_ **key) {
    if (!key_path || too_long(key_path)) return ERROR_INVALID_PARAMETER;
    return support_registry_open(key_path, access, key);
}

// The store answers the setting that turns named mutexes of containers into in-process ones.
const bool setting_hook_installed = (ubi_mutex_set_setting_reader(support_registry_get_long), true);

}  // namespace

extern "C" {

DWORD support_registry_split(char *path, char **key_path, char **name) {
    if (!path || !key_path || !name) return ERROR_INVALID_PARAMETER;
    const size_t length = strnlen(path, SUPPORT_REG_MAX_PATH + 1);
    if (length < 2 || length > SUPPORT_REG_MAX_PATH || path[length - 1] == '\\') return ERROR_INVALID_PARAMETER;
    char *separator = strrchr(path + 1, '\\');
    if (!separator) return ERROR_INVALID_PARAMETER;
    *separator = '\0';
    *key_path = path;
    *name = separator + 1;
    return 0;
}

DWORD support_registry_get_bool(const char *path, DWORD *flag) {
    if (!flag) return ERROR_INVALID_PARAMETER;
    return read_value(path, [&](const TSupportRegistryValue_ *value) -> DWORD {
        if (value->type != SUPPORT_REG_TYPE_LONG) return old_support_registry_value_bool(value, flag);
        long number = 0;
        const DWORD rc = old_support_registry_value_long(value, &number);
        if (rc == 0) *flag = number != 0;
        return rc;
    });
}

DWORD support_registry_get_long(const char *path, long *number) {
    if (!number) return ERROR_INVALID_PARAMETER;
    return read_value(
        path, [&](const TSupportRegistryValue_ *value) { return old_support_registry_value_long(value, number); });
}

DWORD support_registry_get_long_long(const char *path, int64_t *number) {
    if (!number) return ERROR_INVALID_PARAMETER;
    return read_value(
        path, [&](const TSupportRegistryValue_ *value) { return old_support_registry_value_long_long(value, number); });
}

DWORD support_registry_get_hex(const char *path, DWORD *size, BYTE *buffer) {
    if (!size) return ERROR_INVALID_PARAMETER;
    return read_value(
        path, [&](const TSupportRegistryValue_ *value) { return old_support_registry_value_hex(value, size, buffer); });
}

DWORD support_registry_get_string(const char *path, DWORD *length, char *buffer) {
    if (!length) return ERROR_INVALID_PARAMETER;
    return read_value(path, [&](const TSupportRegistryValue_ *value) {
        return old_support_registry_value_string(value, length, buffer);
    });
}

DWORD support_registry_get_multi_string(const char *path, DWORD *length, char *buffer) {
    if (!length) return ERROR_INVALID_PARAMETER;
    return read_value(path, [&](const TSupportRegistryValue_ *value) {
        return old_support_registry_value_multi_string(value, length, buffer);
    });
}

DWORD support_registry_type(const char *path, DWORD *type, DWORD *size) {
    if (!path || !type) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return SUPPORT_ALTREG_NO_TYPE;
    return read_value(
        path, [&](const TSupportRegistryValue_ *value) { return old_support_registry_value_type(value, type, size); });
}

DWORD support_registry_find(const char *path, TSupportRegistryValue_ **value) {
    if (!value) return ERROR_INVALID_PARAMETER;
    return read_value(
        path, [&](const TSupportRegistryValue_ *found) { return old_support_registry_value_cpy(value, found); });
}

DWORD support_registry_get_oid(const char *, DWORD *, char *) { return ERROR_FILE_NOT_FOUND; }
DWORD support_registry_get_oidlen(const char *, DWORD *) { return ERROR_FILE_NOT_FOUND; }

DWORD support_registry_put_bool(const char *path, DWORD flag) {
    return write_value(
        path, [&](TSupportRegistryKey_ *key, const char *name) { return support_registry_put_bool_(key, name, flag); });
}

DWORD support_registry_put_long(const char *path, long number) {
    return write_value(path, [&](TSupportRegistryKey_ *key, const char *name) {
        return support_registry_put_long_(key, name, number);
    });
}

DWORD support_registry_put_long_long(const char *path, int64_t number) {
    return write_value(path, [&](TSupportRegistryKey_ *key, const char *name) {
        return support_registry_put_long_long_(key, name, number);
    });
}

DWORD support_registry_put_hex(const char *path, DWORD size, const BYTE *data) {
    if (!data && size != 0) return ERROR_INVALID_PARAMETER;
    return write_value(path, [&](TSupportRegistryKey_ *key, const char *name) {
        return support_registry_put_hex_(key, name, size, data);
    });
}

DWORD support_registry_put_string(const char *path, const char *text) {
    if (!text) return ERROR_INVALID_PARAMETER;
    return write_value(path, [&](TSupportRegistryKey_ *key, const char *name) {
        return support_registry_put_string_(key, name, text);
    });
}

DWORD support_registry_put_multi_string(const char *path, const char *list) {
    if (!list) return ERROR_INVALID_PARAMETER;
    return write_value(path, [&](TSupportRegistryKey_ *key, const char *name) {
        return support_registry_put_multi_string_(key, name, list);
    });
}

DWORD support_registry_put_section(const char *key_path) {
    if (!key_path || too_long(key_path)) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) {
        support::altreg::note_write(key_path);
        return 0;
    }
    TSupportRegistryKey_ *key = nullptr;
    if (const DWORD rc = support_registry_open(key_path, kOpenForWrite, &key); rc != 0) return rc;
    return support_registry_close(key);
}

DWORD support_registry_test_section(const char *key_path) {
    if (!key_path || too_long(key_path)) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return ERROR_FILE_NOT_FOUND;
    TSupportRegistryKey_ *key = nullptr;
    if (const DWORD rc = support_registry_open(key_path, 0, &key); rc != 0) return rc;
    return support_registry_close(key);
}

DWORD support_registry_delete_param(const char *path, const char *name) {
    if (!path || too_long(path)) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return ERROR_FILE_NOT_FOUND;
    if (!name) {
        return with_value_key(path, SUPPORT_REG_WRITE, [](TSupportRegistryKey_ *key, const char *value_name) {
            return support_registry_delete_param_(key, value_name);
        });
    }
    TSupportRegistryKey_ *key = nullptr;
    if (const DWORD rc = support_registry_open(path, SUPPORT_REG_WRITE, &key); rc != 0) return rc;
    const DWORD rc = support_registry_delete_param_(key, name);
    const DWORD closed = support_registry_close(key);
    return rc != 0 ? rc : closed;
}

DWORD support_registry_delete_section(const char *path, const char *name) {
    if (!path || too_long(path)) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return ERROR_FILE_NOT_FOUND;
    if (!name) {
        return with_value_key(path, SUPPORT_REG_DELETE, [](TSupportRegistryKey_ *key, const char *subkey) {
            return support_registry_delete_section_(key, subkey);
        });
    }
    TSupportRegistryKey_ *key = nullptr;
    if (const DWORD rc = support_registry_open(path, SUPPORT_REG_DELETE, &key); rc != 0) return rc;
    const DWORD rc = support_registry_delete_section_(key, name);
    const DWORD closed = support_registry_close(key);
    return rc != 0 ? rc : closed;
}

DWORD support_registry_check_access(const char *key_path, DWORD *access) {
    if (!key_path || !access || too_long(key_path)) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return 0;
    for (DWORD bit = 0x1; bit <= 0x80; bit <<= 1) {
        if (!(*access & bit)) continue;
        TSupportRegistryKey_ *key = nullptr;
        const DWORD rc = support_registry_open(key_path, bit | (*access & 0x100), &key);
        if (rc == NTE_PERM) {
            *access &= ~bit;
            continue;
        }
        if (rc != 0) return rc;
        support_registry_close(key);
    }
    return 0;
}

DWORD support_registry_search_open(const char *key_path, TSupportRegistrySearch_ **search, DWORD *max_name,
                                   int32_t mode) {
    if (!key_path || !search) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return ERROR_FILE_NOT_FOUND;
    TSupportRegistryKey_ *key = nullptr;
    if (const DWORD rc = open_search_key(key_path, mode == 0 ? SUPPORT_REG_READ : SUPPORT_REG_ENUMERATE, &key);
        rc != 0) {
        return rc;
    }
    auto *made = static_cast<TSupportRegistrySearch_ *>(calloc(1, sizeof(TSupportRegistrySearch_)));
    if (!made) {
        support_registry_close(key);
        return NTE_NO_MEMORY;
    }
    made->key = key;
    made->mode = mode;
    // Subkeys are looked for in the whole file: a section a hand appended may stand apart from its key's.
    made->position = mode == 0 ? key->values_pos : 0;
    if (!(made->given_names = new (std::nothrow) GivenNames)) {
        support_registry_search_close(made);
        return NTE_NO_MEMORY;
    }
    if (max_name) *max_name = SUPPORT_REG_MAX_PATH;
    *search = made;
    return 0;
}

DWORD support_registry_search_next(TSupportRegistrySearch_ *search, TSupportRegistryValue_ **value) {
    if (!search || !value) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) {
        *value = nullptr;
        return ERROR_FILE_NOT_FOUND;
    }
    TSupportRegistryKey_ *key = search->key;
    if (search->position < 0 || !key || !key->file) return ERROR_FILE_NOT_FOUND;
    if (fseek(key->file, search->position, SEEK_SET) != 0) return NTE_PROVIDER_DLL_FAIL;
    auto &given = *static_cast<GivenNames *>(search->given_names);
    // Values: those of the key's own sections (a hand may have written one again further on), each name
    // once, as a read finds it.
    while (search->mode == 0) {
        char *text = nullptr, *name = nullptr;
        DWORD type = 0;
        long next = search->position;
        const DWORD rc = support_registry_search_param(key->file, nullptr, &next, &text, &name, &type);
        if (rc == ERROR_FILE_NOT_FOUND) {  // the end of a section: on to the key's next own one
            const DWORD further = support::registry::next_own_section(key->file, key->key_path);
            search->position = further == 0 ? ftell(key->file) : -1;
            if (further != 0) return further;
            continue;
        }
        std::string known = rc == 0 ? lowered(name) : std::string();
        const bool fresh = rc == 0 && !given.count(known);
        auto *made = fresh ? static_cast<TSupportRegistryValue_ *>(calloc(1, sizeof(TSupportRegistryValue_))) : nullptr;
        if (made) {
            given.insert(std::move(known));
            search->position = next;
            *made = {text, name, type};
            *value = made;
            return 0;
        }
        free(text);
        free(name);
        if (rc != 0) return rc;
        if (fresh) return NTE_NO_MEMORY;
        search->position = next;  // a name given before: the first line of a name is the one a read finds
    }
    // Subkeys: the name after the key's names in each section below the key, each name once.
    const auto key_names = support::registry::split_key_path(key->key_path);
    for (;;) {
        long line = 0;
        char *path = nullptr;
        const DWORD rc = support_registry_search_section(key->file, &line, &path, nullptr);
        if (rc != 0) {
            search->position = -1;
            return rc;
        }
        const auto names = support::registry::split_key_path(path);
        free(path);
        size_t matched = 0;
        while (matched < key_names.size() && matched < names.size() &&
               support::registry::iequals(key_names[matched], names[matched])) {
            ++matched;
        }
        if (matched < key_names.size() || names.size() == key_names.size()) continue;
        const std::string &subkey = names[key_names.size()];
        std::string known = lowered(subkey);
        if (given.count(known)) continue;
        char *copy = strdup(subkey.c_str());
        auto *made = static_cast<TSupportRegistryValue_ *>(calloc(1, sizeof(TSupportRegistryValue_)));
        char *empty = strdup("");
        if (!copy || !made || !empty) {
            free(copy);
            free(made);
            free(empty);
            return NTE_NO_MEMORY;
        }
        given.insert(std::move(known));
        free(search->last_subkey);
        search->last_subkey = strdup(subkey.c_str());
        search->position = ftell(key->file);
        *made = {empty, copy, SUPPORT_REG_TYPE_SUBKEY};
        *value = made;
        return 0;
    }
}

DWORD support_registry_get_param(TSupportRegistrySearch_ *search, DWORD length, char *buffer) {
    if (!search || !buffer) return ERROR_INVALID_PARAMETER;
    if (support::altreg::active()) return ERROR_FILE_NOT_FOUND;
    TSupportRegistryValue_ *value = nullptr;
    if (const DWORD rc = support_registry_search_next(search, &value); rc != 0) return rc;
    DWORD capacity = length;
    const DWORD rc = old_support_registry_value_name(value, &capacity, buffer);
    old_support_registry_value_free(value);
    return rc;
}

DWORD support_registry_search_close(TSupportRegistrySearch_ *search) {
    if (!search) return 0;
    support_registry_close(search->key);
    delete static_cast<GivenNames *>(search->given_names);
    free(search->last_subkey);
    free(search);
    return 0;
}

DWORD support_registry_search_cmp(const TSupportRegistrySearch_ *a, const TSupportRegistrySearch_ *b) {
    if (!a || !b || !a->key || !b->key) return ERROR_INVALID_PARAMETER;
    if (strcmp(a->key->file_path, b->key->file_path) != 0) return 0x80000000u;
    return static_cast<DWORD>(a->position - b->position);
}

DWORD support_registry_value_name(const TSupportRegistryValue_ *value, DWORD *length, char *buffer) {
    return old_support_registry_value_name(value, length, buffer);
}

DWORD support_registry_value_type(const TSupportRegistryValue_ *value, DWORD *type, DWORD *size) {
    return old_support_registry_value_type(value, type, size);
}

DWORD support_registry_value_bool(const TSupportRegistryValue_ *value, DWORD *flag) {
    return old_support_registry_value_bool(value, flag);
}

DWORD support_registry_value_long(const TSupportRegistryValue_ *value, long *number) {
    return old_support_registry_value_long(value, number);
}

DWORD support_registry_value_long_long(const TSupportRegistryValue_ *value, int64_t *number) {
    return old_support_registry_value_long_long(value, number);
}

DWORD support_registry_value_hex(const TSupportRegistryValue_ *value, DWORD *size, BYTE *buffer) {
    return old_support_registry_value_hex(value, size, buffer);
}

DWORD support_registry_value_string(const TSupportRegistryValue_ *value, DWORD *length, char *buffer) {
    return old_support_registry_value_string(value, length, buffer);
}

DWORD support_registry_value_multi_string(const TSupportRegistryValue_ *value, DWORD *length, char *buffer) {
    return old_support_registry_value_multi_string(value, length, buffer);
}

DWORD support_registry_value_cpy(TSupportRegistryValue_ **copy, const TSupportRegistryValue_ *value) {
    return old_support_registry_value_cpy(copy, value);
}

void support_registry_value_free(TSupportRegistryValue_ *value) {
    if (support::altreg::active()) return;
    old_support_registry_value_free(value);
}

DWORD support_registry_put_long_as_user(const char *user, const char *relative_path, long number) {
    return as_user(user, relative_path, [&](const char *path) { return support_registry_put_long(path, number); });
}

DWORD support_registry_get_long_as_user(const char *user, const char *relative_path, long *number) {
    return as_user(user, relative_path, [&](const char *path) { return support_registry_get_long(path, number); });
}
}
