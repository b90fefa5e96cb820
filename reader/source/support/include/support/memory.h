// Allocation hooks handed to the TLS security package, and the code page of user-interface texts.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT BOOL KvSUPInitMemory(void);
/* Null on failure, with NTE_NO_MEMORY as the last error. */
ZT_EXPORT void *KvSUPAllocMemory(SIZE_T size);
ZT_EXPORT void *KvSUPAllocZeroMemory(SIZE_T size);
ZT_EXPORT BOOL KvSUPFreeMemory(void *block);

/* User-interface texts are UTF-8 (65001); update and done have nothing to do and return 0. */
ZT_EXPORT DWORD support_wnd_language_get(void);
ZT_EXPORT DWORD support_wnd_language_update(void);
ZT_EXPORT DWORD support_wnd_language_done(void);

#ifdef __cplusplus
}
#endif
