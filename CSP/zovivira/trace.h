// The layer's trace module "zovivira": one context made while the engine loads, and the error lines
// the entry points write. Lines name the function and a code, never the data of a call.
#pragma once

#include <support/trace.h>

namespace zt::capi {

// The module's context (null before load and after unload); the tests point its emitters elsewhere.
TSupportDbContext_ *TraceContext();

// Whether the context enables error-level lines: a caller whose line costs work to make asks first.
bool TracesErrors();

// An error-level line with the entry point's name, written only when the context enables errors.
void TraceError(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The same at the warning level.
void TraceWarning(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The same at any level of the module (the URL cache writes at DB_CRUCIAL).
void TraceAt(DWORD level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));

// "() invalid argument(s)!"
void TraceInvalidArguments(const char *function);
// "failed: LastError = 0x%X" with the thread's last error.
void TraceFailed(const char *function);

}  // namespace zt::capi
