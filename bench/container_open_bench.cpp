// Opening and releasing a named container that the container cache holds (another handle keeps it open), through
// the provider's CryptoSPI entries on the test reader, beside a verify-only acquire and release in the same run:
// the ratio is what the carrier layer adds to a context that touches no carrier.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "carrier/open_container.h"
#include "provider/provider.h"
#include "reader_script.h"
#include "test_tree.h"

namespace {

VTableProvStruc Description() {
    VTableProvStruc description{};
    description.Version = 3;
    description.dwProvType = 80;
    description.pszProvName = const_cast<char *>("Bench Provider");
    return description;
}

// The test reader with one container "x" in a folder that keeps its name file.
bool Prepare() {
    static const bool ready = [] {
        test_tree::base();
        zt::carrier::testing::InstallTestReaders({"bench"});
        test_reader::State &state = zt::carrier::testing::ReaderState("bench");
        state.universalFlags = UNIVERSAL_HAS_FOLDERS;
        state.passwordFlags = 0x2;
        state.passwordTypes[0x20] = 0x22;
        state.passwordInfo[0x20] = {4, 8, 0};
        zt::carrier::testing::PutContainerName(state.folder + "/x.000", "x");
        return std::filesystem::exists(state.folder + "/x.000/name.key");
    }();
    return ready;
}

void BM_VerifyContext(benchmark::State &state) {
    VTableProvStruc description = Description();
    for (auto _ : state) {
        HCRYPTPROV_CSP handle = 0;
        if (!KvCSP_GetFunctionTable()->CPAcquireContext(&handle, nullptr, CRYPT_VERIFYCONTEXT, &description))
            state.SkipWithError("verify-only acquire failed");
        KvCSP_GetFunctionTable()->CPReleaseContext(handle, 0);
    }
}

void BM_CachedNamedContainer(benchmark::State &state) {
    if (!Prepare()) state.SkipWithError("the container could not be written");
    VTableProvStruc description = Description();
    HCRYPTPROV_CSP keeper = 0;
    if (!KvCSP_GetFunctionTable()->CPAcquireContext(&keeper, "x", CRYPT_SILENT, &description))
        state.SkipWithError("the container does not open");
    for (auto _ : state) {
        HCRYPTPROV_CSP handle = 0;
        if (!KvCSP_GetFunctionTable()->CPAcquireContext(&handle, "x", CRYPT_SILENT, &description)) {
            state.SkipWithError("acquire failed");
            break;
        }
        KvCSP_GetFunctionTable()->CPReleaseContext(handle, 0);
    }
    KvCSP_GetFunctionTable()->CPReleaseContext(keeper, 0);
}

BENCHMARK(BM_VerifyContext);
BENCHMARK(BM_CachedNamedContainer);

}  // namespace

BENCHMARK_MAIN();
