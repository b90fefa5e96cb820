// RSA glue: exponentiation through our Montgomery arithmetic against LibTomMath's own and OpenSSL,
// raw key bodies, key consistency checks, and LibTomCrypt's RSA running over our descriptor.
#define LTM_DESC
#include <tomcrypt.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <vector>

#include "math/rsa.h"
#include "provider_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// An RSA key of OpenSSL's, with its private body laid out as the raw key format holds it.
struct OsslKey {
    DWORD n = 0;
    DWORD e = 0;
    Bytes body;
    std::vector<Bn> parts;  // N, p, q, dP, dQ, qP, d
};

Bytes LittleEndian(const BIGNUM *b, DWORD length) {
    Bytes out(length);
    EXPECT_GT(BN_bn2lebinpad(b, out.data(), static_cast<int>(length)), 0);
    return out;
}

OsslKey MakeOsslKey(int bits) {
    EVP_PKEY *pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    EXPECT_NE(pkey, nullptr);
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_D};
    OsslKey key;
    key.n = static_cast<DWORD>((bits + 7) / 8);
    const DWORD h = (key.n + 1) / 2;
    for (int i = 0; i < 7; ++i) {
        BIGNUM *b = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, names[i], &b), 1);
        key.parts.emplace_back(b);
        const Bytes field = LittleEndian(b, (i == 0 || i == 6) ? key.n : h);
        key.body.insert(key.body.end(), field.begin(), field.end());
    }
    BIGNUM *e = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    key.e = static_cast<DWORD>(BN_get_word(e));
    BN_free(e);
    EVP_PKEY_free(pkey);
    return key;
}

// Keys are generated once for the whole program: generation is the slow part.
const OsslKey &Key(int bits) {
    static std::map<int, OsslKey> keys;
    auto it = keys.find(bits);
    if (it == keys.end()) it = keys.emplace(bits, MakeOsslKey(bits)).first;
    return it->second;
}

struct LtcInt {
    void *v = nullptr;
    LtcInt() { EXPECT_EQ(ltc_mp.init(&v), CRYPT_OK); }
    explicit LtcInt(const BIGNUM *b) : LtcInt() {
        Bytes be(BN_num_bytes(b));
        BN_bn2bin(b, be.data());
        if (!be.empty()) {  // zero stays as init left it
            EXPECT_EQ(ltc_mp.unsigned_read(v, be.data(), static_cast<unsigned long>(be.size())), CRYPT_OK);
        }
    }
    ~LtcInt() { ltc_mp.deinit(v); }
    Bn ToBn() const {
        Bytes be(ltc_mp.unsigned_size(v));
        if (be.empty()) return Bn(BN_new());
        ltc_mp.unsigned_write(v, be.data());
        return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
    }
};

Bn RandomBelowBits(int bits) {
    Bn b(BN_new());
    BN_rand(b.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    return b;
}

class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_LTM(); }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    zt::provider::testing::CallWithArena call_;
};

TEST(RsaWindow, WidthGrowsWithTheExponent) {
    const std::pair<int, int> cases[] = {{0, 4},    {256, 4},  {257, 5},  {640, 5}, {641, 6},
                                         {2048, 6}, {2049, 7}, {4096, 7}, {4097, 8}};
    for (auto [bit, width] : cases) EXPECT_EQ(kv_exptmod_window(bit), width) << bit;
}

TEST_F(RsaTest, ExponentiationAgreesWithLibTomMathAndOpenSsl) {
    Bn expected(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
    for (int bits : {1024, 1536, 2048, 4096}) {
        const OsslKey &key = Key(bits);
        const BIGNUM *modulus = key.parts[0].get();
        // Exponents of every window width the modulus allows, and a base wider than the modulus.
        for (int exponentBits : {1, 17, 257, 700, bits}) {
            Bn g = RandomBelowBits(bits - 1), x = RandomBelowBits(exponentBits);
            LtcInt G(g.get()), X(x.get()), P(modulus), ours, theirs;
            ASSERT_EQ(kv_exptmod_fast(ctx(), G.v, X.v, P.v, ours.v), 0) << bits << "/" << exponentBits;
            ASSERT_EQ(ltm_desc.exptmod(G.v, X.v, P.v, theirs.v), CRYPT_OK);
            EXPECT_EQ(ltc_mp.compare(ours.v, theirs.v), LTC_MP_EQ) << bits << "/" << exponentBits;
            ASSERT_EQ(BN_mod_exp(expected.get(), g.get(), x.get(), modulus, bnCtx.get()), 1);
            EXPECT_EQ(BN_cmp(ours.ToBn().get(), expected.get()), 0) << bits << "/" << exponentBits;
        }
        Bn wide = RandomBelowBits(bits + 200), x = RandomBelowBits(bits);
        LtcInt G(wide.get()), X(x.get()), P(modulus), Y;
        ASSERT_EQ(kv_exptmod_fast(ctx(), G.v, X.v, P.v, Y.v), 0);
        ASSERT_EQ(BN_mod_exp(expected.get(), wide.get(), x.get(), modulus, bnCtx.get()), 1);
        EXPECT_EQ(BN_cmp(Y.ToBn().get(), expected.get()), 0) << "wide base, " << bits;
    }
}

// Every modulus length from one to 34 words (the fixed-length products of 8 to 32 words and the general
// one; every vector count of the 52-bit limb form where the processor has it), odd moduli with a low and an
// all-ones top word (the closing subtraction taken and not), against OpenSSL, on the processor's products
// and on the portable ones: a public one-word exponent and secret ones of one bit past a word and of the
// modulus' length, bases 0, 1, m - 1, random and wider than the modulus.
TEST_F(RsaTest, ExponentiationAgreesWithOpenSslForEveryModulusLength) {
    Bn expected(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
    for (int portable : {0, 1})
        for (int words = 1; words <= 34; ++words) {
            rsa_set_portable_arithmetic(portable);
            for (bool fullTop : {false, true}) {
                Bn m = RandomBelowBits(64 * words - (fullTop ? 0 : 60));
                if (fullTop)
                    for (int bit = 64 * words - 1; bit >= 64 * words - 64; --bit) BN_set_bit(m.get(), bit);
                BN_set_bit(m.get(), 0);
                Bn minusOne(BN_dup(m.get())), one(BN_new()), zero(BN_new());
                BN_sub_word(minusOne.get(), 1);
                BN_one(one.get());
                BN_zero(zero.get());
                const BIGNUM *bases[] = {zero.get(), one.get(), minusOne.get(),
                                         RandomBelowBits(64 * words - 1).release(),
                                         RandomBelowBits(64 * words + 70).release()};
                for (int b = 0; b < 5; ++b) {
                    for (int exponentBits : {17, 65, 64 * words}) {
                        Bn x = RandomBelowBits(exponentBits);
                        LtcInt G(bases[b]), X(x.get()), P(m.get()), Y;
                        ASSERT_EQ(kv_exptmod_fast(ctx(), G.v, X.v, P.v, Y.v), 0) << words << "/" << exponentBits;
                        ASSERT_EQ(BN_mod_exp(expected.get(), bases[b], x.get(), m.get(), bnCtx.get()), 1);
                        EXPECT_EQ(BN_cmp(Y.ToBn().get(), expected.get()), 0)
                            << words << " words, base " << b << ", exponent bits " << exponentBits << ", portable "
                            << portable;
                    }
                }
                BN_free(const_cast<BIGNUM *>(bases[3]));
                BN_free(const_cast<BIGNUM *>(bases[4]));
            }
        }
    rsa_set_portable_arithmetic(0);
}

// The constant-time inversion against OpenSSL for every modulus length from one to 34 words and the longest
// one taken, odd moduli with a low and an all-ones top word: x = 1, m - 1, 2, random ones and ones up to 64
// bits wider than m (as LibTomCrypt's blinding draws them); zero and a shared factor have no inverse, and
// even moduli are left to LibTomMath (-3).
TEST_F(RsaTest, InversionAgreesWithOpenSslForEveryModulusLength) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
    std::vector<int> lengths;
    for (int words = 1; words <= 34; ++words) lengths.push_back(words);
    lengths.push_back(128);
    for (int words : lengths) {
        for (bool fullTop : {false, true}) {
            Bn m = RandomBelowBits(64 * words - (fullTop ? 0 : 60));
            if (fullTop)
                for (int bit = 64 * words - 1; bit >= 64 * words - 64; --bit) BN_set_bit(m.get(), bit);
            BN_set_bit(m.get(), 0);
            if (BN_is_one(m.get())) BN_set_bit(m.get(), 1);
            Bn minusOne(BN_dup(m.get())), one(BN_new()), two(BN_new());
            BN_sub_word(minusOne.get(), 1);
            BN_one(one.get());
            BN_set_word(two.get(), 2);
            std::vector<Bn> xs;
            xs.push_back(std::move(one));
            xs.push_back(std::move(two));
            xs.push_back(std::move(minusOne));
            for (int k = 0; k < 3; ++k) {
                Bn x(BN_new());
                BN_rand_range(x.get(), m.get());
                xs.push_back(std::move(x));
            }
            if (words < 128)
                for (int extra : {1, 64}) xs.push_back(RandomBelowBits(BN_num_bits(m.get()) + extra));
            for (const Bn &x : xs) {
                Bn expected(BN_mod_inverse(nullptr, x.get(), m.get(), bnCtx.get()));
                LtcInt A(x.get()), M(m.get()), C;
                const int result = kv_invmod_fast(ctx(), A.v, M.v, C.v);
                if (!expected) {
                    ERR_clear_error();
                    EXPECT_EQ(result, -3) << words << " words";
                    continue;
                }
                ASSERT_EQ(result, 0) << words << " words";
                EXPECT_EQ(BN_cmp(C.ToBn().get(), expected.get()), 0) << words << " words, top " << fullTop;
            }
        }
    }
    // No inverse: zero, and a factor shared with the modulus.
    Bn m(BN_new()), x(BN_new()), even(BN_new()), zero(BN_new());
    BN_set_word(m.get(), 3 * 1000003);
    BN_set_word(x.get(), 3 * 7);
    BN_set_word(even.get(), 1000);
    LtcInt M(m.get()), X(x.get()), Even(even.get()), Zero(zero.get()), C;
    EXPECT_EQ(kv_invmod_fast(ctx(), Zero.v, M.v, C.v), -3);
    EXPECT_EQ(kv_invmod_fast(ctx(), X.v, M.v, C.v), -3);
    EXPECT_EQ(kv_invmod_fast(ctx(), X.v, Even.v, C.v), -3);
    EXPECT_EQ(kv_invmod_fast(ctx(), M.v, M.v, C.v), -3);
    LtcInt One(Bn(BN_value_one() != nullptr ? BN_dup(BN_value_one()) : nullptr).get());
    EXPECT_EQ(kv_invmod_fast(ctx(), X.v, One.v, C.v), -3);
}

TEST_F(RsaTest, ZeroExponentAndEvenModulusAreRefusedAndLeaveTheResult) {
    LtcInt G, X, P, Y;
    ltc_mp.set_int(G.v, 5);
    ltc_mp.set_int(P.v, 1000003);
    ltc_mp.set_int(Y.v, 77);
    EXPECT_EQ(kv_exptmod_fast(ctx(), G.v, X.v, P.v, Y.v), -3);
    ltc_mp.set_int(X.v, 3);
    ltc_mp.set_int(P.v, 1000004);
    EXPECT_EQ(kv_exptmod_fast(ctx(), G.v, X.v, P.v, Y.v), -3);
    EXPECT_EQ(ltc_mp.get_int(Y.v), 77u);
}

TEST_F(RsaTest, WordArraysRoundTrip) {
    const Bn b = RandomBelowBits(1000);
    LtcInt a(b.get()), back;
    const int words = mp_unsigned_bin64_size(ctx(), a.v);
    EXPECT_EQ(words, 16);
    std::vector<uint64_t> array(words);
    ASSERT_EQ(mp_to_unsigned_bin64(ctx(), a.v, array.data()), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<BYTE *>(array.data()), reinterpret_cast<BYTE *>(array.data()) + 8 * words),
              LittleEndian(b.get(), 8 * words));
    ASSERT_EQ(mp_read_unsigned_bin64(ctx(), back.v, array.data(), words), 0);
    EXPECT_EQ(ltc_mp.compare(a.v, back.v), LTC_MP_EQ);
    LtcInt zero;
    EXPECT_EQ(mp_unsigned_bin64_size(ctx(), zero.v), 0);
}

TEST_F(RsaTest, KeyBodiesRoundTripForEvenAndOddLengths) {
    for (int bits : {1024, 1032}) {  // n = 128 and n = 129 bytes
        const OsslKey &key = Key(bits);
        ASSERT_EQ(key.body.size(), RSA_PRIVATE_BODY_LENGTH(key.n));
        rsa_key imported{};
        ASSERT_EQ(rsa_import_private_key(ctx(), key.body.data(), key.e, key.n, &imported), CRYPT_OK) << bits;
        Bytes body(key.body.size());
        DWORD e = 0;
        ASSERT_EQ(rsa_export_private_key(ctx(), &imported, key.n, body.data(), &e), CRYPT_OK);
        EXPECT_EQ(body, key.body);
        EXPECT_EQ(e, key.e);

        Bytes publicBody(key.n);
        ASSERT_EQ(rsa_export_public_key(ctx(), &imported, key.n, publicBody.data(), &e), CRYPT_OK);
        EXPECT_EQ(publicBody, Bytes(key.body.begin(), key.body.begin() + key.n));
        rsa_key publicKey{};
        ASSERT_EQ(rsa_import_public_key(ctx(), publicBody.data(), e, key.n, &publicKey), CRYPT_OK);
        EXPECT_EQ(publicKey.type, PK_PUBLIC);
        EXPECT_EQ(ltc_mp.compare(publicKey.N, imported.N), LTC_MP_EQ);

        rsa_key copy{};
        ASSERT_EQ(rsa_copy_key(ctx(), &copy, &imported), CRYPT_OK);
        rsa_free(&imported);
        ASSERT_EQ(rsa_export_private_key(ctx(), &copy, key.n, body.data(), &e), CRYPT_OK);
        EXPECT_EQ(body, key.body) << "the copy is deep";
        rsa_free(&copy);
        rsa_free(&publicKey);
    }
    EXPECT_EQ(rsa_copy_key(ctx(), nullptr, nullptr), CRYPT_INVALID_ARG);
}

TEST_F(RsaTest, InconsistentPrivateBodiesAreRefused) {
    const OsslKey &key = Key(1024);
    const DWORD n = key.n, h = (n + 1) / 2;
    Bytes badD = key.body;
    badD[n + 5 * h + 3] ^= 0x10;
    Bytes swapped = key.body;
    std::swap_ranges(swapped.begin() + n, swapped.begin() + n + h, swapped.begin() + n + h);
    std::swap_ranges(swapped.begin() + n + 2 * h, swapped.begin() + n + 3 * h, swapped.begin() + n + 3 * h);
    for (const Bytes *body : {&badD, &swapped}) {
        rsa_key imported{};
        EXPECT_EQ(rsa_import_private_key(ctx(), body->data(), key.e, n, &imported), CRYPT_ERROR);
    }
}

// A key imported again skips the checks it passed before; any byte or exponent that differs from it is checked anew,
// however often the good key was imported just before.
TEST_F(RsaTest, ARememberedGoodBodyNeverVouchesForAChangedOne) {
    const OsslKey &key = Key(1024);
    const DWORD n = key.n, h = (n + 1) / 2;
    Bytes badQInverse = key.body;
    badQInverse[n + 4 * h] ^= 0x01;
    Bytes badModulus = key.body;
    badModulus[n - 1] ^= 0x80;
    struct Case {
        const Bytes *body;
        DWORD e;
        int expected;
    } cases[] = {{&key.body, key.e, CRYPT_OK},      {&badQInverse, key.e, CRYPT_ERROR}, {&key.body, key.e, CRYPT_OK},
                 {&badModulus, key.e, CRYPT_ERROR}, {&key.body, 3, CRYPT_ERROR},        {&key.body, key.e, CRYPT_OK}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        rsa_key imported{};
        const int result = rsa_import_private_key(ctx(), cases[i].body->data(), cases[i].e, n, &imported);
        EXPECT_EQ(result, cases[i].expected) << i;
        if (result == CRYPT_OK) rsa_free(&imported);
    }
}

TEST_F(RsaTest, ShortModulusIsZeroPaddedOnExport) {
    rsa_key key{};
    const Bytes small = {0x0B, 0x0A};  // N = 0x0A0B in a 4-byte field
    ASSERT_EQ(rsa_import_public_key(ctx(), small.data(), 3, 2, &key), CRYPT_OK);
    Bytes body(4, 0xEE);
    DWORD e = 0;
    ASSERT_EQ(rsa_export_public_key(ctx(), &key, 4, body.data(), &e), CRYPT_OK);
    EXPECT_EQ(body, (Bytes{0x0B, 0x0A, 0, 0}));
    EXPECT_EQ(e, 3u);
    rsa_free(&key);
}

// LibTomCrypt's own RSA (CRT with blinding for private keys) over the descriptor with our exponentiation.
TEST_F(RsaTest, LibTomCryptRsaOverOurDescriptorMatchesOpenSsl) {
    ASSERT_NE(ltc_mp.exptmod, ltm_desc.exptmod) << "our exponentiation is plugged in";
    ASSERT_NE(register_prng(&sprng_desc), -1);
    const int prng = find_prng("sprng");
    rsa_set_thread_call_context(ctx());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
    for (int bits : {1024, 2048}) {
        const OsslKey &key = Key(bits);
        rsa_key imported{};
        ASSERT_EQ(rsa_import_private_key(ctx(), key.body.data(), key.e, key.n, &imported), CRYPT_OK);
        Bn message = RandomBelowBits(bits - 8);
        Bytes in(key.n), out(key.n);
        BN_bn2binpad(message.get(), in.data(), static_cast<int>(key.n));
        unsigned long outLength = key.n;
        ASSERT_EQ(rsa_exptmod(in.data(), key.n, out.data(), &outLength, PK_PRIVATE, &imported), CRYPT_OK);
        Bn expected(BN_new());
        BN_mod_exp(expected.get(), message.get(), key.parts[6].get(), key.parts[0].get(), bnCtx.get());
        EXPECT_EQ(BN_cmp(Bn(BN_bin2bn(out.data(), static_cast<int>(outLength), nullptr)).get(), expected.get()), 0);
        Bytes back(key.n);
        unsigned long backLength = key.n;
        ASSERT_EQ(rsa_exptmod(out.data(), outLength, back.data(), &backLength, PK_PUBLIC, &imported), CRYPT_OK);
        EXPECT_EQ(back, in);
        rsa_free(&imported);
    }
    // A key generated by LibTomCrypt round-trips through the raw body.
    rsa_key made{};
    ASSERT_EQ(rsa_make_key(nullptr, prng, 128, 65537, &made), CRYPT_OK);
    Bytes body(RSA_PRIVATE_BODY_LENGTH(128));
    DWORD e = 0;
    ASSERT_EQ(rsa_export_private_key(ctx(), &made, 128, body.data(), &e), CRYPT_OK);
    rsa_key back{};
    EXPECT_EQ(rsa_import_private_key(ctx(), body.data(), e, 128, &back), CRYPT_OK);
    EXPECT_EQ(ltc_mp.compare(back.d, made.d), LTC_MP_EQ);
    rsa_free(&back);
    rsa_free(&made);
    rsa_set_thread_call_context(nullptr);
}

// A private body built from OpenSSL's numbers for primes of any lengths (the generated keys have balanced ones).
Bytes BodyOf(const BIGNUM *p, const BIGNUM *q, DWORD e, DWORD *n, std::vector<Bn> *parts) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
    Bn N(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), E(BN_new()), d(BN_new()), dP(BN_new()), dQ(BN_new()),
        qP(BN_new());
    BN_mul(N.get(), p, q, bnCtx.get());
    BN_sub(p1.get(), p, BN_value_one());
    BN_sub(q1.get(), q, BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), bnCtx.get());
    BN_set_word(E.get(), e);
    EXPECT_NE(BN_mod_inverse(d.get(), E.get(), phi.get(), bnCtx.get()), nullptr);
    BN_mod(dP.get(), d.get(), p1.get(), bnCtx.get());
    BN_mod(dQ.get(), d.get(), q1.get(), bnCtx.get());
    EXPECT_NE(BN_mod_inverse(qP.get(), q, p, bnCtx.get()), nullptr);
    *n = static_cast<DWORD>(BN_num_bytes(N.get()));
    const DWORD h = (*n + 1) / 2;
    const BIGNUM *fields[] = {N.get(), p, q, dP.get(), dQ.get(), qP.get(), d.get()};
    Bytes body;
    for (int i = 0; i < 7; ++i) {
        const Bytes field = LittleEndian(fields[i], (i == 0 || i == 6) ? *n : h);
        body.insert(body.end(), field.begin(), field.end());
    }
    parts->clear();
    parts->emplace_back(N.release());
    parts->emplace_back(d.release());
    return body;
}

// The private operation against OpenSSL's m^d mod N: generated keys of even and odd lengths and a fresh key per
// round, on the processor's products and the portable ones, inputs 0, 1, N - 1 and random ones; keys whose primes
// differ in length (taken by LibTomCrypt's own CRT) give the same. An input of N fails the result's check and one
// above N is refused; a damaged CRT exponent is caught by the check rather than handed out.
TEST_F(RsaTest, PrivateOperationAgreesWithOpenSsl) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
    struct Case {
        Bytes body;
        DWORD n, e;
        std::vector<Bn> parts;  // N, d
        bool primesOfOneLength = true;
    };
    std::vector<Case> cases;
    for (int bits : {1024, 1032, 1536, 2048, 4096}) {
        const OsslKey &key = Key(bits);
        Case c{key.body, key.n, key.e, {}};
        c.parts.emplace_back(BN_dup(key.parts[0].get()));
        c.parts.emplace_back(BN_dup(key.parts[6].get()));
        cases.push_back(std::move(c));
    }
    for (int round = 0; round < 6; ++round) {
        OsslKey key = MakeOsslKey(round % 2 == 0 ? 1024 : 520);
        Case c{key.body, key.n, key.e, {}};
        c.parts.emplace_back(BN_dup(key.parts[0].get()));
        c.parts.emplace_back(BN_dup(key.parts[6].get()));
        cases.push_back(std::move(c));
    }
    for (auto [pBits, qBits] : {std::pair{520, 512}, std::pair{512, 520}}) {  // nine and eight words
        Bn p(BN_new()), q(BN_new());
        ASSERT_EQ(BN_generate_prime_ex(p.get(), pBits, 0, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(BN_generate_prime_ex(q.get(), qBits, 0, nullptr, nullptr, nullptr), 1);
        Case c{{}, 0, 65537, {}, false};
        c.body = BodyOf(p.get(), q.get(), c.e, &c.n, &c.parts);
        cases.push_back(std::move(c));
    }
    for (int portable : {0, 1}) {
        rsa_set_portable_arithmetic(portable);
        for (const Case &c : cases) {
            const BIGNUM *N = c.parts[0].get();
            rsa_key imported{};
            ASSERT_EQ(rsa_import_private_key(ctx(), c.body.data(), c.e, c.n, &imported), CRYPT_OK) << c.n;
            Bn minusOne(BN_dup(N));
            BN_sub_word(minusOne.get(), 1);
            std::vector<Bn> inputs;
            inputs.emplace_back(BN_new());
            inputs.emplace_back(BN_dup(BN_value_one()));
            inputs.push_back(std::move(minusOne));
            for (int k = 0; k < 3; ++k) {
                Bn x(BN_new());
                BN_rand_range(x.get(), N);
                inputs.push_back(std::move(x));
            }
            for (const Bn &x : inputs) {
                Bytes in(c.n), out(c.n);
                BN_bn2binpad(x.get(), in.data(), static_cast<int>(c.n));
                unsigned long outLength = c.n;
                ASSERT_EQ(rsa_private_exptmod(ctx(), in.data(), c.n, out.data(), &outLength, &imported), CRYPT_OK)
                    << c.n << " bytes, portable " << portable;
                ASSERT_EQ(outLength, c.n);
                Bn expected(BN_new());
                BN_mod_exp(expected.get(), x.get(), c.parts[1].get(), N, bnCtx.get());
                EXPECT_EQ(BN_cmp(Bn(BN_bin2bn(out.data(), static_cast<int>(c.n), nullptr)).get(), expected.get()), 0)
                    << c.n << " bytes, portable " << portable;
                // The same straight from the side-by-side halves, which take primes of one length only.
                void *const integers[7] = {imported.N,  imported.e,  imported.p, imported.q,
                                           imported.dP, imported.dQ, imported.qP};
                Bytes direct(c.n);
                ASSERT_EQ(kv_rsa_private_crt(ctx(), in.data(), c.n, direct.data(), c.n, integers),
                          c.primesOfOneLength ? 0 : -3);
                if (c.primesOfOneLength) {
                    EXPECT_EQ(direct, out);
                }
            }
            Bytes in(c.n), out(c.n);
            unsigned long outLength = c.n;
            BN_bn2binpad(N, in.data(), static_cast<int>(c.n));
            EXPECT_EQ(rsa_private_exptmod(ctx(), in.data(), c.n, out.data(), &outLength, &imported), CRYPT_ERROR);
            Bn above(BN_dup(N));
            BN_add_word(above.get(), 1);
            BN_bn2binpad(above.get(), in.data(), static_cast<int>(c.n));
            EXPECT_EQ(rsa_private_exptmod(ctx(), in.data(), c.n, out.data(), &outLength, &imported),
                      CRYPT_PK_INVALID_SIZE);
            rsa_free(&imported);
        }
    }
    rsa_set_portable_arithmetic(0);

    const Case &c = cases[3];  // 2048 bits
    rsa_key imported{};
    ASSERT_EQ(rsa_import_private_key(ctx(), c.body.data(), c.e, c.n, &imported), CRYPT_OK);
    ASSERT_EQ(ltc_mp.addi(imported.dQ, 2, imported.dQ), CRYPT_OK);
    Bytes in(c.n, 0x35), out(c.n);
    in[0] = 0x01;
    unsigned long outLength = c.n;
    EXPECT_EQ(rsa_private_exptmod(ctx(), in.data(), c.n, out.data(), &outLength, &imported), CRYPT_ERROR);
    rsa_free(&imported);
}

}  // namespace
