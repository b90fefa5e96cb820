// The allocator pair that a call with an allocation flag hands its result out with: the caller's own
// routines from its parameter block, or the layer's default.
#pragma once

#include <winapi/crypt.h>

namespace zt::capi {

struct Allocator {
    PFN_CRYPT_ALLOC alloc;
    PFN_CRYPT_FREE release;
};

enum class AllocatorRule {
    // The object entry points: a routine counts only when cbSize covers it whole, and both or neither
    // must be there (one alone cannot both hand out and take back the buffer); by default LocalAlloc of
    // fixed memory.
    EntryPoint,
    // The OID-function encoders and decoders: the block counts only at exactly its published size and
    // with both routines set; otherwise the support runtime's heap.
    OidFunction,
};

// False only under the entry-point rule, for a block that names one routine without the other.
bool ChooseAllocator(const CRYPT_ENCODE_PARA *para, AllocatorRule rule, Allocator &out);
bool ChooseAllocator(const CRYPT_DECODE_PARA *para, AllocatorRule rule, Allocator &out);

}  // namespace zt::capi
