// The LibTomMath side of the RSA glue: word-array conversions and the Montgomery exponentiation.
#include <provider/pool_secret.h>
#include <secmem/secmem.h>
#include <tommath.h>

#include <algorithm>
#include <cstring>

#include "math/division.h"
#include "math/montgomery.h"
#include "math/rsa.h"
#include "inversion_ct.h"
#include "montgomery_modulus.h"

namespace {

constexpr int kMpMemory = -2;
constexpr int kMpValue = -3;

mp_int *Int(void *a) { return static_cast<mp_int *>(a); }

using zt::math::Exponent;
using zt::math::Words;

int HighestBit(const uint64_t *x, int words) {
    for (int w = words - 1; w >= 0; --w)
        if (x[w] != 0) return 64 * w + 63 - __builtin_clzll(x[w]);
    return -1;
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

// Straight between LibTomMath's digits and the words, position by position: the library's own byte
// conversions shift the whole number once per byte.
int mp_to_unsigned_bin64(_KV_CALL_CTX_ *ctx, void *a, uint64_t *words) {
    const int count = mp_unsigned_bin64_size(ctx, a);
    const mp_int *x = Int(a);
    std::memset(words, 0, 8 * static_cast<size_t>(count));
    for (int i = 0; i < x->used; ++i) {
        const int bit = MP_DIGIT_BIT * i, w = bit / 64, s = bit % 64;
        if (w >= count) break;
        words[w] |= static_cast<uint64_t>(x->dp[i]) << s;
        if (s + MP_DIGIT_BIT > 64 && w + 1 < count) words[w + 1] |= static_cast<uint64_t>(x->dp[i]) >> (64 - s);
    }
    return MP_OKAY;
}

int mp_read_unsigned_bin64(_KV_CALL_CTX_ *, void *a, const uint64_t *words, int count) {
    mp_int *x = Int(a);
    if (count <= 0) {
        mp_zero(x);
        return MP_OKAY;
    }
    const int digits = (64 * count + MP_DIGIT_BIT - 1) / MP_DIGIT_BIT;
    if (mp_grow(x, digits) != MP_OKAY) return kMpMemory;
    for (int i = 0; i < digits; ++i) {
        const int bit = MP_DIGIT_BIT * i, w = bit / 64, s = bit % 64;
        uint64_t digit = words[w] >> s;
        if (s + MP_DIGIT_BIT > 64 && w + 1 < count) digit |= words[w + 1] << (64 - s);
        x->dp[i] = digit & MP_MASK;
    }
    for (int i = digits; i < x->used; ++i) x->dp[i] = 0;
    x->used = digits;
    x->sign = MP_ZPOS;
    mp_clamp(x);
    return MP_OKAY;
}

void rsa_set_portable_arithmetic(int portable) { zt::math::SetPortableArithmetic(portable != 0); }

int kv_exptmod_fast(_KV_CALL_CTX_ *ctx, void *G, void *X, void *P, void *Y) {
    const int e = mp_unsigned_bin64_size(ctx, P);
    const int g = mp_unsigned_bin64_size(ctx, G);
    const int x = mp_unsigned_bin64_size(ctx, X);
    if (e == 0 || mp_iseven(Int(P)) || mp_isneg(Int(G)) || mp_isneg(Int(X))) return kMpValue;
    const int gLength = std::max(g, e);
    const int xLength = std::max(x, e);

    // The modulus, base, exponent and the result, all wiped when they go back to the pool.
    zt::SecretBytes numbers = zt::math::SecretWords(ctx, static_cast<size_t>(e) + gLength + xLength + e);
    if (!numbers) return kMpMemory;
    uint64_t *p = Words(numbers);
    uint64_t *base = p + e;
    uint64_t *exponent = base + gLength;
    uint64_t *result = exponent + xLength;
    if (mp_to_unsigned_bin64(ctx, P, p) != MP_OKAY || mp_to_unsigned_bin64(ctx, G, base) != MP_OKAY ||
        mp_to_unsigned_bin64(ctx, X, exponent) != MP_OKAY)
        return kMpValue;

    const int top = HighestBit(exponent, x);
    if (top < 0) return kMpValue;
    // One word of exponent is a public one (the provider's public exponents have 32 bits, a private
    // exponent has about as many bits as its modulus): square and multiply over its bits. Any longer
    // exponent is taken as secret and runs the fixed window over every bit position of its words.
    const Exponent exponentForm{exponent, top, 64 * xLength, x > 1 ? kv_exptmod_window(64 * xLength) : 1, x > 1};
    zt::math::MontgomeryModulus modulus;
    if (!modulus.Prepare(ctx, p, e)) return kMpMemory;
    const size_t stride = static_cast<size_t>(modulus.Stride());
    const int entries = 1 << exponentForm.width;
    // The powers, the accumulator and one selected power.
    zt::SecretBytes table = zt::math::SecretWords(ctx, (static_cast<size_t>(entries) + 2) * stride);
    if (!table) return kMpMemory;
    uint64_t *acc = Words(table) + entries * stride;
    uint64_t *power = acc + stride;
    if (g > e) {
        if (!ndiv64(ctx, nullptr, result, base, p, g - e + 1, g, e)) return kMpValue;
        std::memcpy(base, result, 8 * static_cast<size_t>(e));
    }
    modulus.One(Words(table));
    modulus.Enter(Words(table) + stride, base);
    zt::math::Power(zt::math::SingleModulus(modulus), acc, Words(table), power, &exponentForm);
    std::memset(result, 0, 8 * static_cast<size_t>(e));
    result[0] = 1;
    modulus.Leave(result, acc, result);
    return mp_read_unsigned_bin64(ctx, Y, result, e);
}

int kv_invmod_fast(_KV_CALL_CTX_ *ctx, void *A, void *M, void *C) {
    // A may be wider than M (LibTomCrypt's blinding draws it so): the steps run on the wider length.
    const int n = std::max(mp_unsigned_bin64_size(ctx, M), mp_unsigned_bin64_size(ctx, A));
    if (n > zt::math::kInverseMaxWords || mp_iseven(Int(M)) || mp_cmp_d(Int(M), 1) != MP_GT || mp_isneg(Int(A)))
        return kMpValue;
    zt::SecretBytes numbers = zt::math::SecretWords(ctx, 3 * static_cast<size_t>(n));
    if (!numbers) return kMpMemory;
    uint64_t *m = Words(numbers);
    uint64_t *a = m + n;
    uint64_t *inverse = a + n;
    std::memset(m, 0, 3 * 8 * static_cast<size_t>(n));
    if (mp_to_unsigned_bin64(ctx, M, m) != MP_OKAY || mp_to_unsigned_bin64(ctx, A, a) != MP_OKAY) return kMpValue;
    if (!zt::math::InverseOdd(inverse, a, m, n)) return kMpValue;
    return mp_read_unsigned_bin64(ctx, C, inverse, n);
}
}
