// GOST 28147-89 CFB and counter mode with key meshing against OpenSSL's GOST engine as an
// independent peer: random keys, IVs and data of several kilobytes, ours fed in random pieces.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <random>

#include "cipher_support.h"
#include "gost_engine.h"
#include "gost/meshing.h"
#include "gost/modes.h"

namespace zt::gost::testing {
namespace {

// gost89-cnt always runs on id-Gost28147-89-Korvel-A-ParamSet; gost89 takes the engine's CRYPT_PARAMS,
// which the test sets to the same set, by its OID.
const char kEngineSBox[] = "id-Gost28147-89-Korvel-A-ParamSet";
const char kEngineParamSet[] = "1.2.643.2.2.31.1";

// On both installed paths: the processor-chosen routines (the provider's) and those of set_SLOW_CIPHER.
class EnginePeer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ZT_NEED_GOST_ENGINE();
        engine_ = GostEngine();
        ASSERT_EQ(ENGINE_ctrl_cmd_string(engine_, "CRYPT_PARAMS", kEngineParamSet, 0), 1);
        if (GetParam()) set_SLOW_CIPHER(&bench_.ctx()->provider->gostFunctions);
    }

    // meshSection: the ACPKM section length in bytes for the engine's CTR-ACPKM ciphers (0: its default).
    Bytes Engine(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt,
                 int meshSection = 0) {
        const EVP_CIPHER *cipher = ENGINE_get_cipher(engine_, OBJ_sn2nid(name));
        EXPECT_NE(cipher, nullptr) << name;
        if (cipher == nullptr) return {};
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 16);
        int length = 0, total = 0;
        EXPECT_EQ(EVP_CipherInit_ex(c, cipher, engine_, key.data(), iv.data(), encrypt ? 1 : 0), 1);
        if (meshSection != 0) {
            EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_KEY_MESH, meshSection, nullptr), 1);
        }
        EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &length, in.data(), static_cast<int>(in.size())), 1);
        total = length;
        EXPECT_EQ(EVP_CipherFinal_ex(c, out.data() + total, &length), 1);
        total += length;
        EVP_CIPHER_CTX_free(c);
        out.resize(total);
        return out;
    }

    Bytes Ours(DWORD code, const Bytes &key, const Bytes &iv, Bytes data, std::mt19937 &random) {
        CContext *c = bench_.Context(CALG_G28147, key, random_.get(), false, kEngineSBox);
        EXPECT_NE(c, nullptr);
        const DataBlob *sbox = bench_.SBox(kEngineSBox);
        std::memcpy(c->iv, iv.data(), 8);
        if (code == GOST_MODE_CNT_SESSION) {
            std::memcpy(c->state, iv.data(), 8);
            EXPECT_TRUE(CContextG28147EncryptECB_O(bench_.ctx(), c->state, 8, c, sbox, 1));
            c->processed = 0;
        } else {
            std::memcpy(c->gamma, iv.data(), 8);
        }
        for (size_t at = 0; at < data.size();) {
            const size_t piece = std::min<size_t>(data.size() - at, random() % 700);
            EXPECT_EQ(CContextG28147Common1K(bench_.ctx(), data.data() + at, static_cast<DWORD>(piece), c, sbox, code),
                      1);
            at += piece;
        }
        CContextDestroyContext(bench_.ctx(), c);
        return data;
    }

    static Bytes Random(std::mt19937 &random, size_t n) {
        Bytes out(n);
        for (BYTE &b : out) b = static_cast<BYTE>(random());
        return out;
    }

    ENGINE *engine_ = nullptr;
    CipherBench bench_;
    std::unique_ptr<zt::random::testing::TestGenerator> random_ = zt::random::testing::MakeDeterministicGenerator(11);
};

TEST_P(EnginePeer, CfbAndCounterWithKeyMeshingAgree) {
    std::mt19937 random(20261214);
    for (int round = 0; round < 6; ++round) {
        const Bytes key = Random(random, 32), iv = Random(random, 8);
        const Bytes plain = Random(random, 3000 + random() % 6000);
        const Bytes cfb = Engine("gost89", key, iv, plain, true);
        EXPECT_EQ(Ours(GOST_MODE_CFB_ENCRYPT, key, iv, plain, random), cfb) << "CFB, " << plain.size() << " bytes";
        EXPECT_EQ(Ours(GOST_MODE_CFB_DECRYPT, key, iv, cfb, random), plain);
        const Bytes cnt = Engine("gost89-cnt", key, iv, plain, true);
        EXPECT_EQ(Ours(GOST_MODE_CNT_SESSION, key, iv, plain, random), cnt) << "counter, " << plain.size() << " bytes";
        EXPECT_EQ(Ours(GOST_MODE_CNT_SESSION, key, iv, cnt, random), plain);
    }
}

// CTR-ACPKM of Magma and Kuznyechik with a 4096-byte section, through our key-meshing driver in pieces.
TEST_P(EnginePeer, CtrAcpkmAgrees) {
    std::mt19937 random(8645);
    for (auto [name, algId] :
         {std::pair{"kuznyechik-ctr-acpkm", CALG_GR3412_2015_K}, std::pair{"magma-ctr-acpkm", CALG_GR3412_2015_M}}) {
        const DWORD n = CContextBlockLength(algId);
        for (int round = 0; round < 3; ++round) {
            const Bytes key = Random(random, 32), iv = Random(random, n / 2);
            Bytes data = Random(random, 9000 + random() % 9000);
            Bytes engineIv = iv;
            engineIv.resize(n, 0);
            const Bytes theirs = Engine(name, key, engineIv, data, true, 4096);
            CContext *c = bench_.Context(algId, key, random_.get(), false);
            ASSERT_NE(c, nullptr);
            std::memcpy(c->state, iv.data(), n / 2);
            c->ivLength = n / 2;
            c->sectionBlocks = static_cast<int32_t>(4096 / n);
            const void *tables = bench_.TablesFor(algId);
            for (size_t at = 0; at < data.size();) {
                const size_t piece = std::min<size_t>(data.size() - at, random() % 3000);
                EXPECT_EQ(CContextG28147Common1K(bench_.ctx(), data.data() + at, static_cast<DWORD>(piece), c, tables,
                                                 GOST_MODE_CTR),
                          1);
                at += piece;
            }
            CContextDestroyContext(bench_.ctx(), c);
            EXPECT_EQ(ToHex(data), ToHex(theirs)) << name << ", " << data.size() << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, EnginePeer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Portable" : "Chosen"; });

}  // namespace
}  // namespace zt::gost::testing
