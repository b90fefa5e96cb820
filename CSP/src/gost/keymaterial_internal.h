// Helpers shared by the key-material sources (not part of the library's interface).
#pragma once

#include <cstddef>

#include <secmem/secmem.h>

#include "gost/keymaterial.h"

namespace zt::gost {

// Draws through the call context's override when set, else through the generator given.
bool DrawRandom(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *out, DWORD length, DWORD refill);

// The given generator exists and says it can deliver.
bool GeneratorUsable(PRSGenerator *generator);

using zt::provider::OidEqual;

// The secret-sharing common modulus OID as a provider OID.
const KV_OID *SharedModulusOid();

inline DWORD *Words(DataBlob *blob) { return reinterpret_cast<DWORD *>(blob->data); }

}  // namespace zt::gost
