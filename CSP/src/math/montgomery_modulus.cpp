// Moduli made ready for Montgomery products, in 52-bit limbs or 64-bit words.
#include "montgomery_modulus.h"

#include <provider/pool_secret.h>

#include <atomic>

#include "inversion_ct.h"
#include "math/montgomery.h"

namespace zt::math {
namespace {

// Set for tests and benchmarks that measure the 64-bit word products where the limb form would run.
std::atomic<bool> portableArithmetic{false};

}  // namespace

zt::SecretBytes SecretWords(_KV_CALL_CTX_ *ctx, size_t words) {
    return zt::provider::PoolSecret(ctx, static_cast<DWORD>(8 * words), KV_POOL_DATA);
}

bool PortableArithmetic() { return portableArithmetic.load(); }
void SetPortableArithmetic(bool portable) { portableArithmetic.store(portable); }

bool MontgomeryModulus::Prepare(_KV_CALL_CTX_ *ctx, const uint64_t *m, int words) {
    m_ = m;
    words_ = words;
    limbForm_ = !PortableArithmetic() && words <= kIfmaMaxWords && IfmaAvailable();
    shape_ = IfmaShapeFor(std::min(words, kIfmaMaxWords));
    mPrime_ = 0 - InverseOfWord(m[0]);
    const size_t stride = static_cast<size_t>(Stride()), n = static_cast<size_t>(words);
    // Limbs (the modulus and the modulus a lane up), R^2, one, and scratch: for the word products 2n + 2, for the
    // doublings 3n + 3, for leaving the limb form a stride, n + 1 and n.
    buffer_ = SecretWords(ctx, 5 * stride + 4 * n + 3);
    if (!buffer_) return false;
    limbs_ = Words(buffer_);
    rr_ = limbs_ + 2 * stride;
    one_ = rr_ + stride;
    scratch_ = one_ + stride;
    uint64_t *wide = scratch_ + 2 * n + 2;  // n + 1 words past the products' scratch
    if (!montgomery_calc_normalization64(ctx, one_, m, words)) return false;  // R mod m
    if (!limbForm_) {
        product_ = MontgomeryProductFor(words);
        square_ = MontgomerySquareFor(words);
        return mmul64(ctx, rr_, one_, one_, m, words) != 0;  // R^2 mod m
    }
    if (!mmul64(ctx, wide, one_, one_, m, words)) return false;
    // The limb form's R' = 2^(52 limbs) lies 2^d above R: R'^2 mod m is R^2 mod m doubled 2d times, each
    // doubling followed by the masked subtraction of m.
    uint64_t *doubled = one_;  // n + 1 words, free until one is made
    for (int step = 0; step < 2 * (52 * shape_.limbs - 64 * words); ++step) {
        doubled[n] = wide[n - 1] >> 63;
        for (size_t j = n - 1; j > 0; --j) doubled[j] = wide[j] << 1 | wide[j - 1] >> 63;
        doubled[0] = wide[0] << 1;
        ReduceOnce(wide, doubled, m, words, scratch_);
    }
    IfmaPrepareModulus(limbs_, m, shape_);
    IfmaToLimbs(rr_, wide, shape_);
    std::memset(one_, 0, 8 * stride);
    one_[0] = 1;
    Multiply(one_, rr_, one_);  // R' mod m
    return true;
}

void MontgomeryModulus::Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) const {
    if (limbForm_)
        IfmaProduct(out, a, b, limbs_, mPrime_, shape_);
    else
        product_(out, a, b, m_, mPrime_, words_, scratch_);
}

void MontgomeryModulus::Square(uint64_t *out, const uint64_t *a) const {
    if (limbForm_)
        IfmaProduct(out, a, a, limbs_, mPrime_, shape_);
    else
        square_(out, a, nullptr, m_, mPrime_, words_, scratch_);
}

void MontgomeryModulus::Select(uint64_t *out, const uint64_t *table, int entries, uint64_t index) const {
    if (limbForm_)
        IfmaSelect(out, table, entries, index, shape_);
    else
        SelectPower(out, table, entries, words_, index);
}

void MontgomeryModulus::Enter(uint64_t *out, const uint64_t *x) const {
    if (!limbForm_) {
        product_(out, rr_, x, m_, mPrime_, words_, scratch_);  // R^2 below m as the first factor
        return;
    }
    IfmaToLimbs(out, x, shape_);
    IfmaProduct(out, out, rr_, limbs_, mPrime_, shape_);
}

void MontgomeryModulus::Leave(uint64_t *out, const uint64_t *x, const uint64_t *y) const {
    if (!limbForm_) {
        product_(out, x, y, m_, mPrime_, words_, scratch_);
        return;
    }
    // x y / R' is below 2m: one word more than m, then the masked subtraction.
    const size_t stride = static_cast<size_t>(shape_.stride), n = static_cast<size_t>(words_);
    uint64_t *limbs = scratch_, *wide = scratch_ + stride;
    IfmaToLimbs(limbs, y, shape_);
    IfmaProduct(limbs, x, limbs, limbs_, mPrime_, shape_);
    IfmaFromLimbs(wide, limbs, {words_ + 1, shape_.limbs, shape_.stride});
    ReduceOnce(out, wide, m_, words_, scratch_ + stride + n + 1);
}

void ModulusPair::Multiply(uint64_t *out, const uint64_t *a, const uint64_t *b) const {
    if (!first_.LimbForm()) {
        first_.Multiply(out, a, b);
        second_.Multiply(out + offset_, a + offset_, b + offset_);
        return;
    }
    const IfmaOperands operands[2] = {{out, a, b, first_.Limbs(), first_.MPrime()},
                                      {out + offset_, a + offset_, b + offset_, second_.Limbs(), second_.MPrime()}};
    IfmaProductPair(operands, first_.Shape());
}

}  // namespace zt::math
