// The configuration values that describe providers and provider types, and the size convention by
// which the layer hands their names out.
#pragma once

#include <string>

#include <winapi/types.h>

namespace zt::capi {

// Provider names are at most 127 characters: a longer one would be cut and read another provider's
// values.
constexpr size_t kProviderNameCapacity = 128;

std::string ProviderValuePath(const char *provider,
                              const char *value);  // \cryptography\Defaults\Provider\<name>\<value>
std::string DefaultProviderPath(DWORD provider_type);  // ...\Provider Types\Type %03d\Name

// The size convention of every name output: a null buffer asks for the size; a buffer below the need
// gets 234 (ERROR_MORE_DATA) and the need. Narrow sizes are bytes with the NUL (length + 1); wide sizes
// 4 x (length + 1). The size always receives the need; false with the last error set on failure.
bool PutNarrowName(const std::string &name, char *buffer, DWORD *size);
bool PutWideName(const std::string &name, WCHAR *buffer, DWORD *size);

}  // namespace zt::capi
