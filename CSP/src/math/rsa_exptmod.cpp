// The LibTomMath side of the RSA glue: word-array conversions and the Montgomery exponentiation.
#include <provider/pool_secret.h>
#include <secmem/secmem.h>
#include <tommath.h>

#include <algorithm>
#include <cstring>

#include "math/division.h"
#include "math/montgomery.h"
#include "math/rsa.h"

namespace {

constexpr int kMpMemory = -2;
constexpr int kMpValue = -3;

mp_int *Int(void *a) { return static_cast<mp_int *>(a); }

// A pool-3 block of words, wiped when it goes back: the exponent and its powers are secret.
zt::SecretBytes WordBuffer(_KV_CALL_CTX_ *ctx, size_t words) {
    return zt::provider::PoolSecret(ctx, static_cast<DWORD>(8 * words), KV_POOL_DATA);
}

uint64_t *Words(zt::SecretBytes &buffer) { return reinterpret_cast<uint64_t *>(buffer.data()); }

int HighestBit(const uint64_t *x, int words) {
    for (int w = words - 1; w >= 0; --w)
        if (x[w] != 0) return 64 * w + 63 - __builtin_clzll(x[w]);
    return -1;
}

bool Bit(const uint64_t *x, int i) { return ((x[i / 64] >> (i % 64)) & 1u) != 0; }

// -m^-1 mod 2^64 by Newton steps from an inverse modulo 2^4.
uint64_t MontgomeryConstant(uint64_t low) {
    uint64_t m = low + ((2 * low + 4) & 8);
    for (int step = 0; step < 3; ++step) m *= 2 - low * m;
    return 0 - m * (2 - low * m);
}

}  // namespace

extern "C" {

int kv_exptmod_window(int i) {
    if (i > 4096) return 8;
    if (i > 2048) return 7;
    if (i > 640) return 6;
    if (i > 256) return 5;
    return 4;
}

int mp_unsigned_bin64_size(_KV_CALL_CTX_ *, void *a) { return (mp_count_bits(Int(a)) + 63) / 64; }

int mp_to_unsigned_bin64(_KV_CALL_CTX_ *ctx, void *a, uint64_t *words) {
    const int count = mp_unsigned_bin64_size(ctx, a);
    auto *bytes = reinterpret_cast<unsigned char *>(words);
    size_t written = 0;
    if (mp_to_ubin(Int(a), bytes, 8 * static_cast<size_t>(count), &written) != MP_OKAY) return kMpValue;
    // Big-endian from the library, little-endian words here (the host is little-endian).
    std::reverse(bytes, bytes + written);
    return MP_OKAY;
}

int mp_read_unsigned_bin64(_KV_CALL_CTX_ *ctx, void *a, const uint64_t *words, int count) {
    if (count <= 0) {
        mp_zero(Int(a));
        return MP_OKAY;
    }
    zt::SecretBytes temp = WordBuffer(ctx, count);
    if (!temp) return kMpMemory;
    std::memcpy(Words(temp), words, 8 * static_cast<size_t>(count));
    auto *bytes = reinterpret_cast<unsigned char *>(Words(temp));
    std::reverse(bytes, bytes + 8 * count);
    return mp_from_ubin(Int(a), bytes, 8 * static_cast<size_t>(count));
}

int kv_exptmod_fast(_KV_CALL_CTX_ *ctx, void *G, void *X, void *P, void *Y) {
    const int e = mp_unsigned_bin64_size(ctx, P);
    const int g = mp_unsigned_bin64_size(ctx, G);
    const int x = mp_unsigned_bin64_size(ctx, X);
    if (e == 0 || mp_iseven(Int(P)) || mp_isneg(Int(G)) || mp_isneg(Int(X))) return kMpValue;
    const int gLength = std::max(g, e);
    const int xLength = std::max(x, e);

    zt::SecretBytes numbers = WordBuffer(ctx, static_cast<size_t>(e) + gLength + xLength + e);
    if (!numbers) return kMpMemory;
    uint64_t *p = Words(numbers);
    uint64_t *base = p + e;
    uint64_t *exponent = base + gLength;
    uint64_t *acc = exponent + xLength;
    if (mp_to_unsigned_bin64(ctx, P, p) != MP_OKAY || mp_to_unsigned_bin64(ctx, G, base) != MP_OKAY ||
        mp_to_unsigned_bin64(ctx, X, exponent) != MP_OKAY)
        return kMpValue;

    int i = HighestBit(exponent, x);
    if (i < 0) return kMpValue;
    const int width = kv_exptmod_window(i);
    const int entries = 1 << width;
    zt::SecretBytes table = WordBuffer(ctx, static_cast<size_t>(entries) * e);
    if (!table) return kMpMemory;
    auto entry = [&](int k) { return Words(table) + static_cast<size_t>(k) * e; };

    if (!montgomery_calc_normalization64(ctx, acc, p, e)) return kMpValue;
    if (g > e) {
        // Entry 0 is never used by the window, so it holds G mod P on its way back into the base.
        if (!ndiv64(ctx, nullptr, entry(0), base, p, g - e + 1, g, e)) return kMpValue;
        std::memcpy(base, entry(0), 8 * static_cast<size_t>(e));
        std::memset(base + e, 0, 8 * static_cast<size_t>(g - e));
        std::memset(entry(0), 0, 8 * static_cast<size_t>(e));
    }
    const uint64_t mPrime = MontgomeryConstant(p[0]);
    if (!mmul64(ctx, entry(2), acc, acc, p, e)) return kMpValue;  // R^2 mod P
    if (!nmul_mont_reduce64(ctx, entry(1), entry(2), base, p, e, mPrime)) return kMpValue;
    if (!nsqr_mont_reduce64(ctx, entry(2), entry(1), p, e, mPrime)) return kMpValue;
    for (int k = 3; k < entries; k += 2)
        if (!nmul_mont_reduce64(ctx, entry(k), entry(k - 2), entry(2), p, e, mPrime)) return kMpValue;

    while (i >= 0) {
        if (!Bit(exponent, i)) {
            if (!nsqr_mont_reduce64(ctx, acc, acc, p, e, mPrime)) return kMpValue;
            --i;
            continue;
        }
        int k = std::max(0, i - width + 1);
        while (!Bit(exponent, k)) ++k;
        int window = 0;
        for (int bit = i; bit >= k; --bit) {
            if (!nsqr_mont_reduce64(ctx, acc, acc, p, e, mPrime)) return kMpValue;
            window = (window << 1) | (Bit(exponent, bit) ? 1 : 0);
        }
        if (!nmul_mont_reduce64(ctx, acc, acc, entry(window), p, e, mPrime)) return kMpValue;
        i = k - 1;
    }
    if (!montgomery_reduce_short64(ctx, acc, p, e, mPrime)) return kMpValue;
    return mp_read_unsigned_bin64(ctx, Y, acc, e);
}
}
