// Marks the documented interface of the shared libraries; everything else stays hidden.
#pragma once

#define ZT_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZT_EXTERN_C extern "C"
#define ZT_C_API extern "C" ZT_EXPORT
#else
#define ZT_EXTERN_C
#define ZT_C_API ZT_EXPORT
#endif
