// The engine's side of the password-authenticated exchange with a card: the MACs both parties compute, checked
// against RFC 2104 over the GOST engine's Streebog-256, the choice of a new password point's index, and the whole
// exchange with the test reader's card.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/pin_changes.h"
#include "carrier/sespake.h"
#include "carrier/sespake_points.h"
#include "container/curve_maps.h"
#include "gost_engine.h"
#include "hex.h"
#include "cardsim/peer_curve.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/kdf.h"
#include "provider/params.h"
#include "provider/tls_master.h"
#include "reader_script.h"
#include "screen_script.h"
#include "sespake_script.h"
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

// The same script read a block of any length per draw.
BOOL SpScriptedBlock(_KV_CALL_CTX_ *, PRSGenerator *, BYTE *buffer, DWORD length, DWORD, void *) {
    if (spScript.next + length > spScript.bytes.size()) return FALSE;
    std::memcpy(buffer, spScript.bytes.data() + spScript.next, length);
    spScript.next += length;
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

// ---- The exchange with the card ---------------------------------------------------------------------------------

using zt::testing::Bytes;

const KV_OID *SpOid(const std::string &dotted) {
    static std::map<std::string, std::vector<DWORD>> made;
    std::vector<DWORD> &arcs = made[dotted];
    if (arcs.empty()) arcs = zt::carrier::testing::OidArcs(dotted);
    return reinterpret_cast<const KV_OID *>(arcs.data());
}

// The reader form of a point as X then Y, big-endian, each the curve's length (empty when it cannot be made).
Bytes SpReaderForm(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *point) {
    BYTE out[128];
    if (convert_point_to_rdr(ctx, curve, point, EC_FORM_WEIERSTRASS, out) != 0) return {};
    Bytes xy(out, out + curve->len);
    xy.insert(xy.end(), out + 64, out + 64 + curve->len);
    return xy;
}

// A coordinate's bytes in the engine's internal order.
Bytes SpInternal(const uint64_t *value, DWORD length) {
    const BYTE *bytes = reinterpret_cast<const BYTE *>(value);
    return Bytes(bytes, bytes + length);
}

Bytes SpReversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// A secret of an example against its published value: a mismatch shows the published value only.
void SpExpectSecret(const Bytes &computed, const std::string &published, const char *what) {
    if (computed != zt::testing::FromHex(published)) ADD_FAILURE() << what << " differs from the example's " << published;
}

// The container's HMAC, keeping each message it was given.
std::vector<Bytes> spMacInputs;
BOOL SpRecordingHmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *key, ALG_ID digest,
                     const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD *length) {
    Bytes message;
    for (DWORD i = 0; i < count; ++i) message.insert(message.end(), pieces[i].data, pieces[i].data + pieces[i].length);
    spMacInputs.push_back(message);
    return GOSTR3411_HMAC(ctx, container, key, digest, pieces, count, out, length);
}

// The card exchange of the shared setup, with a scripted screen.
class SespakeExchange : public testing::Test {
protected:
    _KV_CALL_CTX_ *ctx() { return card_.ctx(); }
    current_params *params() { return card_.params(); }
    _CRYPT_CONTAINER_ *container() { return card_.container(); }
    test_reader::State &reader() { return card_.reader(); }
    void CardPassword(DWORD readerId, const char *password, BYTE ind = 2, const BYTE *cardSalt = nullptr) {
        ASSERT_TRUE(card_.CardPassword(readerId, password, ind, cardSalt));
    }
    DWORD Authenticate(const char *text) { return card_.Authenticate(text); }

    zt::carrier::testing::SespakeOnTestReader card_;
    OpenOnTestReader &open_ = card_.open();
    zt::carrier::testing::ScriptedScreen screen_;
};

// The right password sets secure messaging up on every set with the built-in points, in both point forms and for
// points the card's owner set with any ind (4 included); a second authentication reuses the context without the
// card's first step.
TEST_F(SespakeExchange, RightPasswordSetsUpSecureMessagingOnEverySetAndForm) {
    ZT_NEED_GOST_ENGINE();
    BYTE ind = 0;
    for (const zt::carrier::testing::SespakeSet &set : zt::carrier::testing::kSespakeSets) {
        for (const bool own : {false, true}) {
            ind = static_cast<BYTE>(ind % 4 + 1);
            SCOPED_TRACE(std::string(set.oid) + (own ? " own form" : " Weierstrass") + " ind " + std::to_string(ind));
            drop_sm(ctx(), container(), params());
            params()->fkc_flags = own ? FKC_SESPAKE_OWN_FORM : 0;
            reader().card.sespakeOwnForm = own;
            reader().card.sespakeFirstSteps = 0;
            CardPassword(set.readerId, "right-pin", ind);
            ASSERT_EQ(Authenticate("right-pin"), 0u) << open_.calls();
            EXPECT_EQ(params()->sm_kind, 0x30u);
            EXPECT_EQ(reader().card.sespakeFirstSteps, 1);
            EXPECT_EQ(Authenticate("right-pin"), 0u);
            EXPECT_EQ(reader().card.sespakeFirstSteps, 1);
        }
        // Q(4) on every set.
        drop_sm(ctx(), container(), params());
        CardPassword(set.readerId, "right-pin", 4);
        EXPECT_EQ(Authenticate("right-pin"), 0u) << set.oid << " ind 4";
    }
    drop_sm(ctx(), container(), params());
}

// On every set: a wrong password is the card's MAC mismatch and costs a try; a card that answers u2 = Q_PW leaves
// the engine's shared point at infinity and is refused after both steps ran.
TEST_F(SespakeExchange, WrongPasswordAndBadPointAreRefusedOnEverySet) {
    ZT_NEED_GOST_ENGINE();
    for (const zt::carrier::testing::SespakeSet &set : zt::carrier::testing::kSespakeSets) {
        SCOPED_TRACE(set.oid);
        drop_sm(ctx(), container(), params());
        CardPassword(set.readerId, "right-pin");
        const uint32_t before = reader().card.sespake[0x30].counters[0];
        EXPECT_EQ(Authenticate("wrong-pin"), DWORD(SCARD_W_WRONG_CHV));
        EXPECT_EQ(reader().card.sespake[0x30].counters[0], before - 1);
        EXPECT_EQ(params()->sm_kind, 0u);

        reader().card.sespakeAnswersQpw = true;
        reader().card.sespakeFirstSteps = 0;
        const size_t calls = reader().log.size();
        EXPECT_EQ(Authenticate("right-pin"), DWORD(SCARD_W_SECURITY_VIOLATION));
        EXPECT_EQ(reader().card.sespakeFirstSteps, 1);
        const auto steps = std::count_if(reader().log.begin() + static_cast<std::ptrdiff_t>(calls), reader().log.end(),
                                         [](const test_reader::Call &c) { return c.id == SUPSYS_FUN_AUTH_CHALLENGE; });
        EXPECT_EQ(steps, 2) << "both steps run before the refusal";
        reader().card.sespakeAnswersQpw = false;
    }
}

TEST_F(SespakeExchange, ForeignMacAndExhaustedCountersAreRefused) {
    ZT_NEED_GOST_ENGINE();
    CardPassword(4, "right-pin");
    reader().card.sespakeBadMac = true;
    EXPECT_EQ(Authenticate("right-pin"), DWORD(SCARD_W_WRONG_CHV));
    reader().card.sespakeBadMac = false;

    // A counter at 0 ends before the exchange.
    reader().card.sespake[0x30].counters[1] = 0;
    reader().card.sespakeFirstSteps = 0;
    drop_sm(ctx(), container(), params());
    EXPECT_EQ(Authenticate("right-pin"), DWORD(SCARD_W_CHV_BLOCKED));
    EXPECT_EQ(reader().card.sespakeFirstSteps, 0);
}

// What a login hands the container's routines: the card's salt 00 01 ... 0F reaches PBKDF2 and both MACs as
// 0F 0E ... 00, and K is expanded with "key expansion" and 64 zero bytes into what OpenSSL's TLS1-PRF gives.
std::vector<Bytes> spPbkdf2Salts;  // of each PBKDF2 run, in order
std::vector<Bytes> spPrfRuns;  // seed, then the output, of each expansion
bool spPrfMatchesPeer = true;

BOOL SpSaltSpy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID prf, const BYTE *password, DWORD length,
               const BYTE *salt, DWORD saltLength, DWORD iterations, BYTE *out, DWORD outLength) {
    spPbkdf2Salts.emplace_back(salt, salt + saltLength);
    return PBKDF2(ctx, container, prf, password, length, salt, saltLength, iterations, out, outLength);
}

BOOL SpPrfSpy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *secret, ALG_ID digest,
              const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD length) {
    const BOOL made = PRF_COMMON(ctx, container, secret, digest, pieces, count, out, length);
    Bytes seed;
    for (DWORD i = 0; i < count; ++i) seed.insert(seed.end(), pieces[i].data, pieces[i].data + pieces[i].length);
    Bytes key(32), peer;
    if (made && digest == CALG_GR3411_2012_256 && DemaskKeyMaterial(ctx, nullptr, secret, key.data()) == 1)
        peer = zt::gost::testing::PeerTls1Prf("md_gost12_256", key, seed, length);
    spPrfMatchesPeer = spPrfMatchesPeer && made && peer == Bytes(out, out + length);
    zt::SecureWipe(key.data(), key.size());
    zt::SecureWipe(peer.data(), peer.size());
    spPrfRuns.push_back(seed);
    spPrfRuns.push_back(Bytes(length));  // the output's length only: the keys stay out of the record
    return made;
}

TEST_F(SespakeExchange, ALoginReversesTheCardsSaltAndExpandsKAsTheTlsPrf) {
    ZT_NEED_GOST_ENGINE();
    container()->callbacks[KVC_CALLBACK_PBKDF2] = reinterpret_cast<KvCCarrierCallback>(&SpSaltSpy);
    container()->callbacks[KVC_CALLBACK_GOSTR3411_HMAC] = reinterpret_cast<KvCCarrierCallback>(&SpRecordingHmac);
    container()->callbacks[KVC_CALLBACK_PRF_COMMON] = reinterpret_cast<KvCCarrierCallback>(&SpPrfSpy);
    spMacInputs.clear();
    spPrfRuns.clear();
    spPrfMatchesPeer = true;
    for (const DWORD readerId : {DWORD{4}, DWORD{9}}) {
        SCOPED_TRACE(readerId);
        drop_sm(ctx(), container(), params());
        CardPassword(readerId, "salt-pin");  // salt 00 01 ... 0F as the card keeps it
        spPbkdf2Salts.clear();
        ASSERT_EQ(Authenticate("salt-pin"), 0u);
        Bytes reversed(16);
        for (BYTE i = 0; i < 16; ++i) reversed[i] = static_cast<BYTE>(15 - i);
        // The password point's PBKDF2 comes first (the password cache's own follows).
        ASSERT_FALSE(spPbkdf2Salts.empty());
        EXPECT_EQ(spPbkdf2Salts[0], reversed);
        int macs = 0;
        for (const Bytes &message : spMacInputs) {
            if (message.size() < 22 || (message[0] != 1 && message[0] != 2)) continue;
            ++macs;
            EXPECT_EQ(Bytes(message.begin() + 6, message.begin() + 22), reversed) << int(message[0]);
        }
        EXPECT_EQ(macs, 2);
        spMacInputs.clear();
    }
    Bytes seed = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
    seed.resize(seed.size() + 64);
    ASSERT_EQ(spPrfRuns.size(), 4u);
    for (size_t i = 0; i < spPrfRuns.size(); i += 2) {
        EXPECT_EQ(spPrfRuns[i], seed);
        EXPECT_EQ(spPrfRuns[i + 1].size(), 64u);
    }
    EXPECT_TRUE(spPrfMatchesPeer) << "an expansion of K differs from OpenSSL's TLS1-PRF";
    drop_sm(ctx(), container(), params());
}

// A new password point on every set: a fresh salt and ind 1..3 each time, in the reader's form the card reads
// independently; the card then authenticates the new password and refuses the old one; drop_sm ends secure
// messaging.
TEST_F(SespakeExchange, NewPasswordPointReplacesTheOldOneAndDropEndsSecureMessaging) {
    ZT_NEED_GOST_ENGINE();
    for (const zt::carrier::testing::SespakeSet &set : zt::carrier::testing::kSespakeSets) {
        const DWORD readerId = set.readerId;
        SCOPED_TRACE(set.oid);
        drop_sm(ctx(), container(), params());
        CardPassword(readerId, "old-pin");
        const bool own = readerId == 4 || readerId == 11;
        params()->fkc_flags = own ? FKC_SESPAKE_OWN_FORM : 0;
        reader().card.sespakeOwnForm = own;
        kcar_password fresh{};
        fresh.auth_type = 0x33;
        std::strcpy(fresh.text, "new-pin");
        std::vector<std::vector<uint8_t>> salts;
        for (int change = 0; change < 4; ++change) {
            ASSERT_EQ(car_change_password_sespake(ctx(), container(), params(), &fresh, 0), 0u);
            const test_reader::SespakeSlot &slot = reader().card.sespake[0x30];
            EXPECT_GE(slot.ind, 1);
            EXPECT_LE(slot.ind, 3);
            EXPECT_EQ(slot.curveId, readerId);
            ASSERT_EQ(slot.salt.size(), 16u);
            EXPECT_EQ(std::count(salts.begin(), salts.end(), slot.salt), 0) << "salt reused";
            salts.push_back(slot.salt);
        }
        EXPECT_NE(params()->auth_params[KCAR_AUTH_INDEX(0x30)].u.sespake.sespake_cipher_params, nullptr);
        EXPECT_EQ(Authenticate("old-pin"), DWORD(SCARD_W_WRONG_CHV));
        reader().card.sespakeFirstSteps = 0;
        ASSERT_EQ(Authenticate("new-pin"), 0u);
        drop_sm(ctx(), container(), params());
        EXPECT_EQ(params()->sm_kind, 0u);
        EXPECT_EQ(Authenticate("new-pin"), 0u);
        EXPECT_EQ(reader().card.sespakeFirstSteps, 2) << "after drop_sm the card runs the exchange again";
    }
    drop_sm(ctx(), container(), params());
    params()->fkc_flags = 0;
}

// On a card that never asks for a login, a change brought without the authorising password first runs the
// exchange with the password the user gives: a wrong one (then a cancel) changes nothing, the right one lets the
// new password point in.
TEST_F(SespakeExchange, ChangeWithoutAuthoriserRunsTheExchangeFirst) {
    ZT_NEED_GOST_ENGINE();
    reader().neverDemandsLogin = true;
    params()->auth_params[KCAR_AUTH_INDEX(0x30)].min_length = 4;
    params()->auth_params[KCAR_AUTH_INDEX(0x30)].max_length = 16;
    CardPassword(4, "old-pin");
    kcar_password fresh{};
    fresh.auth_type = 0x33;
    std::strcpy(fresh.text, "new-pin");
    reader().card.sespakeFirstSteps = 0;
    screen_.Enter("wrong-pin");
    const std::vector<uint8_t> salt = reader().card.sespake[0x30].salt;
    EXPECT_EQ(ChangeAuthenthification(ctx(), container(), params(), 0, nullptr, &fresh),
              DWORD(SCARD_W_CANCELLED_BY_USER));
    EXPECT_EQ(reader().card.sespakeFirstSteps, 1);
    EXPECT_EQ(reader().card.sespake[0x30].salt, salt) << "changed without the exchange";
    EXPECT_EQ(screen_.pinAsked.size(), 2u) << "a wrong password is asked again";

    reader().card.sespakeFirstSteps = 0;
    screen_.pinAsked.clear();
    screen_.Enter("old-pin");
    ASSERT_EQ(ChangeAuthenthification(ctx(), container(), params(), 0, nullptr, &fresh), 0u) << open_.calls();
    EXPECT_EQ(reader().card.sespakeFirstSteps, 1);
    EXPECT_EQ(screen_.pinAsked.size(), 1u);
    EXPECT_NE(reader().card.sespake[0x30].salt, salt);
    EXPECT_EQ(params()->sm_kind, 0u) << "the change ends secure messaging";
    EXPECT_EQ(Authenticate("new-pin"), 0u);
    drop_sm(ctx(), container(), params());
}

// The counters warn below (4, 4): the question, unless the container is silent; agreeing opens the change window
// (which reads the kind's counters from the card again).
TEST_F(SespakeExchange, ExpiringCountersAskToChangeThePassword) {
    ZT_NEED_GOST_ENGINE();
    CardPassword(4, "pin-1234");
    int asked = 0;
    DWORD answer = 1;
    screen_.display = [&](const KV_MESSAGE_RECORD *) {
        ++asked;
        return answer;
    };
    const struct {
        uint32_t first, second;
        DWORD flags, answer;
        int asked;
        bool window;
    } rows[] = {
        {4, 4, 0, 1, 0, false},      {3, 9, 0, 1, 1, false}, {9, 3, 0, 1, 1, false},
        {3, 9, KCAR_OPEN_SILENT, 0, 0, false}, {9, 3, 0, 0, 1, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + "," + std::to_string(row.second));
        reader().card.sespake[0x30].counters[0] = row.first;
        reader().card.sespake[0x30].counters[1] = row.second;
        container()->acquireFlags = row.flags;
        asked = 0;
        answer = row.answer;
        reader().log.clear();
        const DWORD rc = change_sespake_password_if_necessary(ctx(), container(), params(), 0x30);
        if (!row.window) {
            EXPECT_EQ(rc, 0u);
        }
        EXPECT_EQ(asked, row.asked);
        const auto reads = std::count_if(reader().log.begin(), reader().log.end(),
                                         [](const test_reader::Call &c) { return c.id == SUPSYS_FUN_GET_PARAM; });
        EXPECT_EQ(reads > 1, row.window);
    }
    container()->acquireFlags = 0;
    // A kind without counters: the reader's answer is the result.
    EXPECT_NE(change_sespake_password_if_necessary(ctx(), container(), params(), 0x20), 0u);
}

// The built-in fixed points: each entry read back through create_Qs and convert_point_to_rdr is the vector file's
// X and Y for its OID and Index, and lies on its curve with order q by OpenSSL's generic arithmetic over curves.vec.
// Every other OID (the aliases of the same curves included) and ind 0 or 5 give 87.
TEST_F(SespakeExchange, BuiltInPointsAreTheVectorFilesOnTheirCurvesWithOrderQ) {
    std::map<std::string, std::map<std::string, std::string>> curves;
    for (const zt::testing::Vector &v : zt::testing::ReadVectors("curves.vec"))
        if (v.Has("OID") && v.Has("P")) curves[v.Text("OID")] = v.fields;
    BN_CTX *bn = BN_CTX_new();
    size_t checked = 0;
    for (const zt::testing::Vector &v : zt::testing::VectorsOf("sespake.vec", "SESPAKE-Point")) {
        const std::string oid = v.Text("OID");
        const DWORD ind = static_cast<DWORD>(std::stoul(v.Text("Index")));
        SCOPED_TRACE(oid + " Q(" + std::to_string(ind) + ")");
        EllipticCurve *curve = CreateEllipticCurveByOID(ctx(), oid.c_str(), EC_FORM_WEIERSTRASS);
        ASSERT_NE(curve, nullptr);
        EllipticPoint *point = nullptr;
        ASSERT_EQ(create_Qs(ctx(), ind, SpOid(oid), &point), 0u);
        EXPECT_EQ(point->z[0], 1u);
        const Bytes xy = SpReaderForm(ctx(), curve, point);
        EXPECT_EQ(zt::testing::ToHex(Bytes(xy.begin(), xy.begin() + curve->len)), v.Text("X"));
        EXPECT_EQ(zt::testing::ToHex(Bytes(xy.begin() + curve->len, xy.end())), v.Text("Y"));

        EC_GROUP *group = cardsim::NewPeerCurve(curves[oid], bn);
        ASSERT_NE(group, nullptr);
        BIGNUM *x = BN_bin2bn(xy.data(), static_cast<int>(curve->len), nullptr);
        BIGNUM *y = BN_bin2bn(xy.data() + curve->len, static_cast<int>(curve->len), nullptr);
        EC_POINT *q = EC_POINT_new(group), *multiple = EC_POINT_new(group);
        ASSERT_EQ(EC_POINT_set_affine_coordinates(group, q, x, y, bn), 1);
        EXPECT_EQ(EC_POINT_is_on_curve(group, q, bn), 1);
        EXPECT_EQ(EC_POINT_is_at_infinity(group, q), 0);
        ASSERT_EQ(EC_POINT_mul(group, multiple, nullptr, q, EC_GROUP_get0_order(group), bn), 1);
        EXPECT_EQ(EC_POINT_is_at_infinity(group, multiple), 1) << "not of order q";
        EC_POINT_free(multiple);
        EC_POINT_free(q);
        BN_free(x);
        BN_free(y);
        EC_GROUP_free(group);
        DestroyEllipticPoint(ctx(), point);
        DestroyEllipticCurve(ctx(), curve);
        ++checked;
    }
    BN_CTX_free(bn);
    EXPECT_EQ(checked, 28u);

    const struct {
        const char *oid;
        DWORD ind;
    } refused[] = {{"1.2.643.7.1.2.1.1.1", 0}, {"1.2.643.7.1.2.1.1.1", 5}, {"1.2.643.7.1.2.1.2.3", 5},
                   {"1.2.643.2.2.36.0", 1},    {"1.2.643.2.2.36.1", 1},    {"1.2.643.7.1.2.1.1.2", 1},
                   {"1.2.643.7.1.2.1.1.3", 1}, {"1.2.643.2.2.35.0", 1}};
    for (const auto &row : refused) {
        EllipticPoint *point = nullptr;
        EXPECT_EQ(create_Qs(ctx(), row.ind, SpOid(row.oid), &point), DWORD(ERROR_INVALID_PARAMETER))
            << row.oid << " " << row.ind;
        EXPECT_EQ(point, nullptr);
    }
}

// A table point off its curve (through the fault seam) makes no password point: the login stops before the card's
// first step; the built-in table back, the same card logs in.
TEST_F(SespakeExchange, ATablePointOffItsCurveStopsTheExchangeBeforeTheCard) {
    ZT_NEED_GOST_ENGINE();
    BYTE shortTable[1024];
    std::memcpy(shortTable, SaltPublic, sizeof shortTable);
    shortTable[2 * 256 + 32] ^= 1;  // Y of (1.2.643.2.2.35.2, ind 1)
    zt::carrier::SetSespakePointsForTests(shortTable, nullptr);
    CardPassword(1, "pin-1234", 1);
    reader().card.sespakeFirstSteps = 0;
    EXPECT_EQ(Authenticate("pin-1234"), DWORD(NTE_FAIL));
    EXPECT_EQ(reader().card.sespakeFirstSteps, 0);
    zt::carrier::SetSespakePointsForTests(nullptr, nullptr);
    EXPECT_EQ(Authenticate("pin-1234"), 0u);
    drop_sm(ctx(), container(), params());
}

// create_alpha: a failed draw, and 30 draws that make no scalar (zeros).
TEST_F(SespakeExchange, RandomScalarRefusals) {
    CRYPT_PARAMS *set = IDg_2_LPCRYPT_PARAMS(ctx(), 4, 0);
    ASSERT_TRUE(set != nullptr && set->curve != nullptr);
    const DWORD *q = reinterpret_cast<const DWORD *>(set->curve->qCopy);
    KeyMaterial *alpha = nullptr;
    spScript = {{}, 0};
    EXPECT_EQ(create_alpha(ctx(), container()->generator, q, 32, set->oid, &SpScriptedBlock, &alpha), DWORD(NTE_FAIL));
    spScript = {std::vector<BYTE>(30 * 32, 0), 0};
    EXPECT_EQ(create_alpha(ctx(), container()->generator, q, 32, set->oid, &SpScriptedBlock, &alpha),
              NTE_PROVIDER_DLL_FAIL);
    EXPECT_EQ(spScript.next, 30u * 32);
    EXPECT_EQ(alpha, nullptr);
}

// The seven examples of RFC 8133 Appendix A.2, step by step through the engine's routines, the card (party B) run
// with the example's beta: every value against the example's, the MACs' inputs included, and the secure-messaging
// expansion of K against OpenSSL's TLS1-PRF.
TEST_F(SespakeExchange, Rfc8133ExamplesStepByStep) {
    ZT_NEED_GOST_ENGINE();
    size_t examples = 0;
    for (const zt::testing::Vector &v : zt::testing::VectorsOf("sespake.vec", "SESPAKE-Example")) {
        const std::string oid = v.Text("OID");
        SCOPED_TRACE(oid);
        const auto *known = std::find_if(std::begin(zt::carrier::testing::kSespakeSets),
                                         std::end(zt::carrier::testing::kSespakeSets),
                                         [&](const zt::carrier::testing::SespakeSet &s) { return s.oid == oid; });
        ASSERT_NE(known, std::end(zt::carrier::testing::kSespakeSets));
        CRYPT_PARAMS *set = IDg_2_LPCRYPT_PARAMS(ctx(), known->readerId, 0);
        ASSERT_TRUE(set != nullptr && set->curve != nullptr);
        const EllipticCurve *curve = set->curve;
        const DWORD len = curve->len;
        // The two twisted Edwards sets are held in Edwards form, so K is computed with 4 x alpha.
        const bool edwards = oid == "1.2.643.7.1.2.1.1.1" || oid == "1.2.643.7.1.2.1.2.3";
        EXPECT_EQ(curve->form == EC_FORM_EDWARDS_INVERTED || curve->form == EC_FORM_EDWARDS_EXTENDED, edwards);
        const BYTE ind = static_cast<BYTE>(std::stoul(v.Text("Ind")));
        const Bytes salt = v.Hex("Salt");
        const Bytes pw = v.Hex("PW");
        kcar_password password{};
        password.auth_type = 0x33;
        std::memcpy(password.text, pw.data(), pw.size());
        const auto pbkdf2 = reinterpret_cast<kcar_pbkdf2>(container()->callbacks[KVC_CALLBACK_PBKDF2]);

        EllipticPoint *qind = nullptr;
        ASSERT_EQ(create_Qs(ctx(), ind, set->oid, &qind), 0u);
        EXPECT_EQ(SpInternal(qind->x, len), SpReversed(v.Hex("QindX")));
        EXPECT_EQ(SpInternal(qind->y, len), SpReversed(v.Hex("QindY")));
        DestroyEllipticPoint(ctx(), qind);

        Bytes f(len);
        ASSERT_EQ(compute_pbkdf2(ctx(), container(), pw.data(), static_cast<DWORD>(pw.size()), salt.data(), 16, 2000,
                                 pbkdf2, f.data(), len),
                  0u);
        SpExpectSecret(f, v.Text("F"), "F");

        EllipticPoint *qpw = nullptr;
        ASSERT_EQ(create_Qpw(ctx(), container(), &password, curve, set->oid, EC_TAB_ODD, salt.data(), ind, pbkdf2,
                             &qpw),
                  0u);
        EXPECT_EQ(zt::testing::ToHex(SpReaderForm(ctx(), curve, qpw)), v.Text("QpwX") + v.Text("QpwY"));

        // Alpha drawn from a script: accepted at the first draw.
        spScript = {SpReversed(v.Hex("Alpha")), 0};
        KeyMaterial *alpha = nullptr;
        ASSERT_EQ(create_alpha(ctx(), container()->generator, reinterpret_cast<const DWORD *>(curve->qCopy), len,
                               set->oid, &SpScriptedBlock, &alpha),
                  0u);
        EXPECT_EQ(spScript.next, len);
        EllipticPoint *alphaP = CreateEllipticPoint(ctx(), nullptr, nullptr, nullptr, len);
        CopyEllipticPoint(alphaP, curve->basePoint, curve);
        ASSERT_EQ(EllipticTabMultiple_mask(ctx(), curve, alphaP, nullptr, alpha, EC_TAB_ODD), 1);
        EXPECT_EQ(zt::testing::ToHex(SpReaderForm(ctx(), curve, alphaP)), v.Text("AlphaPX") + v.Text("AlphaPY"));
        EllipticPoint *u1 = CreateEllipticPoint(ctx(), nullptr, nullptr, nullptr, len);
        EllipticPoint *u2 = CreateEllipticPoint(ctx(), nullptr, nullptr, nullptr, len);
        ASSERT_EQ(create_u1(ctx(), curve, alpha, EC_TAB_ODD, qpw, u1), 0u);
        EXPECT_EQ(zt::testing::ToHex(SpReaderForm(ctx(), curve, u1)), v.Text("U1X") + v.Text("U1Y"));

        // The card keeps the salt reversed; its beta is the example's.
        const Bytes cardSalt = SpReversed(salt);
        CardPassword(known->readerId, reinterpret_cast<const char *>(password.text), ind, cardSalt.data());
        reader().card.sespakeBeta = v.Hex("Beta");
        ASSERT_EQ(perform_step1_sespake(ctx(), params()->reader, 0x30, 0x5EE5, curve, &rdr_sespake_first_step,
                                        EC_FORM_WEIERSTRASS, u1, u2),
                  0u);
        EXPECT_EQ(zt::testing::ToHex(SpReaderForm(ctx(), curve, u2)), v.Text("U2X") + v.Text("U2Y"));
        SpExpectSecret(reader().card.sespakeSrc, v.Text("Src"), "the card's Src");
        SpExpectSecret(reader().card.pendingKey, v.Text("KB"), "the card's K_B");

        KeyMaterial *key = nullptr;
        DWORD bad = 1;
        ASSERT_EQ(make_sespake_key(ctx(), container(), curve, EC_TAB_ODD, qpw, u2, alpha, &ComputeFullHash, &key, &bad),
                  0u);
        EXPECT_EQ(bad, 0u);
        Bytes k(32);
        ASSERT_EQ(DemaskKeyMaterial(ctx(), nullptr, key, k.data()), 1);
        SpExpectSecret(k, v.Text("KA"), "K");

        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve, u1), 1);
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve, u2), 1);
        for (const BYTE direction : {BYTE{0x01}, BYTE{0x02}}) {
            spMacInputs.clear();
            BYTE mac[32];
            ASSERT_EQ(compute_sespake_hmac(ctx(), container(), direction, ind, salt.data(), u1, u2, len, key,
                                           &SpRecordingHmac, mac),
                      0u);
            ASSERT_EQ(spMacInputs.size(), 1u);
            EXPECT_EQ(zt::testing::ToHex(spMacInputs[0]), v.Text(direction == 1 ? "MacAIn" : "MacBIn"));
            EXPECT_EQ(zt::testing::ToHex(mac, 32), v.Text(direction == 1 ? "MacA" : "MacB"));
        }

        // The secure-messaging keys: "key expansion" and 64 zero bytes as the seed of the TLS-style PRF.
        Bytes seed = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
        seed.resize(seed.size() + 64);
        const KV_DATA_PIECE piece = {static_cast<DWORD>(seed.size()), seed.data()};
        Bytes expanded(64);
        ASSERT_TRUE(PRF_COMMON(ctx(), container(), key, CALG_GR3411_2012_256, &piece, 1, expanded.data(), 64));
        const Bytes peer = zt::gost::testing::PeerTls1Prf("md_gost12_256", k, seed, 64);
        ASSERT_EQ(peer.size(), 64u) << "OpenSSL's TLS1-PRF over md_gost12_256 did not run";
        EXPECT_TRUE(expanded == peer) << "the expansion of K differs from OpenSSL's TLS1-PRF";
        zt::SecureWipe(k.data(), k.size());
        zt::SecureWipe(f.data(), f.size());
        zt::SecureWipe(expanded.data(), expanded.size());

        DestroyKeyMaterial(ctx(), key);
        DestroyEllipticPoint(ctx(), u1);
        DestroyEllipticPoint(ctx(), u2);
        DestroyEllipticPoint(ctx(), alphaP);
        DestroyEllipticPoint(ctx(), qpw);
        DestroyKeyMaterial(ctx(), alpha);
        ++examples;
    }
    EXPECT_EQ(examples, 7u);
}

// An unusable shared point (u2 = Q_PW) runs on with the base point and the scalar cofactor x alpha x alpha mod q:
// K = H(P x that scalar), the flag set, on an Edwards and on a Weierstrass set.
TEST_F(SespakeExchange, UnusableSharedPointRunsOnWithTheBasePoint) {
    ZT_NEED_GOST_ENGINE();
    for (const DWORD readerId : {DWORD{4}, DWORD{2}}) {
        SCOPED_TRACE(readerId);
        CRYPT_PARAMS *set = IDg_2_LPCRYPT_PARAMS(ctx(), readerId, 0);
        ASSERT_TRUE(set != nullptr && set->curve != nullptr);
        const EllipticCurve *curve = set->curve;
        std::vector<BYTE> a(32);
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<BYTE>(0xA5 ^ (i * 29));
        a[31] = 0x1F;  // below q on both sets
        KeyMaterial *alpha = CreateUserKeyMaterial(ctx(), container()->generator, a.data(), 32, KEY_OPTION_MASK,
                                                   KEY_MASK_MULGFQ, set->oid, 0);
        ASSERT_NE(alpha, nullptr);
        EllipticPoint *qpw = CreateEllipticPoint(ctx(), nullptr, nullptr, nullptr, curve->len);
        CopyEllipticPoint(qpw, curve->basePoint, curve);
        KeyMaterial *key = nullptr;
        DWORD bad = 0;
        ASSERT_EQ(make_sespake_key(ctx(), container(), curve, EC_TAB_ODD, qpw, qpw, alpha, &ComputeFullHash, &key, &bad),
                  0u);
        EXPECT_EQ(bad, 1u);

        // The scalar with OpenSSL's big numbers, the point with the curve arithmetic, the hash with the GOST engine.
        std::vector<BYTE> big(a.rbegin(), a.rend()), qBig(curve->qCopy, curve->qCopy + 32);
        std::reverse(qBig.begin(), qBig.end());
        BIGNUM *n = BN_bin2bn(big.data(), 32, nullptr), *q = BN_bin2bn(qBig.data(), 32, nullptr), *s = BN_new();
        BN_CTX *bn = BN_CTX_new();
        BN_mod_sqr(s, n, q, bn);
        if (readerId == 4) BN_mul_word(s, 4);
        BN_mod(s, s, q, bn);
        std::vector<BYTE> scalar(32);
        BN_bn2lebinpad(s, scalar.data(), 32);
        BN_free(n);
        BN_free(q);
        BN_free(s);
        BN_CTX_free(bn);
        EllipticPoint *t = CreateEllipticPoint(ctx(), nullptr, nullptr, nullptr, curve->len);
        ASSERT_EQ(EllipticTabMultiple(ctx(), curve, t, nullptr, reinterpret_cast<const DWORD *>(scalar.data()),
                                      EC_TAB_ODD),
                  1);
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve, t), 1);
        zt::gost::testing::PeerDigest digest("md_gost12_256");
        digest.Update(reinterpret_cast<const BYTE *>(t->x), curve->len);
        digest.Update(reinterpret_cast<const BYTE *>(t->y), curve->len);
        BYTE value[32];
        ASSERT_EQ(DemaskKeyMaterial(ctx(), nullptr, key, value), 1);
        EXPECT_EQ(std::vector<BYTE>(value, value + 32), digest.Value());
        DestroyEllipticPoint(ctx(), t);
        DestroyEllipticPoint(ctx(), qpw);
        DestroyKeyMaterial(ctx(), key);
        DestroyKeyMaterial(ctx(), alpha);
    }
}

}  // namespace
