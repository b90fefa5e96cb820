// How the routines below the CryptoAPI layer refuse a call: the code in the thread's last error and the failure
// value of the refusing function.
#pragma once

#include <support/lasterror.h>
#include <winapi/types.h>

namespace zt::capiaux {

// Written `return Refuse(CODE);` in a function answering BOOL, `return Refuse<WCHAR *>(CODE);` in one answering a
// pointer.
template <class Answer = BOOL>
Answer Refuse(DWORD code) noexcept {
    SetLastError(code);
    return Answer{};
}

// The same for a call that reports a size: the size the caller reads back (the room it needs, or 0) is written
// first, when the caller gave a place for it.
inline BOOL Refuse(DWORD code, DWORD *size, DWORD value) noexcept {
    if (size != nullptr) *size = value;
    return Refuse(code);
}

}  // namespace zt::capiaux
