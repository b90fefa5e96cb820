// Opaque key blobs (type 9) through the provider's forwarders: a GOST 28147-89 key exported in the middle of a
// message under an exchange key and imported again continues the message exactly as OpenSSL's GOST engine runs it
// whole; a foreign block cipher key moved in the middle of a message gives OpenSSL's output for the whole message
// (AES-GCM its tag too), and any foreign key moved between messages continues as the key it came from; the keyed
// checks of both blobs refuse every changed bit, a blob sealed only by a CRC and raised permissions.
// OpenSSL first: its names collide with the CryptoAPI header's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <asn1rt/scoped_context.h>
#include <gost/foreign.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include <korvelblob_check.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/key_objects.h"
#include "provider/provider.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::ToHex;
using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Random;
using zt::provider::testing::Table;

namespace {

constexpr DWORD kOpaqueBlob = 9;
constexpr const char *kCipherSet = "1.2.643.2.2.31.1";

DWORD Crc32(const BYTE *data, size_t length) {
    DWORD crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

class OpaqueBlob : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_)); }
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }

    HCRYPTKEY_CSP Keep(HCRYPTKEY_CSP key) {
        keys_.push_back(key);
        return key;
    }
    void SetWord(HCRYPTKEY_CSP key, DWORD param, DWORD value) {
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&value), 0))
            << std::hex << GetLastError() << " param " << std::dec << param;
    }
    DWORD Word(HCRYPTKEY_CSP key, DWORD param) {
        DWORD value = 0, length = sizeof value;
        EXPECT_TRUE(Table()->CPGetKeyParam(prov_, key, param, reinterpret_cast<BYTE *>(&value), &length, 0));
        return value;
    }
    // An exportable GOST 28147-89 key of the value given on the engine's parameter set, in a mode with meshing.
    HCRYPTKEY_CSP GostKey(const Bytes &value, DWORD mode, const Bytes &iv) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0));
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(prov_, CALG_G28147, hash, CRYPT_EXPORTABLE, &key))
            << std::hex << GetLastError();
        Table()->CPDestroyHash(prov_, hash);
        Keep(key);
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_CIPHEROID, reinterpret_cast<const BYTE *>(kCipherSet), 0));
        SetWord(key, KP_MODE, mode);
        SetWord(key, KP_KEY_MESHING, 1);
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
        return key;
    }
    HCRYPTKEY_CSP ExchangeKey(ALG_ID exportId) {
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPGenKey(prov_, CALG_G28147, 0, &key)) << std::hex << GetLastError();
        SetWord(Keep(key), KP_ALGID, exportId);
        return key;
    }
    Bytes Export(HCRYPTKEY_CSP key, HCRYPTKEY_CSP exchange) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exchange, kOpaqueBlob, 0, nullptr, &length))
            << std::hex << GetLastError();
        Bytes blob(length);
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exchange, kOpaqueBlob, 0, blob.data(), &length))
            << std::hex << GetLastError();
        blob.resize(length);
        return blob;
    }
    // The imported key, or 0 with the code in error_.
    HCRYPTKEY_CSP Import(const Bytes &blob, HCRYPTKEY_CSP exchange) {
        HCRYPTKEY_CSP key = 0;
        SetLastError(0);
        const BOOL ok = Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), exchange, 0, &key);
        error_ = ok ? 0 : GetLastError();
        return ok ? Keep(key) : 0;
    }
    // A foreign key of the value given (the first bytes of a SHA-256 value), exportable.
    HCRYPTKEY_CSP ForeignKey(ALG_ID algId, const Bytes &value, DWORD bits = 0) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0));
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(prov_, algId, hash, bits << 16 | CRYPT_EXPORTABLE, &key))
            << std::hex << algId << " " << GetLastError();
        Table()->CPDestroyHash(prov_, hash);
        return Keep(key);
    }
    BOOL SetBlob(HCRYPTKEY_CSP key, DWORD param, const Bytes &bytes) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
        return Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&blob), 0);
    }
    Bytes Run(HCRYPTKEY_CSP key, const BYTE *data, size_t length, bool final, bool encrypt) {
        Bytes piece(data, data + length);
        DWORD size = static_cast<DWORD>(length);
        piece.resize(length + 32);
        const BOOL ok =
            encrypt ? Table()->CPEncrypt(prov_, key, 0, final, 0, piece.data(), &size, static_cast<DWORD>(piece.size()))
                    : Table()->CPDecrypt(prov_, key, 0, final, 0, piece.data(), &size);
        EXPECT_TRUE(ok) << std::hex << GetLastError();
        piece.resize(size);
        return piece;
    }

    HCRYPTPROV_CSP prov_ = 0;
    std::vector<HCRYPTKEY_CSP> keys_;
    DWORD error_ = 0;
    std::mt19937 rng_{20261216};
};

TEST_F(OpaqueBlob, GostKeyResumesMidStreamAsTheEngineRunsTheWholeMessage) {
    ZT_NEED_GOST_ENGINE();
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", kCipherSet, 0), 1);
    struct Case {
        const char *peer;
        DWORD mode;
        ALG_ID exportId;
        size_t cut;  // before, at and past the first meshing point, inside a block
    } cases[] = {{"gost89", 4, 0x661F, 300},    {"gost89", 4, 0x6620, 1024},     {"gost89", 4, 0x6621, 2053},
                 {"gost89-cnt", 3, 0x661F, 13}, {"gost89-cnt", 3, 0x6621, 1029}, {"gost89-cnt", 3, 0x6620, 3077}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.peer << " exchange " << std::hex << c.exportId << std::dec << " cut " << c.cut);
        const Bytes value = Random(32, rng_), iv = Random(8, rng_), plain = Random(4100, rng_);
        Bytes theirs = plain;
        zt::gost::testing::PeerCipher peer(c.peer, value, iv);
        peer.Update(theirs.data(), theirs.size());
        const HCRYPTKEY_CSP exchange = ExchangeKey(c.exportId);
        for (bool encrypt : {true, false}) {
            const Bytes &in = encrypt ? plain : theirs;
            const Bytes &out = encrypt ? theirs : plain;
            const HCRYPTKEY_CSP key = GostKey(value, c.mode, iv);
            const Bytes head = Run(key, in.data(), c.cut, false, encrypt);
            const Bytes blob = Export(key, exchange);
            ASSERT_EQ(blob.size(), 152u + 11u);
            const HCRYPTKEY_CSP moved = Import(blob, exchange);
            ASSERT_NE(moved, 0u) << std::hex << error_;
            EXPECT_EQ(Word(moved, KP_PERMISSIONS), Word(key, KP_PERMISSIONS));
            Bytes whole = head;
            const Bytes tail = Run(moved, in.data() + c.cut, in.size() - c.cut, true, encrypt);
            whole.insert(whole.end(), tail.begin(), tail.end());
            EXPECT_EQ(ToHex(whole), ToHex(out)) << (encrypt ? "encrypting" : "decrypting");
            // The export left the original running, and both keys start their next message from the original key.
            EXPECT_EQ(Run(key, in.data() + c.cut, in.size() - c.cut, true, encrypt), tail);
            for (HCRYPTKEY_CSP k : {key, moved}) EXPECT_TRUE(Table()->CPSetKeyParam(prov_, k, KP_IV, iv.data(), 0));
            EXPECT_EQ(ToHex(Run(moved, in.data(), 2000, true, encrypt)), ToHex(Bytes(out.begin(), out.begin() + 2000)));
        }
    }
}

TEST_F(OpaqueBlob, GostBlobRefusesEveryChangedBitAndABlobSealedByACrc) {
    const HCRYPTKEY_CSP exchange = ExchangeKey(0x661F);
    const HCRYPTKEY_CSP key = GostKey(Random(32, rng_), 4, Random(8, rng_));
    const Bytes plain = Random(100, rng_);
    Run(key, plain.data(), plain.size(), false, true);
    const Bytes blob = Export(key, exchange);
    ASSERT_NE(Import(blob, exchange), 0u) << std::hex << error_;
    for (size_t at = 0; at < blob.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = blob;
            bad[at] ^= static_cast<BYTE>(1 << bit);
            EXPECT_EQ(Import(bad, exchange), 0u) << at << " bit " << bit;
            // Past the frame every change fails the keyed check or the parameter set.
            if (at >= 16 && at < 152) {
                EXPECT_EQ(error_, static_cast<DWORD>(NTE_BAD_KEY)) << at << " bit " << bit;
            }
        }
    }
    // A blob sealed by the plain CRC-32 of its state, as is, or with the key flags raised to exportable again.
    const DWORD kExportable = 0x4;
    for (DWORD raise : {0u, kExportable}) {
        Bytes forged = blob;
        DWORD flags;
        std::memcpy(&flags, forged.data() + 144, 4);
        flags |= raise;
        std::memcpy(forged.data() + 144, &flags, 4);
        const DWORD crc = Crc32(forged.data() + 96, 52);
        std::memcpy(forged.data() + 148, &crc, 4);
        EXPECT_EQ(Import(forged, exchange), 0u) << raise;
        EXPECT_EQ(error_, static_cast<DWORD>(NTE_BAD_KEY)) << raise;
    }
}

TEST_F(OpaqueBlob, GostExportRefusesACopyOfTheExchangeContextAndWideKeys) {
    const HCRYPTKEY_CSP exchange = ExchangeKey(0x661F);
    const HCRYPTKEY_CSP key = GostKey(Random(32, rng_), 3, Random(8, rng_));
    DWORD length = 0;
    SetLastError(0);
    EXPECT_FALSE(Table()->CPExportKey(prov_, key, exchange, kOpaqueBlob, 0x40, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    HCRYPTKEY_CSP wide = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, CALG_SYMMETRIC_512, CRYPT_EXPORTABLE, &wide)) << std::hex << GetLastError();
    Keep(wide);
    SetLastError(0);
    EXPECT_FALSE(Table()->CPExportKey(prov_, wide, exchange, kOpaqueBlob, 0, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
}

// OpenSSL's encryption of a whole message (with its PKCS#5 padding in the block modes).
Bytes OpenSsl(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, int rc2Bits) {
    LoadForeignProviders();
    EVP_CIPHER *type = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int length = 0, total = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, type, nullptr, nullptr, nullptr), 1) << name;
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size())), 1);
    if (rc2Bits != 0) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr), 1);
    }
    EXPECT_EQ(EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &length, in.data(), static_cast<int>(in.size())), 1);
    total = length;
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + total, &length), 1);
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(type);
    out.resize(static_cast<size_t>(total + length));
    return out;
}

// A decoded opaque foreign blob, changed by the caller and sealed again with the plain CRC-32 check value.
Bytes ResealedWithCrc(const Bytes &blob, void (*change)(ASN1T_KorvelOpaqueBlob *)) {
    ASN1ScopedContext c;
    EXPECT_TRUE(c.ready());
    ASN1T_KorvelOpaqueBlob decoded{};
    EXPECT_EQ(xd_setp(c.get(), blob.data() + 12, blob.size() - 12), 0);
    EXPECT_EQ(asn1D_KorvelOpaqueBlob(c.get(), &decoded, ASN1EXPL, 0), 0);
    if (change != nullptr) change(&decoded);
    EXPECT_EQ(xe_setp(c.get(), nullptr, 0), 0);
    const int length = KorvelOpaqueBlob_encodeSealed(c.get(), &decoded);
    EXPECT_GT(length, 0);
    Bytes out(blob.begin(), blob.begin() + 12);
    if (length > 0) out.insert(out.end(), xe_getp(c.get()), xe_getp(c.get()) + length);
    return out;
}

TEST_F(OpaqueBlob, ForeignKeyMovedBetweenMessagesContinuesAsTheKeyItCameFrom) {
    struct Case {
        ALG_ID algId;
        DWORD bits;  // key length asked for (0 the default)
        DWORD mode;  // 0 leaves the default
        DWORD ivBytes;
        DWORD effectiveBits;  // RC2 only, 0 the default
        DWORD saltBytes;  // RC2 and RC4: a salt set on the key
        ALG_ID exportId;
    } cases[] = {
        {CALG_AES_128, 0, 1, 16, 0, 0, CALG_AES_256},  {CALG_AES_192, 0, 4, 16, 0, 0, CALG_3DES},
        {CALG_AES_256, 0, 32, 16, 0, 0, CALG_AES_128}, {CALG_AES_128, 0, 3, 16, 0, 0, CALG_RC4},
        {CALG_AES_256, 0, 34, 12, 0, 0, CALG_AES_256}, {CALG_DES, 0, 1, 8, 0, 0, CALG_AES_192},
        {CALG_3DES, 0, 1, 8, 0, 0, CALG_DES},          {CALG_3DES_112, 0, 2, 0, 0, 0, CALG_RC2},
        {CALG_RC2, 40, 1, 8, 0, 0, CALG_AES_256},      {CALG_RC2, 0, 1, 8, 64, 5, CALG_AES_256},
        {CALG_RC4, 0, 0, 0, 0, 11, CALG_AES_256},      {CALG_RC4, 40, 0, 0, 0, 0, CALG_3DES_112},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.algId << " mode " << std::dec << c.mode << " under " << std::hex << c.exportId);
        const HCRYPTKEY_CSP key = ForeignKey(c.algId, Random(32, rng_), c.bits);
        if (c.mode != 0) SetWord(key, KP_MODE, c.mode);
        if (c.ivBytes != 0) {
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, Random(c.ivBytes, rng_).data(), 0));
        }
        if (c.effectiveBits != 0) SetWord(key, KP_EFFECTIVE_KEYLEN, c.effectiveBits);
        if (c.saltBytes != 0) {
            EXPECT_TRUE(SetBlob(key, KP_SALT_EX, Random(c.saltBytes, rng_))) << std::hex << GetLastError();
        }
        const Bytes first = Random(77, rng_), second = Random(200, rng_);
        Run(key, first.data(), first.size(), true, true);
        const HCRYPTKEY_CSP exchange = ForeignKey(c.exportId, Random(32, rng_));
        const Bytes blob = Export(key, exchange);
        ASSERT_GT(blob.size(), 12u);
        EXPECT_EQ(blob[0], 9);
        EXPECT_EQ(blob[1], 2);
        const HCRYPTKEY_CSP moved = Import(blob, exchange);
        ASSERT_NE(moved, 0u) << std::hex << error_;
        EXPECT_EQ(Word(moved, KP_PERMISSIONS), Word(key, KP_PERMISSIONS));
        const Bytes theirs = Run(key, second.data(), second.size(), true, true);
        EXPECT_EQ(ToHex(Run(moved, second.data(), second.size(), true, true)), ToHex(theirs));
        EXPECT_EQ(ToHex(Run(moved, theirs.data(), theirs.size(), true, false)), ToHex(second));
    }
}

TEST_F(OpaqueBlob, ForeignBlockCipherResumesInTheMiddleOfAMessage) {
    struct Case {
        ALG_ID algId;
        DWORD mode;
        DWORD ivBytes;
        size_t cut;  // inside a block for the stream modes
        ALG_ID exportId;
        const char *peer;
        size_t keyBytes;
    } cases[] = {
        {CALG_AES_128, 1, 16, 32, CALG_AES_256, "AES-128-CBC", 16},
        {CALG_AES_192, 4, 16, 37, CALG_3DES, "AES-192-CFB", 24},
        {CALG_AES_256, 32, 16, 53, CALG_RC4, "AES-256-CTR", 32},
        {CALG_AES_128, 32, 16, 48, CALG_AES_128, "AES-128-CTR", 16},
        {CALG_DES, 1, 8, 16, CALG_AES_192, "DES-CBC", 8},
        {CALG_3DES, 4, 8, 13, CALG_AES_256, "DES-EDE3-CFB", 24},
        {CALG_3DES_112, 2, 0, 24, CALG_DES, "DES-EDE-ECB", 16},
        {CALG_RC2, 1, 8, 40, CALG_AES_256, "RC2-CBC", 16},
        {CALG_AES_128, 3, 16, 4117, CALG_AES_256, "AES-128-OFB", 16},
        {CALG_DES, 3, 8, 48, CALG_AES_128, "DES-OFB", 8},
        {CALG_RC4, 0, 0, 37, CALG_AES_256, "RC4", 16},
        {CALG_RC4, 0, 0, 100, CALG_3DES, "RC4", 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.algId << " mode " << std::dec << c.mode << " cut " << c.cut);
        const Bytes value = Random(32, rng_), iv = Random(c.ivBytes, rng_), salt = Random(5, rng_);
        const Bytes plain = Random(c.cut + 160, rng_);
        auto make = [&] {
            const HCRYPTKEY_CSP key = ForeignKey(c.algId, value);
            if (c.mode != 0) SetWord(key, KP_MODE, c.mode);
            if (!iv.empty()) {
                EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
            }
            if (c.algId == CALG_RC2) SetWord(key, KP_EFFECTIVE_KEYLEN, 64);
            if (c.algId == CALG_RC2 || c.algId == CALG_RC4) {
                EXPECT_TRUE(SetBlob(key, KP_SALT_EX, salt));
            }
            return key;
        };
        const Bytes whole = Run(make(), plain.data(), plain.size(), true, true);
        // The key bytes OpenSSL gets: DES keys with odd parity, RC2's and RC4's followed by their salt.
        Bytes peerKey(value.begin(), value.begin() + static_cast<long>(c.keyBytes));
        if (c.algId == CALG_DES || c.algId == CALG_3DES || c.algId == CALG_3DES_112)
            for (BYTE &b : peerKey) b = static_cast<BYTE>((b & 0xFE) | (__builtin_popcount(b & 0xFE) % 2 == 0));
        if (c.algId == CALG_RC2 || c.algId == CALG_RC4) peerKey.insert(peerKey.end(), salt.begin(), salt.end());
        EXPECT_EQ(ToHex(whole), ToHex(OpenSsl(c.peer, peerKey, iv, plain, c.algId == CALG_RC2 ? 64 : 0)));
        const HCRYPTKEY_CSP exchange = ForeignKey(c.exportId, Random(32, rng_));
        for (bool encrypt : {true, false}) {
            const Bytes &in = encrypt ? plain : whole;
            const HCRYPTKEY_CSP key = make();
            Bytes out = Run(key, in.data(), c.cut, false, encrypt);
            const HCRYPTKEY_CSP moved = Import(Export(key, exchange), exchange);
            ASSERT_NE(moved, 0u) << std::hex << error_;
            const Bytes tail = Run(moved, in.data() + c.cut, in.size() - c.cut, true, encrypt);
            out.insert(out.end(), tail.begin(), tail.end());
            EXPECT_EQ(ToHex(out), ToHex(encrypt ? whole : plain)) << (encrypt ? "encrypting" : "decrypting");
            // The next message starts from the IV as set.
            EXPECT_EQ(ToHex(Run(moved, plain.data(), plain.size(), true, true)), ToHex(whole));
        }
    }
}

// AES-GCM moved in the middle of a message, either way: the whole message equals OpenSSL's run in one go, its tag
// included, and the key left behind and a duplicate of it run on as if nothing had happened.
TEST_F(OpaqueBlob, GcmKeyResumesInTheMiddleOfAMessageWithOpenSslsTag) {
    struct Case {
        ALG_ID algId;
        size_t keyBytes;
        const char *peer;
        size_t cut;  // inside a block, at a block's end, after many blocks
        ALG_ID exportId;
    } cases[] = {
        {CALG_AES_128, 16, "AES-128-GCM", 7, CALG_AES_256},
        {CALG_AES_192, 24, "AES-192-GCM", 32, CALG_3DES},
        {CALG_AES_256, 32, "AES-256-GCM", 53, CALG_RC4},
        {CALG_AES_256, 32, "AES-256-GCM", 1000, CALG_AES_128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.algId << " cut " << std::dec << c.cut);
        const Bytes value = Random(32, rng_), iv = Random(12, rng_), plain = Random(c.cut + 77, rng_);
        const Bytes peerKey(value.begin(), value.begin() + static_cast<long>(c.keyBytes));
        Bytes theirs(plain.size()), theirTag(16);
        EVP_CIPHER *type = EVP_CIPHER_fetch(nullptr, c.peer, nullptr);
        ASSERT_NE(type, nullptr);
        EVP_CIPHER_CTX *peer = EVP_CIPHER_CTX_new();
        int written = 0;
        EXPECT_EQ(EVP_EncryptInit_ex(peer, type, nullptr, peerKey.data(), iv.data()), 1);
        EXPECT_EQ(EVP_EncryptUpdate(peer, theirs.data(), &written, plain.data(), static_cast<int>(plain.size())), 1);
        EXPECT_EQ(EVP_EncryptFinal_ex(peer, theirs.data(), &written), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(peer, EVP_CTRL_GCM_GET_TAG, 16, theirTag.data()), 1);
        EVP_CIPHER_CTX_free(peer);
        EVP_CIPHER_free(type);
        const HCRYPTKEY_CSP exchange = ForeignKey(c.exportId, Random(32, rng_));
        auto tagOf = [&](HCRYPTKEY_CSP key) {
            Bytes tag(16);
            DWORD length = static_cast<DWORD>(tag.size());
            EXPECT_TRUE(Table()->CPGetKeyParam(prov_, key, KP_AUTH_TAG, tag.data(), &length, 0))
                << std::hex << GetLastError();
            return tag;
        };
        for (bool encrypt : {true, false}) {
            const Bytes &in = encrypt ? plain : theirs;
            const HCRYPTKEY_CSP key = ForeignKey(c.algId, value);
            SetWord(key, KP_MODE, 34);
            EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
            Bytes out = Run(key, in.data(), c.cut, false, encrypt);
            const HCRYPTKEY_CSP moved = Import(Export(key, exchange), exchange);
            ASSERT_NE(moved, 0u) << std::hex << error_;
            // A duplicate of the running key takes its GCM state along too.
            HCRYPTKEY_CSP twin = 0;
            ASSERT_TRUE(Table()->CPDuplicateKey(prov_, key, nullptr, 0, &twin)) << std::hex << GetLastError();
            Keep(twin);
            const Bytes tail = Run(moved, in.data() + c.cut, in.size() - c.cut, true, encrypt);
            out.insert(out.end(), tail.begin(), tail.end());
            EXPECT_EQ(ToHex(out), ToHex(encrypt ? theirs : plain)) << (encrypt ? "encrypting" : "decrypting");
            for (HCRYPTKEY_CSP other : {key, twin})
                EXPECT_EQ(ToHex(Run(other, in.data() + c.cut, in.size() - c.cut, true, encrypt)), ToHex(tail));
            if (encrypt) {
                for (HCRYPTKEY_CSP k : {moved, key, twin}) EXPECT_EQ(ToHex(tagOf(k)), ToHex(theirTag));
                continue;
            }
            Bytes wrong = theirTag;
            wrong[15] ^= 0x80;
            EXPECT_FALSE(SetBlob(moved, KP_AUTH_TAG, wrong));
            EXPECT_TRUE(SetBlob(moved, KP_AUTH_TAG, theirTag)) << std::hex << GetLastError();
        }
    }
}

TEST_F(OpaqueBlob, ForeignBlobRefusesChangesCrcSealsAndRunningKeys) {
    const HCRYPTKEY_CSP exchange = ForeignKey(CALG_AES_256, Random(32, rng_));
    const HCRYPTKEY_CSP key = ForeignKey(CALG_RC4, Random(32, rng_));
    EXPECT_TRUE(SetBlob(key, KP_SALT_EX, Random(11, rng_)));
    const Bytes blob = Export(key, exchange);
    ASSERT_NE(Import(blob, exchange), 0u) << std::hex << error_;
    // Every changed bit, the encrypted and MACed RC4 schedule among them, is refused.
    for (size_t at = 0; at < blob.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = blob;
            bad[at] ^= static_cast<BYTE>(1 << bit);
            EXPECT_EQ(Import(bad, exchange), 0u) << at << " bit " << bit;
            if (at >= 12) {
                EXPECT_EQ(error_, static_cast<DWORD>(NTE_BAD_DATA)) << at << " bit " << bit;
            }
        }
    }
    // A plain CRC-32 check value, as is or over raised permissions.
    const Bytes crcOnly = ResealedWithCrc(blob, nullptr);
    const Bytes raised = ResealedWithCrc(blob, [](ASN1T_KorvelOpaqueBlob *b) { b->blobData.cmnKF.data[0] |= 0x04; });
    for (const Bytes &forged : {crcOnly, raised}) {
        EXPECT_EQ(Import(forged, exchange), 0u);
        EXPECT_EQ(error_, static_cast<DWORD>(NTE_BAD_DATA));
    }
    // A blob named for another export key.
    const HCRYPTKEY_CSP other = ForeignKey(CALG_3DES, Random(32, rng_));
    EXPECT_EQ(Import(blob, other), 0u);
    EXPECT_EQ(error_, static_cast<DWORD>(NTE_BAD_DATA));
    // A running RC4 key travels with its state, which one changed octet of the encrypted state refuses.
    const Bytes half = Random(10, rng_);
    Run(key, half.data(), half.size(), false, true);
    const Bytes running = Export(key, exchange);
    ASSERT_NE(Import(running, exchange), 0u) << std::hex << error_;
    Bytes changed = running;
    changed[running.size() - 150] ^= 0x20;
    EXPECT_EQ(Import(changed, exchange), 0u);
}

// Under an RSA exchange key anyone with the public key can write a blob: no MACs, a CRC-32 against damage, and
// no more rights than an ordinary foreign import gives, whatever the blob's cmnKF says.
TEST_F(OpaqueBlob, ForeignBlobUnderAnRsaKeyCarriesNoMacAndRaisesNoRights) {
    HCRYPTKEY_CSP rsa = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, 0xA400, 1024u << 16, &rsa)) << std::hex << GetLastError();
    Keep(rsa);
    const HCRYPTKEY_CSP key = ForeignKey(CALG_AES_128, Random(32, rng_));
    SetWord(key, KP_MODE, 1);
    EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, Random(16, rng_).data(), 0));
    const Bytes first = Random(40, rng_), second = Random(64, rng_);
    Run(key, first.data(), first.size(), true, true);
    const Bytes blob = Export(key, rsa);
    EXPECT_EQ(ToHex(ResealedWithCrc(blob, nullptr)), ToHex(blob)) << "the check is the CRC-32";
    auto import = [&](const Bytes &b, DWORD flags) -> HCRYPTKEY_CSP {
        HCRYPTKEY_CSP out = 0;
        SetLastError(0);
        const BOOL ok = Table()->CPImportKey(prov_, b.data(), static_cast<DWORD>(b.size()), rsa, flags, &out);
        error_ = ok ? 0 : GetLastError();
        return ok ? Keep(out) : 0;
    };
    const DWORD ordinary = 0x2FB;
    for (const DWORD flags : {0u, static_cast<DWORD>(CRYPT_EXPORTABLE)}) {
        const DWORD allowed = ordinary | (flags != 0 ? CRYPT_KEY_PERM_EXPORT : 0);
        const HCRYPTKEY_CSP moved = import(blob, flags);
        ASSERT_NE(moved, 0u) << std::hex << error_;
        EXPECT_EQ(Word(moved, KP_PERMISSIONS), Word(key, KP_PERMISSIONS) & allowed);
        const Bytes theirs = Run(key, second.data(), second.size(), true, true);
        EXPECT_EQ(ToHex(Run(moved, second.data(), second.size(), true, true)), ToHex(theirs));
        // Every permission raised in the blob: still no more than the ordinary import's.
        const Bytes raised = ResealedWithCrc(blob, [](ASN1T_KorvelOpaqueBlob *b) {
            for (int i = 0; i < 4; ++i) b->blobData.cmnKF.data[i] = 0xFF;
        });
        const HCRYPTKEY_CSP forged = import(raised, flags);
        ASSERT_NE(forged, 0u) << std::hex << error_;
        EXPECT_EQ(Word(forged, KP_PERMISSIONS) & ~allowed, 0u);
    }
    // A blob with a MAC, or with a damaged CRC, is refused.
    const Bytes withMac = ResealedWithCrc(blob, [](ASN1T_KorvelOpaqueBlob *b) {
        static BYTE mac[64] = {};
        b->blobData.encryptedKey.u.foreignKey->m.macPresent = 1;
        b->blobData.encryptedKey.u.foreignKey->mac = {sizeof mac, mac};
    });
    Bytes damaged = blob;
    damaged.back() ^= 0x01;
    for (const Bytes &bad : {withMac, damaged}) {
        EXPECT_EQ(import(bad, 0), 0u);
        EXPECT_EQ(error_, static_cast<DWORD>(NTE_BAD_DATA));
    }
}

TEST_F(OpaqueBlob, GenericSecretTravelsWithoutTheCipherElements) {
    const HCRYPTKEY_CSP exchange = ForeignKey(CALG_AES_128, Random(32, rng_));
    HCRYPTKEY_CSP secret = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, 0x6615, 40 << 16 | CRYPT_EXPORTABLE, &secret)) << std::hex << GetLastError();
    Keep(secret);
    const Bytes blob = Export(secret, exchange);
    ASN1ScopedContext c;
    ASSERT_TRUE(c.ready());
    ASN1T_KorvelOpaqueBlob decoded{};
    ASSERT_EQ(xd_setp(c.get(), blob.data() + 12, blob.size() - 12), 0);
    ASSERT_EQ(asn1D_KorvelOpaqueBlob(c.get(), &decoded, ASN1EXPL, 0), 0);
    const auto &m = decoded.blobData.m;
    EXPECT_FALSE(m.ivPresent || m.currentIvPresent || m.partialBlockPresent || m.modeBitsPresent || m.specificPresent);
    const HCRYPTKEY_CSP moved = Import(blob, exchange);
    ASSERT_NE(moved, 0u) << std::hex << error_;
    EXPECT_EQ(Word(moved, KP_KEYLEN), 40u);
}

}  // namespace
