// The MGM field multiplications: a portable one on a table of sixteen multiples, and one on the
// processor's carry-less multiplication, chosen once at run time; GCM's GHASH on the same carry-less
// product (the field is the same, the bit order reversed).
#include "gf_multiply.h"

#include <secmem/secmem.h>

#include <immintrin.h>

#include <cstddef>

#include "gost/gr3413.h"

namespace zt::gost {
namespace {

inline uint64_t LoadBE64(const BYTE *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void StoreBE64(BYTE *p, uint64_t v) {
    v = __builtin_bswap64(v);
    __builtin_memcpy(p, &v, 8);
}

// The products of a short polynomial t and the reduction constants x^4 + x^3 + x + 1 and
// x^7 + x^2 + x + 1.
inline uint64_t Times1b(uint64_t t) { return t ^ (t << 1) ^ (t << 3) ^ (t << 4); }
inline uint64_t Times87(uint64_t t) { return t ^ (t << 1) ^ (t << 2) ^ (t << 7); }

// GF(2^64): one word, bit i the coefficient of x^i.
struct Field64 {
    static constexpr int kNibbles = 16;
    uint64_t w = 0;

    static Field64 Load(const BYTE *p) { return {LoadBE64(p)}; }
    void Store(BYTE *p) const { StoreBE64(p, w); }
    Field64 operator^(const Field64 &o) const { return {w ^ o.w}; }
    int Nibble(int i) const { return static_cast<int>((w >> (4 * i)) & 0xf); }
    // Times x^4: the four bits that leave the word come back as their multiple of x^4 + x^3 + x + 1.
    Field64 TimesX4() const { return {(w << 4) ^ Times1b(w >> 60)}; }
    Field64 TimesX() const { return {(w << 1) ^ Times1b(w >> 63)}; }
};

// GF(2^128): high and low words of the block read as a big-endian number.
struct Field128 {
    static constexpr int kNibbles = 32;
    uint64_t hi = 0, lo = 0;

    static Field128 Load(const BYTE *p) { return {LoadBE64(p), LoadBE64(p + 8)}; }
    void Store(BYTE *p) const {
        StoreBE64(p, hi);
        StoreBE64(p + 8, lo);
    }
    Field128 operator^(const Field128 &o) const { return {hi ^ o.hi, lo ^ o.lo}; }
    int Nibble(int i) const {
        const uint64_t word = i < 16 ? lo : hi;
        return static_cast<int>((word >> (4 * (i & 15))) & 0xf);
    }
    Field128 TimesX4() const { return {(hi << 4) | (lo >> 60), (lo << 4) ^ Times87(hi >> 60)}; }
    Field128 TimesX() const { return {(hi << 1) | (lo >> 63), (lo << 1) ^ Times87(hi >> 63)}; }
};

// Horner's rule over the nibbles of a, from the highest, on the multiples of b. The table is wiped:
// it is made of b.
template <typename Field>
void MultiplyByTable(const BYTE *a, const BYTE *b, BYTE *product) {
    Field multiples[16];
    multiples[0] = Field{};
    multiples[1] = Field::Load(b);
    for (int i = 2; i < 16; i += 2) {
        multiples[i] = multiples[i / 2].TimesX();
        multiples[i + 1] = multiples[i] ^ multiples[1];
    }
    const Field x = Field::Load(a);
    Field z{};
    for (int i = Field::kNibbles - 1; i >= 0; --i) z = z.TimesX4() ^ multiples[x.Nibble(i)];
    z.Store(product);
    zt::SecureWipe(multiples, sizeof multiples);
}

#define ZT_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// An unreduced sum of 256-bit carry-less products, kept as its low, middle and high words.
struct Wide128 {
    __m128i lo, mid, hi;
};

// w += x * y: four carry-less multiplications, whatever the operands.
ZT_CLMUL_TARGET inline void Accumulate(Wide128 &w, __m128i x, __m128i y) {
    w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(x, y, 0x00));
    w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(x, y, 0x11));
    w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(_mm_clmulepi64_si128(x, y, 0x01), _mm_clmulepi64_si128(x, y, 0x10)));
}

// The sum reduced modulo x^128 + x^7 + x^2 + x + 1, as a 128-bit number with bit i the coefficient of x^i:
// the top word folds into the middle two, then the third into the lower two. Nothing branches or indexes.
ZT_CLMUL_TARGET inline __m128i Reduce(const Wide128 &w) {
    const __m128i poly = _mm_cvtsi64_si128(0x87);
    __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
    __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
    const __m128i t = _mm_clmulepi64_si128(hi, poly, 0x01);
    hi = _mm_xor_si128(hi, _mm_srli_si128(t, 8));
    lo = _mm_xor_si128(lo, _mm_slli_si128(t, 8));
    return _mm_xor_si128(lo, _mm_clmulepi64_si128(hi, poly, 0x00));
}

ZT_CLMUL_TARGET inline __m128i Gf128Product(__m128i x, __m128i y) {
    Wide128 w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    Accumulate(w, x, y);
    return Reduce(w);
}

// A 128-bit number (bit i the coefficient of x^i, at most 127) reduced modulo x^64 + x^4 + x^3 + x + 1:
// the high word comes back as its multiple of x^4 + x^3 + x + 1, and the four bits of that which pass
// x^64 fold once more.
ZT_CLMUL_TARGET inline uint64_t Reduce64(__m128i p) {
    const __m128i poly = _mm_cvtsi64_si128(0x1b);
    const __m128i t = _mm_clmulepi64_si128(p, poly, 0x01);
    const __m128i u = _mm_clmulepi64_si128(t, poly, 0x01);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(_mm_xor_si128(p, t), u)));
}

ZT_CLMUL_TARGET inline __m128i LoadReversed128(const BYTE *p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

ZT_CLMUL_TARGET inline void StoreReversed128(BYTE *p, __m128i v) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_shuffle_epi8(v, reverse));
}

template <GfMultiply multiply, DWORD n>
void MultiplyAccumulateByTable(const BYTE *a, const BYTE *b, size_t count, BYTE *sum) {
    BYTE product[16];
    for (size_t i = 0; i < count; ++i) {
        multiply(a + n * i, b + n * i, product);
        for (DWORD j = 0; j < n; ++j) sum[j] ^= product[j];
    }
    zt::SecureWipe(product, sizeof product);
}

// GCM numbers the bits of a block from the most significant bit of its first byte: loaded as a
// little-endian number, each byte holds its eight coefficients in reversed order, so reversing the bits
// of every byte (two nibble look-ups in a register, not in memory) gives the number above.
ZT_CLMUL_TARGET inline __m128i ReverseBitsOfBytes(__m128i v) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i low = _mm_set_epi8(15, 7, 11, 3, 13, 5, 9, 1, 14, 6, 10, 2, 12, 4, 8, 0);
    const __m128i high = _mm_slli_epi16(low, 4);
    return _mm_or_si128(_mm_shuffle_epi8(high, _mm_and_si128(v, nibble)),
                        _mm_shuffle_epi8(low, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
}

// x = x * h in GCM's bit order, one bit of h at a time: the same steps whatever the bits.
void GhashMultiplyPortable(BYTE x[16], const BYTE h[16]) {
    uint64_t vh = LoadBE64(h), vl = LoadBE64(h + 8), zh = 0, zl = 0;
    for (unsigned i = 0; i < 128; ++i) {
        const uint64_t take = 0 - static_cast<uint64_t>((x[i / 8] >> (7 - i % 8)) & 1);
        zh ^= vh & take;
        zl ^= vl & take;
        const uint64_t reduce = 0 - (vl & 1);
        vl = vl >> 1 | vh << 63;
        vh = vh >> 1 ^ (0xE100000000000000ull & reduce);
    }
    StoreBE64(x, zh);
    StoreBE64(x + 8, zl);
}

GfMultiply Choose(GfMultiply carryless, GfMultiply table) { return CarrylessMultiplyAvailable() ? carryless : table; }

}  // namespace

ZT_CLMUL_TARGET void MultiplyGf128Carryless(const BYTE *a, const BYTE *b, BYTE *product) {
    StoreReversed128(product, Gf128Product(LoadReversed128(a), LoadReversed128(b)));
}

ZT_CLMUL_TARGET void MultiplyAccumulateGf128Carryless(const BYTE *a, const BYTE *b, size_t count, BYTE *sum) {
    Wide128 w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (size_t i = 0; i < count; ++i) Accumulate(w, LoadReversed128(a + 16 * i), LoadReversed128(b + 16 * i));
    StoreReversed128(sum, _mm_xor_si128(LoadReversed128(sum), Reduce(w)));
}

ZT_CLMUL_TARGET void MultiplyAccumulateGf64Carryless(const BYTE *a, const BYTE *b, size_t count, BYTE *sum) {
    __m128i p = _mm_setzero_si128();
    for (size_t i = 0; i < count; ++i) {
        const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(LoadBE64(a + 8 * i)));
        const __m128i y = _mm_cvtsi64_si128(static_cast<long long>(LoadBE64(b + 8 * i)));
        p = _mm_xor_si128(p, _mm_clmulepi64_si128(x, y, 0x00));
    }
    StoreBE64(sum, LoadBE64(sum) ^ Reduce64(p));
}

GfMultiplyAccumulate ChosenMultiplyAccumulate(DWORD n) {
    if (n == 8)
        return CarrylessMultiplyAvailable() ? MultiplyAccumulateGf64Carryless
                                            : MultiplyAccumulateByTable<MultiplyGf64Table, 8>;
    return CarrylessMultiplyAvailable() ? MultiplyAccumulateGf128Carryless
                                        : MultiplyAccumulateByTable<MultiplyGf128Table, 16>;
}

void GhashBlocksPortable(BYTE x[16], const BYTE h[16], const BYTE *blocks, size_t count) {
    for (size_t b = 0; b < count; ++b) {
        for (int i = 0; i < 16; ++i) x[i] ^= blocks[16 * b + i];
        GhashMultiplyPortable(x, h);
    }
}

// The accumulator and the hash key stay in registers in the bit order of the field routine across the
// blocks; only the data blocks are turned on their way in.
ZT_CLMUL_TARGET void GhashBlocksCarryless(BYTE x[16], const BYTE h[16], const BYTE *blocks, size_t count) {
    const __m128i key = ReverseBitsOfBytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)));
    __m128i acc = ReverseBitsOfBytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x)));
    auto block = [blocks](size_t b) ZT_CLMUL_TARGET {
        return ReverseBitsOfBytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * b)));
    };
    size_t b = 0;
    if (count >= 8) {
        // Four blocks a step: ((x + b0) h^4 + b1 h^3 + b2 h^2 + b3 h), the four products summed unreduced
        // and reduced once, so the chain from one step to the next holds one product and one reduction.
        const __m128i h2 = Gf128Product(key, key), h3 = Gf128Product(h2, key), h4 = Gf128Product(h2, h2);
        for (; count - b >= 4; b += 4) {
            Wide128 w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
            Accumulate(w, _mm_xor_si128(acc, block(b)), h4);
            Accumulate(w, block(b + 1), h3);
            Accumulate(w, block(b + 2), h2);
            Accumulate(w, block(b + 3), key);
            acc = Reduce(w);
        }
    }
    for (; b < count; ++b) acc = Gf128Product(_mm_xor_si128(acc, block(b)), key);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(x), ReverseBitsOfBytes(acc));
}

GhashBlocks ChosenGhashBlocks() {
    return CarrylessMultiplyAvailable() ? GhashBlocksCarryless : GhashBlocksPortable;
}

void MultiplyGf64Table(const BYTE *a, const BYTE *b, BYTE *product) { MultiplyByTable<Field64>(a, b, product); }
void MultiplyGf128Table(const BYTE *a, const BYTE *b, BYTE *product) { MultiplyByTable<Field128>(a, b, product); }

bool CarrylessMultiplyAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

ZT_CLMUL_TARGET void MultiplyGf64Carryless(const BYTE *a, const BYTE *b, BYTE *product) {
    const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(LoadBE64(a)));
    const __m128i y = _mm_cvtsi64_si128(static_cast<long long>(LoadBE64(b)));
    StoreBE64(product, Reduce64(_mm_clmulepi64_si128(x, y, 0x00)));
}


}  // namespace zt::gost

using namespace zt::gost;

extern "C" {

void mult_GF_2_64(const BYTE *a, const BYTE *b, BYTE *product) {
    static const GfMultiply multiply = Choose(MultiplyGf64Carryless, MultiplyGf64Table);
    multiply(a, b, product);
}

void mult_GF_2_128(const BYTE *a, const BYTE *b, BYTE *product) {
    static const GfMultiply multiply = Choose(MultiplyGf128Carryless, MultiplyGf128Table);
    multiply(a, b, product);
}

}  // extern "C"
