// The fast multiplications of the signatures on curves whose p is 2^n - c and on NIST P-256 and P-384: k·G
// over fixed-base tables kept once per parameter set, and z1·G + z2·Q for verification.
#pragma once

#include "math/curve.h"

namespace zt::math {

// The result of a fast multiplication: done, failed, or no fast path for this curve (use the table methods).
enum class Fast { Done, Failed, NotHere };

// R = k·G for a secret k below 2^(8·len), in the form of the curve's base point. Constant-time in k.
Fast FixedBaseMultiple(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const uint64_t *k);

// R = z1·G + z2·Q for public z1, z2 below 2^(8·len) and a finite Q in the curve's form, in the form of the base
// point. Variable time: only for public values.
Fast JointMultiple(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const uint64_t *z1,
                   const EllipticPoint *q, const uint64_t *z2);

}  // namespace zt::math
