// Switches on the trace of one module through the configuration store and shows its lines on standard
// output: an error line with every prefix and a hex dump, 16 bytes a line.
//
//   ZENTARO_BASE_DIR=/some/folder build/examples/tracing
#include <cstdarg>
#include <cstdio>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/trace.h>

namespace {

const char kModule[] = "tracing_example";
TSupportDbContext_ *trace_context = nullptr;
// Made while the program loads; it reads its settings on the first support_print_is.
DbTraceInitializer trace_initializer(kModule, trace_context);

void set_trace_settings() {
    // DB_ERROR and DB_LOG on the standard-output sink; every prefix, the location and dumps.
    support_registry_put_long("\\config\\debug\\tracing_example", SUPPORT_DB_ALL_SINKS(DB_ERROR | DB_LOG) & 0x3F000);
    support_registry_put_long("\\config\\debug\\tracing_example_fmt", 0x3F);
}

void trace_data(const void *data, DWORD length, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    support_print(trace_context, DB_LOG, format, data, length, __FILE__, __LINE__, function, args);
    va_end(args);
}

void clear_trace_settings() {
    support_registry_delete_param("\\config\\debug\\tracing_example", nullptr);
    support_registry_delete_param("\\config\\debug\\tracing_example_fmt", nullptr);
}

}  // namespace

int main() {
    set_trace_settings();
    printf("a failure set by hand (NTE_FAIL), traced with every prefix, then a dump:\n");
    fflush(stdout);
    SetLastError(0x80090020);
    if (support_print_is(trace_context, SUPPORT_DB_ALL_SINKS(DB_ERROR)))
        support_cprint_print_N_DB_ERROR(trace_context, "failed: LastError = 0x%X", __FILE__, __LINE__, __func__,
                                        GetLastError());
    const unsigned char sample[20] = {0x30, 0x12, 0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01,
                                      0x01, 0x01, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x01};
    if (support_print_is(trace_context, SUPPORT_DB_ALL_SINKS(DB_LOG)))
        trace_data(sample, sizeof sample, __func__, "a sample of %zu bytes", sizeof sample);
    if (support_print_is(trace_context, SUPPORT_DB_ALL_SINKS(DB_TRACE)))
        support_cprint_print_N_DB_TRACE(trace_context, "not shown: DB_TRACE is off", __FILE__, __LINE__, __func__);
    printf("the last error is still 0x%X\n", GetLastError());
    clear_trace_settings();
    return 0;
}
