// The CryptoAPI layer's trace module.
#include "trace.h"

#include <cstdarg>

#include <support/lasterror.h>

namespace zt::capi {
namespace {

TSupportDbContext_ *context = nullptr;
DbTraceInitializer initializer(SUPPORT_DB_MODULE_ZOVIVIRA, context, DbTraceInitializer::SimpleEmitters{});

}  // namespace

TSupportDbContext_ *trace_context() { return context; }

void trace_error(const char *function, const char *format, ...) {
    if (!support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_ERROR))) return;
    va_list args;
    va_start(args, format);
    support_print(context, DB_ERROR, format, nullptr, 0, "", __LINE__, function, args);
    va_end(args);
}

void trace_invalid_arguments(const char *function) { trace_error(function, "() invalid argument(s)!"); }

void trace_failed(const char *function) { trace_error(function, "failed: LastError = 0x%X", GetLastError()); }

}  // namespace zt::capi
