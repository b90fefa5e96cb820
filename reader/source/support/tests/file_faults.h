// C library calls that a test makes fail on demand, to reach failure paths that a working file system
// never takes. The calls are interposed for the whole test program; unarmed, they do what they always do.
#pragma once

namespace file_faults {

// The next call of fchmod on a file whose name begins with name_prefix fails with this error number.
void fail_next_fchmod(const char *name_prefix, int error);

}  // namespace file_faults
