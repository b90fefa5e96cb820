// Products modulo p = 2^(64N) - c with c below 2^32 (the GOST primes of mode 2) and modulo the NIST primes
// P-256 and P-384, in two builds of one source: a portable one and one for processors with BMI2 and ADX,
// chosen once at run time.
#pragma once

#include <cstdint>

namespace zt::math {

// out = x * y mod p (or x^2 mod p for the squarings, y unused); out fully reduced, below p.
using MinusCProduct = void (*)(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c);

// mulP256 and sqrP256 modulo the P-256 prime 2^256 - 2^224 + 2^192 + 2^96 - 1, mulP384 and sqrP384 modulo the
// P-384 prime 2^384 - 2^128 - 2^96 + 2^32 - 1 (c unused).
struct MinusCProducts {
    MinusCProduct mul4, sqr4, mul8, sqr8, mulP256, sqrP256, mulP384, sqrP384;
};

// Whether p (4 words, 6 words) is the P-256 prime, the P-384 prime.
bool IsP256(const uint64_t *p);
bool IsP384(const uint64_t *p);

const MinusCProducts &PortableMinusCProducts();
// Null when the processor lacks BMI2 or ADX.
const MinusCProducts *Bmi2MinusCProducts();
// The build the field arithmetic uses on this processor.
const MinusCProducts &ChosenMinusCProducts();

}  // namespace zt::math
