// The TLS package's trace module "libssp": one context made while the engine loads. Lines name the
// step and a code, never key blobs, PRF output or secrets.
#pragma once

#include <support/trace.h>

namespace zt::ssp {

// The module's context (null before load and after unload); the tests point its emitters elsewhere.
TSupportDbContext_ *TraceContext();

// A line at the error or the information level with the function's name.
void TraceError(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void TraceInfo(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zt::ssp
