// The carrier layer's settings through the CryptoAPI layer, in a program linked only against the engine library:
// a verify context of provider type 80 reads the container cache size, and the password-cache positions and
// carrier types it sets reach the configuration store, where a later process finds them. Each body runs in a
// fresh copy of this program over a working tree of its own.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>

#include "zovivira/capi.h"

namespace {

constexpr char kPhase[] = "ZT_CARRIER_CAPI_PHASE";
constexpr char kBase[] = "ZENTARO_BASE_DIR";
constexpr DWORD kCacheSize = 115, kPasswordCache = 165, kCarrierTypes = 217;

std::string TestName() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs this test in a fresh copy of the program with the given phase, over the given working tree.
void RunPhase(const std::string &tree, const char *phase) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        setenv(kBase, tree.c_str(), 1);
        setenv(kPhase, phase, 1);
        std::string filter = "--gtest_filter=" + TestName();
        char self[] = "/proc/self/exe";
        char *const argv[] = {self, filter.data(), nullptr};
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << phase << " ended with 0x" << std::hex << status;
}

std::string Phase() {
    const char *phase = std::getenv(kPhase);
    return phase != nullptr ? phase : "";
}

HCRYPTPROV VerifyContext() {
    HCRYPTPROV provider = 0;
    EXPECT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    return provider;
}

template <size_t N>
void Read(HCRYPTPROV provider, DWORD param, DWORD (&words)[N]) {
    DWORD length = sizeof words;
    ASSERT_TRUE(CryptGetProvParam(provider, param, reinterpret_cast<BYTE *>(words), &length, 0))
        << param << " " << std::hex << GetLastError();
    EXPECT_EQ(length, sizeof words);
}

TEST(CarrierSettings, TheCacheSizeIsClampedAndPositionsAndCarrierTypesOutliveTheProcess) {
    if (Phase().empty()) {
        char tree[] = "/tmp/zt-carrier-capi-XXXXXX";
        ASSERT_NE(mkdtemp(tree), nullptr);
        RunPhase(tree, "set");
        RunPhase(tree, "read");
        std::system((std::string("rm -rf ") + tree).c_str());
        return;
    }
    if (Phase() == "set") {
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\cached", 300), 0u);
        const HCRYPTPROV provider = VerifyContext();
        DWORD size[3] = {};
        Read(provider, kCacheSize, size);
        EXPECT_EQ(size[0], 256u);
        EXPECT_EQ(size[1], 256u);
        EXPECT_EQ(size[2], 1u);
        const DWORD positions = 0x33122;
        ASSERT_TRUE(CryptSetProvParam(provider, kPasswordCache, reinterpret_cast<const BYTE *>(&positions), 0))
            << std::hex << GetLastError();
        const DWORD types[2] = {5, 2};
        ASSERT_TRUE(CryptSetProvParam(provider, kCarrierTypes, reinterpret_cast<const BYTE *>(types), 0))
            << std::hex << GetLastError();
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        long stored = 0;
        ASSERT_EQ(support_registry_get_long("\\config\\parameters\\AuthPositions", &stored), 0u);
        EXPECT_EQ(stored, 0x33122);
        ASSERT_EQ(support_registry_get_long("\\config\\parameters\\EnabledCarrierTypes", &stored), 0u);
        EXPECT_EQ(stored, 5);
    } else {
        const HCRYPTPROV provider = VerifyContext();
        DWORD positions[1] = {};
        Read(provider, kPasswordCache, positions);
        EXPECT_EQ(positions[0], 0x33122u);
        DWORD types[2] = {};
        Read(provider, kCarrierTypes, types);
        EXPECT_EQ(types[0], 5u);
        EXPECT_EQ(types[1], 2u);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
