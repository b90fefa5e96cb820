// The delivered configuration names the engine's own provider for every provider type it serves, and
// that provider serves a verify-only context.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <support/lasterror.h>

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
}

}  // namespace
