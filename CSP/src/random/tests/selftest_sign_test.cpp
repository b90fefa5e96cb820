// The signature-curve self-tests: the test values of every marked signature set recomputed with OpenSSL's EC
// code from the published curves (tests/vectors/curves.vec) and the fixed inputs, the reference code checked
// on the published examples (tests/vectors/gost3410.vec), and the tests on the provider: passing on every
// marked set, failing without a scratch arena, selected by groups and the signature mark, and clearing only
// their own bit when their input is corrupted.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <provider/arena.h>
#include <provider/tester.h>

#include "cipher_support.h"
#include "provider/csp.h"
#include "provider/params.h"
#include "random/selftests.h"
#include "random_fixture.h"
#include "trace_recorder.h"

using namespace zt::random::testing;
using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::ReadVectors;
using zt::gost::testing::Vector;

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

constexpr DWORD kAllGroups =
    SELFTEST_GROUP_CIPHERS | SELFTEST_GROUP_EL_POW_MOD | SELFTEST_GROUP_SIGNATURE | SELFTEST_GROUP_VERIFY;
constexpr DWORD kSignBits = TESTER_BIT_SIGNATURE | TESTER_BIT_VERIFY | TESTER_BIT_EL_POW_MOD;

bool IsSignKind(DWORD kind) {
    return kind == CRYPT_PARAMS_KIND_SIGN_EL_2001 || kind == CRYPT_PARAMS_KIND_SIGN_EL_2012 ||
           kind == CRYPT_PARAMS_KIND_SIGN_EL512;
}

std::string Dotted(const KV_OID *oid) {
    std::string text;
    for (DWORD i = 0; i < oid->count; ++i) text += (i != 0 ? "." : "") + std::to_string(oid->arcs[i]);
    return text;
}

BnPtr Big(const std::string &hex) {
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, hex.c_str());
    return BnPtr(n, BN_free);
}
BnPtr Little(const BYTE *bytes, size_t length) {
    return BnPtr(BN_lebin2bn(bytes, static_cast<int>(length), nullptr), BN_free);
}
Bytes ToLittle(const BIGNUM *n, size_t length) {
    Bytes out(length);
    EXPECT_EQ(BN_bn2lebinpad(n, out.data(), static_cast<int>(length)), static_cast<int>(length));
    return out;
}

// The published curves by OID and by name.
struct PublishedCurves {
    std::map<std::string, Vector> byOid, byName;
    PublishedCurves() {
        for (const Vector &v : ReadVectors("curves.vec")) {
            if (!v.Has("OID")) continue;
            byOid[v.Text("OID")] = v;
            byName[v.section] = v;
        }
    }
};

// GOST R 34.10 signing and d·G on one published curve, by OpenSSL's EC and BN code.
class Reference {
public:
    explicit Reference(const Vector &curve) : curve_(curve), bn_(BN_CTX_new()) {
        p_ = Big(curve.Text("P"));
        q_ = Big(curve.Text("Q"));
        group_ = EC_GROUP_new_curve_GFp(p_.get(), Big(curve.Text("A")).get(), Big(curve.Text("B")).get(), bn_);
        EC_POINT *g = EC_POINT_new(group_);
        EC_POINT_set_affine_coordinates(group_, g, Big(curve.Text("X")).get(), Big(curve.Text("Y")).get(), bn_);
        EC_GROUP_set_generator(group_, g, q_.get(), Big(curve.Text("H")).get());
        EC_POINT_free(g);
    }
    ~Reference() {
        EC_GROUP_free(group_);
        BN_CTX_free(bn_);
    }
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    // x and y of k·G.
    std::pair<BnPtr, BnPtr> Multiply(const BIGNUM *k) {
        EC_POINT *point = EC_POINT_new(group_);
        BnPtr x(BN_new(), BN_free), y(BN_new(), BN_free);
        EXPECT_EQ(EC_POINT_mul(group_, point, k, nullptr, nullptr, bn_), 1);
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group_, point, x.get(), y.get(), bn_), 1);
        EC_POINT_free(point);
        return {std::move(x), std::move(y)};
    }

    // r = x(k·G) mod q, s = (r·d + k·e) mod q with e taken mod q and 0 as 1.
    std::pair<BnPtr, BnPtr> Sign(const BIGNUM *d, const BIGNUM *k, const BIGNUM *e) {
        BnPtr r(BN_new(), BN_free), s(BN_new(), BN_free), t(BN_new(), BN_free), ek(BN_new(), BN_free);
        BN_nnmod(r.get(), Multiply(k).first.get(), q_.get(), bn_);
        BN_nnmod(ek.get(), e, q_.get(), bn_);
        if (BN_is_zero(ek.get())) BN_one(ek.get());
        BN_mod_mul(t.get(), r.get(), d, q_.get(), bn_);
        BN_mod_mul(ek.get(), k, ek.get(), q_.get(), bn_);
        BN_mod_add(s.get(), t.get(), ek.get(), q_.get(), bn_);
        return {std::move(r), std::move(s)};
    }

    // d·G as the provider's point form holds it: affine Weierstrass x and y, or on a twisted Edwards curve
    // the inverted coordinates 1/u, 1/v, with u = (x - t)/y, v = (x - t - s)/(x - t + s), s = (e - d)/4 and
    // t = (e + d)/6.
    std::pair<BnPtr, BnPtr> PublicKey(const BIGNUM *d) {
        auto [x, y] = Multiply(d);
        if (!curve_.Has("U")) return {std::move(x), std::move(y)};
        const BIGNUM *p = p_.get();
        BnPtr e = Big(curve_.Text("E")), ed = Big(curve_.Text("D"));
        BnPtr s(BN_new(), BN_free), t(BN_new(), BN_free), n(BN_new(), BN_free), a(BN_new(), BN_free),
            b(BN_new(), BN_free), u(BN_new(), BN_free), v(BN_new(), BN_free);
        BN_mod_sub(s.get(), e.get(), ed.get(), p, bn_);
        BN_set_word(n.get(), 4);
        BN_mod_inverse(n.get(), n.get(), p, bn_);
        BN_mod_mul(s.get(), s.get(), n.get(), p, bn_);
        BN_mod_add(t.get(), e.get(), ed.get(), p, bn_);
        BN_set_word(n.get(), 6);
        BN_mod_inverse(n.get(), n.get(), p, bn_);
        BN_mod_mul(t.get(), t.get(), n.get(), p, bn_);
        BN_mod_sub(a.get(), x.get(), t.get(), p, bn_);  // x - t
        // 1/u = y/(x - t); 1/v = (x - t + s)/(x - t - s).
        BN_mod_inverse(n.get(), a.get(), p, bn_);
        BN_mod_mul(u.get(), y.get(), n.get(), p, bn_);
        BN_mod_sub(b.get(), a.get(), s.get(), p, bn_);
        BN_mod_inverse(b.get(), b.get(), p, bn_);
        BN_mod_add(a.get(), a.get(), s.get(), p, bn_);
        BN_mod_mul(v.get(), a.get(), b.get(), p, bn_);
        return {std::move(u), std::move(v)};
    }

private:
    Vector curve_;
    BN_CTX *bn_;
    BnPtr p_{nullptr, BN_free}, q_{nullptr, BN_free};
    EC_GROUP *group_ = nullptr;
};

// The fixed inputs of a curve length.
struct Inputs {
    const BYTE *d, *k, *e;
};
Inputs InputsFor(DWORD len) {
    return len == 64 ? Inputs{SelfTestSignD512, SelfTestSignK512, SelfTestSignE512}
                     : Inputs{SelfTestSignD256, SelfTestSignK256, SelfTestSignE256};
}

// The reference code reproduces the published examples, and the fixed inputs are those examples' d, k and e.
TEST(SignSelfTestData, ReferenceReproducesThePublishedExamples) {
    PublishedCurves curves;
    int checked = 0;
    for (const Vector &v : ReadVectors("gost3410.vec")) {
        if (v.section != "GOST-R-34.10-Sign" || (v.Text("Curve") != "id-GostR3410-2001-TestParamSet" &&
                                                 v.Text("Curve") != "id-tc26-gost-3410-2012-512-paramSetTest"))
            continue;
        const DWORD len = v.Text("Curve") == "id-GostR3410-2001-TestParamSet" ? 32 : 64;
        const Inputs in = InputsFor(len);
        EXPECT_EQ(BN_cmp(Little(in.d, len).get(), Big(v.Text("D")).get()), 0) << len;
        EXPECT_EQ(BN_cmp(Little(in.k, len).get(), Big(v.Text("K")).get()), 0) << len;
        EXPECT_EQ(BN_cmp(Little(in.e, len).get(), Big(v.Text("E")).get()), 0) << len;
        Reference ref(curves.byName.at(v.Text("Curve")));
        auto [r, s] = ref.Sign(Big(v.Text("D")).get(), Big(v.Text("K")).get(), Big(v.Text("E")).get());
        EXPECT_EQ(BN_cmp(r.get(), Big(v.Text("R")).get()), 0) << len;
        EXPECT_EQ(BN_cmp(s.get(), Big(v.Text("S")).get()), 0) << len;
        auto [x, y] = ref.PublicKey(Big(v.Text("D")).get());
        EXPECT_EQ(BN_cmp(x.get(), Big(v.Text("Qx")).get()), 0) << len;
        EXPECT_EQ(BN_cmp(y.get(), Big(v.Text("Qy")).get()), 0) << len;
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

// Every marked signature row carries its two test values, and they are the signature of the fixed e with the
// fixed d and k on that row's curve and d·G, as OpenSSL computes them.
TEST(SignSelfTestData, TestValuesOfEveryMarkedRowAgreeWithOpenSsl) {
    PublishedCurves curves;
    std::vector<std::string> marked;
    for (const OID_PARAMS_ROW *row = mOID_Params; row->oid != nullptr; ++row) {
        if (!IsSignKind(row->kind) || (row->flags & CRYPT_PARAMS_FLAG_SELF_TEST) == 0) continue;
        const std::string oid = Dotted(row->oid);
        marked.push_back(oid);
        const DWORD len = row->kind == CRYPT_PARAMS_KIND_SIGN_EL512 ? 64 : 32;
        ASSERT_EQ(row->selfTest[0].length, 2 * len) << oid;
        ASSERT_EQ(row->selfTest[1].length, 2 * len) << oid;
        const Inputs in = InputsFor(len);
        Reference ref(curves.byOid.at(oid));
        BnPtr d = Little(in.d, len);
        auto [r, s] = ref.Sign(d.get(), Little(in.k, len).get(), Little(in.e, len).get());
        auto [x, y] = ref.PublicKey(d.get());
        const Bytes signature(row->selfTest[0].value, row->selfTest[0].value + 2 * len);
        const Bytes publicKey(row->selfTest[1].value, row->selfTest[1].value + 2 * len);
        EXPECT_EQ(Bytes(signature.begin(), signature.begin() + len), ToLittle(r.get(), len)) << oid << " r";
        EXPECT_EQ(Bytes(signature.begin() + len, signature.end()), ToLittle(s.get(), len)) << oid << " s";
        EXPECT_EQ(Bytes(publicKey.begin(), publicKey.begin() + len), ToLittle(x.get(), len)) << oid << " x";
        EXPECT_EQ(Bytes(publicKey.begin() + len, publicKey.end()), ToLittle(y.get(), len)) << oid << " y";
    }
    const std::vector<std::string> expected = {"1.2.643.2.2.35.1",    "1.2.643.2.2.35.2",    "1.2.643.2.2.35.3",
                                               "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2",
                                               "1.2.643.7.1.2.1.2.3"};
    EXPECT_EQ(marked, expected);
}

// The connected marked signature sets of the process provider.
std::vector<CRYPT_PARAMS *> MarkedSets(_KV_CALL_CTX_ *ctx) {
    std::vector<CRYPT_PARAMS *> sets;
    for (CRYPT_PARAMS_ENTRY *entry = ctx->provider->paramsHead; entry != nullptr; entry = entry->next) {
        if (!IsSignKind(entry->kind) || (entry->flags & CRYPT_PARAMS_FLAG_SELF_TEST) == 0) continue;
        CRYPT_PARAMS *params = ConnectCryptParams(ctx, entry);
        EXPECT_NE(params, nullptr) << Dotted(entry->row->oid);
        if (params != nullptr) sets.push_back(params);
    }
    EXPECT_EQ(sets.size(), 7u);
    return sets;
}

// The first of them, connected with an arena lent for the connection only.
CRYPT_PARAMS *FirstMarkedSet(_KV_CALL_CTX_ *ctx) {
    zt::provider::ScopedScratchArena arena(ctx);
    return MarkedSets(ctx).front();
}

TEST(SignSelfTests, PassOnEveryMarkedSetAndGiveTheArenaBack) {
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    const DWORD before = arena.arena().freeBytes;
    for (CRYPT_PARAMS *params : MarkedSets(call.ctx())) {
        DWORD flags = TEST_OK;
        TestSignatureParams(call.ctx(), params, kAllGroups, TRUE, &flags);
        EXPECT_EQ(flags, TEST_OK) << Dotted(params->oid);
        EXPECT_EQ(arena.arena().freeBytes, before) << Dotted(params->oid);
    }
}

// Without a scratch arena every test that runs fails, so the bits cleared show which tests the groups and the
// signature mark let run.
TEST(SignSelfTests, GroupsAndTheSignatureMarkSelectTheTests) {
    OnProvider call;
    CRYPT_PARAMS *params = FirstMarkedSet(call.ctx());
    const struct {
        DWORD groups;
        BOOL signMark;
        DWORD cleared;
    } cases[] = {
        {kAllGroups, TRUE, kSignBits},
        {kAllGroups, FALSE, TESTER_BIT_EL_POW_MOD},
        {0, TRUE, 0},
        {SELFTEST_GROUP_CIPHERS, TRUE, 0},
        {SELFTEST_GROUP_EL_POW_MOD, TRUE, TESTER_BIT_EL_POW_MOD},
        {SELFTEST_GROUP_SIGNATURE, TRUE, TESTER_BIT_SIGNATURE},
        {SELFTEST_GROUP_VERIFY, TRUE, TESTER_BIT_VERIFY},
        {SELFTEST_GROUP_SIGNATURE | SELFTEST_GROUP_VERIFY, FALSE, 0},
    };
    for (const auto &c : cases) {
        DWORD flags = TEST_OK;
        TestSignatureParams(call.ctx(), params, c.groups, c.signMark, &flags);
        EXPECT_EQ(flags, TEST_OK & ~c.cleared) << c.groups << " " << c.signMark;
    }
}

// A hook that flips one bit of the n-th input handed over under one test's bit.
DWORD tamperBit = 0;
int tamperCall = 0;
int tamperSeen = 0;
void FlipOne(DWORD bit, BYTE *data, DWORD length) {
    if (bit != tamperBit || length == 0) return;
    if (tamperSeen++ == tamperCall) data[0] ^= 0x01;
}

TEST(SignSelfTests, ACorruptedInputClearsExactlyItsBit) {
    OnProvider call;
    zt::provider::ScopedScratchArena arena(call.ctx());
    const struct {
        DWORD bit;
        int call;
        const char *what;
    } cases[] = {
        {TESTER_BIT_SIGNATURE, 0, "e of the signing test"},
        {TESTER_BIT_VERIFY, 0, "the test signature"},
        {TESTER_BIT_VERIFY, 1, "the test public key"},
        {TESTER_BIT_EL_POW_MOD, 0, "d of the scalar multiplication"},
    };
    SetSelfTestTamperHookForTesting(FlipOne);
    for (CRYPT_PARAMS *params : MarkedSets(call.ctx())) {
        for (const auto &c : cases) {
            tamperBit = c.bit;
            tamperCall = c.call;
            tamperSeen = 0;
            DWORD flags = TEST_OK;
            TestSignatureParams(call.ctx(), params, kAllGroups, TRUE, &flags);
            EXPECT_EQ(flags, TEST_OK & ~c.bit) << Dotted(params->oid) << ": " << c.what;
            EXPECT_GT(tamperSeen, c.call) << c.what << " went through the hook";
        }
    }
    SetSelfTestTamperHookForTesting(nullptr);
}

// The scalar-multiplication test names its failures in the provider's trace; a passing run writes nothing.
TEST(SignSelfTests, ScalarMultiplicationTracesItsFailures) {
    OnProvider call;
    CRYPT_PARAMS *params = FirstMarkedSet(call.ctx());
    auto lineWith = [](const zt::provider::testing::TraceRecorder &trace, const std::string &text) {
        for (const std::string &line : trace.Lines())
            if (line.find(text) != std::string::npos && line.find("TestElPowMod") != std::string::npos) return true;
        return false;
    };
    {
        zt::provider::testing::TraceRecorder trace(call.csp());
        EXPECT_FALSE(TestElPowMod(call.ctx(), params));
        EXPECT_TRUE(lineWith(trace, " INTERNAL ERROR 0\n"));
    }
    zt::provider::ScopedScratchArena arena(call.ctx());
    {
        zt::provider::testing::TraceRecorder trace(call.csp());
        EXPECT_TRUE(TestElPowMod(call.ctx(), params));
        EXPECT_TRUE(trace.Lines().empty());
    }
    zt::provider::testing::TraceRecorder trace(call.csp());
    tamperBit = TESTER_BIT_EL_POW_MOD;
    tamperCall = 0;
    tamperSeen = 0;
    SetSelfTestTamperHookForTesting(FlipOne);
    EXPECT_FALSE(TestElPowMod(call.ctx(), params));
    SetSelfTestTamperHookForTesting(nullptr);
    EXPECT_TRUE(lineWith(trace, " INTERNAL ERROR (CMP)\n"));
}

}  // namespace
