// The engine's side of the password-authenticated exchange with a card: the MACs both parties compute, checked
// against RFC 2104 over the GOST engine's Streebog-256, and the choice of a new password point's index.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gost/keymaterial.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/carrier.h"
#include "gost_engine.h"
#include "hex.h"
#include "provider/hmac.h"
#include "provider/params.h"
#include "reader_script.h"
#include "vectors.h"

namespace {

using zt::carrier::testing::OpenOnTestReader;

// RFC 2104 with the engine's GOST R 34.11-2012 256-bit digest (64-byte block, key of at most one block).
std::vector<BYTE> SpPeerHmac256(std::vector<BYTE> key, const std::vector<BYTE> &message) {
    key.resize(64);
    std::vector<BYTE> inner(64), outer(64);
    for (size_t i = 0; i < 64; ++i) {
        inner[i] = static_cast<BYTE>(key[i] ^ 0x36);
        outer[i] = static_cast<BYTE>(key[i] ^ 0x5C);
    }
    zt::gost::testing::PeerDigest innerHash("md_gost12_256");
    innerHash.Update(inner.data(), inner.size());
    innerHash.Update(message.data(), message.size());
    const std::vector<BYTE> innerValue = innerHash.Value();
    zt::gost::testing::PeerDigest outerHash("md_gost12_256");
    outerHash.Update(outer.data(), outer.size());
    outerHash.Update(innerValue.data(), innerValue.size());
    return outerHash.Value();
}

BOOL SpFailingHmac(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, const KeyMaterial *, ALG_ID, const KV_DATA_PIECE *, DWORD,
                   BYTE *, DWORD *) {
    return FALSE;
}

// A point whose four coordinates are filled with distinct byte patterns, so a swapped or reversed coordinate shows.
struct SpPoint {
    uint64_t x[8], y[8], z[8] = {1};
    EllipticPoint point;
    explicit SpPoint(BYTE seed) : point{x, y, z, nullptr, 0, EC_FORM_WEIERSTRASS} {
        for (size_t i = 0; i < sizeof x; ++i) {
            reinterpret_cast<BYTE *>(x)[i] = static_cast<BYTE>(seed + i);
            reinterpret_cast<BYTE *>(y)[i] = static_cast<BYTE>(seed * 3 + i * 7);
        }
    }
    void Append(std::vector<BYTE> &out, DWORD length) const {
        out.insert(out.end(), reinterpret_cast<const BYTE *>(x), reinterpret_cast<const BYTE *>(x) + length);
        out.insert(out.end(), reinterpret_cast<const BYTE *>(y), reinterpret_cast<const BYTE *>(y) + length);
    }
};

TEST(SespakeMath, BothMacsCoverDirectionIndSaltAndBothPointsInInternalOrder) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load";
        GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    }
    zt::carrier::testing::InstallTestReaders({"sespake"});
    OpenOnTestReader open("sespake");
    _CRYPT_CONTAINER_ *container = open.container();
    ASSERT_TRUE(CreateParamsStorage(open.ctx()));
    container->params[KVC_SLOT_HASH_2012_256] =
        ConnectContainerCryptParams_2(open.ctx(), CRYPT_PARAMS_KIND_HASH_2012_256, nullptr);
    std::vector<BYTE> keyBytes(32);
    for (size_t i = 0; i < keyBytes.size(); ++i) keyBytes[i] = static_cast<BYTE>(0xA0 ^ i);
    KeyMaterial *key =
        CreateUserKeyMaterial(open.ctx(), nullptr, keyBytes.data(), 32, KEY_OPTION_MASK, 0, nullptr, 0);
    ASSERT_NE(key, nullptr);
    BYTE salt[16];
    for (BYTE i = 0; i < 16; ++i) salt[i] = static_cast<BYTE>(0x0F - i);
    const SpPoint u1(0x11), u2(0x52);

    const struct {
        BYTE direction, ind;
        DWORD length;
    } cases[] = {{0x01, 1, 32}, {0x02, 1, 32}, {0x01, 4, 64}, {0x02, 3, 64}};
    std::vector<std::vector<BYTE>> seen;
    for (const auto &c : cases) {
        std::vector<BYTE> message = {c.direction, 0, 0, 0, 0, c.ind};
        message.insert(message.end(), salt, salt + 16);
        u1.Append(message, c.length);
        u2.Append(message, c.length);
        ASSERT_EQ(message.size(), 22u + 4 * c.length);
        BYTE mac[32];
        ASSERT_EQ(compute_sespake_hmac(open.ctx(), container, c.direction, c.ind, salt, &u1.point, &u2.point,
                                       c.length, key, &GOSTR3411_HMAC, mac),
                  0u);
        EXPECT_EQ(std::vector<BYTE>(mac, mac + 32), SpPeerHmac256(keyBytes, message))
            << int(c.direction) << " " << c.length;
        seen.emplace_back(mac, mac + 32);
    }
    EXPECT_NE(seen[0], seen[1]);  // the card's MAC is not ours

    BYTE mac[32];
    EXPECT_EQ(compute_sespake_hmac(open.ctx(), container, 1, 1, salt, &u1.point, &u2.point, 48, key,
                                   &GOSTR3411_HMAC, mac),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(compute_sespake_hmac(open.ctx(), container, 1, 1, salt, &u1.point, nullptr, 32, key,
                                   &GOSTR3411_HMAC, mac),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(compute_sespake_hmac(open.ctx(), container, 1, 1, salt, &u1.point, &u2.point, 32, key,
                                   &SpFailingHmac, mac),
              DWORD(NTE_FAIL));
    DestroyKeyMaterial(open.ctx(), key);
    container->params[KVC_SLOT_HASH_2012_256] = nullptr;
    DestroyParamsStorage(open.ctx());
}

// A scripted random routine: the next byte of the script per draw, a failed draw past its end.
struct SpRandomScript {
    std::vector<BYTE> bytes;
    size_t next = 0;
} spScript;

BOOL SpScriptedRandom(_KV_CALL_CTX_ *, PRSGenerator *, BYTE *buffer, DWORD length, DWORD, void *) {
    if (length != 1 || spScript.next >= spScript.bytes.size()) return FALSE;
    *buffer = spScript.bytes[spScript.next++];
    return TRUE;
}

TEST(SespakeMath, NewIndexIsOneToThreeWithinTheDrawBudget) {
    const struct {
        std::vector<BYTE> bytes;
        DWORD tries;
        DWORD rc;
        BYTE ind;
        size_t draws;
    } cases[] = {
        {{0x05}, 30, 0, 1, 1},
        {{0x00, 0x04, 0xFC, 0xFF}, 30, 0, 3, 4},  // a byte whose low bits are 0 is drawn again
        {{0x0E}, 30, 0, 2, 1},
        {std::vector<BYTE>(30, 0x80), 30, 0x8009001D, 0, 30},
        {{0x00, 0x00, 0x02}, 2, 0x8009001D, 0, 2},
        {{0x00}, 30, DWORD(NTE_FAIL), 0, 1},  // the generator fails on the second draw
    };
    for (const auto &c : cases) {
        spScript = {c.bytes, 0};
        BYTE ind = 0;
        EXPECT_EQ(get_new_ind(nullptr, nullptr, 0, c.tries, &SpScriptedRandom, &ind), c.rc) << c.bytes.size();
        EXPECT_EQ(ind, c.ind);
        EXPECT_EQ(spScript.next, c.draws);
    }
}

// Published multiples K·G (affine Weierstrass) leave the engine in the reader's big-endian form, from the curves'
// working forms (Edwards ones included), and so does their negative; points the reader must not get are refused.
TEST(SespakeMath, ReaderFormOfPointsAndTheirNegatives) {
    zt::provider::testing::CallWithArena call;
    _KV_CALL_CTX_ *ctx = call.ctx();
    const char *curves[] = {"id-tc26-gost-3410-2012-256-paramSetA", "id-GostR3410-2001-Korvel-A-ParamSet",
                            "id-tc26-gost-3410-2012-512-paramSetA", "id-tc26-gost-3410-2012-512-paramSetC"};
    size_t checked = 0;
    for (const zt::testing::Vector &v : zt::testing::VectorsOf("curves.vec", "Curve-PointMul")) {
        const std::string name = v.Text("Curve");
        if (std::find(std::begin(curves), std::end(curves), name) == std::end(curves)) continue;
        const zt::testing::Vector set = zt::testing::VectorsOf("curves.vec", name).at(0);
        const std::string oid = set.Text("OID");
        EllipticCurve *curve = CreateEllipticCurveByOID(ctx, oid.c_str(), getBasePointTypeByOID(oid.c_str()));
        ASSERT_NE(curve, nullptr) << name;
        const DWORD len = curve->len;
        zt::testing::Bytes k = v.Hex("K");
        std::reverse(k.begin(), k.end());
        EllipticPoint *r = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, len);
        ASSERT_EQ(EllipticTabMultiple(ctx, curve, r, nullptr, reinterpret_cast<const DWORD *>(k.data()), EC_TAB_COMB),
                  1)
            << name;
        BYTE out[128];
        ASSERT_EQ(convert_point_to_rdr(ctx, curve, r, EC_FORM_WEIERSTRASS, out), 0u) << name;
        EXPECT_EQ(zt::testing::ToHex(out, len), v.Text("X")) << name;
        EXPECT_EQ(zt::testing::ToHex(out + 64, len), v.Text("Y")) << name;
        EXPECT_EQ(zt::testing::ToHex(out + len, 64 - len), std::string(2 * (64 - len), '0'));

        // -R: the same X and Y + Y' = p.
        EllipticPoint *negative = get_inverse_point(ctx, curve, r);
        ASSERT_NE(negative, nullptr);
        BYTE neg[128];
        ASSERT_EQ(convert_point_to_rdr(ctx, curve, negative, EC_FORM_WEIERSTRASS, neg), 0u) << name;
        EXPECT_EQ(zt::testing::ToHex(neg, len), v.Text("X")) << name;
        const zt::testing::Bytes p = set.Hex("P");
        unsigned carry = 0;
        zt::testing::Bytes sum(len);
        for (DWORD i = len; i-- > 0;) {
            const unsigned total = out[64 + i] + neg[64 + i] + carry;
            sum[i] = static_cast<BYTE>(total);
            carry = total >> 8;
        }
        EXPECT_EQ(sum, p) << name;

        // A form the point cannot be normalised to, a point off the curve and the point at infinity.
        const DWORD other = r->form == EC_FORM_WEIERSTRASS ? EC_FORM_EDWARDS_INVERTED : EC_FORM_MONTGOMERY;
        EXPECT_EQ(convert_point_to_rdr(ctx, curve, r, other, out), DWORD(NTE_FAIL)) << name;
        r->x[0] ^= 1;
        EXPECT_EQ(convert_point_to_rdr(ctx, curve, r, EC_FORM_WEIERSTRASS, out), 160u) << name;
        r->x[0] ^= 1;
        r->infinity = 1;
        EXPECT_EQ(convert_point_to_rdr(ctx, curve, r, EC_FORM_WEIERSTRASS, out), 160u) << name;
        DestroyEllipticPoint(ctx, negative);
        DestroyEllipticPoint(ctx, r);
        DestroyEllipticCurve(ctx, curve);
        ++checked;
    }
    EXPECT_EQ(checked, 6u);
}

}  // namespace
