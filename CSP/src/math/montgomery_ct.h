// Montgomery multiplication on 64-bit words for secret operands, with no allocation, no branch and no
// memory index that depends on the values (not part of the library's interface).
#pragma once

#include <cstdint>

namespace zt::math {

// out = a * b / 2^(64 n) mod m for an odd m of n words, a < m and b < 2^(64 n); out may be a or b.
// scratch holds 2 n + 2 words. The loops run over every word whatever the values, and the closing
// subtraction of m is always computed and kept or dropped through a mask.
using MontgomeryProduct = void (*)(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                                   uint64_t mPrime, int n, uint64_t *scratch);
// The product for moduli of n words: loops of a fixed length for the usual RSA halves (8, 16, 24, 32 and
// 64 words), a general one otherwise.
MontgomeryProduct MontgomeryProductFor(int n);
// The same for a * a (b ignored), with each cross product computed once.
MontgomeryProduct MontgomerySquareFor(int n);

// out = t - m where t (n + 1 words, below 2m) is at least m, t otherwise: the difference is always
// computed (into d, n words) and the choice made through a mask. out may be t.
void ReduceOnce(uint64_t *out, const uint64_t *t, const uint64_t *m, int n, uint64_t *d);

// out = table entry `index` of `entries` entries of n words, read by passing over every entry and keeping
// the wanted one through a mask, so that which entry was wanted leaves no trace in the memory accesses.
void SelectPower(uint64_t *out, const uint64_t *table, int entries, int n, uint64_t index);

}  // namespace zt::math
