// The default reader: the one named in the configuration, else the first registered one.
#include <string>
#include <vector>

#include "rdr_internal.h"
#include "rdr_store.h"
#include "support/registry.h"

using namespace support::rdr;

namespace {

constexpr const char *kDefaultPaths[] = {"\\local\\KeyDevices\\default", "\\CONFIG\\KeyDevices\\default"};

}  // namespace

extern "C" {

DWORD rdr_context_default_get(TSupSysList_ *readers, TSupSysContext_ **instance) {
    RDR_TRACE_CALL();
    if (!readers || !instance) return ERROR_INVALID_PARAMETER;
    for (const char *path : kDefaultPaths) {
        std::string name;
        const DWORD status = read_store_string(path, &name);
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_FILE_INVALID) continue;
        if (status != 0) return status;
        TSupSysContext_ *named = nullptr;
        if (supsys_parse_internal_name(readers, name.c_str(), &named) == 0 && named) {
            *instance = named;
            return 0;
        }
    }
    TSupSysFind_ *find = nullptr;
    if (const DWORD status = supsys_find_open(readers, &find); status != 0) return status;
    const DWORD status = supsys_find_next(find, instance);
    supsys_find_close(find);
    return status == SCARD_E_READER_UNAVAILABLE ? NTE_PROVIDER_DLL_FAIL : status;
}

DWORD rdr_context_default_set(const TSupSysContext_ *instance) {
    RDR_TRACE_CALL();
    if (!instance) return ERROR_INVALID_PARAMETER;
    size_t length = 0;
    if (const DWORD status = support_default_internal_register_name(instance, &length, nullptr, instance->connect);
        status != 0)
        return status;
    std::vector<char> name(length + 1);
    if (const DWORD status = support_default_internal_register_name(instance, &length, name.data(), instance->connect);
        status != 0)
        return status;
    return support_registry_put_string(kDefaultPaths[0], name.data());
}

}  // extern "C"
