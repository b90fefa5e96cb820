// The stored form of the key-provider information (property 2): fixed little-endian fields, the
// parameter table, the parameters' data and the two names in UTF-16LE, each item padded to 8 bytes.
// It is what store files and serialized elements carry; callers see the native CRYPT_KEY_PROV_INFO.
#pragma once

#include <string>
#include <vector>

#include <winapi/crypt.h>

namespace zt::capi {

// The parsed stored form, owning its names and the parameters' data.
struct KeyProvInfo {
    std::wstring container;
    std::wstring provider;
    bool has_container = false;
    bool has_provider = false;
    DWORD prov_type = 0;
    DWORD flags = 0;
    DWORD key_spec = 0;
    struct Param {
        DWORD id;
        DWORD flags;
        std::vector<BYTE> data;
    };
    std::vector<Param> params;
};

// The stored form of a native structure; false with the last error set (a name that does not convert,
// 13 when the bytes written differ from the computed total).
bool WriteKeyProvInfoProp(const CRYPT_KEY_PROV_INFO &info, std::vector<BYTE> &out);

// The strict reader: every violation of the layout gives false with ERROR_INVALID_DATA (13).
bool ReadKeyProvInfoProp(DWORD length, const BYTE *bytes, KeyProvInfo &out);

// The size of the native form of a parsed value, and the native form written into a buffer of at
// least that size (all pointers point into the buffer).
DWORD NativeKeyProvInfoSize(const KeyProvInfo &info);
void WriteNativeKeyProvInfo(const KeyProvInfo &info, BYTE *buffer);

}  // namespace zt::capi
