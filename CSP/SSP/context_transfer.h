// The bodies of the package's ExportSecurityContext and ImportSecurityContext entries.
#pragma once

#include <winapi/sspi.h>

#include "ssp/context_transfer.h"

namespace zt::ssp {

// The context of the handle into the output buffer, whose word after the size is set to 1 once the blob is
// whole; 0, KV_STATUS_INVALID_HANDLE, KV_STATUS_NO_MEMORY (the buffer is too small) or KV_STATUS_INTERNAL_ERROR.
SECURITY_STATUS ExportContext(PCtxtHandle handle, unsigned long flags, PSecBuffer output,
                              const KvSecContextEnvironment *environment);
// A new context from a user-form blob, handed out through the handle; a kernel-form blob's record state written
// into the live context its handle names (given back through the handle). 0, KV_STATUS_INVALID_HANDLE (kernel
// form, no such context) or KV_STATUS_INTERNAL_ERROR.
SECURITY_STATUS ImportContext(PCtxtHandle handle, const SecBuffer *input, const KvSecContextEnvironment *environment);

}  // namespace zt::ssp
