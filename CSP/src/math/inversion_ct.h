// Inversion modulo an odd number for secret operands: a fixed count of division steps on the whole
// length, every one under masks, with no branch and no memory index that depends on the values (not part
// of the library's interface).
#pragma once

#include <cstdint>

namespace zt::math {

// The largest modulus, in 64-bit words, that InverseOdd takes.
constexpr int kInverseMaxWords = 128;

// odd^-1 mod 2^64.
uint64_t InverseOfWord(uint64_t odd);

// out = x^-1 mod m for an odd m above 1 and x, both of n words (1 to kInverseMaxWords); false, with out
// meaningless, when x and m have a common factor. The step count follows from n alone.
bool InverseOdd(uint64_t *out, const uint64_t *x, const uint64_t *m, int n);

}  // namespace zt::math
