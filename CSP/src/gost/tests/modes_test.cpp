// The cipher modes against published vectors and a reference counter mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>

#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost/gr3413.h"
#include "gost/lanes.h"
#include "gost/keyprep.h"
#include "gost/meshing.h"
#include "gost/modes.h"
#include "wide_paths.h"

namespace zt::gost::testing {
namespace {

// CTR of GOST R 34.13-2015 over the ECB slot, standing in slot 11 so that the key-meshing driver
// can be checked against the CTR-ACPKM vectors.
BOOL ReferenceCtr(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *c, const void *tables, DWORD) {
    const DWORD n = CContextBlockLength(c->algId);
    for (DWORD at = 0; at < length; ++at) {
        const DWORD offset = static_cast<DWORD>(c->processed % n);
        if (offset == 0) {
            std::memcpy(c->gamma, c->state, n);
            const int64_t processed = c->processed;
            if (!CContextG28147EncryptECB_O(ctx, c->gamma, n, c, tables, 1)) return FALSE;
            c->processed = processed;
            for (int i = static_cast<int>(n) - 1; i >= 0 && ++c->state[i] == 0; --i) {}
        }
        data[at] ^= c->gamma[offset];
        ++c->processed;
    }
    return TRUE;
}

// Contexts on given keys and IVs, and data run through the provider's mode table in pieces.
class ModeFixture : public ::testing::Test {
protected:
    bool ZeroMasks() const { return zeroMasks_; }
    PRSGenerator *Generator() { return ZeroMasks() ? zero_.get() : random_.get(); }
    _KV_CALL_CTX_ *ctx() { return bench_.ctx(); }

    CContext *Context(DWORD algId, const Bytes &key, const Bytes &iv, const std::string &sbox) {
        CContext *c = bench_.Context(algId, key, Generator(), ZeroMasks(), sbox);
        EXPECT_NE(c, nullptr);
        c->ivLength = static_cast<DWORD>(iv.size());
        if (!iv.empty()) {
            std::memcpy(c->iv, iv.data(), iv.size());
            std::memcpy(c->state, iv.data(), iv.size());
        }
        return c;
    }

    // Runs data through a mode code in the pieces given (0 ends the list: the rest in one call).
    Bytes Run(CContext *c, DWORD code, Bytes data, const void *tables, std::vector<DWORD> pieces = {},
              bool meshing = false) {
        DWORD at = 0;
        auto call = [&](DWORD length) {
            auto run = meshing ? CContextG28147Common1K : CContextG28147Common_NoDivers;
            EXPECT_EQ(run(ctx(), data.data() + at, length, c, tables, code), 1) << std::hex << rGetLastError(ctx());
            at += length;
        };
        for (DWORD piece : pieces) {
            if (at + piece > data.size()) break;
            call(piece);
        }
        call(static_cast<DWORD>(data.size()) - at);
        return data;
    }

    // Encrypts with the vector, checks Out, decrypts back; both in one call and in pieces.
    void CheckVector(DWORD algId, const Vector &v, DWORD encryptCode, DWORD decryptCode, const std::string &sbox,
                     std::vector<DWORD> pieces, bool meshing = false) {
        for (bool split : {false, true}) {
            const std::vector<DWORD> cuts = split ? pieces : std::vector<DWORD>{};
            CContext *c = Context(algId, v.Hex("Key"), v.Has("IV") ? v.Hex("IV") : Bytes(), sbox);
            Prime(c, encryptCode, sbox);
            EXPECT_EQ(ToHex(Run(c, encryptCode, v.Hex("In"), bench_.TablesFor(algId, sbox), cuts, meshing)),
                      v.Text("Out"))
                << v.section << (split ? " in pieces" : "");
            EXPECT_EQ(c->processed, static_cast<int64_t>(v.Hex("In").size()));
            CContextDestroyContext(ctx(), c);
            c = Context(algId, v.Hex("Key"), v.Has("IV") ? v.Hex("IV") : Bytes(), sbox);
            Prime(c, decryptCode, sbox);
            EXPECT_EQ(ToHex(Run(c, decryptCode, v.Hex("Out"), bench_.TablesFor(algId, sbox), cuts, meshing)),
                      v.Text("In"))
                << v.section;
            CContextDestroyContext(ctx(), c);
        }
    }

    // What the session-key layer does before the first block of a message.
    void Prime(CContext *c, DWORD code, const std::string &sbox) {
        if (c->algId != CALG_G28147) return;
        if (code == GOST_MODE_CFB_ENCRYPT || code == GOST_MODE_CFB_DECRYPT) std::memcpy(c->gamma, c->iv, 8);
        if (code == GOST_MODE_CNT_SESSION) {
            ASSERT_TRUE(CContextG28147EncryptECB_O(ctx(), c->state, 8, c, bench_.SBox(sbox), 1));
            c->processed -= 8;
            c->loadBytes -= 8;
        }
    }

    CipherBench bench_;
    std::unique_ptr<zt::random::testing::TestGenerator> random_ = zt::random::testing::MakeDeterministicGenerator(5);
    std::unique_ptr<zt::random::testing::TestGenerator> zero_ = MakeZeroMaskGenerator();
    const std::string z_ = "id-tc26-gost-28147-param-Z";
    bool zeroMasks_ = false;
};

// Every vector on both installed paths: the processor-chosen routines (what the provider installs) and
// the portable ones of set_SLOW_CIPHER; with random and with zero masks.
class Modes : public ModeFixture, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
protected:
    void SetUp() override {
        zeroMasks_ = std::get<0>(GetParam());
        if (std::get<1>(GetParam())) set_SLOW_CIPHER(&ctx()->provider->gostFunctions);
    }
};

// GOST R 34.13-2015 A.2.4, A.2.5 (Magma) and A.1.4, A.1.5 (Kuznyechik) with their generated extras.
TEST_P(Modes, Gr3413CbcAndCfb) {
    struct Case {
        const char *file, *section;
        DWORD algId, encrypt, decrypt;
    } cases[] = {
        {"magma.vec", "Magma-CBC", CALG_GR3412_2015_M, GOST_MODE_CBC_ENCRYPT, GOST_MODE_CBC_DECRYPT},
        {"magma.vec", "Magma-CFB", CALG_GR3412_2015_M, GOST_MODE_CFB_ENCRYPT, GOST_MODE_CFB_DECRYPT},
        {"kuznyechik.vec", "Kuznyechik-CBC", CALG_GR3412_2015_K, GOST_MODE_CBC_ENCRYPT, GOST_MODE_CBC_DECRYPT},
        {"kuznyechik.vec", "Kuznyechik-CFB", CALG_GR3412_2015_K, GOST_MODE_CFB_ENCRYPT, GOST_MODE_CFB_DECRYPT},
    };
    for (const Case &k : cases) {
        const bool cbc = k.encrypt == GOST_MODE_CBC_ENCRYPT;
        const DWORD n = CContextBlockLength(k.algId);
        for (const Vector &v : VectorsOf(k.file, k.section))
            CheckVector(k.algId, v, k.encrypt, k.decrypt, z_,
                        cbc ? std::vector<DWORD>{n, 2 * n} : std::vector<DWORD>{3, 5, 9});
    }
}

// gost28147.vec: CFB (also across the 1024-byte meshing boundary) and the counter mode.
TEST_P(Modes, Gost28147CfbAndCounter) {
    for (const Vector &v : VectorsOf("gost28147.vec", "GOST-28147-89-CFB"))
        CheckVector(CALG_G28147, v, GOST_MODE_CFB_ENCRYPT, GOST_MODE_CFB_DECRYPT, v.Text("Sbox"), {13, 3, 1000, 17},
                    v.Has("Meshing"));
    for (const Vector &v : VectorsOf("gost28147.vec", "GOST-28147-89-CNT"))
        CheckVector(CALG_G28147, v, GOST_MODE_CNT_SESSION, GOST_MODE_CNT_SESSION, v.Text("Sbox"), {13, 3, 5});
}

// RFC 8645 Appendix A: ACPKM section keys.
TEST_P(Modes, AcpkmKeyTransform) {
    for (auto [section, algId] :
         {std::pair{"ACPKM-Kuznyechik", CALG_GR3412_2015_K}, std::pair{"ACPKM-Magma", CALG_GR3412_2015_M}}) {
        for (const Vector &v : VectorsOf("acpkm.vec", section)) {
            CContext *c = Context(algId, v.Hex("Key"), {}, z_);
            ASSERT_EQ(UniversalChangeSeanceKeyAndSynchr(ctx(), c, bench_.TablesFor(algId), GOST_MODE_CTR), 1);
            EXPECT_EQ(ToHex(CipherBench::Value(c->key)), v.Text("Out")) << section;
            EXPECT_EQ(c->processed, 0);
            EXPECT_EQ(c->derivedKey, 1u);
            EXPECT_EQ(VerifyKeyMaterial(c->key), 1);
            CContextDestroyContext(ctx(), c);
        }
    }
}

// RFC 8645 Appendix A and generated CTR-ACPKM: sections of SectionBytes through the meshing driver.
TEST_P(Modes, CtrAcpkmSections) {
    ctx()->provider->gostFunctions.cipherModes.CContextGR3412GammaCTR_O = ReferenceCtr;
    for (auto [section, algId] :
         {std::pair{"CTR-ACPKM-Kuznyechik", CALG_GR3412_2015_K}, std::pair{"CTR-ACPKM-Magma", CALG_GR3412_2015_M}}) {
        for (const Vector &v : VectorsOf("acpkm.vec", section)) {
            const DWORD n = CContextBlockLength(algId);
            Bytes iv = v.Hex("IV");
            iv.resize(n, 0);
            for (bool split : {false, true}) {
                CContext *c = Context(algId, v.Hex("Key"), iv, z_);
                c->sectionBlocks = std::stoi(v.Text("SectionBytes")) / static_cast<int>(n);
                const Bytes out = Run(c, GOST_MODE_CTR, v.Hex("In"), bench_.TablesFor(algId),
                                      split ? std::vector<DWORD>{7, 100, 33} : std::vector<DWORD>{}, true);
                EXPECT_EQ(ToHex(out), v.Text("Out")) << section;
                CContextDestroyContext(ctx(), c);
            }
        }
    }
    ctx()->provider->gostFunctions.cipherModes.CContextGR3412GammaCTR_O = nullptr;
}

// The two table fillers: set_SLOW_CIPHER the portable routines always, cpuident_cipher the chosen ones
// of the bulk modes where the processor has a vector path, and the same portable routines elsewhere.
TEST(CipherFillers, InstallThePortableOrTheChosenRoutines) {
    GostFunctions slow{}, chosen{};
    set_SLOW_CIPHER(&slow);
    cpuident_cipher(&chosen);
    const CipherModeTable &s = slow.cipherModes, &c = chosen.cipherModes;
    EXPECT_EQ(s.CContextG28147EncryptECB_O, &CContextG28147EncryptECB_O);
    EXPECT_EQ(s.CContextG28147DecryptECB_O, &CContextG28147DecryptECB_O);
    EXPECT_EQ(s.CContextG28147DecryptCBC_O, &CContextG28147DecryptCBC_O);
    EXPECT_EQ(s.CContextG28147DecryptCFB_O, &CContextG28147DecryptCFB_O);
    EXPECT_EQ(s.CContextG28147GammaCNT_O, &CContextG28147GammaCNT_O);
    EXPECT_EQ(s.CContextGR3412GammaCTR_O, &CContextGR3412GammaCTR_O);
    EXPECT_EQ(slow.aesSelector, 0u);
    EXPECT_EQ(chosen.aesSelector, 0u);
    GostFunctions expected = slow;
    if (ChosenPathsAvailable()) {
        CipherModeTable &e = expected.cipherModes;
        e.CContextG28147EncryptECB_O = EncryptEcbChosen;
        e.CContextG28147DecryptECB_O = DecryptEcbChosen;
        e.CContextG28147DecryptCBC_O = DecryptCbcChosen;
        e.CContextG28147DecryptCFB_O = DecryptCfbChosen;
        e.CContextG28147GammaCNT_O = GammaCntChosen;
        e.CContextGR3412GammaCTR_O = GammaCtrChosen;
        e.CContextGR3412MGMCrypt_O = MgmCryptChosen;
        e.CContextGR3412MGMAuth_O = MgmAuthChosen;
    }
    EXPECT_EQ(std::memcmp(&c, &expected.cipherModes, sizeof c), 0);
}

// The processor-chosen routines give what the portable ones give, for random keys, IVs, masks and data
// of 0 to 5 KB in every mode, in one call and in pieces of random sizes, across key-meshing boundaries.
class ChosenPaths : public ModeFixture {};

TEST_F(ChosenPaths, AgreeWithThePortableRoutinesInEveryMode) {
    if (!ChosenPathsAvailable()) GTEST_SKIP() << "this processor has no vector path (AVX-512 with VBMI) to compare";
    GostFunctions portable = ctx()->provider->gostFunctions, chosen = portable;
    set_SLOW_CIPHER(&portable);
    cpuident_cipher(&chosen);
    struct Case {
        DWORD algId, code;
        bool meshing;
    };
    std::vector<Case> cases;
    for (DWORD algId : {CALG_G28147, CALG_GR3412_2015_M, CALG_GR3412_2015_K}) {
        for (DWORD code : {GOST_MODE_ECB_ENCRYPT, GOST_MODE_ECB_DECRYPT, GOST_MODE_CBC_ENCRYPT, GOST_MODE_CBC_DECRYPT,
                           GOST_MODE_CFB_ENCRYPT, GOST_MODE_CFB_DECRYPT})
            cases.push_back({algId, code, false});
        if (algId == CALG_G28147) {
            for (DWORD code : {GOST_MODE_CNT_SESSION, GOST_MODE_CFB_DECRYPT, GOST_MODE_CBC_DECRYPT})
                cases.push_back({algId, code, true});
            cases.push_back({algId, GOST_MODE_CNT_SESSION, false});
            cases.push_back({algId, GOST_MODE_IMIT, false});
        } else {
            cases.push_back({algId, GOST_MODE_OFB, false});
            cases.push_back({algId, GOST_MODE_CTR, false});
            cases.push_back({algId, GOST_MODE_CTR, true});
        }
    }
    std::mt19937 rng(20261214);
    auto randomBytes = [&](size_t length) {
        Bytes b(length);
        for (BYTE &x : b) x = static_cast<BYTE>(rng());
        return b;
    };
    for (const Case &k : cases) {
        const DWORD n = CContextBlockLength(k.algId);
        const bool whole = k.code >= GOST_MODE_ECB_ENCRYPT && k.code <= GOST_MODE_CBC_DECRYPT;
        for (int trial = 0; trial < 6; ++trial) {
            DWORD length = trial == 0 ? 0 : rng() % 5121;
            if (whole) length -= length % n;
            const Bytes key = randomBytes(32), data = randomBytes(length);
            Bytes iv = randomBytes(k.algId == CALG_G28147 ? 8 : 2 * n);
            if (k.code == GOST_MODE_CTR) iv.resize(n / 2);
            std::vector<DWORD> pieces;
            if (trial % 2 == 1)
                for (DWORD at = 0, piece; at < length; at += piece) {
                    piece = 1 + rng() % 700;
                    if (whole) piece = (piece + n - 1) / n * n;
                    pieces.push_back(piece);
                }
            const int32_t sectionBlocks = 1 + static_cast<int32_t>(rng() % 64);
            // The last trials start the CTR counter's low half a few blocks below its wrap.
            Bytes low(n / 2, trial >= 4 ? 0xFF : 0);
            low.back() = static_cast<BYTE>(trial >= 4 ? 0xFF - rng() % 40 : 0);
            Bytes out[2], state[2];
            for (int path = 0; path < 2; ++path) {
                ctx()->provider->gostFunctions = path == 0 ? portable : chosen;
                CContext *c = Context(k.algId, key, iv, z_);
                if (k.code == GOST_MODE_CTR) std::memcpy(c->state + n / 2, low.data(), n / 2);
                c->sectionBlocks = sectionBlocks;
                Prime(c, k.code, z_);
                out[path] = Run(c, k.code, data, bench_.TablesFor(k.algId, z_), pieces, k.meshing);
                state[path].assign(c->state, c->state + sizeof c->state);
                state[path].insert(state[path].end(), c->gamma, c->gamma + sizeof c->gamma);
                EXPECT_EQ(c->processed, static_cast<int64_t>(length));
                CContextDestroyContext(ctx(), c);
            }
            EXPECT_EQ(ToHex(out[1]), ToHex(out[0])) << std::hex << k.algId << " code " << std::dec << k.code
                                                    << " length " << length << (k.meshing ? " meshed" : "");
            EXPECT_EQ(ToHex(state[1]), ToHex(state[0])) << std::hex << k.algId << " code " << std::dec << k.code;
        }
    }
}

// MGM on the chosen routines gives the ciphertext and tag of the portable ones at every length from 0 to
// three blocks past the widest call, on data off a word boundary, each half of the mode in two pieces.
TEST_F(ChosenPaths, MgmAgreesWithThePortableRoutinesAtEveryLength) {
    const GostFunctions installed = ctx()->provider->gostFunctions;
    GostFunctions portable = installed, chosen = installed;
    set_SLOW_CIPHER(&portable);
    cpuident_cipher(&chosen);
    std::mt19937 rng(115);
    auto randomBytes = [&](size_t length) {
        Bytes b(length);
        for (BYTE &x : b) x = static_cast<BYTE>(rng());
        return b;
    };
    for (DWORD algId : {CALG_GR3412_2015_M, CALG_GR3412_2015_K}) {
        const DWORD n = CContextBlockLength(algId), longest = kMaxWideBytes + 3 * n;
        const void *tables = bench_.TablesFor(algId, z_);
        for (DWORD length = 0; length <= longest; ++length) {
            const Bytes key = randomBytes(32), z = randomBytes(n), data = randomBytes(length);
            Bytes y = randomBytes(n);
            // Every other length starts the counter Y's right half a few blocks below its wrap.
            if (length % 2 == 0) {
                std::fill(y.begin() + n / 2, y.end(), BYTE{0xFF});
                y.back() = static_cast<BYTE>(0xFF - length % 40);
            }
            const DWORD cut = static_cast<DWORD>(rng() % (length + 1));
            Bytes out[2], tag[2];
            for (int path = 0; path < 2; ++path) {
                ctx()->provider->gostFunctions = path == 0 ? portable : chosen;
                const CipherModeTable &t = ctx()->provider->gostFunctions.cipherModes;
                CContext *cipher = Context(algId, key, y, z_), *mac = Context(algId, key, z, z_);
                Bytes buffer(length + 1);
                BYTE *at = buffer.data() + 1;
                std::copy(data.begin(), data.end(), at);
                EXPECT_TRUE(t.CContextGR3412MGMCrypt_O(ctx(), at, cut, cipher, tables, GOST_MODE_MGM));
                EXPECT_TRUE(t.CContextGR3412MGMCrypt_O(ctx(), at + cut, length - cut, cipher, tables, GOST_MODE_MGM));
                EXPECT_TRUE(t.CContextGR3412MGMAuth_O(ctx(), at, length - cut, mac, tables, GOST_MODE_MGM));
                EXPECT_TRUE(t.CContextGR3412MGMAuth_O(ctx(), at + length - cut, cut, mac, tables, GOST_MODE_MGM));
                tag[path].resize(n);
                EXPECT_TRUE(CContextGR3412GetMGMAuthCode(ctx(), tag[path].data(), 0, mac, tables));
                out[path].assign(at, at + length);
                CContextDestroyContext(ctx(), cipher);
                CContextDestroyContext(ctx(), mac);
            }
            EXPECT_EQ(ToHex(out[1]), ToHex(out[0])) << std::hex << algId << std::dec << " length " << length;
            EXPECT_EQ(ToHex(tag[1]), ToHex(tag[0])) << std::hex << algId << std::dec << " length " << length;
        }
    }
    ctx()->provider->gostFunctions = installed;
}

// The AVX2 rounds of GOST 28147-89 and Magma (the chosen path of processors without the AVX-512 one, so
// not installed on a processor that has both) against the one-block transform, block for block; the
// imitation's 16 rounds too.
TEST_F(ChosenPaths, Avx2RoundsAgreeWithTheOneBlockTransform) {
    if (!Gost28147Avx2Available()) GTEST_SKIP() << "this processor has no AVX2 to compare";
    std::mt19937 rng(2891);
    enum Kind { kEncrypt, kDecrypt, kImit };
    for (DWORD algId : {CALG_G28147, CALG_GR3412_2015_M}) {
        for (Kind kind : {kEncrypt, kDecrypt, kImit}) {
            const bool magma = algId == CALG_GR3412_2015_M;
            if (magma && kind == kImit) continue;
            for (int trial = 0; trial < 3; ++trial) {
                Bytes key(32), blocks(8 * kGost28147Avx2Blocks);
                for (BYTE &b : key) b = static_cast<BYTE>(rng());
                for (BYTE &b : blocks) b = static_cast<BYTE>(rng());
                CContext *c = Context(algId, key, {}, z_);
                BlockCipher cipher;
                const void *tables = bench_.TablesFor(algId, z_);
                ASSERT_TRUE(kind == kImit      ? Gost28147ImitFor(c, tables, &cipher, Path::Portable)
                            : kind == kEncrypt ? EncryptorFor(c, tables, &cipher)
                                               : DecryptorFor(c, tables, &cipher));
                Bytes expected = blocks;
                for (DWORD q = 0; q < kGost28147Avx2Blocks; ++q) cipher(expected.data() + 8 * q);
                auto wide = kind == kImit      ? Gost28147ImitAvx2
                            : kind == kEncrypt ? (magma ? MagmaEncryptAvx2 : Gost28147EncryptAvx2)
                                               : (magma ? MagmaDecryptAvx2 : Gost28147DecryptAvx2);
                wide(cipher, blocks.data());
                EXPECT_EQ(ToHex(blocks), ToHex(expected)) << std::hex << algId << " kind " << kind;
                CContextDestroyContext(ctx(), c);
            }
        }
    }
}

// Several messages side by side give each message's data, register and counters that its routine gives it
// alone: 1 to 16 lanes of unequal lengths from 0 to a few blocks past the widest call, some started mid-block,
// on data off a word boundary, on both paths, with random and zero key masks; under one key, and for the CMAC
// also under three keys interleaved over the lanes (a key tree's records on both sides of a key change).
TEST_F(ChosenPaths, LanesAgreeWithEachMessageAlone) {
    struct Case {
        LaneMode mode;
        DWORD algId;
        bool dataMask;
        BOOL (*alone)(_KV_CALL_CTX_ *, BYTE *, DWORD, CContext *, const void *, DWORD);
    };
    const Case cases[] = {
        {LaneMode::Imit28147, CALG_G28147, false, CContextG28147Imit_OLD},
        {LaneMode::Cmac, CALG_GR3412_2015_M, false, CContextGR3413Imit_O},
        {LaneMode::Cmac, CALG_GR3412_2015_K, false, CContextGR3413Imit_O},
        {LaneMode::Cmac, CALG_GR3412_2015_K, true, nullptr},
        {LaneMode::Cmac, CALG_GR3412_2015_M, true, nullptr},
        {LaneMode::CbcEncrypt, CALG_G28147, false, CContextG28147EncryptCBC_O},
        {LaneMode::CbcEncrypt, CALG_GR3412_2015_M, false, CContextG28147EncryptCBC_O},
        {LaneMode::CbcEncrypt, CALG_GR3412_2015_K, false, CContextG28147EncryptCBC_O},
        {LaneMode::CfbEncrypt, CALG_G28147, false, CContextG28147EncryptCFB_O},
        {LaneMode::CfbEncrypt, CALG_GR3412_2015_M, false, CContextG28147EncryptCFB_O},
        {LaneMode::CfbEncrypt, CALG_GR3412_2015_K, false, CContextG28147EncryptCFB_O},
    };
    std::mt19937 rng(16122026);
    auto randomBytes = [&](size_t length) {
        Bytes b(length);
        for (BYTE &x : b) x = static_cast<BYTE>(rng());
        return b;
    };
    auto stateOf = [](const CContext *c) {
        Bytes s(c->state, c->state + sizeof c->state);
        s.insert(s.end(), c->gamma, c->gamma + sizeof c->gamma);
        return ToHex(s) + " " + std::to_string(c->processed) + " " + std::to_string(c->position) + " " +
               std::to_string(c->loadBytes);
    };
    for (const Case &k : cases) {
        const DWORD n = CContextBlockLength(k.algId);
        const bool whole = k.mode == LaneMode::CbcEncrypt;
        const void *tables = bench_.TablesFor(k.algId, z_);
        for (bool portable : {true, false}) {
            for (DWORD count : {1u, 2u, 3u, 5u, 16u}) {
                zeroMasks_ = (count + (portable ? 1 : 0)) % 2 == 0;
                const Bytes key = randomBytes(32);
                const bool ownKeys = k.mode == LaneMode::Cmac && count % 2 == 1;
                const Bytes keys[3] = {key, randomBytes(32), randomBytes(32)};
                std::vector<CContext *> lanes(count), alone(count);
                std::vector<Bytes> data(count), masks(count), expected(count);
                std::vector<Lane> spec(count);
                for (DWORD i = 0; i < count; ++i) {
                    // Up to 36 blocks, past the 32 blocks of the widest wide call; an IV of one or two blocks.
                    DWORD length = i == 0 ? 0 : rng() % (36 * n + 7);
                    DWORD prefix = rng() % 3 == 0 ? rng() % (n + 3) : 0;
                    if (whole) length -= length % n, prefix -= prefix % n;
                    const Bytes iv = randomBytes(k.algId == CALG_G28147 ? 8 : n * (1 + rng() % 2));
                    for (CContext **c : {&lanes[i], &alone[i]}) {
                        *c = Context(k.algId, ownKeys ? keys[i % 3] : key, iv, z_);
                        if (k.mode == LaneMode::CfbEncrypt && k.algId == CALG_G28147)
                            std::memcpy((*c)->gamma, iv.data(), 8);
                    }
                    // A prefix run alone first leaves some lanes mid-block (and mid-ring).
                    const Bytes head = randomBytes(prefix);
                    for (CContext *c : {lanes[i], alone[i]}) {
                        Bytes h = head;
                        if (k.dataMask) {
                            ASSERT_TRUE(CContextGR3413ImitMask(ctx(), h.data(), nullptr, prefix, c, tables));
                        } else if (prefix != 0) {
                            ASSERT_TRUE(k.alone(ctx(), h.data(), prefix, c, tables, 0));
                        }
                    }
                    data[i] = randomBytes(length + 1);
                    masks[i] = randomBytes(length + 1);
                    expected[i] = data[i];
                    BYTE *own = expected[i].data() + 1;
                    if (k.dataMask) {
                        ASSERT_TRUE(CContextGR3413ImitMask(ctx(), own, masks[i].data() + 1, length, alone[i], tables));
                    } else {
                        ASSERT_TRUE(k.alone(ctx(), own, length, alone[i], tables, 0));
                    }
                    spec[i] = Lane{lanes[i], data[i].data() + 1, k.dataMask ? masks[i].data() + 1 : nullptr, length};
                }
                ASSERT_TRUE(RunLanes(ctx(), k.mode, spec.data(), count, tables, portable))
                    << std::hex << rGetLastError(ctx());
                for (DWORD i = 0; i < count; ++i) {
                    const std::string where = "mode " + std::to_string(static_cast<int>(k.mode)) + " alg " +
                                              std::to_string(k.algId) + (portable ? " portable" : " chosen") +
                                              " lanes " + std::to_string(count) + (ownKeys ? " own keys" : "") +
                                              " lane " + std::to_string(i) + " length " +
                                              std::to_string(spec[i].length);
                    EXPECT_EQ(ToHex(data[i]), ToHex(expected[i])) << where;
                    EXPECT_EQ(stateOf(lanes[i]), stateOf(alone[i])) << where;
                    CContextDestroyContext(ctx(), lanes[i]);
                    CContextDestroyContext(ctx(), alone[i]);
                }
            }
        }
    }
    // A CBC lane of a partial block fails before any lane runs.
    const Bytes key = randomBytes(32);
    CContext *a = Context(CALG_GR3412_2015_K, key, randomBytes(16), z_);
    CContext *b = Context(CALG_GR3412_2015_K, key, randomBytes(16), z_);
    Bytes x = randomBytes(32), y = randomBytes(17);
    const Bytes before = x;
    const Lane bad[] = {{a, x.data(), nullptr, 32}, {b, y.data(), nullptr, 17}};
    EXPECT_FALSE(RunLanes(ctx(), LaneMode::CbcEncrypt, bad, 2, bench_.TablesFor(CALG_GR3412_2015_K, z_), false));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(ToHex(x), ToHex(before));
    EXPECT_EQ(a->processed, 0);
    CContextDestroyContext(ctx(), a);
    CContextDestroyContext(ctx(), b);
}

INSTANTIATE_TEST_SUITE_P(MasksAndPaths, Modes, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>> &info) {
                             return std::string(std::get<0>(info.param) ? "Zero" : "Random") +
                                    (std::get<1>(info.param) ? "Portable" : "Chosen");
                         });

}  // namespace
}  // namespace zt::gost::testing
