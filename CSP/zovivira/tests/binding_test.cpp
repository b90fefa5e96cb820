// Provider binding and provider configuration against the test provider library, in a working tree
// of real INI hives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>

#include "binding.h"
#include "capi_testing.h"
#include "fresh_process.h"
#include "zovivira/capi.h"

namespace binding_test {

using namespace capi_testing;

namespace {

constexpr DWORD kTestType = 99;
constexpr char kDefaultName[] = "Zentaro Test Default";

int32_t entry_references(const char *name) {
    const zt::capi::CSP_ENTRY *entry = zt::capi::LoadedProvider(name);
    return entry != nullptr ? entry->references.load() : -1;
}

std::string provider_value(const char *name, const char *value) {
    return std::string("\\cryptography\\Defaults\\Provider\\") + name + "\\" + value;
}

// A test provider whose configuration lacks one value.
void configure_without(const char *name, const char *value) {
    configure_provider(name, PROV_GOST_2012_256);
    support_registry_delete_param(provider_value(name, value).c_str(), nullptr);
}

bool acquire_fails_with(const std::string &name, DWORD type, DWORD code) {
    HCRYPTPROV handle = 0x77;
    SetLastError(0);
    const BOOL ok = CryptAcquireContextA(&handle, nullptr, name.c_str(), type, CRYPT_VERIFYCONTEXT);
    EXPECT_EQ(handle, 0x77u) << name;
    return !ok && GetLastError() == code;
}

class Binding : public testing::Test {
protected:
    void SetUp() override { provider().reset(); }
};

TEST_F(Binding, NullAndEmptyNamesUseTheDefaultProviderOfTheType) {
    configure_provider(kDefaultName, kTestType);
    set_default_provider(kTestType, kDefaultName);
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        HCRYPTPROV handle = 0;
        ASSERT_TRUE(CryptAcquireContextA(&handle, "container", name, kTestType, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        {
            std::lock_guard lock(provider().mutex);
            EXPECT_EQ(provider().provider_name, kDefaultName);
            EXPECT_EQ(provider().vtable.Version, 3u);
            EXPECT_EQ(provider().vtable.dwProvType, kTestType);
            EXPECT_EQ(provider().vtable.FuncVerifyImage, nullptr);
            EXPECT_EQ(provider().vtable.pbContextInfo, nullptr);
            EXPECT_EQ(provider().vtable.cbContextInfo, 0u);
            EXPECT_EQ(provider().container, "container");
        }
        EXPECT_EQ(handle & 3, 3u);
        EXPECT_TRUE(CryptReleaseContext(handle, 0));
    }
}

TEST_F(Binding, NoDefaultProviderForTheType) {
    TraceCapture trace;
    EXPECT_TRUE(acquire_fails_with("", 98, NTE_PROV_TYPE_NOT_DEF));
    EXPECT_TRUE(trace.contains("() Default provider for type 98 is not specified!"));
    EXPECT_TRUE(trace.contains("CryptAcquireContextA!failed: LastError = 0x80090017"));
}

TEST_F(Binding, OneEntryServesEveryAcquireOfAName) {
    Context first;
    const int32_t before = entry_references(kProviderName);
    HCRYPTPROV second = 0;
    // Another type for a name already bound is not compared again.
    ASSERT_TRUE(CryptAcquireContextA(&second, nullptr, kProviderName, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
    EXPECT_NE(second, first.handle());
    EXPECT_EQ(entry_references(kProviderName), before + 1);
    EXPECT_TRUE(CryptReleaseContext(second, 0));
    EXPECT_EQ(entry_references(kProviderName), before);
}

TEST_F(Binding, FailedBindsAreRefusedAndNotAdded) {
    struct Case {
        const char *name;
        void (*configure)(const char *name);
        const char *trace;  // "" for none of its own
    } cases[] = {
        {"Bind wrong type", [](const char *n) { configure_provider(n, PROV_GOST_2012_512); }, ""},
        {"Bind no type", [](const char *n) { configure_without(n, "Type"); }, "() Error while getting provider type!"},
        {"Bind no image", [](const char *n) { configure_without(n, "Image Path"); },
         "CryptGetProviderDll!() DLL not specified!"},
        {"Bind unknown image",
         [](const char *n) {
             configure_provider(n, PROV_GOST_2012_256);
             support_registry_put_string(provider_value(n, "Image Path").c_str(), "libnone.so");
         },
         ""},
        {"Bind no table name", [](const char *n) { configure_without(n, "Function Table Name"); },
         "() DLL entry point not specified!"},
        {"Bind unknown getter", [](const char *n) { configure_provider(n, PROV_GOST_2012_256, "NoSuchGetter"); }, ""},
        {"Bind null table", [](const char *n) { configure_provider(n, PROV_GOST_2012_256, TEST_PROVIDER_NULL_GETTER); },
         ""},
        {"Bind long table name",
         [](const char *n) { configure_provider(n, PROV_GOST_2012_256, std::string(129, 'g').c_str()); }, ""},
        {"Bind never configured", [](const char *) {}, ""},
    };
    for (const Case &c : cases) {
        c.configure(c.name);
        TraceCapture trace;
        EXPECT_TRUE(acquire_fails_with(c.name, PROV_GOST_2012_256, NTE_PROVIDER_DLL_FAIL)) << c.name;
        EXPECT_EQ(zt::capi::LoadedProvider(c.name), nullptr) << c.name;
        if (c.trace[0] != '\0') {
            EXPECT_TRUE(trace.contains(c.trace)) << c.name;
        }
        EXPECT_TRUE(trace.contains("CryptAcquireContextA!failed: LastError = 0x8009001D")) << c.name;
    }
    // A name of 128 characters or more is refused before the table is looked at.
    const std::string long_name(128, 'n');
    configure_provider(long_name.substr(0, 127), PROV_GOST_2012_256);
    EXPECT_TRUE(acquire_fails_with(long_name, PROV_GOST_2012_256, NTE_PROVIDER_DLL_FAIL));
    EXPECT_EQ(zt::capi::LoadedProvider(long_name.substr(0, 127).c_str()), nullptr);
    EXPECT_TRUE(provider().take_calls().empty());
}

TEST_F(Binding, SixtyFourNamesAndNoMore) {
    in_child([] {
        Context known;  // bound before the table fills
        const size_t bound = zt::capi::LoadedProviderCount();
        for (size_t i = bound; i <= zt::capi::kMaxProviders; ++i)
            configure_provider("Bulk " + std::to_string(i), PROV_GOST_2012_256);
        for (size_t i = bound; i < zt::capi::kMaxProviders; ++i) {
            HCRYPTPROV handle = 0;
            ASSERT_TRUE(CryptAcquireContextA(&handle, nullptr, ("Bulk " + std::to_string(i)).c_str(),
                                             PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
            EXPECT_TRUE(CryptReleaseContext(handle, 0));
        }
        EXPECT_EQ(zt::capi::LoadedProviderCount(), zt::capi::kMaxProviders);
        EXPECT_TRUE(acquire_fails_with("Bulk 64", PROV_GOST_2012_256, NTE_PROVIDER_DLL_FAIL));
        Context again;
        HCRYPTPROV handle = 0;
        EXPECT_TRUE(CryptAcquireContextA(&handle, nullptr, "Bulk 63", PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        EXPECT_TRUE(CryptReleaseContext(handle, 0));
    });
}

TEST_F(Binding, AddRefThenTwoReleases) {
    Context context;
    const int32_t before = entry_references(kProviderName);
    ASSERT_TRUE(CryptContextAddRef(context.handle(), nullptr, 0));
    provider().take_calls();
    EXPECT_TRUE(CryptReleaseContext(context.handle(), 0));
    EXPECT_TRUE(provider().take_calls().empty());
    provider().fail_slot = kReleaseContext;
    provider().fail_code = NTE_BAD_UID;
    EXPECT_FALSE(CryptReleaseContext(context.handle(), 5));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    const std::vector<TestProviderCall> calls = provider().take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, kReleaseContext);
    EXPECT_EQ(calls[0].args[1], 5u);
    context.released();
    EXPECT_EQ(entry_references(kProviderName), before - 1);
    // The handle died with the last release, whatever the provider answered.
    EXPECT_FALSE(CryptContextAddRef(context.handle(), nullptr, 0));
}

TEST_F(Binding, MalformedProviderHandlesAreRefused) {
    Context context;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(context.handle(), CALG_G28147, 0, &key));
    HCRYPTPROV released = 0;
    ASSERT_TRUE(CryptAcquireContextA(&released, nullptr, kProviderName, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptReleaseContext(released, 0));
    alignas(8) unsigned char forged[64] = {};
    const HCRYPTPROV cases[] = {0,
                                3,
                                key,
                                released,
                                reinterpret_cast<HCRYPTPROV>(forged) | 3,
                                (context.handle() & ~static_cast<HCRYPTPROV>(3)) + 4 + 3,
                                context.handle() & ~1ull};
    provider().take_calls();
    for (HCRYPTPROV handle : cases) {
        TraceCapture trace;
        SetLastError(0);
        EXPECT_FALSE(CryptReleaseContext(handle, 0)) << std::hex << handle;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(trace.contains("CryptReleaseContext!() invalid argument(s)!"));
        SetLastError(0);
        EXPECT_FALSE(CryptContextAddRef(handle, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    DWORD reserved = 0;
    EXPECT_FALSE(CryptContextAddRef(context.handle(), &reserved, 0));
    EXPECT_FALSE(CryptContextAddRef(context.handle(), nullptr, 1));
    EXPECT_TRUE(provider().take_calls().empty());
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(Binding, DeleteKeysetLeavesTheHandleUnwritten) {
    Context context;  // keeps the entry bound
    const int32_t before = entry_references(kProviderName);
    HCRYPTPROV handle = 0x55;
    EXPECT_TRUE(CryptAcquireContextA(&handle, "old", kProviderName, PROV_GOST_2012_256, CRYPT_DELETEKEYSET));
    EXPECT_EQ(handle, 0x55u);
    EXPECT_EQ(entry_references(kProviderName), before);
}

TEST_F(Binding, ProviderRefusalAndNullOutput) {
    Context context;
    const int32_t before = entry_references(kProviderName);
    provider().fail_slot = kAcquireContext;
    provider().fail_code = NTE_BAD_KEYSET;
    EXPECT_TRUE(acquire_fails_with(kProviderName, PROV_GOST_2012_256, NTE_BAD_KEYSET));
    EXPECT_EQ(entry_references(kProviderName), before);
    provider().reset();
    EXPECT_FALSE(CryptAcquireContextA(nullptr, nullptr, kProviderName, PROV_GOST_2012_256, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(provider().take_calls().empty());
}

TEST_F(Binding, WideNamesReachTheProviderInTheDefaultCodePage) {
    const std::wstring provider_name(kProviderName, kProviderName + sizeof kProviderName - 1);
    HCRYPTPROV handle = 0;
    ASSERT_TRUE(CryptAcquireContextW(&handle, L"\u041A\u043B\u044E\u0447", provider_name.c_str(), PROV_GOST_2012_256,
                                     CRYPT_VERIFYCONTEXT));
    {
        std::lock_guard lock(provider().mutex);
        EXPECT_EQ(provider().container, "\xCA\xEB\xFE\xF7");
    }
    EXPECT_TRUE(CryptReleaseContext(handle, 0));
    // An empty container stays absent; a name outside the code page is refused, never read as no name.
    ASSERT_TRUE(CryptAcquireContextW(&handle, L"", provider_name.c_str(), PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(provider().had_container);
    EXPECT_TRUE(CryptReleaseContext(handle, 0));
    EXPECT_FALSE(CryptAcquireContextW(&handle, nullptr, L"\u4E2D", PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(Binding, ProviderDllSizes) {
    const DWORD need = sizeof "libzt_capi_test_provider.so";
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProviderDll(kProviderName, nullptr, &size));
    EXPECT_EQ(size, need);
    std::string image(need, 'x');
    size = need - 1;
    EXPECT_FALSE(CryptGetProviderDll(kProviderName, image.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, need);
    EXPECT_TRUE(CryptGetProviderDll(kProviderName, image.data(), &size));
    EXPECT_STREQ(image.c_str(), "libzt_capi_test_provider.so");
    TraceCapture trace;
    EXPECT_FALSE(CryptGetProviderDll("Never Configured", nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_PROVIDER);
    EXPECT_TRUE(trace.contains("() DLL not specified!"));
}

// ---------------------------------------------------------------------------------------------------
// Provider configuration and enumeration

TEST(ProviderConfiguration, DefaultProviderSizesToTheByte) {
    set_default_provider(kTestType, kDefaultName);
    const DWORD length = sizeof kDefaultName - 1;
    DWORD size = 0;
    ASSERT_TRUE(CryptGetDefaultProviderA(kTestType, nullptr, 0, nullptr, &size));
    EXPECT_EQ(size, length + 1);
    char narrow[64] = {};
    size = length;
    EXPECT_FALSE(CryptGetDefaultProviderA(kTestType, nullptr, 0, narrow, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, length + 1);
    EXPECT_TRUE(CryptGetDefaultProviderA(kTestType, nullptr, 0, narrow, &size));
    EXPECT_STREQ(narrow, kDefaultName);

    ASSERT_TRUE(CryptGetDefaultProviderW(kTestType, nullptr, 0, nullptr, &size));
    EXPECT_EQ(size, 4 * (length + 1));
    WCHAR wide[64] = {};
    size = 4 * length + 3;
    EXPECT_FALSE(CryptGetDefaultProviderW(kTestType, nullptr, 0, wide, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4 * (length + 1));
    EXPECT_TRUE(CryptGetDefaultProviderW(kTestType, nullptr, 0, wide, &size));
    EXPECT_EQ(std::wstring(wide), std::wstring(kDefaultName, kDefaultName + length));

    EXPECT_FALSE(CryptGetDefaultProviderA(kTestType, nullptr, 0, narrow, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProviderConfiguration, SetAndDeleteTheDefault) {
    constexpr DWORD kType = 97;
    ASSERT_TRUE(CryptSetProviderEx("Some Provider", kType, nullptr, 0));
    DWORD value_length = 0;
    EXPECT_EQ(
        support_registry_get_string("\\cryptography\\Defaults\\Provider Types\\Type 097\\Name", &value_length, nullptr),
        0u);
    EXPECT_FALSE(CryptSetProviderEx("Some Provider", kType, nullptr, CRYPT_DELETE_DEFAULT));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    EXPECT_TRUE(CryptGetDefaultProviderA(kType, nullptr, 0, nullptr, &size));
    EXPECT_FALSE(CryptSetProviderEx(nullptr, kType, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CryptSetProviderEx(nullptr, kType, nullptr, CRYPT_DELETE_DEFAULT));
    EXPECT_FALSE(CryptGetDefaultProviderA(kType, nullptr, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
}

struct Enumerated {
    DWORD type;
    std::string name;
    bool operator==(const Enumerated &) const = default;
};

std::vector<Enumerated> enumerate_all(BOOL (*enumerate)(DWORD, DWORD *, DWORD, DWORD *, LPSTR, DWORD *)) {
    std::vector<Enumerated> found;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = 0;
        if (!enumerate(i, nullptr, 0, &type, nullptr, &size)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            return found;
        }
        std::string name(size, '\0');
        EXPECT_TRUE(enumerate(i, nullptr, 0, &type, name.data(), &size));
        EXPECT_EQ(size, name.size());
        name.pop_back();
        found.push_back({type, name});
    }
}

// The store also holds the delivered providers and types, so the checks look at the test's own entries,
// in the order the store keeps them.
std::vector<Enumerated> own_entries(const std::vector<Enumerated> &all, bool (*own)(const Enumerated &)) {
    std::vector<Enumerated> kept;
    for (const Enumerated &entry : all)
        if (own(entry)) kept.push_back(entry);
    return kept;
}

size_t index_of(const std::vector<Enumerated> &all, const std::string &name) {
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].name == name) return i;
    ADD_FAILURE() << name << " is not enumerated";
    return 0;
}

TEST(ProviderConfiguration, EnumerationsListWhatTheStoreHeldAtFirstUse) {
    // What the layer loads once per process must come from this test's settings alone, whatever ran before.
    zt::provider::testing::RunInFreshProcess([] {
        const std::string types = "\\cryptography\\Defaults\\Provider Types\\";
        for (const auto &[key, name] : std::vector<std::pair<std::string, std::string>>{{"Type 175", "Enum type 175"},
                                                                                        {"Types", "Enum skipped"},
                                                                                        {"Type 7", "Enum skipped"},
                                                                                        {"Type 0x1", "Enum skipped"},
                                                                                        {"Type 181", "Enum type 181"}})
            ASSERT_EQ(support_registry_put_string((types + key + "\\TypeName").c_str(), name.c_str()), 0u);
        ASSERT_EQ(support_registry_put_string((types + "Type 180\\Name").c_str(), "Enum no type name"), 0u);
        configure_provider("Enum First", 180);
        configure_without("Enum Untyped", "Type");
        configure_provider("Enum Third", 181);

        const std::vector<Enumerated> all_types = enumerate_all(CryptEnumProviderTypesA);
        EXPECT_EQ(own_entries(all_types, [](const Enumerated &e) { return e.name.rfind("Enum ", 0) == 0; }),
                  (std::vector<Enumerated>{{175, "Enum type 175"}, {181, "Enum type 181"}}));
        const std::vector<Enumerated> all_providers = enumerate_all(CryptEnumProvidersA);
        EXPECT_EQ(own_entries(all_providers, [](const Enumerated &e) { return e.name.rfind("Enum ", 0) == 0; }),
                  (std::vector<Enumerated>{{180, "Enum First"}, {181, "Enum Third"}}));

        // Later changes are not seen until the process starts again.
        configure_provider("Enum Fourth", 16);
        EXPECT_EQ(enumerate_all(CryptEnumProvidersA).size(), all_providers.size());

        const DWORD type_index = static_cast<DWORD>(index_of(all_types, "Enum type 175"));
        const DWORD need = 4 * sizeof "Enum type 175";
        WCHAR wide[32] = {};
        DWORD type = 0, size = need - 4;
        EXPECT_FALSE(CryptEnumProviderTypesW(type_index, nullptr, 0, &type, wide, &size));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(size, need);
        EXPECT_TRUE(CryptEnumProviderTypesW(type_index, nullptr, 0, &type, wide, &size));
        EXPECT_EQ(type, 175u);
        EXPECT_EQ(std::wstring(wide), L"Enum type 175");
        size = 0;
        EXPECT_TRUE(CryptEnumProvidersW(static_cast<DWORD>(index_of(all_providers, "Enum Third")), nullptr, 0, &type,
                                        nullptr, &size));
        EXPECT_EQ(size, 4 * sizeof "Enum Third");
        EXPECT_EQ(type, 181u);

        EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 0, nullptr, nullptr, &size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(CryptEnumProviderTypesW(0, nullptr, 0, &type, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    });
}

}  // namespace

}  // namespace binding_test
