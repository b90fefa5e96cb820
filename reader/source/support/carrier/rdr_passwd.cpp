// Default passwords kept in the configuration store, per reader and carrier names.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "passwd_vault.h"
#include "rdr_internal.h"
#include "rdr_store.h"
#include "support/registry.h"

using namespace support::rdr;

namespace {

constexpr char kLocalRoot[] = "\\local\\KeyDevices\\passwords";
constexpr char kGlobalRoot[] = "\\global\\KeyDevices\\passwords";
constexpr char kValue[] = "passwd";

const char *root(BOOL machine) { return machine ? kGlobalRoot : kLocalRoot; }

std::string section_path(BOOL machine, const char *name1, const char *name2, const char *name3) {
    std::string path = root(machine);
    if (name1) path.append("\\").append(name1);
    for (const char *name : {name2, name3})
        if (name && *name) path.append("\\").append(name);
    return path;
}

std::string value_path(const std::string &section) { return section + "\\" + kValue; }

// The names of the subsections of a section; 2 when the section does not exist.
DWORD subsections(const std::string &section, std::vector<std::string> *names) {
    names->clear();
    TSupportRegistrySearch_ *search = nullptr;
    if (const DWORD status = support_registry_search_open(section.c_str(), &search, nullptr, 1); status != 0)
        return status;
    DWORD status = 0;
    for (;;) {
        TSupportRegistryValue_ *value = nullptr;
        status = support_registry_search_next(search, &value);
        if (status != 0) break;
        DWORD length = 0;
        status = support_registry_value_name(value, &length, nullptr);
        std::vector<char> name(static_cast<size_t>(length) + 1);
        if (status == 0) status = support_registry_value_name(value, &length, name.data());
        support_registry_value_free(value);
        if (status != 0) break;
        names->emplace_back(name.data());
    }
    support_registry_search_close(search);
    return status == ERROR_FILE_NOT_FOUND ? 0 : status;
}

}  // namespace

namespace support::rdr {

DWORD read_store_string(const std::string &path, std::string *text) {
    DWORD length = 0;
    if (const DWORD status = support_registry_get_string(path.c_str(), &length, nullptr); status != 0) return status;
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    if (const DWORD status = support_registry_get_string(path.c_str(), &length, buffer.data()); status != 0)
        return status;
    text->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return 0;
}

}  // namespace support::rdr

extern "C" {

DWORD rdr_passwd_default_malloc(BOOL machine, const char *name1, const char *name2, const char *name3, char **path) {
    RDR_TRACE_CALL();
    if (!path) return ERROR_INVALID_PARAMETER;
    *path = strdup(section_path(machine, name1, name2, name3).c_str());
    return *path ? 0 : NTE_NO_MEMORY;
}

DWORD rdr_passwd_default_set(const TSupSysContext_ *, BOOL machine, const char *name1, const char *name2,
                             const char *name3, const char *password) {
    RDR_TRACE_CALL();
    const std::string section = section_path(machine, name1, name2, name3);
    // Sealed first and then put in place of the old value in one write, so that a failure keeps the old
    // password.
    std::string sealed;
    if (const DWORD status = seal_password(section, password ? password : "", &sealed); status != 0) return status;
    return support_registry_put_string(value_path(section).c_str(), sealed.c_str());
}

DWORD rdr_passwd_default_get(const TSupSysContext_ *, BOOL machine, const char *name1, const char *name2,
                             const char *name3, uint64_t *length, char *buffer) {
    RDR_TRACE_CALL();
    if (!length) return ERROR_INVALID_PARAMETER;
    const std::string section = section_path(machine, name1, name2, name3);
    std::string sealed;
    if (const DWORD status = read_store_string(value_path(section), &sealed); status != 0) return status;
    SecretBytes password;
    if (const DWORD status = open_password(section, sealed, &password); status != 0) return status;
    if (buffer) {
        const size_t stored = password.size() < *length ? password.size() : *length;
        if (stored > 0) memcpy(buffer, password.data(), stored);
        buffer[stored] = 0;
    }
    *length = password.size();
    return 0;
}

DWORD rdr_passwd_default_clear(const TSupSysContext_ *, BOOL machine, const char *name1, const char *name2,
                               const char *name3) {
    RDR_TRACE_CALL();
    const DWORD status = support_registry_delete_section(section_path(machine, name1, name2, name3).c_str(), nullptr);
    return status == ERROR_FILE_NOT_FOUND ? 0 : status;
}

DWORD rdr_passwd_default_clear_all(BOOL machine) {
    RDR_TRACE_CALL();
    DWORD found = 0;
    const DWORD status = rdr_delete_section_with_param(root(machine), &found);
    return status == ERROR_FILE_NOT_FOUND ? 0 : status;
}

DWORD rdr_delete_section_with_param(const char *section, DWORD *found) {
    RDR_TRACE_CALL();
    if (!section || !found) return ERROR_INVALID_PARAMETER;
    *found = 0;
    DWORD type = 0;
    if (support_registry_type(value_path(section).c_str(), &type, nullptr) == 0) {
        *found = 1;
        return 0;
    }
    // Deleting a subtree rewrites the hive, so the listing starts again after each deletion.
    std::vector<std::string> names;
    for (bool restart = true; restart;) {
        restart = false;
        if (const DWORD status = subsections(section, &names); status != 0) return status;
        for (const std::string &name : names) {
            const std::string child = std::string(section) + "\\" + name;
            DWORD child_found = 0;
            if (const DWORD status = rdr_delete_section_with_param(child.c_str(), &child_found); status != 0)
                return status;
            if (!child_found) continue;
            if (const DWORD status = support_registry_delete_section(child.c_str(), nullptr); status != 0)
                return status;
            *found = 1;
            restart = true;
            break;
        }
    }
    return 0;
}

}  // extern "C"
