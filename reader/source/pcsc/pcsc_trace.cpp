// The trace context of the PC/SC modules.
#include "pcsc_trace.h"

#include <cstdarg>

namespace zt::pcsc {
namespace {

TSupportDbContext_ *trace_context = nullptr;
DbTraceInitializer trace_initializer(SUPPORT_DB_MODULE_PCSC, trace_context);

}  // namespace

void Trace(DWORD level, const char *function, const char *format, ...) {
    if (!support_print_is(trace_context, SUPPORT_DB_ALL_SINKS(level))) return;
    va_list args;
    va_start(args, format);
    support_print(trace_context, level, format, nullptr, 0, "", 0, function, args);
    va_end(args);
}

}  // namespace zt::pcsc
