// Scalar multiplication k·P: each table method over a kept table and with the table built for the call,
// the Montgomery ladder of the 256-bit Edwards curve, the signatures' fixed-base k·G and joint z1·G + z2·Q
// (the parts of a signature and a verification that are point arithmetic), and OpenSSL's EC_POINT_mul on the
// same curve as a point of comparison, for 256- and 512-bit curves.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../CSP/src/math/curve_fast.h"
#include "gost/keymaterial.h"
#include "math/curve.h"
#include "math/curve_scalar.h"
#include "provider/arena.h"
#include "provider_fixture.h"

namespace {

constexpr const char *kCurve256 = "1.2.643.2.2.35.1";  // Korvel-A, Weierstrass
constexpr const char *kEdwards256 = "1.2.643.7.1.2.1.1.1";  // tc26 256 A, Edwards form
constexpr const char *kCurve512 = "1.2.643.7.1.2.1.2.1";  // tc26 512 A, Weierstrass

// A call context with a scratch arena and a curve of the table.
class Fixture {
public:
    Fixture(const char *oid, DWORD form) : curve_(CreateEllipticCurveByOID(call_.ctx(), oid, form)) {
        scalar_.resize(curve_->len / 4);
        RAND_bytes(reinterpret_cast<unsigned char *>(scalar_.data()), static_cast<int>(curve_->len));
        point_ = CreateEllipticPoint(ctx(), nullptr, nullptr, nullptr, curve_->len);
    }
    ~Fixture() {
        DestroyEllipticPoint(ctx(), point_);
        DestroyEllipticCurve(ctx(), curve_);
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    EllipticCurve *curve() { return curve_; }
    const DWORD *scalar() const { return scalar_.data(); }
    // A new, empty point: the multiplication takes the base point.
    EllipticPoint *EmptyPoint() {
        std::memset(point_->z, 0, curve_->len);
        point_->infinity = 0;
        return point_;
    }

private:
    zt::provider::testing::CallWithArena call_;
    EllipticCurve *curve_;
    EllipticPoint *point_ = nullptr;
    std::vector<DWORD> scalar_;
};

const char *OidOf(int bits) { return bits == 256 ? kCurve256 : kCurve512; }

void BM_KeptTable(benchmark::State &state) {
    const DWORD method = static_cast<DWORD>(state.range(0));
    Fixture f(OidOf(static_cast<int>(state.range(1))), EC_FORM_WEIERSTRASS);
    EllipticTab *tab = CreateEllipticTab(f.ctx(), nullptr, f.curve()->basePoint, f.curve(), method);
    if (tab == nullptr) {
        state.SkipWithError("no table");
        return;
    }
    for (auto _ : state) {
        if (!EllipticTabMultiple(f.ctx(), f.curve(), f.EmptyPoint(), tab->data, f.scalar(), method))
            state.SkipWithError("multiplication failed");
    }
    DestroyDataBlob(f.ctx(), tab);
}

void BM_TableForTheCall(benchmark::State &state) {
    const DWORD method = static_cast<DWORD>(state.range(0));
    Fixture f(OidOf(static_cast<int>(state.range(1))), EC_FORM_WEIERSTRASS);
    for (auto _ : state) {
        if (!EllipticTabMultiple(f.ctx(), f.curve(), f.EmptyPoint(), nullptr, f.scalar(), method))
            state.SkipWithError("multiplication failed");
    }
}

void BM_MontgomeryLadder(benchmark::State &state) {
    Fixture f(kEdwards256, getBasePointTypeByOID(kEdwards256));
    EllipticPoint *p = CreateEllipticPoint(f.ctx(), nullptr, nullptr, nullptr, f.curve()->len);
    for (auto _ : state) {
        CopyEllipticPoint(p, f.curve()->basePoint, f.curve());
        if (!EllipticMultipleMontgomery(f.ctx(), f.curve(), p, f.scalar(), 0)) state.SkipWithError("ladder failed");
    }
    DestroyEllipticPoint(f.ctx(), p);
}

void BM_EdwardsKeptTable(benchmark::State &state) {
    const DWORD method = static_cast<DWORD>(state.range(0));
    Fixture f(kEdwards256, getBasePointTypeByOID(kEdwards256));
    EllipticTab *tab = CreateEllipticTab(f.ctx(), nullptr, f.curve()->basePoint, f.curve(), method);
    for (auto _ : state) {
        if (!EllipticTabMultiple(f.ctx(), f.curve(), f.EmptyPoint(), tab->data, f.scalar(), method))
            state.SkipWithError("multiplication failed");
    }
    DestroyDataBlob(f.ctx(), tab);
}

// The curves of the signature targets: Korvel-A, tc26 256 A in its Edwards form, tc26 512 A.
const char *SignatureOid(int64_t which) { return which == 0 ? kCurve256 : which == 1 ? kEdwards256 : kCurve512; }

// k·G over the kept fixed-base tables (built by the first call, before the timing).
void BM_FixedBase(benchmark::State &state) {
    const char *oid = SignatureOid(state.range(0));
    Fixture f(oid, getBasePointTypeByOID(oid));
    const auto *k = reinterpret_cast<const uint64_t *>(f.scalar());
    if (zt::math::FixedBaseMultiple(f.ctx(), f.curve(), f.EmptyPoint(), k) != zt::math::Fast::Done) {
        state.SkipWithError("no fixed-base path");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(zt::math::FixedBaseMultiple(f.ctx(), f.curve(), f.EmptyPoint(), k));
}

// z1·G + z2·Q with Q = k·G and random z1, z2.
void BM_Joint(benchmark::State &state) {
    const char *oid = SignatureOid(state.range(0));
    Fixture f(oid, getBasePointTypeByOID(oid));
    const DWORD words = f.curve()->len / 8;
    std::vector<uint64_t> z(2 * words);
    RAND_bytes(reinterpret_cast<unsigned char *>(z.data()), static_cast<int>(2 * f.curve()->len));
    EllipticPoint *q = CreateEllipticPoint(f.ctx(), nullptr, nullptr, nullptr, f.curve()->len);
    const auto *k = reinterpret_cast<const uint64_t *>(f.scalar());
    if (zt::math::FixedBaseMultiple(f.ctx(), f.curve(), q, k) != zt::math::Fast::Done) {
        state.SkipWithError("no joint path");
    } else {
        for (auto _ : state) {
            benchmark::DoNotOptimize(
                zt::math::JointMultiple(f.ctx(), f.curve(), f.EmptyPoint(), z.data(), q, z.data() + words));
        }
    }
    DestroyEllipticPoint(f.ctx(), q);
}

void SignatureCurves(benchmark::internal::Benchmark *b) {
    b->ArgName("curve")->Arg(0)->Arg(1)->Arg(2);  // Korvel-A, tc26 256 A, tc26 512 A
}

// OpenSSL's generic prime-field multiplication of an arbitrary point on the same curve.
void BM_OpenSslPointMul(benchmark::State &state) {
    Fixture f(OidOf(static_cast<int>(state.range(0))), EC_FORM_WEIERSTRASS);
    const EllipticCurve *c = f.curve();
    auto bn = [&](const void *data) {
        return BN_lebin2bn(static_cast<const BYTE *>(data), static_cast<int>(c->len), nullptr);
    };
    BN_CTX *bnCtx = BN_CTX_new();
    BIGNUM *p = bn(c->p), *b = bn(c->b), *a = BN_new(), *k = bn(f.scalar());
    BN_set_word(a, c->aSmall);
    if (c->aNegative != 0) BN_sub(a, p, a);
    EC_GROUP *group = EC_GROUP_new_curve_GFp(p, a, b, bnCtx);
    EC_POINT *g = EC_POINT_new(group), *r = EC_POINT_new(group);
    BIGNUM *x = bn(c->basePoint->x), *y = bn(c->basePoint->y);
    EC_POINT_set_affine_coordinates(group, g, x, y, bnCtx);
    for (auto _ : state) EC_POINT_mul(group, r, nullptr, g, k, bnCtx);
    EC_POINT_free(g);
    EC_POINT_free(r);
    EC_GROUP_free(group);
    for (BIGNUM *v : {p, b, a, k, x, y}) BN_free(v);
    BN_CTX_free(bnCtx);
}

void MethodsAndSizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"method", "bits"});
    for (int method = 0; method <= 3; ++method) b->Args({method, 256});
    for (int method = 1; method <= 3; ++method) b->Args({method, 512});
}

}  // namespace

BENCHMARK(BM_KeptTable)->Apply(MethodsAndSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableForTheCall)->Apply(MethodsAndSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EdwardsKeptTable)->ArgName("method")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MontgomeryLadder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedBase)->Apply(SignatureCurves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Joint)->Apply(SignatureCurves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslPointMul)->ArgName("bits")->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
