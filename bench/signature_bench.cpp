// Signing and verifying through the provider's entry points (CPSignHash, CPVerifySignature on a verify
// context of the default provider) next to the primitive path on the same key and parameter set (the curve
// routines with the set's kept base-point table and the pair's own masked private key), and OpenSSL's GOST
// engine or its ECDSA in the same run; after the run, the ratios provider / primitive (the entry's overhead;
// the target is within 10 %) and peer / provider (above 1: the provider is faster).
#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gost/keymaterial.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <math/curve_sign.h>
#include <random/prsg.h>
#include <winapi/alg_id.h>

#include "gost_engine.h"
#include "provider/arena.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/key_pairs.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "provider/signatures.h"
#include "sign_peer.h"

namespace {

using Bytes = std::vector<BYTE>;
using zt::math::testing::PeerSigner;

struct Case {
    std::string name;
    const char *peerAlgorithm;  // GOST engine algorithm, or null for ECDSA
    const char *peerCurve;  // ECDSA curve name
    const char *oid;
    ALG_ID algId;
    ALG_ID hashAlg;
};

std::vector<Case> Cases() {
    return {
        {"gost256-35.1", "gost2012_256", nullptr, "1.2.643.2.2.35.1", 0x2E49, 0x8021},
        {"gost256-tc26-A", "gost2012_256", nullptr, "1.2.643.7.1.2.1.1.1", 0x2E49, 0x8021},
        {"gost512-tc26-A", "gost2012_512", nullptr, "1.2.643.7.1.2.1.2.1", 0x2E3D, 0x8022},
        {"ecdsa-p256", nullptr, "prime256v1", "1.2.840.10045.3.1.7", 0x2203, 0x800C},
    };
}

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

// One key on all sides: the peer's key installed into a verify context of the provider.
class Pair {
public:
    explicit Pair(const Case &c)
        : case_(c),
          peer_(c.peerAlgorithm != nullptr ? PeerSigner::Gost(c.peerAlgorithm, c.oid)
                                           : PeerSigner::Ecdsa(c.peerCurve)) {
        const DWORD type = c.algId == CALG_ECDSA ? 16 : (c.algId == CALG_GR3410EL_12_512 ? 81 : 80);
        HCRYPTPROV_CSP handle = 0;
        if (!zt::provider::testing::AcquireContext(&handle, nullptr, 0xF0000000u, type))
            throw std::runtime_error("acquire");
        prov_ = handle;
        rInitCallCtx(&ctx_, KvGetDefaultCSP());
        container_ = static_cast<_CRYPT_CONTAINER_ *>(
            KvCSPGetHandle(&ctx_, static_cast<DWORD>(prov_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
        KvCSPReleaseHandle(&ctx_, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container_), CRWLOCK_NONE);
        Install();
        if (!Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user_)) throw std::runtime_error("user key");
        Table()->CPCreateHash(prov_, c.hashAlg, 0, 0, &hash_);
        const Bytes message(100, 0x41);
        Table()->CPHashData(prov_, hash_, message.data(), static_cast<DWORD>(message.size()), 0);
        digest_.resize(64);
        DWORD length = 64;
        Table()->CPGetHashParam(prov_, hash_, 2, digest_.data(), &length, 0);
        digest_.resize(length);
        signature_ = Sign();
        // ECDSA's primitive path takes r and s as the raw form gives them.
        if (c.algId == CALG_ECDSA) rawSignature_ = Sign(CRYPT_SIGN_RAW_ECDSA);
        // The pair behind the user key, for the primitive path.
        pairObject_ = static_cast<CRYPT_KEY_OBJECT *>(container_->verifyKeys[0]);
        record_ = static_cast<CRYPT_KEY_PAIR *>(pairObject_->payload);
    }
    ~Pair() { Table()->CPReleaseContext(prov_, 0); }

    Bytes Sign(DWORD flags = 0) {
        DWORD length = 256;
        Bytes out(length);
        if (!Table()->CPSignHash(prov_, hash_, AT_SIGNATURE, nullptr, flags, out.data(), &length))
            throw std::runtime_error("sign");
        out.resize(length);
        return out;
    }
    bool Verify() {
        return Table()->CPVerifySignature(prov_, hash_, signature_.data(), static_cast<DWORD>(signature_.size()), user_,
                                          nullptr, 0) != FALSE;
    }
    // The curve routines alone: a masked nonce and the signature, or the verification with the public table.
    bool PrimitiveSign() {
        zt::provider::ScopedScratchArena arena(&ctx_);
        const CRYPT_PARAMS *params = record_->curveParams;
        const EllipticCurve *curve = params->curve;
        uint64_t k[CURVE_MAX_LEN / 8] = {}, e[CURVE_MAX_LEN / 8] = {}, r[8] = {}, s[8] = {};
        std::memcpy(e, digest_.data(), std::min<size_t>(digest_.size(), curve->len));
        if (!CreateUserKeyData(&ctx_, container_->generator, reinterpret_cast<BYTE *>(k), curve->len,
                               reinterpret_cast<const DWORD *>(curve->qCopy), 1))
            return false;
        const DataBlob *table = params->second.pointTable;
        const DWORD method = table != nullptr ? table->tag : EC_TAB_ODD;
        return (case_.algId == CALG_ECDSA
                    ? EllipticSignECDSA(&ctx_, params, s, r, e, k, record_->privateKey, table, method)
                    : EllipticSignatureEx(&ctx_, params, s, r, e, k, record_->privateKey, table, method)) == 1;
    }
    bool PrimitiveVerify() {
        zt::provider::ScopedScratchArena arena(&ctx_);
        const CRYPT_PARAMS *params = record_->curveParams;
        const EllipticCurve *curve = params->curve;
        const bool ecdsa = case_.algId == CALG_ECDSA;
        const Bytes &signature = ecdsa ? rawSignature_ : signature_;
        const size_t L = signature.size() / 2;
        uint64_t e[CURVE_MAX_LEN / 8] = {}, r[8] = {}, s[8] = {};
        // GOST reads the hash value little-endian, ECDSA big-endian.
        Bytes value(digest_.begin(), digest_.begin() + std::min<size_t>(digest_.size(), curve->len));
        if (ecdsa) std::reverse(value.begin(), value.end());
        std::memcpy(e, value.data(), value.size());
        std::memcpy(r, signature.data(), L);
        std::memcpy(s, signature.data() + L, L);
        EllipticPoint *q = CreateEllipticPointFromKeyMaterial(&ctx_, record_->publicKey, curve);
        const DataBlob *table = params->second.pointTable;
        const DWORD method = table != nullptr ? table->tag : EC_TAB_ODD;
        const DataBlob *tableQ = record_->publicTable;
        const DWORD methodQ = tableQ != nullptr ? tableQ->tag : EC_TAB_ODD;
        const int result = ecdsa ? EllipticVerifyECDSA(&ctx_, params, s, r, e, q, table, tableQ, method, methodQ)
                                 : EllipticVerify(&ctx_, params, s, r, e, q, table, tableQ, method, methodQ);
        DestroyEllipticPoint(&ctx_, q);
        return result == 0;
    }
    // The hash object's value is what both peers take: GOST reads it little-endian, ECDSA big-endian.
    Bytes PeerSign() const { return peer_.Sign(digest_); }
    bool PeerVerify(const Bytes &signature) const { return peer_.Verify(digest_, signature); }
    bool Gost() const { return case_.algId != CALG_ECDSA; }

private:
    void Install() {
        zt::provider::ScopedScratchArena arena(&ctx_);
        zt::provider::KvOidBuffer oid;
        zt::provider::TextToOid(case_.oid, &oid);
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(&ctx_, 0, oid.AsOid());
        Bytes d = peer_.PrivateKey();
        std::reverse(d.begin(), d.end());
        d.resize(params->curve->len, 0);
        KeyMaterial *material =
            CreateUserKeyMaterial(&ctx_, container_->generator, d.data(), static_cast<DWORD>(d.size()), KEY_OPTION_MASK,
                                  KEY_MASK_MULGFQ, params->oid, 0);
        CRYPT_KEY_OBJECT *key = CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(
            &ctx_, container_, material, case_.algId, 0, oid.AsOid(), nullptr, 0);
        if (key == nullptr) throw std::runtime_error("install");
        DestroyCryptObject(&ctx_, container_, &key->header);
    }

    Case case_;
    PeerSigner peer_;
    HCRYPTPROV prov_ = 0;
    _KV_CALL_CTX_ ctx_{};
    _CRYPT_CONTAINER_ *container_ = nullptr;
    HCRYPTKEY user_ = 0;
    HCRYPTHASH hash_ = 0;
    Bytes digest_, signature_, rawSignature_;
    CRYPT_KEY_OBJECT *pairObject_ = nullptr;
    CRYPT_KEY_PAIR *record_ = nullptr;
};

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
        std::printf("\n%-28s %10s %10s %10s %14s %10s\n", "operation", "provider", "primitive", "peer",
                    "prov/primitive", "peer/prov");
        for (const auto &operation : operations) {
            const double provider = Time(operation + "/provider"), primitive = Time(operation + "/primitive"),
                         peer = Time(operation + "/peer");
            std::printf("%-28s %10.1f %10.1f %10.1f %14.2f %10.2f\n", operation.c_str(), provider, primitive, peer,
                        primitive > 0 ? provider / primitive : 0.0, provider > 0 ? peer / provider : 0.0);
        }
    }

private:
    double Time(const std::string &name) const {
        const auto it = times_.find(name);
        return it != times_.end() ? it->second : 0.0;
    }
    std::map<std::string, double> times_;
};

template <bool (Pair::*Step)()>
void Run(benchmark::State &state, Pair *pair) {
    for (auto _ : state)
        if (!(pair->*Step)()) state.SkipWithError("failed");
}

void ProviderSign(benchmark::State &state, Pair *pair) {
    for (auto _ : state) benchmark::DoNotOptimize(pair->Sign());
}

void PeerSign(benchmark::State &state, Pair *pair) {
    for (auto _ : state) benchmark::DoNotOptimize(pair->PeerSign());
}

void PeerVerify(benchmark::State &state, Pair *pair) {
    const Bytes signature = pair->PeerSign();
    for (auto _ : state)
        if (!pair->PeerVerify(signature)) state.SkipWithError("failed");
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::string> operations;
    for (const Case &c : Cases()) {
        if (c.peerAlgorithm != nullptr && !zt::gost::testing::GostEngineAvailable()) continue;
        pairs.push_back(std::make_unique<Pair>(c));
        Pair *pair = pairs.back().get();
        const std::string sign = c.name + "-sign", verify = c.name + "-verify";
        operations.push_back(sign);
        operations.push_back(verify);
        benchmark::RegisterBenchmark((sign + "/provider").c_str(), ProviderSign, pair)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((sign + "/primitive").c_str(), Run<&Pair::PrimitiveSign>, pair)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((sign + "/peer").c_str(), PeerSign, pair)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((verify + "/provider").c_str(), Run<&Pair::Verify>, pair)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((verify + "/primitive").c_str(), Run<&Pair::PrimitiveVerify>, pair)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((verify + "/peer").c_str(), PeerVerify, pair)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(operations);
    benchmark::Shutdown();
    return 0;
}
