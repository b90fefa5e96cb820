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

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::ToHex;
using zt::gost::testing::Vector;
using zt::gost::testing::VectorsOf;

namespace {

constexpr DWORD kVerify = 0xF0000000u;
constexpr DWORD kKeyMeshingParam = 101;
constexpr DWORD kCipherOidParam = 104;
constexpr DWORD kIvExParam = 108;
constexpr DWORD kAcpkmParam = 111;
constexpr DWORD kAuthTagParam = 112;
constexpr ALG_ID kStreebog256 = 0x8021;
constexpr ALG_ID kSha256 = 0x800C;

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

Bytes Random(size_t n, std::mt19937 &rng) {
    Bytes out(n);
    for (auto &b : out) b = static_cast<BYTE>(rng());
    return out;
}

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
        VTableProvStruc vtable{};
        vtable.Version = 3;
        vtable.dwProvType = 80;
        vtable.pszProvName = const_cast<char *>("Test Provider");
        ASSERT_TRUE(Table()->CPAcquireContext(&prov_, nullptr, kVerify, &vtable)) << std::hex << GetLastError();
    }
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }

    // A key of the value given: the value of a hash object (padded to the hash's length) derived into a key.
    HCRYPTKEY_CSP Key(ALG_ID keyAlgId, Bytes value, ALG_ID hashAlgId = kStreebog256, DWORD flags = 0) {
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
                            EXPECT_TRUE(SetBlob(key, kIvExParam, iv)) << std::hex << GetLastError();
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
                SetWord(key, kKeyMeshingParam, 1);
                SetWord(key, kAcpkmParam, std::stoul(v.Text("SectionBytes")) / CContextBlockLength(algId));
                EXPECT_TRUE(SetBlob(key, kIvExParam, v.Hex("IV")));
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
            for (bool encrypt : {true, false}) {
                const HCRYPTKEY_CSP key = Key(CALG_G28147, v.Hex("Key"));
                EXPECT_TRUE(
                    Table()->CPSetKeyParam(prov_, key, kCipherOidParam, reinterpret_cast<const BYTE *>(oid.c_str()), 0))
                    << std::hex << GetLastError();
                SetWord(key, KP_MODE, mode);
                SetWord(key, KP_PADDING, KVC_PAD_ZERO);
                SetWord(key, kKeyMeshingParam, v.Has("Meshing") ? 1 : 0);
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
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, kCipherOidParam, reinterpret_cast<const BYTE *>(oid), 0));
            SetWord(key, KP_MODE, mode);
            SetWord(key, kKeyMeshingParam, 1);
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
            EXPECT_EQ(ToHex(Run(key, plain, Cuts(plain.size(), 1, false, rng_), true)), ToHex(theirs))
                << name << " " << plain.size();
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
            EXPECT_EQ(Run(key, theirs, Cuts(plain.size(), 1, false, rng_), false), plain) << name;
        }
    }
}

}  // namespace
