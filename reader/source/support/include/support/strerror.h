// Thread-safe text of an errno value.
#pragma once

#include <winapi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The text lives in the calling thread's own buffer and stays valid until the thread's next call. */
ZT_EXPORT const char *support_strerror(int error);

#ifdef __cplusplus
}
#endif
