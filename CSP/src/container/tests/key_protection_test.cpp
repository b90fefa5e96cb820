// Password evaluation and the key-protection primitives of containers, each against an independent
// computation: the evaluation rebuilt here over the GOST engine's digests, the MACs and ciphers of the engine,
// the published MAC examples, and OpenSSL for the AES branch.
#include <asn1rt/scoped_context.h>
#include <sys/stat.h>
#include <winapi/errors.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gost/ccontext.h>
#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>

#include "carrier/open_container.h"
#include "carrier/password_eval.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_protection.h"
#include "gost.h"
#include "gost_engine.h"
#include "pkcs15.h"
#include "provider/kdf.h"
#include "provider/params.h"
#include "provider_fixture.h"
#include "reader_script.h"
#include "sign_peer.h"
#include "test_generators.h"
#include "trace_recorder.h"
#include "vectors.h"

namespace {

using zt::gost::testing::PeerCipher;
using zt::gost::testing::PeerDigest;
using zt::testing::Bytes;
using zt::testing::FromHex;
using zt::testing::ToHex;
using zt::testing::VectorsOf;

constexpr char kStreebog256[] = "1.2.643.7.1.1.2.2";
constexpr char kStreebog512[] = "1.2.643.7.1.1.2.3";
constexpr char kGost94Korvel[] = "1.2.643.2.2.30.1";
constexpr char kKorvelA[] = "1.2.643.2.2.31.1";  // the S-box of the engine's gost89 and gost-mac
constexpr char kMagma[] = "1.2.643.7.1.1.5.1";
constexpr char kKuznyechik[] = "1.2.643.7.1.1.5.2";

// The starting chaining key of the evaluation, a constant of the container format.
const Bytes kK0 = FromHex("6e2b913cd407a558f11a63be2984c70d52e9367ba015cc489f036ad721b45e8f");

// The engine's GOST R 34.11-94 differs from the standard on the empty message only.
Bytes Digest(const char *name, const Bytes &data) {
    if (data.empty() && std::string(name) == "md_gost94") {
        static const Bytes empty =
            VectorsOf("gost3411_94.vec", "GOST-R-34.11-94(id-GostR3411-94-KorvelParamSet)").at(0).Hex("Out");
        return empty;
    }
    PeerDigest d(name);
    d.Update(data.data(), data.size());
    return d.Value();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Xor(const Bytes &a, BYTE value, size_t length) {
    Bytes out(length, value);
    for (size_t i = 0; i < length; ++i) out[i] ^= i < a.size() ? a[i] : 0;
    return out;
}

// The evaluation rebuilt from its description over the engine's digests.
Bytes Evaluate(const std::optional<std::string> &text, const Bytes &salt, bool streebog) {
    const char *md = streebog ? "md_gost12_256" : "md_gost94";
    const size_t block = streebog ? 64 : 32;
    Bytes P;
    if (text)
        for (unsigned char c : *text) P.insert(P.end(), {c, 0, 0, 0});
    const unsigned rounds = text ? 2000 : 2;
    const Bytes h0 = Digest(md, Cat({salt, P}));
    Bytes k = kK0;
    for (unsigned i = 0; i < rounds; ++i) k = Digest(md, Cat({Xor(k, 0x36, block), h0, Xor(k, 0x5C, block), h0}));
    const Bytes r1 = Digest(md, Cat({Xor(k, 0x36, 32), salt, Xor(k, 0x5C, 32), P}));
    return Digest(md, r1);
}

std::vector<DWORD> Arcs(const std::string &dotted) { return zt::carrier::testing::OidArcs(dotted); }

Bytes ValueOf(const KeyMaterial *key) {
    // Public material may carry no mask.
    if (key->maskShare == nullptr) return Bytes(key->keyShare->data, key->keyShare->data + key->keyShare->length);
    Bytes out(key->keyShare->length);
    if (DemaskKeyMaterial(nullptr, nullptr, key, out.data()) != 1) out.clear();
    return out;
}

Bytes RandomBytes(std::mt19937 &rng, size_t n) {
    Bytes out(n);
    for (BYTE &b : out) b = static_cast<BYTE>(rng());
    return out;
}

class KeyProtection : public testing::Test {
protected:
    KeyProtection() {
        set_GOST_functions(ctx());
        EXPECT_TRUE(CreateParamsStorage(ctx()));
        container_.generator = generator_.get();
        container_.callbacks[KVC_CALLBACK_PBKDF2] = reinterpret_cast<KvCCarrierCallback>(&PBKDF2);
    }
    ~KeyProtection() override { DestroyParamsStorage(ctx()); }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    PRSGenerator *generator() { return generator_.get(); }
    CRYPT_PARAMS *Params(const char *dotted) {
        oids_.push_back(Arcs(dotted));
        const auto *oid = reinterpret_cast<const KV_OID *>(oids_.back().data());
        CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx(), oid);
        return entry != nullptr ? ConnectCryptParams(ctx(), entry) : nullptr;
    }
    KeyMaterial *Key(const Bytes &value, ALG_ID algId) {
        return CreateUserKeyMaterial(ctx(), generator(), value.data(), static_cast<DWORD>(value.size()),
                                     KEY_OPTION_MASK, algId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32,
                                     nullptr, 0);
    }
    Bytes Mac(const Bytes &key, ALG_ID algId, const char *set, const Bytes &data) {
        Bytes out(16, 0xEE);
        EXPECT_EQ(get_imito_4(ctx(), generator(), Key(key, algId), algId, Params(set), data.data(),
                              static_cast<DWORD>(data.size()), out.data(), nullptr),
                  0u);
        out.resize(algId == CALG_GR3412_2015_K ? 16 : algId == CALG_GR3412_2015_M ? 8 : 4);
        return out;
    }

    zt::provider::testing::CallWithArena call_;
    std::unique_ptr<zt::random::testing::TestGenerator> generator_ = zt::random::testing::MakeDeterministicGenerator(7);
    _CRYPT_CONTAINER_ container_{};
    std::vector<std::vector<DWORD>> oids_;
};

TEST_F(KeyProtection, PasswordEvaluationEqualsTheConstructionOverTheEnginesDigests) {
    ZT_NEED_GOST_ENGINE();
    const Bytes salt8 = FromHex("0102030405060708"), salt16 = FromHex("a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8");
    struct Case {
        std::optional<std::string> text;
        const Bytes *salt;  // null: no salt, with a length of 8
        const char *hash;
    } cases[] = {
        {"A", &salt8, kStreebog256},  {"\xC0", &salt8, kStreebog256},   {std::nullopt, &salt8, kStreebog256},
        {"", &salt8, kStreebog256},   {"pass", nullptr, kStreebog256},  {"pass", &salt16, kStreebog256},
        {"A", &salt8, kGost94Korvel}, {"\xC0", &salt16, kGost94Korvel}, {std::nullopt, nullptr, kGost94Korvel},
        {"", &salt8, kGost94Korvel},
    };
    for (const Case &c : cases) {
        const Bytes salt = c.salt != nullptr ? *c.salt : Bytes{};
        KeyMaterial *key = EvaluateTxtPassWord(
            ctx(), generator(), c.text ? c.text->c_str() : nullptr, c.salt != nullptr ? salt.data() : nullptr,
            c.salt != nullptr ? static_cast<DWORD>(salt.size()) : 8, Params(c.hash), CALG_G28147);
        ASSERT_NE(key, nullptr) << c.hash;
        EXPECT_EQ(key->maskType, KEY_MASK_ADD32);
        EXPECT_EQ(ToHex(ValueOf(key)), ToHex(Evaluate(c.text, salt, c.hash == kStreebog256)))
            << (c.text ? *c.text : "(null)") << " " << salt.size() << " " << c.hash;
        DestroyKeyMaterial(ctx(), key);
    }
}

TEST_F(KeyProtection, EvaluationTakesTheSameConstructionForBothStreebogOidsAndMasksByCipher) {
    const Bytes salt = FromHex("0011223344556677");
    auto value = [&](const char *hash, ALG_ID algId, DWORD *maskType) {
        KeyMaterial *key = EvaluateTxtPassWord(ctx(), generator(), "secret", salt.data(), 8, Params(hash), algId);
        EXPECT_NE(key, nullptr);
        if (key == nullptr) return Bytes{};
        *maskType = key->maskType;
        Bytes v = ValueOf(key);
        DestroyKeyMaterial(ctx(), key);
        return v;
    };
    DWORD mask256 = 99, mask512 = 99, maskMagma = 99, maskKuz = 99;
    const Bytes v256 = value(kStreebog256, CALG_G28147, &mask256);
    EXPECT_EQ(ToHex(value(kStreebog512, CALG_G28147, &mask512)), ToHex(v256));
    EXPECT_EQ(ToHex(value(kStreebog256, CALG_GR3412_2015_M, &maskMagma)), ToHex(v256));
    EXPECT_EQ(ToHex(value(kStreebog256, CALG_GR3412_2015_K, &maskKuz)), ToHex(v256));
    EXPECT_EQ(maskMagma, KEY_MASK_ADD32);
    EXPECT_EQ(maskKuz, KEY_MASK_ADD2);

    EXPECT_EQ(EvaluateTxtPassWord(ctx(), nullptr, "secret", salt.data(), 8, Params(kStreebog256), CALG_G28147),
              nullptr);
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_PROVIDER));
}

TEST_F(KeyProtection, Gost3413MacsGiveTheStandardsExamplesAndAgreeWithTheEngine) {
    for (const auto &[file, section, algId, set] :
         {std::tuple{"magma.vec", "Magma-MAC", CALG_GR3412_2015_M, kMagma},
          std::tuple{"kuznyechik.vec", "Kuznyechik-MAC", CALG_GR3412_2015_K, kKuznyechik}})
        for (const auto &v : VectorsOf(file, section))
            EXPECT_EQ(ToHex(Mac(v.Hex("Key"), algId, set, v.Hex("In"))), v.Text("Out")) << section;

    ZT_NEED_GOST_ENGINE();
    std::mt19937 rng(42);
    for (int round = 0; round < 8; ++round) {
        const Bytes key = RandomBytes(rng, 32), data = RandomBytes(rng, 1 + rng() % 300);
        for (const auto &[name, algId, set] : {std::tuple{"magma-mac", CALG_GR3412_2015_M, kMagma},
                                               std::tuple{"kuznyechik-mac", CALG_GR3412_2015_K, kKuznyechik},
                                               std::tuple{"gost-mac", CALG_G28147, kKorvelA}}) {
            PeerDigest peer(name, key);
            peer.Update(data.data(), data.size());
            EXPECT_EQ(ToHex(Mac(key, algId, set, data)), ToHex(peer.Value())) << name << " " << data.size();
        }
        // The header MAC of versions 1 and 2 is that MAC under the all-zero key.
        BYTE out[4];
        ASSERT_EQ(get_content_imito_1_2(ctx(), generator(), Params(kKorvelA), data.data(),
                                        static_cast<DWORD>(data.size()), out),
                  0u);
        PeerDigest zero("gost-mac", Bytes(32, 0));
        zero.Update(data.data(), data.size());
        EXPECT_EQ(ToHex(Bytes(out, out + 4)), ToHex(zero.Value()));
    }
    BYTE out[4];
    EXPECT_EQ(get_content_imito_1_2(ctx(), generator(), Params(kKorvelA), nullptr, 4, out), 87u);
    EXPECT_EQ(get_content_imito_1_2(ctx(), generator(), Params(kKorvelA), out, 0, out), 87u);
}

TEST_F(KeyProtection, MacOutContextIsHandedToTheCaller) {
    BYTE out[8];
    CContext *context = nullptr;
    const Bytes data(20, 0x11);
    ASSERT_EQ(get_imito_4(ctx(), generator(), Key(Bytes(32, 0x42), CALG_GR3412_2015_M), CALG_GR3412_2015_M,
                          Params(kMagma), data.data(), 20, out, &context),
              0u);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->algId, CALG_GR3412_2015_M);
    CContextDestroyContext(ctx(), context);
}

TEST_F(KeyProtection, Aes256CmacGivesTheNistExamplesAndRefusesOutLengthsOutsideTheBlock) {
    // NIST SP 800-38B Appendix D.3, AES-256 examples 9 to 12.
    const Bytes key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes message = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
    const std::pair<size_t, const char *> examples[] = {{0, "028962f61b7bf89efc6b551f4667d983"},
                                                        {16, "28a7023f452e8f82bd4bf28d8c37c35c"},
                                                        {40, "aaf3d8f1de5640c232f5b169b9c911e6"},
                                                        {64, "e1992190549f6ed5696a2c056c315410"}};
    for (const auto &[length, tag] : examples) {
        BYTE out[16];
        ASSERT_TRUE(
            calc_aes256_cmac(ctx(), generator(), key.data(), message.data(), static_cast<DWORD>(length), out, 16));
        EXPECT_EQ(ToHex(Bytes(out, out + 16)), tag) << length;
    }
    BYTE out[17] = {};
    EXPECT_FALSE(calc_aes256_cmac(ctx(), generator(), key.data(), message.data(), 16, out, 0));
    EXPECT_FALSE(calc_aes256_cmac(ctx(), generator(), key.data(), message.data(), 16, out, 17));
    ASSERT_TRUE(calc_aes256_cmac(ctx(), generator(), key.data(), message.data(), 16, out, 4));
    EXPECT_EQ(ToHex(Bytes(out, out + 5)), "28a7023f00");
}

TEST_F(KeyProtection, PasswordHashIsTheGost94DigestOfItsBytes) {
    ZT_NEED_GOST_ENGINE();
    BYTE out[32];
    for (const char *text : {"password", "", static_cast<const char *>(nullptr)}) {
        ASSERT_TRUE(hash_password(ctx(), text, Params(kGost94Korvel), out));
        const std::string s = text != nullptr ? text : "";
        EXPECT_EQ(ToHex(Bytes(out, out + 32)), ToHex(Digest("md_gost94", Bytes(s.begin(), s.end()))));
    }
}

TEST_F(KeyProtection, PasswordCheckValuesFollowTheCipherOfTheContainer) {
    ZT_NEED_GOST_ENGINE();
    const Bytes salt = FromHex("5a5b5c5d5e5f6061");
    const Bytes zeros(16, 0);
    struct Case {
        const char *cipher;
        const char *engineMac;
        size_t length;
    } cases[] = {{kKuznyechik, "kuznyechik-mac", 16}, {kMagma, "magma-mac", 8}, {kKorvelA, "gost-mac", 4}};
    for (const Case &c : cases) {
        CRYPT_PARAMS *cipher = Params(c.cipher);
        const ASN1OBJID *oid = get_password_imito_objid(CALG_GR3410EL, 2, cipher);
        ASSERT_EQ(get_password_imito_length(oid), c.length);
        BYTE out[16] = {};
        ASSERT_TRUE(get_passwd_universal_mac(ctx(), &container_, CALG_GR3410EL, oid, 4, salt.data(), 8, cipher,
                                             Params(kStreebog256), "pin-1234", out));
        PeerDigest peer(c.engineMac, Evaluate(std::string("pin-1234"), salt, true));
        peer.Update(zeros.data(), zeros.size());
        EXPECT_EQ(ToHex(Bytes(out, out + c.length)), ToHex(peer.Value())) << c.cipher;
        // Without an out buffer only the fit of the identifier is told.
        EXPECT_TRUE(get_passwd_universal_mac(ctx(), &container_, CALG_GR3410EL, oid, 4, salt.data(), 8, cipher,
                                             Params(kStreebog256), "pin-1234", nullptr));
        EXPECT_FALSE(get_passwd_universal_mac(ctx(), &container_, CALG_GR3410EL, &id_Gost28147_89_Korvel_A_ParamSet, 4,
                                              salt.data(), 8, cipher, Params(kStreebog256), "pin-1234", nullptr));
    }

    // Version 1: the password zero-padded to whole words (13 bytes as 16) under the null key. The engine's MAC
    // takes a lone block twice where this one takes it once, so the comparison needs two blocks.
    BYTE out[4];
    ASSERT_TRUE(get_passwd_universal_mac(ctx(), &container_, CALG_GR3410EL, &id_Gost28147_89_MAC, 1, nullptr, 0,
                                         Params(kKorvelA), nullptr, "abcdefghijklm", out));
    PeerDigest v1("gost-mac", Bytes(32, 0));
    const Bytes padded = FromHex("6162636465666768696a6b6c6d000000");
    v1.Update(padded.data(), padded.size());
    EXPECT_EQ(ToHex(Bytes(out, out + 4)), ToHex(v1.Value()));
    EXPECT_TRUE(get_passwd_universal_mac(ctx(), &container_, CALG_GR3410EL, &id_Gost28147_89_MAC, 1, nullptr, 0,
                                         Params(kKorvelA), nullptr, "", out));
    EXPECT_TRUE(get_passwd_universal_mac(ctx(), &container_, CALG_GR3410EL, &id_tc26_cipher_gost_3412_2015_K, 1,
                                         nullptr, 0, Params(kKorvelA), nullptr, "abcde", nullptr));
    EXPECT_FALSE(get_passwd_universal_mac(ctx(), &container_, CALG_GR3410EL, &id_tc26_cipher_gost_3412_2015_K, 1,
                                          nullptr, 0, Params(kKorvelA), nullptr, "abcde", out));

    EXPECT_EQ(get_password_imito_length(&id_Gost28147_89_Korvel_A_ParamSet), 0u);
    EXPECT_EQ(get_password_imito_objid(CALG_GR3410EL, 1, Params(kKuznyechik)), &id_Gost28147_89_MAC);
}

TEST_F(KeyProtection, ForeignKeyCheckValueIsAesCmacUnderAPbkdf2Key) {
    const Bytes salt = FromHex("0102030405060708");
    const ASN1OBJID *oid = get_password_imito_objid(CALG_RSA_KEYX, 4, nullptr);
    ASSERT_EQ(get_password_imito_length(oid), 4u);
    BYTE out[4] = {};
    ASSERT_TRUE(get_passwd_universal_mac(ctx(), &container_, CALG_RSA_KEYX, oid, 4, salt.data(), 8, nullptr, nullptr,
                                         "foreign", out));

    // The same with OpenSSL: PBKDF2-HMAC-SHA-256 over salt and the fixed tail, then CMAC of a zero block.
    Bytes extended = Cat({salt, FromHex("3ac5710e9b24d86f13a75ce24689b01d")});
    BYTE key[32];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("foreign", 7, extended.data(), static_cast<int>(extended.size()), 1991, EVP_sha256(),
                                32, key),
              1);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *mctx = EVP_MAC_CTX_new(mac);
    char cipherName[] = "AES-256-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                                 OSSL_PARAM_construct_end()};
    BYTE tag[16];
    size_t tagLength = 0;
    const BYTE zeros[16] = {};
    ASSERT_EQ(EVP_MAC_init(mctx, key, 32, params), 1);
    ASSERT_EQ(EVP_MAC_update(mctx, zeros, 16), 1);
    ASSERT_EQ(EVP_MAC_final(mctx, tag, &tagLength, sizeof tag), 1);
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    EXPECT_EQ(ToHex(Bytes(out, out + 4)), ToHex(Bytes(tag, tag + 4)));

    // Without a salt or the container's PBKDF2 nothing is computed.
    EXPECT_FALSE(get_passwd_universal_mac(ctx(), &container_, CALG_RSA_KEYX, oid, 4, salt.data(), 0, nullptr, nullptr,
                                          "foreign", out));
    container_.callbacks[KVC_CALLBACK_PBKDF2] = nullptr;
    EXPECT_FALSE(get_passwd_universal_mac(ctx(), &container_, CALG_RSA_KEYX, oid, 4, salt.data(), 8, nullptr, nullptr,
                                          "foreign", out));
}

// The engine's gost89 ciphers other than gost89-cnt take its parameter set, which the tests name.
void UseKorvelAInTheEngine() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", kKorvelA, 0), 1);
#pragma GCC diagnostic pop
}

TEST_F(KeyProtection, KeySharesAreEncipheredUnderThePasswordKeyInEachMode) {
    ZT_NEED_GOST_ENGINE();
    UseKorvelAInTheEngine();
    const Bytes salt = FromHex("1112131415161718"), iv = FromHex("0001020304050607");
    std::mt19937 rng(5);
    const Bytes share = RandomBytes(rng, 64);
    const Bytes kek = Evaluate(std::string("container"), salt, false);
    struct Case {
        const char *cipher;
        DWORD mode;
        bool withIv;
        Bytes expected;
    } cases[] = {
        {kKorvelA, 1, false, zt::gost::testing::PeerGost89Ecb(kek, share)},
        {kKorvelA, 0, true, {}},
        {kMagma, 1, false, {}},
        {kKuznyechik, 1, false, {}},
    };
    auto peer = [&](const char *name, const Bytes &peerIv) {
        Bytes out = share;
        PeerCipher cipher(name, kek, peerIv);
        cipher.Update(out.data(), out.size());
        return out;
    };
    cases[1].expected = peer("gost89-cnt", iv);
    cases[2].expected = peer("magma-ctr", Bytes(4, 0));
    cases[3].expected = peer("kuznyechik-ctr", Bytes(8, 0));
    for (const Case &c : cases) {
        Bytes first(share.begin(), share.begin() + 32), second(share.begin() + 32, share.end());
        const BYTE *ivData = c.withIv ? iv.data() : nullptr;
        ASSERT_EQ(
            encrypt_private_key(ctx(), generator(), Params(kGost94Korvel), Params(c.cipher), "container", nullptr,
                                c.mode, first.data(), 32, second.data(), 32, salt.data(), 8, ivData, c.withIv ? 8 : 0),
            0u)
            << c.cipher;
        // Both buffers run as one stream in the counter modes, and block by block in ECB.
        EXPECT_EQ(ToHex(Cat({first, second})), ToHex(c.expected)) << c.cipher << " mode " << c.mode;
        ASSERT_EQ(
            decrypt_private_key(ctx(), generator(), Params(kGost94Korvel), Params(c.cipher), "container", nullptr,
                                c.mode, first.data(), 32, second.data(), 32, salt.data(), 8, ivData, c.withIv ? 8 : 0),
            0u);
        EXPECT_EQ(ToHex(Cat({first, second})), ToHex(share));
    }

    // A foreign key has no cipher parameters to protect it with.
    zt::provider::testing::TraceRecorder trace(ctx()->provider);
    Bytes buffer = share;
    EXPECT_EQ(encrypt_private_key(ctx(), generator(), Params(kGost94Korvel), nullptr, "container", nullptr, 1,
                                  buffer.data(), 32, nullptr, 0, salt.data(), 8, nullptr, 0),
              static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_TRUE(trace.Contains("CSP cannot encrypt private key on foreign key!"));
    EXPECT_EQ(ToHex(buffer), ToHex(share));
    EXPECT_EQ(decrypt_private_key(ctx(), generator(), nullptr, Params(kKorvelA), "container", nullptr, 1, buffer.data(),
                                  32, nullptr, 0, salt.data(), 8, nullptr, 0),
              87u);
}

TEST(KeyProtectionCarrier, AProtectingContainersExchangeKeyIsUsedCutTo32Bytes) {
    ZT_NEED_GOST_ENGINE();
    UseKorvelAInTheEngine();
    zt::carrier::testing::InstallTestReaders({"protect"});
    zt::carrier::testing::OpenOnTestReader open("protect", "guard");
    _KV_CALL_CTX_ *ctx = open.ctx();
    set_GOST_functions(ctx);
    ASSERT_TRUE(CreateParamsStorage(ctx));
    auto generator = zt::random::testing::MakeDeterministicGenerator(3);
    std::vector<DWORD> arcs = Arcs(kKorvelA);
    CRYPT_PARAMS *cipher = ConnectCryptParams(ctx, FindeOIDPointer(ctx, reinterpret_cast<const KV_OID *>(arcs.data())));
    ASSERT_NE(cipher, nullptr);
    current_params *protecting = open.params();
    Bytes share = FromHex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
    const Bytes original = share;

    // Without an exchange key nothing is protected.
    EXPECT_EQ(encrypt_private_key(ctx, generator.get(), nullptr, cipher, nullptr, protecting, 1, share.data(), 32,
                                  nullptr, 0, nullptr, 0, nullptr, 0),
              static_cast<DWORD>(NTE_BAD_KEY_STATE));

    std::mt19937 rng(9);
    const Bytes exchangeValue = RandomBytes(rng, 64);
    carrier_key exchange{};
    exchange.private_key = CreateUserKeyMaterial(ctx, generator.get(), exchangeValue.data(), 64, KEY_OPTION_MASK,
                                                 KEY_MASK_ADD32, nullptr, 0);
    protecting->key_by_spec[AT_KEYEXCHANGE] = &exchange;
    protecting->key_protection[0] = cipher;
    ASSERT_EQ(encrypt_private_key(ctx, generator.get(), nullptr, nullptr, nullptr, protecting, 1, share.data(), 32,
                                  nullptr, 0, nullptr, 0, nullptr, 0),
              0u);
    const Bytes kek(exchangeValue.begin(), exchangeValue.begin() + 32);
    EXPECT_EQ(ToHex(share), ToHex(zt::gost::testing::PeerGost89Ecb(kek, original)));
    ASSERT_EQ(decrypt_private_key(ctx, generator.get(), nullptr, nullptr, nullptr, protecting, 1, share.data(), 32,
                                  nullptr, 0, nullptr, 0, nullptr, 0),
              0u);
    EXPECT_EQ(ToHex(share), ToHex(original));
    protecting->key_by_spec[AT_KEYEXCHANGE] = nullptr;
    protecting->key_protection[0] = nullptr;
    DestroyKeyMaterial(ctx, exchange.private_key);
    DestroyParamsStorage(ctx);
}

}  // namespace

namespace {

Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// The sets of the vectors by name; null for the 512-bit test set, whose OID the store gives a test curve of its
// own.
const char *CurveOid(const std::string &name) {
    if (name == "id-GostR3410-2001-TestParamSet") return "1.2.643.2.2.35.0";
    if (name == "id-GostR3410-2001-Korvel-A-ParamSet") return "1.2.643.2.2.35.1";
    if (name == "id-GostR3410-2001-Korvel-C-ParamSet") return "1.2.643.2.2.35.3";
    if (name == "id-tc26-gost-3410-2012-256-paramSetA") return "1.2.643.7.1.2.1.1.1";
    if (name == "id-tc26-gost-3410-2012-512-paramSetA") return "1.2.643.7.1.2.1.2.1";
    if (name == "id-tc26-gost-3410-2012-512-paramSetB") return "1.2.643.7.1.2.1.2.2";
    return nullptr;
}

int gSignSteps = 0;
int FailingSignStep(_KV_CALL_CTX_ *, const CRYPT_PARAMS *, uint64_t *, uint64_t *, const uint64_t *, const uint64_t *,
                    const KeyMaterial *, const DataBlob *, DWORD) {
    ++gSignSteps;
    return 0;
}

class HeaderSignature : public KeyProtection {
protected:
    KeyMaterial *PrivateKey(const Bytes &bigEndian) {
        const Bytes d = Reversed(bigEndian);
        return CreateUserKeyMaterial(ctx(), generator(), d.data(), static_cast<DWORD>(d.size()), KEY_OPTION_MASK,
                                     KEY_MASK_ADD32, nullptr, 0);
    }
    Bytes Sign(CRYPT_PARAMS *curve, const Bytes &hash, KeyMaterial *key, BOOL gost, DWORD *rc = nullptr) {
        Bytes signature(128);
        DWORD length = 0;
        const DWORD result =
            create_signature_internal(ctx(), curve, generator(), hash.data(), static_cast<DWORD>(hash.size()), key,
                                      signature.data(), &length, gost);
        if (rc != nullptr) *rc = result;
        EXPECT_EQ(result, rc != nullptr ? *rc : 0u);
        signature.resize(length);
        return signature;
    }
};

TEST_F(HeaderSignature, PublishedSignaturesAreCheckedAndDamagedOnesRefused) {
    for (const auto &v : VectorsOf("gost3410.vec", "GOST-R-34.10-Verify")) {
        const char *oid = CurveOid(v.Text("Curve"));
        if (oid == nullptr) continue;
        CRYPT_PARAMS *curve = Params(oid);
        ASSERT_NE(curve, nullptr) << oid;
        const Bytes x = Reversed(v.Hex("Qx")), y = Reversed(v.Hex("Qy")), hash = v.Hex("Digest");
        const Bytes signature = Cat({Reversed(v.Hex("R")), Reversed(v.Hex("S"))});
        const DWORD expected = v.Text("Valid") == "1" ? 0 : static_cast<DWORD>(NTE_BAD_KEY);
        EXPECT_EQ(
            check_signature_internal(ctx(), curve, hash.data(), static_cast<DWORD>(hash.size()), x.data(), y.data(),
                                     signature.data(), static_cast<DWORD>(signature.size()), nullptr, TRUE),
            expected)
            << v.Text("Curve") << " " << v.Text("Signature");
        // One byte short, or a point off the curve, is refused whatever the signature.
        EXPECT_EQ(check_signature_internal(ctx(), curve, hash.data(), 32, x.data(), y.data(), signature.data(),
                                           static_cast<DWORD>(signature.size()) - 1, nullptr, TRUE),
                  static_cast<DWORD>(NTE_BAD_KEY));
        Bytes offCurve = y;
        offCurve[0] ^= 1;
        EXPECT_EQ(check_signature_internal(ctx(), curve, hash.data(), 32, x.data(), offCurve.data(), signature.data(),
                                           static_cast<DWORD>(signature.size()), nullptr, TRUE),
                  static_cast<DWORD>(NTE_BAD_KEY));
    }
}

TEST_F(HeaderSignature, SignaturesVerifyWithTheEngineAndWithOpenSsl) {
    ZT_NEED_GOST_ENGINE();
    struct Set {
        const char *algorithm;  // "ecdsa": OpenSSL's own EC key on P-256
        const char *engineOid;
        const char *oid;
    } sets[] = {{"gost2001", "1.2.643.2.2.35.1", "1.2.643.2.2.35.1"},
                {"gost2012_256", "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.1.1"},
                {"gost2012_512", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.1"},
                {"ecdsa", "prime256v1", "1.2.840.10045.3.1.7"}};
    std::mt19937 rng(77);
    for (const Set &set : sets) {
        const bool gost = std::string(set.algorithm) != "ecdsa";
        const auto peer = gost ? zt::math::testing::PeerSigner::Gost(set.algorithm, set.engineOid)
                               : zt::math::testing::PeerSigner::Ecdsa(set.engineOid);
        CRYPT_PARAMS *curve = Params(set.oid);
        ASSERT_NE(curve, nullptr) << set.oid;
        const size_t L = peer.FieldBytes();
        const Bytes hash = RandomBytes(rng, L);
        KeyMaterial *key = PrivateKey(peer.PrivateKey());
        const Bytes ours = Sign(curve, hash, key, gost ? TRUE : FALSE);
        ASSERT_EQ(ours.size(), 2 * L) << set.oid;
        const Bytes r(ours.begin(), ours.begin() + L), s(ours.begin() + L, ours.end());
        EXPECT_TRUE(peer.Verify(hash, gost ? Reversed(ours) : Cat({Reversed(r), Reversed(s)}))) << set.oid;
        const Bytes x = Reversed(peer.PublicX()), y = Reversed(peer.PublicY());
        EXPECT_EQ(check_signature_internal(ctx(), curve, hash.data(), static_cast<DWORD>(L), x.data(), y.data(),
                                           ours.data(), static_cast<DWORD>(ours.size()), nullptr, gost ? TRUE : FALSE),
                  0u)
            << set.oid;

        // Its public key is the engine's.
        KeyMaterial *publicKey =
            get_public_material_from_private(ctx(), generator(), gost ? CALG_GR3410EL : CALG_ECDSA, key, curve);
        ASSERT_NE(publicKey, nullptr) << set.oid;
        DestroyKeyMaterial(ctx(), publicKey);
        DestroyKeyMaterial(ctx(), key);
    }
}

TEST_F(HeaderSignature, NoncesStayFreshAndAttemptsAreBounded) {
    const auto v = VectorsOf("gost3410.vec", "GOST-R-34.10-Sign").at(0);
    CRYPT_PARAMS *curve = Params(CurveOid(v.Text("Curve")));
    const Bytes hash(32, 0x5A);
    // Two generators on one seed still give two signatures: the nonce does not follow the generator alone.
    Bytes first, second;
    for (Bytes *out : {&first, &second}) {
        generator_ = zt::random::testing::MakeDeterministicGenerator(99);
        KeyMaterial *key = PrivateKey(v.Hex("D"));
        *out = Sign(curve, hash, key, TRUE);
        DestroyKeyMaterial(ctx(), key);
    }
    EXPECT_NE(ToHex(first), ToHex(second));

    gSignSteps = 0;
    zt::carrier::SetSignStepForTests(&FailingSignStep);
    KeyMaterial *key = PrivateKey(v.Hex("D"));
    DWORD rc = NTE_FAIL;
    Sign(curve, hash, key, TRUE, &rc);
    zt::carrier::SetSignStepForTests(nullptr);
    DestroyKeyMaterial(ctx(), key);
    EXPECT_EQ(gSignSteps, 7);
}

TEST_F(HeaderSignature, PublicKeysOfPublishedPrivateKeys) {
    for (const auto &v : VectorsOf("gost3410.vec", "GOST-R-34.10-Sign")) {
        if (CurveOid(v.Text("Curve")) == nullptr) continue;
        CRYPT_PARAMS *curve = Params(CurveOid(v.Text("Curve")));
        ASSERT_NE(curve, nullptr);
        KeyMaterial *key = PrivateKey(v.Hex("D"));
        KeyMaterial *publicKey = get_public_material_from_private(ctx(), generator(), CALG_GR3410EL, key, curve);
        ASSERT_NE(publicKey, nullptr) << v.Text("Curve");
        // The point as the curve's arithmetic keeps it, brought back to affine Weierstrass coordinates.
        const DWORD L = curve->curve->len;
        EllipticPoint *point = CreateEllipticPointFromKeyMaterial(ctx(), publicKey, curve->curve);
        ASSERT_NE(point, nullptr);
        ASSERT_EQ(NormalizeElPointToWeierstrass(ctx(), curve->curve, point), 1);
        EXPECT_EQ(ToHex(Reversed(Bytes(reinterpret_cast<BYTE *>(point->x), reinterpret_cast<BYTE *>(point->x) + L))),
                  v.Text("Qx"));
        EXPECT_EQ(ToHex(Reversed(Bytes(reinterpret_cast<BYTE *>(point->y), reinterpret_cast<BYTE *>(point->y) + L))),
                  v.Text("Qy"));
        DestroyEllipticPoint(ctx(), point);
        DestroyKeyMaterial(ctx(), publicKey);
        DestroyKeyMaterial(ctx(), key);
    }
}

}  // namespace

namespace {

std::string HexText(const BIGNUM *n) {
    char *hex = BN_bn2hex(n);
    // Two's complement, as the decoder writes a positive number.
    const bool pad = std::strlen(hex) % 2 != 0 || hex[0] >= '8';
    std::string text = std::string("0x") + (pad ? (std::strlen(hex) % 2 != 0 ? "0" : "00") : "") + hex;
    OPENSSL_free(hex);
    return text;
}

TEST_F(HeaderSignature, RsaPublicKeyAndFingerprintComeFromTheModulus) {
    EVP_PKEY *pkey = EVP_RSA_gen(1024);
    ASSERT_NE(pkey, nullptr);
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d), 1);
    const std::string modulus = HexText(n), exponent = HexText(e), privateExponent = HexText(d);
    ASN1T_PKCS15RSAPrivateKeyObject object{};
    object.m.modulusPresent = object.m.publicExponentPresent = object.m.privateExponentPresent = 1;
    object.modulus = modulus.c_str();
    object.publicExponent = exponent.c_str();
    object.privateExponent = privateExponent.c_str();
    ASN1ScopedContext codec;
    ASSERT_TRUE(codec.ready());
    ASSERT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
    const int encoded = asn1E_PKCS15RSAPrivateKeyObject(codec.get(), &object, ASN1EXPL);
    ASSERT_GT(encoded, 0);
    KeyMaterial *privateKey =
        CreateUserKeyMaterial(ctx(), generator(), xe_getp(codec.get()), static_cast<DWORD>(encoded), KEY_OPTION_MASK,
                              KEY_MASK_ADD2, nullptr, 0);
    ASSERT_NE(privateKey, nullptr);

    KeyMaterial *publicKey = get_public_material_from_private(ctx(), generator(), CALG_RSA_KEYX, privateKey, nullptr);
    ASSERT_NE(publicKey, nullptr);
    const Bytes ours = ValueOf(publicKey);
    unsigned char *der = nullptr;
    const int length = i2d_PublicKey(pkey, &der);
    ASSERT_GT(length, 0);
    EXPECT_EQ(ToHex(ours), ToHex(Bytes(der, der + length)));
    OPENSSL_free(der);

    Bytes big(128);
    ASSERT_EQ(BN_bn2binpad(n, big.data(), 128), 128);
    BYTE fp[8];
    ASSERT_EQ(get_fp_from_rsa_pubkey(ctx(), ours.data(), static_cast<DWORD>(ours.size()), fp, 8), 0u);
    EXPECT_EQ(ToHex(Bytes(fp, fp + 8)), ToHex(Reversed(Bytes(big.end() - 8, big.end()))));
    BYTE whole[300];
    EXPECT_EQ(get_fp_from_rsa_pubkey(ctx(), ours.data(), static_cast<DWORD>(ours.size()), whole,
                                     static_cast<DWORD>(ours.size()) + 1),
              static_cast<DWORD>(NTE_INVALID_PARAMETER));
    EXPECT_EQ(get_fp_from_rsa_pubkey(ctx(), ours.data(), static_cast<DWORD>(ours.size()), whole, 129),
              static_cast<DWORD>(NTE_FAIL));
    DestroyKeyMaterial(ctx(), publicKey);
    DestroyKeyMaterial(ctx(), privateKey);
    BN_free(n);
    BN_free(e);
    BN_free(d);
    EVP_PKEY_free(pkey);
}

}  // namespace

namespace {

TEST(DefaultFolder, TheReadersDefaultElseTheFirstFolderWithAContainer) {
    zt::carrier::testing::InstallTestReaders({"folders"});
    zt::carrier::testing::OpenOnTestReader open("folders", "any");
    _KV_CALL_CTX_ *ctx = open.ctx();
    current_params *params = open.params();
    params->universal_flags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME;
    auto found = [&](DWORD *rc) {
        char *name = nullptr, *folder = nullptr;
        *rc = get_default_folder_on_carrier(ctx, open.container(), params, &name, &folder);
        std::string result = name != nullptr ? name : "(none)";
        EXPECT_EQ(folder, nullptr);
        if (name != nullptr) rFreeMemory(ctx, name, KV_POOL_DATA);
        return result;
    };
    DWORD rc = 0;
    EXPECT_EQ(found(&rc), "(none)");
    EXPECT_EQ(rc, static_cast<DWORD>(NTE_BAD_KEYSET));

    ASSERT_EQ(mkdir((open.reader().folder + "/first").c_str(), 0700), 0);
    EXPECT_EQ(found(&rc), "first");
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(mkdir((open.reader().folder + "/chosen").c_str(), 0700), 0);
    open.reader().defaultFolder = "chosen";
    EXPECT_EQ(found(&rc), "chosen");
    // A default that no longer opens sends the search through the folders.
    open.reader().defaultFolder = "gone";
    const std::string walked = found(&rc);
    EXPECT_TRUE(walked == "first" || walked == "chosen") << walked;
}

}  // namespace
