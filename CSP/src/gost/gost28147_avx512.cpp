// GOST 28147-89 and Magma on AVX-512: 32 blocks side by side, two registers of 16 lanes per half. The
// round function takes its eight 4-bit S-boxes as two 64-byte register permutes (VPERMB), one for the low
// and one for the high nibble of every byte, whose index selects the S-box of the byte's position; the
// rotation by 11 is one instruction. No memory look-up is indexed by the data, so these rounds are also
// constant-time. The round key is formed from its shares inside each sum, as the one-block rounds do.
#include <immintrin.h>

#include <cstring>

#include "gost/transforms.h"
#include "wide_paths.h"

#define ZT_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace zt::gost {
namespace {

struct SBoxRegisters {
    __m512i low;  // byte 16 k + v: S-box 2k of nibble v
    __m512i high;  // byte 16 k + v: S-box 2k + 1 of nibble v, shifted into the high nibble
};

// The S-box rows that follow the round-function tables (row r, entry v at byte 16 r + v): the even rows
// make the low-nibble register, the odd ones, shifted up a nibble, the high-nibble one.
ZT_AVX512_TARGET SBoxRegisters LoadSBoxes(const BYTE *rows) {
    const __m512i rows0to3 = _mm512_loadu_si512(rows), rows4to7 = _mm512_loadu_si512(rows + 64);
    const __m512i even = _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0);
    const __m512i odd = _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2);
    const __m512i high = _mm512_permutex2var_epi64(rows0to3, odd, rows4to7);
    // Every byte is below 16, so a 16-bit shift moves each one up a nibble without crossing into the next.
    return {_mm512_permutex2var_epi64(rows0to3, even, rows4to7), _mm512_maskz_slli_epi16(~0u, high, 4)};
}

// f(x): the byte at position k of each lane indexes its S-boxes at 16 k + nibble. The unmasked forms of
// the shift, permute and rotation read an undefined register in this compiler's headers, which
// -Wuninitialized reports; the zeroing forms under an all-ones mask are the same instructions.
ZT_AVX512_TARGET inline __m512i RoundFunction(__m512i x, const SBoxRegisters &s) {
    constexpr __mmask16 all = 0xFFFF;
    const __m512i nibbles = _mm512_set1_epi32(0x0F0F0F0F);
    const __m512i rows = _mm512_set1_epi32(0x30201000);
    const __m512i low = _mm512_ternarylogic_epi32(x, nibbles, rows, 0xEA);  // (x & nibbles) | rows
    const __m512i high = _mm512_ternarylogic_epi32(_mm512_maskz_srli_epi32(all, x, 4), nibbles, rows, 0xEA);
    const __m512i y = _mm512_or_si512(_mm512_maskz_permutexvar_epi8(~0ull, low, s.low),
                                      _mm512_maskz_permutexvar_epi8(~0ull, high, s.high));
    return _mm512_maskz_rol_epi32(all, y, 11);
}

// One round on both register pairs: to ^= f(from + K[i] - M[i]).
#define ZT_VECTOR_ROUND(from, to, i)                                                                               \
    {                                                                                                              \
        const __m512i key = _mm512_set1_epi32(static_cast<int>(k[i]));                                             \
        const __m512i mask = _mm512_set1_epi32(static_cast<int>(m[i]));                                            \
        to##0 = _mm512_xor_si512(to##0, RoundFunction(_mm512_sub_epi32(_mm512_add_epi32(from##0, key), mask), s)); \
        to##1 = _mm512_xor_si512(to##1, RoundFunction(_mm512_sub_epi32(_mm512_add_epi32(from##1, key), mask), s)); \
    }

// The rounds (32, or the imitation's 16) with the key indices of `order` on the halves N1 = (a0, a1) and
// N2 = (b0, b1) of 32 blocks.
template <const int *order, int rounds>
ZT_AVX512_TARGET inline void Rounds(const DWORD *k, const DWORD *m, const SBoxRegisters &s, __m512i &a0, __m512i &a1,
                                    __m512i &b0, __m512i &b1) {
#pragma GCC unroll 16
    for (int r = 0; r < rounds; r += 2) {
        ZT_VECTOR_ROUND(a, b, order[r])
        ZT_VECTOR_ROUND(b, a, order[r + 1])
    }
}

// 32 blocks of 8 bytes: each block's first and second 32-bit words are deinterleaved into two halves of
// 32 lanes. GOST 28147-89 reads both words little-endian with N1 first, Magma big-endian with N1 second.
// With `stream` (Magma only), `in` is a CTR counter block: the 32 blocks are the counters from it, encrypted
// and XORed into `out` (a gamma that never leaves the registers). Otherwise the blocks are replaced in
// place (in == out). With 16 rounds (the GOST 28147-89 imitation) the registers are written back as read.
template <bool magma, const int *order, bool stream, int rounds = 32>

ZT_AVX512_TARGET void Blocks32(const BlockCipher &c, const BYTE *in, BYTE *out) {
    const auto *k = static_cast<const DWORD *>(c.key);
    const auto *m = static_cast<const DWORD *>(c.mask);
    const SBoxRegisters s = LoadSBoxes(static_cast<const BYTE *>(c.tables) + GOST_SBOX_TABLES_BYTES);
    const __m512i swap =
        _mm512_set_epi8(60, 61, 62, 63, 56, 57, 58, 59, 52, 53, 54, 55, 48, 49, 50, 51, 44, 45, 46, 47, 40, 41, 42, 43,
                        36, 37, 38, 39, 32, 33, 34, 35, 28, 29, 30, 31, 24, 25, 26, 27, 20, 21, 22, 23, 16, 17, 18, 19,
                        12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    const __m512i lower = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i upper = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
    __m512i v[4];
    __m512i n10, n11, n20, n21;
    if (stream) {
        // Magma's counter blocks: N2 is the fixed first half, N1 counts up from the second.
        DWORD fixed, low;
        std::memcpy(&fixed, in, 4);
        std::memcpy(&low, in + 4, 4);
        const __m512i base = _mm512_set1_epi32(static_cast<int>(__builtin_bswap32(low)));
        n10 = _mm512_add_epi32(base, _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
        n11 = _mm512_add_epi32(base, _mm512_set_epi32(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16));
        n20 = n21 = _mm512_set1_epi32(static_cast<int>(__builtin_bswap32(fixed)));
    } else {
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm512_loadu_si512(in + 64 * i);
            if (magma) v[i] = _mm512_shuffle_epi8(v[i], swap);
        }
        const __m512i first0 = _mm512_permutex2var_epi32(v[0], even, v[1]);
        const __m512i first1 = _mm512_permutex2var_epi32(v[2], even, v[3]);
        const __m512i second0 = _mm512_permutex2var_epi32(v[0], odd, v[1]);
        const __m512i second1 = _mm512_permutex2var_epi32(v[2], odd, v[3]);
        n10 = magma ? second0 : first0, n11 = magma ? second1 : first1;
        n20 = magma ? first0 : second0, n21 = magma ? first1 : second1;
    }
    static_assert(rounds == 32 || !magma);
    Rounds<order, rounds>(k, m, s, n10, n11, n20, n21);
    // Both algorithms write the registers back exchanged against how they read them (the imitation does not).
    constexpr bool firstIsN1 = magma || rounds != 32;
    const __m512i out0 = firstIsN1 ? n10 : n20, out1 = firstIsN1 ? n11 : n21;
    const __m512i in0 = firstIsN1 ? n20 : n10, in1 = firstIsN1 ? n21 : n11;
    v[0] = _mm512_permutex2var_epi32(out0, lower, in0);
    v[1] = _mm512_permutex2var_epi32(out0, upper, in0);
    v[2] = _mm512_permutex2var_epi32(out1, lower, in1);
    v[3] = _mm512_permutex2var_epi32(out1, upper, in1);
    for (int i = 0; i < 4; ++i) {
        if (magma) v[i] = _mm512_shuffle_epi8(v[i], swap);
        if (stream) v[i] = _mm512_xor_si512(v[i], _mm512_loadu_si512(out + 64 * i));
        _mm512_storeu_si512(out + 64 * i, v[i]);
    }
}

}  // namespace

bool Gost28147VectorAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    }();
    return available;
}

void Gost28147EncryptVector(const BlockCipher &c, BYTE *blocks) {
    Blocks32<false, kGost28147EncryptOrder, false>(c, blocks, blocks);
}
void Gost28147DecryptVector(const BlockCipher &c, BYTE *blocks) {
    Blocks32<false, kGost28147DecryptOrder, false>(c, blocks, blocks);
}
void Gost28147ImitVector(const BlockCipher &c, BYTE *blocks) {
    Blocks32<false, kGost28147EncryptOrder, false, 16>(c, blocks, blocks);
}
void MagmaEncryptVector(const BlockCipher &c, BYTE *blocks) {
    Blocks32<true, kGost28147EncryptOrder, false>(c, blocks, blocks);
}
void MagmaDecryptVector(const BlockCipher &c, BYTE *blocks) {
    Blocks32<true, kGost28147DecryptOrder, false>(c, blocks, blocks);
}
void MagmaGammaVector(const BlockCipher &c, const BYTE *counter, BYTE *data) {
    Blocks32<true, kGost28147EncryptOrder, true>(c, counter, data);
}

}  // namespace zt::gost
