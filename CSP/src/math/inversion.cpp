// Modular inversion: the binary extended Euclid and its single-word exact form.
#include <algorithm>
#include <cstring>
#include <utility>

#include <winapi/errors.h>

#include "math/division.h"
#include "math/inversion.h"
#include "math/montgomery.h"
#include "provider/arena.h"
#include "words.h"

using zt::math::u128;
using zt::provider::ScratchBlock;

namespace {

void Trim(MPNumber *x) {
    while (x->count > 0 && x->words[x->count - 1] == 0) --x->count;
}

void Assign(MPNumber *x, const uint64_t *words, int n) {
    std::memcpy(x->words, words, 8 * n);
    x->count = static_cast<DWORD>(n);
    Trim(x);
}

void AssignWord(MPNumber *x, uint64_t w) {
    x->words[0] = w;
    x->count = w != 0 ? 1 : 0;
}

// out = |a x - b y| computed as a x - b y when sign is 1 and b y - a x otherwise; false when the
// requested difference would be negative (then out is not a valid result).
bool LinearCombination(MPNumber *out, const MPNumber *x, const MPNumber *y, uint64_t a, uint64_t b, int sign,
                       uint64_t *temporary) {
    MPNumber ax{out->words, 0}, by{temporary, 0};
    Mult64_MPbySP(&ax, x, a);
    Mult64_MPbySP(&by, y, b);
    MPNumber *minuend = sign == 1 ? &ax : &by;
    MPNumber *subtrahend = sign == 1 ? &by : &ax;
    const DWORD length = std::max(ax.count, by.count);
    std::fill(minuend->words + minuend->count, minuend->words + length, 0);
    std::fill(subtrahend->words + subtrahend->count, subtrahend->words + length, 0);
    const uint64_t borrow = nsub_64(out->words, minuend->words, subtrahend->words, length);
    out->count = length;
    Trim(out);
    return borrow == 0;
}

// Leading digits of u and v at the same bit positions, the top bit of u's window being bit 63.
bool LeadingDigits(const MPNumber &u, const MPNumber &v, uint64_t *uHat, uint64_t *vHat) {
    const DWORD length = u.count;
    const uint64_t top = u.words[length - 1];
    const int shift = 63 - FindHiBit64(top);
    auto window = [shift](uint64_t high, uint64_t low) {
        return shift == 0 ? high : high << shift | low >> (64 - shift);
    };
    if (v.count == length) {
        *uHat = window(top, u.words[length - 2]);
        *vHat = window(v.words[length - 1], v.words[length - 2]);
        return true;
    }
    if (v.count + 1 == length && shift != 0) {
        *uHat = window(top, u.words[length - 2]);
        *vHat = v.words[length - 2] >> (64 - shift);
        return true;
    }
    return false;
}

// Cofactors of a run of single-word Euclid steps: after k steps the remainders are
// (-1)^k (A0 u - B0 v) and (-1)^(k+1) (A1 u - B1 v).
struct LehmerSteps {
    uint64_t A0 = 1, A1 = 0, B0 = 0, B1 = 1;
    int steps = 0;
};

// Runs Euclid to the end on two single-word remainders (*x, y): every quotient is exact. *x becomes
// their greatest common divisor.
LehmerSteps ExactWordSteps(uint64_t *x, uint64_t y) {
    LehmerSteps steps;
    while (y != 0) {
        const uint64_t q = *x / y, rest = *x % y;
        *x = y;
        y = rest;
        const uint64_t A2 = steps.A0 + q * steps.A1, B2 = steps.B0 + q * steps.B1;
        steps.A0 = steps.A1;
        steps.A1 = A2;
        steps.B0 = steps.B1;
        steps.B1 = B2;
        ++steps.steps;
    }
    return steps;
}

// Runs Euclid on the leading digits while every quotient is certain to be a quotient of the full numbers.
LehmerSteps SingleWordSteps(uint64_t uHat, uint64_t vHat) {
    LehmerSteps s;
    while (vHat != 0) {
        const uint64_t q = uHat / vHat, r = uHat % vHat;
        const u128 B2 = static_cast<u128>(q) * s.B1 + s.B0;
        if (!(static_cast<u128>(r) >= B2 && static_cast<u128>(vHat - r) >= static_cast<u128>(s.B1) + B2)) break;
        const uint64_t A2 = q * s.A1 + s.A0;
        uHat = vHat;
        vHat = r;
        s.A0 = s.A1;
        s.A1 = A2;
        s.B0 = s.B1;
        s.B1 = static_cast<uint64_t>(B2);
        ++s.steps;
    }
    return s;
}

// out = A X + B Y into out, with temporary as a scratch number.
void CombineCofactors(MPNumber *out, const MPNumber *x, const MPNumber *y, uint64_t a, uint64_t b,
                      MPNumber *temporary) {
    Mult64_MPbySP(out, x, a);
    Mult64_MPbySP(temporary, y, b);
    Add0_64_MP(out, temporary);
}

// The running state: remainders u >= v, cofactors with u = -sign Xu a and v = sign Xv a (mod p), and
// spare numbers. Every number's buffer holds n + 1 words.
struct EuclidState {
    MPNumber u, v, Xu, Xv, t1, t2, temp;
    int sign = 1;
};

// One division step: (u, v) = (v, u mod v), Xv' = Xu + q Xv, Xu' = Xv. False when the division fails.
bool DivisionStep(_KV_CALL_CTX_ *ctx, EuclidState &s) {
    if (s.u.count < s.v.count || (s.u.count == s.v.count && uCMP(s.u.words, s.v.words, s.u.count) < 0)) {
        std::swap(s.u, s.v);
        std::swap(s.Xu, s.Xv);
        s.sign = -s.sign;
    }
    MPNumber &quotient = s.t2, &remainder = s.t1;
    if (s.u.count == s.v.count && uCMP(s.u.words, s.v.words, s.u.count) == 0) {
        AssignWord(&quotient, 1);
        remainder.count = 0;
    } else {
        const int capacity = static_cast<int>(s.u.count - s.v.count + 1);
        if (!ndiv64(ctx, quotient.words, remainder.words, s.u.words, s.v.words, capacity, static_cast<int>(s.u.count),
                    static_cast<int>(s.v.count)))
            return false;
        quotient.count = static_cast<DWORD>(capacity);
        remainder.count = s.v.count;
        Trim(&quotient);
        Trim(&remainder);
    }
    MPNumber freed = s.u;
    SpecialLinCombMPbyMP(&freed, &s.Xu, &s.Xv, &quotient, s.temp.words);
    MPNumber oldXu = s.Xu;
    s.u = s.v;
    s.v = remainder;
    s.Xu = s.Xv;
    s.Xv = freed;
    s.t1 = oldXu;
    s.sign = -s.sign;
    return true;
}

// One Lehmer step on the full numbers; false when no single-word step could be taken.
bool LehmerStep(EuclidState &s) {
    uint64_t uHat, vHat;
    if (!LeadingDigits(s.u, s.v, &uHat, &vHat)) return false;
    const LehmerSteps steps = SingleWordSteps(uHat, vHat);
    if (steps.B0 == 0) return false;
    const int stepSign = (steps.steps & 1) != 0 ? -1 : 1;
    if (!LinearCombination(&s.t1, &s.u, &s.v, steps.A0, steps.B0, stepSign == 1 ? 1 : 0, s.temp.words) ||
        !LinearCombination(&s.t2, &s.u, &s.v, steps.A1, steps.B1, stepSign == -1 ? 1 : 0, s.temp.words))
        return false;
    std::swap(s.u, s.t1);
    std::swap(s.v, s.t2);
    CombineCofactors(&s.t1, &s.Xu, &s.Xv, steps.A0, steps.B0, &s.temp);
    CombineCofactors(&s.t2, &s.Xu, &s.Xv, steps.A1, steps.B1, &s.temp);
    std::swap(s.Xu, s.t1);
    std::swap(s.Xv, s.t2);
    s.sign *= stepSign;
    return true;
}

// Forms the inverse from the cofactor X of a gcd of 1 in the u role: -sign X mod p.
bool WriteInverse(uint64_t *out, const MPNumber &X, int sign, const uint64_t *p, int n) {
    if (X.count > static_cast<DWORD>(n)) return false;
    std::memcpy(out, X.words, 8 * X.count);
    std::fill(out + X.count, out + n, 0);
    if (sign == 1) nsub_64(out, p, out, static_cast<uint64_t>(n));
    return true;
}

}  // namespace

extern "C" {

void Mult64_MPbySP(MPNumber *out, const MPNumber *x, uint64_t w) {
    if (w == 0 || x->count == 0) {
        out->count = 0;
        return;
    }
    nintmult64(out->words, x->words, w, x->count);
    out->count = x->count + (out->words[x->count] != 0 ? 1 : 0);
}

void Add0_64_MP(MPNumber *x, const MPNumber *y) {
    const DWORD length = std::max(x->count, y->count);
    std::fill(x->words + x->count, x->words + length, 0);
    uint64_t carry = nadd0_64(x->words, y->words, y->count);
    for (DWORD i = y->count; carry != 0 && i < length; ++i) carry = ++x->words[i] == 0 ? 1 : 0;
    x->count = length;
    if (carry != 0) x->words[x->count++] = 1;
}

void LinCombMPbySP_signed(MPNumber *out, const MPNumber *x, const MPNumber *y, uint64_t a, uint64_t b, int sign,
                          uint64_t *temporary) {
    LinearCombination(out, x, y, a, b, sign, temporary);
}

void SpecialLinCombMPbyMP(MPNumber *out, const MPNumber *x, const MPNumber *y, const MPNumber *q, uint64_t *temporary) {
    const DWORD length = std::max(x->count, q->count + y->count);
    std::fill(out->words, out->words + length, 0);
    std::memcpy(out->words, x->words, 8 * x->count);
    out->count = length;
    if (y->count != 0) {
        for (DWORD k = 0; k < q->count; ++k) {
            nintmult64(temporary, y->words, q->words[k], y->count);
            uint64_t carry = nadd0_64(out->words + k, temporary, y->count + 1);
            for (DWORD i = k + y->count + 1; carry != 0 && i < length; ++i) carry = ++out->words[i] == 0 ? 1 : 0;
            if (carry != 0) out->words[out->count++] = 1;
        }
    }
    Trim(out);
}

int EuclidInverseNewModP_64_base(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *p, int n) {
    ScratchBlock first(ctx, static_cast<DWORD>(8 * (3 * n + 1)));
    if (!first) return 0;
    // The cofactor result (n + 1 words), the gcd (n words) and r = a mod p (n words).
    uint64_t *cofactor = first.as<uint64_t>();
    uint64_t *gcd = cofactor + (n + 1);
    uint64_t *r = gcd + n;
    if (!ndiv64(ctx, nullptr, r, a, p, 0, n, n) || n_is_zero64(r, n)) return 0;

    ScratchBlock second(ctx, static_cast<DWORD>(56 * (n + 1)));
    if (!second) return 0;
    uint64_t *numbers = second.as<uint64_t>();
    auto number = [&](int i) { return MPNumber{numbers + i * (n + 1), 0}; };
    EuclidState s{number(0), number(1), number(2), number(3), number(4), number(5), number(6)};
    Assign(&s.u, p, n);
    Assign(&s.v, r, n);
    AssignWord(&s.Xu, 0);
    AssignWord(&s.Xv, 1);

    while (s.v.count >= 2) {
        if (LehmerStep(s)) {
            if (s.v.count == 0) break;
            continue;
        }
        if (!DivisionStep(ctx, s)) return 0;
        if (s.v.count == 0) break;
    }

    MPNumber result{cofactor, 0};
    MPNumber gcdNumber{gcd, 0};
    if (s.v.count == 0) {
        gcdNumber = s.u;
        result = s.Xu;
    } else {
        // One-word stage: divide u by the single word v, then finish on words.
        uint64_t rho = 0;
        for (int i = static_cast<int>(s.u.count) - 1; i >= 0; --i) {
            s.t2.words[i] = uDIV_64(&rho, rho, s.u.words[i], s.v.words[0]);
        }
        s.t2.count = s.u.count;
        Trim(&s.t2);
        if (rho == 0) {
            gcdNumber = s.v;
            result = s.Xv;
            s.sign = -s.sign;
        } else {
            SpecialLinCombMPbyMP(&s.t1, &s.Xu, &s.Xv, &s.t2, s.temp.words);
            const MPNumber Xu = s.Xv, Xv = s.t1;
            s.sign = -s.sign;
            uint64_t x = s.v.words[0];
            const LehmerSteps steps = ExactWordSteps(&x, rho);
            if ((steps.steps & 1) != 0) s.sign = -s.sign;
            CombineCofactors(&result, &Xu, &Xv, steps.A0, steps.B0, &s.temp);
            AssignWord(&gcdNumber, x);
        }
    }
    if (gcdNumber.count != 1 || gcdNumber.words[0] != 1) return 0;
    return WriteInverse(out, result, s.sign, p, n) ? 1 : 0;
}

int EuclidInversModP_64(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *p, int n) {
    ScratchBlock block(ctx, static_cast<DWORD>(16 * n));
    if (!block) return 0;
    if (!EuclidInverseNewModP_64_base(ctx, out, a, p, n)) return 0;
    uint64_t *check = block.as<uint64_t>();
    uint64_t *one = check + n;
    if (!mmul64(ctx, check, a, out, p, n)) return 0;
    nintassign64(one, 1, n);
    return uCMP(check, one, n) == 0 ? 1 : 0;
}

int EuclidInversModP_ui(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *p, int count) {
    if ((count & 1) != 0) return 0;
    ScratchBlock block(ctx, static_cast<DWORD>(12 * count));
    if (!block) return 0;
    DWORD *value = block.as<DWORD>();
    DWORD *result = value + count;
    DWORD *modulus = result + count;
    std::memcpy(value, a, 4 * count);
    std::memcpy(modulus, p, 4 * count);
    const int found =
        EuclidInversModP_64(ctx, reinterpret_cast<uint64_t *>(result), reinterpret_cast<const uint64_t *>(value),
                            reinterpret_cast<const uint64_t *>(modulus), count / 2);
    std::memcpy(out, result, 4 * count);
    return found;
}
}

namespace {

// The recorded steps, folded into the cofactor pair (Xu, Xv, sign) in order.
struct CofactorPair {
    MPNumber Xu, Xv, t1, t2, temp;
    int sign = 1;
};

void FoldStep(CofactorPair &c, const EuclidStep &step) {
    if (step.kind == EUCLID_STEP_MATRIX) {
        CombineCofactors(&c.t1, &c.Xu, &c.Xv, step.entries[0], step.entries[1], &c.temp);
        CombineCofactors(&c.t2, &c.Xu, &c.Xv, step.entries[2], step.entries[3], &c.temp);
        std::swap(c.Xu, c.t1);
        std::swap(c.Xv, c.t2);
        if ((step.signs & EUCLID_STEP_NEGATIVE) != 0) c.sign = -c.sign;
        return;
    }
    MPNumber quotient{const_cast<uint64_t *>(step.quotient), step.quotientCount};
    SpecialLinCombMPbyMP(&c.t1, &c.Xu, &c.Xv, &quotient, c.temp.words);
    std::swap(c.Xu, c.Xv);
    std::swap(c.Xv, c.t1);
    c.sign = -c.sign;
}

bool FitsIn31Bits(const EuclidStep &step) {
    for (uint64_t entry : step.entries)
        if (entry >= (1ull << 31)) return false;
    return true;
}

// Neighbouring matrix steps whose entries fit in 31 bits become one: the later matrix times the earlier.
int MergeMatrices(EuclidStep *steps, int count) {
    int merged = 0;
    for (int i = 0; i < count; ++i) {
        EuclidStep &last = steps[merged > 0 ? merged - 1 : 0];
        const EuclidStep &next = steps[i];
        if (merged > 0 && last.kind == EUCLID_STEP_MATRIX && next.kind == EUCLID_STEP_MATRIX && FitsIn31Bits(last) &&
            FitsIn31Bits(next)) {
            const uint64_t *e = last.entries, *f = next.entries;
            const uint64_t product[4] = {f[0] * e[0] + f[1] * e[2], f[0] * e[1] + f[1] * e[3],
                                         f[2] * e[0] + f[3] * e[2], f[2] * e[1] + f[3] * e[3]};
            std::copy(product, product + 4, last.entries);
            last.signs ^= next.signs & EUCLID_STEP_NEGATIVE;
            continue;
        }
        if (merged != i) steps[merged] = next;
        ++merged;
    }
    return merged;
}

void FoldRecorded(CofactorPair &c, EuclidStep *steps, int &count) {
    count = MergeMatrices(steps, count);
    for (int i = 0; i < count; ++i) FoldStep(c, steps[i]);
    count = 0;
}

// Layout of the matrix variant's single arena block.
struct MatrixBlock {
    EuclidStep steps[EUCLID_MATRIX_MAX_STEPS];
    uint64_t numbers[10][EUCLID_MATRIX_MAX_WORDS + 1];
    uint64_t work[2 * (EUCLID_MATRIX_MAX_WORDS + 1)];
};
static_assert(sizeof(MatrixBlock) <= EUCLID_MATRIX_BLOCK_SIZE, "the matrix variant lives in one arena block");

}  // namespace

extern "C" {

int GetNumberANDEuclidStep(_KV_CALL_CTX_ *ctx, EuclidMatrixState *state, EuclidStep *slot) {
    MPNumber &u = state->u, &v = state->v;
    slot->kind = EUCLID_STEP_QUOTIENT;
    slot->signs = 0;
    MPNumber quotient{slot->quotient, 0}, remainder = state->spare1;
    if (u.count == v.count && uCMP(u.words, v.words, u.count) == 0) {
        AssignWord(&quotient, 1);
        remainder.count = 0;
    } else {
        const int capacity = static_cast<int>(u.count - v.count + 1);
        if (!ndiv64(ctx, quotient.words, remainder.words, u.words, v.words, capacity, static_cast<int>(u.count),
                    static_cast<int>(v.count)))
            return 0;
        quotient.count = static_cast<DWORD>(capacity);
        remainder.count = v.count;
        Trim(&quotient);
        Trim(&remainder);
    }
    slot->quotientCount = quotient.count;
    state->spare1 = u;
    u = v;
    v = remainder;
    return v.count == 0 ? 3 : 1;
}

int MultLeftMatr_Q_2_2(EuclidMatrixState *state, const EuclidStep *matrix, uint64_t *work) {
    const int stepSign = (matrix->signs & EUCLID_STEP_NEGATIVE) != 0 ? -1 : 1;
    const uint64_t *e = matrix->entries;
    if (!LinearCombination(&state->spare1, &state->u, &state->v, e[0], e[1], stepSign == 1 ? 1 : 0, work) ||
        !LinearCombination(&state->spare2, &state->u, &state->v, e[2], e[3], stepSign == -1 ? 1 : 0, work))
        return 0;
    std::swap(state->u, state->spare1);
    std::swap(state->v, state->spare2);
    return 1;
}

int EuclidInversModP_64_base(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *a, const uint64_t *p, int n) {
    if (n < 1 || n > EUCLID_MATRIX_MAX_WORDS) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return 0;
    }
    ScratchBlock block(ctx, EUCLID_MATRIX_BLOCK_SIZE);
    if (!block) return 0;
    auto *b = block.as<MatrixBlock>();
    auto number = [&](int i) { return MPNumber{b->numbers[i], 0}; };
    EuclidMatrixState state{number(0), number(1), number(2), number(3), number(4)};
    if (!ndiv64(ctx, nullptr, state.spare1.words, a, p, 0, n, n)) return 0;
    Assign(&state.v, state.spare1.words, n);
    if (state.v.count == 0) return 0;
    Assign(&state.u, p, n);

    CofactorPair cofactors{number(5), number(6), number(7), number(8), number(9)};
    AssignWord(&cofactors.Xu, 0);
    AssignWord(&cofactors.Xv, 1);
    int recorded = 0;
    while (state.v.count != 0) {
        if (recorded == EUCLID_MATRIX_MAX_STEPS) FoldRecorded(cofactors, b->steps, recorded);
        EuclidStep &slot = b->steps[recorded];
        if (state.u.count == 1) {
            // Both remainders are single words: the rest of Euclid is one exact matrix.
            uint64_t x = state.u.words[0];
            const LehmerSteps steps = ExactWordSteps(&x, state.v.words[0]);
            slot = EuclidStep{EUCLID_STEP_MATRIX,
                              (steps.steps & 1) != 0 ? EUCLID_STEP_NEGATIVE : 0u,
                              {steps.A0, steps.B0, steps.A1, steps.B1},
                              0,
                              {}};
            ++recorded;
            AssignWord(&state.u, x);
            state.v.count = 0;
            break;
        }
        uint64_t uHat, vHat;
        if (state.v.count >= 2 && LeadingDigits(state.u, state.v, &uHat, &vHat)) {
            const LehmerSteps steps = SingleWordSteps(uHat, vHat);
            if (steps.B0 != 0) {
                slot = EuclidStep{EUCLID_STEP_MATRIX,
                                  (steps.steps & 1) != 0 ? EUCLID_STEP_NEGATIVE : 0u,
                                  {steps.A0, steps.B0, steps.A1, steps.B1},
                                  0,
                                  {}};
                if (MultLeftMatr_Q_2_2(&state, &slot, b->work)) {
                    ++recorded;
                    continue;
                }
            }
        }
        const int result = GetNumberANDEuclidStep(ctx, &state, &slot);
        if (result == 0) return 0;
        ++recorded;
    }
    FoldRecorded(cofactors, b->steps, recorded);
    if (state.u.count != 1 || state.u.words[0] != 1) return 0;
    return WriteInverse(out, cofactors.Xu, cofactors.sign, p, n) ? 1 : 0;
}
}
