// The TLS trace log's entries: the handshake names each key, blob and step it would write there. They write
// nothing yet; when the trace log is built they write labels and, only under `tls_korvel_naive_log`, values.
#pragma once

#include "records.h"

namespace zt::ssp {

// A step or a key of the handshake, by its label.
inline void TlsLogLabel(const KvSSPContext *, const char *) {}

}  // namespace zt::ssp
