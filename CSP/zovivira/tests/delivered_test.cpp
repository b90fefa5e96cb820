// The delivered configuration names the engine's own provider for every provider type it serves, and
// that provider serves a verify-only context.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <support/lasterror.h>

#include "default_providers.h"
#include "fresh_process.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace {

TEST(DeliveredConfiguration, EveryTypeHasTheEnginesProviderAsItsDefault) {
    for (DWORD type : {PROV_EC_ECDSA_FULL, PROV_RSA_AES, PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
        char name[128] = {};
        DWORD size = sizeof name;
        ASSERT_TRUE(CryptGetDefaultProviderA(type, nullptr, 0, name, &size)) << type << std::hex << GetLastError();
        char image[128] = {};
        size = sizeof image;
        ASSERT_TRUE(CryptGetProviderDll(name, image, &size)) << name;
        EXPECT_STREQ(image, "rodudi.so");
    }
}

TEST(DeliveredConfiguration, AVerifyContextOfType80DrawsRandomBytesFromTheEnginesProvider) {
    // A process of its own: once bound here, the engine would stay bound for the other tests of this binary.
    zt::provider::testing::RunInFreshProcess([] {
        // Linked into this test, the engine's provider is found by the loader as one of its built-in symbols.
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        BYTE first[32] = {}, second[32] = {};
        EXPECT_TRUE(CryptGenRandom(provider, sizeof first, first));
        EXPECT_TRUE(CryptGenRandom(provider, sizeof second, second));
        EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    });
}

constexpr ALG_ID kGost2012Signature256 = 0x2E49;

DWORD ProviderType(HCRYPTPROV provider) {
    DWORD type = 0, size = sizeof type;
    EXPECT_TRUE(CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0));
    return type;
}

TEST(DeliveredConfiguration, TheEnginesProvidersServeTheDefaultVerifyContexts) {
    // The default-provider cache lives for the process, and no provider serves a forked child.
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        // No type-1 provider is delivered: type 0 takes the type-75 context.
        const HCRYPTPROV any = KvCAPI_I_GetDefaultProvider(0);
        ASSERT_NE(any, 0u) << std::hex << GetLastError();
        EXPECT_EQ(ProviderType(any), PROV_GOST_2001_DH);
        EXPECT_TRUE(CryptReleaseContext(any, 0));

        // RSA reaches the type-24 provider through the finder, alone and with its exchange twin.
        for (const auto &[first, second] :
             {std::pair<ALG_ID, ALG_ID>{CALG_RSA_SIGN, 0}, {CALG_RSA_SIGN, CALG_RSA_KEYX}}) {
            const HCRYPTPROV rsa = Korvel::KvGetDefaultCSPThrow(first, second);
            ASSERT_NE(rsa, 0u) << std::hex << first << " " << second;
            EXPECT_EQ(ProviderType(rsa), PROV_RSA_AES);
            EXPECT_TRUE(CryptReleaseContext(rsa, 0));
        }
        // A GOST R 34.10-2012 256-bit signature has a provider type of its own.
        const HCRYPTPROV gost = Korvel::KvGetDefaultCSPThrow(kGost2012Signature256, 0);
        ASSERT_NE(gost, 0u);
        EXPECT_EQ(ProviderType(gost), PROV_GOST_2012_256);
        EXPECT_TRUE(CryptReleaseContext(gost, 0));
    });
}

}  // namespace
