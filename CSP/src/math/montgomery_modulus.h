// An odd modulus made ready for Montgomery products in the form the processor favours, and the fixed-window
// exponentiation over one such modulus or two side by side (not part of the library's interface).
#pragma once

#include <provider/callctx.h>
#include <secmem/secmem.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "montgomery_ct.h"
#include "montgomery_ifma.h"

namespace zt::math {

// A pool-3 block of words, wiped when it goes back: moduli of private keys, exponents and their powers are secret.
zt::SecretBytes SecretWords(_KV_CALL_CTX_ *ctx, size_t words);
inline uint64_t *Words(zt::SecretBytes &buffer) { return reinterpret_cast<uint64_t *>(buffer.data()); }

// Whether exponentiations keep to the 64-bit word products where the processor has the 52-bit limb ones.
bool PortableArithmetic();
void SetPortableArithmetic(bool portable);

// A modulus of `words` words (odd, top word nonzero) with R^2 mod m and m^-1 in the form chosen: 52-bit limbs
// with AVX-512 IFMA where the processor has it and the length allows, 64-bit words otherwise. Numbers in the form
// take Stride() words and lie below 2m (limbs) or m (words); the products run in constant time.
class MontgomeryModulus {
public:
    // false: out of memory or a failed step.
    bool Prepare(_KV_CALL_CTX_ *ctx, const uint64_t *m, int words);

    int Stride() const { return limbForm_ ? shape_.stride : words_; }
    int WordCount() const { return words_; }
    bool LimbForm() const { return limbForm_; }
    IfmaShape Shape() const { return shape_; }
    const uint64_t *Limbs() const { return limbs_; }
    uint64_t MPrime() const { return mPrime_; }

    void Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) const;
    void Square(uint64_t *out, const uint64_t *a) const;
    void Select(uint64_t *out, const uint64_t *table, int entries, uint64_t index) const;
    void Copy(uint64_t *out, const uint64_t *in) const { std::memcpy(out, in, 8 * static_cast<size_t>(Stride())); }
    // out = R mod m, one in the form.
    void One(uint64_t *out) const { Copy(out, one_); }
    // out = x R mod m, in the form, for any x of WordCount() words.
    void Enter(uint64_t *out, const uint64_t *x) const;
    // out = x y / R mod m as WordCount() words below m, for x in the form and y below m: with y = 1 the number x
    // stands for; with another y that number times y, at the cost of leaving alone.
    void Leave(uint64_t *out, const uint64_t *x, const uint64_t *y) const;

private:
    const uint64_t *m_ = nullptr;
    int words_ = 0;
    bool limbForm_ = false;
    IfmaShape shape_{};
    uint64_t mPrime_ = 0;
    MontgomeryProduct product_ = nullptr, square_ = nullptr;
    zt::SecretBytes buffer_;
    uint64_t *limbs_ = nullptr, *rr_ = nullptr, *one_ = nullptr, *scratch_ = nullptr;
};

// Two moduli of one form and length (the primes of a private key) whose exponentiations run side by side: a
// number of the pair is a number modulo the first, with the one modulo the second `offset` words above it.
class ModulusPair {
public:
    static constexpr int kLanes = 2;
    ModulusPair(const MontgomeryModulus &first, const MontgomeryModulus &second, size_t offset)
        : first_(first), second_(second), offset_(offset) {}

    int Stride() const { return first_.Stride(); }
    void Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) const;
    void Square(uint64_t *out, const uint64_t *a) const { Multiply(out, a, a); }
    void Select(uint64_t *out, const uint64_t *table, int entries, const uint64_t *indices) const {
        first_.Select(out, table, entries, indices[0]);
        second_.Select(out + offset_, table + offset_, entries, indices[1]);
    }
    void Copy(uint64_t *out, const uint64_t *in) const {
        first_.Copy(out, in);
        second_.Copy(out + offset_, in + offset_);
    }

private:
    const MontgomeryModulus &first_, &second_;
    size_t offset_;
};

// One modulus as a pair's single lane.
class SingleModulus {
public:
    static constexpr int kLanes = 1;
    explicit SingleModulus(const MontgomeryModulus &modulus) : modulus_(modulus) {}
    int Stride() const { return modulus_.Stride(); }
    void Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) const { modulus_.Multiply(out, a, b); }
    void Square(uint64_t *out, const uint64_t *a) const { modulus_.Square(out, a); }
    void Select(uint64_t *out, const uint64_t *table, int entries, const uint64_t *indices) const {
        modulus_.Select(out, table, entries, indices[0]);
    }
    void Copy(uint64_t *out, const uint64_t *in) const { modulus_.Copy(out, in); }

private:
    const MontgomeryModulus &modulus_;
};

// An exponent as the exponentiation reads it: its highest set bit, the bit positions the windows cover, the
// window width and whether it is secret. Exponents run side by side share bits, width and secrecy; a public one
// (square and multiply over its bits) is the first lane's for every lane.
struct Exponent {
    const uint64_t *words;
    int top, bits, width;
    bool secret;
};

inline bool Bit(const uint64_t *x, int i) { return ((x[i / 64] >> (i % 64)) & 1u) != 0; }

// acc = base^exponent in the form, lane by lane, from a table whose entries 0 (one) and 1 (the base) are filled;
// the other powers are filled here. Entry k starts k Stride() words into the table.
template <class Domain>
void Power(const Domain &d, uint64_t *acc, uint64_t *table, uint64_t *power, const Exponent *x) {
    const size_t n = static_cast<size_t>(d.Stride());
    auto entry = [&](int k) { return table + static_cast<size_t>(k) * n; };
    const int entries = 1 << x[0].width;
    for (int k = 2; k < entries; ++k) d.Multiply(entry(k), entry(k - 1), entry(1));
    if (!x[0].secret) {
        d.Copy(acc, entry(1));
        for (int i = x[0].top - 1; i >= 0; --i) {
            d.Square(acc, acc);
            if (Bit(x[0].words, i)) d.Multiply(acc, acc, entry(1));
        }
        return;
    }
    // Windows from the top of the exponent's words, each read by position alone; every window squares
    // `width` times and multiplies by a power that Select reads from every entry.
    const int width = x[0].width, bits = x[0].bits;
    const int windows = (bits + width - 1) / width;
    for (int w = windows - 1; w >= 0; --w) {
        uint64_t values[Domain::kLanes] = {};
        for (int l = 0; l < Domain::kLanes; ++l)
            for (int b = width - 1; b >= 0; --b) {
                const int position = w * width + b;
                values[l] =
                    values[l] << 1 | (position < bits ? (x[l].words[position / 64] >> (position % 64)) & 1u : 0u);
            }
        d.Select(power, table, entries, values);
        if (w == windows - 1) {
            d.Copy(acc, power);
            continue;
        }
        for (int b = 0; b < width; ++b) d.Square(acc, acc);
        d.Multiply(acc, acc, power);
    }
}

}  // namespace zt::math
