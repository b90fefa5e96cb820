// Where the CA facade puts a new key, over the carrier layer an application reaches: the reader chosen from the
// provider's reader records and a fresh container name of four random digits on the directory reader.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <enroll/container_helper.h>
#include <support/registry.h>

#include "capi_phases.h"
#include "reader_registry.h"
#include "zovivira/capi.h"

namespace {

constexpr char kNkPhase[] = "ZT_NEW_KEY_CARRIER_PHASE";

// Off card the directory reader (its record says "NO_UNIQUE"); on card nothing, as the only card reader holds no
// card its record could name. The directory reader keeps no container without keys, so a name made stays free
// for the container of the key made next.
TEST(NewKeyCarrier, TheDirectoryReaderOffCardAndNoCardWhereEveryRecordCarriesAMarker) {
    const std::string phase = capi_phases::Current(kNkPhase);
    if (phase.empty()) {
        const capi_phases::Tree tree("zt-new-key-carrier");
        ASSERT_FALSE(tree.path().empty());
        ASSERT_NO_FATAL_FAILURE(capi_phases::Run(tree.path(), kNkPhase, "choose"));
        return;
    }
    // A system without a key server: the delivered configuration lists the key server's folder first, and its
    // record says "NO_UNIQUE" too.
    support_registry_delete_section("\\CONFIG\\KeyDevices", "HSM");
    ASSERT_EQ(test_reader::registry::RegisterReaders({"nk1"}), 0u);

    EXPECT_EQ(ContainerHelper::GetReaderName(false), "HDIMAGE");
    EXPECT_EQ(ContainerHelper::GetReaderName(true), "");
    EXPECT_FALSE(scard_available());
    const std::string name = ContainerHelper::NewValidName(false, PROV_GOST_2012_256);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\\\\\.\\HDIMAGE\\[0-9a-f]{4})"))) << name;
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextA(&provider, name.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
