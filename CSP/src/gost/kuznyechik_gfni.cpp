// Kuznyechik on GFNI and AVX-512: 16 blocks side by side, four to a register. GF2P8MULB multiplies in
// GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, the cipher in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1; the two
// fields are isomorphic through a linear map phi (x^i to g^i, g a root of the cipher's polynomial in the
// other field), so the rounds keep every block as phi(block): phi is one GF2P8AFFINEQB in and its inverse
// one out; XOR commutes with it, so each key share is mapped on its own; S becomes phi.pi.phi^-1, and the
// matrix entries of L become their images. S is two register permutes over halves of that substitution
// (128 bytes each), blended by the top bit of each byte. L (and L^-1) on a block is, for output byte r, the
// XOR over d of the matrix entry M[r][r + d] times input byte r + d (indices mod 16): each diagonal d is one
// byte rotation of the block (VPALIGNR) and one byte-wise product (GF2P8MULB). No memory look-up is indexed
// by the data, so these rounds are also constant-time. The round keys are applied as their two shares one
// after the other, as the table rounds do.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "kuznyechik_internal.h"
#include "wide_paths.h"

#define ZT_GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

namespace zt::gost {
namespace {

// Product in the instruction's field.
BYTE InstructionFieldProduct(BYTE a, BYTE b) {
    BYTE r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        a = static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    }
    return r;
}

// The matrix of a linear byte map in the GF2P8AFFINEQB layout: byte 7 - i selects the input bits of
// output bit i.
uint64_t AffineMatrix(const BYTE *map) {
    uint64_t matrix = 0;
    for (int i = 0; i < 8; ++i) {
        for (int s = 0; s < 8; ++s) {
            if ((map[1 << s] >> i) & 1) matrix |= 1ull << (8 * (7 - i) + s);
        }
    }
    return matrix;
}

struct FieldMap {
    BYTE to[256], from[256];  // phi and phi^-1
    uint64_t toMatrix, fromMatrix;
    BYTE pi[256], piInverse[256];  // phi.pi.phi^-1 and phi.pi^-1.phi^-1
};

FieldMap BuildFieldMap() {
    FieldMap f{};
    BYTE powers[8] = {1};
    for (int g = 2; g < 256; ++g) {
        BYTE p[9] = {1};
        for (int i = 1; i <= 8; ++i) p[i] = InstructionFieldProduct(p[i - 1], static_cast<BYTE>(g));
        if ((p[8] ^ p[7] ^ p[6] ^ p[1] ^ p[0]) != 0) continue;
        std::memcpy(powers, p, 8);
        break;
    }
    for (int x = 0; x < 256; ++x) {
        BYTE image = 0;
        for (int i = 0; i < 8; ++i) {
            if ((x >> i) & 1) image ^= powers[i];
        }
        f.to[x] = image;
        f.from[image] = static_cast<BYTE>(x);
    }
    f.toMatrix = AffineMatrix(f.to);
    f.fromMatrix = AffineMatrix(f.from);
    const BYTE *piInverse = KuznyechikPiInverse();
    for (int y = 0; y < 256; ++y) {
        f.pi[y] = f.to[kKuznyechikPi[f.from[y]]];
        f.piInverse[y] = f.to[piInverse[f.from[y]]];
    }
    return f;
}

const FieldMap &Field() {
    static const FieldMap field = BuildFieldMap();
    return field;
}

struct Substitution {
    __m512i part[4];
};

ZT_GFNI_TARGET Substitution LoadSubstitution(const BYTE *pi) {
    Substitution s;
    for (int i = 0; i < 4; ++i) s.part[i] = _mm512_loadu_si512(pi + 64 * i);
    return s;
}

ZT_GFNI_TARGET inline __m512i Substitute(__m512i x, const Substitution &s) {
    const __m512i low = _mm512_permutex2var_epi8(s.part[0], x, s.part[1]);
    const __m512i high = _mm512_permutex2var_epi8(s.part[2], x, s.part[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

// The unmasked broadcast and affine forms read an undefined register in this compiler's headers, which
// -Wuninitialized reports; the zeroing forms under an all-ones mask are the same instructions.
ZT_GFNI_TARGET inline __m512i Lanes(const BYTE *bytes16) {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes16)));
}

ZT_GFNI_TARGET inline __m512i Map(__m512i x, __m512i matrix) {
    return _mm512_maskz_gf2p8affine_epi64_epi8(~0ull, x, matrix, 0);
}

// Diagonal d of the matrix times the block rotated by d bytes (byte r then holds input byte r + d).
template <int d>
ZT_GFNI_TARGET inline __m512i Diagonal(__m512i x, const BYTE *diagonals) {
    return _mm512_gf2p8mul_epi8(_mm512_alignr_epi8(x, x, d), Lanes(diagonals + 16 * d));
}

template <int... d>
ZT_GFNI_TARGET inline __m512i Linear(__m512i x, const BYTE *diagonals, std::integer_sequence<int, d...>) {
    return (Diagonal<d>(x, diagonals) ^ ...);
}

ZT_GFNI_TARGET inline __m512i Linear(__m512i x, const BYTE *diagonals) {
    return Linear(x, diagonals, std::make_integer_sequence<int, 16>());
}

// Round key i from its shares, each mapped on its own, one after the other.
ZT_GFNI_TARGET inline void AddRoundKey(__m512i *x, const BYTE *keyShare, const BYTE *maskShare, int i, __m512i to) {
    const __m512i key = Map(Lanes(keyShare + 16 * i), to), mask = Map(Lanes(maskShare + 16 * i), to);
    for (int q = 0; q < 4; ++q) x[q] = _mm512_xor_si512(_mm512_xor_si512(x[q], key), mask);
}

// The images of the diagonals of the tables' matrix: entry `unit` of table j (the one whose substitution
// is 1) is column j of the matrix, byte r in row r.
void BuildDiagonals(const BlockCipher &c, BYTE unit) {
    const auto *tables = static_cast<const BYTE *>(c.tables);
    const BYTE *to = Field().to;
    for (int d = 0; d < 16; ++d) {
        for (int r = 0; r < 16; ++r) c.wideConstants[16 * d + r] = to[tables[4096 * ((r + d) & 15) + 16 * unit + r]];
    }
    c.wideReady = true;
}

// With `stream`, `in` holds the 16 counter blocks, encrypted and XORed into `out` (a gamma that never
// leaves the registers); otherwise the blocks are replaced in place (in == out).
template <bool encrypt, bool stream>
ZT_GFNI_TARGET void Blocks16(const BlockCipher &c, const BYTE *in, BYTE *out) {
    const FieldMap &field = Field();
    if (!c.wideReady) BuildDiagonals(c, encrypt ? KuznyechikPiInverse()[1] : kKuznyechikPi[1]);
    const auto *keyShare = static_cast<const BYTE *>(c.key);
    const auto *maskShare = static_cast<const BYTE *>(c.mask);
    const BYTE *diagonals = c.wideConstants;
    const Substitution pi = LoadSubstitution(field.pi), inverse = LoadSubstitution(field.piInverse);
    const __m512i to = _mm512_set1_epi64(static_cast<long long>(field.toMatrix));
    const __m512i from = _mm512_set1_epi64(static_cast<long long>(field.fromMatrix));
    __m512i x[4];
    for (int q = 0; q < 4; ++q) x[q] = Map(_mm512_loadu_si512(in + 64 * q), to);
    if (encrypt) {
        for (int round = 0; round < 9; ++round) {
            AddRoundKey(x, keyShare, maskShare, round, to);
            for (int q = 0; q < 4; ++q) x[q] = Linear(Substitute(x[q], pi), diagonals);
        }
    } else {
        // The decryption keys are L^-1 of the encryption ones: the block goes through pi first, then nine
        // rounds of L^-1(pi^-1) and key, then pi^-1 with the first key added last.
        for (int q = 0; q < 4; ++q) x[q] = Substitute(x[q], pi);
        for (int position = 0; position < 9; ++position) {
            for (int q = 0; q < 4; ++q) x[q] = Linear(Substitute(x[q], inverse), diagonals);
            AddRoundKey(x, keyShare, maskShare, position, to);
        }
        for (int q = 0; q < 4; ++q) x[q] = Substitute(x[q], inverse);
    }
    AddRoundKey(x, keyShare, maskShare, 9, to);
    for (int q = 0; q < 4; ++q) {
        x[q] = Map(x[q], from);
        if (stream) x[q] = _mm512_xor_si512(x[q], _mm512_loadu_si512(out + 64 * q));
        _mm512_storeu_si512(out + 64 * q, x[q]);
    }
}

// The 16 counter blocks from (high, low) when the low half does not wrap: the big-endian high half as it
// is beside the low half plus 0 to 15, byte-swapped, four blocks to a register.
ZT_GFNI_TARGET void CounterLanes(uint64_t highAsStored, uint64_t low, BYTE *counters) {
    const __m512i swap = _mm512_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 8, 9, 10, 11, 12, 13, 14,
                                         15, 0, 0, 0, 0, 0, 0, 0, 0, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0,
                                         0, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i high = _mm512_set1_epi64(static_cast<long long>(highAsStored));
    const __m512i base = _mm512_set1_epi64(static_cast<long long>(low));
    for (int q = 0; q < 4; ++q) {
        const __m512i steps = _mm512_set_epi64(4 * q + 3, 0, 4 * q + 2, 0, 4 * q + 1, 0, 4 * q, 0);
        const __m512i lows = _mm512_shuffle_epi8(_mm512_add_epi64(base, steps), swap);
        _mm512_storeu_si512(counters + 64 * q, _mm512_mask_blend_epi64(0xAA, high, lows));
    }
}

}  // namespace

bool KuznyechikVectorAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
    }();
    return available;
}

void KuznyechikEncryptVector(const BlockCipher &c, BYTE *blocks) { Blocks16<true, false>(c, blocks, blocks); }
void KuznyechikDecryptVector(const BlockCipher &c, BYTE *blocks) { Blocks16<false, false>(c, blocks, blocks); }
void KuznyechikGammaVector(const BlockCipher &c, const BYTE *counter, BYTE *data) {
    BYTE counters[16 * kKuznyechikVectorBlocks];
    uint64_t words[2];
    std::memcpy(words, counter, 16);
    const uint64_t low = __builtin_bswap64(words[1]);
    if (low > ~0ull - kKuznyechikVectorBlocks) {
        // The low half carries into the high one within these blocks: counted one by one.
        BYTE next[16];
        std::memcpy(next, counter, 16);
        CounterBlocks(next, 16, kKuznyechikVectorBlocks, counters);
    } else {
        CounterLanes(words[0], low, counters);
    }
    Blocks16<true, true>(c, counters, data);
}

bool ChosenPathsAvailable() {
    return Gost28147VectorAvailable() || Gost28147Avx2Available() || KuznyechikVectorAvailable();
}

}  // namespace zt::gost
