// Provider configuration and enumeration: the default provider of a type, and the provider types and
// providers the configuration store lists, read once per process into two tables.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/registry.h>

#include "config_paths.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

constexpr char kProviderTypesKey[] = "\\cryptography\\Defaults\\Provider Types";
constexpr char kProvidersKey[] = "\\cryptography\\Defaults\\Provider";
constexpr size_t kTableCapacity = 128;

struct ProvTableEntry {
    DWORD type;
    std::string name;
};

// A table filled once from the store, then only read. A failed fill (no search) is tried again on the
// next use.
struct ProvTableSupport {
    std::mutex mutex;
    bool loaded = false;
    std::vector<ProvTableEntry> entries;

    ~ProvTableSupport() {
        std::lock_guard lock(mutex);
        loaded = false;
        entries.clear();
    }
};

ProvTableSupport KvProvTypeTable;
ProvTableSupport PTSupport;  // the providers

// Calls visit(subkey name) for every subkey of a key, in the order the store keeps them.
template <class Visit>
bool ForEachSubkey(const char *key, Visit visit) {
    TSupportRegistrySearch_ *search = nullptr;
    DWORD max_name = 0;
    if (support_registry_search_open(key, &search, &max_name, 1) != 0) return Fail(NTE_FAIL);
    std::vector<char> name(max_name + 1);
    while (support_registry_get_param(search, max_name, name.data()) == 0) visit(std::string(name.data()));
    support_registry_search_close(search);
    return true;
}

bool ReadString(const std::string &path, std::string &value) {
    DWORD length = 0;
    if (support_registry_get_string(path.c_str(), &length, nullptr) != 0) return false;
    std::string text(length + 1, '\0');
    DWORD capacity = length;
    if (support_registry_get_string(path.c_str(), &capacity, text.data()) != 0) return false;
    text.resize(capacity < length ? capacity : length);
    value = std::move(text);
    return true;
}

// A provider-type subkey is "<word> ddd...": a blank, then at least three characters, the first three
// decimal digits; the type is the number after the blank.
bool ProviderTypeOfKey(const std::string &key, DWORD &type) {
    const size_t blank = key.find(' ');
    if (blank == std::string::npos) return false;
    const std::string digits = key.substr(blank + 1);
    if (digits.size() < 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if (digits[i] < '0' || digits[i] > '9') return false;
    type = static_cast<DWORD>(strtoul(digits.c_str(), nullptr, 10));
    return true;
}

bool FillOnce(ProvTableSupport &table, const char *key, bool (*read_entry)(const std::string &, ProvTableEntry &)) {
    std::lock_guard lock(table.mutex);
    if (table.loaded) return true;
    std::vector<ProvTableEntry> entries;
    const bool searched = ForEachSubkey(key, [&](const std::string &subkey) {
        ProvTableEntry entry;
        if (entries.size() < kTableCapacity && read_entry(subkey, entry)) entries.push_back(std::move(entry));
    });
    if (!searched) return false;
    table.entries = std::move(entries);
    table.loaded = true;
    return true;
}

bool ReadProviderTypeEntry(const std::string &subkey, ProvTableEntry &entry) {
    return ProviderTypeOfKey(subkey, entry.type) &&
           ReadString(std::string(kProviderTypesKey) + "\\" + subkey + "\\TypeName", entry.name);
}

bool ReadProviderEntry(const std::string &subkey, ProvTableEntry &entry) {
    long type = 0;
    if (support_registry_get_long(ProviderValuePath(subkey.c_str(), "Type").c_str(), &type) != 0) return false;
    entry = {static_cast<DWORD>(type), subkey};
    return true;
}

bool CryptLoadProvTypeInfo() { return FillOnce(KvProvTypeTable, kProviderTypesKey, ReadProviderTypeEntry); }
bool CryptLoadProvInfo() { return FillOnce(PTSupport, kProvidersKey, ReadProviderEntry); }

// The i-th entry of a loaded table under the enumerations' rules; null with the last error set.
const ProvTableEntry *Enumerated(bool (*load)(), const ProvTableSupport &table, DWORD index, DWORD *type, DWORD *size) {
    if (!load()) return nullptr;
    if (type == nullptr || size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (index >= table.entries.size()) return Fail(ERROR_NO_MORE_ITEMS);
    return &table.entries[index];
}

template <class Char, class Put>
BOOL Enumerate(bool (*load)(), const ProvTableSupport &table, DWORD index, DWORD *type, Char *name, DWORD *size,
               Put put) {
    const ProvTableEntry *entry = Enumerated(load, table, index, type, size);
    if (entry == nullptr || !put(entry->name, name, size)) return FALSE;
    *type = entry->type;
    return TRUE;
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL CryptGetDefaultProviderA(DWORD dwProvType, DWORD *, DWORD, LPSTR pszProvName, DWORD *pcbProvName) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        static const char kFunction[] = "CryptGetDefaultProviderA";
        if (pcbProvName == nullptr) {
            TraceInvalidArguments(kFunction);
            return Fail(ERROR_INVALID_PARAMETER);
        }
        char name[kProviderNameCapacity] = {};
        DWORD length = kProviderNameCapacity - 1;
        const std::string path = DefaultProviderPath(dwProvType);
        if (support_registry_get_string(path.c_str(), &length, name) != 0 || length >= kProviderNameCapacity) {
            TraceError(kFunction, "() Default provider for type %d is not specified!", static_cast<int>(dwProvType));
            return Fail(NTE_PROV_TYPE_NOT_DEF);
        }
        return PutNarrowName(std::string(name, length), pszProvName, pcbProvName) ? TRUE : FALSE;
    });
}

BOOL CryptGetDefaultProviderW(DWORD dwProvType, DWORD *pdwReserved, DWORD dwFlags, LPWSTR pszProvName,
                              DWORD *pcbProvName) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pcbProvName == nullptr) {
            TraceInvalidArguments("CryptGetDefaultProviderW");
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // The narrow name has room for as many characters as the wide buffer.
        std::string narrow(pszProvName != nullptr ? *pcbProvName / 4 + 1 : 1, '\0');
        DWORD size = pszProvName != nullptr ? *pcbProvName / 4 : 0;
        if (!CryptGetDefaultProviderA(dwProvType, pdwReserved, dwFlags,
                                      pszProvName != nullptr ? narrow.data() : nullptr, &size)) {
            if (GetLastError() == ERROR_MORE_DATA) *pcbProvName = 4 * size;
            return FALSE;
        }
        narrow.resize(size - 1);
        return PutWideName(narrow, pszProvName, pcbProvName) ? TRUE : FALSE;
    });
}

BOOL CryptSetProviderEx(LPCSTR pszProvName, DWORD dwProvType, DWORD *, DWORD dwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        static const char kFunction[] = "CryptSetProviderEx";
        const std::string path = DefaultProviderPath(dwProvType);
        const bool deleting = (dwFlags & CRYPT_DELETE_DEFAULT) != 0;
        if (deleting == (pszProvName != nullptr)) return Fail(ERROR_INVALID_PARAMETER);
        if (deleting) {
            if (support_registry_delete_param(path.c_str(), nullptr) != 0) {
                TraceError(kFunction, "() Default provider could not be deleted!)");
                return Fail(NTE_FAIL);
            }
        } else if (support_registry_put_string(path.c_str(), pszProvName) != 0) {
            TraceError(kFunction, "() Default provider could not be set!");
            return Fail(NTE_FAIL);
        }
        return TRUE;
    });
}

BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD *, DWORD, DWORD *pdwProvType, LPSTR pszTypeName, DWORD *pcbTypeName) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return Enumerate(CryptLoadProvTypeInfo, KvProvTypeTable, dwIndex, pdwProvType, pszTypeName, pcbTypeName,
                         PutNarrowName);
    });
}

BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD *, DWORD, DWORD *pdwProvType, LPWSTR pszTypeName,
                             DWORD *pcbTypeName) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return Enumerate(CryptLoadProvTypeInfo, KvProvTypeTable, dwIndex, pdwProvType, pszTypeName, pcbTypeName,
                         PutWideName);
    });
}

BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD *, DWORD, DWORD *pdwProvType, LPSTR pszProvName, DWORD *pcbProvName) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return Enumerate(CryptLoadProvInfo, PTSupport, dwIndex, pdwProvType, pszProvName, pcbProvName, PutNarrowName);
    });
}

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD *, DWORD, DWORD *pdwProvType, LPWSTR pszProvName, DWORD *pcbProvName) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return Enumerate(CryptLoadProvInfo, PTSupport, dwIndex, pdwProvType, pszProvName, pcbProvName, PutWideName);
    });
}

}  // extern "C"
