// Montgomery multiplication, reduction and normalisation.
#include <cstring>

#include <winapi/errors.h>

#include "math/division.h"
#include "math/montgomery.h"
#include "provider/arena.h"
#include "words.h"

using zt::math::MulWords;
using zt::provider::ScratchBlock;

namespace {

enum class MontgomeryInput { Multiply, Square, Reduce };

// The frame shared by the three Montgomery operations: fill 2n + 1 words, reduce, subtract m once if needed.
int MontgomeryFrame(_KV_CALL_CTX_ *ctx, MontgomeryInput input, uint64_t *out, const uint64_t *a, const uint64_t *b,
                    const uint64_t *m, int n, uint64_t mPrime) {
    ScratchBlock block(ctx, static_cast<DWORD>(8 * (2 * n + 1)));
    if (!block) return 0;
    uint64_t *t = block.as<uint64_t>();
    switch (input) {
    case MontgomeryInput::Multiply:
        t[2 * n] = 0;
        if (!zt::math::MultiplyChecked(ctx, t, a, b, n, n)) return 0;
        break;
    case MontgomeryInput::Square:
        std::memset(t, 0, 8 * (2 * n + 1));
        aSQR(t, a, static_cast<uint64_t>(n));
        break;
    case MontgomeryInput::Reduce:
        std::memcpy(t, a, 8 * n);
        std::memset(t + n, 0, 8 * (n + 1));
        break;
    }
    aMontReduce(t, m, n, mPrime);
    if (t[2 * n] != 0 || uCMP(t + n, m, n) > 0) t[2 * n] -= nsub0_64(t + n, m, static_cast<uint64_t>(n));
    std::memcpy(out, t + n, 8 * n);
    return 1;
}

}  // namespace

extern "C" {

int mmul64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m, int n) {
    ScratchBlock product(ctx, static_cast<DWORD>(16 * n));
    if (!product) return 0;
    uint64_t *t = product.as<uint64_t>();
    if (!zt::math::MultiplyChecked(ctx, t, a, b, n, n)) return 0;
    return ndiv64(ctx, nullptr, out, t, m, 0, 2 * n, n);
}

int mmul(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, const DWORD *m, int length) {
    if ((length & 1) != 0) return 0;
    ScratchBlock product(ctx, static_cast<DWORD>(4 * length));
    if (!product) return 0;
    DWORD *t = product.as<DWORD>();
    if (!zt::math::MultiplyChecked32(ctx, t, a, b, length, length)) return 0;
    return nt_div32(ctx, nullptr, out, t, m, 0, 2 * length, length);
}

int MultModP_DWC(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *w, const DWORD *m, int n) {
    if (n < 1 || n > MULTMODP_DWC_MAX_WORDS) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    ScratchBlock product(ctx, 72);
    if (!product) return 0;
    DWORD *t = product.as<DWORD>();
    if (!zt::math::MultiplyChecked32(ctx, t, a, w, 2 * n, 2)) return 0;
    return nt_div32(ctx, nullptr, out, t, m, 0, 2 * n + 2, 2 * n);
}

void aMontReduce(uint64_t *t, const uint64_t *m, int n, uint64_t mPrime) {
    const int last = 2 * n;
    for (int i = 0; i < n; ++i) {
        const uint64_t u = t[i] * mPrime;
        uint64_t carry = 0;
        for (int j = 0; j < n; ++j) {
            uint64_t high;
            uint64_t low = MulWords(u, m[j], &high);
            low += carry;
            high += low < carry;
            uint64_t sum = t[i + j] + low;
            high += sum < low;
            t[i + j] = sum;
            carry = high;
        }
        for (int k = i + n; carry != 0 && k <= last; ++k) {
            uint64_t sum = t[k] + carry;
            carry = sum < carry;
            t[k] = sum;
        }
    }
}

int nmul_mont_reduce64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                       int n, uint64_t mPrime) {
    return MontgomeryFrame(ctx, MontgomeryInput::Multiply, out, a, b, m, n, mPrime);
}

int nsqr_mont_reduce64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *m, int n,
                       uint64_t mPrime) {
    return MontgomeryFrame(ctx, MontgomeryInput::Square, out, a, nullptr, m, n, mPrime);
}

int montgomery_reduce_short64(_KV_CALL_CTX_ *ctx, uint64_t *a, const uint64_t *m, int n, uint64_t mPrime) {
    return MontgomeryFrame(ctx, MontgomeryInput::Reduce, a, a, nullptr, m, n, mPrime);
}

int montgomery_calc_normalization64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *m, int n) {
    ScratchBlock block(ctx, static_cast<DWORD>(8 * (n + 1)));
    if (!block) return 0;
    uint64_t *s = block.as<uint64_t>();
    std::memset(s, 0, 8 * (n + 1));
    const int topBit = FindHiBit64(m[n - 1]);
    int doublings;
    if (n < 2) {
        s[0] = 1;
        doublings = 64;
    } else {
        s[n - 1] = 1ull << topBit;
        doublings = 64 - topBit;
    }
    for (int step = 0; step < doublings; ++step) {
        for (int i = n; i >= 1; --i) s[i] = s[i] << 1 | s[i - 1] >> 63;
        s[0] <<= 1;
        if (s[n] != 0 || uCMP(s, m, n) > 0) s[n] -= nsub0_64(s, m, static_cast<uint64_t>(n));
    }
    std::memcpy(out, s, 8 * n);
    return 1;
}

int big_cpow64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, const uint64_t *e, const uint64_t *m,
               int exponentLength, int n) {
    if (n < 1 || n > BIG_CPOW64_MAX_WORDS) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    ScratchBlock block(ctx, 2176);
    if (!block) return 0;
    if (n_is_zero64(m, n)) return 0;
    // T[j] = x^(16 + j): the values of a five-bit window whose top bit is set.
    uint64_t *table = block.as<uint64_t>();
    auto entry = [&](int j) { return table + j * n; };
    nintassign64(out, 1, n);
    std::memcpy(entry(0), x, 8 * n);
    for (int i = 0; i < 4; ++i) {
        if (!mmul64(ctx, entry(0), entry(0), entry(0), m, n)) return 0;
    }
    for (int j = 1; j < 16; ++j) {
        if (!mmul64(ctx, entry(j), entry(j - 1), x, m, n)) return 0;
    }

    bool started = false, first = true;
    int window = 0, index = 0;
    for (int word = exponentLength - 1; word >= 0; --word) {
        for (int bit = 63; bit >= 0; --bit) {
            if (started && !mmul64(ctx, out, out, out, m, n)) return 0;
            const bool one = ((e[word] >> bit) & 1) != 0;
            if (window > 0) {
                ++window;
                if (one) index += 1 << (5 - window);
            } else if (one) {
                if (word == 0 && bit <= 3) {
                    if (!mmul64(ctx, out, out, x, m, n)) return 0;
                    started = true;
                } else {
                    window = 1;
                    index = 0;
                }
            }
            if (window == 5) {
                if (first) {
                    std::memcpy(out, entry(index), 8 * n);
                    started = true;
                } else if (!mmul64(ctx, out, out, entry(index), m, n)) {
                    return 0;
                }
                window = 0;
                first = false;
            }
        }
    }
    return 1;
}
}
