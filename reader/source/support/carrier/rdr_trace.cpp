// The trace context of the carrier interface.
#include "rdr_internal.h"

namespace support::rdr {

TSupportDbContext_ *trace_context = nullptr;

namespace {
DbTraceInitializer trace_initializer("support", trace_context);
}

}  // namespace support::rdr
