// The provider's trace lines: error lines under 0x1041041 and call lines under 0x8208208 of its trace
// context "kvcsp", each written only when the context lets that level through; and the one way the
// provider refuses: an error line when there is one, the code in the call context, and the failure value.
#pragma once

#include <support/trace.h>

#include "provider/csp.h"

#ifdef __cplusplus
#include <type_traits>
#endif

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

#ifdef __cplusplus
/* What a refusal answers: false, FALSE or a null pointer, whichever the refusing function returns. It
   converts to no other type, so that a refusal never reads as a count or as a success code. */
struct KvCRefusal {
    template <typename T>
        requires(std::is_same_v<T, bool> || std::is_same_v<T, BOOL>)
    constexpr operator T() const {
        return T(0);
    }
    template <typename T>
    constexpr operator T *() const {
        return nullptr;
    }
};

/* The code of a refusal that passes on the failure of a step below it: the code that step left stays. */
#define KVC_KEPT_CODE 0u

/* The work of KVC_REFUSE: the error line under the given source line and function, then the code. */
KvCRefusal KvCRefuseAt(_KV_CALL_CTX_ *ctx, DWORD code);
KvCRefusal KvCRefuseAt(_KV_CALL_CTX_ *ctx, DWORD code, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/* A refusal: the error line (a format and its arguments, when given) at the refusing line, then the code
   (KVC_KEPT_CODE keeps the code already there). Written `return KVC_REFUSE(ctx, NTE_BAD_KEY);` or
   `return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));`. */
#define KVC_REFUSE(ctx, code, ...) KvCRefuseAt((ctx), (code)__VA_OPT__(, __LINE__, __func__, __VA_ARGS__))
#endif
