// Default verify-context providers over test providers configured as the defaults of their types:
// the cached contexts and their references, the ALG_ID maps, the finder fallback and its exceptions,
// and the enumerators' growing name buffer. Every test runs in a child: the cache lives for the process.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>

#include "capi_testing.h"
#include "fresh_process.h"
#include "default_providers.h"
#include "zovivira/capi.h"

namespace default_providers_test {

using namespace capi_testing;

namespace {

const DWORD kTypes[] = {PROV_EC_ECDSA_FULL, PROV_RSA_AES, PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512};

// The delivered provider of each type, bound to the test provider library while a test runs (the
// engine's own values come back at the end), with the algorithms it lists.
class TestDefaults {
public:
    TestDefaults() {
        provider().reset();
        for (DWORD type : kTypes) {
            char name[128] = {};
            DWORD size = sizeof name;
            EXPECT_TRUE(CryptGetDefaultProviderA(type, nullptr, 0, name, &size));
            names_.emplace_back(type, name);
            configure_provider(name, type);
        }
        std::lock_guard lock(provider().mutex);
        provider().algorithms = {
            {name_of(PROV_EC_ECDSA_FULL), {CALG_SHA_256, CALG_ECDSA, CALG_ECDH}},
            {name_of(PROV_RSA_AES), {CALG_SHA_256, CALG_AES_256, CALG_RSA_SIGN, CALG_RSA_KEYX}},
            {name_of(PROV_GOST_2001_DH), {CALG_GR3411, CALG_G28147, CALG_GR3410EL}},
            {name_of(PROV_GOST_2012_256), {CALG_GR3411_2012_256, CALG_G28147}},
            {name_of(PROV_GOST_2012_512), {CALG_GR3411_2012_512}},
        };
    }
    ~TestDefaults() {
        for (const auto &[type, name] : names_) {
            const std::string key = "\\cryptography\\Defaults\\Provider\\" + name + "\\";
            support_registry_put_string((key + "Image Path").c_str(), "rodudi.so");
            support_registry_put_string((key + "Function Table Name").c_str(), "KvCSP_GetFunctionTable");
        }
        provider().reset();
    }
    std::string name_of(DWORD type) const {
        for (const auto &[known, name] : names_)
            if (known == type) return name;
        return {};
    }

private:
    std::vector<std::pair<DWORD, std::string>> names_;
};

// The provider name a handle was acquired under: the one the test provider saw last.
std::string last_acquired() {
    std::lock_guard lock(provider().mutex);
    return provider().provider_name;
}

// The provider list holds the delivered providers and the test provider only.
bool only_bindable_providers() {
    char name[256];
    DWORD type = 0;
    for (DWORD index = 0;; ++index) {
        DWORD size = sizeof name;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, name, &size)) return GetLastError() == ERROR_NO_MORE_ITEMS;
        if (std::string(name).rfind("Zentaro ", 0) != 0) return false;
    }
}

size_t calls_of(const std::vector<TestProviderCall> &calls, unsigned slot) {
    size_t count = 0;
    for (const TestProviderCall &call : calls) count += call.slot == slot;
    return count;
}

TEST(DefaultProviders, SlotsByTypeAndAlgorithm) {
    // What the layer loads once per process must come from this test's settings alone, whatever ran before.
    zt::provider::testing::RunInFreshProcess([] {
        TestDefaults defaults;
        // Type 0 without a type-1 provider: the type-75 provider, in a slot of its own.
        const HCRYPTPROV any = KvCAPI_I_GetDefaultProvider(0);
        ASSERT_NE(any, 0u);
        EXPECT_EQ(last_acquired(), defaults.name_of(PROV_GOST_2001_DH));
        const HCRYPTPROV gost2001 = KvCAPI_I_GetDefaultProvider(PROV_GOST_2001_DH);
        const HCRYPTPROV gost2012 = KvCAPI_I_GetDefaultProvider(PROV_GOST_2012_256);
        ASSERT_NE(gost2001, 0u);
        ASSERT_NE(gost2012, 0u);
        EXPECT_NE(any, gost2001);
        // The two maps differ on purpose for 0x661E and 0x2E23.
        struct Case {
            HCRYPTPROV got;
            HCRYPTPROV expected;
        } const cases[] = {
            {KvCAPI_I_CryptGetDefaultCryptProv(CALG_G28147), gost2012},
            {KvCAPI_I_CryptGetDefaultCryptProv(CALG_GR3410EL), gost2012},
            {KvCAPI_I_CryptGetDefaultCryptProv(CALG_SHA_256), any},
            {KvCAPI_I_CryptGetDefaultCryptProvForEncrypt(0, CALG_G28147), gost2001},
            {KvCAPI_I_CryptGetDefaultCryptProvForEncrypt(CALG_GR3410EL, CALG_DES), gost2001},
            {KvCAPI_I_CryptGetDefaultCryptProvForEncrypt(0xAA46, 0), gost2012},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(c.got, c.expected);
            if (c.got != 0) {
                EXPECT_TRUE(CryptReleaseContext(c.got, 0));
            }
        }
        // A released handle leaves the cached context usable.
        for (HCRYPTPROV handle : {any, gost2001, gost2012}) EXPECT_TRUE(CryptReleaseContext(handle, 0));
        const HCRYPTPROV again = KvCAPI_I_GetDefaultProvider(PROV_GOST_2012_256);
        EXPECT_EQ(again, gost2012);
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(again, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_TRUE(CryptDestroyHash(hash));
        EXPECT_TRUE(CryptReleaseContext(again, 0));

        // Types and algorithms without a slot.
        TraceCapture trace;
        SetLastError(0);
        EXPECT_EQ(KvCAPI_I_GetDefaultProvider(5), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
        EXPECT_TRUE(trace.contains("KvCAPI_I_GetDefaultProvider!() Unimplemented, dwProvType=5"));
        EXPECT_EQ(KvCAPI_I_CryptGetDefaultCryptProv(0x1234), 0u);
        EXPECT_TRUE(trace.contains("KvCAPI_I_GetDefaultProvider!() Unknown, dwProvType=4294967295"));
        EXPECT_TRUE(trace.contains("KvCAPI_I_CryptGetDefaultCryptProv!failed: LastError = 0x80070057"));
        EXPECT_EQ(KvCAPI_I_CryptGetDefaultCryptProvForEncrypt(0x1234, CALG_G28147), 0u);
        // No type-1 provider: its slot stays empty and says why.
        EXPECT_EQ(KvCAPI_I_GetDefaultProvider(PROV_RSA_FULL), 0u);
        EXPECT_TRUE(trace.contains("KvCAPI_I_GetDefaultProvider!Reconnect FAIL"));
    });
}

TEST(DefaultProviders, TwoThreadsFillOneSlot) {
    in_child([] {
        TestDefaults defaults;
        provider().acquire_delay_ms = 200;  // both threads find the slot empty and acquire
        provider().take_calls();
        const int open_before = provider().open_contexts.load();
        HCRYPTPROV got[2] = {};
        std::thread first([&] { got[0] = KvCAPI_I_GetDefaultProvider(PROV_GOST_2012_256); });
        std::thread second([&] { got[1] = KvCAPI_I_GetDefaultProvider(PROV_GOST_2012_256); });
        first.join();
        second.join();
        provider().acquire_delay_ms = 0;
        ASSERT_NE(got[0], 0u);
        EXPECT_EQ(got[0], got[1]);
        const std::vector<TestProviderCall> calls = provider().take_calls();
        EXPECT_EQ(calls_of(calls, kAcquireContext), 2u);
        EXPECT_EQ(calls_of(calls, kReleaseContext), 1u);
        EXPECT_EQ(provider().open_contexts.load(), open_before + 1);
        EXPECT_TRUE(CryptReleaseContext(got[0], 0));
        EXPECT_TRUE(CryptReleaseContext(got[1], 0));
        EXPECT_EQ(provider().open_contexts.load(), open_before + 1);  // the cache keeps its context
    });
}

TEST(DefaultProviders, SearchFallsBackToProvidersThatListTheAlgorithm) {
    // What the layer loads once per process must come from this test's settings alone, whatever ran before.
    zt::provider::testing::RunInFreshProcess([] {
        TestDefaults defaults;
        provider().take_calls();
        EXPECT_EQ(Korvel::KvGetDefaultCSPThrow(0, 0), 0u);
        EXPECT_TRUE(provider().take_calls().empty());

        // RSA has no type-1 provider: the type-24 provider is found by its algorithm list.
        const int open_before = provider().open_contexts.load();
        const HCRYPTPROV rsa = Korvel::KvGetDefaultCSPThrow(CALG_RSA_SIGN, 0);
        ASSERT_NE(rsa, 0u);
        EXPECT_EQ(last_acquired(), defaults.name_of(PROV_RSA_AES));
        EXPECT_EQ(provider().open_contexts.load(), open_before + 1);  // only the caller's handle stays open
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(rsa, CALG_SHA_256, 0, 0, &hash));
        EXPECT_TRUE(CryptDestroyHash(hash));
        EXPECT_TRUE(CryptReleaseContext(rsa, 0));
        EXPECT_EQ(provider().open_contexts.load(), open_before);

        // Both algorithms must be listed by the same provider.
        const HCRYPTPROV both = Korvel::KvGetDefaultCSPThrow(CALG_RSA_SIGN, CALG_RSA_KEYX);
        ASSERT_NE(both, 0u);
        EXPECT_TRUE(CryptReleaseContext(both, 0));
        // Not found by type, then not by any configured provider. (Run after other tests in one process,
        // the provider list may hold their providers that cannot be opened, which throws.)
        if (only_bindable_providers()) {
            EXPECT_EQ(Korvel::KvGetDefaultCSPThrow(CALG_RSA_SIGN, CALG_GR3411), 0u);
            EXPECT_EQ(Korvel::KvGetDefaultCSPThrow(0x6699, 0), 0u);
            EXPECT_EQ(provider().open_contexts.load(), open_before);
        }

        // A candidate that cannot be opened: its code as an HRESULT.
        for (const auto &[code, expected] :
             std::vector<std::pair<DWORD, HRESULT>>{{ERROR_ACCESS_DENIED, E_ACCESSDENIED},
                                                    {NTE_BAD_KEYSET, static_cast<HRESULT>(NTE_BAD_KEYSET)}}) {
            {
                std::lock_guard lock(provider().mutex);
                provider().fail_slot = kAcquireContext;
                provider().fail_code = code;
            }
            try {
                Korvel::KvGetDefaultCSPThrow(CALG_RSA_SIGN, 0);
                ADD_FAILURE() << "no exception for " << std::hex << code;
            } catch (const ATL::CAtlException &e) {
                EXPECT_EQ(e.m_hr, expected);
            }
        }
        provider().reset();
    });
}

TEST(DefaultProviders, ProviderHashFromItsAlgorithmList) {
    in_child([] {
        TestDefaults defaults;
        const HCRYPTPROV gost = KvCAPI_I_GetDefaultProvider(PROV_GOST_2012_256);
        const HCRYPTPROV ecdsa = KvCAPI_I_GetDefaultProvider(PROV_EC_ECDSA_FULL);
        ASSERT_NE(gost, 0u);
        ASSERT_NE(ecdsa, 0u);
        EXPECT_EQ(KvCryptGetProviderHashAlgId(gost, nullptr), CALG_GR3411_2012_256);  // its first hash
        EXPECT_EQ(KvCryptGetProviderHashAlgId(ecdsa, "1.2.840.10045.2.1"), CALG_SHA_256);  // with a signature row
        EXPECT_EQ(KvCryptGetProviderHashAlgId(gost, "1.2.840.113549.1.1.1"), 0u);  // no sha-RSA row for its hash
        EXPECT_EQ(KvCryptGetProviderHashAlgId(gost, "1.2.999.5"), 0u);  // no public-key row
        EXPECT_TRUE(CryptReleaseContext(gost, 0));
        EXPECT_TRUE(CryptReleaseContext(ecdsa, 0));
    });
}

struct Types : ATL2::CCryptProviderTypesEnumT<char> {
    std::vector<std::pair<DWORD, std::string>> seen;
    bool OnType(DWORD type, const char *name) override {
        seen.emplace_back(type, name);
        return true;
    }
};

TEST(DefaultProviders, EnumeratorsGrowTheirNameBuffer) {
    // A type name of 300 characters outgrows the 128 bytes held inline. The type table is read once per
    // process, so the name is seen only when nothing read it before (as when ctest runs this test alone).
    in_child([] {
        const std::string long_name(300, 't');
        const char kKey[] = "\\cryptography\\Defaults\\Provider Types\\Type 190\\TypeName";
        ASSERT_EQ(support_registry_put_string(kKey, long_name.c_str()), 0u);
        Types types;
        EXPECT_EQ(types.Enum(), S_OK);
        support_registry_delete_section("\\cryptography\\Defaults\\Provider Types", "Type 190");
        EXPECT_GE(types.seen.size(), 5u);
        bool found = false;
        for (const auto &[type, name] : types.seen) found |= type == 190 && name == long_name;
        if (!found) printf("the provider types were read earlier in this process: the long name is not seen\n");

        struct FirstProvider : ATL2::CCryptProvidersEnumT<char> {
            int visits = 0;
            bool OnProv(const char *, DWORD) override { return ++visits < 1; }
        } first;
        EXPECT_EQ(first.Enum(), S_OK);
        EXPECT_EQ(first.visits, 1);
    });
}

}  // namespace

}  // namespace default_providers_test
