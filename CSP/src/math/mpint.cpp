// Multi-precision integer basics: comparison, addition, subtraction, shifts and word products.
#include <cstring>

#include <winapi/errors.h>

#include "provider/arena.h"
#include "words.h"

using zt::math::MulWords;
using zt::provider::ScratchBlock;

namespace {

template <class W>
int CompareFromTop(const W *a, const W *b, int64_t count) {
    for (int64_t i = count - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

template <class W>
int LastNonZero(const W *a, int count) {
    for (int i = count - 1; i >= 0; --i) {
        if (a[i] != 0) return i;
    }
    return -1;
}

template <class W>
W AddChain(W *out, const W *a, const W *b, uint64_t count) {
    W carry = 0;
    for (uint64_t i = 0; i < count; ++i) {
        W sum = a[i] + b[i];
        W c1 = sum < a[i];
        W total = sum + carry;
        W c2 = total < sum;
        out[i] = total;
        carry = c1 | c2;
    }
    return carry;
}

template <class W>
W SubChain(W *out, const W *a, const W *b, uint64_t count) {
    W borrow = 0;
    for (uint64_t i = 0; i < count; ++i) {
        W ai = a[i], bi = b[i];
        W diff = ai - bi - borrow;
        borrow = ai < bi ? 1 : (ai > bi ? 0 : borrow);
        out[i] = diff;
    }
    return borrow;
}

// Adds a two-word value at word index of t and carries upwards, never beyond word last.
void AddAt(uint64_t *t, uint64_t index, uint64_t low, uint64_t high, uint64_t last) {
    zt::math::u128 sum = static_cast<zt::math::u128>(t[index]) + low;
    t[index] = static_cast<uint64_t>(sum);
    zt::math::u128 carry = (sum >> 64) + high;
    for (uint64_t k = index + 1; carry != 0 && k <= last; ++k) {
        sum = static_cast<zt::math::u128>(t[k]) + static_cast<uint64_t>(carry);
        t[k] = static_cast<uint64_t>(sum);
        carry = (carry >> 64) + (sum >> 64);
    }
}

// The corrections of the modular addition and subtraction: up to three times p.
template <class W, class Step>
int Correct(W *out, const W *p, int count, Step step) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (step(out, p, count) != 0) return 1;
    }
    return 0;
}

}  // namespace

namespace zt::math {

bool MultiplyChecked(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b, int countA, int countB) {
    ScratchBlock row(ctx, static_cast<DWORD>(8 * (countA + 1)));
    if (!row) return false;
    uint64_t *r = row.as<uint64_t>();
    std::memset(out, 0, sizeof(uint64_t) * (countA + countB));
    for (int i = 0; i < countB; ++i) {
        nintmult64(r, a, b[i], static_cast<uint64_t>(countA));
        nadd0_64(out + i, r, static_cast<uint64_t>(countA + 1));
    }
    return true;
}

bool MultiplyChecked32(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, int lengthA, int lengthB) {
    const int wordsA = lengthA >> 1, wordsB = lengthB >> 1;
    if (wordsA > kNmulMaxWordsA) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return false;
    }
    ScratchBlock row(ctx, 256);
    if (!row) return false;
    DWORD *r = row.as<DWORD>();
    std::memset(out, 0, sizeof(DWORD) * (wordsA + wordsB));
    for (int i = 0; i < wordsB; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < wordsA; ++j) {
            uint64_t product = static_cast<uint64_t>(a[j]) * b[i] + carry;
            r[j] = static_cast<DWORD>(product);
            carry = product >> 32;
        }
        r[wordsA] = static_cast<DWORD>(carry);
        AddChain<DWORD>(out + i, out + i, r, static_cast<uint64_t>(wordsA + 1));
    }
    return true;
}

}  // namespace zt::math

extern "C" {

int uCMP(const uint64_t *a, const uint64_t *b, int64_t count) { return count <= 0 ? 0 : CompareFromTop(a, b, count); }

int ncmp(const DWORD *a, const DWORD *b, int length) { return CompareFromTop(a, b, length >> 1); }

int n_is_zero64(const uint64_t *a, int count) { return LastNonZero(a, count) < 0 ? 1 : 0; }

int n_is_zero(const DWORD *a, int length) { return LastNonZero(a, length >> 1) < 0 ? 1 : 0; }

int find_last_nonzero64(const uint64_t *a, int count) { return LastNonZero(a, count); }

int find_last_nonzero(const DWORD *a, int count) { return LastNonZero(a, count); }

int FindHiBit64(uint64_t word) { return word == 0 ? -1 : 63 - __builtin_clzll(word); }

void nintassign64(uint64_t *out, uint64_t value, int count) {
    if (count <= 0) return;
    out[0] = value;
    for (int i = 1; i < count; ++i) out[i] = 0;
}

void nintassign(DWORD *out, DWORD value, int length) {
    out[0] = value;
    if (length * 2 > 4) std::memset(out + 1, 0, static_cast<size_t>(length) * 2 - 4);
}

int incriment64(uint64_t *a, int count) {
    for (int i = 0; i < count; ++i) {
        if (++a[i] != 0) return 0;
    }
    return 1;
}

int decriment64(uint64_t *a, int count) {
    for (int i = 0; i < count; ++i) {
        if (a[i]-- != 0) return 0;
    }
    return 1;
}

uint64_t nadd_64(uint64_t *out, const uint64_t *a, const uint64_t *b, uint64_t count) {
    return AddChain(out, a, b, count);
}

uint64_t nadd0_64(uint64_t *a, const uint64_t *b, uint64_t count) { return AddChain(a, a, b, count); }

uint64_t nsub_64(uint64_t *out, const uint64_t *a, const uint64_t *b, uint64_t count) {
    return SubChain(out, a, b, count);
}

uint64_t nsub0_64(uint64_t *a, const uint64_t *b, uint64_t count) { return SubChain(a, a, b, count); }

DWORD nadd(DWORD *out, const DWORD *a, const DWORD *b, int length) {
    return AddChain<DWORD>(out, a, b, static_cast<uint64_t>(length >> 1));
}

DWORD nadd0(DWORD *a, const DWORD *b, int length) {
    return AddChain<DWORD>(a, a, b, static_cast<uint64_t>(length >> 1));
}

DWORD nsub(DWORD *out, const DWORD *a, const DWORD *b, int length) {
    return SubChain<DWORD>(out, a, b, static_cast<uint64_t>(length >> 1));
}

DWORD nsub0(DWORD *a, const DWORD *b, int length) {
    return SubChain<DWORD>(a, a, b, static_cast<uint64_t>(length >> 1));
}

void ShiftLeft(DWORD *out, const DWORD *in, int shift, int count) {
    if (shift <= 0) {
        if (out != in) std::memmove(out, in, sizeof(DWORD) * count);
        out[count] = 0;
        out[count + 1] = 0;
        return;
    }
    out[count] = in[count - 1] >> (32 - shift);
    for (int i = count - 1; i >= 1; --i) out[i] = in[i] << shift | in[i - 1] >> (32 - shift);
    out[0] = in[0] << shift;
    out[count + 1] = 0;
}

void nintmult64(uint64_t *out, const uint64_t *a, uint64_t w, uint64_t count) {
    uint64_t carry = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t high;
        uint64_t low = MulWords(a[i], w, &high);
        low += carry;
        high += low < carry;
        out[i] = low;
        carry = high;
    }
    out[count] = carry;
}

void nmul64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b, int countA, int countB) {
    zt::math::MultiplyChecked(ctx, out, a, b, countA, countB);
}

int nsqr64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, int count) {
    ScratchBlock block(ctx, static_cast<DWORD>(8 * (2 * count + 1)));
    if (!block) return 0;
    uint64_t *t = block.as<uint64_t>();
    std::memset(t, 0, 8 * (2 * count + 1));
    aSQR(t, a, static_cast<uint64_t>(count));
    std::memcpy(out, t, 8 * 2 * count);
    return 1;
}

void aSQR(uint64_t *t, const uint64_t *a, uint64_t count) {
    const uint64_t last = 2 * count;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t high;
        uint64_t low = MulWords(a[i], a[i], &high);
        AddAt(t, 2 * i, low, high, last);
        // Twice the cross products a[i] a[j], j > i, along the row with a carry of up to two words.
        zt::math::u128 carry = 0;
        for (uint64_t j = i + 1; j < count; ++j) {
            zt::math::u128 product = static_cast<zt::math::u128>(a[i]) * a[j];
            uint64_t doubledLow = static_cast<uint64_t>(product) << 1;
            zt::math::u128 doubledHigh = product >> 63;
            zt::math::u128 sum = static_cast<zt::math::u128>(t[i + j]) + doubledLow + static_cast<uint64_t>(carry);
            t[i + j] = static_cast<uint64_t>(sum);
            carry = (sum >> 64) + doubledHigh + (carry >> 64);
        }
        if (carry != 0) AddAt(t, i + count, static_cast<uint64_t>(carry), static_cast<uint64_t>(carry >> 64), last);
    }
}

void nmul(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, int lengthA, int lengthB) {
    zt::math::MultiplyChecked32(ctx, out, a, b, lengthA, lengthB);
}

int AddModP_32bit(DWORD *out, const DWORD *a, const DWORD *b, const DWORD *p, int count) {
    DWORD carry = AddChain<DWORD>(out, a, b, static_cast<uint64_t>(count));
    if (carry != 0) {
        // The carry is cancelled by the first subtraction of p that borrows.
        return Correct(out, p, count, [](DWORD *o, const DWORD *m, int c) {
            return SubChain<DWORD>(o, o, m, static_cast<uint64_t>(c));
        });
    }
    if (CompareFromTop(out, p, count) >= 0) SubChain<DWORD>(out, out, p, static_cast<uint64_t>(count));
    return 1;
}

int SubModP_32bit(DWORD *out, const DWORD *a, const DWORD *b, const DWORD *p, int count) {
    if (count == 0) return 1;
    if (SubChain<DWORD>(out, a, b, static_cast<uint64_t>(count)) == 0) return 1;
    return Correct(out, p, count,
                   [](DWORD *o, const DWORD *m, int c) { return AddChain<DWORD>(o, o, m, static_cast<uint64_t>(c)); });
}

int SubModP_64bit(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *p, int count) {
    if (count == 0) return 1;
    if (SubChain(out, a, b, static_cast<uint64_t>(count)) == 0) return 1;
    return Correct(out, p, count,
                   [](uint64_t *o, const uint64_t *m, int c) { return AddChain(o, o, m, static_cast<uint64_t>(c)); });
}

void BigAdd(const void *a, const void *b, void *out, DWORD length) {
    for (DWORD i = 0; i < length / 4; ++i) {
        DWORD x, y;
        std::memcpy(&x, static_cast<const BYTE *>(a) + 4 * i, 4);
        std::memcpy(&y, static_cast<const BYTE *>(b) + 4 * i, 4);
        DWORD z = x + y;
        std::memcpy(static_cast<BYTE *>(out) + 4 * i, &z, 4);
    }
}

void BigSub(const void *a, const void *b, void *out, DWORD length) {
    for (DWORD i = 0; i < length / 4; ++i) {
        DWORD x, y;
        std::memcpy(&x, static_cast<const BYTE *>(a) + 4 * i, 4);
        std::memcpy(&y, static_cast<const BYTE *>(b) + 4 * i, 4);
        DWORD z = x - y;
        std::memcpy(static_cast<BYTE *>(out) + 4 * i, &z, 4);
    }
}

void Excl_OR_Add(const void *a, const void *b, void *out, DWORD length) {
    const auto *x = static_cast<const BYTE *>(a);
    const auto *y = static_cast<const BYTE *>(b);
    auto *z = static_cast<BYTE *>(out);
    for (DWORD i = 0; i < length; ++i) z[i] = x[i] ^ y[i];
}
}
