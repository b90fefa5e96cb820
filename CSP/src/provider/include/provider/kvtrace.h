// The provider's trace lines: error lines under 0x1041041 and call lines under 0x8208208 of its trace
// context "kvcsp", each written only when the context lets that level through.
#pragma once

#include <support/trace.h>

#include "provider/csp.h"

#define KVC_TRACE_ERROR_MASK 0x1041041u
#define KVC_TRACE_CALL_MASK 0x8208208u

/* The trace context of the call's provider; null without one. */
static inline TSupportDbContext_ *KvCTraceContext(const _KV_CALL_CTX_ *ctx) {
    return (ctx != NULL && ctx->provider != NULL) ? ctx->provider->trace : NULL;
}

#define KVC_TRACE_ERROR_TO(trace, ...)                                                                                \
    do {                                                                                                              \
        TSupportDbContext_ *kvTrace_ = (trace);                                                                       \
        if (support_print_is(kvTrace_, KVC_TRACE_ERROR_MASK)) support_cprint_print_N_DB_ERROR(kvTrace_, __VA_ARGS__); \
    } while (0)

/* An error line of the call's provider; the format is followed by __FILE__, __LINE__, __func__. */
#define KVC_TRACE_ERROR(ctx, format, ...) \
    KVC_TRACE_ERROR_TO(KvCTraceContext(ctx), format, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

/* A call line of the call's provider. */
#define KVC_TRACE_CALL(ctx, format, ...)                                                                               \
    do {                                                                                                               \
        TSupportDbContext_ *kvTrace_ = KvCTraceContext(ctx);                                                           \
        if (support_print_is(kvTrace_, KVC_TRACE_CALL_MASK))                                                           \
            support_cprint_print_N_DB_CALL(kvTrace_, format, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

/* The line for inconsistent slot contents: the function name and the source line. */
#define KVC_TRACE_INTERNAL_ERROR(ctx) KVC_TRACE_ERROR(ctx, ":%s():%d: Internal Error", __func__, __LINE__)
