// The block transforms and round keys against published vectors, with and without masks.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_support.h"
#include "gost/keyprep.h"
#include "gost/masking.h"
#include "gost/modes.h"
#include "wide_paths.h"

namespace zt::gost::testing {
namespace {

// Every test runs its vectors twice: with the masks drawn at random and with all masks zero.
class Transforms : public ::testing::TestWithParam<bool> {
protected:
    bool ZeroMasks() const { return GetParam(); }
    PRSGenerator *Generator() { return ZeroMasks() ? zero_.get() : random_.get(); }
    CContext *Context(DWORD algId, const Bytes &key, const std::string &sbox = "id-tc26-gost-28147-param-Z") {
        CContext *c = bench_.Context(algId, key, Generator(), ZeroMasks(), sbox);
        EXPECT_NE(c, nullptr);
        return c;
    }
    // ECB through the portable routine and the processor-chosen one (which runs 16 or 32 blocks side by side
    // where the processor allows), on the data as it is and repeated 37 times so that the vector fills those
    // lanes; gives the portable result of the data as it is, which every other run must repeat.
    Bytes Ecb(DWORD algId, const Bytes &key, const Bytes &data, bool encrypt,
              const std::string &sbox = "id-tc26-gost-28147-param-Z") {
        auto repeat = [](const Bytes &b, size_t copies) {
            Bytes out;
            for (size_t i = 0; i < copies; ++i) out.insert(out.end(), b.begin(), b.end());
            return out;
        };
        Bytes once;
        for (bool chosen : {false, true}) {
            for (size_t copies : {1, 37}) {
                CContext *c = Context(algId, key, sbox);
                auto routine = chosen ? (encrypt ? EncryptEcbChosen : DecryptEcbChosen)
                                      : (encrypt ? CContextG28147EncryptECB_O : CContextG28147DecryptECB_O);
                Bytes run = repeat(data, copies);
                EXPECT_TRUE(routine(bench_.ctx(), run.data(), static_cast<DWORD>(run.size()), c,
                                    bench_.TablesFor(algId, sbox), 1));
                CContextDestroyContext(bench_.ctx(), c);
                if (!chosen && copies == 1) {
                    once = run;
                } else {
                    EXPECT_EQ(ToHex(run), ToHex(repeat(once, copies))) << (chosen ? "chosen " : "portable ") << copies;
                }
            }
        }
        return once;
    }

    CipherBench bench_;
    std::unique_ptr<zt::random::testing::TestGenerator> random_ = zt::random::testing::MakeDeterministicGenerator(3);
    std::unique_ptr<zt::random::testing::TestGenerator> zero_ = MakeZeroMaskGenerator();
};

// RFC 8891 Appendix A, GOST R 34.13-2015 A.2.1 and generated vectors of magma.vec.
TEST_P(Transforms, MagmaBlocksAndEcb) {
    for (const char *section : {"Magma", "Magma-ECB"}) {
        for (const Vector &v : VectorsOf("magma.vec", section)) {
            EXPECT_EQ(ToHex(Ecb(CALG_GR3412_2015_M, v.Hex("Key"), v.Hex("In"), true)), v.Text("Out")) << section;
            EXPECT_EQ(ToHex(Ecb(CALG_GR3412_2015_M, v.Hex("Key"), v.Hex("Out"), false)), v.Text("In")) << section;
        }
    }
}

// RFC 8891 Appendix A: iteration keys K1..K8 are the key words read big-endian.
TEST_P(Transforms, MagmaRoundKeysAreTheByteSwappedKeyWords) {
    const Vector v = VectorsOf("magma.vec", "Magma-KeySchedule").at(0);
    CContext *c = Context(CALG_GR3412_2015_M, v.Hex("Key"));
    const Bytes value = CipherBench::Value(c->roundKey);
    for (int i = 0; i < 8; ++i) {
        DWORD word;
        std::memcpy(&word, value.data() + 4 * i, 4);
        EXPECT_EQ(word, std::stoul(v.Text("K" + std::to_string(i + 1)), nullptr, 16));
    }
    EXPECT_EQ(VerifyKeyMaterial(c->roundKey), 1);
    CContextDestroyContext(bench_.ctx(), c);
}

// RFC 7801 section 5, GOST R 34.13-2015 A.1.1 and the interop random blocks of kuznyechik.vec.
TEST_P(Transforms, KuznyechikBlocksAndEcb) {
    for (const char *section : {"Kuznyechik", "Kuznyechik-ECB"}) {
        for (const Vector &v : VectorsOf("kuznyechik.vec", section)) {
            EXPECT_EQ(ToHex(Ecb(CALG_GR3412_2015_K, v.Hex("Key"), v.Hex("In"), true)), v.Text("Out")) << section;
            EXPECT_EQ(ToHex(Ecb(CALG_GR3412_2015_K, v.Hex("Key"), v.Hex("Out"), false)), v.Text("In")) << section;
        }
    }
}

// RFC 7801 section 5: K1..K10; the last decryption position holds K1 as it is.
TEST_P(Transforms, KuznyechikKeySchedule) {
    const Vector v = VectorsOf("kuznyechik.vec", "Kuznyechik-KeySchedule").at(0);
    CContext *c = Context(CALG_GR3412_2015_K, v.Hex("Key"));
    const Bytes keys = CipherBench::Value(c->roundKey);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ToHex(Bytes(keys.begin() + 16 * i, keys.begin() + 16 * i + 16)), v.Text("K" + std::to_string(i + 1)));
    const Bytes decrypt = CipherBench::Value(c->decryptKey);
    EXPECT_EQ(ToHex(Bytes(decrypt.begin() + 144, decrypt.end())), v.Text("K1"));
    for (const KeyMaterial *slot : {c->roundKey, c->decryptKey}) {
        for (const DataBlob *blob : {slot->keyShare, slot->maskShare})
            EXPECT_EQ(VerifyMem32_DWORD(blob->data, blob->length >> 2, blob->checksum), 1);
    }
    CContextDestroyContext(bench_.ctx(), c);
}

TEST_P(Transforms, RekeyingInPlaceKeepsTheRecordsAndChangesTheShares) {
    if (ZeroMasks()) GTEST_SKIP() << "zero masks cannot change";
    const Vector v = VectorsOf("kuznyechik.vec", "Kuznyechik-KeySchedule").at(0);
    CContext *c = Context(CALG_GR3412_2015_K, v.Hex("Key"));
    const KeyMaterial *round = c->roundKey, *decrypt = c->decryptKey;
    const Bytes roundShare(round->keyShare->data, round->keyShare->data + 160);
    const Bytes roundValue = CipherBench::Value(round), decryptValue = CipherBench::Value(decrypt);
    ASSERT_EQ(RemaskKeyMaterial(bench_.ctx(), Generator(), c->key), 1);
    ASSERT_EQ(PrepareKuznyechikKeyMaterial(bench_.ctx(), Generator(), c, bench_.Kuznyechik(), 3), 1);
    EXPECT_EQ(c->roundKey, round);
    EXPECT_EQ(c->decryptKey, decrypt);
    EXPECT_NE(Bytes(round->keyShare->data, round->keyShare->data + 160), roundShare);
    EXPECT_EQ(CipherBench::Value(round), roundValue);
    EXPECT_EQ(CipherBench::Value(decrypt), decryptValue);
    for (const KeyMaterial *slot : {c->roundKey, c->decryptKey})
        for (const DataBlob *blob : {slot->keyShare, slot->maskShare})
            EXPECT_EQ(VerifyMem32_DWORD(blob->data, blob->length >> 2, blob->checksum), 1);
    CContextDestroyContext(bench_.ctx(), c);
}

// GOST 28147-89 ECB with every S-box of gost28147_sboxes.vec (interop and generated vectors).
TEST_P(Transforms, Gost28147Ecb) {
    for (const Vector &v : VectorsOf("gost28147.vec", "GOST-28147-89-ECB")) {
        EXPECT_EQ(ToHex(Ecb(CALG_G28147, v.Hex("Key"), v.Hex("In"), true, v.Text("Sbox"))), v.Text("Out"))
            << v.Text("Sbox");
        EXPECT_EQ(ToHex(Ecb(CALG_G28147, v.Hex("Key"), v.Hex("Out"), false, v.Text("Sbox"))), v.Text("In"));
    }
}

TEST_P(Transforms, ImitIsTheFirstSixteenRounds) {
    const DataBlob *sbox = bench_.SBox("id-Gost28147-89-TestParamSet");
    const DWORD *t = reinterpret_cast<const DWORD *>(sbox->data);
    DWORD key[8], mask[8], zero[8] = {0};
    for (int i = 0; i < 8; ++i) {
        key[i] = 0x01234567u * (i + 3);
        mask[i] = ZeroMasks() ? 0 : 0x9E3779B9u * (i + 1);
    }
    DWORD k[8];
    for (int i = 0; i < 8; ++i) k[i] = key[i] - mask[i];
    DWORD a = 0x11223344, b = 0x55667788;
    ElemImitFC(key, mask, t, &a, &b);
    // 16 rounds by hand with the plain key.
    DWORD x = 0x11223344, y = 0x55667788;
    auto f = [&](DWORD v) {
        return t[v & 255] ^ t[256 + ((v >> 8) & 255)] ^ t[512 + ((v >> 16) & 255)] ^ t[768 + (v >> 24)];
    };
    for (int r = 0; r < 16; r += 2) {
        y ^= f(x + k[r % 8]);
        x ^= f(y + k[(r + 1) % 8]);
    }
    EXPECT_EQ(a, x);
    EXPECT_EQ(b, y);
    // Encryption then decryption of the swapped halves is the identity.
    DWORD p = 0xDEADBEEF, q = 0x0BADF00D;
    ElemEncryptFC(k, zero, t, &p, &q);
    std::swap(p, q);
    ElemDecryptFC(key, mask, t, &p, &q);
    EXPECT_EQ(q, 0xDEADBEEFu);
    EXPECT_EQ(p, 0x0BADF00Du);
}

INSTANTIATE_TEST_SUITE_P(Masks, Transforms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Zero" : "Random"; });

TEST(SBoxExpansion, ParamZFirstEntry) {
    const Vector v = ReadVectors("gost28147_sboxes.vec").back();
    ASSERT_EQ(v.section, "id-tc26-gost-28147-param-Z");
    std::vector<std::string> rows;
    for (int i = 1; i <= 8; ++i) rows.push_back(v.Text("K" + std::to_string(i)));
    const Bytes packed = PackSBox(rows);
    std::vector<DWORD> tables(1024);
    Bytes sRows(128);
    ASSERT_EQ(ExtendSBox64bTo4KbAnd128b(packed.data(), tables.data(), sRows.data()), 1);
    EXPECT_EQ(tables[0], 0x00036000u);
    EXPECT_EQ(sRows[0], 0xC);
    EXPECT_EQ(sRows[16], 0x6);
    EXPECT_EQ(ExtendSBox64bTo4KbAnd128b(nullptr, tables.data(), nullptr), 0);
}

}  // namespace
}  // namespace zt::gost::testing
