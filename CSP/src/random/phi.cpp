// The seed function phi: multiplication of the 352-bit seed state by a power of y in GF(2^352), built as
// polynomials of degree below 11 in y over GF(2^32) modulo y^11 + y + x. Elements of GF(2^32) are words in
// reflected bit order (bit 31 is the coefficient of x^0) modulo
// x^32 + x^31 + x^29 + x^28 + x^27 + x^26 + x^24 + x^21 + x^20 + x^16 + x^11 + x^9 + x^6 + x^4 + x^2 + x + 1.
#include <secmem/secmem.h>

#include "gf32.h"
#include "random/prsg.h"

namespace {

constexpr DWORD kReduction = 0xEA508CBDu;
constexpr int kWords = PRSG_SEED_WORDS;

using Field = zt::random::Gf32<kReduction>;

constexpr DWORD TimesX(DWORD a) { return Field::TimesX(a); }
constexpr DWORD Multiply(DWORD a, DWORD b) { return Field::Multiply(a, b); }
DWORD Square(DWORD a) { return Field::Square(a); }

// Folds coefficients 2*kWords-2 .. kWords down with y^11 = y + x.
void Reduce(DWORD *t, int top) {
    for (int k = top; k >= kWords; --k) {
        t[k - kWords + 1] ^= t[k];
        t[k - kWords] ^= TimesX(t[k]);
        t[k] = 0;
    }
}

void SquareElement(DWORD *v) {
    DWORD t[2 * kWords - 1] = {};
    for (int i = 0; i < kWords; ++i) t[2 * i] = Square(v[i]);
    Reduce(t, 2 * kWords - 2);
    for (int i = 0; i < kWords; ++i) v[i] = t[i];
    zt::SecureWipe(t, sizeof t);
}

void TimesY(DWORD *v) {
    const DWORD top = v[kWords - 1];
    for (int i = kWords - 1; i > 0; --i) v[i] = v[i - 1];
    v[0] = TimesX(top);
    v[1] ^= top;
}

void MultiplyElements(DWORD *s, const DWORD *v) {
    DWORD t[2 * kWords - 1] = {};
    for (int i = 0; i < kWords; ++i)
        for (int j = 0; j < kWords; ++j) t[i + j] ^= Multiply(s[i], v[j]);
    Reduce(t, 2 * kWords - 2);
    for (int i = 0; i < kWords; ++i) s[i] = t[i];
    zt::SecureWipe(t, sizeof t);
}

}  // namespace

extern "C" void phi(DWORD state[PRSG_SEED_WORDS], const DWORD *words, DWORD count) {
    DWORD u[5];
    for (DWORD i = 0; i < count; ++i) u[i] = words[i] ^ state[kWords - count + i];
    u[count - 1] |= 0x80000000u;
    if (count == 5) u[0] |= 1u;
    DWORD v[kWords] = {0x80000000u};
    for (DWORD i = 0; i < count; ++i)
        for (int bit = 0; bit < 32; ++bit) {
            SquareElement(v);
            if (((u[i] >> bit) & 1u) != 0) TimesY(v);
        }
    MultiplyElements(state, v);
    zt::SecureWipe(u, sizeof u);
    zt::SecureWipe(v, sizeof v);
}
