// The CryptoAPI layer's refusals.
#include "fail.h"

#include <cstdarg>
#include <cstdio>

#include <support/lasterror.h>

#include "trace.h"

namespace zt::capi {

Refusal Fail(DWORD code) noexcept {
    SetLastError(code);
    return {};
}

Refusal Fail(const char *function, DWORD code) noexcept {
    SetLastError(code);
    TraceFailed(function);
    return {};
}

Refusal Fail(const char *function, DWORD code, const char *format, ...) noexcept {
    if (support_print_is(TraceContext(), SUPPORT_DB_ALL_SINKS(DB_ERROR))) {
        // Longer texts are cut: the line is for a person reading the trace, not for a parser.
        char message[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        TraceError(function, "%s", message);
    }
    SetLastError(code);
    return {};
}

}  // namespace zt::capi
