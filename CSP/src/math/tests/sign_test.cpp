// Signatures and point checks. GOST R 34.10 and ECDSA against the published vectors (tests/vectors/gost3410.vec:
// RFC 5832 section 7 = RFC 7091 section 7.1, RFC 7091 section 7.2, RFC 9215 examples; ecdsa_rfc6979.vec: RFC 6979
// Appendix A.2.5), against OpenSSL's GOST engine and EC code as peers and against OpenSSL's BIGNUM and EC
// arithmetic; point decompression and the Jacobi symbol over every curve of the table.
#include <set>

#include <gost/keymaterial.h>

#include "curve_support.h"
#include "gost_engine.h"
#include "math/curve_scalar.h"
#include "math/curve_sign.h"
#include "math/mpint.h"
#include "sign_peer.h"
#include "sign_support.h"
#include "test_generators.h"
#include "vectors.h"

namespace zt::math::testing {
namespace {

class CheckTest : public ArenaTest {
protected:
    // Public key material holding a point as the key carriers keep it: X and Y in the key share, Z in the mask share.
    KeyMaterial *PublicKey(const EllipticPoint *point, const EllipticCurve *curve) {
        std::vector<BYTE> xy(2 * curve->len);
        std::memcpy(xy.data(), point->x, curve->len);
        std::memcpy(xy.data() + curve->len, point->y, curve->len);
        auto *key = static_cast<KeyMaterial *>(rAllocMemory(ctx(), sizeof(KeyMaterial), KV_POOL_DATA));
        std::memset(key, 0, sizeof(*key));
        key->keyShare = CreateDataBlob(ctx(), xy.data(), 2 * curve->len, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
        key->maskShare = CreateDataBlob(ctx(), point->z, curve->len, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
        key->maskType = KEY_MASK_MULGFQ;
        key->flags = static_cast<uint64_t>(point->form) << 9;
        CheckKeyMaterial(key);
        return key;
    }

    int Jacobi(const BIGNUM *a, const BIGNUM *n, DWORD len) {
        auto aw = WordsOf(a, len), nw = WordsOf(n, len);
        std::vector<uint64_t> work(len / 8);
        int symbol = 7;
        const int ok = JACOBYFn64(ctx(), nw.data(), static_cast<DWORD>(BN_num_bits(n)), aw.data(),
                                  static_cast<DWORD>(BN_num_bits(a)), &symbol, work.data(), len);
        return ok == 1 ? symbol : 7;
    }

    std::vector<BYTE> Compressed(const uint64_t *x, DWORD len, BYTE parity) {
        std::vector<BYTE> c(len + 1);
        std::memcpy(c.data(), x, len);
        c[len] = parity;
        return c;
    }

    int Restore(const EllipticCurve *curve, const std::vector<BYTE> &compressed, std::vector<BYTE> &out) {
        CRYPT_PARAMS params{};
        params.curve = const_cast<EllipticCurve *>(curve);
        out.assign(2 * curve->len, 0);
        return RestoreY(ctx(), generator_.get(), &params, compressed.data(), static_cast<DWORD>(8 * compressed.size()),
                        out.data());
    }

    std::unique_ptr<zt::random::testing::TestGenerator> generator_ = zt::random::testing::MakeDeterministicGenerator(3);
};

TEST_F(CheckTest, PublicKeyMaterialOnItsCurveInEveryForm) {
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        SCOPED_TRACE(EllipticCurvesParams[i].oidText);
        const DWORD form = IsEdwardsTableEntry(i) ? EllipticCurvesParams[i].params.form : EC_FORM_WEIERSTRASS;
        TableCurve curve(ctx(), i, form);
        ASSERT_NE(curve.get(), nullptr);
        std::vector<DWORD> forms{form};
        if (form == EC_FORM_EDWARDS) forms.push_back(EC_FORM_EDWARDS_EXTENDED);  // T made from X, Y and Z
        for (DWORD keyForm : forms) {
            curve->basePoint->form = keyForm;
            KeyMaterial *good = PublicKey(curve->basePoint, curve.get());
            curve->basePoint->form = form;
            EXPECT_EQ(IsEllipticPKM(ctx(), good, curve.get()), 1) << keyForm;
            good->keyShare->data[curve->len] ^= 1;  // y changed: off the curve
            EXPECT_EQ(IsEllipticPKM(ctx(), good, curve.get()), 0) << keyForm;
            DestroyKeyMaterial(ctx(), good);
        }
    }
    TableCurve curve(ctx(), WeierstrassTableEntry("1.2.643.2.2.35.1"), EC_FORM_WEIERSTRASS);
    EXPECT_EQ(IsEllipticPKM(ctx(), nullptr, curve.get()), 0);
}

TEST_F(CheckTest, JacobiSymbolAgreesWithReference) {
    for (DWORD len : {32u, 64u}) {
        for (int round = 0; round < 40; ++round) {
            auto nw = source_.OddModulus(len / 8);
            Bn n = ToBn(nw), a = NewBn();
            BN_rand_range(a.get(), n.get());
            if (BN_is_zero(a.get())) continue;
            // A common factor (symbol 0) is a failure here.
            const int expected = BN_kronecker(a.get(), n.get(), bnCtx_.get());
            EXPECT_EQ(Jacobi(a.get(), n.get(), len), expected == 0 ? 7 : expected);
        }
    }
    // A residue, a non-residue and 1 modulo a curve prime.
    TableCurve curve(ctx(), WeierstrassTableEntry("1.2.643.2.2.35.1"), EC_FORM_WEIERSTRASS);
    Bn p = BnOf(curve->p, 32), a = NewBn(), square = NewBn();
    BN_set_word(a.get(), 12345);
    BN_mod_sqr(square.get(), a.get(), p.get(), bnCtx_.get());
    EXPECT_EQ(Jacobi(square.get(), p.get(), 32), 1);
    BN_sub(square.get(), p.get(), square.get());  // -1 is a non-residue for p = 3 mod 4
    EXPECT_EQ(Jacobi(square.get(), p.get(), 32), -1);
    EXPECT_EQ(Jacobi(BN_value_one(), p.get(), 32), 1);
}

TEST_F(CheckTest, JacobiSymbolRejectsWhatItCannotCompute) {
    struct Case {
        uint64_t a, n;
    } cases[] = {{6, 15}, {21, 35}, {3, 16}, {0, 15}, {15, 15}, {17, 15}};
    for (const Case &c : cases) {
        Bn a = NewBn(), n = NewBn();
        BN_set_word(a.get(), c.a);
        BN_set_word(n.get(), c.n);
        EXPECT_EQ(Jacobi(a.get(), n.get(), 32), 7) << c.a << "/" << c.n;
    }
}

// Every Weierstrass curve of the table, so every residue class of p it holds: 3 mod 4 (GOST and tc26 sets),
// 5 mod 8 (p = 2^255 - 19) and 1 mod 8 (P-224, through Tonelli-Shanks).
TEST_F(CheckTest, RestoreYForEveryCurveAndBothParities) {
    std::set<uint64_t> classes;
    for (int i = 0; i < ELLIPTIC_CURVES_PARAMS_COUNT; ++i) {
        if (IsEdwardsTableEntry(i)) continue;
        SCOPED_TRACE(EllipticCurvesParams[i].oidText);
        TableCurve curve(ctx(), i, EC_FORM_WEIERSTRASS);
        ASSERT_NE(curve.get(), nullptr);
        const DWORD len = curve->len;
        classes.insert(curve->p[0] & 7);
        EcGroup group = ReferenceGroup(curve.get(), bnCtx_.get());
        EcPoint g = ToReference(curve.get(), group.get(), curve->basePoint->x, curve->basePoint->y, bnCtx_.get());
        EcPoint point(EC_POINT_new(group.get()));
        Bn k = NewBn();
        BN_set_word(k.get(), 0x1234567u + i);
        EC_POINT_mul(group.get(), point.get(), nullptr, g.get(), k.get(), bnCtx_.get());
        Point known = FromReference(ctx(), curve.get(), group.get(), point.get(), bnCtx_.get());

        Bn p = BnOf(curve->p, len), y = BnOf(known->y, len), otherY = NewBn();
        BN_sub(otherY.get(), p.get(), y.get());
        const BYTE ownParity = static_cast<BYTE>(2 + (known->y[0] & 1));
        std::vector<BYTE> out;
        ASSERT_EQ(Restore(curve.get(), Compressed(known->x, len, ownParity), out), 1);
        EXPECT_EQ(Hex(out.data(), len), Hex(known->x, len));
        EXPECT_EQ(Hex(out.data() + len, len), Hex(known->y, len));
        ASSERT_EQ(Restore(curve.get(), Compressed(known->x, len, static_cast<BYTE>(ownParity ^ 1)), out), 1);
        EXPECT_EQ(BN_cmp(BnOf(out.data() + len, len).get(), otherY.get()), 0);
        ExpectArenaRestored();
    }
    EXPECT_EQ(classes.count(5), 1u);
    EXPECT_EQ(classes.count(1), 1u);
    EXPECT_TRUE(classes.count(3) + classes.count(7) > 0);
}

TEST_F(CheckTest, RestoreYRefusesBadInput) {
    for (const char *oid : {"1.2.643.2.2.35.1", "1", "1.3.132.0.33"}) {  // p = 3 mod 4, 5 mod 8 and 1 mod 8
        SCOPED_TRACE(oid);
        const int index = WeierstrassTableEntry(oid);
        TableCurve curve(ctx(), index, EC_FORM_WEIERSTRASS);
        const DWORD len = curve->len;
        std::vector<BYTE> out;
        EXPECT_EQ(Restore(curve.get(), Compressed(curve->basePoint->x, len, 4), out), 0);
        EXPECT_EQ(Restore(curve.get(), Compressed(curve->basePoint->x, len, 0), out), 0);
        EXPECT_EQ(Restore(curve.get(), Compressed(curve->p, len, 2), out), 0);  // x = p is outside the field

        // An x whose right-hand side is a non-residue, and one whose right-hand side is zero, name no point.
        Bn p = BnOf(curve->p, len), a = WeierstrassA(curve.get()), b = BnOf(curve->b, len);
        Bn x = NewBn(), f = NewBn(), t = NewBn();
        for (BN_set_word(x.get(), 1);; BN_add_word(x.get(), 1)) {
            BN_mod_sqr(f.get(), x.get(), p.get(), bnCtx_.get());
            BN_mod_add(f.get(), f.get(), a.get(), p.get(), bnCtx_.get());
            BN_mod_mul(f.get(), f.get(), x.get(), p.get(), bnCtx_.get());
            BN_mod_add(f.get(), f.get(), b.get(), p.get(), bnCtx_.get());
            if (BN_kronecker(f.get(), p.get(), bnCtx_.get()) == -1) break;
        }
        auto xw = WordsOf(x.get(), len);
        EXPECT_EQ(Restore(curve.get(), Compressed(xw.data(), len, 2), out), 0);
        EXPECT_EQ(n_is_zero64(reinterpret_cast<uint64_t *>(out.data() + len), static_cast<int>(len / 8)), 1);

        // Exactly x and the parity byte: a shorter or longer input is refused.
        auto c = Compressed(curve->basePoint->x, len, 2);
        CRYPT_PARAMS params{};
        params.curve = curve.get();
        out.assign(2 * len, 0);
        EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * len, out.data()), 0);
        EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * (len + 1) - 4, out.data()), 0);
        EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * (len + 1), nullptr), 0);
    }
}

TEST_F(CheckTest, RestoreYOnTonelliShanksCurveNeedsAGenerator) {
    TableCurve curve(ctx(), WeierstrassTableEntry("1.3.132.0.33"), EC_FORM_WEIERSTRASS);  // P-224
    ASSERT_EQ(curve->p[0] & 7, 1u);
    auto c = Compressed(curve->basePoint->x, curve->len, 2);
    CRYPT_PARAMS params{};
    params.curve = curve.get();
    std::vector<BYTE> out(2 * curve->len);
    EXPECT_EQ(RestoreY(ctx(), nullptr, &params, c.data(), 8 * (curve->len + 1), out.data()), 0);
    generator_->failing = true;
    EXPECT_EQ(RestoreY(ctx(), generator_.get(), &params, c.data(), 8 * (curve->len + 1), out.data()), 0);
}

// ---- Signatures ----

using zt::testing::Vector;
using zt::testing::VectorsOf;

// The table entry of a named parameter set of curves.vec (its Weierstrass row), or -1.
int EntryOfNamedCurve(const std::string &name) {
    if (name == "P-256") return WeierstrassTableEntry("1.2.840.10045.3.1.7");
    for (const Vector &set : VectorsOf("curves.vec", name)) {
        if (!set.Has("P")) continue;
        return WeierstrassEntryOf(BnHex(set.Text("P")).get(), BnHex(set.Text("Q")).get(), BnHex(set.Text("X")).get());
    }
    return -1;
}

// The forms a vector runs in: the Weierstrass row, and its Edwards twin when the table has one.
std::vector<std::pair<int, DWORD>> FormsOf(int entry) {
    std::vector<std::pair<int, DWORD>> forms{{entry, EC_FORM_WEIERSTRASS}};
    if (IsEdwardsTableEntry(entry - 1)) forms.emplace_back(entry - 1, EllipticCurvesParams[entry - 1].params.form);
    return forms;
}

std::vector<uint64_t> Words(const std::string &hex, DWORD len) { return WordsOf(BnHex(hex).get(), len); }

enum class Scheme { Gost, Ecdsa };

class SignTest : public ArenaTest {
protected:
    struct Signature {
        int ok;
        std::vector<uint64_t> r, s;
    };

    Signature Sign(Scheme scheme, const CurveSet &set, const std::vector<uint64_t> &e, const BIGNUM *k,
                   const MaskedKey &key) {
        Signature sig{0, std::vector<uint64_t>(set.len() / 8), std::vector<uint64_t>(set.len() / 8)};
        auto kMasked = MaskedNonce(set.curve(), k, key.mask(), bnCtx_.get());
        sig.ok = scheme == Scheme::Gost ? EllipticSignatureEx(ctx(), set.params(), sig.s.data(), sig.r.data(), e.data(),
                                                              kMasked.data(), key.get(), nullptr, 1)
                                        : EllipticSignECDSA(ctx(), set.params(), sig.s.data(), sig.r.data(), e.data(),
                                                            kMasked.data(), key.get(), nullptr, 1);
        return sig;
    }

    int Verify(Scheme scheme, const CurveSet &set, const std::vector<uint64_t> &e, const std::vector<uint64_t> &r,
               const std::vector<uint64_t> &s, const EllipticPoint *Q) {
        return scheme == Scheme::Gost
                   ? EllipticVerify(ctx(), set.params(), s.data(), r.data(), e.data(), Q, nullptr, nullptr, 1, 1)
                   : EllipticVerifyECDSA(ctx(), set.params(), s.data(), r.data(), e.data(), Q, nullptr, nullptr, 1, 1);
    }

    // Masks the vectors run under: none (M = 1) and a random one.
    std::vector<Bn> Masks(const CurveSet &set) {
        std::vector<Bn> masks;
        masks.push_back(NewBn());
        BN_one(masks.back().get());
        masks.push_back(RandomScalar(set));
        return masks;
    }

    // Signs the vector's hash with its nonce in every form and under every mask, and verifies the result.
    void RunSignVector(Scheme scheme, const Vector &v) {
        const int entry = EntryOfNamedCurve(v.Text("Curve"));
        ASSERT_GE(entry, 0) << v.Text("Curve");
        for (auto [index, form] : FormsOf(entry)) {
            SCOPED_TRACE(::testing::Message() << v.Text("Curve") << " form " << form);
            CurveSet set(ctx(), index, form);
            ASSERT_NE(set.curve(), nullptr);
            const DWORD len = set.len();
            Bn d = BnHex(v.Text("D")), k = BnHex(v.Text("K"));
            auto e = Words(v.Text("E"), len);
            Point Q = PublicPoint(ctx(), set, BnHex(v.Text("Qx")).get(), BnHex(v.Text("Qy")).get());
            ASSERT_NE(Q.get(), nullptr);
            for (const Bn &mask : Masks(set)) {
                MaskedKey key(ctx(), set.curve(), d.get(), mask.get(), bnCtx_.get());
                Signature sig = Sign(scheme, set, e, k.get(), key);
                ASSERT_EQ(sig.ok, 1);
                EXPECT_EQ(Hex(sig.r.data(), len), Hex(Words(v.Text("R"), len).data(), len));
                EXPECT_EQ(Hex(sig.s.data(), len), Hex(Words(v.Text("S"), len).data(), len));
                EXPECT_EQ(Verify(scheme, set, e, sig.r, sig.s, Q.get()), 0);
            }
        }
    }
};

TEST_F(SignTest, GostVectorsSignWithTheNonceMasked) {
    const auto vectors = VectorsOf("gost3410.vec", "GOST-R-34.10-Sign");
    ASSERT_GE(vectors.size(), 7u);
    for (const Vector &v : vectors) RunSignVector(Scheme::Gost, v);
}

// The published 512-bit example (RFC 7091 section 7.2, and the RFC 9215 examples on the same key) lies on the
// example curve of entry "0" (a = 7), which the vectors above are run on. The rows under 1.2.643.7.1.2.1.2.0
// hold a twisted Edwards test curve of another field, so the example cannot be checked under that OID.
TEST_F(SignTest, ThePublished512BitExampleIsOnTheExampleCurveNotOnTheRowsOfItsOid) {
    const int example = EntryOfNamedCurve("id-tc26-gost-3410-2012-512-paramSetTest");
    EXPECT_EQ(example, TableEntry("0"));
    const int edwards = TableEntry("1.2.643.7.1.2.1.2.0");
    ASSERT_GE(edwards, 0);
    EXPECT_TRUE(IsEdwardsTableEntry(edwards));
    const KV_PARAM_VALUE &p0 = EllipticCurvesParams[example].params.p, &p1 = EllipticCurvesParams[edwards].params.p;
    EXPECT_FALSE(p0.length == p1.length && std::memcmp(p0.value, p1.value, p0.length) == 0);
}

TEST_F(SignTest, EcdsaVectorsOfRfc6979SignWithTheNonceMasked) {
    const auto vectors = VectorsOf("ecdsa_rfc6979.vec", "ECDSA-Sign");
    ASSERT_EQ(vectors.size(), 4u);
    for (const Vector &v : vectors) RunSignVector(Scheme::Ecdsa, v);
}

TEST_F(SignTest, GostVerificationVectorsAcceptAndReject) {
    const auto vectors = VectorsOf("gost3410.vec", "GOST-R-34.10-Verify");
    ASSERT_GE(vectors.size(), 8u);
    for (const Vector &v : vectors) {
        const int entry = EntryOfNamedCurve(v.Text("Curve"));
        ASSERT_GE(entry, 0) << v.Text("Curve");
        for (auto [index, form] : FormsOf(entry)) {
            SCOPED_TRACE(::testing::Message() << v.Text("Curve") << " form " << form << " S " << v.Text("S"));
            CurveSet set(ctx(), index, form);
            const DWORD len = set.len();
            Point Q = PublicPoint(ctx(), set, BnHex(v.Text("Qx")).get(), BnHex(v.Text("Qy")).get());
            ASSERT_NE(Q.get(), nullptr);
            // The hash enters as the digest read little-endian, exactly as the provider hands it over.
            const Bn digest = BnHex(v.Text("Digest"));
            std::vector<uint64_t> e(len / 8);
            BN_bn2binpad(digest.get(), reinterpret_cast<BYTE *>(e.data()), static_cast<int>(len));
            const int result = Verify(Scheme::Gost, set, e, Words(v.Text("R"), len), Words(v.Text("S"), len), Q.get());
            if (v.Text("Valid") == "1") {
                EXPECT_EQ(result, 0);
            } else {
                EXPECT_NE(result, 0);
            }
        }
    }
}

// A fresh key and message on a curve, signed and checked against the reference arithmetic.
class SignedMessage : public SignTest, public ::testing::WithParamInterface<std::pair<const char *, Scheme>> {
protected:
    void SetUp() override {
        SignTest::SetUp();
        const int index = TableEntry(GetParam().first);
        ASSERT_GE(index, 0);
        scheme_ = GetParam().second;
        set_ = std::make_unique<CurveSet>(ctx(), index, EllipticCurvesParams[index].params.form);
        ASSERT_NE(set_->curve(), nullptr);
        len_ = set_->len();
        q_ = set_->Q();
        d_ = RandomScalar(*set_);
        key_ = std::make_unique<MaskedKey>(ctx(), set_->curve(), d_.get(), RandomScalar(*set_).get(), bnCtx_.get());
        // Q = d*G from the reference group.
        TableCurve weierstrass(ctx(), IsEdwardsTableEntry(index) ? index + 1 : index, EC_FORM_WEIERSTRASS);
        group_ = ReferenceGroup(weierstrass.get(), bnCtx_.get());
        base_ = ToReference(weierstrass.get(), group_.get(), weierstrass->basePoint->x, weierstrass->basePoint->y,
                            bnCtx_.get());
        EcPoint q(EC_POINT_new(group_.get()));
        EC_POINT_mul(group_.get(), q.get(), nullptr, base_.get(), d_.get(), bnCtx_.get());
        Bn x = NewBn(), y = NewBn();
        EC_POINT_get_affine_coordinates(group_.get(), q.get(), x.get(), y.get(), bnCtx_.get());
        Q_ = PublicPoint(ctx(), *set_, x.get(), y.get());
        ASSERT_NE(Q_.get(), nullptr);
        e_ = WordsOf(RandomScalar(*set_).get(), len_);
        k_ = RandomScalar(*set_);
        sig_ = Sign(scheme_, *set_, e_, k_.get(), *key_);
        ASSERT_EQ(sig_.ok, 1);
    }
    void TearDown() override {
        sig_ = {};
        Q_.reset();
        key_.reset();
        set_.reset();
        SignTest::TearDown();
    }

    int VerifyWith(const std::vector<uint64_t> &e, const std::vector<uint64_t> &r, const std::vector<uint64_t> &s) {
        return Verify(scheme_, *set_, e, r, s, Q_.get());
    }
    // The result of an out-of-range r or s: -1 for GOST, 1 for ECDSA.
    int OutOfRange() const { return scheme_ == Scheme::Gost ? -1 : 1; }

    Scheme scheme_ = Scheme::Gost;
    std::unique_ptr<CurveSet> set_;
    DWORD len_ = 0;
    Bn q_, d_, k_;
    std::unique_ptr<MaskedKey> key_;
    EcGroup group_;
    EcPoint base_;
    Point Q_{nullptr, PointDeleter{nullptr}};
    std::vector<uint64_t> e_;
    Signature sig_;
};

TEST_P(SignedMessage, AnyChangedBitIsRejected) {
    ASSERT_EQ(VerifyWith(e_, sig_.r, sig_.s), 0);
    for (int bit : {0, 77, static_cast<int>(8 * len_) - 9}) {
        auto flip = [bit](std::vector<uint64_t> v) {
            v[bit / 64] ^= 1ull << (bit % 64);
            return v;
        };
        EXPECT_NE(VerifyWith(flip(e_), sig_.r, sig_.s), 0) << bit;
        EXPECT_NE(VerifyWith(e_, flip(sig_.r), sig_.s), 0) << bit;
        EXPECT_NE(VerifyWith(e_, sig_.r, flip(sig_.s)), 0) << bit;
        Q_->y[bit / 64] ^= 1ull << (bit % 64);
        EXPECT_NE(VerifyWith(e_, sig_.r, sig_.s), 0) << bit;
        Q_->y[bit / 64] ^= 1ull << (bit % 64);
    }
    ExpectArenaRestored();
}

TEST_P(SignedMessage, HalvesOutsideOneToQMinusOneAreRefused) {
    const std::vector<uint64_t> zero(len_ / 8), q = WordsOf(q_.get(), len_);
    EXPECT_EQ(VerifyWith(e_, zero, sig_.s), OutOfRange());
    EXPECT_EQ(VerifyWith(e_, sig_.r, zero), OutOfRange());
    EXPECT_EQ(VerifyWith(e_, q, sig_.s), OutOfRange());
    EXPECT_EQ(VerifyWith(e_, sig_.r, q), OutOfRange());
    // r + q and s + q name the same residues but are not signatures.
    Bn big = NewBn();
    BN_add(big.get(), BnOf(sig_.s.data(), len_).get(), q_.get());
    if (BN_num_bytes(big.get()) <= static_cast<int>(len_)) {
        EXPECT_EQ(VerifyWith(e_, sig_.r, WordsOf(big.get(), len_)), OutOfRange());
    }
}

TEST_P(SignedMessage, SignaturesFollowTheTextbookFormulas) {
    Bn r = BnOf(sig_.r.data(), len_), s = BnOf(sig_.s.data(), len_), e = BnOf(e_.data(), len_);
    EcPoint c(EC_POINT_new(group_.get()));
    EC_POINT_mul(group_.get(), c.get(), nullptr, base_.get(), k_.get(), bnCtx_.get());
    Bn x = NewBn(), expected = NewBn(), t = NewBn();
    EC_POINT_get_affine_coordinates(group_.get(), c.get(), x.get(), nullptr, bnCtx_.get());
    BN_nnmod(x.get(), x.get(), q_.get(), bnCtx_.get());
    EXPECT_EQ(BN_cmp(r.get(), x.get()), 0);
    BN_mod_mul(t.get(), r.get(), d_.get(), q_.get(), bnCtx_.get());
    if (scheme_ == Scheme::Gost) {
        BN_mod_mul(expected.get(), k_.get(), e.get(), q_.get(), bnCtx_.get());  // e < q here
        BN_mod_add(expected.get(), expected.get(), t.get(), q_.get(), bnCtx_.get());
    } else {
        BN_mod_add(expected.get(), e.get(), t.get(), q_.get(), bnCtx_.get());
        BN_mod_inverse(t.get(), k_.get(), q_.get(), bnCtx_.get());
        BN_mod_mul(expected.get(), expected.get(), t.get(), q_.get(), bnCtx_.get());
    }
    EXPECT_EQ(BN_cmp(s.get(), expected.get()), 0);
}

TEST_P(SignedMessage, ShortScratchFailsSigningAndNeverAccepts) {
    auto kMasked = MaskedNonce(set_->curve(), k_.get(), key_->mask(), bnCtx_.get());
    std::vector<uint64_t> r(len_ / 8), s(len_ / 8);
    {
        auto hold = Exhaust(3 * len_);
        EXPECT_EQ(EllipticSignatureEx(ctx(), set_->params(), s.data(), r.data(), e_.data(), kMasked.data(), key_->get(),
                                      nullptr, 1),
                  0);
        EXPECT_EQ(EllipticSignECDSA(ctx(), set_->params(), s.data(), r.data(), e_.data(), kMasked.data(), key_->get(),
                                    nullptr, 1),
                  0);
        EXPECT_EQ(VerifyWith(e_, sig_.r, sig_.s), 1);
    }
    ExpectArenaRestored();
}

TEST_P(SignedMessage, KeyMaterialIsCheckedBeforeUse) {
    auto kMasked = MaskedNonce(set_->curve(), k_.get(), key_->mask(), bnCtx_.get());
    std::vector<uint64_t> r(len_ / 8), s(len_ / 8);
    auto sign = [&] {
        return scheme_ == Scheme::Gost ? EllipticSignatureEx(ctx(), set_->params(), s.data(), r.data(), e_.data(),
                                                             kMasked.data(), key_->get(), nullptr, 1)
                                       : EllipticSignECDSA(ctx(), set_->params(), s.data(), r.data(), e_.data(),
                                                           kMasked.data(), key_->get(), nullptr, 1);
    };
    key_->get()->keyShare->data[3] ^= 0x10;  // a share changed behind the checksum's back
    EXPECT_EQ(sign(), 0);
    key_->get()->keyShare->data[3] ^= 0x10;
    key_->get()->maskType = KEY_MASK_ADDGFQ;
    EXPECT_EQ(sign(), 0);
    key_->get()->maskType = KEY_MASK_MULGFQ;
    EXPECT_EQ(sign(), 1);
}

// Kept tables of G and Q of every method give the same signatures and verifications as none.
TEST_P(SignedMessage, KeptTablesOfEveryMethodAgree) {
    const EllipticCurve *curve = set_->curve();
    auto kMasked = MaskedNonce(curve, k_.get(), key_->mask(), bnCtx_.get());
    for (DWORD method = 0; method <= 3; ++method) {
        if (method == 0 && len_ != 32) continue;  // the window method serves 256-bit curves only
        SCOPED_TRACE(method);
        EllipticTab *tableG = CreateEllipticTab(ctx(), nullptr, curve->basePoint, curve, method);
        EllipticTab *tableQ = CreateEllipticTab(ctx(), nullptr, Q_.get(), curve, method);
        ASSERT_NE(tableG, nullptr);
        ASSERT_NE(tableQ, nullptr);
        std::vector<uint64_t> r(len_ / 8), s(len_ / 8);
        const int signed_ = scheme_ == Scheme::Gost
                                ? EllipticSignatureEx(ctx(), set_->params(), s.data(), r.data(), e_.data(),
                                                      kMasked.data(), key_->get(), tableG, method)
                                : EllipticSignECDSA(ctx(), set_->params(), s.data(), r.data(), e_.data(),
                                                    kMasked.data(), key_->get(), tableG, method);
        EXPECT_EQ(signed_, 1);
        EXPECT_EQ(r, sig_.r);
        EXPECT_EQ(s, sig_.s);
        auto verify = scheme_ == Scheme::Gost ? EllipticVerify : EllipticVerifyECDSA;
        EXPECT_EQ(
            verify(ctx(), set_->params(), s.data(), r.data(), e_.data(), Q_.get(), tableG, tableQ, method, method), 0);
        EXPECT_EQ(
            verify(ctx(), set_->params(), s.data(), r.data(), e_.data(), Q_.get(), nullptr, nullptr, method, method),
            0);
        s[0] ^= 4;
        EXPECT_NE(
            verify(ctx(), set_->params(), s.data(), r.data(), e_.data(), Q_.get(), tableG, tableQ, method, method), 0);
        DestroyDataBlob(ctx(), tableG);
        DestroyDataBlob(ctx(), tableQ);
    }
}

// Nonces at the edges of the constant-time multiplications (1, q - 1, only the lowest comb column set, the top
// half of the comb columns zero) through a kept comb table of G and through signing's own choice (the
// fixed-base tables where the curve has them, else a comb table made for the call): r is x(k·G) mod q of the
// reference arithmetic, and the signature verifies.
TEST_P(SignedMessage, EdgeNoncesSignThroughTheCombAndTheFixedBaseTables) {
    const EllipticCurve *curve = set_->curve();
    EllipticTab *tableG = CreateEllipticTab(ctx(), nullptr, curve->basePoint, curve, EC_TAB_COMB);
    ASSERT_NE(tableG, nullptr);
    std::vector<Bn> nonces;
    nonces.push_back(NewBn());
    BN_one(nonces.back().get());
    nonces.push_back(NewBn());
    BN_sub(nonces.back().get(), q_.get(), BN_value_one());
    nonces.push_back(BnOf(LowestCombColumnOnly(len_).data(), len_));
    nonces.push_back(BnOf(TopCombColumnsCleared(FromBn<DWORD>(k_.get(), len_ / 4), len_).data(), len_));
    for (size_t n = 0; n < nonces.size(); ++n) {
        SCOPED_TRACE(n);
        const Bn &k = nonces[n];
        EcPoint c(EC_POINT_new(group_.get()));
        Bn x = NewBn();
        ASSERT_EQ(EC_POINT_mul(group_.get(), c.get(), nullptr, base_.get(), k.get(), bnCtx_.get()), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(group_.get(), c.get(), x.get(), nullptr, bnCtx_.get()), 1);
        BN_nnmod(x.get(), x.get(), q_.get(), bnCtx_.get());
        auto kMasked = MaskedNonce(curve, k.get(), key_->mask(), bnCtx_.get());
        for (const EllipticTab *table : std::initializer_list<const EllipticTab *>{tableG, nullptr}) {
            std::vector<uint64_t> r(len_ / 8), s(len_ / 8);
            const int signed_ = scheme_ == Scheme::Gost
                                    ? EllipticSignatureEx(ctx(), set_->params(), s.data(), r.data(), e_.data(),
                                                          kMasked.data(), key_->get(), table, EC_TAB_COMB)
                                    : EllipticSignECDSA(ctx(), set_->params(), s.data(), r.data(), e_.data(),
                                                        kMasked.data(), key_->get(), table, EC_TAB_COMB);
            ASSERT_EQ(signed_, 1) << (table != nullptr ? "kept comb" : "own choice");
            EXPECT_EQ(BN_cmp(BnOf(r.data(), len_).get(), x.get()), 0)
                << (table != nullptr ? "kept comb" : "own choice");
            EXPECT_EQ(VerifyWith(e_, r, s), 0);
        }
    }
    DestroyDataBlob(ctx(), tableG);
}

// The GOST test set, Korvel-A, the two 256-bit Edwards curves (plain and inverted coordinates, with the ladder),
// two 512-bit Weierstrass sets and a 512-bit Edwards set, and two NIST curves for ECDSA.
INSTANTIATE_TEST_SUITE_P(Curves, SignedMessage,
                         ::testing::Values(std::make_pair("1.2.643.2.2.35.0", Scheme::Gost),
                                           std::make_pair("1.2.643.2.2.35.1", Scheme::Gost),
                                           std::make_pair("1.2.643.7.1.2.1.1.0", Scheme::Gost),
                                           std::make_pair("1.2.643.7.1.2.1.1.1", Scheme::Gost),
                                           std::make_pair("1.2.643.7.1.2.1.2.1", Scheme::Gost),
                                           std::make_pair("1.2.643.7.1.2.1.2.2", Scheme::Gost),
                                           std::make_pair("1.2.643.7.1.2.1.2.3", Scheme::Gost),
                                           std::make_pair("1.2.840.10045.3.1.7", Scheme::Ecdsa),
                                           std::make_pair("1.3.132.0.34", Scheme::Ecdsa)));

class GostEdgeTest : public SignTest {
protected:
    GostEdgeTest() : set_(ctx(), WeierstrassTableEntry("1.2.643.2.2.35.0"), EC_FORM_WEIERSTRASS) {}
    CurveSet set_;
};

TEST_F(GostEdgeTest, HashOfZeroOrQSignsAsOne) {
    const DWORD len = set_.len();
    Bn d = RandomScalar(set_), k = RandomScalar(set_), q = set_.Q();
    MaskedKey key(ctx(), set_.curve(), d.get(), RandomScalar(set_).get(), bnCtx_.get());
    std::vector<uint64_t> one(len / 8), zero(len / 8);
    one[0] = 1;
    const auto qWords = WordsOf(q.get(), len);
    Signature asOne = Sign(Scheme::Gost, set_, one, k.get(), key);
    ASSERT_EQ(asOne.ok, 1);
    for (const auto &e : {zero, qWords}) {
        Signature sig = Sign(Scheme::Gost, set_, e, k.get(), key);
        ASSERT_EQ(sig.ok, 1);
        EXPECT_EQ(sig.s, asOne.s);
        EXPECT_EQ(sig.r, asOne.r);
    }
    // And verification reads such a hash as 1 as well.
    Bn x = NewBn(), y = NewBn();
    EcGroup group = ReferenceGroup(set_.curve(), bnCtx_.get());
    EcPoint g =
        ToReference(set_.curve(), group.get(), set_.curve()->basePoint->x, set_.curve()->basePoint->y, bnCtx_.get());
    EcPoint pub(EC_POINT_new(group.get()));
    EC_POINT_mul(group.get(), pub.get(), nullptr, g.get(), d.get(), bnCtx_.get());
    EC_POINT_get_affine_coordinates(group.get(), pub.get(), x.get(), y.get(), bnCtx_.get());
    Point Q = PublicPoint(ctx(), set_, x.get(), y.get());
    EXPECT_EQ(Verify(Scheme::Gost, set_, zero, asOne.r, asOne.s, Q.get()), 0);
    EXPECT_EQ(Verify(Scheme::Gost, set_, qWords, asOne.r, asOne.s, Q.get()), 0);
}

// s = r*d + k*e' = 0 for e' = -r*d/k: that signature could never verify, so signing fails and the caller retries.
TEST_F(GostEdgeTest, ZeroSIsAFailedSignature) {
    const DWORD len = set_.len();
    Bn d = RandomScalar(set_), k = RandomScalar(set_), q = set_.Q(), mask = RandomScalar(set_);
    MaskedKey key(ctx(), set_.curve(), d.get(), mask.get(), bnCtx_.get());
    std::vector<uint64_t> one(len / 8);
    one[0] = 1;
    Signature probe = Sign(Scheme::Gost, set_, one, k.get(), key);
    ASSERT_EQ(probe.ok, 1);
    Bn r = BnOf(probe.r.data(), len), e = NewBn(), t = NewBn();
    BN_mod_mul(e.get(), r.get(), d.get(), q.get(), bnCtx_.get());
    BN_mod_inverse(t.get(), k.get(), q.get(), bnCtx_.get());
    BN_mod_mul(e.get(), e.get(), t.get(), q.get(), bnCtx_.get());
    BN_sub(e.get(), q.get(), e.get());
    Signature zeroS = Sign(Scheme::Gost, set_, WordsOf(e.get(), len), k.get(), key);
    EXPECT_EQ(zeroS.ok, 0);
}

// The extra block of a weak-mode carrier signature: t3 = x(t2*G - t1*C) mod q, where C = k*G.
TEST_F(GostEdgeTest, UntrustedCheckBlock) {
    for (const char *oid : {"1.2.643.2.2.35.0", "1.2.643.7.1.2.1.1.0"}) {  // a Weierstrass and an Edwards curve
        const int index = TableEntry(oid);
        CurveSet set(ctx(), index, EllipticCurvesParams[index].params.form);
        const DWORD len = set.len();
        TableCurve weierstrass(ctx(), IsEdwardsTableEntry(index) ? index + 1 : index, EC_FORM_WEIERSTRASS);
        EcGroup group = ReferenceGroup(weierstrass.get(), bnCtx_.get());
        EcPoint g = ToReference(weierstrass.get(), group.get(), weierstrass->basePoint->x, weierstrass->basePoint->y,
                                bnCtx_.get());
        Bn d = RandomScalar(set), k = RandomScalar(set), q = set.Q(), e = RandomScalar(set);
        MaskedKey key(ctx(), set.curve(), d.get(), RandomScalar(set).get(), bnCtx_.get());
        const auto eWords = WordsOf(e.get(), len);
        Signature sig = Sign(Scheme::Gost, set, eWords, k.get(), key);
        ASSERT_EQ(sig.ok, 1);
        EcPoint pub(EC_POINT_new(group.get()));
        EC_POINT_mul(group.get(), pub.get(), nullptr, g.get(), d.get(), bnCtx_.get());
        Bn x = NewBn(), y = NewBn();
        EC_POINT_get_affine_coordinates(group.get(), pub.get(), x.get(), y.get(), bnCtx_.get());
        Point Q = PublicPoint(ctx(), set, x.get(), y.get());

        Bn t1 = RandomScalar(set), t2 = RandomScalar(set), m = NewBn(), t3 = NewBn();
        BN_mod_mul(m.get(), t1.get(), k.get(), q.get(), bnCtx_.get());
        BN_mod_sub(m.get(), t2.get(), m.get(), q.get(), bnCtx_.get());
        EcPoint dPoint(EC_POINT_new(group.get()));
        EC_POINT_mul(group.get(), dPoint.get(), nullptr, g.get(), m.get(), bnCtx_.get());
        EC_POINT_get_affine_coordinates(group.get(), dPoint.get(), t3.get(), nullptr, bnCtx_.get());
        BN_nnmod(t3.get(), t3.get(), q.get(), bnCtx_.get());
        std::vector<BYTE> block(UNTRUSTED_CHECK_BLOCK_BYTES);
        auto put = [&](int slot, const BIGNUM *v) {
            BN_bn2lebinpad(v, block.data() + slot * UNTRUSTED_CHECK_SLOT_BYTES, static_cast<int>(len));
        };
        put(0, t1.get());
        put(1, t2.get());
        put(2, t3.get());
        auto verify = [&] {
            return EllipticVerifyWithUntrustedCheck(ctx(), set.params(), sig.s.data(), sig.r.data(), eWords.data(),
                                                    block.data(), Q.get(), nullptr, nullptr, 1, 1);
        };
        EXPECT_EQ(verify(), 0);
        block[2 * UNTRUSTED_CHECK_SLOT_BYTES] ^= 1;
        EXPECT_NE(verify(), 0);
        put(2, t3.get());
        put(0, BN_value_one());  // t1 = 1 with t3 kept: the block no longer checks
        EXPECT_NE(verify(), 0);
        put(0, q.get());
        EXPECT_EQ(verify(), -1);
        std::fill(block.begin(), block.end(), 0);
        EXPECT_EQ(verify(), -1);
        // Without a block it is the plain verification.
        EXPECT_EQ(EllipticVerifyWithUntrustedCheck(ctx(), set.params(), sig.s.data(), sig.r.data(), eWords.data(),
                                                   nullptr, Q.get(), nullptr, nullptr, 1, 1),
                  0);
    }
}

// Signatures cross with OpenSSL: the GOST engine for GOST R 34.10, OpenSSL's EC code for ECDSA.
// Byte orders: a GOST digest enters both sides unchanged (both read it as a little-endian integer); the
// engine's signature is s | r, each big-endian, where we hand out s and r as little-endian words. An ECDSA
// digest is a big-endian integer, so it enters here reversed; its signature r | s is big-endian.
struct PeerCase {
    const char *algorithm;  // "ecdsa" for OpenSSL's own EC keys
    const char *name;  // of the case; for ECDSA OpenSSL's curve name
    const char *oid;  // of our curve table, and the GOST engine's "paramset"
};

class PeerTest : public SignTest, public ::testing::WithParamInterface<PeerCase> {};

Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

TEST_P(PeerTest, SignaturesCrossBothWays) {
    const PeerCase &c = GetParam();
    const bool gost = std::string(c.algorithm) != "ecdsa";
    if (gost) ZT_NEED_GOST_ENGINE();
    PeerSigner peer = gost ? PeerSigner::Gost(c.algorithm, c.oid) : PeerSigner::Ecdsa(c.name);
    const int entry = TableEntry(c.oid);
    ASSERT_GE(entry, 0);
    CurveSet set(ctx(), entry, EllipticCurvesParams[entry].params.form);
    ASSERT_NE(set.curve(), nullptr);
    const DWORD len = set.len();
    const size_t field = peer.FieldBytes();
    ASSERT_LE(field, len);
    auto bnOf = [](const Bytes &be) { return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)); };
    Point Q = PublicPoint(ctx(), set, bnOf(peer.PublicX()).get(), bnOf(peer.PublicY()).get());
    ASSERT_NE(Q.get(), nullptr);
    Bn d = bnOf(peer.PrivateKey());
    MaskedKey key(ctx(), set.curve(), d.get(), RandomScalar(set).get(), bnCtx_.get());
    const Scheme scheme = gost ? Scheme::Gost : Scheme::Ecdsa;

    for (int round = 0; round < 4; ++round) {
        Bytes digest(field);
        for (BYTE &b : digest) b = static_cast<BYTE>(source_.Next());
        std::vector<uint64_t> e(len / 8);
        const Bytes asInteger = gost ? digest : Reversed(digest);
        std::memcpy(e.data(), asInteger.data(), field);

        // Ours, checked by the peer.
        Signature sig = Sign(scheme, set, e, RandomScalar(set).get(), key);
        ASSERT_EQ(sig.ok, 1);
        Bytes r =
            Reversed(Bytes(reinterpret_cast<BYTE *>(sig.r.data()), reinterpret_cast<BYTE *>(sig.r.data()) + field));
        Bytes s =
            Reversed(Bytes(reinterpret_cast<BYTE *>(sig.s.data()), reinterpret_cast<BYTE *>(sig.s.data()) + field));
        Bytes wire = gost ? s : r;
        const Bytes &second = gost ? r : s;
        wire.insert(wire.end(), second.begin(), second.end());
        EXPECT_TRUE(peer.Verify(digest, wire)) << "round " << round;

        // The peer's, checked here.
        const Bytes theirs = peer.Sign(digest);
        ASSERT_EQ(theirs.size(), 2 * field);
        Bytes first(theirs.begin(), theirs.begin() + static_cast<long>(field));
        Bytes last(theirs.begin() + static_cast<long>(field), theirs.end());
        std::vector<uint64_t> pr(len / 8), ps(len / 8);
        const Bytes &rBe = gost ? last : first, &sBe = gost ? first : last;
        Bytes rLe = Reversed(rBe), sLe = Reversed(sBe);
        std::memcpy(pr.data(), rLe.data(), field);
        std::memcpy(ps.data(), sLe.data(), field);
        EXPECT_EQ(Verify(scheme, set, e, pr, ps, Q.get()), 0) << "round " << round;
        ps[0] ^= 2;
        EXPECT_NE(Verify(scheme, set, e, pr, ps, Q.get()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerTest,
                         ::testing::Values(PeerCase{"gost2001", "KorvelA", "1.2.643.2.2.35.1"},
                                           PeerCase{"gost2001", "KorvelB", "1.2.643.2.2.35.2"},
                                           PeerCase{"gost2001", "KorvelC", "1.2.643.2.2.35.3"},
                                           PeerCase{"gost2001", "KorvelXA", "1.2.643.2.2.36.0"},
                                           PeerCase{"gost2001", "KorvelXB", "1.2.643.2.2.36.1"},
                                           PeerCase{"gost2012_256", "KorvelA", "1.2.643.2.2.35.1"},
                                           PeerCase{"gost2012_256", "Tc26A", "1.2.643.7.1.2.1.1.1"},
                                           PeerCase{"gost2012_512", "Tc26A", "1.2.643.7.1.2.1.2.1"},
                                           PeerCase{"gost2012_512", "Tc26B", "1.2.643.7.1.2.1.2.2"},
                                           PeerCase{"gost2012_512", "Tc26C", "1.2.643.7.1.2.1.2.3"},
                                           PeerCase{"ecdsa", "prime256v1", "1.2.840.10045.3.1.7"},
                                           PeerCase{"ecdsa", "secp384r1", "1.3.132.0.34"}),
                         [](const ::testing::TestParamInfo<PeerCase> &info) {
                             return std::string(info.param.algorithm) + "_" + info.param.name;
                         });

}  // namespace
}  // namespace zt::math::testing
