// Dispatch of key, hash, signature, parameter and random calls to the test provider's slots.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>

#include "binding.h"
#include "capi_testing.h"
#include "zovivira/capi.h"

namespace dispatch_test {

using namespace capi_testing;

namespace {

ULONG_PTR word(const void *pointer) { return reinterpret_cast<ULONG_PTR>(pointer); }

int32_t entry_references() { return zt::capi::LoadedProvider(kProviderName)->references.load(); }

// A provider handle with a key and a hash under it, and the provider's own handles behind them.
class Dispatch : public testing::Test {
protected:
    void SetUp() override {
        provider().reset();
        ASSERT_TRUE(CryptGenKey(context_.handle(), CALG_G28147, 0, &key_));
        ASSERT_TRUE(CryptCreateHash(context_.handle(), CALG_GR3411_2012_256, 0, 0, &hash_));
        const std::vector<TestProviderCall> calls = provider().take_calls();
        ASSERT_EQ(calls.size(), 2u);
        ctx_ = calls[0].args[0];
        own_key_ = *reinterpret_cast<ULONG_PTR *>(calls[0].args[3]);
        own_hash_ = *reinterpret_cast<ULONG_PTR *>(calls[1].args[4]);
    }
    void TearDown() override {
        provider().reset();
        if (hash_ != 0) {
            EXPECT_TRUE(CryptDestroyHash(hash_));
        }
        if (key_ != 0) {
            EXPECT_TRUE(CryptDestroyKey(key_));
        }
    }

    // The one call the last entry point made.
    TestProviderCall only_call() {
        std::vector<TestProviderCall> calls = provider().take_calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? TestProviderCall{~0u, {}} : calls[0];
    }

    Context context_;
    HCRYPTKEY key_ = 0;
    HCRYPTHASH hash_ = 0;
    ULONG_PTR ctx_ = 0, own_key_ = 0, own_hash_ = 0;
};

TEST_F(Dispatch, EveryForwarderReachesItsSlotWithItsArgumentsInOrder) {
    BYTE data[8] = {};
    DWORD length = sizeof data;
    DWORD reserved = 0;
    const WCHAR description[] = L"d";
    const HCRYPTPROV prov = context_.handle();
    struct Row {
        const char *name;
        std::function<BOOL()> call;
        unsigned slot;
        std::vector<ULONG_PTR> args;  // ~0 where the argument is a new record's output field
    };
    const ULONG_PTR kOut = ~0ull;
    const Row rows[] = {
        {"GetProvParam",
         [&] { return CryptGetProvParam(prov, 4, data, &length, 1); },
         kGetProvParam,
         {ctx_, 4, word(data), word(&length), 1}},
        {"SetProvParam",
         [&] { return CryptSetProvParam(prov, 33, data, 2); },
         kSetProvParam,
         {ctx_, 33, word(data), 2}},
        {"GenRandom", [&] { return CryptGenRandom(prov, 8, data); }, kGenRandom, {ctx_, 8, word(data)}},
        {"SetKeyParam",
         [&] { return CryptSetKeyParam(key_, 7, data, 3); },
         kSetKeyParam,
         {ctx_, own_key_, 7, word(data), 3}},
        {"GetKeyParam",
         [&] { return CryptGetKeyParam(key_, 26, data, &length, 4); },
         kGetKeyParam,
         {ctx_, own_key_, 26, word(data), word(&length), 4}},
        {"SetHashParam",
         [&] { return CryptSetHashParam(hash_, 10, data, 5); },
         kSetHashParam,
         {ctx_, own_hash_, 10, word(data), 5}},
        {"GetHashParam",
         [&] { return CryptGetHashParam(hash_, 2, data, &length, 6); },
         kGetHashParam,
         {ctx_, own_hash_, 2, word(data), word(&length), 6}},
        {"ExportKey",
         [&] { return CryptExportKey(key_, key_, 1, 7, data, &length); },
         kExportKey,
         {ctx_, own_key_, own_key_, 1, 7, word(data), word(&length)}},
        {"Encrypt",
         [&] { return CryptEncrypt(key_, hash_, TRUE, 8, data, &length, 16); },
         kEncrypt,
         {ctx_, own_key_, own_hash_, 1, 8, word(data), word(&length), 16}},
        {"Decrypt",
         [&] { return CryptDecrypt(key_, 0, FALSE, 9, data, &length); },
         kDecrypt,
         {ctx_, own_key_, 0, 0, 9, word(data), word(&length)}},
        {"HashData",
         [&] { return CryptHashData(hash_, data, 8, 10); },
         kHashData,
         {ctx_, own_hash_, word(data), 8, 10}},
        {"HashSessionKey",
         [&] { return CryptHashSessionKey(hash_, key_, 11); },
         kHashSessionKey,
         {ctx_, own_hash_, own_key_, 11}},
        {"SignHashW",
         [&] { return CryptSignHashW(hash_, 2, description, 12, data, &length); },
         kSignHash,
         {ctx_, own_hash_, 2, word(description), 12, word(data), word(&length)}},
        {"VerifySignatureW",
         [&] { return CryptVerifySignatureW(hash_, data, 8, key_, description, 13); },
         kVerifySignature,
         {ctx_, own_hash_, word(data), 8, own_key_, word(description), 13}},
    };
    for (const Row &row : rows) {
        ASSERT_TRUE(row.call()) << row.name;
        const TestProviderCall call = only_call();
        EXPECT_EQ(call.slot, row.slot) << row.name;
        EXPECT_EQ(call.args, row.args) << row.name;
    }
    EXPECT_EQ(data[0], 0xA5);  // the random slot filled the buffer

    // Creating calls: the slot writes into the new record; the caller gets a fresh handle.
    struct Creating {
        const char *name;
        std::function<BOOL(ULONG_PTR *)> call;
        unsigned slot;
        std::vector<ULONG_PTR> args;
        bool destroy_as_key;
    };
    const Creating creating[] = {
        {"GenKey",
         [&](ULONG_PTR *out) { return CryptGenKey(prov, CALG_G28147, 1, out); },
         kGenKey,
         {ctx_, CALG_G28147, 1, kOut},
         true},
        {"DeriveKey",
         [&](ULONG_PTR *out) { return CryptDeriveKey(prov, CALG_G28147, hash_, 2, out); },
         kDeriveKey,
         {ctx_, CALG_G28147, own_hash_, 2, kOut},
         true},
        {"GetUserKey",
         [&](ULONG_PTR *out) { return CryptGetUserKey(prov, AT_KEYEXCHANGE, out); },
         kGetUserKey,
         {ctx_, AT_KEYEXCHANGE, kOut},
         true},
        {"ImportKey",
         [&](ULONG_PTR *out) { return CryptImportKey(prov, data, 8, key_, 3, out); },
         kImportKey,
         {ctx_, word(data), 8, own_key_, 3, kOut},
         true},
        {"DuplicateKey",
         [&](ULONG_PTR *out) { return CryptDuplicateKey(key_, &reserved, 4, out); },
         kDuplicateKey,
         {ctx_, own_key_, word(&reserved), 4, kOut},
         true},
        {"CreateHash",
         [&](ULONG_PTR *out) { return CryptCreateHash(prov, CALG_GR3411_2012_512, key_, 5, out); },
         kCreateHash,
         {ctx_, CALG_GR3411_2012_512, own_key_, 5, kOut},
         false},
        {"DuplicateHash",
         [&](ULONG_PTR *out) { return CryptDuplicateHash(hash_, nullptr, 6, out); },
         kDuplicateHash,
         {ctx_, own_hash_, 0, 6, kOut},
         false},
    };
    for (const Creating &row : creating) {
        ULONG_PTR made = 0;
        ASSERT_TRUE(row.call(&made)) << row.name;
        TestProviderCall call = only_call();
        EXPECT_EQ(call.slot, row.slot) << row.name;
        ASSERT_EQ(call.args.size(), row.args.size()) << row.name;
        // What the provider wrote through its output is what later calls on the new handle pass it.
        const ULONG_PTR issued = *reinterpret_cast<const ULONG_PTR *>(call.args.back());
        call.args.back() = kOut;
        EXPECT_EQ(call.args, row.args) << row.name;
        EXPECT_EQ(made & 3, 3u) << row.name;
        EXPECT_TRUE(row.destroy_as_key ? CryptDestroyKey(made) : CryptDestroyHash(made)) << row.name;
        const TestProviderCall destroyed = only_call();
        EXPECT_EQ(destroyed.slot, row.destroy_as_key ? kDestroyKey : kDestroyHash) << row.name;
        EXPECT_EQ(destroyed.args, (std::vector<ULONG_PTR>{ctx_, issued})) << row.name;
    }
}

TEST_F(Dispatch, SecondHandlesAreOptionalWhereTheCallAllowsIt) {
    BYTE data[8] = {};
    DWORD length = sizeof data;
    ASSERT_TRUE(CryptExportKey(key_, 0, SIMPLEBLOB, 0, nullptr, &length));
    EXPECT_EQ(only_call().args[2], 0u);
    ASSERT_TRUE(CryptEncrypt(key_, 0, TRUE, 0, data, &length, sizeof data));
    EXPECT_EQ(only_call().args[2], 0u);
    struct Refused {
        const char *name;
        std::function<BOOL()> call;
    } refused[] = {
        {"hash as exchange key", [&] { return CryptExportKey(key_, hash_, SIMPLEBLOB, 0, nullptr, &length); }},
        {"key as encryption hash", [&] { return CryptEncrypt(key_, key_, TRUE, 0, data, &length, 8); }},
        {"no base hash",
         [&] {
             HCRYPTKEY out = 0;
             return CryptDeriveKey(context_.handle(), CALG_G28147, 0, 0, &out);
         }},
        {"no session key", [&] { return CryptHashSessionKey(hash_, 0, 0); }},
        {"no public key", [&] { return CryptVerifySignatureW(hash_, data, 8, 0, nullptr, 0); }},
        {"provider as key", [&] { return CryptSetKeyParam(context_.handle(), KP_ALGID, data, 0); }},
        {"key as provider", [&] { return CryptGenRandom(key_, 8, data); }},
        {"hash data without data", [&] { return CryptHashData(hash_, nullptr, 5, 0); }},
        {"no size", [&] { return CryptGetHashParam(hash_, HP_HASHVAL, data, nullptr, 0); }},
        {"no random buffer", [&] { return CryptGenRandom(context_.handle(), 8, nullptr); }},
        {"no import blob",
         [&] {
             HCRYPTKEY out = 0;
             return CryptImportKey(context_.handle(), nullptr, 8, 0, 0, &out);
         }},
        {"no key output", [&] { return CryptGenKey(context_.handle(), CALG_G28147, 0, nullptr); }},
        {"no duplicate key output", [&] { return CryptDuplicateKey(key_, nullptr, 0, nullptr); }},
        {"no duplicate hash output", [&] { return CryptDuplicateHash(hash_, nullptr, 0, nullptr); }},
        {"no hash output", [&] { return CryptCreateHash(context_.handle(), CALG_GR3411, 0, 0, nullptr); }},
    };
    for (const Refused &row : refused) {
        TraceCapture trace;
        SetLastError(0);
        EXPECT_FALSE(row.call()) << row.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << row.name;
        EXPECT_TRUE(trace.contains("() invalid argument(s)!")) << row.name;
        EXPECT_TRUE(trace.contains("failed: LastError = 0x57")) << row.name;
        EXPECT_TRUE(provider().take_calls().empty()) << row.name;
    }
    // No data and no length still reach the provider.
    EXPECT_TRUE(CryptHashData(hash_, nullptr, 0, 0));
    EXPECT_EQ(only_call().slot, kHashData);
}

TEST_F(Dispatch, AFailedCreatingCallFreesItsRecord) {
    const int32_t before = entry_references();
    const unsigned slots[] = {kGenKey, kCreateHash, kDuplicateKey, kDuplicateHash, kGetUserKey};
    for (unsigned slot : slots) {
        provider().fail_slot = slot;
        provider().fail_code = NTE_BAD_ALGID;
        ULONG_PTR made = 0x99;
        BOOL ok = TRUE;
        switch (slot) {
        case kGenKey:
            ok = CryptGenKey(context_.handle(), 1, 0, &made);
            break;
        case kCreateHash:
            ok = CryptCreateHash(context_.handle(), 1, 0, 0, &made);
            break;
        case kDuplicateKey:
            ok = CryptDuplicateKey(key_, nullptr, 0, &made);
            break;
        case kDuplicateHash:
            ok = CryptDuplicateHash(hash_, nullptr, 0, &made);
            break;
        case kGetUserKey:
            ok = CryptGetUserKey(context_.handle(), AT_SIGNATURE, &made);
            break;
        }
        EXPECT_FALSE(ok) << slot;
        EXPECT_EQ(GetLastError(), NTE_BAD_ALGID) << slot;
        EXPECT_EQ(made, 0x99u) << slot;
        EXPECT_EQ(entry_references(), before) << slot;
    }
}

TEST_F(Dispatch, DestroyFreesTheRecordWhateverTheProviderAnswers) {
    const int32_t before = entry_references();
    provider().fail_slot = kDestroyKey;
    provider().fail_code = NTE_BAD_KEY;
    EXPECT_FALSE(CryptDestroyKey(key_));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_EQ(entry_references(), before - 1);
    provider().reset();
    EXPECT_FALSE(CryptDestroyKey(key_));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD length = 0;
    EXPECT_FALSE(CryptGetKeyParam(key_, KP_ALGID, nullptr, &length, 0));
    EXPECT_TRUE(provider().take_calls().empty());
    key_ = 0;
}

// A provider that throws below an entry point: the entry answers FALSE with the last error 87 and the
// exception's trace line, and the records of the call settle as after a refusal (no new record kept, the
// destroyed one gone).
TEST_F(Dispatch, AThrowingProviderLeavesTheLastErrorAndNoRecord) {
    const int32_t before = entry_references();
    struct Case {
        const char *entry;
        unsigned slot;
        std::function<BOOL()> call;
        int32_t references;
    } cases[] = {
        {"CryptAcquireContextA", kAcquireContext,
         [] {
             HCRYPTPROV made = 0;
             return CryptAcquireContextA(&made, nullptr, kProviderName, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT);
         },
         before},
        {"CryptGenKey", kGenKey,
         [&] {
             HCRYPTKEY made = 0;
             return CryptGenKey(context_.handle(), CALG_G28147, 0, &made);
         },
         before},
        {"CryptDestroyHash", kDestroyHash, [&] { return CryptDestroyHash(hash_); }, before - 1},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        provider().fail_slot = c.slot;
        provider().fail_by_throwing = true;
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.entry;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.entry;
        EXPECT_TRUE(trace.contains(std::string(c.entry) + "!() test provider threw")) << c.entry;
        EXPECT_EQ(entry_references(), c.references) << c.entry;
        provider().reset();
    }
    // The hash went with its failed destruction: its handle is no longer known.
    EXPECT_FALSE(CryptDestroyHash(hash_));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    hash_ = 0;
}

TEST_F(Dispatch, HandlesOfTheWrongKindAreNotDestroyed) {
    EXPECT_FALSE(CryptDestroyHash(key_));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptDestroyKey(hash_));
    EXPECT_FALSE(CryptDestroyKey(context_.handle()));
    EXPECT_TRUE(provider().take_calls().empty());
    DWORD length = 0;
    EXPECT_TRUE(CryptGetKeyParam(key_, KP_ALGID, nullptr, &length, 0));
    EXPECT_TRUE(CryptHashData(hash_, nullptr, 0, 0));
}

TEST_F(Dispatch, KeysOutlivingTheirProviderHandleAreRefused) {
    HCRYPTPROV other = 0;
    ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, kProviderName, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH orphan = 0;
    ASSERT_TRUE(CryptCreateHash(other, CALG_GR3411, 0, 0, &orphan));
    ASSERT_TRUE(CryptReleaseContext(other, 0));
    provider().take_calls();
    EXPECT_FALSE(CryptHashData(orphan, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD length = 0;
    EXPECT_FALSE(CryptEncrypt(key_, orphan, TRUE, 0, nullptr, &length, 0));
    EXPECT_TRUE(provider().take_calls().empty());
}

TEST_F(Dispatch, NarrowDescriptionsAreWidenedForTheProvider) {
    DWORD length = 0;
    ASSERT_TRUE(CryptSignHashA(hash_, AT_SIGNATURE, nullptr, 0, nullptr, &length));
    EXPECT_FALSE(provider().had_description);
    ASSERT_TRUE(CryptSignHashA(hash_, AT_SIGNATURE, "\xCF\xEE\xE4\xEF\xE8\xF1\xFC", 0, nullptr, &length));
    EXPECT_EQ(provider().description, L"\u041F\u043E\u0434\u043F\u0438\u0441\u044C");
    BYTE signature[4] = {};
    ASSERT_TRUE(CryptVerifySignatureA(hash_, signature, sizeof signature, key_, "note", 0));
    EXPECT_EQ(provider().description, L"note");
    provider().take_calls();
    EXPECT_FALSE(CryptVerifySignatureA(hash_, signature, sizeof signature, 0, "note", 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Eight threads share one provider handle, each adding and dropping references to it while making and
// destroying hashes under it; each also binds and releases a handle of its own.
TEST(DispatchThreads, EightThreadsShareOneProvider) {
    provider().reset();
    provider().recording = false;
    Context shared;
    const int32_t before = entry_references();
    const int hashes_before = provider().open_hashes.load();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                HCRYPTPROV own = 0;
                HCRYPTHASH hash = 0;
                const BYTE data[64] = {};
                const bool ok =
                    CryptContextAddRef(shared.handle(), nullptr, 0) &&
                    CryptAcquireContextA(&own, nullptr, kProviderName, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT) &&
                    CryptCreateHash(shared.handle(), CALG_GR3411_2012_256, 0, 0, &hash) &&
                    CryptHashData(hash, data, sizeof data, 0) && CryptDestroyHash(hash) &&
                    CryptCreateHash(own, CALG_GR3411_2012_256, 0, 0, &hash) && CryptDestroyHash(hash) &&
                    CryptReleaseContext(own, 0) && CryptReleaseContext(shared.handle(), 0);
                if (!ok) failures.fetch_add(1);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(entry_references(), before);
    EXPECT_EQ(provider().open_hashes.load(), hashes_before);
    provider().reset();
}

}  // namespace

}  // namespace dispatch_test
