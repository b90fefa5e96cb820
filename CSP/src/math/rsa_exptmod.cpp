// The LibTomMath side of the RSA glue: word-array conversions and the Montgomery exponentiation.
#include <provider/pool_secret.h>
#include <secmem/secmem.h>
#include <tommath.h>

#include <algorithm>
#include <cstring>

#include "math/division.h"
#include "math/montgomery.h"
#include "math/rsa.h"
#include "montgomery_ct.h"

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

    // The modulus, base, exponent, accumulator, R^2 mod P, one selected power and the multiplication's
    // scratch, all wiped when they go back to the pool.
    zt::SecretBytes numbers = WordBuffer(ctx, static_cast<size_t>(e) + gLength + xLength + 5 * e + 2);
    if (!numbers) return kMpMemory;
    uint64_t *p = Words(numbers);
    uint64_t *base = p + e;
    uint64_t *exponent = base + gLength;
    uint64_t *acc = exponent + xLength;
    uint64_t *rr = acc + e;
    uint64_t *power = rr + e;
    uint64_t *scratch = power + e;
    if (mp_to_unsigned_bin64(ctx, P, p) != MP_OKAY || mp_to_unsigned_bin64(ctx, G, base) != MP_OKAY ||
        mp_to_unsigned_bin64(ctx, X, exponent) != MP_OKAY)
        return kMpValue;

    const int top = HighestBit(exponent, x);
    if (top < 0) return kMpValue;
    // One word of exponent is a public one (the provider's public exponents have 32 bits, a private
    // exponent has about as many bits as its modulus): square and multiply over its bits. Any longer
    // exponent is taken as secret and runs the fixed window below over every bit position of its words.
    const bool secret = x > 1;
    const int bits = 64 * xLength;
    const int width = secret ? kv_exptmod_window(bits) : 1;
    const int entries = 1 << width;
    zt::SecretBytes table = WordBuffer(ctx, static_cast<size_t>(entries) * e);
    if (!table) return kMpMemory;
    auto entry = [&](int k) { return Words(table) + static_cast<size_t>(k) * e; };

    if (!montgomery_calc_normalization64(ctx, acc, p, e)) return kMpValue;
    if (g > e) {
        // Entry 0 is filled last, so it holds G mod P on its way back into the base.
        if (!ndiv64(ctx, nullptr, entry(0), base, p, g - e + 1, g, e)) return kMpValue;
        std::memcpy(base, entry(0), 8 * static_cast<size_t>(e));
        std::memset(base + e, 0, 8 * static_cast<size_t>(g - e));
    }
    const zt::math::MontgomeryProduct multiply = zt::math::MontgomeryProductFor(e);
    const zt::math::MontgomeryProduct square = zt::math::MontgomerySquareFor(e);
    const uint64_t mPrime = MontgomeryConstant(p[0]);
    if (!mmul64(ctx, rr, acc, acc, p, e)) return kMpValue;  // R^2 mod P
    std::memcpy(entry(0), acc, 8 * static_cast<size_t>(e));     // 1 in Montgomery form
    multiply(entry(1), base, rr, p, mPrime, e, scratch);
    for (int k = 2; k < entries; ++k) multiply(entry(k), entry(k - 1), entry(1), p, mPrime, e, scratch);

    if (!secret) {
        std::memcpy(acc, entry(1), 8 * static_cast<size_t>(e));
        for (int i = top - 1; i >= 0; --i) {
            square(acc, acc, acc, p, mPrime, e, scratch);
            if (Bit(exponent, i)) multiply(acc, acc, entry(1), p, mPrime, e, scratch);
        }
    } else {
        // Windows from the top of the exponent's words, each read by position alone; every window squares
        // `width` times and multiplies by a power that zt::math::SelectPower reads from every entry.
        const int windows = (bits + width - 1) / width;
        for (int w = windows - 1; w >= 0; --w) {
            uint64_t value = 0;
            for (int b = width - 1; b >= 0; --b) {
                const int position = w * width + b;
                value = value << 1 | (position < bits ? (exponent[position / 64] >> (position % 64)) & 1u : 0u);
            }
            zt::math::SelectPower(power, Words(table), entries, e, value);
            if (w == windows - 1) {
                std::memcpy(acc, power, 8 * static_cast<size_t>(e));
                continue;
            }
            for (int b = 0; b < width; ++b) square(acc, acc, nullptr, p, mPrime, e, scratch);
            multiply(acc, acc, power, p, mPrime, e, scratch);
        }
    }
    // Out of Montgomery form: times 1.
    std::memset(power, 0, 8 * static_cast<size_t>(e));
    power[0] = 1;
    multiply(acc, acc, power, p, mPrime, e, scratch);
    return mp_read_unsigned_bin64(ctx, Y, acc, e);
}
}
