// Session keys through the provider's forwarders: keys made and derived from hash objects of known value, the
// GOST R 34.12-2015 switch, foreign key lengths, salts and parity (checked against OpenSSL), duplication, the
// TLS key-block cut, the key parameters with their permissions, the session-key parameters, and the checks of
// the key entry points.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <gost/foreign.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <nl_types.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gost/keymaterial.h>
#include <math/mpint.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "fresh_process.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/kdf.h"
#include "provider/provider.h"
#include "provider/session_key.h"
#include "test_tree.h"
#include "trace_recorder.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Failure;
using zt::provider::testing::InFreshProcess;
using zt::provider::testing::Random;
using zt::provider::testing::RunInFreshProcess;
using zt::provider::testing::Table;
using zt::provider::testing::TraceRecorder;

namespace {

// Every process of this binary but the fresh ones (which write their own settings) runs with GOST R 34.12-2015
// enabled: the setting goes into the working tree before the first provider call.
class Gr3412Setting : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv(TEST_TREE_OWN_PROCESS_ENV) != nullptr) return;
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", 1), 0u);
    }
};
const bool kSettingRegistered = test_tree::add_environment_in_tree(new Gr3412Setting) != nullptr;

// The joined value of key material.
Bytes Joined(const KeyMaterial *material) {
    const DWORD n = material->keyShare->length;
    Bytes out(n);
    if (material->maskType == KEY_MASK_ADD2) {
        for (DWORD i = 0; i < n; ++i) out[i] = material->keyShare->data[i] ^ material->maskShare->data[i];
    } else {
        BigSub(material->keyShare->data, material->maskShare->data, out.data(), n);
    }
    return out;
}

class SessionKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_));
        rInitCallCtx(&ctx_, KvGetDefaultCSP());
    }
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }

    HCRYPTHASH_CSP HashOfValue(ALG_ID algId, const Bytes &value) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, algId, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0)) << std::hex << GetLastError();
        return hash;
    }
    // A key derived from a hash object of the value; 0 with the last error on failure.
    HCRYPTKEY_CSP Derive(ALG_ID hashAlgId, const Bytes &value, ALG_ID keyAlgId, DWORD flags = 0) {
        HCRYPTHASH_CSP hash = HashOfValue(hashAlgId, value);
        HCRYPTKEY_CSP key = 0;
        SetLastError(0);
        const BOOL ok = Table()->CPDeriveKey(prov_, keyAlgId, hash, flags, &key);
        const DWORD error = GetLastError();
        Table()->CPDestroyHash(prov_, hash);
        SetLastError(error);
        if (!ok) return 0;
        keys_.push_back(key);
        return key;
    }
    HCRYPTKEY_CSP Generate(ALG_ID algId, DWORD flags = 0) {
        HCRYPTKEY_CSP key = 0;
        if (!Table()->CPGenKey(prov_, algId, flags, &key)) return 0;
        keys_.push_back(key);
        return key;
    }
    DWORD Word(HCRYPTKEY_CSP key, DWORD param) {
        DWORD value = 0;
        DWORD length = sizeof value;
        EXPECT_TRUE(Table()->CPGetKeyParam(prov_, key, param, reinterpret_cast<BYTE *>(&value), &length, 0))
            << std::hex << GetLastError() << " param " << std::dec << param;
        return value;
    }
    Bytes Read(HCRYPTKEY_CSP key, DWORD param) {
        DWORD length = 0;
        if (!Table()->CPGetKeyParam(prov_, key, param, nullptr, &length, 0)) return {};
        Bytes out(length);
        if (!Table()->CPGetKeyParam(prov_, key, param, out.data(), &length, 0)) return {};
        out.resize(length);
        return out;
    }
    BOOL SetWord(HCRYPTKEY_CSP key, DWORD param, DWORD value) {
        return Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&value), 0);
    }
    BOOL SetBlob(HCRYPTKEY_CSP key, DWORD param, const Bytes &bytes) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
        return Table()->CPSetKeyParam(prov_, key, param, reinterpret_cast<const BYTE *>(&blob), 0);
    }
    // The key object behind a handle (looked at while no entry runs).
    CRYPT_KEY_OBJECT *Object(HCRYPTKEY_CSP key) {
        void *object = KvCSPGetHandle(&ctx_, static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ);
        if (object != nullptr) KvCSPReleaseHandle(&ctx_, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
        return static_cast<CRYPT_KEY_OBJECT *>(object);
    }
    // The core of setting a parameter, for codes the entry reduces to its fallback.
    DWORD CoreSet(HCRYPTKEY_CSP key, DWORD param, DWORD value) {
        rSetLastError(&ctx_, 0);
        EXPECT_FALSE(SetKeyParam(&ctx_, nullptr, Object(key), param, reinterpret_cast<const BYTE *>(&value), 0));
        return rGetLastError(&ctx_);
    }
    Bytes Value(HCRYPTKEY_CSP key) {
        const KeyMaterial *material = SessionKeyMaterial(Object(key));
        return material != nullptr ? Joined(material) : Bytes{};
    }

    HCRYPTPROV_CSP prov_ = 0;
    _KV_CALL_CTX_ ctx_{};
    std::vector<HCRYPTKEY_CSP> keys_;
};

// ---- Derivation ------------------------------------------------------------------------------------------

TEST_F(SessionKeys, DerivationTakesTheHashValueByTheTable) {
    const Bytes v32 = Random(32, 1);
    const Bytes v64 = Random(64, 2);
    struct Case {
        ALG_ID hash;
        const Bytes &value;
        ALG_ID key;
        DWORD flags;
        size_t offset;
        size_t length;
        DWORD error;
    } cases[] = {
        {0x8021, v32, 0x661E, 0, 0, 32, 0},
        {0x801E, v32, 0x661E, 0, 0, 32, 0},
        {0x8021, v32, 0x661E, CRYPT_CREATE_IV, 0, 0, NTE_BAD_FLAGS},
        {0x8021, v32, 0x6622, 0, 0, 0, NTE_FAIL},
        {0x8022, v64, 0x661E, 0, 0, 32, 0},
        {0x8022, v64, 0x661E, CRYPT_CREATE_IV, 32, 32, 0},
        {0x8022, v64, 0x6622, 0, 0, 64, 0},
        {0x8021, v32, 0x6630, 0, 0, 32, 0},
        {0x8022, v64, 0x6631, CRYPT_CREATE_IV, 32, 32, 0},
        {0x800C, v32, 0x6610, 0, 0, 32, 0},
        {0x800C, v32, 0x660E, 0, 0, 16, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.hash << " -> " << c.key << " flags " << c.flags);
        const HCRYPTKEY_CSP key = Derive(c.hash, c.value, c.key, c.flags);
        if (c.error != 0) {
            EXPECT_EQ(key, 0u);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(key, 0u) << std::hex << GetLastError();
        EXPECT_EQ(Value(key), Bytes(c.value.begin() + c.offset, c.value.begin() + c.offset + c.length));
        EXPECT_EQ(Word(key, KP_ALGID), c.key);
        EXPECT_EQ(Word(key, KP_KEYLEN), c.length * 8);
    }
}

// SHA-1 is shorter than an AES-256 key: the value is extended the way CryptDeriveKey does it.
TEST_F(SessionKeys, ShortDigestsAreExtendedForAesAndTripleDes) {
    const Bytes message = Random(100, 3);
    HCRYPTHASH_CSP hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov_, 0x8004, 0, 0, &hash));
    ASSERT_TRUE(Table()->CPHashData(prov_, hash, message.data(), static_cast<DWORD>(message.size()), 0));
    HCRYPTKEY_CSP key = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(prov_, 0x6610, hash, 0, &key)) << std::hex << GetLastError();
    keys_.push_back(key);
    Table()->CPDestroyHash(prov_, hash);
    BYTE digest[SHA_DIGEST_LENGTH];
    SHA1(message.data(), message.size(), digest);
    Bytes expected;
    for (BYTE pad : {BYTE{0x36}, BYTE{0x5C}}) {
        BYTE block[64];
        std::memset(block, pad, sizeof block);
        for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) block[i] ^= digest[i];
        BYTE part[SHA_DIGEST_LENGTH];
        SHA1(block, sizeof block, part);
        expected.insert(expected.end(), part, part + sizeof part);
    }
    expected.resize(32);
    EXPECT_EQ(Value(key), expected);
}

// Password objects give PBKDF2 of the key's length; the keyed GOST R 34.11-94 hash gives its value encrypted
// once in CBC under its key from a zero IV.
TEST_F(SessionKeys, PasswordAndKeyedHashObjectsDerive) {
    const Bytes password = {'p', 'a', 's', 's'};
    const Bytes salt = Random(8, 11);
    HCRYPTHASH_CSP hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov_, 0x803B, 0, 0, &hash));
    HCRYPTKEY_CSP key = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPDeriveKey(prov_, 0x661E, hash, 0, &key); }), NTE_BAD_HASH)
        << "no password, no salt";
    const DWORD iterations = 1000;
    CRYPT_DATA_BLOB blobs[2] = {{static_cast<DWORD>(salt.size()), const_cast<BYTE *>(salt.data())},
                                {static_cast<DWORD>(password.size()), const_cast<BYTE *>(password.data())}};
    ASSERT_TRUE(Table()->CPSetHashParam(prov_, hash, 23, reinterpret_cast<const BYTE *>(&blobs[0]), 0));
    ASSERT_TRUE(Table()->CPSetHashParam(prov_, hash, 24, reinterpret_cast<const BYTE *>(&blobs[1]), 0));
    ASSERT_TRUE(Table()->CPSetHashParam(prov_, hash, 25, reinterpret_cast<const BYTE *>(&iterations), 0));
    EXPECT_EQ(Failure([&] { return Table()->CPDeriveKey(prov_, 0x6630, hash, 0, &key); }), NTE_BAD_ALGID);
    for (ALG_ID algId : {0x661Eu, 0x6622u}) {
        ASSERT_TRUE(Table()->CPDeriveKey(prov_, algId, hash, 0, &key)) << std::hex << GetLastError();
        keys_.push_back(key);
        Bytes expected(algId == CALG_SYMMETRIC_512 ? 64 : 32);
        ASSERT_TRUE(PBKDF2(&ctx_, nullptr, 0x8034, password.data(), 4, salt.data(), 8, iterations, expected.data(),
                           static_cast<DWORD>(expected.size())));
        EXPECT_EQ(Value(key), expected);
    }
    Table()->CPDestroyHash(prov_, hash);

    const HCRYPTKEY_CSP base = Derive(0x8021, Random(32, 12), 0x661E);
    ASSERT_TRUE(SetWord(base, KP_MODE, SESSION_MODE_CBC));
    ASSERT_TRUE(Table()->CPCreateHash(prov_, 0x802F, base, 0, &hash)) << std::hex << GetLastError();
    const Bytes data = Random(100, 13);
    ASSERT_TRUE(Table()->CPHashData(prov_, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    ASSERT_TRUE(Table()->CPDeriveKey(prov_, 0x661E, hash, 0, &key)) << std::hex << GetLastError();
    keys_.push_back(key);
    Bytes value(32);
    DWORD length = 32;
    ASSERT_TRUE(Table()->CPGetHashParam(prov_, hash, HP_HASHVAL, value.data(), &length, 0));
    Table()->CPDestroyHash(prov_, hash);
    Bytes derived = Value(key);
    EXPECT_NE(derived, value);
    CRYPT_SESSION_KEY *part = GostSessionPart(Object(base));
    std::memset(part->context->iv, 0, 8);
    ASSERT_TRUE(CContextG28147Common_NoDivers(&ctx_, derived.data(), 32, part->context, part->params->tables,
                                              GOST_MODE_CBC_DECRYPT));
    EXPECT_EQ(derived, value);
}

TEST_F(SessionKeys, UnusableHashObjectsAreRefused) {
    HCRYPTHASH_CSP hash = HashOfValue(0x8021, Random(32, 4));
    HCRYPTKEY_CSP key = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPDeriveKey(prov_, 0x2E23, hash, 0, &key); }), NTE_BAD_ALGID);
    EXPECT_EQ(Failure([&] { return Table()->CPDeriveKey(prov_, 0x6601, hash, 0, &key); }), NTE_BAD_HASH);
    EXPECT_EQ(Failure([&] { return Table()->CPDeriveKey(prov_, 0x661E, hash, 0, nullptr); }),
              DWORD{ERROR_INVALID_PARAMETER});
    Table()->CPDestroyHash(prov_, hash);
    EXPECT_EQ(Failure([&] { return Table()->CPDeriveKey(prov_, 0x661E, hash, 0, &key); }), NTE_BAD_HASH);
}

// ---- GOST keys ---------------------------------------------------------------------------------------------

TEST_F(SessionKeys, GostKeysTakeTheirShapeFromTheAlgorithm) {
    struct Case {
        ALG_ID algId;
        DWORD blockBits;
        DWORD keyBits;
        DWORD maskType;
        DWORD mode;
    } cases[] = {
        {0x661E, 64, 256, KEY_MASK_ADD32, SESSION_MODE_CFB},
        {0x6630, 64, 256, KEY_MASK_ADD32, 0},
        {0x6631, 128, 256, KEY_MASK_ADD2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.algId);
        const HCRYPTKEY_CSP key = Generate(c.algId, CRYPT_EXPORTABLE);
        ASSERT_NE(key, 0u) << std::hex << GetLastError();
        CRYPT_KEY_OBJECT *object = Object(key);
        CRYPT_SESSION_KEY *part = GostSessionPart(object);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(Word(key, KP_KEYLEN), c.keyBits);
        EXPECT_EQ(part->blockBits, c.blockBits);
        EXPECT_EQ(object->firstLength * 8, c.blockBits);
        EXPECT_EQ(SessionKeyMaterial(object)->maskType, c.maskType);
        EXPECT_EQ(part->padding, 1u);
        EXPECT_NE(Word(key, KP_PERMISSIONS) & CRYPT_KEY_PERM_EXPORT, 0u);
        if (c.algId == CALG_GR3412_2015_M) {
            EXPECT_EQ(Word(key, KP_KEY_MESHING), 0u);
        }
        if (c.algId != CALG_G28147) {
            EXPECT_EQ(Word(key, KP_MODE_BITS), c.blockBits);
        }
    }
    // Without CRYPT_EXPORTABLE the key is not exportable.
    const HCRYPTKEY_CSP plain = Generate(0x661E);
    EXPECT_EQ(Word(plain, KP_PERMISSIONS) & CRYPT_KEY_PERM_EXPORT, 0u);
}

TEST_F(SessionKeys, Gr3412KeysNeedTheSetting) {
    // A fresh process whose tree has no setting.
    RunInFreshProcess([] {
        HCRYPTPROV_CSP prov = 0;
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov));
        for (ALG_ID algId : {0x6630u, 0x6631u}) {
            HCRYPTKEY_CSP key = 0;
            EXPECT_EQ(Failure([&] { return Table()->CPGenKey(prov, algId, 0, &key); }), NTE_BAD_ALGID);
        }
        HCRYPTKEY_CSP gost = 0;
        EXPECT_TRUE(Table()->CPGenKey(prov, 0x661E, 0, &gost));
        EXPECT_TRUE(Table()->CPDestroyKey(prov, gost));
        EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    });
}

// The sources the other layers hand over: raw bytes, and a cipher context that the key takes over clean; a
// parameter set of the wrong kind and CRYPT_PREGEN make no key.
TEST_F(SessionKeys, KeysAreMadeFromBytesAndFromContexts) {
    void *locked = KvCSPGetHandle(&ctx_, static_cast<DWORD>(prov_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_READ);
    ASSERT_NE(locked, nullptr);
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(locked);
    const Bytes bytes = Random(32, 14);
    CRYPT_KEY_OBJECT *fromBytes = CreateSessionKey(&ctx_, container, 0x661E, const_cast<BYTE *>(bytes.data()),
                                                   SESSION_SOURCE_BYTES, nullptr, CRYPT_SESSION_KEY_PERMISSIONS, 0);
    ASSERT_NE(fromBytes, nullptr);
    EXPECT_EQ(Joined(SessionKeyMaterial(fromBytes)), bytes);

    CContext *context = GostSessionPart(fromBytes)->context;
    context->processed = 5;
    context->messageCount = 3;
    const Bytes oldIv(context->iv, context->iv + 8);
    GostSessionPart(fromBytes)->context = nullptr;
    CRYPT_KEY_OBJECT *adopted = CreateSessionKey(&ctx_, container, 0x661E, context, SESSION_SOURCE_CONTEXT, nullptr,
                                                 CRYPT_SESSION_KEY_PERMISSIONS, 0);
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(GostSessionPart(adopted)->context, context);
    EXPECT_EQ(context->processed, 0);
    EXPECT_EQ(context->messageCount, 0u);
    EXPECT_NE(Bytes(context->iv, context->iv + 8), oldIv) << "a fresh IV";
    EXPECT_EQ(Joined(SessionKeyMaterial(adopted)), bytes);
    DestroySessionKey(&ctx_, adopted);
    DestroySessionKey(&ctx_, fromBytes);

    CRYPT_PARAMS *magmaSet = ConnectCryptParams(&ctx_, container->params[KVC_SLOT_MAGMA]);
    ASSERT_NE(magmaSet, nullptr);
    EXPECT_EQ(CreateSessionKey(&ctx_, container, 0x661E, nullptr, 0, magmaSet, CRYPT_SESSION_KEY_PERMISSIONS, 0),
              nullptr);
    CRYPT_KEY_OBJECT *magma =
        CreateSessionKey(&ctx_, container, 0x6630, nullptr, 0, magmaSet, CRYPT_SESSION_KEY_PERMISSIONS, 0);
    EXPECT_NE(magma, nullptr);
    DestroySessionKey(&ctx_, magma);
    EXPECT_EQ(
        CreateSessionKey(&ctx_, container, 0x661E, nullptr, 0, nullptr, CRYPT_SESSION_KEY_PERMISSIONS, CRYPT_PREGEN),
        nullptr);
    EXPECT_EQ(
        CreateSessionKeyForeign(&ctx_, container, 0x660E, nullptr, 0, CRYPT_SESSION_KEY_PERMISSIONS, CRYPT_PREGEN),
        nullptr);
    KvCSPReleaseHandle(&ctx_, static_cast<_CRYPT_OBJECT_HEADER_ *>(locked), CRWLOCK_READ);
}

TEST_F(SessionKeys, DuplicatesShareNothingAndDiversifiedKeysStayAlone) {
    const Bytes value = Random(32, 5);
    const HCRYPTKEY_CSP key = Derive(0x8021, value, 0x661E);
    ASSERT_NE(key, 0u);
    ASSERT_TRUE(SetWord(key, KP_MODE, SESSION_MODE_CBC));
    HCRYPTKEY_CSP copy = 0;
    ASSERT_TRUE(Table()->CPDuplicateKey(prov_, key, nullptr, 0, &copy)) << std::hex << GetLastError();
    EXPECT_EQ(Value(copy), value);
    EXPECT_EQ(Word(copy, KP_MODE), SESSION_MODE_CBC);
    EXPECT_EQ(Read(copy, KP_IV), Read(key, KP_IV));
    ASSERT_TRUE(Table()->CPDestroyKey(prov_, key));
    keys_.erase(keys_.begin());
    EXPECT_EQ(Value(copy), value) << "the copy outlives the original";
    HCRYPTKEY_CSP second = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPDuplicateKey(prov_, copy, nullptr, 1, &second); }), NTE_BAD_FLAGS);
    ASSERT_TRUE(Table()->CPDuplicateKey(prov_, copy, nullptr, 0, &second));
    ASSERT_TRUE(Table()->CPDestroyKey(prov_, copy));
    EXPECT_EQ(Value(second), value);
    keys_.push_back(second);
    GostSessionPart(Object(second))->state |= SESSION_STATE_DIVERSIFIED;
    HCRYPTKEY_CSP third = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPDuplicateKey(prov_, second, nullptr, 0, &third); }), NTE_BAD_KEY);
    GostSessionPart(Object(second))->state &= ~SESSION_STATE_DIVERSIFIED;
}

TEST_F(SessionKeys, TheKeyBlockCutTakesKeysAndIvsByTheirSide) {
    // A 144-byte block: MAC keys 32 + 32, keys 32 + 32, IVs 8 + 8.
    const Bytes block = Random(144, 6);
    PRSGenerator *generator = KvGetDefaultCSP()->generator;
    KeyMaterial *material =
        CreateUserKeyMaterial(&ctx_, generator, block.data(), 144, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    ASSERT_NE(material, nullptr);
    struct Case {
        DWORD server;
        DWORD mac;
        size_t keyAt;
        size_t ivAt;
    } cases[] = {{1, 0, 96, 136}, {0, 0, 64, 128}, {0, 1, 0, 0}, {1, 1, 32, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "server " << c.server << " mac " << c.mac);
        KEY_BLOCK_REQUEST request{};
        request.server = c.server;
        request.macKeyWanted = c.mac;
        request.keyLength = request.macKeyLength = 32;
        request.ivLength = 8;
        ASSERT_TRUE(CutKeyBlock(&ctx_, generator, material, &request)) << std::hex << rGetLastError(&ctx_);
        KeyMaterial *cut = c.mac != 0 ? request.macKey : request.key;
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(Joined(cut), Bytes(block.begin() + c.keyAt, block.begin() + c.keyAt + 32));
        if (c.mac == 0) {
            EXPECT_EQ(Bytes(request.iv, request.iv + 8), Bytes(block.begin() + c.ivAt, block.begin() + c.ivAt + 8));
        }
        DestroyKeyMaterial(&ctx_, request.key);
        DestroyKeyMaterial(&ctx_, request.macKey);
        if (request.iv != nullptr) rFreeMemory(&ctx_, request.iv, KV_POOL_DATA);
    }
    KEY_BLOCK_REQUEST wrong{};
    wrong.keyLength = wrong.macKeyLength = 32;
    wrong.ivLength = 16;
    EXPECT_FALSE(CutKeyBlock(&ctx_, generator, material, &wrong));
    EXPECT_EQ(rGetLastError(&ctx_), NTE_FAIL);
    EXPECT_EQ(wrong.key, nullptr);
    DestroyKeyMaterial(&ctx_, material);
}

// The keys of a negotiated suite come out of the master hash's key block: a SHA-1 MAC key (a 20-byte generic
// secret) and an AES-128 key with its IV, by side.
TEST_F(SessionKeys, TlsKeysAreCutForTheNegotiatedSuite) {
    static const TLS_KEY_SUITE kSuite{0x8004, 0x660E, 128, 0};
    static KvCKeyFamilies families;
    families = *KvCBuiltKeyFamilies();
    families.TlsSuiteOf = [](const CRYPT_HASH_OBJECT *) { return &kSuite; };
    KvCInstallKeyFamilies(&families);
    void *locked = KvCSPGetHandle(&ctx_, static_cast<DWORD>(prov_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_READ);
    ASSERT_NE(locked, nullptr);
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(locked);
    const Bytes block = Random(104, 15);
    KeyMaterial *material = CreateUserKeyMaterial(&ctx_, container->generator, block.data(), 104, KEY_OPTION_MASK,
                                                  KEY_MASK_ADD32, nullptr, 0);
    ASSERT_NE(material, nullptr);
    CRYPT_HASH_OBJECT master{};
    master.algId = CALG_SCHANNEL_MASTER_HASH;
    master.state = &material;
    CRYPT_KEY_OBJECT *serverKey =
        CreateSessionKey(&ctx_, container, CALG_SCHANNEL_ENC_KEY, &master, SESSION_SOURCE_HASH, nullptr,
                         CRYPT_SESSION_KEY_PERMISSIONS, CRYPT_SERVER);
    ASSERT_NE(serverKey, nullptr) << std::hex << rGetLastError(&ctx_);
    EXPECT_EQ(serverKey->header.algId, CALG_AES_128);
    EXPECT_EQ(Joined(SessionKeyMaterial(serverKey)), Bytes(block.begin() + 56, block.begin() + 72));
    Bytes iv(16);
    DWORD length = 16;
    ASSERT_TRUE(GetSessionKeyParamForeign(&ctx_, serverKey, KP_IV, iv.data(), &length));
    EXPECT_EQ(iv, Bytes(block.begin() + 88, block.end()));
    CRYPT_KEY_OBJECT *clientMac = CreateSessionKey(&ctx_, container, CALG_SCHANNEL_MAC_KEY, &master,
                                                   SESSION_SOURCE_HASH, nullptr, CRYPT_SESSION_KEY_PERMISSIONS, 0);
    ASSERT_NE(clientMac, nullptr) << std::hex << rGetLastError(&ctx_);
    EXPECT_EQ(clientMac->header.algId, CALG_GENERIC_SECRET);
    EXPECT_EQ(Joined(SessionKeyMaterial(clientMac)), Bytes(block.begin(), block.begin() + 20));
    master.algId = 0x8004;
    EXPECT_EQ(CreateSessionKey(&ctx_, container, CALG_SCHANNEL_ENC_KEY, &master, SESSION_SOURCE_HASH, nullptr,
                               CRYPT_SESSION_KEY_PERMISSIONS, 0),
              nullptr)
        << "only a master hash holds a key block";
    DestroySessionKey(&ctx_, serverKey);
    DestroySessionKey(&ctx_, clientMac);
    DestroyKeyMaterial(&ctx_, material);
    KvCSPReleaseHandle(&ctx_, static_cast<_CRYPT_OBJECT_HEADER_ *>(locked), CRWLOCK_READ);
    KvCInstallKeyFamilies(nullptr);
}

// ---- Foreign keys ------------------------------------------------------------------------------------------

TEST_F(SessionKeys, ForeignKeysTakeTheirLengths) {
    struct Case {
        ALG_ID algId;
        DWORD flags;
        DWORD keyBits; /* 0: refused */
        DWORD blockBits;
        DWORD saltBytes;
    } cases[] = {
        {0x6601, 0, 64, 64, 0},
        {0x6603, 0, 192, 64, 0},
        {0x6609, 0, 128, 64, 0},
        {0x660E, 0, 128, 128, 0},
        {0x660E, 192u << 16, 0, 0, 0},
        {0x6610, 256u << 16, 256, 128, 0},
        {0x6602, 0, 128, 64, 0},
        {0x6602, 40u << 16, 40, 64, 11},
        {0x6602, (40u << 16) | CRYPT_NO_SALT, 40, 64, 0},
        {0x6801, 40u << 16, 40, 0, 11},
        {0x6801, 56u << 16, 56, 0, 0},
        {0x6801, 41u << 16, 0, 0, 0},
        {0x6615, 0, 64, 0, 0},
        {0x6615, 256u << 16, 256, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.algId << " flags " << c.flags);
        const HCRYPTKEY_CSP key = Generate(c.algId, c.flags);
        if (c.keyBits == 0) {
            EXPECT_EQ(key, 0u);
            continue;
        }
        ASSERT_NE(key, 0u) << std::hex << GetLastError();
        EXPECT_EQ(Word(key, KP_KEYLEN), c.keyBits);
        EXPECT_EQ(Word(key, KP_BLOCKLEN), c.blockBits);
        if (c.algId == CALG_GENERIC_SECRET) continue;
        const Bytes salt = Read(key, KP_SALT);
        EXPECT_EQ(salt, Bytes(c.saltBytes, 0));
    }
    HCRYPTKEY_CSP key = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPGenKey(prov_, 0x6602, CRYPT_NO_SALT | CRYPT_CREATE_SALT, &key); }),
              NTE_BAD_FLAGS);
}

// The key's own cipher context against OpenSSL keyed with the same bytes: the salt joins the key, DES keys
// carry odd parity, RC2 keeps its effective length.
TEST_F(SessionKeys, ForeignKeysLoadAsOpenSslDoes) {
    LoadForeignProviders();
    const Bytes iv(16, 0x5A);
    const Bytes plain = Random(32, 7);
    struct Case {
        ALG_ID algId;
        DWORD flags;
        const char *cipher;
        DWORD effectiveBits;
    } cases[] = {
        {0x6602, 40u << 16, "RC2-CBC", 40},
        {0x6602, (40u << 16) | CRYPT_NO_SALT, "RC2-CBC", 40},
        {0x6602, 128u << 16, "RC2-CBC", 128},
        {0x6801, 40u << 16, "RC4", 0},
        {0x6601, 0, "DES-CBC", 0},
        {0x6603, 0, "DES-EDE3-CBC", 0},
        {0x660F, 0, "AES-192-CBC", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher + std::string(c.flags & CRYPT_NO_SALT ? " no salt" : ""));
        const HCRYPTKEY_CSP key = Generate(c.algId, c.flags);
        ASSERT_NE(key, 0u) << std::hex << GetLastError();
        CRYPT_FOREIGN_KEY *part = ForeignSessionPart(Object(key));
        ASSERT_NE(part, nullptr);
        Bytes keyBytes = Joined(part->key);
        if (c.algId == CALG_DES || c.algId == CALG_3DES) {
            for (BYTE b : keyBytes) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "odd parity";
            EXPECT_EQ(Word(key, KP_EFFECTIVE_KEYLEN), keyBytes.size() * 7);
        }
        keyBytes.insert(keyBytes.end(), part->extra, part->extra + part->extraLength);
        if (c.algId != CALG_RC4) {
            ASSERT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
        }
        Bytes ours(plain.size());
        int n = 0;
        ASSERT_EQ(EVP_EncryptUpdate(part->cipher.evp, ours.data(), &n, plain.data(), static_cast<int>(plain.size())),
                  1);
        EVP_CIPHER *type = EVP_CIPHER_fetch(nullptr, c.cipher, nullptr);
        ASSERT_NE(type, nullptr);
        EVP_CIPHER_CTX *peer = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(peer, type, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(peer, static_cast<int>(keyBytes.size())), 1);
        if (c.effectiveBits != 0) {
            ASSERT_EQ(EVP_CIPHER_CTX_ctrl(peer, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(c.effectiveBits), nullptr),
                      1);
        }
        ASSERT_EQ(
            EVP_EncryptInit_ex(peer, nullptr, nullptr, keyBytes.data(), c.algId == CALG_RC4 ? nullptr : iv.data()), 1);
        EVP_CIPHER_CTX_set_padding(peer, 0);
        Bytes theirs(plain.size());
        ASSERT_EQ(EVP_EncryptUpdate(peer, theirs.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
        EXPECT_EQ(ours, theirs);
        EVP_CIPHER_CTX_free(peer);
        EVP_CIPHER_free(type);
    }
}

TEST_F(SessionKeys, ForeignParametersCheckTheirValues) {
    const HCRYPTKEY_CSP rc4 = Generate(0x6801, 40u << 16);
    const HCRYPTKEY_CSP rc2 = Generate(0x6602);
    const HCRYPTKEY_CSP aes = Generate(0x660E);
    ASSERT_TRUE(rc4 != 0 && rc2 != 0 && aes != 0);
    EXPECT_EQ(Failure([&] { return SetBlob(rc4, KP_SALT_EX, Bytes(25, 1)); }), NTE_BAD_DATA);
    EXPECT_TRUE(SetBlob(rc4, KP_SALT_EX, Bytes(5, 1)));
    EXPECT_EQ(Read(rc4, KP_SALT), Bytes(5, 1));
    EXPECT_TRUE(SetBlob(rc4, KP_SALT_EX, Bytes{}));
    EXPECT_EQ(Read(rc4, KP_SALT), Bytes{});
    EXPECT_EQ(Failure([&] { return SetBlob(aes, KP_SALT_EX, Bytes(5, 1)); }), NTE_BAD_TYPE);
    EXPECT_EQ(Failure([&] { return SetWord(rc2, KP_EFFECTIVE_KEYLEN, 1025); }), NTE_BAD_DATA);
    EXPECT_TRUE(SetWord(rc2, KP_EFFECTIVE_KEYLEN, 64));
    EXPECT_EQ(Word(rc2, KP_EFFECTIVE_KEYLEN), 64u);
    EXPECT_EQ(Failure([&] { return SetWord(aes, KP_EFFECTIVE_KEYLEN, 64); }), NTE_BAD_TYPE);
    EXPECT_EQ(Failure([&] { return SetWord(aes, KP_PADDING, 7); }), NTE_BAD_DATA);
    EXPECT_TRUE(SetWord(aes, KP_PADDING, 3));
    EXPECT_EQ(Word(aes, KP_PADDING), 3u);
    EXPECT_EQ(Failure([&] { return SetWord(rc2, KP_MODE, FOREIGN_MODE_CTR); }), NTE_BAD_DATA);
    EXPECT_EQ(Failure([&] { return SetWord(rc4, KP_MODE, FOREIGN_MODE_CBC); }), NTE_BAD_DATA);
    EXPECT_TRUE(SetWord(aes, KP_MODE, FOREIGN_MODE_CTR));
    EXPECT_EQ(Word(aes, KP_MODE), FOREIGN_MODE_CTR);
    EXPECT_EQ(Failure([&] { return SetWord(aes, KP_MODE_BITS, 136); }), NTE_BAD_DATA);
    EXPECT_TRUE(SetWord(aes, KP_MODE_BITS, 8));
    EXPECT_EQ(Word(aes, KP_MODE_BITS), 8u);
    const Bytes iv = Random(16, 8);
    EXPECT_EQ(Failure([&] { return SetBlob(aes, KP_IV_EX, Bytes(8, 1)); }), NTE_BAD_DATA);
    EXPECT_TRUE(SetBlob(aes, KP_IV_EX, iv));
    EXPECT_EQ(Read(aes, KP_IV), iv);
    EXPECT_EQ(Failure([&] { return SetWord(aes, KP_AUTH_TAG, 0); }), NTE_BAD_TYPE);
    EXPECT_EQ(Failure([&] { return SetWord(aes, KP_SALT, 0); }), NTE_BAD_TYPE);
    // While an operation runs nothing changes.
    ForeignSessionPart(Object(aes))->state |= FOREIGN_KEY_IN_PROGRESS;
    EXPECT_EQ(CoreSet(aes, KP_PADDING, 1), NTE_BAD_KEY_STATE);
    EXPECT_EQ(Failure([&] { return SetWord(aes, KP_PADDING, 1); }), NTE_FAIL) << "the entry's fallback";
    ForeignSessionPart(Object(aes))->state &= ~FOREIGN_KEY_IN_PROGRESS;
}

// ---- GOST key parameters -------------------------------------------------------------------------------

TEST_F(SessionKeys, GostParametersFollowTheMode) {
    const HCRYPTKEY_CSP magma = Generate(0x6630);
    const HCRYPTKEY_CSP kuznyechik = Generate(0x6631);
    const HCRYPTKEY_CSP gost = Generate(0x661E);
    ASSERT_TRUE(magma != 0 && kuznyechik != 0 && gost != 0);
    // Magma in CTR reads and writes half a block of IV; back in CBC it draws a fresh whole block.
    ASSERT_TRUE(SetWord(magma, KP_MODE, SESSION_MODE_CTR_ACPKM));
    EXPECT_EQ(Read(magma, KP_IV).size(), 4u);
    const Bytes half = Random(4, 9);
    EXPECT_TRUE(Table()->CPSetKeyParam(prov_, magma, KP_IV, half.data(), 0));
    EXPECT_EQ(Read(magma, KP_IV), half);
    ASSERT_TRUE(SetWord(magma, KP_MODE, SESSION_MODE_CBC));
    const Bytes fresh = Read(magma, KP_IV);
    EXPECT_EQ(fresh.size(), 8u);
    EXPECT_NE(Bytes(fresh.begin(), fresh.begin() + 4), half);
    // KP_IV_EX of 2 and 4 bytes on a Magma key in CTR.
    ASSERT_TRUE(SetWord(magma, KP_MODE, SESSION_MODE_CTR_ACPKM));
    for (size_t n : {2u, 4u}) {
        const Bytes iv = Random(n, 10);
        EXPECT_TRUE(SetBlob(magma, KP_IV_EX, iv));
        EXPECT_EQ(Read(magma, KP_IV_EX), iv);
    }
    EXPECT_EQ(Failure([&] { return SetBlob(magma, KP_IV_EX, Bytes(257, 1)); }), NTE_BAD_DATA);
    EXPECT_EQ(Failure([&] { return SetBlob(magma, KP_IV_EX, Bytes{}); }), NTE_BAD_DATA);
    EXPECT_EQ(Failure([&] { return SetBlob(gost, KP_IV_EX, Bytes(8, 1)); }), NTE_BAD_TYPE);
    // Segment sizes.
    EXPECT_EQ(Word(kuznyechik, KP_MODE_BITS), 128u);
    EXPECT_TRUE(SetWord(kuznyechik, KP_MODE_BITS, 64));
    EXPECT_EQ(Word(kuznyechik, KP_MODE_BITS), 64u);
    EXPECT_EQ(Failure([&] { return SetWord(kuznyechik, KP_MODE_BITS, 12); }), NTE_BAD_DATA);
    EXPECT_EQ(Failure([&] { return SetWord(kuznyechik, KP_MODE_BITS, 136); }), NTE_BAD_DATA);
    EXPECT_EQ(Failure([&] { return SetWord(gost, KP_MODE_BITS, 32); }), NTE_BAD_TYPE);
    EXPECT_TRUE(SetWord(gost, KP_MODE_BITS, 64));
    // Modes and ACPKM sections.
    EXPECT_EQ(Failure([&] { return SetWord(gost, KP_MODE, SESSION_MODE_CTR_ACPKM); }), NTE_BAD_TYPE);
    EXPECT_EQ(Failure([&] { return SetWord(kuznyechik, KP_MODE, 5); }), NTE_BAD_TYPE);
    EXPECT_TRUE(SetWord(gost, KP_MODE, SESSION_MODE_CNT));
    EXPECT_EQ(Word(gost, KP_BLOCKLEN), 8u) << "the segment of a stream mode";
    EXPECT_EQ(Failure([&] { return SetWord(gost, KP_ACPKM_SECTION, 8); }), NTE_BAD_TYPE);
    EXPECT_EQ(Failure([&] { return SetWord(magma, KP_ACPKM_SECTION, 0); }), NTE_BAD_DATA);
    EXPECT_EQ(Failure([&] { return SetWord(magma, KP_ACPKM_SECTION, 524289); }), NTE_BAD_DATA);
    EXPECT_TRUE(SetWord(kuznyechik, KP_ACPKM_SECTION, 524289));
    EXPECT_EQ(Word(kuznyechik, KP_ACPKM_SECTION), 524289u);
    EXPECT_EQ(Failure([&] { return SetWord(kuznyechik, KP_AUTH_TAG, 0); }), NTE_BAD_TYPE);
    EXPECT_EQ(Failure([&] { return SetWord(gost, KP_DHOID, 0); }), NTE_PERM);
    // A verify-only context has no carrier to store a key on.
    EXPECT_FALSE(SetWord(gost, 0x800000FFu, 0x80000005u));
    // While an operation runs the IV and the mode stay; the padding may change.
    GostSessionPart(Object(gost))->state |= SESSION_STATE_IN_PROGRESS;
    EXPECT_EQ(CoreSet(gost, KP_MODE, SESSION_MODE_CBC), NTE_BAD_KEY_STATE);
    EXPECT_EQ(CoreSet(gost, KP_IV, 0), NTE_BAD_KEY_STATE);
    EXPECT_TRUE(SetWord(gost, KP_PADDING, 2));
    GostSessionPart(Object(gost))->state &= ~SESSION_STATE_IN_PROGRESS;
}

TEST_F(SessionKeys, TheCipherSetIsReadAndChangedByItsOid) {
    const HCRYPTKEY_CSP gost = Generate(0x661E);
    ASSERT_NE(gost, 0u);
    const Bytes text = Read(gost, KP_CIPHEROID);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), 0);
    EXPECT_EQ(Read(gost, 102), text);
    for (const char *oid : {"1.2.643.2.2.31.1", "1.2.643.7.1.2.5.1.1"}) {
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, gost, KP_CIPHEROID, reinterpret_cast<const BYTE *>(oid), 0))
            << oid << std::hex << " " << GetLastError();
        const Bytes now = Read(gost, KP_CIPHEROID);
        EXPECT_STREQ(reinterpret_cast<const char *>(now.data()), oid);
    }
    const char hash[] = "1.2.643.2.2.30.1";
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetKeyParam(prov_, gost, KP_CIPHEROID, reinterpret_cast<const BYTE *>(hash), 0);
              }),
              NTE_BAD_TYPE);
    const HCRYPTKEY_CSP magma = Generate(0x6630);
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetKeyParam(prov_, magma, KP_CIPHEROID,
                                                reinterpret_cast<const BYTE *>("1.2.643.2.2.31.1"), 0);
              }),
              NTE_BAD_TYPE);
}

// ---- Permissions and the common parameters ---------------------------------------------------------------

TEST_F(SessionKeys, PermissionsCanOnlyBeTakenAway) {
    const HCRYPTKEY_CSP key = Generate(0x661E);
    ASSERT_NE(key, 0u);
    const DWORD before = Word(key, KP_PERMISSIONS);
    EXPECT_EQ(before & 0x1FF, CRYPT_SESSION_KEY_PERMISSIONS);
    EXPECT_TRUE(SetWord(key, KP_PERMISSIONS, 0xFFFFFFFFu));
    EXPECT_EQ(Word(key, KP_PERMISSIONS), before);
    EXPECT_TRUE(SetWord(key, KP_PERMISSIONS, before & ~CRYPT_KEY_PERM_WRITE));
    EXPECT_EQ(Failure([&] { return SetWord(key, KP_PADDING, 1); }), NTE_PERM);
    EXPECT_EQ(Word(key, KP_ALGID), CALG_G28147) << "reading is still allowed";

    const HCRYPTKEY_CSP other = Generate(0x661E);
    EXPECT_TRUE(SetWord(other, KP_PERMISSIONS, 0));
    DWORD value = 0;
    DWORD length = sizeof value;
    for (DWORD param : {KP_ALGID, KP_KEYLEN, KP_PERMISSIONS, KP_IV})
        EXPECT_EQ(Failure([&] {
                      return Table()->CPGetKeyParam(prov_, other, param, reinterpret_cast<BYTE *>(&value), &length, 0);
                  }),
                  NTE_PERM);
    EXPECT_EQ(Failure([&] { return SetWord(other, KP_PERMISSIONS, 0xFFFFFFFFu); }), NTE_PERM);
}

TEST_F(SessionKeys, CommonParametersAreReadInTwoCalls) {
    const HCRYPTKEY_CSP key = Generate(0x661E);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(Word(key, KP_KEYLEN), 256u);
    EXPECT_EQ(Word(key, KP_BLOCKLEN), 8u) << "CFB: the segment";
    ASSERT_TRUE(SetWord(key, KP_MODE, SESSION_MODE_CBC));
    EXPECT_EQ(Word(key, KP_BLOCKLEN), 64u);
    EXPECT_EQ(CoreSet(key, KP_BLOCKLEN, 4), NTE_BAD_KEY_STATE);
    DWORD value = 0;
    DWORD length = 2;
    EXPECT_EQ(Failure([&] {
                  return Table()->CPGetKeyParam(prov_, key, KP_ALGID, reinterpret_cast<BYTE *>(&value), &length, 0);
              }),
              DWORD{ERROR_MORE_DATA});
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Failure([&] { return Table()->CPGetKeyParam(prov_, key, KP_ALGID, nullptr, nullptr, 0); }),
              DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(Failure([&] { return Table()->CPGetKeyParam(prov_, key, KP_ALGID, nullptr, &length, 1); }),
              NTE_BAD_FLAGS);
    // 109: no usage end on a session key.
    length = 8;
    BYTE end[8];
    EXPECT_EQ(Failure([&] { return Table()->CPGetKeyParam(prov_, key, 109, end, &length, 0); }), NTE_BAD_KEY);
    // The key's own handle.
    length = 0;
    EXPECT_TRUE(Table()->CPGetKeyParam(prov_, key, KP_HANDLE, nullptr, &length, 0));
    EXPECT_EQ(length, 8u);
    length = 4;
    EXPECT_EQ(Failure([&] { return Table()->CPGetKeyParam(prov_, key, KP_HANDLE, end, &length, 0); }),
              DWORD{ERROR_MORE_DATA});
    EXPECT_EQ(length, 4u);
    uint64_t handle = 0;
    length = 8;
    EXPECT_TRUE(Table()->CPGetKeyParam(prov_, key, KP_HANDLE, reinterpret_cast<BYTE *>(&handle), &length, 0));
    EXPECT_EQ(handle, key);
}

TEST_F(SessionKeys, CertificatesNeedADerStructureAndAKeySpec) {
    const HCRYPTKEY_CSP key = Generate(0x661E);
    CRYPT_KEY_OBJECT *object = Object(key);
    const BYTE notDer[] = {0x04, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const BYTE der[] = {0x30, 0x03, 0x02, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    rSetLastError(&ctx_, 0);
    EXPECT_FALSE(SetKeyParam(&ctx_, nullptr, object, KP_CERTIFICATE, notDer, 0));
    EXPECT_EQ(rGetLastError(&ctx_), NTE_BAD_KEYSET_PARAM);
    EXPECT_FALSE(SetKeyParam(&ctx_, nullptr, object, KP_CERTIFICATE, der, 0)) << "no key spec";
    EXPECT_EQ(rGetLastError(&ctx_), NTE_BAD_KEYSET_PARAM);
    EXPECT_FALSE(SetKeyParam(&ctx_, nullptr, object, KP_CERTIFICATE, nullptr, 0));
    EXPECT_EQ(rGetLastError(&ctx_), NTE_BAD_KEYSET_PARAM);
}

// ---- The entries -----------------------------------------------------------------------------------------

TEST_F(SessionKeys, EntriesRefuseWhatTheyCannotMake) {
    TraceRecorder trace(KvGetDefaultCSP());
    HCRYPTKEY_CSP key = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPGenKey(prov_, 0x8021, 0, &key); }), NTE_BAD_ALGID);
    EXPECT_TRUE(trace.Contains("bad AlgId 8021"));
    EXPECT_EQ(Failure([&] { return Table()->CPGenKey(prov_, 0x661E, 0, nullptr); }), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(Failure([&] { return Table()->CPGenKey(prov_, 0x661E, CRYPT_PREGEN, &key); }), NTE_FAIL);
    key = Generate(0x661E);
    ASSERT_TRUE(Table()->CPDestroyKey(prov_, key));
    keys_.pop_back();
    EXPECT_EQ(Failure([&] { return Table()->CPDestroyKey(prov_, key); }), NTE_BAD_KEY);
    DWORD value = 0;
    DWORD length = sizeof value;
    EXPECT_EQ(Failure([&] {
                  return Table()->CPGetKeyParam(prov_, key, KP_ALGID, reinterpret_cast<BYTE *>(&value), &length, 0);
              }),
              NTE_BAD_KEY);
}

// A key held by someone else stays: the destroy gives up busy after its retries.
TEST_F(SessionKeys, DestroyingAHeldKeyEndsBusy) {
    const HCRYPTKEY_CSP key = Generate(0x661E);
    ASSERT_NE(key, 0u);
    void *held = KvCSPGetHandle(&ctx_, static_cast<DWORD>(key), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_WRITE);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(Failure([&] { return Table()->CPDestroyKey(prov_, key); }), DWORD{ERROR_BUSY});
    KvCSPReleaseHandle(&ctx_, static_cast<_CRYPT_OBJECT_HEADER_ *>(held), CRWLOCK_WRITE);
    EXPECT_TRUE(Table()->CPDestroyKey(prov_, key));
    keys_.pop_back();
}

TEST_F(SessionKeys, TheCatalogueOpens) {
    void *catalog = CSP_resource_catalog();
    ASSERT_NE(catalog, reinterpret_cast<void *>(-1));
    const char *text = catgets(static_cast<nl_catd>(catalog), 1, 2010, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
}

}  // namespace
