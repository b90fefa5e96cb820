// How the object model turns failures into the exceptions its callers catch: every class throws
// CAtlException with an HRESULT, and nothing catches at the library's boundary.
#pragma once

#include <atl/atlexcept.h>
#include <winapi/crypt.h>

namespace Korvel {

constexpr HRESULT kCodecFailure = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);
constexpr HRESULT kCodecMemory = static_cast<HRESULT>(CRYPT_E_ASN1_MEMORY);

// The thread's last error as an HRESULT; a failed call that left no code still fails, with E_FAIL.
[[noreturn]] void ThrowLastError();
// A negative status of the codec runtime: exhausted memory is told apart from every other failure.
[[noreturn]] void ThrowCodecStatus(int status);
// A heap block that came back null; before anything is written through it.
template <class T>
T *CheckedAlloc(void *block) {
    if (block == nullptr) ATL::AtlThrow(kCodecMemory);
    return static_cast<T *>(block);
}

}  // namespace Korvel
