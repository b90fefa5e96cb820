// Random key-container names for containers the engine creates on its own (the PKCS #12 import).
#pragma once

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The prefix followed by count characters drawn uniformly from the digits and the lower-case Latin
// letters by the operating system's random source; free the result with free. Null with the last error
// 87 (no prefix or a count of 0), NTE_NO_MEMORY or NTE_FAIL (the random source failed).
WCHAR *GenerateRandomContName(const WCHAR *prefix, DWORD count);

#ifdef __cplusplus
}
#endif
