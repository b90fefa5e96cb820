// Long division of multi-precision integers, and remainders.
#include <algorithm>
#include <cstring>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "math/division.h"
#include "provider/arena.h"
#include "provider/pool_secret.h"
#include "words.h"

using zt::provider::ScratchBlock;

namespace {

template <class W>
struct Wide;
template <>
struct Wide<uint64_t> {
    using Type = zt::math::u128;
    using Signed = __int128;
    using Counter = int64_t;
    static uint64_t Divide(uint64_t *remainder, uint64_t hi, uint64_t lo, uint64_t d) {
        return uDIV_64(remainder, hi, lo, d);
    }
};
template <>
struct Wide<DWORD> {
    using Type = uint64_t;
    using Signed = int64_t;
    using Counter = int32_t;
    static DWORD Divide(DWORD *remainder, DWORD hi, DWORD lo, DWORD d) {
        return static_cast<DWORD>(DIV32_(remainder, hi, lo, d));
    }
};

template <class W>
constexpr int kBits = 8 * sizeof(W);

inline int LeadingZeros(uint64_t word) { return __builtin_clzll(word); }
inline int LeadingZeros(DWORD word) { return __builtin_clz(word); }

template <class W>
int TopIndex(const W *a, int count) {
    for (int i = count - 1; i >= 0; --i) {
        if (a[i] != 0) return i;
    }
    return -1;
}

template <class W>
int CompareTop(const W *a, const W *b, int count) {
    for (int i = count - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// out (count + 1 words) = in shifted left by shift bits, 0 <= shift < word bits.
template <class W>
void ShiftUp(W *out, const W *in, int count, int shift) {
    if (shift == 0) {
        std::memmove(out, in, sizeof(W) * count);
        out[count] = 0;
        return;
    }
    out[count] = in[count - 1] >> (kBits<W> - shift);
    for (int i = count - 1; i >= 1; --i) out[i] = in[i] << shift | in[i - 1] >> (kBits<W> - shift);
    out[0] = in[0] << shift;
}

// out (count words) = in (count words) shifted right by shift bits.
template <class W>
void ShiftDown(W *out, const W *in, int count, int shift) {
    if (shift == 0) {
        std::memmove(out, in, sizeof(W) * count);
        return;
    }
    for (int i = 0; i < count - 1; ++i) out[i] = in[i] >> shift | in[i + 1] << (kBits<W> - shift);
    out[count - 1] = in[count - 1] >> shift;
}

// Skips zero words down from index top; -1 when every word is zero.
template <class W>
int SkipZeroWords(const W *a, int top) {
    while (top >= 0 && a[top] == 0) --top;
    return top;
}

// a (count words) -= b; the borrow out of the top word.
template <class W>
W SubtractWords(W *a, const W *b, int count) {
    W borrow = 0;
    for (int i = 0; i < count; ++i) {
        const W x = a[i], y = b[i];
        const W t = x - y;
        const W out = (x < y) | (t < borrow);
        a[i] = t - borrow;
        borrow = out;
    }
    return borrow;
}

// a (count words) += b; the carry out of the top word.
template <class W>
W AddWords(W *a, const W *b, int count) {
    W carry = 0;
    for (int i = 0; i < count; ++i) {
        const W x = a[i] + carry;
        const W c1 = x < carry;
        a[i] = x + b[i];
        carry = c1 | (a[i] < x);
    }
    return carry;
}

// One top subtraction step of the running remainder R by the normalised divisor V (top index d), keeping
// dividend = R + V * sum(counters[k] * B^k). A window equal to V is cleared and the step goes on below it; a
// greater one loses V; a smaller one (same top word, lower words smaller) loses V all the same, after V was
// added one word lower as often as the borrow needs, each time counted -1 at that position.
template <class W>
void ReduseTop(W *R, const W *V, typename Wide<W>::Counter *counters, int *top, int d) {
    int t = SkipZeroWords(R, *top);
    while (t >= d) {
        const int position = t - d;
        const int order = CompareTop(R + position, V, d + 1);
        if (order == 0) {
            std::memset(R + position, 0, sizeof(W) * (d + 1));
            ++counters[position];
            t = SkipZeroWords(R, position - 1);
            continue;
        }
        if (order < 0) {
            if (t == d) break;
            W borrow = SubtractWords(R + position, V, d + 1);
            while (borrow != 0) {
                // The carry out of word t - 1 reaches word t; one out of word t pays the borrow.
                const W carry = AddWords(R + position - 1, V, d + 1);
                R[t] += carry;
                if (carry != 0 && R[t] == 0) borrow = 0;
                --counters[position - 1];
            }
        } else {
            SubtractWords(R + position, V, d + 1);
        }
        ++counters[position];
        t = SkipZeroWords(R, t);
        break;
    }
    *top = t;
}

// Adds the signed correction counters into the quotient digits, lowest first, with a signed carry.
template <class W>
void MergeCounters(W *digits, const typename Wide<W>::Counter *counters, int count) {
    using S = typename Wide<W>::Signed;
    S carry = 0;
    for (int k = 0; k < count; ++k) {
        const S sum = static_cast<S>(digits[k]) + counters[k] + carry;
        digits[k] = static_cast<W>(sum);
        carry = sum >> kBits<W>;
    }
}

// Divides the effective dividend (u, uWords) by a single word; the quotient has uWords words.
template <class W>
W DivideBySingleWord(W *quotient, const W *u, int uWords, W d) {
    W remainder = 0;
    for (int i = uWords - 1; i >= 0; --i) {
        W q = Wide<W>::Divide(&remainder, remainder, u[i], d);
        if (quotient != nullptr) quotient[i] = q;
    }
    return remainder;
}

// Schoolbook division with a normalised divisor (top bit set, at least two words): un holds m + n + 1
// words of the shifted dividend and keeps the shifted remainder in its low n words; q gets m + 1 digits.
// Each digit is estimated from the top two words and corrected by the next divisor word, so at most
// one add-back follows.
template <class W>
void DivideNormalised(W *un, const W *vn, W *q, int m, int n) {
    using DW = typename Wide<W>::Type;
    constexpr int B = kBits<W>;
    const W vTop = vn[n - 1], vNext = vn[n - 2];
    for (int j = m; j >= 0; --j) {
        W qhat, rhat;
        bool rhatOverflow = false;
        if (un[j + n] >= vTop) {
            qhat = static_cast<W>(~W(0));
            DW r = static_cast<DW>(un[j + n - 1]) + vTop;
            rhatOverflow = (r >> B) != 0;
            rhat = static_cast<W>(r);
        } else {
            qhat = Wide<W>::Divide(&rhat, un[j + n], un[j + n - 1], vTop);
        }
        while (!rhatOverflow && static_cast<DW>(qhat) * vNext > ((static_cast<DW>(rhat) << B) | un[j + n - 2])) {
            --qhat;
            DW r = static_cast<DW>(rhat) + vTop;
            rhatOverflow = (r >> B) != 0;
            rhat = static_cast<W>(r);
        }
        W carry = 0, borrow = 0;
        for (int i = 0; i < n; ++i) {
            DW product = static_cast<DW>(qhat) * vn[i] + carry;
            carry = static_cast<W>(product >> B);
            W low = static_cast<W>(product);
            W x = un[i + j];
            W t = x - low;
            W b1 = x < low;
            W t2 = t - borrow;
            W b2 = t < borrow;
            un[i + j] = t2;
            borrow = b1 + b2;
        }
        W x = un[j + n];
        W t = x - carry;
        bool negative = x < carry;
        W t2 = t - borrow;
        negative = negative || t < borrow;
        un[j + n] = t2;
        if (negative) {
            --qhat;
            W c = 0;
            for (int i = 0; i < n; ++i) {
                DW sum = static_cast<DW>(un[i + j]) + vn[i] + c;
                un[i + j] = static_cast<W>(sum);
                c = static_cast<W>(sum >> B);
            }
            un[j + n] += c;
        }
        q[j] = qhat;
    }
}

// Work area of the general division, carved from one block: the shifted dividend and running remainder,
// the shifted divisor, the quotient digits and the correction counters of the top steps.
template <class W>
struct DivisionWork {
    W *remainder;
    W *divisor;
    W *digits;
    typename Wide<W>::Counter *counters;
};

// The general case: both operands have their effective top words at uTop and vTop (vTop >= 1 for the
// schoolbook path; vTop == 0 uses the single-word path). Leaves the quotient digits (uTop - vTop + 1)
// in work.digits and the remainder (vTop + 1 words, unshifted) in work.remainder.
template <class W>
void DivideEffective(const DivisionWork<W> &work, const W *u, const W *v, int uTop, int vTop) {
    const int uWords = uTop + 1, vWords = vTop + 1;
    if (vTop == 0) {
        work.remainder[0] = DivideBySingleWord<W>(work.digits, u, uWords, v[0]);
        return;
    }
    const int shift = LeadingZeros(v[vTop]);
    ShiftUp(work.remainder, u, uWords, shift);
    W *vn = work.divisor;
    if (shift == 0) {
        std::memcpy(vn, v, sizeof(W) * vWords);
    } else {
        for (int i = vWords - 1; i >= 1; --i) vn[i] = v[i] << shift | v[i - 1] >> (kBits<W> - shift);
        vn[0] = v[0] << shift;
    }
    // Top steps: when the shift left the dividend's top word at or above the divisor's, V comes off the top
    // first, so that the schoolbook loop starts below the divisor; what came off is in the counters.
    const int digits = uWords - vWords + 1;
    std::memset(work.counters, 0, sizeof(*work.counters) * (digits + 1));
    if (work.remainder[uWords] == 0 && work.remainder[uTop] >= vn[vTop]) {
        int top = uTop;
        ReduseTop(work.remainder, vn, work.counters, &top, vTop);
        while (top > vTop && work.remainder[top] >= vn[vTop]) {
            const int before = top;
            ReduseTop(work.remainder, vn, work.counters, &top, vTop);
            if (top == before) break;
        }
    }
    DivideNormalised(work.remainder, vn, work.digits, uWords - vWords, vWords);
    MergeCounters(work.digits, work.counters, digits);
    ShiftDown(work.remainder, work.remainder, vWords, shift);
}

void ClearWords(void *buffer, size_t bytes) {
    if (buffer != nullptr && bytes > 0) std::memset(buffer, 0, bytes);
}

// The ndiv64 work area comes from the arena, else from the provider's allocator.
class Ndiv64WorkArea {
public:
    Ndiv64WorkArea(_KV_CALL_CTX_ *ctx, DWORD bytes) : fromArena_(ctx, bytes) {
        if (fromArena_) {
            data_ = fromArena_.as<uint64_t>();
        } else if (ctx->provider != nullptr) {
            // The running remainder may be derived from a secret; the heap gets the block back clean. It is
            // written before it is read, so the pool need not zero it.
            fromPool_ = zt::SecretBytes(rAllocMemory(ctx, bytes, KV_POOL_DATA | KV_POOL_NO_ZERO), bytes,
                                        zt::provider::ReleaseToPool, ctx, KV_POOL_DATA);
            data_ = reinterpret_cast<uint64_t *>(fromPool_.data());
        }
    }
    Ndiv64WorkArea(const Ndiv64WorkArea &) = delete;
    Ndiv64WorkArea &operator=(const Ndiv64WorkArea &) = delete;
    uint64_t *data() const { return data_; }

private:
    ScratchBlock fromArena_;
    zt::SecretBytes fromPool_;
    uint64_t *data_ = nullptr;
};

// Limits of the 32-bit division's fixed 1192-byte work area, in 32-bit words.
constexpr int kDiv32WorkBytes = 1192;
constexpr int kDiv32MaxDivisorWords = 32;
constexpr int kDiv32MaxDividendWords = 62;
constexpr int kDiv32MaxQuotientWords = 34;

}  // namespace

void zt::math::DivideByNormalised(uint64_t *un, const uint64_t *vn, uint64_t *q, int m, int n) {
    DivideNormalised(un, vn, q, m, n);
}

extern "C" {

uint64_t DIV32_(DWORD *remainder, DWORD hi, DWORD lo, DWORD d) {
    uint64_t value = static_cast<uint64_t>(hi) << 32 | lo;
    *remainder = static_cast<DWORD>(value % d);
    return value / d;
}

uint64_t adiv64_(uint64_t *remainder, uint64_t hi, uint64_t lo, uint64_t d) {
    using zt::math::u128;
    const uint64_t dHigh = d >> 32;
    // Each digit is estimated from the top half of d and then corrected; the corrections are counted
    // at once rather than one add-back at a time, so an unnormalised d costs no more than a normalised one.
    // Both true digits are below 2^32 because hi < d, so the estimates are capped there.
    uint64_t q1 = std::min<uint64_t>(hi / dHigh, 0xFFFFFFFFull);
    __int128 partial = static_cast<__int128>((static_cast<u128>(hi) << 32) | (lo >> 32)) -
                       static_cast<__int128>(static_cast<u128>(q1) * d);
    if (partial < 0) {
        const uint64_t addBacks = static_cast<uint64_t>((-partial + d - 1) / d);
        partial += static_cast<__int128>(addBacks) * d;
        q1 -= addBacks;
    }
    if (partial >= static_cast<__int128>(d)) {
        partial -= d;
        ++q1;
    }
    const u128 next = (static_cast<u128>(partial) << 32) | (lo & 0xFFFFFFFFull);
    uint64_t q2 = std::min<uint64_t>(static_cast<uint64_t>(partial) / dHigh, 0xFFFFFFFFull);
    __int128 rest = static_cast<__int128>(next) - static_cast<__int128>(static_cast<u128>(q2) * d);
    if (rest < 0) {
        const uint64_t addBacks = static_cast<uint64_t>((-rest + d - 1) / d);
        rest += static_cast<__int128>(addBacks) * d;
        q2 -= addBacks;
    }
    *remainder = static_cast<uint64_t>(rest);
    return (q1 << 32) + q2;
}

void ReduseCom64(uint64_t *remainder, const uint64_t *divisor, int64_t *counters, int *top, int divisorTop) {
    ReduseTop(remainder, divisor, counters, top, divisorTop);
}

void ReduseCom(DWORD *remainder, const DWORD *divisor, int32_t *counters, int *top, int divisorTop) {
    ReduseTop(remainder, divisor, counters, top, divisorTop);
}

uint64_t uDIV_64(uint64_t *remainder, uint64_t hi, uint64_t lo, uint64_t d) {
#if defined(__x86_64__)
    // The processor divides 128 by 64 bits in one instruction when the quotient fits a word (hi < d).
    if (hi < d) {
        uint64_t quotient, rest;
        __asm__("divq %4" : "=a"(quotient), "=d"(rest) : "a"(lo), "d"(hi), "rm"(d) : "cc");
        *remainder = rest;
        return quotient;
    }
#endif
    if (d >= (1ull << 32)) return adiv64_(remainder, hi, lo, d);
    const DWORD d32 = static_cast<DWORD>(d);
    const DWORD digits[4] = {static_cast<DWORD>(lo), static_cast<DWORD>(lo >> 32), static_cast<DWORD>(hi),
                             static_cast<DWORD>(hi >> 32)};
    DWORD rest = 0;
    uint64_t quotient[4];
    for (int i = 3; i >= 0; --i) quotient[i] = DIV32_(&rest, rest, digits[i], d32);
    *remainder = rest;
    return quotient[1] << 32 | quotient[0];
}

int ndiv64(_KV_CALL_CTX_ *ctx, uint64_t *quotient, uint64_t *remainder, const uint64_t *dividend,
           const uint64_t *divisor, int quotientCapacity, int dividendLength, int divisorLength) {
    const int N = dividendLength, D = divisorLength;
    Ndiv64WorkArea area(ctx, static_cast<DWORD>(8 * (3 * N + 2 * D + 6)));
    if (area.data() == nullptr) return 0;
    uint64_t *digitArea = area.data() + (N + 1) + (D + 1) + (D + 2);
    DivisionWork<uint64_t> work{area.data(), area.data() + (N + 1), digitArea,
                                reinterpret_cast<int64_t *>(digitArea + N)};
    std::memset(work.divisor, 0, 8 * (D + 1));
    std::memset(work.digits, 0, 8 * N);

    const int d = TopIndex(divisor, D);
    const int n = TopIndex(dividend, N);
    if (d < 0) return 0;
    if (n < 0) {
        ClearWords(remainder, 8 * D);
        ClearWords(quotient, 8 * quotientCapacity);
        return 1;
    }
    if (n < d || (n == d && CompareTop(dividend, divisor, d + 1) < 0)) {
        if (remainder != nullptr) {
            const int copied = std::min(N, D);
            if (remainder != dividend) std::memmove(remainder, dividend, 8 * copied);
            ClearWords(remainder + copied, 8 * (D - copied));
        }
        ClearWords(quotient, 8 * quotientCapacity);
        return 1;
    }
    if (quotient == nullptr && remainder == nullptr) return 1;
    if (quotient != nullptr && d == 0 && quotientCapacity < N) return 0;
    if (d == 0 && n == 0) {
        const uint64_t q = dividend[0] / divisor[0], r = dividend[0] % divisor[0];
        if (remainder != nullptr) {
            ClearWords(remainder, 8 * D);
            remainder[0] = r;
        }
        if (quotient != nullptr) {
            ClearWords(quotient, 8 * quotientCapacity);
            quotient[0] = q;
        }
        return 1;
    }

    DivideEffective(work, dividend, divisor, n, d);
    const int digits = n - d + 1;
    if (quotient != nullptr) {
        ClearWords(quotient, 8 * quotientCapacity);
        if (quotientCapacity < digits) return 0;
        std::memcpy(quotient, work.digits, 8 * digits);
    }
    if (remainder != nullptr) {
        ClearWords(remainder, 8 * D);
        std::memcpy(remainder, work.remainder, 8 * (d + 1));
    }
    return 1;
}

int nt_div32(_KV_CALL_CTX_ *ctx, DWORD *quotient, DWORD *remainder, const DWORD *dividend, const DWORD *divisor,
             int quotientCapacity, int dividendLength, int divisorLength) {
    const int N = dividendLength >> 1, D = divisorLength >> 1, capacity = quotientCapacity >> 1;
    if (N > kDiv32MaxDividendWords || D > kDiv32MaxDivisorWords) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    ScratchBlock block(ctx, kDiv32WorkBytes);
    if (!block) return 0;
    // Running remainder (64 words), divisor (34), product row (34), quotient digits (34), counters (66) and the
    // spare remainder (66) that keeps a copy of the dividend, so the remainder may be written over it.
    DWORD *area = block.as<DWORD>();
    DivisionWork<DWORD> work{area, area + 64, area + 64 + 34 + 34,
                             reinterpret_cast<int32_t *>(area + 64 + 34 + 34 + 34)};
    DWORD *dividendCopy = area + 64 + 34 + 34 + 34 + 66;
    std::memcpy(dividendCopy, dividend, 4 * N);
    const int d = TopIndex(divisor, D);
    const int n = TopIndex(dividendCopy, N);
    ClearWords(remainder, 4 * D);

    if (d < 0) return 0;
    if (n < 0) {
        ClearWords(quotient, 4 * capacity);
        return 1;
    }
    if (n < d || (n == d && CompareTop(dividendCopy, divisor, d + 1) < 0)) {
        if (remainder != nullptr) std::memcpy(remainder, dividendCopy, 4 * std::min(N, D));
        ClearWords(quotient, 4 * capacity);
        return 1;
    }
    const int digits = d == 0 ? N : n - d + 1;
    if (d > 0 && digits > kDiv32MaxQuotientWords) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (quotient != nullptr && capacity < (d == 0 ? n + 1 : digits)) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (d == 0) {
        DWORD r = DivideBySingleWord<DWORD>(quotient != nullptr ? quotient : nullptr, dividendCopy, n + 1, divisor[0]);
        if (quotient != nullptr) ClearWords(quotient + n + 1, 4 * (capacity - n - 1));
        if (remainder != nullptr) remainder[0] = r;
        return 1;
    }
    if (d == 1 && n == 1) {
        const uint64_t u = static_cast<uint64_t>(dividendCopy[1]) << 32 | dividendCopy[0];
        const uint64_t v = static_cast<uint64_t>(divisor[1]) << 32 | divisor[0];
        if (quotient != nullptr) {
            ClearWords(quotient, 4 * capacity);
            quotient[0] = static_cast<DWORD>(u / v);
        }
        if (remainder != nullptr) {
            remainder[0] = static_cast<DWORD>(u % v);
            remainder[1] = static_cast<DWORD>((u % v) >> 32);
        }
        return 1;
    }
    DivideEffective(work, dividendCopy, divisor, n, d);
    if (quotient != nullptr) {
        ClearWords(quotient, 4 * capacity);
        std::memcpy(quotient, work.digits, 4 * digits);
    }
    if (remainder != nullptr) std::memcpy(remainder, work.remainder, 4 * (d + 1));
    return 1;
}
}
