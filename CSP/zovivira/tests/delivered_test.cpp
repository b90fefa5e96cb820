// The delivered configuration names the engine's own provider for every provider type it serves.
#include <string>

#include <gtest/gtest.h>

#include <support/lasterror.h>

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

}  // namespace
