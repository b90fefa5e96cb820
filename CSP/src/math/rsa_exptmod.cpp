// The LibTomMath side of the RSA glue: word-array conversions and the Montgomery exponentiation.
#include <provider/pool_secret.h>
#include <secmem/secmem.h>
#include <tommath.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "math/division.h"
#include "math/montgomery.h"
#include "math/rsa.h"
#include "inversion_ct.h"
#include "montgomery_ct.h"
#include "montgomery_ifma.h"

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

// -m^-1 mod 2^64.
uint64_t MontgomeryConstant(uint64_t low) { return 0 - zt::math::InverseOfWord(low); }

// An exponent as the exponentiation reads it: its highest set bit, the bit positions the windows cover, the
// window width and whether it is secret.
struct Exponent {
    const uint64_t *words;
    int top, bits, width;
    bool secret;
};

// The arithmetic an exponentiation runs on: products of 64-bit words or of 52-bit limbs.
struct WordDomain {
    zt::math::MontgomeryProduct product, square;
    const uint64_t *p;
    uint64_t mPrime;
    int e;
    uint64_t *scratch;
    int Stride() const { return e; }
    void Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) const {
        product(out, a, b, p, mPrime, e, scratch);
    }
    void Square(uint64_t *out, const uint64_t *a) const { square(out, a, nullptr, p, mPrime, e, scratch); }
    void Select(uint64_t *out, const uint64_t *table, int entries, uint64_t index) const {
        zt::math::SelectPower(out, table, entries, e, index);
    }
};

struct IfmaDomain {
    const uint64_t *modulus;
    uint64_t k0;
    zt::math::IfmaShape shape;
    int Stride() const { return shape.stride; }
    void Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) const {
        zt::math::IfmaProduct(out, a, b, modulus, k0, shape);
    }
    void Square(uint64_t *out, const uint64_t *a) const { zt::math::IfmaProduct(out, a, a, modulus, k0, shape); }
    void Select(uint64_t *out, const uint64_t *table, int entries, uint64_t index) const {
        zt::math::IfmaSelect(out, table, entries, index, shape);
    }
};

// acc = base^exponent in the domain's Montgomery form, from a table whose entries 0 (one) and 1 (the base)
// are filled; the other powers are filled here.
template <class Domain>
void Power(const Domain &d, uint64_t *acc, uint64_t *table, uint64_t *power, const Exponent &x) {
    const size_t n = static_cast<size_t>(d.Stride());
    auto entry = [&](int k) { return table + static_cast<size_t>(k) * n; };
    const int entries = 1 << x.width;
    for (int k = 2; k < entries; ++k) d.Multiply(entry(k), entry(k - 1), entry(1));
    if (!x.secret) {
        std::memcpy(acc, entry(1), 8 * n);
        for (int i = x.top - 1; i >= 0; --i) {
            d.Square(acc, acc);
            if (Bit(x.words, i)) d.Multiply(acc, acc, entry(1));
        }
        return;
    }
    // Windows from the top of the exponent's words, each read by position alone; every window squares
    // `width` times and multiplies by a power that Select reads from every entry.
    const int windows = (x.bits + x.width - 1) / x.width;
    for (int w = windows - 1; w >= 0; --w) {
        uint64_t value = 0;
        for (int b = x.width - 1; b >= 0; --b) {
            const int position = w * x.width + b;
            value = value << 1 | (position < x.bits ? (x.words[position / 64] >> (position % 64)) & 1u : 0u);
        }
        d.Select(power, table, entries, value);
        if (w == windows - 1) {
            std::memcpy(acc, power, 8 * n);
            continue;
        }
        for (int b = 0; b < x.width; ++b) d.Square(acc, acc);
        d.Multiply(acc, acc, power);
    }
}

// Set for tests and benchmarks that measure the 64-bit word products where the limb form would run.
std::atomic<bool> portableArithmetic{false};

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

void rsa_set_portable_arithmetic(int portable) { portableArithmetic.store(portable != 0); }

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
    // exponent is taken as secret and runs the fixed window over every bit position of its words.
    Exponent exponentForm{exponent, top, 64 * xLength, x > 1 ? kv_exptmod_window(64 * xLength) : 1, x > 1};
    const bool limbForm = !portableArithmetic.load() && e <= zt::math::kIfmaMaxWords && zt::math::IfmaAvailable();
    const zt::math::IfmaShape shape = zt::math::IfmaShapeFor(std::min(e, zt::math::kIfmaMaxWords));
    const int stride = limbForm ? shape.stride : e;
    zt::SecretBytes table = WordBuffer(ctx, static_cast<size_t>(1 << exponentForm.width) * stride);
    if (!table) return kMpMemory;

    if (!montgomery_calc_normalization64(ctx, acc, p, e)) return kMpValue;  // R mod P
    if (g > e) {
        uint64_t *reduced = Words(table);
        if (!ndiv64(ctx, nullptr, reduced, base, p, g - e + 1, g, e)) return kMpValue;
        std::memcpy(base, reduced, 8 * static_cast<size_t>(e));
        std::memset(base + e, 0, 8 * static_cast<size_t>(g - e));
    }
    if (!mmul64(ctx, rr, acc, acc, p, e)) return kMpValue;  // R^2 mod P
    const uint64_t mPrime = MontgomeryConstant(p[0]);

    if (!limbForm) {
        const WordDomain domain{
            zt::math::MontgomeryProductFor(e), zt::math::MontgomerySquareFor(e), p, mPrime, e, scratch};
        std::memcpy(Words(table), acc, 8 * static_cast<size_t>(e));  // 1 in Montgomery form
        domain.Multiply(Words(table) + e, base, rr);
        Power(domain, acc, Words(table), power, exponentForm);
        // Out of Montgomery form: times 1.
        std::memset(power, 0, 8 * static_cast<size_t>(e));
        power[0] = 1;
        domain.Multiply(acc, acc, power);
        return mp_read_unsigned_bin64(ctx, Y, acc, e);
    }

    // The limb form's R' = 2^(52 limbs) lies 2^d above R: R'^2 mod P is R^2 mod P doubled 2d times, each
    // doubling followed by the masked subtraction of P.
    const int S = shape.stride;
    zt::SecretBytes limbs = WordBuffer(ctx, 7 * static_cast<size_t>(S) + e + 1);
    if (!limbs) return kMpMemory;
    uint64_t *modulus = Words(limbs);
    uint64_t *rrLimbs = modulus + 2 * S;
    uint64_t *baseLimbs = rrLimbs + S;
    uint64_t *accLimbs = baseLimbs + S;
    uint64_t *powerLimbs = accLimbs + S;
    uint64_t *one = powerLimbs + S;
    uint64_t *doubled = one + S;
    for (int step = 0; step < 2 * (52 * shape.limbs - 64 * e); ++step) {
        doubled[e] = rr[e - 1] >> 63;
        for (int j = e - 1; j > 0; --j) doubled[j] = rr[j] << 1 | rr[j - 1] >> 63;
        doubled[0] = rr[0] << 1;
        zt::math::ReduceOnce(rr, doubled, p, e, scratch);
    }
    zt::math::IfmaPrepareModulus(modulus, p, shape);
    zt::math::IfmaToLimbs(rrLimbs, rr, shape);
    zt::math::IfmaToLimbs(baseLimbs, base, shape);
    std::memset(one, 0, 8 * static_cast<size_t>(S));
    one[0] = 1;
    const IfmaDomain domain{modulus, mPrime, shape};
    domain.Multiply(Words(table), rrLimbs, one);  // R' mod P
    domain.Multiply(Words(table) + S, baseLimbs, rrLimbs);  // the base times R'
    Power(domain, accLimbs, Words(table), powerLimbs, exponentForm);
    // Out of the form (times 1) lands at most at P itself, which the masked subtraction turns into 0.
    domain.Multiply(accLimbs, accLimbs, one);
    zt::math::IfmaFromLimbs(acc, accLimbs, shape);
    acc[e] = 0;  // rr, right above, is no longer needed
    zt::math::ReduceOnce(acc, acc, p, e, scratch);
    return mp_read_unsigned_bin64(ctx, Y, acc, e);
}
int kv_invmod_fast(_KV_CALL_CTX_ *ctx, void *A, void *M, void *C) {
    // A may be wider than M (LibTomCrypt's blinding draws it so): the steps run on the wider length.
    const int n = std::max(mp_unsigned_bin64_size(ctx, M), mp_unsigned_bin64_size(ctx, A));
    if (n > zt::math::kInverseMaxWords || mp_iseven(Int(M)) || mp_cmp_d(Int(M), 1) != MP_GT || mp_isneg(Int(A)))
        return kMpValue;
    zt::SecretBytes numbers = WordBuffer(ctx, 3 * static_cast<size_t>(n));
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
