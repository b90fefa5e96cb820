// Provider binding: a provider is found by name (or as the default of its type) in the configuration
// store, its library is loaded once per process, and its function table's CPAcquireContext opens the
// context behind a counted provider handle.
#include "binding.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/modules.h>
#include <support/registry.h>
#include <support/snapshot.h>

#include "config_paths.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

constexpr char kAcquire[] = "CryptAcquireContextA";
constexpr DWORD kVTableVersion = 3;
constexpr DWORD kLoadFlags = 7;

std::mutex csps_mutex;
CSP_ENTRY *csps[kMaxProviders];
size_t n_csps = 0;

CSP_ENTRY *FindEntry(const char *name) {
    for (size_t i = 0; i < n_csps; ++i)
        if (strcmp(csps[i]->name, name) == 0) return csps[i];
    return nullptr;
}

// The steps of a first bind; a false answer is a failed bind whatever the step found.
bool BindTable(const char *name, DWORD provider_type, void *&library, const KvFunctionTable *&table) {
    long configured_type = 0;
    if (support_registry_get_long(ProviderValuePath(name, "Type").c_str(), &configured_type) != 0) {
        TraceError(kAcquire, "() Error while getting provider type!");
        return false;
    }
    if (static_cast<DWORD>(configured_type) != provider_type) return false;
    char image[kProviderNameCapacity] = {};
    DWORD image_size = sizeof image;
    if (!CryptGetProviderDll(name, image, &image_size)) return false;
    library = support_load_library_registry(image, kLoadFlags);
    if (library == nullptr) return false;
    char getter_name[kProviderNameCapacity] = {};
    DWORD getter_length = sizeof getter_name - 1;
    if (support_registry_get_string(ProviderValuePath(name, "Function Table Name").c_str(), &getter_length,
                                    getter_name) != 0) {
        TraceError(kAcquire, "() DLL entry point not specified!");
        return false;
    }
    if (getter_length >= sizeof getter_name) return false;  // a cut name would find another symbol
    auto getter = reinterpret_cast<PFN_GetFunctionTable>(support_load_library_getaddr(library, getter_name));
    if (getter == nullptr) return false;
    table = getter();
    return table != nullptr;
}

// The entry of a provider name, bound on its first use; null with the last error set.
CSP_ENTRY *EntryFor(const char *name, DWORD provider_type) {
    std::lock_guard lock(csps_mutex);
    if (CSP_ENTRY *found = FindEntry(name)) return found;
    void *library = nullptr;
    const KvFunctionTable *table = nullptr;
    CSP_ENTRY *entry = nullptr;
    if (n_csps < kMaxProviders && BindTable(name, provider_type, library, table)) {
        char *copy = strdup(name);
        entry = copy != nullptr ? new (std::nothrow) CSP_ENTRY{table, library, copy, {0}} : nullptr;
        if (entry == nullptr) free(copy);
    }
    if (entry == nullptr) {
        if (library != nullptr) support_unload_library_registry(library);
        return Fail(NTE_PROVIDER_DLL_FAIL);
    }
    csps[n_csps++] = entry;
    return entry;
}

BOOL Acquire(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType, DWORD dwFlags) {
    if (phProv == nullptr) {
        TraceInvalidArguments(kAcquire);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (support_load_library(nullptr) != nullptr) return FALSE;
    char name[kProviderNameCapacity] = {};
    if (szProvider == nullptr || szProvider[0] == '\0') {
        DWORD size = sizeof name;
        if (!CryptGetDefaultProviderA(dwProvType, nullptr, 0, name, &size)) return FALSE;
    } else if (strlen(szProvider) >= sizeof name) {
        return Fail(NTE_PROVIDER_DLL_FAIL);
    } else {
        strcpy(name, szProvider);
    }
    CSP_ENTRY *entry = EntryFor(name, dwProvType);
    if (entry == nullptr) return FALSE;
    CAPI_HANDLE_RECORD *record = CreateRecord(HandleKind::provider, nullptr, entry);
    if (record == nullptr) return Fail(NTE_NO_MEMORY);
    record->acquire_flags = dwFlags;
    // The record stays only for a context that opened and remains open.
    PendingRecord pending(record);
    VTableProvStruc vtable{kVTableVersion, nullptr, nullptr, dwProvType, nullptr, 0, name};
    const BOOL result = entry->table->CPAcquireContext(&record->provider_context, szContainer, dwFlags, &vtable);
    if (!result || (dwFlags & CRYPT_DELETEKEYSET) != 0) return result;
    *phProv = HandleOf(pending.Keep());
    return result;
}

// A wide argument in the default code page; an empty or absent one stays absent. False with the
// converter's last error when the text cannot be converted.
bool NarrowArgument(LPCWSTR wide, std::vector<char> &narrow, LPCSTR &out) {
    out = nullptr;
    if (wide == nullptr || wide[0] == 0) return true;
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size == 0) return false;
    try {
        narrow.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow.data(), size, nullptr, nullptr) == 0) return false;
    out = narrow.data();
    return true;
}

}  // namespace

const CSP_ENTRY *LoadedProvider(const char *name) {
    std::lock_guard lock(csps_mutex);
    return FindEntry(name);
}

size_t LoadedProviderCount() {
    std::lock_guard lock(csps_mutex);
    return n_csps;
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType, DWORD dwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        // One acquisition reads the user's name and dozens of settings: each once.
        const support::OperationSnapshot snapshot;
        const BOOL result = Acquire(phProv, szContainer, szProvider, dwProvType, dwFlags);
        if (!result) TraceFailed(kAcquire);
        return result;
    });
}

BOOL CryptAcquireContextW(HCRYPTPROV *phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        std::vector<char> container, provider;
        LPCSTR narrow_container = nullptr, narrow_provider = nullptr;
        if (!NarrowArgument(szContainer, container, narrow_container) ||
            !NarrowArgument(szProvider, provider, narrow_provider)) {
            TraceFailed("CryptAcquireContextW");
            return FALSE;
        }
        const BOOL result = CryptAcquireContextA(phProv, narrow_container, narrow_provider, dwProvType, dwFlags);
        if (!result) TraceFailed("CryptAcquireContextW");
        return result;
    });
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        static const char kFunction[] = "CryptReleaseContext";
        Resolved provider;
        switch (ReleaseProviderReference(hProv, provider)) {
        case Release::invalid:
            TraceInvalidArguments(kFunction);
            return Fail(ERROR_INVALID_PARAMETER);
        case Release::still_referenced:
            return TRUE;
        case Release::last:
            break;
        }
        // The last reference takes the record along, also when the provider throws.
        PendingRecord last(provider.record);
        const BOOL result = provider.entry->table->CPReleaseContext(provider.context, dwFlags);
        if (!result) TraceFailed(kFunction);
        return result;
    });
}

BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pdwReserved != nullptr || dwFlags != 0 || !AddProviderReference(hProv)) {
            TraceInvalidArguments("CryptContextAddRef");
            return Fail(ERROR_INVALID_PARAMETER);
        }
        return TRUE;
    });
}

BOOL CryptGetProviderDll(LPCSTR szProvider, LPSTR szDll, DWORD *pcbDll) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        static const char kFunction[] = "CryptGetProviderDll";
        if (szProvider == nullptr || pcbDll == nullptr || strlen(szProvider) >= kProviderNameCapacity) {
            TraceInvalidArguments(kFunction);
            return Fail(ERROR_INVALID_PARAMETER);
        }
        char image[kProviderNameCapacity] = {};
        DWORD length = sizeof image - 1;
        if (support_registry_get_string(ProviderValuePath(szProvider, "Image Path").c_str(), &length, image) != 0 ||
            length >= sizeof image) {
            TraceError(kFunction, "() DLL not specified!");
            return Fail(NTE_BAD_PROVIDER);
        }
        return PutNarrowName(std::string(image, length), szDll, pcbDll) ? TRUE : FALSE;
    });
}

}  // extern "C"
