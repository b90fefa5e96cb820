// GOST R 34.10 and ECDSA signing and verification of the engine next to OpenSSL's GOST engine and
// OpenSSL's own ECDSA, on the same keys and digests in the same run; after the run, a table of the
// ratios (peer time / our time, above 1 is faster).
//
// Our side does what the provider does per signature: draw the masked nonce (from the test generator,
// which takes OpenSSL's random bytes in blocks as a generator of the process's own would), sign through
// the kept comb table of the base point, which the GOST sets with p = 2^n - c replace by their fixed-base tables kept
// per parameter set; verification on those sets is one joint multiplication z1·G + z2·Q, elsewhere G through the
// comb table and the public point through a table built for the call (or the Montgomery ladder on the 256-bit
// Edwards curves), as for a key seen once.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gost_engine.h"
#include "math/curve.h"
#include "math/curve_scalar.h"
#include "math/curve_sign.h"
#include "provider_fixture.h"
#include "sign_keys.h"
#include "sign_peer.h"
#include "test_generators.h"

namespace {

using zt::math::testing::Bytes;
using zt::math::testing::CurveWords;
using zt::math::testing::MaskedKey;
using zt::math::testing::PeerSigner;

enum class Scheme { Gost, Ecdsa };

struct Case {
    std::string name;
    Scheme scheme;
    const char *algorithm;  // of the peer
    const char *curveName;  // of an ECDSA peer (a GOST peer takes the OID)
    const char *oid;  // of our curve table
};

std::vector<Case> Cases() {
    return {
        {"gost256-korvel-A", Scheme::Gost, "gost2012_256", nullptr, "1.2.643.2.2.35.1"},
        {"gost256-tc26-A", Scheme::Gost, "gost2012_256", nullptr, "1.2.643.7.1.2.1.1.1"},
        {"gost512-tc26-A", Scheme::Gost, "gost2012_512", nullptr, "1.2.643.7.1.2.1.2.1"},
        {"ecdsa-p256", Scheme::Ecdsa, nullptr, "prime256v1", "1.2.840.10045.3.1.7"},
    };
}

BIGNUM *BnOf(const Bytes &bigEndian) {
    return BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr);
}

// One key on both sides: the peer's key, and the same d and Q held our way.
class Pair {
public:
    explicit Pair(const Case &c)
        : case_(c),
          peer_(c.scheme == Scheme::Gost ? PeerSigner::Gost(c.algorithm, c.oid) : PeerSigner::Ecdsa(c.curveName)) {
        ctx_ = call_.ctx();
        curve_ = CreateEllipticCurveByOID(ctx_, c.oid, getBasePointTypeByOID(c.oid));
        if (curve_ == nullptr) throw std::runtime_error("no curve " + std::string(c.oid));
        params_.curve = curve_;
        generator_ = zt::random::testing::MakeSystemGenerator();
        BN_CTX *bn = BN_CTX_new();
        BIGNUM *d = BnOf(peer_.PrivateKey()), *mask = BN_new(), *q = zt::math::testing::CurveOrder(curve_);
        BN_rand_range(mask, q);
        if (BN_is_zero(mask)) BN_one(mask);
        key_ = std::make_unique<MaskedKey>(ctx_, curve_, d, mask, bn);
        tableG_ = CreateEllipticTab(ctx_, generator_.get(), curve_->basePoint, curve_, EC_TAB_COMB);
        q_ = PublicPoint(BnOf(peer_.PublicX()), BnOf(peer_.PublicY()));
        BN_clear_free(d);
        BN_free(mask);
        BN_free(q);
        BN_CTX_free(bn);
        if (tableG_ == nullptr || q_ == nullptr) throw std::runtime_error("key set-up");

        digest_.resize(peer_.FieldBytes());
        RAND_bytes(digest_.data(), static_cast<int>(digest_.size()));
        e_.assign(curve_->len / 8, 0);
        Bytes integer = digest_;
        if (c.scheme == Scheme::Ecdsa) std::reverse(integer.begin(), integer.end());  // ECDSA reads it big-endian
        std::memcpy(e_.data(), integer.data(), integer.size());
        r_.assign(curve_->len / 8, 0);
        s_.assign(curve_->len / 8, 0);
    }
    ~Pair() {
        DestroyEllipticPoint(ctx_, q_);
        DestroyDataBlob(ctx_, tableG_);
        key_.reset();
        DestroyEllipticCurve(ctx_, curve_);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    // The provider's signing step: a masked nonce k' in [2, q), then the signature.
    bool Sign() {
        const DWORD len = curve_->len;
        std::vector<uint64_t> kMasked(len / 8);
        if (!CreateUserKeyData(ctx_, generator_.get(), reinterpret_cast<BYTE *>(kMasked.data()), len,
                               reinterpret_cast<const DWORD *>(curve_->qCopy), 1))
            return false;
        const int ok = case_.scheme == Scheme::Gost
                           ? EllipticSignatureEx(ctx_, &params_, s_.data(), r_.data(), e_.data(), kMasked.data(),
                                                 key_->get(), tableG_, EC_TAB_COMB)
                           : EllipticSignECDSA(ctx_, &params_, s_.data(), r_.data(), e_.data(), kMasked.data(),
                                               key_->get(), tableG_, EC_TAB_COMB);
        return ok == 1;
    }
    bool Verify() {
        const int result = case_.scheme == Scheme::Gost
                               ? EllipticVerify(ctx_, &params_, s_.data(), r_.data(), e_.data(), q_, tableG_, nullptr,
                                                EC_TAB_COMB, EC_TAB_POWERS)
                               : EllipticVerifyECDSA(ctx_, &params_, s_.data(), r_.data(), e_.data(), q_, tableG_,
                                                     nullptr, EC_TAB_COMB, EC_TAB_POWERS);
        return result == 0;
    }
    Bytes PeerSign() const { return peer_.Sign(digest_); }
    bool PeerVerify(const Bytes &signature) const { return peer_.Verify(digest_, signature); }

private:
    EllipticPoint *PublicPoint(BIGNUM *x, BIGNUM *y) {
        auto xw = CurveWords(x, curve_), yw = CurveWords(y, curve_);
        BN_free(x);
        BN_free(y);
        uint64_t one[CURVE_MAX_LEN / 8] = {1};
        EllipticPoint *affine = CreateEllipticPoint(ctx_, xw.data(), yw.data(), one, curve_->len);
        if (affine == nullptr || curve_->form == EC_FORM_WEIERSTRASS) return affine;
        EllipticPoint *converted = CreateEllipticPoint(ctx_, nullptr, nullptr, nullptr, curve_->len);
        const int ok = curve_->form == EC_FORM_EDWARDS ? WeierstrassToEdwards(ctx_, converted, affine, curve_)
                                                       : WeierstrassToEdwardsInverted(ctx_, converted, affine, curve_);
        DestroyEllipticPoint(ctx_, affine);
        if (ok == 1) return converted;
        DestroyEllipticPoint(ctx_, converted);
        return nullptr;
    }

    Case case_;
    PeerSigner peer_;
    zt::provider::testing::CallWithArena call_;
    _KV_CALL_CTX_ *ctx_ = nullptr;
    EllipticCurve *curve_ = nullptr;
    CRYPT_PARAMS params_{};
    std::unique_ptr<zt::random::testing::TestGenerator> generator_;
    std::unique_ptr<MaskedKey> key_;
    EllipticTab *tableG_ = nullptr;
    EllipticPoint *q_ = nullptr;
    Bytes digest_;
    std::vector<uint64_t> e_, r_, s_;
};

void OursSign(benchmark::State &state, Pair *pair) {
    for (auto _ : state) {
        if (!pair->Sign()) state.SkipWithError("signing failed");
    }
}

void OursVerify(benchmark::State &state, Pair *pair) {
    if (!pair->Sign()) state.SkipWithError("signing failed");
    for (auto _ : state) {
        if (!pair->Verify()) state.SkipWithError("verification failed");
    }
}

void PeerSign(benchmark::State &state, Pair *pair) {
    for (auto _ : state) benchmark::DoNotOptimize(pair->PeerSign());
}

void PeerVerify(benchmark::State &state, Pair *pair) {
    const Bytes signature = pair->PeerSign();
    for (auto _ : state) {
        if (!pair->PeerVerify(signature)) state.SkipWithError("verification failed");
    }
}

// Keeps the time per operation of every run so that the ratios can be printed after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            if (run.iterations > 0) times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios(const std::vector<std::string> &operations) const {
        std::printf("\n%-30s %12s %12s %8s\n", "operation", "zentaro us", "peer us", "ratio");
        for (const auto &operation : operations) {
            const auto ours = times_.find(operation + "/zentaro");
            const auto peer = times_.find(operation + "/openssl");
            if (ours == times_.end() || peer == times_.end()) continue;
            std::printf("%-30s %12.1f %12.1f %8.2f\n", operation.c_str(), ours->second, peer->second,
                        peer->second / ours->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::string> operations;
    for (const Case &c : Cases()) {
        if (c.scheme == Scheme::Gost && !zt::gost::testing::GostEngineAvailable()) continue;
        pairs.push_back(std::make_unique<Pair>(c));
        Pair *pair = pairs.back().get();
        for (const char *what : {"sign", "verify"}) {
            const std::string operation = c.name + "-" + what;
            const bool sign = std::string(what) == "sign";
            operations.push_back(operation);
            benchmark::RegisterBenchmark((operation + "/zentaro").c_str(), sign ? OursSign : OursVerify, pair)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((operation + "/openssl").c_str(), sign ? PeerSign : PeerVerify, pair)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(operations);
    benchmark::Shutdown();
    return 0;
}
