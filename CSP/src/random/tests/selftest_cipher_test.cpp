// The cipher self-tests: every stored known answer recomputed with OpenSSL's GOST engine from the stored masked
// keys and data, the stored round-key schedules and CMAC subkeys checked against the keys, a run per cipher set
// that keeps every bit, one corrupted input (or a missing slot) per bit clearing exactly that bit, and the
// refusals of the key loaders.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gost/ccontext.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/transforms.h>
#include <provider/arena.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/params.h"
#include <winapi/errors.h>
#include "random/selftest_cipher_data.h"
#include "random/selftests.h"
#include "random_fixture.h"

using namespace zt::random::testing;
using zt::gost::testing::Bytes;
using zt::gost::testing::GostEngine;
using zt::gost::testing::PeerCipher;
using zt::gost::testing::PeerDigest;
using zt::gost::testing::ToHex;

namespace {

constexpr DWORD kTestOk = 0x3FFFFFFFu;
constexpr const char *kEngineDefaultSBox = "1.2.643.2.2.31.1";

struct Cipher {
    ALG_ID algId;
    DWORD kind;
    DWORD oid[10];
    const char *oidText;
    const SELFTEST_CIPHER_EXPECTED *expected;
    DWORD n;
};

const Cipher kCiphers[] = {
    {CALG_G28147,
     CRYPT_PARAMS_KIND_CIPHER,
     {7, 1, 2, 643, 2, 2, 31, 0},
     "1.2.643.2.2.31.0",
     &SelfTestG28147Expected,
     8},
    {CALG_GR3412_2015_M,
     CRYPT_PARAMS_KIND_MAGMA,
     {8, 1, 2, 643, 7, 1, 1, 5, 1},
     "1.2.643.7.1.1.5.1",
     &SelfTestMagmaExpected,
     8},
    {CALG_GR3412_2015_K,
     CRYPT_PARAMS_KIND_KUZNYECHIK,
     {8, 1, 2, 643, 7, 1, 1, 5, 2},
     "1.2.643.7.1.1.5.2",
     &SelfTestKuznyechikExpected,
     16},
};

DWORD Le32(const BYTE *p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}
void PutLe32(BYTE *p, DWORD v) { std::memcpy(p, &v, 4); }

// The plain key of case `index` (0-5; case 5 uses key 5): additive shares for GOST 28147-89, the big-endian
// round-key words for Magma, and the first two round keys (the key itself) of the Kuznyechik schedule.
Bytes PlainKey(ALG_ID algId, DWORD index) {
    const DWORD key = index < SELFTEST_CIPHER_KEYS ? index : SELFTEST_CIPHER_KEYS - 1;
    Bytes out(32);
    for (DWORD i = 0; i < 32; i += 4) {
        if (algId == CALG_G28147) {
            PutLe32(&out[i], Le32(SelfTestG28147KeyShares[key] + i) - Le32(SelfTestG28147Mask + i));
        } else if (algId == CALG_GR3412_2015_M) {
            const DWORD word = Le32(SelfTestMagmaKeyShares[key] + i) - Le32(SelfTestMagmaMask + i);
            PutLe32(&out[i], __builtin_bswap32(word));
        }
    }
    if (algId == CALG_GR3412_2015_K)
        for (DWORD i = 0; i < 32; ++i) out[i] = SelfTestKuznyechikEncryptShares[key][i] ^ SelfTestKuznyechikMask[i];
    return out;
}

// The engine's gost89 and gost89-cbc take their S-box from an engine setting: the test set while a test
// computes with them, the engine's default again afterwards.
class EngineSBox {
public:
    explicit EngineSBox(const char *oid) { Set(oid); }
    ~EngineSBox() { Set(kEngineDefaultSBox); }

private:
    static void Set(const char *oid) {
        if (ENGINE_ctrl_cmd_string(GostEngine(), "CRYPT_PARAMS", oid, 0) != 1)
            throw std::runtime_error("engine S-box setting");
    }
};

Bytes Run(const char *name, const Bytes &key, const Bytes &iv, Bytes data) {
    PeerCipher(name, key, iv).Update(data.data(), data.size());
    return data;
}

// One block encrypted by the engine: ECB where it has it, else CBC of one block under a zero IV.
Bytes Block(ALG_ID algId, const Bytes &key, const Bytes &block) {
    if (algId == CALG_GR3412_2015_K) return Run("kuznyechik-ecb", key, {}, block);
    return Run(algId == CALG_G28147 ? "gost89-cbc" : "magma-cbc", key, Bytes(8, 0), block);
}

Bytes Xor(Bytes a, const Bytes &b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

// The modes the engine lacks, built on its one-block encryption.
Bytes BuiltOfb(ALG_ID algId, const Bytes &key, Bytes r, const Bytes &data) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += r.size()) {
        r = Block(algId, key, r);
        const Bytes piece = Xor(Bytes(data.begin() + at, data.begin() + at + r.size()), r);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

Bytes BuiltCfb(ALG_ID algId, const Bytes &key, Bytes r, const Bytes &data) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += r.size()) {
        r = Xor(Bytes(data.begin() + at, data.begin() + at + r.size()), Block(algId, key, r));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// GOST 28147-89 counter mode: the encrypted IV steps by C2 = 0x01010101 (mod 2^32) and C1 = 0x01010104
// (mod 2^32 - 1) before each block.
Bytes BuiltCounter(const Bytes &key, const Bytes &iv, const Bytes &data) {
    const Bytes s = Block(CALG_G28147, key, iv);
    DWORD n1 = Le32(&s[0]), n2 = Le32(&s[4]);
    Bytes out;
    for (size_t at = 0; at < data.size(); at += 8) {
        n1 += 0x01010101u;
        uint64_t t = static_cast<uint64_t>(n2) + 0x01010104u;
        if (t > 0xFFFFFFFFull) t -= 0xFFFFFFFFull;
        n2 = static_cast<DWORD>(t);
        Bytes counter(8);
        PutLe32(&counter[0], n1);
        PutLe32(&counter[4], n2);
        const Bytes piece = Xor(Bytes(data.begin() + at, data.begin() + at + 8), Block(CALG_G28147, key, counter));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

enum class Mode { Ecb, Cbc, CntOrOfb, Cfb, Ctr };

// The engine's output of a mode for one case: `iv` is the full 16-byte IV, of which 64-bit ciphers take 8.
Bytes PeerMode(ALG_ID algId, Mode mode, const Bytes &key, const Bytes &iv16, const Bytes &data) {
    const bool kuz = algId == CALG_GR3412_2015_K, gost = algId == CALG_G28147;
    const Bytes iv(iv16.begin(), iv16.begin() + (kuz ? 16 : 8));
    const Bytes halfIv(iv16.begin(), iv16.begin() + (kuz ? 8 : 4));
    switch (mode) {
    case Mode::Ecb: {
        if (kuz) return Run("kuznyechik-ecb", key, {}, data);
        Bytes out;
        for (size_t at = 0; at < data.size(); at += 8) {
            const Bytes block = Block(algId, key, Bytes(data.begin() + at, data.begin() + at + 8));
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
    case Mode::Cbc:
        return Run(gost ? "gost89-cbc" : kuz ? "kuznyechik-cbc" : "magma-cbc", key, iv, data);
    case Mode::CntOrOfb:
        if (gost) return BuiltCounter(key, iv, data);
        return kuz ? Run("kuznyechik-ofb", key, iv, data) : BuiltOfb(algId, key, iv, data);
    case Mode::Cfb:
        if (gost) return Run("gost89", key, iv, data);
        return kuz ? Run("kuznyechik-cfb", key, iv, data) : BuiltCfb(algId, key, iv, data);
    case Mode::Ctr:
        return Run(kuz ? "kuznyechik-ctr" : "magma-ctr", key, halfIv, data);
    }
    return {};
}

// The engine's GOST 28147-89 MAC under a chosen S-box: its MAC-key control takes, with length 0, a record of
// the S-box's NID, the key and the MAC length.
Bytes PeerGost28147Mac(const Bytes &key, const Bytes &data, const char *sboxOid) {
    struct {
        int nid;
        unsigned char key[32];
        short size;
    } macKey{OBJ_txt2nid(sboxOid), {}, 4};
    std::memcpy(macKey.key, key.data(), 32);
    const EVP_MD *md = ENGINE_get_digest(GostEngine(), OBJ_sn2nid("gost-mac"));
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const bool ok = md != nullptr && macKey.nid != NID_undef && EVP_DigestInit_ex(c, md, GostEngine()) == 1 &&
                    EVP_MD_CTX_ctrl(c, 0x1000 + 4 /* the engine's MAC-key control */, 0, &macKey) > 0 &&
                    EVP_DigestUpdate(c, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(c, out.data(), &length);
    EVP_MD_CTX_free(c);
    if (!ok) throw std::runtime_error("gost-mac");
    out.resize(length);
    return out;
}

Bytes PeerMac(ALG_ID algId, const Bytes &key, const Bytes &data, const char *sboxOid) {
    if (algId == CALG_G28147) return PeerGost28147Mac(key, data, sboxOid);
    PeerDigest mac(algId == CALG_GR3412_2015_K ? "kuznyechik-mac" : "magma-mac", key);
    mac.Update(data.data(), data.size());
    return mac.Value();
}

Bytes CaseInput(DWORD index) {
    return index < SELFTEST_CIPHER_KEYS ? Bytes(SelfTestCipherBlock, SelfTestCipherBlock + SELFTEST_CIPHER_BLOCK_BYTES)
                                        : Bytes(SelfTestCipherText, SelfTestCipherText + SELFTEST_CIPHER_TEXT_BYTES);
}

Bytes CaseIv(DWORD index) {
    const BYTE *iv = SelfTestCipherIv[index < SELFTEST_CIPHER_KEYS ? 0 : 1];
    return Bytes(iv, iv + 16);
}

Bytes Stored(const SELFTEST_CIPHER_OUTPUTS &outputs, DWORD index) {
    return index < SELFTEST_CIPHER_KEYS
               ? Bytes(outputs.block[index], outputs.block[index] + SELFTEST_CIPHER_BLOCK_BYTES)
               : Bytes(outputs.text, outputs.text + SELFTEST_CIPHER_TEXT_BYTES);
}

TEST(CipherSelfTests, EveryStoredAnswerIsTheEnginesOnTheStoredInputs) {
    ZT_NEED_GOST_ENGINE();
    EngineSBox sbox(kCiphers[0].oidText);
    for (const Cipher &c : kCiphers) {
        struct {
            Mode mode;
            const SELFTEST_CIPHER_OUTPUTS *outputs;
            const char *name;
        } modes[] = {{Mode::Ecb, &c.expected->ecb, "ECB"},
                     {Mode::Cbc, &c.expected->cbc, "CBC"},
                     {Mode::CntOrOfb, &c.expected->cntOrOfb, "CNT/OFB"},
                     {Mode::Cfb, &c.expected->cfb, "CFB"},
                     {Mode::Ctr, &c.expected->ctr, "CTR"}};
        for (DWORD i = 0; i < SELFTEST_CIPHER_CASES; ++i) {
            const Bytes key = PlainKey(c.algId, i);
            for (const auto &m : modes) {
                if (m.mode == Mode::Ctr && c.algId == CALG_G28147) continue;
                EXPECT_EQ(ToHex(Stored(*m.outputs, i)), ToHex(PeerMode(c.algId, m.mode, key, CaseIv(i), CaseInput(i))))
                    << c.oidText << " " << m.name << " case " << i;
            }
            const DWORD compared = c.algId == CALG_GR3412_2015_K ? 8 : 4;
            const Bytes mac = PeerMac(c.algId, key, CaseInput(i), kCiphers[0].oidText);
            ASSERT_GE(mac.size(), compared);
            EXPECT_EQ(ToHex(Bytes(c.expected->mac[i], c.expected->mac[i] + compared)),
                      ToHex(Bytes(mac.begin(), mac.begin() + compared)))
                << c.oidText << " MAC case " << i;
        }
    }
    // GOST 28147-89 has no CTR answers; its stored row stays zero.
    EXPECT_EQ(ToHex(Stored(SelfTestG28147Expected.ctr, 5)), ToHex(Bytes(SELFTEST_CIPHER_TEXT_BYTES, 0)));
}

// CMAC subkeys K1, K2 of GOST R 34.13 from the engine's encryption R of the zero block: K1 = R << 1, XORed with
// Rb (0x1B or 0x87) when the top bit of R was set; K2 the same from K1.
Bytes Doubled(const Bytes &x) {
    Bytes out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<BYTE>(x[i] << 1 | (i + 1 < x.size() ? x[i + 1] >> 7 : 0));
    if (x[0] & 0x80) out.back() ^= x.size() == 8 ? 0x1B : 0x87;
    return out;
}

TEST(CipherSelfTests, StoredSchedulesAndSubkeysBelongToTheKeys) {
    ZT_NEED_GOST_ENGINE();
    OnProvider call;
    const CRYPT_PARAMS *kuzParams = connect_container_lpcrypt_params(call.ctx(), CRYPT_PARAMS_KIND_KUZNYECHIK,
                                                                     reinterpret_cast<const KV_OID *>(kCiphers[2].oid));
    ASSERT_NE(kuzParams, nullptr);
    for (DWORD k = 0; k < SELFTEST_CIPHER_KEYS; ++k) {
        for (ALG_ID algId : {CALG_GR3412_2015_M, CALG_GR3412_2015_K}) {
            const bool kuz = algId == CALG_GR3412_2015_K;
            const DWORD n = kuz ? 16 : 8;
            const Bytes key = PlainKey(algId, k);
            const Bytes k1 = Doubled(Block(algId, key, Bytes(n, 0))), k2 = Doubled(k1);
            const BYTE *pair = kuz ? SelfTestKuznyechikSubkeys[k][0] : SelfTestMagmaSubkeys[k][0];
            const BYTE *mask = kuz ? SelfTestKuznyechikSubkeyMask : SelfTestMagmaSubkeyMask;
            EXPECT_EQ(ToHex(Xor(Bytes(pair, pair + n), Bytes(mask, mask + n))), ToHex(k1)) << algId << " K1 " << k;
            EXPECT_EQ(ToHex(Xor(Bytes(pair + n, pair + 2 * n), Bytes(mask, mask + n))), ToHex(k2))
                << algId << " K2 " << k;
        }
        // The Kuznyechik schedules are those our key preparation gives for the key (whose encryption with the
        // stored schedules the run compares with the engine's).
        const Bytes key = PlainKey(CALG_GR3412_2015_K, k);
        KeyMaterial *material = CreateUserKeyMaterial(call.ctx(), call.csp()->generator, key.data(), 32,
                                                      KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
        CContext *context = CContextCreateContext(call.ctx(), nullptr, CALG_GR3412_2015_K, material, 0);
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(PrepareKuznyechikKeyMaterial(call.ctx(), call.csp()->generator, context,
                                                 static_cast<const KuznyechikTables *>(kuzParams->tables), 2));
        const Bytes mask(SelfTestKuznyechikMask, SelfTestKuznyechikMask + SELFTEST_KUZNYECHIK_SCHEDULE_BYTES);
        for (const auto &[schedule, stored] : {std::pair{context->roundKey, SelfTestKuznyechikEncryptShares[k]},
                                               std::pair{context->decryptKey, SelfTestKuznyechikDecryptShares[k]}}) {
            Bytes plain(SELFTEST_KUZNYECHIK_SCHEDULE_BYTES);
            ASSERT_EQ(DemaskKeyMaterial(call.ctx(), nullptr, schedule, plain.data()), 1);
            EXPECT_EQ(ToHex(Xor(Bytes(stored, stored + SELFTEST_KUZNYECHIK_SCHEDULE_BYTES), mask)), ToHex(plain))
                << "schedule of key " << k;
        }
        CContextDestroyContext(call.ctx(), context);
    }
}

class CipherRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < std::size(kCiphers); ++i) {
            params_[i] = connect_container_lpcrypt_params(call_.ctx(), kCiphers[i].kind,
                                                          reinterpret_cast<const KV_OID *>(kCiphers[i].oid));
            ASSERT_NE(params_[i], nullptr) << kCiphers[i].oidText;
        }
    }
    void TearDown() override { SetSelfTestTamperHookForTesting(nullptr); }
    DWORD RunAll() {
        DWORD flags = kTestOk;
        for (size_t i = 0; i < std::size(kCiphers); ++i)
            TestCipherParams(call_.ctx(), kCiphers[i].algId, params_[i], &flags);
        return flags;
    }
    OnProvider call_;
    zt::provider::ScopedScratchArena arena_{call_.ctx()};
    const CRYPT_PARAMS *params_[3] = {};
};

TEST_F(CipherRun, EveryCipherSetKeepsEveryBit) {
    for (size_t i = 0; i < std::size(kCiphers); ++i) {
        DWORD flags = kTestOk;
        TestCipherParams(call_.ctx(), kCiphers[i].algId, params_[i], &flags);
        EXPECT_EQ(flags, kTestOk) << std::hex << kCiphers[i].oidText << " " << (flags ^ kTestOk);
    }
}

DWORD tamperedBit = 0;
int tamperCalls = 0;
void FlipOneByte(DWORD bit, BYTE *data, DWORD length) {
    if (bit != tamperedBit || length == 0) return;
    data[length - 1] ^= 0x01;
    ++tamperCalls;
}

TEST_F(CipherRun, ACorruptedInputClearsExactlyItsBit) {
    SetSelfTestTamperHookForTesting(FlipOneByte);
    for (DWORD bit : {TESTER_BIT_ECB_ENCRYPT, TESTER_BIT_ECB_DECRYPT, TESTER_BIT_CBC_ENCRYPT, TESTER_BIT_CBC_DECRYPT,
                      TESTER_BIT_CNT_OR_OFB, TESTER_BIT_CFB_ENCRYPT, TESTER_BIT_CFB_DECRYPT, TESTER_BIT_IMIT,
                      TESTER_BIT_CTR, TESTER_BIT_IMIT_MASK}) {
        tamperedBit = bit;
        tamperCalls = 0;
        EXPECT_EQ(RunAll(), kTestOk & ~bit) << std::hex << bit;
        EXPECT_GT(tamperCalls, 0) << std::hex << bit;
    }
}

// A slot the provider lacks fails the tests that need it, and only those.
TEST_F(CipherRun, AMissingSlotClearsTheBitsOfItsTests) {
    CipherModeTable &slots = call_.csp()->gostFunctions.cipherModes;
    const struct {
        GOST_CIPHER_MODE_FN CipherModeTable::*slot;
        DWORD bits;
    } cases[] = {
        {&CipherModeTable::CContextG28147EncryptECB_O, TESTER_BIT_ECB_ENCRYPT | TESTER_BIT_CNT_OR_OFB},
        {&CipherModeTable::CContextG28147DecryptMaskECB_O, TESTER_BIT_ECB_DECRYPT},
        {&CipherModeTable::CContextG28147DecryptCFB_O, TESTER_BIT_CFB_DECRYPT},
        {&CipherModeTable::CContextGR3412GammaOFB_O, TESTER_BIT_CNT_OR_OFB},
        {&CipherModeTable::CContextGR3412GammaCTR_O, TESTER_BIT_CTR},
        {&CipherModeTable::CContextGR3413Imit_O, TESTER_BIT_IMIT},
        {&CipherModeTable::CContextG28147Imit_OLD, TESTER_BIT_IMIT},
    };
    for (const auto &c : cases) {
        const GOST_CIPHER_MODE_FN saved = slots.*c.slot;
        slots.*c.slot = nullptr;
        const DWORD flags = RunAll();
        slots.*c.slot = saved;
        EXPECT_EQ(flags, kTestOk & ~c.bits) << std::hex << c.bits;
    }
}

// Memory functions that fail the n-th allocation of one thread and keep what that thread still holds.
struct Shortage {
    static inline KvC_MEMORY_FUNCTIONS_ *real = nullptr;
    static inline DWORD thread = 0;
    static inline int failAt = 0, count = 0;
    static inline std::mutex lock;
    static inline std::set<void *> live;
    static DWORD Allocate(KvC_MEMORY_FUNCTIONS_ *, uint64_t size, DWORD pool, DWORD threadId, void **memory) {
        const bool ours = threadId == thread;
        if (ours && ++count == failAt) return NTE_NO_MEMORY;
        const DWORD code = real->allocate(real, size, pool, threadId, memory);
        if (ours && code == 0) {
            std::lock_guard<std::mutex> hold(lock);
            live.insert(*memory);
        }
        return code;
    }
    static DWORD Free(KvC_MEMORY_FUNCTIONS_ *, void *memory, DWORD pool) {
        {
            std::lock_guard<std::mutex> hold(lock);
            live.erase(memory);
        }
        return real->free(real, memory, pool);
    }
};

// Every allocation of a cipher set's tests failing in turn: the run reports a failed test and gives back all it
// took.
TEST_F(CipherRun, AShortageFailsATestAndLeavesNothingAllocated) {
    KvC_MEMORY_FUNCTIONS_ *&installed = call_.csp()->config.memoryFunctions;
    KvC_MEMORY_FUNCTIONS_ table = *installed;
    table.allocate = Shortage::Allocate;
    table.free = Shortage::Free;
    Shortage::real = installed;
    Shortage::thread = call_.ctx()->threadId;
    installed = &table;
    for (size_t i = 0; i < std::size(kCiphers); ++i) {
        for (Shortage::failAt = 1;; ++Shortage::failAt) {
            Shortage::count = 0;
            DWORD flags = kTestOk;
            TestCipherParams(call_.ctx(), kCiphers[i].algId, params_[i], &flags);
            std::lock_guard<std::mutex> hold(Shortage::lock);
            EXPECT_TRUE(Shortage::live.empty()) << kCiphers[i].oidText << " allocation " << Shortage::failAt;
            Shortage::live.clear();
            if (Shortage::count < Shortage::failAt) break;
            EXPECT_NE(flags, kTestOk) << kCiphers[i].oidText << " allocation " << Shortage::failAt;
        }
        EXPECT_GT(Shortage::failAt, 10) << kCiphers[i].oidText;
    }
    installed = Shortage::real;
}

TEST(CipherSelfTests, LoadersRefuseOtherCasesAndAlgorithms) {
    OnProvider call;
    CContext *context = CContextCreateContext(call.ctx(), nullptr, CALG_G28147, nullptr, CCONTEXT_NO_KEY);
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(PrepareTestEncryptContext(call.ctx(), context, CALG_SYMMETRIC_512));
    EXPECT_EQ(context->key, nullptr);
    ASSERT_TRUE(PrepareTestEncryptContext(call.ctx(), context, CALG_GR3412_2015_M));
    EXPECT_TRUE(SetKeyDataToEncryptContext(context, 5));
    EXPECT_FALSE(SetKeyDataToEncryptContext(context, 6));
    const BYTE iv[16] = {0}, data[16] = {0};
    BYTE work[16];
    EXPECT_FALSE(
        DoTestEncryption(call.ctx(), 33, iv, 16, data, data, work, context, nullptr, CContextG28147EncryptECB_Wrapper))
        << "mode without an IV rule";
    context->algId = CALG_SYMMETRIC_512;
    EXPECT_FALSE(SetKeyDataToEncryptContext(context, 0));
    CContextDestroyContext(call.ctx(), context);

    KeyMaterial *k1 = CreateTesterKeyMaterial(call.ctx(), 8, KEY_MASK_ADD2);
    KeyMaterial *k2 = CreateTesterKeyMaterial(call.ctx(), 8, KEY_MASK_ADD2);
    ASSERT_TRUE(k1 != nullptr && k2 != nullptr);
    EXPECT_TRUE(SetK1K2Data(k1, k2, CALG_GR3412_2015_M, 5));
    EXPECT_FALSE(SetK1K2Data(k1, k2, CALG_GR3412_2015_M, 6));
    EXPECT_FALSE(SetK1K2Data(k1, k2, CALG_GR3412_2015_K, 0)) << "8-byte subkeys for a 16-byte block";
    EXPECT_FALSE(SetK1K2Data(k1, k2, CALG_SYMMETRIC_512, 0));
    EXPECT_TRUE(SetK1K2Data(nullptr, nullptr, CALG_G28147, 0)) << "GOST 28147-89 has no subkeys";
    DestroyTesterKeyMaterial(call.ctx(), k1);
    DestroyTesterKeyMaterial(call.ctx(), k2);
    DestroyTesterKeyMaterial(call.ctx(), nullptr);

    EXPECT_TRUE(TestECBMask(call.ctx(), 3, nullptr)) << "other kinds pass";
}

}  // namespace
