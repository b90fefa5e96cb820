// The fast multiplications of the signatures, on the curves whose p is 2^n - c (the GOST sets) and on NIST
// P-256 and P-384: Weierstrass curves with a = -3 and prime order, and the twisted Edwards curves.
//
// Signing: k·G over fixed-base tables, one per parameter set, built on first use and kept for the life of the
// process (they hold only multiples of the public base point): window i of 6 bits has the 32 affine points
// j·2^(6i)·G, j = 1 to 32, so that k·G is the sum of one entry (or its negation) per window, without
// doublings. Verification: z1·G + z2·Q by interleaved width-w NAF, over 32 odd multiples of G kept with
// the same tables and 8 odd multiples of Q made for the call.
#include "curve_fast.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <secmem/secmem.h>

#include "curve_scalar_internal.h"
#include "math/inversion.h"
#include "math/modp.h"
#include "modp_fixed.h"
#include "modp_minus_c.h"

namespace zt::math {
namespace {

constexpr int kWindow = 6;  // bits of a fixed-base window
constexpr int kWindowEntries = 1 << (kWindow - 1);  // 32: digits from -32 to 32
constexpr int kOddG = 32;  // odd multiples of G for verification (width 7)
constexpr int kOddQ = 8;  // odd multiples of Q (width 5)

// The field modulo p = 2^(64N) - c on fully reduced operands: the GOST primes with c below 2^64, and the
// P-256 and P-384 primes (c = 2^224 - 2^192 - 2^96 + 1, 2^128 + 2^96 - 2^32 + 1) on their own products.
// Sums and differences are branch-free.
template <int N>
struct Field {
    const uint64_t *p;
    uint64_t cWords[N];  // 2^(64N) - p
    MinusCProduct mul, sqr;

    explicit Field(const EllipticCurve *curve) : p(curve->p) {
        const uint64_t zero[N] = {};
        SubN<N>(cWords, zero, p);
        const MinusCProducts &products = ChosenMinusCProducts();
        const bool p256 = N == 4 && IsP256(p);
        mul = N == 6 ? products.mulP384 : p256 ? products.mulP256 : N == 4 ? products.mul4 : products.mul8;
        sqr = N == 6 ? products.sqrP384 : p256 ? products.sqrP256 : N == 4 ? products.sqr4 : products.sqr8;
    }
    void Mul(uint64_t *o, const uint64_t *a, const uint64_t *b) const { mul(o, a, b, cWords[0]); }
    void Sqr(uint64_t *o, const uint64_t *a) const { sqr(o, a, nullptr, cWords[0]); }
    // a + b reduces to a + b + c - 2^(64N) exactly when either of the two additions carries; a - b that
    // borrows becomes a - b + p, which is the difference less c modulo 2^(64N).
    void Add(uint64_t *o, const uint64_t *a, const uint64_t *b) const {
        uint64_t sum[N], raised[N];
        const uint64_t carry = AddN<N>(sum, a, b);
        const uint64_t over = AddN<N>(raised, sum, cWords);
        SelectWords(o, 0 - (carry | over), raised, sum, N);
    }
    void Sub(uint64_t *o, const uint64_t *a, const uint64_t *b) const {
        uint64_t difference[N], masked[N];
        const uint64_t borrow = 0 - SubN<N>(difference, a, b);
        for (int i = 0; i < N; ++i) masked[i] = cWords[i] & borrow;
        SubN<N>(o, difference, masked);
    }
    void Neg(uint64_t *o, const uint64_t *a) const {
        const uint64_t zero[N] = {};
        Sub(o, zero, a);
    }
    // Reads every word, whatever the value.
    static bool IsZero(const uint64_t *a) {
        uint64_t any = 0;
        for (int i = 0; i < N; ++i) any |= a[i];
        return any == 0;
    }
};

// Which arithmetic a curve gets, if any.
enum class Kind { None, Weierstrass, Edwards };

Kind KindOf(const EllipticCurve *curve) {
    if (curve == nullptr || curve->basePoint == nullptr) return Kind::None;
    const bool nist = (curve->len == 32 && IsP256(curve->p)) || (curve->len == 48 && IsP384(curve->p));
    if (!nist && (curve->mulMode != MODP_MODE_FULL_MINUS_C || (curve->len != 32 && curve->len != 64)))
        return Kind::None;
    const DWORD form = curve->basePoint->form;
    // Weierstrass: the doubling below needs a = -3, and the fixed-base sums a q within 2^(8·len-6) of 2^(8·len)
    // (see FixedWeierstrass).
    if (form == EC_FORM_WEIERSTRASS) {
        const bool minusThree = curve->aLong == 0 && curve->aSmall == 3 && curve->aNegative != 0;
        return minusThree && curve->q[curve->len / 8 - 1] >> 58 == 0x3F ? Kind::Weierstrass : Kind::None;
    }
    if (form <= EC_FORM_EDWARDS_EXTENDED && curve->d != nullptr) return Kind::Edwards;
    return Kind::None;
}

// ---- Weierstrass points ----

// Jacobian (x = X/Z^2, y = Y/Z^3) with an infinity flag while multiplying, projective (x = X/Z, y = Y/Z) as
// the result. The affine table entries are x, y.
template <int N>
struct WPoint {
    uint64_t x[N], y[N], z[N];
    bool infinity;
};

// R = P + (x2, y2) for P Jacobian and an affine point (madd-2007-bl of the Explicit-Formulas Database),
// without a branch: P must be neither the neutral element nor equal to the other point or its negation,
// which the fixed-base sums below rule out.
template <int N>
void MixedAdd(const Field<N> &f, WPoint<N> &r, const WPoint<N> &p, const uint64_t *x2, const uint64_t *y2) {
    uint64_t z1z1[N], u2[N], s2[N], h[N], hh[N], i[N], j[N], rr[N], v[N], t[N];
    f.Sqr(z1z1, p.z);
    f.Mul(u2, x2, z1z1);
    f.Mul(s2, y2, p.z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, p.x);
    f.Sqr(hh, h);
    f.Add(i, hh, hh);
    f.Add(i, i, i);
    f.Mul(j, h, i);
    f.Sub(rr, s2, p.y);
    f.Add(rr, rr, rr);
    f.Mul(v, p.x, i);
    f.Add(t, p.z, h);
    f.Sqr(t, t);
    f.Sub(t, t, z1z1);
    f.Sub(r.z, t, hh);
    f.Mul(t, p.y, j);
    f.Add(t, t, t);  // 2·Y1·J, before R's Y may overwrite P's
    f.Sqr(r.x, rr);
    f.Sub(r.x, r.x, j);
    f.Sub(r.x, r.x, v);
    f.Sub(r.x, r.x, v);
    f.Sub(v, v, r.x);
    f.Mul(v, rr, v);
    f.Sub(r.y, v, t);
}

// Jacobian doubling on a = -3 (dbl-2001-b of the Explicit-Formulas Database), in place.
template <int N>
void JacobianDouble(const Field<N> &f, WPoint<N> &p) {
    if (p.infinity) return;
    uint64_t delta[N], gamma[N], beta[N], alpha[N], t[N], u[N];
    f.Sqr(delta, p.z);
    f.Sqr(gamma, p.y);
    f.Mul(beta, p.x, gamma);
    f.Sub(t, p.x, delta);
    f.Add(u, p.x, delta);
    f.Mul(alpha, t, u);
    f.Add(t, alpha, alpha);
    f.Add(alpha, alpha, t);
    f.Mul(t, p.y, p.z);
    f.Add(p.z, t, t);  // 2·Y·Z, one product in place of (Y + Z)^2 - gamma - delta
    f.Add(beta, beta, beta);
    f.Add(beta, beta, beta);  // 4·beta
    f.Sqr(t, alpha);
    f.Add(u, beta, beta);
    f.Sub(p.x, t, u);
    f.Sub(t, beta, p.x);
    f.Mul(t, alpha, t);
    f.Sqr(gamma, gamma);
    f.Add(gamma, gamma, gamma);
    f.Add(gamma, gamma, gamma);
    f.Add(gamma, gamma, gamma);  // 8·gamma^2
    f.Sub(p.y, t, gamma);
}

// P = P + Q in Jacobian coordinates (add-2007-bl; madd-2007-bl when z2 is null and Q affine), negating Q
// first when asked. Variable time: the neutral element, equal points and opposite points branch.
template <int N>
void JacobianAdd(const Field<N> &f, WPoint<N> &p, const uint64_t *x2, const uint64_t *y2In, const uint64_t *z2,
                 bool negate) {
    uint64_t y2[N];
    if (negate) {
        f.Neg(y2, y2In);
    } else {
        std::memcpy(y2, y2In, sizeof y2);
    }
    if (p.infinity) {
        std::memcpy(p.x, x2, sizeof p.x);
        std::memcpy(p.y, y2, sizeof p.y);
        if (z2 != nullptr) {
            std::memcpy(p.z, z2, sizeof p.z);
        } else {
            std::memset(p.z, 0, sizeof p.z);
            p.z[0] = 1;
        }
        p.infinity = false;
        return;
    }
    uint64_t z1z1[N], u1[N], u2[N], s1[N], s2[N], h[N], r[N], i[N], j[N], v[N], t[N];
    f.Sqr(z1z1, p.z);
    f.Mul(u2, x2, z1z1);
    f.Mul(s2, y2, p.z);
    f.Mul(s2, s2, z1z1);
    if (z2 != nullptr) {
        f.Sqr(t, z2);
        f.Mul(u1, p.x, t);
        f.Mul(s1, p.y, z2);
        f.Mul(s1, s1, t);
    } else {
        std::memcpy(u1, p.x, sizeof u1);
        std::memcpy(s1, p.y, sizeof s1);
    }
    f.Sub(h, u2, u1);
    f.Sub(r, s2, s1);
    if (Field<N>::IsZero(h)) {
        if (Field<N>::IsZero(r)) {
            JacobianDouble(f, p);
        } else {
            p.infinity = true;
        }
        return;
    }
    f.Add(r, r, r);
    f.Add(i, h, h);
    f.Sqr(i, i);
    f.Mul(j, h, i);
    f.Mul(v, u1, i);
    f.Sqr(t, r);
    f.Sub(t, t, j);
    f.Sub(t, t, v);
    f.Sub(p.x, t, v);
    f.Sub(t, v, p.x);
    f.Mul(t, r, t);
    f.Mul(s1, s1, j);
    f.Add(s1, s1, s1);
    f.Sub(p.y, t, s1);
    f.Mul(t, p.z, h);
    if (z2 != nullptr) f.Mul(t, t, z2);
    f.Add(p.z, t, t);
}

// Jacobian to projective, in place: (X·Z, Y, Z^3).
template <int N>
void ToProjective(const Field<N> &f, WPoint<N> &p) {
    uint64_t z3[N];
    f.Sqr(z3, p.z);
    f.Mul(z3, z3, p.z);
    f.Mul(p.x, p.x, p.z);
    std::memcpy(p.z, z3, sizeof z3);
}

// ---- Edwards points ----

// Extended coordinates (X : Y : Z : T), x = X/Z, y = Y/Z, T = XY/Z, on e·x^2 + y^2 = 1 + d·x^2·y^2. The table
// entries are affine: x, y and d·x·y.
template <int N>
struct EPoint {
    uint64_t x[N], y[N], z[N], t[N];
};

template <int N>
void SetEdwardsNeutral(EPoint<N> &p) {
    std::memset(&p, 0, sizeof p);
    p.y[0] = 1;
    p.z[0] = 1;
}

// P = P + Q with Q as X, Y, Z (null: 1) and d·T, by the unified addition of Hisil, Wong, Carter and Dawson
// (add-2008-hwcd): no branch on the values, and complete on points of odd order, which all the multiples of
// G and of a checked public key are.
template <int N>
void EdwardsAdd(const Field<N> &f, bool eNegative, EPoint<N> &p, const uint64_t *x2, const uint64_t *y2,
                const uint64_t *z2, const uint64_t *dt2) {
    uint64_t a[N], b[N], c[N], d[N], e[N], g[N], h[N], u[N];
    f.Mul(a, p.x, x2);
    f.Mul(b, p.y, y2);
    f.Mul(c, p.t, dt2);
    if (z2 != nullptr) {
        f.Mul(d, p.z, z2);
    } else {
        std::memcpy(d, p.z, sizeof d);
    }
    f.Add(e, p.x, p.y);
    f.Add(u, x2, y2);
    f.Mul(e, e, u);
    f.Sub(e, e, a);
    f.Sub(e, e, b);
    f.Sub(u, d, c);  // F
    f.Add(g, d, c);
    if (eNegative) {
        f.Add(h, b, a);
    } else {
        f.Sub(h, b, a);
    }
    f.Mul(p.x, e, u);
    f.Mul(p.y, g, h);
    f.Mul(p.t, e, h);
    f.Mul(p.z, u, g);
}

// P = 2·P (dbl-2008-hwcd); T only when an addition reads it next.
template <int N>
void EdwardsDouble(const Field<N> &f, bool eNegative, EPoint<N> &p, bool withT) {
    uint64_t a[N], b[N], c[N], e[N], g[N], h[N];
    f.Sqr(a, p.x);
    f.Sqr(b, p.y);
    f.Sqr(c, p.z);
    f.Add(c, c, c);
    if (eNegative) f.Neg(a, a);
    f.Add(e, p.x, p.y);
    f.Sqr(e, e);
    f.Sub(e, e, b);
    if (eNegative) {
        f.Add(e, e, a);  // (X + Y)^2 - X^2 - Y^2 with a = -X^2
    } else {
        f.Sub(e, e, a);
    }
    f.Add(g, a, b);
    f.Sub(c, g, c);  // F
    f.Sub(h, a, b);
    f.Mul(p.x, e, c);
    f.Mul(p.y, g, h);
    if (withT) f.Mul(p.t, e, h);
    f.Mul(p.z, c, g);
}

// ---- The kept tables ----

struct BaseTables {
    std::vector<uint64_t> key;
    std::vector<uint64_t> fixed;  // windows × 32 entries of 2N (Weierstrass) or 3N (Edwards) words
    std::vector<uint64_t> odd;  // G, 3G, ..., 63G, entries as above
};

constexpr int WindowsOf(int n) { return (64 * n + 1 + kWindow - 1) / kWindow; }

// What identifies a parameter set's base point: the sizes, p, q, the curve coefficient and G as stored.
std::vector<uint64_t> KeyOf(const EllipticCurve *curve, Kind kind) {
    const DWORD n = curve->len / 8;
    std::vector<uint64_t> key{curve->len, curve->basePoint->form, curve->eNegative};
    for (const uint64_t *part :
         std::initializer_list<const uint64_t *>{curve->p, curve->q, kind == Kind::Weierstrass ? curve->b : curve->d,
                                                 curve->basePoint->x, curve->basePoint->y, curve->basePoint->z})
        key.insert(key.end(), part, part + n);
    return key;
}

// values[i] = values[i]^-1 for non-zero values, with one inversion (Montgomery's trick).
template <int N>
bool InvertAll(_KV_CALL_CTX_ *ctx, const Field<N> &f, std::vector<uint64_t *> &values) {
    const size_t count = values.size();
    std::vector<uint64_t> prefix(count * N);
    std::memcpy(prefix.data(), values[0], 8 * N);
    for (size_t i = 1; i < count; ++i) f.Mul(&prefix[i * N], &prefix[(i - 1) * N], values[i]);
    uint64_t inverse[N], t[N];
    if (EuclidInversModP_64(ctx, inverse, &prefix[(count - 1) * N], f.p, N) != 1) return false;
    for (size_t i = count - 1; i > 0; --i) {
        f.Mul(t, inverse, &prefix[(i - 1) * N]);
        f.Mul(inverse, inverse, values[i]);
        std::memcpy(values[i], t, sizeof t);
    }
    std::memcpy(values[0], inverse, sizeof inverse);
    return true;
}

// The points the tables hold, in the order stored: the fixed-base windows, then the odd multiples of G.
template <class Point, class Add, class Double>
std::vector<Point> TablePoints(const Point &g, int windows, Add add, Double twice) {
    std::vector<Point> points;
    points.reserve(static_cast<size_t>(windows) * kWindowEntries + kOddG);
    Point base = g;
    for (int i = 0; i < windows; ++i) {
        // j·B for j = 1 to 32; the next window's B is 2·(32·B).
        points.push_back(base);
        Point running = base;
        twice(running);
        points.push_back(running);
        for (int j = 3; j <= kWindowEntries; ++j) {
            add(running, base);
            points.push_back(running);
        }
        base = running;
        twice(base);
    }
    Point twiceG = g, running = g;
    twice(twiceG);
    points.push_back(running);
    for (int j = 1; j < kOddG; ++j) {
        add(running, twiceG);
        points.push_back(running);
    }
    return points;
}

// G affine, from the base point in any of the curve's forms.
template <int N>
bool AffineBase(_KV_CALL_CTX_ *ctx, const Field<N> &f, const EllipticCurve *curve, uint64_t *x, uint64_t *y) {
    const EllipticPoint *g = curve->basePoint;
    uint64_t inverse[N];
    if (g->form == EC_FORM_EDWARDS_INVERTED) {
        // x = Z/X, y = Z/Y: with w = (X·Y)^-1, x = Z·Y·w and y = Z·X·w.
        uint64_t product[N];
        f.Mul(product, g->x, g->y);
        if (EuclidInversModP_64(ctx, inverse, product, f.p, N) != 1) return false;
        f.Mul(inverse, inverse, g->z);
        f.Mul(x, inverse, g->y);
        f.Mul(y, inverse, g->x);
        return true;
    }
    if (EuclidInversModP_64(ctx, inverse, g->z, f.p, N) != 1) return false;
    f.Mul(x, g->x, inverse);
    f.Mul(y, g->y, inverse);
    return true;
}

template <int N>
bool BuildWeierstrass(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, BaseTables &tables) {
    const Field<N> f(curve);
    WPoint<N> g{};
    if (!AffineBase<N>(ctx, f, curve, g.x, g.y)) return false;
    g.z[0] = 1;
    auto points = TablePoints(
        g, WindowsOf(N), [&f](WPoint<N> &r, const WPoint<N> &q) { JacobianAdd<N>(f, r, q.x, q.y, q.z, false); },
        [&f](WPoint<N> &r) { JacobianDouble<N>(f, r); });
    std::vector<uint64_t *> zs;
    for (auto &point : points) {
        if (point.infinity) return false;
        zs.push_back(point.z);
    }
    if (!InvertAll<N>(ctx, f, zs)) return false;
    std::vector<uint64_t> entries(points.size() * 2 * N);
    for (size_t i = 0; i < points.size(); ++i) {
        uint64_t zz[N];
        f.Sqr(zz, points[i].z);
        f.Mul(&entries[2 * N * i], points[i].x, zz);
        f.Mul(zz, zz, points[i].z);
        f.Mul(&entries[2 * N * i + N], points[i].y, zz);
    }
    const size_t fixedWords = static_cast<size_t>(WindowsOf(N)) * kWindowEntries * 2 * N;
    tables.fixed.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(fixedWords));
    tables.odd.assign(entries.begin() + static_cast<std::ptrdiff_t>(fixedWords), entries.end());
    return true;
}

template <int N>
bool BuildEdwards(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, BaseTables &tables) {
    const Field<N> f(curve);
    const bool eNegative = curve->eNegative != 0;
    EPoint<N> g{};
    if (!AffineBase<N>(ctx, f, curve, g.x, g.y)) return false;
    g.z[0] = 1;
    f.Mul(g.t, g.x, g.y);
    auto points = TablePoints(
        g, WindowsOf(N),
        [&f, eNegative, curve](EPoint<N> &r, const EPoint<N> &q) {
            uint64_t dt[N];
            f.Mul(dt, q.t, curve->d);
            EdwardsAdd<N>(f, eNegative, r, q.x, q.y, q.z, dt);
        },
        [&f, eNegative](EPoint<N> &r) { EdwardsDouble<N>(f, eNegative, r, true); });
    std::vector<uint64_t *> zs;
    for (auto &point : points) zs.push_back(point.z);
    if (!InvertAll<N>(ctx, f, zs)) return false;
    std::vector<uint64_t> entries(points.size() * 3 * N);
    for (size_t i = 0; i < points.size(); ++i) {
        uint64_t *e = &entries[3 * N * i];
        f.Mul(e, points[i].x, points[i].z);
        f.Mul(e + N, points[i].y, points[i].z);
        f.Mul(e + 2 * N, e, e + N);
        f.Mul(e + 2 * N, e + 2 * N, curve->d);
    }
    const size_t fixedWords = static_cast<size_t>(WindowsOf(N)) * kWindowEntries * 3 * N;
    tables.fixed.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(fixedWords));
    tables.odd.assign(entries.begin() + static_cast<std::ptrdiff_t>(fixedWords), entries.end());
    return true;
}

// The tables of the curve's base point: found, or built on first use. Built tables are never changed or
// freed, so a caller reads them without the lock. Not even at exit: a self-test run of the tester thread may
// still be signing while the process's static objects are destroyed.
const BaseTables *FindOrBuild(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, Kind kind) {
    static std::mutex lock;
    static auto &kept = *new std::vector<std::unique_ptr<BaseTables>>;
    std::vector<uint64_t> key = KeyOf(curve, kind);
    const std::lock_guard<std::mutex> guard(lock);
    for (const auto &tables : kept) {
        if (tables->key == key) return tables.get();
    }
    auto tables = std::make_unique<BaseTables>();
    tables->key = std::move(key);
    const bool edwards = kind == Kind::Edwards;
    const bool built =
        curve->len == 32 ? (edwards ? BuildEdwards<4>(ctx, curve, *tables) : BuildWeierstrass<4>(ctx, curve, *tables))
        : curve->len == 48
            ? BuildWeierstrass<6>(ctx, curve, *tables)
            : (edwards ? BuildEdwards<8>(ctx, curve, *tables) : BuildWeierstrass<8>(ctx, curve, *tables));
    if (!built) return nullptr;
    kept.push_back(std::move(tables));
    return kept.back().get();
}

// The same, with a failed allocation reported as no tables (the callers fail the multiplication).
const BaseTables *TablesOf(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, Kind kind) {
    try {
        return FindOrBuild(ctx, curve, kind);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// ---- Signing: k·G, constant-time in k ----

// Signed base-64 digits of k, least significant first, each in [-32, 32]: the window's bits plus the carry
// of the one below, less 64 with a carry when above 32; arithmetic only, no branch on k.
template <int N>
void RecodeFixed(const uint64_t *k, int8_t *digit) {
    uint64_t carry = 0;
    for (int i = 0; i < WindowsOf(N); ++i) {
        const int bit = kWindow * i, word = bit / 64, shift = bit % 64;
        uint64_t v = word < N ? k[word] >> shift : 0;
        if (shift + kWindow > 64 && word + 1 < N) v |= k[word + 1] << (64 - shift);
        v = (v & ((1u << kWindow) - 1)) + carry;
        carry = (static_cast<uint64_t>(kWindowEntries) - v) >> 63;
        digit[i] = static_cast<int8_t>(static_cast<int64_t>(v) - static_cast<int64_t>(carry << kWindow));
    }
}

// The sign and absolute value of a digit, as a mask and a number.
inline void SplitDigit(int8_t d, uint64_t *negative, uint64_t *magnitude) {
    const auto v = static_cast<uint64_t>(static_cast<int64_t>(d));
    *negative = 0 - (v >> 63);
    *magnitude = (v ^ *negative) - *negative;
}

// Why the additions need no exceptional cases: after window i the sum holds a·G with |a| below 2^(6i+5)/63·64,
// and the entry is d·2^(6i)·G with 1 <= |d| <= 32. The two (or one and the negation of the other) can only
// be equal if a -+ d·2^(6i) is a non-zero multiple of q, which needs |a| + |d|·2^(6i) >= q; below the top
// window that sum stays under 2^(6i+6) <= q / 2, and in the top window (|d| <= 16 for 256 bits, 4 for 512 bits,
// as k < 2^(8·len)) it would need k >= 2^(8·len) when q lies within 2^(8·len-6) of 2^(8·len), which the curves
// that take this path satisfy. The neutral start and zero digits are masked selections.
template <int N>
void FixedWeierstrass(const Field<N> &f, const uint64_t *table, const int8_t *digit, WPoint<N> &acc) {
    static constexpr uint64_t kOne[N] = {1};
    std::memset(&acc, 0, sizeof acc);
    uint64_t neutral = ~uint64_t{0};
    for (int i = 0; i < WindowsOf(N); ++i) {
        uint64_t negative, magnitude, entry[2 * N] = {}, negY[N];
        SplitDigit(digit[i], &negative, &magnitude);
        // Entry j of a window is (j + 1)·2^(6i)·G; a zero digit reads none of them.
        ScanEntries<2 * N>(entry, table + static_cast<size_t>(i) * kWindowEntries * 2 * N, kWindowEntries,
                           magnitude - 1);
        f.Neg(negY, entry + N);
        SelectWords(entry + N, negative, negY, entry + N, N);
        // The sum is computed whatever the digit: while the accumulator is still the neutral element the
        // entry itself is taken, and a zero digit keeps the accumulator.
        WPoint<N> sum;
        MixedAdd<N>(f, sum, acc, entry, entry + N);
        SelectWords(sum.x, neutral, entry, sum.x, N);
        SelectWords(sum.y, neutral, entry + N, sum.y, N);
        SelectWords(sum.z, neutral, kOne, sum.z, N);
        const uint64_t keep = ZeroMask(magnitude);
        SelectWords(acc.x, keep, acc.x, sum.x, N);
        SelectWords(acc.y, keep, acc.y, sum.y, N);
        SelectWords(acc.z, keep, acc.z, sum.z, N);
        neutral &= keep;
        zt::SecureWipe(entry, sizeof entry);
    }
    acc.infinity = neutral != 0;  // k = 0 only
    if (!acc.infinity) ToProjective<N>(f, acc);
}

template <int N>
void FixedEdwards(const Field<N> &f, bool eNegative, const uint64_t *table, const int8_t *digit, EPoint<N> &acc) {
    SetEdwardsNeutral(acc);
    for (int i = 0; i < WindowsOf(N); ++i) {
        uint64_t negative, magnitude, entry[3 * N] = {}, negated[N];
        SplitDigit(digit[i], &negative, &magnitude);
        ScanEntries<3 * N>(entry, table + static_cast<size_t>(i) * kWindowEntries * 3 * N, kWindowEntries,
                           magnitude - 1);
        entry[N] |= ZeroMask(magnitude) & 1;  // a zero digit adds the neutral element (0, 1)
        // -(x, y) = (-x, y): x and d·x·y change sign.
        f.Neg(negated, entry);
        SelectWords(entry, negative, negated, entry, N);
        f.Neg(negated, entry + 2 * N);
        SelectWords(entry + 2 * N, negative, negated, entry + 2 * N, N);
        EdwardsAdd<N>(f, eNegative, acc, entry, entry + N, nullptr, entry + 2 * N);
        zt::SecureWipe(entry, sizeof entry);
    }
}

// ---- Results in the base point's form ----

template <int N>
void WriteWeierstrass(const EllipticCurve *curve, EllipticPoint *r, const WPoint<N> &p) {
    r->form = EC_FORM_WEIERSTRASS;
    if (p.infinity || Field<N>::IsZero(p.z)) {
        SetNeutral(r, curve);
        return;
    }
    std::memcpy(r->x, p.x, 8 * N);
    std::memcpy(r->y, p.y, 8 * N);
    std::memcpy(r->z, p.z, 8 * N);
    r->infinity = 0;
}

template <int N>
void WriteEdwards(const Field<N> &f, const EllipticCurve *curve, EllipticPoint *r, const EPoint<N> &p) {
    const DWORD form = curve->basePoint->form;
    r->form = form;
    // x = 0 on a point of odd order is the neutral element, which the inverted form cannot hold.
    if (Field<N>::IsZero(p.x)) {
        SetNeutral(r, curve);
        r->form = form;
        return;
    }
    r->infinity = 0;
    if (form == EC_FORM_EDWARDS_INVERTED) {
        // x = Z'/X', y = Z'/Y' with X' = Y·Z, Y' = X·Z, Z' = X·Y.
        f.Mul(r->x, p.y, p.z);
        f.Mul(r->y, p.x, p.z);
        f.Mul(r->z, p.x, p.y);
        return;
    }
    std::memcpy(r->x, p.x, 8 * N);
    std::memcpy(r->y, p.y, 8 * N);
    std::memcpy(r->z, p.z, 8 * N);
    if (form == EC_FORM_EDWARDS_EXTENDED) std::memcpy(r->t, p.t, 8 * N);
}

template <int N>
Fast FixedBase(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, Kind kind, EllipticPoint *r, const uint64_t *k) {
    const BaseTables *tables = TablesOf(ctx, curve, kind);
    if (tables == nullptr) return Fast::Failed;
    const Field<N> f(curve);
    int8_t digit[WindowsOf(N)];
    RecodeFixed<N>(k, digit);
    if (kind == Kind::Weierstrass) {
        WPoint<N> acc;
        FixedWeierstrass<N>(f, tables->fixed.data(), digit, acc);
        WriteWeierstrass<N>(curve, r, acc);
        zt::SecureWipe(&acc, sizeof acc);
    } else {
        EPoint<N> acc;
        FixedEdwards<N>(f, curve->eNegative != 0, tables->fixed.data(), digit, acc);
        WriteEdwards<N>(f, curve, r, acc);
        zt::SecureWipe(&acc, sizeof acc);
    }
    zt::SecureWipe(digit, sizeof digit);
    return Fast::Done;
}

// ---- Verification: z1·G + z2·Q, variable time (public scalars and points only) ----

// Width-w NAF of k, least significant first: odd digits below 2^(w-1) in absolute value, each followed by
// at least w - 1 zeros (bits equal to the carry are skipped; a window of w bits plus the carry gives a digit,
// less 2^w with a carry when its top bit is set). Returns the number of digit positions.
template <int N>
int RecodeWnaf(const uint64_t *k, int w, int8_t *naf) {
    constexpr int bits = 64 * N;
    auto window = [k](int bit, int count) {
        const int word = bit / 64, shift = bit % 64;
        uint64_t v = k[word] >> shift;
        if (shift + count > 64 && word + 1 < N) v |= k[word + 1] << (64 - shift);
        return static_cast<int>(v & ((uint64_t{1} << count) - 1));
    };
    std::memset(naf, 0, bits + 1);
    int carry = 0, bit = 0;
    while (bit < bits) {
        if (window(bit, 1) == carry) {
            ++bit;
            continue;
        }
        const int count = w < bits - bit ? w : bits - bit;
        int digit = window(bit, count) + carry;
        carry = (digit >> (w - 1)) & 1;
        digit -= carry << w;
        naf[bit] = static_cast<int8_t>(digit);
        bit += count;
    }
    naf[bits] = static_cast<int8_t>(carry);
    int count = bits + 1;
    while (count > 0 && naf[count - 1] == 0) --count;
    return count;
}

template <int N>
struct Digits {
    int8_t g[64 * N + 2] = {}, q[64 * N + 2] = {};
    int count = 0;
    Digits(const uint64_t *z1, const uint64_t *z2) {
        const int lg = RecodeWnaf<N>(z1, 7, g), lq = RecodeWnaf<N>(z2, 5, q);
        count = lg > lq ? lg : lq;
    }
};

template <int N>
bool JointWeierstrass(const Field<N> &f, const BaseTables &tables, const EllipticPoint *q, const uint64_t *z1,
                      const uint64_t *z2, WPoint<N> &acc) {
    // Q in Jacobian coordinates: (X·Z, Y·Z^2, Z) from projective (X : Y : Z).
    WPoint<N> odd[kOddQ], twice;
    f.Mul(odd[0].x, q->x, q->z);
    f.Sqr(odd[0].y, q->z);
    f.Mul(odd[0].y, odd[0].y, q->y);
    std::memcpy(odd[0].z, q->z, 8 * N);
    odd[0].infinity = false;
    twice = odd[0];
    JacobianDouble<N>(f, twice);
    for (int i = 1; i < kOddQ; ++i) {
        odd[i] = odd[i - 1];
        JacobianAdd<N>(f, odd[i], twice.x, twice.y, twice.z, false);
        if (odd[i].infinity) return false;
    }
    const Digits<N> digits(z1, z2);
    acc.infinity = true;
    for (int i = digits.count - 1; i >= 0; --i) {
        JacobianDouble<N>(f, acc);
        if (const int d = digits.g[i]; d != 0) {
            const uint64_t *entry = &tables.odd[static_cast<size_t>((d < 0 ? -d : d) / 2) * 2 * N];
            JacobianAdd<N>(f, acc, entry, entry + N, nullptr, d < 0);
        }
        if (const int d = digits.q[i]; d != 0) {
            const WPoint<N> &entry = odd[(d < 0 ? -d : d) / 2];
            JacobianAdd<N>(f, acc, entry.x, entry.y, entry.z, d < 0);
        }
    }
    if (!acc.infinity) ToProjective<N>(f, acc);
    return true;
}

// Q of form 1, 2 or 3 in extended coordinates.
template <int N>
void ExtendedOf(const Field<N> &f, const EllipticPoint *q, EPoint<N> &out) {
    if (q->form == EC_FORM_EDWARDS_INVERTED) {
        // x = Z/X = Z·Y/(X·Y), y = Z·X/(X·Y): (Y·Z : X·Z : X·Y), T = Z^2.
        f.Mul(out.x, q->y, q->z);
        f.Mul(out.y, q->x, q->z);
        f.Mul(out.z, q->x, q->y);
        f.Sqr(out.t, q->z);
        return;
    }
    // (X·Z : Y·Z : Z^2), T = X·Y.
    f.Mul(out.x, q->x, q->z);
    f.Mul(out.y, q->y, q->z);
    f.Sqr(out.z, q->z);
    f.Mul(out.t, q->x, q->y);
}

template <int N>
void JointEdwards(const Field<N> &f, const EllipticCurve *curve, const BaseTables &tables, const EllipticPoint *q,
                  const uint64_t *z1, const uint64_t *z2, EPoint<N> &acc) {
    const bool eNegative = curve->eNegative != 0;
    // The odd multiples of Q, each with d·T in place of T.
    EPoint<N> odd[kOddQ], twice, running;
    ExtendedOf<N>(f, q, running);
    twice = running;
    EdwardsDouble<N>(f, eNegative, twice, true);
    uint64_t dt[N];
    f.Mul(dt, twice.t, curve->d);
    for (int i = 0; i < kOddQ; ++i) {
        if (i > 0) EdwardsAdd<N>(f, eNegative, running, twice.x, twice.y, twice.z, dt);
        odd[i] = running;
        f.Mul(odd[i].t, running.t, curve->d);
    }
    const Digits<N> digits(z1, z2);
    SetEdwardsNeutral(acc);
    for (int i = digits.count - 1; i >= 0; --i) {
        const int dg = digits.g[i], dq = digits.q[i];
        EdwardsDouble<N>(f, eNegative, acc, dg != 0 || dq != 0);
        if (dg != 0) {
            const uint64_t *entry = &tables.odd[static_cast<size_t>((dg < 0 ? -dg : dg) / 2) * 3 * N];
            uint64_t x[N], t[N];
            std::memcpy(x, entry, sizeof x);
            std::memcpy(t, entry + 2 * N, sizeof t);
            if (dg < 0) {
                f.Neg(x, x);
                f.Neg(t, t);
            }
            EdwardsAdd<N>(f, eNegative, acc, x, entry + N, nullptr, t);
        }
        if (dq != 0) {
            EPoint<N> entry = odd[(dq < 0 ? -dq : dq) / 2];
            if (dq < 0) {
                f.Neg(entry.x, entry.x);
                f.Neg(entry.t, entry.t);
            }
            EdwardsAdd<N>(f, eNegative, acc, entry.x, entry.y, entry.z, entry.t);
        }
    }
}

template <int N>
Fast Joint(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, Kind kind, EllipticPoint *r, const uint64_t *z1,
           const EllipticPoint *q, const uint64_t *z2) {
    const BaseTables *tables = TablesOf(ctx, curve, kind);
    if (tables == nullptr) return Fast::Failed;
    const Field<N> f(curve);
    if (kind == Kind::Weierstrass) {
        WPoint<N> acc;
        if (!JointWeierstrass<N>(f, *tables, q, z1, z2, acc)) return Fast::Failed;
        WriteWeierstrass<N>(curve, r, acc);
    } else {
        EPoint<N> acc;
        JointEdwards<N>(f, curve, *tables, q, z1, z2, acc);
        WriteEdwards<N>(f, curve, r, acc);
    }
    return Fast::Done;
}

}  // namespace

Fast FixedBaseMultiple(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const uint64_t *k) {
    const Kind kind = KindOf(curve);
    if (kind == Kind::None || r == nullptr || k == nullptr) return Fast::NotHere;
    if (curve->len == 48) return FixedBase<6>(ctx, curve, kind, r, k);
    return curve->len == 32 ? FixedBase<4>(ctx, curve, kind, r, k) : FixedBase<8>(ctx, curve, kind, r, k);
}

Fast JointMultiple(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *r, const uint64_t *z1,
                   const EllipticPoint *q, const uint64_t *z2) {
    const Kind kind = KindOf(curve);
    if (kind == Kind::None || r == nullptr || q == nullptr || z1 == nullptr || z2 == nullptr) return Fast::NotHere;
    // Q must be finite and of the curve's form (the Edwards forms convert among themselves).
    uint64_t z = 0;
    for (DWORD i = 0; i < curve->len / 8; ++i) z |= q->z[i];
    if (q->infinity != 0 || z == 0 || (kind == Kind::Weierstrass) != (q->form == EC_FORM_WEIERSTRASS) ||
        q->form > EC_FORM_EDWARDS_EXTENDED)
        return Fast::NotHere;
    if (curve->len == 48) return Joint<6>(ctx, curve, kind, r, z1, q, z2);
    return curve->len == 32 ? Joint<4>(ctx, curve, kind, r, z1, q, z2) : Joint<8>(ctx, curve, kind, r, z1, q, z2);
}

}  // namespace zt::math
