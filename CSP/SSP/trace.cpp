// The TLS package's trace module.
#include "trace.h"

#include <cstdarg>

namespace zt::ssp {
namespace {

TSupportDbContext_ *context = nullptr;
DbTraceInitializer initializer(SUPPORT_DB_MODULE_LIBSSP, context, DbTraceInitializer::SimpleEmitters{});

void Print(DWORD level, const char *function, const char *format, va_list args) {
    if (!support_print_is(context, SUPPORT_DB_ALL_SINKS(level))) return;
    support_print(context, level, format, nullptr, 0, "", 0, function, args);
}

}  // namespace

TSupportDbContext_ *TraceContext() { return context; }

void TraceError(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Print(DB_ERROR, function, format, args);
    va_end(args);
}

void TraceInfo(const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Print(DB_LOG, function, format, args);
    va_end(args);
}

}  // namespace zt::ssp
