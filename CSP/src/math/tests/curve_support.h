// Curves of the built-in table next to an independent reference: OpenSSL's EC_GROUP over the same
// p, a and b, with points converted between the two representations.
#pragma once

#include <openssl/ec.h>

#include <cstring>
#include <iterator>
#include <string>

#include "bn_support.h"
#include "hex.h"
#include "math/curve.h"

namespace zt::math::testing {

struct EcGroupDeleter {
    void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct EcPointDeleter {
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
using EcGroup = std::unique_ptr<EC_GROUP, EcGroupDeleter>;
using EcPoint = std::unique_ptr<EC_POINT, EcPointDeleter>;

inline Bn BnOf(const void *data, size_t length) {
    return Bn(BN_lebin2bn(static_cast<const unsigned char *>(data), static_cast<int>(length), nullptr));
}
inline Bn BnOf(const KV_PARAM_VALUE &v) { return BnOf(v.value, v.length); }
inline Bn BnHex(const std::string &hex) {
    BIGNUM *bn = nullptr;
    BN_hex2bn(&bn, hex.c_str());
    return Bn(bn);
}
inline std::vector<uint64_t> WordsOf(const BIGNUM *bn, DWORD len) { return FromBn<uint64_t>(bn, len / 8); }

// A curve made from a table entry in a given form, destroyed with its parameter blobs.
class TableCurve {
public:
    TableCurve(_KV_CALL_CTX_ *ctx, int index, DWORD form) : ctx_(ctx), row_(&EllipticCurvesParams[index].params) {
        if (!CreateCertParamsByOIDParams(ctx, row_, &params_)) return;
        params_.form = form;
        curve_ = CreateEllipticCurve(ctx, &params_);
    }
    ~TableCurve() {
        DestroyEllipticCurve(ctx_, curve_);
        DestroyCertParams(ctx_, &params_);
    }
    TableCurve(const TableCurve &) = delete;
    TableCurve &operator=(const TableCurve &) = delete;

    EllipticCurve *get() const { return curve_; }
    EllipticCurve *operator->() const { return curve_; }
    const OID_PARAMS_ROW &row() const { return *row_; }

private:
    _KV_CALL_CTX_ *ctx_;
    const OID_PARAMS_ROW *row_;
    CertParams params_{};
    EllipticCurve *curve_ = nullptr;
};

// The Weierstrass a of a curve as a number: a small a carries its sign in aNegative.
// Whether entry i of the curve table is a twisted Edwards curve.
inline bool IsEdwardsEntry(int i) { return (ELLIPTIC_CURVES_EDWARDS_MASK >> i & 1u) != 0; }

inline Bn WeierstrassA(const EllipticCurve *c) {
    if (c->aLong != 0) return BnOf(c->a, c->len);
    Bn a = NewBn();
    BN_set_word(a.get(), c->aSmall);
    if (c->aNegative != 0) {
        Bn p = BnOf(c->p, c->len);
        BN_sub(a.get(), p.get(), a.get());
    }
    return a;
}

inline EcGroup ReferenceGroup(const EllipticCurve *c, BN_CTX *bn) {
    Bn p = BnOf(c->p, c->len), a = WeierstrassA(c), b = BnOf(c->b, c->len);
    return EcGroup(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), bn));
}

// An owned point of ours.
struct PointDeleter {
    _KV_CALL_CTX_ *ctx;
    void operator()(EllipticPoint *p) const { DestroyEllipticPoint(ctx, p); }
};
using Point = std::unique_ptr<EllipticPoint, PointDeleter>;

inline Point NewPoint(_KV_CALL_CTX_ *ctx, const EllipticCurve *c) {
    return Point(CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, c->len), PointDeleter{ctx});
}

// A copy of p with every coordinate, T included.
inline Point CopyPoint(_KV_CALL_CTX_ *ctx, const EllipticCurve *c, const EllipticPoint *p) {
    Point copy = NewPoint(ctx, c);
    CopyEllipticPoint(copy.get(), p, c);
    std::memcpy(copy->t, p->t, c->len);
    return copy;
}

// Our affine form-0 point (Z = 1) from a reference point.
inline Point FromReference(_KV_CALL_CTX_ *ctx, const EllipticCurve *c, const EC_GROUP *g, const EC_POINT *ref,
                           BN_CTX *bn) {
    Point point = NewPoint(ctx, c);
    if (EC_POINT_is_at_infinity(g, ref)) {
        point->infinity = 1;
        return point;
    }
    Bn x = NewBn(), y = NewBn();
    EC_POINT_get_affine_coordinates(g, ref, x.get(), y.get(), bn);
    auto xw = WordsOf(x.get(), c->len), yw = WordsOf(y.get(), c->len);
    std::memcpy(point->x, xw.data(), c->len);
    std::memcpy(point->y, yw.data(), c->len);
    point->z[0] = 1;
    return point;
}

// A reference point from our affine form-0 coordinates.
inline EcPoint ToReference(const EllipticCurve *c, const EC_GROUP *g, const uint64_t *x, const uint64_t *y,
                           BN_CTX *bn) {
    EcPoint point(EC_POINT_new(g));
    Bn bx = BnOf(x, c->len), by = BnOf(y, c->len);
    EC_POINT_set_affine_coordinates(g, point.get(), bx.get(), by.get(), bn);
    return point;
}

// A little-endian number as big-endian hexadecimal text.
inline std::string Hex(const void *data, size_t length) {
    const auto *bytes = static_cast<const BYTE *>(data);
    return zt::testing::ToHex(
        zt::testing::Bytes(std::make_reverse_iterator(bytes + length), std::make_reverse_iterator(bytes)));
}

// Scalars for a curve of `len` bytes that leave most of the comb's columns zero (five teeth F = (8·len + 4) / 5
// bits apart; column c reads bits jF + F - 1 - c, the lowest column last): only the lowest column set (bits
// 0, F, ..., 4F), and k with the top half of every tooth's bits cleared, so that the first half of the
// columns is zero.
inline std::vector<DWORD> LowestCombColumnOnly(DWORD len) {
    const DWORD teeth = (8 * len + 4) / 5;
    std::vector<DWORD> k(len / 4);
    for (DWORD j = 0; j < 5; ++j) k[j * teeth / 32] |= 1u << (j * teeth % 32);
    return k;
}
inline std::vector<DWORD> TopCombColumnsCleared(std::vector<DWORD> k, DWORD len) {
    const DWORD teeth = (8 * len + 4) / 5;
    for (DWORD j = 0; j < 5; ++j) {
        for (DWORD c = 0; c < teeth / 2; ++c) {
            const DWORD bit = j * teeth + teeth - 1 - c;
            if (bit < 8 * len) k[bit / 32] &= ~(1u << (bit % 32));
        }
    }
    return k;
}

}  // namespace zt::math::testing
