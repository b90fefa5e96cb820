// The one way the CryptoAPI layer and the layers over it (chains, CMS) refuse a call without an exception:
// the code in the thread's last error, an error line under the function's name when one is given, and the
// failure value of the refusing function.
#pragma once

#include <type_traits>

#include <winapi/types.h>

namespace zt::capi {

// What a refusal answers: FALSE, false or a null pointer, whichever the refusing function returns. It converts
// to no other type, so that a refusal never reads as a count, a length or a handle number.
struct Refusal {
    template <class T>
    requires(std::is_same_v<T, bool> || std::is_same_v<T, BOOL>) constexpr operator T() const { return T(0); }
    template <class T>
    constexpr operator T *() const {
        return nullptr;
    }
};

// Leaves code as the last error. Written `return Fail(CODE);`; a refusal that passes on the failure of a call
// below it writes `return Fail(GetLastError());` where a trace line in between may have changed it.
Refusal Fail(DWORD code) noexcept;

// The same, then the procedural entry points' closing line "failed: LastError = 0x%X" under the function.
Refusal Fail(const char *function, DWORD code) noexcept;

// The same with an error line of its own under the function in place of the closing line; the code is set
// after the line is written.
Refusal Fail(const char *function, DWORD code, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));

}  // namespace zt::capi
