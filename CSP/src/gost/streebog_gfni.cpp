// The Streebog compression on GFNI and AVX-512. The 64-byte state lives in one register. S is two
// register permutes over halves of the substitution (128 bytes each), blended by the top bit of each
// byte. L on the eight words is, for output byte b, the XOR over input bytes j of an 8x8 bit matrix
// M(b, j) times byte j; with the words transposed (register lane b holding byte b of every word) each
// GF2P8AFFINEQB applies one matrix per lane, so eight of them cover all (b, j) pairs along the
// diagonals j = b + d. P is folded into the lane permutes that feed those diagonals, and one byte
// permute transposes the result back.
#include <immintrin.h>

#include "streebog_internal.h"

#define ZT_GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

namespace zt::gost {
namespace {

struct AffineConstants {
    // Diagonal d: lane b holds M(b, (b + d) mod 8) in the GF2P8AFFINEQB row order.
    uint64_t matrices[8][8];
    // Diagonal d: lane b takes input lane 7 - ((b + d) mod 8) (the word order of P).
    uint64_t lanes[8][8];
    BYTE transpose[64];
    BYTE pi[256];
};

// M(b, j) maps pre-L byte j to output byte b: input bit s stands for row 8j + 7 - s of the matrix A
// (the bytes of pi(x) feed A from the top bit), and output bit i is bit 8b + i of that row. In the
// affine instruction's matrix, byte 7 - i selects the input bits of output bit i.
AffineConstants BuildAffineConstants() {
    AffineConstants c{};
    for (int d = 0; d < 8; ++d) {
        for (int b = 0; b < 8; ++b) {
            const int j = (b + d) & 7;
            uint64_t matrix = 0;
            for (int i = 0; i < 8; ++i) {
                for (int s = 0; s < 8; ++s) {
                    if ((StreebogMatrixA[8 * j + 7 - s] >> (8 * b + i)) & 1) matrix |= 1ull << (8 * (7 - i) + s);
                }
            }
            c.matrices[d][b] = matrix;
            c.lanes[d][b] = 7 - j;
        }
    }
    for (int k = 0; k < 8; ++k) {
        for (int b = 0; b < 8; ++b) c.transpose[8 * k + b] = static_cast<BYTE>(8 * b + k);
    }
    for (int x = 0; x < 256; ++x) c.pi[x] = kStreebogPi[x];
    return c;
}

const AffineConstants &Constants() {
    static const AffineConstants constants = BuildAffineConstants();
    return constants;
}

struct Registers {
    __m512i pi[4];
    __m512i matrices[8];
    __m512i lanes[8];
    __m512i transpose;
};

ZT_GFNI_TARGET inline Registers Load(const AffineConstants &c) {
    Registers r;
    for (int i = 0; i < 4; ++i) r.pi[i] = _mm512_loadu_si512(c.pi + 64 * i);
    for (int d = 0; d < 8; ++d) {
        r.matrices[d] = _mm512_loadu_si512(c.matrices[d]);
        r.lanes[d] = _mm512_loadu_si512(c.lanes[d]);
    }
    r.transpose = _mm512_loadu_si512(c.transpose);
    return r;
}

ZT_GFNI_TARGET inline __m512i Lps(__m512i x, const Registers &r) {
    const __m512i low = _mm512_permutex2var_epi8(r.pi[0], x, r.pi[1]);
    const __m512i high = _mm512_permutex2var_epi8(r.pi[2], x, r.pi[3]);
    const __m512i s = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
    __m512i t = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_permutexvar_epi64(0xff, r.lanes[0], s), r.matrices[0], 0);
#pragma GCC unroll 7
    for (int d = 1; d < 8; ++d) {
        t = _mm512_xor_si512(
            t, _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_permutexvar_epi64(0xff, r.lanes[d], s), r.matrices[d], 0));
    }
    // The unmasked permutes of this compiler read an undefined register that -Wuninitialized reports;
    // the all-ones zeroing mask is the same instruction.
    return _mm512_maskz_permutexvar_epi8(~0ull, r.transpose, t);
}

}  // namespace

bool StreebogGfniAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
}

ZT_GFNI_TARGET void CompressGfni(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h, const uint64_t *) {
    const Registers r = Load(Constants());
    const __m512i message = _mm512_loadu_si512(m), chain = _mm512_loadu_si512(h);
    __m512i K = Lps(_mm512_xor_si512(chain, _mm512_loadu_si512(N)), r), state = message;
    for (int i = 0; i < 12; ++i) {
        const __m512i next = Lps(_mm512_xor_si512(K, state), r);
        K = Lps(_mm512_xor_si512(K, _mm512_loadu_si512(kStreebogRoundConstants[i])), r);
        state = next;
    }
    _mm512_storeu_si512(h, _mm512_ternarylogic_epi64(chain, message, _mm512_xor_si512(state, K), 0x96));
    _mm512_storeu_si512(work, K);
    _mm512_storeu_si512(work + 8, state);
}

}  // namespace zt::gost
