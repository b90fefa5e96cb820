// Montgomery multiplication for secret operands (coarsely integrated operand scanning): each round adds
// a * b[i] and a multiple of m that clears the lowest word, then shifts by a word.
#include "montgomery_ct.h"

#include "words.h"

namespace zt::math {
namespace {

template <int N>
void Product(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t mPrime, int runtimeN,
             uint64_t *scratch) {
    const int n = N > 0 ? N : runtimeN;
    uint64_t *t = scratch, *d = scratch + n + 2;
    for (int j = 0; j < n + 2; ++j) t[j] = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t bi = b[i];
        u128 c = 0;
        for (int j = 0; j < n; ++j) {
            c += static_cast<u128>(a[j]) * bi + t[j];
            t[j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        c += t[n];
        t[n] = static_cast<uint64_t>(c);
        t[n + 1] = static_cast<uint64_t>(c >> 64);
        const uint64_t u = t[0] * mPrime;
        c = (static_cast<u128>(u) * m[0] + t[0]) >> 64;
        for (int j = 1; j < n; ++j) {
            c += static_cast<u128>(u) * m[j] + t[j];
            t[j - 1] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        c += t[n];
        t[n - 1] = static_cast<uint64_t>(c);
        t[n] = t[n + 1] + static_cast<uint64_t>(c >> 64);
    }
    // t < 2m: d = t - m, kept unless it borrows past t[n].
    uint64_t borrow = 0;
    for (int j = 0; j < n; ++j) {
        const u128 difference = static_cast<u128>(t[j]) - m[j] - borrow;
        d[j] = static_cast<uint64_t>(difference);
        borrow = static_cast<uint64_t>(difference >> 64) & 1u;
    }
    const uint64_t keepT = 0 - (static_cast<uint64_t>((static_cast<u128>(t[n]) - borrow) >> 64) & 1u);
    for (int j = 0; j < n; ++j) out[j] = (t[j] & keepT) | (d[j] & ~keepT);
}

}  // namespace

MontgomeryProduct MontgomeryProductFor(int n) {
    switch (n) {
    case 8:
        return Product<8>;
    case 16:
        return Product<16>;
    case 24:
        return Product<24>;
    case 32:
        return Product<32>;
    case 64:
        return Product<64>;
    default:
        return Product<0>;
    }
}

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
