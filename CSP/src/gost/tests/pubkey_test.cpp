// Public key material: public keys of masked private keys against OpenSSL's GOST engine, the paths
// and failures of the key computation, point re-randomising, normalising and conversion, and the
// reshaping of secret key material.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <winapi/errors.h>

#include <cstring>
#include <string>

#include <math/curve_scalar.h>

#include "gost/masking.h"
#include "gost/pubkey_material.h"
#include "gost_engine.h"
#include "hex.h"
#include "key_fixture.h"

namespace zt::gost::testing {
namespace {

using zt::testing::ToHex;

std::vector<BYTE> LittleEndian(const BIGNUM *bn, DWORD len) {
    std::vector<BYTE> out(len);
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(len));
    return out;
}

struct Bignum {
    BIGNUM *bn = BN_new();
    Bignum() = default;
    Bignum(const void *le, DWORD len)
        : bn(BN_lebin2bn(static_cast<const BYTE *>(le), static_cast<int>(len), nullptr)) {}
    ~Bignum() { BN_free(bn); }
    Bignum(const Bignum &) = delete;
    Bignum &operator=(const Bignum &) = delete;
};

// A key pair made by the GOST engine: private d and public (x, y), little-endian.
struct EngineKey {
    std::vector<BYTE> d, x, y;
};

// The parameter set goes by its dotted OID, which the engine's "paramset" control takes.
bool GenerateWithEngine(const char *algorithm, const char *paramsetOid, DWORD len, EngineKey *key) {
    ENGINE *engine = GostEngine();
    if (engine == nullptr) return false;
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_id(OBJ_sn2nid(algorithm), engine);
    EVP_PKEY *pkey = nullptr;
    bool ok = pc != nullptr && EVP_PKEY_keygen_init(pc) == 1 &&
              EVP_PKEY_CTX_ctrl_str(pc, "paramset", paramsetOid) > 0 && EVP_PKEY_keygen(pc, &pkey) == 1;
    const auto *ec = ok ? static_cast<const EC_KEY *>(EVP_PKEY_get0(pkey)) : nullptr;
    if (ec != nullptr) {
        Bignum x, y;
        ok = EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.bn, y.bn, nullptr);
        key->d = LittleEndian(EC_KEY_get0_private_key(ec), len);
        key->x = LittleEndian(x.bn, len);
        key->y = LittleEndian(y.bn, len);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pc);
    return ok && ec != nullptr;
}

class PublicKeyTest : public KeyTest {
protected:
    // A curve parameter set as the provider loads it, with or without its kept base-point table.
    struct LoadedSet {
        _KV_CALL_CTX_ *ctx;
        EllipticCurve *curve = nullptr;
        CRYPT_PARAMS params{};
        CRYPT_PARAMS_ENTRY entry{};

        LoadedSet(_KV_CALL_CTX_ *c, const char *oid, DWORD form, DWORD kind, PRSGenerator *keptTableSource)
            : ctx(c), curve(CreateEllipticCurveByOID(c, oid, form)) {
            params.kind = kind;
            params.curve = curve;
            params.entry = &entry;
            entry.params = &params;
            if (curve != nullptr && keptTableSource != nullptr) {
                params.second.pointTable = CreateEllipticTab(c, keptTableSource, curve->basePoint, curve, EC_TAB_COMB);
                entry.flags |= CRYPT_PARAMS_FLAG_PRECOMPUTED;
            }
        }
        ~LoadedSet() {
            DestroyDataBlob(ctx, params.second.pointTable);
            DestroyEllipticCurve(ctx, curve);
        }
        LoadedSet(const LoadedSet &) = delete;
        LoadedSet &operator=(const LoadedSet &) = delete;
    };

    // Private key material holding d under mask type 48 (K = d·M mod q) or 0 (K = d + M per word).
    KeyMaterial *PrivateKey(const std::vector<BYTE> &d, const EllipticCurve *curve, DWORD maskType) {
        const DWORD len = curve->len;
        Bignum q(curve->qCopy, len), m, dn(d.data(), len), k;
        do {
            BN_rand_range(m.bn, q.bn);
        } while (BN_is_zero(m.bn));
        std::vector<BYTE> K(len), M = LittleEndian(m.bn, len);
        if (maskType == KEY_MASK_MULGFQ) {
            BN_CTX *bn = BN_CTX_new();
            BN_mod_mul(k.bn, dn.bn, m.bn, q.bn, bn);
            BN_CTX_free(bn);
            K = LittleEndian(k.bn, len);
        } else {
            for (DWORD i = 0; i < len; i += 4) {
                DWORD dw, mw;
                std::memcpy(&dw, d.data() + i, 4);
                std::memcpy(&mw, M.data() + i, 4);
                dw += mw;
                std::memcpy(K.data() + i, &dw, 4);
            }
        }
        auto *key = static_cast<KeyMaterial *>(rAllocMemory(ctx(), sizeof(KeyMaterial), KV_POOL_DATA));
        std::memset(key, 0, sizeof(*key));
        key->maskType = maskType;
        key->keyShare = CreateDataBlob(ctx(), K.data(), len, KV_POOL_KEY_SHARE, 1, 0);
        key->maskShare = CreateDataBlob(ctx(), M.data(), len, KV_POOL_MASK_SHARE, 1, 0);
        CheckKeyMaterial(key);
        return key;
    }

    // X and Y of a public key after normalisation to affine Weierstrass coordinates.
    std::string AffineXY(KeyMaterial *pub, const EllipticCurve *curve) {
        EXPECT_EQ(RemaskPubliclow(ctx(), nullptr, curve, pub, 1), 1);
        EXPECT_EQ(pub->flags & KEY_MATERIAL_POINT_FORM_MASK, 0u);
        return ToHex(pub->keyShare->data, 2 * curve->len);
    }

    PRSGenerator *generator() { return generator_.get(); }
};

struct EngineSet {
    const char *algorithm;
    const char *oid;
    DWORD kind;
    DWORD len;
};

// The test set, Korvel-A to -C, -XA and -XB, tc26 256 A (twisted Edwards, here also in its Edwards
// form) and tc26 512 A to C.
constexpr EngineSet kEngineSets[] = {
    {"gost2001", "1.2.643.2.2.35.0", 36, 32},        {"gost2001", "1.2.643.2.2.35.1", 36, 32},
    {"gost2001", "1.2.643.2.2.35.2", 36, 32},        {"gost2001", "1.2.643.2.2.35.3", 36, 32},
    {"gost2001", "1.2.643.2.2.36.0", 37, 32},        {"gost2001", "1.2.643.2.2.36.1", 37, 32},
    {"gost2012_256", "1.2.643.2.2.35.1", 46, 32},    {"gost2012_256", "1.2.643.7.1.2.1.1.1", 46, 32},
    {"gost2012_512", "1.2.643.7.1.2.1.2.1", 38, 64}, {"gost2012_512", "1.2.643.7.1.2.1.2.2", 38, 64},
    {"gost2012_512", "1.2.643.7.1.2.1.2.3", 38, 64},
};

TEST_F(PublicKeyTest, PublicKeysOfMaskedPrivateKeysMatchTheGostEngine) {
    ZT_NEED_GOST_ENGINE();
    int compared = 0;
    for (const EngineSet &set : kEngineSets) {
        SCOPED_TRACE(std::string(set.algorithm) + " " + set.oid);
        EngineKey peer;
        ASSERT_TRUE(GenerateWithEngine(set.algorithm, set.oid, set.len, &peer));
        // The key share holds X then Y, each least significant byte first, as the engine's coordinates.
        std::vector<BYTE> xy = peer.x;
        xy.insert(xy.end(), peer.y.begin(), peer.y.end());
        const std::string expected = ToHex(xy.data(), xy.size());
        // The curve in its own form (Edwards for the sets that have one) and in Weierstrass form, with
        // and without the kept base-point table.
        for (DWORD form : {getBasePointTypeByOID(set.oid), EC_FORM_WEIERSTRASS}) {
            for (PRSGenerator *tableSource : {static_cast<PRSGenerator *>(nullptr), generator()}) {
                LoadedSet loaded(ctx(), set.oid, form, set.kind, tableSource);
                ASSERT_NE(loaded.curve, nullptr);
                const DWORD *q = reinterpret_cast<const DWORD *>(loaded.curve->qCopy);

                KeyMaterial *multiplicative = PrivateKey(peer.d, loaded.curve, KEY_MASK_MULGFQ);
                const std::string sharesBefore = ToHex(multiplicative->maskShare->data, set.len);
                KeyMaterial *pub = CreateUserPublicKeyMaterialOID(ctx(), generator(), multiplicative, &loaded.params);
                ASSERT_NE(pub, nullptr);
                EXPECT_EQ(ToHex(pub->keyShare->data, 2 * set.len), expected);
                // The private key was re-masked; its value is unchanged.
                EXPECT_NE(ToHex(multiplicative->maskShare->data, set.len), sharesBefore);
                EXPECT_EQ(Value(multiplicative, q), peer.d);
                DestroyKeyMaterial(ctx(), pub);
                DestroyKeyMaterial(ctx(), multiplicative);

                KeyMaterial *additive = PrivateKey(peer.d, loaded.curve, KEY_MASK_ADD32);
                pub = CreatePublicKeyMaterialLow(ctx(), generator(), &loaded.params, additive, 0x2E49,
                                                 2 * loaded.curve->pLen);
                ASSERT_NE(pub, nullptr);
                EXPECT_EQ((pub->flags & KEY_MATERIAL_POINT_FORM_MASK) >> 9, loaded.curve->basePoint->form);
                EXPECT_EQ(AffineXY(pub, loaded.curve), expected);
                DestroyKeyMaterial(ctx(), pub);
                DestroyKeyMaterial(ctx(), additive);
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 4 * static_cast<int>(std::size(kEngineSets)));
}

TEST_F(PublicKeyTest, KeyPairPathsAndFailures) {
    LoadedSet loaded(ctx(), "1.2.643.7.1.2.1.1.1", EC_FORM_EDWARDS_INVERTED, 46, generator());
    ASSERT_NE(loaded.curve, nullptr);
    const DWORD len = loaded.curve->len;
    std::vector<BYTE> d(len, 0x5A);
    d[len - 1] = 0x01;
    KeyMaterial *reference = PrivateKey(d, loaded.curve, KEY_MASK_MULGFQ);
    KeyMaterial *expectedKey = CreateUserPublicKeyMaterialOID(ctx(), generator(), reference, &loaded.params);
    ASSERT_NE(expectedKey, nullptr);
    const std::string expected = ToHex(expectedKey->keyShare->data, 2 * len);
    DestroyKeyMaterial(ctx(), expectedKey);

    CRYPT_KEY_PAIR pair{};
    pair.curveParams = &loaded.params;
    pair.bitLength = 8 * 2 * len;
    struct Case {
        DWORD algId;
        DWORD maskType;
        DWORD level;
    };
    // The word-additive path for its four algorithms at level 3 and below, the multiplicative path else.
    for (const Case &c :
         {Case{0xAA25, KEY_MASK_MULGFQ, 1}, Case{0xAE06, KEY_MASK_MULGFQ, 3}, Case{0x2E49, KEY_MASK_MULGFQ, 1},
          Case{0xAA25, KEY_MASK_MULGFQ, 4}, Case{0x2E49, KEY_MASK_ADD32, 4}}) {
        SCOPED_TRACE(c.algId);
        ctx()->provider->protectionLevel = c.level;
        pair.algId = c.algId;
        pair.privateKey = PrivateKey(d, loaded.curve, c.maskType);
        KeyMaterial *pub = CreatePublicKeyMaterial(ctx(), generator(), &pair);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(AffineXY(pub, loaded.curve), expected);
        DestroyKeyMaterial(ctx(), pub);
        DestroyKeyMaterial(ctx(), pair.privateKey);
    }

    // Another mask type; a key length that does not fit the curve; an unknown algorithm; a damaged table.
    pair.algId = 0x2E49;
    pair.privateKey = PrivateKey(d, loaded.curve, KEY_MASK_MULGFQ);
    pair.privateKey->maskType = KEY_MASK_ADD2;
    rSetLastError(ctx(), 0);
    EXPECT_EQ(CreatePublicKeyMaterial(ctx(), generator(), &pair), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), NTE_FAIL);
    pair.privateKey->maskType = KEY_MASK_MULGFQ;
    EXPECT_EQ(CreateUserPublicKeyMaterialOID(ctx(), generator(), pair.privateKey, nullptr), nullptr);
    KeyMaterial *additive = PrivateKey(d, loaded.curve, KEY_MASK_ADD32);
    rSetLastError(ctx(), 0);
    EXPECT_EQ(CreatePublicKeyMaterialLow(ctx(), generator(), &loaded.params, additive, 0x2E49, 2 * len + 8), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_LEN);
    EXPECT_EQ(CreatePublicKeyMaterialLow(ctx(), generator(), &loaded.params, additive, 0x6610, 2 * len), nullptr);
    EXPECT_EQ(CreateUserPublicKeyMaterialLow(ctx(), generator(), &loaded.params, pair.privateKey, 0x6610), nullptr);
    loaded.params.second.pointTable->data[5] ^= 0x10;
    rSetLastError(ctx(), 0);
    EXPECT_EQ(CreatePublicKeyMaterialLow(ctx(), generator(), &loaded.params, additive, 0x2E49, 2 * len), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), NTE_FAIL);
    EXPECT_EQ(CreateUserPublicKeyMaterialOID(ctx(), generator(), pair.privateKey, &loaded.params), nullptr);
    DestroyKeyMaterial(ctx(), additive);
    DestroyKeyMaterial(ctx(), pair.privateKey);
    DestroyKeyMaterial(ctx(), reference);
}

TEST_F(PublicKeyTest, StoredPointsAreRerandomisedNormalisedAndConverted) {
    LoadedSet edwards(ctx(), "1.2.643.7.1.2.1.2.3", EC_FORM_EDWARDS, 46, nullptr);
    LoadedSet weierstrass(ctx(), "1.2.643.7.1.2.1.2.3", EC_FORM_WEIERSTRASS, 46, nullptr);
    ASSERT_NE(edwards.curve, nullptr);
    ASSERT_NE(weierstrass.curve, nullptr);
    const DWORD len = edwards.curve->len;
    std::vector<BYTE> d(len, 0x33);
    d[len - 1] = 0;
    KeyMaterial *priv = PrivateKey(d, edwards.curve, KEY_MASK_MULGFQ);
    KeyMaterial *pub = CreateUserPublicKeyMaterialLow(ctx(), generator(), &edwards.params, priv, 46);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ((pub->flags & KEY_MATERIAL_POINT_FORM_MASK) >> 9, EC_FORM_EDWARDS);

    // Re-randomising changes Z but not the point; it needs a generator.
    const std::string z = ToHex(pub->maskShare->data, len);
    EXPECT_EQ(RemaskPubliclow(ctx(), nullptr, edwards.curve, pub, 0), 0);
    EXPECT_EQ(RemaskPubliclow(ctx(), generator(), nullptr, pub, 0), 1);
    EXPECT_EQ(RemaskPubliclow(ctx(), generator(), edwards.curve, pub, 0), 1);
    EXPECT_NE(ToHex(pub->maskShare->data, len), z);
    EXPECT_EQ(VerifyKeyMaterial(pub), 1);

    // To the own form: nothing changes. An affine Weierstrass record goes to the Edwards form.
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx(), nullptr, pub, 0);
    const std::string xy = ToHex(pub->keyShare->data, 2 * len);
    EXPECT_EQ(ChangeKeyMaterialPointType(ctx(), pub, edwards.curve), 1);
    EXPECT_EQ(ToHex(pub->keyShare->data, 2 * len), xy);
    EXPECT_EQ(ChangeKeyMaterialPointType(ctx(), pub, nullptr), 0);
    const std::string affine = AffineXY(pub, edwards.curve);
    EXPECT_EQ(ChangeKeyMaterialPointType(ctx(), pub, weierstrass.curve), 1);
    EXPECT_EQ(ToHex(pub->keyShare->data, 2 * len), affine);
    EXPECT_EQ(ChangeKeyMaterialPointType(ctx(), pub, edwards.curve), 1);
    EXPECT_EQ((pub->flags & KEY_MATERIAL_POINT_FORM_MASK) >> 9, EC_FORM_EDWARDS);
    EXPECT_NE(ToHex(pub->keyShare->data, 2 * len), affine);
    EXPECT_EQ(VerifyKeyMaterial(pub), 1);
    EXPECT_EQ(AffineXY(pub, edwards.curve), AffineXY(copy, edwards.curve));

    // From the extended form (Z and T in the mask share) the mask share shrinks to one coordinate,
    // by conversion and by normalisation alike.
    ASSERT_EQ(ChangeKeyMaterialPointType(ctx(), pub, edwards.curve), 1);
    EllipticPoint *point = CreateEllipticPointFromKeyMaterial(ctx(), pub, edwards.curve);
    ASSERT_NE(point, nullptr);
    point->form = EC_FORM_EDWARDS_EXTENDED;
    ASSERT_EQ(GetEdwardsExtension(ctx(), edwards.curve, point), 1);
    for (int normalise = 0; normalise < 2; ++normalise) {
        KeyMaterial *extended = CreateUserKeyMaterial(ctx(), nullptr, reinterpret_cast<const BYTE *>(point->x), 2 * len,
                                                      KEY_OPTION_POINT_ZT, KEY_MASK_MULGFQ, nullptr, 0);
        ASSERT_NE(extended, nullptr);
        extended->flags |= uint64_t{EC_FORM_EDWARDS_EXTENDED} << 9;
        ASSERT_EQ(extended->maskShare->length, 2 * len);
        if (normalise != 0) {
            EXPECT_EQ(RemaskPubliclow(ctx(), nullptr, edwards.curve, extended, 1), 1);
        } else {
            EXPECT_EQ(ChangeKeyMaterialPointType(ctx(), extended, edwards.curve), 1);
            EXPECT_EQ((extended->flags & KEY_MATERIAL_POINT_FORM_MASK) >> 9, EC_FORM_EDWARDS);
        }
        EXPECT_EQ(extended->maskShare->length, len);
        EXPECT_EQ(VerifyKeyMaterial(extended), 1);
        EXPECT_EQ(AffineXY(extended, edwards.curve), AffineXY(copy, edwards.curve));
        DestroyKeyMaterial(ctx(), extended);
    }
    DestroyEllipticPoint(ctx(), point);
    DestroyKeyMaterial(ctx(), copy);
    DestroyKeyMaterial(ctx(), pub);
    DestroyKeyMaterial(ctx(), priv);
}

TEST_F(PublicKeyTest, TruncationCutsWholeWordsOfBothShares) {
    std::vector<BYTE> value(64);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i * 7 + 1);
    struct Case {
        DWORD offset, length;
        int ok;
        DWORD from;
    };
    for (const Case &c : {Case{32, 32, 1, 32}, Case{34, 28, 1, 32}, Case{34, 32, 0, 0}, Case{0, 64, 1, 0}}) {
        SCOPED_TRACE(c.offset * 100 + c.length);
        KeyMaterial *key =
            CreateUserKeyMaterial(ctx(), generator(), value.data(), 64, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(TruncateKeyMaterial(ctx(), generator(), key, c.length, c.offset, KEY_MASK_ADD2), c.ok);
        if (c.ok != 0) {
            EXPECT_EQ(key->keyShare->length, c.length);
            EXPECT_EQ(Value(key, nullptr),
                      std::vector<BYTE>(value.begin() + c.from, value.begin() + c.from + c.length));
            EXPECT_EQ(VerifyKeyMaterial(key), 1);
        } else {
            EXPECT_EQ(Value(key, nullptr), value);
        }
        DestroyKeyMaterial(ctx(), key);
    }
}

TEST_F(PublicKeyTest, PremasterVersionGoesInFrontOfTheValue) {
    std::vector<BYTE> value(48, 0xC4);
    KeyMaterial *key =
        CreateUserKeyMaterial(ctx(), generator(), value.data(), 48, KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(SubvertForeignPremasterKeyLeadingBytes(ctx(), generator(), key, 0x0303), 1);
    value[0] = 0x03;
    value[1] = 0x03;
    EXPECT_EQ(Value(key, nullptr), value);
    EXPECT_EQ(VerifyKeyMaterial(key), 1);
    EXPECT_NE(key->maskShare->data[0] | key->maskShare->data[1], 0) << "mask refreshed";
    key->maskType = KEY_MASK_ADD32;
    EXPECT_EQ(SubvertForeignPremasterKeyLeadingBytes(ctx(), generator(), key, 0x0303), 0);
    DestroyKeyMaterial(ctx(), key);
}

}  // namespace
}  // namespace zt::gost::testing
