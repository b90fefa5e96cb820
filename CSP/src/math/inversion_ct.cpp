// Modular inversion by batches of division steps (Bernstein and Yang, "Fast constant-time gcd computation
// and modular inversion", 2019).
#include "inversion_ct.h"

#include <secmem/secmem.h>

namespace zt::math {
namespace {

using i128 = __int128;
constexpr uint64_t kLow62 = (uint64_t{1} << 62) - 1;
// Numbers are signed limbs of 62 bits (the lower ones in [0, 2^62), the top one signed), with room for
// the modulus, twice it and a sign.
constexpr int kMaxLimbs = (64 * kInverseMaxWords) / 62 + 3;

struct Transition {
    int64_t u, v, q, r;  // [f g] 2^62 = [[u v] [q r]] [f g] of the batch's start
};

// 62 division steps on the low words of f and g, which decide them: after i steps the low 64 - i bits of
// both are exact. Every step swaps, negates and adds under masks formed from delta's sign and g's low bit,
// so the same instructions run whatever the values. Returns the new delta.
int64_t DivSteps(int64_t delta, uint64_t f, uint64_t g, Transition &t) {
    int64_t u = 1, v = 0, q = 0, r = 1;
    for (int i = 0; i < 62; ++i) {
        // Swap (and negate the new g) when delta > 0 and g is odd.
        const int64_t swap = ((-delta) >> 63) & -static_cast<int64_t>(g & 1);
        delta = (delta ^ swap) - swap;
        const uint64_t fg = (f ^ g) & static_cast<uint64_t>(swap);
        f ^= fg;
        g ^= fg;
        g = (g ^ static_cast<uint64_t>(swap)) - static_cast<uint64_t>(swap);
        const int64_t uq = (u ^ q) & swap, vr = (v ^ r) & swap;
        u ^= uq;
        q ^= uq;
        v ^= vr;
        r ^= vr;
        q = (q ^ swap) - swap;
        r = (r ^ swap) - swap;
        // Then g += f when g is odd, and g halves (the f row doubles instead, keeping the matrix whole).
        const int64_t odd = -static_cast<int64_t>(g & 1);
        g += f & static_cast<uint64_t>(odd);
        q += u & odd;
        r += v & odd;
        g >>= 1;
        u *= 2;
        v *= 2;
        delta += 1;
    }
    t = {u, v, q, r};
    return delta;
}

// [f g] = t [f g] / 2^62, exact.
void UpdateFG(int64_t *f, int64_t *g, int limbs, const Transition &t) {
    i128 cf = static_cast<i128>(t.u) * f[0] + static_cast<i128>(t.v) * g[0];
    i128 cg = static_cast<i128>(t.q) * f[0] + static_cast<i128>(t.r) * g[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < limbs; ++i) {
        cf += static_cast<i128>(t.u) * f[i] + static_cast<i128>(t.v) * g[i];
        cg += static_cast<i128>(t.q) * f[i] + static_cast<i128>(t.r) * g[i];
        f[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kLow62);
        g[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kLow62);
        cf >>= 62;
        cg >>= 62;
    }
    f[limbs - 1] = static_cast<int64_t>(cf);
    g[limbs - 1] = static_cast<int64_t>(cg);
}

// [d e] = t [d e] / 2^62 mod m: multiples of m, chosen from the low limbs, make both sums divisible by
// 2^62, and m is added where d or e is negative, which keeps both in (-2m, m).
void UpdateDE(int64_t *d, int64_t *e, int limbs, const Transition &t, const int64_t *m, uint64_t mInverse) {
    const int64_t sd = d[limbs - 1] >> 63, se = e[limbs - 1] >> 63;
    int64_t md = (t.u & sd) + (t.v & se);
    int64_t me = (t.q & sd) + (t.r & se);
    i128 cd = static_cast<i128>(t.u) * d[0] + static_cast<i128>(t.v) * e[0];
    i128 ce = static_cast<i128>(t.q) * d[0] + static_cast<i128>(t.r) * e[0];
    md -= static_cast<int64_t>((mInverse * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) & kLow62);
    me -= static_cast<int64_t>((mInverse * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) & kLow62);
    cd += static_cast<i128>(m[0]) * md;
    ce += static_cast<i128>(m[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < limbs; ++i) {
        cd += static_cast<i128>(t.u) * d[i] + static_cast<i128>(t.v) * e[i] + static_cast<i128>(m[i]) * md;
        ce += static_cast<i128>(t.q) * d[i] + static_cast<i128>(t.r) * e[i] + static_cast<i128>(m[i]) * me;
        d[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kLow62);
        e[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kLow62);
        cd >>= 62;
        ce >>= 62;
    }
    d[limbs - 1] = static_cast<int64_t>(cd);
    e[limbs - 1] = static_cast<int64_t>(ce);
}

void Carry(int64_t *x, int limbs) {
    for (int i = 0; i + 1 < limbs; ++i) {
        x[i + 1] += x[i] >> 62;
        x[i] &= static_cast<int64_t>(kLow62);
    }
}

// x += m where mask is all ones.
void AddMasked(int64_t *x, const int64_t *m, int limbs, int64_t mask) {
    for (int i = 0; i < limbs; ++i) x[i] += m[i] & mask;
    Carry(x, limbs);
}

void ToLimbs(int64_t *out, const uint64_t *in, int words, int limbs) {
    for (int j = 0; j < limbs; ++j) {
        const int bit = 62 * j, w = bit / 64, s = bit % 64;
        uint64_t limb = 0;
        if (w < words) {
            limb = in[w] >> s;
            if (s > 2 && w + 1 < words) limb |= in[w + 1] << (64 - s);
        }
        out[j] = static_cast<int64_t>(limb & kLow62);
    }
}

void FromLimbs(uint64_t *out, const int64_t *in, int words, int limbs) {
    for (int w = 0; w < words; ++w) out[w] = 0;
    for (int j = 0; j < limbs; ++j) {
        const int bit = 62 * j, w = bit / 64, s = bit % 64;
        if (w >= words) break;
        const auto limb = static_cast<uint64_t>(in[j]);
        out[w] |= limb << s;
        if (s > 2 && w + 1 < words) out[w + 1] |= limb >> (64 - s);
    }
}

}  // namespace

uint64_t InverseOfWord(uint64_t odd) {
    // Newton steps from an inverse modulo 2^4, each doubling the bits that are right.
    uint64_t x = odd + ((2 * odd + 4) & 8);
    for (int step = 0; step < 4; ++step) x *= 2 - odd * x;
    return x;
}

bool InverseOdd(uint64_t *out, const uint64_t *x, const uint64_t *m, int n) {
    const int limbs = (64 * n) / 62 + 3;
    int64_t f[kMaxLimbs], g[kMaxLimbs], d[kMaxLimbs], e[kMaxLimbs], ml[kMaxLimbs];
    ToLimbs(ml, m, n, limbs);
    ToLimbs(f, m, n, limbs);
    ToLimbs(g, x, n, limbs);
    for (int i = 0; i < limbs; ++i) d[i] = e[i] = 0;
    e[0] = 1;
    const uint64_t mInverse = InverseOfWord(m[0]) & kLow62;
    // Division steps enough for f and g below 2^b, b = 64 n: (49 b + 80) / 17, in whole batches.
    const int steps = (49 * 64 * n + 80) / 17 + 1;
    int64_t delta = 1;
    for (int batch = 0; batch < (steps + 61) / 62; ++batch) {
        Transition t;
        delta = DivSteps(delta, static_cast<uint64_t>(f[0]) | static_cast<uint64_t>(f[1]) << 62,
                         static_cast<uint64_t>(g[0]) | static_cast<uint64_t>(g[1]) << 62, t);
        UpdateFG(f, g, limbs, t);
        UpdateDE(d, e, limbs, t, ml, mInverse);
    }
    // g is now zero and f = +-gcd(x, m) (both checked below); x^-1 = +-d, brought from (-2m, m) into [0, m).
    const int64_t fNegative = f[limbs - 1] >> 63;
    AddMasked(d, ml, limbs, d[limbs - 1] >> 63);
    for (int i = 0; i < limbs; ++i) d[i] = (d[i] ^ fNegative) - fNegative;
    Carry(d, limbs);
    AddMasked(d, ml, limbs, d[limbs - 1] >> 63);
    for (int i = 0; i < limbs; ++i) f[i] = (f[i] ^ fNegative) - fNegative;
    Carry(f, limbs);
    bool unit = f[0] == 1;
    for (int i = 1; i < limbs; ++i) unit &= f[i] == 0;
    for (int i = 0; i < limbs; ++i) unit &= g[i] == 0;
    FromLimbs(out, d, n, limbs);
    zt::SecureWipe(d, sizeof d);
    zt::SecureWipe(e, sizeof e);
    zt::SecureWipe(f, sizeof f);
    zt::SecureWipe(g, sizeof g);
    zt::SecureWipe(ml, sizeof ml);
    return unit;
}

}  // namespace zt::math
