// The key-object layer: the key-length rules, creation with its checks in order and its family dispatch,
// registration, duplication and destruction (alone and with the container), and the deferred user keys.
// The key families are lent by scripted constructors that record what they were asked for.
#include <gtest/gtest.h>

#include <winapi/errors.h>

#include "provider/hash.h"
#include "provider/key_objects.h"
#include "provider_contexts.h"

namespace {

// What the scripted families were last asked for, and how many objects they freed.
struct Calls {
    ALG_ID algId = 0;
    DWORD flags = 0;
    DWORD keySpec = 0xFFFF;
    DWORD permissions = 0;
    DWORD origin = 0;
    CRYPT_PARAMS *hashParams = nullptr;
    CRYPT_PARAMS *cipherParams = nullptr;
    int destroyedSessions = 0;
    int destroyedPairs = 0;
    int destroyedMasters = 0;
} calls;

CRYPT_KEY_OBJECT *NewKey(_KV_CALL_CTX_ *ctx, ALG_ID algId) {
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_KEY_OBJECT), KV_POOL_DATA));
    key->header.algId = algId;
    return key;
}
void FreeKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) { rFreeMemory(ctx, key, KV_POOL_DATA); }

KvCKeyFamilies ScriptedFamilies() {
    KvCKeyFamilies f{};
    f.CreateSessionKey = [](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, ALG_ID algId, DWORD flags, void *, DWORD origin,
                            DWORD permissions) {
        calls.algId = algId;
        calls.flags = flags;
        calls.origin = origin;
        calls.permissions = permissions;
        return NewKey(ctx, algId);
    };
    f.DuplicateSessionKey = [](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *key) {
        CRYPT_KEY_OBJECT *copy = NewKey(ctx, key->header.algId);
        *copy = *key;
        return copy;
    };
    f.DestroySessionKey = [](_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
        ++calls.destroyedSessions;
        FreeKey(ctx, key);
    };
    f.CreateKeyPair = [](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, const BYTE *, DWORD, DWORD keySpec, ALG_ID algId,
                         void *, DWORD permissions, DWORD flags, KeyMaterial *, KeyMaterial *, CRYPT_PARAMS *,
                         CRYPT_PARAMS *, const KV_OID *, DWORD) {
        calls.algId = algId;
        calls.flags = flags;
        calls.keySpec = keySpec;
        calls.permissions = permissions;
        return NewKey(ctx, algId);
    };
    f.DestroyKeyPair = [](_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
        ++calls.destroyedPairs;
        FreeKey(ctx, key);
    };
    f.create_random_key = [](_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, DWORD keySpec, ALG_ID algId, DWORD flags,
                             CRYPT_PARAMS *, CRYPT_PARAMS *hashParams, CRYPT_PARAMS *cipherParams) {
        calls.algId = algId;
        calls.flags = flags;
        calls.keySpec = keySpec;
        calls.hashParams = hashParams;
        calls.cipherParams = cipherParams;
        return NewKey(ctx, algId);
    };
    f.TlsSuiteOf = [](const CRYPT_HASH_OBJECT *) -> const TLS_KEY_SUITE * {
        static const TLS_KEY_SUITE suite{0x8004, 0x6610, 256, 0};
        return &suite;
    };
    f.DestroyMasterKey = [](_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
        ++calls.destroyedMasters;
        FreeKey(ctx, key);
    };
    return f;
}
const KvCKeyFamilies kScripted = ScriptedFamilies();

// A container record that only names its provider type, for the `keySpec` length rules.
struct TypedContainer {
    explicit TypedContainer(DWORD type) : description(zt::provider::testing::TestDescription(type, nullptr)) {
        container.description = &description;
    }
    VTableProvStruc description;
    _CRYPT_CONTAINER_ container{};
};

class KeyObjects : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(container_, nullptr);
        calls = Calls{};
    }
    void TearDown() override {
        EXPECT_TRUE(context_.Release());
        KvCInstallKeyFamilies(nullptr);
    }

    // Creation as an entry point asks for it; null with the code.
    void *Create(ALG_ID algId, DWORD flags = 0, void *base = nullptr) {
        rSetLastError(&ctx_, 0);
        return CreateCryptObject(&ctx_, container_, algId, flags, base);
    }
    DWORD Refusal(ALG_ID algId, DWORD flags = 0, void *base = nullptr) {
        EXPECT_EQ(Create(algId, flags, base), nullptr) << std::hex << algId;
        return rGetLastError(&ctx_);
    }
    static _CRYPT_OBJECT_HEADER_ *Header(void *object) { return static_cast<_CRYPT_OBJECT_HEADER_ *>(object); }

    zt::provider::testing::VerifyContext context_;
    _KV_CALL_CTX_ &ctx_ = *context_.ctx();
    _CRYPT_CONTAINER_ *container_ = context_.container();
};

TEST_F(KeyObjects, KeyLengthsFollowTheAlgorithmTable) {
    struct Case {
        DWORD type;
        ALG_ID algId;
        DWORD requested;
        DWORD expected;  // 0: refused
        DWORD code;
    };
    const Case cases[] = {
        {80, 0x2203, 600, 0, NTE_BAD_FLAGS},
        {80, 0x2203, 640, 768, 0},
        {80, 0x2203, 0, 512, 0},
        {80, 0xAA05, 448, 448, 0},
        {80, 0xAE06, 576, 768, 0},
        {80, 0x2203, 320, 0, NTE_BAD_FLAGS},
        {80, 0x2203, 832, 0, NTE_BAD_FLAGS},
        {80, 0x6603, 128, 0, NTE_BAD_FLAGS},
        {80, 0x6603, 0, 192, 0},
        {80, 0x6602, 40, 40, 0},
        {80, 0x6602, 128, 128, 0},
        {80, 0x6602, 44, 0, NTE_BAD_FLAGS},
        {80, 0x6801, 136, 0, NTE_BAD_FLAGS},
        {80, 0x2400, 0, 1024, 0},
        {80, 0xA400, 16384, 16384, 0},
        {80, 0x2400, 380, 0, NTE_BAD_FLAGS},
        {80, 0x2400, 16392, 0, NTE_BAD_FLAGS},
        {80, 0x2E49, 0, 512, 0},
        {80, 0x2E3D, 512, 0, NTE_BAD_FLAGS},
        {80, 0xAA43, 0, 1024, 0},
        {80, 0x4C06, 256, 256, 0},
        {80, 0x4C06, 0, 384, 0},
        {80, 0x4C06, 320, 0, NTE_BAD_FLAGS},
        {80, 0x6601, 0, 64, 0},
        {80, 0x6615, 8, 8, 0},
        {80, 0x6615, 4104, 0, NTE_BAD_FLAGS},
        {80, 0x6622, 0, 512, 0},
        {80, 0x661E, 0, 256, 0},
        {80, 0x661E, 128, 0, NTE_BAD_FLAGS},
        {80, 0x6610, 256, 256, 0},
        {80, 0x660E, 0, 128, 0},
        {16, AT_SIGNATURE, 640, 768, 0},
        {24, AT_KEYEXCHANGE, 0, 1024, 0},
        {75, AT_SIGNATURE, 0, 512, 0},
        {80, AT_SIGNATURE, 1024, 0, NTE_BAD_FLAGS},
        {81, AT_KEYEXCHANGE, 0, 1024, 0},
        {81, AT_SIGNATURE, 512, 0, NTE_BAD_FLAGS},
        {99, AT_SIGNATURE, 0, 0, NTE_FAIL},
    };
    for (const Case &c : cases) {
        TypedContainer typed(c.type);
        rSetLastError(&ctx_, 0);
        EXPECT_EQ(get_key_length(&ctx_, &typed.container, c.requested << 16, c.algId), c.expected)
            << std::hex << c.algId << " " << std::dec << c.requested;
        EXPECT_EQ(ctx_.lastError, c.code) << std::hex << c.algId << " " << std::dec << c.requested;
    }
}

TEST_F(KeyObjects, FamiliesNotBuiltAndUnknownIdsAreRefused) {
    // No family lent: every key constructor is missing.
    static const KvCKeyFamilies kNone{};
    KvCInstallKeyFamilies(&kNone);
    for (ALG_ID algId :
         {0x661Eu, 0x6801u, 0xC001u, 0x2400u, 0xA400u, 0x2E49u, 0xAA25u, 0x4C06u, 0xC62Eu, CRYPT_KEYSPEC_UEC_MASTER})
        EXPECT_EQ(Refusal(algId), static_cast<DWORD>(NTE_BAD_ALGID)) << std::hex << algId;
    KvCInstallKeyFamilies(&kScripted);
    // Ids outside the accepted lists of their class, and ids of no class the layer makes.
    for (ALG_ID algId : {0x6623u, 0x6C04u, 0x4C05u, 0x8006u, 0x8023u, 0x8041u, 0x1234u, 0xAA26u})
        EXPECT_EQ(Refusal(algId), static_cast<DWORD>(NTE_BAD_ALGID)) << std::hex << algId;
    EXPECT_EQ(Refusal(0x661E, 128u << 16), static_cast<DWORD>(NTE_BAD_FLAGS)) << "length before anything";
    EXPECT_EQ(Refusal(0xAE06, CRYPT_KEY_CREATE_PREGEN), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(container_->objectCount, 0);
}

TEST_F(KeyObjects, KeySpecsRefuseWhatAVerifyContextCannotKeep) {
    KvCInstallKeyFamilies(&kScripted);
    EXPECT_EQ(Refusal(AT_SIGNATURE), static_cast<DWORD>(NTE_PERM));
    EXPECT_EQ(Refusal(AT_KEYEXCHANGE, CRYPT_KEY_CREATE_PREGEN), static_cast<DWORD>(NTE_PERM));
    // A pair the context already keeps is not replaced, and stays the context's own.
    CRYPT_KEY_OBJECT *kept = NewKey(&ctx_, 0x2E49);
    container_->verifyKeys[0] = kept;
    EXPECT_EQ(Refusal(AT_SIGNATURE), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_EQ(container_->verifyKeys[0], kept);
    EXPECT_EQ(calls.destroyedPairs, 0);
    // Outside a verify-only context CRYPT_PREGEN is refused for `keySpec` values.
    const DWORD acquired = container_->acquireFlags;
    container_->acquireFlags = 0;
    EXPECT_EQ(Refusal(AT_SIGNATURE, CRYPT_KEY_CREATE_PREGEN), static_cast<DWORD>(NTE_BAD_FLAGS));
    container_->acquireFlags = acquired;
    EXPECT_EQ(container_->objectCount, 0);
    // The scripted families free no pair, so the test takes back the one it lent the context.
    container_->verifyKeys[0] = nullptr;
    FreeKey(&ctx_, kept);
}

TEST_F(KeyObjects, ObjectsAreRegisteredDuplicatedAndDestroyedByClass) {
    KvCInstallKeyFamilies(&kScripted);
    void *session = Create(0x6602, 40u << 16 | CRYPT_KEY_CREATE_EXPORTABLE);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(calls.flags, 40u << 16 | CRYPT_KEY_CREATE_EXPORTABLE);
    EXPECT_EQ(calls.origin, CRYPT_SESSION_KEY_ORIGIN_NEW);
    EXPECT_EQ(calls.permissions, CRYPT_SESSION_KEY_PERMISSIONS);
    EXPECT_EQ(Header(session)->objectClass, CRYPT_OBJECT_CLASS_SESSION);
    EXPECT_EQ(Header(session)->kind, CRYPT_OBJECT_KIND_KEY);
    EXPECT_NE(Header(session)->handle, 0u) << "registration installs the handle";
    EXPECT_EQ(container_->objectCount, 1);

    void *pair = Create(0xAA47);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(calls.flags, 256u << 16) << "a pair's constructor gets the private length";
    EXPECT_EQ(calls.keySpec, 0u);
    EXPECT_EQ(calls.permissions, CRYPT_KEY_PAIR_PERMISSIONS);
    EXPECT_EQ(Header(pair)->objectClass, CRYPT_OBJECT_CLASS_EXCHANGE);

    void *generated = Create(0x2E49);
    ASSERT_NE(generated, nullptr);
    EXPECT_EQ(calls.flags, 256u << 16);
    EXPECT_EQ(calls.hashParams, get_def_hash_params_by_algid(container_, 0x2E49));
    EXPECT_NE(calls.cipherParams, nullptr);
    EXPECT_EQ(container_->objectCount, 3);

    const DWORD sourceHandle = Header(session)->handle;
    void *copy = DuplicateCryptObject(&ctx_, container_, session);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(Header(copy)->handle, 0u);
    EXPECT_NE(Header(copy)->handle, sourceHandle);
    EXPECT_EQ(Header(session)->handle, sourceHandle);
    EXPECT_EQ(container_->objectCount, 4);
    EXPECT_EQ(DuplicateCryptObject(&ctx_, nullptr, session), nullptr);

    EXPECT_TRUE(DestroyCryptObject(&ctx_, container_, Header(copy)));
    EXPECT_EQ(calls.destroyedSessions, 1);
    EXPECT_EQ(container_->objectCount, 3);
    // What is left goes with the container, handed out or not.
    EXPECT_TRUE(context_.Release());
    EXPECT_EQ(calls.destroyedSessions, 2);
    EXPECT_EQ(calls.destroyedPairs, 2);
}

TEST_F(KeyObjects, HashesGoThroughTheHashBranchAndItsDestructor) {
    KvCInstallKeyFamilies(&kScripted);
    void *hash = Create(0x8021, 0, nullptr);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(Header(hash)->objectClass, CRYPT_OBJECT_CLASS_HASH);
    EXPECT_EQ(Header(hash)->kind, CRYPT_OBJECT_KIND_HASH);
    void *copy = DuplicateCryptObject(&ctx_, container_, hash);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(container_->objectCount, 2);
    // A TLS master hash is destroyed as a hash, never as a master key.
    Header(copy)->objectClass = CRYPT_OBJECT_CLASS_TLS;
    Header(copy)->algId = CALG_SCHANNEL_MASTER_HASH;
    EXPECT_TRUE(DestroyCryptObject(&ctx_, container_, Header(copy)));
    EXPECT_EQ(calls.destroyedMasters, 0);
    EXPECT_EQ(container_->objectCount, 1);
    // An unknown class is left alone.
    Header(hash)->objectClass = 0xE000;
    EXPECT_FALSE(DestroyCryptObject(&ctx_, container_, Header(hash)));
    EXPECT_EQ(rGetLastError(&ctx_), static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_EQ(container_->objectCount, 1);
    Header(hash)->objectClass = CRYPT_OBJECT_CLASS_HASH;
    // Keys from a TLS master hash need one: a session key is no base.
    void *session = Create(0x661E);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Create(CALG_SCHANNEL_MAC_KEY, 0, session), nullptr);
    EXPECT_NE(rGetLastError(&ctx_), 0u);
    // From a master hash: a SHA-1 MAC key is a 160-bit generic secret, the cipher key that of the suite.
    auto *masterHash = static_cast<CRYPT_HASH_OBJECT *>(hash);
    masterHash->header.algId = masterHash->algId = CALG_SCHANNEL_MASTER_HASH;
    void *macKey = Create(CALG_SCHANNEL_MAC_KEY, 0, hash);
    ASSERT_NE(macKey, nullptr);
    EXPECT_EQ(calls.flags, 160u << 16);
    EXPECT_EQ(Header(macKey)->objectClass, CRYPT_OBJECT_CLASS_SESSION);
    ASSERT_NE(Create(CALG_SCHANNEL_ENC_KEY, 0, hash), nullptr);
    EXPECT_EQ(calls.flags, 256u << 16);
    masterHash->header.algId = masterHash->algId = 0x8021;
}

TEST_F(KeyObjects, CompleteUserKeyLoadsOnlyDeferredKeys) {
    EXPECT_TRUE(CompleteUserKey(&ctx_, container_, nullptr));
    CRYPT_KEY_OBJECT *key = NewKey(&ctx_, 0x2E49);
    key->keyLength = 64;
    EXPECT_TRUE(CompleteUserKey(&ctx_, container_, key)) << "nothing deferred";
    key->flags = CRYPT_KEY_PRIVATE_NOT_LOADED;
    EXPECT_FALSE(CompleteUserKey(&ctx_, container_, key)) << "a deferred pair needs its keySpec";
    EXPECT_EQ(key->flags, CRYPT_KEY_PRIVATE_NOT_LOADED);
    key->header.algId = 0x6601;
    EXPECT_TRUE(CompleteUserKey(&ctx_, container_, key)) << "other algorithms have nothing to load";
    FreeKey(&ctx_, key);
}

}  // namespace
