// Keyed hash objects over session keys, through the provider's forwarders: keys of known value are derived
// from hash objects whose value is set. The GOST HMACs against RFC 7836 and the GOST engine, key order and
// key hashing, CALG_HMAC against OpenSSL, the GOST MACs against GOST R 34.13-2015, gost28147.vec and the
// engine, the carried MAC state, and the feedback KDF.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/entries.h"
#include "provider/hash.h"
#include "provider/provider.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::ToHex;

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Failure;
using zt::provider::testing::HashValue;
using zt::provider::testing::Reversed;
using zt::provider::testing::Table;

namespace {

class SessionHashes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(AcquireVerify(&provider_)); }
    void TearDown() override { EXPECT_TRUE(Table()->CPReleaseContext(provider_, 0)); }

    HCRYPTHASH Create(ALG_ID algId, HCRYPTKEY key = 0, DWORD flags = 0) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(provider_, algId, key, flags, &hash))
            << std::hex << algId << " " << GetLastError();
        return hash;
    }
    // A session key of the given value: the value set on a hash of its length, then derived.
    HCRYPTKEY Key(ALG_ID algId, const Bytes &value) {
        const bool foreign = algId != CALG_G28147 && algId != CALG_SYMMETRIC_512 && algId != CALG_GR3412_2015_M &&
                             algId != CALG_GR3412_2015_K;
        const ALG_ID source = value.size() == 64   ? CALG_GR3411_2012_512
                              : value.size() == 20 ? CALG_SHA1
                              : foreign            ? CALG_SHA_256
                                                   : CALG_GR3411_2012_256;
        const HCRYPTHASH hash = Create(source);
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_HASHVAL, value.data(), 0));
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(provider_, algId, hash, 0, &key))
            << std::hex << algId << " " << GetLastError();
        Destroy(hash);
        return key;
    }
    void DestroyKey(HCRYPTKEY key) { EXPECT_TRUE(Table()->CPDestroyKey(provider_, key)); }
    void Feed(HCRYPTHASH hash, const Bytes &data, size_t split = 0) {
        ASSERT_TRUE(Table()->CPHashData(provider_, hash, data.data(), static_cast<DWORD>(split), 0));
        ASSERT_TRUE(
            Table()->CPHashData(provider_, hash, data.data() + split, static_cast<DWORD>(data.size() - split), 0))
            << std::hex << GetLastError();
    }
    Bytes Value(HCRYPTHASH hash) { return HashValue(provider_, hash); }
    Bytes Mac(ALG_ID algId, HCRYPTKEY key, const Bytes &data, size_t split = 0) {
        const HCRYPTHASH hash = Create(algId, key);
        Feed(hash, data, split);
        Bytes value = Value(hash);
        Destroy(hash);
        return value;
    }
    // The plain digest of the bytes.
    Bytes Digest(ALG_ID algId, const Bytes &data) { return Mac(algId, 0, data); }
    Bytes HmacByBytes(ALG_ID algId, const Bytes &key, const Bytes &data) {
        const HCRYPTHASH hash = Create(algId);
        const CRYPT_DATA_BLOB blob{static_cast<DWORD>(key.size()), const_cast<BYTE *>(key.data())};
        EXPECT_TRUE(
            Table()->CPSetHashParam(provider_, hash, HP_HMAC_KEY_VALUE, reinterpret_cast<const BYTE *>(&blob), 0));
        Feed(hash, data);
        Bytes value = Value(hash);
        Destroy(hash);
        return value;
    }
    void Destroy(HCRYPTHASH hash) { EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash)); }

    HCRYPTPROV_CSP provider_ = 0;
};

TEST_F(SessionHashes, GostHmacsKeyedByAKeyGiveTheRfc7836Values) {
    for (const auto &[section, algId] : {std::pair<std::string, ALG_ID>{"HMAC-GOSTR3411-2012-256", 0x8034},
                                         std::pair<std::string, ALG_ID>{"HMAC-GOSTR3411-2012-512", 0x8035}}) {
        for (const auto &v : zt::gost::testing::VectorsOf("kdf.vec", section)) {
            const Bytes keyBytes = v.Hex("Key"), in = v.Hex("In");
            if (keyBytes.size() != 32) continue;
            const HCRYPTKEY key = Key(0x661E, keyBytes);
            const HCRYPTHASH hash = Create(algId, key);
            Feed(hash, in, 3);
            EXPECT_EQ(ToHex(Value(hash)), v.Text("Out"));
            const DWORD zero = 0;
            ASSERT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_RESTART, reinterpret_cast<const BYTE *>(&zero), 0));
            Feed(hash, in);
            EXPECT_EQ(ToHex(Value(hash)), v.Text("Out")) << "restarted";
            HCRYPTHASH_CSP copy = 0;
            ASSERT_TRUE(Table()->CPDuplicateHash(provider_, hash, nullptr, 0, &copy));
            Destroy(hash);
            DestroyKey(key);
            ASSERT_TRUE(Table()->CPSetHashParam(provider_, copy, HP_RESTART, reinterpret_cast<const BYTE *>(&zero), 0));
            Feed(copy, in);
            EXPECT_EQ(ToHex(Value(copy)), v.Text("Out")) << "a copy keeps its own key";
            Destroy(copy);
        }
    }
}

// 0x8027 keys in stored order, 0x8028 in reversed order: equal exactly for palindromes; a key longer than the
// block is replaced by its digest, which 0x8028 reverses.
TEST_F(SessionHashes, Gost94HmacsAndKeyOrder) {
    std::mt19937 random(5);
    Bytes key(32), message(77);
    for (BYTE &b : key) b = static_cast<BYTE>(random());
    for (BYTE &b : message) b = static_cast<BYTE>(random());
    HCRYPTKEY k = Key(0x661E, key);
    const Bytes stored = Mac(0x8027, k, message, 10), reversed = Mac(0x8028, k, message);
    EXPECT_EQ(ToHex(stored), ToHex(HmacByBytes(0x8037, key, message)));
    EXPECT_EQ(ToHex(reversed), ToHex(HmacByBytes(0x8037, Reversed(key), message)));
    EXPECT_NE(ToHex(stored), ToHex(reversed));
    DestroyKey(k);
    Bytes palindrome = key;
    for (size_t i = 0; i < 16; ++i) palindrome[31 - i] = palindrome[i];
    k = Key(0x661E, palindrome);
    EXPECT_EQ(ToHex(Mac(0x8027, k, message)), ToHex(Mac(0x8028, k, message)));
    DestroyKey(k);

    Bytes longKey(64);
    for (BYTE &b : longKey) b = static_cast<BYTE>(random());
    k = Key(0x6622, longKey);
    EXPECT_EQ(ToHex(Mac(0x8028, k, message)), ToHex(HmacByBytes(0x8037, Reversed(Digest(0x801E, longKey)), message)));
    EXPECT_EQ(ToHex(Mac(0x8027, k, message)), ToHex(HmacByBytes(0x8037, longKey, message)));
    DestroyKey(k);
}

TEST_F(SessionHashes, HashingAKeyTakesItsBytesInTheAskedOrder) {
    const Bytes value = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const HCRYPTKEY key = Key(0x661E, value);
    for (DWORD flags : {0u, 1u}) {
        const HCRYPTHASH hash = Create(0x8021);
        ASSERT_TRUE(Table()->CPHashSessionKey(provider_, hash, key, flags)) << std::hex << GetLastError();
        EXPECT_EQ(ToHex(Value(hash)), ToHex(Digest(0x8021, flags == 1 ? value : Reversed(value)))) << flags;
        Destroy(hash);
    }
    const HCRYPTHASH hash = Create(0x8021);
    EXPECT_EQ(Failure([&] { return Table()->CPHashSessionKey(provider_, hash, key, 2); }),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    Value(hash);
    EXPECT_EQ(Failure([&] { return Table()->CPHashSessionKey(provider_, hash, key, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH_STATE));
    Destroy(hash);
    // The HMACs take GOST keys only; a plain digest ignores a key unless told otherwise.
    const HCRYPTKEY rc4 = Key(0x6801, Bytes(20, 7));
    HCRYPTHASH_CSP refused = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(provider_, 0x8034, rc4, 0, &refused); }),
              static_cast<DWORD>(NTE_BAD_KEY));
    EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(provider_, 0x8034, 0, 0, &refused); }),
              static_cast<DWORD>(NTE_BAD_KEY));
    const HCRYPTHASH hmac = Create(0x8034, key);
    DWORD size = 0, length = sizeof size;
    EXPECT_TRUE(Table()->CPGetHashParam(provider_, hmac, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &length, 0));
    EXPECT_EQ(size, 32u);
    Destroy(hmac);
    Destroy(Create(0x800C, key));
    DestroyKey(rc4);
    DestroyKey(key);
}

Bytes PeerHmac(const EVP_MD *md, const Bytes &key, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
    out.resize(length);
    return out;
}

TEST_F(SessionHashes, ForeignHmacOverAKeyAgreesWithOpenSsl) {
    const Bytes value = FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const HCRYPTKEY key = Key(0x660E, value);
    const Bytes message = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    for (const auto &[digest, md] : {std::pair<ALG_ID, const EVP_MD *>{0x800C, EVP_sha256()},
                                     std::pair<ALG_ID, const EVP_MD *>{0x8004, EVP_sha1()}}) {
        const HCRYPTHASH early = Create(CALG_HMAC, key);
        const BYTE byte = 1;
        EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, early, &byte, 1, 0); }),
                  static_cast<DWORD>(NTE_BAD_ALGID))
            << "no digest before HMAC_INFO";
        Destroy(early);
        const HCRYPTHASH hash = Create(CALG_HMAC, key);
        HMAC_INFO info{digest, nullptr, 0, nullptr, 0};
        ASSERT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE *>(&info), 0));
        Feed(hash, message, 2);
        EXPECT_EQ(ToHex(Value(hash)), ToHex(PeerHmac(md, Bytes(value.begin(), value.begin() + 16), message)));
        Destroy(hash);
    }
    DestroyKey(key);
}

// GOST R 34.13-2015 MAC examples through 0x803C and 0x803D, at full length after HP_HASHSIZE.
TEST_F(SessionHashes, Gr3413MacsGiveTheStandardsValues) {
    for (const auto &[file, section, keyAlg, macAlg] :
         {std::tuple<const char *, const char *, ALG_ID, ALG_ID>{"magma.vec", "Magma-MAC", 0x6630, 0x803C},
          {"kuznyechik.vec", "Kuznyechik-MAC", 0x6631, 0x803D}}) {
        for (const auto &v : zt::gost::testing::VectorsOf(file, section)) {
            const HCRYPTKEY key = Key(keyAlg, v.Hex("Key"));
            const Bytes in = v.Hex("In"), out = v.Hex("Out");
            const HCRYPTHASH hash = Create(macAlg, key);
            const DWORD full = static_cast<DWORD>(out.size()), tooLong = full + 1;
            EXPECT_EQ(Failure([&] {
                          return Table()->CPSetHashParam(provider_, hash, HP_HASHSIZE,
                                                         reinterpret_cast<const BYTE *>(&tooLong), 0);
                      }),
                      static_cast<DWORD>(NTE_FAIL));
            ASSERT_TRUE(
                Table()->CPSetHashParam(provider_, hash, HP_HASHSIZE, reinterpret_cast<const BYTE *>(&full), 0));
            Feed(hash, in, in.size() / 3);
            EXPECT_EQ(ToHex(Value(hash)), v.Text("Out")) << section;
            Destroy(hash);
            EXPECT_EQ(ToHex(Mac(macAlg, key, in)), ToHex(Bytes(out.begin(), out.begin() + full / 2)))
                << "half a block by default";
            DestroyKey(key);
        }
    }
}

TEST_F(SessionHashes, MacCreationFlags) {
    const HCRYPTKEY magma = Key(0x6630, Bytes(32, 3));
    Destroy(Create(0x803C, magma, 0x10));
    const HCRYPTKEY aes = Key(0x660E, Bytes(32, 4));
    HCRYPTHASH_CSP refused = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(provider_, 0x803E, aes, 0x10, &refused); }),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    DestroyKey(aes);
    DestroyKey(magma);
}

// MAC data runs under the key's load limit as encrypted data does (Magma: 2^19 blocks, the subkeys' zero
// block among them), an empty call before the first byte counting as one block; flags 16 lifts the limit.
TEST_F(SessionHashes, Gr3413MacDataRunsUnderTheKeysLoadLimit) {
    const Bytes limitData((0x80000 - 1) * 8, 0x5A), oneMore(1, 0x5A);
    const DWORD zero = 0;
    for (const DWORD flags : {0u, 0x10u}) {
        SCOPED_TRACE(flags);
        const HCRYPTKEY magma = Key(0x6630, Bytes(32, 3));
        const HCRYPTHASH mac = Create(0x803C, magma, flags);
        Feed(mac, limitData);
        const auto more = [&](const Bytes &data) {
            return Table()->CPHashData(provider_, mac, data.data(), static_cast<DWORD>(data.size()), 0);
        };
        if (flags == 0) {
            EXPECT_EQ(Failure([&] { return more(oneMore); }), static_cast<DWORD>(NTE_BAD_KEY));
        } else {
            EXPECT_TRUE(more(oneMore)) << std::hex << GetLastError();
        }
        // The message closed at the limit: the next one cannot even start.
        ASSERT_TRUE(Table()->CPSetHashParam(provider_, mac, HP_RESTART, reinterpret_cast<const BYTE *>(&zero), 0));
        if (flags == 0) {
            EXPECT_EQ(Failure([&] { return more(Bytes()); }), static_cast<DWORD>(NTE_BAD_KEY));
        } else {
            EXPECT_TRUE(more(Bytes())) << std::hex << GetLastError();
        }
        Destroy(mac);
        DestroyKey(magma);
    }
}

// The GOST 28147-89 MAC of gost28147.vec with the S-box chosen by HP_OID, and its state carried over.
TEST_F(SessionHashes, Gost28147MacVectorsAndCarriedState) {
    for (const auto &v : zt::gost::testing::VectorsOf("gost28147.vec", "GOST-28147-89-MAC")) {
        const HCRYPTKEY key = Key(0x661E, v.Hex("Key"));
        const HCRYPTHASH hash = Create(0x801F, key);
        const std::string oid = zt::gost::testing::VectorsOf("gost28147_sboxes.vec", v.Text("Sbox")).at(0).Text("OID");
        ASSERT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_OID, reinterpret_cast<const BYTE *>(oid.c_str()), 0))
            << std::hex << GetLastError();
        const Bytes in = v.Hex("In");
        Feed(hash, in, in.size() / 2);
        EXPECT_EQ(ToHex(Value(hash)), v.Text("Out"));
        Destroy(hash);
        DestroyKey(key);
    }

    std::mt19937 random(3);
    Bytes message(3000);
    for (BYTE &b : message) b = static_cast<BYTE>(random());
    const HCRYPTKEY key = Key(0x661E, Bytes(32, 0x5A));
    const Bytes whole = Mac(0x801F, key, message);
    const HCRYPTHASH shorter = Create(0x801F, key);
    const DWORD four = 4, five = 5, three = 3;
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, shorter, HP_HASHSIZE, reinterpret_cast<const BYTE *>(&four), 0));
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetHashParam(provider_, shorter, HP_HASHSIZE, reinterpret_cast<const BYTE *>(&five),
                                                 0);
              }),
              static_cast<DWORD>(NTE_FAIL));
    ASSERT_TRUE(Table()->CPSetHashParam(provider_, shorter, HP_HASHSIZE, reinterpret_cast<const BYTE *>(&three), 0));
    Feed(shorter, message);
    EXPECT_EQ(ToHex(Value(shorter)), ToHex(Bytes(whole.begin(), whole.begin() + 3)));
    Destroy(shorter);
    const HCRYPTHASH first = Create(0x801F, key);
    Feed(first, Bytes(message.begin(), message.begin() + 1500));
    Bytes state(84);
    DWORD length = 84;
    ASSERT_TRUE(Table()->CPGetHashParam(provider_, first, HP_MAC_STATE, state.data(), &length, 0))
        << std::hex << GetLastError();
    Destroy(first);
    const HCRYPTHASH second = Create(0x801F, key);
    ASSERT_TRUE(Table()->CPSetHashParam(provider_, second, HP_MAC_STATE, state.data(), 0))
        << std::hex << GetLastError();
    Feed(second, Bytes(message.begin() + 1500, message.end()));
    EXPECT_EQ(ToHex(Value(second)), ToHex(whole));
    Destroy(second);
    for (size_t at : {size_t{16}, size_t{30}, size_t{60}, size_t{79}}) {
        Bytes tampered = state;
        tampered[at] ^= 1;
        const HCRYPTHASH hash = Create(0x801F, key);
        EXPECT_EQ(Failure([&] { return Table()->CPSetHashParam(provider_, hash, HP_MAC_STATE, tampered.data(), 0); }),
                  static_cast<DWORD>(NTE_BAD_HASH))
            << at;
        Destroy(hash);
    }
    DestroyKey(key);
}

TEST_F(SessionHashes, GostMacsAgreeWithTheEngineInRandomPieces) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << zt::gost::testing::GostEngineLoadError();
        GTEST_SKIP() << "GOST engine not available";
    }
    std::mt19937 random(9);
    for (const auto &[peer, keyAlg, macAlg] : {std::tuple<const char *, ALG_ID, ALG_ID>{"magma-mac", 0x6630, 0x803C},
                                               {"kuznyechik-mac", 0x6631, 0x803D},
                                               {"gost-mac", 0x661E, 0x801F}}) {
        for (int round = 0; round < 4; ++round) {
            Bytes keyBytes(32), message(1 + random() % 700);
            for (BYTE &b : keyBytes) b = static_cast<BYTE>(random());
            for (BYTE &b : message) b = static_cast<BYTE>(random());
            const HCRYPTKEY key = Key(keyAlg, keyBytes);
            const HCRYPTHASH hash = Create(macAlg, key);
            // The engine's GOST 28147-89 MAC runs on the set Korvel-A.
            const char korvelA[] = "1.2.643.2.2.31.1";
            if (macAlg == CALG_G28147_IMIT) {
                ASSERT_TRUE(
                    Table()->CPSetHashParam(provider_, hash, HP_OID, reinterpret_cast<const BYTE *>(korvelA), 0));
            }
            for (size_t at = 0; at < message.size();) {
                const size_t piece = std::min<size_t>(message.size() - at, random() % 40);
                ASSERT_TRUE(Table()->CPHashData(provider_, hash, message.data() + at, static_cast<DWORD>(piece), 0));
                at += piece;
            }
            zt::gost::testing::PeerDigest mac(peer, keyBytes);
            mac.Update(message.data(), message.size());
            const Bytes value = Value(hash), expected = mac.Value();
            EXPECT_EQ(ToHex(value), ToHex(Bytes(expected.begin(), expected.begin() + value.size()))) << peer;
            Destroy(hash);
            DestroyKey(key);
        }
    }
}

TEST_F(SessionHashes, FeedbackKdfStreamsBlocks) {
    const HCRYPTKEY key = Key(0x661E, Bytes(32, 0x21));
    const Bytes seed = FromHex("00112233445566778899");
    const CRYPT_DATA_BLOB blob{static_cast<DWORD>(seed.size()), const_cast<BYTE *>(seed.data())};
    Bytes one(40), two(40);
    const HCRYPTHASH whole = Create(0x804B, key), pieces = Create(0x804B, key);
    for (HCRYPTHASH hash : {whole, pieces})
        ASSERT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_KDF_SEED, reinterpret_cast<const BYTE *>(&blob), 0));
    DWORD length = 40;
    ASSERT_TRUE(Table()->CPGetHashParam(provider_, whole, HP_HASHVAL, one.data(), &length, 0));
    length = 20;
    ASSERT_TRUE(Table()->CPGetHashParam(provider_, pieces, HP_HASHVAL, two.data(), &length, 0));
    length = 20;
    ASSERT_TRUE(Table()->CPGetHashParam(provider_, pieces, HP_HASHVAL, two.data() + 20, &length, 0));
    EXPECT_EQ(ToHex(one), ToHex(two));
    // Block 1 is HMAC(seed), block 2 HMAC(block 1 || seed).
    const HCRYPTHASH hmac = Create(0x8034, key);
    Feed(hmac, seed);
    const Bytes first = Value(hmac);
    EXPECT_EQ(ToHex(Bytes(one.begin(), one.begin() + 32)), ToHex(first));
    Destroy(hmac);
    Destroy(whole);
    Destroy(pieces);
    DestroyKey(key);
}

}  // namespace

namespace {

// DES keys carry odd parity in every byte.
Bytes OddParity(Bytes key) {
    for (BYTE &b : key) {
        const int ones = __builtin_popcount(b & 0xFE);
        b = static_cast<BYTE>((b & 0xFE) | (ones % 2 == 0 ? 1 : 0));
    }
    return key;
}

// Encrypts in CBC with a zero IV (no padding) and returns the last block.
Bytes LastCbcBlock(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &data, const Bytes &iv = Bytes(16)) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(data.size() + 32);
    int length = 0;
    EVP_EncryptUpdate(c, out.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(c);
    const size_t n = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    return Bytes(out.begin() + length - n, out.begin() + length);
}

Bytes PeerCmac(const char *cipher, const Bytes &key, const Bytes &data) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", const_cast<char *>(cipher), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(c, key.data(), key.size(), params);
    EVP_MAC_update(c, data.data(), data.size());
    Bytes out(16);
    size_t length = 0;
    EVP_MAC_final(c, out.data(), &length, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    out.resize(length);
    return out;
}

TEST_F(SessionHashes, ForeignMacsAgreeWithOpenSsl) {
    std::mt19937 random(17);
    Bytes value(32), message(45);
    for (BYTE &b : value) b = static_cast<BYTE>(random());
    for (BYTE &b : message) b = static_cast<BYTE>(random());
    const Bytes aligned(message.begin(), message.begin() + 40);

    // CMAC over AES-128 and triple DES.
    const HCRYPTKEY aes = Key(0x660E, value);
    const Bytes aesKey(value.begin(), value.begin() + 16);
    for (const Bytes &m : {message, aligned, Bytes()}) {
        EXPECT_EQ(ToHex(Mac(0x803E, aes, m, m.size() / 2)), ToHex(PeerCmac("AES-128-CBC", aesKey, m))) << m.size();
    }
    const HCRYPTHASH cmac = Create(0x803E, aes);
    Feed(cmac, message);
    Value(cmac);
    const DWORD zero = 0;
    ASSERT_TRUE(Table()->CPSetHashParam(provider_, cmac, HP_RESTART, reinterpret_cast<const BYTE *>(&zero), 0));
    Feed(cmac, aligned);
    EXPECT_EQ(ToHex(Value(cmac)), ToHex(PeerCmac("AES-128-CBC", aesKey, aligned))) << "restarted";
    Destroy(cmac);
    DestroyKey(aes);

    const HCRYPTKEY des3 = Key(0x6603, value);
    const Bytes des3Key = OddParity(Bytes(value.begin(), value.begin() + 24));
    EXPECT_EQ(ToHex(Mac(0x803E, des3, message)), ToHex(PeerCmac("DES-EDE3-CBC", des3Key, message)));

    // CMAC over RC2 keyed as the key's cipher is: a 40-bit key with its 11 zero salt bytes and 40 effective
    // bits, and a 128-bit key at 128 and, after KP_EFFECTIVE_KEYLEN, 64 effective bits.
    const Bytes sha256Value(value.begin(), value.end());
    const HCRYPTHASH source = Create(0x800C);
    ASSERT_TRUE(Table()->CPSetHashParam(provider_, source, HP_HASHVAL, sha256Value.data(), 0));
    HCRYPTKEY_CSP rc2Export = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(provider_, 0x6602, source, 40u << 16, &rc2Export)) << std::hex << GetLastError();
    Destroy(source);
    Bytes exportKey(value.begin(), value.begin() + 5);
    exportKey.resize(16, 0);
    EXPECT_EQ(ToHex(Mac(0x803E, rc2Export, message, 13)), ToHex(PeerCmac("RC2-40-CBC", exportKey, message)));
    DestroyKey(rc2Export);
    const HCRYPTKEY rc2 = Key(0x6602, value);
    const Bytes rc2Key(value.begin(), value.begin() + 16);
    EXPECT_EQ(ToHex(Mac(0x803E, rc2, message)), ToHex(PeerCmac("RC2-CBC", rc2Key, message)));
    const DWORD effectiveBits = 64;
    ASSERT_TRUE(
        Table()->CPSetKeyParam(provider_, rc2, KP_EFFECTIVE_KEYLEN, reinterpret_cast<const BYTE *>(&effectiveBits), 0));
    EXPECT_EQ(ToHex(Mac(0x803E, rc2, aligned)), ToHex(PeerCmac("RC2-64-CBC", rc2Key, aligned)));
    DestroyKey(rc2);

    // CBC-MAC with PKCS#5 padding (a whole block when aligned) and with zero padding.
    Bytes padded = aligned;
    padded.insert(padded.end(), 8, 8);
    EXPECT_EQ(ToHex(Mac(0x8005, des3, aligned)), ToHex(LastCbcBlock(EVP_des_ede3_cbc(), des3Key, padded)));
    const HCRYPTHASH zeroPadded = Create(0x8005, des3);
    const DWORD zeroPadding = 3, isoPadding = 7;
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetHashParam(provider_, zeroPadded, 35, reinterpret_cast<const BYTE *>(&isoPadding),
                                                 0);
              }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    ASSERT_TRUE(Table()->CPSetHashParam(provider_, zeroPadded, 35, reinterpret_cast<const BYTE *>(&zeroPadding), 0));
    Feed(zeroPadded, message);
    Bytes zeros = message;
    zeros.resize(48, 0);
    EXPECT_EQ(ToHex(Value(zeroPadded)), ToHex(LastCbcBlock(EVP_des_ede3_cbc(), des3Key, zeros)));
    Destroy(zeroPadded);

    // The retail MAC: single DES along the chain, the whole key on the last block.
    const Bytes head(zeros.begin(), zeros.end() - 8), last(zeros.end() - 8, zeros.end());
    const Bytes chain = LastCbcBlock(EVP_des_cbc(), Bytes(des3Key.begin(), des3Key.begin() + 8), head);
    EXPECT_EQ(ToHex(Mac(0x8042, des3, message)), ToHex(LastCbcBlock(EVP_des_ede3_cbc(), des3Key, last, chain)));
    DestroyKey(des3);
}

}  // namespace

namespace {

// A UEC master key comes in five components; the fifth ends the hash, a sixth changes nothing.
TEST_F(SessionHashes, UecMasterInputTakesFiveComponents) {
    const HCRYPTHASH hash = Create(0x9033);
    for (int component = 0; component < 6; ++component) {
        const HCRYPTKEY key = Key(0x661E, Bytes(32, static_cast<BYTE>(component + 1)));
        EXPECT_TRUE(Table()->CPHashSessionKey(provider_, hash, key, 0))
            << component << " " << std::hex << GetLastError();
        DestroyKey(key);
    }
    const BYTE byte = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, &byte, 1, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH_STATE))
        << "final after the fifth";
    Destroy(hash);
}

}  // namespace

namespace {

// After HP_OID the inner hash runs under the set named, the outer one under 1.2.643.2.2.30.1.
TEST_F(SessionHashes, Gost94HmacOidSetsTheInnerHash) {
    const char testSet[] = "1.2.643.2.2.30.0", outerSet[] = "1.2.643.2.2.30.1";
    Bytes keyBytes(32), message(50);
    for (size_t i = 0; i < keyBytes.size(); ++i) keyBytes[i] = static_cast<BYTE>(3 * i + 1);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<BYTE>(i);
    const HCRYPTKEY key = Key(0x661E, keyBytes);
    const HCRYPTHASH hmac = Create(0x8027, key);
    ASSERT_TRUE(Table()->CPSetHashParam(provider_, hmac, HP_OID, reinterpret_cast<const BYTE *>(testSet), 0))
        << std::hex << GetLastError();
    char oid[64] = {};
    DWORD length = sizeof oid;
    ASSERT_TRUE(Table()->CPGetHashParam(provider_, hmac, HP_OID, reinterpret_cast<BYTE *>(oid), &length, 0));
    EXPECT_STREQ(oid, testSet);
    Feed(hmac, message);
    const Bytes value = Value(hmac);
    Destroy(hmac);

    auto digest = [&](const char *set, const Bytes &pad, const Bytes &data) {
        const HCRYPTHASH hash = Create(0x801E);
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_OID, reinterpret_cast<const BYTE *>(set), 0));
        Feed(hash, pad);
        Feed(hash, data);
        Bytes out = Value(hash);
        Destroy(hash);
        return out;
    };
    Bytes inner(32), outer(32);
    for (size_t i = 0; i < 32; ++i) {
        inner[i] = static_cast<BYTE>(keyBytes[i] ^ 0x36);
        outer[i] = static_cast<BYTE>(keyBytes[i] ^ 0x5C);
    }
    EXPECT_EQ(ToHex(value), ToHex(digest(outerSet, outer, digest(testSet, inner, message))));
    const BYTE byte = 0;
    const HCRYPTHASH fed = Create(0x8027, key);
    Feed(fed, Bytes(1, byte));
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetHashParam(provider_, fed, HP_OID, reinterpret_cast<const BYTE *>(testSet), 0);
              }),
              static_cast<DWORD>(NTE_BAD_HASH));
    Destroy(fed);
    DestroyKey(key);
}

}  // namespace
