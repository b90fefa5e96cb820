#include "modp_minus_c.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "words.h"

#define ZT_ALWAYS_INLINE inline __attribute__((always_inline))
#define ZT_BMI2_TARGET __attribute__((target("bmi2,adx")))

namespace zt::math {
namespace {

// One link of an add-with-carry chain: out = a + b + carry, the new carry returned.
ZT_ALWAYS_INLINE unsigned char AddCarry(unsigned char carry, uint64_t a, uint64_t b, uint64_t *out) {
#if defined(__x86_64__)
    unsigned long long word;
    carry = _addcarry_u64(carry, a, b, &word);
    *out = word;
    return carry;
#else
    const u128 s = static_cast<u128>(a) + b + carry;
    *out = static_cast<uint64_t>(s);
    return static_cast<unsigned char>(s >> 64);
#endif
}

// acc[0..L] += w * a[0..L-1], acc[L] zero before: the low halves of the products in one carry
// chain, the high halves in a second one a word higher. The sum fits L + 1 words, so the second
// chain never carries out.
template <int L> ZT_ALWAYS_INLINE void AddRow(uint64_t *acc, const uint64_t *a, uint64_t w) {
    uint64_t low[L], high[L];
#pragma GCC unroll 16
    for (int j = 0; j < L; ++j) {
        const u128 product = static_cast<u128>(a[j]) * w;
        low[j] = static_cast<uint64_t>(product);
        high[j] = static_cast<uint64_t>(product >> 64);
    }
    unsigned char carry = 0;
#pragma GCC unroll 16
    for (int j = 0; j < L; ++j) carry = AddCarry(carry, acc[j], low[j], &acc[j]);
    acc[L] = carry;
    carry = 0;
#pragma GCC unroll 16
    for (int j = 0; j < L; ++j) carry = AddCarry(carry, acc[j + 1], high[j], &acc[j + 1]);
}

template <int N> ZT_ALWAYS_INLINE void MultiplyRows(uint64_t *t, const uint64_t *a, const uint64_t *b) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) t[j] = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) AddRow<N>(t + i, a, b[i]);
}

// Row i of the cross products: a[i+1..N-1] * a[i], at word 2i + 1. Recursion keeps each row's length
// a constant.
template <int N, int I> ZT_ALWAYS_INLINE void AddCrossRows(uint64_t *t, const uint64_t *a) {
    if constexpr (I < N - 1) {
        AddRow<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I]);
        AddCrossRows<N, I + 1>(t, a);
    }
}

// The cross products once, doubled, then the squares on the diagonal.
template <int N> ZT_ALWAYS_INLINE void SquareRows(uint64_t *t, const uint64_t *a) {
#pragma GCC unroll 32
    for (int j = 0; j < 2 * N; ++j) t[j] = 0;
    AddCrossRows<N, 0>(t, a);
    unsigned char carry = 0;
#pragma GCC unroll 32
    for (int j = 0; j < 2 * N; ++j) carry = AddCarry(carry, t[j], t[j], &t[j]);
    carry = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
        const u128 square = static_cast<u128>(a[i]) * a[i];
        carry = AddCarry(carry, t[2 * i], static_cast<uint64_t>(square), &t[2 * i]);
        carry = AddCarry(carry, t[2 * i + 1], static_cast<uint64_t>(square >> 64), &t[2 * i + 1]);
    }
}

// t (2N words) mod 2^(64N) - c, with 2^(64N) = c: the high half folds in twice, then one conditional
// subtraction of p, done as an addition of c whose carry selects the result without a branch.
template <int N> ZT_ALWAYS_INLINE void ReduceMinusC(uint64_t *out, const uint64_t *t, uint64_t c) {
    uint64_t v[N + 1];
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) v[j] = t[j];
    AddRow<N>(v, t + N, c);
    // v[N] <= c, so v[N] * c fits a word and a second wrap leaves v below c^2: adding c cannot carry.
    unsigned char carry = AddCarry(0, v[0], v[N] * c, &v[0]);
#pragma GCC unroll 16
    for (int j = 1; j < N; ++j) carry = AddCarry(carry, v[j], 0, &v[j]);
    v[0] += (0 - static_cast<uint64_t>(carry)) & c;
    uint64_t w[N];
    carry = AddCarry(0, v[0], c, &w[0]);
#pragma GCC unroll 16
    for (int j = 1; j < N; ++j) carry = AddCarry(carry, v[j], 0, &w[j]);
    const uint64_t atLeastP = 0 - static_cast<uint64_t>(carry);
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) out[j] = (w[j] & atLeastP) | (v[j] & ~atLeastP);
}

template <int N> ZT_ALWAYS_INLINE void MulMinusC(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) {
    uint64_t t[2 * N];
    MultiplyRows<N>(t, x, y);
    ReduceMinusC<N>(out, t, c);
}

template <int N> ZT_ALWAYS_INLINE void SqrMinusC(uint64_t *out, const uint64_t *x, uint64_t c) {
    uint64_t t[2 * N];
    SquareRows<N>(t, x);
    ReduceMinusC<N>(out, t, c);
}

void Mul4(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) { MulMinusC<4>(out, x, y, c); }
void Sqr4(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) { SqrMinusC<4>(out, x, c); }
void Mul8(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) { MulMinusC<8>(out, x, y, c); }
void Sqr8(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) { SqrMinusC<8>(out, x, c); }

#if defined(__x86_64__)
ZT_BMI2_TARGET void Mul4Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) {
    MulMinusC<4>(out, x, y, c);
}
ZT_BMI2_TARGET void Sqr4Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) {
    SqrMinusC<4>(out, x, c);
}
ZT_BMI2_TARGET void Mul8Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) {
    MulMinusC<8>(out, x, y, c);
}
ZT_BMI2_TARGET void Sqr8Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) {
    SqrMinusC<8>(out, x, c);
}

bool Bmi2Available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}
#endif

}  // namespace

const MinusCProducts &PortableMinusCProducts() {
    static const MinusCProducts products{Mul4, Sqr4, Mul8, Sqr8};
    return products;
}

const MinusCProducts *Bmi2MinusCProducts() {
#if defined(__x86_64__)
    static const MinusCProducts products{Mul4Bmi2, Sqr4Bmi2, Mul8Bmi2, Sqr8Bmi2};
    static const bool available = Bmi2Available();
    return available ? &products : nullptr;
#else
    return nullptr;
#endif
}

const MinusCProducts &ChosenMinusCProducts() {
    static const MinusCProducts &chosen =
        Bmi2MinusCProducts() != nullptr ? *Bmi2MinusCProducts() : PortableMinusCProducts();
    return chosen;
}

}  // namespace zt::math
