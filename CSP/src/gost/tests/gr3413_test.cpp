// GOST R 34.13-2015 OFB and CTR, the GOST MACs and MGM: the examples of GOST R 34.13-2015 and RFC 9058
// and the published extras, whole and in pieces, and agreement with OpenSSL's GOST engine on random
// lengths fed in random pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost/gr3413.h"
#include "gost/keyprep.h"
#include "gost/meshing.h"
#include "gost/modes.h"
#include "gost_engine.h"
#include "gf_multiply.h"
#include "wide_paths.h"

namespace zt::gost::testing {
namespace {

constexpr char kMagmaSBox[] = "id-tc26-gost-28147-param-Z";
constexpr char kEngineMacSBox[] = "id-Gost28147-89-Korvel-A-ParamSet";

using Random = std::mt19937;

// Cuts a length into random pieces (some empty).
std::vector<size_t> Pieces(Random &random, size_t length, size_t largest) {
    std::vector<size_t> pieces;
    for (size_t at = 0; at < length;) {
        const size_t piece = std::min<size_t>(random() % (largest + 1), length - at);
        pieces.push_back(piece);
        at += piece;
    }
    return pieces;
}

class Gr3413 : public ::testing::Test {
public:
    struct ContextDeleter {
        _KV_CALL_CTX_ *ctx;
        void operator()(CContext *c) const { CContextDestroyContext(ctx, c); }
    };
    using ContextPtr = std::unique_ptr<CContext, ContextDeleter>;

protected:
    _KV_CALL_CTX_ *ctx() { return bench_.ctx(); }
    const void *Tables(DWORD algId, const std::string &sbox = kMagmaSBox) { return bench_.TablesFor(algId, sbox); }

    ContextPtr Context(DWORD algId, const Bytes &key, const std::string &sbox = kMagmaSBox) {
        CContext *c = bench_.Context(algId, key, random_.get(), false, sbox);
        EXPECT_NE(c, nullptr);
        std::memset(c->state, 0, sizeof c->state);
        return ContextPtr(c, ContextDeleter{ctx()});
    }
    // A CTR context: the counter starts as the n/2-byte IV followed by zeros.
    ContextPtr Ctr(DWORD algId, const Bytes &key, const Bytes &iv) {
        auto c = Context(algId, key);
        c->ivLength = static_cast<DWORD>(iv.size());
        std::memcpy(c->iv, iv.data(), iv.size());
        std::memcpy(c->state, iv.data(), iv.size());
        return c;
    }
    // An OFB context with a register of the IV's length.
    ContextPtr Ofb(DWORD algId, const Bytes &key, const Bytes &iv) { return Ctr(algId, key, iv); }

    // Runs a slot over data in the given pieces.
    template <typename Slot>
    Bytes Run(Slot slot, CContext *c, Bytes data, const void *tables, const std::vector<size_t> &pieces) {
        size_t at = 0;
        for (size_t piece : pieces) {
            piece = std::min(piece, data.size() - at);
            EXPECT_TRUE(slot(ctx(), data.data() + at, static_cast<DWORD>(piece), c, tables, 0));
            at += piece;
        }
        EXPECT_TRUE(slot(ctx(), data.data() + at, static_cast<DWORD>(data.size() - at), c, tables, 0));
        return data;
    }

    // E(block) through the ECB slot, leaving the context's counters as they were.
    Bytes Encrypt(CContext *c, const void *tables, Bytes block) {
        const int64_t processed = c->processed, load = c->loadBytes;
        EXPECT_TRUE(CContextG28147EncryptECB_O(ctx(), block.data(), static_cast<DWORD>(block.size()), c, tables, 1));
        c->processed = processed;
        c->loadBytes = load;
        return block;
    }

    struct Subkeys {
        KeyMaterial *k1 = nullptr, *k2 = nullptr;
    };
    Subkeys CmacSubkeys(CContext *c, const void *tables) {
        const DWORD n = CContextBlockLength(c->algId);
        const Bytes zero = Encrypt(c, tables, Bytes(n, 0));
        Subkeys keys;
        EXPECT_TRUE(PrepareCmacDerivedKeyMaterial(ctx(), random_.get(), zero.data(), n, &keys.k1, &keys.k2));
        return keys;
    }
    void Destroy(Subkeys &keys) {
        DestroyKeyMaterial(ctx(), keys.k1);
        DestroyKeyMaterial(ctx(), keys.k2);
    }
    Bytes CmacValue(CContext *c, const void *tables, const Subkeys &keys) {
        Bytes mac(CContextBlockLength(c->algId));
        CContextGR3413GetImitVal(mac.data(), c, tables, keys.k1, keys.k2);
        return mac;
    }
    Bytes ImitValue(CContext *c, const void *tables) {
        Bytes mac(4);
        CContextG28147GetImitVal(mac.data(), c, tables);
        return mac;
    }

    CipherBench bench_;
    std::unique_ptr<zt::random::testing::TestGenerator> random_ = zt::random::testing::MakeDeterministicGenerator(13);
};

struct GammaCase {
    const char *file, *section;
    DWORD algId;
    bool ctr;
};
constexpr GammaCase kGammaCases[] = {
    {"magma.vec", "Magma-CTR", CALG_GR3412_2015_M, true},
    {"magma.vec", "Magma-OFB", CALG_GR3412_2015_M, false},
    {"kuznyechik.vec", "Kuznyechik-CTR", CALG_GR3412_2015_K, true},
    {"kuznyechik.vec", "Kuznyechik-OFB", CALG_GR3412_2015_K, false},
};

TEST_F(Gr3413, GammaModesReproduceTheStandardWholeAndInPieces) {
    for (const GammaCase &g : kGammaCases) {
        const auto vectors = VectorsOf(g.file, g.section);
        ASSERT_FALSE(vectors.empty()) << g.section;
        // CTR on both installed routines: the portable one and the processor-chosen one.
        for (GOST_CIPHER_MODE_FN slot : g.ctr
                                            ? std::vector<GOST_CIPHER_MODE_FN>{CContextGR3412GammaCTR_O, GammaCtrChosen}
                                            : std::vector<GOST_CIPHER_MODE_FN>{CContextGR3412GammaOFB_O}) {
            for (const Vector &v : vectors) {
                for (const std::vector<size_t> &pieces : {std::vector<size_t>{}, {5, 20}, {1, 3, 9, 16, 7}}) {
                    auto c = Ctr(g.algId, v.Hex("Key"), v.Hex("IV"));
                    EXPECT_EQ(ToHex(Run(slot, c.get(), v.Hex("In"), Tables(g.algId), pieces)), v.Text("Out"))
                        << g.section;
                    auto d = Ctr(g.algId, v.Hex("Key"), v.Hex("IV"));
                    EXPECT_EQ(ToHex(Run(slot, d.get(), v.Hex("Out"), Tables(g.algId), pieces)), v.Text("In"))
                        << g.section;
                }
            }
        }
    }
}

TEST_F(Gr3413, CounterIncrements) {
    // Magma counts in the low four bytes; Kuznyechik carries over the whole block.
    auto magma = Ctr(CALG_GR3412_2015_M, Bytes(32, 1), FromHex("12345678"));
    Bytes data(16, 0);
    Run(CContextGR3412GammaCTR_O, magma.get(), data, Tables(CALG_GR3412_2015_M), {});
    EXPECT_EQ(ToHex(Bytes(magma->state, magma->state + 8)), "1234567800000002");

    auto kuz = Ctr(CALG_GR3412_2015_K, Bytes(32, 2), FromHex("00000000000000ff"));
    std::memset(kuz->state + 8, 0xff, 8);
    Run(CContextGR3412GammaCTR_O, kuz.get(), Bytes(16, 0), Tables(CALG_GR3412_2015_K), {});
    EXPECT_EQ(ToHex(Bytes(kuz->state, kuz->state + 16)), "00000000000001000000000000000000");

    // A segment of 4 bytes uses four gamma bytes per counter block.
    auto segmented = Ctr(CALG_GR3412_2015_K, Bytes(32, 2), Bytes(8, 0));
    segmented->segmentLength = 4;
    Run(CContextGR3412GammaCTR_O, segmented.get(), Bytes(10, 0), Tables(CALG_GR3412_2015_K), {3});
    EXPECT_EQ(segmented->state[15], 3);
}

TEST_F(Gr3413, GammaModesLeaveOtherAlgorithmsData) {
    for (auto slot : {CContextGR3412GammaCTR_O, CContextGR3412GammaOFB_O}) {
        auto c = Ctr(CALG_G28147, Bytes(32, 3), Bytes(8, 1));
        const Bytes data(13, 0x77);
        EXPECT_EQ(Run(slot, c.get(), data, Tables(CALG_G28147), {}), data);
        EXPECT_EQ(c->processed, 13);
    }
}

// A segment of no bytes or of more than a block cannot be cut from the gamma: refused, the data kept.
TEST_F(Gr3413, GammaModesRefuseSegmentsOutsideTheBlock) {
    for (auto slot : {CContextGR3412GammaCTR_O, CContextGR3412GammaOFB_O}) {
        for (DWORD segment : {0u, 17u}) {
            auto c = Ctr(CALG_GR3412_2015_K, Bytes(32, 3), Bytes(16, 1));
            c->segmentLength = segment;
            Bytes data(20, 0x77);
            rSetLastError(ctx(), 0);
            EXPECT_FALSE(slot(ctx(), data.data(), 20, c.get(), Tables(CALG_GR3412_2015_K), 0)) << segment;
            EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_KEY_STATE);
            EXPECT_EQ(data, Bytes(20, 0x77));
        }
    }
}

TEST_F(Gr3413, MaskedCtrRemovesTheMaskEitherSide) {
    const Bytes key(32, 7), iv(8, 9), plain = FromHex("00112233445566778899aabbccddeeff0102");
    Bytes mask(plain.size());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<BYTE>(31 * i + 5);
    auto reference = Ctr(CALG_GR3412_2015_K, key, iv);
    const Bytes expected = Run(CContextGR3412GammaCTR_O, reference.get(), plain, Tables(CALG_GR3412_2015_K), {});
    Bytes masked = plain;
    for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i];
    for (DWORD mode : {GAMMA_MASK_OUTPUT, GAMMA_MASK_INPUT}) {
        auto c = Ctr(CALG_GR3412_2015_K, key, iv);
        Bytes data = masked;
        ASSERT_TRUE(CContextGR3412GammaMaskCTR(ctx(), data.data(), mask.data(), static_cast<DWORD>(data.size()),
                                               c.get(), Tables(CALG_GR3412_2015_K), mode));
        EXPECT_EQ(data, expected) << mode;
    }
    auto plainMode = Ctr(CALG_GR3412_2015_K, key, iv);
    Bytes data = plain;
    ASSERT_TRUE(CContextGR3412GammaMaskCTR(ctx(), data.data(), nullptr, static_cast<DWORD>(data.size()),
                                           plainMode.get(), Tables(CALG_GR3412_2015_K), 3));
    EXPECT_EQ(data, expected);
}

TEST_F(Gr3413, CmacReproducesTheStandardAndSubkeys) {
    struct {
        const char *file, *section;
        DWORD algId;
    } cases[] = {{"magma.vec", "Magma-MAC", CALG_GR3412_2015_M},
                 {"kuznyechik.vec", "Kuznyechik-MAC", CALG_GR3412_2015_K}};
    for (const auto &m : cases) {
        for (const Vector &v : VectorsOf(m.file, m.section)) {
            for (const std::vector<size_t> &pieces : {std::vector<size_t>{}, {3, 5, 9}, {8, 8}}) {
                auto c = Context(m.algId, v.Hex("Key"));
                Subkeys keys = CmacSubkeys(c.get(), Tables(m.algId));
                if (v.Has("K1")) {
                    EXPECT_EQ(ToHex(CipherBench::Value(keys.k1)), v.Text("K1"));
                    EXPECT_EQ(ToHex(CipherBench::Value(keys.k2)), v.Text("K2"));
                }
                Run(CContextGR3413Imit_O, c.get(), v.Hex("In"), Tables(m.algId), pieces);
                EXPECT_EQ(ToHex(CmacValue(c.get(), Tables(m.algId), keys)), v.Text("Out")) << m.section;
                Destroy(keys);
            }
        }
    }
}

TEST_F(Gr3413, CmacOverMaskedDataAndRepeatedValue) {
    const Bytes key(32, 0x3c), data = FromHex("0102030405060708090a0b0c0d0e0f101112");
    Bytes mask(data.size(), 0xa5), masked = data;
    for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i];
    auto plain = Context(CALG_GR3412_2015_K, key);
    auto viaMask = Context(CALG_GR3412_2015_K, key);
    Subkeys keys = CmacSubkeys(plain.get(), Tables(CALG_GR3412_2015_K));
    Run(CContextGR3413Imit_O, plain.get(), data, Tables(CALG_GR3412_2015_K), {});
    ASSERT_TRUE(
        CContextGR3413ImitMask(ctx(), masked.data(), mask.data(), 7, viaMask.get(), Tables(CALG_GR3412_2015_K)));
    ASSERT_TRUE(CContextGR3413ImitMask(ctx(), masked.data() + 7, mask.data() + 7, static_cast<DWORD>(data.size() - 7),
                                       viaMask.get(), Tables(CALG_GR3412_2015_K)));
    const Bytes first = CmacValue(plain.get(), Tables(CALG_GR3412_2015_K), keys);
    EXPECT_EQ(CmacValue(viaMask.get(), Tables(CALG_GR3412_2015_K), keys), first);
    // The padding of an incomplete block is counted, so a second value differs.
    EXPECT_EQ(plain->processed, 32);
    EXPECT_NE(CmacValue(plain.get(), Tables(CALG_GR3412_2015_K), keys), first);
    Destroy(keys);
}

TEST_F(Gr3413, Gost28147MacReproducesPublishedValues) {
    for (const Vector &v : VectorsOf("gost28147.vec", "GOST-28147-89-MAC")) {
        for (const std::vector<size_t> &pieces : {std::vector<size_t>{}, {3, 5, 9}}) {
            auto c = Context(CALG_G28147, v.Hex("Key"), v.Text("Sbox"));
            Run(CContextG28147Imit_OLD, c.get(), v.Hex("In"), Tables(CALG_G28147, v.Text("Sbox")), pieces);
            EXPECT_EQ(ToHex(ImitValue(c.get(), Tables(CALG_G28147, v.Text("Sbox")))), v.Text("Out"));
        }
    }
}

TEST_F(Gr3413, Gost28147MacEdgesAndOnePassOverMaskedData) {
    const void *tables = Tables(CALG_G28147);
    auto empty = Context(CALG_G28147, Bytes(32, 1));
    EXPECT_EQ(ToHex(ImitValue(empty.get(), tables)), "00000000");

    // One block is followed by a zero block: the MAC of 8 bytes equals that of the 16 bytes padded.
    const Bytes eight = FromHex("0102030405060708");
    Bytes sixteen = eight;
    sixteen.resize(16, 0);
    auto a = Context(CALG_G28147, Bytes(32, 1));
    auto b = Context(CALG_G28147, Bytes(32, 1));
    Run(CContextG28147Imit_OLD, a.get(), eight, tables, {});
    Run(CContextG28147Imit_OLD, b.get(), sixteen, tables, {});
    EXPECT_EQ(ImitValue(a.get(), tables), ImitValue(b.get(), tables));

    // The one-pass MAC of a key share with its additive mask equals the MAC of the plain key.
    Bytes key(32), share(32), mask(32);
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<BYTE>(i * 7 + 1);
        mask[i] = static_cast<BYTE>(i * 13 + 3);
    }
    for (int w = 0; w < 8; ++w) {
        DWORD k, m;
        std::memcpy(&k, &key[4 * w], 4);
        std::memcpy(&m, &mask[4 * w], 4);
        const DWORD s = k + m;
        std::memcpy(&share[4 * w], &s, 4);
    }
    auto plain = Context(CALG_G28147, Bytes(32, 9));
    auto onePass = Context(CALG_G28147, Bytes(32, 9));
    Run(CContextG28147Imit_OLD, plain.get(), key, tables, {});
    BYTE mac[4];
    ASSERT_TRUE(CContextG28147ImitMaskSinglePass(ctx(), mac, share.data(), mask.data(), 32, onePass.get(), tables, 1));
    EXPECT_EQ(ToHex(Bytes(mac, mac + 4)), ToHex(ImitValue(plain.get(), tables)));
}

// MGM over a cipher context and a MAC context on the same key.
struct Mgm {
    Gr3413 *test;
    Gr3413::ContextPtr cipher, mac;
    const void *tables;
    DWORD n;
};

class MgmTest : public Gr3413 {
protected:
    Mgm Start(DWORD algId, const Bytes &key, const Bytes &nonce) {
        Mgm m{this, Context(algId, key), Context(algId, key), Tables(algId), static_cast<DWORD>(nonce.size())};
        for (CContext *c : {m.cipher.get(), m.mac.get()}) {
            c->ivLength = m.n;
            std::memcpy(c->iv, nonce.data(), m.n);
        }
        Bytes y = nonce, z = nonce;
        y[0] &= 0x7f;
        z[0] |= 0x80;
        y = Encrypt(m.cipher.get(), m.tables, y);
        z = Encrypt(m.mac.get(), m.tables, z);
        std::memcpy(m.cipher->state, y.data(), m.n);
        std::memcpy(m.mac->state, z.data(), m.n);
        return m;
    }
    // Associated data, its padding, then the plaintext encrypted and authenticated; returns the tag.
    Bytes Seal(Mgm &m, const Bytes &ad, Bytes &data, const std::vector<size_t> &pieces) {
        Run(CContextGR3412MGMAuth_O, m.mac.get(), ad, m.tables, pieces);
        if (ad.size() % m.n != 0) {
            Bytes zeros(m.n - ad.size() % m.n, 0);
            EXPECT_TRUE(CContextGR3412MGMAuth_O(ctx(), zeros.data(), static_cast<DWORD>(zeros.size()), m.mac.get(),
                                                m.tables, 0));
        }
        data = Run(CContextGR3412MGMCrypt_O, m.cipher.get(), data, m.tables, pieces);
        Run(CContextGR3412MGMAuth_O, m.mac.get(), data, m.tables, pieces);
        Bytes tag(m.n);
        EXPECT_TRUE(
            CContextGR3412GetMGMAuthCode(ctx(), tag.data(), static_cast<DWORD>(ad.size()), m.mac.get(), m.tables));
        return tag;
    }
};

TEST_F(MgmTest, ReproducesRfc9058ForBothCiphers) {
    struct {
        const char *section;
        DWORD algId;
    } cases[] = {{"MGM-Kuznyechik", CALG_GR3412_2015_K}, {"MGM-Magma", CALG_GR3412_2015_M}};
    for (const auto &k : cases) {
        const auto vectors = VectorsOf("mgm.vec", k.section);
        ASSERT_GE(vectors.size(), 3u);
        for (const Vector &v : vectors) {
            for (const std::vector<size_t> &pieces : {std::vector<size_t>{}, {7, 9}, {1, 2, 3, 4, 5}}) {
                Mgm m = Start(k.algId, v.Hex("Key"), v.Hex("Nonce"));
                Bytes data = v.Hex("In");
                const Bytes tag = Seal(m, v.Hex("AD"), data, pieces);
                EXPECT_EQ(ToHex(data), v.Text("Out")) << k.section;
                EXPECT_EQ(ToHex(tag), v.Text("Tag")) << k.section;
            }
        }
    }
}

TEST_F(MgmTest, EmptyMessageTagIsTheEncryptedZeroBlock) {
    Mgm m = Start(CALG_GR3412_2015_K, Bytes(32, 4), Bytes(16, 1));
    Bytes data;
    const Bytes tag = Seal(m, {}, data, {});
    EXPECT_EQ(tag, Encrypt(m.mac.get(), m.tables, Bytes(16, 0)));
}

TEST(Gf, MultiplicationAndCounters) {
    BYTE a8[8] = {0x81, 2, 3, 4, 5, 6, 7, 0x99}, one8[8] = {0, 0, 0, 0, 0, 0, 0, 1}, out8[8];
    mult_GF_2_64(a8, one8, out8);
    EXPECT_EQ(0, std::memcmp(a8, out8, 8));
    BYTE a16[16], one16[16] = {}, out16[16];
    for (int i = 0; i < 16; ++i) a16[i] = static_cast<BYTE>(0xf0 - i);
    one16[15] = 1;
    mult_GF_2_128(one16, a16, out16);
    EXPECT_EQ(0, std::memcmp(a16, out16, 16));
    // x^63 * x = x^64 = x^4 + x^3 + x + 1.
    BYTE top[8] = {0x80, 0, 0, 0, 0, 0, 0, 0}, x[8] = {0, 0, 0, 0, 0, 0, 0, 2};
    mult_GF_2_64(top, x, out8);
    EXPECT_EQ(ToHex(Bytes(out8, out8 + 8)), "000000000000001b");
}

// The field product by its definition: shift and add, reducing at every step.
Bytes ReferenceProduct(const Bytes &a, const Bytes &b) {
    const size_t n = a.size();
    const BYTE reduction = n == 8 ? 0x1b : 0x87;
    Bytes x = a, z(n, 0);
    for (size_t bit = 0; bit < 8 * n; ++bit) {
        if (b[n - 1 - bit / 8] >> (bit % 8) & 1) {
            for (size_t i = 0; i < n; ++i) z[i] ^= x[i];
        }
        const bool carry = x[0] & 0x80;
        for (size_t i = 0; i + 1 < n; ++i) x[i] = static_cast<BYTE>(x[i] << 1 | x[i + 1] >> 7);
        x[n - 1] = static_cast<BYTE>(x[n - 1] << 1);
        if (carry) x[n - 1] ^= reduction;
    }
    return z;
}

TEST(Gf, EveryMultiplicationAgreesWithTheDefinition) {
    struct Implementation {
        const char *name;
        size_t n;
        GfMultiply multiply;
        bool available;
    };
    const bool carryless = CarrylessMultiplyAvailable();
    const Implementation implementations[] = {
        {"exported 64", 8, mult_GF_2_64, true},
        {"exported 128", 16, mult_GF_2_128, true},
        {"table 64", 8, MultiplyGf64Table, true},
        {"table 128", 16, MultiplyGf128Table, true},
        {"carry-less 64", 8, MultiplyGf64Carryless, carryless},
        {"carry-less 128", 16, MultiplyGf128Carryless, carryless},
    };
    if (!carryless) std::printf("no carry-less multiplication on this processor: table routines only\n");
    Random random(9058);
    for (const auto &impl : implementations) {
        if (!impl.available) continue;
        const size_t n = impl.n;
        std::vector<std::pair<Bytes, Bytes>> cases = {
            {Bytes(n, 0xff), Bytes(n, 0xff)}, {Bytes(n, 0), Bytes(n, 0xa5)}, {Bytes(n, 0x80), Bytes(n, 0x01)}};
        for (int i = 0; i < 300; ++i) {
            Bytes a(n), b(n);
            for (auto &x : a) x = static_cast<BYTE>(random());
            for (auto &x : b) x = static_cast<BYTE>(random());
            cases.emplace_back(a, b);
        }
        for (const auto &[a, b] : cases) {
            Bytes product(n);
            impl.multiply(a.data(), b.data(), product.data());
            ASSERT_EQ(ToHex(product), ToHex(ReferenceProduct(a, b)))
                << impl.name << " " << ToHex(a) << " x " << ToHex(b);
        }
    }
}

// A sum of products reduced once equals the XOR of the products reduced one by one, for every count up to
// past the widest call, both fields, on operands off a word boundary.
TEST(Gf, SumsOfProductsAgreeWithTheDefinition) {
    if (!CarrylessMultiplyAvailable()) GTEST_SKIP() << "no carry-less multiplication on this processor";
    Random random(115);
    for (size_t n : {size_t{8}, size_t{16}}) {
        const GfMultiplyAccumulate accumulate = n == 8 ? MultiplyAccumulateGf64Carryless : MultiplyAccumulateGf128Carryless;
        for (size_t count = 0; count <= 35; ++count) {
            Bytes a(n * count + 1), b(n * count + 1), sum(n), expected(n);
            for (auto &x : a) x = static_cast<BYTE>(random());
            for (auto &x : b) x = static_cast<BYTE>(random());
            for (auto &x : sum) x = static_cast<BYTE>(random());
            expected = sum;
            for (size_t i = 0; i < count; ++i) {
                const Bytes product = ReferenceProduct(Bytes(a.begin() + 1 + n * i, a.begin() + 1 + n * (i + 1)),
                                                       Bytes(b.begin() + 1 + n * i, b.begin() + 1 + n * (i + 1)));
                for (size_t j = 0; j < n; ++j) expected[j] ^= product[j];
            }
            accumulate(a.data() + 1, b.data() + 1, count, sum.data());
            EXPECT_EQ(ToHex(sum), ToHex(expected)) << n << " bytes, " << count << " products";
        }
    }
}

TEST_F(Gr3413, AgreesWithTheGostEngine) {
    ZT_NEED_GOST_ENGINE();
    Random random(3413);
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = static_cast<BYTE>(random());
        return b;
    };
    for (int round = 0; round < 12; ++round) {
        const Bytes key = bytes(32);
        const size_t length = random() % 5000;
        const Bytes message = bytes(length);
        const auto pieces = Pieces(random, length, 300);

        struct Gamma {
            const char *name;
            DWORD algId;
            size_t ivBytes;
            bool ctr;
        } gammas[] = {{"kuznyechik-ctr", CALG_GR3412_2015_K, 8, true},
                      {"magma-ctr", CALG_GR3412_2015_M, 4, true},
                      {"kuznyechik-ofb", CALG_GR3412_2015_K, 16, false}};
        for (const Gamma &g : gammas) {
            const Bytes iv = bytes(g.ivBytes);
            Bytes theirs = message;
            PeerCipher peer(g.name, key, iv);
            size_t at = 0;
            for (size_t piece : pieces) {
                peer.Update(theirs.data() + at, piece);
                at += piece;
            }
            // CTR through both installed routines: the portable one and the processor-chosen one.
            if (g.ctr) {
                auto c = Ctr(g.algId, key, iv);
                ASSERT_EQ(ToHex(Run(GammaCtrChosen, c.get(), message, Tables(g.algId), pieces)), ToHex(theirs))
                    << g.name << " chosen, length " << length;
            }
            auto c = Ctr(g.algId, key, iv);
            const Bytes ours = Run(g.ctr ? CContextGR3412GammaCTR_O : CContextGR3412GammaOFB_O, c.get(), message,
                                   Tables(g.algId), pieces);
            ASSERT_EQ(ToHex(ours), ToHex(theirs)) << g.name << " length " << length;
        }

        struct Cmac {
            const char *name;
            DWORD algId;
        } cmacs[] = {{"magma-mac", CALG_GR3412_2015_M}, {"kuznyechik-mac", CALG_GR3412_2015_K}};
        for (const Cmac &m : cmacs) {
            auto c = Context(m.algId, key);
            Subkeys keys = CmacSubkeys(c.get(), Tables(m.algId));
            Run(CContextGR3413Imit_O, c.get(), message, Tables(m.algId), pieces);
            PeerDigest peer(m.name, key);
            peer.Update(message.data(), message.size());
            ASSERT_EQ(ToHex(CmacValue(c.get(), Tables(m.algId), keys)), ToHex(peer.Value())) << m.name;
            Destroy(keys);
        }

        // The engine's GOST 28147-89 MAC meshes its key every kilobyte, as the MAC update does under the
        // key-meshing driver (code 106).
        auto c = Context(CALG_G28147, key, kEngineMacSBox);
        const void *tables = Tables(CALG_G28147, kEngineMacSBox);
        Bytes data = message;
        size_t at = 0;
        for (size_t piece : pieces) {
            ASSERT_TRUE(CContextG28147Common1K(ctx(), data.data() + at, static_cast<DWORD>(piece), c.get(), tables,
                                               GOST_MODE_IMIT));
            at += piece;
        }
        PeerDigest peer("gost-mac", key);
        peer.Update(message.data(), message.size());
        ASSERT_EQ(ToHex(ImitValue(c.get(), tables)), ToHex(peer.Value())) << "gost-mac length " << length;
    }
}

}  // namespace
}  // namespace zt::gost::testing

namespace zt::gost::testing {
namespace {

// OMAC-ACPKM of RFC 8645 composed of the CMAC update and value, CTR and the key-meshing driver: the
// section keys and their CMAC subkeys come from ACPKM-Master (CTR-ACPKM over zeros with the IV of all
// ones), and the CMAC chain carries across sections.
class OmacAcpkm : public Gr3413 {
protected:
    Bytes Master(DWORD algId, const Bytes &key, DWORD masterSection, size_t bytes) {
        const DWORD n = CContextBlockLength(algId);
        auto c = Context(algId, key);
        c->ivLength = n / 2;
        std::memset(c->state, 0xff, n / 2);
        c->sectionBlocks = static_cast<int32_t>(masterSection / n);
        Bytes stream(bytes, 0);
        EXPECT_TRUE(CContextG28147Common1K(ctx(), stream.data(), static_cast<DWORD>(bytes), c.get(), Tables(algId),
                                           GOST_MODE_CTR));
        return stream;
    }

    Bytes Mac(DWORD algId, const Bytes &key, DWORD section, DWORD masterSection, const Bytes &message) {
        const DWORD n = CContextBlockLength(algId);
        const size_t sections = (message.size() + section - 1) / section;
        const Bytes material = Master(algId, key, masterSection, (32 + n) * sections);
        auto sectionKey = [&](size_t i) {
            return Bytes(material.begin() + (32 + n) * i, material.begin() + (32 + n) * i + 32);
        };
        ContextPtr c = Context(algId, sectionKey(0));
        for (size_t i = 0; i < sections; ++i) {
            if (i > 0) {
                // The pending last block of the previous section was encrypted under its key by the first
                // byte of this section; the chain moves on to this section's key.
                ContextPtr next = Context(algId, sectionKey(i));
                std::memcpy(next->gamma, c->gamma, n);
                next->processed = c->processed;
                c = std::move(next);
            }
            const size_t start = i * section + (i > 0 ? 1 : 0);
            const size_t end = std::min(message.size(), (i + 1) * section + 1);
            Bytes chunk(message.begin() + start, message.begin() + end);
            EXPECT_TRUE(
                CContextGR3413Imit_O(ctx(), chunk.data(), static_cast<DWORD>(chunk.size()), c.get(), Tables(algId), 0));
        }
        // K1 of the last section is the subkey of a complete last block; shifted once more it serves a padded one.
        const Bytes k1(material.begin() + (32 + n) * (sections - 1) + 32, material.begin() + (32 + n) * sections);
        Bytes k2 = k1;
        const BYTE carry = (k2[0] & 0x80) ? (n == 8 ? 0x1b : 0x87) : 0;
        for (DWORD i = 0; i < n; ++i) k2[i] = static_cast<BYTE>((k2[i] << 1) | (i + 1 < n ? k2[i + 1] >> 7 : 0));
        k2[n - 1] ^= carry;
        KeyMaterial *m1 = CreateUserKeyMaterial(ctx(), random_.get(), k1.data(), n, 1, KEY_MASK_ADD2, nullptr, 0);
        KeyMaterial *m2 = CreateUserKeyMaterial(ctx(), random_.get(), k2.data(), n, 1, KEY_MASK_ADD2, nullptr, 0);
        Bytes mac(n);
        CContextGR3413GetImitVal(mac.data(), c.get(), Tables(algId), m1, m2);
        DestroyKeyMaterial(ctx(), m1);
        DestroyKeyMaterial(ctx(), m2);
        return mac;
    }
};

TEST_F(OmacAcpkm, ReproducesRfc8645ForBothCiphers) {
    struct {
        const char *section;
        DWORD algId;
    } cases[] = {{"OMAC-ACPKM-Magma", CALG_GR3412_2015_M}, {"OMAC-ACPKM-Kuznyechik", CALG_GR3412_2015_K}};
    for (const auto &k : cases) {
        const auto vectors = VectorsOf("acpkm.vec", k.section);
        ASSERT_GE(vectors.size(), 2u);
        for (const Vector &v : vectors) {
            const Bytes mac = Mac(k.algId, v.Hex("Key"), std::stoul(v.Text("SectionBytes")),
                                  std::stoul(v.Text("MasterSectionBytes")), v.Hex("In"));
            EXPECT_EQ(ToHex(mac), v.Text("Out")) << k.section << " length " << v.Hex("In").size();
        }
    }
}

}  // namespace
}  // namespace zt::gost::testing
