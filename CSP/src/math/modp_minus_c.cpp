// Products and squares modulo primes of the form 2^n - c and the NIST primes P-256 and P-384, portable and
// BMI2/ADX builds.
#include "modp_minus_c.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#include <cpuid.h>
#endif

#include <algorithm>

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
template <int L>
ZT_ALWAYS_INLINE void AddRow(uint64_t *acc, const uint64_t *a, uint64_t w) {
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

template <int N>
ZT_ALWAYS_INLINE void MultiplyRows(uint64_t *t, const uint64_t *a, const uint64_t *b) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) t[j] = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) AddRow<N>(t + i, a, b[i]);
}

// Row i of the cross products: a[i+1..N-1] * a[i], at word 2i + 1. Recursion keeps each row's length
// a constant.
template <int N, int I>
ZT_ALWAYS_INLINE void AddCrossRows(uint64_t *t, const uint64_t *a) {
    if constexpr (I < N - 1) {
        AddRow<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I]);
        AddCrossRows<N, I + 1>(t, a);
    }
}

// The cross products once, doubled, then the squares on the diagonal.
template <int N>
ZT_ALWAYS_INLINE void SquareRows(uint64_t *t, const uint64_t *a) {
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
template <int N>
ZT_ALWAYS_INLINE void ReduceMinusC(uint64_t *out, const uint64_t *t, uint64_t c) {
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

template <int N>
ZT_ALWAYS_INLINE void MulMinusC(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) {
    uint64_t t[2 * N];
    MultiplyRows<N>(t, x, y);
    ReduceMinusC<N>(out, t, c);
}

template <int N>
ZT_ALWAYS_INLINE void SqrMinusC(uint64_t *out, const uint64_t *x, uint64_t c) {
    uint64_t t[2 * N];
    SquareRows<N>(t, x);
    ReduceMinusC<N>(out, t, c);
}

// Products modulo the NIST primes P-256 = 2^256 - 2^224 + 2^192 + 2^96 - 1 and P-384 = 2^384 - 2^128 - 2^96
// + 2^32 - 1 by their 32-bit word identities (sums of shifted copies of the product's words less others,
// FIPS 186-4 D.2.3 and D.2.4): signed 64-bit column sums, carried once; the carry out of the top folds back
// (2^256 as 2^224 - 2^192 - 2^96 + 1, 2^384 as 2^128 + 2^96 - 2^32 + 1) twice, which leaves a value below
// 2^(64N), and one masked subtraction of p ends below p. No branch depends on the values.
constexpr uint64_t kP256[4] = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
constexpr uint64_t kP384[6] = {0x00000000ffffffffull, 0xffffffff00000000ull, 0xfffffffffffffffeull,
                               0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull};

template <int N>
ZT_ALWAYS_INLINE void SplitWords(int64_t *c, const uint64_t *t) {
#pragma GCC unroll 16
    for (int i = 0; i < 2 * N; ++i) {
        c[2 * i] = static_cast<int64_t>(t[i] & 0xffffffff);
        c[2 * i + 1] = static_cast<int64_t>(t[i] >> 32);
    }
}

template <int N>
ZT_ALWAYS_INLINE int64_t CarryColumns(int64_t *col) {
    int64_t carry = 0;
#pragma GCC unroll 16
    for (int j = 0; j < 2 * N; ++j) {
        col[j] += carry;
        carry = col[j] >> 32;
        col[j] &= 0xffffffff;
    }
    return carry;
}

template <int N>
ZT_ALWAYS_INLINE void SubtractOnce(uint64_t *out, const int64_t *col, const uint64_t *p) {
    uint64_t v[N], w[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) v[i] = static_cast<uint64_t>(col[2 * i]) | static_cast<uint64_t>(col[2 * i + 1]) << 32;
    unsigned char borrow = 0;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const u128 difference = static_cast<u128>(v[i]) - p[i] - borrow;
        w[i] = static_cast<uint64_t>(difference);
        borrow = static_cast<unsigned char>((difference >> 64) & 1u);
    }
    const uint64_t belowP = 0 - static_cast<uint64_t>(borrow);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) out[i] = (v[i] & belowP) | (w[i] & ~belowP);
}

ZT_ALWAYS_INLINE void ReduceP256(uint64_t *out, const uint64_t *t) {
    int64_t c[16];
    SplitWords<4>(c, t);
    int64_t col[8] = {
        c[0] + c[8] + c[9] - c[11] - c[12] - c[13] - c[14],  c[1] + c[9] + c[10] - c[12] - c[13] - c[14] - c[15],
        c[2] + c[10] + c[11] - c[13] - c[14] - c[15],        c[3] + 2 * c[11] + 2 * c[12] + c[13] - c[15] - c[8] - c[9],
        c[4] + 2 * c[12] + 2 * c[13] + c[14] - c[9] - c[10], c[5] + 2 * c[13] + 2 * c[14] + c[15] - c[10] - c[11],
        c[6] + 3 * c[14] + 2 * c[15] + c[13] - c[8] - c[9],  c[7] + 3 * c[15] + c[8] - c[10] - c[11] - c[12] - c[13],
    };
    int64_t top = CarryColumns<4>(col);
    for (int fold = 0; fold < 2; ++fold) {
        col[0] += top;
        col[3] -= top;
        col[6] -= top;
        col[7] += top;
        top = CarryColumns<4>(col);
    }
    SubtractOnce<4>(out, col, kP256);
}

ZT_ALWAYS_INLINE void ReduceP384(uint64_t *out, const uint64_t *t) {
    int64_t c[24];
    SplitWords<6>(c, t);
    int64_t col[12] = {
        c[0] + c[12] + c[21] + c[20] - c[23],
        c[1] + c[13] + c[22] + c[23] - c[12] - c[20],
        c[2] + c[14] + c[23] - c[13] - c[21],
        c[3] + c[15] + c[12] + c[20] + c[21] - c[14] - c[22] - c[23],
        c[4] + 2 * c[21] + c[16] + c[13] + c[12] + c[20] + c[22] - c[15] - 2 * c[23],
        c[5] + 2 * c[22] + c[17] + c[14] + c[13] + c[21] + c[23] - c[16],
        c[6] + 2 * c[23] + c[18] + c[15] + c[14] + c[22] - c[17],
        c[7] + c[19] + c[16] + c[15] + c[23] - c[18],
        c[8] + c[20] + c[17] + c[16] - c[19],
        c[9] + c[21] + c[18] + c[17] - c[20],
        c[10] + c[22] + c[19] + c[18] - c[21],
        c[11] + c[23] + c[20] + c[19] - c[22],
    };
    int64_t top = CarryColumns<6>(col);
    for (int fold = 0; fold < 2; ++fold) {
        col[0] += top;
        col[1] -= top;
        col[3] += top;
        col[4] += top;
        top = CarryColumns<6>(col);
    }
    SubtractOnce<6>(out, col, kP384);
}

// The portable rows under a NIST reduction; P-384 has this build only (there are no hand-scheduled rows of
// six words).
template <int N, void Reduce(uint64_t *, const uint64_t *)>
void MulNist(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t) {
    uint64_t t[2 * N];
    MultiplyRows<N>(t, x, y);
    Reduce(out, t);
}
template <int N, void Reduce(uint64_t *, const uint64_t *)>
void SqrNist(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t) {
    uint64_t t[2 * N];
    SquareRows<N>(t, x);
    Reduce(out, t);
}
constexpr MinusCProduct MulP256 = MulNist<4, ReduceP256>, SqrP256 = SqrNist<4, ReduceP256>;
constexpr MinusCProduct MulP384 = MulNist<6, ReduceP384>, SqrP384 = SqrNist<6, ReduceP384>;

void Mul4(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) { MulMinusC<4>(out, x, y, c); }
void Sqr4(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) { SqrMinusC<4>(out, x, c); }
void Mul8(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) { MulMinusC<8>(out, x, y, c); }
void Sqr8(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) { SqrMinusC<8>(out, x, c); }

#if defined(__x86_64__)
// The builds for BMI2 and ADX, scheduled by hand. mulx takes one factor in rdx and leaves the
// flags alone; adcx carries through CF only and adox through OF only, so one row of products runs two
// independent carry chains: the low halves in the CF chain at words k, the high halves in the OF chain
// at words k + 1. Each chain touches its words in rising order and no instruction of one chain reads
// the other's flag, so they can share accumulator registers without ever mixing their carries. The
// compiler picks the registers: eight accumulator words t0..t7, lo and hi for the halves of each
// product, the operand pointers; rdx is the multiplier (then the zero of a row's closing adds, since
// mov leaves the flags alone) and is clobbered. The asm never pushes nor writes below the stack
// pointer, so whatever the compiler keeps in the red zone survives; the only memory it writes is a
// buffer the compiler placed (the 8-word builds). Results are stored by C code after every operand
// word was read, so out may alias x or y.

// Adds x * y[i] into t(i)..t(i+4), t(i+4) arriving empty: until the row's last product takes it,
// that register carries the high halves, which saves one. The row's sum is below 2^320, so neither
// chain carries out of the top word. Row 0's plain chain leaves OF unspecified: each row starts by
// clearing both flags.
#define ZT_MUL4_ROW(offset, w0, w1, w2, w3, w4) \
    "xor %%edx, %%edx\n\t"                      \
    "movq " #offset                             \
    "(%[y]), %%rdx\n\t"                         \
    "mulx 0(%[x]), %[lo], %[" #w4               \
    "]\n\t"                                     \
    "adcx %[lo], %[" #w0                        \
    "]\n\t"                                     \
    "adox %[" #w4 "], %[" #w1                   \
    "]\n\t"                                     \
    "mulx 8(%[x]), %[lo], %[" #w4               \
    "]\n\t"                                     \
    "adcx %[lo], %[" #w1                        \
    "]\n\t"                                     \
    "adox %[" #w4 "], %[" #w2                   \
    "]\n\t"                                     \
    "mulx 16(%[x]), %[lo], %[" #w4              \
    "]\n\t"                                     \
    "adcx %[lo], %[" #w2                        \
    "]\n\t"                                     \
    "adox %[" #w4 "], %[" #w3                   \
    "]\n\t"                                     \
    "mulx 24(%[x]), %[lo], %[" #w4              \
    "]\n\t"                                     \
    "adcx %[lo], %[" #w3                        \
    "]\n\t"                                     \
    "mov $0, %%edx\n\t"                         \
    "adox %%rdx, %[" #w4                        \
    "]\n\t"                                     \
    "adcx %%rdx, %[" #w4 "]\n\t"

// t = x * y (8 words).
ZT_ALWAYS_INLINE void Product4Bmi2(uint64_t *t, const uint64_t *x, const uint64_t *y) {
    uint64_t lo;
    __asm__(
        // Row 0 has nothing to accumulate into: one plain carry chain.
        "movq 0(%[y]), %%rdx\n\t"
        "mulx 0(%[x]), %[t0], %[t1]\n\t"
        "mulx 8(%[x]), %[lo], %[t2]\n\t"
        "add %[lo], %[t1]\n\t"
        "mulx 16(%[x]), %[lo], %[t3]\n\t"
        "adc %[lo], %[t2]\n\t"
        "mulx 24(%[x]), %[lo], %[t4]\n\t"
        "adc %[lo], %[t3]\n\t"
        "adc $0, %[t4]\n\t" ZT_MUL4_ROW(8, t1, t2, t3, t4, t5) ZT_MUL4_ROW(16, t2, t3, t4, t5, t6)
            ZT_MUL4_ROW(24, t3, t4, t5, t6, t7)
        : [t0] "=&r"(t[0]), [t1] "=&r"(t[1]), [t2] "=&r"(t[2]), [t3] "=&r"(t[3]), [t4] "=&r"(t[4]), [t5] "=&r"(t[5]),
          [t6] "=&r"(t[6]), [t7] "=&r"(t[7]), [lo] "=&r"(lo)
        : [x] "r"(x), [y] "r"(y)
        : "rdx", "cc", "memory");
}

#undef ZT_MUL4_ROW

// t = x^2 (8 words): the six cross products once, doubled, then the four squares on the diagonal.
ZT_ALWAYS_INLINE void Square4Bmi2(uint64_t *t, const uint64_t *x) {
    uint64_t lo, hi;
    __asm__(
        // Cross products into t1..t6. CF chain: the words of x0 * (x1, x2, x3) and the high half of
        // x1 * x2, over t2..t5; OF chain: the low halves of x1 * x2, x1 * x3, x2 * x3 over t3..t6.
        // A high half is at most 2^64 - 2, so t5 (CF) and t6 (OF) take their last carry without
        // overflowing and both flags end clear. t7 is the zero both chains close with.
        "xor %k[t7], %k[t7]\n\t"
        "movq 0(%[x]), %%rdx\n\t"
        "mulx 8(%[x]), %[t1], %[t2]\n\t"
        "mulx 16(%[x]), %[lo], %[t3]\n\t"
        "adcx %[lo], %[t2]\n\t"
        "mulx 24(%[x]), %[lo], %[t4]\n\t"
        "adcx %[lo], %[t3]\n\t"
        "movq 8(%[x]), %%rdx\n\t"
        "mulx 16(%[x]), %[lo], %[hi]\n\t"
        "adox %[lo], %[t3]\n\t"
        "adcx %[hi], %[t4]\n\t"
        "mulx 24(%[x]), %[lo], %[t5]\n\t"
        "adox %[lo], %[t4]\n\t"
        "adcx %[t7], %[t5]\n\t"
        "movq 16(%[x]), %%rdx\n\t"
        "mulx 24(%[x]), %[lo], %[t6]\n\t"
        "adox %[lo], %[t5]\n\t"
        "adox %[t7], %[t6]\n\t"
        // Doubling in the CF chain, the squares in the OF chain. Each word is doubled before its
        // square half is added, so the doubling only ever sees cross products. The square is below
        // 2^512: neither chain carries out of t7.
        "movq 0(%[x]), %%rdx\n\t"
        "mulx %%rdx, %[t0], %[hi]\n\t"
        "adcx %[t1], %[t1]\n\t"
        "adox %[hi], %[t1]\n\t"
        "movq 8(%[x]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "adcx %[t2], %[t2]\n\t"
        "adox %[lo], %[t2]\n\t"
        "adcx %[t3], %[t3]\n\t"
        "adox %[hi], %[t3]\n\t"
        "movq 16(%[x]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "adcx %[t4], %[t4]\n\t"
        "adox %[lo], %[t4]\n\t"
        "adcx %[t5], %[t5]\n\t"
        "adox %[hi], %[t5]\n\t"
        "movq 24(%[x]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "adcx %[t6], %[t6]\n\t"
        "adox %[lo], %[t6]\n\t"
        "adcx %[t7], %[t7]\n\t"
        "adox %[hi], %[t7]\n\t"
        : [t0] "=&r"(t[0]), [t1] "=&r"(t[1]), [t2] "=&r"(t[2]), [t3] "=&r"(t[3]), [t4] "=&r"(t[4]), [t5] "=&r"(t[5]),
          [t6] "=&r"(t[6]), [t7] "=&r"(t[7]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [x] "r"(x)
        : "rdx", "cc", "memory");
}

// out = t mod 2^256 - c, fully reduced. With 2^256 = c: v = t0..t3 + c * t4..t7 in both chains (the
// low half of c * t(k) replacing t(k), whose word it no longer needs), a fifth word v4 <= c. Then
// a = v0..v3 + v4 * c and b = a + c side by side, (v4 + 1) * c being a single word since c < 2^32:
// b carries out exactly when v >= p, and then b mod 2^256 = v - p < p; otherwise v = a. The carry
// of b selects by cmov: no branch on the value, and neither sum waits for the other.
ZT_ALWAYS_INLINE void Reduce4Bmi2(uint64_t *out, uint64_t *t, uint64_t c) {
    uint64_t hi;
    __asm__(
        "movq %[c], %%rdx\n\t"
        "xor %k[hi], %k[hi]\n\t"
        "mulx %[t4], %[t4], %[hi]\n\t"
        "adcx %[t4], %[t0]\n\t"
        "adox %[hi], %[t1]\n\t"
        "mulx %[t5], %[t5], %[hi]\n\t"
        "adcx %[t5], %[t1]\n\t"
        "adox %[hi], %[t2]\n\t"
        "mulx %[t6], %[t6], %[hi]\n\t"
        "adcx %[t6], %[t2]\n\t"
        "adox %[hi], %[t3]\n\t"
        "mulx %[t7], %[t7], %[t4]\n\t"
        "adcx %[t7], %[t3]\n\t"
        "mov $0, %k[t5]\n\t"
        "adox %[t5], %[t4]\n\t"
        "adcx %[t5], %[t4]\n\t"
        // b in hi, t5, t6, t7 from a copy of v0..v3; a in place.
        "imul %%rdx, %[t4]\n\t"
        "mov %[t0], %[hi]\n\t"
        "mov %[t1], %[t5]\n\t"
        "mov %[t2], %[t6]\n\t"
        "mov %[t3], %[t7]\n\t"
        "add %[t4], %[t0]\n\t"
        "adc $0, %[t1]\n\t"
        "adc $0, %[t2]\n\t"
        "adc $0, %[t3]\n\t"
        "add %%rdx, %[t4]\n\t"
        "add %[t4], %[hi]\n\t"
        "adc $0, %[t5]\n\t"
        "adc $0, %[t6]\n\t"
        "adc $0, %[t7]\n\t"
        "cmovc %[hi], %[t0]\n\t"
        "cmovc %[t5], %[t1]\n\t"
        "cmovc %[t6], %[t2]\n\t"
        "cmovc %[t7], %[t3]\n\t"
        : [t0] "+r"(t[0]), [t1] "+r"(t[1]), [t2] "+r"(t[2]), [t3] "+r"(t[3]), [t4] "+r"(t[4]), [t5] "+r"(t[5]),
          [t6] "+r"(t[6]), [t7] "+r"(t[7]), [hi] "=&r"(hi)
        : [c] "rm"(c)
        : "rdx", "cc");
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) out[j] = t[j];
}

ZT_BMI2_TARGET void Mul4Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) {
    uint64_t t[8];
    Product4Bmi2(t, x, y);
    Reduce4Bmi2(out, t, c);
}
ZT_BMI2_TARGET void MulP256Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t) {
    uint64_t t[8];
    Product4Bmi2(t, x, y);
    ReduceP256(out, t);
}
ZT_BMI2_TARGET void SqrP256Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t) {
    uint64_t t[8];
    Square4Bmi2(t, x);
    ReduceP256(out, t);
}
ZT_BMI2_TARGET void Sqr4Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) {
    uint64_t t[8];
    Square4Bmi2(t, x);
    Reduce4Bmi2(out, t, c);
}
// The 8-word product does not fit the registers: a window of eight words t(i)..t(i+7) slides along
// the accumulator, row i adding x * y[i] into it in the two chains as above. t(i) is final once row i
// has added its first low half, so it goes to the stack buffer and its register takes the new top
// word t(i+8) at the end of the row: word k lives in register r(k mod 8), and the rows below name the
// window from the register of t(i) on. After the last row t0..t7 are in memory, t8..t15 in r0..r7.
#define ZT_MUL8_STEP(offset, w, next) \
    "mulx " #offset                   \
    "(%[x]), %[lo], %[hi]\n\t"        \
    "adcx %[lo], %[" #w               \
    "]\n\t"                           \
    "adox %[hi], %[" #next "]\n\t"
// The last product of a row: its high half is the new top word, which takes both chains' carries.
#define ZT_ROW8_CLOSE(w, top)       \
    "mulx 56(%[x]), %[lo], %[" #top \
    "]\n\t"                         \
    "adcx %[lo], %[" #w             \
    "]\n\t"                         \
    "mov $0, %%edx\n\t"             \
    "adox %%rdx, %[" #top           \
    "]\n\t"                         \
    "adcx %%rdx, %[" #top "]\n\t"
#define ZT_MUL8_ROW(offset, w0, w1, w2, w3, w4, w5, w6, w7)                                                        \
    "xor %%edx, %%edx\n\t"                                                                                         \
    "movq " #offset                                                                                                \
    "(%[y]), %%rdx\n\t" ZT_MUL8_STEP(0, w0, w1) "movq %[" #w0 "], " #offset "(%[low])\n\t" ZT_MUL8_STEP(8, w1, w2) \
        ZT_MUL8_STEP(16, w2, w3) ZT_MUL8_STEP(24, w3, w4) ZT_MUL8_STEP(32, w4, w5) ZT_MUL8_STEP(40, w5, w6)        \
            ZT_MUL8_STEP(48, w6, w7) ZT_ROW8_CLOSE(w7, w0)

// low = t0..t7 and high = t8..t15 of x * y.
ZT_ALWAYS_INLINE void Product8Bmi2(uint64_t *low, uint64_t *high, const uint64_t *x, const uint64_t *y) {
    uint64_t lo, hi;
    __asm__(
        "movq 0(%[y]), %%rdx\n\t"
        "mulx 0(%[x]), %[lo], %[r1]\n\t"
        "movq %[lo], 0(%[low])\n\t"
        "mulx 8(%[x]), %[lo], %[r2]\n\t"
        "add %[lo], %[r1]\n\t"
        "mulx 16(%[x]), %[lo], %[r3]\n\t"
        "adc %[lo], %[r2]\n\t"
        "mulx 24(%[x]), %[lo], %[r4]\n\t"
        "adc %[lo], %[r3]\n\t"
        "mulx 32(%[x]), %[lo], %[r5]\n\t"
        "adc %[lo], %[r4]\n\t"
        "mulx 40(%[x]), %[lo], %[r6]\n\t"
        "adc %[lo], %[r5]\n\t"
        "mulx 48(%[x]), %[lo], %[r7]\n\t"
        "adc %[lo], %[r6]\n\t"
        "mulx 56(%[x]), %[lo], %[r0]\n\t"
        "adc %[lo], %[r7]\n\t"
        "adc $0, %[r0]\n\t" ZT_MUL8_ROW(8, r1, r2, r3, r4, r5, r6, r7, r0)
            ZT_MUL8_ROW(16, r2, r3, r4, r5, r6, r7, r0, r1) ZT_MUL8_ROW(24, r3, r4, r5, r6, r7, r0, r1, r2)
                ZT_MUL8_ROW(32, r4, r5, r6, r7, r0, r1, r2, r3) ZT_MUL8_ROW(40, r5, r6, r7, r0, r1, r2, r3, r4)
                    ZT_MUL8_ROW(48, r6, r7, r0, r1, r2, r3, r4, r5) ZT_MUL8_ROW(56, r7, r0, r1, r2, r3, r4, r5, r6)
        : [r0] "=&r"(high[0]), [r1] "=&r"(high[1]), [r2] "=&r"(high[2]), [r3] "=&r"(high[3]), [r4] "=&r"(high[4]),
          [r5] "=&r"(high[5]), [r6] "=&r"(high[6]), [r7] "=&r"(high[7]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [x] "r"(x), [y] "r"(y), [low] "r"(low)
        : "rdx", "cc", "memory");
}

#undef ZT_MUL8_ROW

// Row i of the cross products: x[i] * x[i+1..7] into t(2i+1)..t(i+8), the same window as the product
// rows (word k in r(k mod 8)). Row j reaches no lower than t(2j+1), so t(i) is final once the rows
// below i are done: it is stored as row i starts, making room for t(i+8).
#define ZT_SQR8_ROW_OPEN(offset, wi) \
    "xor %%edx, %%edx\n\t"           \
    "movq " #offset                  \
    "(%[x]), %%rdx\n\t"              \
    "movq %[" #wi "], " #offset "(%[low])\n\t"
// Doubling (CF chain) and the square half (OF chain) of a word kept in memory or in a register. rdx is
// free once the square is made, so it carries the memory word.
#define ZT_SQR8_DOUBLE_MEMORY(offset, half) \
    "movq " #offset                         \
    "(%[low]), %%rdx\n\t"                   \
    "adcx %%rdx, %%rdx\n\t"                 \
    "adox %[" #half                         \
    "], %%rdx\n\t"                          \
    "movq %%rdx, " #offset "(%[low])\n\t"
#define ZT_SQR8_DOUBLE(w, half) \
    "adcx %[" #w "], %[" #w     \
    "]\n\t"                     \
    "adox %[" #half "], %[" #w "]\n\t"
#define ZT_SQR8_SQUARE(offset) \
    "movq " #offset            \
    "(%[x]), %%rdx\n\t"        \
    "mulx %%rdx, %[lo], %[hi]\n\t"

// low = t0..t7 and high = t8..t15 of x^2, as the product leaves them: the 28 cross products once,
// doubled, then the eight squares on the diagonal.
ZT_ALWAYS_INLINE void Square8Bmi2(uint64_t *low, uint64_t *high, const uint64_t *x) {
    uint64_t lo, hi;
    __asm__(
        "movq 0(%[x]), %%rdx\n\t"
        "mulx 8(%[x]), %[r1], %[r2]\n\t"
        "mulx 16(%[x]), %[lo], %[r3]\n\t"
        "add %[lo], %[r2]\n\t"
        "mulx 24(%[x]), %[lo], %[r4]\n\t"
        "adc %[lo], %[r3]\n\t"
        "mulx 32(%[x]), %[lo], %[r5]\n\t"
        "adc %[lo], %[r4]\n\t"
        "mulx 40(%[x]), %[lo], %[r6]\n\t"
        "adc %[lo], %[r5]\n\t"
        "mulx 48(%[x]), %[lo], %[r7]\n\t"
        "adc %[lo], %[r6]\n\t"
        "mulx 56(%[x]), %[lo], %[r0]\n\t"
        "adc %[lo], %[r7]\n\t"
        "adc $0, %[r0]\n\t"
        ZT_SQR8_ROW_OPEN(8, r1)
        ZT_MUL8_STEP(16, r3, r4) ZT_MUL8_STEP(24, r4, r5) ZT_MUL8_STEP(32, r5, r6) ZT_MUL8_STEP(40, r6, r7)
        ZT_MUL8_STEP(48, r7, r0) ZT_ROW8_CLOSE(r0, r1)
        ZT_SQR8_ROW_OPEN(16, r2)
        ZT_MUL8_STEP(24, r5, r6) ZT_MUL8_STEP(32, r6, r7) ZT_MUL8_STEP(40, r7, r0) ZT_MUL8_STEP(48, r0, r1)
        ZT_ROW8_CLOSE(r1, r2)
        ZT_SQR8_ROW_OPEN(24, r3)
        ZT_MUL8_STEP(32, r7, r0) ZT_MUL8_STEP(40, r0, r1) ZT_MUL8_STEP(48, r1, r2) ZT_ROW8_CLOSE(r2, r3)
        ZT_SQR8_ROW_OPEN(32, r4)
        ZT_MUL8_STEP(40, r1, r2) ZT_MUL8_STEP(48, r2, r3) ZT_ROW8_CLOSE(r3, r4)
        ZT_SQR8_ROW_OPEN(40, r5)
        ZT_MUL8_STEP(48, r3, r4) ZT_ROW8_CLOSE(r4, r5)
        ZT_SQR8_ROW_OPEN(48, r6)
        ZT_ROW8_CLOSE(r5, r6)
        // t0 is empty and t7 still in r7; t15 starts empty in r7 once t7 is stored.
        "xor %%edx, %%edx\n\t"
        ZT_SQR8_SQUARE(0)
        "movq %[lo], 0(%[low])\n\t"
        ZT_SQR8_DOUBLE_MEMORY(8, hi)
        ZT_SQR8_SQUARE(8)
        ZT_SQR8_DOUBLE_MEMORY(16, lo) ZT_SQR8_DOUBLE_MEMORY(24, hi)
        ZT_SQR8_SQUARE(16)
        ZT_SQR8_DOUBLE_MEMORY(32, lo) ZT_SQR8_DOUBLE_MEMORY(40, hi)
        ZT_SQR8_SQUARE(24)
        ZT_SQR8_DOUBLE_MEMORY(48, lo) ZT_SQR8_DOUBLE(r7, hi)
        "movq %[r7], 56(%[low])\n\t"
        "mov $0, %k[r7]\n\t"
        ZT_SQR8_SQUARE(32) ZT_SQR8_DOUBLE(r0, lo) ZT_SQR8_DOUBLE(r1, hi)
        ZT_SQR8_SQUARE(40) ZT_SQR8_DOUBLE(r2, lo) ZT_SQR8_DOUBLE(r3, hi)
        ZT_SQR8_SQUARE(48) ZT_SQR8_DOUBLE(r4, lo) ZT_SQR8_DOUBLE(r5, hi)
        ZT_SQR8_SQUARE(56) ZT_SQR8_DOUBLE(r6, lo) ZT_SQR8_DOUBLE(r7, hi)
        : [r0] "=&r"(high[0]), [r1] "=&r"(high[1]), [r2] "=&r"(high[2]), [r3] "=&r"(high[3]),
          [r4] "=&r"(high[4]), [r5] "=&r"(high[5]), [r6] "=&r"(high[6]), [r7] "=&r"(high[7]), [lo] "=&r"(lo),
          [hi] "=&r"(hi)
        : [x] "r"(x), [low] "r"(low)
        : "rdx", "cc", "memory");
}

#undef ZT_SQR8_SQUARE
#undef ZT_SQR8_DOUBLE
#undef ZT_SQR8_DOUBLE_MEMORY
#undef ZT_SQR8_ROW_OPEN
#undef ZT_ROW8_CLOSE
#undef ZT_MUL8_STEP

// One word of v = low + c * high: the low half of c * r joins the word of low in the CF chain, the
// high half of the previous word's product in the OF chain. The halves alternate between lo and hi.
#define ZT_REDUCE8_STEP(offset, r, half, previous) \
    "mulx %[" #r "], %[" #r "], %[" #half          \
    "]\n\t"                                        \
    "adcx " #offset "(%[low]), %[" #r              \
    "]\n\t"                                        \
    "adox %[" #previous "], %[" #r "]\n\t"

// out = low + 2^512 * high mod 2^512 - c, fully reduced: v = low + c * high, a ninth word v8 <= c;
// then w = v0..v7 + (v8 + 1) * c carries out exactly when v >= p, and c is taken back unless it did,
// as in the 4-word build but one sum after the other, for want of registers.
ZT_ALWAYS_INLINE void Reduce8Bmi2(uint64_t *out, const uint64_t *low, uint64_t *high, uint64_t c) {
    uint64_t lo, hi;
    __asm__(
        "movq %[c], %%rdx\n\t"
        "xor %k[lo], %k[lo]\n\t"
        "mulx %[r0], %[r0], %[hi]\n\t"
        "adcx 0(%[low]), %[r0]\n\t"
        ZT_REDUCE8_STEP(8, r1, lo, hi)
        ZT_REDUCE8_STEP(16, r2, hi, lo)
        ZT_REDUCE8_STEP(24, r3, lo, hi)
        ZT_REDUCE8_STEP(32, r4, hi, lo)
        ZT_REDUCE8_STEP(40, r5, lo, hi)
        ZT_REDUCE8_STEP(48, r6, hi, lo)
        ZT_REDUCE8_STEP(56, r7, lo, hi)
        "mov $0, %k[hi]\n\t"
        "adox %[hi], %[lo]\n\t"
        "adcx %[hi], %[lo]\n\t"
        "inc %[lo]\n\t"
        "imul %%rdx, %[lo]\n\t"
        "add %[lo], %[r0]\n\t"
        "adc $0, %[r1]\n\t"
        "adc $0, %[r2]\n\t"
        "adc $0, %[r3]\n\t"
        "adc $0, %[r4]\n\t"
        "adc $0, %[r5]\n\t"
        "adc $0, %[r6]\n\t"
        "adc $0, %[r7]\n\t"
        "cmovc %[hi], %%rdx\n\t"
        "sub %%rdx, %[r0]\n\t"
        "sbb $0, %[r1]\n\t"
        "sbb $0, %[r2]\n\t"
        "sbb $0, %[r3]\n\t"
        "sbb $0, %[r4]\n\t"
        "sbb $0, %[r5]\n\t"
        "sbb $0, %[r6]\n\t"
        "sbb $0, %[r7]\n\t"
        : [r0] "+r"(high[0]), [r1] "+r"(high[1]), [r2] "+r"(high[2]), [r3] "+r"(high[3]), [r4] "+r"(high[4]),
          [r5] "+r"(high[5]), [r6] "+r"(high[6]), [r7] "+r"(high[7]), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [c] "rm"(c), [low] "r"(low)
        : "rdx", "cc", "memory");
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) out[j] = high[j];
}

#undef ZT_REDUCE8_STEP

ZT_BMI2_TARGET void Mul8Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *y, uint64_t c) {
    uint64_t low[8], high[8];
    Product8Bmi2(low, high, x, y);
    Reduce8Bmi2(out, low, high, c);
}
ZT_BMI2_TARGET void Sqr8Bmi2(uint64_t *out, const uint64_t *x, const uint64_t *, uint64_t c) {
    uint64_t low[8], high[8];
    Square8Bmi2(low, high, x);
    Reduce8Bmi2(out, low, high, c);
}

// Read from CPUID leaf 7 (EBX bit 8 BMI2, bit 19 ADX): not every compiler knows "adx" as a feature name of
// __builtin_cpu_supports.
bool Bmi2Available() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kBmi2 = 1u << 8, kAdx = 1u << 19;
    return (ebx & kBmi2) != 0 && (ebx & kAdx) != 0;
}
#endif

}  // namespace

bool IsP256(const uint64_t *p) { return std::equal(p, p + 4, kP256); }
bool IsP384(const uint64_t *p) { return std::equal(p, p + 6, kP384); }

const MinusCProducts &PortableMinusCProducts() {
    static const MinusCProducts products{Mul4, Sqr4, Mul8, Sqr8, MulP256, SqrP256, MulP384, SqrP384};
    return products;
}

const MinusCProducts *Bmi2MinusCProducts() {
#if defined(__x86_64__)
    static const MinusCProducts products{Mul4Bmi2,    Sqr4Bmi2,    Mul8Bmi2, Sqr8Bmi2,
                                         MulP256Bmi2, SqrP256Bmi2, MulP384,  SqrP384};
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
