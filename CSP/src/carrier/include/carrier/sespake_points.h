// The fixed points Q(1..4) of the seven SESPAKE parameter sets, built from the project's copy of the published
// vectors by tools/sespake_points.py. `SaltPublic` holds the 32-byte sets (1.2.643.7.1.2.1.1.1, 1.2.643.2.2.35.1,
// .2, .3 in that order), `SaltPublic64` the 64-byte ones (1.2.643.7.1.2.1.2.1, .2, .3); point (set, ind) sits at
// set x 256 + (ind - 1) x 64, respectively set x 512 + (ind - 1) x 128, as affine Weierstrass X then Y with each
// coordinate least significant byte first.
#pragma once

#include <winapi/types.h>

extern const BYTE SaltPublic[1024];
extern const BYTE SaltPublic64[1536];
