// Thin wrappers over thread-specific storage. Results are Win32 codes: 0, or 87 when the system refuses.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a key without a destructor. */
ZT_EXPORT DWORD support_tskey_create(DWORD *key);
ZT_EXPORT DWORD support_tskey_delete(DWORD key);
/* Stores the value for the calling thread; when previous is given it receives the value replaced. */
ZT_EXPORT DWORD support_set_thread_specific(DWORD key, void *value, void **previous);
/* The calling thread's value, null when none. */
ZT_EXPORT void *support_get_thread_specific(DWORD key);

#ifdef __cplusplus
}
#endif
