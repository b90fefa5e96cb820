// ATL's exception: an HRESULT thrown by value, and the conversion of a Win32 code into one. C++ only; the guard
// lets the installed C headers include this one beside the others.
#pragma once

#ifdef __cplusplus

#include <winapi/errors.h>
#include <winapi/types.h>

namespace ATL {

class CAtlException {
public:
    explicit CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

// A positive Win32 code c becomes 0x80070000 | (c & 0xffff); a code that already reads as a failure
// HRESULT (negative) stays as it is.
inline HRESULT AtlHresultFromWin32(DWORD code) noexcept {
    const auto value = static_cast<HRESULT>(code);
    return value > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)) : value;
}

}  // namespace ATL

#endif
