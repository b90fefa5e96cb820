// Fixed-size word arithmetic of the field operations (not part of the library's interface). The trip
// counts are constants, so each operation compiles to straight-line code instead of a call into the
// variable-length routines.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "words.h"

namespace zt::math {

template <int N>
inline uint64_t AddN(uint64_t *out, const uint64_t *a, const uint64_t *b) {
#if defined(__x86_64__)
    unsigned char carry = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
        // A temporary per word: one shared across the loop is kept in memory by the compiler.
        unsigned long long word;
        carry = _addcarry_u64(carry, a[i], b[i], &word);
        out[i] = word;
    }
    return carry;
#else
    u128 carry = 0;
    for (int i = 0; i < N; ++i) {
        carry += static_cast<u128>(a[i]) + b[i];
        out[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    return static_cast<uint64_t>(carry);
#endif
}

template <int N>
inline uint64_t SubN(uint64_t *out, const uint64_t *a, const uint64_t *b) {
#if defined(__x86_64__)
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
        unsigned long long word;
        borrow = _subborrow_u64(borrow, a[i], b[i], &word);
        out[i] = word;
    }
    return borrow;
#else
    uint64_t borrow = 0;
    for (int i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        out[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return borrow;
#endif
}

template <int N>
inline bool AtLeast(const uint64_t *a, const uint64_t *p) {
#pragma GCC unroll 16
    for (int i = N - 1; i >= 0; --i) {
        if (a[i] != p[i]) return a[i] > p[i];
    }
    return true;
}

// All-ones when v is zero, else zero, without a branch.
inline uint64_t ZeroMask(uint64_t v) { return ((v | (0 - v)) >> 63) - 1; }

// out = mask ? a : b over `words` words, by masks without a branch: the one masked selection of the field,
// point and scalar code (a constant count, once inlined, unrolls to straight-line code).
inline void SelectWords(uint64_t *out, uint64_t mask, const uint64_t *a, const uint64_t *b, int words) {
#pragma GCC unroll 16
    for (int i = 0; i < words; ++i) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

// a + b mod p on operands below p: one addition, one subtraction of p, and a selection by their carry
// and borrow, so that neither the time nor the branches depend on the values. Gives false, writing
// nothing, in the one case that only operands at or above p reach (a carry that one subtraction of p
// does not cancel); the caller then takes the general routine.
template <int N>
inline bool AddModPSelect(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    uint64_t sum[N], reduced[N];
    const uint64_t carry = AddN<N>(sum, a, b);
    const uint64_t borrow = SubN<N>(reduced, sum, p);
    if ((carry & (borrow ^ 1)) != 0) return false;
    SelectWords(out, 0 - (carry | (borrow ^ 1)), reduced, sum, N);
    return true;
}

// a - b mod p on operands below p, as `AddModPSelect`: false in the one case of a borrow that one
// addition of p does not cancel. p is added masked by the borrow (zero without one), which needs no
// selection afterwards.
template <int N>
inline bool SubModPSelect(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    uint64_t difference[N], maskedP[N], raised[N];
    const uint64_t borrow = SubN<N>(difference, a, b);
    const uint64_t mask = 0 - borrow;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) maskedP[i] = p[i] & mask;
    const uint64_t carry = AddN<N>(raised, difference, maskedP);
    if ((borrow & (carry ^ 1)) != 0) return false;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) out[i] = raised[i];
    return true;
}

// The last step of the 512-bit sums and differences: one subtraction of p from a result at or above p.
inline void SubtractPOnceIfAtLeast8(uint64_t *out, const uint64_t *p) {
    if (AtLeast<8>(out, p)) SubN<8>(out, out, p);
}

// The field sum and difference of `AddModP` / `SubModP` (N = 4) and `AddModP_8` / `SubModP_8` (N = 8) on
// operands below p, inline; false, writing nothing, where only the general routine can tell. The 512-bit
// routines end with their last step here too, for the same results.
template <int N>
inline bool FieldAdd(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    if (!AddModPSelect<N>(out, a, b, p)) return false;
    if constexpr (N == 8) SubtractPOnceIfAtLeast8(out, p);
    return true;
}

template <int N>
inline bool FieldSub(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    if (!SubModPSelect<N>(out, a, b, p)) return false;
    if constexpr (N == 8) SubtractPOnceIfAtLeast8(out, p);
    return true;
}

}  // namespace zt::math
