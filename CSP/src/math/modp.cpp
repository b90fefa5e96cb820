// Products and squares modulo a prime, by the modulus's reduction mode.
#include <cstring>

#include "math/division.h"
#include "math/modp.h"
#include "provider/arena.h"
#include "modp_fixed.h"
#include "modp_minus_c.h"
#include "words.h"

using zt::math::AddN;
using zt::math::AtLeast;
using zt::math::SubN;
using zt::math::u128;
using zt::provider::ScratchBlock;

namespace {

constexpr uint64_t kTopBit = 1ull << 63;

// out (N + 1 words) = a (N words) x w.
template <int N>
inline void MulWordN(uint64_t *out, const uint64_t *a, uint64_t w) {
    uint64_t carry = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
        const u128 t = static_cast<u128>(a[i]) * w + carry;
        out[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
    out[N] = carry;
}

// out (na + nb words) = a x b, row by row.
template <int NA, int NB>
inline void Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) {
    uint64_t result[NA + NB] = {};
#pragma GCC unroll 16
    for (int i = 0; i < NB; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 16
        for (int j = 0; j < NA; ++j) {
            u128 t = static_cast<u128>(a[j]) * b[i] + result[i + j] + carry;
            result[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        result[i + NA] = carry;
    }
    std::memcpy(out, result, sizeof(result));
}

// out (2N words) = a^2: the cross products once, doubled, then the squares on the diagonal.
template <int N>
inline void Square(uint64_t *out, const uint64_t *a) {
    uint64_t t[2 * N] = {};
#pragma GCC unroll 16
    for (int i = 0; i < N - 1; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 16
        for (int j = i + 1; j < N; ++j) {
            const u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + carry;
            t[i + j] = static_cast<uint64_t>(s);
            carry = static_cast<uint64_t>(s >> 64);
        }
        t[i + N] = carry;
    }
#pragma GCC unroll 32
    for (int i = 2 * N - 1; i > 0; --i) t[i] = t[i] << 1 | t[i - 1] >> 63;
    t[0] <<= 1;
    uint64_t carry = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
        const u128 square = static_cast<u128>(a[i]) * a[i];
        u128 s = static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(square) + carry;
        t[2 * i] = static_cast<uint64_t>(s);
        s = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(square >> 64) + static_cast<uint64_t>(s >> 64);
        t[2 * i + 1] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    std::memcpy(out, t, sizeof(t));
}

// acc (H words) += w, the carry out of the top word returned.
template <int H>
inline uint64_t AddWord(uint64_t *acc, uint64_t w) {
    uint64_t addend[H] = {w};
    return AddN<H>(acc, acc, addend);
}

// Up to three subtractions of p after a carry; the last test decides.
template <int H>
int AddModPFixed(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    if (AddN<H>(out, a, b) == 0) {
        if (AtLeast<H>(out, p)) SubN<H>(out, out, p);
        return 1;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (SubN<H>(out, out, p) != 0) return 1;
    }
    return 0;
}

template <int H>
int SubModPFixed(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    if (SubN<H>(out, a, b) == 0) return 1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (AddN<H>(out, out, p) != 0) return 1;
    }
    return 0;
}

// After a carry out of the top word: the wrap is cancelled by the first subtraction of p that borrows.
template <int H>
void CancelCarry(uint64_t *value, const uint64_t *p) {
    if (SubN<H>(value, value, p) == 0) SubN<H>(value, value, p);
}

// Mode 1, p = 2^(n-1) + c: 2^n = -2c mod p.
template <int H>
void ReduceHalfPlusC(uint64_t *out, const uint64_t *t, const uint64_t *p) {
    const uint64_t twoC = 2 * p[0];
    uint64_t folded[H + 1];
    MulWordN<H>(folded, t + H, twoC);
    uint64_t value[H];
    const uint64_t top = folded[H] + SubN<H>(value, t, folded);
    if (AddWord<H>(value, top * twoC) != 0) CancelCarry<H>(value, p);
    if (AtLeast<H>(value, p)) SubN<H>(value, value, p);
    std::memcpy(out, value, 8 * H);
}

// x (length words, at most 2H + 1) mod p for p with its top bit set: one schoolbook division.
// x (H + 1 words, x[H] < p[H - 1]) mod p for p with its top bit set: one quotient digit estimated from the
// top words, which exceeds the true one by at most two, then p added back while the rest is negative.
template <int H>
void ReduceOneDigit(uint64_t *out, const uint64_t *x, const uint64_t *p) {
    uint64_t rest;
    const uint64_t qhat = uDIV_64(&rest, x[H], x[H - 1], p[H - 1]);
    uint64_t product[H + 1], value[H + 1], pWide[H + 1];
    MulWordN<H>(product, p, qhat);
    bool negative = SubN<H + 1>(value, x, product) != 0;
    std::memcpy(pWide, p, 8 * H);
    pWide[H] = 0;
    while (negative) negative = AddN<H + 1>(value, value, pWide) == 0;
    std::memcpy(out, value, 8 * H);
}

template <int H>
void ReduceByNormalised(uint64_t *out, const uint64_t *x, int length, const uint64_t *p) {
    if (length == H + 1 && x[H] < p[H - 1]) {
        ReduceOneDigit<H>(out, x, p);
        return;
    }
    if (length <= H) {
        uint64_t value[H] = {};
        std::memcpy(value, x, 8 * length);
        while (AtLeast<H>(value, p)) nsub0_64(value, p, H);
        std::memcpy(out, value, 8 * H);
        return;
    }
    uint64_t work[2 * H + 2] = {};
    uint64_t digits[H + 2];
    std::memcpy(work, x, 8 * length);
    zt::math::DivideByNormalised(work, p, digits, length - H, H);
    std::memcpy(out, work, 8 * H);
}

// The table-driven reduction: the high words folded through entries of the table, the carries
// collected in a correction index k whose entry is added back at the end.
template <int H>
int ReduceByTable(_KV_CALL_CTX_ *ctx, DWORD arenaBytes, uint64_t *out, uint64_t *x, const uint64_t *p,
                  const uint64_t *table, int length) {
    ScratchBlock block(ctx, arenaBytes);
    if (!block || (p[H - 1] & kTopBit) == 0) return 0;
    unsigned k = 0;
    int words = length;
    if (H == 4 && length == 8) {
        uint64_t high[2] = {x[6], x[7]};
        uint64_t product[6];
        Multiply<4, 2>(product, table + 4 * 4, high);
        x[6] = x[7] = 0;
        if (AddN<6>(x, x, product) != 0) k |= 4;
        uint64_t row[5];
        MulWordN<4>(row, table + 2 * 4, x[5]);
        x[5] = 0;
        if (AddN<5>(x, x, row) != 0) k |= 2;
        words = 5;
    }
    uint64_t value[H];
    ReduceByNormalised<H>(value, x, words, p);
    if (k != 0 && !AddModPFixed<H>(value, value, table + k * H, p)) return 0;
    std::memcpy(out, value, 8 * H);
    return 1;
}

template <int H>
int Reduce(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *t, const uint64_t *p, const uint64_t *table, DWORD mode) {
    switch (mode) {
    case MODP_MODE_HALF_PLUS_C:
        ReduceHalfPlusC<H>(out, t, p);
        return 1;
    case MODP_MODE_TABLE:
        if (H == 4) {
            uint64_t copy[2 * H];
            std::memcpy(copy, t, sizeof(copy));
            return nmod64_4m(ctx, out, copy, p, table, nullptr, 8);
        }
        [[fallthrough]];
    case MODP_MODE_DIVISION:
        return ndiv64(ctx, nullptr, out, t, p, 0, 2 * H, H);
    default:
        return 0;
    }
}

// Splits the squaring flag off a mode; false for a mode whose flag bits are only partly set.
bool SplitMode(DWORD mode, DWORD *plain, bool *square) {
    const DWORD flag = mode & MODP_SQUARE_FLAG;
    if (flag != 0 && flag != MODP_SQUARE_FLAG) return false;
    *square = flag == MODP_SQUARE_FLAG;
    *plain = mode & ~MODP_SQUARE_FLAG;
    return *plain == MODP_MODE_HALF_PLUS_C || *plain == MODP_MODE_FULL_MINUS_C || *plain == MODP_MODE_TABLE ||
           *plain == MODP_MODE_DIVISION;
}

template <int H>
int SetReduceTable(_KV_CALL_CTX_ *ctx, const uint64_t *p, uint64_t *table, const int *powers, int powerCount) {
    std::memset(table, 0, 8 * H * (1 << powerCount));
    for (int i = 0; i < powerCount; ++i) {
        uint64_t work[2 * H] = {};
        work[powers[i] / 64] = 1ull << (powers[i] % 64);
        uint64_t *entry = table + (1 << i) * H;
        if ((p[H - 1] & kTopBit) != 0) {
            ReduceByNormalised<H>(entry, work, 2 * H, p);
        } else if (!ndiv64(ctx, nullptr, entry, work, p, 0, 2 * H, H)) {
            return 0;
        }
    }
    // Each sum k = (k - its highest bit) + its highest bit, built from entries already made.
    for (int k = 3; k < (1 << powerCount); ++k) {
        const int high = 1 << (31 - __builtin_clz(static_cast<unsigned>(k)));
        if (high == k) continue;
        if (!AddModPFixed<H>(table + k * H, table + (k - high) * H, table + high * H, p)) return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

void cMULSET_256(uint64_t *out, const uint64_t *a, const uint64_t *b) { Multiply<4, 4>(out, a, b); }

void cQVSET_256(uint64_t *out, const uint64_t *a) { Square<4>(out, a); }

void cMULSET_1_4(uint64_t *out, uint64_t w, const uint64_t *a) { nintmult64(out, a, w, 4); }

void cMULADD_1_4(uint64_t *acc, const uint64_t *w, const uint64_t *a, uint64_t *carryOut) {
    uint64_t product[5];
    nintmult64(product, a, *w, 4);
    *carryOut = nadd0_64(acc, product, 5);
}

void cMULADD_2_4(uint64_t *acc, const uint64_t *w, const uint64_t *a, uint64_t *carryOut) {
    uint64_t product[6];
    Multiply<4, 2>(product, a, w);
    *carryOut = nadd0_64(acc, product, 6);
}

void uMULSET_512(_KV_CALL_CTX_ *, uint64_t *out, const uint64_t *a, const uint64_t *b) { Multiply<8, 8>(out, a, b); }

void uQVSET_512(_KV_CALL_CTX_ *, uint64_t *out, const uint64_t *a) { Square<8>(out, a); }

void uMULSET_1_8(uint64_t *out, uint64_t w, const uint64_t *a) { nintmult64(out, a, w, 8); }

void cADD_8(uint64_t *out, const uint64_t *a, const uint64_t *b, uint64_t *carryOut) {
    *carryOut = nadd_64(out, a, b, 8);
}

int AddModP(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    return zt::math::FieldAdd<4>(out, a, b, p) ? 1 : AddModPFixed<4>(out, a, b, p);
}

int SubModP(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    return zt::math::FieldSub<4>(out, a, b, p) ? 1 : SubModPFixed<4>(out, a, b, p);
}

int AddModP_8(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    if (zt::math::FieldAdd<8>(out, a, b, p)) return 1;
    if (!AddModPFixed<8>(out, a, b, p)) return 0;
    zt::math::SubtractPOnceIfAtLeast8(out, p);
    return 1;
}

int SubModP_8(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p) {
    if (zt::math::FieldSub<8>(out, a, b, p)) return 1;
    if (!SubModPFixed<8>(out, a, b, p)) return 0;
    zt::math::SubtractPOnceIfAtLeast8(out, p);
    return 1;
}

int MultModP_256Ex_OLD(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, const uint64_t *y, const uint64_t *p,
                       const uint64_t *reduceTab, const uint64_t *, DWORD mode) {
    DWORD plain;
    bool square;
    if (!SplitMode(mode, &plain, &square)) return 0;
    if (plain == MODP_MODE_FULL_MINUS_C) {
        const zt::math::MinusCProducts &products = zt::math::ChosenMinusCProducts();
        (square ? products.sqr4 : products.mul4)(out, x, y, 0 - p[0]);
        return 1;
    }
    uint64_t t[8];
    if (square) {
        cQVSET_256(t, x);
    } else {
        cMULSET_256(t, x, y);
    }
    return Reduce<4>(ctx, out, t, p, reduceTab, plain);
}

int MultModP_512Ex_OLD(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, const uint64_t *y, const uint64_t *p,
                       DWORD mode) {
    DWORD plain;
    bool square;
    if (!SplitMode(mode, &plain, &square)) return 0;
    if (plain == MODP_MODE_FULL_MINUS_C) {
        const zt::math::MinusCProducts &products = zt::math::ChosenMinusCProducts();
        (square ? products.sqr8 : products.mul8)(out, x, y, 0 - p[0]);
        return 1;
    }
    uint64_t t[16];
    if (square) {
        uQVSET_512(ctx, t, x);
    } else {
        uMULSET_512(ctx, t, x, y);
    }
    return Reduce<8>(ctx, out, t, p, nullptr, plain);
}

int MultModP_DW_(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, uint64_t w, const uint64_t *p,
                 const uint64_t *reduceTab, const uint64_t *twoP, DWORD pBytes) {
    ScratchBlock block(ctx, 80);
    if (!block) return 0;
    uint64_t *product = block.as<uint64_t>();
    const int h = pBytes == 64 ? 8 : 4;
    if (h == 8) {
        uMULSET_1_8(product, w, x);
    } else {
        cMULSET_1_4(product, w, x);
    }
    if ((p[h - 1] & kTopBit) != 0) {
        return h == 8 ? nmod64_8m(ctx, out, product, p, reduceTab, twoP, 9)
                      : nmod64_4m(ctx, out, product, p, reduceTab, twoP, 5);
    }
    return ndiv64(ctx, nullptr, out, product, p, 0, h + 1, h);
}

int SetReduceTabP_256LL(_KV_CALL_CTX_ *ctx, const uint64_t *p, uint64_t *table) {
    static const int powers[] = {256, 320, 384};
    return SetReduceTable<4>(ctx, p, table, powers, 3);
}

int SetReduceTabP_512LF(_KV_CALL_CTX_ *ctx, const uint64_t *p, uint64_t *table) {
    static const int powers[] = {512, 576, 640, 768};
    return SetReduceTable<8>(ctx, p, table, powers, 4);
}

int nmod64_4(uint64_t *out, const uint64_t *x, const uint64_t *p, const uint64_t *, int length) {
    if (length < 1 || length > 8 || (p[3] & kTopBit) == 0) return 0;
    ReduceByNormalised<4>(out, x, length, p);
    return 1;
}

int nmod64_8(uint64_t *out, const uint64_t *x, const uint64_t *p, const uint64_t *, int length) {
    if (length < 1 || length > 16 || (p[7] & kTopBit) == 0) return 0;
    ReduceByNormalised<8>(out, x, length, p);
    return 1;
}

int nmod64_4m(_KV_CALL_CTX_ *ctx, uint64_t *out, uint64_t *x, const uint64_t *p, const uint64_t *reduceTab,
              const uint64_t *, int length) {
    if (length != 5 && length != 8) return 0;
    return ReduceByTable<4>(ctx, 88, out, x, p, reduceTab, length);
}

int nmod64_8m(_KV_CALL_CTX_ *ctx, uint64_t *out, uint64_t *x, const uint64_t *p, const uint64_t *reduceTab,
              const uint64_t *twoP, int length) {
    if (twoP == nullptr || length != 9) return 0;
    return ReduceByTable<8>(ctx, 80, out, x, p, reduceTab, length);
}
}
