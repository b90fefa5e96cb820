// The seed function phi: multiplication of the 352-bit seed state by a power of y in GF(2^352), built as
// polynomials of degree below 11 in y over GF(2^32) modulo y^11 + y + x. Elements of GF(2^32) are words in
// reflected bit order (bit 31 is the coefficient of x^0) modulo
// x^32 + x^31 + x^29 + x^28 + x^27 + x^26 + x^24 + x^21 + x^20 + x^16 + x^11 + x^9 + x^6 + x^4 + x^2 + x + 1.
#include <secmem/secmem.h>

#include <array>

#include "gf32.h"
#include "random/prsg.h"

namespace {

constexpr DWORD kReduction = 0xEA508CBDu;
constexpr int kWords = PRSG_SEED_WORDS;

using Field = zt::random::Gf32<kReduction>;

constexpr DWORD TimesX(DWORD a) { return Field::TimesX(a); }
DWORD Square(DWORD a) { return Field::Square(a); }

// Folds coefficients 2*kWords-2 .. kWords down with y^11 = y + x.
void Reduce(DWORD *t, int top) {
    for (int k = top; k >= kWords; --k) {
        t[k - kWords + 1] ^= t[k];
        t[k - kWords] ^= TimesX(t[k]);
        t[k] = 0;
    }
}

// t is the caller's scratch of 2 * kWords - 1 words, wiped by it once all squarings are done.
void SquareElement(DWORD *v, DWORD *t) {
    for (int i = 0; i < kWords; ++i) {
        t[2 * i] = Square(v[i]);
        if (i + 1 < kWords) t[2 * i + 1] = 0;
    }
    Reduce(t, 2 * kWords - 2);
    for (int i = 0; i < kWords; ++i) v[i] = t[i];
}

void TimesY(DWORD *v) {
    const DWORD top = v[kWords - 1];
    for (int i = kWords - 1; i > 0; --i) v[i] = v[i - 1];
    v[0] = TimesX(top);
    v[1] ^= top;
}

// x^4 times a word whose coefficients x^4 and up are zero (bits 27..0): what four steps of TimesX give.
constexpr std::array<DWORD, 16> kTimesX4Low = [] {
    std::array<DWORD, 16> table{};
    for (DWORD m = 0; m < 16; ++m) table[m] = TimesX(TimesX(TimesX(TimesX(m))));
    return table;
}();

// Products by one factor, four coefficients of the other at a time: the factor's products by every
// polynomial of degree below 4, then Horner's rule in x^4. The same products as Multiply, in about a
// quarter of the steps. The table holds seed material, so it is wiped with the object.
class Multiplier {
public:
    explicit Multiplier(DWORD a) {
        // In reflected order the nibble's bit 3 is the coefficient of x^0 and bit 0 that of x^3.
        products_[0] = 0;
        products_[8] = a;
        products_[4] = TimesX(products_[8]);
        products_[2] = TimesX(products_[4]);
        products_[1] = TimesX(products_[2]);
        for (DWORD n = 3; n < 16; ++n)
            if ((n & (n - 1)) != 0) products_[n] = products_[n & (0u - n)] ^ products_[n & (n - 1)];
    }

    DWORD By(DWORD b) const {
        DWORD r = products_[b & 0xF];  // coefficients x^28..x^31
        for (int shift = 4; shift < 32; shift += 4) r = (r >> 4) ^ kTimesX4Low[r & 0xF] ^ products_[(b >> shift) & 0xF];
        return r;
    }

private:
    zt::SecretArray<DWORD, 16> products_;
};

void MultiplyElements(DWORD *s, const DWORD *v) {
    DWORD t[2 * kWords - 1] = {};
    for (int i = 0; i < kWords; ++i) {
        const Multiplier by(s[i]);
        for (int j = 0; j < kWords; ++j) t[i + j] ^= by.By(v[j]);
    }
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
    DWORD scratch[2 * kWords - 1] = {};
    for (DWORD i = 0; i < count; ++i)
        for (int bit = 0; bit < 32; ++bit) {
            SquareElement(v, scratch);
            if (((u[i] >> bit) & 1u) != 0) TimesY(v);
        }
    MultiplyElements(state, v);
    zt::SecureWipe(u, sizeof u);
    zt::SecureWipe(v, sizeof v);
    zt::SecureWipe(scratch, sizeof scratch);
}
