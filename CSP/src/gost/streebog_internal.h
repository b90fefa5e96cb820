// What the Streebog routines share between the portable compression and the one on the processor's
// affine byte transforms (not part of the interface).
#pragma once

#include "gost/streebog.h"

namespace zt::gost {

// The substitution pi and the round constants C1 to C12 (little-endian 64-bit words) of the standard.
extern const BYTE kStreebogPi[256];
extern const uint64_t kStreebogRoundConstants[12][8];

// h = g_N(h, m); the last round key and round state are left in work.
using StreebogCompress = void (*)(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h,
                                  const uint64_t *tables);

// The compression on GFNI and AVX-512 (byte permutes, byte masks): S by table permutes, P and L as
// eight 8x8 bit-matrix products per output byte, with no memory look-up indexed by the data. It uses
// the standard's matrix and substitution, not the state's tables (which are built from the same).
// Callable only where StreebogGfniAvailable() says so.
bool StreebogGfniAvailable();
void CompressGfni(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h, const uint64_t *tables);

// The update and the finish of the hash slots on that compression.
BOOL StreebogProcessGfni(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, StreebogState *state, const BYTE *data,
                         DWORD length);
BOOL StreebogDoneGfni(_KV_CALL_CTX_ *ctx, const GostHashFunctions *slots, StreebogState *state, DWORD identifier,
                      DWORD *length);

}  // namespace zt::gost
