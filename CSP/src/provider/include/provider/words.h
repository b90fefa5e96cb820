// Little-endian 32-bit words at any offset of a blob or record: every blob layout is little-endian, as is
// every machine this builds for.
#pragma once

#include <cstring>

#include <winapi/types.h>

namespace zt::provider {

inline DWORD Word(const BYTE *p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void PutWord(BYTE *p, DWORD v) { std::memcpy(p, &v, 4); }

}  // namespace zt::provider
