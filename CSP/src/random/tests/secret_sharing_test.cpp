// Secret sharing on a bare call context with a container generator: splits and merges of curve keys and
// symmetric keys, the shares checked to lie on one polynomial by OpenSSL's BN, the refusals with their traces,
// and the self-test.
#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <gost/keymaterial.h>
#include <math/mpint.h>
#include <provider/arena.h>
#include <random/secret_sharing.h>
#include <random/shared_modulus.h>
#include <winapi/errors.h>

#include "random_fixture.h"
#include "test_generators.h"
#include "trace_recorder.h"

using namespace zt::random::testing;
using zt::provider::testing::TraceRecorder;

namespace {

using Bytes = std::vector<BYTE>;

struct BnDeleter {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn FromLe(const BYTE *data, size_t n) { return Bn(BN_lebin2bn(data, static_cast<int>(n), nullptr)); }
Bn FromLe(const Bytes &b) { return FromLe(b.data(), b.size()); }
Bn Word(unsigned long w) {
    Bn b(BN_new());
    BN_set_word(b.get(), w);
    return b;
}

constexpr DWORD kCurve256[] = {9, 1, 2, 643, 7, 1, 2, 1, 1, 1};  // tc26 256 A
constexpr DWORD kCurve512[] = {9, 1, 2, 643, 7, 1, 2, 1, 2, 1};  // tc26 512 A

class SecretSharing : public ::testing::Test {
protected:
    void SetUp() override { generator_ = MakeSystemGenerator(); }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    PRSGenerator *gen() { return generator_.get(); }
    const CRYPT_PARAMS *Curve(const DWORD *oid) {
        CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx(), reinterpret_cast<const KV_OID *>(oid));
        return entry != nullptr ? ConnectCryptParams(ctx(), entry) : nullptr;
    }
    // The value of key material by OpenSSL's arithmetic for mask type 48, by the mask rule otherwise.
    Bytes Value(const KeyMaterial *k) {
        const DWORD n = k->keyShare->length;
        Bytes out(n);
        if (k->maskType == KEY_MASK_MULGFQ) {
            const Bn q = FromLe(reinterpret_cast<const BYTE *>(getQ32ByASN1OBJID(ctx(), k->parameterOid)), n);
            BN_CTX *bn = BN_CTX_new();
            Bn inverse(BN_mod_inverse(nullptr, FromLe(k->maskShare->data, n).get(), q.get(), bn));
            Bn v(BN_new());
            BN_mod_mul(v.get(), FromLe(k->keyShare->data, n).get(), inverse.get(), q.get(), bn);
            BN_CTX_free(bn);
            BN_bn2lebinpad(v.get(), out.data(), static_cast<int>(n));
        } else if (k->maskType == KEY_MASK_ADD2) {
            for (DWORD i = 0; i < n; ++i) out[i] = k->keyShare->data[i] ^ k->maskShare->data[i];
        } else {
            BigSub(k->keyShare->data, k->maskShare->data, out.data(), n);
        }
        // The module's own unmasking agrees.
        Bytes clean(n);
        EXPECT_TRUE(CleanKeyMaterial(ctx(), k, clean.data()));
        EXPECT_EQ(clean, out);
        return out;
    }
    KeyMaterial *Material(const Bytes &value, DWORD maskType, const KV_OID *oid = nullptr) {
        return CreateUserKeyMaterial(ctx(), gen(), value.data(), static_cast<DWORD>(value.size()), KEY_OPTION_MASK,
                                     maskType, oid, 0);
    }
    // Merges the shares picked by the bits of subset; the value, or empty on failure.
    Bytes Merge(DWORD n, DWORD m, const CRYPT_PARAMS *params, const std::vector<KeyMaterial *> &shares,
                const DWORD *args, unsigned subset) {
        std::vector<KeyMaterial *> picked;
        std::vector<DWORD> pickedArgs;
        for (DWORD k = 0; k < shares.size(); ++k)
            if ((subset & (1u << k)) != 0) {
                picked.push_back(shares[k]);
                pickedArgs.push_back(args[k]);
            }
        KeyMaterial *secret = nullptr;
        if (!PrepareSecretShared_1(ctx(), gen(), n, m, params, pickedArgs.data(), picked.data(), &secret)) return {};
        Bytes value = Value(secret);
        DestroyKeyMaterial(ctx(), secret);
        return value;
    }

    OnProvider call_;
    zt::provider::ScopedScratchArena arena_{call_.ctx()};
    std::unique_ptr<TestGenerator> generator_;
};

// Lagrange interpolation through (x_i, y_i) evaluated at x, modulo q.
Bn Interpolate(const std::vector<unsigned long> &xs, const std::vector<Bn> &ys, unsigned long x, const BIGNUM *q) {
    BN_CTX *bn = BN_CTX_new();
    Bn sum = Word(0);
    for (size_t i = 0; i < xs.size(); ++i) {
        Bn term(BN_dup(ys[i].get()));
        for (size_t j = 0; j < xs.size(); ++j) {
            if (j == i) continue;
            Bn num(BN_new()), den(BN_new());
            BN_mod_sub(num.get(), Word(x).get(), Word(xs[j]).get(), q, bn);
            BN_mod_sub(den.get(), Word(xs[i]).get(), Word(xs[j]).get(), q, bn);
            Bn inverse(BN_mod_inverse(nullptr, den.get(), q, bn));
            BN_mod_mul(term.get(), term.get(), num.get(), q, bn);
            BN_mod_mul(term.get(), term.get(), inverse.get(), q, bn);
        }
        BN_mod_add(sum.get(), sum.get(), term.get(), q, bn);
    }
    BN_CTX_free(bn);
    return sum;
}

TEST(SharedModulus, IsPrimeAndJustBelowTwoTo288) {
    const Bn q = FromLe(reinterpret_cast<const BYTE *>(pdwSharedSecretCommonModulus), 40);
    Bn expected(BN_new());
    BN_set_bit(expected.get(), 288);
    BN_sub(expected.get(), expected.get(), Word(167).get());
    EXPECT_EQ(BN_cmp(q.get(), expected.get()), 0);
    EXPECT_EQ(BN_check_prime(q.get(), nullptr, nullptr), 1);
    EXPECT_EQ(std::memcmp(pqwSharedSecretCommonModulus, pdwSharedSecretCommonModulus, 40), 0);
}

TEST_F(SecretSharing, EveryThresholdOfSharesGivesTheSecretBackAndTheSharesLieOnOnePolynomial) {
    const CRYPT_PARAMS *c256 = Curve(kCurve256), *c512 = Curve(kCurve512);
    ASSERT_NE(c256, nullptr);
    ASSERT_NE(c512, nullptr);
    const Bytes v32(32, 0), v64(64, 0);
    struct Case {
        const char *name;
        const CRYPT_PARAMS *params;  // the curve of a mask-type-48 secret
        DWORD maskType;
        DWORD length;
        DWORD shareLength;
        DWORD mergedLength;
    } cases[] = {
        {"256-bit curve key", c256, KEY_MASK_MULGFQ, 32, 32, 32},
        {"512-bit curve key", c512, KEY_MASK_MULGFQ, 64, 64, 64},
        {"32-byte key, additive", nullptr, KEY_MASK_ADD32, 32, 40, 32},
        {"32-byte key, xor", nullptr, KEY_MASK_ADD2, 32, 40, 32},
        {"33-byte key, xor", nullptr, KEY_MASK_ADD2, 33, 80, 64},
    };
    const DWORD args[5] = {3, 17, 0x10000, 0xFFFFFFFF, 5};
    Bytes value(64);
    for (const Case &c : cases) {
        for (DWORD m = 1; m <= 3; ++m) {
            SCOPED_TRACE(testing::Message() << c.name << ", m = " << m);
            Bytes secretValue(c.length);
            generator_->MakeRandom(ctx(), gen(), secretValue.data(), c.length, 0);
            secretValue[0] |= 1;  // never zero for mask type 48
            if (c.maskType == KEY_MASK_MULGFQ) secretValue.back() &= 0x3F;  // below the order
            KeyMaterial *secret = Material(secretValue, c.maskType, c.params != nullptr ? c.params->oid : nullptr);
            ASSERT_NE(secret, nullptr);
            std::vector<KeyMaterial *> shares(5);
            ASSERT_TRUE(CreateSharedSecret_1(ctx(), gen(), 5, m, c.params, &secret, args, shares.data()));
            // With m = 1 every share is the secret itself.
            for (KeyMaterial *share : shares) {
                EXPECT_EQ(share->keyShare->length, m == 1 ? c.length : c.shareLength);
                EXPECT_EQ(share->maskType, c.maskType);
            }
            Bytes expected = secretValue;
            if (m > 1) expected.resize(c.mergedLength, 0);
            // Every subset of m shares, and for m > 1 every smaller subset gives something else without error.
            for (unsigned subset = 1; subset < 32; ++subset) {
                const int count = __builtin_popcount(subset);
                if (count > static_cast<int>(m)) continue;
                const DWORD used = static_cast<DWORD>(count);
                const Bytes merged = Merge(5, used, c.params, shares, args, subset);
                EXPECT_FALSE(merged.empty()) << "subset " << subset;
                if (used == m)
                    EXPECT_EQ(merged, expected) << "subset " << subset;
                else
                    EXPECT_NE(merged, expected) << "subset " << subset;
            }
            // The shares unmasked: m of them determine the polynomial, which passes through all five and
            // gives the secret at 0 (per 40-byte piece for symmetric keys).
            if (m == 1) {
                for (KeyMaterial *share : shares) EXPECT_EQ(Value(share), secretValue);
                for (KeyMaterial *share : shares) DestroyKeyMaterial(ctx(), share);
                DestroyKeyMaterial(ctx(), secret);
                continue;
            }
            const DWORD piece = c.maskType == KEY_MASK_MULGFQ ? c.length : 40;
            const Bn q = c.maskType == KEY_MASK_MULGFQ
                             ? FromLe(reinterpret_cast<const BYTE *>(getQ32ByCRYPT_PARAMS(c.params)), c.length)
                             : FromLe(reinterpret_cast<const BYTE *>(pdwSharedSecretCommonModulus), 40);
            std::vector<Bytes> shareValues;
            for (KeyMaterial *share : shares) shareValues.push_back(Value(share));
            for (DWORD offset = 0; offset < c.shareLength; offset += piece) {
                std::vector<unsigned long> xs;
                std::vector<Bn> ys;
                for (DWORD k = 0; k < m; ++k) {
                    xs.push_back(args[k]);
                    ys.push_back(FromLe(shareValues[k].data() + offset, piece));
                }
                const DWORD secretPieceLength = c.maskType == KEY_MASK_MULGFQ ? piece : 32;
                const auto secretPieceStart = expected.begin() + offset / piece * secretPieceLength;
                const Bytes secretPiece(secretPieceStart, secretPieceStart + secretPieceLength);
                EXPECT_EQ(BN_cmp(Interpolate(xs, ys, 0, q.get()).get(), FromLe(secretPiece).get()), 0);
                for (DWORD k = m; k < 5; ++k) {
                    const Bn y = FromLe(shareValues[k].data() + offset, piece);
                    EXPECT_EQ(BN_cmp(Interpolate(xs, ys, args[k], q.get()).get(), y.get()), 0) << "share " << k;
                }
            }
            for (KeyMaterial *share : shares) DestroyKeyMaterial(ctx(), share);
            DestroyKeyMaterial(ctx(), secret);
        }
    }
}

TEST_F(SecretSharing, ARandomSecretIsMadeWhenNoneIsGiven) {
    const CRYPT_PARAMS *c256 = Curve(kCurve256);
    KeyMaterial *secret = nullptr;
    const DWORD args[3] = {1, 2, 3};
    KeyMaterial *shares[3] = {};
    ASSERT_TRUE(CreateSharedSecret_1(ctx(), gen(), 3, 2, c256, &secret, args, shares));
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(secret->maskType, KEY_MASK_MULGFQ);
    EXPECT_EQ(Merge(3, 2, c256, {shares[0], shares[1], shares[2]}, args, 0x5), Value(secret));
    for (KeyMaterial *share : shares) DestroyKeyMaterial(ctx(), share);
    DestroyKeyMaterial(ctx(), secret);
}

TEST_F(SecretSharing, BadArgumentsAreRefusedWithTheirTraces) {
    const CRYPT_PARAMS *c256 = Curve(kCurve256);
    TraceRecorder trace(call_.csp());
    const DWORD args[6] = {1, 2, 3, 4, 5, 6};
    KeyMaterial *shares[6] = {};
    KeyMaterial *secret = Material(Bytes(32, 7), KEY_MASK_ADD32);
    ASSERT_NE(secret, nullptr);
    EXPECT_FALSE(CreateSharedSecret_1(ctx(), gen(), 6, 3, c256, &secret, args, shares));
    EXPECT_FALSE(CreateSharedSecret_1(ctx(), gen(), 5, 4, c256, &secret, args, shares));
    EXPECT_FALSE(CreateSharedSecret_1(ctx(), gen(), 2, 3, c256, &secret, args, shares));
    const DWORD zero[3] = {1, 0, 3};
    EXPECT_FALSE(CreateSharedSecret_1(ctx(), gen(), 3, 2, c256, &secret, zero, shares));
    EXPECT_TRUE(trace.Contains("ill args"));
    EXPECT_EQ(shares[0], nullptr);

    // Equal arguments: the split's shares coincide, and the merge cannot invert their difference.
    const DWORD same[3] = {4, 4, 9};
    ASSERT_TRUE(CreateSharedSecret_1(ctx(), gen(), 3, 2, nullptr, &secret, same, shares));
    KeyMaterial *merged = nullptr;
    EXPECT_FALSE(PrepareSecretShared_1(ctx(), gen(), 3, 2, nullptr, same, shares, &merged));
    EXPECT_EQ(merged, nullptr);
    EXPECT_FALSE(PrepareSecretShared_1(ctx(), gen(), 6, 3, nullptr, args, shares, &merged));
    EXPECT_TRUE(trace.Contains("n 6 m 3 fail"));
    EXPECT_FALSE(PrepareSecretShared_1(ctx(), gen(), 5, 4, nullptr, args, shares, &merged));
    EXPECT_TRUE(trace.Contains("n 5 m 4 fail"));
    EXPECT_FALSE(PrepareSecretShared_1(ctx(), gen(), 3, 2, nullptr, zero, shares, &merged));
    EXPECT_TRUE(trace.Contains("pdwSharedArg[1]==0"));
    // Shares of different kinds do not merge.
    KeyMaterial *other[2] = {shares[0], secret};
    EXPECT_FALSE(PrepareSecretShared_1(ctx(), gen(), 2, 2, nullptr, args, other, &merged));
    EXPECT_TRUE(trace.Contains("ppSharedFunc bad length [1:32]"));
    EXPECT_EQ(merged, nullptr);
    for (KeyMaterial *share : shares) DestroyKeyMaterial(ctx(), share);
    DestroyKeyMaterial(ctx(), secret);
}

TEST_F(SecretSharing, TheSelfTestPassesWithAndWithoutItsFixedValue) {
    EXPECT_TRUE(TestSharedScret_1(ctx(), gen(), 1));
    EXPECT_TRUE(TestSharedScret_1(ctx(), gen(), 0));
    EXPECT_FALSE(TestSharedScret_1(ctx(), nullptr, 1));
}

}  // namespace
