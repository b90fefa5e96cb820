// Montgomery products on 52-bit limbs with AVX-512 IFMA.
#include "montgomery_ifma.h"

#include <secmem/secmem.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zt::math {
namespace {

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
using u128 = unsigned __int128;

}  // namespace

IfmaShape IfmaShapeFor(int words) {
    const int limbs = (64 * words + 2 + 51) / 52;
    return {words, limbs, 8 * ((limbs + 1 + 7) / 8)};
}

// The limb and word positions follow from the shape alone, never from the values.
void IfmaToLimbs(uint64_t *out, const uint64_t *in, IfmaShape shape) {
    for (int j = 0; j < shape.stride; ++j) {
        const int bit = 52 * j, w = bit / 64, s = bit % 64;
        uint64_t limb = 0;
        if (w < shape.words) {
            limb = in[w] >> s;
            if (s > 12 && w + 1 < shape.words) limb |= in[w + 1] << (64 - s);
        }
        out[j] = limb & kMask52;
    }
}

void IfmaFromLimbs(uint64_t *out, const uint64_t *in, IfmaShape shape) {
    for (int w = 0; w < shape.words; ++w) out[w] = 0;
    for (int j = 0; j < shape.limbs; ++j) {
        const int bit = 52 * j, w = bit / 64, s = bit % 64;
        if (w >= shape.words) break;
        out[w] |= in[j] << s;
        if (s > 12 && w + 1 < shape.words) out[w + 1] |= in[j] >> (64 - s);
    }
}

void IfmaPrepareModulus(uint64_t *modulus, const uint64_t *p, IfmaShape shape) {
    IfmaToLimbs(modulus, p, shape);
    uint64_t *up = modulus + shape.stride;
    up[0] = 0;
    for (int j = 1; j < shape.stride; ++j) up[j] = modulus[j - 1];
}

#if defined(__x86_64__)
#define ZT_IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))

namespace {

// The unmasked broadcasts, lane moves and shifts of this compiler read an undefined register that -Wuninitialized
// reports; the zeroing forms under an all-ones mask are the same instructions.
ZT_IFMA_TARGET inline __m512i Broadcast(uint64_t x) { return _mm512_maskz_set1_epi64(0xff, static_cast<long long>(x)); }
template <int Lanes>
ZT_IFMA_TARGET inline __m512i Align(__m512i high, __m512i low) {
    return _mm512_maskz_alignr_epi64(0xff, high, low, Lanes);
}
ZT_IFMA_TARGET inline uint64_t Lowest(__m512i x) { return static_cast<uint64_t>(x[0]); }

// Operand scanning over the limbs of b. Each step adds a b[i] and q m, where q clears the lowest lane, and
// moves the lanes down by one. The low halves of the 104-bit products gather in R and the high halves in H
// (their lanes one up, from copies of a and m shifted by a lane). The lowest lane, from which the next q is
// formed, is followed apart in a scalar from the two lowest limbs of a and m, so that the chain from one q
// to the next runs through a few scalar products and never waits on the vectors. Lanes stay below 2^62 for
// every supported length (at most four terms below 2^52 per step and lane), so nothing carries between
// lanes until the closing normalisation. q comes from multiplication and masking, and every step runs the
// same instructions whatever the values. L independent products (L moduli of one shape) run their steps
// side by side: the chain from one q to the next is what bounds a single product, and a second product's
// vector work fills its waits.
template <int V, int L>
ZT_IFMA_TARGET void Product(const IfmaOperands *operands, int limbs) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i A[L][V], Au[L][V], M[L][V], Mu[L][V], R[L][V], H[L][V];
    uint64_t a0[L], a1[L], m0[L], m1[L], k0[L], low[L];  // low: the whole lowest lane
    const uint64_t *b[L];
#pragma GCC unroll 2
    for (int l = 0; l < L; ++l) {
        const IfmaOperands &o = operands[l];
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            A[l][v] = _mm512_loadu_si512(o.a + 8 * v);
            M[l][v] = _mm512_loadu_si512(o.modulus + 8 * v);
            Mu[l][v] = _mm512_loadu_si512(o.modulus + 8 * V + 8 * v);
            R[l][v] = zero;
            H[l][v] = zero;
        }
        Au[l][0] = Align<7>(A[l][0], zero);
#pragma GCC unroll 16
        for (int v = 1; v < V; ++v) Au[l][v] = Align<7>(A[l][v], A[l][v - 1]);
        a0[l] = o.a[0];
        a1[l] = o.a[1];
        m0[l] = o.modulus[0];
        m1[l] = o.modulus[1];
        k0[l] = o.k0 & kMask52;
        low[l] = 0;
        b[l] = o.b;
    }
    for (int i = 0; i < limbs; ++i) {
#pragma GCC unroll 2
        for (int l = 0; l < L; ++l) {
            const uint64_t bi = b[l][i];
            const __m512i bv = Broadcast(bi);
            const uint64_t above = static_cast<uint64_t>(_mm512_add_epi64(R[l][0], H[l][0])[1]);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                R[l][v] = _mm512_madd52lo_epu64(R[l][v], A[l][v], bv);
                H[l][v] = _mm512_madd52hi_epu64(H[l][v], Au[l][v], bv);
            }
            const u128 a0b = static_cast<u128>(a0[l]) * bi;
            const uint64_t r0 = low[l] + (static_cast<uint64_t>(a0b) & kMask52);
            const uint64_t q = (r0 * k0[l]) & kMask52;
            const __m512i qv = Broadcast(q);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                R[l][v] = _mm512_madd52lo_epu64(R[l][v], M[l][v], qv);
                H[l][v] = _mm512_madd52hi_epu64(H[l][v], Mu[l][v], qv);
            }
            // The lowest lane is now a multiple of 2^52: r0 plus the low half of m0 q, which is 0 where r0's
            // low 52 bits are and 2^52 less them otherwise. Its carry, read from r0 alone, joins the lane above.
            const u128 m0q = static_cast<u128>(m0[l]) * q;
            const uint64_t carry = (r0 >> 52) + (((r0 & kMask52) + kMask52) >> 52);
            low[l] = above + ((a1[l] * bi) & kMask52) + static_cast<uint64_t>(a0b >> 52) + ((m1[l] * q) & kMask52) +
                     static_cast<uint64_t>(m0q >> 52) + carry;
#pragma GCC unroll 16
            for (int v = 0; v + 1 < V; ++v) {
                R[l][v] = Align<1>(R[l][v + 1], R[l][v]);
                H[l][v] = Align<1>(H[l][v + 1], H[l][v]);
            }
            R[l][V - 1] = Align<1>(zero, R[l][V - 1]);
            H[l][V - 1] = Align<1>(zero, H[l][V - 1]);
        }
    }
    // Normalisation: each lane's carry moves a lane up, which leaves lanes below 2^52 + 2^10; what carries
    // on from there (a one from lanes at 2^52 or above, passed on through lanes at 2^52 - 1) follows from
    // an addition on the lane masks, with no branch.
    const __m512i mask = Broadcast(kMask52), one = Broadcast(1);
#pragma GCC unroll 2
    for (int l = 0; l < L; ++l) {
        __m512i S[V], C[V];
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            S[v] = _mm512_add_epi64(R[l][v], H[l][v]);
            if (v == 0) S[0] = _mm512_mask_mov_epi64(S[0], 1, Broadcast(low[l]));
            C[v] = _mm512_maskz_srli_epi64(0xff, S[v], 52);
            S[v] = _mm512_and_si512(S[v], mask);
        }
        u128 generate = 0, propagate = 0;
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            S[v] = _mm512_add_epi64(S[v], Align<7>(C[v], v == 0 ? zero : C[v - 1]));
            generate |= static_cast<u128>(_mm512_cmpgt_epu64_mask(S[v], mask)) << (8 * v);
            propagate |= static_cast<u128>(_mm512_cmpeq_epu64_mask(S[v], mask)) << (8 * v);
        }
        const u128 increment = ((generate << 1) + propagate) ^ propagate;
        uint64_t *out = operands[l].out;
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            const auto lanes = static_cast<__mmask8>(increment >> (8 * v));
            _mm512_storeu_si512(out + 8 * v, _mm512_and_si512(_mm512_mask_add_epi64(S[v], lanes, S[v], one), mask));
        }
    }
}

// Every entry is loaded whole (a masked load could skip the memory of the entries not wanted); the wanted
// one is kept by a blend under a lane mask that comes from a comparison of numbers, never from a branch.
template <int V>
ZT_IFMA_TARGET void Select(uint64_t *out, const uint64_t *table, int entries, uint64_t index) {
    __m512i acc[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) acc[v] = _mm512_setzero_si512();
    const __m512i wanted = Broadcast(index);
    __m512i k = _mm512_setzero_si512();
    const __m512i one = Broadcast(1);
    for (int e = 0; e < entries; ++e, table += 8 * V) {
        const __mmask8 keep = _mm512_cmpeq_epu64_mask(k, wanted);
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) acc[v] = _mm512_mask_mov_epi64(acc[v], keep, _mm512_loadu_si512(table + 8 * v));
        k = _mm512_add_epi64(k, one);
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) _mm512_storeu_si512(out + 8 * v, acc[v]);
}

using ProductForm = void (*)(const IfmaOperands *, int);

constexpr ProductForm kProducts[] = {Product<1, 1>, Product<2, 1>, Product<3, 1>, Product<4, 1>, Product<5, 1>,
                                     Product<6, 1>, Product<7, 1>, Product<8, 1>, Product<9, 1>, Product<10, 1>};
constexpr ProductForm kProductPairs[] = {Product<1, 2>, Product<2, 2>, Product<3, 2>, Product<4, 2>, Product<5, 2>,
                                         Product<6, 2>, Product<7, 2>, Product<8, 2>, Product<9, 2>, Product<10, 2>};
using SelectForm = void (*)(uint64_t *, const uint64_t *, int, uint64_t);
constexpr SelectForm kSelects[] = {Select<1>, Select<2>, Select<3>, Select<4>, Select<5>,
                                   Select<6>, Select<7>, Select<8>, Select<9>, Select<10>};

}  // namespace

bool IfmaAvailable() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
    return available;
}

void IfmaProduct(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *modulus, uint64_t k0,
                 IfmaShape shape) {
    const IfmaOperands operands{out, a, b, modulus, k0};
    kProducts[shape.stride / 8 - 1](&operands, shape.limbs);
}

void IfmaProductPair(const IfmaOperands operands[2], IfmaShape shape) {
    kProductPairs[shape.stride / 8 - 1](operands, shape.limbs);
}

void IfmaSelect(uint64_t *out, const uint64_t *table, int entries, uint64_t index, IfmaShape shape) {
    kSelects[shape.stride / 8 - 1](out, table, entries, index);
}

#else

bool IfmaAvailable() { return false; }

void IfmaProduct(uint64_t *, const uint64_t *, const uint64_t *, const uint64_t *, uint64_t, IfmaShape) {}
void IfmaProductPair(const IfmaOperands[2], IfmaShape) {}
void IfmaSelect(uint64_t *, const uint64_t *, int, uint64_t, IfmaShape) {}

#endif

}  // namespace zt::math
