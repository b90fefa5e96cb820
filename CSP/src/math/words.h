// Word-level helpers shared by the arithmetic sources (not part of the library's interface).
#pragma once

#include <cstdint>

#include "math/mpint.h"

namespace zt::math {

using u128 = unsigned __int128;

inline uint64_t MulWords(uint64_t a, uint64_t b, uint64_t *high) {
    u128 product = static_cast<u128>(a) * b;
    *high = static_cast<uint64_t>(product >> 64);
    return static_cast<uint64_t>(product);
}

// nmul64 that tells whether the arena could give its row buffer.
bool MultiplyChecked(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b, int countA, int countB);
// nmul that tells whether it could run (row buffer and operand limit).
bool MultiplyChecked32(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, int lengthA, int lengthB);

// Remainder of un (m + n + 1 words, top word zero) by vn (n >= 2 words, top bit set), left in un[0..n-1];
// quotient digits (m + 1) go to q.
void DivideByNormalised(uint64_t *un, const uint64_t *vn, uint64_t *q, int m, int n);

// Largest first operand of nmul, in 32-bit words: its row buffer is 256 bytes.
constexpr int kNmulMaxWordsA = 63;

}  // namespace zt::math
