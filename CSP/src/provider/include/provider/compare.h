// The fault-resistant comparison of secret or expected values, shared by the provider's layers.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of CmpMemory for equal blocks. */
#define CMP_MEMORY_EQUAL 0xda61e537u

/* CMP_MEMORY_EQUAL when the n bytes of a and b are equal, else 0. */
ZT_EXPORT DWORD CmpMemory(const void *a, const void *b, DWORD n);

#ifdef __cplusplus
}
#endif
