// The provider's time services: time of day, file time and the processor's tick counter.
#include "provider/clock.h"

#include <ctime>

#include <support/supporttime.h>
#include <winapi/errors.h>

#include "provider/csp.h"

extern "C" {

DWORD kv_get_time_of_day(KvC_TIME_VALUE_ *time, void *) {
    TSupportTime_ now{};
    if (support_gettimeofday(&now) != 0) return NTE_FAIL;
    time->tv_sec = now.tv_sec;
    // The support runtime keeps microseconds in a 32-bit field; widen it with its sign.
    time->tv_usec = static_cast<int64_t>(now.tv_usec);
    return 0;
}

DWORD kv_read_tsc(uint64_t *ticks, void *) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *ticks = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    return 0;
}

BOOL KvC_GET_TIME(_KV_CALL_CTX_ *ctx, KvC_TIME_VALUE_ *time) {
    const KvC_CONFIG_ &config = ctx->provider->config;
    DWORD code = config.timeOfDay(time, config.timeUserData);
    if (code != 0) {
        rSetLastError(ctx, code);
        return FALSE;
    }
    return TRUE;
}

BOOL KvC_GET_TIME_AS_ULL(_KV_CALL_CTX_ *ctx, uint64_t *fileTime) {
    KvC_TIME_VALUE_ time{};
    if (!KvC_GET_TIME(ctx, &time)) return FALSE;
    *fileTime = static_cast<uint64_t>(time.tv_sec) * 10000000ull + static_cast<uint64_t>(time.tv_usec) * 10ull +
                KVC_UNIX_EPOCH_AS_FILETIME;
    return TRUE;
}
}
