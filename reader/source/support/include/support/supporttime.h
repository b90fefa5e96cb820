// The support library's time value and the Windows time types with their conversions.
//
// Note the pair support_time2tm / support_tm2time: breaking down reads UTC, composing reads local time;
// callers rely on exactly this pair.
#pragma once

#include <time.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds since 1970-01-01 00:00 UTC and microseconds (0 to 999999 when normalised). */
typedef struct TSupportTime_ {
    int64_t tv_sec;
    int32_t tv_usec;
} TSupportTime_;

/* FILETIME ticks at 1970-01-01 00:00 UTC. */
#define SUPPORT_FILETIME_UNIX_EPOCH 116444736000000000ull

ZT_EXPORT DWORD support_gettimeofday(TSupportTime_ *now);
ZT_EXPORT DWORD support_time_set(TSupportTime_ *time, int64_t seconds);
ZT_EXPORT DWORD support_time_add(const TSupportTime_ *a, const TSupportTime_ *b, TSupportTime_ *out);
/* out (optional) = |a - b|; sign (optional) = -1, 0 or 1 as a is below, equal to or above b. */
ZT_EXPORT DWORD support_time_sub(const TSupportTime_ *a, const TSupportTime_ *b, TSupportTime_ *out, int *sign);
ZT_EXPORT DWORD support_time2tm(const int64_t *seconds, struct tm *out);
/* 87 when the system cannot represent the (local) broken-down time. */
ZT_EXPORT DWORD support_tm2time(const struct tm *in, TSupportTime_ *out);

ZT_EXPORT void GetSystemTimeAsFileTime(FILETIME *out);
ZT_EXPORT void GetSystemTime(SYSTEMTIME *out);

/* Internal to the engine. The conversions never fail and never validate their input. */
LONG CompareFileTime(const FILETIME *a, const FILETIME *b);
BOOL FileTimeToSystemTime(const FILETIME *in, SYSTEMTIME *out);
BOOL SystemTimeToFileTime(const SYSTEMTIME *in, FILETIME *out);

#ifdef __cplusplus
}
#endif
