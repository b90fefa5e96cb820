// TLS master keys and the TLS PRF: the PRF of R 50.1.113-2016 (RFC 7836) from a 0x8031 object; master
// secrets, extended master secrets, PRF output and key blocks against OpenSSL's TLS1-PRF with the GOST
// provider's digests, SHA-256 and MD5-SHA1; the channel keys cut from key blocks; the 60-byte GOST blob
// against a recomputation with the GOST engine's cipher and MAC; and the refusals of the master-key layer.
// The engine's S-box setting goes through its deprecated control interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <gost/foreign.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "gost_engine.h"
#include "provider/arena.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "provider_calls.h"
#include "random/selftests.h"
#include "vectors.h"
#include "provider_contexts.h"

namespace {

using Bytes = std::vector<BYTE>;
using zt::provider::testing::Table;
using zt::provider::testing::VerifyContext;
using zt::testing::FromHex;
using zt::testing::Vector;
using zt::testing::VectorsOf;

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes Slice(const Bytes &b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// OpenSSL's TLS1-PRF runs in the shared context of the default and the GOST providers.
OSSL_LIB_CTX *PeerLibrary() { return zt::gost::testing::GostProviderLibrary(); }

bool PeerPrfAvailable() {
    EVP_MD *md = EVP_MD_fetch(PeerLibrary(), "md_gost12_256", nullptr);
    EVP_MD_free(md);
    return md != nullptr;
}

Bytes PeerPrf(const char *digest, const Bytes &secret, const Bytes &seed, size_t n) {
    EVP_KDF *kdf = EVP_KDF_fetch(PeerLibrary(), "TLS1-PRF", nullptr);
    EVP_KDF_CTX *kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    Bytes out(n);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<BYTE *>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<BYTE *>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = kctx != nullptr && EVP_KDF_derive(kctx, out.data(), n, params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    if (!ok) out.clear();
    return out;
}

#define NEED_PEER_PRF()                                                                                  \
    do {                                                                                                 \
        if (!PeerPrfAvailable()) {                                                                       \
            if (::zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST provider does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST provider is not available";                                  \
        }                                                                                                \
    } while (0)

// A verify context and the master keys, PRF objects and key blocks made on it by the internal functions.
class TlsMaster : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(context_.container(), nullptr); }
    void TearDown() override {
        for (CRYPT_HASH_OBJECT *h : hashes_) DestroyHash(ctx(), h);
        for (CRYPT_KEY_OBJECT *k : keys_) DestroyMasterKey(ctx(), k);
    }
    _KV_CALL_CTX_ *ctx() { return context_.ctx(); }
    _CRYPT_CONTAINER_ *container() { return context_.container(); }

    // A master key over a premaster of known value (mask XOR for a foreign one, additive for a GOST one).
    CRYPT_KEY_OBJECT *Master(const Bytes &premaster, DWORD mask, DWORD creationFlags = 0) {
        zt::provider::ScopedScratchArena arena(ctx());
        KeyMaterial *secret =
            CreateUserKeyMaterial(ctx(), container()->generator, premaster.data(), static_cast<DWORD>(premaster.size()),
                                  KEY_OPTION_MASK, mask, nullptr, 0);
        if (secret == nullptr) return nullptr;
        CRYPT_KEY_OBJECT *key =
            CreateMasterKey(ctx(), container(), secret, CRYPT_MASTER_KEY_PERMISSIONS, creationFlags);
        if (key != nullptr) keys_.push_back(key);
        return key;
    }
    CRYPT_HASH_OBJECT *Hash(ALG_ID algId, CRYPT_KEY_OBJECT *key) {
        zt::provider::ScopedScratchArena arena(ctx());
        rSetLastError(ctx(), 0);
        CRYPT_HASH_OBJECT *hash = CreateHash(ctx(), container(), algId, key, 0, nullptr);
        if (hash != nullptr) hashes_.push_back(hash);
        return hash;
    }
    bool Set(CRYPT_KEY_OBJECT *key, DWORD param, const void *data) {
        zt::provider::ScopedScratchArena arena(ctx());
        rSetLastError(ctx(), 0);
        return SetMasterKeyParam(ctx(), container(), key, param, static_cast<const BYTE *>(data)) != FALSE;
    }
    bool Choose(CRYPT_KEY_OBJECT *key, DWORD use, ALG_ID algId, DWORD bits = 0, DWORD ivBytes = 0) {
        SCHANNEL_ALG choice{use, algId, bits, 0, ivBytes};
        return Set(key, KP_SCHANNEL_ALG, &choice);
    }
    bool SetBlob(CRYPT_KEY_OBJECT *key, DWORD param, const Bytes &value) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(value.size()), const_cast<BYTE *>(value.data())};
        return Set(key, param, &blob);
    }
    bool SetPrfPiece(CRYPT_HASH_OBJECT *hash, DWORD param, const Bytes &value) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(value.size()), const_cast<BYTE *>(value.data())};
        rSetLastError(ctx(), 0);
        return SetHashParam(ctx(), container(), hash, param, reinterpret_cast<const BYTE *>(&blob)) != FALSE;
    }
    Bytes PrfOutput(CRYPT_HASH_OBJECT *hash, DWORD n) {
        zt::provider::ScopedScratchArena arena(ctx());
        Bytes out(n);
        DWORD length = n;
        rSetLastError(ctx(), 0);
        if (!GetHashParam(ctx(), container(), hash, HP_HASHVAL, out.data(), &length)) return {};
        out.resize(length);
        return out;
    }
    Bytes Value(const KeyMaterial *material) {
        if (material == nullptr || material->keyShare == nullptr) return {};
        Bytes value(material->keyShare->length);
        if (DemaskKeyMaterial(ctx(), nullptr, material, value.data()) != 1) value.clear();
        return value;
    }
    Bytes Secret(CRYPT_KEY_OBJECT *key) { return Value(MasterKeyData(key)->secret); }

public:
    Bytes ValueOf(const KeyMaterial *material) { return Value(material); }

protected:
    // The key block of a key-block object: the first member of its state.
    Bytes Block(CRYPT_HASH_OBJECT *hash) { return Value(*static_cast<KeyMaterial *const *>(hash->state)); }
    DWORD Error() { return rGetLastError(ctx()); }

    VerifyContext context_{80};
    std::vector<CRYPT_KEY_OBJECT *> keys_;
    std::vector<CRYPT_HASH_OBJECT *> hashes_;
};

TEST_F(TlsMaster, ThePublishedStreebogPrfComesOutOfAPrfObject) {
    const Vector v = VectorsOf("kdf.vec", "PRF-TLS-GOSTR3411-2012-256").at(0);
    const Bytes secret = v.Hex("Secret"), label = v.Hex("Label"), seed = v.Hex("Seed"), expected = v.Hex("Out");
    ASSERT_EQ(expected.size(), 64u);
    // A GOST premaster without randoms serves the PRF object as it is.
    CRYPT_KEY_OBJECT *key = Master(secret, KEY_MASK_ADD32);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(MasterKeyData(key)->gost, 1u);
    CRYPT_HASH_OBJECT *prf = Hash(CALG_TLS1PRF_2012, key);
    ASSERT_NE(prf, nullptr) << std::hex << Error();
    EXPECT_EQ(PrfOutput(prf, 64), Bytes{}) << "no label and seed yet";
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_HASH));
    ASSERT_TRUE(SetPrfPiece(prf, HP_TLS1PRF_LABEL, label));
    ASSERT_TRUE(SetPrfPiece(prf, HP_TLS1PRF_SEED, seed));
    EXPECT_FALSE(SetPrfPiece(prf, HP_TLS1PRF_LABEL, {}));
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(PrfOutput(prf, 64), expected) << "the empty label left the earlier one in place";
    EXPECT_EQ(PrfOutput(prf, 20), Slice(expected, 0, 20));
    EXPECT_EQ(Secret(key), secret) << "the premaster stays as it was";
}

// Master secrets, PRF output and key blocks of each PRF digest against OpenSSL; the channel keys and IVs cut
// from the key block are its slices in the RFC 5246 order.
TEST_F(TlsMaster, MasterSecretsPrfOutputAndKeyBlocksAgreeWithOpenSsl) {
    NEED_PEER_PRF();
    struct Case {
        ALG_ID prf;  // the choice set on the master key
        const char *peerDigest;
        DWORD premasterBytes;
        DWORD mask;
        DWORD secretBytes;  // of the premaster the PRF takes: a GOST PRF takes the first 32 of a foreign one
        ALG_ID prfObject;
        ALG_ID keyBlock;
        ALG_ID mac;
        ALG_ID cipher;
        DWORD cipherBits;
        DWORD macBytes, keyBytes, ivBytes;
    } cases[] = {
        {0x800C, "SHA256", 48, KEY_MASK_ADD2, 48, 0x800A, 0x4C02, 0x8004, 0x660E, 128, 20, 16, 16},
        {0x800F, "MD5-SHA1", 48, KEY_MASK_ADD2, 48, 0x800A, 0x4C02, 0x8003, 0x6610, 0, 16, 32, 16},
        {0x800A, "md_gost94", 32, KEY_MASK_ADD32, 32, 0x800A, 0x8020, 0x661E, 0x661E, 0, 32, 32, 8},
        {0x8031, "md_gost12_256", 48, KEY_MASK_ADD2, 32, 0x8031, 0x8036, 0x661E, 0x661E, 0, 32, 32, 8},
    };
    std::mt19937 rng(0x7153);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peerDigest);
        const Bytes premaster = zt::provider::testing::Random(c.premasterBytes, rng);
        const Bytes client = zt::provider::testing::Random(32, rng), server = zt::provider::testing::Random(32, rng);
        const Bytes sessionHash = zt::provider::testing::Random(32, rng);
        CRYPT_KEY_OBJECT *key = Master(premaster, c.mask);
        ASSERT_NE(key, nullptr) << std::hex << Error();
        ASSERT_TRUE(Choose(key, SCHANNEL_PRF, c.prf)) << std::hex << Error();
        ASSERT_TRUE(Choose(key, SCHANNEL_MAC_KEY, c.mac));
        ASSERT_TRUE(Choose(key, SCHANNEL_ENC_KEY, c.cipher, c.cipherBits));
        ASSERT_TRUE(Set(key, KP_CLIENT_RANDOM, client.data()));
        ASSERT_TRUE(Set(key, KP_SERVER_RANDOM, server.data()));
        CRYPT_KEY_OBJECT *extended = DuplicateMasterKey(ctx(), container(), key);
        ASSERT_NE(extended, nullptr);
        keys_.push_back(extended);
        ASSERT_TRUE(SetBlob(extended, KP_SESSION_HASH, sessionHash));

        const Bytes pms = Slice(premaster, 0, c.secretBytes);
        ASSERT_TRUE(ExpandPremaster(ctx(), container(), key)) << std::hex << Error();
        const Bytes master = Secret(key);
        EXPECT_EQ(master, PeerPrf(c.peerDigest, pms, Join({Text("master secret"), client, server}), 48));
        EXPECT_EQ(key->keyLength, 48u);
        EXPECT_EQ(key->flags & CRYPT_KEY_PERM_EXPORT, 0u) << "an expanded key is no longer exported";
        // The session hash takes precedence over the randoms (RFC 7627).
        ASSERT_TRUE(ExpandPremaster(ctx(), container(), extended)) << std::hex << Error();
        EXPECT_EQ(Secret(extended),
                  PeerPrf(c.peerDigest, pms, Join({Text("extended master secret"), sessionHash}), 48));

        CRYPT_HASH_OBJECT *prf = Hash(c.prfObject, key);
        ASSERT_NE(prf, nullptr) << std::hex << Error();
        const Bytes label = Text("client finished"), seed = zt::provider::testing::Random(32, rng);
        ASSERT_TRUE(SetPrfPiece(prf, HP_TLS1PRF_LABEL, label));
        ASSERT_TRUE(SetPrfPiece(prf, HP_TLS1PRF_SEED, seed));
        EXPECT_EQ(PrfOutput(prf, 12), PeerPrf(c.peerDigest, master, Join({label, seed}), 12));
        EXPECT_EQ(PrfOutput(prf, 1000), PeerPrf(c.peerDigest, master, Join({label, seed}), 1000));

        CRYPT_HASH_OBJECT *block = Hash(c.keyBlock, key);
        ASSERT_NE(block, nullptr) << std::hex << Error();
        const size_t half = c.macBytes + c.keyBytes + c.ivBytes;
        const Bytes expected = PeerPrf(c.peerDigest, master, Join({Text("key expansion"), server, client}), 2 * half);
        ASSERT_EQ(Block(block), expected);
        // The keys of each side: client MAC, server MAC, client key, server key, client IV, server IV.
        const bool gost = c.keyBlock != CALG_SCHANNEL_MASTER_HASH;
        for (DWORD side : {0u, 1u}) {
            SCOPED_TRACE(side);
            zt::provider::ScopedScratchArena arena(ctx());
            const DWORD serverFlag = side != 0 ? CRYPT_SERVER : 0;
            CRYPT_KEY_OBJECT *macKey =
                CreateSessionKey(ctx(), container(), gost ? 0x6C03 : CALG_SCHANNEL_MAC_KEY, block, SESSION_SOURCE_HASH,
                                 nullptr, CRYPT_SESSION_KEY_PERMISSIONS, serverFlag);
            ASSERT_NE(macKey, nullptr) << std::hex << Error();
            EXPECT_EQ(Value(SessionKeyMaterial(macKey)), Slice(expected, side * c.macBytes, c.macBytes));
            DestroySessionKey(ctx(), macKey);
            CRYPT_KEY_OBJECT *cipherKey =
                CreateSessionKey(ctx(), container(), gost ? 0x6C07 : CALG_SCHANNEL_ENC_KEY, block, SESSION_SOURCE_HASH,
                                 nullptr, CRYPT_SESSION_KEY_PERMISSIONS, serverFlag);
            ASSERT_NE(cipherKey, nullptr) << std::hex << Error();
            EXPECT_EQ(Value(SessionKeyMaterial(cipherKey)),
                      Slice(expected, 2 * c.macBytes + side * c.keyBytes, c.keyBytes));
            Bytes iv(c.ivBytes);
            if (CRYPT_FOREIGN_KEY *foreign = ForeignSessionPart(cipherKey))
                EVP_CIPHER_CTX_get_original_iv(foreign->cipher.evp, iv.data(), iv.size());
            else
                std::memcpy(iv.data(), GostSessionPart(cipherKey)->context->iv, iv.size());
            EXPECT_EQ(iv, Slice(expected, 2 * (c.macBytes + c.keyBytes) + side * c.ivBytes, c.ivBytes));
            DestroySessionKey(ctx(), cipherKey);
        }
    }
}

// The IV length of the key block is the caller's (the cipher choice's reserved word): a foreign cipher key takes its
// IV from the block only when that length is the cipher's own IV length.
TEST_F(TlsMaster, AKeyBlockIvOfAnotherLengthThanTheCiphersIsRefused) {
    struct Case {
        ALG_ID mac, cipher;
        DWORD bits, ivBytes;
        bool taken;
    } cases[] = {
        {0x8004, CALG_AES_128, 128, 16, true},  {0x8004, CALG_AES_128, 128, 4, false},
        {0x8004, CALG_AES_256, 256, 32, false}, {0x8004, CALG_3DES, 0, 8, true},
        {0x8004, CALG_3DES, 0, 2, false},       {0x661E, 0x661E, 0, 8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cipher << " " << std::dec << c.ivBytes);
        const bool gost = c.cipher == CALG_G28147;
        CRYPT_KEY_OBJECT *key = Master(Bytes(gost ? 32 : 48, 0x5A), gost ? KEY_MASK_ADD32 : KEY_MASK_ADD2);
        ASSERT_NE(key, nullptr) << std::hex << Error();
        ASSERT_TRUE(Choose(key, SCHANNEL_PRF, gost ? 0x800A : 0x800C));
        ASSERT_TRUE(Choose(key, SCHANNEL_MAC_KEY, c.mac));
        ASSERT_TRUE(Choose(key, SCHANNEL_ENC_KEY, c.cipher, c.bits, c.ivBytes));
        ASSERT_TRUE(Set(key, KP_CLIENT_RANDOM, Bytes(32, 1).data()));
        ASSERT_TRUE(Set(key, KP_SERVER_RANDOM, Bytes(32, 2).data()));
        ASSERT_TRUE(ExpandPremaster(ctx(), container(), key)) << std::hex << Error();
        CRYPT_HASH_OBJECT *block = Hash(gost ? 0x8020 : 0x4C02, key);
        ASSERT_NE(block, nullptr) << std::hex << Error();
        zt::provider::ScopedScratchArena arena(ctx());
        CRYPT_KEY_OBJECT *cipherKey = CreateSessionKey(ctx(), container(), gost ? 0x6C07 : CALG_SCHANNEL_ENC_KEY, block,
                                                       SESSION_SOURCE_HASH, nullptr, CRYPT_SESSION_KEY_PERMISSIONS, 0);
        EXPECT_EQ(cipherKey != nullptr, c.taken) << std::hex << Error();
        if (cipherKey != nullptr) {
            DestroySessionKey(ctx(), cipherKey);
        } else {
            EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_TYPE));
        }
    }
}

// RFC 2246 splits the secret into halves that share the middle byte of an odd length; the halves of a 66-byte
// (P-521), 47-byte or 49-byte secret start inside a 32-bit word or end inside one.
TEST_F(TlsMaster, TheTls10SplitTakesExactHalvesOfAnyLength) {
    NEED_PEER_PRF();
    std::mt19937 rng(0x2246);
    for (DWORD n : {48u, 66u, 47u, 49u}) {
        SCOPED_TRACE(n);
        const Bytes premaster = zt::provider::testing::Random(n, rng);
        const Bytes client = zt::provider::testing::Random(32, rng), server = zt::provider::testing::Random(32, rng);
        CRYPT_KEY_OBJECT *key = Master(premaster, KEY_MASK_ADD2);
        ASSERT_NE(key, nullptr) << std::hex << Error();
        ASSERT_EQ(Secret(key), premaster);
        ASSERT_TRUE(Set(key, KP_CLIENT_RANDOM, client.data()));
        ASSERT_TRUE(Set(key, KP_SERVER_RANDOM, server.data()));
        ASSERT_TRUE(ExpandPremaster(ctx(), container(), key)) << std::hex << Error();
        EXPECT_EQ(Secret(key), PeerPrf("MD5-SHA1", premaster, Join({Text("master secret"), client, server}), 48));
    }
}

TEST_F(TlsMaster, TheMasterKeyLayerRefusesWhatItCannotDo) {
    const Bytes premaster(48, 0x5A);
    CRYPT_KEY_OBJECT *key = Master(premaster, KEY_MASK_ADD2);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(MasterKeyData(key)->gost, 0u);
    EXPECT_EQ(MasterKeyData(key)->prf.Algid, CALG_TLS_PRF_MD5_SHA1) << "the default of a foreign secret";
    const DWORD badVersion = 0x304, version = 0x303, otherPrf = CALG_SHA_256;
    struct Refusal {
        const char *what;
        DWORD param;
        const void *data;
        DWORD code;
    } refusals[] = {
        {"version 0x304", KP_HIGHEST_VERSION, &badVersion, static_cast<DWORD>(NTE_BAD_DATA)},
        {"no random", KP_CLIENT_RANDOM, nullptr, static_cast<DWORD>(NTE_BAD_DATA)},
        {"KP_PREHASH of a foreign digest", KP_PREHASH, &otherPrf, static_cast<DWORD>(NTE_BAD_DATA)},
        {"unknown parameter", KP_ALGID, &version, static_cast<DWORD>(NTE_BAD_TYPE)},
    };
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(Set(key, r.param, r.data)) << r.what;
        EXPECT_EQ(Error(), r.code) << r.what;
    }
    EXPECT_FALSE(SetBlob(key, KP_SESSION_HASH, {}));
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_FALSE(Choose(key, 3, 0x8004));
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_DATA));
    DWORD length = 4;
    BYTE buffer[4];
    EXPECT_FALSE(GetMasterKeyParam(ctx(), container(), key, KP_ALGID, buffer, &length));
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_TYPE));
    // The version goes into the premaster's two leading bytes; a versioned foreign secret is no longer cut
    // down to a GOST one.
    ASSERT_TRUE(Set(key, KP_HIGHEST_VERSION, &version));
    Bytes versioned = premaster;
    versioned[0] = 3;
    versioned[1] = 3;
    EXPECT_EQ(Secret(key), versioned);
    EXPECT_FALSE(Choose(key, SCHANNEL_PRF, 0x8021));
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_EQ(MasterKeyData(key)->prf.Algid, CALG_TLS_PRF_MD5_SHA1) << "the refused choice is not kept";
    // A key block needs both randoms, the MAC and the cipher choice.
    EXPECT_EQ(Hash(0x4C02, key), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_KEY));
    const Bytes random(32, 1);
    ASSERT_TRUE(Set(key, KP_CLIENT_RANDOM, random.data()));
    ASSERT_TRUE(Set(key, KP_SERVER_RANDOM, random.data()));
    ASSERT_TRUE(Choose(key, SCHANNEL_MAC_KEY, 0x8004));
    ASSERT_TRUE(Choose(key, SCHANNEL_ENC_KEY, 0x6C01));
    EXPECT_EQ(Hash(0x4C02, key), nullptr) << "a cipher no key block serves";
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_KEY));
    ASSERT_TRUE(Choose(key, SCHANNEL_ENC_KEY, 0x660E, 128));
    CRYPT_HASH_OBJECT *block = Hash(0x4C02, key);
    ASSERT_NE(block, nullptr) << std::hex << Error();
    EXPECT_EQ(Block(block).size(), 104u) << "2 x (20 + 16 + 16)";
    EXPECT_EQ(PrfOutput(block, 32), Bytes{}) << "a key block has no readable value";
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_TYPE));
    // After the expansion the version is fixed; PRF objects are not duplicated.
    EXPECT_FALSE(Set(key, KP_HIGHEST_VERSION, &version));
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    CRYPT_HASH_OBJECT *prf = Hash(CALG_TLS1PRF, key);
    ASSERT_NE(prf, nullptr);
    EXPECT_EQ(DuplicateHash(ctx(), container(), prf), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_ALGID));
    // Creation: a length that disagrees with the secret, and the flag 0x40.
    EXPECT_EQ(Master(premaster, KEY_MASK_ADD2, 32u << 19), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(Master(premaster, KEY_MASK_ADD2, 0x40), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_FLAGS));
    // A secret from a key agreement must be XOR-masked.
    EXPECT_EQ(Master(Bytes(32, 7), KEY_MASK_ADD32, (32u << 19) | TLS_MASTER_CREATE_AGREED), nullptr);
    EXPECT_EQ(Error(), static_cast<DWORD>(NTE_BAD_FLAGS));
    // Hashing a master key hashes its master secret, expanding the premaster first.
    CRYPT_KEY_OBJECT *hashed = Master(premaster, KEY_MASK_ADD2);
    ASSERT_NE(hashed, nullptr);
    ASSERT_TRUE(Set(hashed, KP_CLIENT_RANDOM, random.data()));
    ASSERT_TRUE(Set(hashed, KP_SERVER_RANDOM, random.data()));
    CRYPT_HASH_OBJECT *digest = Hash(0x8021, nullptr);
    ASSERT_NE(digest, nullptr);
    ASSERT_TRUE(HashSessionKey(ctx(), container(), digest, hashed, HASH_KEY_STORED_ORDER)) << std::hex << Error();
    EXPECT_NE(MasterKeyData(hashed)->flags & TLS_MASTER_EXPANDED, 0u);
    CRYPT_HASH_OBJECT *plain = Hash(0x8021, nullptr);
    const Bytes masterSecret = Secret(hashed);
    ASSERT_TRUE(HashData(ctx(), plain, masterSecret.data(), static_cast<DWORD>(masterSecret.size())));
    EXPECT_EQ(PrfOutput(digest, 32), PrfOutput(plain, 32));
    // KP_PREHASH cuts a foreign secret down to a GOST one and expands at once.
    CRYPT_KEY_OBJECT *prehashed = Master(premaster, KEY_MASK_ADD2);
    ASSERT_NE(prehashed, nullptr);
    ASSERT_TRUE(Set(prehashed, KP_CLIENT_RANDOM, random.data()));
    ASSERT_TRUE(Set(prehashed, KP_SERVER_RANDOM, random.data()));
    ASSERT_TRUE(Set(prehashed, KP_PREHASH, nullptr)) << std::hex << Error();
    EXPECT_EQ(MasterKeyData(prehashed)->gost, 1u);
    EXPECT_EQ(MasterKeyData(prehashed)->prf.Algid, CALG_GR3411);
    EXPECT_NE(MasterKeyData(prehashed)->flags & TLS_MASTER_EXPANDED, 0u);
}

// The plain value of the key behind a handle: a session key's current key or a master key's secret.
Bytes HandleValue(TlsMaster &test, _KV_CALL_CTX_ *ctx, HCRYPTKEY handle) {
    void *object = KvCSPGetHandle(ctx, static_cast<DWORD>(handle), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
    if (object == nullptr) return {};
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(object);
    const CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    Bytes value = test.ValueOf(master != nullptr ? master->secret : SessionKeyMaterial(key));
    KvCSPReleaseHandle(ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
    return value;
}

TEST_F(TlsMaster, GostPremastersTravelInSixtyByteBlobsUnderEveryExchangeId) {
    ZT_NEED_GOST_ENGINE();
    NEED_PEER_PRF();
    // The exchange keys and the engine's gost89 use the tc26 S-box, which gost-mac-12 always takes.
    constexpr char kSBox[] = "1.2.643.7.1.2.5.1.1";
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", kSBox, 0), 1);
    const HCRYPTPROV prov = context_.handle();
    std::mt19937 rng(0x4357);
    for (DWORD exportId : {0x661Fu, 0x6620u, 0x6621u}) {
        SCOPED_TRACE(exportId);
        HCRYPTKEY kek = 0, master = 0;
        ASSERT_TRUE(Table()->CPGenKey(prov, 0x661E, CRYPT_EXPORTABLE, &kek)) << std::hex << GetLastError();
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, kek, KP_CIPHEROID, reinterpret_cast<const BYTE *>(kSBox), 0))
            << std::hex << GetLastError();
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, kek, KP_ALGID, reinterpret_cast<const BYTE *>(&exportId), 0));
        const Bytes ukm = zt::provider::testing::Random(8, rng);
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, kek, KP_IV, ukm.data(), 0));
        ASSERT_TRUE(Table()->CPGenKey(prov, CALG_TLS1_MASTER, (256u << 16) | CRYPT_EXPORTABLE, &master))
            << std::hex << GetLastError();
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(prov, master, kek, 1, 0, nullptr, &length)) << std::hex << GetLastError();
        ASSERT_EQ(length, 60u);
        Bytes blob(length);
        ASSERT_TRUE(Table()->CPExportKey(prov, master, kek, 1, 0, blob.data(), &length)) << std::hex << GetLastError();
        EXPECT_EQ(Slice(blob, 0, 16), FromHex("01200000064c0000fd514a371e660000"));
        EXPECT_EQ(Slice(blob, 16, 8), ukm);
        // The wrapped premaster and its MAC, recomputed under the diversified KEK.
        const Bytes premaster = HandleValue(*this, ctx(), master);
        ASSERT_EQ(premaster.size(), 32u);
        const Bytes kekValue = HandleValue(*this, ctx(), kek);
        ASSERT_EQ(kekValue.size(), 32u);
        const Bytes diversified = zt::gost::testing::PeerRfc4357Diversify(kekValue, ukm);
        EXPECT_EQ(Slice(blob, 24, 32), zt::gost::testing::PeerGost89Ecb(diversified, premaster));
        // The MAC starts from the UKM (RFC 4357 section 6.3): the same as from zero over a first block xor the UKM.
        Bytes macInput = premaster;
        for (size_t i = 0; i < ukm.size(); ++i) macInput[i] ^= ukm[i];
        zt::gost::testing::PeerDigest mac("gost-mac-12", diversified);
        mac.Update(macInput.data(), macInput.size());
        EXPECT_EQ(Slice(blob, 56, 4), mac.Value());
        // Back in under the same key and UKM.
        HCRYPTKEY imported = 0;
        ASSERT_TRUE(Table()->CPImportKey(prov, blob.data(), length, kek, CRYPT_EXPORTABLE, &imported))
            << std::hex << GetLastError();
        EXPECT_EQ(HandleValue(*this, ctx(), imported), premaster);
        // Any changed byte of the wrapped key or its MAC, or a wrap id the export never writes, is refused.
        for (size_t at : {12u, 24u, 40u, 55u, 56u, 59u}) {
            Bytes bad = blob;
            bad[at] ^= 0x01;
            HCRYPTKEY none = 0;
            EXPECT_EQ(zt::provider::testing::Failure(
                          [&] { return Table()->CPImportKey(prov, bad.data(), length, kek, 0, &none); }),
                      static_cast<DWORD>(NTE_BAD_DATA))
                << at;
        }
        // Expanded by its first key block, the premaster is gone: no export, no new version.
        const Bytes random(32, 9);
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, imported, KP_CLIENT_RANDOM, random.data(), 0));
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, imported, KP_SERVER_RANDOM, random.data(), 0));
        HCRYPTHASH block = 0;
        ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8020, imported, 0, &block)) << std::hex << GetLastError();
        EXPECT_EQ(HandleValue(*this, ctx(), imported).size(), 48u);
        EXPECT_EQ(zt::provider::testing::Failure(
                      [&] { return Table()->CPExportKey(prov, imported, kek, 1, 0, nullptr, &length); }),
                  static_cast<DWORD>(NTE_BAD_KEY_STATE));
        // The entry reduces the core's NTE_BAD_KEY_STATE to its own fallback.
        const DWORD version = 0x303;
        EXPECT_EQ(zt::provider::testing::Failure([&] {
                      return Table()->CPSetKeyParam(prov, imported, KP_HIGHEST_VERSION,
                                                    reinterpret_cast<const BYTE *>(&version), 0);
                  }),
                  static_cast<DWORD>(NTE_FAIL));
        EXPECT_TRUE(Table()->CPDestroyHash(prov, block));
        // A Finished value through the entries: a null buffer gives back the length asked for.
        HCRYPTHASH prf = 0;
        ASSERT_TRUE(Table()->CPCreateHash(prov, CALG_TLS1PRF, imported, 0, &prf)) << std::hex << GetLastError();
        const Bytes label = Text("server finished");
        CRYPT_DATA_BLOB piece{static_cast<DWORD>(label.size()), const_cast<BYTE *>(label.data())};
        ASSERT_TRUE(Table()->CPSetHashParam(prov, prf, HP_TLS1PRF_LABEL, reinterpret_cast<const BYTE *>(&piece), 0));
        piece = {static_cast<DWORD>(random.size()), const_cast<BYTE *>(random.data())};
        ASSERT_TRUE(Table()->CPSetHashParam(prov, prf, HP_TLS1PRF_SEED, reinterpret_cast<const BYTE *>(&piece), 0));
        DWORD finishedLength = 12;
        ASSERT_TRUE(Table()->CPGetHashParam(prov, prf, HP_HASHVAL, nullptr, &finishedLength, 0));
        EXPECT_EQ(finishedLength, 12u);
        Bytes finished(12);
        ASSERT_TRUE(Table()->CPGetHashParam(prov, prf, HP_HASHVAL, finished.data(), &finishedLength, 0))
            << std::hex << GetLastError();
        EXPECT_EQ(finished, PeerPrf("md_gost94", HandleValue(*this, ctx(), imported), Join({label, random}), 12));
        EXPECT_TRUE(Table()->CPDestroyHash(prov, prf));
        for (HCRYPTKEY key : {kek, master, imported}) EXPECT_TRUE(Table()->CPDestroyKey(prov, key));
    }
}

}  // namespace

// The self-test of the TLS path: its stored channel keys are OpenSSL's md_gost94 TLS1-PRF expansion of the
// test key and randoms, and the test passes on the provider.
TEST_F(TlsMaster, TheMasterKeySelfTestAgreesWithThePeer) {
    NEED_PEER_PRF();
    const Bytes premaster(SelfTestDiversKey, SelfTestDiversKey + 32);
    const Bytes client(SelfTestClientRandom, SelfTestClientRandom + 32);
    const Bytes server(SelfTestServerRandom, SelfTestServerRandom + 32);
    const Bytes master = PeerPrf("md_gost94", premaster, Join({Text("master secret"), client, server}), 48);
    const Bytes block = PeerPrf("md_gost94", master, Join({Text("key expansion"), server, client}), 144);
    // Client MAC key, server MAC key, client key, server key, then the IVs.
    const size_t offsets[4] = {64, 0, 96, 32};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(SelfTestMasterKeys[i], SelfTestMasterKeys[i] + 32), Slice(block, offsets[i], 32)) << i;
    zt::provider::ScopedScratchArena arena(ctx());
    EXPECT_TRUE(TestMasterKey(ctx())) << std::hex << Error();
}
