// Checks of points that come from outside: public key material on its curve, point decompression
// (y from x and its parity, for every residue class of p the curve table holds) and the Jacobi symbol.
#include <cstring>
#include <utility>

#include <gost/keymaterial.h>
#include <secmem/secmem.h>

#include "curve_field.h"
#include "math/curve_sign.h"
#include "math/division.h"
#include "math/inversion.h"
#include "math/montgomery.h"
#include "math/mpint.h"
#include "provider/arena.h"

using zt::math::CurveField;
using zt::provider::ScratchBlock;

namespace {

constexpr int kMaxWords = CURVE_MAX_LEN / 8;
// A generator that keeps returning residues is broken; stop drawing rather than spin.
constexpr int kMaxNonResidueDraws = 256;

DWORD BitLength(const uint64_t *a, int words) {
    for (int i = words - 1; i >= 0; --i) {
        if (a[i] != 0) return static_cast<DWORD>(64 * i + 64 - __builtin_clzll(a[i]));
    }
    return 0;
}

int WordsFor(DWORD bits) { return static_cast<int>((bits + 63) / 64); }

DWORD TrailingZeroBits(const uint64_t *a, int words) {
    for (int i = 0; i < words; ++i) {
        if (a[i] != 0) return static_cast<DWORD>(64 * i + __builtin_ctzll(a[i]));
    }
    return 0;
}

void ShiftRight(uint64_t *a, int words, DWORD shift) {
    const int wordShift = static_cast<int>(shift / 64), bitShift = static_cast<int>(shift % 64);
    for (int i = 0; i < words; ++i) {
        const int from = i + wordShift;
        uint64_t low = from < words ? a[from] : 0;
        const uint64_t high = from + 1 < words ? a[from + 1] : 0;
        if (bitShift != 0) low = low >> bitShift | high << (64 - bitShift);
        a[i] = low;
    }
}

// The number scratch of RestoreY: field elements of up to 64 bytes each.
struct RootWork {
    uint64_t f[kMaxWords];
    uint64_t y[kMaxWords];
    uint64_t exponent[kMaxWords];
    uint64_t c[kMaxWords];
    uint64_t t[kMaxWords];
    uint64_t fInverse[kMaxWords];
    uint64_t jacobiN[kMaxWords];
    uint64_t jacobiA[kMaxWords];
    uint64_t jacobiWork[kMaxWords];
    uint64_t candidate[kMaxWords];
    uint64_t pMinusOne[kMaxWords];
};
static_assert(sizeof(RootWork) <= 720, "RestoreY works in 720 scratch bytes");

class SquareRoot {
public:
    SquareRoot(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EllipticCurve *curve, RootWork &w)
        : ctx_(ctx), generator_(generator), curve_(curve), p_(curve->p), n_(static_cast<int>(curve->len / 8)), w_(w) {
        std::memcpy(w_.pMinusOne, p_, curve->len);
        w_.pMinusOne[0] -= 1;  // p is odd
    }

    // (v/p): 1, -1, or 0 when it cannot be computed (v = 0 included).
    int Legendre(const uint64_t *v) {
        std::memcpy(w_.jacobiN, p_, curve_->len);
        std::memcpy(w_.jacobiA, v, curve_->len);
        int symbol = 0;
        if (!JACOBYFn64(ctx_, w_.jacobiN, BitLength(p_, n_), w_.jacobiA, BitLength(v, n_), &symbol, w_.jacobiWork,
                        curve_->len))
            return 0;
        return symbol;
    }

    // y with y^2 = f, f a non-zero square.
    bool Root(const uint64_t *f) {
        if ((p_[0] & 3) == 3) return RootThreeModFour(f);
        if ((p_[0] & 7) == 5) return RootFiveModEight(f);
        return TonelliShanks(f);
    }

private:
    bool Pow(uint64_t *out, const uint64_t *x, const uint64_t *e) {
        return big_cpow64(ctx_, out, x, e, p_, n_, n_) != 0;
    }
    bool Mul(uint64_t *out, const uint64_t *a, const uint64_t *b) { return mmul64(ctx_, out, a, b, p_, n_) != 0; }
    bool IsOne(const uint64_t *a) const { return a[0] == 1 && n_is_zero64(a + 1, n_ - 1) != 0; }
    bool IsMinusOne(const uint64_t *a) const { return uCMP(a, w_.pMinusOne, n_) == 0; }
    // exponent = (p >> shift) + add.
    void ExponentOfP(DWORD shift, uint64_t add) {
        std::memcpy(w_.exponent, p_, curve_->len);
        ShiftRight(w_.exponent, n_, shift);
        uint64_t addend[kMaxWords] = {add};
        nadd0_64(w_.exponent, addend, static_cast<uint64_t>(n_));
    }

    // p = 4m + 3: y = f^(m + 1).
    bool RootThreeModFour(const uint64_t *f) {
        ExponentOfP(2, 1);
        return Pow(w_.y, f, w_.exponent);
    }

    // p = 8m + 5: c = f^(2m + 1) is +1 or -1; y = f^(m + 1), or 2f (4f)^m.
    bool RootFiveModEight(const uint64_t *f) {
        ExponentOfP(2, 0);
        if (!Pow(w_.c, f, w_.exponent)) return false;
        if (IsOne(w_.c)) {
            ExponentOfP(3, 1);
            return Pow(w_.y, f, w_.exponent);
        }
        if (!IsMinusOne(w_.c)) return false;
        ExponentOfP(3, 0);
        uint64_t small[kMaxWords] = {4};
        if (!Mul(w_.t, f, small) || !Pow(w_.y, w_.t, w_.exponent)) return false;
        small[0] = 2;
        return Mul(w_.t, f, small) && Mul(w_.y, w_.y, w_.t);
    }

    // A random quadratic non-residue modulo p.
    bool NonResidue(uint64_t *out) {
        PRSGenerator *generator = PRSGForCall(ctx_, generator_);
        if (generator == nullptr || generator->MakeRandom == nullptr) return false;
        for (int draw = 0; draw < kMaxNonResidueDraws; ++draw) {
            if (!generator->MakeRandom(ctx_, generator, reinterpret_cast<BYTE *>(w_.candidate), curve_->len, 0))
                return false;
            if (!ndiv64(ctx_, nullptr, out, w_.candidate, p_, 0, n_, n_)) return false;
            const int symbol = Legendre(out);
            if (symbol == 0) return false;
            if (symbol == -1) return true;
        }
        return false;
    }

    // p - 1 = 2^S Q' with Q' odd: c = n^Q', y = f^((Q' + 1)/2), then the 2-power part is corrected bit by bit.
    bool TonelliShanks(const uint64_t *f) {
        const DWORD S = TrailingZeroBits(w_.pMinusOne, n_);
        if (!NonResidue(w_.candidate)) return false;
        std::memcpy(w_.exponent, w_.pMinusOne, curve_->len);
        ShiftRight(w_.exponent, n_, S);
        if (!Pow(w_.c, w_.candidate, w_.exponent)) return false;
        ShiftRight(w_.exponent, n_, 1);
        uint64_t one[kMaxWords] = {1};
        nadd0_64(w_.exponent, one, static_cast<uint64_t>(n_));
        if (!Pow(w_.y, f, w_.exponent)) return false;
        if (EuclidInversModP_64(ctx_, w_.fInverse, f, p_, n_) == 0) return false;
        for (DWORD l = 1; l < S; ++l) {
            if (!Mul(w_.t, w_.y, w_.y) || !Mul(w_.t, w_.t, w_.fInverse)) return false;
            for (DWORD i = 0; i + l + 1 < S; ++i) {
                if (!Mul(w_.t, w_.t, w_.t)) return false;
            }
            if (IsMinusOne(w_.t) && !Mul(w_.y, w_.y, w_.c)) return false;
            if (!Mul(w_.c, w_.c, w_.c)) return false;
        }
        return true;
    }

    _KV_CALL_CTX_ *ctx_;
    PRSGenerator *generator_;
    const EllipticCurve *curve_;
    const uint64_t *p_;
    int n_;
    RootWork &w_;
};

}  // namespace

extern "C" {

int IsEllipticPKM(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const EllipticCurve *curve) {
    if (key == nullptr || curve == nullptr) return 0;
    EllipticPoint *point = CreateEllipticPointFromKeyMaterial(ctx, key, curve);
    if (point == nullptr) return 0;
    const int onCurve = IsEllipticPoint_Common(ctx, point, curve);
    DestroyEllipticPoint(ctx, point);
    return onCurve == 1 ? 1 : 0;
}

int JACOBYFn64(_KV_CALL_CTX_ *ctx, uint64_t *n, DWORD nBits, uint64_t *a, DWORD aBits, int *symbol, uint64_t *work,
               DWORD len) {
    if (n == nullptr || a == nullptr || symbol == nullptr || work == nullptr || len == 0 || len % 8 != 0) return 0;
    const int words = static_cast<int>(len / 8);
    if (nBits > 8 * len || aBits > 8 * len) return 0;
    if ((n[0] & 1) == 0 || aBits == 0 || uCMP(n, a, words) <= 0) return 0;
    int result = 1;
    for (;;) {
        // A zero remainder means a common factor: the next division would be by zero.
        if (aBits == 0) return 0;
        const DWORD twos = TrailingZeroBits(a, words);
        ShiftRight(a, words, twos);
        aBits -= twos;
        const uint64_t nMod8 = n[0] & 7;
        if ((twos & 1) != 0 && (nMod8 == 3 || nMod8 == 5)) result = -result;
        if ((n[0] & 3) == 3 && (a[0] & 3) == 3) result = -result;
        if (aBits == 1) {
            *symbol = result;
            return 1;
        }
        const int aWords = WordsFor(aBits);
        if (!ndiv64(ctx, nullptr, work, n, a, 0, WordsFor(nBits), aWords)) return 0;
        std::memset(n, 0, len);
        std::memcpy(n, work, 8 * static_cast<size_t>(aWords));
        nBits = BitLength(n, words);
        std::swap(n, a);
        std::swap(nBits, aBits);
    }
}

int RestoreY(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CRYPT_PARAMS *params, const BYTE *compressed,
             DWORD compressedBits, BYTE *out) {
    if (params == nullptr || params->curve == nullptr || compressed == nullptr || out == nullptr) return 0;
    const EllipticCurve *curve = params->curve;
    const DWORD len = curve->len;
    // Exactly x and its parity byte: anything shorter would read x past the input.
    if (compressedBits % 8 != 0 || compressedBits / 8 != len + 1) return 0;
    ScratchBlock block(ctx, 720);
    if (!block) return 0;
    const BYTE parity = compressed[len];
    if (parity != COMPRESSED_POINT_Y_EVEN && parity != COMPRESSED_POINT_Y_ODD) return 0;
    std::memcpy(out, compressed, len);
    const int n = static_cast<int>(len / 8);
    uint64_t x[kMaxWords];
    std::memcpy(x, compressed, len);
    // An x outside the field names no point.
    if (uCMP(x, curve->p, n) >= 0) return 0;

    RootWork &w = *block.as<RootWork>();
    CurveField field(ctx, curve);
    field.Sqr(w.t, x);
    field.Mul(w.t, w.t, x);
    field.MulA(w.c, x);
    field.Add(w.f, w.t, w.c);
    field.Add(w.f, w.f, curve->b);
    SquareRoot root(ctx, generator, curve, w);
    bool ok = field.ok() != 0 && root.Legendre(w.f) == 1 && root.Root(w.f);
    if (ok) {
        // A root of a residue squares back to it; anything else is an arithmetic fault.
        field.Sqr(w.t, w.y);
        ok = field.ok() != 0 && field.Equal(w.t, w.f);
    }
    if (ok) {
        if ((w.y[0] & 1) != (parity & 1)) ok = nsub_64(w.y, curve->p, w.y, static_cast<uint64_t>(n)) == 0;
        if (ok) std::memcpy(out + len, w.y, len);
    }
    zt::SecureWipe(&w, sizeof(w));
    return ok ? 1 : 0;
}

}  // extern "C"
