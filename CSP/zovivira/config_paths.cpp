// Where the provider configuration lives in the configuration store.
#include "config_paths.h"

#include <cstdio>
#include <cstring>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "fail.h"

namespace zt::capi {

std::string ProviderValuePath(const char *provider, const char *value) {
    return std::string("\\cryptography\\Defaults\\Provider\\") + provider + "\\" + value;
}

std::string DefaultProviderPath(DWORD provider_type) {
    char path[256];
    snprintf(path, sizeof path, "\\cryptography\\Defaults\\Provider Types\\Type %03d\\Name",
             static_cast<int>(provider_type));
    return path;
}

bool PutNarrowName(const std::string &name, char *buffer, DWORD *size) {
    const DWORD need = static_cast<DWORD>(name.size() + 1);
    if (buffer != nullptr && *size < need) {
        *size = need;
        return Fail(ERROR_MORE_DATA);
    }
    if (buffer != nullptr) memcpy(buffer, name.c_str(), need);
    *size = need;
    return true;
}

bool PutWideName(const std::string &name, WCHAR *buffer, DWORD *size) {
    const DWORD need = static_cast<DWORD>(4 * (name.size() + 1));
    if (buffer != nullptr && *size < need) {
        *size = need;
        return Fail(ERROR_MORE_DATA);
    }
    if (buffer != nullptr && safe_mbsrtowcs(buffer, name.c_str(), static_cast<int>(name.size() + 1)) == 0) return false;
    *size = need;
    return true;
}

}  // namespace zt::capi
