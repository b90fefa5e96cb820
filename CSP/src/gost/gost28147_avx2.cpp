// GOST 28147-89 and Magma on AVX2, for processors without the byte permutes of AVX-512: 16 blocks side by
// side, two registers of eight lanes per half. Each of the eight 4-bit S-boxes is one 16-byte table in a
// register, applied with a byte shuffle (VPSHUFB) to the nibbles of its byte position; the index of every
// other byte position has its top bit set, which makes the shuffle give zero there. No memory look-up is
// indexed by the data, so these rounds are also constant-time. The round key is formed from its shares
// inside each sum, as the one-block rounds do.
#include <immintrin.h>

#include "gost/transforms.h"
#include "wide_paths.h"

#define ZT_AVX2_TARGET __attribute__((target("avx2")))

namespace zt::gost {
namespace {

struct SBoxRegisters {
    __m256i low[4];  // S-box 2k, for the low nibble of byte k
    __m256i high[4];  // S-box 2k + 1, shifted into the high nibble, for the high nibble of byte k
};

// From the S-box rows that follow the round-function tables (row r, entry v at byte 16 r + v).
ZT_AVX2_TARGET SBoxRegisters LoadSBoxes(const BYTE *rows) {
    SBoxRegisters s;
    for (int k = 0; k < 4; ++k) {
        s.low[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows + 32 * k)));
        const __m256i odd =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows + 32 * k + 16)));
        // Every entry is below 16, so a 16-bit shift moves each one up a nibble without crossing bytes.
        s.high[k] = _mm256_slli_epi16(odd, 4);
    }
    return s;
}

// f(x): for byte position k, the shuffle index keeps the nibble in byte k and sets the top bit elsewhere.
ZT_AVX2_TARGET inline __m256i RoundFunction(__m256i x, const SBoxRegisters &s) {
    const __m256i nibbles = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_and_si256(x, nibbles);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), nibbles);
    __m256i y = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) {
        const __m256i others = _mm256_set1_epi32(static_cast<int>(~(0xFFu << (8 * k)) & 0x80808080u));
        y = _mm256_or_si256(y, _mm256_shuffle_epi8(s.low[k], _mm256_or_si256(low, others)));
        y = _mm256_or_si256(y, _mm256_shuffle_epi8(s.high[k], _mm256_or_si256(high, others)));
    }
    return _mm256_or_si256(_mm256_slli_epi32(y, 11), _mm256_srli_epi32(y, 21));
}

ZT_AVX2_TARGET inline void Round(__m256i from0, __m256i from1, __m256i &to0, __m256i &to1, DWORD k, DWORD m,
                                 const SBoxRegisters &s) {
    const __m256i key = _mm256_set1_epi32(static_cast<int>(k)), mask = _mm256_set1_epi32(static_cast<int>(m));
    to0 = _mm256_xor_si256(to0, RoundFunction(_mm256_sub_epi32(_mm256_add_epi32(from0, key), mask), s));
    to1 = _mm256_xor_si256(to1, RoundFunction(_mm256_sub_epi32(_mm256_add_epi32(from1, key), mask), s));
}

// 16 blocks of 8 bytes: the first and second 32-bit words of each block deinterleaved into two halves of
// 16 lanes. GOST 28147-89 reads both words little-endian with N1 first, Magma big-endian with N1 second;
// both write the registers back exchanged against how they read them, but for the imitation's 16 rounds.
template <bool magma, const int *order, int rounds = 32>
ZT_AVX2_TARGET void Blocks16(const BlockCipher &c, BYTE *blocks) {
    static_assert(rounds == 32 || !magma);
    const auto *k = static_cast<const DWORD *>(c.key);
    const auto *m = static_cast<const DWORD *>(c.mask);
    const SBoxRegisters s = LoadSBoxes(static_cast<const BYTE *>(c.tables) + GOST_SBOX_TABLES_BYTES);
    const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10,
                                         11, 4, 5, 6, 7, 0, 1, 2, 3);
    // Within each 128-bit lane: the first words to the low half, the second words to the high half.
    const __m256i split = _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0);
    __m256i v[4];
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blocks + 32 * i));
        if (magma) v[i] = _mm256_shuffle_epi8(v[i], swap);
        v[i] = _mm256_permutevar8x32_epi32(v[i], split);  // blocks 4i..4i+3: first words, then second words
    }
    // Lane j of half 0 holds block j, of half 1 block 8 + j.
    const __m256i first0 = _mm256_permute2x128_si256(v[0], v[1], 0x20);
    const __m256i second0 = _mm256_permute2x128_si256(v[0], v[1], 0x31);
    const __m256i first1 = _mm256_permute2x128_si256(v[2], v[3], 0x20);
    const __m256i second1 = _mm256_permute2x128_si256(v[2], v[3], 0x31);
    __m256i a0 = magma ? second0 : first0, a1 = magma ? second1 : first1;
    __m256i b0 = magma ? first0 : second0, b1 = magma ? first1 : second1;
#pragma GCC unroll 16
    for (int r = 0; r < rounds; r += 2) {
        Round(a0, a1, b0, b1, k[order[r]], m[order[r]], s);
        Round(b0, b1, a0, a1, k[order[r + 1]], m[order[r + 1]], s);
    }
    constexpr bool firstIsN1 = magma || rounds != 32;
    const __m256i out0 = firstIsN1 ? a0 : b0, out1 = firstIsN1 ? a1 : b1;
    const __m256i in0 = firstIsN1 ? b0 : a0, in1 = firstIsN1 ? b1 : a1;
    const __m256i merge = _mm256_set_epi32(7, 3, 6, 2, 5, 1, 4, 0);
    v[0] = _mm256_permute2x128_si256(out0, in0, 0x20);
    v[1] = _mm256_permute2x128_si256(out0, in0, 0x31);
    v[2] = _mm256_permute2x128_si256(out1, in1, 0x20);
    v[3] = _mm256_permute2x128_si256(out1, in1, 0x31);
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permutevar8x32_epi32(v[i], merge);
        if (magma) v[i] = _mm256_shuffle_epi8(v[i], swap);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(blocks + 32 * i), v[i]);
    }
}

}  // namespace

bool Gost28147Avx2Available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

void Gost28147EncryptAvx2(const BlockCipher &c, BYTE *blocks) { Blocks16<false, kGost28147EncryptOrder>(c, blocks); }
void Gost28147DecryptAvx2(const BlockCipher &c, BYTE *blocks) { Blocks16<false, kGost28147DecryptOrder>(c, blocks); }
void Gost28147ImitAvx2(const BlockCipher &c, BYTE *blocks) { Blocks16<false, kGost28147EncryptOrder, 16>(c, blocks); }
void MagmaEncryptAvx2(const BlockCipher &c, BYTE *blocks) { Blocks16<true, kGost28147EncryptOrder>(c, blocks); }
void MagmaDecryptAvx2(const BlockCipher &c, BYTE *blocks) { Blocks16<true, kGost28147DecryptOrder>(c, blocks); }

}  // namespace zt::gost
