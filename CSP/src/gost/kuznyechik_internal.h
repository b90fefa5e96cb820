// Kuznyechik pieces shared by the block transforms and the mode routines (not part of the interface).
#pragma once

#include <winapi/types.h>

namespace zt::gost {

extern const BYTE kKuznyechikPi[256];
const BYTE *KuznyechikPiInverse();

// out = XOR over j of table j, entry in[j] (in and out may be the same block).
void KuznyechikLS(const BYTE *tables, const BYTE *in, BYTE *out);

}  // namespace zt::gost
