// Secret bytes of the support allocator (KvSUPAllocMemory) held by type: wiped and handed back to it when
// their holder goes, so that a record buffer of the TLS package is never freed with its plaintext in it.
#pragma once

#include <secmem/secmem.h>

#include "support/memory.h"

namespace support {

inline void ReleaseToSupport(void *, void *bytes, unsigned long) { KvSUPFreeMemory(bytes); }

// Takes over size bytes the support allocator gave out (null: none).
inline zt::SecretBytes AdoptSupportSecret(void *bytes, size_t size) {
    return zt::SecretBytes(bytes, size, ReleaseToSupport, nullptr, 0);
}

// Gives size bytes of the support allocator back wiped.
inline void ReleaseSupportSecret(void *bytes, size_t size) { AdoptSupportSecret(bytes, size).reset(); }

}  // namespace support
