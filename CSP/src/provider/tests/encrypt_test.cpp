// Encryption and decryption through the provider's forwarders: the GOST R 34.13-2015 examples of Magma and
// Kuznyechik in every mode, whole and in pieces; CTR-ACPKM; GOST 28147-89 by parameter set and against the GOST
// engine with key meshing; the foreign ciphers against OpenSSL and the published AES examples; GCM and MGM tags;
// the single MGM packet; and the edge cases of the block path.
// OpenSSL first: its names collide with the CryptoAPI header's. The engine's parameter command is OpenSSL 1.1's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gost/foreign.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/block_encrypt.h"
#include "provider/entries.h"
#include "provider/provider.h"
#include "key_values.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::ToHex;
using zt::gost::testing::Vector;
using zt::gost::testing::VectorsOf;

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Random;
using zt::provider::testing::Table;

namespace {

// Cuts of a message: whole (no cut), or pieces of random length that keep every non-final piece a multiple of
// step (the block length for the padded modes, 1 for the stream modes).
std::vector<size_t> Cuts(size_t total, size_t step, bool whole, std::mt19937 &rng) {
    std::vector<size_t> pieces;
    if (whole || total == 0) return {total};
    size_t at = 0;
    while (at < total) {
        size_t piece = (rng() % 3 + 1) * step + (step == 1 ? rng() % 40 : 0);
        piece = std::min(piece, total - at);
        pieces.push_back(piece);
        at += piece;
    }
    return pieces;
}

class Encryption : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_));
    }
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }

    // A key of the value given: the value of a hash object (padded to the hash's length) derived into a key.
    HCRYPTKEY_CSP Key(ALG_ID keyAlgId, Bytes value, ALG_ID hashAlgId = CALG_GR3411_2012_256, DWORD flags = 0) {
        value.resize(32, 0);
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, hashAlgId, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0)) << std::hex << GetLastError();
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(prov_, keyAlgId, hash, flags, &key))
            << std::hex << keyAlgId << " " << GetLastError();
        Table()->CPDestroyHash(prov_, hash);
        keys_.push_back(key);
        return key;
    }
    void SetWord(HCRYPTKEY_CSP key, DWORD param, DWORD value) {
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&value), 0))
            << std::hex << GetLastError() << " param " << std::dec << param;
    }
    BOOL SetBlob(HCRYPTKEY_CSP key, DWORD param, const Bytes &bytes) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
        return Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&blob), 0);
    }
    Bytes Read(HCRYPTKEY_CSP key, DWORD param) {
        DWORD length = 0;
        if (!Table()->CPGetKeyParam(prov_, key, param, nullptr, &length, 0)) return {};
        Bytes out(length);
        if (!Table()->CPGetKeyParam(prov_, key, param, out.data(), &length, 0)) return {};
        out.resize(length);
        return out;
    }
    // Encrypts (or decrypts) the data in the pieces given, the last final; the output, or the error as text.
    Bytes Run(HCRYPTKEY_CSP key, const Bytes &in, const std::vector<size_t> &pieces, bool encrypt,
              HCRYPTHASH_CSP hash = 0) {
        Bytes out;
        size_t at = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const bool final = i + 1 == pieces.size();
            Bytes piece(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + pieces[i]));
            at += pieces[i];
            DWORD length = static_cast<DWORD>(piece.size());
            piece.resize(piece.size() + 32);
            const BOOL ok = encrypt ? Table()->CPEncrypt(prov_, key, hash, final, 0, piece.data(), &length,
                                                         static_cast<DWORD>(piece.size()))
                                    : Table()->CPDecrypt(prov_, key, hash, final, 0, piece.data(), &length);
            error_ = ok ? 0 : GetLastError();
            if (!ok) return {};
            out.insert(out.end(), piece.begin(), piece.begin() + length);
        }
        return out;
    }
    DWORD Failure(HCRYPTKEY_CSP key, bool encrypt, BOOL final, Bytes data, DWORD length, DWORD buffer = 64,
                  HCRYPTHASH_CSP hash = 0) {
        data.resize(std::max<size_t>(data.size(), buffer));
        SetLastError(0);
        const BOOL ok = encrypt ? Table()->CPEncrypt(prov_, key, hash, final, 0, data.data(), &length, buffer)
                                : Table()->CPDecrypt(prov_, key, hash, final, 0, data.data(), &length);
        EXPECT_FALSE(ok);
        return GetLastError();
    }

    HCRYPTPROV_CSP prov_ = 0;
    std::vector<HCRYPTKEY_CSP> keys_;
    DWORD error_ = 0;
    std::mt19937 rng_{20261215};
};

// ---- GOST R 34.13-2015 ---------------------------------------------------------------------------------------

struct ModeCase {
    const char *section;
    DWORD mode;
    size_t step;  // the piece granularity of non-final pieces
};

TEST_F(Encryption, Gr3413ExamplesInEveryModeWholeAndInPieces) {
    const ModeCase cases[] = {
        {"Magma-ECB", 2, 8},      {"Magma-CBC", 1, 8},       {"Magma-CFB", 4, 1},       {"Magma-OFB", 3, 1},
        {"Magma-CTR", 32, 1},     {"Kuznyechik-ECB", 2, 16}, {"Kuznyechik-CBC", 1, 16}, {"Kuznyechik-CFB", 4, 1},
        {"Kuznyechik-OFB", 3, 1}, {"Kuznyechik-CTR", 32, 1},
    };
    for (const ModeCase &c : cases) {
        const std::string file = std::string(c.section).rfind("Magma", 0) == 0 ? "magma.vec" : "kuznyechik.vec";
        const ALG_ID algId = file == "magma.vec" ? CALG_GR3412_2015_M : CALG_GR3412_2015_K;
        for (const Vector &v : VectorsOf(file, c.section)) {
            for (int way = 0; way < 3; ++way) {
                SCOPED_TRACE(::testing::Message() << c.section << " way " << way);
                const bool whole = way == 0;
                for (bool encrypt : {true, false}) {
                    const HCRYPTKEY_CSP key = Key(algId, v.Hex("Key"));
                    SetWord(key, KP_MODE, c.mode);
                    SetWord(key, KP_PADDING, KVC_PAD_ZERO);
                    // The examples' IVs: through KP_IV when they are one block, else through KP_IV_EX.
                    if (v.Has("IV")) {
                        const Bytes iv = v.Hex("IV");
                        if (way == 2 && iv.size() == CContextBlockLength(algId))
                            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
                        else
                            EXPECT_TRUE(SetBlob(key, KP_IV_EX, iv)) << std::hex << GetLastError();
                    }
                    const Bytes in = v.Hex(encrypt ? "In" : "Out");
                    const Bytes out = Run(key, in, Cuts(in.size(), c.step, whole, rng_), encrypt);
                    EXPECT_EQ(ToHex(out), v.Text(encrypt ? "Out" : "In")) << std::hex << error_;
                }
            }
        }
    }
}

TEST_F(Encryption, CtrAcpkmWithKeyMeshing) {
    for (const auto &[section, algId] :
         {std::pair{"CTR-ACPKM-Kuznyechik", CALG_GR3412_2015_K}, std::pair{"CTR-ACPKM-Magma", CALG_GR3412_2015_M}}) {
        for (const Vector &v : VectorsOf("acpkm.vec", section)) {
            const Bytes in = v.Has("Fill") ? Bytes(std::stoul(v.Text("Len")), 0) : v.Hex("In");
            for (bool whole : {true, false}) {
                SCOPED_TRACE(::testing::Message() << section << " " << in.size() << (whole ? " whole" : " pieces"));
                const HCRYPTKEY_CSP key = Key(algId, v.Hex("Key"));
                SetWord(key, KP_MODE, 32);
                SetWord(key, KP_KEY_MESHING, 1);
                SetWord(key, KP_ACPKM_SECTION, std::stoul(v.Text("SectionBytes")) / CContextBlockLength(algId));
                EXPECT_TRUE(SetBlob(key, KP_IV_EX, v.Hex("IV")));
                EXPECT_EQ(ToHex(Run(key, in, Cuts(in.size(), 1, whole, rng_), true)), v.Text("Out")) << error_;
            }
        }
    }
}

// ---- GOST 28147-89 -------------------------------------------------------------------------------------------

// The OID of an S-box of the vector files when a cipher parameter set holds it, else empty.
std::string CipherSetOid(const std::string &sbox) {
    for (const Vector &v : zt::gost::testing::ReadVectors("gost28147_sboxes.vec"))
        if (v.section == sbox && v.Has("OID") && v.Text("OID").rfind("1.2.643.2.2.31.", 0) == 0 &&
            v.Text("OID") != "1.2.643.2.2.31.0")
            return v.Text("OID");
    if (sbox == "id-tc26-gost-28147-param-Z") return "1.2.643.7.1.2.5.1.1";
    return {};
}

TEST_F(Encryption, Gost28147VectorsForEachCipherParameterSet) {
    int checked = 0;
    for (const auto &[section, mode] :
         {std::pair{"GOST-28147-89-ECB", 2u}, std::pair{"GOST-28147-89-CFB", 4u}, std::pair{"GOST-28147-89-CNT", 3u}}) {
        for (const Vector &v : VectorsOf("gost28147.vec", section)) {
            const std::string oid = CipherSetOid(v.Text("Sbox"));
            if (oid.empty()) continue;
            SCOPED_TRACE(::testing::Message() << section << " " << v.Text("Sbox"));
            // The provider's cipher set, which new keys take.
            EXPECT_TRUE(Table()->CPSetProvParam(prov_, PP_CIPHER_OID, reinterpret_cast<const BYTE *>(oid.c_str()), 0))
                << std::hex << GetLastError();
            for (bool encrypt : {true, false}) {
                const HCRYPTKEY_CSP key = Key(CALG_G28147, v.Hex("Key"));
                EXPECT_EQ(Read(key, KP_CIPHEROID), Bytes(oid.c_str(), oid.c_str() + oid.size() + 1));
                SetWord(key, KP_MODE, mode);
                SetWord(key, KP_PADDING, KVC_PAD_ZERO);
                SetWord(key, KP_KEY_MESHING, v.Has("Meshing") ? 1 : 0);
                if (v.Has("IV")) {
                    EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, v.Hex("IV").data(), 0));
                }
                const Bytes in = v.Hex(encrypt ? "In" : "Out");
                const Bytes out = Run(key, in, Cuts(in.size(), mode == 2 ? 8 : 1, !encrypt, rng_), encrypt);
                EXPECT_EQ(ToHex(out), v.Text(encrypt ? "Out" : "In")) << std::hex << error_;
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 6);
}

TEST_F(Encryption, Gost28147WithKeyMeshingAgreesWithTheEngine) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << zt::gost::testing::GostEngineLoadError();
        GTEST_SKIP() << "GOST engine not available";
    }
    // gost89-cnt always runs on the Korvel-A set; gost89 takes the engine's setting, made the same here.
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", "1.2.643.2.2.31.1", 0), 1);
    for (int round = 0; round < 4; ++round) {
        const Bytes value = Random(32, rng_), iv = Random(8, rng_), plain = Random(3000 + rng_() % 6000, rng_);
        for (const auto &[name, mode] : {std::pair{"gost89", 4u}, std::pair{"gost89-cnt", 3u}}) {
            Bytes theirs = plain;
            zt::gost::testing::PeerCipher peer(name, value, iv);
            peer.Update(theirs.data(), theirs.size());
            const HCRYPTKEY_CSP key = Key(CALG_G28147, value);
            const char *oid = "1.2.643.2.2.31.1";
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_CIPHEROID, reinterpret_cast<const BYTE *>(oid), 0));
            SetWord(key, KP_MODE, mode);
            SetWord(key, KP_KEY_MESHING, 1);
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
            EXPECT_EQ(ToHex(Run(key, plain, Cuts(plain.size(), 1, false, rng_), true)), ToHex(theirs))
                << name << " " << plain.size();
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
            EXPECT_EQ(Run(key, theirs, Cuts(plain.size(), 1, false, rng_), false), plain) << name;
        }
    }
}

// ---- Foreign ciphers -----------------------------------------------------------------------------------------

// NIST SP 800-38A, F.1-F.5, AES-128.
TEST_F(Encryption, AesGivesTheSp80038aExamples) {
    const Bytes aesKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
        "9b17ad2b417be66c3710");
    struct Case {
        DWORD mode;
        const char *iv;
        const char *out;
    };
    const Case cases[] = {
        {2, nullptr,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8a"
         "d3f8223207104725dd4"},
        {1, "000102030405060708090a0b0c0d0e0f",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fa"
         "c09120eca307586e1a7"},
        {4, "000102030405060708090a0b0c0d0e0f",
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1"
         "c0eeac4c66f9ff7f2e6"},
        {3, "000102030405060708090a0b0c0d0e0f",
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed8259740051e9c5fecf64344f7a82260edcc304c6528f659c"
         "77866a510d9c1d6ae5e"},
        {32, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe0"
         "3d1792170a0f3009cee"},
    };
    for (const Case &c : cases) {
        for (bool whole : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "mode " << c.mode << (whole ? " whole" : " in pieces"));
            const HCRYPTKEY_CSP key = Key(CALG_AES_128, aesKey, CALG_SHA_256);
            SetWord(key, KP_MODE, c.mode);
            SetWord(key, KP_PADDING, KVC_PAD_ZERO);
            if (c.iv != nullptr) {
                EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, FromHex(c.iv).data(), 0));
            }
            const size_t step = c.mode <= 2 ? 16 : 1;
            EXPECT_EQ(ToHex(Run(key, plain, Cuts(plain.size(), step, whole, rng_), true)), c.out) << error_;
            EXPECT_EQ(ToHex(Run(key, FromHex(c.out), Cuts(plain.size(), step, whole, rng_), false)), ToHex(plain))
                << error_;
        }
    }
}

// OpenSSL's output for the same key bytes, IV and data, with its PKCS#5 padding for the block modes.
Bytes OpenSslCipher(const EVP_CIPHER *type, const Bytes &key, const Bytes &iv, const Bytes &in, int rc2Bits) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int length = 0, total = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, type, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size())), 1);
    if (rc2Bits != 0) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr), 1);
    }
    EXPECT_EQ(EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &length, in.data(), static_cast<int>(in.size())), 1);
    total = length;
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + total, &length), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(total + length));
    return out;
}

TEST_F(Encryption, ForeignCiphersAgreeWithOpenSsl) {
    LoadForeignProviders();
    struct Case {
        ALG_ID algId;
        DWORD bits;  // the key length asked for; 0 the default
        DWORD mode;
        size_t keyBytes;  // the key OpenSSL gets (a 40-bit RC key carries 11 zero salt bytes)
        const char *cipher;
    };
    const Case cases[] = {
        {CALG_DES, 0, 1, 8, "DES-CBC"},
        {CALG_3DES, 0, 1, 24, "DES-EDE3-CBC"},
        {CALG_3DES_112, 0, 2, 16, "DES-EDE-ECB"},
        {CALG_RC2, 0, 1, 16, "RC2-CBC"},
        {CALG_RC2, 40, 1, 16, "RC2-CBC"},
        {CALG_RC2, 64, 1, 8, "RC2-CBC"},
        {CALG_RC4, 0, 0, 16, "RC4"},
        {CALG_RC4, 40, 0, 16, "RC4"},
        {CALG_AES_256, 0, 4, 32, "AES-256-CFB"},
        {CALG_AES_192, 0, 1, 24, "AES-192-CBC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cipher << " bits " << c.bits);
        EVP_CIPHER *type = EVP_CIPHER_fetch(nullptr, c.cipher, nullptr);
        ASSERT_NE(type, nullptr);
        const Bytes value = Random(32, rng_);
        const HCRYPTKEY_CSP key = Key(c.algId, value, CALG_SHA_256, c.bits << 16);
        Bytes peerKey(value.begin(), value.begin() + static_cast<long>(c.keyBytes));
        // DES keys carry odd parity; the provider's bytes are the ones OpenSSL must get.
        if (c.algId == CALG_DES || c.algId == CALG_3DES || c.algId == CALG_3DES_112)
            for (BYTE &b : peerKey) b = static_cast<BYTE>((b & 0xFE) | (__builtin_popcount(b & 0xFE) % 2 == 0));
        if (c.bits == 40) std::fill(peerKey.begin() + 5, peerKey.end(), 0);
        if (c.mode != 0) SetWord(key, KP_MODE, c.mode);
        Bytes iv;
        const int ivLength = EVP_CIPHER_get_iv_length(type);
        if (ivLength > 0) {
            iv = Random(static_cast<size_t>(ivLength), rng_);
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
        }
        int rc2Bits = 0;
        if (c.algId == CALG_RC2) {
            DWORD bits = 0, length = sizeof bits;
            EXPECT_TRUE(
                Table()->CPGetKeyParam(prov_, key, KP_EFFECTIVE_KEYLEN, reinterpret_cast<BYTE *>(&bits), &length, 0));
            rc2Bits = static_cast<int>(bits);
        }
        const Bytes plain = Random(100 + rng_() % 300, rng_);
        const Bytes theirs = OpenSslCipher(type, peerKey, iv, plain, rc2Bits);
        const size_t step = (c.mode == 1 || c.mode == 2) ? static_cast<size_t>(EVP_CIPHER_get_block_size(type)) : 1;
        EXPECT_EQ(ToHex(Run(key, plain, Cuts(plain.size(), step, false, rng_), true)), ToHex(theirs)) << error_;
        EXPECT_EQ(ToHex(Run(key, theirs, Cuts(theirs.size(), step, false, rng_), false)), ToHex(plain)) << error_;
        EVP_CIPHER_free(type);
    }
}

TEST_F(Encryption, GcmTagThroughTheKeyParameter) {
    const Bytes value = Random(32, rng_), iv = Random(12, rng_), plain = Random(77, rng_);
    const HCRYPTKEY_CSP key = Key(CALG_AES_256, value, CALG_SHA_256);
    SetWord(key, KP_MODE, 34);
    EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
    const Bytes cipher = Run(key, plain, Cuts(plain.size(), 1, false, rng_), true);
    const Bytes tag = Read(key, KP_AUTH_TAG);
    // OpenSSL's GCM on the same key, IV and data.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes theirs(plain.size()), theirTag(16);
    int length = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, value.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, theirs.data(), &length, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, theirs.data(), &length), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, theirTag.data()), 1);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(ToHex(cipher), ToHex(theirs));
    EXPECT_EQ(ToHex(tag), ToHex(theirTag));
    // Decryption: the tag set afterwards is checked.
    EXPECT_EQ(Run(key, cipher, {cipher.size()}, false), plain);
    EXPECT_TRUE(SetBlob(key, KP_AUTH_TAG, tag)) << std::hex << GetLastError();
    EXPECT_EQ(Run(key, cipher, {cipher.size()}, false), plain);
    Bytes wrong = tag;
    wrong[3] ^= 1;
    EXPECT_FALSE(SetBlob(key, KP_AUTH_TAG, wrong));
}

// ---- MGM -----------------------------------------------------------------------------------------------------

constexpr DWORD kPacketFlags = KVC_PACKET_MODE | KVC_PACKET_TAG_FRESH;

DWORD MgmFlags(DWORD header, DWORD block) { return kPacketFlags | (block / 4) << 12 | header << 24; }

class Mgm : public Encryption {
protected:
    HCRYPTKEY_CSP MgmKey(ALG_ID algId, const Bytes &value, const Bytes &nonce) {
        const HCRYPTKEY_CSP key = Key(algId, value);
        SetWord(key, KP_MODE, 33);
        EXPECT_TRUE(SetBlob(key, KP_IV_EX, nonce)) << std::hex << GetLastError();
        return key;
    }
    // One packet through the entry: header, data, tag; the error (0 on success).
    DWORD Packet(HCRYPTKEY_CSP key, bool encrypt, DWORD header, Bytes &packet, DWORD block) {
        DWORD length = static_cast<DWORD>(packet.size());
        SetLastError(0);
        const DWORD flags = MgmFlags(header, block);
        const BOOL ok = encrypt ? Table()->CPEncrypt(prov_, key, 0, TRUE, flags, packet.data(), &length, length)
                                : Table()->CPDecrypt(prov_, key, 0, TRUE, flags, packet.data(), &length);
        return ok ? 0 : GetLastError();
    }
};

TEST_F(Mgm, VectorsThroughOnePacketEachWay) {
    int count = 0;
    for (const auto &[section, algId] :
         {std::pair{"MGM-Kuznyechik", CALG_GR3412_2015_K}, std::pair{"MGM-Magma", CALG_GR3412_2015_M}}) {
        const DWORD n = CContextBlockLength(algId);
        for (const Vector &v : VectorsOf("mgm.vec", section)) {
            SCOPED_TRACE(::testing::Message() << section << " " << v.Text("Key").substr(0, 8));
            const Bytes ad = v.Hex("AD"), in = v.Hex("In");
            Bytes packet = ad;
            packet.insert(packet.end(), in.begin(), in.end());
            packet.resize(packet.size() + n);
            const HCRYPTKEY_CSP key = MgmKey(algId, v.Hex("Key"), v.Hex("Nonce"));
            ASSERT_EQ(Packet(key, true, static_cast<DWORD>(ad.size()), packet, n), 0u);
            EXPECT_EQ(ToHex(packet), ToHex(ad) + v.Text("Out") + v.Text("Tag"));

            const HCRYPTKEY_CSP other = MgmKey(algId, v.Hex("Key"), v.Hex("Nonce"));
            Bytes back = packet;
            ASSERT_EQ(Packet(other, false, static_cast<DWORD>(ad.size()), back, n), 0u);
            EXPECT_EQ(ToHex(Bytes(back.begin(), back.end() - n)), ToHex(ad) + v.Text("In"));

            // A changed tag or ciphertext byte: refused, and nothing is decrypted.
            for (size_t at : {packet.size() - 1, ad.size()}) {
                if (at >= packet.size() - n && at != packet.size() - 1) continue;
                if (in.empty() && at == ad.size()) continue;
                Bytes bad = packet;
                bad[at] ^= 0x20;
                const Bytes before = bad;
                EXPECT_TRUE(SetBlob(other, KP_IV_EX, v.Hex("Nonce")));
                EXPECT_EQ(Packet(other, false, static_cast<DWORD>(ad.size()), bad, n), static_cast<DWORD>(NTE_BAD_HASH))
                    << "byte " << at;
                EXPECT_EQ(bad, before);
            }
            ++count;
        }
    }
    EXPECT_EQ(count, 6);
}

// Without a packet the block path has no associated data; it must give what the packet with an empty header
// gives, and its tag reads back through the key's tag parameter.
TEST_F(Mgm, TheBlockPathMatchesThePacketAndItsTagReadsBack) {
    for (ALG_ID algId : {CALG_GR3412_2015_K, CALG_GR3412_2015_M}) {
        const DWORD n = CContextBlockLength(algId);
        const Bytes value = Random(32, rng_), plain = Random(150, rng_);
        Bytes nonce = Random(n, rng_);
        nonce[0] &= 0x7F;
        Bytes packet = plain;
        packet.resize(plain.size() + n);
        ASSERT_EQ(Packet(MgmKey(algId, value, nonce), true, 0, packet, n), 0u);

        const HCRYPTKEY_CSP key = MgmKey(algId, value, nonce);
        const Bytes cipher = Run(key, plain, Cuts(plain.size(), 1, false, rng_), true);
        EXPECT_EQ(ToHex(cipher) + ToHex(Read(key, KP_AUTH_TAG)), ToHex(packet));

        const HCRYPTKEY_CSP decrypting = MgmKey(algId, value, nonce);
        EXPECT_EQ(Run(decrypting, cipher, Cuts(cipher.size(), 1, false, rng_), false), plain);
        EXPECT_TRUE(SetBlob(decrypting, KP_AUTH_TAG, Bytes(packet.end() - n, packet.end())))
            << std::hex << GetLastError();
    }
}

TEST_F(Mgm, PacketAndBlockRefusals) {
    const DWORD n = 16;
    const HCRYPTKEY_CSP key = MgmKey(CALG_GR3412_2015_K, Random(32, rng_), Bytes(16, 1));
    HCRYPTHASH_CSP hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov_, CALG_GR3411_2012_256, 0, 0, &hash));
    EXPECT_EQ(Failure(key, true, TRUE, Bytes(16), 16, 64, hash), static_cast<DWORD>(NTE_BAD_HASH));
    Table()->CPDestroyHash(prov_, hash);
    struct Case {
        DWORD flags;
        BOOL final;
        DWORD error;
    };
    // NTE_INVALID_PARAMETER is not in the entry's error set: callers see its fallback.
    const Case cases[] = {
        {MgmFlags(4, n) | 0x400, TRUE, NTE_BAD_FLAGS},  // both tag bits
        {MgmFlags(4, n) & ~0xF000u, TRUE, NTE_BAD_FLAGS},  // a tag bit without a tag length
        {MgmFlags(4, n), FALSE, NTE_BAD_FLAGS},  // not final
        {MgmFlags(4, 8), TRUE, NTE_BAD_FLAGS},  // a tag shorter than the block
        {MgmFlags(4, n) | 0x10000, TRUE, NTE_BAD_FLAGS},  // a trailer
        {MgmFlags(4, n) | 0x100, TRUE, NTE_FAIL},  // an IV in the packet
        {MgmFlags(4, n) | 0x20, TRUE, NTE_FAIL},  // several packets
        {MgmFlags(4, n) & ~KVC_PACKET_MODE, TRUE, NTE_BAD_FLAGS},  // no packet mode
        {MgmFlags(40, n), TRUE, NTE_BAD_DATA},  // a header longer than the packet
    };
    for (const Case &c : cases) {
        Bytes packet(32);
        DWORD length = 32;
        SetLastError(0);
        EXPECT_FALSE(Table()->CPEncrypt(prov_, key, 0, c.final, c.flags, packet.data(), &length, 32));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.flags;
    }
    Bytes packet(32);
    DWORD length = 31;
    SetLastError(0);
    EXPECT_FALSE(Table()->CPEncrypt(prov_, key, 0, TRUE, MgmFlags(4, n), packet.data(), &length, 32));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_LEN));
    EXPECT_EQ(length, 32u) << "the buffer length is given back";
}

// ---- Edge cases of the block path ----------------------------------------------------------------------------

class BlockEdges : public Encryption {
protected:
    HCRYPTKEY_CSP Gost(DWORD mode, DWORD padding = KVC_PAD_PKCS5) {
        const HCRYPTKEY_CSP key = Key(CALG_G28147, Random(32, rng_));
        SetWord(key, KP_MODE, mode);
        SetWord(key, KP_PADDING, padding);
        return key;
    }
    DWORD Encrypt(HCRYPTKEY_CSP key, BOOL final, Bytes &data, DWORD length) {
        SetLastError(0);
        return Table()->CPEncrypt(prov_, key, 0, final, 0, data.data(), &length, static_cast<DWORD>(data.size()))
                   ? length
                   : 0;
    }
    // The key object behind a handle, for the ids no entry makes.
    CRYPT_KEY_OBJECT *Object(HCRYPTKEY_CSP key) {
        _KV_CALL_CTX_ ctx;
        rInitCallCtx(&ctx, KvGetDefaultCSP());
        return zt::provider::testing::KeyObject(&ctx, key);
    }
};

TEST_F(BlockEdges, PaddingOfTheFinalPiece) {
    // 16 bytes in CBC with PKCS#5 become 24, the last 8 of value 8, and come back as 16.
    HCRYPTKEY_CSP key = Gost(1);
    const Bytes iv = Read(key, KP_IV);
    const Bytes plain = Random(16, rng_);
    DWORD length = 16;
    EXPECT_TRUE(Table()->CPEncrypt(prov_, key, 0, TRUE, 0, nullptr, &length, 0));
    EXPECT_EQ(length, 24u) << "a query gives the padded length";
    EXPECT_EQ(Read(key, KP_IV), iv) << "and changes nothing";
    const Bytes cipher = Run(key, plain, {16}, true);
    ASSERT_EQ(cipher.size(), 24u);
    EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
    SetWord(key, KP_PADDING, KVC_PAD_ZERO);
    const Bytes padded = Run(key, cipher, {24}, false);
    EXPECT_EQ(ToHex(padded), ToHex(plain) + "0808080808080808");
    EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
    SetWord(key, KP_PADDING, KVC_PAD_PKCS5);
    EXPECT_EQ(Run(key, cipher, {8, 16}, false), plain);

    // ZERO and RANDOM padding add nothing to whole blocks and complete 5 bytes to 8.
    for (DWORD rule : {KVC_PAD_ZERO, KVC_PAD_RANDOM}) {
        key = Gost(2, rule);
        EXPECT_EQ(Run(key, Random(16, rng_), {16}, true).size(), 16u);
        EXPECT_EQ(Run(key, Random(5, rng_), {5}, true).size(), 8u);
    }

    // TLS padding whose last byte is 255 wraps to a count of 0.
    key = Gost(2, KVC_PAD_ZERO);
    Bytes block = Random(8, rng_);
    block[7] = 0xFF;
    const Bytes encrypted = Run(key, block, {8}, true);
    SetWord(key, KP_PADDING, KVC_PAD_TLS);
    EXPECT_EQ(Failure(key, false, TRUE, encrypted, 8), static_cast<DWORD>(NTE_BAD_DATA));
}

TEST_F(BlockEdges, PiecesAndTheirModes) {
    HCRYPTKEY_CSP key = Gost(1);
    EXPECT_EQ(Failure(key, true, FALSE, Random(7, rng_), 7), static_cast<DWORD>(NTE_BAD_DATA))
        << "a non-final CBC piece of 7 bytes";
    for (DWORD mode : {3u, 4u}) {
        key = Gost(mode);
        Bytes data = Random(64, rng_);
        EXPECT_EQ(Encrypt(key, FALSE, data, 7), 7u) << "mode " << mode << " " << std::hex << GetLastError();
        EXPECT_EQ(Encrypt(key, TRUE, data, 7), 7u);
    }
    // A Magma CTR IV must be at least half a block.
    for (const auto &[ivLength, works] : {std::pair{2u, false}, std::pair{4u, true}}) {
        key = Key(CALG_GR3412_2015_M, Random(32, rng_));
        SetWord(key, KP_MODE, 32);
        EXPECT_TRUE(SetBlob(key, KP_IV_EX, Random(ivLength, rng_)));
        if (works) {
            EXPECT_EQ(Run(key, Random(20, rng_), {20}, true).size(), 20u) << std::hex << error_;
        } else {
            EXPECT_EQ(Failure(key, true, TRUE, Random(20, rng_), 20), static_cast<DWORD>(NTE_BAD_KEY_STATE));
        }
    }
}

// A second piece under another operation code is refused; so is a mode change while the message runs.
TEST_F(BlockEdges, OneOperationPerMessage) {
    const HCRYPTKEY_CSP key = Gost(1);
    Bytes data = Random(64, rng_);
    ASSERT_EQ(Encrypt(key, FALSE, data, 16), 16u);
    // A refused length query leaves the message running.
    const Bytes iv = Read(key, KP_IV);
    DWORD length = 7;
    EXPECT_FALSE(Table()->CPEncrypt(prov_, key, 0, FALSE, 0, nullptr, &length, 0));
    EXPECT_EQ(Read(key, KP_IV), iv);
    DWORD mode = 2;
    EXPECT_FALSE(Table()->CPSetKeyParam(prov_, key, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0));
    EXPECT_EQ(Failure(key, false, FALSE, data, 16), static_cast<DWORD>(NTE_PERM));
}

TEST_F(BlockEdges, LoadLimitOfAGost28147Key) {
    const DWORD length = 4195329;  // one byte over 4,195,328
    Bytes data(length + 8);
    for (DWORD meshing : {0u, 1u}) {
        const HCRYPTKEY_CSP key = Gost(4);
        SetWord(key, KP_KEY_MESHING, meshing);
        if (meshing == 0) {
            EXPECT_EQ(Failure(key, true, TRUE, data, length, length + 8), static_cast<DWORD>(NTE_BAD_KEY));
        } else {
            EXPECT_EQ(Encrypt(key, TRUE, data, length), length) << std::hex << GetLastError();
        }
    }
}

// Decryption with a GOST 28147-89 key without key meshing has its own limit of 128 GiB.
TEST_F(BlockEdges, DecryptionLimitOfAGost28147Key) {
    const HCRYPTKEY_CSP key = Gost(4);
    SetWord(key, KP_KEY_MESHING, 0);
    GostSessionPart(Object(key))->context->finishedBytes = 0x2000000000 - 4;
    EXPECT_EQ(Failure(key, false, TRUE, Random(8, rng_), 8), static_cast<DWORD>(NTE_BAD_KEY));
    EXPECT_EQ(Run(key, Random(4, rng_), {4}, false).size(), 4u) << std::hex << error_;
}

TEST_F(BlockEdges, PermissionsOfBothDirections) {
    for (const auto &[permission, encrypt] :
         {std::pair{CRYPT_KEY_PERM_ENCRYPT, true}, std::pair{CRYPT_KEY_PERM_DECRYPT, false}}) {
        const HCRYPTKEY_CSP key = Gost(4);
        DWORD length = sizeof(DWORD), permissions = 0;
        ASSERT_TRUE(
            Table()->CPGetKeyParam(prov_, key, KP_PERMISSIONS, reinterpret_cast<BYTE *>(&permissions), &length, 0));
        SetWord(key, KP_PERMISSIONS, permissions & ~permission);
        EXPECT_EQ(Failure(key, encrypt, TRUE, Random(8, rng_), 8), static_cast<DWORD>(NTE_PERM));
    }
}

// The diversified ids have no gamma of their own: refused rather than left in clear.
TEST_F(BlockEdges, DiversifiedIdsInCounterModeAreRefused) {
    for (ALG_ID algId : {0x6626u, 0x662Du}) {
        const HCRYPTKEY_CSP key = Gost(3);
        Object(key)->header.algId = algId;
        EXPECT_EQ(Failure(key, true, TRUE, Random(8, rng_), 8), static_cast<DWORD>(NTE_BAD_ALGID));
        Object(key)->header.algId = CALG_G28147;
        SetWord(key, KP_MODE, 4);
        Object(key)->header.algId = algId;
        EXPECT_EQ(Run(key, Random(8, rng_), {8}, true).size(), 8u) << "other modes run " << std::hex << error_;
        Object(key)->header.algId = CALG_G28147;
    }
}

// A piece that fails in the middle of a message ends it: the next call may start any operation, from a fresh
// IV. A piece that fails before the IV is loaded leaves the caller's IV.
TEST_F(BlockEdges, AFailureEndsTheMessage) {
    HCRYPTKEY_CSP key = Gost(1);
    const Bytes iv = Read(key, KP_IV);
    EXPECT_EQ(Failure(key, true, FALSE, Random(7, rng_), 7), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(Read(key, KP_IV), iv);

    Bytes data = Random(64, rng_);
    ASSERT_EQ(Encrypt(key, FALSE, data, 16), 16u);
    EXPECT_EQ(Failure(key, true, FALSE, data, 7), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_NE(Read(key, KP_IV), iv) << "the next message has a fresh IV";
    SetWord(key, KP_MODE, 2);
    SetWord(key, KP_PADDING, KVC_PAD_ZERO);
    EXPECT_EQ(Run(key, Random(16, rng_), {16}, false).size(), 16u) << std::hex << error_;
}

// Packet arrays: none of the GOST packet forms runs yet, but the walk checks its descriptors.
TEST_F(BlockEdges, PacketArrayWalks) {
    const HCRYPTKEY_CSP key = Gost(4);
    struct Descriptor {
        BYTE *data;
        uint64_t length;
    };
    Bytes a = Random(16, rng_);
    Descriptor packets[2] = {{a.data(), 8}, {a.data() + 8, 8}};
    DWORD total = 0;
    EXPECT_TRUE(Table()->CPEncrypt(prov_, key, 0, TRUE, 2, reinterpret_cast<BYTE *>(packets), &total, 0))
        << "no packets and nothing to encrypt";
    total = 16;
    SetLastError(0);
    EXPECT_FALSE(Table()->CPEncrypt(prov_, key, 0, TRUE, 2, reinterpret_cast<BYTE *>(packets), &total, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_LEN)) << "a total that no packet carries";
    SetLastError(0);
    EXPECT_FALSE(Table()->CPEncrypt(prov_, key, 0, TRUE, 2, reinterpret_cast<BYTE *>(packets), &total, 1023));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_LEN));
    packets[0].length = 0x7FFFFFFF;
    SetLastError(0);
    EXPECT_FALSE(Table()->CPEncrypt(prov_, key, 0, TRUE, 2, reinterpret_cast<BYTE *>(packets), &total, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_LEN));
    packets[0].length = 8;
    SetLastError(0);
    EXPECT_FALSE(Table()->CPEncrypt(prov_, key, 0, TRUE, 2, reinterpret_cast<BYTE *>(packets), &total, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    DWORD count = 0;
    EXPECT_TRUE(Table()->CPDecrypt(prov_, key, 0, TRUE, 2, reinterpret_cast<BYTE *>(packets), &count));
}

// A caller's hash object sees the plaintext without the pad, before encryption and after decryption.
TEST_F(BlockEdges, TheCallersHashSeesThePlaintext) {
    const Bytes plain = Random(21, rng_);
    auto value = [&](auto &&feed) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, CALG_GR3411_2012_256, 0, 0, &hash));
        feed(hash);
        Bytes out(32);
        DWORD length = 32;
        EXPECT_TRUE(Table()->CPGetHashParam(prov_, hash, HP_HASHVAL, out.data(), &length, 0));
        Table()->CPDestroyHash(prov_, hash);
        return out;
    };
    const Bytes expected = value([&](HCRYPTHASH_CSP h) {
        EXPECT_TRUE(Table()->CPHashData(prov_, h, plain.data(), static_cast<DWORD>(plain.size()), 0));
    });
    const HCRYPTKEY_CSP key = Gost(1);
    const Bytes iv = Read(key, KP_IV);
    Bytes cipher;
    EXPECT_EQ(value([&](HCRYPTHASH_CSP h) { cipher = Run(key, plain, {16, 5}, true, h); }), expected);
    EXPECT_EQ(cipher.size(), 24u);
    EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
    EXPECT_EQ(value([&](HCRYPTHASH_CSP h) { EXPECT_EQ(Run(key, cipher, {8, 16}, false, h), plain); }), expected);
}

// A generic secret has no cipher to run.
TEST_F(BlockEdges, KeysWithoutACipherAreRefused) {
    HCRYPTKEY_CSP secret = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, 0x6615, 0, &secret)) << std::hex << GetLastError();
    keys_.push_back(secret);
    EXPECT_EQ(Failure(secret, true, TRUE, Random(8, rng_), 8), static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_EQ(Failure(secret, false, TRUE, Random(8, rng_), 8), static_cast<DWORD>(NTE_BAD_ALGID));
}

// The load limits on a bare context, with the atomic reservation of the packet layer: a reservation that
// passes advances the counter, one that is refused is taken back.
TEST(LoadConstraints, LimitsAndReservations) {
    zt::gost::testing::CipherBench bench;
    auto generator = zt::random::testing::MakeDeterministicGenerator(3);
    _KV_CALL_CTX_ *ctx = bench.ctx();
    CContext *gost = bench.Context(CALG_G28147, Bytes(32, 7), generator.get(), false);
    gost->finishedBytes = 0x400400 - 100;
    EXPECT_TRUE(CheckKeyLoadConstraints(ctx, gost, 0, 100, FALSE, 0));
    EXPECT_EQ(gost->finishedBytes, 0x400400 - 100) << "a check alone changes nothing";
    EXPECT_TRUE(CheckKeyLoadConstraints(ctx, gost, 0, 100, FALSE, KVC_LOAD_RESERVE));
    EXPECT_EQ(gost->finishedBytes, 0x400400);
    rSetLastError(ctx, 0);
    EXPECT_FALSE(CheckKeyLoadConstraints(ctx, gost, 0, 1, FALSE, KVC_LOAD_RESERVE));
    EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(NTE_BAD_KEY));
    EXPECT_EQ(gost->finishedBytes, 0x400400) << "a refused reservation is taken back";
    EXPECT_FALSE(CheckKeyLoadConstraints(ctx, gost, 2, 1, FALSE, 0));
    EXPECT_EQ(rGetLastError(ctx), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    gost->derivedKey = 1;
    EXPECT_TRUE(CheckKeyLoadConstraints(ctx, gost, 0, 1 << 30, FALSE, 0)) << "a changed key has no limit";
    CContextDestroyContext(ctx, gost);

    CContext *magma = bench.Context(CALG_GR3412_2015_M, Bytes(32, 7), generator.get(), false);
    magma->loadBlocks = 0x80000 - 2;
    EXPECT_TRUE(CheckKeyLoadConstraints(ctx, magma, 0, 16, FALSE, KVC_LOAD_RESERVE));
    EXPECT_EQ(magma->loadBlocks, 0x80000u);
    EXPECT_FALSE(CheckKeyLoadConstraints(ctx, magma, 0, 1, FALSE, KVC_LOAD_RESERVE));
    EXPECT_EQ(magma->loadBlocks, 0x80000u);
    CContextDestroyContext(ctx, magma);

    CContext *other = bench.Context(CALG_SYMMETRIC_512, Bytes(64, 7), generator.get(), false);
    if (other != nullptr) {
        rSetLastError(ctx, 0);
        EXPECT_FALSE(CheckKeyLoadConstraints(ctx, other, 0, 1, FALSE, 0));
        EXPECT_EQ(ctx->lastError, 0u) << "another algorithm fails without a code";
        CContextDestroyContext(ctx, other);
    }
}

}  // namespace
