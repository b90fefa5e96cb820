// The CryptoAPI layer's trace module.
#include "trace.h"

#include <cstdarg>

#include <support/lasterror.h>

namespace zt::capi {
namespace {

TSupportDbContext_ *context = nullptr;
DbTraceInitializer initializer(SUPPORT_DB_MODULE_ZOVIVIRA, context, DbTraceInitializer::SimpleEmitters{});

}  // namespace

TSupportDbContext_ *TraceContext() { return context; }

bool TracesErrors() { return support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_ERROR)); }

void TraceError(const char *function, const char *format, ...) {
    if (!TracesErrors()) return;
    va_list args;
    va_start(args, format);
    support_print(context, DB_ERROR, format, nullptr, 0, "", __LINE__, function, args);
    va_end(args);
}

void TraceWarning(const char *function, const char *format, ...) {
    if (!support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_WARN))) return;
    va_list args;
    va_start(args, format);
    support_print(context, DB_WARN, format, nullptr, 0, "", __LINE__, function, args);
    va_end(args);
}

void TraceAt(DWORD level, const char *function, const char *format, ...) {
    if (!support_print_is(context, SUPPORT_DB_ALL_SINKS(level))) return;
    va_list args;
    va_start(args, format);
    support_print(context, level, format, nullptr, 0, "", __LINE__, function, args);
    va_end(args);
}

void TraceInvalidArguments(const char *function) { TraceError(function, "() invalid argument(s)!"); }

void TraceFailed(const char *function) { TraceError(function, "failed: LastError = 0x%X", GetLastError()); }

}  // namespace zt::capi
