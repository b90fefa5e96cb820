// The time of day of the provider's configuration, also as a FILETIME value.
#pragma once

#include "provider/callctx.h"
#include "provider/config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FILETIME of 1970-01-01 00:00:00 UTC in 100-nanosecond units since 1601-01-01. */
#define KVC_UNIX_EPOCH_AS_FILETIME 0x019DB1DED53E8000ull

BOOL KvC_GET_TIME(_KV_CALL_CTX_ *ctx, KvC_TIME_VALUE_ *time);
BOOL KvC_GET_TIME_AS_ULL(_KV_CALL_CTX_ *ctx, uint64_t *fileTime);

#ifdef __cplusplus
}
#endif
