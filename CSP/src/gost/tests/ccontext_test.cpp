// The cipher context, its key slots and the provider's installed GOST functions.
#include <gtest/gtest.h>

#include <cstring>

#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost/gost_functions.h"
#include "gost/gr3413.h"
#include "gost/keyprep.h"
#include "gost/masking.h"
#include "gost/meshing.h"
#include "gost/modes.h"
#include "gost/streebog.h"

namespace zt::gost::testing {
namespace {

class Context : public ::testing::Test {
protected:
    _KV_CALL_CTX_ *ctx() { return bench_.ctx(); }
    PRSGenerator *gen() { return generator_.get(); }
    CContext *Make(DWORD algId, const std::string &sbox = "id-Gost28147-89-Korvel-A-ParamSet") {
        Bytes key(32);
        for (int i = 0; i < 32; ++i) key[i] = static_cast<BYTE>(7 * i + 1);
        CContext *c = bench_.Context(algId, key, gen(), false, sbox);
        EXPECT_NE(c, nullptr);
        return c;
    }
    const void *Tables(DWORD algId) { return bench_.TablesFor(algId, "id-Gost28147-89-Korvel-A-ParamSet"); }

    CipherBench bench_;
    std::unique_ptr<zt::random::testing::TestGenerator> generator_ = zt::random::testing::MakeDeterministicGenerator(9);
};

TEST_F(Context, CreationDefaultsAndRefusedKeys) {
    struct {
        DWORD algId, n, section;
    } cases[] = {
        {CALG_G28147, 8, 0}, {CALG_GR3412_2015_M, 8, 128}, {CALG_GR3412_2015_K, 16, 256}, {CALG_SYMMETRIC_512, 8, 0}};
    for (auto k : cases) {
        CContext *c = CContextCreateContext(ctx(), gen(), k.algId, nullptr, CCONTEXT_NO_KEY);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->key, nullptr);
        EXPECT_EQ(c->savedKey, nullptr);
        EXPECT_EQ(c->ivLength, k.n);
        EXPECT_EQ(c->segmentLength, k.n);
        EXPECT_EQ(c->sectionBlocks, static_cast<int32_t>(k.section));
        EXPECT_NE(Bytes(c->iv, c->iv + k.n), Bytes(k.n, 0));
        EXPECT_EQ(CContextVerifyContext(c, nullptr), 1);  // no saved key: nothing to check
        CContextDestroyContext(ctx(), c);
        c = CContextCreateContext(ctx(), gen(), k.algId, nullptr, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->key->keyShare->length, k.algId == CALG_SYMMETRIC_512 ? 64u : 32u);
        EXPECT_EQ(CipherBench::Value(c->key), CipherBench::Value(c->savedKey));
        CContextDestroyContext(ctx(), c);
    }
    KeyMaterial *additive =
        CreateUserKeyMaterial(ctx(), gen(), nullptr, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    EXPECT_EQ(CContextCreateContext(ctx(), gen(), CALG_GR3412_2015_K, additive, 0), nullptr);
    DestroyKeyMaterial(ctx(), additive);
    KeyMaterial *wide = CreateUserKeyMaterial(ctx(), gen(), nullptr, 64, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    EXPECT_EQ(CContextCreateContext(ctx(), gen(), CALG_G28147, wide, 0), nullptr);
    DestroyKeyMaterial(ctx(), wide);
}

TEST_F(Context, ResetCountsTheMessageAndRestoresMeshedKeys) {
    for (DWORD meshing : {0u, 1u}) {
        CContext *c = Make(CALG_G28147);
        const Bytes created = CipherBench::Value(c->key);
        std::memcpy(c->gamma, c->iv, 8);
        Bytes data(1044, 0x5A);
        ASSERT_EQ(CContextG28147Common1K(ctx(), data.data(), 1044, c, Tables(CALG_G28147), GOST_MODE_CFB_ENCRYPT), 1);
        EXPECT_NE(CipherBench::Value(c->key), created);
        EXPECT_EQ(c->derivedKey, 1u);
        GOST_KEY_CIPHER_STATE state{};
        state.context = c;
        state.keyMeshing = meshing;
        std::memset(c->state, 0xAB, 8);
        ASSERT_EQ(CContextResetContext(ctx(), nullptr, &state), 1);
        EXPECT_EQ(Bytes(c->iv, c->iv + 8), Bytes(8, 0xAB));  // no generator: IV from the register
        EXPECT_EQ(Bytes(c->state, c->state + 16), Bytes(16, 0));
        EXPECT_EQ(Bytes(c->gamma, c->gamma + 16), Bytes(16, 0));
        EXPECT_EQ(c->processed, 0);
        EXPECT_EQ(c->finishedBytes, 1044);
        EXPECT_EQ(c->derivedKey, 0u);
        EXPECT_EQ(CipherBench::Value(c->key) == created, meshing == 1);
        // A 20-byte message: three blocks against the load.
        const uint64_t blocks = c->loadBlocks;
        Bytes twenty(20);
        ASSERT_EQ(
            CContextG28147Common_NoDivers(ctx(), twenty.data(), 20, c, Tables(CALG_G28147), GOST_MODE_CNT_SESSION), 1);
        ASSERT_EQ(CContextResetContext(ctx(), gen(), &state), 1);
        EXPECT_EQ(c->loadBlocks, blocks + 3);
        EXPECT_EQ(c->finishedBytes, 1064);
        EXPECT_NE(Bytes(c->iv, c->iv + 8), Bytes(8, 0xAB));
        CContextDestroyContext(ctx(), c);
    }
}

TEST_F(Context, DuplicateIsRemaskedWithAFreshIv) {
    CContext *c = Make(CALG_GR3412_2015_K);
    c->processed = 40;
    c->position = 16;
    CContext *copy = CContextDuplicateContext(ctx(), gen(), c);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->processed, 40);
    EXPECT_EQ(copy->position, 0u);
    EXPECT_NE(Bytes(copy->iv, copy->iv + 16), Bytes(c->iv, c->iv + 16));
    for (auto slot : {&CContext::key, &CContext::roundKey, &CContext::decryptKey, &CContext::savedRoundKey}) {
        EXPECT_EQ(CipherBench::Value(copy->*slot), CipherBench::Value(c->*slot));
        EXPECT_NE(Bytes((copy->*slot)->keyShare->data, (copy->*slot)->keyShare->data + 32),
                  Bytes((c->*slot)->keyShare->data, (c->*slot)->keyShare->data + 32));
    }
    CContextDestroyContext(ctx(), copy);
    CContextDestroyContext(ctx(), c);
}

TEST_F(Context, VerifyNoticesAlteredTables) {
    CContext *c = Make(CALG_G28147);
    DataBlob *sbox = const_cast<DataBlob *>(bench_.SBox("id-Gost28147-89-Korvel-A-ParamSet"));
    EXPECT_EQ(CContextVerifyContext(c, sbox), 1);
    sbox->data[100] ^= 1;
    EXPECT_EQ(CContextVerifyContext(c, sbox), 0);
    BYTE data[16] = {0};
    EXPECT_FALSE(CContextG28147EncryptMaskECB(ctx(), data, nullptr, 16, c, sbox, GOST_MASK_OUTPUT, 0, 1));
    EXPECT_EQ(rGetLastError(ctx()), NTE_FAIL);
    sbox->data[100] ^= 1;
    CContextDestroyContext(ctx(), c);
}

TEST_F(Context, DispatcherAndLengthRules) {
    CContext *c = Make(CALG_G28147);
    Bytes data(12, 0x33);
    for (DWORD code : {4u, 35u}) {
        EXPECT_EQ(CContextG28147Common_NoDivers(ctx(), data.data(), 12, c, Tables(CALG_G28147), code), 1);
        EXPECT_EQ(data, Bytes(12, 0x33));
    }
    for (DWORD code : {GOST_MODE_ECB_ENCRYPT, GOST_MODE_CBC_DECRYPT}) {
        rSetLastError(ctx(), 0);
        EXPECT_EQ(CContextG28147Common_NoDivers(ctx(), data.data(), 12, c, Tables(CALG_G28147), code), 0);
        EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_DATA);
        EXPECT_EQ(c->processed, 0);
    }
    CContextDestroyContext(ctx(), c);
    c = Make(CALG_GR3412_2015_K);
    Bytes wide(24);
    EXPECT_EQ(CContextG28147EncryptECB_O(ctx(), wide.data(), 24, c, Tables(CALG_GR3412_2015_K), 1), FALSE);
    EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_DATA);
    CContextDestroyContext(ctx(), c);
}

TEST_F(Context, CounterAddsModuloTwoToThe32MinusOne) {
    for (auto [before, after] : {std::pair{0xFEFEFEFCu, 0x00000001u}, std::pair{0xFEFEFEFBu, 0xFFFFFFFFu}}) {
        CContext *c = Make(CALG_G28147);
        std::memcpy(c->state + 4, &before, 4);
        BYTE data[8] = {0};
        ASSERT_TRUE(CContextG28147GammaCNT_O(ctx(), data, 8, c, Tables(CALG_G28147), 7));
        DWORD n4;
        std::memcpy(&n4, c->state + 4, 4);
        EXPECT_EQ(n4, after);
        CContextDestroyContext(ctx(), c);
    }
}

TEST_F(Context, MaskedEcbOfAShareEqualsPlainEcb) {
    for (DWORD algId : {CALG_G28147, CALG_GR3412_2015_M, CALG_GR3412_2015_K}) {
        CContext *c = Make(algId);
        KeyMaterial *secret =
            CreateUserKeyMaterial(ctx(), gen(), nullptr, 32, KEY_OPTION_MASK,
                                  algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32, nullptr, 0);
        Bytes plain = CipherBench::Value(secret);
        Bytes masked(secret->keyShare->data, secret->keyShare->data + 32);
        ASSERT_TRUE(CContextG28147EncryptECB_O(ctx(), plain.data(), 32, c, Tables(algId), 1));
        ASSERT_TRUE(CContextG28147EncryptMaskECB(ctx(), masked.data(), secret->maskShare->data, 32, c, Tables(algId),
                                                 GOST_MASK_INPUT, 0, 1));
        EXPECT_EQ(masked, plain) << std::hex << algId;
        DestroyKeyMaterial(ctx(), secret);
        CContextDestroyContext(ctx(), c);
    }
}

TEST_F(Context, MeshingBoundaries) {
    CContext *c = Make(CALG_G28147);
    DWORD offset = 9, section = 0;
    EXPECT_EQ(ComputeLeftoverDataLengthOnKey(c, &offset, &section), 1024u);
    EXPECT_EQ(offset, 0u);
    std::memcpy(c->gamma, c->iv, 8);
    Bytes data(2500);
    ASSERT_EQ(CContextG28147Common1K(ctx(), data.data(), 2500, c, Tables(CALG_G28147), GOST_MODE_CFB_ENCRYPT), 1);
    EXPECT_EQ(c->processed, 2500);
    EXPECT_EQ(ComputeLeftoverDataLengthOnKey(c, &offset, nullptr), 1024u - 452u);
    EXPECT_EQ(UniversalChangeSeanceKeyAndSynchr(ctx(), c, Tables(CALG_G28147), GOST_MODE_OFB), 0);
    EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_ALGID);
    CContextDestroyContext(ctx(), c);
    // Magma meshes every 1024 bytes and only in CTR.
    c = Make(CALG_GR3412_2015_M);
    EXPECT_EQ(ComputeKeyMeshingLength(c), 1024u);
    std::memset(c->state, 0, 8);
    Bytes magma(1100);
    EXPECT_EQ(CContextG28147Common1K(ctx(), magma.data(), 1100, c, Tables(CALG_GR3412_2015_M), GOST_MODE_CBC_ENCRYPT),
              0);
    EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_ALGID);
    EXPECT_EQ(c->processed, 1024);
    CContextDestroyContext(ctx(), c);
    c = Make(CALG_GR3412_2015_K);
    EXPECT_EQ(ComputeKeyMeshingLength(c), 4096u);
    CContextDestroyContext(ctx(), c);
}

// GOST R 34.13-2015 A.1.6 and A.2.6: K1 and K2 from E(0).
TEST_F(Context, CmacSubkeys) {
    for (auto [file, section, algId] : {std::tuple{"magma.vec", "Magma-MAC", CALG_GR3412_2015_M},
                                        std::tuple{"kuznyechik.vec", "Kuznyechik-MAC", CALG_GR3412_2015_K}}) {
        const Vector v = VectorsOf(file, section).at(0);
        CContext *c = bench_.Context(algId, v.Hex("Key"), gen(), false, "id-tc26-gost-28147-param-Z");
        const DWORD n = CContextBlockLength(algId);
        Bytes zero(n, 0);
        ASSERT_TRUE(CContextG28147EncryptECB_O(ctx(), zero.data(), n, c, bench_.TablesFor(algId), 1));
        KeyMaterial *k1 = nullptr, *k2 = nullptr;
        ASSERT_EQ(PrepareCmacDerivedKeyMaterial(ctx(), gen(), zero.data(), n, &k1, &k2), 1);
        EXPECT_EQ(ToHex(CipherBench::Value(k1)), v.Text("K1"));
        EXPECT_EQ(ToHex(CipherBench::Value(k2)), v.Text("K2"));
        EXPECT_EQ(k1->maskType, KEY_MASK_ADD2);
        DestroyKeyMaterial(ctx(), k1);
        DestroyKeyMaterial(ctx(), k2);
        CContextDestroyContext(ctx(), c);
    }
    KeyMaterial *k1 = nullptr, *k2 = nullptr;
    BYTE block[16] = {0};
    EXPECT_EQ(PrepareCmacDerivedKeyMaterial(ctx(), gen(), block, 12, &k1, &k2), 0);
    EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_LEN);
    EXPECT_EQ(PrepareCmacDerivedKeyMaterial(ctx(), gen(), block, 16, nullptr, &k2), 0);
    EXPECT_EQ(rGetLastError(ctx()), ERROR_INVALID_PARAMETER);
}

TEST_F(Context, FunctionInstallation) {
    GostFunctions &f = ctx()->provider->gostFunctions;
    f.aesSelector = 5;
    ASSERT_EQ(set_GOST_functions(ctx()), 1);
    EXPECT_EQ(f.aesSelector, 0u);
    EXPECT_NE(f.MultModP_256Ex_OLD, nullptr);
    for (auto slot : {f.cipherModes.CContextG28147DecryptMaskECB_O, f.cipherModes.CContextG28147EncryptECB_O,
                      f.cipherModes.CContextG28147DecryptECB_O, f.cipherModes.CContextG28147EncryptCBC_O,
                      f.cipherModes.CContextG28147DecryptCBC_O, f.cipherModes.CContextG28147GammaCNT_O,
                      f.cipherModes.CContextG28147EncryptCFB_O, f.cipherModes.CContextG28147DecryptCFB_O})
        EXPECT_NE(slot, nullptr);
    GostHashFunctions chosen{};
    cpuident_lite(&chosen);
    EXPECT_EQ(f.hash.Stribog_process_c, chosen.Stribog_process_c);
    EXPECT_EQ(f.hash.Stribog_done_c, chosen.Stribog_done_c);
    EXPECT_NE(f.hash.StepHashSLOW, nullptr);
    for (auto [in, out] :
         {std::pair{0x18000001u, 0u}, std::pair{0x08000001u, 1u}, std::pair{0x10FF0000u, 0x00870000u}}) {
        DWORD mask = in;
        GetFASTFunctions(ctx(), &mask);
        EXPECT_EQ(mask, out) << std::hex << in;
    }
    EXPECT_EQ(get_StandartFuncMask(), 0u);
}

// Every cipher, MAC, MGM and gamma routine given a context whose key is gone: it fails with the key-state
// code and leaves its output (and the context's count) as they were, rather than pass the data through.
TEST_F(Context, RoutinesWithoutTheirKeyFailClosed) {
    using Routine = BOOL (*)(_KV_CALL_CTX_ *, BYTE * out, CContext *, const void *tables);
    static const BYTE kInput[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const BYTE kMask[16] = {0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A,
                                   0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A};
    const DWORD g = CALG_G28147, m = CALG_GR3412_2015_M, k = CALG_GR3412_2015_K;
    const struct {
        const char *name;
        std::vector<DWORD> algorithms;
        Routine run;
    } routines[] = {
        {"ECB encrypt",
         {g, m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextG28147EncryptECB_O(x, o, 16, c, t, 1); }},
        {"ECB decrypt",
         {g, m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextG28147DecryptECB_O(x, o, 16, c, t, 1); }},
        {"CBC encrypt",
         {g, m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextG28147EncryptCBC_O(x, o, 16, c, t, 2); }},
        {"CBC decrypt",
         {g, m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextG28147DecryptCBC_O(x, o, 16, c, t, 3); }},
        {"CFB encrypt",
         {g, m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextG28147EncryptCFB_O(x, o, 16, c, t, 4); }},
        {"CFB decrypt",
         {g, m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextG28147DecryptCFB_O(x, o, 16, c, t, 5); }},
        {"counter",
         {g},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextG28147GammaCNT_O(x, o, 16, c, t, 3); }},
        {"masked ECB",
         {g, m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) {
             return CContextG28147EncryptMaskECB(x, o, kMask, 16, c, t, GOST_MASK_INPUT, 0, 0);
         }},
        {"masked ECB decrypt",
         {g},
         [](auto *x, BYTE *o, CContext *c, const void *t) {
             return CContextG28147DecryptMaskECB_O(x, o, kMask, 16, c, t, 0);
         }},
        {"imitation",
         {g},
         [](auto *x, BYTE *, CContext *c, const void *t) {
             return CContextG28147Imit_OLD(x, const_cast<BYTE *>(kInput), 16, c, t, 6);
         }},
        {"one-pass imitation",
         {g},
         [](auto *x, BYTE *o, CContext *c, const void *t) {
             return CContextG28147ImitMaskSinglePass(x, o, kInput, kMask, 16, c, t, 0);
         }},
        {"CMAC",
         {m, k},
         [](auto *x, BYTE *, CContext *c, const void *t) {
             return CContextGR3413Imit_O(x, const_cast<BYTE *>(kInput), 16, c, t, 0);
         }},
        {"masked CMAC",
         {m, k},
         [](auto *x, BYTE *, CContext *c, const void *t) {
             return CContextGR3413ImitMask(x, kInput, kMask, 16, c, t);
         }},
        {"MGM encrypt",
         {m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextGR3412MGMCrypt_O(x, o, 16, c, t, 33); }},
        {"MGM authenticate",
         {m, k},
         [](auto *x, BYTE *, CContext *c, const void *t) {
             return CContextGR3412MGMAuth_O(x, const_cast<BYTE *>(kInput), 16, c, t, 33);
         }},
        {"MGM tag",
         {m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextGR3412GetMGMAuthCode(x, o, 0, c, t); }},
        {"OFB",
         {m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextGR3412GammaOFB_O(x, o, 16, c, t, 8); }},
        {"CTR",
         {m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) { return CContextGR3412GammaCTR_O(x, o, 16, c, t, 32); }},
        {"masked CTR",
         {m, k},
         [](auto *x, BYTE *o, CContext *c, const void *t) {
             return CContextGR3412GammaMaskCTR(x, o, kMask, 16, c, t, GAMMA_MASK_INPUT);
         }},
    };
    auto keyless = [&](DWORD algId) {
        CContext *c = Make(algId);
        for (KeyMaterial **slot : {&c->key, &c->roundKey, &c->decryptKey}) {
            DestroyKeyMaterial(ctx(), *slot);
            *slot = nullptr;
        }
        c->ivLength = CContextBlockLength(algId);
        return c;
    };
    const Bytes untouched(16, 0x5C);
    for (const auto &routine : routines) {
        for (DWORD algId : routine.algorithms) {
            CContext *c = keyless(algId);
            Bytes out = untouched;
            rSetLastError(ctx(), 0);
            EXPECT_EQ(routine.run(ctx(), out.data(), c, Tables(algId)), FALSE)
                << routine.name << " " << std::hex << algId;
            EXPECT_EQ(rGetLastError(ctx()), NTE_BAD_KEY_STATE) << routine.name << " " << std::hex << algId;
            EXPECT_EQ(out, untouched) << routine.name << " " << std::hex << algId;
            EXPECT_EQ(c->processed, 0) << routine.name << " " << std::hex << algId;
            CContextDestroyContext(ctx(), c);
        }
    }
    // The value getters return nothing: they leave the output as it is.
    for (DWORD algId : {g, m, k}) {
        CContext *c = keyless(algId);
        c->processed = 5;
        Bytes out = untouched;
        if (algId == g) {
            CContextG28147GetImitVal(out.data(), c, Tables(algId));
        } else {
            CContextGR3413GetImitVal(out.data(), c, Tables(algId), nullptr, nullptr);
        }
        EXPECT_EQ(out, untouched) << std::hex << algId;
        CContextDestroyContext(ctx(), c);
    }
}

}  // namespace
}  // namespace zt::gost::testing
