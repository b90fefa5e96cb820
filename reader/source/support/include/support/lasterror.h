// The calling thread's last error and thread-specific slots.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT void support_set_last_error(DWORD code);
ZT_EXPORT DWORD support_get_last_error(void);
ZT_EXPORT void SetLastError(DWORD code);
ZT_EXPORT DWORD GetLastError(void);

#ifdef __cplusplus
}
#endif
