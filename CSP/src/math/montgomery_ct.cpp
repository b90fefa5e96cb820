// Montgomery multiplication for secret operands.
#include "montgomery_ct.h"

#include "words.h"

namespace zt::math {
namespace {

// acc (three words, low first) += x * y.
inline void MulAdd(uint64_t x, uint64_t y, uint64_t &c0, uint64_t &c1, uint64_t &c2) {
#if defined(__x86_64__)
    uint64_t high;
    __asm__(
        "mulq %[y]\n\t"
        "addq %%rax, %[c0]\n\t"
        "adcq %%rdx, %[c1]\n\t"
        "adcq $0, %[c2]"
        : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(x), "=d"(high)
        : [y] "r"(y)
        : "cc");
#else
    const u128 product = static_cast<u128>(x) * y;
    const u128 low = (static_cast<u128>(c1) << 64 | c0) + product;
    c2 += low < product;
    c0 = static_cast<uint64_t>(low);
    c1 = static_cast<uint64_t>(low >> 64);
#endif
}

// acc += s, three words each.
inline void Add3(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t &c0, uint64_t &c1, uint64_t &c2) {
    const u128 low = (static_cast<u128>(c1) << 64 | c0) + (static_cast<u128>(s1) << 64 | s0);
    c2 += s2 + (low < (static_cast<u128>(s1) << 64 | s0));
    c0 = static_cast<uint64_t>(low);
    c1 = static_cast<uint64_t>(low >> 64);
}

// Product scanning with the reduction folded in, column by column (finely integrated): column k gathers
// a[j] b[k - j] (for a square each cross product once, doubled) and q[j] m[k - j]; in the lower n columns
// q[k] is chosen to clear the column's low word. The three-word column sum and q stay out of any table
// index, and every column has its fixed products whatever the values.
template <bool square, int N>
void Columns(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t mPrime, int runtimeN,
             uint64_t *scratch) {
    const int n = N > 0 ? N : runtimeN;
    uint64_t *q = scratch, *t = scratch + n;
    uint64_t c0 = 0, c1 = 0, c2 = 0;
    for (int k = 0; k < 2 * n - 1; ++k) {
        const int low = k < n ? 0 : k - n + 1;
        if constexpr (square) {
            uint64_t s0 = 0, s1 = 0, s2 = 0;
            for (int j = low; j < k - j; ++j) MulAdd(a[j], a[k - j], s0, s1, s2);
            s2 = s2 << 1 | s1 >> 63;
            s1 = s1 << 1 | s0 >> 63;
            s0 <<= 1;
            if ((k & 1) == 0) MulAdd(a[k / 2], a[k / 2], s0, s1, s2);
            Add3(s0, s1, s2, c0, c1, c2);
        } else {
            const int high = k < n ? k : n - 1;
            for (int j = low; j <= high; ++j) MulAdd(a[j], b[k - j], c0, c1, c2);
        }
        if (k < n) {
            for (int j = 0; j < k; ++j) MulAdd(q[j], m[k - j], c0, c1, c2);
            q[k] = c0 * mPrime;
            MulAdd(q[k], m[0], c0, c1, c2);
        } else {
            for (int j = low; j < n; ++j) MulAdd(q[j], m[k - j], c0, c1, c2);
            t[k - n] = c0;
        }
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    t[n - 1] = c0;
    t[n] = c1;
    ReduceOnce(out, t, m, n, q);  // q is no longer needed
}

// Loops of a fixed length for the usual RSA halves (8 to 64 words), the general one otherwise.
template <bool square>
MontgomeryProduct FormFor(int n) {
    switch (n) {
    case 8:
        return Columns<square, 8>;
    case 16:
        return Columns<square, 16>;
    case 24:
        return Columns<square, 24>;
    case 32:
        return Columns<square, 32>;
    case 64:
        return Columns<square, 64>;
    default:
        return Columns<square, 0>;
    }
}

}  // namespace

// t (n + 1 words, below 2m) less m where that does not go below zero: the difference is always computed
// and the choice made through a mask.
void ReduceOnce(uint64_t *out, const uint64_t *t, const uint64_t *m, int n, uint64_t *d) {
    uint64_t borrow = 0;
    for (int j = 0; j < n; ++j) {
        const u128 difference = static_cast<u128>(t[j]) - m[j] - borrow;
        d[j] = static_cast<uint64_t>(difference);
        borrow = static_cast<uint64_t>(difference >> 64) & 1u;
    }
    const uint64_t keepT = 0 - (static_cast<uint64_t>((static_cast<u128>(t[n]) - borrow) >> 64) & 1u);
    for (int j = 0; j < n; ++j) out[j] = (t[j] & keepT) | (d[j] & ~keepT);
}

MontgomeryProduct MontgomeryProductFor(int n) { return FormFor<false>(n); }
MontgomeryProduct MontgomerySquareFor(int n) { return FormFor<true>(n); }

void SelectPower(uint64_t *out, const uint64_t *table, int entries, int n, uint64_t index) {
    for (int j = 0; j < n; ++j) out[j] = 0;
    for (int k = 0; k < entries; ++k) {
        // All ones when k == index: (k ^ index) - 1 wraps to the top bit only from zero.
        const uint64_t keep = 0 - (((static_cast<uint64_t>(k) ^ index) - 1) >> 63);
        const uint64_t *entry = table + static_cast<size_t>(k) * n;
        for (int j = 0; j < n; ++j) out[j] |= entry[j] & keep;
    }
}

}  // namespace zt::math
