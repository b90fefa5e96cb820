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

class EnginePeer : public ::testing::Test {
protected:
    void SetUp() override {
        ZT_NEED_GOST_ENGINE();
        engine_ = GostEngine();
        ASSERT_EQ(ENGINE_ctrl_cmd_string(engine_, "CRYPT_PARAMS", kEngineParamSet, 0), 1);
    }

    Bytes Engine(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt) {
        const EVP_CIPHER *cipher = ENGINE_get_cipher(engine_, OBJ_sn2nid(name));
        EXPECT_NE(cipher, nullptr) << name;
        if (cipher == nullptr) return {};
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 16);
        int length = 0, total = 0;
        EXPECT_EQ(EVP_CipherInit_ex(c, cipher, engine_, key.data(), iv.data(), encrypt ? 1 : 0), 1);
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

TEST_F(EnginePeer, CfbAndCounterWithKeyMeshingAgree) {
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

}  // namespace
}  // namespace zt::gost::testing
