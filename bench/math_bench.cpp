// Modular multiplication and exponentiation at 256 and 512 bits: the engine's arithmetic next to
// OpenSSL's BN in the same run.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <random>
#include <vector>

#include "../CSP/src/math/modp_minus_c.h"
#include "math/montgomery.h"
#include "provider_fixture.h"

namespace {

struct Operands {
    std::vector<uint64_t> m, a, b, e;
    BIGNUM *bm, *ba, *bb, *be;

    explicit Operands(int words) : m(words), a(words), b(words), e(words) {
        std::mt19937_64 engine(words);
        for (int i = 0; i < words; ++i) {
            m[i] = engine();
            a[i] = engine();
            b[i] = engine();
            e[i] = engine();
        }
        m[words - 1] |= 1ull << 63;
        m[0] |= 1;
        a[words - 1] >>= 1;
        b[words - 1] >>= 1;
        bm = ToBn(m);
        ba = ToBn(a);
        bb = ToBn(b);
        be = ToBn(e);
    }
    ~Operands() {
        BN_free(bm);
        BN_free(ba);
        BN_free(bb);
        BN_free(be);
    }
    static BIGNUM *ToBn(const std::vector<uint64_t> &words) {
        return BN_lebin2bn(reinterpret_cast<const unsigned char *>(words.data()), static_cast<int>(8 * words.size()),
                           nullptr);
    }
};

uint64_t MontgomeryConstant(uint64_t m0) {
    uint64_t inverse = m0;
    for (int i = 0; i < 6; ++i) inverse *= 2 - m0 * inverse;
    return 0 - inverse;
}

void EngineModMul(benchmark::State &state) {
    const int words = static_cast<int>(state.range(0)) / 64;
    Operands ops(words);
    zt::provider::testing::CallWithArena call;
    std::vector<uint64_t> out(words);
    for (auto _ : state) {
        mmul64(call.ctx(), out.data(), ops.a.data(), ops.b.data(), ops.m.data(), words);
        benchmark::DoNotOptimize(out.data());
    }
}

void EngineMontgomeryMul(benchmark::State &state) {
    const int words = static_cast<int>(state.range(0)) / 64;
    Operands ops(words);
    zt::provider::testing::CallWithArena call;
    std::vector<uint64_t> out(words);
    const uint64_t mPrime = MontgomeryConstant(ops.m[0]);
    for (auto _ : state) {
        nmul_mont_reduce64(call.ctx(), out.data(), ops.a.data(), ops.b.data(), ops.m.data(), words, mPrime);
        benchmark::DoNotOptimize(out.data());
    }
}

void EngineModExp(benchmark::State &state) {
    const int words = static_cast<int>(state.range(0)) / 64;
    Operands ops(words);
    zt::provider::testing::CallWithArena call;
    std::vector<uint64_t> out(words);
    for (auto _ : state) {
        big_cpow64(call.ctx(), out.data(), ops.a.data(), ops.e.data(), ops.m.data(), words, words);
        benchmark::DoNotOptimize(out.data());
    }
}

void OpenSslModMul(benchmark::State &state) {
    Operands ops(static_cast<int>(state.range(0)) / 64);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *out = BN_new();
    for (auto _ : state) BN_mod_mul(out, ops.ba, ops.bb, ops.bm, ctx);
    BN_free(out);
    BN_CTX_free(ctx);
}

void OpenSslMontgomeryMul(benchmark::State &state) {
    Operands ops(static_cast<int>(state.range(0)) / 64);
    BN_CTX *ctx = BN_CTX_new();
    BN_MONT_CTX *mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, ops.bm, ctx);
    BIGNUM *out = BN_new();
    for (auto _ : state) BN_mod_mul_montgomery(out, ops.ba, ops.bb, mont, ctx);
    BN_free(out);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
}

void OpenSslModExp(benchmark::State &state) {
    Operands ops(static_cast<int>(state.range(0)) / 64);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *out = BN_new();
    for (auto _ : state) BN_mod_exp(out, ops.ba, ops.be, ops.bm, ctx);
    BN_free(out);
    BN_CTX_free(ctx);
}

// The field products modulo 2^n - c (p = 2^256 - 617, 2^512 - 569) in a dependent chain, as the point
// formulas use them: arguments are the build (0 portable, 1 BMI2 + ADX), the words and 0 for the
// product, 1 for the squaring.
void MinusCProduct(benchmark::State &state) {
    const zt::math::MinusCProducts *build =
        state.range(0) == 0 ? &zt::math::PortableMinusCProducts() : zt::math::Bmi2MinusCProducts();
    if (build == nullptr) {
        state.SkipWithError("no BMI2 and ADX on this processor");
        return;
    }
    const int words = static_cast<int>(state.range(1));
    const bool square = state.range(2) != 0;
    const zt::math::MinusCProduct product =
        words == 4 ? (square ? build->sqr4 : build->mul4) : (square ? build->sqr8 : build->mul8);
    const uint64_t c = words == 4 ? 617 : 569;
    Operands ops(words);
    std::vector<uint64_t> out = ops.a;
    for (auto _ : state) {
        product(out.data(), out.data(), ops.b.data(), c);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(MinusCProduct)->ArgNames({"bmi2", "words", "sqr"})->ArgsProduct({{0, 1}, {4, 8}, {0, 1}});
BENCHMARK(EngineModMul)->Arg(256)->Arg(512);
BENCHMARK(OpenSslModMul)->Arg(256)->Arg(512);
BENCHMARK(EngineMontgomeryMul)->Arg(256)->Arg(512);
BENCHMARK(OpenSslMontgomeryMul)->Arg(256)->Arg(512);
BENCHMARK(EngineModExp)->Arg(256)->Arg(512);
BENCHMARK(OpenSslModExp)->Arg(256)->Arg(512);

BENCHMARK_MAIN();
