// Montgomery products on 52-bit limbs for processors with AVX-512 IFMA (the 52-bit multiply-add), for
// secret operands: fixed-length loops, no branch and no memory index that depends on the values (not part
// of the library's interface).
#pragma once

#include <cstdint>

namespace zt::math {

// The largest modulus, in 64-bit words, that the limb form takes (moduli of RSA keys up to 8192 bits).
constexpr int kIfmaMaxWords = 64;

// A modulus of `words` 64-bit words as `limbs` 52-bit limbs, with 2^(52 limbs) above four times any such
// modulus; every number of the form takes `stride` 64-bit lanes (a whole number of 512-bit vectors with a
// lane to spare above the top limb).
struct IfmaShape {
    int words, limbs, stride;
};

// Whether the processor has AVX-512 F and IFMA.
bool IfmaAvailable();
// The shape for 1 to kIfmaMaxWords words.
IfmaShape IfmaShapeFor(int words);

// Numbers of `words` words (below 2^(64 words)) to `stride` limbs and back; FromLimbs takes normalised limbs
// whose value fits in `words` words.
void IfmaToLimbs(uint64_t *out, const uint64_t *in, IfmaShape shape);
void IfmaFromLimbs(uint64_t *out, const uint64_t *in, IfmaShape shape);

// The modulus as the product reads it: 2 stride lanes, the limbs and the limbs one lane up.
void IfmaPrepareModulus(uint64_t *modulus, const uint64_t *p, IfmaShape shape);

// out = a b / 2^(52 limbs) mod p up to one p: for a below 2^(64 words) or below 2p, and b below 2p, the result
// is below 2p (2^(52 limbs) is above four times 2^(64 words)), in normalised limbs. k0 = -p^-1 mod 2^52; out may
// be a or b. Callable only where IfmaAvailable().
void IfmaProduct(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *modulus, uint64_t k0,
                 IfmaShape shape);

// The operands of one product: out = a b / 2^(52 limbs) mod `modulus` as IfmaProduct takes them.
struct IfmaOperands {
    uint64_t *out;
    const uint64_t *a, *b, *modulus;
    uint64_t k0;
};

// Two independent products on moduli of one shape at once, each as IfmaProduct (for the two halves of a
// CRT exponentiation): their steps interleave, which runs them in little more than the time of one.
void IfmaProductPair(const IfmaOperands operands[2], IfmaShape shape);

// out = table entry `index` of `entries`, read by passing over every entry and keeping the wanted one
// through a mask (as SelectPower).
void IfmaSelect(uint64_t *out, const uint64_t *table, int entries, uint64_t index, IfmaShape shape);

}  // namespace zt::math
