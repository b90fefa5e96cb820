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

// The unmasked broadcasts and lane shifts of this compiler read an undefined register that -Wuninitialized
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
// same instructions whatever the values.
template <int V>
ZT_IFMA_TARGET void Product(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *modulus, uint64_t k0,
                            int limbs) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i A[V], Au[V], M[V], Mu[V], R[V], H[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        A[v] = _mm512_loadu_si512(a + 8 * v);
        M[v] = _mm512_loadu_si512(modulus + 8 * v);
        Mu[v] = _mm512_loadu_si512(modulus + 8 * V + 8 * v);
        R[v] = zero;
        H[v] = zero;
    }
    Au[0] = Align<7>(A[0], zero);
#pragma GCC unroll 16
    for (int v = 1; v < V; ++v) Au[v] = Align<7>(A[v], A[v - 1]);
    const uint64_t a0 = a[0], a1 = a[1], m0 = modulus[0], m1 = modulus[1];
    uint64_t low = 0;  // the whole lowest lane
    for (int i = 0; i < limbs; ++i) {
        const uint64_t bi = b[i];
        const __m512i bv = Broadcast(bi);
        const uint64_t above = static_cast<uint64_t>(_mm512_add_epi64(R[0], H[0])[1]);
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            R[v] = _mm512_madd52lo_epu64(R[v], A[v], bv);
            H[v] = _mm512_madd52hi_epu64(H[v], Au[v], bv);
        }
        const u128 a0b = static_cast<u128>(a0) * bi;
        const uint64_t r0 = low + (static_cast<uint64_t>(a0b) & kMask52);
        const uint64_t q = (r0 * k0) & kMask52;
        const __m512i qv = Broadcast(q);
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            R[v] = _mm512_madd52lo_epu64(R[v], M[v], qv);
            H[v] = _mm512_madd52hi_epu64(H[v], Mu[v], qv);
        }
        // The lowest lane is now a multiple of 2^52; its carry joins the lane above, which moves down.
        const u128 m0q = static_cast<u128>(m0) * q;
        const uint64_t carry = (r0 + (static_cast<uint64_t>(m0q) & kMask52)) >> 52;
        low = above + ((a1 * bi) & kMask52) + static_cast<uint64_t>(a0b >> 52) + ((m1 * q) & kMask52) +
              static_cast<uint64_t>(m0q >> 52) + carry;
#pragma GCC unroll 16
        for (int v = 0; v + 1 < V; ++v) {
            R[v] = Align<1>(R[v + 1], R[v]);
            H[v] = Align<1>(H[v + 1], H[v]);
        }
        R[V - 1] = Align<1>(zero, R[V - 1]);
        H[V - 1] = Align<1>(zero, H[V - 1]);
    }
    alignas(64) uint64_t sum[8 * V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) _mm512_store_si512(sum + 8 * v, _mm512_add_epi64(R[v], H[v]));
    sum[0] = low;
    uint64_t carry = 0;
#pragma GCC unroll 16
    for (int j = 0; j < 8 * V; ++j) {
        const uint64_t lane = sum[j] + carry;
        out[j] = lane & kMask52;
        carry = lane >> 52;
    }
    zt::SecureWipe(sum, sizeof sum);  // the lanes held a secret's limbs
}

using ProductForm = void (*)(uint64_t *, const uint64_t *, const uint64_t *, const uint64_t *, uint64_t, int);

constexpr ProductForm kProducts[] = {Product<1>, Product<2>, Product<3>, Product<4>, Product<5>,
                                     Product<6>, Product<7>, Product<8>, Product<9>, Product<10>};

}  // namespace

// A vector at a time over every entry: the mask comes from arithmetic on the index, never from a branch.
ZT_IFMA_TARGET void IfmaSelect(uint64_t *out, const uint64_t *table, int entries, uint64_t index, IfmaShape shape) {
    for (int j = 0; j < shape.stride; j += 8) {
        __m512i acc = _mm512_setzero_si512();
        for (int k = 0; k < entries; ++k) {
            // All ones when k == index: (k ^ index) - 1 wraps to the top bit only from zero.
            const uint64_t keep = 0 - (((static_cast<uint64_t>(k) ^ index) - 1) >> 63);
            const __m512i entry = _mm512_loadu_si512(table + static_cast<size_t>(k) * shape.stride + j);
            acc = _mm512_or_si512(acc, _mm512_and_si512(entry, Broadcast(keep)));
        }
        _mm512_storeu_si512(out + j, acc);
    }
}

bool IfmaAvailable() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
    return available;
}

void IfmaProduct(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *modulus, uint64_t k0,
                 IfmaShape shape) {
    kProducts[shape.stride / 8 - 1](out, a, b, modulus, k0 & kMask52, shape.limbs);
}

#else

bool IfmaAvailable() { return false; }

void IfmaProduct(uint64_t *, const uint64_t *, const uint64_t *, const uint64_t *, uint64_t, IfmaShape) {}
void IfmaSelect(uint64_t *, const uint64_t *, int, uint64_t, IfmaShape) {}

#endif

}  // namespace zt::math
