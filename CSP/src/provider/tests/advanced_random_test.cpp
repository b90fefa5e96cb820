// The elliptic-curve advanced generator: its register step against a bitwise GF(2^8) reference, its fixed points
// re-derived from their texts and checked on the curve by OpenSSL, and the stream of key pairs in named
// containers of the carrier stand-in with the root generator in the working tree's configuration.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <random/advanced_random.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "carrier_standin.h"
#include "provider/callctx.h"
#include "provider/container.h"
#include "provider/csp.h"
#include "provider/key_objects.h"
#include "provider/key_pairs.h"
#include "provider/keypair.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "provider/user_keys.h"
#include "provider_fixture.h"

using zt::provider::testing::CallWithArena;
using zt::provider::testing::CarrierStandIn;

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kAdvancedRandomParam = 0x800000EE;

// ---- The register step --------------------------------------------------------------------------------------

// a * b in GF(2^8) modulo x^8 + x^7 + x^6 + x^5 + x^2 + x + 1, one bit of b at a time.
BYTE FieldMultiply(BYTE a, BYTE b) {
    unsigned product = 0;
    for (int i = 0; i < 8; ++i)
        if (((b >> i) & 1) != 0) product ^= static_cast<unsigned>(a) << i;
    for (int bit = 14; bit >= 8; --bit)
        if (((product >> bit) & 1) != 0) product ^= 0x1E7u << (bit - 8);
    return static_cast<BYTE>(product);
}

TEST(AdvancedRandom, TheRegisterStepAppendsTheTapsAndDropsTheOldestByte) {
    CallWithArena call;
    std::mt19937 rng(113);
    std::vector<BYTE> reference(128);
    for (auto &b : reference) b = static_cast<BYTE>(rng());
    std::array<BYTE, 128> reg;
    std::copy(reference.begin(), reference.end(), reg.begin());
    for (int i = 0; i < 300; ++i)
        reference.push_back(reference[i + 63] ^ reference[i + 49] ^ FieldMultiply(reference[i], 2));
    ASSERT_TRUE(AdvancedRandom_IterateRegister(call.ctx(), reg.data(), 137));
    ASSERT_TRUE(AdvancedRandom_IterateRegister(call.ctx(), reg.data(), 163));
    EXPECT_EQ(Bytes(reg.begin(), reg.end()), Bytes(reference.end() - 128, reference.end()));
}

// ---- The fixed values -----------------------------------------------------------------------------------------

struct Curve512A {
    BN_CTX *bn = BN_CTX_new();
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP *group = nullptr;
    Curve512A() {
        BN_set_bit(p, 512);
        BN_sub_word(p, 569);
        BN_copy(a, p);
        BN_sub_word(a, 3);
        BN_hex2bn(&b,
                  "e8c2505dedfc86ddc1bd0b2b6667f1da34b82574761cb0e879bd081cfd0b6265ee3cb090f30d27614cb4574010da90dd86"
                  "2ef9d4ebee4761503190785a71c760");
        group = EC_GROUP_new_curve_GFp(p, a, b, bn);
    }
    ~Curve512A() {
        EC_GROUP_free(group);
        BN_free(p);
        BN_free(a);
        BN_free(b);
        BN_CTX_free(bn);
    }
    // Whether x then y (little-endian halves) is a point of the curve.
    bool OnCurve(const BYTE *xy) const {
        BIGNUM *x = BN_lebin2bn(xy, 64, nullptr), *y = BN_lebin2bn(xy + 64, 64, nullptr);
        EC_POINT *point = EC_POINT_new(group);
        const bool on = EC_POINT_set_affine_coordinates(group, point, x, y, bn) == 1 &&
                        EC_POINT_is_on_curve(group, point, bn) == 1 && EC_POINT_is_at_infinity(group, point) == 0;
        EC_POINT_free(point);
        BN_free(x);
        BN_free(y);
        return on;
    }
    // The first point whose x is SHA-512(text, 32-bit big-endian counter) mod p, with the even y.
    Bytes Derive(const std::string &text) const {
        for (uint32_t counter = 0;; ++counter) {
            std::string input = text;
            for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<char>(counter >> shift));
            BYTE digest[SHA512_DIGEST_LENGTH];
            SHA512(reinterpret_cast<const BYTE *>(input.data()), input.size(), digest);
            BIGNUM *x = BN_bin2bn(digest, sizeof digest, nullptr), *y = BN_new();
            BN_nnmod(x, x, p, bn);
            EC_POINT *point = EC_POINT_new(group);
            Bytes xy;
            if (EC_POINT_set_compressed_coordinates(group, point, x, 0, bn) == 1 &&
                EC_POINT_get_affine_coordinates(group, point, x, y, bn) == 1) {
                xy.resize(128);
                BN_bn2lebinpad(x, xy.data(), 64);
                BN_bn2lebinpad(y, xy.data() + 64, 64);
            }
            ERR_clear_error();
            EC_POINT_free(point);
            BN_free(x);
            BN_free(y);
            if (!xy.empty()) return xy;
        }
    }
};

Bytes Sha512(const char *text) {
    Bytes digest(SHA512_DIGEST_LENGTH);
    SHA512(reinterpret_cast<const BYTE *>(text), std::strlen(text), digest.data());
    return digest;
}

TEST(AdvancedRandom, TheFixedPointsAndMaskFollowFromTheirTexts) {
    const Curve512A curve;
    ASSERT_NE(curve.group, nullptr);
    EXPECT_EQ(curve.Derive("Zentaro advanced generator point A"), Bytes(AdvancedRandom_A, AdvancedRandom_A + 128));
    EXPECT_EQ(curve.Derive("Zentaro advanced generator point B"), Bytes(AdvancedRandom_B, AdvancedRandom_B + 128));
    EXPECT_TRUE(curve.OnCurve(AdvancedRandom_A));
    EXPECT_TRUE(curve.OnCurve(AdvancedRandom_B));
    EXPECT_EQ(Sha512("Zentaro advanced generator mask"), Bytes(ADVANCED_RANDOM_MASK, ADVANCED_RANDOM_MASK + 64));
    const Bytes fill = Sha512("Zentaro advanced generator fill");
    EXPECT_EQ(Bytes(fill.begin(), fill.begin() + 22), Bytes(ADVANCED_RANDOM_FILL, ADVANCED_RANDOM_FILL + 22));
}

// ---- Key pairs ----------------------------------------------------------------------------------------------

Bytes RootValue(const char *name) {
    Bytes value(256);
    DWORD size = static_cast<DWORD>(value.size());
    if (support_registry_get_hex((std::string(APRNG_ROOT_PATH) + name).c_str(), &size, value.data()) != 0) return {};
    value.resize(size);
    return value;
}

class AdvancedRandomKeys : public ::testing::Test {
protected:
    void SetUp() override {
        standIn().Install();
        standIn().Reset();
        ASSERT_NO_FATAL_FAILURE(Open(&container_, "advanced-random"));
        for (const char *name : {"Q1", "Q2", "T1"})
            support_registry_delete_param((std::string(APRNG_ROOT_PATH) + name).c_str(), nullptr);
    }
    void TearDown() override {
        for (CRYPT_KEY_OBJECT *key : keys_) DestroyKeyPairCommon(ctx(), key);
        for (_CRYPT_CONTAINER_ *c : {&container_, &other_})
            if (c->carrier != nullptr) standIn().Layer()->kcar_close(ctx(), c, c->carrier);
        ctx()->provider->protectionLevel = protectionLevel_;
        standIn().Uninstall();
    }
    static CarrierStandIn &standIn() { return CarrierStandIn::Instance(); }
    _KV_CALL_CTX_ *ctx() { return &ctx_; }
    void Open(_CRYPT_CONTAINER_ *c, const char *name) {
        c->permission = 0x7F;
        c->keyTimeControlMode = -1;
        c->generator = ctx()->provider->generator;
        ASSERT_TRUE(standIn().Layer()->kcar_open(ctx(), c, name, 0x8, &c->carrier));
    }
    CRYPT_KEY_OBJECT *Pair(_CRYPT_CONTAINER_ *c, ALG_ID algId, DWORD kind, const char *oid) {
        zt::provider::KvOidBuffer buffer;
        EXPECT_TRUE(zt::provider::TextToOid(oid, &buffer));
        CRYPT_PARAMS *curve = connect_container_lpcrypt_params(ctx(), kind, buffer.AsOid());
        CRYPT_KEY_OBJECT *key =
            create_random_key(ctx(), c, AT_SIGNATURE, algId, CRYPT_KEY_CREATE_PREGEN, curve, nullptr, nullptr);
        EXPECT_NE(key, nullptr) << std::hex << rGetLastError(ctx());
        if (key != nullptr) keys_.push_back(key);
        return key;
    }
    Bytes Next(_CRYPT_CONTAINER_ *c, CRYPT_KEY_OBJECT *key) {
        Bytes out(ADVANCED_RANDOM_BYTES);
        EXPECT_TRUE(GetAdvancedRandom(ctx(), c, key, out.data())) << std::hex << rGetLastError(ctx());
        return out;
    }
    KVC_ADVANCED_RANDOM_STATE State(_CRYPT_CONTAINER_ *c) {
        KVC_ADVANCED_RANDOM_STATE state{};
        EXPECT_EQ(get_private_key_advanced_random_state(ctx(), c, &state), 1);
        return state;
    }

    // The default provider: its parameter sets and its root generator.
    _KV_CALL_CTX_ ctx_ = [] {
        _KV_CALL_CTX_ c{};
        rInitCallCtx(&c, KvGetDefaultCSP());
        return c;
    }();
    zt::provider::ScopedScratchArena arena_{&ctx_};
    _CRYPT_CONTAINER_ container_{}, other_{};
    std::vector<CRYPT_KEY_OBJECT *> keys_;
    DWORD protectionLevel_ = ctx_.provider->protectionLevel;
};

TEST_F(AdvancedRandomKeys, EachCallGivesNewBytesAndTheRootGeneratorIsMadeOnce) {
    CRYPT_KEY_OBJECT *key = Pair(&container_, 0x2E3D, CRYPT_PARAMS_KIND_SIGN_EL512, "1.2.643.7.1.2.1.2.1");
    ASSERT_NE(key, nullptr);
    const Bytes first = Next(&container_, key), second = Next(&container_, key);
    EXPECT_NE(first, second);
    EXPECT_EQ(State(&container_).counter, 2u);

    // The root generator: Q1 is A, Q2 another point of the curve, T1 the curve's length.
    const Bytes q1 = RootValue("Q1"), q2 = RootValue("Q2"), t1 = RootValue("T1");
    ASSERT_EQ(q1.size(), 128u);
    ASSERT_EQ(q2.size(), 128u);
    EXPECT_EQ(t1.size(), 64u);
    EXPECT_EQ(q1, Bytes(AdvancedRandom_A, AdvancedRandom_A + 128));
    const Curve512A curve;
    EXPECT_TRUE(curve.OnCurve(q2.data()));
    EXPECT_NE(q2, Bytes(AdvancedRandom_B, AdvancedRandom_B + 128));

    // A key of another container and length starts its own state from the same root, which stays as it was.
    ASSERT_NO_FATAL_FAILURE(Open(&other_, "advanced-random-2"));
    CRYPT_KEY_OBJECT *small = Pair(&other_, 0x2E23, CRYPT_PARAMS_KIND_SIGN_EL_2001, "1.2.643.2.2.35.1");
    ASSERT_NE(small, nullptr);
    EXPECT_NE(Next(&other_, small), first);
    EXPECT_EQ(State(&other_).counter, 1u);
    EXPECT_EQ(RootValue("Q1"), q1);
    EXPECT_EQ(RootValue("Q2"), q2);
    EXPECT_EQ(RootValue("T1"), t1);

    // A stored root whose point is off the curve counts as absent and is made again.
    Bytes bad = q2;
    bad[0] ^= 1;
    ASSERT_EQ(support_registry_put_hex((std::string(APRNG_ROOT_PATH) + "Q2").c_str(), 128, bad.data()), 0u);
    standIn().DeleteExtension("advanced-random-2", "1.2.643.2.2.37.3.13");
    Next(&other_, small);
    const Bytes remade = RootValue("Q2");
    EXPECT_NE(remade, bad);
    EXPECT_TRUE(curve.OnCurve(remade.data()));
}

TEST_F(AdvancedRandomKeys, TheKeyPairParameterGivesTheBytesAndALengthQueryDrawsNothing) {
    CRYPT_KEY_OBJECT *key = Pair(&container_, 0x2E23, CRYPT_PARAMS_KIND_SIGN_EL_2001, "1.2.643.2.2.35.1");
    ASSERT_NE(key, nullptr);
    DWORD length = 0;
    ASSERT_TRUE(GetKeyPairParam(ctx(), &container_, key, kAdvancedRandomParam, nullptr, &length));
    EXPECT_EQ(length, ADVANCED_RANDOM_BYTES);
    BYTE out[ADVANCED_RANDOM_BYTES] = {};
    length = 27;
    EXPECT_FALSE(GetKeyPairParam(ctx(), &container_, key, kAdvancedRandomParam, out, &length));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_MORE_DATA));
    KVC_ADVANCED_RANDOM_STATE none{};
    EXPECT_EQ(get_private_key_advanced_random_state(ctx(), &container_, &none), 0);
    length = sizeof out;
    ASSERT_TRUE(GetKeyPairParam(ctx(), &container_, key, kAdvancedRandomParam, out, &length));
    EXPECT_EQ(State(&container_).counter, 1u);
}

TEST_F(AdvancedRandomKeys, KeysWithoutAPrivateKeyOrOfOtherAlgorithmsAreRefused) {
    CRYPT_KEY_OBJECT *key = Pair(&container_, 0x2E3D, CRYPT_PARAMS_KIND_SIGN_EL512, "1.2.643.7.1.2.1.2.1");
    ASSERT_NE(key, nullptr);
    BYTE out[ADVANCED_RANDOM_BYTES];
    auto refused = [&] {
        rSetLastError(ctx(), 0);
        return !GetAdvancedRandom(ctx(), &container_, key, out) && rGetLastError(ctx()) == NTE_BAD_KEY;
    };
    key->flags |= CRYPT_KEY_PRIVATE_NOT_LOADED;
    EXPECT_TRUE(refused()) << "private key not loaded";
    key->flags &= ~CRYPT_KEY_PRIVATE_NOT_LOADED;
    auto *pair = static_cast<CRYPT_KEY_PAIR *>(key->payload);
    KeyMaterial *material = pair->privateKey;
    pair->privateKey = nullptr;
    EXPECT_TRUE(refused()) << "no private key";
    pair->privateKey = material;
    for (ALG_ID other : {0xAA25u, 0xAA43u, 0x2203u, 0xA400u}) {
        key->header.algId = other;
        EXPECT_TRUE(refused()) << std::hex << other;
    }
    key->header.algId = 0xAA42;
    EXPECT_TRUE(GetAdvancedRandom(ctx(), &container_, key, out));
    ctx()->provider->protectionLevel = 4;
    EXPECT_TRUE(refused()) << "protection level 4";
}

TEST_F(AdvancedRandomKeys, AStateAtItsLastCountIsMadeAnew) {
    CRYPT_KEY_OBJECT *key = Pair(&container_, 0x2E3D, CRYPT_PARAMS_KIND_SIGN_EL512, "1.2.643.7.1.2.1.2.1");
    ASSERT_NE(key, nullptr);
    KVC_ADVANCED_RANDOM_STATE worn{};
    std::memset(worn.r0, 0x11, sizeof worn.r0);
    std::memset(worn.r1, 0x22, sizeof worn.r1);
    worn.counter = ADVANCED_RANDOM_RENEWAL - 1;
    ASSERT_TRUE(set_private_key_advanced_random_state(ctx(), &container_, &worn));
    // One call short of the renewal the old registers go on...
    Next(&container_, key);
    KVC_ADVANCED_RANDOM_STATE stepped = worn;
    ASSERT_TRUE(AdvancedRandom_IterateRegister(ctx(), stepped.r0, 10));
    ASSERT_TRUE(AdvancedRandom_IterateRegister(ctx(), stepped.r1, 10));
    KVC_ADVANCED_RANDOM_STATE state = State(&container_);
    EXPECT_EQ(state.counter, ADVANCED_RANDOM_RENEWAL);
    EXPECT_EQ(std::memcmp(state.r0, stepped.r0, 128), 0);
    // ...and at it a new state starts, counted from 1.
    Next(&container_, key);
    state = State(&container_);
    EXPECT_EQ(state.counter, 1u);
    ASSERT_TRUE(AdvancedRandom_IterateRegister(ctx(), stepped.r0, 10));
    EXPECT_NE(std::memcmp(state.r0, stepped.r0, 128), 0);
}

}  // namespace
