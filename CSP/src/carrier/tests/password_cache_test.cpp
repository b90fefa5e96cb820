// Passwords kept by position (nowhere, in the record, enciphered process-wide), their cache keys, and the
// secure-messaging contexts with the reader services that encipher, decipher and MAC through them.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <gost/ccontext.h>
#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>

#include "carrier/carrier_files.h"
#include "carrier/context.h"
#include "carrier/lists.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/provider_callbacks.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "container/file_set.h"
#include "gost_engine.h"
#include "provider/block_encrypt.h"
#include "provider/hash.h"
#include "provider/kdf.h"
#include "provider/key_objects.h"
#include "provider/params.h"
#include "provider/session_key.h"
#include "provider_services.h"
#include "reader_script.h"
#include "vectors.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;
using zt::testing::Bytes;
using zt::testing::ToHex;

// Positions packed as the record keeps them: kind 0x30 bits 0-1, 0x20 bits 2-3, 0x10 bits 4-5, 0x40 bits 6-7,
// 0x50 bits 8-9.
uint16_t Positions(DWORD p30, DWORD p20, DWORD p10, DWORD p40 = 0, DWORD p50 = 0) {
    return static_cast<uint16_t>(p30 | p20 << 2 | p10 << 4 | p40 << 6 | p50 << 8);
}

std::atomic<int> gKeysMade{0}, gKeysDestroyed{0}, gHashesDestroyed{0};
CRYPT_KEY_OBJECT *CountingCreate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *source,
                                 DWORD kind, CRYPT_PARAMS *params, DWORD keyFlags, DWORD genFlags) {
    ++gKeysMade;
    return CreateSessionKey(ctx, container, algId, source, kind, params, keyFlags, genFlags);
}
void CountingDestroyKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    ++gKeysDestroyed;
    DestroySessionKey(ctx, key);
}
void CountingDestroyHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    ++gHashesDestroyed;
    DestroyHash(ctx, hash);
}

template <typename F>
KvCCarrierCallback Lent(F *function) {
    return reinterpret_cast<KvCCarrierCallback>(function);
}

class PasswordCache : public testing::Test {
protected:
    PasswordCache() {
        // The provider's own services, counted where the tests count keys and MAC objects.
        _CRYPT_CONTAINER_ *c = open_.container();
        c->callbacks[KVC_CALLBACK_CREATE_SESSION_KEY] = Lent(&CountingCreate);
        c->callbacks[KVC_CALLBACK_DESTROY_SESSION_KEY] = Lent(&CountingDestroyKey);
        c->callbacks[KVC_CALLBACK_DESTROY_HASH] = Lent(&CountingDestroyHash);
        names_.media_unique = const_cast<char *>("media_2f");
        names_.container_name = const_cast<char *>("keys");
        saved_ = params()->names;
        params()->names = &names_;
        gKeysMade = gKeysDestroyed = gHashesDestroyed = 0;
    }
    ~PasswordCache() override {
        params()->names = saved_;
        params()->sm_kind = 0;
    }
    _KV_CALL_CTX_ *ctx() { return open_.ctx(); }
    current_params *params() { return open_.params(); }
    _CRYPT_CONTAINER_ *container() { return open_.container(); }
    void Kind(DWORD kind, DWORD type, DWORD minimum = 0, DWORD maximum = 160) {
        auth_param &p = params()->auth_params[KCAR_AUTH_INDEX(kind)];
        p.auth_type = type;
        p.min_length = minimum;
        p.max_length = maximum;
    }
    kcar_password *Make(DWORD kind, const char *text, DWORD *rc = nullptr) {
        kcar_password *password = nullptr;
        const DWORD result = CreateNewPassword(ctx(), params(), kind, text, &password);
        if (rc != nullptr) *rc = result;
        return password;
    }
    std::string Read(current_params *record, DWORD kind) {
        kcar_password *password = nullptr;
        EXPECT_EQ(GetMyPassword(ctx(), container(), record, kind, &password), 0u);
        const std::string text = password != nullptr ? password->text : "(none)";
        DeletePassword(ctx(), password);
        return text;
    }

    bool installed_ = (InstallTestReaders({"cache"}), true);
    OpenOnTestReader open_{"cache", "keys"};
    zt::carrier::testing::ProviderServices services_{open_.ctx(), open_.container(), 5};
    carrier_names names_{};
    carrier_names *saved_ = nullptr;
};

TEST_F(PasswordCache, RecordsTakeTheTextTheMethodAllows) {
    Kind(0x10, 0x10);
    Kind(0x30, 0x33, 6, 32);
    Kind(0x20, 0x21);
    Kind(0x40, 0x44);
    DWORD rc = 0;
    const std::string longest(160, 'x');
    kcar_password *p = Make(0x10, longest.c_str(), &rc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->text), longest);
    DeletePassword(ctx(), p);
    EXPECT_EQ(Make(0x10, (longest + "x").c_str(), &rc), nullptr);
    EXPECT_EQ(rc, static_cast<DWORD>(SCARD_E_INVALID_CHV));
    EXPECT_EQ(Make(0x30, "12345", &rc), nullptr);
    EXPECT_EQ(rc, static_cast<DWORD>(SCARD_E_INVALID_CHV));
    p = Make(0x20, "ignored", &rc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->text[0], '\0');
    DeletePassword(ctx(), p);
    EXPECT_EQ(Make(0x40, "1234", &rc), nullptr);
    EXPECT_EQ(rc, static_cast<DWORD>(NTE_FAIL));
}

TEST_F(PasswordCache, CacheKeysNameKindUserAndCarrier) {
    char *key = nullptr;
    carrier_names names{};
    names.container_name = const_cast<char *>("c");
    names.media_unique = const_cast<char *>("u");
    ASSERT_EQ(getUniqueUserString(ctx(), "U7", &names, 0x30, 0, &key), 0u);
    EXPECT_STREQ(key, "C/c/u///U7");
    rFreeMemory(ctx(), key, KV_POOL_DATA);
    names.media_unique = nullptr;
    std::strcpy(names.carrier_type, "t");
    names.reader_name = const_cast<char *>("r");
    ASSERT_EQ(getUniqueUserString(ctx(), "U7", &names, 0x10, 0, &key), 0u);
    EXPECT_STREQ(key, "P///t/r/U7");
    rFreeMemory(ctx(), key, KV_POOL_DATA);
    names.media_unique = const_cast<char *>("media_2f");
    ASSERT_EQ(getUniqueUserString(ctx(), nullptr, &names, 0x00, 1, &key), 0u);
    EXPECT_STREQ(key, "S//2f///");
    rFreeMemory(ctx(), key, KV_POOL_DATA);
    ASSERT_EQ(getUniqueUserString(ctx(), nullptr, &names, 0x00, 0, &key), 0u);
    EXPECT_STREQ(key, "S//media_2f///");
    rFreeMemory(ctx(), key, KV_POOL_DATA);
    names.container_name = nullptr;
    EXPECT_EQ(getUniqueUserString(ctx(), nullptr, &names, 0x30, 0, &key), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(getUniqueUserString(ctx(), nullptr, &names, 0x60, 0, &key), static_cast<DWORD>(NTE_FAIL));
}

TEST_F(PasswordCache, PositionsDecideWhereAPasswordIsKept) {
    Kind(0x10, 0x12);
    Kind(0x20, 0x22);
    kcar_password *p10 = Make(0x10, "first");
    kcar_password *p20 = Make(0x20, "second");
    ASSERT_NE(p10, nullptr);
    ASSERT_NE(p20, nullptr);
    // Position 1 keeps nothing; position 0 refuses.
    params()->auth_positions = Positions(0, 0, 1);
    EXPECT_EQ(SetMyPassword(ctx(), container(), params(), p10), 0u);
    EXPECT_EQ(Read(params(), 0x10), "(none)");
    EXPECT_EQ(SetMyPassword(ctx(), container(), params(), p20), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    // With auth_flags 0x40 kind 0x20 takes kind 0x10's bits.
    params()->auth_positions = Positions(0, 0, 2);
    params()->auth_flags |= 0x40;
    EXPECT_EQ(SetMyPassword(ctx(), container(), params(), p20), 0u);
    EXPECT_EQ(Read(params(), 0x20), "second");
    params()->auth_flags &= ~0x40u;
    LetMyPasswordGo(ctx(), params(), 0x20);
    DeletePassword(ctx(), p10);
    DeletePassword(ctx(), p20);
}

TEST_F(PasswordCache, ProcessWidePasswordsAreEncipheredAndSharedByRecords) {
    Kind(0x30, 0x32);
    params()->auth_positions = Positions(3, 0, 0);
    kcar_password *password = Make(0x30, "shared-secret");
    ASSERT_NE(password, nullptr);
    kcar_context *context = zt::carrier::ContextOf(ctx());
    ASSERT_EQ(SetMyPassword(ctx(), container(), params(), password), 0u);
    ASSERT_EQ(context->password_cache.count, 1u);
    const auto *stored = static_cast<const kcar_password *>(car_tree_min(&context->password_cache)->value);
    const Bytes first(stored->text, stored->text + sizeof stored->text);
    EXPECT_NE(std::memcmp(stored->text, "shared-secret", 14), 0);
    ASSERT_EQ(SetMyPassword(ctx(), container(), params(), password), 0u);
    stored = static_cast<const kcar_password *>(car_tree_min(&context->password_cache)->value);
    EXPECT_NE(ToHex(first), ToHex(Bytes(stored->text, stored->text + sizeof stored->text)));
    EXPECT_EQ(gKeysMade.load(), 1);

    // Another record of the same user, carrier and container reads it.
    current_params other{};
    other.names = &names_;
    other.sid = params()->sid;
    other.auth_positions = params()->auth_positions;
    EXPECT_EQ(Read(&other, 0x30), "shared-secret");
    EXPECT_EQ(DeleteMyPassword(ctx(), &other, 0x30), 0u);
    EXPECT_EQ(Read(params(), 0x30), "(none)");

    // Without a container nothing can encipher it: it stays out of the process-wide cache.
    ASSERT_EQ(SetMyPassword(ctx(), nullptr, params(), password), 0u);
    EXPECT_EQ(context->password_cache.count, 0u);
    EXPECT_EQ(Read(params(), 0x30), "shared-secret");
    EXPECT_EQ(Read(&other, 0x30), "(none)");
    DeleteMyPassword(ctx(), params(), 0x30);
    DeletePassword(ctx(), password);
}

TEST_F(PasswordCache, TwoFirstStoresMakeOneCacheKey) {
    Kind(0x30, 0x32);
    Kind(0x10, 0x12);
    params()->auth_positions = Positions(3, 0, 3);
    kcar_password *a = Make(0x30, "alpha");
    kcar_password *b = Make(0x10, "beta");
    std::atomic<DWORD> ra{1}, rb{1};
    // Each thread with a call context of its own on the same provider.
    auto store = [&](kcar_password *p, std::atomic<DWORD> *rc) {
        _KV_CALL_CTX_ own{};
        rInitCallCtx(&own, ctx()->provider);
        *rc = SetMyPassword(&own, container(), params(), p);
    };
    std::thread t1(store, a, &ra), t2(store, b, &rb);
    t1.join();
    t2.join();
    EXPECT_EQ(ra.load(), 0u);
    EXPECT_EQ(rb.load(), 0u);
    EXPECT_EQ(gKeysMade.load(), 1);
    EXPECT_EQ(Read(params(), 0x30), "alpha");
    EXPECT_EQ(Read(params(), 0x10), "beta");
    DeletePassword(ctx(), a);
    DeletePassword(ctx(), b);
}

class SecureMessaging : public PasswordCache {
protected:
    // A GOST 28147-89 session key for the traffic.
    CRYPT_KEY_OBJECT *MakeCipher() {
        constexpr DWORD kUse = CRYPT_KEY_PERM_ENCRYPT | CRYPT_KEY_PERM_DECRYPT | CRYPT_KEY_PERM_READ;
        return CreateSessionKey(ctx(), container(), CALG_G28147, nullptr, 0, nullptr, kUse, 0);
    }
    TRdrProviderContext_ Context() {
        return {{reinterpret_cast<uint64_t>(ctx()), reinterpret_cast<uint64_t>(params()),
                 reinterpret_cast<uint64_t>(container()), 0, 0}};
    }
    // The reader's view: the services as the table hands them out.
    template <typename Fn>
    Fn Entry(int index) {
        return reinterpret_cast<Fn>(zt::carrier::CarrierProviderCallbacks().words[index]);
    }
    // The applet selected, so that the reader holds the services and context as it receives them.
    test_reader::State &SelectForServices() {
        test_reader::State &reader = zt::carrier::testing::ReaderState("cache");
        reader.passwordFlags = 0x4;
        reader.passwordTypes = {{0x30, 0x33}};
        reader.sespakeIds = {11};
        EXPECT_EQ(car_select_applet(ctx(), container(), params(), 0, 1), 0u);
        EXPECT_EQ(reader.providerInfo.size(), sizeof(TRdrProviderInfoBlock_));
        return reader;
    }
    // A GOST 28147-89 MAC object under the key given, on the S-box of the engine's gost-mac; the object holds its
    // own copy of the key, made through the session-key family.
    CRYPT_HASH_OBJECT *MacObject(const Bytes &key, CRYPT_KEY_OBJECT **macKey) {
        InstallSessionKeys();
        CRYPT_PARAMS_ENTRY *setA = container()->params[KVC_SLOT_CIPHER];
        constexpr DWORD kUse =
            CRYPT_KEY_PERM_ENCRYPT | CRYPT_KEY_PERM_DECRYPT | CRYPT_KEY_PERM_READ | CRYPT_KEY_PERM_MAC;
        if (*macKey == nullptr)
            *macKey = CreateSessionKey(ctx(), container(), CALG_G28147, const_cast<BYTE *>(key.data()),
                                       SESSION_SOURCE_BYTES, ConnectCryptParams(ctx(), setA), kUse, 0);
        EXPECT_NE(*macKey, nullptr) << std::hex << rGetLastError(ctx());
        CRYPT_HASH_OBJECT *hash =
            *macKey != nullptr ? CreateHash(ctx(), container(), CALG_G28147_IMIT, *macKey, 0, setA) : nullptr;
        EXPECT_NE(hash, nullptr) << std::hex << rGetLastError(ctx());
        return hash;
    }
    // What a kind-0x30 secure-messaging context of the record is made of: the MAC object under the key given
    // (and the key it was made from) and a fresh cipher.
    bool ContextObjects(const Bytes &key, CRYPT_KEY_OBJECT **macKey, CRYPT_HASH_OBJECT **hash,
                        CRYPT_KEY_OBJECT **cipher) {
        Kind(0x30, 0x33);
        params()->auth_positions = Positions(3, 0, 0);
        *hash = MacObject(key, macKey);
        *cipher = MakeCipher();
        return *hash != nullptr && *cipher != nullptr;
    }
};

using EncryptFn = DWORD (*)(const BYTE *, uint64_t, BYTE *, uint64_t *, DWORD *, TRdrProviderContext_);
using DecryptFn = DWORD (*)(void *, const BYTE *, uint64_t, BYTE *, uint64_t *, TRdrProviderContext_);
using MacFn = DWORD (*)(const BYTE *, uint64_t, BYTE *, uint64_t *, TRdrProviderContext_);

// A session's keys come from the 64 bytes the exchange expands its shared key into: the reader's services
// encipher in GOST 28147-89 counter mode from a zero IV under the first 32 bytes and MAC with the GOST 28147-89 MAC
// under the last 32, both on the parameter set 1.2.643.7.1.2.5.1.1, as OpenSSL's gost89-cnt-12 and gost-mac-12 do
// (the card's side); the stream runs on from message to message, past the key meshing at 1 KiB.
TEST_F(SecureMessaging, SessionKeysFromTheExpandedBytesAreOpenSslsOnTheIsoSet) {
    ZT_NEED_GOST_ENGINE();
    Kind(0x30, 0x33);
    Bytes keys(64);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<BYTE>(0x2D * i + 11);
    ASSERT_EQ(zt::carrier::testing::StartSecureMessaging(ctx(), container(), params(), 0x30, "card-pin", keys), 0u);
    const Bytes cipherKey(keys.begin(), keys.begin() + 32), macKey(keys.begin() + 32, keys.end());
    zt::gost::testing::PeerCipher card("gost89-cnt-12", cipherKey, Bytes(8, 0));
    auto encrypt = Entry<EncryptFn>(0);
    auto mac = Entry<MacFn>(2);
    std::mt19937 rng(9);
    for (const size_t length : {size_t{5}, size_t{13}, size_t{1100}}) {
        Bytes message(length);
        for (BYTE &b : message) b = static_cast<BYTE>(rng());
        Bytes ours(length);
        uint64_t outLength = length;
        DWORD word = 7;
        ASSERT_EQ(encrypt(message.data(), length, ours.data(), &outLength, &word, Context()), 0u) << length;
        Bytes theirs = message;
        card.Update(theirs.data(), theirs.size());
        EXPECT_EQ(ToHex(ours), ToHex(theirs)) << length;
        BYTE value[4] = {};
        uint64_t valueLength = sizeof value;
        ASSERT_EQ(mac(message.data(), length, value, &valueLength, Context()), 0u) << length;
        zt::gost::testing::PeerDigest imit("gost-mac-12", macKey);
        imit.Update(message.data(), message.size());
        EXPECT_EQ(ToHex(Bytes(value, value + valueLength)), ToHex(imit.Value())) << length;
    }
    EXPECT_EQ(delete_sm_context_from_cache(ctx(), params()), 0u);
    CRYPT_KEY_OBJECT *cipher = nullptr;
    CRYPT_HASH_OBJECT *hash = nullptr;
    EXPECT_EQ(make_sm_keys(ctx(), container(), nullptr, nullptr, &cipher, &hash),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    container()->callbacks[KVC_CALLBACK_CREATE_HASH] = nullptr;
    EXPECT_EQ(make_sm_keys(ctx(), container(), keys.data(), nullptr, &cipher, &hash), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(hash, nullptr);
}

TEST_F(SecureMessaging, ContextsServeTheReadersCipher) {
    Kind(0x30, 0x33);
    params()->auth_positions = Positions(3, 0, 0);
    auto encrypt = Entry<EncryptFn>(0);
    auto decrypt = Entry<DecryptFn>(1);
    auto mac = Entry<MacFn>(2);
    const Bytes plain = {'a', 'p', 'd', 'u', ' ', 'd', 'a', 't', 'a', '!', 0x00, 0x7F};
    Bytes buffer(plain.size());
    uint64_t length = buffer.size();
    DWORD word = 7;
    // Without a context the reader is to log out; a MAC buffer of 3 is refused before anything is looked up.
    EXPECT_EQ(encrypt(plain.data(), plain.size(), buffer.data(), &length, &word, Context()), RDR_REQUEST_LOGOUT);
    uint64_t three = 3;
    EXPECT_EQ(mac(plain.data(), plain.size(), buffer.data(), &three, Context()), 87u);

    CRYPT_KEY_OBJECT *cipher = MakeCipher();
    ASSERT_NE(cipher, nullptr);
    ASSERT_EQ(add_sm_to_cache(ctx(), container(), params(), 0x30, "card-pin", &PBKDF2, nullptr, cipher), 0u);
    params()->sm_kind = 0x30;
    EXPECT_EQ(get_sm_from_cache_ex(ctx(), container(), params(), 0x30, "other-pin", TRUE), nullptr);
    EXPECT_NE(get_sm_from_cache_ex(ctx(), container(), params(), 0x30, "card-pin", TRUE), nullptr);
    EXPECT_EQ(is_exist_sm_context(ctx(), container(), params(), 0x30, "card-pin"), 1u);

    // The length protocol: asked with no destination, told when one byte short.
    length = 0;
    EXPECT_EQ(decrypt(nullptr, plain.data(), plain.size(), nullptr, &length, Context()), 0u);
    EXPECT_EQ(length, plain.size());
    length = plain.size() - 1;
    EXPECT_EQ(decrypt(nullptr, plain.data(), plain.size(), buffer.data(), &length, Context()), 234u);
    EXPECT_EQ(length, plain.size());

    // What is deciphered runs on a stream of its own that starts where the enciphering one did, as the card's.
    length = buffer.size();
    ASSERT_EQ(encrypt(plain.data(), plain.size(), buffer.data(), &length, &word, Context()), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_NE(ToHex(buffer), ToHex(plain));
    Bytes back(buffer.size());
    length = back.size();
    ASSERT_EQ(decrypt(nullptr, buffer.data(), buffer.size(), back.data(), &length, Context()), 0u);
    EXPECT_EQ(ToHex(back), ToHex(plain));

    // A context without a MAC object sends the reader to log out.
    BYTE value[8] = {};
    uint64_t valueLength = sizeof value;
    EXPECT_EQ(mac(plain.data(), plain.size(), value, &valueLength, Context()), RDR_REQUEST_LOGOUT);

    // A second context for the carrier replaces the first and destroys its key and the copy made for deciphering.
    CRYPT_KEY_OBJECT *cipher2 = MakeCipher();
    ASSERT_NE(cipher2, nullptr);
    gKeysDestroyed = gHashesDestroyed = 0;
    ASSERT_EQ(add_sm_to_cache(ctx(), container(), params(), 0x30, "card-pin", &PBKDF2, nullptr, cipher2), 0u);
    EXPECT_EQ(gKeysDestroyed.load(), 2);
    EXPECT_EQ(delete_sm_context_from_cache(ctx(), params()), 0u);
    EXPECT_EQ(params()->sm_kind, 0u);
    EXPECT_EQ(gKeysDestroyed.load(), 4);
}

TEST_F(SecureMessaging, TheReadersMacIsTheEnginesGostMacOfEachMessageOnItsOwn) {
    ZT_NEED_GOST_ENGINE();
    test_reader::State &reader = SelectForServices();
    ASSERT_EQ(reader.providerInfo.size(), sizeof(TRdrProviderInfoBlock_));
    TRdrProviderInfoBlock_ info;
    std::memcpy(&info, reader.providerInfo.data(), sizeof info);
    const auto mac = reinterpret_cast<MacFn>(info.callbacks.words[2]);
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(0x3B * i + 7);
    CRYPT_KEY_OBJECT *macKey = nullptr, *cipher = nullptr;
    CRYPT_HASH_OBJECT *hash = nullptr;
    ASSERT_TRUE(ContextObjects(key, &macKey, &hash, &cipher));
    ASSERT_EQ(add_sm_to_cache(ctx(), container(), params(), 0x30, "card-pin", &PBKDF2, hash, cipher), 0u);
    params()->sm_kind = 0x30;
    std::mt19937 rng(66);
    for (const size_t length : {size_t{1}, size_t{8}, size_t{9}, size_t{16}, size_t{700}}) {
        Bytes message(length);
        for (BYTE &b : message) b = static_cast<BYTE>(rng());
        zt::gost::testing::PeerDigest peer("gost-mac", key);
        peer.Update(message.data(), message.size());
        const std::string expected = ToHex(peer.Value());
        // Twice: each value is a MAC of its own message, not a continuation of the one before.
        for (int i = 0; i < 2; ++i) {
            BYTE value[8] = {};
            uint64_t valueLength = sizeof value;
            ASSERT_EQ(mac(message.data(), message.size(), value, &valueLength, info.context), 0u) << length;
            EXPECT_EQ(valueLength, 4u);
            EXPECT_EQ(ToHex(Bytes(value, value + valueLength)), expected) << length;
        }
    }
    EXPECT_EQ(delete_sm_context_from_cache(ctx(), params()), 0u);
    DestroySessionKey(ctx(), macKey);
}

// The reader's own traffic inside its carrier calls: a file written under secure messaging reaches the card
// enciphered, with the MAC of what was sent equal to the engine's gost-mac under the context's MAC key, and reads
// back deciphered on the card's copy of the cipher; without a context the reader asks to log out, the write fails
// and nothing it was given reaches the card.
TEST_F(SecureMessaging, TheReadersFileTrafficGoesThroughTheServices) {
    ZT_NEED_GOST_ENGINE();
    test_reader::State &reader = SelectForServices();
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(0x5D * i + 3);
    CRYPT_KEY_OBJECT *macKey = nullptr, *cipher = nullptr;
    CRYPT_HASH_OBJECT *hash = nullptr;
    ASSERT_TRUE(ContextObjects(key, &macKey, &hash, &cipher));
    // The card's side: the same key from the same register, for what the card answers.
    CRYPT_KEY_OBJECT *cardSide = DuplicateSessionKey(ctx(), container(), cipher);
    ASSERT_NE(cardSide, nullptr);
    ASSERT_EQ(add_sm_to_cache(ctx(), container(), params(), 0x30, "card-pin", &PBKDF2, hash, cipher), 0u);
    params()->sm_kind = 0x30;
    reader.secureMessaging = true;
    reader.macs.clear();

    Bytes plain(40);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(0x30 + i);
    std::ofstream(reader.folder + "/primary.key", std::ios::binary) << std::string(48, '\x99');
    uint64_t length = plain.size();
    ASSERT_EQ(car_file_write(ctx(), container(), params(), CARRIER_FILE_PRIMARY, plain.data(), &length), 0u);
    const auto onCard = [&reader] {
        std::ifstream file(reader.folder + "/primary.key", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    const Bytes sent = onCard();
    ASSERT_EQ(sent.size(), plain.size());
    EXPECT_NE(ToHex(sent), ToHex(plain));
    ASSERT_EQ(reader.macs.size(), 1u);
    zt::gost::testing::PeerDigest peer("gost-mac", key);
    peer.Update(sent.data(), sent.size());
    EXPECT_EQ(reader.macs[0], ToHex(peer.Value()));

    CRYPT_HASH_OBJECT *cardHash = MacObject(key, &macKey);
    ASSERT_NE(cardHash, nullptr);
    ASSERT_EQ(add_sm_to_cache(ctx(), container(), params(), 0x30, "card-pin", &PBKDF2, cardHash, cardSide), 0u);
    BYTE *buffer = nullptr;
    uint64_t readLength = 0;
    ASSERT_EQ(car_read_linear_file(ctx(), container(), params(), CARRIER_FILE_PRIMARY, KV_POOL_DATA, &buffer,
                                   &readLength),
              0u);
    EXPECT_EQ(ToHex(Bytes(buffer, buffer + readLength)), ToHex(plain));
    rFreeMemory(ctx(), buffer, KV_POOL_DATA);

    // Without a context the reader asks to log out; the driver does, and the request coming back again ends the
    // write.
    EXPECT_EQ(delete_sm_context_from_cache(ctx(), params()), 0u);
    reader.log.clear();
    length = plain.size();
    EXPECT_EQ(car_file_write(ctx(), container(), params(), CARRIER_FILE_PRIMARY, plain.data(), &length),
              static_cast<DWORD>(NTE_FAIL));
    bool loggedOut = false, refused = false;
    for (const test_reader::Call &call : reader.log) {
        loggedOut = loggedOut || call.id == SUPSYS_FUN_LOGOUT;
        refused = refused || (call.id == SUPSYS_FUN_FILE_WRITE && call.answer == RDR_REQUEST_LOGOUT);
    }
    EXPECT_TRUE(loggedOut);
    EXPECT_TRUE(refused);
    EXPECT_EQ(ToHex(onCard()).find(ToHex(plain)), std::string::npos);
    EXPECT_EQ(reader.macs.size(), 1u);
    reader.secureMessaging = false;
    DestroySessionKey(ctx(), macKey);
}

// A card session carries both directions on one context: what is written goes out under the enciphering stream,
// what is read comes back under the deciphering one, each running on from where it stood, as the card's do. Two
// rounds of a write and a read of the same file read back what was written.
TEST_F(SecureMessaging, WritesAndReadsOnOneContextEachKeepTheirOwnStream) {
    ZT_NEED_GOST_ENGINE();
    test_reader::State &reader = SelectForServices();
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(0x3B * i + 7);
    CRYPT_KEY_OBJECT *macKey = nullptr, *cipher = nullptr;
    CRYPT_HASH_OBJECT *hash = nullptr;
    ASSERT_TRUE(ContextObjects(key, &macKey, &hash, &cipher));
    ASSERT_EQ(add_sm_to_cache(ctx(), container(), params(), 0x30, "card-pin", &PBKDF2, hash, cipher), 0u);
    params()->sm_kind = 0x30;
    reader.secureMessaging = true;
    std::ofstream(reader.folder + "/masks.key", std::ios::binary) << std::string(24, '\x77');
    Bytes previous;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Bytes plain(24);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(0x41 + i + 24 * round);
        uint64_t length = plain.size();
        ASSERT_EQ(car_file_write(ctx(), container(), params(), CARRIER_FILE_MASKS, plain.data(), &length), 0u);
        BYTE *buffer = nullptr;
        uint64_t readLength = 0;
        EXPECT_EQ(car_read_linear_file(ctx(), container(), params(), CARRIER_FILE_MASKS, KV_POOL_DATA, &buffer,
                                       &readLength),
                  0u)
            << std::hex << rGetLastError(ctx());
        EXPECT_EQ(ToHex(Bytes(buffer, buffer + readLength)), ToHex(plain));
        rFreeMemory(ctx(), buffer, KV_POOL_DATA);
    }
    EXPECT_EQ(delete_sm_context_from_cache(ctx(), params()), 0u);
    reader.secureMessaging = false;
    DestroySessionKey(ctx(), macKey);
}

}  // namespace
