// The trace lines of the PC/SC modules (the "pcsc" trace module).
#pragma once

#include <support/trace.h>
#include <winapi/types.h>

namespace zt::pcsc {

// One printf-style line at the level, with the function's name.
void Trace(DWORD level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace zt::pcsc
