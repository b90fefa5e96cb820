// k·P over a table of P: recoding of the scalar for each method and the accumulation of table entries,
// and the multiplication by masked key material.
#include <algorithm>
#include <cstdlib>

#include <gost/keymaterial.h>
#include <gost/masking.h>

#include "curve_field.h"
#include "curve_scalar_internal.h"
#include "provider/arena.h"

using zt::math::CurveField;
using zt::provider::ScratchBlock;

namespace zt::math {

int RecodePowers(const DWORD *k, DWORD len, int8_t *digit) {
    const DWORD w = len == 32 ? 4 : 8, radix = 1u << w, bits = 8 * len;
    DWORD carry = 0;
    int largest = 0;
    for (DWORD i = 0; i + 1 < EC_TAB_POWERS_ENTRIES; ++i) {
        DWORD g = carry;
        for (DWORD t = 0; t < w; ++t) g += ScalarBit(k, bits, w * i + t) << t;
        int d;
        if (g == radix) {
            d = 0;
            carry = 1;
        } else if (g >= radix / 2) {
            d = static_cast<int>(g) - static_cast<int>(radix);
            carry = 1;
        } else {
            d = static_cast<int>(g);
            carry = 0;
        }
        digit[i] = static_cast<int8_t>(d);
        largest = std::max(largest, std::abs(d));
    }
    digit[EC_TAB_POWERS_ENTRIES - 1] = static_cast<int8_t>(carry);
    return std::max(largest, static_cast<int>(carry));
}

}  // namespace zt::math

namespace {

using namespace zt::math;

constexpr DWORD kNafDigits = 5 * EC_TAB_WINDOW_ENTRIES;  // 260

// The scratch of a multiplication: the work area, the accumulator, a second sum and the digits.
struct MultiplyScratch {
    EllipticWorkArea work;
    PointSlot acc;
    PointSlot sum;
    union {
        int8_t naf[kNafDigits];
        int8_t power[EC_TAB_POWERS_ENTRIES];
        alignas(8) BYTE entry[4 * CURVE_MAX_LEN];
        struct {
            alignas(8) BYTE entry[4 * CURVE_MAX_LEN];
            int8_t digit[8 * CURVE_MAX_LEN / 6 + 1];
        } regular;
    } digits;
};
static_assert(sizeof(MultiplyScratch) <= EC_SCALAR_SCRATCH_BYTES, "multiplication scratch");

// Table entries of one multiplication, added to or subtracted from a point.
class Entries {
public:
    Entries(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const BYTE *table, DWORD method, EllipticWorkArea *work)
        : ctx_(ctx), curve_(curve), table_(table), entryBytes_(EntryBytesOf(curve, method)), work_(work) {}

    // R = R + d·entry(i), d = +1 or -1.
    bool Add(EllipticPoint *r, DWORD i, int sign) const {
        return AddTabElPointCMOFull(ctx_, curve_, r, table_ + i * entryBytes_, sign < 0 ? 1 : 0, work_) != 0;
    }

private:
    _KV_CALL_CTX_ *ctx_;
    const EllipticCurve *curve_;
    const BYTE *table_;
    DWORD entryBytes_;
    EllipticWorkArea *work_;
};

// R = R + A on Weierstrass points brought to a common Z.
bool AddOnCommonZ(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, EllipticPoint *a) {
    if (a->infinity != 0) return true;
    if (r->infinity != 0) {
        CopyEllipticPoint(r, a, curve);
        return true;
    }
    if (!ReduceElPointsToCommonZ(ctx, r, a, curve)) return false;
    CurveField f(ctx, curve);
    uint64_t h[CURVE_MAX_LEN / 8], rr[CURVE_MAX_LEN / 8], h2[CURVE_MAX_LEN / 8], h3[CURVE_MAX_LEN / 8];
    uint64_t w[CURVE_MAX_LEN / 8], t[CURVE_MAX_LEN / 8];
    if (!f.Equal(r->x, a->x)) {
        f.Sub(h, r->x, a->x);
        f.Sub(rr, r->y, a->y);
    } else {
        f.Add(t, r->y, a->y);
        if (f.IsZero(t)) {
            SetNeutral(r, curve);
            return f.ok();
        }
        f.Mul(h, r->y, r->z);
        f.Add(h, h, h);
        f.Sqr(rr, r->x);
        f.MulSmall(rr, rr, 3);
        f.Sqr(t, r->z);
        f.MulA(t, t);
        f.Add(rr, rr, t);
    }
    // W = r^2 Z - (X_R + X_A) h^2; X' = W h, Y' = r (X_R h^2 - W) - Y_R h^3, Z' = Z h^3.
    f.Sqr(h2, h);
    f.Mul(h3, h2, h);
    f.Sqr(w, rr);
    f.Mul(w, w, r->z);
    f.Add(t, r->x, a->x);
    f.Mul(t, t, h2);
    f.Sub(w, w, t);
    f.Mul(t, r->x, h2);
    f.Sub(t, t, w);
    f.Mul(t, t, rr);
    f.Mul(r->y, r->y, h3);
    f.Sub(r->y, t, r->y);
    f.Mul(r->x, w, h);
    f.Mul(r->z, r->z, h3);
    return f.ok();
}

// Non-adjacent form of k: digits in {-1, 0, +1}, least significant first, no two adjacent non-zero.
void RecodeNaf(const DWORD *k, DWORD bits, int8_t *naf) {
    DWORD carry = 0;
    for (DWORD i = 0; i < kNafDigits; ++i) {
        const DWORD t = ScalarBit(k, bits, i) + carry;
        if (t != 1) {
            naf[i] = 0;
            carry = t >> 1;
        } else if (ScalarBit(k, bits, i + 1) != 0) {
            naf[i] = -1;
            carry = 1;
        } else {
            naf[i] = 1;
            carry = 0;
        }
    }
}

// Window method: windows of five NAF digits, summed level by level from 21 down to 1. Variable time in k (the
// levels and additions follow the digits), like the power method: both serve public scalars; secret ones go
// through the comb and the odd-multiple method, which are constant-time.
bool MultiplyWindow(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, MultiplyScratch *s, const Entries &entries,
                    const DWORD *k, EllipticPoint *r) {
    int8_t *naf = s->digits.naf;
    RecodeNaf(k, 8 * curve->len, naf);
    // Window i's value, kept in the first 52 digit bytes once its five digits are read.
    for (DWORD i = 0; i < EC_TAB_WINDOW_ENTRIES; ++i) {
        int value = 0;
        for (int t = 4; t >= 0; --t) value = 2 * value + naf[5 * i + t];
        naf[i] = static_cast<int8_t>(value);
    }
    EllipticPoint *a = s->sum.Init(curve, EC_FORM_WEIERSTRASS);
    SetNeutral(a, curve);
    for (int level = 21; level >= 1; --level) {
        for (DWORD i = 0; i < EC_TAB_WINDOW_ENTRIES; ++i) {
            if (std::abs(naf[i]) == level && !entries.Add(a, i, naf[i])) return false;
        }
        if (a->infinity == 0 && !AddOnCommonZ(ctx, curve, r, a)) return false;
    }
    return true;
}

// Entry `index` of a method's table, read by a full scan (see ScanEntries).
void ChooseEntry(uint64_t *chosen, const BYTE *table, DWORD entryBytes, DWORD count, uint64_t index) {
    ScanEntries(chosen, reinterpret_cast<const uint64_t *>(table), entryBytes / 8, count, index);
}

// The chosen entry negated when `negate` is all-ones, by masks: Y for the Weierstrass form, X (and T) for the
// Edwards forms.
bool NegateChosen(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *entry, uint64_t negate) {
    CurveField f(ctx, curve);
    const DWORD words = curve->len / 8;
    uint64_t negated[CURVE_MAX_LEN / 8];
    for (uint64_t *coordinate : {entry->form == EC_FORM_WEIERSTRASS ? entry->y : entry->x, entry->t}) {
        if (coordinate == nullptr) continue;
        f.Neg(negated, coordinate);
        SelectWords(coordinate, negate, negated, coordinate, words);
    }
    return f.ok() != 0;
}

// Odd multiples, constant-time in k: the regular signed recoding of Joye and Tunstall ("Exponent recoding and
// regular exponentiation algorithms", 2009) of k' = k | 1, whose digits are all odd and non-zero, so that
// every window of six bits costs six doublings and one addition of an entry read by a full table scan;
// for an even k the result is k'·P - P, chosen by masks after the one extra addition. Digit i (from the
// bottom) is (k' mod 128) - 64, after which k' = (k' >> 6) | 1; the last is what remains, below 64.
bool MultiplyOdd(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, MultiplyScratch *s, const BYTE *table, const DWORD *k,
                 EllipticPoint *r) {
    const DWORD bits = 8 * curve->len, words = curve->len / 8, count = bits / 6 + 1;
    const DWORD entryBytes = EntryBytesOf(curve, EC_TAB_ODD);
    int8_t *digit = s->digits.regular.digit;
    uint64_t rest[CURVE_MAX_LEN / 8 + 1] = {};
    std::memcpy(rest, k, curve->len);
    const uint64_t even = 0 - static_cast<uint64_t>((rest[0] & 1) ^ 1);
    rest[0] |= 1;
    for (DWORD i = 0; i + 1 < count; ++i) {
        digit[i] = static_cast<int8_t>(static_cast<int>(rest[0] & 127) - 64);
        for (DWORD w = 0; w < words; ++w) rest[w] = (rest[w] >> 6) | (rest[w + 1] << 58);
        rest[0] |= 1;
    }
    digit[count - 1] = static_cast<int8_t>(rest[0]);
    zt::SecureWipe(rest, sizeof rest);

    auto *chosen = reinterpret_cast<uint64_t *>(s->digits.regular.entry);
    const bool extended = r->form == EC_FORM_EDWARDS_EXTENDED;
    EllipticPoint entry{chosen, chosen + words, chosen + 2 * words, extended ? chosen + 3 * words : nullptr,
                        0,      r->form};
    for (DWORD i = count; i-- > 0;) {
        const auto v = static_cast<uint64_t>(static_cast<int64_t>(digit[i]));
        const uint64_t negative = 0 - (v >> 63), magnitude = (v ^ negative) - negative;
        ChooseEntry(chosen, table, entryBytes, EC_TAB_ODD_ENTRIES, (magnitude - 1) / 2);
        if (!NegateChosen(ctx, curve, &entry, negative)) return false;
        if (i + 1 == count) {
            // The top digit is positive: R starts as its entry.
            uint64_t *to[4] = {r->x, r->y, r->z, r->t};
            for (DWORD part = 0; part < entryBytes / curve->len; ++part)
                std::memcpy(to[part], chosen + part * words, curve->len);
            r->infinity = 0;
            continue;
        }
        if (!DoublePointTimes(ctx, curve, r, 6, &s->work) || !AddElPoints_Common(ctx, r, r, &entry, curve, &s->work))
            return false;
    }
    // R - P, kept for an even k.
    ChooseEntry(chosen, table, entryBytes, EC_TAB_ODD_ENTRIES, 0);
    EllipticPoint *less = s->sum.Init(curve, r->form);
    if (!NegateChosen(ctx, curve, &entry, ~uint64_t{0}) || !AddElPoints_Common(ctx, less, r, &entry, curve, &s->work))
        return false;
    uint64_t *from[4] = {less->x, less->y, less->z, less->t}, *to[4] = {r->x, r->y, r->z, r->t};
    for (DWORD part = 0; part < entryBytes / curve->len; ++part)
        SelectWords(to[part], even, from[part], to[part], words);
    const uint64_t lessNeutral = 0 - static_cast<uint64_t>(less->infinity != 0);
    r->infinity = static_cast<int32_t>((even & lessNeutral) & 1);
    return true;
}

// Comb: the five teeth F bits apart give the index of the entry of each column; entry v - 1 is
// sum_j b_j·2^(jF)·P over the bits b_j of v.
//
// Constant-time in k: every column does the same work whatever its bits: a doubling (after the first
// column), a scan of all 31 entries, one addition and masked selections. "R is neutral" is only a mask; while
// it is set, R is held as a stand-in that looks finite to the addition, (1 : 0 : 0) (and T = 0 in extended
// Edwards form), so the addition never meets its infinity flags; a zero column adds that stand-in to a finite
// R (and entry 0 to a neutral one), and the selections keep R, the entry or the sum.
//
// Why no addition on this path takes an early exit (the Weierstrass addition branches where both points
// have one x, the extended Edwards addition with e = -1 where x1·y2 = y1·x2), for 0 <= k < q:
// - A sum with the stand-in is thrown away. The stand-in has Z = 0, X != 0 and Y = 0, so the tests reduce
//   to the other point's Z (Weierstrass: X2·Z1 - X1·Z2 = -Z2 or Z1) or Y (Edwards: Y2 or Y1), which a finite
//   point of odd order never has zero; R neutral and a zero column together add entry 0, not the stand-in.
// - A kept sum adds entry E to a finite R. Before column c the doubled R is a·P with
//   a = sum_j 2^(jF)·2·floor(k_j / 2^(F-c)), k_j the j-th F-bit part of k, so 0 < a <= k, and E = e·P with
//   0 < e < 2^(4F+1), which is below q on every curve of the table. R = -E would need q | a + e, but 0 < a + e <= k < q (a + e is the part of k read
//   so far). R = E would need a = e, as |a - e| < q; but a's base-2^F digits are all even and e's are
//   0 or 1, not all 0.
// Larger scalars (the unmasked entry takes any k) may reach the exceptional cases, which the addition then
// handles: R = E doubles, and R = -E gives the neutral element, which sets the mask.
bool MultiplyComb(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, MultiplyScratch *s, const BYTE *table, const DWORD *k,
                  EllipticPoint *r) {
    const DWORD bits = 8 * curve->len, teeth = (bits + 4) / 5, words = curve->len / 8;
    const DWORD entryBytes = EntryBytesOf(curve, EC_TAB_COMB), parts = entryBytes / curve->len;
    const bool extended = r->form == EC_FORM_EDWARDS_EXTENDED;
    // The chosen entry lives in the digit bytes, which the comb does not otherwise use.
    auto *chosen = reinterpret_cast<uint64_t *>(s->digits.entry);
    const EllipticPoint entry{chosen, chosen + words, chosen + 2 * words, extended ? chosen + 3 * words : nullptr,
                              0,      r->form};
    EllipticPoint *sum = s->sum.Init(curve, r->form);
    const uint64_t standInWords[4 * CURVE_MAX_LEN / 8] = {1};
    const uint64_t *const standIn[4] = {standInWords, standInWords + words, standInWords + 2 * words,
                                        standInWords + 3 * words};
    uint64_t *const acc[4] = {r->x, r->y, r->z, r->t}, *const next[4] = {sum->x, sum->y, sum->z, sum->t};
    uint64_t *const picked[4] = {chosen, chosen + words, chosen + 2 * words, chosen + 3 * words};
    // out = mask ? a : b, coordinate by coordinate.
    const auto select = [parts, words](uint64_t *const *out, uint64_t mask, const uint64_t *const *a,
                                       const uint64_t *const *b) {
        for (DWORD part = 0; part < parts; ++part)
            SelectWords(out[part], mask, a[part], b[part], static_cast<int>(words));
    };
    r->infinity = 0;
    uint64_t neutral = ~uint64_t{0};
    for (DWORD c = 0; c < teeth; ++c) {
        if (c > 0 && !DoubleElPoint_Common(ctx, r, r, curve, &s->work)) return false;
        select(acc, neutral, standIn, acc);
        uint64_t v = 0;
        for (int j = 4; j >= 0; --j) v = 2 * v + ScalarBit(k, bits, static_cast<DWORD>(j) * teeth + teeth - 1 - c);
        const uint64_t zero = ZeroMask(v);
        ChooseEntry(chosen, table, entryBytes, EC_TAB_COMB_ENTRIES, (v - 1) & ~zero);
        select(picked, zero & ~neutral, standIn, picked);
        if (AddElPoints_Common(ctx, sum, r, &entry, curve, &s->work) != 1) return false;
        // Added to the neutral element the sum is the entry; a zero column keeps R as it was.
        const uint64_t sumNeutral = 0 - static_cast<uint64_t>(sum->infinity != 0);
        select(next, neutral, picked, next);
        select(acc, zero, acc, next);
        neutral = (neutral & zero) | (~neutral & ~zero & sumNeutral);
        sum->infinity = 0;
    }
    if (neutral != 0) SetNeutral(r, curve);
    return true;
}

// A adds the entries whose absolute digit satisfies `belongs`; then R = R + A.
template <class Belongs>
bool AccumulateLevel(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, MultiplyScratch *s, const Entries &entries,
                     EllipticPoint *a, EllipticPoint *r, Belongs belongs) {
    const int8_t *digit = s->digits.power;
    for (DWORD i = 0; i < EC_TAB_POWERS_ENTRIES; ++i) {
        if (digit[i] != 0 && belongs(std::abs(digit[i])) && !entries.Add(a, i, digit[i])) return false;
    }
    return a->infinity != 0 || AddElPoints_Common(ctx, r, r, a, curve, &s->work);
}

// Variable time in k, for public scalars (see the window method).
bool MultiplyPowers(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, MultiplyScratch *s, const Entries &entries,
                    const DWORD *k, EllipticPoint *r) {
    const int largest = RecodePowers(k, curve->len, s->digits.power);
    EllipticPoint *a = s->sum.Init(curve, r->form);
    SetNeutral(a, curve);
    if (curve->len == 32) {
        for (int level = largest; level >= 1; --level) {
            if (!AccumulateLevel(ctx, curve, s, entries, a, r, [level](int d) { return d == level; })) return false;
        }
        return true;
    }
    // Multiples of 8 first, then R = 8·R, then the residues modulo 8.
    for (int level = largest / 8 * 8; level >= 8; level -= 8) {
        auto inBand = [level](int d) { return d >= level && d < level + 8; };
        if (!AccumulateLevel(ctx, curve, s, entries, a, r, inBand)) return false;
    }
    if (!DoublePointTimes(ctx, curve, r, 3, &s->work)) return false;
    SetNeutral(a, curve);
    for (int residue = 7; residue >= 1; --residue) {
        if (!AccumulateLevel(ctx, curve, s, entries, a, r, [residue](int d) { return d % 8 == residue; })) return false;
    }
    return true;
}

bool IsZeroCoordinate(const uint64_t *z, DWORD len) {
    for (DWORD i = 0; i < len / 8; ++i) {
        if (z[i] != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" {

int AddTabElPointCMOFull(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const void *entry,
                         int negate, EllipticWorkArea *work) {
    const DWORD len = curve->len;
    const auto *bytes = static_cast<const BYTE *>(entry);
    const bool extended = r->form == EC_FORM_EDWARDS_EXTENDED;
    if (r->infinity == 0 && negate == 0) {
        // The addition only reads its second operand, so an entry taken as it is needs no copy.
        auto *words = reinterpret_cast<uint64_t *>(const_cast<BYTE *>(bytes));
        const DWORD n = len / 8;
        EllipticPoint view{words, words + n, words + 2 * n, extended ? words + 3 * n : nullptr, 0, r->form};
        return AddElPoints_Common(ctx, r, r, &view, curve, work);
    }
    ScratchBlock block(ctx, sizeof(PointSlot));
    if (!block) return 0;
    EllipticPoint *target = r->infinity != 0 ? r : block.as<PointSlot>()->Init(curve, r->form);
    std::memcpy(target->x, bytes, len);
    std::memcpy(target->y, bytes + len, len);
    std::memcpy(target->z, bytes + 2 * len, len);
    if (extended) std::memcpy(target->t, bytes + 3 * len, len);
    target->infinity = 0;
    if (negate != 0) {
        CurveField f(ctx, curve);
        if (r->form == EC_FORM_WEIERSTRASS) {
            f.Neg(target->y, target->y);
        } else {
            f.Neg(target->x, target->x);
            if (extended) f.Neg(target->t, target->t);
        }
        if (!f.ok()) return 0;
    }
    if (target == r) return 1;
    return AddElPoints_Common(ctx, r, r, target, curve, work);
}

int EllipticTabMultiple(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const void *table,
                        const DWORD *k, DWORD method) {
    if (curve == nullptr || r == nullptr || k == nullptr || EllipticTabBytes(curve, method) == 0) return 0;
    ScratchBlock block(ctx, EC_SCALAR_SCRATCH_BYTES);
    if (!block) return 0;
    r->form = curve->basePoint->form;
    auto *s = block.as<MultiplyScratch>();
    void *built = nullptr;
    if (table == nullptr) {
        // A new, empty R asks for a multiple of the base point.
        const EllipticPoint *p = IsZeroCoordinate(r->z, curve->len) ? curve->basePoint : r;
        built = BuildMethodTable(ctx, curve, p, method);
        if (built == nullptr) return 0;
        table = built;
    }
    const DWORD accumulationForm = method == EC_TAB_WINDOW ? EC_FORM_WEIERSTRASS : r->form;
    EllipticPoint *acc = s->acc.Init(curve, accumulationForm);
    SetNeutral(acc, curve);
    const Entries entries(ctx, curve, static_cast<const BYTE *>(table), method, &s->work);
    bool ok;
    switch (method) {
    case EC_TAB_WINDOW:
        ok = MultiplyWindow(ctx, curve, s, entries, k, acc);
        break;
    case EC_TAB_ODD:
        ok = MultiplyOdd(ctx, curve, s, static_cast<const BYTE *>(table), k, acc);
        break;
    case EC_TAB_COMB:
        ok = MultiplyComb(ctx, curve, s, static_cast<const BYTE *>(table), k, acc);
        break;
    default:
        ok = MultiplyPowers(ctx, curve, s, entries, k, acc);
        break;
    }
    zt::SecureWipe(&s->digits, sizeof s->digits);
    if (built != nullptr) rFreeMemory(ctx, built, KV_POOL_DATA);
    if (ok && acc->infinity == 0) ok = ConvertPointForm(ctx, curve, acc, r->form);
    if (!ok) return 0;
    const DWORD form = r->form;
    CopyEllipticPoint(r, acc, curve);
    if (acc->infinity != 0) {
        SetNeutral(r, curve);
        r->form = form;
    }
    return 1;
}

int EllipticTabMultiple_mask(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const void *table,
                             const KeyMaterial *key, DWORD method) {
    if (curve == nullptr || key == nullptr || key->keyShare == nullptr || key->keyShare->length > EC_SCALAR_PLAIN_BYTES)
        return 0;
    ScratchBlock block(ctx, EC_SCALAR_PLAIN_BYTES);
    if (!block) return 0;
    auto *plain = block.as<BYTE>();
    std::memset(plain, 0, EC_SCALAR_PLAIN_BYTES);
    int ok = VerifyKeyMaterial(key) &&
             DemaskKeyMaterial(ctx, reinterpret_cast<const DWORD *>(curve->qCopy), key, plain) &&
             EllipticTabMultiple(ctx, curve, r, table, reinterpret_cast<const DWORD *>(plain), method);
    zt::SecureWipe(plain, EC_SCALAR_PLAIN_BYTES);
    return ok ? 1 : 0;
}
}
