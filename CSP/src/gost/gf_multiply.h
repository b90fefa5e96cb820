// Multiplication in the two MGM fields, GF(2^64) modulo x^64 + x^4 + x^3 + x + 1 and GF(2^128) modulo
// x^128 + x^7 + x^2 + x + 1, on blocks read as big-endian numbers (not part of the interface). The
// exported mult_GF_2_64 and mult_GF_2_128 call the carry-less multiplication where the processor has it
// and the table-driven routines otherwise; both are here so that the tests can hold them to each other.
#pragma once

#include <winapi/types.h>

#include <cstddef>

namespace zt::gost {

using GfMultiply = void (*)(const BYTE *a, const BYTE *b, BYTE *product);

// The table holds the sixteen multiples of b by the polynomials of degree below 4, and the nibbles of a
// choose from it: a should be the operand that may be seen (MGM passes the data block), b the secret one.
// The reductions are computed, not looked up.
void MultiplyGf64Table(const BYTE *a, const BYTE *b, BYTE *product);
void MultiplyGf128Table(const BYTE *a, const BYTE *b, BYTE *product);

// PCLMULQDQ; callable only where CarrylessMultiplyAvailable() says so.
bool CarrylessMultiplyAvailable();
void MultiplyGf64Carryless(const BYTE *a, const BYTE *b, BYTE *product);
void MultiplyGf128Carryless(const BYTE *a, const BYTE *b, BYTE *product);

// sum ^= a_0 b_0 ^ ... ^ a_(count-1) b_(count-1), blocks of n bytes (8: GF(2^64), 16: GF(2^128)) laid one
// after the other, a the operand that may be seen as above. The carry-less forms add the unreduced
// products and reduce once; ChosenMultiplyAccumulate gives them where the processor has carry-less
// multiplication and a loop over the table routines otherwise.
using GfMultiplyAccumulate = void (*)(const BYTE *a, const BYTE *b, size_t count, BYTE *sum);
void MultiplyAccumulateGf64Carryless(const BYTE *a, const BYTE *b, size_t count, BYTE *sum);
void MultiplyAccumulateGf128Carryless(const BYTE *a, const BYTE *b, size_t count, BYTE *sum);
GfMultiplyAccumulate ChosenMultiplyAccumulate(DWORD n);

// GHASH of GCM over `count` 16-byte blocks: x = (x ^ block) * h for each, in GCM's bit order. The portable
// form takes h a bit at a time with masks, the carry-less one on the routine above; neither branches on
// or indexes by h or x. ChosenGhashBlocks gives the carry-less one where the processor has it.
using GhashBlocks = void (*)(BYTE x[16], const BYTE h[16], const BYTE *blocks, size_t count);
void GhashBlocksPortable(BYTE x[16], const BYTE h[16], const BYTE *blocks, size_t count);
void GhashBlocksCarryless(BYTE x[16], const BYTE h[16], const BYTE *blocks, size_t count);
GhashBlocks ChosenGhashBlocks();

}  // namespace zt::gost
